/*
 * The stack depot: one record per distinct call stack, found again through a hash table and
 * named by a 32-bit handle.
 *
 * Lookups walk a hash bucket under RCU with preemption disabled and take no lock.  New
 * records, pool switches and frees run under pool_lock with interrupts off; callers that may
 * not spin (no reclaim bit in their allocation flags, or NMI context) only try it.  Pools are
 * allocated before the lock is taken, one spare kept ahead.  pools_num is published after the
 * pool pointer, so that a reader that sees an index below it finds the pool.
 *
 * Reference-counted records always take the full record size, so that a freed one can hold
 * any stack; they are reused from the head of the free list only once a grace period has
 * passed since their free, so that lock-free readers never see one change under them.
 */
#define pr_fmt(fmt) "stackdepot: " fmt

#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/debugfs.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/jhash.h>
#include <norvu/kstrtox.h>
#include <norvu/list.h>
#include <norvu/log2.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mutex.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/rculist.h>
#include <norvu/rcupdate.h>
#include <norvu/refcount.h>
#include <norvu/seq_file.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/stackdepot.h>
#include <norvu/stacktrace.h>
#include <norvu/string.h>

static_assert(DEPOT_POOL_SIZE == PAGE_SIZE << DEPOT_POOL_ORDER);
static_assert(STACK_DEPOT_MAX_FRAMES <= (DEPOT_POOL_SIZE - 32) / sizeof(unsigned long));

/* The header of a record: everything before the entries. */
#define DEPOT_RECORD_HEADER	__builtin_offsetof(struct stack_record, entries)

/* Hash table bounds: one bucket per 16 KiB of memory, 4096 to 1048576 buckets. */
#define STACK_HASH_TABLE_SCALE		14
#define STACK_BUCKET_NUMBER_ORDER_MIN	12
#define STACK_BUCKET_NUMBER_ORDER_MAX	20

/* The handle bits that name a record (the extra bits are the user's). */
#define DEPOT_HANDLE_RECORD_MASK	((1U << (DEPOT_POOL_INDEX_BITS + DEPOT_OFFSET_BITS)) - 1)

static bool stack_depot_disabled;
static bool __stack_depot_early_init_requested;
static bool __stack_depot_early_init_passed;

/* The bucket heads, published (release) once initialised; NULL until set-up. */
static struct list_head *stack_table;
static unsigned int stack_hash_mask;

/* The pools: pointers indexed by pool number, pools_num of them in use. */
static void **stack_pools;
static unsigned int stack_max_pools = DEPOT_POOLS_DEFAULT;
static int pools_num;
/* Bytes used in the newest pool; "full" at first, so that the first record takes a pool. */
static size_t pool_offset = DEPOT_POOL_SIZE;
/* One pool allocated ahead, or NULL. */
static void *new_pool;
/* Freed reference-counted records, oldest first. */
static LIST_HEAD(free_stacks);
/* Guards all of the above except the lock-free reads. */
static DEFINE_RAW_SPINLOCK(pool_lock);

static long counters[DEPOT_COUNTER_COUNT];
/* In counter order (checked below against the enumeration's first and last). */
static const char *const counter_names[] = {
	"refcounted_allocations",	/* DEPOT_COUNTER_REFD_ALLOCS */
	"refcounted_frees",		/* DEPOT_COUNTER_REFD_FREES */
	"refcounted_in_use",		/* DEPOT_COUNTER_REFD_INUSE */
	"freelist_size",		/* DEPOT_COUNTER_FREELIST_SIZE */
	"persistent_count",		/* DEPOT_COUNTER_PERSIST_COUNT */
	"persistent_bytes",		/* DEPOT_COUNTER_PERSIST_BYTES */
};
static_assert(ARRAY_SIZE(counter_names) == DEPOT_COUNTER_COUNT);
static_assert(DEPOT_COUNTER_REFD_ALLOCS == 0 && DEPOT_COUNTER_PERSIST_BYTES == DEPOT_COUNTER_COUNT - 1);

static DEFINE_MUTEX(stack_depot_init_mutex);

/* The page allocator's estimate of the pages free for buffers. */
unsigned long nr_free_buffer_pages(void);

