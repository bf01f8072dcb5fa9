/*
 * The stack depot: stores call stacks (arrays of return addresses) once each and hands out a
 * 32-bit handle per distinct stack, so that debugging facilities can remember a stack per
 * object in four bytes.  Identical stacks share one record.
 *
 * Records live in 16 KiB pools carved sequentially.  Persistent records (stack_depot_save())
 * are never freed; reference-counted ones (DEPOT_SAVE_GET) go to a free list on their last
 * stack_depot_put() and are reused only after an RCU grace period.  Saving works in any
 * context: without a reclaim bit in the allocation flags, or in NMI context, it never
 * allocates and only tries its lock.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>
#include <norvu/list.h>
#include <norvu/refcount.h>

typedef u32 depot_stack_handle_t;	/* 0: no stack */
typedef u32 depot_flags_t;

/* The handle: pool index plus 1, the record's offset in 16-byte units, and free extra bits. */
#define DEPOT_HANDLE_BITS	32
#define DEPOT_POOL_INDEX_BITS	17
#define DEPOT_OFFSET_BITS	10
#define STACK_DEPOT_EXTRA_BITS	5
static_assert(DEPOT_POOL_INDEX_BITS + DEPOT_OFFSET_BITS + STACK_DEPOT_EXTRA_BITS ==
	      DEPOT_HANDLE_BITS);

#define DEPOT_POOL_ORDER	2				/* 4 pages */
#define DEPOT_POOL_SIZE		(1UL << (12 + DEPOT_POOL_ORDER))	/* 16384 bytes */
#define DEPOT_STACK_ALIGN	4				/* records on 16-byte boundaries */
#define DEPOT_MAX_POOLS		((1U << DEPOT_POOL_INDEX_BITS) - 1)	/* 131071 */
#define DEPOT_POOLS_DEFAULT	8192U
#define DEPOT_POOLS_MIN		1024U
/* At most this many return addresses are kept per record; longer stacks are cut. */
#define STACK_DEPOT_MAX_FRAMES	64
#define STACK_DEPOT_HASH_SEED	0x9747b28cU
static_assert(DEPOT_POOL_SIZE == (1UL << (DEPOT_OFFSET_BITS + DEPOT_STACK_ALIGN)));

/* Save flags. */
#define DEPOT_SAVE_CAN_ALLOC	((depot_flags_t)0x0001)	/* may allocate a pool */
#define DEPOT_SAVE_GET		((depot_flags_t)0x0002)	/* take a reference (refcounted record) */
#define DEPOT_SAVE_FLAGS_MASK	(DEPOT_SAVE_CAN_ALLOC | DEPOT_SAVE_GET)

/* The fields of a handle, one list for the union below and the layout checks. */
#define DEPOT_HANDLE_FIELDS							\
	u32 pool_index_plus_1 : DEPOT_POOL_INDEX_BITS;	/* bits 0-16 */		\
	u32 offset : DEPOT_OFFSET_BITS;			/* bits 17-26 */	\
	u32 extra : STACK_DEPOT_EXTRA_BITS;		/* bits 27-31 */

struct handle_fields {
	DEPOT_HANDLE_FIELDS
};

union handle_parts {
	depot_stack_handle_t handle;
	struct {
		DEPOT_HANDLE_FIELDS
	};
};
static_assert(sizeof(union handle_parts) == 4 && sizeof(struct handle_fields) == 4);
#ifndef __clang__	/* clang cannot yet bit_cast bit-fields in constant expressions */
static_assert(__builtin_bit_cast(u32, handle_fields{ 1, 0, 0 }) == 0x00000001);
static_assert(__builtin_bit_cast(u32, handle_fields{ 0x1ffff, 0, 0 }) == 0x0001ffff);
static_assert(__builtin_bit_cast(u32, handle_fields{ 0, 1, 0 }) == 0x00020000);
static_assert(__builtin_bit_cast(u32, handle_fields{ 0, 0x3ff, 0 }) == 0x07fe0000);
static_assert(__builtin_bit_cast(u32, handle_fields{ 0, 0, 1 }) == 0x08000000);
static_assert(__builtin_bit_cast(u32, handle_fields{ 0, 0, 0x1f }) == 0xf8000000);
#endif

