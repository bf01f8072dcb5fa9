/*
 * Resizable hash table: set-up, the slow insertion path, nested bucket arrays, the deferred
 * resize worker, walkers and destruction.  The fast paths are inline in <norvu/rhashtable.h>.
 *
 * A resize attaches a new bucket array as future_tbl of the last one and moves the objects
 * over chain by chain, taking the last object of an old chain each time, so that a reader
 * walking the old chain is at worst carried onto a new chain, where it meets a foreign nulls
 * marker and restarts.  Insertions during a resize go to the newest array; lookups and
 * removals try each array in turn.  An old array is freed after an RCU grace period.
 */
#include <norvu/rhashtable.h>
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/jhash.h>
#include <norvu/log2.h>
#include <norvu/kernel.h>
#include <norvu/mutex.h>
#include <norvu/random.h>
#include <norvu/rcupdate.h>
#include <norvu/sched.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <norvu/workqueue.h>
#include <arch/page_types.h>

/* Pointers per page of a nested array, as a shift: 512 pointers of 8 bytes. */
#define NEST_SHIFT	(PAGE_SHIFT - 3)
#define NEST_LEN	(1U << NEST_SHIFT)

union nested_table {
	union nested_table __rcu *table;
	struct rhash_lock_head __rcu *bucket;
};

static_assert(sizeof(union nested_table) * NEST_LEN == PAGE_SIZE);

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2((const u32 *)key, length, seed);
}

/* ---------------------------------------------------------------------------------------- */
/* Bucket arrays */

static void bucket_table_free_rcu(struct rcu_head *head);

/* The deferred-free slot: all ones until the array's free is queued. */
static void rcu_head_mark_unqueued(struct rcu_head *rhp)
{
	rhp->func = (rcu_callback_t)~0UL;
}

static bool rcu_head_free_queued(struct rcu_head *rhp)
{
	rcu_callback_t func = READ_ONCE(rhp->func);

	if (func == bucket_table_free_rcu)
		return true;
	WARN_ON_ONCE(func != (rcu_callback_t)~0UL);
	return false;
}

static union nested_table *nested_table_top(const struct bucket_table *tbl)
{
	/* The top level pointer of a nested array sits in the first bucket word. */
	return (union nested_table *)rcu_dereference_protected(tbl->buckets[0], 1);
}

static void nested_table_free(union nested_table *ntbl, unsigned int size)
{
	union nested_table *child = rcu_dereference_protected(ntbl->table, 1);
	unsigned int i;

	if (!child)
		return;
	if (size > NEST_LEN) {
		size >>= NEST_SHIFT;
		for (i = 0; i < NEST_LEN; i++)
			nested_table_free(child + i, size);
	}
	kfree(child);
}

static void nested_bucket_table_free(const struct bucket_table *tbl)
{
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int len = 1U << tbl->nest;
	union nested_table *ntbl = nested_table_top(tbl);
	unsigned int i;

	for (i = 0; i < len; i++)
		nested_table_free(ntbl + i, size);
	kfree(ntbl);
}

static void bucket_table_free(const struct bucket_table *tbl)
{
	if (tbl->nest)
		nested_bucket_table_free(tbl);
	kvfree(tbl);
}

