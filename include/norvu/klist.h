/*
 * Reference-counted lists.  Each node carries a count: one for the list while the node is on
 * it, and one for every iterator standing on it.  An iterator may drop the list's lock between
 * steps (and its user may sleep there); removing a node only marks it dead and drops the list's
 * reference, and the node is unlinked when the last reference goes.  klist_remove() also waits
 * for that.  Dead nodes are invisible to iteration.
 *
 * The optional get and put callbacks let the owner of the embedding object hold a reference of
 * its own while the node is on the list: get runs when a node is added, put when it is finally
 * unlinked; both run without the list's lock.
 */
#pragma once

#include <norvu/kref.h>
#include <norvu/list.h>
#include <norvu/spinlock.h>

struct klist_node;

struct klist {
	/* Protects k_list, the dead flags and every node count's drop to zero. */
	spinlock_t k_lock;
	struct list_head k_list;
	void (*get)(struct klist_node *);
	void (*put)(struct klist_node *);
} __aligned(sizeof(void *));

#define KLIST_INIT(_name, _get, _put)						\
	{ .k_lock	= __SPIN_LOCK_UNLOCKED(_name.k_lock),			\
	  .k_list	= LIST_HEAD_INIT(_name.k_list),				\
	  .get		= _get,							\
	  .put		= _put, }

#define DEFINE_KLIST(_name, _get, _put)						\
	struct klist _name = KLIST_INIT(_name, _get, _put)

void klist_init(struct klist *k, void (*get)(struct klist_node *),
		void (*put)(struct klist_node *));

struct klist_node {
	/* The owning klist, with bit 0 set once the node is dead; NULL on no list. */
	void *n_klist;
	struct list_head n_node;
	struct kref n_ref;
};

void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);

/* Mark @n dead and drop the list's reference. */
void klist_del(struct klist_node *n);

/* klist_del(), then sleep until @n has left the list. */
void klist_remove(struct klist_node *n);

/* True while @n is on a list, live or dead. */
int klist_node_attached(struct klist_node *n);

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur;	/* the node stood on, holding a reference; or NULL */
};

void klist_iter_init(struct klist *k, struct klist_iter *i);

/* Start at @n (if it still has references): the first step goes on from it. */
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);

/* Drop the node stood on. */
void klist_iter_exit(struct klist_iter *i);

/* Step to the next or previous live node; NULL at the end. */
struct klist_node *klist_prev(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
