/*
 * Wait queues: the queue order, the wake-up walk (exclusive budget, keys, early stop) with wake
 * functions that record their calls, the sleeping steps and their signal rules, and the
 * wait_event*() loops between real threads (many waiters, exclusive FIFO order, and a seeded
 * stress that would hang on a lost wake-up).
 */
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"
#include "../locking/lock_test_util.h"

#include <norvu/errno.h>
#include <norvu/list.h>
#include <norvu/sched.h>
#include <norvu/wait.h>
#include <norvu/wait_bit.h>

#include "../../kernel/sched_test_util.h"

using namespace locktest;

namespace {

/* The wake flags that reach wake functions through a wait queue. */
constexpr int WAKE_SYNC = 0x10;
constexpr int WAKE_CURRENT_CPU = 0x40;

/* ---------------------------------------------------------------------------------------- */
/* Recording wake functions */

struct recorded_call {
	char name;
	unsigned int mode;
	int wake_flags;
	void *key;
	unsigned int flags_at_call;
};

std::vector<recorded_call> calls;

/* An entry that records its calls and returns a chosen result. */
struct rec_entry {
	struct wait_queue_entry wq;
	char name;
	int result;		/* what the wake function returns */
	bool unlink;		/* unlink itself when it returns non-zero (autoremove-like) */
	unsigned int clear_flags; /* flag bits the wake function clears before returning */
};

int record_wake(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
	struct rec_entry *e = container_of(wq_entry, struct rec_entry, wq);

	calls.push_back({ e->name, mode, wake_flags, key, wq_entry->flags });
	wq_entry->flags &= ~e->clear_flags;
	if (e->unlink && e->result)
		list_del_init(&wq_entry->entry);
	return e->result;
}

void init_rec(struct rec_entry *e, char name, int result = 1)
{
	init_waitqueue_func_entry(&e->wq, record_wake);
	e->name = name;
	e->result = result;
	e->unlink = false;
	e->clear_flags = 0;
}

std::string called()
{
	std::string s;

	for (auto &c : calls)
		s += c.name;
	return s;
}

/* The names of the queued entries, front to back (every entry must be a rec_entry). */
std::string queue_order(struct wait_queue_head *wq)
{
	struct wait_queue_entry *e;
	std::string s;

	list_for_each_entry(e, &wq->head, entry)
		s += container_of(e, struct rec_entry, wq)->name;
	return s;
}

enum add_kind { PLAIN, EXCL, PRIO, PRIO_EXCL };

struct add_op {
	add_kind kind;
	char name;
	int result;
};

struct walk_case {
	const char *what;
	std::vector<add_op> adds;
	std::string queued;	/* the queue order after the adds */
	int nr_exclusive;
	std::string woken;	/* the wake functions called, in order */
	int returned;		/* __wake_up()'s result */
};

int add(struct wait_queue_head *wq, struct rec_entry *e, add_kind kind)
{
	switch (kind) {
	case PLAIN:
		add_wait_queue(wq, &e->wq);
		return 0;
	case EXCL:
		add_wait_queue_exclusive(wq, &e->wq);
		return 0;
	case PRIO:
		add_wait_queue_priority(wq, &e->wq);
		return 0;
	case PRIO_EXCL:
		return add_wait_queue_priority_exclusive(wq, &e->wq);
	}
	return -1;
}

class WaitQueueWalk : public testing::TestWithParam<walk_case> {};

TEST_P(WaitQueueWalk, OrderAndWakeUps)
{
	const walk_case &c = GetParam();
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::vector<rec_entry> entries(c.adds.size());

	for (size_t i = 0; i < c.adds.size(); i++) {
		init_rec(&entries[i], c.adds[i].name, c.adds[i].result);
		ASSERT_EQ(add(&wq, &entries[i], c.adds[i].kind), 0);
	}
	EXPECT_EQ(queue_order(&wq), c.queued);

	calls.clear();
	EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, c.nr_exclusive, nullptr), c.returned);
	EXPECT_EQ(called(), c.woken);
	for (auto &call : calls) {
		EXPECT_EQ(call.mode, (unsigned int)TASK_NORMAL);
		EXPECT_EQ(call.wake_flags, 0);
		EXPECT_EQ(call.key, nullptr);
	}
	/* The recording functions do not unlink: the queue is unchanged. */
	EXPECT_EQ(queue_order(&wq), c.queued);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, WaitQueueWalk,
	testing::Values(
		/* add_wait_queue() puts the newest first: B, then A, gives [A, B, C, D]. */
		walk_case{ "wake one: non-exclusive A and B, then the first exclusive",
			   { { EXCL, 'C', 1 }, { EXCL, 'D', 1 }, { PLAIN, 'B', 1 },
			     { PLAIN, 'A', 1 } },
			   "ABCD", 1, "ABC", 1 },
		walk_case{ "nr 0 wakes all and counts the exclusive ones",
			   { { EXCL, 'C', 1 }, { EXCL, 'D', 1 }, { PLAIN, 'B', 1 },
			     { PLAIN, 'A', 1 } },
			   "ABCD", 0, "ABCD", 2 },
		walk_case{ "an exclusive entry returning 0 costs no budget",
			   { { EXCL, 'C', 0 }, { EXCL, 'D', 1 }, { EXCL, 'E', 1 },
			     { PLAIN, 'A', 1 } },
			   "ACDE", 1, "ACD", 1 },
		walk_case{ "a negative result stops the walk",
			   { { EXCL, 'C', 1 }, { PLAIN, 'B', -1 }, { PLAIN, 'A', 1 } },
			   "ABC", 1, "AB", 0 },
		walk_case{ "a negative exclusive result stops without using budget",
			   { { EXCL, 'C', -1 }, { EXCL, 'D', 1 } },
			   "CD", 2, "C", 0 },
		walk_case{ "budget 2 over three exclusive entries",
			   { { EXCL, 'C', 1 }, { EXCL, 'D', 1 }, { EXCL, 'E', 1 },
			     { PLAIN, 'A', 1 } },
			   "ACDE", 2, "ACD", 2 },
		walk_case{ "more budget than exclusive entries",
			   { { EXCL, 'C', 1 }, { PLAIN, 'A', 1 } },
			   "AC", 5, "AC", 1 },
		walk_case{ "nothing woken when every entry refuses",
			   { { EXCL, 'C', 0 }, { PLAIN, 'A', 0 } },
			   "AC", 1, "AC", 0 },
		walk_case{ "priority entries keep their order; plain ones go behind them",
			   { { PRIO, 'P', 1 }, { PRIO, 'Q', 1 }, { PLAIN, 'A', 1 },
			     { PLAIN, 'B', 1 } },
			   "PQBA", 1, "PQBA", 0 },
		walk_case{ "a priority entry added later joins the end of the priority run",
			   { { PLAIN, 'A', 1 }, { EXCL, 'C', 1 }, { PRIO, 'P', 1 },
			     { PLAIN, 'B', 1 }, { PRIO, 'Q', 1 } },
			   "PQBAC", 1, "PQBAC", 1 },
		walk_case{ "exclusive priority on a plain-first queue goes first and takes the "
			   "wake-up",
			   { { PLAIN, 'A', 1 }, { EXCL, 'C', 1 }, { PRIO_EXCL, 'X', 1 } },
			   "XAC", 1, "X", 1 },
		walk_case{ "exclusive priority refusing passes the wake-up on",
			   { { PLAIN, 'A', 1 }, { EXCL, 'C', 1 }, { PRIO_EXCL, 'X', 0 } },
			   "XAC", 1, "XAC", 1 },
		walk_case{ "empty queue", {}, "", 1, "", 0 }),
	[](const testing::TestParamInfo<walk_case> &info) {
		return "case" + std::to_string(info.index);
	});

