/*
 * Boot memory blocks: physical memory management before the page allocator runs.
 *
 * Each type ("memory", "reserved") is an array of regions sorted by base, without overlaps,
 * where touching neighbours of one node and one set of flags are always merged.  An empty type
 * still holds one zeroed region 0.  Adding a range inserts only the parts not yet covered (the
 * covered parts keep their node and flags); removing, node changes and flag changes first
 * isolate the range (split the regions at its ends) and then work on whole regions.  Arrays
 * start with 128 regions in the image and double when full, once resizing is allowed.
 *
 * Free memory is memory minus reserved; allocations search it top-down (the default) or
 * bottom-up, never hand out the first page, and record what they return as reserved.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/debugfs.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/memblock.h>
#include <norvu/panic.h>
#include <norvu/printk.h>
#include <norvu/ratelimit.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include "internal.h"

/* Region 0 of an empty type is zeroed, with no node assigned yet. */
struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_MEMORY_REGIONS] = {
	{ 0, 0, MEMBLOCK_NONE, MAX_NUMNODES },
};
struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS] = {
	{ 0, 0, MEMBLOCK_NONE, MAX_NUMNODES },
};

struct memblock memblock = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = {
		.cnt = 0,
		.max = INIT_MEMBLOCK_MEMORY_REGIONS,
		.total_size = 0,
		.regions = memblock_memory_init_regions,
		.name = "memory",
	},
	.reserved = {
		.cnt = 0,
		.max = INIT_MEMBLOCK_RESERVED_REGIONS,
		.total_size = 0,
		.regions = memblock_reserved_init_regions,
		.name = "reserved",
	},
};

static struct memblock_type *const memblock_memory = &memblock.memory;

int memblock_debug;
int memblock_can_resize;
int memblock_memory_in_slab;
int memblock_reserved_in_slab;
bool system_has_some_mirror;
bool kho_scratch_only;
bool movable_node_enabled;
bool mirrored_kernelcore;

static int reset_managed_pages_done;

#define memblock_dbg(fmt, ...)						\
	do {								\
		if (memblock_debug)					\
			pr_info(fmt, ##__VA_ARGS__);			\
	} while (0)

static enum memblock_flags choose_memblock_flags(void)
{
	/* Early allocations after a kexec hand-over stay in scratch memory. */
	if (kho_scratch_only)
		return MEMBLOCK_KHO_SCRATCH;
	return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

/* Cuts @size so that the range does not wrap past the top of the address space. */
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = min(*size, PHYS_ADDR_MAX - base);
}

bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_region *r = &type->regions[i];

		if (memblock_addrs_overlap(base, size, r->base, r->size))
			return true;
	}
	return false;
}

/* ---------------------------------------------------------------------------------------- */
/* Searching for free space                                                                 */
/* ---------------------------------------------------------------------------------------- */

static phys_addr_t __memblock_find_range_bottom_up(phys_addr_t start, phys_addr_t end,
						   phys_addr_t size, phys_addr_t align, int nid,
						   enum memblock_flags flags)
{
	phys_addr_t this_start, this_end, cand;
	u64 i;

	for_each_free_mem_range(i, nid, flags, &this_start, &this_end, NULL) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);

		cand = ALIGN(this_start, align);
		/* A candidate that wrapped past the top fits nowhere above either. */
		if (cand < this_start)
			return 0;
		if (cand < this_end && this_end - cand >= size)
			return cand;
	}
	return 0;
}

static phys_addr_t __memblock_find_range_top_down(phys_addr_t start, phys_addr_t end,
						  phys_addr_t size, phys_addr_t align, int nid,
						  enum memblock_flags flags)
{
	phys_addr_t this_start, this_end, cand;
	u64 i;

	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, NULL) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);

		if (this_end < size)
			continue;
		cand = ALIGN_DOWN(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

/*
 * The highest (or, bottom-up, lowest) @align-aligned free range of @size bytes within
 * [@start, @end) on node @nid with @flags; 0 when there is none.
 */
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, enum memblock_flags flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
		end = memblock.current_limit;

	/* The first page is never handed out. */
	start = max(start, (phys_addr_t)PAGE_SIZE);
	end = max(start, end);

	if (memblock_bottom_up())
		return __memblock_find_range_bottom_up(start, end, size, align, nid, flags);
	return __memblock_find_range_top_down(start, end, size, align, nid, flags);
}

static phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
					  phys_addr_t align)
{
	enum memblock_flags flags = choose_memblock_flags();
	phys_addr_t ret;

again:
	ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
	if (!ret && (flags & MEMBLOCK_MIRROR)) {
		pr_warn_ratelimited("Could not allocate %pap bytes of mirrored memory\n", &size);
		flags = flags & ~MEMBLOCK_MIRROR;
		goto again;
	}
	return ret;
}