/* ---------------------------------------------------------------------------------------- */
/* Start-up options                                                                           */
/* ---------------------------------------------------------------------------------------- */

int __init disable_stack_depot(char *str)
{
	/* A value that is not a boolean leaves the depot as it is. */
	(void)!kstrtobool(str, &stack_depot_disabled);
	return 0;
}
early_param("stack_depot_disable", disable_stack_depot);

int __init parse_max_pools(char *str)
{
	unsigned int max_pools;

	if (!str || kstrtouint(str, 0, &max_pools))
		return 0;
	if (max_pools < DEPOT_POOLS_MIN) {
		pr_err("stack_depot_max_pools below %u, using default of %u\n", DEPOT_POOLS_MIN,
		       stack_max_pools);
		return 0;
	}
	if (max_pools > DEPOT_MAX_POOLS) {
		pr_err("stack_depot_max_pools exceeds %lld, using default of %u\n",
		       (long long)DEPOT_MAX_POOLS, stack_max_pools);
		return 0;
	}
	stack_max_pools = max_pools;
	return 0;
}
early_param("stack_depot_max_pools", parse_max_pools);

/* ---------------------------------------------------------------------------------------- */
/* Set-up                                                                                     */
/* ---------------------------------------------------------------------------------------- */

void __init stack_depot_request_early_init(void)
{
	/* Too late to ask once the early set-up has run. */
	WARN_ON(__stack_depot_early_init_passed);
	__stack_depot_early_init_requested = true;
}

static void init_stack_table(struct list_head *table, unsigned long entries)
{
	unsigned long i;

	for (i = 0; i < entries; i++)
		INIT_LIST_HEAD(&table[i]);
}

/* Makes the depot usable: the pools array first, then the table that lookups start from. */
static void publish_tables(struct list_head *table, unsigned long entries, void **pools)
{
	stack_hash_mask = (unsigned int)(entries - 1);
	WRITE_ONCE(stack_pools, pools);
	smp_store_release(&stack_table, table);
}

int __init stack_depot_early_init(void)
{
	unsigned int mask = 0;
	struct list_head *table;
	unsigned long entries;
	void **pools;

	/* Called once by the memory set-up. */
	if (WARN_ON(__stack_depot_early_init_passed))
		return 0;
	__stack_depot_early_init_passed = true;

	/* Said here even if nobody asked: stack_depot_init() says nothing when disabled. */
	if (stack_depot_disabled) {
		pr_info("disabled\n");
		return 0;
	}
	if (!__stack_depot_early_init_requested || stack_table)
		return 0;

	pr_info("allocating hash table via alloc_large_system_hash\n");
	table = (struct list_head *)alloc_large_system_hash(
		"stackdepot", sizeof(struct list_head), 0, STACK_HASH_TABLE_SCALE, HASH_EARLY,
		nullptr, &mask, 1UL << STACK_BUCKET_NUMBER_ORDER_MIN,
		1UL << STACK_BUCKET_NUMBER_ORDER_MAX);
	if (!table) {
		pr_err("hash table allocation failed, disabling\n");
		stack_depot_disabled = true;
		return -ENOMEM;
	}
	entries = (unsigned long)mask + 1;
	init_stack_table(table, entries);

	pr_info("allocating space for %u stack pools via memblock\n", stack_max_pools);
	pools = (void **)memblock_alloc(stack_max_pools * sizeof(void *), PAGE_SIZE);
	if (!pools) {
		pr_err("stack pools allocation failed, disabling\n");
		memblock_free(table, entries * sizeof(struct list_head));
		stack_depot_disabled = true;
		return -ENOMEM;
	}
	publish_tables(table, entries, pools);
	return 0;
}