TEST(WaitQueue, EmptyWalkLeavesTheBudget)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry a;

	init_rec(&a, 'A');
	EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 3, nullptr), 0);
	EXPECT_FALSE(waitqueue_active(&wq));
	EXPECT_FALSE(wq_has_sleeper(&wq));
	add_wait_queue(&wq, &a.wq);
	EXPECT_TRUE(waitqueue_active(&wq));
	EXPECT_TRUE(wq_has_single_sleeper(&wq));
}

TEST(WaitQueue, PriorityExclusiveBehindAPriorityEntryIsRefused)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry p, x, a;

	init_rec(&p, 'P');
	init_rec(&x, 'X');
	init_rec(&a, 'A');
	add_wait_queue(&wq, &a.wq);
	add_wait_queue_priority(&wq, &p.wq);
	EXPECT_EQ(add_wait_queue_priority_exclusive(&wq, &x.wq), -EBUSY);
	EXPECT_EQ(queue_order(&wq), "PA");
	/* Not queued, but both flag bits stay set. */
	EXPECT_TRUE(list_empty(&x.wq.entry));
	EXPECT_EQ(x.wq.flags, (unsigned int)(WQ_ENTRY_EXCLUSIVE | WQ_ENTRY_PRIORITY));

	/* Two exclusive priority entries: the second is refused as well. */
	DECLARE_WAIT_QUEUE_HEAD(wq2);
	struct rec_entry y;
	init_rec(&y, 'Y');
	init_rec(&x, 'X');
	EXPECT_EQ(add_wait_queue_priority_exclusive(&wq2, &x.wq), 0);
	EXPECT_EQ(add_wait_queue_priority_exclusive(&wq2, &y.wq), -EBUSY);
	EXPECT_EQ(queue_order(&wq2), "X");
}

TEST(WaitQueue, AddingSetsAndClearsTheKindBits)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry a, b, c;

	init_rec(&a, 'A');
	init_rec(&b, 'B');
	init_rec(&c, 'C');
	a.wq.flags = WQ_ENTRY_EXCLUSIVE | WQ_ENTRY_CUSTOM;
	add_wait_queue(&wq, &a.wq);
	EXPECT_EQ(a.wq.flags, (unsigned int)WQ_ENTRY_CUSTOM);
	add_wait_queue_exclusive(&wq, &b.wq);
	EXPECT_EQ(b.wq.flags, (unsigned int)WQ_ENTRY_EXCLUSIVE);
	/* A priority entry keeps its exclusive bit as it was. */
	c.wq.flags = WQ_ENTRY_EXCLUSIVE;
	add_wait_queue_priority(&wq, &c.wq);
	EXPECT_EQ(c.wq.flags, (unsigned int)(WQ_ENTRY_EXCLUSIVE | WQ_ENTRY_PRIORITY));
	EXPECT_EQ(queue_order(&wq), "CAB");
}

TEST(WaitQueue, RemovePoisonsTheLinks)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry a, b;

	init_rec(&a, 'A');
	init_rec(&b, 'B');
	add_wait_queue(&wq, &a.wq);
	add_wait_queue(&wq, &b.wq);
	remove_wait_queue(&wq, &b.wq);
	EXPECT_EQ(queue_order(&wq), "A");
	EXPECT_EQ((void *)b.wq.entry.next, LIST_POISON1);
	EXPECT_EQ((void *)b.wq.entry.prev, LIST_POISON2);
	remove_wait_queue(&wq, &a.wq);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitQueue, FlagsAreReadBeforeTheCall)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry c, d;

	/* C drops its exclusive bit and unlinks itself while woken: it still used the budget. */
	init_rec(&c, 'C');
	init_rec(&d, 'D');
	c.clear_flags = WQ_ENTRY_EXCLUSIVE;
	c.unlink = true;
	add_wait_queue_exclusive(&wq, &c.wq);
	add_wait_queue_exclusive(&wq, &d.wq);
	calls.clear();
	EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
	EXPECT_EQ(called(), "C");
	EXPECT_EQ(queue_order(&wq), "D");
	EXPECT_TRUE(list_empty(&c.wq.entry));
}