/* ---------------------------------------------------------------------------------------- */
/* The region arrays                                                                        */
/* ---------------------------------------------------------------------------------------- */

static void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
		(type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	/* The last region went: back to the zeroed region 0. */
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->regions[0].base = 0;
		type->regions[0].size = 0;
		type->regions[0].flags = MEMBLOCK_NONE;
		memblock_set_region_node(&type->regions[0], MAX_NUMNODES);
	}
}

/*
 * Doubles the array of @type.  [@new_area_start, @new_area_start + @new_area_size) is the range
 * being added, which the new array of "reserved" must not be placed over.  0 or -1.
 */
static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size)
{
	struct memblock_region *new_array, *old_array;
	phys_addr_t old_alloc_size, new_alloc_size;
	phys_addr_t old_size, new_size, addr, new_end;
	int use_slab = slab_is_available();
	int *in_slab;

	if (!memblock_can_resize)
		panic("memblock: cannot resize %s array\n", type->name);

	old_size = type->max * sizeof(struct memblock_region);
	new_size = old_size << 1;
	old_alloc_size = PAGE_ALIGN(old_size);
	new_alloc_size = PAGE_ALIGN(new_size);

	if (type == &memblock.memory)
		in_slab = &memblock_memory_in_slab;
	else
		in_slab = &memblock_reserved_in_slab;

	if (use_slab) {
		new_array = (struct memblock_region *)kmalloc(new_size, GFP_KERNEL);
		addr = new_array ? __pa(new_array) : 0;
	} else {
		/* Only the reserved array has to keep away from the range being added. */
		if (type != &memblock.reserved)
			new_area_start = new_area_size = 0;

		phys_addr_t limit = memblock.current_limit;

		addr = memblock_find_in_range(new_area_start + new_area_size, limit, new_alloc_size,
					      PAGE_SIZE);
		/*
		 * Then below it.  An end of 0 or 1 would mean "up to the limit" and could put the
		 * array over the range being added: nothing fits below such a range anyway.
		 */
		if (!addr && new_area_size &&
		    min(new_area_start, limit) > MEMBLOCK_ALLOC_NOLEAKTRACE)
			addr = memblock_find_in_range(0, min(new_area_start, limit), new_alloc_size,
						      PAGE_SIZE);
		if (addr) {
			accept_memory(addr, new_alloc_size);
			new_array = (struct memblock_region *)__va(addr);
		} else {
			new_array = NULL;
		}
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n",
		       type->name, (long)type->max, (long)type->max * 2);
		return -1;
	}

	new_end = addr + new_size - 1;
	memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name,
		     (long)type->max * 2, &addr, &new_end);

	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions &&
		 old_array != memblock_reserved_init_regions)
		memblock_free(old_array, old_alloc_size);

	/* Reserved only now: reserving may itself have needed the room just made. */
	if (!use_slab)
		BUG_ON(memblock_reserve_kern(addr, new_alloc_size));

	*in_slab = use_slab;
	return 0;
}

/* Merges touching neighbours of one node and flags among regions [start_rgn - 1, end_rgn]. */
static void memblock_merge_regions(struct memblock_type *type, unsigned long start_rgn,
				   unsigned long end_rgn)
{
	unsigned long i = 0;

	if (type->cnt == 0)
		return;
	if (start_rgn)
		i = start_rgn - 1;
	end_rgn = min(end_rgn, type->cnt - 1);
	while (i < end_rgn) {
		struct memblock_region *self = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];

		if (self->base + self->size != next->base ||
		    memblock_get_region_node(self) != memblock_get_region_node(next) ||
		    self->flags != next->flags) {
			BUG_ON(self->base + self->size > next->base);
			i++;
			continue;
		}

		self->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
		end_rgn--;
	}
}

static void memblock_insert_region(struct memblock_type *type, unsigned long idx,
				   phys_addr_t base, phys_addr_t size, int nid,
				   enum memblock_flags flags)
{
	struct memblock_region *rgn = &type->regions[idx];

	BUG_ON(type->cnt >= type->max);
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	memblock_set_region_node(rgn, nid);
	type->cnt++;
	type->total_size += size;
}

/*
 * Adds [@base, @base + @size) to @type: the parts not yet covered become regions of @nid and
 * @flags, then neighbours merge.  The first pass only counts the new regions when there may
 * not be room for them; the array grows and the second pass inserts.
 */
