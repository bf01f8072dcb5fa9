/*
 * RCU forms of the bit-locked hash lists of <norvu/list_bl.h>: writers hold the bit lock,
 * readers walk the chain under rcu_read_lock().
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/list_bl.h>
#include <norvu/rcupdate.h>

/* Publish @n as the first node, keeping the lock bit set: the caller holds the lock. */
static inline void hlist_bl_set_first_rcu(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
	rcu_assign_pointer(h->first, (struct hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK));
}

/* The first node, read under RCU: the head word without the lock bit. */
static inline struct hlist_bl_node *hlist_bl_first_rcu(struct hlist_bl_head *h)
{
	return (struct hlist_bl_node *)((unsigned long)rcu_dereference_raw(h->first) &
					~LIST_BL_LOCKMASK);
}

/* Unlink @n; its next link stays valid for readers, its pprev is poisoned. */
static inline void hlist_bl_del_rcu(struct hlist_bl_node *n)
{
	__hlist_bl_del(n);
	n->pprev = (struct hlist_bl_node **)LIST_POISON2;
}

/* Link @n at the head with the lock held: its own links first, then the publishing store. */
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
	struct hlist_bl_node *first = hlist_bl_first(h);

	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	hlist_bl_set_first_rcu(h, n);
}

#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)			\
	for (pos = hlist_bl_first_rcu(head);					\
	     pos &&								\
		({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = rcu_dereference_raw(pos->next))
