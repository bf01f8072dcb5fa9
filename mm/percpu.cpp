/*
 * Dynamic per-CPU memory.
 *
 * Every processor has a unit: a copy of the static per-CPU section followed by a dynamic area.
 * Units share one layout, so an allocation is one offset valid in all of them.  The first
 * chunk (the units made at start-up) serves every allocation for now; its space is kept in an
 * allocation bitmap of 4-byte units and a boundary bitmap whose set bits mark where areas
 * start, with the bit after an area's last unit set too, so that an area ends at the next
 * set bit.  Chunks made on demand and population of their pages come with the vmalloc-backed
 * chunk allocator.
 *
 * A per-CPU pointer is the area's address in unit 0, minus the unit's base, plus the start of
 * the static section; per_cpu_ptr() then adds a processor's offset.
 */
#include <norvu/bitmap.h>
#include <norvu/bug.h>
#include <norvu/kernel.h>
#include <norvu/log2.h>
#include <norvu/percpu.h>
#include <norvu/printk.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <norvu/types.h>
#include <arch/page_types.h>

#ifdef NORVU_HOST
extern char __start_norvu_percpu[];
#define pcpu_static_start()	((unsigned long)__start_norvu_percpu)
/* Host units hold the static section and a generous dynamic area. */
#define PCPU_MAX_UNIT_SIZE	(512UL << 10)
#else
#include <arch/percpu.h>
#define pcpu_static_start()	((unsigned long)__per_cpu_start)
#define PCPU_MAX_UNIT_SIZE	(256UL << 10)
#endif

#define PCPU_MAP_BITS		(PCPU_MAX_UNIT_SIZE / PCPU_MIN_ALLOC_SIZE)
#define PCPU_WARN_BUDGET	10

static DEFINE_SPINLOCK(pcpu_lock);

/* The first chunk's geometry, fixed at start-up. */
static unsigned long pcpu_base_addr;		/* processor 0's unit */
static unsigned long pcpu_unit_size;
static unsigned long pcpu_static_size;
static unsigned int pcpu_map_bits;		/* allocation-map bits of one unit */
static int pcpu_free_bytes;

static DECLARE_BITMAP(pcpu_alloc_map, PCPU_MAP_BITS);
static DECLARE_BITMAP(pcpu_bound_map, PCPU_MAP_BITS + 1);

static atomic_t pcpu_warn_budget = ATOMIC_INIT(PCPU_WARN_BUDGET);

void pcpu_setup_first_chunk_dynamic(void *base_addr, size_t static_size, size_t unit_size)
{
	unsigned int static_bits;

	BUG_ON(unit_size > PCPU_MAX_UNIT_SIZE || static_size > unit_size ||
	       unit_size % PCPU_MIN_ALLOC_SIZE);

	pcpu_base_addr = (unsigned long)base_addr;
	pcpu_unit_size = unit_size;
	pcpu_static_size = static_size;
	pcpu_map_bits = unit_size / PCPU_MIN_ALLOC_SIZE;

	/* The static copy is one area that is never freed. */
	static_bits = DIV_ROUND_UP(static_size, PCPU_MIN_ALLOC_SIZE);
	bitmap_zero(pcpu_alloc_map, PCPU_MAP_BITS);
	bitmap_zero(pcpu_bound_map, PCPU_MAP_BITS + 1);
	bitmap_set(pcpu_alloc_map, 0, static_bits);
	__set_bit(0, pcpu_bound_map);
	__set_bit(static_bits, pcpu_bound_map);
	__set_bit(pcpu_map_bits, pcpu_bound_map);
	pcpu_free_bytes = (int)((pcpu_map_bits - static_bits) * PCPU_MIN_ALLOC_SIZE);
}

static inline void __percpu *pcpu_addr_to_ptr(unsigned long addr)
{
	return (void __percpu *)(addr - pcpu_base_addr + pcpu_static_start());
}

static inline unsigned long pcpu_ptr_to_addr(const void __percpu *ptr)
{
	return (unsigned long)ptr + pcpu_base_addr - pcpu_static_start();
}