TEST(WaitQueue, SelfUnlinkingEntriesDoNotBreakTheWalk)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::vector<rec_entry> e(5);

	for (int i = 4; i >= 0; i--) {
		init_rec(&e[i], (char)('A' + i));
		e[i].unlink = (i % 2) == 0;
		add_wait_queue(&wq, &e[i].wq);
	}
	calls.clear();
	EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 0, nullptr), 0);
	EXPECT_EQ(called(), "ABCDE");
	EXPECT_EQ(queue_order(&wq), "BD");
}

/* The wake forms: mode, wake flags, key and budget that reach the wake functions. */
TEST(WaitQueue, WakeFormsPassModeFlagsAndKey)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry a, c, d;
	int key_obj;
	void *key = &key_obj;
	unsigned long flags;

	init_rec(&a, 'A');
	init_rec(&c, 'C');
	init_rec(&d, 'D');
	add_wait_queue_exclusive(&wq, &c.wq);
	add_wait_queue_exclusive(&wq, &d.wq);
	add_wait_queue(&wq, &a.wq);

	struct form {
		const char *what;
		std::function<void()> wake;
		unsigned int mode;
		int wake_flags;
		void *key;
		std::string woken;
	};
	std::vector<form> forms = {
		{ "wake_up", [&] { wake_up(&wq); }, TASK_NORMAL, 0, nullptr, "AC" },
		{ "wake_up_all", [&] { wake_up_all(&wq); }, TASK_NORMAL, 0, nullptr, "ACD" },
		{ "wake_up_nr", [&] { wake_up_nr(&wq, 2); }, TASK_NORMAL, 0, nullptr, "ACD" },
		{ "wake_up_interruptible", [&] { wake_up_interruptible(&wq); },
		  TASK_INTERRUPTIBLE, 0, nullptr, "AC" },
		{ "wake_up_interruptible_all", [&] { wake_up_interruptible_all(&wq); },
		  TASK_INTERRUPTIBLE, 0, nullptr, "ACD" },
		{ "wake_up_poll", [&] { wake_up_poll(&wq, 0x41); }, TASK_NORMAL, 0,
		  (void *)0x41UL, "AC" },
		{ "wake_up_interruptible_poll", [&] { wake_up_interruptible_poll(&wq, 0x1); },
		  TASK_INTERRUPTIBLE, 0, (void *)0x1UL, "AC" },
		{ "__wake_up_on_current_cpu",
		  [&] { __wake_up_on_current_cpu(&wq, TASK_NORMAL, key); }, TASK_NORMAL,
		  WAKE_CURRENT_CPU, key, "AC" },
		{ "__wake_up_sync_key", [&] { __wake_up_sync_key(&wq, TASK_INTERRUPTIBLE, key); },
		  TASK_INTERRUPTIBLE, WAKE_SYNC, key, "AC" },
		{ "__wake_up_sync", [&] { __wake_up_sync(&wq, TASK_NORMAL); }, TASK_NORMAL,
		  WAKE_SYNC, nullptr, "AC" },
		{ "wake_up_interruptible_sync_poll",
		  [&] { wake_up_interruptible_sync_poll(&wq, 0x4); }, TASK_INTERRUPTIBLE,
		  WAKE_SYNC, (void *)0x4UL, "AC" },
		{ "__wake_up_locked",
		  [&] {
			  spin_lock_irqsave(&wq.lock, flags);
			  __wake_up_locked(&wq, TASK_NORMAL, 0);
			  spin_unlock_irqrestore(&wq.lock, flags);
		  },
		  TASK_NORMAL, 0, nullptr, "ACD" },
		{ "__wake_up_locked_key",
		  [&] {
			  spin_lock_irqsave(&wq.lock, flags);
			  __wake_up_locked_key(&wq, TASK_INTERRUPTIBLE, key);
			  spin_unlock_irqrestore(&wq.lock, flags);
		  },
		  TASK_INTERRUPTIBLE, 0, key, "AC" },
		{ "__wake_up_locked_sync_key",
		  [&] {
			  spin_lock_irqsave(&wq.lock, flags);
			  __wake_up_locked_sync_key(&wq, TASK_NORMAL, key);
			  spin_unlock_irqrestore(&wq.lock, flags);
		  },
		  TASK_NORMAL, WAKE_SYNC, key, "AC" },
		{ "wake_up_locked_poll",
		  [&] {
			  spin_lock_irqsave(&wq.lock, flags);
			  wake_up_locked_poll(&wq, 0x8);
			  spin_unlock_irqrestore(&wq.lock, flags);
		  },
		  TASK_NORMAL, 0, (void *)0x8UL, "AC" },
	};
	for (auto &f : forms) {
		SCOPED_TRACE(f.what);
		calls.clear();
		f.wake();
		EXPECT_EQ(called(), f.woken);
		for (auto &call : calls) {
			EXPECT_EQ(call.mode, f.mode);
			EXPECT_EQ(call.wake_flags, f.wake_flags);
			EXPECT_EQ(call.key, f.key);
		}
	}
}

TEST(WaitQueue, SyncWakeOfANullHeadDoesNothing)
{
	__wake_up_sync_key(nullptr, TASK_NORMAL, nullptr);
	__wake_up_sync(nullptr, TASK_INTERRUPTIBLE);
	SUCCEED() << "no crash";
}

