/*
 * Timer queues: a cached red-black tree of timerqueue_nodes ordered by expiry, equal expiries
 * in the order they were added.
 */
#include <norvu/bug.h>
#include <norvu/timerqueue.h>

static inline bool __timerqueue_less(struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(a, struct timerqueue_node, node)->expires <
	       rb_entry(b, const struct timerqueue_node, node)->expires;
}

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	/* A node that is already queued would be linked twice: refuse it. */
	if (WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node)))
		return false;

	return rb_add_cached(&node->node, &head->rb_root, __timerqueue_less) != NULL;
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	/* A cleared node is on no tree: there is nothing to unlink. */
	if (!WARN_ON_ONCE(RB_EMPTY_NODE(&node->node))) {
		rb_erase_cached(&node->node, &head->rb_root);
		RB_CLEAR_NODE(&node->node);
	}

	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	struct rb_node *next;

	if (!node)
		return NULL;
	next = rb_next(&node->node);
	if (!next)
		return NULL;
	return rb_entry(next, struct timerqueue_node, node);
}
