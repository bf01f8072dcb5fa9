/*
 * Resizable hash table.
 *
 * Readers look objects up under RCU without any lock; writers lock single buckets (bit 0 of
 * the bucket word, with interrupts disabled, so any context may insert and remove); a worker
 * grows the table when it is more than 75% full and shrinks it (with automatic_shrinking) when
 * it is less than 30% full, moving the objects chain by chain to a new bucket array while
 * lookups and insertions go on.  Objects embed an rhash_head; the table never allocates per
 * object.  An rhltable allows several objects with one key: the chain holds one object per
 * key, and the others hang on that object's list.
 *
 * A chain ends in the "nulls marker" of its bucket (the bucket word's address with bit 0 set),
 * so that a reader carried onto another chain by a concurrent move notices and restarts.
 *
 * The fast paths are inline and take the parameters as a constant, so that the hash and the
 * comparison are compiled in; they must equal the parameters the table was set up with.
 */
#pragma once

#include <norvu/rhashtable-types.h>
#include <norvu/bitops.h>
#include <norvu/bug.h>
#include <norvu/compiler.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/irqflags.h>
#include <norvu/jhash.h>
#include <norvu/kernel.h>
#include <norvu/preempt.h>
#include <norvu/rcupdate.h>
#include <norvu/spinlock.h>
#include <norvu/workqueue.h>
#include <arch/processor.h>

/* Objects a writer walks in one chain before it asks for a rehash with a fresh seed. */
#define RHT_ELASTICITY	16u

/* The smallest and the default bucket counts. */
#define HASH_MIN_SIZE		4U
#define HASH_DEFAULT_SIZE	64UL

/* The nulls marker that ends the chain of bucket word @ptr. */
#define RHT_NULLS_MARKER(ptr)	((struct rhash_head *)((unsigned long)(ptr) | 1UL))
#define INIT_RHT_NULLS_HEAD(ptr)	((ptr) = NULL)

static inline bool rht_is_a_nulls(const struct rhash_head *ptr)
{
	return (unsigned long)ptr & 1;
}

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
	return hash & (tbl->size - 1);
}

/* The hash of a key, with the hash function chosen at compile time where params allow. */
static __always_inline unsigned int rht_key_get_hash(struct rhashtable *ht, const void *key,
						     const struct rhashtable_params params,
						     unsigned int hash_rnd)
{
	if (!__builtin_constant_p(params.key_len))
		return ht->p.hashfn(key, ht->key_len, hash_rnd);
	if (params.key_len) {
		unsigned int key_len = params.key_len;

		if (params.hashfn)
			return params.hashfn(key, key_len, hash_rnd);
		if (key_len & (sizeof(u32) - 1))
			return jhash(key, key_len, hash_rnd);
		return jhash2((const u32 *)key, key_len / sizeof(u32), hash_rnd);
	}
	if (params.hashfn)
		return params.hashfn(key, ht->p.key_len, hash_rnd);
	return ht->p.hashfn(key, ht->key_len, hash_rnd);
}

static __always_inline unsigned int rht_key_hashfn(struct rhashtable *ht,
						   const struct bucket_table *tbl, const void *key,
						   const struct rhashtable_params params)
{
	return rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
}