/* A poll waiter that unlinks itself on the poll-free key, as every poll waiter must. */
int pollfree_aware_wake(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			void *key)
{
	struct rec_entry *e = container_of(wq_entry, struct rec_entry, wq);

	calls.push_back({ e->name, mode, flags, key, wq_entry->flags });
	if ((uintptr_t)key & 0x4000)
		list_del_init(&wq_entry->entry);
	return 1;
}

TEST(WaitQueue, PollFreeWakesEveryWaiterAndWarnsOnceAboutLeftovers)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry a, c;

	init_rec(&a, 'A');
	init_rec(&c, 'C');
	a.wq.func = pollfree_aware_wake;
	c.wq.func = pollfree_aware_wake;
	add_wait_queue(&wq, &a.wq);
	add_wait_queue_exclusive(&wq, &c.wq);

	host::clear_log();
	calls.clear();
	wake_up_pollfree(&wq);
	EXPECT_EQ(called(), "AC");
	for (auto &call : calls) {
		EXPECT_EQ(call.mode, (unsigned int)TASK_NORMAL);
		EXPECT_EQ(call.key, (void *)0x4010UL);
	}
	EXPECT_FALSE(waitqueue_active(&wq));
	/* An empty queue is not even walked. */
	calls.clear();
	wake_up_pollfree(&wq);
	EXPECT_EQ(called(), "");
	EXPECT_EQ(host::log().find("WARNING"), std::string::npos) << host::log();

	/* A waiter that stays queued: one warning, and only once (in this process). */
	static bool warned_before;
	struct rec_entry bad;
	init_rec(&bad, 'B');
	add_wait_queue(&wq, &bad.wq);
	__wake_up_pollfree(&wq);
	std::string first = host::log();
	EXPECT_EQ(first.find("WARNING") != std::string::npos, !warned_before) << first;
	warned_before = true;
	EXPECT_TRUE(waitqueue_active(&wq));
	__wake_up_pollfree(&wq);
	EXPECT_EQ(host::log(), first);
	remove_wait_queue(&wq, &bad.wq);
}

/* ---------------------------------------------------------------------------------------- */
/* Wake functions */

TEST(WaitQueue, AutoremoveLeavesARunningTaskQueued)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	DEFINE_WAIT(w);

	add_wait_queue(&wq, &w);
	/* The current task runs: try_to_wake_up() refuses, and the entry stays. */
	EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 0, nullptr), 0);
	EXPECT_TRUE(waitqueue_active(&wq));
	remove_wait_queue(&wq, &w);
}

TEST(WaitQueue, WokenWakeFunctionSetsTheFlagEvenForARunningTask)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	DEFINE_WAIT_FUNC(w, woken_wake_function);

	add_wait_queue_exclusive(&wq, &w);
	/* Not woken (it runs), so no budget used, but the wake-up is noted. */
	EXPECT_EQ(wake_up(&wq), 0);
	EXPECT_TRUE(w.flags & WQ_ENTRY_WOKEN);
	EXPECT_TRUE(waitqueue_active(&wq));

	/* wait_woken() with the flag set: no sleep, the timeout unchanged, the flag cleared. */
	EXPECT_EQ(wait_woken(&w, TASK_INTERRUPTIBLE, 100), 100);
	EXPECT_FALSE(w.flags & WQ_ENTRY_WOKEN);
	EXPECT_TRUE(w.flags & WQ_ENTRY_EXCLUSIVE);
	EXPECT_EQ(task_state(current), (unsigned int)TASK_RUNNING);

	/* Without the flag it sleeps until the timeout runs out. */
	EXPECT_EQ(wait_woken(&w, TASK_UNINTERRUPTIBLE, 2), 0);
	EXPECT_EQ(task_state(current), (unsigned int)TASK_RUNNING);
	remove_wait_queue(&wq, &w);
}

TEST(WaitQueue, WokenWakeBitFunctionMatchesWordAndBit)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	unsigned long word = 0, other = 0;
	struct wait_bit_queue_entry wbq;

	wbq.key = __WAIT_BIT_KEY_INITIALIZER(&word, 3);
	init_waitqueue_func_entry(&wbq.wq_entry, woken_wake_bit_function);
	wbq.wq_entry.private_ = current;
	add_wait_queue(&wq, &wbq.wq_entry);

	struct wait_bit_key other_bit = __WAIT_BIT_KEY_INITIALIZER(&word, 4);
	struct wait_bit_key other_word = __WAIT_BIT_KEY_INITIALIZER(&other, 3);
	struct wait_bit_key mine = __WAIT_BIT_KEY_INITIALIZER(&word, 3);

	__wake_up(&wq, TASK_NORMAL, 1, &other_bit);
	__wake_up(&wq, TASK_NORMAL, 1, &other_word);
	__wake_up(&wq, TASK_NORMAL, 1, nullptr);
	EXPECT_FALSE(wbq.wq_entry.flags & WQ_ENTRY_WOKEN);
	/* The bit's value is not looked at: it is clear here, and set below. */
	__wake_up(&wq, TASK_NORMAL, 1, &mine);
	EXPECT_TRUE(wbq.wq_entry.flags & WQ_ENTRY_WOKEN);
	wbq.wq_entry.flags = 0;
	word = 1UL << 3;
	__wake_up(&wq, TASK_NORMAL, 1, &mine);
	EXPECT_TRUE(wbq.wq_entry.flags & WQ_ENTRY_WOKEN);
	remove_wait_queue(&wq, &wbq.wq_entry);
}

/* ---------------------------------------------------------------------------------------- */
/* Sleeping steps */

void mark_signal(struct task_struct *t, int sig)
{
	__atomic_fetch_or(&t->pending.signal, sigmask(sig), __ATOMIC_SEQ_CST);
	set_tsk_thread_flag(t, TIF_SIGPENDING);
}

void clear_signals(struct task_struct *t)
{
	__atomic_store_n(&t->pending.signal, 0, __ATOMIC_SEQ_CST);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	clear_tsk_thread_flag(t, TIF_NOTIFY_SIGNAL);
}