static void bucket_table_free_rcu(struct rcu_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

/*
 * Installs a zeroed page at *prev unless one is there; a loser of the race frees its page and
 * uses the winner's.  Null when the page cannot be had.
 */
static union nested_table *nested_table_alloc(struct rhashtable *ht,
					      union nested_table __rcu **prev, bool leaf)
{
	union nested_table *ntbl, *old;

	ntbl = rcu_dereference(*prev);
	if (ntbl)
		return ntbl;

	ntbl = (union nested_table *)kzalloc(PAGE_SIZE, GFP_ATOMIC);
	if (!ntbl)
		return NULL;
	/* Zeroed: every bucket word of a leaf is an empty bucket. */
	old = cmpxchg(prev, (union nested_table *)NULL, ntbl);
	if (!old)
		return ntbl;

	kfree(ntbl);
	return old;
}

static struct bucket_table *nested_bucket_table_alloc(struct rhashtable *ht, size_t nbuckets,
						      gfp_t gfp)
{
	struct bucket_table *tbl;
	size_t size;

	if (nbuckets < (1U << (NEST_SHIFT + 1)))
		return NULL;

	size = sizeof(*tbl) + sizeof(tbl->buckets[0]);
	tbl = (struct bucket_table *)kzalloc(size, gfp);
	if (!tbl)
		return NULL;

	if (!nested_table_alloc(ht, (union nested_table __rcu **)tbl->buckets, false)) {
		kfree(tbl);
		return NULL;
	}
	tbl->nest = (ilog2(nbuckets) - 1) % NEST_SHIFT + 1;
	return tbl;
}

static struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets,
					       gfp_t gfp)
{
	struct bucket_table *tbl;
	size_t size = nbuckets;
	size_t i;

	tbl = (struct bucket_table *)kvzalloc(sizeof(*tbl) + nbuckets * sizeof(tbl->buckets[0]),
					      gfp);
	if (!tbl && !gfpflags_allow_blocking(gfp)) {
		tbl = nested_bucket_table_alloc(ht, nbuckets, gfp);
		nbuckets = 0;
	}
	if (!tbl)
		return NULL;

	tbl->size = (unsigned int)size;
	rcu_head_mark_unqueued(&tbl->rcu);
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_rnd = get_random_u32();

	for (i = 0; i < nbuckets; i++)
		INIT_RHT_NULLS_HEAD(tbl->buckets[i]);
	return tbl;
}

/* The newest array of the resize chain that starts at @tbl. */
static struct bucket_table *rhashtable_last_table(struct rhashtable *ht,
						  struct bucket_table *tbl)
{
	struct bucket_table *new_tbl;

	do {
		new_tbl = tbl;
		tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	} while (tbl);

	return new_tbl;
}

/* ---------------------------------------------------------------------------------------- */
/* Nested bucket lookup */

