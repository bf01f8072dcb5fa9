/*
 * Frequency invariance: the ratio of the actual to the maximum frequency of each CPU, scaled
 * to 1024, refreshed at every tick from the APERF/MPERF counters once the maximum frequency
 * is known.  Until then arch_scale_freq_key stays off and every CPU counts as running at its
 * full frequency.
 */
#include <norvu/jump_label.h>
#include <arch/topology.h>

/* On once the maximum frequency is known and the counters are trusted. */
static DEFINE_STATIC_KEY_FALSE(arch_scale_freq_key);

void arch_scale_freq_tick(void)
{
	if (!static_branch_likely(&arch_scale_freq_key))
		return;
	/* The counter ratio is taken here once invariance is switched on. */
}
