/*
 * RCU forms of the nulls-terminated hash lists of <norvu/list_nulls.h>.
 *
 * A reader walks a bucket under rcu_read_lock() with hlist_nulls_for_each_entry_rcu(); when the
 * walk ends without a match, the cursor holds the end marker, and a marker whose value is not
 * the bucket's means the reader was carried onto another chain by a node that was freed and
 * reused meanwhile: it restarts the lookup.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/list_nulls.h>
#include <norvu/rcupdate.h>

#define hlist_nulls_first_rcu(head)						\
	(*((struct hlist_nulls_node __rcu **)&(head)->first))
#define hlist_nulls_next_rcu(node)						\
	(*((struct hlist_nulls_node __rcu **)&(node)->next))

/*
 * Unlink @n if it is on a list and leave it unhashed; its next link stays for readers standing
 * on it.
 */
static inline void hlist_nulls_del_init_rcu(struct hlist_nulls_node *n)
{
	if (!hlist_nulls_unhashed(n)) {
		__hlist_nulls_del(n);
		WRITE_ONCE(n->pprev, (struct hlist_nulls_node **)NULL);
	}
}

/* Unlink @n; its next link stays for readers, its pprev is poisoned. */
static inline void hlist_nulls_del_rcu(struct hlist_nulls_node *n)
{
	__hlist_nulls_del(n);
	WRITE_ONCE(n->pprev, (struct hlist_nulls_node **)LIST_POISON2);
}

static inline void hlist_nulls_add_head_rcu(struct hlist_nulls_node *n,
					    struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *first = h->first;

	n->next = first;
	WRITE_ONCE(n->pprev, &h->first);
	rcu_assign_pointer(hlist_nulls_first_rcu(h), n);
	if (!is_a_nulls(first))
		WRITE_ONCE(first->pprev, &n->next);
}

/* Link @n at the end of @h's chain, in front of the end marker. */
static inline void hlist_nulls_add_tail_rcu(struct hlist_nulls_node *n,
					    struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *i, *last = NULL;

	for (i = h->first; !is_a_nulls(i); i = i->next)
		last = i;

	if (last) {
		n->next = last->next;
		n->pprev = &last->next;
		rcu_assign_pointer(hlist_nulls_next_rcu(last), n);
	} else {
		hlist_nulls_add_head_rcu(n, h);
	}
}

/* Walk a bucket under RCU; on exit @pos holds the end marker (check get_nulls_value()). */
#define hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)		\
	for (({ barrier(); }),							\
	     pos = rcu_dereference_raw(hlist_nulls_first_rcu(head));		\
	     (!is_a_nulls(pos)) &&						\
		({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = rcu_dereference_raw(hlist_nulls_next_rcu(pos)))

/* The same for a walk whose body may remove @pos: the next link is read first. */
#define hlist_nulls_for_each_entry_safe(tpos, pos, head, member)		\
	for (({ barrier(); }),							\
	     pos = rcu_dereference_raw(hlist_nulls_first_rcu(head));		\
	     (!is_a_nulls(pos)) &&						\
		({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member);	\
		   pos = rcu_dereference_raw(hlist_nulls_next_rcu(pos)); 1; });)