struct rhash_lock_head __rcu **__rht_bucket_nested(const struct bucket_table *tbl,
						   unsigned int hash)
{
	unsigned int index = hash & ((1U << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int subhash = hash;
	union nested_table *ntbl;

	ntbl = nested_table_top(tbl);
	ntbl = rht_dereference_bucket_rcu(ntbl[index].table, tbl, hash);
	subhash >>= tbl->nest;

	while (ntbl && size > NEST_LEN) {
		index = subhash & (NEST_LEN - 1);
		ntbl = rht_dereference_bucket_rcu(ntbl[index].table, tbl, hash);
		size >>= NEST_SHIFT;
		subhash >>= NEST_SHIFT;
	}

	if (!ntbl)
		return NULL;
	return &ntbl[subhash].bucket;
}

struct rhash_lock_head __rcu **rht_bucket_nested(const struct bucket_table *tbl,
						 unsigned int hash)
{
	/* A missing page reads as this always-empty bucket. */
	static struct rhash_lock_head __rcu *rhnull;
	struct rhash_lock_head __rcu **bkt = __rht_bucket_nested(tbl, hash);

	return bkt ? bkt : &rhnull;
}

struct rhash_lock_head __rcu **rht_bucket_nested_insert(struct rhashtable *ht,
							struct bucket_table *tbl,
							unsigned int hash)
{
	unsigned int index = hash & ((1U << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	union nested_table *ntbl;

	ntbl = nested_table_top(tbl);
	hash >>= tbl->nest;
	ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= NEST_LEN);

	while (ntbl && size > NEST_LEN) {
		index = hash & (NEST_LEN - 1);
		size >>= NEST_SHIFT;
		hash >>= NEST_SHIFT;
		ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= NEST_LEN);
	}

	if (!ntbl)
		return NULL;
	return &ntbl[hash].bucket;
}

/* ---------------------------------------------------------------------------------------- */
/* Rehashing */

/*
 * Moves the last object of the locked old bucket to the newest array: 0 when one was moved,
 * -ENOENT when the bucket is empty, -EAGAIN when the newest array is nested (the worker
 * first replaces it with a flat one).
 */
static int rhashtable_rehash_one(struct rhashtable *ht, struct rhash_lock_head __rcu **bkt,
				 unsigned int old_hash)
{
	struct bucket_table *old_tbl = rht_dereference(ht->tbl, ht);
	struct bucket_table *new_tbl = rhashtable_last_table(ht, old_tbl);
	struct rhash_head __rcu **pprev = NULL;
	struct rhash_head *head, *next, *entry = NULL;
	unsigned int new_hash;
	unsigned long flags;
	int err = -EAGAIN;

	if (new_tbl->nest)
		goto out;

	err = -ENOENT;

	rht_for_each_from(entry, rht_ptr(bkt, old_tbl, old_hash), old_tbl, old_hash) {
		err = 0;
		next = rht_dereference_bucket(entry->next, old_tbl, old_hash);

		if (rht_is_a_nulls(next))
			break;

		pprev = &entry->next;
	}

	if (err)
		goto out;

	new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);

	flags = rht_lock_nested(new_tbl, &new_tbl->buckets[new_hash], 1);

	head = rht_ptr(new_tbl->buckets + new_hash, new_tbl, new_hash);
	RCU_INIT_POINTER(entry->next, head);
	rht_assign_unlock(new_tbl, &new_tbl->buckets[new_hash], entry, flags);

	/* Cut it from the old chain; the old bucket word keeps its lock bit. */
	rht_link_locked(bkt, pprev, next);

out:
	return err;
}

static int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = rht_dereference(ht->tbl, ht);
	struct rhash_lock_head __rcu **bkt = rht_bucket_var(old_tbl, old_hash);
	unsigned long flags;
	int err;

	if (!bkt)
		return 0;
	flags = rht_lock(old_tbl, bkt);

	while (!(err = rhashtable_rehash_one(ht, bkt, old_hash)))
		;

	if (err == -ENOENT)
		err = 0;
	rht_unlock(old_tbl, bkt, flags);

	return err;
}

static int rhashtable_rehash_attach(struct rhashtable *ht, struct bucket_table *old_tbl,
				    struct bucket_table *new_tbl)
{
	/* Make insertions go into the new, empty table right away. */
	if (cmpxchg(&old_tbl->future_tbl, (struct bucket_table *)NULL, new_tbl) != NULL)
		return -EEXIST;
	return 0;
}

static int rhashtable_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rht_dereference(ht->tbl, ht);
	struct bucket_table *new_tbl;
	struct rhashtable_walker *walker;
	unsigned int old_hash;
	int err;

	new_tbl = rht_dereference(old_tbl->future_tbl, ht);
	if (!new_tbl)
		return 0;

	for (old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
		cond_resched();
	}

	/* Publish the new table pointer. */
	rcu_assign_pointer(ht->tbl, new_tbl);

	spin_lock(&ht->lock);
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = NULL;

	/*
	 * New readers see the new array; the old one goes once the readers that may still be
	 * on it are done.
	 */
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	spin_unlock(&ht->lock);

	return rht_dereference(new_tbl->future_tbl, ht) ? -EAGAIN : 0;
}

static int rhashtable_rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl,
				   unsigned int size)
{
	struct bucket_table *new_tbl;
	int err;

	new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;

	err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);

	return err;
}

/*
 * Shrinks to the smallest power of two that keeps the table under 75% full (at least
 * min_size).  -EEXIST when a resize is already attached.
 */