static int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
			      int nid, enum memblock_flags flags)
{
	bool insert = false;
	phys_addr_t obase = base;
	phys_addr_t end = base + memblock_cap_size(base, &size);
	unsigned long idx, nr_new, start_rgn = 0, end_rgn = 0;
	bool inserted = false;
	struct memblock_region *rgn;

	if (!size)
		return 0;

	/* An empty type takes the range as its region 0. */
	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt != 0 || type->total_size);
		type->regions[0].base = base;
		type->regions[0].size = size;
		type->regions[0].flags = flags;
		memblock_set_region_node(&type->regions[0], nid);
		type->total_size = size;
		type->cnt = 1;
		return 0;
	}

	/* The worst case, a range over every region, needs cnt + 1 new slots. */
	if (type->cnt * 2 + 1 <= type->max)
		insert = true;

repeat:
	base = obase;
	nr_new = 0;

	for_each_memblock_type(idx, type, rgn) {
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		/* The part of the range below this region is new. */
		if (rbase > base) {
			WARN_ON(nid != memblock_get_region_node(rgn));
			WARN_ON(flags && flags != rgn->flags);
			nr_new++;
			if (insert) {
				if (!inserted)
					start_rgn = idx;
				inserted = true;
				end_rgn = idx + 1;
				memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
			}
		}
		base = min(rend, end);
	}

	/* And what lies above the last region it overlaps. */
	if (base < end) {
		nr_new++;
		if (insert) {
			if (!inserted)
				start_rgn = idx;
			inserted = true;
			end_rgn = idx + 1;
			memblock_insert_region(type, idx, base, end - base, nid, flags);
		}
	}

	if (!nr_new)
		return 0;

	if (!insert) {
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
		goto repeat;
	}
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

/*
 * Splits the regions of @type at the ends of [@base, @base + @size), so that the range is made
 * of whole regions [*@start_rgn, *@end_rgn).  0 or -ENOMEM.
 */
static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
				  unsigned long *start_rgn, unsigned long *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);
	unsigned long idx;
	struct memblock_region *rgn;

	*start_rgn = *end_rgn = 0;

	if (!size)
		return 0;

	/* Two splits at most. */
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	for_each_memblock_type(idx, type, rgn) {
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			/* Starts below: the lower part becomes its own region; go on above it. */
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase,
					       memblock_get_region_node(rgn), rgn->flags);
		} else if (rend > end) {
			/* Runs past the end: the lower part becomes its own region; look again. */
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase,
					       memblock_get_region_node(rgn), rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

static int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;
	int ret;

	ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;

	for (unsigned long i = end_rgn; i > start_rgn; i--)
		memblock_remove_region(type, i - 1);
	return 0;
}

static int memblock_setclr_flag(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
				int set, enum memblock_flags flag)
{
	unsigned long start_rgn, end_rgn;
	int ret;

	ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;

	for (unsigned long i = start_rgn; i < end_rgn; i++) {
		struct memblock_region *r = &type->regions[i];

		if (set)
			r->flags = r->flags | flag;
		else
			r->flags = r->flags & ~flag;
	}
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Range changes                                                                            */
/* ---------------------------------------------------------------------------------------- */

/* The debug message of a change to [@base, @base + @size) made by @op for @caller. */
static void memblock_dbg_change(const char *op, phys_addr_t base, phys_addr_t size, void *caller)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] %pS\n", op, &base, &end, caller);
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid,
		     (unsigned int)flags, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_change(__func__, base, size, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_change(__func__, base, size, __builtin_return_address(0));
	return memblock_remove_range(&memblock.memory, base, size);
}

int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid,
		     (unsigned int)flags, __builtin_return_address(0));
	return memblock_add_range(&memblock.reserved, base, size, nid, flags);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	return __memblock_reserve(base, size, NUMA_NO_NODE, MEMBLOCK_NONE);
}

int memblock_reserve_kern(phys_addr_t base, phys_addr_t size)
{
	return __memblock_reserve(base, size, NUMA_NO_NODE, MEMBLOCK_RSRV_KERN);
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_change(__func__, base, size, __builtin_return_address(0));
	return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
	if (!ptr)
		return;
	memblock_dbg_change("memblock_phys_free", __pa(ptr), size, __builtin_return_address(0));
	memblock_remove_range(&memblock.reserved, __pa(ptr), size);
}

/* A flag change of @op, with its debug line naming @caller. */
static int memblock_change_flag(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
				int set, enum memblock_flags flag, const char *op, void *caller)
{
	memblock_dbg_change(op, base, size, caller);
	return memblock_setclr_flag(type, base, size, set, flag);
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_flag(&memblock.memory, base, size, 1, MEMBLOCK_HOTPLUG, __func__,
				    __builtin_return_address(0));
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_flag(&memblock.memory, base, size, 0, MEMBLOCK_HOTPLUG, __func__,
				    __builtin_return_address(0));
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg_change(__func__, base, size, __builtin_return_address(0));
	if (!mirrored_kernelcore)
		return 0;
	system_has_some_mirror = true;
	return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_MIRROR);
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_flag(&memblock.memory, base, size, 1, MEMBLOCK_NOMAP, __func__,
				    __builtin_return_address(0));
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_flag(&memblock.memory, base, size, 0, MEMBLOCK_NOMAP, __func__,
				    __builtin_return_address(0));
}

