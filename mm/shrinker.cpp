/*
 * Shrinker registration and the plain (non-cgroup) shrink walk.  Shrinkers live on one list
 * guarded by shrinker_mutex; a walk calls each one's count callback and then its scan callback
 * in batches until the asked number of objects was scanned or the shrinker says stop.
 */
#include <norvu/shrinker.h>
#include <norvu/bug.h>
#include <norvu/kernel.h>
#include <norvu/mutex.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

#define SHRINK_BATCH	128

static LIST_HEAD(shrinker_list);
static DEFINE_MUTEX(shrinker_mutex);

struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...)
{
	struct shrinker *shrinker = (struct shrinker *)kzalloc(sizeof(*shrinker), GFP_KERNEL);
	va_list args;

	if (!shrinker)
		return NULL;
	va_start(args, fmt);
	vsnprintf(shrinker->name, sizeof(shrinker->name), fmt, args);
	va_end(args);
	shrinker->flags = flags & ~SHRINKER_REGISTERED;
	shrinker->seeks = DEFAULT_SEEKS;
	INIT_LIST_HEAD(&shrinker->list);
	return shrinker;
}

void shrinker_register(struct shrinker *shrinker)
{
	if (WARN_ON_ONCE(!shrinker->count_objects || !shrinker->scan_objects))
		return;
	mutex_lock(&shrinker_mutex);
	list_add_tail(&shrinker->list, &shrinker_list);
	shrinker->flags |= SHRINKER_REGISTERED;
	mutex_unlock(&shrinker_mutex);
}

void shrinker_free(struct shrinker *shrinker)
{
	if (!shrinker)
		return;
	if (shrinker->flags & SHRINKER_REGISTERED) {
		mutex_lock(&shrinker_mutex);
		list_del(&shrinker->list);
		mutex_unlock(&shrinker_mutex);
	}
	kfree(shrinker);
}

static unsigned long do_shrink_slab(struct shrinker *shrinker, struct shrink_control *sc,
				    unsigned long nr_to_scan)
{
	unsigned long batch = shrinker->batch > 0 ? (unsigned long)shrinker->batch : SHRINK_BATCH;
	unsigned long freeable = shrinker->count_objects(shrinker, sc);
	unsigned long freed = 0;

	if (freeable == 0 || freeable == SHRINK_EMPTY)
		return 0;
	nr_to_scan = min(nr_to_scan, freeable);
	while (nr_to_scan) {
		unsigned long ret;

		sc->nr_to_scan = min(nr_to_scan, batch);
		sc->nr_scanned = sc->nr_to_scan;
		ret = shrinker->scan_objects(shrinker, sc);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		nr_to_scan -= min(nr_to_scan, max(sc->nr_scanned, 1UL));
	}
	return freed;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, unsigned long nr_to_scan)
{
	struct shrinker *shrinker;
	unsigned long freed = 0;

	mutex_lock(&shrinker_mutex);
	list_for_each_entry(shrinker, &shrinker_list, list) {
		struct shrink_control sc = { .gfp_mask = gfp_mask, .nid = nid, .nr_to_scan = 0,
					      .nr_scanned = 0 };

		freed += do_shrink_slab(shrinker, &sc, nr_to_scan);
	}
	mutex_unlock(&shrinker_mutex);
	return freed;
}

struct shrinker *shrinker_find(const char *name)
{
	struct shrinker *shrinker, *found = NULL;

	mutex_lock(&shrinker_mutex);
	list_for_each_entry(shrinker, &shrinker_list, list) {
		if (!strcmp(shrinker->name, name)) {
			found = shrinker;
			break;
		}
	}
	mutex_unlock(&shrinker_mutex);
	return found;
}