TEST(WaitQueue, InitWaitEntry)
{
	struct wait_queue_entry e;

	init_wait_entry(&e, WQ_ENTRY_EXCLUSIVE);
	EXPECT_EQ(e.flags, (unsigned int)WQ_ENTRY_EXCLUSIVE);
	EXPECT_EQ(e.private_, current);
	EXPECT_EQ(e.func, autoremove_wake_function);
	EXPECT_TRUE(list_empty(&e.entry));
	init_wait_entry(&e, 0);
	EXPECT_EQ(e.flags, 0u);
}

TEST(WaitQueue, PrepareToWaitQueuesOnceWhereItsKindBelongs)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry p, x, y;
	DEFINE_WAIT(a);
	DEFINE_WAIT(b);
	DEFINE_WAIT(c);

	init_rec(&p, 'P');
	init_rec(&x, 'X');
	init_rec(&y, 'Y');
	add_wait_queue_priority(&wq, &p.wq);
	add_wait_queue_exclusive(&wq, &x.wq);

	/* Exclusive: at the tail; true only when the queue was empty. */
	EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &c, TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(task_state(current), (unsigned int)TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(wq.head.prev, &c.entry);
	/* Non-exclusive: behind the priority run; clears the exclusive bit. */
	a.flags = WQ_ENTRY_EXCLUSIVE;
	prepare_to_wait(&wq, &a, TASK_INTERRUPTIBLE);
	EXPECT_EQ(task_state(current), (unsigned int)TASK_INTERRUPTIBLE);
	EXPECT_EQ(a.flags, 0u);
	EXPECT_EQ(p.wq.entry.next, &a.entry);
	/* Again: not moved (an exclusive entry queued since stays behind it). */
	prepare_to_wait(&wq, &a, TASK_INTERRUPTIBLE);
	EXPECT_EQ(p.wq.entry.next, &a.entry);
	add_wait_queue_exclusive(&wq, &y.wq);
	EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &c, TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(wq.head.prev, &y.wq.entry);
	EXPECT_EQ(y.wq.entry.prev, &c.entry);
	EXPECT_EQ(c.flags, (unsigned int)WQ_ENTRY_EXCLUSIVE);
	/* prepare_to_wait_event() by kind. */
	b.flags = WQ_ENTRY_EXCLUSIVE;
	EXPECT_EQ(prepare_to_wait_event(&wq, &b, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_EQ(wq.head.prev, &b.entry);

	finish_wait(&wq, &a);
	finish_wait(&wq, &b);
	finish_wait(&wq, &c);
	EXPECT_EQ(task_state(current), (unsigned int)TASK_RUNNING);
	EXPECT_EQ(queue_order(&wq), "PXY");
	EXPECT_TRUE(list_empty(&a.entry) && list_empty(&b.entry) && list_empty(&c.entry));

	DECLARE_WAIT_QUEUE_HEAD(empty);
	EXPECT_TRUE(prepare_to_wait_exclusive(&empty, &c, TASK_UNINTERRUPTIBLE));
	finish_wait(&empty, &c);
}

struct signal_case {
	const char *what;
	int state;
	int sig;		/* 0: none */
	long ret;
	bool notify = false;	/* TIF_NOTIFY_SIGNAL set as well */
};

class PrepareToWaitEventSignals : public testing::TestWithParam<signal_case> {};

TEST_P(PrepareToWaitEventSignals, Rule)
{
	const signal_case &c = GetParam();
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct wait_queue_entry e;

	for (int queued_before = 0; queued_before < 2; queued_before++) {
		SCOPED_TRACE(queued_before ? "entry already queued" : "entry not queued");
		init_wait_entry(&e, 0);
		if (queued_before)
			add_wait_queue(&wq, &e);
		if (c.sig)
			mark_signal(current, c.sig);
		if (c.notify)
			set_tsk_thread_flag(current, TIF_NOTIFY_SIGNAL);

		long ret = prepare_to_wait_event(&wq, &e, c.state);
		unsigned int state = task_state(current);
		bool queued = waitqueue_active(&wq);

		__set_current_state(TASK_RUNNING);
		clear_signals(current);
		EXPECT_EQ(ret, c.ret);
		if (ret) {
			/* Off the queue, empty, the state left as it was. */
			EXPECT_FALSE(queued);
			EXPECT_TRUE(list_empty(&e.entry));
			EXPECT_EQ(state, (unsigned int)TASK_RUNNING);
		} else {
			EXPECT_TRUE(queued);
			EXPECT_EQ(state, (unsigned int)c.state);
			finish_wait(&wq, &e);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, PrepareToWaitEventSignals,
	testing::Values(
		signal_case{ "interruptible, nothing pending", TASK_INTERRUPTIBLE, 0, 0 },
		signal_case{ "interruptible, a signal", TASK_INTERRUPTIBLE, SIGINT,
			     -ERESTARTSYS },
		signal_case{ "interruptible, SIGKILL", TASK_INTERRUPTIBLE, SIGKILL,
			     -ERESTARTSYS },
		signal_case{ "killable, an ordinary signal queues", TASK_KILLABLE, SIGINT,
			     0 },
		signal_case{ "killable, SIGKILL", TASK_KILLABLE, SIGKILL, -ERESTARTSYS },
		signal_case{ "uninterruptible, SIGKILL", TASK_UNINTERRUPTIBLE, SIGKILL, 0 },
		signal_case{ "uninterruptible, a signal", TASK_UNINTERRUPTIBLE, SIGINT, 0 },
		signal_case{ "idle, SIGKILL", TASK_IDLE, SIGKILL, 0 },
		/* A notification ends what a pending signal ends, with no signal queued. */
		signal_case{ "interruptible, a notification", TASK_INTERRUPTIBLE, 0,
			     -ERESTARTSYS, true },
		signal_case{ "killable, a notification queues", TASK_KILLABLE, 0, 0, true },
		signal_case{ "killable, a notification and SIGKILL", TASK_KILLABLE, SIGKILL,
			     -ERESTARTSYS, true },
		signal_case{ "uninterruptible, a notification", TASK_UNINTERRUPTIBLE, 0, 0,
			     true }),
	[](const testing::TestParamInfo<signal_case> &info) {
		return "case" + std::to_string(info.index);
	});

TEST(WaitQueue, FinishWaitAfterAutoremoveTakesNoLock)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<bool> go{ false };
	std::atomic<bool> done{ false };
	std::atomic<bool> woken{ false };
	unsigned long flags;

	task_thread sleeper([&] {
		DEFINE_WAIT(w);

		prepare_to_wait_exclusive(&wq, &w, TASK_UNINTERRUPTIBLE);
		schedule();
		woken = true;
		/* The wake-up is complete and the head lock held elsewhere. */
		while (!go.load())
			std::this_thread::yield();
		/* Taken off by autoremove_wake_function(): the lock is not needed. */
		finish_wait(&wq, &w);
		done = true;
	});
	ASSERT_TRUE(wait_sleeping(sleeper.task()));
	EXPECT_EQ(wake_up(&wq), 1);
	EXPECT_FALSE(waitqueue_active(&wq));

	spin_lock_irqsave(&wq.lock, flags);
	go = true;
	bool finished = wait_until([&] { return done.load(); }, 10.0);
	spin_unlock_irqrestore(&wq.lock, flags);
	sleeper.join();
	EXPECT_TRUE(woken.load());
	EXPECT_TRUE(finished) << "finish_wait() waited for the head lock";
}

TEST(WaitQueue, DoWaitIntrStopsOnASignalWithTheLockHeld)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct rec_entry x;
	DEFINE_WAIT(w);

	init_rec(&x, 'X');
	add_wait_queue_exclusive(&wq, &x.wq);
	mark_signal(current, SIGINT);
	spin_lock(&wq.lock);
	EXPECT_EQ(do_wait_intr(&wq, &w), -ERESTARTSYS);
	EXPECT_TRUE(spin_is_locked(&wq.lock));
	/* Queued, and as a non-exclusive entry, ahead of the exclusive one. */
	EXPECT_EQ(wq.head.next, &w.entry);
	EXPECT_EQ(task_state(current), (unsigned int)TASK_INTERRUPTIBLE);
	list_del_init(&w.entry);
	spin_unlock(&wq.lock);
	__set_current_state(TASK_RUNNING);

	/* A notification alone stops it too. */
	clear_signals(current);
	set_tsk_thread_flag(current, TIF_NOTIFY_SIGNAL);
	DEFINE_WAIT(e);
	e.flags = WQ_ENTRY_EXCLUSIVE;
	spin_lock_irq(&wq.lock);
	EXPECT_EQ(do_wait_intr_irq(&wq, &e), -ERESTARTSYS);
	EXPECT_EQ(wq.head.prev, &e.entry);
	list_del_init(&e.entry);
	spin_unlock_irq(&wq.lock);
	__set_current_state(TASK_RUNNING);
	clear_signals(current);
}

/* The state stores this thread reported: (the state stored, the state before the store). */
thread_local std::vector<std::pair<unsigned int, unsigned int>> state_reports;

void record_state(int state)
{
	state_reports.emplace_back((unsigned int)state, task_state(current));
}

TEST(WaitQueue, StateStoresAreReportedOnlyWhileTheTracePointIsOn)
{
	using report = std::pair<unsigned int, unsigned int>;
	DECLARE_WAIT_QUEUE_HEAD(wq);
	DEFINE_WAIT(w);

	state_reports.clear();
	host::set_state_hook = record_state;

	/* Off: nothing reported, the stores still made. */
	prepare_to_wait(&wq, &w, TASK_INTERRUPTIBLE);
	EXPECT_EQ(task_state(current), (unsigned int)TASK_INTERRUPTIBLE);
	finish_wait(&wq, &w);
	EXPECT_TRUE(state_reports.empty());

	/* On: every store of the sleeping steps, each reported before it is made. */
	static_branch_enable(&sched_set_state_tp_key);
	EXPECT_EQ(prepare_to_wait_event(&wq, &w, TASK_UNINTERRUPTIBLE), 0);
	finish_wait(&wq, &w);
	w.flags = WQ_ENTRY_WOKEN;
	EXPECT_EQ(wait_woken(&w, TASK_INTERRUPTIBLE, 5), 5);
	EXPECT_EQ(w.flags, 0u);
	EXPECT_TRUE(prepare_to_wait_exclusive(&wq, &w, TASK_KILLABLE));
	finish_wait(&wq, &w);
	static_branch_disable(&sched_set_state_tp_key);
	set_current_state(TASK_INTERRUPTIBLE);
	__set_current_state(TASK_RUNNING);
	host::set_state_hook = nullptr;

	std::vector<report> want = {
		{ TASK_UNINTERRUPTIBLE, TASK_RUNNING }, { TASK_RUNNING, TASK_UNINTERRUPTIBLE },
		{ TASK_INTERRUPTIBLE, TASK_RUNNING }, { TASK_RUNNING, TASK_INTERRUPTIBLE },
		{ TASK_KILLABLE, TASK_RUNNING }, { TASK_RUNNING, TASK_KILLABLE },
	};
	EXPECT_EQ(state_reports, want);
	EXPECT_FALSE(waitqueue_active(&wq));
}

/* ---------------------------------------------------------------------------------------- */
/* The wait_event*() loops between threads */

TEST(WaitEvent, ManyWaitersOfEveryFormWake)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	constexpr int N = 12;
	std::atomic<int> cond{ 0 };
	std::atomic<int> done{ 0 };
	std::atomic<long> bad{ 0 };
	std::vector<std::unique_ptr<task_thread>> waiters;

	for (int i = 0; i < N; i++)
		waiters.emplace_back(new task_thread([&, i] {
			long r = 0;

			switch (i % 6) {
			case 0:
				wait_event(wq, cond.load() != 0);
				break;
			case 1:
				r = wait_event_interruptible(wq, cond.load() != 0);
				break;
			case 2:
				r = wait_event_killable(wq, cond.load() != 0);
				break;
			case 3:
				r = wait_event_timeout(wq, cond.load() != 0, 1000000) > 0 ? 0 : -1;
				break;
			case 4:
				r = wait_event_interruptible_exclusive(wq, cond.load() != 0);
				break;
			case 5:
				wait_event_idle(wq, cond.load() != 0);
				break;
			}
			if (r)
				bad++;
			done++;
		}));
	ASSERT_TRUE(wait_until([&] { return wq_count(&wq) == N; }));
	for (auto &w : waiters)
		ASSERT_TRUE(wait_sleeping(w->task()));
	cond = 1;
	/* Every waiter accepts: the exclusive ones count. */
	EXPECT_EQ(wake_up_all(&wq), N / 6);
	for (auto &w : waiters)
		w->join();
	EXPECT_EQ(done.load(), N);
	EXPECT_EQ(bad.load(), 0);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitEvent, ExclusiveWaitersAreServedInArrivalOrder)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	constexpr int N = 8;
	std::atomic<int> tokens{ 0 };
	std::vector<int> order;
	std::mutex order_lock;
	std::vector<std::unique_ptr<task_thread>> waiters;

	auto take = [&] {
		int t = tokens.load();
		return t > 0 && tokens.compare_exchange_strong(t, t - 1);
	};
	for (int i = 0; i < N; i++) {
		waiters.emplace_back(new task_thread([&, i] {
			EXPECT_EQ(wait_event_killable_exclusive(wq, take()), 0);
			std::lock_guard<std::mutex> hold(order_lock);
			order.push_back(i);
		}));
		/* The next one arrives only once this one is queued. */
		ASSERT_TRUE(wait_until([&] { return wq_count(&wq) == i + 1; }));
	}
	for (int i = 0; i < N; i++) {
		ASSERT_TRUE(wait_sleeping(waiters[i]->task()));
		tokens++;
		EXPECT_EQ(wake_up(&wq), 1);
		ASSERT_TRUE(wait_until([&] {
			std::lock_guard<std::mutex> hold(order_lock);
			return (int)order.size() == i + 1;
		}));
	}
	for (auto &w : waiters)
		w->join();
	std::vector<int> expect;
	for (int i = 0; i < N; i++)
		expect.push_back(i);
	EXPECT_EQ(order, expect);
}

