/*
 * RCU on the host, for threads that really run at the same time.
 *
 * Readers.  Each thread has a reader record, listed in a global registry on its first
 * read-side section.  The record's word is 0 outside a section; the outermost rcu_read_lock()
 * stores into it the current grace-period counter with the low bit set, then runs a full
 * fence; the outermost rcu_read_unlock() stores 0 with release ordering.  Readers never take
 * a lock and never wait, except once per thread to be registered.
 *
 * Grace periods.  synchronize_rcu(), serialised by gp_lock, adds 2 to the counter (a new value
 * C), runs a full fence, and then, for each registered reader, waits while its word is active
 * and differs from C.  Why every section that began before the call has ended on return:
 * such a section either had stored its word (an older value, active) before the fence, and
 * is waited for until it ends (word 0) or its thread starts a newer section (word C, which
 * began after the counter changed); or it had not, and then the two full fences (the
 * reader's after its store, the updater's after its increment) order the reader's later loads
 * after everything the updater did before calling: the reader cannot find what was removed,
 * so there is nothing to wait for.  The unlock's release store orders the reader's accesses
 * before the updater's subsequent frees.
 *
 * Callbacks.  call_rcu() appends to a FIFO queue; a callback thread takes the whole queue,
 * waits for a grace period (which began after every callback in the batch was queued), and
 * runs the batch in order.  rcu_barrier() waits until the number of callbacks run reaches the
 * number queued when it was called; since batches run in queue order, every callback queued
 * before it has then run.
 *
 * A forked child starts with a fresh state (see rcu_after_fork_in_child()).
 */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include "host_support.h"

#include <norvu/kernel.h>
#include <norvu/rcupdate.h>
#include <norvu/slab.h>

namespace {

struct rcu_reader {
	std::atomic<unsigned long> word{0};
	int nesting = 0;
};

/* State shared by all threads; never destroyed, so that exiting threads can still use it. */
struct rcu_state {
	std::mutex gp_lock;			/* serialises grace periods and the registry */
	std::vector<rcu_reader *> readers;
	std::atomic<unsigned long> gp_ctr{0};	/* even; +2 per grace period */
	std::atomic<unsigned long> gp_completed{0};

	std::mutex cb_lock;
	std::condition_variable cb_more;	/* callbacks queued */
	std::condition_variable cb_done;	/* callbacks run */
	struct rcu_head *cb_head = nullptr;
	struct rcu_head **cb_tail = &cb_head;
	unsigned long cb_queued = 0;
	unsigned long cb_invoked = 0;
	bool cb_thread_started = false;
};

rcu_state *current_state;
rcu_state *state_before_fork;	/* kept reachable for the leak checker */

/*
 * A forked child (a death test) has only the forking thread: it starts with a fresh state, so
 * that no reader or callback thread of the parent is waited for there.
 */
void rcu_after_fork_in_child()
{
	state_before_fork = current_state;
	current_state = new rcu_state;
}

rcu_state &rcu()
{
	static bool initialised = [] {
		current_state = new rcu_state;
		pthread_atfork(nullptr, nullptr, rcu_after_fork_in_child);
		return true;
	}();

	(void)initialised;
	return *current_state;
}

struct reader_registration {
	rcu_reader reader;
	bool registered = false;

