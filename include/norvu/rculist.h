/*
 * RCU forms of the list_head and hlist operations.
 *
 * Writers still serialise with a lock of their own; readers walk the list under
 * rcu_read_lock() at the same time, following only next links.  A writer fills in a new node's
 * own links first and makes it reachable last, with one release store (rcu_assign_pointer());
 * a removal unlinks the node but leaves its next link intact for a reader standing on it, and
 * poisons only prev (pprev).  A removed node may be freed or reused only after a grace period
 * (synchronize_rcu(), call_rcu(), kfree_rcu()).
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/list.h>
#include <norvu/rcupdate.h>

/* An empty list for a head that readers may already see. */
static inline void INIT_LIST_HEAD_RCU(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	WRITE_ONCE(list->prev, list);
}

/* The next link of @list as an RCU-protected pointer. */
#define list_next_rcu(list)	(*((struct list_head __rcu **)(&(list)->next)))

/* Insert @new between @prev and @next; the store into prev->next publishes it. */
static inline void __list_add_rcu(struct list_head *new_, struct list_head *prev,
				  struct list_head *next)
{
	new_->next = next;
	new_->prev = prev;
	rcu_assign_pointer(list_next_rcu(prev), new_);
	next->prev = new_;
}

static inline void list_add_rcu(struct list_head *new_, struct list_head *head)
{
	__list_add_rcu(new_, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *new_, struct list_head *head)
{
	__list_add_rcu(new_, head->prev, head);
}

/*
 * Unlink @entry.  Its next link stays valid for readers standing on it; free it only after a
 * grace period.
 */
static inline void list_del_rcu(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = (struct list_head *)LIST_POISON2;
}

/* @new takes @old's place for readers too; @old's prev is poisoned, its next stays. */
static inline void list_replace_rcu(struct list_head *old, struct list_head *new_)
{
	new_->next = old->next;
	new_->prev = old->prev;
	rcu_assign_pointer(list_next_rcu(new_->prev), new_);
	new_->next->prev = new_;
	old->prev = (struct list_head *)LIST_POISON2;
}

/*
 * Join the entries of @list between @prev and @next of a list that readers walk.  @list is
 * emptied first and @sync (usually synchronize_rcu) waits until no reader is still walking
 * @list's old entries back to @list's head, which would otherwise lead it astray once the
 * entries continue to @next.
 */
static inline void __list_splice_init_rcu(struct list_head *list, struct list_head *prev,
					  struct list_head *next, void (*sync)(void))
{
	struct list_head *first = list->next;
	struct list_head *last = list->prev;

	INIT_LIST_HEAD_RCU(list);
	sync();

	/* The spliced entries' own links first, then the publishing store. */
	last->next = next;
	rcu_assign_pointer(list_next_rcu(prev), first);
	first->prev = prev;
	next->prev = last;
}

/* list_splice_init() for lists that readers walk under RCU: @list's entries go after @head. */
static inline void list_splice_init_rcu(struct list_head *list, struct list_head *head,
					void (*sync)(void))
{
	if (!list_empty(list))
		__list_splice_init_rcu(list, head, head->next, sync);
}

/* The same, with @list's entries going before @head (at its tail). */
static inline void list_splice_tail_init_rcu(struct list_head *list, struct list_head *head,
					     void (*sync)(void))
{
	if (!list_empty(list))
		__list_splice_init_rcu(list, head->prev, head, sync);
}

/* The entry embedding the node @ptr, read under RCU. */
#define list_entry_rcu(ptr, type, member)					\
	container_of(rcu_dereference_raw(ptr), type, member)

/* The first entry, or NULL for an empty list; for readers under RCU. */
#define list_first_or_null_rcu(ptr, type, member) ({				\
	struct list_head *__head = (ptr);					\
	struct list_head *__next = READ_ONCE(__head->next);			\
	likely(__head != __next) ? list_entry_rcu(__next, type, member) : (type *)NULL; })

