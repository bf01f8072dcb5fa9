/*
 * Memory-type range registers.  No register is programmed yet: write-combining requests are
 * accepted as needing nothing (the handle 0), which callers treat like a PAT-enabled machine.
 */
#include <arch/mtrr.h>
#include <norvu/bug.h>

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
	return 0;
}

void arch_phys_wc_del(int handle)
{
	if (handle <= 0)
		return;
	/* Handles below the offset never came from arch_phys_wc_add(). */
	WARN_ON_ONCE(handle < MTRR_TO_PHYS_WC_OFFSET);
}

/* No MTRR state is read from the processor yet: every range is uniform, of no MTRR type. */
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	(void)start;
	(void)end;
	*uniform = 1;
	return MTRR_TYPE_INVALID;
}
