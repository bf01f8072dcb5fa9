/*
 * The Page Attribute Table: which memory type each of its eight entries holds, chosen once on
 * the boot processor (pat_bp_init) and written to every processor (pat_cpu_init).  The cache
 * modes and their page-table bits are in <arch/pgtable_types.h>.
 */
#pragma once

#include <norvu/types.h>
#include <arch/pgtable_types.h>

/* Memory types held by the PAT entries. */
#define PAT_UC			0	/* uncached */
#define PAT_WC			1	/* write-combining */
#define PAT_WT			4	/* write-through */
#define PAT_WP			5	/* write-protected */
#define PAT_WB			6	/* write-back */
#define PAT_UC_MINUS		7	/* uncached, MTRR may override into WC */

/* PAT entry @x holding memory type @y. */
#define PAT(x, y)		((u64)PAT_##y << ((x) * 8))

/* memory_caching_control: bit 1 says the PAT is in use (shared with the MTRR code). */
#define CACHE_MTRR		0x01
#define CACHE_PAT		0x02
extern unsigned int memory_caching_control;

/* The PAT value chosen at start-up, and whether the PAT is used at all. */
extern u64 pat_msr_val;
extern bool pat_disabled;

static inline bool pat_enabled(void)
{
	return !pat_disabled;
}

void pat_bp_init(void);
void pat_disable(const char *reason);
void init_cache_modes(u64 pat);

/* Writes pat_msr_val to this processor's PAT register. */
void pat_cpu_init(void);
