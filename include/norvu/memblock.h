/*
 * Boot memory blocks: the physical memory manager of early start-up.
 *
 * Two sorted arrays of ranges describe physical memory: "memory" (what is installed, with the
 * node it belongs to and flags) and "reserved" (what is in use: the kernel image, boot loader
 * data, early page tables and every early allocation).  Allocation searches memory minus
 * reserved and records what it hands out as reserved.  memblock_free_all() gives every free
 * page to the page allocator; the arrays stay for memory hotplug, NUMA and EFI queries.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/nodemask.h>
#include <arch/page_types.h>

#define INIT_MEMBLOCK_REGIONS		128
#define INIT_MEMBLOCK_RESERVED_REGIONS	INIT_MEMBLOCK_REGIONS
#define INIT_MEMBLOCK_MEMORY_REGIONS	INIT_MEMBLOCK_REGIONS

#define PHYS_ADDR_MAX			(~(phys_addr_t)0)

#ifndef PFN_UP
#define PFN_UP(x)	((unsigned long)(((x) + PAGE_SIZE - 1) >> PAGE_SHIFT))
#define PFN_DOWN(x)	((unsigned long)((x) >> PAGE_SHIFT))
#endif

enum memblock_flags : u32 {
	MEMBLOCK_NONE		= 0x0,	/* ordinary memory */
	MEMBLOCK_HOTPLUG	= 0x1,	/* hot-pluggable memory */
	MEMBLOCK_MIRROR		= 0x2,	/* mirrored (reliable) memory */
	MEMBLOCK_NOMAP		= 0x4,	/* not in the kernel's direct map */
	MEMBLOCK_DRIVER_MANAGED	= 0x8,	/* added by a driver, not system RAM */
	MEMBLOCK_RSRV_NOINIT	= 0x10,	/* reserved: no descriptor set-up at hand-over */
	MEMBLOCK_RSRV_KERN	= 0x20,	/* reserved: allocated by the kernel itself */
	MEMBLOCK_KHO_SCRATCH	= 0x40,	/* early allocations after a kexec hand-over */
};

static inline enum memblock_flags operator|(enum memblock_flags a, enum memblock_flags b)
{
	return (enum memblock_flags)((u32)a | (u32)b);
}

static inline enum memblock_flags operator&(enum memblock_flags a, enum memblock_flags b)
{
	return (enum memblock_flags)((u32)a & (u32)b);
}

static inline enum memblock_flags operator~(enum memblock_flags a)
{
	return (enum memblock_flags)~(u32)a;
}

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	enum memblock_flags flags;
	int nid;		/* MAX_NUMNODES: not assigned yet; NUMA_NO_NODE: none */
};
static_assert(sizeof(struct memblock_region) == 24);

struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	struct memblock_region *regions;
	const char *name;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

extern struct memblock memblock;
extern struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_MEMORY_REGIONS];
extern struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];

extern int memblock_debug;
extern int memblock_can_resize;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;
extern bool system_has_some_mirror;
extern bool kho_scratch_only;
extern bool movable_node_enabled;
extern bool mirrored_kernelcore;

/* End limits of allocations: both mean "up to memblock.current_limit". */
#define MEMBLOCK_ALLOC_ANYWHERE		(~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE	0
#define MEMBLOCK_ALLOC_NOLEAKTRACE	1
#define MEMBLOCK_LOW_LIMIT		0
#define ARCH_LOW_ADDRESS_LIMIT		0xffffffffUL
#define SMP_CACHE_BYTES			64

static inline bool numa_valid_node(int nid)
{
	return nid >= 0 && nid < MAX_NUMNODES;
}

/* Range changes: 0 or a negative errno. */
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_reserve_kern(phys_addr_t base, phys_addr_t size);
int __memblock_reserve(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free(void *ptr, size_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size);
int memblock_mark_kho_scratch(phys_addr_t base, phys_addr_t size);
int memblock_clear_kho_scratch(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);

/* Queries. */
phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_reserved_kern_size(phys_addr_t limit, int nid);
unsigned long memblock_estimated_nr_free_pages(void);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
bool memblock_has_mirror(void);
phys_addr_t memblock_get_current_limit(void);
void memblock_set_current_limit(phys_addr_t limit);
bool memblock_validate_numa_coverage(unsigned long threshold_bytes);

static inline bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
					  phys_addr_t size2)
{
	return base1 < base2 + size2 && base2 < base1 + size1;
}

static inline void memblock_set_bottom_up(bool enable)
{
	memblock.bottom_up = enable;
}

static inline bool memblock_bottom_up(void)
{
	return memblock.bottom_up;
}

static inline int memblock_get_region_node(const struct memblock_region *r)
{
	return r->nid;
}

static inline void memblock_set_region_node(struct memblock_region *r, int nid)
{
	r->nid = nid;
}

static inline bool memblock_is_hotpluggable(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_HOTPLUG;
}

static inline bool memblock_is_mirror(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_MIRROR;
}

