/*
 * Scalable bitmaps and the tag queue: word sizes, allocation until full and reuse through
 * `cleared`, shallow limits, batch allocation and freeing, wake-batch arithmetic, batched
 * wake-ups of waiters, the debugfs text, a randomised model check against std::set, and a
 * stress run of several host threads (each its own CPU) allocating and freeing at once.
 */
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/sbitmap.h>
#include <norvu/seq_file.h>
#include <norvu/smp.h>

namespace {

/* A seq_file over a plain buffer, for the show functions. */
struct SeqText {
	char buf[8192];
	struct seq_file m;

	SeqText()
	{
		memset(&m, 0, sizeof(m));
		m.buf = buf;
		m.size = sizeof(buf);
	}
	std::string str() const { return std::string(buf, m.count); }
};

struct ShapeCase {
	unsigned int depth;
	unsigned int shift;
	unsigned int map_nr;
	unsigned int last_word_bits;
};

const ShapeCase shape_cases[] = {
	{ 1, 6, 1, 1 },     { 3, 6, 1, 3 },     { 4, 0, 4, 1 },    { 7, 0, 7, 1 },
	{ 8, 1, 4, 2 },     { 15, 1, 8, 1 },    { 16, 2, 4, 4 },   { 31, 2, 8, 3 },
	{ 32, 3, 4, 8 },    { 63, 3, 8, 7 },    { 64, 4, 4, 16 },  { 100, 4, 7, 4 },
	{ 128, 5, 4, 32 },  { 255, 5, 8, 31 },  { 256, 6, 4, 64 }, { 1000, 6, 16, 40 },
};

TEST(Sbitmap, WordSizes)
{
	for (const auto &c : shape_cases) {
		struct sbitmap sb;

		ASSERT_EQ(sbitmap_init_node(&sb, c.depth, -1, GFP_KERNEL, NUMA_NO_NODE, false,
					    true), 0);
		EXPECT_EQ(sb.shift, c.shift) << "depth " << c.depth;
		EXPECT_EQ(sb.map_nr, c.map_nr) << "depth " << c.depth;
		EXPECT_EQ(__map_depth(&sb, sb.map_nr - 1), c.last_word_bits) << "depth " << c.depth;
		EXPECT_EQ((uintptr_t)sb.map % SBITMAP_CACHELINE, 0u);
		for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
			EXPECT_LT(*per_cpu_ptr(sb.alloc_hint, cpu), c.depth);
		sbitmap_free(&sb);
	}

	struct sbitmap sb;
	EXPECT_EQ(sbitmap_init_node(&sb, 100, 7, GFP_KERNEL, NUMA_NO_NODE, false, true), -EINVAL);
	EXPECT_EQ(sbitmap_init_node(&sb, 100, 40, GFP_KERNEL, NUMA_NO_NODE, false, true), -EINVAL);
	EXPECT_EQ(sbitmap_init_node(&sb, 100, 6, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	EXPECT_EQ(sb.map_nr, 2u);
	sbitmap_free(&sb);

	host::fail_next_allocations(1);
	EXPECT_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, NUMA_NO_NODE, false, false),
		  -ENOMEM);
}

TEST(Sbitmap, DepthZero)
{
	struct sbitmap sb;
	SeqText t;

	memset(&sb, 0x5a, sizeof(sb));
	ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	EXPECT_EQ(sb.map, nullptr);
	EXPECT_EQ(sb.alloc_hint, nullptr);
	sbitmap_show(&sb, &t.m);
	EXPECT_EQ(t.str(), "depth=0\nbusy=0\ncleared=0\nbits_per_word=64\nmap_nr=0\n");
	SeqText b;
	sbitmap_bitmap_show(&sb, &b.m);
	EXPECT_EQ(b.str(), "");
	sbitmap_free(&sb);

	struct sbitmap_queue sbq;
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 0, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	SeqText q;
	sbitmap_queue_show(&sbq, &q.m);
	EXPECT_NE(q.str().find("alloc_hint={}\n"), std::string::npos);
	/* Without hints a batch has nowhere to start: nothing, and nothing touched. */
	unsigned int offset = 77;
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &offset), 0u);
	EXPECT_EQ(offset, 77u);
	sbitmap_queue_free(&sbq);
}