static __always_inline unsigned int rht_head_hashfn(struct rhashtable *ht,
						    const struct bucket_table *tbl,
						    const struct rhash_head *he,
						    const struct rhashtable_params params)
{
	const char *ptr = (const char *)rht_obj(ht, he);

	if (params.obj_hashfn)
		return rht_bucket_index(tbl, params.obj_hashfn(ptr, params.key_len ?: ht->p.key_len,
							       tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

/* Load checks on the atomic element count. */
static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return atomic_read(&ht->nelems) > (int)(tbl->size / 4 * 3) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_shrink_below_30(const struct rhashtable *ht,
				       const struct bucket_table *tbl)
{
	return atomic_read(&ht->nelems) < (int)(tbl->size * 3 / 10) &&
	       tbl->size > ht->p.min_size;
}

static inline bool rht_grow_above_100(const struct rhashtable *ht,
				      const struct bucket_table *tbl)
{
	return atomic_read(&ht->nelems) > (int)tbl->size &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_grow_above_max(const struct rhashtable *ht,
				      const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

struct rhash_lock_head __rcu **rht_bucket_nested(const struct bucket_table *tbl,
						 unsigned int hash);
struct rhash_lock_head __rcu **__rht_bucket_nested(const struct bucket_table *tbl,
						   unsigned int hash);
struct rhash_lock_head __rcu **rht_bucket_nested_insert(struct rhashtable *ht,
							struct bucket_table *tbl,
							unsigned int hash);

#define rht_dereference(p, ht)			rcu_dereference_protected(p, 1)
#define rht_dereference_rcu(p, ht)		rcu_dereference(p)
#define rht_dereference_bucket(p, tbl, hash)	rcu_dereference_protected(p, 1)
#define rht_dereference_bucket_rcu(p, tbl, hash) rcu_dereference(p)

/* The bucket word of bucket @hash; a missing nested page reads as a static empty word. */
static inline struct rhash_lock_head __rcu **rht_bucket(const struct bucket_table *tbl,
							unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash) :
				     (struct rhash_lock_head **)&tbl->buckets[hash];
}

/* The same, but null for a missing nested page. */
static inline struct rhash_lock_head __rcu **rht_bucket_var(struct bucket_table *tbl,
							    unsigned int hash)
{
	return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

/* The same, allocating missing nested pages; null when that fails. */
static inline struct rhash_lock_head __rcu **rht_bucket_insert(struct rhashtable *ht,
							       struct bucket_table *tbl,
							       unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

/*
 * Bucket locks: bit 0 of the bucket word, held with interrupts and preemption disabled.  A
 * waiter spins reading the word with preemption enabled again.
 */
static inline unsigned long rht_lock(struct bucket_table *tbl, struct rhash_lock_head __rcu **bkt)
{
	unsigned long flags;

	local_irq_save(flags);
	preempt_disable();
	while (unlikely(test_and_set_bit_lock(0, (unsigned long *)bkt))) {
		preempt_enable();
		do {
			cpu_relax();
		} while (test_bit(0, (unsigned long *)bkt));
		preempt_disable();
	}
	return flags;
}

static inline unsigned long rht_lock_nested(struct bucket_table *tbl,
					    struct rhash_lock_head __rcu **bucket,
					    unsigned int subclass)
{
	return rht_lock(tbl, bucket);
}

static inline void rht_unlock(struct bucket_table *tbl, struct rhash_lock_head __rcu **bkt,
			      unsigned long flags)
{
	clear_bit_unlock(0, (unsigned long *)bkt);
	preempt_enable();
	local_irq_restore(flags);
}

static inline struct rhash_head *__rht_ptr(struct rhash_lock_head *p,
					   struct rhash_lock_head __rcu *const *bkt)
{
	unsigned long v = (unsigned long)p & ~1UL;

	return v ? (struct rhash_head *)v : RHT_NULLS_MARKER(bkt);
}

/* The first object of a bucket (or its marker), for readers. */
static inline struct rhash_head *rht_ptr_rcu(struct rhash_lock_head __rcu *const *bkt)
{
	return __rht_ptr(rcu_dereference(*bkt), bkt);
}

/* The same, for the holder of the bucket lock. */
static inline struct rhash_head *rht_ptr(struct rhash_lock_head __rcu *const *bkt,
					 struct bucket_table *tbl, unsigned int hash)
{
	return __rht_ptr(rht_dereference_bucket(*bkt, tbl, hash), bkt);
}

/* The same, when nobody else can touch the table. */
static inline struct rhash_head *rht_ptr_exclusive(struct rhash_lock_head __rcu *const *bkt)
{
	return __rht_ptr(rcu_dereference_protected(*bkt, 1), bkt);
}

/* Makes @obj the first object of a locked bucket, keeping the lock. */
static inline void rht_assign_locked(struct rhash_lock_head __rcu **bkt, struct rhash_head *obj)
{
	if (rht_is_a_nulls(obj))
		obj = NULL;
	rcu_assign_pointer(*bkt, (struct rhash_lock_head *)((unsigned long)obj | 1));
}

/* Makes @obj the first object and unlocks, in one release store. */
static inline void rht_assign_unlock(struct bucket_table *tbl, struct rhash_lock_head __rcu **bkt,
				     struct rhash_head *obj, unsigned long flags)
{
	if (rht_is_a_nulls(obj))
		obj = NULL;
	rcu_assign_pointer(*bkt, (struct rhash_lock_head *)obj);
	preempt_enable();
	local_irq_restore(flags);
}

/*
 * Link @obj where a chain walk stopped: after the entry whose next pointer is @pprev, or (NULL
 * @pprev) as the bucket's first entry, keeping the bucket locked or unlocking it.
 */
static inline void rht_link_locked(struct rhash_lock_head __rcu **bkt,
				   struct rhash_head __rcu **pprev, struct rhash_head *obj)
{
	if (pprev)
		rcu_assign_pointer(*pprev, obj);
	else
		rht_assign_locked(bkt, obj);
}

static inline void rht_link_unlock(struct bucket_table *tbl, struct rhash_lock_head __rcu **bkt,
				   struct rhash_head __rcu **pprev, struct rhash_head *obj,
				   unsigned long flags)
{
	if (pprev) {
		rcu_assign_pointer(*pprev, obj);
		rht_unlock(tbl, bkt, flags);
	} else {
		rht_assign_unlock(tbl, bkt, obj, flags);
	}
}

/* Chain walks from a given first object; the _rcu forms for readers. */
#define rht_for_each_from(pos, head, tbl, hash)					\
	for (pos = head; !rht_is_a_nulls(pos);					\
	     pos = rht_dereference_bucket((pos)->next, tbl, hash))

#define rht_for_each(pos, tbl, hash)						\
	rht_for_each_from(pos, rht_ptr(rht_bucket(tbl, hash), tbl, hash), tbl, hash)

#define rht_for_each_rcu_from(pos, head, tbl, hash)				\
	for (({ barrier(); }), pos = head; !rht_is_a_nulls(pos);		\
	     pos = rcu_dereference_raw((pos)->next))

#define rht_for_each_rcu(pos, tbl, hash)					\
	for (({ barrier(); }), pos = rht_ptr_rcu(rht_bucket(tbl, hash));	\
	     !rht_is_a_nulls(pos); pos = rcu_dereference_raw((pos)->next))

#define rht_for_each_entry_rcu_from(tpos, pos, head, tbl, hash, member)	\
	for (({ barrier(); }), pos = head;					\
	     (!rht_is_a_nulls(pos)) && ({ tpos = rht_entry(tpos, pos, member); 1; }); \
	     pos = rcu_dereference_raw((pos)->next))

#define rht_entry(tpos, pos, member)						\
	({ tpos = container_of(pos, __typeof__(*tpos), member); tpos; })

/* The default comparison: the key bytes at key_offset. */
static inline int rhashtable_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
	struct rhashtable *ht = arg->ht;
	const char *ptr = (const char *)obj;

	return __builtin_memcmp(ptr + ht->p.key_offset, arg->key, ht->p.key_len);
}

static __always_inline int rht_compare(struct rhashtable_compare_arg *arg, const void *obj,
				       const struct rhashtable_params params)
{
	if (params.obj_cmpfn)
		return params.obj_cmpfn(arg, obj);
	/* A key length known at compile time makes the comparison a few loads. */
	if (__builtin_constant_p(params.key_len) && params.key_len)
		return __builtin_memcmp((const char *)obj + params.key_offset, arg->key,
					params.key_len);
	return rhashtable_compare(arg, obj);
}

/* ---------------------------------------------------------------------------------------- */
/* Lookup */

/* The first object matching @key, or null; under the RCU read lock. */
static __always_inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht,
							      const void *key,
							      const struct rhashtable_params params)
{
	struct rhashtable_compare_arg arg = { .ht = ht, .key = key };
	struct rhash_lock_head __rcu *const *bkt;
	struct bucket_table *tbl;
	struct rhash_head *he;
	unsigned int hash;

	tbl = rht_dereference_rcu(ht->tbl, ht);
restart:
	hash = rht_key_hashfn(ht, tbl, key, params);
	bkt = rht_bucket(tbl, hash);
	do {
		rht_for_each_rcu_from(he, rht_ptr_rcu(bkt), tbl, hash) {
			if (rht_compare(&arg, rht_obj(ht, he), params))
				continue;
			return he;
		}
		/* Carried onto another chain by a move: walk this bucket again. */
	} while (he != RHT_NULLS_MARKER(bkt));

	/* A resize may have moved the object to the next array. */
	smp_rmb();
	tbl = rht_dereference_rcu(tbl->future_tbl, ht);
	if (unlikely(tbl))
		goto restart;
	return NULL;
}

/* The object with @key, or null; the caller holds the RCU read lock. */
static __always_inline void *rhashtable_lookup(struct rhashtable *ht, const void *key,
					       const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(ht, key, params);

	return he ? rht_obj(ht, he) : NULL;
}

/* The same, taking the RCU read lock itself. */
static __always_inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
						    const struct rhashtable_params params)
{
	void *obj;

	rcu_read_lock();
	obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

/* The list of objects with @key (newest first), or null; under the RCU read lock. */
static __always_inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key,
							   const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(&hlt->ht, key, params);

	return he ? container_of(he, struct rhlist_head, rhead) : NULL;
}

/* ---------------------------------------------------------------------------------------- */
/* Insertion */

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);

/*
 * Inserts @obj; with a @key, refuses an equal key (returning the existing object) or, for an
 * rhltable, adds @obj to that key's list.  Returns null when inserted, the existing object, or
 * an error pointer (-E2BIG, -ENOMEM, -EBUSY).
 */
static __always_inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key,
						      struct rhash_head *obj,
						      const struct rhashtable_params params,
						      bool rhlist)
{
	struct rhashtable_compare_arg arg = { .ht = ht, .key = key };
	struct rhash_lock_head __rcu **bkt;
	struct rhash_head __rcu **pprev;
	struct bucket_table *tbl;
	struct rhash_head *head;
	unsigned long flags;
	unsigned int hash;
	int elasticity;
	void *data;

	rcu_read_lock();

	tbl = rht_dereference_rcu(ht->tbl, ht);
	hash = rht_head_hashfn(ht, tbl, obj, params);
	elasticity = RHT_ELASTICITY;
	bkt = rht_bucket_insert(ht, tbl, hash);
	data = ERR_PTR(-ENOMEM);
	if (!bkt)
		goto out;
	pprev = NULL;
	flags = rht_lock(tbl, bkt);

	if (unlikely(rcu_access_pointer(tbl->future_tbl))) {
slow_path:
		rht_unlock(tbl, bkt, flags);
		rcu_read_unlock();
		return rhashtable_insert_slow(ht, key, obj);
	}

	rht_for_each_from(head, rht_ptr(bkt, tbl, hash), tbl, hash) {
		struct rhlist_head *plist;
		struct rhlist_head *list;

		elasticity--;
		if (!key || rht_compare(&arg, rht_obj(ht, head), params)) {
			pprev = &head->next;
			continue;
		}

		data = rht_obj(ht, head);
		if (!rhlist)
			goto out_unlock;

		/* Take the equal object's place; it heads the new object's list. */
		list = container_of(obj, struct rhlist_head, rhead);
		plist = container_of(head, struct rhlist_head, rhead);

		RCU_INIT_POINTER(list->next, plist);
		head = rht_dereference_bucket(head->next, tbl, hash);
		RCU_INIT_POINTER(list->rhead.next, head);
		rht_link_unlock(tbl, bkt, pprev, obj, flags);
		data = NULL;
		goto out;
	}

	if (elasticity <= 0)
		goto slow_path;

	data = ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_max(ht, tbl)))
		goto out_unlock;

	if (unlikely(rht_grow_above_100(ht, tbl)))
		goto slow_path;

	/* Linking at the head makes the unlock the publishing store. */
	head = rht_ptr(bkt, tbl, hash);
	RCU_INIT_POINTER(obj->next, head);
	if (rhlist) {
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);

		RCU_INIT_POINTER(list->next, NULL);
	}

	atomic_inc(&ht->nelems);
	rht_assign_unlock(tbl, bkt, obj, flags);

	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);

	data = NULL;