	~reader_registration()
	{
		if (!registered)
			return;
		std::lock_guard<std::mutex> hold(rcu().gp_lock);
		auto &r = rcu().readers;
		for (auto it = r.begin(); it != r.end(); ++it) {
			if (*it == &reader) {
				r.erase(it);
				break;
			}
		}
	}
};

thread_local reader_registration this_reader;

rcu_reader *current_reader()
{
	if (unlikely(!this_reader.registered)) {
		std::lock_guard<std::mutex> hold(rcu().gp_lock);
		rcu().readers.push_back(&this_reader.reader);
		this_reader.registered = true;
	}
	return &this_reader.reader;
}

/* kvfree_call_rcu() queues the offset of the head in its object instead of a function. */
constexpr unsigned long KVFREE_RCU_MAX_OFFSET = 4096;

void invoke_callback(struct rcu_head *head)
{
	unsigned long offset = (unsigned long)head->func;

	if (offset < KVFREE_RCU_MAX_OFFSET)
		kvfree((char *)head - offset);
	else
		head->func(head);
}

void callback_thread()
{
	rcu_state &s = rcu();

	for (;;) {
		struct rcu_head *list;
		unsigned long n = 0;

		{
			std::unique_lock<std::mutex> lock(s.cb_lock);
			s.cb_more.wait(lock, [&] { return s.cb_head != nullptr; });
			list = s.cb_head;
			s.cb_head = nullptr;
			s.cb_tail = &s.cb_head;
		}
		synchronize_rcu();
		while (list) {
			struct rcu_head *next = list->next;

			invoke_callback(list);
			list = next;
			n++;
		}
		{
			std::lock_guard<std::mutex> hold(s.cb_lock);
			s.cb_invoked += n;
		}
		s.cb_done.notify_all();
	}
}

} /* namespace */

void __rcu_read_lock(void)
{
	rcu_reader *r = current_reader();

	if (r->nesting++ == 0) {
		r->word.store(rcu().gp_ctr.load(std::memory_order_relaxed) | 1,
			      std::memory_order_relaxed);
		std::atomic_thread_fence(std::memory_order_seq_cst);
	}
}

void __rcu_read_unlock(void)
{
	rcu_reader *r = current_reader();

	if (r->nesting <= 0) {
		fprintf(stderr, "rcu_read_unlock() without rcu_read_lock()\n");
		abort();
	}
	if (--r->nesting == 0)
		r->word.store(0, std::memory_order_release);
}

int rcu_read_lock_held(void)
{
	return current_reader()->nesting > 0;
}

void synchronize_rcu(void)
{
	rcu_state &s = rcu();
	rcu_reader *self = current_reader();

	if (self->nesting > 0) {
		fprintf(stderr, "synchronize_rcu() inside an RCU read-side section\n");
		abort();
	}
	std::lock_guard<std::mutex> hold(s.gp_lock);
	unsigned long c = s.gp_ctr.load(std::memory_order_relaxed) + 2;

	s.gp_ctr.store(c, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_seq_cst);
	for (rcu_reader *r : s.readers) {
		for (;;) {
			unsigned long w = r->word.load(std::memory_order_acquire);

			if (!(w & 1) || (w & ~1UL) == c)
				break;
			sched_yield();
		}
	}
	std::atomic_thread_fence(std::memory_order_seq_cst);
	s.gp_completed.store(c / 2, std::memory_order_release);
}

unsigned long get_state_synchronize_rcu(void)
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	return rcu().gp_ctr.load(std::memory_order_acquire) / 2 + 1;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	bool done = (long)(rcu().gp_completed.load(std::memory_order_acquire) - oldstate) >= 0;

	if (done)
		std::atomic_thread_fence(std::memory_order_seq_cst);
	return done;
}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	rcu_state &s = rcu();

	head->func = func;
	head->next = nullptr;
	std::lock_guard<std::mutex> hold(s.cb_lock);
	*s.cb_tail = head;
	s.cb_tail = &head->next;
	s.cb_queued++;
	if (!s.cb_thread_started) {
		std::thread(callback_thread).detach();
		s.cb_thread_started = true;
	}
	s.cb_more.notify_one();
}

void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	unsigned long offset = (unsigned long)head - (unsigned long)ptr;

	/* The function slot carries the head's offset in the object, as the kernel's does. */
	if (offset >= KVFREE_RCU_MAX_OFFSET) {
		synchronize_rcu();
		kvfree(ptr);
		return;
	}
	call_rcu(head, (rcu_callback_t)offset);
}

void rcu_barrier(void)
{
	rcu_state &s = rcu();
	std::unique_lock<std::mutex> lock(s.cb_lock);
	unsigned long target = s.cb_queued;

	s.cb_done.wait(lock, [&] { return (long)(s.cb_invoked - target) >= 0; });
}

namespace host {

unsigned long rcu_grace_periods()
{
	return rcu().gp_completed.load();
}

} /* namespace host */