int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_flag(&memblock.reserved, base, size, 1, MEMBLOCK_RSRV_NOINIT,
				    __func__, __builtin_return_address(0));
}

int memblock_mark_kho_scratch(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_flag(&memblock.memory, base, size, 1, MEMBLOCK_KHO_SCRATCH, __func__,
				    __builtin_return_address(0));
}

int memblock_clear_kho_scratch(phys_addr_t base, phys_addr_t size)
{
	return memblock_change_flag(&memblock.memory, base, size, 0, MEMBLOCK_KHO_SCRATCH, __func__,
				    __builtin_return_address(0));
}

int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
	unsigned long start_rgn, end_rgn;
	int ret;

	memblock_dbg_change(__func__, base, size, __builtin_return_address(0));
	ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;

	for (unsigned long i = start_rgn; i < end_rgn; i++)
		memblock_set_region_node(&type->regions[i], nid);
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Iterators                                                                                */
/* ---------------------------------------------------------------------------------------- */

/* Whether a walk over @type asked for @nid and @flags passes region @m by. */
static bool should_skip_region(struct memblock_type *type, struct memblock_region *m, int nid,
			       enum memblock_flags flags)
{
	int m_nid = memblock_get_region_node(m);

	/* Only memory regions belong to nodes and carry these flags. */
	if (type != memblock_memory)
		return false;
	if (numa_valid_node(nid) && nid != m_nid)
		return true;
	if (movable_node_enabled && memblock_is_hotpluggable(m) && !(flags & MEMBLOCK_HOTPLUG))
		return true;
	if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
		return true;
	if (!(flags & MEMBLOCK_DRIVER_MANAGED) && memblock_is_driver_managed(m))
		return true;
	if ((flags & MEMBLOCK_KHO_SCRATCH) && !memblock_is_kho_scratch(m))
		return true;
	return false;
}

static inline u64 mem_range_cursor(long idx_a, long idx_b)
{
	return (u64)(u32)idx_a | ((u64)(u32)idx_b << 32);
}

/* Reports one range of a walk through the pointers the caller gave (any may be NULL). */
static void mem_range_out(phys_addr_t start, phys_addr_t end, int nid, phys_addr_t *out_start,
			  phys_addr_t *out_end, int *out_nid)
{
	if (out_start)
		*out_start = start;
	if (out_end)
		*out_end = end;
	if (out_nid)
		*out_nid = nid;
}

/* Gap @i of @type: between regions i - 1 and i; gap 0 starts at 0, gap cnt ends at the top. */
static void mem_gap_bounds(const struct memblock_type *type, long i, phys_addr_t *start,
			   phys_addr_t *end)
{
	const struct memblock_region *r = &type->regions[i];

	*start = i ? r[-1].base + r[-1].size : 0;
	*end = i < (long)type->cnt ? r->base : PHYS_ADDR_MAX;
}

/*
 * The next range of @type_a minus @type_b (or of @type_a alone), lowest first.  The low half of
 * the cursor indexes @type_a, the high half the gaps of @type_b: gap i lies between regions
 * i - 1 and i, gap 0 starts at 0 and gap cnt ends at the top.
 */
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags,
		      struct memblock_type *type_a, struct memblock_type *type_b,
		      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	long idx_a = (long)(u32)*idx;
	long idx_b = (long)(u32)(*idx >> 32);

	for (; idx_a < (long)type_a->cnt; idx_a++) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;
		int m_nid = memblock_get_region_node(m);

		if (should_skip_region(type_a, m, nid, flags))
			continue;

		if (!type_b) {
			mem_range_out(m_start, m_end, m_nid, out_start, out_end, out_nid);
			*idx = mem_range_cursor(idx_a + 1, idx_b);
			return;
		}

		for (; idx_b < (long)type_b->cnt + 1; idx_b++) {
			phys_addr_t r_start, r_end;

			mem_gap_bounds(type_b, idx_b, &r_start, &r_end);

			/* The gap lies above this region: on to the next region. */
			if (r_start >= m_end)
				break;
			/* Touching reserved regions leave an empty gap: nothing free there. */
			if (r_start == r_end)
				continue;
			if (m_start < r_end) {
				mem_range_out(max(m_start, r_start), min(m_end, r_end), m_nid,
					      out_start, out_end, out_nid);
				/* Whichever ends first moves on. */
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = mem_range_cursor(idx_a, idx_b);
				return;
			}
		}
	}

	*idx = ~(u64)0;
}

