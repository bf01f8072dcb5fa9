/*
 * Interval trees over any node type: an augmented red-black tree of closed intervals
 * [start, last], ordered by start, in which every node also keeps the largest last of its
 * subtree.  A search skips every subtree that ends before the query begins, so finding all
 * intervals that overlap a query costs O(log n) per result.  Intervals may overlap and repeat.
 *
 * The walks are written once, in interval_tree_walks<>, over a small description of the node
 * type; INTERVAL_TREE_DEFINE() describes one node type and gives the tree its named functions:
 *
 *   INTERVAL_TREE_DEFINE(ITSTRUCT, ITRB, ITTYPE, ITSUBTREE, ITSTART, ITLAST, ITSTATIC, ITPREFIX)
 *
 *   ITSTRUCT   the node structure              ITRB       its rb_node member (may be nested)
 *   ITTYPE     the index type                  ITSUBTREE  its member holding the subtree's last
 *   ITSTART    start(node): first index        ITLAST     last(node): last index, inclusive
 *   ITSTATIC   "static" or empty               ITPREFIX   the name of the tree's functions
 *
 * It defines ITPREFIX_insert(node, root), ITPREFIX_remove(node, root),
 * ITPREFIX_iter_first(root, start, last), ITPREFIX_iter_next(node, start, last), and the
 * augmentation callbacks ITPREFIX_augment (ITPREFIX_augment_propagate, _copy, _rotate and
 * _compute_max).  The root is an rb_root_cached whose leftmost node has the smallest start.
 *
 * Two intervals overlap when each starts no later than the other ends.  The tree has no lock:
 * its users serialise writers; searches may run alongside other searches.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/rbtree.h>
#include <norvu/rbtree_augmented.h>

/*
 * IT describes the node type: node_type, index_type, and the static functions rb(node),
 * entry(rb), subtree_last(node) (a reference), start(node) and last(node).
 */
template <typename IT>
struct interval_tree_walks {
	using node_t = typename IT::node_type;
	using index_t = typename IT::index_type;

	/*
	 * Insert by start (an equal start goes after the existing ones), raising the subtree
	 * maximum of every node passed on the way down.
	 */
	static __always_inline void insert(node_t *node, struct rb_root_cached *root,
					   const struct rb_augment_callbacks *augment)
	{
		struct rb_node **link = &root->rb_root.rb_node, *parent_rb = NULL;
		index_t start = IT::start(node), last = IT::last(node);
		bool leftmost = true;

		while (*link) {
			node_t *parent;

			parent_rb = *link;
			parent = IT::entry(parent_rb);
			if (IT::subtree_last(parent) < last)
				IT::subtree_last(parent) = last;
			if (start < IT::start(parent)) {
				link = &parent_rb->rb_left;
			} else {
				link = &parent_rb->rb_right;
				leftmost = false;
			}
		}

		IT::subtree_last(node) = last;
		rb_link_node(IT::rb(node), parent_rb, link);
		rb_insert_augmented_cached(IT::rb(node), root, leftmost, augment);
	}

	static __always_inline void remove(node_t *node, struct rb_root_cached *root,
					   const struct rb_augment_callbacks *augment)
	{
		rb_erase_augmented_cached(IT::rb(node), root, augment);
	}

	/*
	 * The leftmost node of @node's subtree that overlaps [start, last], given that something
	 * in the subtree ends at or after start (start <= subtree_last(node)).
	 */
	static node_t *subtree_search(node_t *node, index_t start, index_t last)
	{
		for (;;) {
			struct rb_node *rb = IT::rb(node);

			if (rb->rb_left) {
				node_t *left = IT::entry(rb->rb_left);

				/*
				 * Something on the left ends late enough: the leftmost overlap,
				 * if any, is there, since every node on the left starts no
				 * later than this one.
				 */
				if (start <= IT::subtree_last(left)) {
					node = left;
					continue;
				}
			}
			if (IT::start(node) > last)
				return NULL;	/* this and everything right of it start too late */
			if (start <= IT::last(node))
				return node;
			if (!rb->rb_right)
				return NULL;
			node = IT::entry(rb->rb_right);
			if (start > IT::subtree_last(node))
				return NULL;
		}
	}