TEST(Sbitmap, FullThenReuseThroughCleared)
{
	struct sbitmap sb;
	std::set<int> got;

	ASSERT_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	for (int i = 0; i < 100; i++) {
		int nr = sbitmap_get(&sb);

		ASSERT_GE(nr, 0);
		ASSERT_LT(nr, 100);
		ASSERT_TRUE(got.insert(nr).second) << nr;
	}
	EXPECT_EQ(sbitmap_weight(&sb), 100u);
	*this_cpu_ptr(sb.alloc_hint) = 37;
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(*this_cpu_ptr(sb.alloc_hint), 0u);

	sbitmap_deferred_clear_bit(&sb, 42);
	EXPECT_EQ(sbitmap_weight(&sb), 99u);
	EXPECT_EQ(__sbitmap_weight(&sb, false), 1u);
	EXPECT_EQ(sbitmap_get(&sb), 42);
	EXPECT_EQ(__sbitmap_weight(&sb, false), 0u);
	EXPECT_TRUE(sbitmap_any_bit_set(&sb));
	sbitmap_free(&sb);
}

TEST(Sbitmap, NoHintsWarnsOnce)
{
	struct sbitmap sb;

	ASSERT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, NUMA_NO_NODE, false, false), 0);
	host::clear_log();
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	host::clear_log();
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(host::log().find("WARNING"), std::string::npos);
	sbitmap_free(&sb);
}

TEST(Sbitmap, RoundRobinRotates)
{
	struct sbitmap sb;

	ASSERT_EQ(sbitmap_init_node(&sb, 16, -1, GFP_KERNEL, NUMA_NO_NODE, true, true), 0);
	*this_cpu_ptr(sb.alloc_hint) = 0;
	for (int i = 0; i < 6; i++) {
		int nr = sbitmap_get(&sb);

		ASSERT_EQ(nr, i);
		sbitmap_deferred_clear_bit(&sb, (unsigned int)nr);
	}
	sbitmap_free(&sb);
}

TEST(Sbitmap, ShallowSharePerWord)
{
	struct sbitmap sb;
	std::map<unsigned int, int> per_word;

	ASSERT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	ASSERT_EQ(sb.shift, 4u);
	int n = 0;
	for (;;) {
		int nr = sbitmap_get_shallow(&sb, 8);

		if (nr < 0)
			break;
		per_word[(unsigned int)nr >> sb.shift]++;
		n++;
	}
	EXPECT_EQ(n, 8);
	for (auto &w : per_word)
		EXPECT_LE(w.second, 2) << "word " << w.first;
	EXPECT_EQ(sbitmap_find_bit(&sb, 8, 0, 0, true), -1);
	EXPECT_GE(sbitmap_find_bit(&sb, 64, 0, 0, true), 0);
	sbitmap_free(&sb);
}

