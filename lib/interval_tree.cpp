/*
 * The generic interval tree on struct interval_tree_node, and the span iterator that walks a
 * query range as alternating used spans and holes.
 */
#include <norvu/interval_tree.h>
#include <norvu/interval_tree_generic.h>

#define START(node)	((node)->start)
#define LAST(node)	((node)->last)

INTERVAL_TREE_DEFINE(struct interval_tree_node, rb, unsigned long, __subtree_last, START, LAST,
		     /* global */, interval_tree)

/*
 * Gather the run of nodes that starts at nodes[1]: every following overlap that begins inside
 * the run or right after it belongs to it.  nodes[0] becomes the node that ends the run, and
 * nodes[1] the first overlap after a gap, or NULL.
 */
static void interval_tree_span_iter_next_gap(struct interval_tree_span_iter *state)
{
	struct interval_tree_node *cur = state->nodes[1];

	state->nodes[0] = cur;
	do {
		if (cur->last > state->nodes[0]->last)
			state->nodes[0] = cur;
		cur = interval_tree_iter_next(cur, state->first_index, state->last_index);
	} while (cur && (state->nodes[0]->last >= cur->start ||
			 state->nodes[0]->last + 1 == cur->start));
	state->nodes[1] = cur;
}

/* The used span runs to the end of the run, clipped to the range (then nothing follows). */
static void interval_tree_span_iter_end_used(struct interval_tree_span_iter *iter)
{
	iter->last_used = iter->nodes[0]->last;
	if (iter->last_used >= iter->last_index) {
		iter->last_used = iter->last_index;
		iter->nodes[0] = NULL;
		iter->nodes[1] = NULL;
	}
}

void interval_tree_span_iter_first(struct interval_tree_span_iter *iter,
				   struct rb_root_cached *itree, unsigned long first_index,
				   unsigned long last_index)
{
	iter->first_index = first_index;
	iter->last_index = last_index;
	iter->nodes[0] = NULL;
	iter->nodes[1] = interval_tree_iter_first(itree, first_index, last_index);
	if (!iter->nodes[1]) {
		/* Nothing overlaps: the whole range is one hole. */
		iter->start_hole = first_index;
		iter->last_hole = last_index;
		iter->is_hole = 1;
		return;
	}
	if (iter->nodes[1]->start > first_index) {
		/* A leading hole up to the first overlap. */
		iter->start_hole = first_index;
		iter->last_hole = iter->nodes[1]->start - 1;
		iter->is_hole = 1;
		interval_tree_span_iter_next_gap(iter);
		return;
	}

	/* Starting in a used span. */
	iter->is_hole = 0;
	iter->start_used = first_index;
	interval_tree_span_iter_next_gap(iter);
	interval_tree_span_iter_end_used(iter);
}

void interval_tree_span_iter_next(struct interval_tree_span_iter *iter)
{
	if (!iter->nodes[0] && !iter->nodes[1]) {
		iter->is_hole = -1;
		return;
	}

	if (iter->is_hole) {
		/* After a hole comes the run gathered by the last gap search. */
		iter->start_used = iter->last_hole + 1;
		iter->is_hole = 0;
		interval_tree_span_iter_end_used(iter);
		return;
	}

	if (!iter->nodes[1]) {
		/* The last run ended before last_index: a trailing hole. */
		iter->start_hole = iter->nodes[0]->last + 1;
		iter->last_hole = iter->last_index;
		iter->nodes[0] = NULL;
		iter->is_hole = 1;
		return;
	}

	/* An interior hole up to the next run. */
	iter->start_hole = iter->nodes[0]->last + 1;
	iter->last_hole = iter->nodes[1]->start - 1;
	iter->is_hole = 1;
	interval_tree_span_iter_next_gap(iter);
}

void interval_tree_span_iter_advance(struct interval_tree_span_iter *iter,
				     struct rb_root_cached *itree, unsigned long new_index)
{
	if (iter->is_hole == -1)
		return;

	iter->first_index = new_index;
	if (new_index > iter->last_index) {
		iter->is_hole = -1;
		return;
	}

	/* Still inside the current span: it now starts at new_index. */
	if (iter->start_hole <= new_index && new_index <= iter->last_hole) {
		iter->start_hole = new_index;
		return;
	}
	if (new_index == iter->last_hole + 1)
		interval_tree_span_iter_next(iter);
	else
		interval_tree_span_iter_first(iter, itree, new_index, iter->last_index);
}