/* Finds and marks @bits free units aligned to @align_bits; the first unit or -1. */
static int pcpu_alloc_area(unsigned int bits, unsigned int align_bits)
{
	unsigned long bit;

	bit = bitmap_find_next_zero_area(pcpu_alloc_map, pcpu_map_bits, 0, bits, align_bits - 1);
	if (bit >= pcpu_map_bits)
		return -1;
	bitmap_set(pcpu_alloc_map, bit, bits);
	__set_bit(bit, pcpu_bound_map);
	__set_bit(bit + bits, pcpu_bound_map);
	pcpu_free_bytes -= bits * PCPU_MIN_ALLOC_SIZE;
	return (int)bit;
}

/* Frees the area starting at unit @bit; its end is the next boundary. */
static void pcpu_free_area(unsigned int bit)
{
	unsigned int end = find_next_bit(pcpu_bound_map, pcpu_map_bits + 1, bit + 1);

	bitmap_clear(pcpu_alloc_map, bit, end - bit);
	/* The start boundary stays when it also ends the area before. */
	if (!bit || !test_bit(bit - 1, pcpu_alloc_map))
		__clear_bit(bit, pcpu_bound_map);
	/* The end boundary stays when the next unit starts another area. */
	if (end < pcpu_map_bits && !test_bit(end, pcpu_alloc_map))
		__clear_bit(end, pcpu_bound_map);
	pcpu_free_bytes += (end - bit) * PCPU_MIN_ALLOC_SIZE;
}

void __percpu *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	bool is_atomic = !gfpflags_allow_blocking(gfp);
	bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err;
	unsigned long flags;
	int off, cpu;
	void __percpu *ptr;

	(void)reserved;		/* no reserved chunk: served like a normal request */

	if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
		align = PCPU_MIN_ALLOC_SIZE;
	size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);

	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE ||
		     !is_power_of_2(align))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n",
		     size, align);
		return NULL;
	}

	spin_lock_irqsave(&pcpu_lock, flags);
	if (!pcpu_map_bits) {
		spin_unlock_irqrestore(&pcpu_lock, flags);
		err = "per-CPU areas are not set up";
		goto fail;
	}
	off = pcpu_alloc_area(size / PCPU_MIN_ALLOC_SIZE, align / PCPU_MIN_ALLOC_SIZE);
	spin_unlock_irqrestore(&pcpu_lock, flags);
	if (off < 0) {
		err = is_atomic ? "atomic alloc failed, no space left" :
				  "failed to allocate new chunk";
		goto fail;
	}

	ptr = pcpu_addr_to_ptr(pcpu_base_addr + (unsigned long)off * PCPU_MIN_ALLOC_SIZE);
	for_each_possible_cpu(cpu)
		memset((void *)per_cpu_ptr((char __percpu *)ptr, cpu), 0, size);
	return ptr;

fail:
	if (do_warn && atomic_read(&pcpu_warn_budget) > 0) {
		pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n",
			size, align, is_atomic, err);
		if (atomic_dec_return(&pcpu_warn_budget) == 0)
			pr_info("percpu: limit reached, disable warning\n");
	}
	return NULL;
}

void free_percpu(void __percpu *ptr)
{
	unsigned long addr, flags;
	unsigned int bit;

	if (!ptr)
		return;

	addr = pcpu_ptr_to_addr(ptr);
	if (WARN_ON(addr < pcpu_base_addr + pcpu_static_size ||
		    addr >= pcpu_base_addr + pcpu_unit_size))
		return;
	bit = (addr - pcpu_base_addr) / PCPU_MIN_ALLOC_SIZE;

	spin_lock_irqsave(&pcpu_lock, flags);
	/* Only the start of a live area may be freed. */
	if (WARN_ON(!test_bit(bit, pcpu_bound_map) || !test_bit(bit, pcpu_alloc_map))) {
		spin_unlock_irqrestore(&pcpu_lock, flags);
		return;
	}
	pcpu_free_area(bit);
	spin_unlock_irqrestore(&pcpu_lock, flags);
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	unsigned long static_start = pcpu_static_start();
	int cpu;

	for_each_possible_cpu(cpu) {
		unsigned long start = static_start + per_cpu_offset(cpu);

		if (addr >= start && addr < start + pcpu_static_size) {
			if (can_addr)
				*can_addr = addr - per_cpu_offset(cpu) + per_cpu_offset(0);
			return true;
		}
	}
	return false;
}

bool is_kernel_percpu_address(unsigned long addr)
{
	return __is_kernel_percpu_address(addr, NULL);
}

unsigned long pcpu_nr_pages(void)
{
	return DIV_ROUND_UP(pcpu_unit_size, PAGE_SIZE) * nr_cpu_ids;
}
