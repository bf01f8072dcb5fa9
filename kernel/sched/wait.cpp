/*
 * Wait queues: queueing in the three runs (priority, non-exclusive, exclusive), the wake-up
 * walk with its exclusive budget, the wake functions, and the steps the wait_event*() loops
 * are built from.
 *
 * Ordering: a sleeper stores its sleep state with a full barrier and then tests its
 * condition; a waker makes the condition true and then wakes, and try_to_wake_up() issues the
 * pairing barrier.  So either the sleeper sees the condition or the waker sees it asleep.
 */
#include <norvu/wait.h>
#include <norvu/wait_bit.h>
#include <norvu/barrier.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>

#include "sched.h"

#include <norvu/kthread.h>

/* Host threads are never kernel threads: none is asked to stop or park. */
#ifdef NORVU_HOST
#define wait_kthread_should_stop_or_park()	false
#else
#define wait_kthread_should_stop_or_park()	kthread_should_stop_or_park()
#endif

/*
 * An entry's flags change outside the head lock (its owner sets its kind; wait_woken() clears
 * the woken bit) while wake functions and walks may look at them under the lock: the owner's
 * changes are atomic read-modify-writes, and the walk reads them once.
 */
static inline void wq_entry_set_flags(struct wait_queue_entry *wq_entry, unsigned int bits)
{
	__atomic_fetch_or(&wq_entry->flags, bits, __ATOMIC_RELAXED);
}

static inline void wq_entry_clear_flags(struct wait_queue_entry *wq_entry, unsigned int bits)
{
	__atomic_fetch_and(&wq_entry->flags, ~bits, __ATOMIC_RELAXED);
}

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name,
			   struct lock_class_key *key)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	wq_entry_clear_flags(wq_entry, WQ_ENTRY_EXCLUSIVE);
	spin_lock_irqsave(&wq_head->lock, flags);
	__add_wait_queue(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head,
			      struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	wq_entry_set_flags(wq_entry, WQ_ENTRY_EXCLUSIVE);
	spin_lock_irqsave(&wq_head->lock, flags);
	__add_wait_queue_entry_tail(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	wq_entry_set_flags(wq_entry, WQ_ENTRY_PRIORITY);
	spin_lock_irqsave(&wq_head->lock, flags);
	__add_wait_queue(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

/*
 * A priority waiter that takes every wake-up for itself: it goes to the very front, and there
 * can be only one, since it would hide any priority waiter behind it.
 */
int add_wait_queue_priority_exclusive(struct wait_queue_head *wq_head,
				      struct wait_queue_entry *wq_entry)
{
	struct list_head *head = &wq_head->head;
	unsigned long flags;
	int ret = 0;

	wq_entry_set_flags(wq_entry, WQ_ENTRY_EXCLUSIVE | WQ_ENTRY_PRIORITY);
	spin_lock_irqsave(&wq_head->lock, flags);
	if (!list_empty(head) &&
	    (READ_ONCE(list_first_entry(head, struct wait_queue_entry, entry)->flags) &
	     WQ_ENTRY_PRIORITY))
		ret = -EBUSY;
	else
		list_add(&wq_entry->entry, head);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	spin_lock_irqsave(&wq_head->lock, flags);
	__remove_wait_queue(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

/*
 * The walk, with the head lock held.  Every entry's wake function is called from the front;
 * the walk stops when a function returns a negative value, or when an exclusive entry that
 * agreed to wake uses up the budget.  A budget of 0 never runs out (it only goes negative), so
 * 0 wakes everything.  Returns the budget left (0 when it ran out).
 */
static int __wake_up_common(struct wait_queue_head *wq_head, unsigned int mode,
			    int nr_exclusive, int wake_flags, void *key)
{
	struct wait_queue_entry *curr, *next;

	/* The next entry is read first: a wake function may unlink (and free) its own entry. */
	list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
		unsigned int flags = READ_ONCE(curr->flags);
		int ret = curr->func(curr, mode, wake_flags, key);

		if (ret < 0)
			break;
		if (ret && (flags & WQ_ENTRY_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
	return nr_exclusive;
}

static int __wake_up_common_lock(struct wait_queue_head *wq_head, unsigned int mode,
				 int nr_exclusive, int wake_flags, void *key)
{
	unsigned long flags;
	int remaining;

	spin_lock_irqsave(&wq_head->lock, flags);
	remaining = __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return nr_exclusive - remaining;
}

int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common_lock(wq_head, mode, 1, WKF_CURRENT_CPU, key);
}

/*
 * The waker is about to sleep: the woken task need not be moved to another CPU to run at
 * once.  (Only a hint: the woken task may still run elsewhere.)
 */
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	if (unlikely(!wq_head))
		return;
	__wake_up_common_lock(wq_head, mode, 1, WKF_SYNC, key);
}

void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode)
{
	__wake_up_sync_key(wq_head, mode, nullptr);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
	__wake_up_common(wq_head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, 0, key);
}

void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, WKF_SYNC, key);
}

/* The poll key of a queue about to be freed: hang-up (0x10) plus poll-free (0x4000). */
static constexpr unsigned long wait_pollfree_key = 0x10 | 0x4000;

void __wake_up_pollfree(struct wait_queue_head *wq_head)
{
	__wake_up(wq_head, TASK_NORMAL, 0, __wait_poll_key(wait_pollfree_key));
	/* Every poll waiter unlinks itself on the poll-free key. */
	WARN_ON_ONCE(waitqueue_active(wq_head));
}

/*
 * Unlinks a woken entry and makes it empty again, storing its forward link last: the sleeper
 * tests the links without the lock (finish_wait()) and then may reuse the entry at once.
 */
static void wq_entry_del_init_careful(struct wait_queue_entry *wq_entry)
{
	struct list_head *entry = &wq_entry->entry;

	__list_del_entry(entry);
	WRITE_ONCE(entry->prev, entry);
	smp_store_release(&entry->next, entry);
}

/* Whether the entry is off every queue; pairs with wq_entry_del_init_careful(). */
static bool wq_entry_unlinked_careful(struct wait_queue_entry *wq_entry)
{
	struct list_head *entry = &wq_entry->entry;
	struct list_head *next = smp_load_acquire(&entry->next);

	return next == entry && next == READ_ONCE(entry->prev);
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			     void *key)
{
	int ret = default_wake_function(wq_entry, mode, flags, key);

	if (ret)
		wq_entry_del_init_careful(wq_entry);
	return ret;
}

/*
 * For waiters that stay queued across sleeps (wait_woken()): the flag tells the waiter that a
 * wake-up came, even one that found it running.  The barrier pairs with the one after the
 * flag is cleared in wait_woken(): either the waiter's next condition test sees the waker's
 * change, or this flag store comes after the clearing store.
 */
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags,
			void *key)
{
	smp_mb();
	__atomic_fetch_or(&wq_entry->flags, WQ_ENTRY_WOKEN, __ATOMIC_RELAXED);
	return default_wake_function(wq_entry, mode, flags, key);
}

int woken_wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync,
			    void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wait_bit =
		container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

	/* A keyless wake-up (wake_up_all() on a shared queue) names no bit. */
	if (!key || wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr)
		return 0;
	return woken_wake_function(wq_entry, mode, sync, key);
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->private_ = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

/* Queues a not yet queued entry where its kind belongs, with the head lock held. */
static void __add_wait_queue_by_kind(struct wait_queue_head *wq_head,
				     struct wait_queue_entry *wq_entry)
{
	if (READ_ONCE(wq_entry->flags) & WQ_ENTRY_EXCLUSIVE)
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	else
		__add_wait_queue(wq_head, wq_entry);
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
		     int state)
{
	unsigned long flags;

	wq_entry_clear_flags(wq_entry, WQ_ENTRY_EXCLUSIVE);
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry))
		__add_wait_queue(wq_head, wq_entry);
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head,
			       struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	bool was_empty = false;

	wq_entry_set_flags(wq_entry, WQ_ENTRY_EXCLUSIVE);
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	}
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
			   int state)
{
	unsigned long flags;
	long ret = 0;

	spin_lock_irqsave(&wq_head->lock, flags);
	if (signal_pending_state((unsigned int)state, current)) {
		/*
		 * A signal ends the wait.  An exclusive waiter that a wake-up already chose must
		 * not swallow it: the caller tests its condition once more and succeeds if it was
		 * met; otherwise the entry is gone from the queue here, under the lock wakers
		 * take, so a later wake-up passes to another exclusive waiter.
		 */
		list_del_init(&wq_entry->entry);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wq_entry->entry))
			__add_wait_queue_by_kind(wq_head, wq_entry);
		set_current_state(state);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	/*
	 * An entry that autoremove_wake_function() took off is done with, without the lock: the
	 * waker stored its last link with release order.  An entry still queued may be taken off
	 * by a waker at any moment, so it is unlinked under the lock.
	 */
	if (!wq_entry_unlinked_careful(wq_entry)) {
		spin_lock_irqsave(&wq_head->lock, flags);
		list_del_init(&wq_entry->entry);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	}
}

long wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout)
{
	/* Pairs with the barrier in try_to_wake_up(): the waker sees the sleep state, or ... */
	set_current_state(mode);
	/* ... this test sees the flag that woken_wake_function() set. */
	if (!(READ_ONCE(wq_entry->flags) & WQ_ENTRY_WOKEN) &&
	    !wait_kthread_should_stop_or_park())
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	/*
	 * Clearing with a full barrier (an atomic read-modify-write, so that a flag set
	 * meanwhile by a waker is not overwritten): pairs with the barrier in
	 * woken_wake_function(), so the caller's next condition test sees the waker's change,
	 * or the waker's flag comes after this clearing.
	 */
	__atomic_fetch_and(&wq_entry->flags, ~(unsigned int)WQ_ENTRY_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}

/*
 * The step of wait_event_interruptible_locked*(): the caller holds the head lock.  The entry
 * is queued where its kind belongs (a non-exclusive entry queued behind exclusive ones would
 * miss every wake-one call that an exclusive waiter accepts).
 */
static int __do_wait_intr(struct wait_queue_head *wq, struct wait_queue_entry *wait, bool irq)
{
	if (likely(list_empty(&wait->entry)))
		__add_wait_queue_by_kind(wq, wait);

	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending_state(TASK_INTERRUPTIBLE, current))
		return -ERESTARTSYS;

	if (irq)
		spin_unlock_irq(&wq->lock);
	else
		spin_unlock(&wq->lock);
	schedule();
	if (irq)
		spin_lock_irq(&wq->lock);
	else
		spin_lock(&wq->lock);
	return 0;
}

int do_wait_intr(struct wait_queue_head *wq, struct wait_queue_entry *wait)
{
	return __do_wait_intr(wq, wait, false);
}

int do_wait_intr_irq(struct wait_queue_head *wq, struct wait_queue_entry *wait)
{
	return __do_wait_intr(wq, wait, true);
}
