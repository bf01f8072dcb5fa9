/*
 * Deferred wake-up lists: tasks collected under a lock and woken after it is dropped.
 */
#include <norvu/wake_q.h>
#include <norvu/atomic.h>
#include <norvu/barrier.h>
#include <norvu/kernel.h>

/* Claims @task's link for @head; false when the task is already on some list. */
static bool __wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *none = nullptr;

	/*
	 * The full barrier of the compare-exchange orders the waker's changes to the wait
	 * state before the claim: a task already queued elsewhere is woken after those changes
	 * by whoever queued it.
	 */
	if (unlikely(!try_cmpxchg(&node->next, &none, WAKE_Q_TAIL)))
		return false;

	/* Others may try (and fail) to claim the link we write: atomic accesses. */
	__atomic_store_n(head->lastp, node, __ATOMIC_RELAXED);
	head->lastp = &node->next;
	return true;
}

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	if (__wake_q_add(head, task))
		get_task_struct(task);
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	if (!__wake_q_add(head, task))
		put_task_struct(task);
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;

	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);

		node = __atomic_load_n(&node->next, __ATOMIC_RELAXED);
		/* The task may be queued again as soon as its link is free. */
		__atomic_store_n(&task->wake_q.next, (struct wake_q_node *)nullptr, __ATOMIC_RELEASE);
		/* The wake-up below is ordered after the link is freed. */
		wake_up_process(task);
		put_task_struct(task);
	}
	wake_q_init(head);
}
