/*
 * Read-write semaphores: sleeping reader-writer locks.  Any number of readers or one writer
 * hold the lock.  The count word:
 *
 *	bit  0		writer locked
 *	bit  1		waiters present
 *	bit  2		hand-off: the lock goes to the first waiter, nobody may steal it
 *	bits 8-62	readers (holding, or in the middle of trying), 0x100 each
 *	bit  63		read fail: the reader count overflowed
 *
 * The owner word names the writer, or (reader-owned bit set) the last reader as a hint, and
 * carries the not-spinnable bit.  Writers spin while a writer owner runs, or for a bounded time
 * while readers own the lock; waiters queue FIFO, and a reader at the head brings every queued
 * reader in with it (up to 256).  A waiter that waited more than 4 jiffies, or a real-time
 * writer at once, sets the hand-off bit to stop lock stealing.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/atomic.h>
#include <norvu/cleanup.h>
#include <norvu/list.h>
#include <norvu/lockdep.h>
#include <norvu/osq_lock.h>
#include <norvu/spinlock_types.h>

struct task_struct;

struct rw_semaphore {
	atomic_long_t count;
	atomic_long_t owner;
	struct optimistic_spin_queue osq;
	raw_spinlock_t wait_lock;
	struct list_head wait_list;
};

#define RWSEM_WRITER_LOCKED	(1UL << 0)
#define RWSEM_FLAG_WAITERS	(1UL << 1)
#define RWSEM_FLAG_HANDOFF	(1UL << 2)
#define RWSEM_FLAG_READFAIL	(1UL << (8 * sizeof(long) - 1))
#define RWSEM_READER_SHIFT	8
#define RWSEM_READER_BIAS	(1UL << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK	(~(RWSEM_READER_BIAS - 1))
#define RWSEM_WRITER_MASK	RWSEM_WRITER_LOCKED
#define RWSEM_LOCK_MASK		(RWSEM_WRITER_MASK | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK	(RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | \
				 RWSEM_FLAG_READFAIL)

static_assert(RWSEM_LOCK_MASK == 0xffffffffffffff01UL);
static_assert(RWSEM_READ_FAILED_MASK == 0x8000000000000007UL);

#define RWSEM_READER_OWNED	(1UL << 0)
#define RWSEM_NONSPINNABLE	(1UL << 1)
#define RWSEM_OWNER_FLAGS_MASK	(RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)

#define __RWSEM_INITIALIZER(name) {						\
	.count = ATOMIC_LONG_INIT(0),						\
	.owner = ATOMIC_LONG_INIT(0),						\
	.osq = OSQ_LOCK_UNLOCKED,						\
	.wait_lock = __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock),			\
	.wait_list = LIST_HEAD_INIT((name).wait_list) }

#define DECLARE_RWSEM(name)	struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);

#define init_rwsem(sem)								\
	do {									\
		static struct lock_class_key __key;				\
		__init_rwsem((sem), #sem, &__key);				\
	} while (0)

static inline int rwsem_is_locked(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count) != 0;
}

static inline int rwsem_is_contended(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count) & RWSEM_FLAG_WAITERS ? 1 : 0;
}

void down_read(struct rw_semaphore *sem);
int __must_check down_read_interruptible(struct rw_semaphore *sem);
int __must_check down_read_killable(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);	/* 1 when taken */
void down_write(struct rw_semaphore *sem);
int __must_check down_write_killable(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);	/* 1 when taken */
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);

/* The owner word's task (flags cleared): the writer, or the last reader as a hint. */
struct task_struct *rwsem_owner(struct rw_semaphore *sem);
bool is_rwsem_reader_owned(struct rw_semaphore *sem);

#define down_read_nested(sem, subclass)		down_read(sem)
#define down_write_nested(sem, subclass)	down_write(sem)

DEFINE_LOCK_GUARD_1(rwsem_read, struct rw_semaphore, down_read(lock), up_read(lock))
DEFINE_LOCK_GUARD_1(rwsem_write, struct rw_semaphore, down_write(lock), up_write(lock))
