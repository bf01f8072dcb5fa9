/*
 * Memory-type range registers: write-combining for physical ranges (frame buffers and the
 * like).  Handles returned by arch_phys_wc_add() are register numbers plus MTRR_TO_PHYS_WC_OFFSET;
 * 0 means nothing was done (PAT handles the memory type, or there are no registers to use).
 */
#pragma once

#include <norvu/types.h>

#define MTRR_TO_PHYS_WC_OFFSET	1000

int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);

/* Memory types; MTRR_TYPE_INVALID: no MTRR state applies ("none"). */
#define MTRR_TYPE_WRBACK	6
#define MTRR_TYPE_INVALID	0xff

/*
 * The MTRR memory type of [start, end); *uniform is cleared when the range does not have one
 * type throughout.
 */
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);
