/*
 * Priority-sorted lists.  Every node is on node_list, in ascending prio (a smaller value is
 * served first) and, within one prio, in insertion order.  The first node of each distinct prio
 * is also on prio_list, a ring of the groups in ascending prio, so an insertion looks at most at
 * the distinct priorities (from both ends at once) and the first node is read in constant time:
 *
 *	node_list:  head - 1a - 1b - 3a - 5a - 5b - 5c - head
 *	prio_list:         1a ------ 3a - 5a  (ring, no head)
 *
 * In every node that does not lead its group, and in a node on no list, prio_list is empty.
 * No lock of its own: the users serialise.
 */
#pragma once

#include <norvu/kernel.h>
#include <norvu/list.h>

struct plist_head {
	struct list_head node_list;
};

struct plist_node {
	int prio;
	struct list_head prio_list;
	struct list_head node_list;
};

#define PLIST_HEAD_INIT(head)						\
{									\
	.node_list = LIST_HEAD_INIT((head).node_list)			\
}

#define PLIST_HEAD(head)	struct plist_head head = PLIST_HEAD_INIT(head)

#define PLIST_NODE_INIT(node, __prio)					\
{									\
	.prio = (__prio),						\
	.prio_list = LIST_HEAD_INIT((node).prio_list),			\
	.node_list = LIST_HEAD_INIT((node).node_list),			\
}

static inline void plist_head_init(struct plist_head *head)
{
	INIT_LIST_HEAD(&head->node_list);
}

static inline void plist_node_init(struct plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

/* Insert @node behind every node of its prio.  @node must be on no list. */
void plist_add(struct plist_node *node, struct plist_head *head);

/* Remove @node; it is on no list afterwards. */
void plist_del(struct plist_node *node, struct plist_head *head);

/* Move @node (on @head) behind every other node of its prio. */
void plist_requeue(struct plist_node *node, struct plist_head *head);

#define plist_for_each(pos, head)	list_for_each_entry(pos, &(head)->node_list, node_list)

/* Continue from the node after @pos. */
#define plist_for_each_continue(pos, head)					\
	list_for_each_entry_continue(pos, &(head)->node_list, node_list)

/* Safe against removal of @pos; @n is the cursor kept ahead. */
#define plist_for_each_safe(pos, n, head)					\
	list_for_each_entry_safe(pos, n, &(head)->node_list, node_list)

#define plist_for_each_entry(pos, head, mem)					\
	list_for_each_entry(pos, &(head)->node_list, mem.node_list)

#define plist_for_each_entry_continue(pos, head, m)				\
	list_for_each_entry_continue(pos, &(head)->node_list, m.node_list)

#define plist_for_each_entry_safe(pos, n, head, m)				\
	list_for_each_entry_safe(pos, n, &(head)->node_list, m.node_list)

static inline int plist_head_empty(const struct plist_head *head)
{
	return list_empty(&head->node_list);
}

static inline int plist_node_empty(const struct plist_node *node)
{
	return list_empty(&node->node_list);
}

/* The first and last node of a non-empty list. */
static inline struct plist_node *plist_first(const struct plist_head *head)
{
	return list_entry(head->node_list.next, struct plist_node, node_list);
}

static inline struct plist_node *plist_last(const struct plist_head *head)
{
	return list_entry(head->node_list.prev, struct plist_node, node_list);
}

#define plist_next(pos)		list_next_entry(pos, node_list)
#define plist_prev(pos)		list_prev_entry(pos, node_list)

/* The structure embedding the first or last node of a non-empty list. */
#define plist_first_entry(head, type, member)	\
	container_of(plist_first(head), type, member)
#define plist_last_entry(head, type, member)	\
	container_of(plist_last(head), type, member)
