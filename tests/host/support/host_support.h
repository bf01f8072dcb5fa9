/*
 * The host support layer: the services kernel code calls (the log, panic, ...) supplied for
 * host unit tests, in the kernel's own names.  This header is what tests use to look at them.
 */
#pragma once

#include <string>

namespace host {

/* Everything printk has written to the consoles since the last clear_log(), levels stripped. */
std::string log();
void clear_log();

/* The number of random numbers kernel code has drawn (get_random_u32() calls) so far. */
unsigned long random_draws();

/* The most threads that may run kernel code at once: each is a processor (nr_cpu_ids). */
constexpr unsigned int NR_HOST_CPUS = 64;

/*
 * The seed of a randomised test: NORVU_SEED from the environment when set, else a fresh one.
 * It is printed, so that a failing run can be repeated with NORVU_SEED=<seed>.
 */
unsigned long test_seed();

/* The number of RCU grace periods completed so far. */
unsigned long rcu_grace_periods();

/*
 * The tick count (jiffies): runs with the host's monotonic clock unless a test holds it.
 * set_jiffies() stops it at a value, advance_jiffies() stops it (where it is) and moves it
 * forward, release_jiffies() lets it run on from the value it was held at.
 */
void set_jiffies(unsigned long long value);
void advance_jiffies(unsigned long long ticks);
void release_jiffies();

/*
 * Work queues: waits until every queued work item (delayed ones once due) has run and the
 * host's worker thread is idle.
 */
void flush_all_work();

/*
 * Allocation failures: the next @count kmalloc(), cache and vmalloc() allocations fail
 * (those with __GFP_NOFAIL excepted), then allocations succeed again.  failed_allocations()
 * counts the failures made so far.
 */
void fail_next_allocations(long count);
long failed_allocations();

/*
 * Whether slab_is_available() says the object allocator is up (it is, by default): start-up
 * code that takes boot memory until then can be run with it "down".
 */
void set_slab_available(bool available);

/*
 * The task-state trace point: while sched_set_state_tp_key is on, every task-state store of
 * the calling thread is passed to its hook (when set) before it is made.
 */
extern thread_local void (*set_state_hook)(int state);

} /* namespace host */