/*
 * The same walk, highest range first; a cursor of all ones starts it.  An index that went below
 * 0 is kept as -1 in its half (only one half moves per step, so the cursor never becomes all
 * ones by that) and ends the walk at the next call.
 */
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags,
			  struct memblock_type *type_a, struct memblock_type *type_b,
			  phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	long idx_a = (int)(u32)*idx;
	long idx_b = (int)(u32)(*idx >> 32);

	if (*idx == ~(u64)0) {
		idx_a = (long)type_a->cnt - 1;
		idx_b = type_b ? (long)type_b->cnt : 0;
	}

	for (; idx_a >= 0; idx_a--) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;
		int m_nid = memblock_get_region_node(m);

		if (should_skip_region(type_a, m, nid, flags))
			continue;

		if (!type_b) {
			mem_range_out(m_start, m_end, m_nid, out_start, out_end, out_nid);
			*idx = mem_range_cursor(idx_a - 1, idx_b);
			return;
		}

		for (; idx_b >= 0; idx_b--) {
			phys_addr_t r_start, r_end;

			mem_gap_bounds(type_b, idx_b, &r_start, &r_end);

			if (r_end <= m_start)
				break;
			if (r_start == r_end)
				continue;
			if (m_end > r_start) {
				mem_range_out(max(m_start, r_start), min(m_end, r_end), m_nid,
					      out_start, out_end, out_nid);
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = mem_range_cursor(idx_a, idx_b);
				return;
			}
		}
	}
	*idx = ~(u64)0;
}

/* The next memory region (after *@idx) holding a whole frame, on @nid when it is a valid node. */
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid)
{
	struct memblock_type *type = &memblock.memory;
	struct memblock_region *r;
	int r_nid;

	while (++*idx < (int)type->cnt) {
		r = &type->regions[*idx];
		r_nid = memblock_get_region_node(r);

		if (memblock_region_memory_base_pfn(r) >= memblock_region_memory_end_pfn(r))
			continue;
		if (!numa_valid_node(nid) || nid == r_nid)
			break;
	}
	if (*idx >= (int)type->cnt) {
		*idx = -1;
		return;
	}

	r = &type->regions[*idx];
	if (out_start_pfn)
		*out_start_pfn = memblock_region_memory_base_pfn(r);
	if (out_end_pfn)
		*out_end_pfn = memblock_region_memory_end_pfn(r);
	if (out_nid)
		*out_nid = r_nid;
}

/* ---------------------------------------------------------------------------------------- */
/* Allocation                                                                               */
/* ---------------------------------------------------------------------------------------- */

/*
 * Allocates @size bytes aligned to @align in [@start, @end) on node @nid (any node when @nid is
 * not valid; other nodes too unless @exact_nid) and reserves them.  Physical address or 0.
 */
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid)
{
	enum memblock_flags flags = choose_memblock_flags();
	phys_addr_t found;

	/* The page allocator runs: this is the wrong allocator, but serve the request anyway. */
	if (WARN_ONCE(slab_is_available(),
		      "memblock: allocation of %llu bytes after the slab allocator is up\n",
		      (unsigned long long)size)) {
		void *vaddr = kzalloc_node(size, GFP_NOWAIT, nid);

		return vaddr ? __pa(vaddr) : 0;
	}

	if (!align) {
		WARN(1, "memblock: allocation of %llu bytes without alignment\n",
		     (unsigned long long)size);
		align = SMP_CACHE_BYTES;
	}

again:
	found = memblock_find_in_range_node(size, align, start, end, nid, flags);
	if (found && !__memblock_reserve(found, size, nid, MEMBLOCK_RSRV_KERN))
		goto done;

	if (numa_valid_node(nid) && !exact_nid) {
		found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
		if (found && !memblock_reserve_kern(found, size))
			goto done;
	}

	if (flags & MEMBLOCK_MIRROR) {
		flags = flags & ~MEMBLOCK_MIRROR;
		pr_warn_ratelimited("Could not allocate %pap bytes of mirrored memory\n", &size);
		goto again;
	}

	return 0;

done:
	/* Memory of a confidential guest may not have been accepted yet. */
	accept_memory(found, size);
	return found;
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end)
{
	memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__,
		     (unsigned long long)size, (unsigned long long)align, &start, &end,
		     __builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

static void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				     phys_addr_t max_addr, int nid, bool exact_nid)
{
	phys_addr_t alloc;

	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;

	alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);

	/* Nothing above the lower limit: anywhere below the upper one will do. */
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);

	if (!alloc)
		return NULL;
	return __va(alloc);
}

