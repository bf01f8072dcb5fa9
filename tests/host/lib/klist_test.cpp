/*
 * Reference-counted lists: the order of the add forms, iterators that stand on nodes being
 * removed, klist_remove() waiting for the iterators, the get/put callbacks, the warnings, and
 * host threads iterating while others add and remove nodes (released objects are freed, so a
 * touch after release is caught).  The seed is printed; NORVU_SEED sets it.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/klist.h>
#include <norvu/sched.h>

namespace {

struct item {
	int id;
	int gets = 0, puts = 0;
	struct klist_node kn;
};

item *to_item(struct klist_node *n)
{
	return n ? container_of(n, item, kn) : nullptr;
}

void item_get(struct klist_node *n)
{
	to_item(n)->gets++;
}

void item_put(struct klist_node *n)
{
	to_item(n)->puts++;
}

std::vector<int> ids_forward(struct klist *k)
{
	struct klist_iter i;
	std::vector<int> out;

	klist_iter_init(k, &i);
	while (struct klist_node *n = klist_next(&i))
		out.push_back(to_item(n)->id);
	klist_iter_exit(&i);
	return out;
}

std::vector<int> ids_backward(struct klist *k)
{
	struct klist_iter i;
	std::vector<int> out;

	klist_iter_init(k, &i);
	while (struct klist_node *n = klist_prev(&i))
		out.push_back(to_item(n)->id);
	klist_iter_exit(&i);
	return out;
}

struct fixture {
	struct klist k;
	item items[8];

	fixture()
	{
		klist_init(&k, item_get, item_put);
		for (int i = 0; i < 8; i++)
			items[i].id = i;
	}
};

TEST(Klist, AddFormsAndBothDirections)
{
	fixture f;

	klist_add_tail(&f.items[2].kn, &f.k);
	klist_add_head(&f.items[0].kn, &f.k);
	klist_add_tail(&f.items[4].kn, &f.k);
	klist_add_behind(&f.items[3].kn, &f.items[2].kn);
	klist_add_before(&f.items[1].kn, &f.items[2].kn);

	EXPECT_EQ(ids_forward(&f.k), (std::vector<int>{ 0, 1, 2, 3, 4 }));
	EXPECT_EQ(ids_backward(&f.k), (std::vector<int>{ 4, 3, 2, 1, 0 }));
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(f.items[i].gets, 1);
		EXPECT_EQ(f.items[i].puts, 0);
		EXPECT_TRUE(klist_node_attached(&f.items[i].kn));
		EXPECT_EQ(kref_read(&f.items[i].kn.n_ref), 1u);	/* the list's only */
	}

	/* Without iterators a removal releases at once and calls put. */
	klist_del(&f.items[2].kn);
	EXPECT_EQ(f.items[2].puts, 1);
	EXPECT_FALSE(klist_node_attached(&f.items[2].kn));
	klist_remove(&f.items[0].kn);
	EXPECT_EQ(f.items[0].puts, 1);
	EXPECT_EQ(ids_forward(&f.k), (std::vector<int>{ 1, 3, 4 }));

	/* A detached node may join again. */
	klist_add_head(&f.items[2].kn, &f.k);
	EXPECT_EQ(f.items[2].gets, 2);
	EXPECT_EQ(ids_forward(&f.k), (std::vector<int>{ 2, 1, 3, 4 }));
}

TEST(Klist, IteratorStandingOnARemovedNodeReleasesItOnItsNextStep)
{
	fixture f;
	struct klist_iter i;

	for (int n = 0; n < 3; n++)
		klist_add_tail(&f.items[n].kn, &f.k);

	klist_iter_init(&f.k, &i);
	ASSERT_EQ(to_item(klist_next(&i)), &f.items[0]);
	ASSERT_EQ(to_item(klist_next(&i)), &f.items[1]);

	klist_del(&f.items[1].kn);
	EXPECT_EQ(f.items[1].puts, 0);		/* not yet: the iterator holds it */
	EXPECT_TRUE(klist_node_attached(&f.items[1].kn));
	EXPECT_EQ(ids_forward(&f.k), (std::vector<int>{ 0, 2 }));	/* dead: skipped */

	EXPECT_EQ(to_item(klist_next(&i)), &f.items[2]);
	EXPECT_EQ(f.items[1].puts, 1);
	EXPECT_FALSE(klist_node_attached(&f.items[1].kn));
	EXPECT_EQ(klist_next(&i), nullptr);
	klist_iter_exit(&i);
	EXPECT_EQ(f.items[2].puts, 0);		/* a live node keeps the list's reference */
	EXPECT_EQ(kref_read(&f.items[2].kn.n_ref), 1u);
}