int stack_depot_init(void)
{
	struct list_head *table;
	unsigned long entries;
	void **pools;
	int ret = 0;

	mutex_lock(&stack_depot_init_mutex);
	if (stack_depot_disabled || stack_table)
		goto out_unlock;

	/* A bucket per four buffer pages (one per 16 KiB), within the bounds. */
	entries = roundup_pow_of_two(nr_free_buffer_pages());
	entries >>= STACK_HASH_TABLE_SCALE - PAGE_SHIFT;
	entries = clamp(entries, 1UL << STACK_BUCKET_NUMBER_ORDER_MIN,
			1UL << STACK_BUCKET_NUMBER_ORDER_MAX);

	pr_info("allocating hash table of %lu entries via kvcalloc\n", entries);
	table = (struct list_head *)kvcalloc(entries, sizeof(struct list_head), GFP_KERNEL);
	if (!table) {
		pr_err("hash table allocation failed, disabling\n");
		stack_depot_disabled = true;
		ret = -ENOMEM;
		goto out_unlock;
	}
	init_stack_table(table, entries);

	pr_info("allocating space for %u stack pools via kvcalloc\n", stack_max_pools);
	pools = (void **)kvcalloc(stack_max_pools, sizeof(void *), GFP_KERNEL);
	if (!pools) {
		pr_err("stack pools allocation failed, disabling\n");
		kvfree(table);
		stack_depot_disabled = true;
		ret = -ENOMEM;
		goto out_unlock;
	}
	publish_tables(table, entries, pools);

out_unlock:
	mutex_unlock(&stack_depot_init_mutex);
	return ret;
}

/* ---------------------------------------------------------------------------------------- */
/* Pools and records (pool_lock held)                                                         */
/* ---------------------------------------------------------------------------------------- */

/* Keeps a pool allocated before the lock as the spare, unless there is one already. */
static void depot_keep_new_pool(void **prealloc)
{
	if (new_pool)
		return;
	WRITE_ONCE(new_pool, *prealloc);
	*prealloc = nullptr;
}

/* Switches to a fresh pool: the spare, else the one allocated for this save. */
static bool depot_init_pool(void **prealloc)
{
	if (unlikely((unsigned int)pools_num >= stack_max_pools)) {
		WARN_ONCE(1, "Stack depot reached limit capacity");
		return false;
	}
	if (!new_pool && *prealloc) {
		WRITE_ONCE(new_pool, *prealloc);
		*prealloc = nullptr;
	}
	if (!new_pool)
		return false;

	WRITE_ONCE(stack_pools[pools_num], new_pool);
	WRITE_ONCE(new_pool, nullptr);
	pool_offset = 0;
	/* Readers that see the new count find the pointer stored above. */
	smp_store_release(&pools_num, pools_num + 1);
	return true;
}

/* @size bytes at the end of the newest pool, taking a new pool when it is full. */
static struct stack_record *depot_pop_free_pool(void **prealloc, size_t size)
{
	struct stack_record *stack;
	union handle_parts parts = {};

	if (pool_offset + size > DEPOT_POOL_SIZE && !depot_init_pool(prealloc))
		return nullptr;

	stack = (struct stack_record *)((char *)stack_pools[pools_num - 1] + pool_offset);
	parts.pool_index_plus_1 = (u32)pools_num & ((1U << DEPOT_POOL_INDEX_BITS) - 1);
	parts.offset = (u32)(pool_offset >> DEPOT_STACK_ALIGN) & ((1U << DEPOT_OFFSET_BITS) - 1);
	parts.extra = 0;
	stack->handle = parts;
	pool_offset += size;
	return stack;
}

/* The oldest freed record, if a full grace period has passed since it was freed. */
static struct stack_record *depot_pop_free(void)
{
	struct stack_record *stack;

	if (list_empty(&free_stacks))
		return nullptr;
	stack = list_first_entry(&free_stacks, struct stack_record, free_list);
	if (!poll_state_synchronize_rcu(stack->rcu_state))
		return nullptr;
	list_del(&stack->free_list);
	counters[DEPOT_COUNTER_FREELIST_SIZE]--;
	return stack;
}

/* Persistent records take only what their entries need, rounded to the record alignment. */
static size_t depot_stack_record_size(unsigned int nr_entries)
{
	size_t used = DEPOT_RECORD_HEADER + nr_entries * sizeof(unsigned long);

	return ALIGN(used, 1UL << DEPOT_STACK_ALIGN);
}

