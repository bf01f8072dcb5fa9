/*
 * Consumers of the light-weight queue: one node at a time, or everything at once.
 */
#include <norvu/lwq.h>

/* A non-NULL value that marks ready as busy while a consumer refills it. */
#define LWQ_REFILLING	((struct llist_node *)1)

struct llist_node *__lwq_dequeue(struct lwq *q)
{
	struct llist_node *this_;

	if (lwq_empty(q))
		return NULL;

	spin_lock(&q->lock);
	this_ = q->ready;
	if (!this_ && !llist_empty(&q->new_)) {
		/* Keep the queue reading as non-empty while new_ is taken and reversed. */
		smp_store_release(&q->ready, LWQ_REFILLING);
		this_ = llist_reverse_order(llist_del_all(&q->new_));
		if (!this_)
			WRITE_ONCE(q->ready, (struct llist_node *)NULL);
	}
	if (this_)
		WRITE_ONCE(q->ready, llist_next(this_));
	spin_unlock(&q->lock);
	return this_;
}

struct llist_node *lwq_dequeue_all(struct lwq *q)
{
	struct llist_node *r, *t, **ep;

	if (lwq_empty(q))
		return NULL;

	spin_lock(&q->lock);
	r = q->ready;
	WRITE_ONCE(q->ready, (struct llist_node *)NULL);
	t = llist_del_all(&q->new_);
	spin_unlock(&q->lock);

	/* Append the nodes taken from new_, in arrival order, behind those of ready. */
	ep = &r;
	while (*ep)
		ep = &(*ep)->next;
	*ep = llist_reverse_order(t);
	return r;
}