TEST(Klist, DeadNodesHeldByAnotherIteratorAreSkipped)
{
	fixture f;
	struct klist_iter holder, walker;

	for (int n = 0; n < 4; n++)
		klist_add_tail(&f.items[n].kn, &f.k);

	klist_iter_init_node(&f.k, &holder, &f.items[2].kn);
	klist_del(&f.items[2].kn);
	klist_del(&f.items[3].kn);

	/* Backwards from the tail: 3 is gone, 2 is dead but linked. */
	klist_iter_init(&f.k, &walker);
	EXPECT_EQ(to_item(klist_prev(&walker)), &f.items[1]);
	EXPECT_EQ(to_item(klist_prev(&walker)), &f.items[0]);
	EXPECT_EQ(klist_prev(&walker), nullptr);
	klist_iter_exit(&walker);

	/* The holder goes on from the dead node to what follows it. */
	EXPECT_EQ(klist_next(&holder), nullptr);
	EXPECT_EQ(f.items[2].puts, 1);
	EXPECT_EQ(ids_forward(&f.k), (std::vector<int>{ 0, 1 }));
}

TEST(Klist, IterInitNodeWithAReleasedNodeStartsAtTheHead)
{
	fixture f;
	struct klist_iter i;

	klist_add_tail(&f.items[0].kn, &f.k);
	klist_add_tail(&f.items[1].kn, &f.k);
	klist_add_tail(&f.items[5].kn, &f.k);
	klist_del(&f.items[5].kn);			/* count 0 now */

	klist_iter_init_node(&f.k, &i, &f.items[5].kn);
	EXPECT_EQ(i.i_cur, nullptr);
	EXPECT_EQ(to_item(klist_next(&i)), &f.items[0]);
	klist_iter_exit(&i);

	/* From a live node, the first step goes on after it. */
	klist_iter_init_node(&f.k, &i, &f.items[0].kn);
	EXPECT_EQ(kref_read(&f.items[0].kn.n_ref), 2u);
	EXPECT_EQ(to_item(klist_next(&i)), &f.items[1]);
	EXPECT_EQ(kref_read(&f.items[0].kn.n_ref), 1u);
	klist_iter_exit(&i);
	EXPECT_EQ(kref_read(&f.items[1].kn.n_ref), 1u);
}

TEST(Klist, RemoveWaitsUntilTheIteratorMovesOn)
{
	fixture f;
	struct klist_iter i;
	std::atomic<struct task_struct *> remover{ nullptr };
	std::atomic<bool> returned{ false };

	klist_add_tail(&f.items[0].kn, &f.k);
	klist_add_tail(&f.items[1].kn, &f.k);
	klist_iter_init(&f.k, &i);
	ASSERT_EQ(to_item(klist_next(&i)), &f.items[0]);

	std::thread t([&] {
		remover = current;
		klist_remove(&f.items[0].kn);
		returned = true;
	});

	/* Wait until the remover sleeps in klist_remove(): it cannot have returned. */
	while (!remover.load() ||
	       __atomic_load_n(&remover.load()->__state, __ATOMIC_ACQUIRE) != TASK_UNINTERRUPTIBLE)
		std::this_thread::yield();
	EXPECT_FALSE(returned.load());
	EXPECT_EQ(f.items[0].puts, 0);
	EXPECT_TRUE(klist_node_attached(&f.items[0].kn));

	EXPECT_EQ(to_item(klist_next(&i)), &f.items[1]);	/* releases item 0 */
	t.join();
	EXPECT_TRUE(returned.load());
	EXPECT_EQ(f.items[0].puts, 1);
	EXPECT_FALSE(klist_node_attached(&f.items[0].kn));
	klist_iter_exit(&i);
}