	static node_t *iter_first(struct rb_root_cached *root, index_t start, index_t last)
	{
		node_t *node, *leftmost;

		if (!root->rb_root.rb_node)
			return NULL;

		/* Nothing ends late enough, or nothing starts early enough: no walk needed. */
		node = IT::entry(root->rb_root.rb_node);
		if (IT::subtree_last(node) < start)
			return NULL;
		leftmost = IT::entry(root->rb_leftmost);
		if (IT::start(leftmost) > last)
			return NULL;

		return subtree_search(node, start, last);
	}

	static node_t *iter_next(node_t *node, index_t start, index_t last)
	{
		struct rb_node *rb = IT::rb(node)->rb_right, *prev;

		for (;;) {
			/* Overlaps in the right subtree come first in start order. */
			if (rb) {
				node_t *right = IT::entry(rb);

				if (start <= IT::subtree_last(right))
					return subtree_search(right, start, last);
			}

			/* Climb to the first ancestor that is reached from its left. */
			do {
				rb = rb_parent(IT::rb(node));
				if (!rb)
					return NULL;
				prev = IT::rb(node);
				node = IT::entry(rb);
				rb = IT::rb(node)->rb_right;
			} while (prev == rb);

			if (IT::start(node) > last)
				return NULL;
			if (start <= IT::last(node))
				return node;
		}
	}
};

#define INTERVAL_TREE_DEFINE(ITSTRUCT, ITRB, ITTYPE, ITSUBTREE, ITSTART, ITLAST,	\
			     ITSTATIC, ITPREFIX)					\
										\
struct ITPREFIX ## _layout {							\
	using node_type = ITSTRUCT;						\
	using index_type = ITTYPE;						\
	static struct rb_node *rb(ITSTRUCT *node) { return &node->ITRB; }	\
	static ITSTRUCT *entry(struct rb_node *rb)				\
	{									\
		return rb_entry(rb, ITSTRUCT, ITRB);				\
	}									\
	static ITTYPE &subtree_last(ITSTRUCT *node) { return node->ITSUBTREE; }	\
	static ITTYPE start(ITSTRUCT *node) { return ITSTART(node); }		\
	static ITTYPE last(ITSTRUCT *node) { return ITLAST(node); }		\
};										\
										\
RB_DECLARE_CALLBACKS_MAX(static, ITPREFIX ## _augment, ITSTRUCT, ITRB, ITTYPE,	\
			 ITSUBTREE, ITLAST)					\
										\
ITSTATIC __maybe_unused void							\
ITPREFIX ## _insert(ITSTRUCT *node, struct rb_root_cached *root)			\
{										\
	interval_tree_walks<ITPREFIX ## _layout>::insert(node, root,		\
							 &ITPREFIX ## _augment); \
}										\
										\
ITSTATIC __maybe_unused void							\
ITPREFIX ## _remove(ITSTRUCT *node, struct rb_root_cached *root)			\
{										\
	interval_tree_walks<ITPREFIX ## _layout>::remove(node, root,		\
							 &ITPREFIX ## _augment); \
}										\
										\
ITSTATIC __maybe_unused ITSTRUCT *							\
ITPREFIX ## _iter_first(struct rb_root_cached *root, ITTYPE start, ITTYPE last)	\
{										\
	return interval_tree_walks<ITPREFIX ## _layout>::iter_first(root, start, last); \
}										\
										\
ITSTATIC __maybe_unused ITSTRUCT *							\
ITPREFIX ## _iter_next(ITSTRUCT *node, ITTYPE start, ITTYPE last)			\
{										\
	return interval_tree_walks<ITPREFIX ## _layout>::iter_next(node, start, last); \
}
