/*
 * Hash lists whose chains end in a "nulls" marker instead of NULL.
 *
 * A marker is an odd word, (value << 1) | 1, never a node address.  A bucket head starts as the
 * marker of a value its user picks (usually the bucket index).  A reader under RCU walking a
 * chain whose objects may be freed and reused at once for another chain (a cache whose memory
 * is reused without a grace period) checks, when it reaches the end, that the marker's value is
 * its own bucket's; if not, it was carried onto another chain and restarts its lookup.
 *
 * Every test of a chain link for "end" tests bit 0, so no back-pointer is ever written into a
 * marker.  The RCU forms are in <norvu/rculist_nulls.h>.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <norvu/poison.h>
#include <norvu/types.h>

struct hlist_nulls_node {
	struct hlist_nulls_node *next, **pprev;
};

struct hlist_nulls_head {
	struct hlist_nulls_node *first;
};

static_assert(sizeof(struct hlist_nulls_node) == 16 && sizeof(struct hlist_nulls_head) == 8);

#define NULLS_MARKER(value)	(1UL | (((unsigned long)(value)) << 1))
#define INIT_HLIST_NULLS_HEAD(ptr, nulls)					\
	((ptr)->first = (struct hlist_nulls_node *)NULLS_MARKER(nulls))

#define hlist_nulls_entry(ptr, type, member)	container_of(ptr, type, member)

/* hlist_nulls_entry(), or NULL when @ptr is a marker. */
#define hlist_nulls_entry_safe(ptr, type, member) ({				\
	struct hlist_nulls_node *____ptr = (ptr);				\
	!is_a_nulls(____ptr) ? hlist_nulls_entry(____ptr, type, member) : (type *)NULL; })

/* Whether @ptr is an end marker. */
static inline int is_a_nulls(const struct hlist_nulls_node *ptr)
{
	return ((unsigned long)ptr & 1);
}

/* The value carried by the end marker @ptr. */
static inline unsigned long get_nulls_value(const struct hlist_nulls_node *ptr)
{
	return ((unsigned long)ptr) >> 1;
}

/* On no list. */
static inline int hlist_nulls_unhashed(const struct hlist_nulls_node *h)
{
	return !h->pprev;
}

static inline int hlist_nulls_unhashed_lockless(const struct hlist_nulls_node *h)
{
	return !READ_ONCE(h->pprev);
}

static inline int hlist_nulls_empty(const struct hlist_nulls_head *h)
{
	return is_a_nulls(READ_ONCE(h->first));
}

static inline void hlist_nulls_add_head(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *first = h->first;

	n->next = first;
	WRITE_ONCE(n->pprev, &h->first);
	h->first = n;
	if (!is_a_nulls(first))
		WRITE_ONCE(first->pprev, &n->next);
}

static inline void __hlist_nulls_del(struct hlist_nulls_node *n)
{
	struct hlist_nulls_node *next = n->next;
	struct hlist_nulls_node **pprev = n->pprev;

	WRITE_ONCE(*pprev, next);
	if (!is_a_nulls(next))
		WRITE_ONCE(next->pprev, pprev);
}

/*
 * Unlink @n and poison its pprev.  Its next link stays: these lists exist for readers that run
 * without the lock, and one standing on @n must still reach the end marker (a poisoned next
 * would read as a node and fault).
 */
static inline void hlist_nulls_del(struct hlist_nulls_node *n)
{
	__hlist_nulls_del(n);
	WRITE_ONCE(n->pprev, (struct hlist_nulls_node **)LIST_POISON2);
}

/* @pos is a struct hlist_nulls_node cursor; on exit it holds the end marker. */
#define hlist_nulls_for_each_entry(tpos, pos, head, member)			\
	for (pos = (head)->first;						\
	     (!is_a_nulls(pos)) &&						\
		({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = pos->next)

/* Continue from the node @pos, including it. */
#define hlist_nulls_for_each_entry_from(tpos, pos, member)			\
	for (; (!is_a_nulls(pos)) &&						\
		({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = pos->next)
