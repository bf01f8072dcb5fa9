/*
 * Timer queues: nodes ordered by a signed 64-bit expiry time in a cached red-black tree, so the
 * node that expires first is read in constant time and insertion and removal take logarithmic
 * time.  Nodes of equal expiry keep their order of insertion.
 *
 * A node that is not queued is cleared (RB_CLEAR_NODE); timerqueue_init() clears it and
 * timerqueue_del() leaves it so.  No lock of its own: the timer bases serialise.
 */
#pragma once

#include <norvu/rbtree.h>
#include <norvu/types.h>

/* Nanoseconds, signed. */
typedef s64 ktime_t;

struct timerqueue_node {
	struct rb_node node;
	ktime_t expires;
};

struct timerqueue_head {
	struct rb_root_cached rb_root;	/* rb_leftmost: the node that expires first */
};

/* Queue @node; true if it became the first to expire. */
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);

/* Unqueue @node and clear it; true if the queue still holds nodes. */
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);

/* The node that expires next after @node, or NULL (also for a NULL @node). */
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);

/* The node that expires first, or NULL for an empty queue. */
static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
	struct rb_node *leftmost = rb_first_cached(&head->rb_root);

	return leftmost ? rb_entry(leftmost, struct timerqueue_node, node) : NULL;
}

static inline void timerqueue_init(struct timerqueue_node *node)
{
	RB_CLEAR_NODE(&node->node);
}

static inline bool timerqueue_node_queued(struct timerqueue_node *node)
{
	return !RB_EMPTY_NODE(&node->node);
}

static inline void timerqueue_init_head(struct timerqueue_head *head)
{
	head->rb_root = RB_ROOT_CACHED;
}

static inline ktime_t timerqueue_node_expires(const struct timerqueue_node *node)
{
	return node->expires;
}
