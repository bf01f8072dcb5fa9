/*
 * Random numbers, in their simplest form until the entropy pool and the cryptographic generator
 * stand: a 64-bit counter advanced atomically by an odd constant and passed through a mixing
 * function (splitmix64), seeded from the time-stamp counter on first use.  The numbers are
 * uniform and unpredictable enough for load spreading and randomised choices, not for keys.
 *
 * The host build takes everything but the generator itself from here; its get_random_u32()
 * is a fixed-seed one, so that test runs repeat.
 */
#include <norvu/random.h>
#include <norvu/notifier.h>
#include <norvu/spinlock.h>
#include <norvu/compiler.h>

#ifndef NORVU_HOST
static u64 random_state;
static bool random_seeded;

static u64 random_mix(u64 z)
{
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

static u64 random_seed(void)
{
	u32 lo, hi;

	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

u32 get_random_u32(void)
{
	if (unlikely(!__atomic_load_n(&random_seeded, __ATOMIC_ACQUIRE))) {
		u64 expected = 0;

		__atomic_compare_exchange_n(&random_state, &expected, random_seed(), false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED);
		__atomic_store_n(&random_seeded, true, __ATOMIC_RELEASE);
	}
	u64 s = __atomic_add_fetch(&random_state, 0x9e3779b97f4a7c15ull, __ATOMIC_RELAXED);
	return (u32)(random_mix(s) >> 32);
}
#endif /* !NORVU_HOST */

void get_random_bytes(void *buf, size_t len)
{
	unsigned char *p = (unsigned char *)buf;

	while (len) {
		u32 v = get_random_u32();
		size_t n = len < sizeof(v) ? len : sizeof(v);

		__builtin_memcpy(p, &v, n);
		p += n;
		len -= n;
	}
}

/*
 * A uniform value below ceil: the high half of ceil * r; products whose low half falls in the
 * biased range (below 2^32 mod ceil) are drawn again.
 */
u32 __get_random_u32_below(u32 ceil)
{
	u64 mult = (u64)ceil * get_random_u32();

	if (unlikely((u32)mult < ceil)) {
		u32 bound = -ceil % ceil;

		while (unlikely((u32)mult < bound))
			mult = (u64)ceil * get_random_u32();
	}
	return (u32)(mult >> 32);
}

/*
 * This generator is usable from its first call on, so a callback waiting for it runs at once;
 * the lock keeps the callbacks from running concurrently with each other.
 */
int execute_with_initialized_rng(struct notifier_block *nb)
{
	static DEFINE_RAW_SPINLOCK(random_ready_notifier_lock);
	unsigned long flags;

	raw_spin_lock_irqsave(&random_ready_notifier_lock, flags);
	nb->notifier_call(nb, 0, nullptr);
	raw_spin_unlock_irqrestore(&random_ready_notifier_lock, flags);
	return 0;
}