void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
		     (unsigned long long)size, (unsigned long long)align, nid, &min_addr,
		     &max_addr, __builtin_return_address(0));
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
		     (unsigned long long)size, (unsigned long long)align, nid, &min_addr,
		     &max_addr, __builtin_return_address(0));
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid)
{
	void *ptr;

	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
		     (unsigned long long)size, (unsigned long long)align, nid, &min_addr,
		     &max_addr, __builtin_return_address(0));
	ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

void *__memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char *func)
{
	void *addr = memblock_alloc(size, align);

	if (unlikely(!addr))
		panic("%s: Failed to allocate %pap bytes\n", func, &size);
	return addr;
}

/* ---------------------------------------------------------------------------------------- */
/* Queries                                                                                  */
/* ---------------------------------------------------------------------------------------- */

phys_addr_t memblock_phys_mem_size(void)
{
	return memblock.memory.total_size;
}

phys_addr_t memblock_reserved_size(void)
{
	return memblock.reserved.total_size;
}

/* What the kernel allocated for itself below @limit, on @nid or anywhere. */
phys_addr_t memblock_reserved_kern_size(phys_addr_t limit, int nid)
{
	struct memblock_region *r;
	phys_addr_t total = 0;

	for_each_reserved_mem_region(r) {
		phys_addr_t size = r->size;

		if (r->base > limit)
			break;
		if (r->base + r->size > limit)
			size = limit - r->base;
		if (nid == memblock_get_region_node(r) || !numa_valid_node(nid))
			if (r->flags & MEMBLOCK_RSRV_KERN)
				total += size;
	}
	return total;
}

unsigned long memblock_estimated_nr_free_pages(void)
{
	phys_addr_t mem = memblock_phys_mem_size(), rsv = memblock_reserved_size();

	/* Reservations may lie outside memory (firmware ranges): never below nothing. */
	return mem > rsv ? (unsigned long)((mem - rsv) >> PAGE_SHIFT) : 0;
}

phys_addr_t memblock_start_of_DRAM(void)
{
	return memblock.memory.regions[0].base;
}

phys_addr_t memblock_end_of_DRAM(void)
{
	/* No memory yet: nothing ends anywhere. */
	if (!memblock.memory.cnt)
		return 0;
	return memblock.memory.regions[memblock.memory.cnt - 1].base +
	       memblock.memory.regions[memblock.memory.cnt - 1].size;
}

/* The region of @type holding @addr (binary search), or -1. */
static long memblock_search(struct memblock_type *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;

	while (left < right) {
		unsigned long mid = left + (right - left) / 2;

		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= type->regions[mid].base + type->regions[mid].size)
			left = mid + 1;
		else
			return (long)mid;
	}
	return -1;
}

bool memblock_is_reserved(phys_addr_t addr)
{
	return memblock_search(&memblock.reserved, addr) != -1;
}

bool memblock_is_memory(phys_addr_t addr)
{
	return memblock_search(&memblock.memory, addr) != -1;
}

bool memblock_is_map_memory(phys_addr_t addr)
{
	long i = memblock_search(&memblock.memory, addr);

	if (i == -1)
		return false;
	return !memblock_is_nomap(&memblock.memory.regions[i]);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	struct memblock_type *type = &memblock.memory;
	long mid = memblock_search(type, PFN_PHYS(pfn));

	if (mid == -1)
		return NUMA_NO_NODE;

	*start_pfn = PFN_DOWN(type->regions[mid].base);
	*end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
	return memblock_get_region_node(&type->regions[mid]);
}

/* Whether all of [@base, @base + @size) lies in one memory region. */
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	long idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (idx == -1)
		return false;
	return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size >= end;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

bool memblock_has_mirror(void)
{
	return system_has_some_mirror;
}

phys_addr_t memblock_get_current_limit(void)
{
	return memblock.current_limit;
}

void memblock_set_current_limit(phys_addr_t limit)
{
	memblock.current_limit = limit;
}

/* False (with a message) when more than @threshold_bytes of memory have no node. */
bool memblock_validate_numa_coverage(unsigned long threshold_bytes)
{
	unsigned long nr_pages = 0;
	unsigned long start_pfn, end_pfn;
	int nid, i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		if (!numa_valid_node(nid))
			nr_pages += end_pfn - start_pfn;
	}

	if ((nr_pages << PAGE_SHIFT) > threshold_bytes) {
		unsigned long mem_size_mb = (unsigned long)(memblock_phys_mem_size() >> 20);

		pr_err("NUMA: no nodes coverage for %luMB of %luMB RAM\n",
		       (nr_pages << PAGE_SHIFT) >> 20, mem_size_mb);
		return false;
	}
	return true;
}

/* ---------------------------------------------------------------------------------------- */
/* Limits                                                                                   */
/* ---------------------------------------------------------------------------------------- */

