/*
 * The work-queue worker on the host: one thread that runs queued work items, started when the
 * first item is queued.  It sleeps until kicked, waking every millisecond to look for delayed
 * items that have become due.  Callers that flush wait on the same condition; the worker
 * itself (a work function that flushes) runs items inline instead.
 *
 * A forked child (a death test) has no worker thread: the next queueing there starts one.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "host_support.h"

#include <norvu/workqueue.h>

namespace {

struct worker_state {
	std::mutex lock;
	std::condition_variable cond;
	unsigned long generation = 0;
	bool started = false;
};

/* Never destroyed: the detached worker may still use it while the program exits. */
worker_state *state = new worker_state;
thread_local bool is_worker;

void after_fork_in_child()
{
	state = new worker_state;
}

void worker_main()
{
	is_worker = true;
	for (;;) {
		workqueue_run_pending();

		std::unique_lock<std::mutex> hold(state->lock);
		unsigned long seen = state->generation;
		state->cond.wait_for(hold, std::chrono::milliseconds(1),
				     [seen] { return state->generation != seen; });
	}
}

void start_worker()
{
	static std::once_flag atfork_once;

	std::call_once(atfork_once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
	std::thread(worker_main).detach();
}

} /* namespace */

void workqueue_kick_worker(void)
{
	bool start = false;

	{
		std::lock_guard<std::mutex> hold(state->lock);
		state->generation++;
		if (!state->started) {
			state->started = true;
			start = true;
		}
	}
	state->cond.notify_all();
	if (start)
		start_worker();
}

bool workqueue_wait_worker(void)
{
	if (is_worker)
		return false;

	std::unique_lock<std::mutex> hold(state->lock);
	if (!state->started)
		return false;
	unsigned long seen = state->generation;
	state->cond.wait_for(hold, std::chrono::milliseconds(1),
			     [seen] { return state->generation != seen; });
	return true;
}

namespace host {

void flush_all_work()
{
	while (workqueue_busy()) {
		workqueue_kick_worker();
		workqueue_wait_worker();
	}
}

} /* namespace host */
