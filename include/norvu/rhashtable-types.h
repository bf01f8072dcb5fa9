/*
 * Types of the resizable hash table (see <norvu/rhashtable.h>), separate so that structures
 * embedding a table need not pull in its inline operations.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/list.h>
#include <norvu/mutex.h>
#include <norvu/rcupdate.h>
#include <norvu/spinlock_types.h>
#include <norvu/workqueue.h>

/* The chain link embedded in every object of a table. */
struct rhash_head {
	struct rhash_head __rcu *next;
};

/* The link of an object of an rhltable: the chain link and the list of equal keys. */
struct rhlist_head {
	struct rhash_head rhead;
	struct rhlist_head __rcu *next;
};

/*
 * A bucket word: the first object of the chain with bit 0 as the bucket's lock.  Only ever
 * used through pointers; the type keeps bucket words apart from object links.
 */
struct rhash_lock_head {};

struct bucket_table {
	unsigned int size;			/* buckets, a power of two */
	unsigned int nest;			/* 0: flat; else hash bits of the top level */
	u32 hash_rnd;				/* the seed of this array */
	struct list_head walkers;		/* walkers parked on this array */
	struct rcu_head rcu;			/* deferred free; func all ones until queued */
	struct bucket_table __rcu *future_tbl;	/* the next array during a resize */
	struct rhash_lock_head __rcu *buckets[];
};

struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

/* Members left out of an initialiser are zero (or null). */
struct rhashtable_params {
	u16 nelem_hint = 0;		/* expected elements; sizes the first array */
	u16 key_len = 0;		/* bytes of the key inside the object */
	u16 key_offset = 0;		/* offset of the key in the object */
	u16 head_offset = 0;		/* offset of the rhash_head in the object */
	unsigned int max_size = 0;	/* largest bucket count; 0: no limit */
	u16 min_size = 0;		/* smallest bucket count */
	bool automatic_shrinking = false; /* shrink when under 30% full */
	rht_hashfn_t hashfn = NULL;	/* key hash; null: jhash / rhashtable_jhash2 */
	rht_obj_hashfn_t obj_hashfn = NULL; /* object hash, for keys that are no byte string */
	rht_obj_cmpfn_t obj_cmpfn = NULL; /* 0 when the object matches the key */
};

struct rhashtable {
	struct bucket_table __rcu *tbl;
	unsigned int key_len;		/* for hashfn: bytes (words for rhashtable_jhash2) */
	unsigned int max_elems;
	struct rhashtable_params p;
	bool rhlist;
	struct work_struct run_work;	/* the deferred resize worker */
	struct mutex mutex;		/* serialises the worker and destruction */
	spinlock_t lock;		/* guards the walker lists */
	atomic_t nelems;		/* objects (in an rhltable: distinct keys) */
	void *alloc_tag;		/* who set the table up, charged for its arrays */
};

/* A table that allows several objects with the same key. */
struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;	/* null once that array has been retired */
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;		/* the object last returned */
	struct rhlist_head *list;	/* rhltable: the member of p's list last returned */
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params);
int rhltable_init_noprof(struct rhltable *hlt, const struct rhashtable_params *params);
#define rhashtable_init(ht, params)	rhashtable_init_noprof(ht, params)
#define rhltable_init(hlt, params)	rhltable_init_noprof(hlt, params)
