/*
 * Counting semaphores: a count of free units and a FIFO list of sleepers.  down() takes a unit
 * or sleeps until up() hands one over; a semaphore has no owner, may be released by another
 * task, and up() may be called from interrupt context.  The semaphore remembers the last task
 * that took a unit, so that the hung-task detector can name a likely culprit.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/list.h>
#include <norvu/spinlock_types.h>
#include <norvu/types.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
	struct list_head wait_list;
	unsigned long last_holder;
};

#define __SEMAPHORE_INITIALIZER(name, n) {					\
	.lock = __RAW_SPIN_LOCK_UNLOCKED((name).lock),				\
	.count = n,								\
	.wait_list = LIST_HEAD_INIT((name).wait_list),				\
	.last_holder = 0UL }

#define DEFINE_SEMAPHORE(_name, _n)						\
	struct semaphore _name = __SEMAPHORE_INITIALIZER(_name, _n)

static inline void sema_init(struct semaphore *sem, int val)
{
	__atomic_store_n(&sem->lock.raw_lock.val.counter, 0, __ATOMIC_RELAXED);
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
	sem->last_holder = 0;
}

void down(struct semaphore *sem);
int __must_check down_interruptible(struct semaphore *sem);
int __must_check down_killable(struct semaphore *sem);
int __must_check down_trylock(struct semaphore *sem);	/* 0 when taken, 1 when none free */
int __must_check down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
unsigned long sem_last_holder(struct semaphore *sem);