TEST(WaitEvent, SignalsEndOnlyTheWaitsThatAdmitThem)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> cond{ 0 };
	std::atomic<long> killable_ret{ 1 }, interruptible_ret{ 1 };
	std::atomic<bool> uninterruptible_done{ false };

	task_thread killable([&] {
		killable_ret = wait_event_killable(wq, cond.load() != 0);
		clear_signals(current);
	});
	task_thread interruptible([&] {
		interruptible_ret = wait_event_interruptible_timeout(wq, cond.load() != 0, 1000000);
		clear_signals(current);
	});
	task_thread uninterruptible([&] {
		wait_event(wq, cond.load() != 0);
		uninterruptible_done = true;
		clear_signals(current);
	});
	EXPECT_TRUE(wait_sleeping(killable.task()));
	EXPECT_TRUE(wait_sleeping(interruptible.task()));
	EXPECT_TRUE(wait_sleeping(uninterruptible.task()));

	/* An ordinary signal: only the interruptible wait ends. */
	for (auto *t : { killable.task(), interruptible.task(), uninterruptible.task() }) {
		mark_signal(t, SIGINT);
		wake_up_state(t, TASK_INTERRUPTIBLE);
	}
	EXPECT_TRUE(wait_until([&] { return interruptible.done(); }));
	EXPECT_EQ(interruptible_ret.load(), -ERESTARTSYS);
	EXPECT_TRUE(wait_sleeping(killable.task()));
	EXPECT_EQ(killable_ret.load(), 1);

	/* SIGKILL ends the killable wait too, but not the uninterruptible one. */
	for (auto *t : { killable.task(), uninterruptible.task() }) {
		mark_signal(t, SIGKILL);
		wake_up_state(t, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
	}
	EXPECT_TRUE(wait_until([&] { return killable.done(); }));
	EXPECT_EQ(killable_ret.load(), -ERESTARTSYS);
	EXPECT_TRUE(wait_sleeping(uninterruptible.task()));
	EXPECT_FALSE(uninterruptible_done.load());

	cond = 1;
	wake_up_all(&wq);
	killable.join();
	interruptible.join();
	uninterruptible.join();
	EXPECT_TRUE(uninterruptible_done.load());
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitEvent, TimedFormsReportTheTimeLeft)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> cond{ 0 };

	EXPECT_EQ(wait_event_timeout(wq, cond.load() != 0, 2), 0);
	EXPECT_EQ(wait_event_interruptible_timeout(wq, cond.load() != 0, 2), 0);
	EXPECT_EQ(wait_event_killable_timeout(wq, cond.load() != 0, 2), 0);
	/* A condition true at once: the whole timeout; with no time given: 1. */
	cond = 1;
	EXPECT_EQ(wait_event_timeout(wq, cond.load() != 0, 50), 50);
	EXPECT_EQ(wait_event_timeout(wq, cond.load() != 0, 0), 1);
	EXPECT_FALSE(waitqueue_active(&wq));

	/* Woken in time: what is left, at least 1. */
	cond = 0;
	long left = 0;
	task_thread waiter([&] { left = wait_event_timeout(wq, cond.load() != 0, 1000000); });
	ASSERT_TRUE(wait_sleeping(waiter.task()));
	cond = 1;
	wake_up(&wq);
	waiter.join();
	EXPECT_GE(left, 1);
	EXPECT_LE(left, 1000000);
}