/* The address below which @limit bytes of memory lie; all ones when there is less memory. */
static phys_addr_t __find_max_addr(phys_addr_t limit)
{
	phys_addr_t max_addr = PHYS_ADDR_MAX;
	struct memblock_region *r;

	for_each_mem_region(r) {
		if (limit <= r->size) {
			max_addr = r->base + limit;
			break;
		}
		limit -= r->size;
	}
	return max_addr;
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
	phys_addr_t max_addr;

	if (!limit)
		return;
	max_addr = __find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;

	memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
	memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;
	int ret;

	/* A range past the top ends at the top: base + size below must not wrap. */
	if (!memblock_cap_size(base, &size))
		return;

	if (!memblock_memory->total_size) {
		pr_warn("%s: No memory registered yet\n", __func__);
		return;
	}

	ret = memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn);
	if (ret)
		return;

	/* Everything mapped outside the range goes: above it first, then below. */
	for (unsigned long i = memblock.memory.cnt; i > end_rgn; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i - 1]))
			memblock_remove_region(&memblock.memory, i - 1);

	for (unsigned long i = start_rgn; i > 0; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i - 1]))
			memblock_remove_region(&memblock.memory, i - 1);

	/* The no-map regions split at the range's ends and kept on both sides join again. */
	memblock_merge_regions(&memblock.memory, 0, memblock.memory.cnt);

	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
	phys_addr_t max_addr;

	if (!limit)
		return;
	max_addr = __find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_cap_memory_range(0, max_addr);
}

/* Shrinks every memory region to whole @align blocks; regions left empty go. */
void memblock_trim_memory(phys_addr_t align)
{
	unsigned long i = 0;

	while (i < memblock.memory.cnt) {
		struct memblock_region *r = &memblock.memory.regions[i];
		phys_addr_t orig_start = r->base;
		phys_addr_t orig_end = r->base + r->size;
		phys_addr_t start = ALIGN(orig_start, align);
		phys_addr_t end = ALIGN_DOWN(orig_end, align);

		if (start == orig_start && end == orig_end) {
			i++;
			continue;
		}

		if (start >= orig_start && start < end) {
			memblock.memory.total_size -= r->size - (end - start);
			r->base = start;
			r->size = end - start;
			i++;
		} else {
			memblock_remove_region(&memblock.memory, i);
		}
	}
}

void memblock_allow_resize(void)
{
	memblock_can_resize = 1;
}

/* ---------------------------------------------------------------------------------------- */
/* Hand-over to the page allocator                                                          */
/* ---------------------------------------------------------------------------------------- */

void reset_all_zones_managed_pages(void)
{
	struct pglist_data *pgdat;

	if (reset_managed_pages_done)
		return;

	for_each_online_pgdat(pgdat)
		reset_node_managed_pages(pgdat);

	reset_managed_pages_done = 1;
}

/* Descriptors of memory that must not go to the allocator: marked reserved, on their node. */
static void memmap_init_reserved_pages(void)
{
	struct memblock_region *region;
	phys_addr_t start, end;
	unsigned long max_reserved;
	int nid;

repeat:
	max_reserved = memblock.reserved.max;
	for_each_mem_region(region) {
		nid = memblock_get_region_node(region);
		start = region->base;
		end = start + region->size;

		if (memblock_is_nomap(region))
			reserve_bootmem_region(start, end, nid);

		memblock_set_node(start, region->size, &memblock.reserved, nid);
	}
	/*
	 * A doubled reserved array may have put a new reserved region below a memory region
	 * already done: do them all again.
	 */
	if (max_reserved != memblock.reserved.max)
		goto repeat;

	for_each_reserved_mem_region(region) {
		if (memblock_is_reserved_noinit(region))
			continue;
		nid = memblock_get_region_node(region);
		start = region->base;
		end = start + region->size;

		if (!numa_valid_node(nid))
			nid = early_pfn_to_nid(PFN_DOWN(start));

		reserve_bootmem_region(start, end, nid);
	}
}

/* Frames [start, end) to the page allocator, in the largest naturally aligned blocks. */
static void __free_pages_memory(unsigned long start, unsigned long end)
{
	int order;

	while (start < end) {
		if (start)
			order = min((int)MAX_PAGE_ORDER, (int)__ffs(start));
		else
			order = MAX_PAGE_ORDER;

		while (start + (1UL << order) > end)
			order--;

		memblock_free_pages(pfn_to_page(start), start, (unsigned int)order);
		start += 1UL << order;
	}
}

static unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = memblock_pfn_up(start);
	unsigned long end_pfn = PFN_DOWN(end);

	if (start_pfn >= end_pfn)
		return 0;

	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