static struct stack_record *depot_alloc_stack(const unsigned long *entries,
					      unsigned int nr_entries, u32 hash,
					      depot_flags_t flags, void **prealloc)
{
	struct stack_record *stack = nullptr;
	size_t record_size;

	if (nr_entries > STACK_DEPOT_MAX_FRAMES)
		nr_entries = STACK_DEPOT_MAX_FRAMES;

	if (flags & DEPOT_SAVE_GET) {
		/* Full size: a freed record must be able to hold any stack. */
		record_size = DEPOT_STACK_RECORD_SIZE;
		stack = depot_pop_free();
		if (!stack)
			stack = depot_pop_free_pool(prealloc, record_size);
	} else {
		record_size = depot_stack_record_size(nr_entries);
		stack = depot_pop_free_pool(prealloc, record_size);
	}
	if (!stack)
		return nullptr;

	stack->hash = hash;
	stack->size = nr_entries;
	memcpy(stack->entries, entries, nr_entries * sizeof(unsigned long));

	if (flags & DEPOT_SAVE_GET) {
		refcount_set(&stack->count, 1);
		counters[DEPOT_COUNTER_REFD_ALLOCS]++;
		counters[DEPOT_COUNTER_REFD_INUSE]++;
	} else {
		/* Saturated: gets and puts never free a persistent record. */
		refcount_set(&stack->count, REFCOUNT_SATURATED);
		counters[DEPOT_COUNTER_PERSIST_COUNT]++;
		counters[DEPOT_COUNTER_PERSIST_BYTES] += (long)record_size;
	}
	return stack;
}

/* The last reference is gone: off the hash table, onto the free list. */
static void depot_free_stack(struct stack_record *stack)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pool_lock, flags);
	/* Lock-free readers may still walk through it until a grace period has passed. */
	list_del_rcu(&stack->hash_list);
	stack->rcu_state = get_state_synchronize_rcu();
	list_add_tail(&stack->free_list, &free_stacks);
	counters[DEPOT_COUNTER_FREELIST_SIZE]++;
	counters[DEPOT_COUNTER_REFD_FREES]++;
	counters[DEPOT_COUNTER_REFD_INUSE]--;
	raw_spin_unlock_irqrestore(&pool_lock, flags);
}

/* ---------------------------------------------------------------------------------------- */
/* Lookup                                                                                     */
/* ---------------------------------------------------------------------------------------- */

static u32 hash_stack(const unsigned long *entries, unsigned int size)
{
	return jhash2((const u32 *)entries, size * sizeof(unsigned long) / sizeof(u32),
		      STACK_DEPOT_HASH_SEED);
}

static bool stack_entries_equal(const unsigned long *a, const unsigned long *b,
				unsigned int n)
{
	for (; n; n--, a++, b++) {
		if (READ_ONCE(*a) != READ_ONCE(*b))
			return false;
	}
	return true;
}

/*
 * The record of this stack in @bucket, under RCU or pool_lock.  With DEPOT_SAVE_GET a
 * reference is taken; a record whose count is 0 is being freed and is passed over.
 */
static struct stack_record *find_stack(struct list_head *bucket, const unsigned long *entries,
				       unsigned int size, u32 hash, depot_flags_t flags)
{
	struct stack_record *stack;

	list_for_each_entry_rcu(stack, bucket, hash_list) {
		if (READ_ONCE(stack->hash) != hash || READ_ONCE(stack->size) != size)
			continue;
		if (!stack_entries_equal(entries, stack->entries, size))
			continue;
		if (flags & DEPOT_SAVE_GET) {
			if (!refcount_inc_not_zero(&stack->count))
				continue;
		} else if (!refcount_read(&stack->count)) {
			continue;
		}
		return stack;
	}
	return nullptr;
}

/* ---------------------------------------------------------------------------------------- */
/* Saving                                                                                     */
/* ---------------------------------------------------------------------------------------- */

/* The caller's flags as far as they concern a pool allocation that may fail quietly. */
static gfp_t depot_pool_gfp(gfp_t alloc_flags)
{
	return (alloc_flags & (__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_RECLAIM)) |
	       __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
}

depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries,
					    gfp_t alloc_flags, depot_flags_t depot_flags)
{
	bool allow_spin = alloc_flags & __GFP_RECLAIM;
	bool can_alloc = (depot_flags & DEPOT_SAVE_CAN_ALLOC) && allow_spin;
	struct stack_record *found = nullptr;
	struct list_head *table, *bucket;
	void *prealloc = nullptr;
	unsigned long flags;
	u32 hash;

	if (WARN_ON(depot_flags & ~DEPOT_SAVE_FLAGS_MASK))
		return 0;

	/*
	 * Frames below interrupt entry belong to whatever was interrupted: keeping them would
	 * store the same interrupt stack over and over.
	 */
	nr_entries = filter_irq_stacks(entries, nr_entries);
	/* Cut before hashing, so that a long stack finds its stored (cut) record again. */
	if (nr_entries > STACK_DEPOT_MAX_FRAMES)
		nr_entries = STACK_DEPOT_MAX_FRAMES;

	table = smp_load_acquire(&stack_table);
	if (unlikely(nr_entries == 0) || READ_ONCE(stack_depot_disabled) || !table)
		return 0;

	hash = hash_stack(entries, nr_entries);
	bucket = &table[hash & stack_hash_mask];

	/* Fast path: a known stack, without locks. */
	rcu_read_lock_sched();
	found = find_stack(bucket, entries, nr_entries, hash, depot_flags);
	rcu_read_unlock_sched();
	if (found)
		goto exit;

	/* Nothing may be allocated in NMI context, whatever the flags say. */
	if (in_nmi() && can_alloc) {
		WARN_ON_ONCE(1);
		can_alloc = false;
	}

	/* A pool cannot be allocated under the lock: get one now if the spare is missing. */
	if (unlikely(can_alloc && !READ_ONCE(new_pool))) {
		struct page *page = alloc_pages(depot_pool_gfp(alloc_flags), DEPOT_POOL_ORDER);

		if (page)
			prealloc = page_address(page);
	}

	if (in_nmi() || !allow_spin) {
		/* Best effort: give up when the lock is busy. */
		local_irq_save(flags);
		if (!raw_spin_trylock(&pool_lock)) {
			local_irq_restore(flags);
			goto exit;
		}
	} else {
		raw_spin_lock_irqsave(&pool_lock, flags);
	}

	/* Another CPU may have stored it meanwhile. */
	found = find_stack(bucket, entries, nr_entries, hash, depot_flags);
	if (!found) {
		struct stack_record *new_record =
			depot_alloc_stack(entries, nr_entries, hash, depot_flags, &prealloc);

		if (new_record) {
			/* Publishes the filled record to lock-free readers. */
			list_add_rcu(&new_record->hash_list, bucket);
			found = new_record;
		}
	}
	if (prealloc)
		depot_keep_new_pool(&prealloc);

	raw_spin_unlock_irqrestore(&pool_lock, flags);
exit:
	/* Only callers that may spin allocate: freeing here is safe. */
	if (prealloc)
		free_pages((unsigned long)prealloc, DEPOT_POOL_ORDER);
	return found ? found->handle.handle : 0;
}

depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries,
				      gfp_t alloc_flags)
{
	return stack_depot_save_flags(entries, nr_entries, alloc_flags, DEPOT_SAVE_CAN_ALLOC);
}

/* ---------------------------------------------------------------------------------------- */
/* Handles                                                                                    */
/* ---------------------------------------------------------------------------------------- */

/*
 * The live record named by @handle, or NULL with a warning.  Besides the pool bounds, the
 * record must lie wholly in its pool and carry this handle, so that a corrupt handle that
 * points into the middle of a record is caught rather than believed.
 */
static struct stack_record *depot_fetch_stack(depot_stack_handle_t handle)
{
	union handle_parts parts = { .handle = handle };
	int pools_num_cached = smp_load_acquire(&pools_num);
	u32 pool_index = (u32)parts.pool_index_plus_1 - 1;
	size_t offset = (size_t)parts.offset << DEPOT_STACK_ALIGN;
	struct stack_record *stack;
	void **pools = READ_ONCE(stack_pools);
	void *pool;

	if (pool_index >= (u32)pools_num_cached || !pools) {
		WARN(1, "pool index %d out of bounds (%d) for stack id %08x\n", (int)pool_index,
		     pools_num_cached, handle);
		return nullptr;
	}
	pool = READ_ONCE(pools[pool_index]);
	if (WARN_ON(!pool))
		return nullptr;
	if (WARN_ON(offset + DEPOT_RECORD_HEADER > DEPOT_POOL_SIZE))
		return nullptr;