out:
	rcu_read_unlock();
	return data;

out_unlock:
	rht_unlock(tbl, bkt, flags);
	goto out;
}

/* Inserts @obj without looking for an equal key: 0, -E2BIG, -ENOMEM or -EBUSY. */
static __always_inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
						  const struct rhashtable_params params)
{
	void *ret = __rhashtable_insert_fast(ht, NULL, obj, params, false);

	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == NULL ? 0 : -EEXIST;
}

/* Inserts @obj into an rhltable under @key: 0 or an error. */
static __always_inline int rhltable_insert_key(struct rhltable *hlt, const void *key,
					       struct rhlist_head *list,
					       const struct rhashtable_params params)
{
	return (int)PTR_ERR(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true));
}

/* The same, with the key inside the object. */
static __always_inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list,
					   const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead);

	key += params.key_offset;
	return rhltable_insert_key(hlt, key, list, params);
}

/* Inserts @obj unless an object with the same key is present: 0, -EEXIST or an error. */
static __always_inline int rhashtable_lookup_insert_fast(struct rhashtable *ht,
							 struct rhash_head *obj,
							 const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(ht, obj);
	void *ret;

	BUG_ON(ht->p.obj_hashfn);
	ret = __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj, params, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == NULL ? 0 : -EEXIST;
}