TEST(Sbitmap, BitmapShow)
{
	struct sbitmap sb;
	SeqText t;

	ASSERT_EQ(sbitmap_init_node(&sb, 20, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	sbitmap_set_bit(&sb, 0);
	sbitmap_set_bit(&sb, 9);
	sbitmap_set_bit(&sb, 13);
	sbitmap_deferred_clear_bit(&sb, 13);
	sbitmap_bitmap_show(&sb, &t.m);
	EXPECT_EQ(t.str(), "00000000: 0102 00\n");

	SeqText s;
	sbitmap_show(&sb, &s.m);
	EXPECT_EQ(s.str(), "depth=20\nbusy=2\ncleared=1\nbits_per_word=4\nmap_nr=5\n");
	sbitmap_free(&sb);

	/* Two rows: offsets every 16 bytes. */
	ASSERT_EQ(sbitmap_init_node(&sb, 256, 6, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	sbitmap_set_bit(&sb, 255);
	SeqText r;
	sbitmap_bitmap_show(&sb, &r.m);
	EXPECT_EQ(r.str(), "00000000: 0000 0000 0000 0000 0000 0000 0000 0000\n"
			   "00000010: 0000 0000 0000 0000 0000 0000 0000 0080\n");
	sbitmap_free(&sb);
}

TEST(SbitmapQueue, WakeBatchArithmetic)
{
	struct {
		unsigned int depth, min_shallow, users, want;
	} cases[] = {
		{ 64, ~0U, 0, 8 }, { 7, ~0U, 0, 1 }, { 256, 16, 0, 2 }, { 256, ~0U, 4, 8 },
		{ 256, ~0U, 64, 1 }, { 100, ~0U, 3, 4 }, { 1, ~0U, 0, 1 }, { 1000, ~0U, 0, 8 },
	};

	for (const auto &c : cases) {
		struct sbitmap_queue sbq;

		ASSERT_EQ(sbitmap_queue_init_node(&sbq, c.depth, -1, false, GFP_KERNEL,
						  NUMA_NO_NODE), 0);
		EXPECT_EQ(sbq.min_shallow_depth, ~0U);
		if (c.min_shallow != ~0U)
			sbitmap_queue_min_shallow_depth(&sbq, c.min_shallow);
		if (c.users)
			sbitmap_queue_recalculate_wake_batch(&sbq, c.users);
		EXPECT_EQ(sbq.wake_batch, c.want) << "depth " << c.depth << " users " << c.users;
		sbitmap_queue_free(&sbq);
	}

	struct sbitmap_queue sbq;
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 256, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	sbitmap_queue_resize(&sbq, 24);
	EXPECT_EQ(sbq.wake_batch, 3u);
	EXPECT_EQ(sbq.sb.map_nr, 1u);
	sbitmap_queue_free(&sbq);

	host::fail_next_allocations(1);
	EXPECT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE),
		  -ENOMEM);
}

/* A waiter that counts its wake-ups and agrees to each. */
std::atomic<int> woken_count;

int counting_wake(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key)
{
	woken_count++;
	return 1;
}

TEST(SbitmapQueue, BatchedWakeUps)
{
	struct sbitmap_queue sbq;
	std::vector<struct sbq_wait> waits(12);

	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	ASSERT_EQ(sbq.wake_batch, 8u);

	/* Nobody registered: nothing is counted. */
	sbitmap_queue_wake_up(&sbq, 5);
	EXPECT_EQ(atomic_read(&sbq.completion_cnt), 0);

	/* Exclusive waiters, four on each of queues 0 to 2; registered once each. */
	for (size_t i = 0; i < waits.size(); i++) {
		waits[i].sbq = nullptr;
		init_waitqueue_func_entry(&waits[i].wait, counting_wake);
		sbitmap_prepare_to_wait(&sbq, &sbq.ws[i % 3], &waits[i], TASK_UNINTERRUPTIBLE);
	}
	sbitmap_prepare_to_wait(&sbq, &sbq.ws[0], &waits[0], TASK_UNINTERRUPTIBLE);
	__set_current_state(TASK_RUNNING);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 12);
	EXPECT_TRUE(waits[0].wait.flags & WQ_ENTRY_EXCLUSIVE);

	woken_count = 0;
	for (int i = 0; i < 7; i++)
		sbitmap_queue_wake_up(&sbq, 1);
	EXPECT_EQ(woken_count.load(), 0);
	sbitmap_queue_wake_up(&sbq, 1);
	EXPECT_EQ(woken_count.load(), 8);
	EXPECT_EQ(atomic_read(&sbq.wakeup_cnt), 8);
	/* Queue 0 (4 waiters), queue 1 (4 waiters) woken; the next batch starts at queue 2. */
	EXPECT_EQ(atomic_read(&sbq.wake_index), 2);

	SeqText t;
	sbitmap_queue_show(&sbq, &t.m);
	EXPECT_NE(t.str().find("ws_active=12\nws={\n\t{.wait=active},\n\t{.wait=active},\n"
			       "\t{.wait=active},\n\t{.wait=inactive},\n"),
		  std::string::npos)
		<< t.str();

	woken_count = 0;
	sbitmap_queue_wake_all(&sbq);
	EXPECT_EQ(woken_count.load(), 3);	/* one exclusive waiter per active queue */

	for (size_t i = 0; i < waits.size(); i++)
		sbitmap_finish_wait(&sbq, &sbq.ws[i % 3], &waits[i]);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
	EXPECT_EQ(waits[0].sbq, nullptr);
	EXPECT_FALSE(waitqueue_active(&sbq.ws[0].wait));

	/* Non-exclusive waiters: registered once, all woken by a batch. */
	struct sbq_wait w[2];
	for (auto &e : w) {
		e.sbq = nullptr;
		init_waitqueue_func_entry(&e.wait, counting_wake);
		sbitmap_add_wait_queue(&sbq, &sbq.ws[5], &e);
		sbitmap_add_wait_queue(&sbq, &sbq.ws[5], &e);
	}
	EXPECT_EQ(atomic_read(&sbq.ws_active), 2);
	EXPECT_FALSE(w[0].wait.flags & WQ_ENTRY_EXCLUSIVE);
	woken_count = 0;
	sbitmap_queue_wake_up(&sbq, 8);
	EXPECT_EQ(woken_count.load(), 2);
	for (auto &e : w)
		sbitmap_del_wait_queue(&e);
	EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
	EXPECT_FALSE(waitqueue_active(&sbq.ws[5].wait));
	sbitmap_queue_free(&sbq);
}

TEST(SbitmapQueue, ClearOfFullQueueIsReused)
{
	struct sbitmap_queue sbq;
	unsigned int cpu;

	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	for (int i = 0; i < 64; i++)
		ASSERT_GE(sbitmap_queue_get(&sbq, &cpu), 0);
	EXPECT_EQ(__sbitmap_queue_get(&sbq), -1);
	sbitmap_queue_clear(&sbq, 50, cpu);
	EXPECT_EQ(*per_cpu_ptr(sbq.sb.alloc_hint, cpu), 50u);
	EXPECT_EQ(__sbitmap_queue_get(&sbq), 50);
	sbitmap_queue_free(&sbq);
}

TEST(SbitmapQueue, BatchGetAndClear)
{
	struct sbitmap_queue sbq;
	unsigned int offset = 99;

	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, 6, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &offset), 15u);
	EXPECT_EQ(offset, 0u);
	EXPECT_EQ(sbitmap_weight(&sbq.sb), 4u);
	/* A hole: tag 5 taken meanwhile. */
	sbitmap_set_bit(&sbq.sb, 5);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &offset), 0xdu);
	EXPECT_EQ(offset, 4u);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 64, &offset), 0u);

	int tags[] = { 100, 101, 102, 103, 104, 106, 107 };
	sbitmap_queue_clear_batch(&sbq, 100, tags, 7);
	EXPECT_EQ(sbitmap_weight(&sbq.sb), 1u);
	EXPECT_TRUE(sbitmap_test_bit(&sbq.sb, 5));
	EXPECT_EQ(*this_cpu_ptr(sbq.sb.alloc_hint), 7u);
	sbitmap_queue_clear_batch(&sbq, 0, tags, 0);	/* an empty batch does nothing */
	EXPECT_EQ(sbitmap_weight(&sbq.sb), 1u);
	sbitmap_queue_free(&sbq);

	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, 6, true, GFP_KERNEL, NUMA_NO_NODE), 0);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &offset), 0u);
	sbitmap_queue_free(&sbq);

	/* A whole word at once, and the words of a multi-word map. */
	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 128, 6, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	*this_cpu_ptr(sbq.sb.alloc_hint) = 0;
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 64, &offset), ~0UL);
	EXPECT_EQ(offset, 0u);
	EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 8, &offset), 0xffUL);
	EXPECT_EQ(offset, 64u);
	sbitmap_queue_free(&sbq);
}