static int rhashtable_shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rht_dereference(ht->tbl, ht);
	unsigned int nelems = atomic_read(&ht->nelems);
	unsigned int size = 0;

	if (nelems)
		size = (unsigned int)roundup_pow_of_two(nelems * 3 / 2);
	if (size < ht->p.min_size)
		size = ht->p.min_size;

	if (old_tbl->size <= size)
		return 0;

	if (rht_dereference(old_tbl->future_tbl, ht))
		return -EEXIST;

	return rhashtable_rehash_alloc(ht, old_tbl, size);
}

void rht_deferred_worker(struct work_struct *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
	struct bucket_table *tbl;
	int err = 0;

	mutex_lock(&ht->mutex);

	tbl = rht_dereference(ht->tbl, ht);
	tbl = rhashtable_last_table(ht, tbl);

	if (rht_grow_above_75(ht, tbl))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest)
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size);

	if (!err || err == -EEXIST) {
		int nerr = rhashtable_rehash_table(ht);

		err = err ?: nerr;
	}

	mutex_unlock(&ht->mutex);

	if (err)
		schedule_work(&ht->run_work);
}

/* ---------------------------------------------------------------------------------------- */
/* Slow insertion */

/*
 * Attaches a new array after the insertion into @tbl asked for a rehash: twice as large when
 * it is over 75% full, else the same size with a new seed.  0 when the caller should retry.
 */
static int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old_tbl;
	struct bucket_table *new_tbl;
	unsigned int size;
	int err;

	old_tbl = rht_dereference_rcu(ht->tbl, ht);

	size = tbl->size;

	err = -EBUSY;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	/* Do not schedule more than one rehash. */
	else if (old_tbl != tbl)
		goto fail;

	err = -ENOMEM;

	new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
	if (new_tbl == NULL)
		goto fail;

	err = rhashtable_rehash_attach(ht, tbl, new_tbl);
	if (err) {
		bucket_table_free(new_tbl);
		if (err == -EEXIST)
			err = 0;
	} else {
		schedule_work(&ht->run_work);
	}

	return err;

fail:
	/* Do not fail the insertion if someone else attached an array meanwhile. */
	if (likely(rcu_access_pointer(tbl->future_tbl)))
		return 0;

	/* Let the worker retry the allocation where it may sleep. */
	if (err == -ENOMEM)
		schedule_work(&ht->run_work);

	return err;
}

/*
 * Searches the locked bucket for @key.  Returns the equal object (plain table), null when @obj
 * joined an equal key's list (rhltable), or an error pointer: -ENOENT when not found, -EAGAIN
 * when not found but the chain used up the budget.
 */
static void *rhashtable_lookup_one(struct rhashtable *ht, struct rhash_lock_head __rcu **bkt,
				   struct bucket_table *tbl, unsigned int hash, const void *key,
				   struct rhash_head *obj)
{
	struct rhashtable_compare_arg arg = { .ht = ht, .key = key };
	struct rhash_head __rcu **pprev = NULL;
	struct rhash_head *head;
	int elasticity;

	elasticity = RHT_ELASTICITY;
	rht_for_each_from(head, rht_ptr(bkt, tbl, hash), tbl, hash) {
		struct rhlist_head *list;
		struct rhlist_head *plist;

		elasticity--;
		if (!key || rht_compare(&arg, rht_obj(ht, head), ht->p)) {
			pprev = &head->next;
			continue;
		}

		if (!ht->rhlist)
			return rht_obj(ht, head);

		list = container_of(obj, struct rhlist_head, rhead);
		plist = container_of(head, struct rhlist_head, rhead);

		RCU_INIT_POINTER(list->next, plist);
		head = rht_dereference_bucket(head->next, tbl, hash);
		RCU_INIT_POINTER(list->rhead.next, head);
		rht_link_locked(bkt, pprev, obj);

		return NULL;
	}

	if (elasticity <= 0)
		return ERR_PTR(-EAGAIN);

