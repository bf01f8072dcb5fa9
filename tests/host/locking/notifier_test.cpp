/*
 * Notifier chains: priority order, duplicate and unique-priority registration, stopping,
 * roll-back calls, unregistering during a walk, error encoding, and concurrent walks and
 * registrations of blocking and atomic chains.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"
#include "lock_test_util.h"

#include <norvu/notifier.h>

using namespace locktest;

namespace {

/* A block that records its calls in a shared log. */
struct rec_block {
	struct notifier_block nb;
	int id;
	int result;
	std::vector<std::pair<int, unsigned long>> *log;
	struct raw_notifier_head *self_unregister;
};

int rec_call(struct notifier_block *nb, unsigned long action, void *data)
{
	struct rec_block *b = container_of(nb, struct rec_block, nb);

	b->log->push_back({ b->id, action });
	if (b->self_unregister) {
		EXPECT_EQ(raw_notifier_chain_unregister(b->self_unregister, nb), 0);
	}
	return b->result;
}

struct chain_fixture {
	std::vector<std::pair<int, unsigned long>> log;
	std::vector<rec_block> blocks;

	explicit chain_fixture(const std::vector<int> &priorities)
	{
		blocks.resize(priorities.size());
		for (size_t i = 0; i < priorities.size(); i++) {
			blocks[i].nb.notifier_call = rec_call;
			blocks[i].nb.next = nullptr;
			blocks[i].nb.priority = priorities[i];
			blocks[i].id = (int)i;
			blocks[i].result = NOTIFY_OK;
			blocks[i].log = &log;
			blocks[i].self_unregister = nullptr;
		}
	}
	std::vector<int> ids() const
	{
		std::vector<int> v;
		for (auto &e : log)
			v.push_back(e.first);
		return v;
	}
};

TEST(Notifier, PriorityOrderWithRegistrationOrderForTies)
{
	RAW_NOTIFIER_HEAD(chain);
	chain_fixture f({ 0, 10, 10, 5 });

	for (auto &b : f.blocks)
		ASSERT_EQ(raw_notifier_chain_register(&chain, &b.nb), 0);
	EXPECT_EQ(raw_notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK);
	EXPECT_EQ(f.ids(), (std::vector<int>{ 1, 2, 3, 0 }));
	for (auto &e : f.log)
		EXPECT_EQ(e.second, 7ul);
}

TEST(Notifier, DuplicatesAndUniquePriorities)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	BLOCKING_NOTIFIER_HEAD(bchain);
	chain_fixture f({ 3, 3, 4 });

	host::clear_log();
	EXPECT_EQ(atomic_notifier_chain_register(&chain, &f.blocks[0].nb), 0);
	EXPECT_EQ(atomic_notifier_chain_register(&chain, &f.blocks[0].nb), -EEXIST);
	EXPECT_NE(host::log().find("already registered"), std::string::npos);
	EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&chain, &f.blocks[1].nb), -EBUSY);
	EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&chain, &f.blocks[2].nb), 0);
	EXPECT_EQ(atomic_notifier_call_chain(&chain, 1, nullptr), NOTIFY_OK);
	EXPECT_EQ(f.ids(), (std::vector<int>{ 2, 0 }));

	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &f.blocks[1].nb), -ENOENT);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &f.blocks[0].nb), 0);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &f.blocks[2].nb), 0);
	EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&chain));

	EXPECT_EQ(blocking_notifier_chain_register(&bchain, &f.blocks[0].nb), 0);
	EXPECT_EQ(blocking_notifier_chain_register_unique_prio(&bchain, &f.blocks[1].nb), -EBUSY);
	EXPECT_EQ(blocking_notifier_chain_unregister(&bchain, &f.blocks[1].nb), -ENOENT);
	EXPECT_EQ(blocking_notifier_chain_unregister(&bchain, &f.blocks[0].nb), 0);
}

TEST(Notifier, EmptyChainsAndStopping)
{
	RAW_NOTIFIER_HEAD(chain);
	BLOCKING_NOTIFIER_HEAD(bchain);
	ATOMIC_NOTIFIER_HEAD(achain);
	chain_fixture f({ 3, 2, 1 });

	EXPECT_EQ(raw_notifier_call_chain(&chain, 1, nullptr), 0);
	EXPECT_EQ(blocking_notifier_call_chain(&bchain, 1, nullptr), 0);
	EXPECT_EQ(atomic_notifier_call_chain(&achain, 1, nullptr), 0);

	f.blocks[1].result = NOTIFY_STOP;
	for (auto &b : f.blocks)
		ASSERT_EQ(blocking_notifier_chain_register(&bchain, &b.nb), 0);
	EXPECT_EQ(blocking_notifier_call_chain(&bchain, 9, nullptr), 0x8001);
	EXPECT_EQ(f.ids(), (std::vector<int>{ 0, 1 }));
}