static inline bool memblock_is_nomap(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_NOMAP;
}

static inline bool memblock_is_reserved_noinit(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_RSRV_NOINIT;
}

static inline bool memblock_is_driver_managed(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_DRIVER_MANAGED;
}

static inline bool memblock_is_kho_scratch(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_KHO_SCRATCH;
}

/* The first whole frame at or above @addr; no wrap at the top of the address space. */
static inline unsigned long memblock_pfn_up(phys_addr_t addr)
{
	return (unsigned long)(addr >> PAGE_SHIFT) + !!(addr & (PAGE_SIZE - 1));
}

static inline unsigned long memblock_region_memory_base_pfn(const struct memblock_region *reg)
{
	return memblock_pfn_up(reg->base);
}

static inline unsigned long memblock_region_memory_end_pfn(const struct memblock_region *reg)
{
	return (unsigned long)((reg->base + reg->size) >> PAGE_SHIFT);
}

/* Iterators: the cursor is one 64-bit value, all ones when the walk is over. */
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags,
		      struct memblock_type *type_a, struct memblock_type *type_b,
		      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags,
			  struct memblock_type *type_a, struct memblock_type *type_b,
			  phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid);

#define __for_each_mem_range(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)	\
	for (i = 0, __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid); \
	     i != ~(u64)0;							\
	     __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

#define __for_each_mem_range_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)	\
	for (i = ~(u64)0,							\
	     __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid); \
	     i != ~(u64)0;							\
	     __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

/* Installed memory, without hot-pluggable or driver-managed exclusions. */
#define for_each_mem_range(i, p_start, p_end)						\
	__for_each_mem_range(i, &memblock.memory, NULL, NUMA_NO_NODE,			\
			     MEMBLOCK_HOTPLUG | MEMBLOCK_DRIVER_MANAGED, p_start, p_end, NULL)

#define for_each_mem_range_rev(i, p_start, p_end)					\
	__for_each_mem_range_rev(i, &memblock.memory, NULL, NUMA_NO_NODE,		\
				 MEMBLOCK_HOTPLUG | MEMBLOCK_DRIVER_MANAGED, p_start, p_end, NULL)

#define for_each_reserved_mem_range(i, p_start, p_end)					\
	__for_each_mem_range(i, &memblock.reserved, NULL, NUMA_NO_NODE, MEMBLOCK_NONE,	\
			     p_start, p_end, NULL)

/* Free memory: memory minus reserved. */
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)			\
	__for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, flags,	\
			     p_start, p_end, p_nid)

#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)		\
	__for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, flags,	\
				 p_start, p_end, p_nid)

#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)				\
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid);		\
	     i >= 0; __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

#define for_each_memblock_type(i, memblock_type, rgn)					\
	for (i = 0, rgn = &(memblock_type)->regions[0];					\
	     i < (memblock_type)->cnt;							\
	     i++, rgn = &(memblock_type)->regions[i])

#define for_each_mem_region(region)							\
	for (region = memblock.memory.regions;						\
	     region < (memblock.memory.regions + memblock.memory.cnt); region++)

#define for_each_reserved_mem_region(region)						\
	for (region = memblock.reserved.regions;					\
	     region < (memblock.reserved.regions + memblock.reserved.cnt); region++)

/* Allocation (start-up only): physical 0 or a null pointer means failure. */
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, enum memblock_flags flags);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void *__memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char *func);

static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}

static inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
				      NUMA_NO_NODE);
}

static inline void *memblock_alloc_raw(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid_raw(size, align, MEMBLOCK_LOW_LIMIT,
					  MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

static inline void *memblock_alloc_from(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr)
{
	return memblock_alloc_try_nid(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE,
				      NUMA_NO_NODE);
}

static inline void *memblock_alloc_low(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, ARCH_LOW_ADDRESS_LIMIT,
				      NUMA_NO_NODE);
}

static inline void *memblock_alloc_node(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
				      nid);
}

#define memblock_alloc_or_panic(size, align)	__memblock_alloc_or_panic(size, align, __func__)

/* Hand-over, limits and the rest. */
void reset_all_zones_managed_pages(void);
void memblock_free_all(void);
void memblock_free_late(phys_addr_t base, phys_addr_t size);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_trim_memory(phys_addr_t align);
void memblock_allow_resize(void);
void memblock_dump_all(void);
int memblock_parse_option(char *p);

/* The early memory test of free memory, and its /proc/meminfo line. */
struct seq_file;
extern phys_addr_t early_memtest_bad_size;
extern bool early_memtest_done;
void early_memtest(phys_addr_t start, phys_addr_t end);
int memtest_parse_option(char *arg);
unsigned long memtest_bad_kb(void);
void memtest_report_meminfo(struct seq_file *m);

/* The debugfs view: one line per region of @type into @buf; the length written. */
size_t memblock_format_type(const struct memblock_type *type, char *buf, size_t size);
int memblock_init_debugfs(void);
