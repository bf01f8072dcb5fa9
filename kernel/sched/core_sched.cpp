/*
 * Core scheduling: tasks with a cookie share an SMT core only with tasks of the same cookie.
 * Each core keeps its queued cookied tasks in a tree ordered by cookie, then by priority.
 * Cookies cannot be set yet (no prctl), so the tree stays empty; the forced-idle accounting
 * of the tick comes with the core-wide pick.
 */
#include "sched.h"

#include <norvu/rbtree.h>

/* Whether @a comes before @b on the core tree: by cookie, then higher priority first. */
static bool __sched_core_less(struct rb_node *a, const struct rb_node *b)
{
	const struct task_struct *pa = container_of(a, struct task_struct, core_node);
	const struct task_struct *pb = container_of(b, const struct task_struct, core_node);

	if (pa->core_cookie != pb->core_cookie)
		return pa->core_cookie < pb->core_cookie;
	return pa->prio < pb->prio;
}

void sched_core_enqueue(struct rq *rq, struct task_struct *p)
{
	if (p->se.sched_delayed)
		return;
	rq->core->core_task_seq++;
	if (!p->core_cookie)
		return;
	rb_add(&p->core_node, &rq->core_tree, __sched_core_less);
}

void sched_core_dequeue(struct rq *rq, struct task_struct *p, int flags)
{
	(void)flags;
	if (p->se.sched_delayed)
		return;
	rq->core->core_task_seq++;
	if (sched_core_enqueued(p)) {
		rb_erase(&p->core_node, &rq->core_tree);
		RB_CLEAR_NODE(&p->core_node);
	}
}

void __sched_core_tick(struct rq *rq)
{
	(void)rq;
}
