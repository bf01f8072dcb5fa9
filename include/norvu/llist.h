/*
 * Lock-less singly linked lists: a stack whose head is one pointer.
 *
 * Any number of contexts, interrupts and NMIs included, may push with llist_add() or
 * llist_add_batch() and take the whole list with llist_del_all() at the same time, without a
 * lock.  llist_del_first() and llist_del_first_this() need a single consumer (or a lock among
 * consumers): between reading the first node and swapping it out they read its next link,
 * which another consumer could change by taking the node and pushing it again (ABA).
 *
 * llist_del_all() returns the nodes newest first; llist_reverse_order() turns that into
 * arrival order.  The __ forms do the same without atomic instructions, for a list that only
 * one context touches.
 */
#pragma once

#include <norvu/atomic.h>
#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <norvu/types.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

static_assert(sizeof(struct llist_node) == 8 && sizeof(struct llist_head) == 8);

#define LLIST_HEAD_INIT(name)	{ NULL }
#define LLIST_HEAD(name)	struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list)
{
	list->first = NULL;
}

#define llist_entry(ptr, type, member)	container_of(ptr, type, member)

/*
 * Walks over a chain taken off a list (llist_del_all(), llist_reverse_order() ...), not over a
 * live list: other contexts may be pushing onto that.  The safe forms read the next link
 * first, so the body may free or re-add the current node.
 */
#define llist_for_each(pos, node)						\
	for ((pos) = (node); pos; (pos) = (pos)->next)

#define llist_for_each_safe(pos, n, node)					\
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))

/* An entry cursor from a node, without container_of() arithmetic on NULL. */
#define __llist_entry_or_null(ptr, type, member) ({				\
	struct llist_node *__lptr = (ptr);					\
	__lptr ? llist_entry(__lptr, type, member) : (type *)NULL; })

#define llist_for_each_entry(pos, node, member)					\
	for ((pos) = __llist_entry_or_null((node), __typeof__(*(pos)), member);	\
	     pos;								\
	     (pos) = __llist_entry_or_null((pos)->member.next, __typeof__(*(pos)), member))

#define llist_for_each_entry_safe(pos, n, node, member)				\
	for (pos = __llist_entry_or_null((node), __typeof__(*pos), member);	\
	     pos &&								\
	     (n = __llist_entry_or_null(pos->member.next, __typeof__(*n), member), true); \
	     pos = n)

/* Read once: the answer may be stale as soon as it is given. */
static inline bool llist_empty(const struct llist_head *head)
{
	return READ_ONCE(head->first) == NULL;
}

static inline struct llist_node *llist_next(struct llist_node *node)
{
	return READ_ONCE(node->next);
}

/*
 * Push the chain @new_first..@new_last (already linked) onto @head.  Returns true if the list
 * was empty before.
 */
static inline bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
				   struct llist_head *head)
{
	struct llist_node *first = READ_ONCE(head->first);

	do {
		new_last->next = first;
	} while (!try_cmpxchg(&head->first, &first, new_first));

	return !first;
}

static inline bool __llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
				     struct llist_head *head)
{
	new_last->next = head->first;
	head->first = new_first;
	return new_last->next == NULL;
}

/* Push one node; returns true if the list was empty before. */
static inline bool llist_add(struct llist_node *new_, struct llist_head *head)
{
	return llist_add_batch(new_, new_, head);
}

static inline bool __llist_add(struct llist_node *new_, struct llist_head *head)
{
	return __llist_add_batch(new_, new_, head);
}

/* Take the whole list, newest first; NULL if it was empty. */
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return xchg(&head->first, (struct llist_node *)NULL);
}

static inline struct llist_node *__llist_del_all(struct llist_head *head)
{
	struct llist_node *first = head->first;

	head->first = NULL;
	return first;
}

/* Pop the newest node, or NULL.  Single consumer only. */
struct llist_node *llist_del_first(struct llist_head *head);
/* Pop @this only if it is the newest node.  Single consumer only. */
bool llist_del_first_this(struct llist_head *head, struct llist_node *this_);
/* Reverse a detached chain; returns its former last node (NULL for NULL). */
struct llist_node *llist_reverse_order(struct llist_node *head);
