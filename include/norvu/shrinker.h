/*
 * Shrinkers: caches that can give memory back register a count and a scan callback; reclaim
 * asks each one how much it could free and then to free some of it.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>
#include <norvu/list.h>

#define SHRINK_STOP		(~0UL)		/* scan: stop scanning this shrinker */
#define SHRINK_EMPTY		(~0UL - 1)	/* count: nothing to free */

#define SHRINKER_REGISTERED	0x1
#define SHRINKER_NUMA_AWARE	0x2
#define SHRINKER_MEMCG_AWARE	0x4
#define SHRINKER_NONSLAB	0x8

#define SHRINKER_NAME_LEN	32

struct shrink_control {
	gfp_t gfp_mask;
	int nid;
	unsigned long nr_to_scan;	/* objects to scan in one call */
	unsigned long nr_scanned;	/* objects the callback looked at */
};

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
	long batch;			/* objects per scan call; 0 for the default */
	int seeks;			/* cost of re-creating an object */
	unsigned int flags;
	void *private_data;
	struct list_head list;
	char name[SHRINKER_NAME_LEN];
};

#define DEFAULT_SEEKS		2

struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...) __printf(2, 3);
void shrinker_register(struct shrinker *shrinker);
void shrinker_free(struct shrinker *shrinker);

/* Asks every registered shrinker to free up to @nr_to_scan objects; returns what they freed. */
unsigned long shrink_slab(gfp_t gfp_mask, int nid, unsigned long nr_to_scan);
/* The registered shrinker named @name, or NULL (for tests and debugging). */
struct shrinker *shrinker_find(const char *name);