	stack = (struct stack_record *)((char *)pool + offset);
	if (WARN_ON(!refcount_read(&stack->count)))
		return nullptr;
	if (WARN_ON(READ_ONCE(stack->handle.handle) != (handle & DEPOT_HANDLE_RECORD_MASK) ||
		    READ_ONCE(stack->size) > STACK_DEPOT_MAX_FRAMES ||
		    offset + depot_stack_record_size(READ_ONCE(stack->size)) > DEPOT_POOL_SIZE))
		return nullptr;
	return stack;
}

struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle)
{
	if (!handle)
		return nullptr;
	return depot_fetch_stack(handle);
}

unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries)
{
	struct stack_record *stack;

	*entries = nullptr;
	if (!handle || READ_ONCE(stack_depot_disabled))
		return 0;

	stack = depot_fetch_stack(handle);
	/* Only a use after the last put, or a corrupt handle, gets here without a record. */
	if (WARN(!stack, "corrupt handle or use after stack_depot_put()"))
		return 0;
	*entries = stack->entries;
	return stack->size;
}

void stack_depot_print(depot_stack_handle_t stack)
{
	unsigned long *entries;
	unsigned int nr_entries;

	nr_entries = stack_depot_fetch(stack, &entries);
	if (nr_entries > 0)
		stack_trace_print(entries, nr_entries, 0);
}

int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces)
{
	unsigned long *entries;
	unsigned int nr_entries;

	nr_entries = stack_depot_fetch(handle, &entries);
	return nr_entries ? stack_trace_snprint(buf, size, entries, nr_entries, spaces) : 0;
}

void stack_depot_put(depot_stack_handle_t handle)
{
	struct stack_record *stack;

	if (!handle || READ_ONCE(stack_depot_disabled))
		return;

	stack = depot_fetch_stack(handle);
	if (WARN(!stack, "corrupt handle or unbalanced stack_depot_put()"))
		return;
	if (refcount_dec_and_test(&stack->count))
		depot_free_stack(stack);
}

depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle,
						unsigned int extra_bits)
{
	union handle_parts parts = { .handle = handle };

	/* No stack stays no stack. */
	if (!handle)
		return 0;
	parts.extra = extra_bits & ((1U << STACK_DEPOT_EXTRA_BITS) - 1);
	return parts.handle;
}

unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle)
{
	union handle_parts parts = { .handle = handle };

	return parts.extra;
}

/* ---------------------------------------------------------------------------------------- */
/* debugfs                                                                                    */
/* ---------------------------------------------------------------------------------------- */

static int stats_show(struct seq_file *seq, void *v)
{
	int i;

	seq_printf(seq, "pools: %d\n", READ_ONCE(pools_num));
	for (i = 0; i < DEPOT_COUNTER_COUNT; i++)
		seq_printf(seq, "%s: %ld\n", counter_names[i], READ_ONCE(counters[i]));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(stats);

int stack_depot_debugfs_init(void)
{
	struct dentry *dir;

	if (READ_ONCE(stack_depot_disabled))
		return 0;
	dir = debugfs_create_dir("stackdepot", nullptr);
	debugfs_create_file("stats", 0444, dir, nullptr, &stats_fops);
	return 0;
}
early_initcall(stack_depot_debugfs_init);

#ifdef NORVU_HOST
void stack_depot_host_reset(unsigned int max_pools)
{
	int i;

	for (i = 0; i < pools_num; i++)
		free_pages((unsigned long)stack_pools[i], DEPOT_POOL_ORDER);
	if (new_pool)
		free_pages((unsigned long)new_pool, DEPOT_POOL_ORDER);
	/* Host boot-memory allocations come from the slab allocator. */
	kvfree(stack_pools);
	kvfree(stack_table);
	stack_pools = nullptr;
	stack_table = nullptr;
	stack_hash_mask = 0;
	new_pool = nullptr;
	pools_num = 0;
	pool_offset = DEPOT_POOL_SIZE;
	INIT_LIST_HEAD(&free_stacks);
	for (i = 0; i < DEPOT_COUNTER_COUNT; i++)
		counters[i] = 0;
	stack_max_pools = max_pools;
	stack_depot_disabled = false;
	__stack_depot_early_init_requested = false;
	__stack_depot_early_init_passed = false;
}
#endif