/* The same, returning null when inserted, the existing object, or an error pointer. */
static __always_inline void *
rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(ht, obj);

	BUG_ON(ht->p.obj_hashfn);
	return __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj, params, false);
}

/* For tables with an object hash: inserts @obj under @key unless the key is present. */
static __always_inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key,
							struct rhash_head *obj,
							const struct rhashtable_params params)
{
	void *ret;

	BUG_ON(!ht->p.obj_hashfn || !key);
	ret = __rhashtable_insert_fast(ht, key, obj, params, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == NULL ? 0 : -EEXIST;
}

static __always_inline void *rhashtable_lookup_get_insert_key(struct rhashtable *ht,
							      const void *key,
							      struct rhash_head *obj,
							      const struct rhashtable_params params)
{
	BUG_ON(!ht->p.obj_hashfn || !key);
	return __rhashtable_insert_fast(ht, key, obj, params, false);
}

/* ---------------------------------------------------------------------------------------- */
/* Removal */

static __always_inline int
__rhashtable_remove_fast_one(struct rhashtable *ht, struct bucket_table *tbl,
			     struct rhash_head *obj, const struct rhashtable_params params,
			     bool rhlist)
{
	struct rhash_lock_head __rcu **bkt;
	struct rhash_head __rcu **pprev;
	struct rhash_head *he;
	unsigned long flags;
	unsigned int hash;
	int err = -ENOENT;

	hash = rht_head_hashfn(ht, tbl, obj, params);
	bkt = rht_bucket_var(tbl, hash);
	if (!bkt)
		return -ENOENT;
	pprev = NULL;
	flags = rht_lock(tbl, bkt);

	rht_for_each_from(he, rht_ptr(bkt, tbl, hash), tbl, hash) {
		struct rhlist_head *list;

		list = container_of(he, struct rhlist_head, rhead);

		if (he != obj) {
			struct rhlist_head __rcu **lpprev;

			pprev = &he->next;

			if (!rhlist)
				continue;

			/* A member of this key's list other than its head. */
			do {
				lpprev = &list->next;
				list = rht_dereference_bucket(list->next, tbl, hash);
			} while (list && obj != &list->rhead);

			if (!list)
				continue;

			list = rht_dereference_bucket(list->next, tbl, hash);
			RCU_INIT_POINTER(*lpprev, list);
			err = 0;
			break;
		}

		obj = rht_dereference_bucket(obj->next, tbl, hash);
		err = 1;

		if (rhlist) {
			/* The next member of the list takes the head's place in the chain. */
			list = rht_dereference_bucket(list->next, tbl, hash);
			if (list) {
				RCU_INIT_POINTER(list->rhead.next, obj);
				obj = &list->rhead;
				err = 0;
			}
		}

		rht_link_unlock(tbl, bkt, pprev, obj, flags);
		goto unlocked;
	}

	rht_unlock(tbl, bkt, flags);
unlocked:
	if (err > 0) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			schedule_work(&ht->run_work);
		err = 0;
	}
	return err;
}

