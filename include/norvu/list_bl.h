/*
 * Bit-locked hash lists: an hlist whose head pointer doubles as a spinlock.
 *
 * Bit 0 of the head's first pointer is the lock; the chain starts at first with bit 0 cleared
 * (nodes are at least 2-byte aligned).  While the lock is held every store into first keeps the
 * bit set, so writers take hlist_bl_lock() around every change of the chain.  The holder runs
 * with preemption disabled but may be interrupted.  The RCU forms are in <norvu/rculist_bl.h>.
 */
#pragma once

#include <norvu/bitops.h>
#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <norvu/poison.h>
#include <norvu/preempt.h>
#include <norvu/types.h>
#include <arch/processor.h>

struct hlist_bl_node {
	struct hlist_bl_node *next, **pprev;
};

struct hlist_bl_head {
	struct hlist_bl_node *first;
};

static_assert(sizeof(struct hlist_bl_node) == 16 && sizeof(struct hlist_bl_head) == 8);

#define LIST_BL_LOCKMASK	1UL

#define INIT_HLIST_BL_HEAD(ptr)	((ptr)->first = NULL)

static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *h)
{
	h->next = NULL;
	h->pprev = NULL;
}

#define hlist_bl_entry(ptr, type, member)	container_of(ptr, type, member)

/* hlist_bl_entry(), or NULL for a NULL node. */
#define hlist_bl_entry_safe(ptr, type, member) ({				\
	struct hlist_bl_node *____ptr = (ptr);					\
	____ptr ? hlist_bl_entry(____ptr, type, member) : (type *)NULL; })

static inline bool hlist_bl_unhashed(const struct hlist_bl_node *h)
{
	return !h->pprev;
}

/* The first node: the head word without the lock bit. */
static inline struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *h)
{
	return (struct hlist_bl_node *)((unsigned long)h->first & ~LIST_BL_LOCKMASK);
}

/* Store @n as the first node, keeping the lock bit set: the caller holds the lock. */
static inline void hlist_bl_set_first(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
	h->first = (struct hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK);
}

static inline bool hlist_bl_empty(const struct hlist_bl_head *h)
{
	return !((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

static inline void hlist_bl_add_head(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
	struct hlist_bl_node *first = hlist_bl_first(h);

	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	hlist_bl_set_first(h, n);
}

/* Unlink @n; the word that pointed at it keeps its lock bit (the head's, when @n was first). */
static inline void __hlist_bl_del(struct hlist_bl_node *n)
{
	struct hlist_bl_node *next = n->next;
	struct hlist_bl_node **pprev = n->pprev;

	WRITE_ONCE(*pprev, (struct hlist_bl_node *)((unsigned long)next |
						    ((unsigned long)*pprev & LIST_BL_LOCKMASK)));
	if (next)
		next->pprev = pprev;
}

static inline void hlist_bl_del(struct hlist_bl_node *n)
{
	__hlist_bl_del(n);
	n->next = (struct hlist_bl_node *)LIST_POISON1;
	n->pprev = (struct hlist_bl_node **)LIST_POISON2;
}

static inline void hlist_bl_del_init(struct hlist_bl_node *n)
{
	if (!hlist_bl_unhashed(n)) {
		__hlist_bl_del(n);
		INIT_HLIST_BL_NODE(n);
	}
}

/*
 * Take the lock in bit 0 of the head.  While it is busy, spin reading it with preemption
 * enabled again, and retry the atomic test-and-set only once it reads clear.
 */
static inline void hlist_bl_lock(struct hlist_bl_head *b)
{
	preempt_disable();
	while (unlikely(test_and_set_bit_lock(0, (unsigned long *)b))) {
		preempt_enable();
		do {
			cpu_relax();
		} while (test_bit(0, (unsigned long *)b));
		preempt_disable();
	}
}

/*
 * Release the lock: only the holder changes the head word, so a plain read-modify-write with
 * release ordering clears the bit.
 */
static inline void hlist_bl_unlock(struct hlist_bl_head *b)
{
	__clear_bit_unlock(0, (unsigned long *)b);
	preempt_enable();
}

static inline bool hlist_bl_is_locked(struct hlist_bl_head *b)
{
	return test_bit(0, (unsigned long *)b);
}

#define hlist_bl_for_each_entry(tpos, pos, head, member)			\
	for (pos = hlist_bl_first(head);					\
	     pos &&								\
		({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = pos->next)

/* The body may remove @pos; @n is a struct hlist_bl_node cursor. */
#define hlist_bl_for_each_entry_safe(tpos, pos, n, head, member)		\
	for (pos = hlist_bl_first(head);					\
	     pos && ({ n = pos->next; 1; }) &&					\
		({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = n)
