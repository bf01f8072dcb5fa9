/*
 * Priority-sorted lists: insertion by a two-ended scan of the ring of distinct priorities,
 * removal that hands a group's ring place to the next node of the group, and requeueing
 * behind the rest of a group.
 */
#include <norvu/bug.h>
#include <norvu/plist.h>

static inline struct plist_node *plist_ring_next(struct plist_node *node)
{
	return list_entry(node->prio_list.next, struct plist_node, prio_list);
}

static inline struct plist_node *plist_ring_prev(struct plist_node *node)
{
	return list_entry(node->prio_list.prev, struct plist_node, prio_list);
}

void plist_add(struct plist_node *node, struct plist_head *head)
{
	struct plist_node *first, *iter, *prev = NULL, *last, *reverse_iter;
	struct list_head *node_next = &head->node_list;
	bool queued = WARN_ON(!plist_node_empty(node));

	queued |= WARN_ON(!list_empty(&node->prio_list));
	/* A node still on a list would be linked twice: refuse it. */
	if (queued)
		return;

	if (plist_head_empty(head))
		goto ins_node;

	first = iter = plist_first(head);
	last = reverse_iter = plist_ring_prev(first);

	/*
	 * iter walks the ring up from the lowest prio, reverse_iter down from the highest: a node
	 * for either end of the range is placed after one step.
	 */
	do {
		if (node->prio < iter->prio) {
			node_next = &iter->node_list;
			break;
		} else if (node->prio >= reverse_iter->prio) {
			prev = reverse_iter;
			iter = plist_ring_next(reverse_iter);
			if (likely(reverse_iter != last))
				node_next = &iter->node_list;
			break;
		}

		prev = iter;
		iter = plist_ring_next(iter);
		reverse_iter = plist_ring_prev(reverse_iter);
	} while (iter != first);

	/* A new prio starts a group of its own on the ring. */
	if (!prev || prev->prio != node->prio)
		list_add_tail(&node->prio_list, &iter->prio_list);
ins_node:
	list_add_tail(&node->node_list, node_next);
}

void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		if (node->node_list.next != &head->node_list) {
			struct plist_node *next;

			next = list_entry(node->node_list.next, struct plist_node, node_list);

			/* The next node of the same prio takes over the group's ring place. */
			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}

	list_del_init(&node->node_list);
}

void plist_requeue(struct plist_node *node, struct plist_head *head)
{
	struct plist_node *iter;
	struct list_head *node_next = &head->node_list;

	BUG_ON(plist_head_empty(head));
	BUG_ON(plist_node_empty(node));

	if (node == plist_last(head))
		return;

	iter = plist_next(node);

	if (node->prio != iter->prio)
		return;

	plist_del(node, head);

	/*
	 * If node led its group, iter now does, and the group ends where the next group on the
	 * ring begins; the ring wraps round after the highest group, which ends at the head.
	 */
	if (!list_empty(&iter->prio_list)) {
		struct plist_node *next_group = plist_ring_next(iter);

		if (next_group->prio > iter->prio)
			node_next = &next_group->node_list;
		goto queue;
	}

	plist_for_each_continue(iter, head) {
		if (node->prio != iter->prio) {
			node_next = &iter->node_list;
			break;
		}
	}
queue:
	list_add_tail(&node->node_list, node_next);
}