TEST(Notifier, RobustCallRollsBackInTheSameOrder)
{
	RAW_NOTIFIER_HEAD(chain);
	BLOCKING_NOTIFIER_HEAD(bchain);
	chain_fixture f({ 5, 4, 3, 2, 1 });
	const unsigned long up = 1, down = 2;

	f.blocks[2].result = NOTIFY_BAD;
	for (auto &b : f.blocks)
		ASSERT_EQ(raw_notifier_chain_register(&chain, &b.nb), 0);
	int ret = raw_notifier_call_chain_robust(&chain, up, down, nullptr);
	EXPECT_EQ(ret, 0x8002);
	EXPECT_EQ(notifier_to_errno(ret), -1);
	std::vector<std::pair<int, unsigned long>> want = {
		{ 0, up }, { 1, up }, { 2, up }, { 0, down }, { 1, down },
	};
	EXPECT_EQ(f.log, want);

	/* The blocking form, on a chain where nobody objects: one walk. */
	chain_fixture g({ 2, 1 });
	for (auto &b : g.blocks)
		ASSERT_EQ(blocking_notifier_chain_register(&bchain, &b.nb), 0);
	EXPECT_EQ(blocking_notifier_call_chain_robust(&bchain, up, down, nullptr), NOTIFY_OK);
	EXPECT_EQ(g.ids(), (std::vector<int>{ 0, 1 }));
	EXPECT_EQ(blocking_notifier_call_chain_robust(&bchain, up, down, nullptr), NOTIFY_OK);
}

TEST(Notifier, CallbackUnregisteringItselfDuringTheWalk)
{
	RAW_NOTIFIER_HEAD(chain);
	chain_fixture f({ 3, 2, 1 });

	f.blocks[1].self_unregister = &chain;
	for (auto &b : f.blocks)
		ASSERT_EQ(raw_notifier_chain_register(&chain, &b.nb), 0);
	raw_notifier_call_chain(&chain, 1, nullptr);
	EXPECT_EQ(f.ids(), (std::vector<int>{ 0, 1, 2 }));
	f.log.clear();
	raw_notifier_call_chain(&chain, 1, nullptr);
	EXPECT_EQ(f.ids(), (std::vector<int>{ 0, 2 }));
}

TEST(Notifier, ErrnoEncoding)
{
	EXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
	EXPECT_EQ(notifier_from_errno(-ENOMEM), NOTIFY_STOP_MASK | (1 + ENOMEM));
	EXPECT_EQ(notifier_to_errno(notifier_from_errno(-ENOMEM)), -ENOMEM);
	EXPECT_EQ(notifier_to_errno(NOTIFY_OK), 0);
	EXPECT_EQ(notifier_to_errno(NOTIFY_STOP), 0);
	EXPECT_EQ(notifier_to_errno(NOTIFY_BAD), -1);
}

std::atomic<long> counted_calls;

int count_call(struct notifier_block *nb, unsigned long action, void *data)
{
	counted_calls++;
	return NOTIFY_DONE;
}

TEST(Notifier, ConcurrentWalksAndRegistrations)
{
	static BLOCKING_NOTIFIER_HEAD(bchain);
	static ATOMIC_NOTIFIER_HEAD(achain);
	const int n = 4, rounds = 300;
	std::vector<struct notifier_block> bblocks(n * 2), ablocks(n * 2);
	std::atomic<bool> stop{ false };

	for (size_t i = 0; i < bblocks.size(); i++) {
		bblocks[i] = { count_call, nullptr, (int)i % 3 };
		ablocks[i] = { count_call, nullptr, (int)i % 3 };
	}
	std::vector<std::thread> walkers;
	for (int i = 0; i < n; i++)
		walkers.emplace_back([&] {
			while (!stop.load()) {
				blocking_notifier_call_chain(&bchain, 0, nullptr);
				atomic_notifier_call_chain(&achain, 0, nullptr);
			}
		});
	run_threads(n, [&](int t) {
		for (int i = 0; i < rounds; i++) {
			struct notifier_block *b = &bblocks[t * 2 + (i & 1)];
			struct notifier_block *a = &ablocks[t * 2 + (i & 1)];

			EXPECT_EQ(blocking_notifier_chain_register(&bchain, b), 0);
			EXPECT_EQ(blocking_notifier_chain_unregister(&bchain, b), 0);
			if (i % 30 == 0) {
				EXPECT_EQ(atomic_notifier_chain_register(&achain, a), 0);
				EXPECT_EQ(atomic_notifier_chain_unregister(&achain, a), 0);
			}
		}
	});
	stop = true;
	for (auto &w : walkers)
		w.join();
	EXPECT_EQ(bchain.head, nullptr);
	EXPECT_EQ(achain.head, nullptr);
}

int die_seen_trap;

int die_call(struct notifier_block *nb, unsigned long action, void *data)
{
	struct die_args *args = (struct die_args *)data;

	if (action == DIE_TRAP)
		die_seen_trap = args->trapnr;
	return NOTIFY_STOP;
}

TEST(Notifier, DieChain)
{
	struct notifier_block nb = { die_call, nullptr, 0 };

	EXPECT_EQ(notify_die(DIE_OOPS, "x", nullptr, 0, 1, 11), 0);
	ASSERT_EQ(register_die_notifier(&nb), 0);
	EXPECT_EQ(notify_die(DIE_TRAP, "trap", nullptr, 5, 6, 11), NOTIFY_STOP);
	EXPECT_EQ(die_seen_trap, 6);
	EXPECT_EQ(unregister_die_notifier(&nb), 0);
	EXPECT_EQ(unregister_die_notifier(&nb), -ENOENT);
}

} /* namespace */