TEST(SbitmapQueue, ShallowGetWarnsBelowMinimum)
{
	struct sbitmap_queue sbq;
	std::map<unsigned int, int> per_word;

	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	sbitmap_queue_min_shallow_depth(&sbq, 8);
	host::clear_log();
	int n = 0, nr;
	while ((nr = sbitmap_queue_get_shallow(&sbq, 8)) >= 0) {
		per_word[(unsigned int)nr >> sbq.sb.shift]++;
		n++;
	}
	EXPECT_EQ(n, 8);
	for (auto &w : per_word)
		EXPECT_LE(w.second, 2);
	EXPECT_EQ(host::log().find("WARNING"), std::string::npos);
	sbitmap_queue_get_shallow(&sbq, 4);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	sbitmap_queue_free(&sbq);
}

/* Random operations against a std::set of the tags in use. */
TEST(SbitmapModel, RandomAgainstSet)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	for (int round = 0; round < 40; round++) {
		struct sbitmap_queue sbq;
		unsigned int max_depth = 1 + (unsigned int)(rng() % 300);
		int shift = (int)(rng() % 8) - 1;	/* -1 (choose) to 6 */
		bool rr = rng() % 4 == 0;
		std::set<unsigned int> used;
		unsigned int depth = max_depth;

		ASSERT_EQ(sbitmap_queue_init_node(&sbq, max_depth, shift, rr, GFP_KERNEL,
						  NUMA_NO_NODE), 0);
		for (int op = 0; op < 1500; op++) {
			unsigned int cpu = (unsigned int)raw_smp_processor_id();

			switch (rng() % 8) {
			case 0:
			case 1:
			case 2: {
				int nr = __sbitmap_queue_get(&sbq);

				if (nr < 0 && !rr) {
					/* Only a full map (up to depth) fails. */
					unsigned int below = 0;
					for (unsigned int t : used)
						below += t < depth;
					ASSERT_EQ(below, depth) << "seed " << seed;
				} else if (nr >= 0) {
					ASSERT_LT((unsigned int)nr, depth);
					ASSERT_TRUE(used.insert((unsigned int)nr).second)
						<< "seed " << seed << " tag " << nr;
				}
				break;
			}
			case 3: {
				unsigned int s = 1 + (unsigned int)(rng() % (depth + 1));
				int nr = sbitmap_get_shallow(&sbq.sb, s);

				if (nr >= 0) {
					ASSERT_LT((unsigned int)nr, depth);
					ASSERT_TRUE(used.insert((unsigned int)nr).second);
				}
				break;
			}
			case 4:
			case 5:
				if (!used.empty()) {
					auto it = used.begin();
					std::advance(it, (long)(rng() % used.size()));
					sbitmap_queue_clear(&sbq, *it, cpu);
					used.erase(it);
				}
				break;
			case 6: {
				unsigned int offset;
				int nr_tags = 1 + (int)(rng() % 8);
				unsigned long mask;

				mask = __sbitmap_queue_get_batch(&sbq, nr_tags, &offset);

				if (rr) {
					ASSERT_EQ(mask, 0u);
					break;
				}
				ASSERT_EQ(mask >> nr_tags, 0u);
				std::vector<int> tags;
				for (int b = 0; b < nr_tags; b++) {
					if (!(mask & (1UL << b)))
						continue;
					ASSERT_LT(offset + b, depth);
					ASSERT_TRUE(used.insert(offset + b).second);
					tags.push_back((int)(offset + b) + 1000);
				}
				if (!tags.empty() && rng() % 2) {
					sbitmap_queue_clear_batch(&sbq, 1000, tags.data(),
								  (int)tags.size());
					for (int t : tags)
						used.erase((unsigned int)(t - 1000));
				}
				break;
			}
			default: {
				/* Resize within the words the map was made with. */
				unsigned int d = 1 + (unsigned int)(rng() % max_depth);

				for (auto it = used.begin(); it != used.end();) {
					if (*it >= d) {
						sbitmap_queue_clear(&sbq, *it, cpu);
						it = used.erase(it);
					} else {
						++it;
					}
				}
				sbitmap_queue_resize(&sbq, d);
				depth = d;
				ASSERT_EQ(sbq.sb.map_nr, DIV_ROUND_UP(d, 1U << sbq.sb.shift));
				ASSERT_EQ(__sbitmap_weight(&sbq.sb, false), 0u);
				break;
			}
			}
			ASSERT_EQ(sbitmap_weight(&sbq.sb), used.size()) << "seed " << seed;
			ASSERT_EQ(sbitmap_any_bit_set(&sbq.sb), !used.empty());
			for (unsigned int t : used)
				ASSERT_TRUE(sbitmap_test_bit(&sbq.sb, t));
		}
		sbitmap_queue_free(&sbq);
	}
}

