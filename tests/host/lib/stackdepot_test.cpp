/*
 * The stack depot: save/fetch round trips, sharing of identical stacks, extra bits, cutting
 * long and interrupt stacks, reference-counted records and their reuse only after a grace
 * period, pool switching and exhaustion when allocation is not allowed, the pool limit, the
 * set-up paths and options with their messages, the stats file and the printed form, and many
 * threads saving, fetching and putting against a model.
 */
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/debugfs.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/preempt.h>
#include <norvu/rcupdate.h>
#include <norvu/stackdepot.h>
#include <norvu/stacktrace.h>

namespace host {
void set_free_buffer_pages(unsigned long pages);
}

/* Code at interrupt entry: traces are cut after a frame in here. */
extern "C" __irq_entry void stackdepot_test_irq_entry(void)
{
	asm volatile("" ::: "memory");
}

namespace {

using stack = std::vector<unsigned long>;

/* A stack of @n made-up return addresses, distinct for each @seed. */
stack make_stack(unsigned int n, unsigned long seed)
{
	stack s(n);

	for (unsigned int i = 0; i < n; i++)
		s[i] = 0xffffffff81000000UL + seed * 0x10000 + i * 8;
	return s;
}

stack fetched(depot_stack_handle_t h)
{
	unsigned long *entries = nullptr;
	unsigned int n = stack_depot_fetch(h, &entries);

	return n ? stack(entries, entries + n) : stack();
}

depot_stack_handle_t save(stack s, gfp_t gfp = GFP_KERNEL)
{
	return stack_depot_save(s.data(), (unsigned int)s.size(), gfp);
}

depot_stack_handle_t save_get(stack s, gfp_t gfp = GFP_KERNEL)
{
	return stack_depot_save_flags(s.data(), (unsigned int)s.size(), gfp,
				      DEPOT_SAVE_CAN_ALLOC | DEPOT_SAVE_GET);
}

/* The stats file as text. */
std::string stats()
{
	struct dentry *d = debugfs_lookup_path("stackdepot/stats");

	/* Created once per process; it shows the depot's state whenever it is read. */
	if (!d) {
		stack_depot_debugfs_init();
		d = debugfs_lookup_path("stackdepot/stats");
	}
	char buf[512];

	if (!d)
		return "(no stats file)";
	ssize_t n = debugfs_read_file(d, buf, sizeof(buf));
	return n < 0 ? "(read error)" : std::string(buf);
}

long stat(const char *name)
{
	std::string s = stats(), key = std::string(name) + ": ";
	size_t at = s.find(key);

	return at == std::string::npos ? -1 : std::stol(s.substr(at + key.size()));
}

class StackDepot : public testing::Test {
protected:
	void SetUp() override
	{
		stack_depot_host_reset(DEPOT_POOLS_DEFAULT);
		host::set_free_buffer_pages(16384);
		host::clear_log();
	}
	void TearDown() override
	{
		stack_depot_host_reset(DEPOT_POOLS_DEFAULT);
	}
	void init()
	{
		ASSERT_EQ(stack_depot_init(), 0);
		host::clear_log();
	}
};

TEST_F(StackDepot, HandleBitsAndExtraBits)
{
	union handle_parts p = { .handle = 0 };

	p.pool_index_plus_1 = 3;
	p.offset = 0x155;
	p.extra = 0x1f;
	EXPECT_EQ(p.handle, 3U | (0x155U << 17) | (0x1fU << 27));

	struct {
		depot_stack_handle_t handle;
		unsigned int extra;
		depot_stack_handle_t expect;
	} cases[] = {
		{ 0, 0x1f, 0 },				/* no stack stays no stack */
		{ 0x00020001, 0x25, 0x28020001 },	/* only the low 5 bits count */
		{ 0xf8020001, 0, 0x00020001 },		/* replaced, not or-ed */
		{ 0x07ffffff, 0x1f, 0xffffffff },
	};
	for (auto &c : cases) {
		EXPECT_EQ(stack_depot_set_extra_bits(c.handle, c.extra), c.expect) << c.handle;
		EXPECT_EQ(stack_depot_get_extra_bits(c.expect), c.expect >> 27);
	}
}

TEST_F(StackDepot, SaveFetchRoundTripsAndExtraBitsAreIgnored)
{
	init();
	std::vector<std::pair<depot_stack_handle_t, stack>> saved;

	for (unsigned int n : { 1U, 2U, 3U, 17U, 63U, 64U }) {
		stack s = make_stack(n, n);
		depot_stack_handle_t h = save(s);

		ASSERT_NE(h, 0U) << n;
		EXPECT_EQ(stack_depot_get_extra_bits(h), 0U);
		saved.push_back({ h, s });
	}
	for (auto &[h, s] : saved) {
		EXPECT_EQ(fetched(h), s);
		depot_stack_handle_t tagged = stack_depot_set_extra_bits(h, 0x25);
		EXPECT_EQ(stack_depot_get_extra_bits(tagged), 5U);
		EXPECT_EQ(fetched(tagged), s);
		EXPECT_EQ(__stack_depot_get_stack_record(tagged),
			  __stack_depot_get_stack_record(h));
	}
	EXPECT_EQ(host::log(), "");

	/* Handle 0 and an empty trace are "no stack". */
	unsigned long *entries = (unsigned long *)1;
	EXPECT_EQ(stack_depot_fetch(0, &entries), 0U);
	EXPECT_EQ(entries, nullptr);
	EXPECT_EQ(__stack_depot_get_stack_record(0), nullptr);
	unsigned long one = 1;
	EXPECT_EQ(stack_depot_save(&one, 0, GFP_KERNEL), 0U);
}

TEST_F(StackDepot, SameStackTwiceGivesOneHandleAndCountsOnce)
{
	init();
	stack s = make_stack(5, 1);
	depot_stack_handle_t h = save(s);

	ASSERT_NE(h, 0U);
	EXPECT_EQ(stat("persistent_count"), 1);
	EXPECT_EQ(stat("persistent_bytes"), 80);	/* 32 + 5 * 8, rounded up to 16 */
	EXPECT_EQ(save(s), h);
	EXPECT_EQ(save(s, 0), h);			/* a known stack needs no allocation */
	EXPECT_EQ(stat("persistent_count"), 1);
	EXPECT_EQ(stat("persistent_bytes"), 80);

	/* Records of one pool are laid out back to back in 16-byte units. */
	depot_stack_handle_t h2 = save(make_stack(1, 2));
	union handle_parts a = { .handle = h }, b = { .handle = h2 };
	EXPECT_EQ(a.pool_index_plus_1, 1U);
	EXPECT_EQ(a.offset, 0U);
	EXPECT_EQ(b.pool_index_plus_1, 1U);
	EXPECT_EQ(b.offset, 5U);
	EXPECT_EQ(stat("persistent_bytes"), 80 + 48);
}

TEST_F(StackDepot, LongStacksAreCutAndStillShared)
{
	init();
	stack s = make_stack(70, 3);
	depot_stack_handle_t h = save(s);

	ASSERT_NE(h, 0U);
	EXPECT_EQ(fetched(h), stack(s.begin(), s.begin() + 64));
	EXPECT_EQ(save(s), h);
	EXPECT_EQ(save(stack(s.begin(), s.begin() + 64)), h);
	EXPECT_EQ(stat("persistent_count"), 1);
	EXPECT_EQ(stat("persistent_bytes"), 32 + 64 * 8);
}

TEST_F(StackDepot, TracesAreCutAfterInterruptEntry)
{
	init();
	unsigned long entry = (unsigned long)&stackdepot_test_irq_entry;

	ASSERT_TRUE(in_irqentry_text(entry));
	EXPECT_FALSE(in_irqentry_text((unsigned long)&make_stack));

	stack first = make_stack(6, 4);
	first[0] = entry;
	depot_stack_handle_t h = save(first);
	EXPECT_EQ(fetched(h), stack{ entry });

	stack middle = make_stack(6, 5);
	middle[2] = entry;
	EXPECT_EQ(fetched(save(middle)), stack(middle.begin(), middle.begin() + 3));

	unsigned long plain[3] = { 1, 2, 3 };
	EXPECT_EQ(filter_irq_stacks(plain, 3), 3U);
	EXPECT_EQ(filter_irq_stacks(plain, 0), 0U);
}

TEST_F(StackDepot, RefcountedRecordsAreReusedOnlyAfterAGracePeriod)
{
	init();
	stack s = make_stack(8, 6), t = make_stack(9, 7);
	depot_stack_handle_t h = save_get(s);

	ASSERT_NE(h, 0U);
	EXPECT_EQ(save_get(s), h);		/* a second reference */
	EXPECT_EQ(refcount_read(&__stack_depot_get_stack_record(h)->count), 2U);
	EXPECT_EQ(stat("refcounted_allocations"), 1);
	EXPECT_EQ(stat("refcounted_in_use"), 1);

	stack_depot_put(h);
	EXPECT_EQ(fetched(h), s);
	stack_depot_put(h);			/* the last one: onto the free list */
	EXPECT_EQ(stat("refcounted_frees"), 1);
	EXPECT_EQ(stat("refcounted_in_use"), 0);
	EXPECT_EQ(stat("freelist_size"), 1);
	EXPECT_EQ(host::log(), "");

	/* Gone from the table: saving it again makes a new record, not the freed one. */
	depot_stack_handle_t h2 = save_get(s);
	ASSERT_NE(h2, 0U);
	EXPECT_NE(h2, h);
	EXPECT_EQ(stat("freelist_size"), 1);

	/* Once a grace period has passed, the freed record is taken for the next stack. */
	synchronize_rcu();
	depot_stack_handle_t h3 = save_get(t);
	EXPECT_EQ(h3, h);
	EXPECT_EQ(fetched(h3), t);
	EXPECT_EQ(stat("freelist_size"), 0);
	EXPECT_EQ(stat("refcounted_allocations"), 3);
	EXPECT_EQ(stat("refcounted_in_use"), 2);
	/* Every reference-counted record takes the full size. */
	union handle_parts p2 = { .handle = h2 };
	EXPECT_EQ(p2.offset, 544U / 16);
	EXPECT_EQ(stat("persistent_bytes"), 0);
}

TEST_F(StackDepot, UseAfterPutAndUnbalancedPutWarn)
{
	init();
	depot_stack_handle_t h = save_get(make_stack(4, 8));

	stack_depot_put(h);
	host::clear_log();
	EXPECT_EQ(fetched(h), stack());
	EXPECT_NE(host::log().find("corrupt handle or use after stack_depot_put()"),
		  std::string::npos) << host::log();
	EXPECT_EQ(stack_depot_snprint(h, nullptr, 0, 0), 0);

	host::clear_log();
	stack_depot_put(h);
	EXPECT_NE(host::log().find("corrupt handle or unbalanced stack_depot_put()"),
		  std::string::npos) << host::log();
	EXPECT_EQ(stat("refcounted_frees"), 1);

	/* A handle past the pools in use, and one into the middle of a record. */
	host::clear_log();
	EXPECT_EQ(fetched(0x00000005), stack());
	EXPECT_NE(host::log().find("pool index 4 out of bounds (1) for stack id 00000005"),
		  std::string::npos) << host::log();
	depot_stack_handle_t p = save(make_stack(20, 9));
	host::clear_log();
	EXPECT_EQ(fetched(p + (1U << 17)), stack());
	EXPECT_NE(host::log().find("corrupt handle"), std::string::npos);

	/* Puts on persistent records change nothing. */
	stack_depot_put(p);
	stack_depot_put(p);
	EXPECT_EQ(fetched(p), make_stack(20, 9));
}

TEST_F(StackDepot, NoAllocationWithoutAReclaimBit)
{
	init();
	/* The very first save may not allocate, and no pool exists yet. */
	EXPECT_EQ(save(make_stack(3, 10), __GFP_HIGH), 0U);
	EXPECT_EQ(save(make_stack(3, 10), GFP_ATOMIC & ~__GFP_KSWAPD_RECLAIM), 0U);
	EXPECT_EQ(stat("pools"), 0);

	/* Allowed: the first save takes the pool it allocated, the second keeps one spare. */
	ASSERT_NE(save(make_stack(3, 11)), 0U);
	ASSERT_NE(save(make_stack(3, 12), GFP_NOWAIT), 0U);
	EXPECT_EQ(stat("pools"), 1);

	/* Fill the pool and the spare without allocation; then saves fail at once. */
	unsigned int stored = 0;
	for (unsigned long i = 0; i < 1000; i++) {
		if (!save(make_stack(62, 100 + i), 0))
			break;
		stored++;
	}
	/* 528-byte records: 30 in the first pool after the two 64-byte ones, 31 in the spare. */
	EXPECT_EQ(stored, 30U + 31U);
	EXPECT_EQ(stat("pools"), 2);
	EXPECT_EQ(save(make_stack(62, 5000), 0), 0U);
	EXPECT_EQ(save_get(make_stack(62, 5001), 0), 0U);
	/* Stacks already stored are still found. */
	EXPECT_EQ(save(make_stack(62, 100), 0), save(make_stack(62, 100)));
	/* A caller that may allocate gets a new pool. */
	EXPECT_NE(save(make_stack(62, 5000)), 0U);
	EXPECT_EQ(stat("pools"), 3);
}

TEST_F(StackDepot, NmiContextNeverAllocates)
{
	init();
	ASSERT_NE(save(make_stack(3, 30)), 0U);		/* a pool, no spare */

	preempt_count_add(NMI_OFFSET);
	ASSERT_TRUE(in_nmi());
	/* Known stacks are found; new ones fit the pool without allocating. */
	depot_stack_handle_t known = save(make_stack(3, 30));
	depot_stack_handle_t fresh = save(make_stack(3, 31));
	/* Asking to allocate here is the caller's error: warned about, and not done. */
	unsigned int stored = 0;
	for (unsigned long i = 0; i < 100; i++)
		stored += save(make_stack(62, 300 + i)) != 0;
	preempt_count_sub(NMI_OFFSET);

	EXPECT_NE(known, 0U);
	EXPECT_NE(fresh, 0U);
	EXPECT_EQ(stored, 30U);		/* what was left of the one pool */
	EXPECT_EQ(stat("pools"), 1);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
}

TEST_F(StackDepot, PoolLimitStopsGrowth)
{
	stack_depot_host_reset(2);
	init();
	unsigned long i;

	for (i = 0; i < 1000; i++) {
		if (!save_get(make_stack(2, 200 + i)))
			break;
	}
	/* 30 full-size records per pool. */
	EXPECT_EQ(i, 60U);
	EXPECT_EQ(stat("pools"), 2);
	EXPECT_NE(host::log().find("Stack depot reached limit capacity"), std::string::npos)
		<< host::log();
	/* Freed records can still be reused. */
	depot_stack_handle_t h = save_get(make_stack(2, 200));
	ASSERT_NE(h, 0U);
	stack_depot_put(h);
	stack_depot_put(h);
	synchronize_rcu();
	EXPECT_NE(save_get(make_stack(2, 9999)), 0U);
}

TEST_F(StackDepot, InvalidFlagsAndDisabledDepot)
{
	init();
	stack s = make_stack(3, 13);

	EXPECT_EQ(stack_depot_save_flags(s.data(), 3, GFP_KERNEL, 4), 0U);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	depot_stack_handle_t h = save(s);
	ASSERT_NE(h, 0U);

	EXPECT_EQ(disable_stack_depot((char *)"y"), 0);
	host::clear_log();
	EXPECT_EQ(save(make_stack(3, 14)), 0U);
	EXPECT_EQ(fetched(h), stack());
	stack_depot_put(h);
	stack_depot_print(h);
	EXPECT_EQ(stack_depot_snprint(h, nullptr, 0, 0), 0);
	EXPECT_EQ(host::log(), "");

	EXPECT_EQ(disable_stack_depot((char *)"maybe"), 0);	/* not a boolean: no change */
	EXPECT_EQ(save(make_stack(3, 14)), 0U);
	EXPECT_EQ(disable_stack_depot((char *)"0"), 0);
	EXPECT_EQ(fetched(h), s);
}

TEST_F(StackDepot, NothingWorksBeforeSetUp)
{
	EXPECT_EQ(save(make_stack(3, 15)), 0U);
	EXPECT_EQ(stat("pools"), 0);
}

TEST_F(StackDepot, LateSetUpSizesTheTableByFreeMemory)
{
	struct {
		unsigned long free_pages;
		const char *entries;
	} cases[] = {
		{ 1000, "4096" },		/* 1024 / 4 = 256, raised to the least */
		{ 100000, "32768" },		/* 131072 / 4 */
		{ 1UL << 24, "1048576" },	/* 4194304, capped */
	};
	for (auto &c : cases) {
		stack_depot_host_reset(DEPOT_POOLS_DEFAULT);
		host::set_free_buffer_pages(c.free_pages);
		host::clear_log();
		ASSERT_EQ(stack_depot_init(), 0);
		EXPECT_EQ(host::log(),
			  std::string("stackdepot: allocating hash table of ") + c.entries +
				  " entries via kvcalloc\n"
				  "stackdepot: allocating space for 8192 stack pools via kvcalloc\n");
		/* Once set up, a second call does nothing. */
		host::clear_log();
		EXPECT_EQ(stack_depot_init(), 0);
		EXPECT_EQ(host::log(), "");
	}
}

TEST_F(StackDepot, FailedTableAllocationDisables)
{
	host::fail_next_allocations(1);
	EXPECT_EQ(stack_depot_init(), -ENOMEM);
	host::fail_next_allocations(0);
	EXPECT_NE(host::log().find("stackdepot: hash table allocation failed, disabling\n"),
		  std::string::npos) << host::log();
	EXPECT_EQ(save(make_stack(3, 16)), 0U);
	/* Disabled stays disabled: no second try, and no stats file. */
	host::clear_log();
	EXPECT_EQ(stack_depot_init(), 0);
	EXPECT_EQ(host::log(), "");
}

TEST_F(StackDepot, MaxPoolsOption)
{
	struct {
		const char *value;
		const char *log;
		unsigned int pools;
	} cases[] = {
		{ "100", "stackdepot: stack_depot_max_pools below 1024, using default of 8192\n",
		  8192 },
		{ "131072",
		  "stackdepot: stack_depot_max_pools exceeds 131071, using default of 8192\n",
		  8192 },
		{ "junk", "", 8192 },
		{ "1024", "", 1024 },
		{ "131071", "", 131071 },
	};
	for (auto &c : cases) {
		stack_depot_host_reset(DEPOT_POOLS_DEFAULT);
		host::clear_log();
		std::string v = c.value;
		EXPECT_EQ(parse_max_pools(v.data()), 0);
		EXPECT_EQ(host::log(), c.log) << c.value;
		host::clear_log();
		ASSERT_EQ(stack_depot_init(), 0);
		char want[128];
		snprintf(want, sizeof(want), "allocating space for %u stack pools", c.pools);
		EXPECT_NE(host::log().find(want), std::string::npos) << c.value;
	}
}

TEST_F(StackDepot, EarlySetUpRequestsAndMessages)
{
	/* Nobody asked: nothing happens, and the late set-up still works. */
	EXPECT_EQ(stack_depot_early_init(), 0);
	EXPECT_EQ(host::log(), "");
	EXPECT_EQ(save(make_stack(3, 17)), 0U);
	stack_depot_request_early_init();	/* too late */
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	host::clear_log();
	EXPECT_EQ(stack_depot_early_init(), 0);	/* twice */
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	init();
	EXPECT_NE(save(make_stack(3, 17)), 0U);

	/* Disabled on the command line: said once at the early set-up. */
	stack_depot_host_reset(DEPOT_POOLS_DEFAULT);
	host::clear_log();
	EXPECT_EQ(disable_stack_depot((char *)"1"), 0);
	stack_depot_request_early_init();
	EXPECT_EQ(stack_depot_early_init(), 0);
	EXPECT_EQ(host::log(), "stackdepot: disabled\n");
	host::clear_log();
	EXPECT_EQ(stack_depot_init(), 0);
	EXPECT_EQ(host::log(), "");
	EXPECT_EQ(save(make_stack(3, 17)), 0U);

	/* Asked for: the table from the large-hash allocator, the pools from boot memory. */
	stack_depot_host_reset(DEPOT_POOLS_DEFAULT);
	host::set_free_buffer_pages(1UL << 16);	/* 256 MiB: 16384 buckets of 16 KiB */
	host::clear_log();
	stack_depot_request_early_init();
	EXPECT_EQ(stack_depot_early_init(), 0);
	EXPECT_NE(host::log().find("stackdepot: allocating hash table via alloc_large_system_hash\n"
				   "stackdepot hash table entries: 16384"),
		  std::string::npos) << host::log();
	EXPECT_NE(host::log().find("stackdepot: allocating space for 8192 stack pools via "
				   "memblock\n"),
		  std::string::npos) << host::log();
	depot_stack_handle_t h = save(make_stack(3, 18));
	ASSERT_NE(h, 0U);
	EXPECT_EQ(fetched(h), make_stack(3, 18));
	host::clear_log();
	EXPECT_EQ(stack_depot_init(), 0);	/* already set up */
	EXPECT_EQ(host::log(), "");
}

TEST_F(StackDepot, StatsFileText)
{
	init();
	stack_depot_put(save_get(make_stack(2, 18)));
	save_get(make_stack(2, 19));
	save(make_stack(3, 20));
	save(make_stack(3, 20));
	EXPECT_EQ(stats(), "pools: 1\n"
			   "refcounted_allocations: 2\n"
			   "refcounted_frees: 1\n"
			   "refcounted_in_use: 1\n"
			   "freelist_size: 1\n"
			   "persistent_count: 1\n"
			   "persistent_bytes: 64\n");
	struct dentry *d = debugfs_lookup_path("stackdepot/stats");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(debugfs_entry_mode(d) & 0777, 0444);
}

TEST_F(StackDepot, PrintedForm)
{
	init();
	stack s = { 0x1234, 0xffffffff81000000UL };
	depot_stack_handle_t h = save(s);
	const std::string want = "   0x1234\n   0xffffffff81000000\n";
	char buf[64];

	ASSERT_NE(h, 0U);
	EXPECT_EQ(stack_depot_snprint(h, buf, sizeof(buf), 2), (int)want.size());
	EXPECT_EQ(std::string(buf), want);

	/* A short buffer: the length needed, a NUL-terminated prefix. */
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(stack_depot_snprint(h, buf, 10, 2), (int)want.size());
	EXPECT_EQ(std::string(buf), want.substr(0, 9));
	EXPECT_EQ(buf[10], 'x');

	EXPECT_EQ(stack_depot_snprint(0, buf, sizeof(buf), 0), 0);
	stack_depot_print(0);
	EXPECT_EQ(host::log(), "");
	stack_depot_print(h);
	EXPECT_EQ(host::log(), " 0x1234\n 0xffffffff81000000\n");
}

/*
 * Threads save persistent stacks from one set and reference-counted stacks from another,
 * fetch and check what they hold, put references, and now and then wait for a grace period
 * so that freed records get reused.  The model: one handle per persistent stack for everyone;
 * a held reference always fetches its own stack; at the end every reference is put and the
 * counters balance.
 */
TEST_F(StackDepot, ThreadsAgainstAModel)
{
	init();
	const unsigned long seed = host::test_seed();
	constexpr int nr_threads = 8, nr_persistent = 64, nr_refd = 64, ops = 4000;
	std::mutex model_lock;
	std::map<int, depot_stack_handle_t> persistent_handle;
	std::atomic<long> failures{0};

	auto stack_of = [](int k) { return make_stack(1 + (unsigned)k % 40, 1000 + k); };

	auto worker = [&](int id) {
		std::mt19937_64 rng(seed + id);
		std::vector<std::pair<depot_stack_handle_t, int>> held;

		for (int op = 0; op < ops; op++) {
			unsigned r = rng() % 100;

			if (r < 35) {
				int k = (int)(rng() % nr_persistent);
				depot_stack_handle_t h = save(stack_of(k));
				std::lock_guard<std::mutex> g(model_lock);
				auto [it, fresh] = persistent_handle.emplace(k, h);
				if (!h || it->second != h || fetched(h) != stack_of(k))
					failures++;
			} else if (r < 70) {
				int k = nr_persistent + (int)(rng() % nr_refd);
				depot_stack_handle_t h = save_get(stack_of(k));
				if (!h)
					failures++;
				else
					held.push_back({ h, k });
			} else if (r < 95 && !held.empty()) {
				size_t at = rng() % held.size();
				auto [h, k] = held[at];
				if (fetched(h) != stack_of(k))
					failures++;
				stack_depot_put(h);
				held[at] = held.back();
				held.pop_back();
			} else if (r >= 99) {
				synchronize_rcu();
			}
		}
		for (auto &[h, k] : held) {
			if (fetched(h) != stack_of(k))
				failures++;
			stack_depot_put(h);
		}
	};

	std::vector<std::thread> threads;
	for (int i = 0; i < nr_threads; i++)
		threads.emplace_back(worker, i);
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(failures.load(), 0) << "seed " << seed;
	EXPECT_EQ(stat("refcounted_in_use"), 0) << "seed " << seed;
	EXPECT_EQ(stat("refcounted_allocations"), stat("refcounted_frees")) << "seed " << seed;
	EXPECT_LE(stat("freelist_size"), stat("refcounted_frees")) << stats();
	EXPECT_LE(stat("persistent_count"), nr_persistent);
	EXPECT_EQ(stat("persistent_count"), (long)persistent_handle.size());
	EXPECT_EQ(host::log().find("WARNING"), std::string::npos) << host::log();
}

} /* namespace */
