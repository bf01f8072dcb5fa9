/*
 * The out-of-line lock and unlock entry points of spinlocks and read-write spinlocks, all in
 * one text range.  Every form disables preemption (or bottom halves, or interrupts and then
 * preemption) before it acquires, and undoes that after it releases; the last enable of
 * preemption gives a pending reschedule its chance.
 */
#include <norvu/spinlock.h>

/*
 * Disables interrupts and then preemption ahead of an acquire, telling the interrupt-state
 * tracer only about a real change of the interrupt flag; returns the flags from before.
 */
static __always_inline unsigned long __lock_irq_disable(void)
{
	unsigned long flags = arch_local_save_flags();

	arch_local_irq_disable();
	if (!arch_irqs_disabled_flags(flags))
		trace_hardirqs_off();
	preempt_disable();
	return flags;
}

/*
 * One family's lock and unlock forms over its acquire, release and trylock operations.  The
 * _irq forms tell the interrupt-state tracer only about real changes of the interrupt flag.
 */
#define BUILD_LOCK_OPS(fam, T, LOCK, UNLOCK, TRYLOCK)				\
void __lockfunc _raw_##fam##_lock(T *lock)					\
{										\
	preempt_disable();							\
	LOCK(lock);								\
}										\
										\
void __lockfunc _raw_##fam##_lock_bh(T *lock)					\
{										\
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);			\
	LOCK(lock);								\
}										\
										\
void __lockfunc _raw_##fam##_lock_irq(T *lock)					\
{										\
	__lock_irq_disable();							\
	LOCK(lock);								\
}										\
										\
unsigned long __lockfunc _raw_##fam##_lock_irqsave(T *lock)			\
{										\
	unsigned long flags = __lock_irq_disable();				\
										\
	LOCK(lock);								\
	return flags;								\
}										\
										\
int __lockfunc _raw_##fam##_trylock(T *lock)					\
{										\
	preempt_disable();							\
	if (TRYLOCK(lock))							\
		return 1;							\
	preempt_enable();							\
	return 0;								\
}										\
										\
void __lockfunc _raw_##fam##_unlock(T *lock)					\
{										\
	UNLOCK(lock);								\
	preempt_enable();							\
}										\
										\
void __lockfunc _raw_##fam##_unlock_bh(T *lock)				\
{										\
	UNLOCK(lock);								\
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);			\
}										\
										\
void __lockfunc _raw_##fam##_unlock_irq(T *lock)				\
{										\
	UNLOCK(lock);								\
	trace_hardirqs_on();							\
	arch_local_irq_enable();						\
	preempt_enable();							\
}										\
										\
void __lockfunc _raw_##fam##_unlock_irqrestore(T *lock, unsigned long flags)	\
{										\
	UNLOCK(lock);								\
	if (!arch_irqs_disabled_flags(flags)) {					\
		trace_hardirqs_on();						\
		arch_local_irq_restore(flags);					\
	}									\
	preempt_enable();							\
}

#define SPIN_LOCK(l)		queued_spin_lock(&(l)->raw_lock)
#define SPIN_UNLOCK(l)		queued_spin_unlock(&(l)->raw_lock)
#define SPIN_TRYLOCK(l)		queued_spin_trylock(&(l)->raw_lock)
#define READ_LOCK(l)		queued_read_lock(&(l)->raw_lock)
#define READ_UNLOCK(l)		queued_read_unlock(&(l)->raw_lock)
#define READ_TRYLOCK(l)		queued_read_trylock(&(l)->raw_lock)
#define WRITE_LOCK(l)		queued_write_lock(&(l)->raw_lock)
#define WRITE_UNLOCK(l)		queued_write_unlock(&(l)->raw_lock)
#define WRITE_TRYLOCK(l)	queued_write_trylock(&(l)->raw_lock)

BUILD_LOCK_OPS(spin, raw_spinlock_t, SPIN_LOCK, SPIN_UNLOCK, SPIN_TRYLOCK)
BUILD_LOCK_OPS(read, rwlock_t, READ_LOCK, READ_UNLOCK, READ_TRYLOCK)
BUILD_LOCK_OPS(write, rwlock_t, WRITE_LOCK, WRITE_UNLOCK, WRITE_TRYLOCK)

int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	if (queued_spin_trylock(&lock->raw_lock))
		return 1;
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	return 0;
}

/* Lock classes exist only for the validator, which is not built. */
void __lockfunc _raw_write_lock_nested(rwlock_t *lock, int subclass)
{
	_raw_write_lock(lock);
}

#ifdef NORVU_HOST
extern char __start_norvu_lock_text[], __stop_norvu_lock_text[];
#define __lock_text_start	__start_norvu_lock_text
#define __lock_text_end		__stop_norvu_lock_text
#else
extern char __lock_text_start[], __lock_text_end[];
#endif

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
