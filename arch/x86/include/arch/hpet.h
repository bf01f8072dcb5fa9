/*
 * The high-precision event timer: register layout, and the counter read shared by many CPUs.
 */
#pragma once

#include <norvu/types.h>

#define HPET_MMAP_SIZE		1024

#define HPET_ID			0x000
#define HPET_PERIOD		0x004	/* upper half of the capabilities: femtoseconds per tick */
#define HPET_CFG		0x010
#define HPET_STATUS		0x020
#define HPET_COUNTER		0x0f0
#define HPET_Tn_CFG(n)		(0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n)		(0x108 + 0x20 * (n))

#define HPET_ID_NUMBER		0x00001f00
#define HPET_ID_NUMBER_SHIFT	8
#define HPET_ID_64BIT		0x00002000
#define HPET_ID_LEGSUP		0x00008000

#define HPET_CFG_ENABLE		0x001
#define HPET_CFG_LEGACY		0x002

#define HPET_TN_LEVEL		0x0002
#define HPET_TN_ENABLE		0x0004
#define HPET_TN_PERIODIC	0x0008
#define HPET_TN_SETVAL		0x0040
#define HPET_TN_32BIT		0x0100

#define HPET_MIN_PERIOD		100000UL	/* fs */
#define HPET_MAX_PERIOD		100000000UL
#define HPET_DEFAULT_ADDRESS	0xfed00000UL

extern unsigned long hpet_address;
extern int boot_hpet_disable;

bool is_hpet_enabled(void);
int hpet_enable(void);
unsigned int hpet_readl(unsigned int a);
void hpet_writel(unsigned int d, unsigned int a);
void hpet_disable(void);

struct clocksource;
u64 read_hpet(struct clocksource *cs);

/*
 * The shared counter-read state: lock in the low half, last value read in the high half, so
 * that both are loaded together.
 */
union hpet_lock {
	struct {
		u32 lock;
		u32 value;
	};
	u64 lockval;
};
static_assert(sizeof(union hpet_lock) == 8);

/*
 * The read protocol over an explicit state, counter reader and wait step (read_hpet uses the
 * global state, the main counter and cpu_relax()).
 */
u32 hpet_shared_read(union hpet_lock *hl, u32 (*read_counter)(void), void (*relax)(void));
/* The counter period in femtoseconds (0 without an HPET). */
u32 hpet_period_fs(void);
