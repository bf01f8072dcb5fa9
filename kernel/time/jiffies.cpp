/*
 * The tick count before the timer interrupt keeps it: jiffies derived from the TSC.
 *
 * The count is the ticks of a base plus the TSC cycles since that base divided by the cycles
 * per tick: tsc_khz once the TSC is calibrated (a tick is a millisecond, so tsc_khz cycles),
 * else the delay code's conservative 4 GHz preset.  When
 * the rate changes the base moves to the current count, so jiffies never goes backwards.  The
 * base lives in two slots switched by an index, so that readers in any context (NMI included)
 * never wait: a writer fills the idle slot, then publishes its index.
 */
#include <norvu/jiffies.h>
#include <norvu/atomic.h>
#include <norvu/compiler.h>
#include <norvu/spinlock.h>
#include <arch/delay.h>
#include <arch/msr.h>

#define TSC_PRESET_KHZ		4000000UL	/* 4 GHz */

struct jiffies_base {
	u64 tsc;
	u64 ticks;
	u64 cycles_per_tick;
};

static struct jiffies_base bases[2];
static unsigned int base_index;
static bool base_valid;
static DEFINE_RAW_SPINLOCK(base_lock);
static u64 last_jiffies;

static u64 cycles_per_tick(void)
{
	unsigned int khz = READ_ONCE(tsc_khz);

	return khz ? (u64)khz : TSC_PRESET_KHZ;
}

static u64 base_count(const struct jiffies_base *b, u64 tsc)
{
	return b->ticks + (tsc - b->tsc) / b->cycles_per_tick;
}

u64 get_jiffies_64(void)
{
	u64 rate = cycles_per_tick();
	u64 tsc = rdtsc();
	u64 now, last;
	const struct jiffies_base *b;

	if (unlikely(!smp_load_acquire(&base_valid) ||
		     bases[READ_ONCE(base_index) & 1].cycles_per_tick != rate)) {
		unsigned long flags;

		local_irq_save(flags);
		if (raw_spin_trylock(&base_lock)) {
			unsigned int next = (READ_ONCE(base_index) + 1) & 1;
			struct jiffies_base *nb = &bases[next];

			nb->ticks = smp_load_acquire(&base_valid) ?
				      base_count(&bases[base_index & 1], tsc) : INITIAL_JIFFIES;
			nb->tsc = tsc;
			nb->cycles_per_tick = rate;
			smp_store_release(&base_index, next);
			smp_store_release(&base_valid, true);
			raw_spin_unlock(&base_lock);
		}
		local_irq_restore(flags);
		if (!smp_load_acquire(&base_valid))
			return INITIAL_JIFFIES;
	}

	b = &bases[smp_load_acquire(&base_index) & 1];
	now = base_count(b, tsc);

	/* Never report less than a reader on another CPU (with another base) already saw. */
	last = __atomic_load_n(&last_jiffies, __ATOMIC_RELAXED);
	while (time_after64(now, last)) {
		if (__atomic_compare_exchange_n(&last_jiffies, &last, now, false,
						__ATOMIC_RELAXED, __ATOMIC_RELAXED))
			return now;
	}
	return time_after64(last, now) ? last : now;
}
