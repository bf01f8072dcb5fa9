/*
 * The light-weight queue: a first-in-first-out queue built on the lock-less list.
 *
 * Producers push nodes onto new_ with llist_add(), without a lock, from any context.
 * Consumers serialise on lock (a plain spinlock, not taken with interrupts disabled): they take
 * nodes one by one from ready, which holds nodes already in arrival order, and when ready runs
 * dry refill it by taking the whole of new_ and reversing it.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <norvu/llist.h>
#include <norvu/spinlock.h>

struct lwq_node {
	struct llist_node node;
};

struct lwq {
	spinlock_t lock;
	struct llist_node *ready;	/* in arrival order; taken one by one */
	struct llist_head new_;		/* pushed since the last refill, newest first */
};

static inline void lwq_init(struct lwq *q)
{
	spin_lock_init(&q->lock);
	q->ready = NULL;
	init_llist_head(&q->new_);
}

/*
 * Whether the queue is empty, without the lock.  While a consumer refills ready it holds a
 * non-NULL placeholder, so a queue with nodes in flight never reads as empty.
 */
static inline bool lwq_empty(struct lwq *q)
{
	return !READ_ONCE(q->ready) && llist_empty(&q->new_);
}

/* One node, the oldest, or NULL. */
struct llist_node *__lwq_dequeue(struct lwq *q);
/* The whole queue as a NULL-terminated chain, oldest first, or NULL. */
struct llist_node *lwq_dequeue_all(struct lwq *q);

/* The object embedding the oldest node as @member (a struct lwq_node), or NULL. */
#define lwq_dequeue(q, type, member) ({						\
	struct llist_node *_n = __lwq_dequeue(q);				\
	_n ? container_of(_n, type, member.node) : (type *)NULL; })