	return ERR_PTR(-ENOENT);
}

/*
 * Links @obj at the head of the locked bucket after rhashtable_lookup_one() returned @data.
 * Returns null when linked (or nothing was to be done), the next array to try, or an error
 * pointer (-EEXIST for an equal key, -E2BIG, -EAGAIN).
 */
static struct bucket_table *rhashtable_insert_one(struct rhashtable *ht,
						  struct rhash_lock_head __rcu **bkt,
						  struct bucket_table *tbl, unsigned int hash,
						  struct rhash_head *obj, void *data)
{
	struct bucket_table *new_tbl;
	struct rhash_head *head;

	if (!IS_ERR_OR_NULL(data))
		return ERR_PTR(-EEXIST);

	if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
		return ERR_CAST(data);

	/* New objects always go into the newest array. */
	new_tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	if (new_tbl)
		return new_tbl;

	if (PTR_ERR(data) != -ENOENT)
		return ERR_CAST(data);

	if (unlikely(rht_grow_above_max(ht, tbl)))
		return ERR_PTR(-E2BIG);

	if (unlikely(rht_grow_above_100(ht, tbl)))
		return ERR_PTR(-EAGAIN);

	head = rht_ptr(bkt, tbl, hash);

	RCU_INIT_POINTER(obj->next, head);
	if (ht->rhlist) {
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);

		RCU_INIT_POINTER(list->next, NULL);
	}

	/* The bucket stays locked. */
	rht_assign_locked(bkt, obj);

	return NULL;
}

static void *rhashtable_try_insert(struct rhashtable *ht, const void *key,
				   struct rhash_head *obj)
{
	struct bucket_table *new_tbl;
	struct bucket_table *tbl;
	struct rhash_lock_head __rcu **bkt;
	unsigned long flags;
	unsigned int hash;
	void *data;

	new_tbl = rcu_dereference(ht->tbl);

	do {
		tbl = new_tbl;
		hash = rht_head_hashfn(ht, tbl, obj, ht->p);
		if (rcu_access_pointer(tbl->future_tbl))
			/* Failure is fine: the object goes to a newer array anyway. */
			bkt = rht_bucket_var(tbl, hash);
		else
			bkt = rht_bucket_insert(ht, tbl, hash);
		if (bkt == NULL) {
			new_tbl = rht_dereference_rcu(tbl->future_tbl, ht);
			data = ERR_PTR(-EAGAIN);
		} else {
			bool inserted;

			flags = rht_lock(tbl, bkt);
			data = rhashtable_lookup_one(ht, bkt, tbl, hash, key, obj);
			new_tbl = rhashtable_insert_one(ht, bkt, tbl, hash, obj, data);
			inserted = data && !new_tbl;
			if (inserted)
				atomic_inc(&ht->nelems);
			if (PTR_ERR(new_tbl) != -EEXIST)
				data = ERR_CAST(new_tbl);

			rht_unlock(tbl, bkt, flags);

			if (inserted && rht_grow_above_75(ht, tbl))
				schedule_work(&ht->run_work);
		}
	} while (!IS_ERR_OR_NULL(new_tbl));

	if (PTR_ERR(data) == -EAGAIN)
		data = ERR_PTR(rhashtable_insert_rehash(ht, tbl) ?: -EAGAIN);

	return data;
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	void *data;

	do {
		rcu_read_lock();
		data = rhashtable_try_insert(ht, key, obj);
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);

	return data;
}