/* The entry after @ptr, or NULL at the end of the list at @head; for readers under RCU. */
#define list_next_or_null_rcu(head, ptr, type, member) ({			\
	struct list_head *__head = (head);					\
	struct list_head *__ptr = (ptr);					\
	struct list_head *__next = READ_ONCE(__ptr->next);			\
	likely(__next != __head) ? list_entry_rcu(__next, type, member) : (type *)NULL; })

/*
 * Walk a list under RCU (or with the writers' lock held).  The optional argument names the
 * lock condition that makes the walk legal outside a read-side section; it is not checked.
 */
#define list_for_each_entry_rcu(pos, head, member, cond...)			\
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);	\
	     &pos->member != (head);						\
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

/* Continue after the current @pos. */
#define list_for_each_entry_continue_rcu(pos, head, member)			\
	for (pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member);	\
	     &pos->member != (head);						\
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

/* Continue from the current @pos, including it. */
#define list_for_each_entry_from_rcu(pos, head, member)				\
	for (; &(pos)->member != (head);					\
	     pos = list_entry_rcu(pos->member.next, __typeof__(*(pos)), member))

/* ---------------------------------------------------------------------------------------- */
/* hlist */

#define hlist_first_rcu(head)	(*((struct hlist_node __rcu **)(&(head)->first)))
#define hlist_next_rcu(node)	(*((struct hlist_node __rcu **)(&(node)->next)))
#define hlist_pprev_rcu(node)	(*((struct hlist_node __rcu **)((node)->pprev)))

/* Unlink @n; its next link stays valid for readers, its pprev is poisoned. */
static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	WRITE_ONCE(n->pprev, (struct hlist_node **)LIST_POISON2);
}

/* Unlink @n if it is on a list and leave it unhashed; its next link stays for readers. */
static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		WRITE_ONCE(n->pprev, (struct hlist_node **)NULL);
	}
}

/* @new takes @old's place for readers too; @old's pprev is poisoned. */
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *new_)
{
	struct hlist_node *next = old->next;

	new_->next = next;
	WRITE_ONCE(new_->pprev, old->pprev);
	rcu_assign_pointer(*(struct hlist_node __rcu **)new_->pprev, new_);
	if (next)
		WRITE_ONCE(new_->next->pprev, &new_->next);
	WRITE_ONCE(old->pprev, (struct hlist_node **)LIST_POISON2);
}

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	WRITE_ONCE(n->pprev, &h->first);
	rcu_assign_pointer(hlist_first_rcu(h), n);
	if (first)
		WRITE_ONCE(first->pprev, &n->next);
}

/* Link @n behind @prev, which is on a list. */
static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	WRITE_ONCE(n->pprev, &prev->next);
	rcu_assign_pointer(hlist_next_rcu(prev), n);
	if (n->next)
		WRITE_ONCE(n->next->pprev, &n->next);
}

/* Link @n in front of @next, which is on a list. */
static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	WRITE_ONCE(n->pprev, next->pprev);
	n->next = next;
	rcu_assign_pointer(hlist_pprev_rcu(n), n);
	WRITE_ONCE(next->pprev, &n->next);
}

/* Link @n at the end of @h's chain (the walk to the end makes this O(length)). */
static inline void hlist_add_tail_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *i, *last = NULL;

	for (i = h->first; i; i = i->next)
		last = i;

	if (last)
		hlist_add_behind_rcu(n, last);
	else
		hlist_add_head_rcu(n, h);
}

#define hlist_for_each_entry_rcu(pos, head, member, cond...)			\
	for (pos = hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(head)),	\
				    __typeof__(*(pos)), member);		\
	     pos;								\
	     pos = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&(pos)->member)), \
				    __typeof__(*(pos)), member))

/* Continue after the current @pos. */
#define hlist_for_each_entry_continue_rcu(pos, member)				\
	for (pos = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&(pos)->member)), \
				    __typeof__(*(pos)), member);		\
	     pos;								\
	     pos = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&(pos)->member)), \
				    __typeof__(*(pos)), member))

/* Continue from the current @pos, including it. */
#define hlist_for_each_entry_from_rcu(pos, member)				\
	for (; pos;								\
	     pos = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&(pos)->member)), \
				    __typeof__(*(pos)), member))