TEST(WaitEvent, LockedFormsDropTheLockWhileAsleep)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	static DEFINE_SPINLOCK(lock);
	int cond = 0;		/* under lock (or wq.lock) */
	std::atomic<int> stage{ 0 };

	task_thread irq_waiter([&] {
		spin_lock_irq(&lock);
		wait_event_lock_irq(wq, cond >= 1, lock);
		EXPECT_TRUE(spin_is_locked(&lock));
		spin_unlock_irq(&lock);
		stage++;
	});
	ASSERT_TRUE(wait_sleeping(irq_waiter.task()));
	spin_lock_irq(&lock);
	cond = 1;
	spin_unlock_irq(&lock);
	wake_up(&wq);
	irq_waiter.join();
	EXPECT_EQ(stage.load(), 1);

	/* The head's own lock, held by the waiter. */
	int ret = 1;
	task_thread locked_waiter([&] {
		spin_lock(&wq.lock);
		ret = wait_event_interruptible_locked(wq, cond >= 2);
		EXPECT_TRUE(spin_is_locked(&wq.lock));
		spin_unlock(&wq.lock);
	});
	ASSERT_TRUE(wait_sleeping(locked_waiter.task()));
	spin_lock(&wq.lock);
	cond = 2;
	wake_up_locked(&wq);
	spin_unlock(&wq.lock);
	locked_waiter.join();
	EXPECT_EQ(ret, 0);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitEvent, WaitWokenLoopSeesEveryWakeUp)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	constexpr int ROUNDS = 200;
	std::atomic<int> posted{ 0 };
	std::atomic<int> seen{ 0 };

	task_thread waiter([&] {
		DEFINE_WAIT_FUNC(w, woken_wake_function);

		add_wait_queue(&wq, &w);
		while (seen.load() < ROUNDS) {
			if (posted.load() > seen.load()) {
				seen++;
				continue;
			}
			wait_woken(&w, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		}
		remove_wait_queue(&wq, &w);
	});
	for (int i = 0; i < ROUNDS; i++) {
		ASSERT_TRUE(wait_until([&] { return seen.load() == i; }));
		posted++;
		wake_up_interruptible(&wq);
	}
	waiter.join();
	EXPECT_EQ(seen.load(), ROUNDS);
}