static unsigned long free_low_memory_core_early(void)
{
	unsigned long count = 0;
	phys_addr_t start, end;
	u64 i;

	kho_scratch_only = false;
	memblock_clear_hotplug(0, PHYS_ADDR_MAX);

	memmap_init_reserved_pages();

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, NULL)
		count += __free_memory_core(start, end);

	return count;
}

/* Every free page goes to the page allocator. */
void memblock_free_all(void)
{
	unsigned long pages;

	reset_all_zones_managed_pages();
	pages = free_low_memory_core_early();
	totalram_pages_add((long)pages);
}

/* After the hand-over: gives the whole frames of a range to the page allocator one by one. */
void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t cursor, end;

	end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
	cursor = PFN_UP(base);
	end = PFN_DOWN(base + size);

	for (; cursor < end; cursor++) {
		memblock_free_pages(pfn_to_page((unsigned long)cursor), (unsigned long)cursor, 0);
		totalram_pages_add(1);
	}
}

/* ---------------------------------------------------------------------------------------- */
/* Reports                                                                                  */
/* ---------------------------------------------------------------------------------------- */

static void memblock_dump(struct memblock_type *type)
{
	phys_addr_t base, end, size;
	unsigned int flags;
	unsigned long idx;
	struct memblock_region *rgn;

	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);

	for_each_memblock_type(idx, type, rgn) {
		char nid_buf[32] = "";

		base = rgn->base;
		size = rgn->size;
		end = base + size - 1;
		flags = rgn->flags;
		if (numa_valid_node(memblock_get_region_node(rgn)))
			snprintf(nid_buf, sizeof(nid_buf), " on node %d",
				 memblock_get_region_node(rgn));
		pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name,
			(unsigned int)idx, &base, &end, &size, nid_buf, flags);
	}
}

void memblock_dump_all(void)
{
	if (!memblock_debug)
		return;
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
		&memblock.reserved.total_size);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

/* The boot option "memblock=debug". */
int memblock_parse_option(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}

static int __init early_memblock(char *p)
{
	return memblock_parse_option(p);
}
early_param("memblock", early_memblock);

static const char *const flagname[] = {
	"HOTPLUG", "MIRROR", "NOMAP", "DRV_MNG", "RSV_NIT", "RSV_KERN", "KHO_SCRATCH",
};

/* One line of the debugfs view of a region; the length written (snprintf rules). */
static size_t memblock_format_region(unsigned long i, const struct memblock_region *reg,
				     char *buf, size_t size)
{
	size_t len = 0;
	int nid = memblock_get_region_node(reg);
	phys_addr_t end = reg->base + reg->size - 1;

	len += scnprintf(buf + len, size - len, "%4d: ", (int)i);
	len += scnprintf(buf + len, size - len, "0x%016llx..0x%016llx ",
			 (unsigned long long)reg->base, (unsigned long long)end);
	if (numa_valid_node(nid))
		len += scnprintf(buf + len, size - len, "%4d ", nid);
	else
		len += scnprintf(buf + len, size - len, "%4c ", 'x');

	if (reg->flags) {
		u32 flags = reg->flags;
		bool first = true;

		for (unsigned int j = 0; j < 32; j++) {
			if (!(flags & (1U << j)))
				continue;
			if (!first)
				len += scnprintf(buf + len, size - len, "|");
			first = false;
			len += scnprintf(buf + len, size - len, "%s",
					 j < ARRAY_SIZE(flagname) ? flagname[j] : "UNKNOWN");
		}
	} else {
		len += scnprintf(buf + len, size - len, "NONE");
	}
	len += scnprintf(buf + len, size - len, "\n");
	return len;
}

size_t memblock_format_type(const struct memblock_type *type, char *buf, size_t size)
{
	size_t len = 0;

	if (!size)
		return 0;
	buf[0] = '\0';
	for (unsigned long i = 0; i < type->cnt; i++)
		len += memblock_format_region(i, &type->regions[i], buf + len, size - len);
	return len;
}

static int memblock_debug_show(struct seq_file *m, void *v)
{
	const struct memblock_type *type = (const struct memblock_type *)m->private_;
	/* Long enough for every flag bit set: 7 names and 25 times "UNKNOWN". */
	char line[384];

	(void)v;
	for (unsigned long i = 0; i < type->cnt; i++) {
		memblock_format_region(i, &type->regions[i], line, sizeof(line));
		seq_puts(m, line);
	}
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(memblock_debug);

/* debugfs: memblock/memory and memblock/reserved, one region a line. */
int memblock_init_debugfs(void)
{
	struct dentry *root = debugfs_create_dir("memblock", NULL);

	debugfs_create_file("memory", 0444, root, &memblock.memory, &memblock_debug_fops);
	debugfs_create_file("reserved", 0444, root, &memblock.reserved, &memblock_debug_fops);
	return 0;
}
early_initcall(memblock_init_debugfs);
