/*
 * Resources: ranges of I/O ports, memory addresses, interrupts, DMA channels or bus numbers,
 * with the flags that say which kind a range is and how it may be used.
 */
#pragma once

#include <norvu/types.h>

struct resource {
	resource_size_t start;		/* first unit, inclusive */
	resource_size_t end;		/* last unit, inclusive */
	const char *name;
	unsigned long flags;		/* IORESOURCE_ bits */
};

#define IORESOURCE_IO		0x00000100
#define IORESOURCE_MEM		0x00000200
#define IORESOURCE_IRQ		0x00000400
#define IORESOURCE_DMA		0x00000800
#define IORESOURCE_BUS		0x00001000
#define IORESOURCE_PREFETCH	0x00002000
#define IORESOURCE_MEM_64	0x00100000
#define IORESOURCE_WINDOW	0x00200000	/* a bridge window */
#define IORESOURCE_DISABLED	0x10000000
#define IORESOURCE_UNSET	0x20000000	/* no address assigned yet */

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}