/*
 * Producers post items and wake one waiter (or all); consumers sleep until they can take an
 * item, through several forms of the loop.  A lost wake-up leaves items unconsumed with every
 * consumer asleep, and the test times out waiting for them.
 */
TEST(WaitEvent, NoLostWakeUpsUnderStress)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	const unsigned long seed = host::test_seed();
	constexpr int PRODUCERS = 3, CONSUMERS = 5, PER_PRODUCER = 3000;
	constexpr int TOTAL = PRODUCERS * PER_PRODUCER;
	std::atomic<int> items{ 0 };
	std::atomic<int> consumed{ 0 };
	std::atomic<bool> stop{ false };

	auto take = [&] {
		int t = items.load();
		while (t > 0)
			if (items.compare_exchange_weak(t, t - 1))
				return true;
		return false;
	};
	std::vector<std::unique_ptr<task_thread>> threads;
	for (int c = 0; c < CONSUMERS; c++)
		threads.emplace_back(new task_thread([&, c] {
			std::mt19937_64 rng(seed * 31 + c);

			while (!stop.load()) {
				bool got = false;

				switch (rng() % 4) {
				case 0:
					wait_event(wq, (got = take()) || stop.load());
					break;
				case 1:
					wait_event_idle_exclusive(wq, (got = take()) || stop.load());
					break;
				case 2:
					(void)wait_event_interruptible_exclusive(wq,
						(got = take()) || stop.load());
					break;
				case 3: {
					/* The open-coded loop. */
					DEFINE_WAIT(w);

					for (;;) {
						prepare_to_wait_exclusive(&wq, &w,
									  TASK_UNINTERRUPTIBLE);
						if ((got = take()) || stop.load())
							break;
						schedule();
					}
					finish_wait(&wq, &w);
					break;
				}
				}
				if (got)
					consumed++;
			}
		}));
	for (int p = 0; p < PRODUCERS; p++)
		threads.emplace_back(new task_thread([&, p] {
			std::mt19937_64 rng(seed * 131 + p);

			for (int i = 0; i < PER_PRODUCER; i++) {
				items++;
				switch (rng() % 8) {
				case 0:
					wake_up_all(&wq);
					break;
				case 1:
					/* Test-then-wake needs the barrier. */
					if (wq_has_sleeper(&wq))
						wake_up(&wq);
					break;
				case 2:
					__wake_up_sync(&wq, TASK_NORMAL);
					break;
				default:
					wake_up(&wq);
					break;
				}
				/* Pauses, so that consumers run dry and sleep. */
				if (rng() % 4 == 0)
					std::this_thread::yield();
			}
		}));
	bool all = wait_until([&] { return consumed.load() == TOTAL; }, 120.0);
	EXPECT_TRUE(all) << "consumed " << consumed.load() << " of " << TOTAL << ", "
			 << items.load() << " items left: a wake-up was lost (NORVU_SEED=" << seed
			 << ")";
	stop = true;
	wake_up_all(&wq);
	for (auto &t : threads)
		t->join();
	EXPECT_EQ(consumed.load(), TOTAL);
	EXPECT_EQ(items.load(), 0);
	EXPECT_FALSE(waitqueue_active(&wq));
}

} /* namespace */