static __always_inline int __rhashtable_remove_fast(struct rhashtable *ht,
						    struct rhash_head *obj,
						    const struct rhashtable_params params,
						    bool rhlist)
{
	struct bucket_table *tbl;
	int err;

	rcu_read_lock();
	tbl = rht_dereference_rcu(ht->tbl, ht);

	/* During a resize the object may sit in any array of the chain. */
	while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) &&
	       (tbl = rht_dereference_rcu(tbl->future_tbl, ht)))
		;

	rcu_read_unlock();
	return err;
}

/* Removes @obj: 0 or -ENOENT. */
static __always_inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
						  const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(ht, obj, params, false);
}

static __always_inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list,
					   const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}

/* Walk the members of an rhltable list. */
#define rhl_for_each_rcu(pos, list)						\
	for (pos = list; pos; pos = rcu_dereference_raw(pos->next))

#define rhl_for_each_entry_rcu(tpos, pos, list, member)				\
	for (pos = list; pos && rht_entry(tpos, pos, member);			\
	     pos = rcu_dereference_raw(pos->next))

/* ---------------------------------------------------------------------------------------- */
/* Walkers and destruction */

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start_check(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);

static inline void rhashtable_walk_start(struct rhashtable_iter *iter)
{
	(void)rhashtable_walk_start_check(iter);
}

static inline void rhltable_walk_enter(struct rhltable *hlt, struct rhashtable_iter *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}

void rht_deferred_worker(struct work_struct *work);

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
				 void *arg);
void rhashtable_destroy(struct rhashtable *ht);

static inline void rhltable_free_and_destroy(struct rhltable *hlt,
					     void (*free_fn)(void *ptr, void *arg), void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

static inline void rhltable_destroy(struct rhltable *hlt)
{
	rhltable_free_and_destroy(hlt, NULL, NULL);
}

/* ---------------------------------------------------------------------------------------- */
/* Arrays of bucket spinlocks, for hash tables that lock groups of buckets */

struct lock_class_key;

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name,
			     struct lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);

#define alloc_bucket_spinlocks(locks, locks_mask, max_size, cpu_mult, gfp)	\
	__alloc_bucket_spinlocks(locks, locks_mask, max_size, cpu_mult, gfp,	\
				 "buckets", NULL)