/* One stored stack, 16-byte aligned inside its pool. */
struct stack_record {
	struct list_head hash_list;	/* link in its hash bucket */
	u32 hash;			/* hash of the entries */
	u32 size;			/* number of entries */
	union handle_parts handle;	/* the record's own handle (extra bits 0) */
	refcount_t count;		/* saturated: persistent; 0: freed */
	union {
		unsigned long entries[STACK_DEPOT_MAX_FRAMES];
		struct {
			/* While on the free list (the entries are dead then). */
			struct list_head free_list;
			unsigned long rcu_state;	/* grace-period cookie at the free */
		};
	};
};
static_assert(__builtin_offsetof(struct stack_record, hash) == 16);
static_assert(__builtin_offsetof(struct stack_record, handle) == 24);
static_assert(__builtin_offsetof(struct stack_record, count) == 28);
static_assert(__builtin_offsetof(struct stack_record, entries) == 32);
static_assert(sizeof(struct stack_record) == 544);
#define DEPOT_STACK_RECORD_SIZE	sizeof(struct stack_record)

/* The usage counters shown in debugfs (stackdepot/stats). */
enum depot_counter_id {
	DEPOT_COUNTER_REFD_ALLOCS = 0,
	DEPOT_COUNTER_REFD_FREES = 1,
	DEPOT_COUNTER_REFD_INUSE = 2,
	DEPOT_COUNTER_FREELIST_SIZE = 3,
	DEPOT_COUNTER_PERSIST_COUNT = 4,
	DEPOT_COUNTER_PERSIST_BYTES = 5,
	DEPOT_COUNTER_COUNT,
};

/*
 * Start-up.  Users that start during boot call stack_depot_request_early_init() while their
 * options are parsed; the memory set-up then calls stack_depot_early_init() once, which
 * allocates the hash table from boot memory if anyone asked.  Users that start later call
 * stack_depot_init() (may sleep): 0 or -ENOMEM (the depot is then disabled).
 */
void stack_depot_request_early_init(void);
int stack_depot_early_init(void);
int stack_depot_init(void);

/*
 * Saves @nr_entries return addresses and returns the handle of their record, or 0 when the
 * depot is disabled, the trace is empty, or no memory may or could be had.  The trace is cut
 * after its first interrupt-entry frame and at STACK_DEPOT_MAX_FRAMES entries.
 * @alloc_flags tell whether the caller may spin and allocate (either reclaim bit).
 */
depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries,
					    gfp_t alloc_flags, depot_flags_t depot_flags);
/* A persistent record: stack_depot_save_flags() with DEPOT_SAVE_CAN_ALLOC. */
depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries,
				      gfp_t alloc_flags);

/* The record of a non-zero handle (no disabled check), or NULL (with a warning). */
struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle);

/*
 * The stored entries of @handle in *@entries and their number; 0 and NULL for handle 0, when
 * disabled, or for a bad handle (with a warning).
 */
unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries);

/* Prints the stored stack, one symbol per line; nothing for handle 0 or when disabled. */
void stack_depot_print(depot_stack_handle_t stack);
/* The same into @buf, each entry indented by @spaces; the length written, 0 for no stack. */
int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces);

/* Drops one reference of a reference-counted record; the last one frees it. */
void stack_depot_put(depot_stack_handle_t handle);

/* @handle with its extra bits replaced by the low 5 bits of @extra_bits (0 stays 0). */
depot_stack_handle_t __must_check stack_depot_set_extra_bits(depot_stack_handle_t handle,
							     unsigned int extra_bits);
unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle);

/* The start-up option handlers ("stack_depot_disable", "stack_depot_max_pools"). */
int disable_stack_depot(char *str);
int parse_max_pools(char *str);
/* Creates stackdepot/stats in debugfs unless the depot is disabled. */
int stack_depot_debugfs_init(void);

#ifdef NORVU_HOST
/*
 * Host tests: back to the state before start-up (pools and tables freed, counters cleared,
 * enabled, no early request), with a limit of @max_pools pools (any value from 1 up).
 */
void stack_depot_host_reset(unsigned int max_pools);
#endif