/* ---------------------------------------------------------------------------------------- */
/* Walkers */

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = NULL;
	iter->list = NULL;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;

	spin_lock(&ht->lock);
	iter->walker.tbl = rcu_dereference_protected(ht->tbl, lockdep_is_held(&ht->lock));
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;

	rcu_read_lock();

	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);

	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		/* The array was retired while we were stopped: start over. */
		iter->walker.tbl = rht_dereference_rcu(ht->tbl, ht);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = NULL;
		return -EAGAIN;
	}

	if (iter->p && !rhlist) {
		/* Is the object last returned still there?  Then continue right after it. */
		struct rhash_head *p;
		unsigned int skip = 0;

		rht_for_each_rcu(p, iter->walker.tbl, iter->slot) {
			skip++;
			if (p == iter->p) {
				iter->skip = skip;
				goto found;
			}
		}
		iter->p = NULL;
	} else if (iter->p && rhlist) {
		/* The same, counting every member of every list. */
		struct rhash_head *p;
		struct rhlist_head *list;
		unsigned int skip = 0;

		rht_for_each_rcu(p, iter->walker.tbl, iter->slot) {
			for (list = container_of(p, struct rhlist_head, rhead); list;
			     list = rcu_dereference(list->next)) {
				skip++;
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					goto found;
				}
			}
		}
		iter->p = NULL;
	}
found:
	return 0;
}

/* The object at @p (@list: its list entry) as the walk's next, remembered for the next step. */
static void *rhashtable_walk_return(struct rhashtable_iter *iter, struct rhash_head *p,
				    struct rhlist_head *list)
{
	iter->skip++;
	iter->p = p;
	iter->list = list;
	return rht_obj(iter->ht, iter->ht->rhlist ? &list->rhead : p);
}

/* The next object from bucket slot on, skipping the first skip of that bucket. */
static void *__rhashtable_walk_find_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;

	if (!tbl)
		return NULL;

	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;

		rht_for_each_rcu(p, tbl, iter->slot) {
			if (rhlist) {
				list = container_of(p, struct rhlist_head, rhead);
				do {
					if (!skip)
						goto next;
					skip--;
					list = rcu_dereference(list->next);
				} while (list);

				continue;
			}
			if (!skip)
				break;
			skip--;
		}

next:
		if (!rht_is_a_nulls(p))
			return rhashtable_walk_return(iter, p, list);

		iter->skip = 0;
	}

	iter->p = NULL;

	/* Make sure we see any new arrays. */
	smp_rmb();

	iter->walker.tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return NULL;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;

	if (p) {
		if (!rhlist || !(list = rcu_dereference(list->next))) {
			p = rcu_dereference(p->next);
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p))
			return rhashtable_walk_return(iter, p, list);

		/* The end of this bucket: go on from the next one. */
		iter->skip = 0;
		iter->slot++;
	}

	return __rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;

	if (p)
		return rht_obj(ht, ht->rhlist ? &list->rhead : p);

	/*
	 * skip counts the objects of this bucket returned so far: step back one, so that the
	 * search finds the last one returned again (if it is still there).
	 */
	if (iter->skip)
		iter->skip--;

	return __rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhashtable *ht;

	if (!tbl)
		goto out;

	ht = iter->ht;

	spin_lock(&ht->lock);
	if (rcu_head_free_queued(&tbl->rcu))
		/* The array is being freed: the next start begins again. */
		iter->walker.tbl = NULL;
	else
		list_add(&iter->walker.list, &tbl->walkers);
	spin_unlock(&ht->lock);

out:
	rcu_read_unlock();
}

/* ---------------------------------------------------------------------------------------- */
/* Set-up and destruction */

