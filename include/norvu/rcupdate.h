/*
 * Read-copy update.  Readers walk shared data inside rcu_read_lock() / rcu_read_unlock()
 * without taking locks and without blocking one another; an updater publishes a new version
 * with rcu_assign_pointer() and frees the old one only after a grace period, once every
 * read-side section that could still see it has ended: synchronize_rcu() waits for one,
 * call_rcu() and kfree_rcu() queue work to run after one, rcu_barrier() waits until all queued
 * callbacks have run.
 *
 * The _bh and _sched read-side forms are read-side sections too (they also disable softirqs or
 * preemption), so synchronize_rcu() waits for them as well.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/barrier.h>
#include <norvu/bottom_half.h>
#include <norvu/cleanup.h>
#include <norvu/preempt.h>


#define rcu_head callback_head

typedef void (*rcu_callback_t)(struct rcu_head *head);

/* Marks pointers that are published with RCU; it only documents them. */
#define __rcu

void __rcu_read_lock(void);
void __rcu_read_unlock(void);
int rcu_read_lock_held(void);

void call_rcu(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void rcu_barrier(void);
unsigned long get_state_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
void kvfree_call_rcu(struct rcu_head *head, void *ptr);
/* The idle loop: the CPU is quiescent, callbacks whose grace period elapsed may run. */
void rcu_idle_enter(void);
/* Starts the grace-period thread, once kernel threads can be made. */
void rcu_spawn_gp_kthread(void);

static __always_inline void rcu_read_lock(void)
{
	__rcu_read_lock();
}

static __always_inline void rcu_read_unlock(void)
{
	__rcu_read_unlock();
}

static __always_inline void rcu_read_lock_bh(void)
{
	local_bh_disable();
	__rcu_read_lock();
}

static __always_inline void rcu_read_unlock_bh(void)
{
	__rcu_read_unlock();
	local_bh_enable();
}

static __always_inline void rcu_read_lock_sched(void)
{
	preempt_disable();
	__rcu_read_lock();
}

static __always_inline void rcu_read_unlock_sched(void)
{
	__rcu_read_unlock();
	preempt_enable();
}

static inline void synchronize_rcu_expedited(void)
{
	synchronize_rcu();
}

/* Waits for a grace period unless one has elapsed since the cookie was taken. */
static inline void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu();
}

#define rcu_read_lock_bh_held()		rcu_read_lock_held()
#define rcu_read_lock_sched_held()	rcu_read_lock_held()

/*
 * Reading an RCU-protected pointer: rcu_dereference() inside a read-side section,
 * rcu_dereference_check() also where cond (usually lockdep_is_held() of the update lock)
 * makes it safe, rcu_dereference_protected() only where updates are excluded.
 */
#define rcu_dereference_raw(p)		READ_ONCE(p)
#define rcu_dereference_check(p, c)	((void)sizeof(!!(c)), rcu_dereference_raw(p))
#define rcu_dereference(p)		rcu_dereference_check(p, 0)
#define rcu_dereference_bh(p)		rcu_dereference_check(p, 0)
#define rcu_dereference_sched(p)	rcu_dereference_check(p, 0)
#define rcu_dereference_bh_check(p, c)	rcu_dereference_check(p, c)
#define rcu_dereference_sched_check(p, c) rcu_dereference_check(p, c)
#define rcu_dereference_protected(p, c)	((void)sizeof(!!(c)), (p))
#define rcu_access_pointer(p)		READ_ONCE(p)
#define rcu_pointer_handoff(p)		(p)

/* Publishing: everything written to *v before is visible to readers that find v through p. */
#define rcu_assign_pointer(p, v)	smp_store_release(&(p), v)
#define RCU_INIT_POINTER(p, v)		WRITE_ONCE(p, v)
#define RCU_INITIALIZER(v)		(v)

/* Publishes ptr in rcu_ptr and returns the old value; cond says the update lock is held. */
#define rcu_replace_pointer(rcu_ptr, ptr, c) ({				\
	__typeof__(ptr) __tmp = rcu_dereference_protected((rcu_ptr), (c));	\
	rcu_assign_pointer((rcu_ptr), (ptr));					\
	__tmp;									\
})

/* Frees ptr, which embeds the rcu_head rhf, after a grace period; NULL is ignored. */
#define kfree_rcu(ptr, rhf) do {						\
	__typeof__(ptr) ___p = (ptr);						\
	if (___p)								\
		kvfree_call_rcu(&___p->rhf, (void *)___p);			\
} while (0)
#define kvfree_rcu(ptr, rhf)		kfree_rcu(ptr, rhf)

DEFINE_LOCK_GUARD_0(rcu, rcu_read_lock(), rcu_read_unlock())

/* Whether RCU watches this CPU: always, as no CPU enters an extended quiescent state yet. */
static inline bool rcu_is_watching(void)
{
	return true;
}