TEST(Klist, KillingADeadNodeWarns)
{
	fixture f;
	struct klist_iter a, b;

	klist_add_tail(&f.items[0].kn, &f.k);
	klist_iter_init_node(&f.k, &a, &f.items[0].kn);
	klist_iter_init_node(&f.k, &b, &f.items[0].kn);
	klist_del(&f.items[0].kn);

	host::clear_log();
	klist_del(&f.items[0].kn);	/* drops b's reference in its place */
	EXPECT_NE(host::log().find("WARNING:"), std::string::npos) << host::log();
	EXPECT_NE(host::log().find("lib/klist.cpp"), std::string::npos) << host::log();
	b.i_cur = nullptr;

	klist_iter_exit(&a);
	EXPECT_EQ(f.items[0].puts, 1);
	EXPECT_FALSE(klist_node_attached(&f.items[0].kn));
}

/*
 * Threads: readers iterate (forwards and backwards, pausing on nodes) while an adder appends
 * nodes with rising ids and removers take random nodes off with klist_del() or klist_remove().
 * The put callback frees the object, so a reader that touched a released node would be caught.
 */
std::atomic<long> stress_gets, stress_puts;

struct stress_item {
	int id;
	struct klist_node kn;
};

void stress_get(struct klist_node *n)
{
	stress_gets++;
}

void stress_put(struct klist_node *n)
{
	stress_puts++;
	delete container_of(n, stress_item, kn);
}

TEST(Klist, IterationWhileNodesAreAddedAndRemovedConcurrently)
{
	const unsigned long seed = host::test_seed();
	const int initial = 200, added = 5000;
	struct klist k;
	std::mutex live_lock;
	std::vector<stress_item *> live;	/* added and not yet taken by a remover */
	std::atomic<bool> adding_done{ false };
	std::atomic<int> removers_left{ 2 }, order_errors{ 0 };

	stress_gets = stress_puts = 0;
	klist_init(&k, stress_get, stress_put);

	int next_id = 0;
	auto add_one = [&] {
		auto *it = new stress_item{ next_id++, {} };

		klist_add_tail(&it->kn, &k);
		std::lock_guard<std::mutex> hold(live_lock);
		live.push_back(it);
	};
	for (int n = 0; n < initial; n++)
		add_one();

	std::vector<std::thread> threads;
	for (int r = 0; r < 4; r++) {
		threads.emplace_back([&, r] {
			std::mt19937_64 rng(seed + (unsigned long)r);

			while (removers_left.load() > 0) {
				struct klist_iter i;
				bool forward = r % 2 == 0;
				int prev = forward ? -1 : 1 << 30;

				klist_iter_init(&k, &i);
				for (;;) {
					struct klist_node *n = forward ? klist_next(&i) :
									 klist_prev(&i);

					if (!n)
						break;
					int id = container_of(n, stress_item, kn)->id;

					if (forward ? id <= prev : id >= prev)
						order_errors++;
					prev = id;
					if (rng() % 8 == 0)
						std::this_thread::yield();	/* stand on it */
				}
				klist_iter_exit(&i);
			}
		});
	}
	for (int w = 0; w < 2; w++) {
		threads.emplace_back([&, w] {
			std::mt19937_64 rng(seed + 100 + (unsigned long)w);

			for (;;) {
				stress_item *victim = nullptr;
				{
					std::lock_guard<std::mutex> hold(live_lock);

					if (live.size() > 20) {
						size_t at = rng() % live.size();

						victim = live[at];
						live[at] = live.back();
						live.pop_back();
					}
				}
				if (!victim) {
					if (adding_done.load()) {
						removers_left--;
						break;
					}
					std::this_thread::yield();
					continue;
				}
				if (rng() % 2) {
					klist_del(&victim->kn);
				} else {
					/* Waits for every reader standing on it. */
					klist_remove(&victim->kn);
				}
			}
		});
	}

	std::thread adder([&] {
		for (int n = 0; n < added; n++) {
			add_one();
			if (n % 16 == 0)
				std::this_thread::yield();
		}
		adding_done = true;
	});
	adder.join();
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(order_errors.load(), 0);
	for (stress_item *it : live)
		klist_del(&it->kn);
	EXPECT_TRUE(list_empty(&k.k_list));
	EXPECT_EQ(stress_gets.load(), initial + added);
	EXPECT_EQ(stress_puts.load(), initial + added);
}

} /* namespace */