static size_t rounded_hashtable_size(const struct rhashtable_params *params)
{
	size_t retsize;

	if (params->nelem_hint)
		retsize = max(roundup_pow_of_two(params->nelem_hint * 4 / 3),
			      (unsigned long)params->min_size);
	else
		retsize = max(HASH_DEFAULT_SIZE, (unsigned long)params->min_size);

	return retsize;
}

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params)
{
	struct bucket_table *tbl;
	size_t size;

	if ((!params->key_len && !params->obj_hashfn) ||
	    (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	spin_lock_init(&ht->lock);
	memcpy(&ht->p, params, sizeof(*params));
	ht->alloc_tag = __builtin_return_address(0);

	if (params->min_size)
		ht->p.min_size = (u16)roundup_pow_of_two(params->min_size);

	/* Cap the element count at 2^31, so that nelems cannot overflow. */
	ht->max_elems = 1U << 31;

	if (params->max_size) {
		ht->p.max_size = (unsigned int)rounddown_pow_of_two(params->max_size);
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}

	ht->p.min_size = max_t(u16, ht->p.min_size, HASH_MIN_SIZE);

	size = rounded_hashtable_size(&ht->p);

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = jhash;

		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}

	/*
	 * Setting up must not fail for lack of memory: when the first array cannot be had, the
	 * smallest one is allocated with the flag that forbids failure.
	 */
	tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (unlikely(tbl == NULL)) {
		size = max_t(u16, ht->p.min_size, HASH_MIN_SIZE);
		tbl = bucket_table_alloc(ht, size, GFP_KERNEL | __GFP_NOFAIL);
	}

	atomic_set(&ht->nelems, 0);

	RCU_INIT_POINTER(ht->tbl, tbl);

	INIT_WORK(&ht->run_work, rht_deferred_worker);

	return 0;
}

int rhltable_init_noprof(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err;

	err = rhashtable_init_noprof(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}

static void rhashtable_free_one(struct rhashtable *ht, struct rhash_head *obj,
				void (*free_fn)(void *ptr, void *arg), void *arg)
{
	struct rhlist_head *list;

	if (!ht->rhlist) {
		free_fn(rht_obj(ht, obj), arg);
		return;
	}

	list = container_of(obj, struct rhlist_head, rhead);
	do {
		obj = &list->rhead;
		list = rht_dereference(list->next, ht);
		free_fn(rht_obj(ht, obj), arg);
	} while (list);
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
				 void *arg)
{
	struct bucket_table *tbl, *next_tbl;
	unsigned int i;

	cancel_work_sync(&ht->run_work);

	mutex_lock(&ht->mutex);
	tbl = rht_dereference(ht->tbl, ht);
restart:
	if (free_fn) {
		for (i = 0; i < tbl->size; i++) {
			struct rhash_head *pos, *next;

			cond_resched();
			for (pos = rht_ptr_exclusive(rht_bucket(tbl, i)),
			     next = !rht_is_a_nulls(pos) ? rht_dereference(pos->next, ht) : NULL;
			     !rht_is_a_nulls(pos);
			     pos = next,
			     next = !rht_is_a_nulls(pos) ? rht_dereference(pos->next, ht) : NULL)
				rhashtable_free_one(ht, pos, free_fn, arg);
		}
	}

	next_tbl = rht_dereference(tbl->future_tbl, ht);
	bucket_table_free(tbl);
	if (next_tbl) {
		tbl = next_tbl;
		goto restart;
	}
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, NULL, NULL);
}

/* ---------------------------------------------------------------------------------------- */
/* Bucket spinlock arrays */

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name,
			     struct lock_class_key *key)
{
	spinlock_t *tlocks;
	unsigned int i, size;
	unsigned int nr_pcpus = num_possible_cpus();

	if (cpu_mult) {
		nr_pcpus = min_t(unsigned int, nr_pcpus, 64UL);
		size = min_t(unsigned int, nr_pcpus * cpu_mult, max_size);
	} else {
		size = (unsigned int)max_size;
	}

	if (sizeof(spinlock_t) != 0) {
		tlocks = (spinlock_t *)kvmalloc_array(size, sizeof(spinlock_t), gfp);
		if (!tlocks)
			return -ENOMEM;
		for (i = 0; i < size; i++)
			spin_lock_init(&tlocks[i]);
	} else {
		tlocks = NULL;
	}

	*locks = tlocks;
	*locks_mask = size - 1;

	return 0;
}

void free_bucket_spinlocks(spinlock_t *locks)
{
	kvfree(locks);
}
