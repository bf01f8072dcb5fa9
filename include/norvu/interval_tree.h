/*
 * The generic interval tree: closed intervals [start, last] of unsigned long indexes in an
 * augmented red-black tree (see interval_tree_generic.h for the walks), and the span iterator,
 * which reports a query range as alternating used spans (covered by the union of the stored
 * intervals, adjacent ones merged) and holes (covered by none).
 *
 * No lock of its own: the users serialise writers; searches may run alongside other searches.
 */
#pragma once

#include <norvu/rbtree.h>
#include <norvu/types.h>

struct interval_tree_node {
	struct rb_node rb;
	unsigned long start;		/* first index of the interval */
	unsigned long last;		/* last index of the interval, inclusive */
	unsigned long __subtree_last;	/* the largest last of this node and all below it */
};

void interval_tree_insert(struct interval_tree_node *node, struct rb_root_cached *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_root_cached *root);

/* The overlapping node with the smallest start, or NULL. */
struct interval_tree_node *interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long start, unsigned long last);

/* The next overlapping node in start order after @node, or NULL. */
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
						   unsigned long start, unsigned long last);

/*
 * The span iterator.  A walk over [first_index, last_index]:
 *
 *	for (interval_tree_span_iter_first(&span, root, first, last);
 *	     !interval_tree_span_done(&span); interval_tree_span_iter_next(&span))
 *		... span.is_hole ? [start_hole, last_hole] : [start_used, last_used] ...
 */
struct interval_tree_span_iter {
	/*
	 * [0]: the node that ends the current used run (the largest last in it);
	 * [1]: the first node after the current run, or NULL.
	 */
	struct interval_tree_node *nodes[2];
	unsigned long first_index;	/* the query range; first_index moves on advance */
	unsigned long last_index;
	union {				/* first index of the current span */
		unsigned long start_hole;
		unsigned long start_used;
	};
	union {				/* last index of the current span */
		unsigned long last_hole;
		unsigned long last_used;
	};
	int is_hole;			/* 1: a hole; 0: used; -1: the iteration is done */
};

void interval_tree_span_iter_first(struct interval_tree_span_iter *iter,
				   struct rb_root_cached *itree, unsigned long first_index,
				   unsigned long last_index);
void interval_tree_span_iter_next(struct interval_tree_span_iter *iter);

/*
 * Move the iteration on to @new_index (at or after the current span's start): the span that
 * holds it now starts there; past last_index the iteration ends.
 */
void interval_tree_span_iter_advance(struct interval_tree_span_iter *iter,
				     struct rb_root_cached *itree, unsigned long new_index);

static inline bool interval_tree_span_done(const struct interval_tree_span_iter *iter)
{
	return iter->is_hole == -1;
}

#define interval_tree_for_each_span(span, itree, first_index, last_index)		\
	for (interval_tree_span_iter_first(span, itree, first_index, last_index);	\
	     !interval_tree_span_done(span); interval_tree_span_iter_next(span))
