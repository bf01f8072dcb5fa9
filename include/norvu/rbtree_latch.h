/*
 * Latched red-black trees: two copies of one tree, so that readers can search without any lock
 * (also from NMI context) while a writer changes it.
 *
 * Every object embeds a latch_tree_node, which holds one rb_node per copy.  A writer changes the
 * copies one after the other, advancing the sequence count before each: while copy 0 changes
 * the count is odd and readers search copy 1, and the other way round.  A reader that sees the
 * count change during its search repeats it, so it finds either the old or the new set of
 * nodes, never a half-linked copy.
 *
 * Writers serialise among themselves.  A removed node may be freed or reused only after every
 * reader that could still hold it is gone (an RCU grace period).
 */
#pragma once

#include <norvu/barrier.h>
#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <norvu/rbtree.h>
#include <norvu/rcupdate.h>

struct latch_tree_node {
	struct rb_node node[2];
};

struct latch_tree_root {
	unsigned int seq;	/* latch sequence count: its low bit selects the copy to read */
	struct rb_root tree[2];
};

/*
 * The user's order:
 *   less(a, b): a sorts before b (a node equal to existing ones goes after them);
 *   comp(key, b): negative when key sorts before b, positive after, 0 when b matches.
 */
struct latch_tree_ops {
	bool (*less)(struct latch_tree_node *a, struct latch_tree_node *b);
	int (*comp)(void *key, struct latch_tree_node *b);
};

static __always_inline struct latch_tree_node *__lt_from_rb(struct rb_node *node, int idx)
{
	/* node is &ltn->node[idx], so node - idx is the start of the array ltn->node. */
	return container_of((struct rb_node (*)[2])(node - idx), struct latch_tree_node, node);
}

static __always_inline void
__lt_insert(struct latch_tree_node *ltn, struct latch_tree_root *ltr, int idx,
	    bool (*less)(struct latch_tree_node *a, struct latch_tree_node *b))
{
	struct rb_root *root = &ltr->tree[idx];
	struct rb_node **link = &root->rb_node;
	struct rb_node *node = &ltn->node[idx];
	struct rb_node *parent = NULL;

	while (*link) {
		parent = *link;
		if (less(ltn, __lt_from_rb(parent, idx)))
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}

	rb_link_node_rcu(node, parent, link);
	rb_insert_color(node, root);
}

static __always_inline void __lt_erase(struct latch_tree_node *ltn, struct latch_tree_root *ltr,
				       int idx)
{
	rb_erase(&ltn->node[idx], &ltr->tree[idx]);
}

static __always_inline struct latch_tree_node *
__lt_find(void *key, struct latch_tree_root *ltr, int idx,
	  int (*comp)(void *key, struct latch_tree_node *node))
{
	struct rb_node *node = rcu_dereference_raw(ltr->tree[idx].rb_node);

	while (node) {
		struct latch_tree_node *ltn = __lt_from_rb(node, idx);
		int c = comp(key, ltn);

		if (c < 0)
			node = rcu_dereference_raw(node->rb_left);
		else if (c > 0)
			node = rcu_dereference_raw(node->rb_right);
		else
			return ltn;
	}

	return NULL;
}

/* Advance the count: readers switch to the other copy before this one changes. */
static __always_inline void __latch_tree_advance(struct latch_tree_root *root)
{
	smp_wmb();	/* the previous copy's changes before the switch back to it */
	WRITE_ONCE(root->seq, root->seq + 1);
	smp_wmb();	/* the switch away before the changes to this copy */
}

/* Insert @node with the order of @ops.  Writers serialise among themselves. */
static __always_inline void latch_tree_insert(struct latch_tree_node *node,
					      struct latch_tree_root *root,
					      const struct latch_tree_ops *ops)
{
	__latch_tree_advance(root);
	__lt_insert(node, root, 0, ops->less);
	__latch_tree_advance(root);
	__lt_insert(node, root, 1, ops->less);
}

/* Remove @node; free it only after a grace period. */
static __always_inline void latch_tree_erase(struct latch_tree_node *node,
					     struct latch_tree_root *root,
					     const struct latch_tree_ops *ops)
{
	__latch_tree_advance(root);
	__lt_erase(node, root, 0);
	__latch_tree_advance(root);
	__lt_erase(node, root, 1);
}

/*
 * Find the node that matches @key, or NULL.  Any context may call this at any time; the caller
 * keeps the result valid (an RCU read-side section, for example).
 */
static __always_inline struct latch_tree_node *latch_tree_find(void *key,
							       struct latch_tree_root *root,
							       const struct latch_tree_ops *ops)
{
	struct latch_tree_node *node;
	unsigned int seq;

	do {
		seq = READ_ONCE(root->seq);
		smp_rmb();
		node = __lt_find(key, root, seq & 1, ops->comp);
		smp_rmb();
	} while (unlikely(READ_ONCE(root->seq) != seq));

	return node;
}