/*
 * Several threads, each its own CPU, take and free tags at once: no tag is ever held twice,
 * and every tag is free at the end.  With a registered waiter, the frees also run the counted
 * batch wake-ups concurrently.
 */
TEST(SbitmapStress, ThreadsGetAndClear)
{
	constexpr int THREADS = 4;
	constexpr int ITERATIONS = 20000;
	struct sbitmap_queue sbq;
	std::vector<std::atomic<int>> owner(48);
	std::atomic<bool> failed{ false };
	struct sbq_wait w;

	ASSERT_EQ(sbitmap_queue_init_node(&sbq, 48, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	for (auto &o : owner)
		o = 0;
	w.sbq = nullptr;
	init_waitqueue_func_entry(&w.wait, counting_wake);
	sbitmap_add_wait_queue(&sbq, &sbq.ws[0], &w);
	woken_count = 0;

	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&, t] {
			std::vector<int> held;
			std::mt19937 rng((unsigned int)t);

			for (int i = 0; i < ITERATIONS; i++) {
				unsigned int cpu;

				if (held.size() < 8 && rng() % 2) {
					int nr = sbitmap_queue_get(&sbq, &cpu);

					if (nr >= 0) {
						if (owner[nr].exchange(t + 1) != 0)
							failed = true;
						held.push_back(nr);
					}
				} else if (!held.empty()) {
					int nr = held.back();

					held.pop_back();
					if (owner[nr].exchange(0) != t + 1)
						failed = true;
					sbitmap_queue_clear(&sbq, (unsigned int)nr,
							    (unsigned int)raw_smp_processor_id());
				}
			}
			for (int nr : held) {
				owner[nr] = 0;
				sbitmap_queue_clear(&sbq, (unsigned int)nr,
						    (unsigned int)raw_smp_processor_id());
			}
		});
	}
	for (auto &th : threads)
		th.join();

	EXPECT_FALSE(failed.load());
	EXPECT_EQ(sbitmap_weight(&sbq.sb), 0u);
	EXPECT_FALSE(sbitmap_any_bit_set(&sbq.sb));
	/* Each batch wake-up won by a freer woke the one waiter once; no batch went unanswered. */
	unsigned int frees = (unsigned int)atomic_read(&sbq.completion_cnt);
	unsigned int answered = (unsigned int)atomic_read(&sbq.wakeup_cnt);
	EXPECT_EQ((unsigned int)woken_count.load(), answered / sbq.wake_batch);
	EXPECT_LE(answered, frees);
	EXPECT_GT(answered, 0u);
	sbitmap_del_wait_queue(&w);
	sbitmap_queue_free(&sbq);
}

} /* namespace */
