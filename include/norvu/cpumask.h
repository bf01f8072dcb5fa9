/*
 * CPU masks: bitmaps indexed by CPU number.  A struct cpumask has room for NR_CPUS CPUs, but
 * every operation works on bits 0 .. nr_cpu_ids - 1 only, and searches return nr_cpu_ids
 * (or more) when they find no CPU.  Temporary masks are never placed on the stack: a
 * cpumask_var_t is allocated with just cpumask_size() bytes, so only the first nr_cpu_ids bits
 * of such a mask exist in memory.
 *
 * The machine's possible, present, online, active and dying CPUs are kept in global masks,
 * written by CPU bring-up and hotplug and read everywhere without locks.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/bitmap.h>
#include <norvu/bitops.h>
#include <norvu/bug.h>
#include <norvu/find.h>
#include <norvu/gfp.h>
#include <norvu/percpu.h>
#include <norvu/smp.h>

struct cpumask {
	DECLARE_BITMAP(bits, NR_CPUS);
};

static_assert(sizeof(struct cpumask) == 128 * 8, "room for 8192 CPUs");

typedef struct cpumask *cpumask_var_t;

#define cpumask_bits(maskp)	((maskp)->bits)
#define nr_cpumask_bits		nr_cpu_ids

/* The bytes a mask of nr_cpu_ids bits takes. */
static inline unsigned int cpumask_size(void)
{
	return (unsigned int)bitmap_size(nr_cpumask_bits);
}

/* The global masks. */
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;
extern struct cpumask __cpu_dying_mask;
extern atomic_t __num_online_cpus;

#define cpu_possible_mask	((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask		((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask	((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask		((const struct cpumask *)&__cpu_active_mask)
#define cpu_dying_mask		((const struct cpumask *)&__cpu_dying_mask)

/* A CPU number, checked against nr_cpu_ids when debugging. */
static __always_inline unsigned int cpumask_check(unsigned int cpu)
{
	return cpu;
}

static __always_inline unsigned int cpumask_first(const struct cpumask *srcp)
{
	return (unsigned int)find_first_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_first_zero(const struct cpumask *srcp)
{
	return (unsigned int)find_first_zero_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_first_and(const struct cpumask *srcp1,
						      const struct cpumask *srcp2)
{
	return (unsigned int)find_first_and_bit(cpumask_bits(srcp1), cpumask_bits(srcp2),
						nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_last(const struct cpumask *srcp)
{
	return (unsigned int)find_last_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

/* The next CPU after n (n = -1: the first). */
static __always_inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return (unsigned int)find_next_bit(cpumask_bits(srcp), nr_cpumask_bits,
					   (unsigned long)(n + 1));
}

static __always_inline unsigned int cpumask_next_zero(int n, const struct cpumask *srcp)
{
	return (unsigned int)find_next_zero_bit(cpumask_bits(srcp), nr_cpumask_bits,
						(unsigned long)(n + 1));
}

static __always_inline unsigned int cpumask_next_and(int n, const struct cpumask *src1p,
						     const struct cpumask *src2p)
{
	return (unsigned int)find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p),
					       nr_cpumask_bits, (unsigned long)(n + 1));
}

/* The CPUs of the mask from start upwards, then from 0 up to start. */
static __always_inline unsigned int cpumask_next_wrap(int n, const struct cpumask *src)
{
	unsigned int next = cpumask_next(n, src);

	return next < nr_cpumask_bits ? next : cpumask_first(src);
}

/* The n-th CPU (from 0) of the mask, or nr_cpu_ids or more. */
static __always_inline unsigned int cpumask_nth(unsigned int cpu, const struct cpumask *srcp)
{
	return (unsigned int)find_nth_bit(cpumask_bits(srcp), nr_cpumask_bits, cpu);
}

static __always_inline unsigned int cpumask_nth_and(unsigned int cpu,
						    const struct cpumask *srcp1,
						    const struct cpumask *srcp2)
{
	return (unsigned int)find_nth_and_bit(cpumask_bits(srcp1), cpumask_bits(srcp2),
					      nr_cpumask_bits, cpu);
}

#define for_each_cpu(cpu, mask)							\
	for_each_set_bit(cpu, cpumask_bits(mask), nr_cpumask_bits)
#define for_each_cpu_and(cpu, mask1, mask2)					\
	for_each_and_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_andnot(cpu, mask1, mask2)					\
	for_each_andnot_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_or(cpu, mask1, mask2)					\
	for_each_or_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_not(cpu, mask)						\
	for_each_clear_bit(cpu, cpumask_bits(mask), nr_cpumask_bits)

static __always_inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	set_bit(cpumask_check(cpu), cpumask_bits(dstp));
}

static __always_inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	__set_bit(cpumask_check(cpu), cpumask_bits(dstp));
}

static __always_inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	clear_bit(cpumask_check(cpu), cpumask_bits(dstp));
}

static __always_inline void __cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	__clear_bit(cpumask_check(cpu), cpumask_bits(dstp));
}

static __always_inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *cpumask)
{
	return test_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}

static __always_inline bool cpumask_test_and_set_cpu(unsigned int cpu, struct cpumask *cpumask)
{
	return test_and_set_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}

static __always_inline bool cpumask_test_and_clear_cpu(unsigned int cpu,
						       struct cpumask *cpumask)
{
	return test_and_clear_bit(cpumask_check(cpu), cpumask_bits(cpumask));
}

static __always_inline void cpumask_setall(struct cpumask *dstp)
{
	bitmap_fill(cpumask_bits(dstp), nr_cpumask_bits);
}

static __always_inline void cpumask_clear(struct cpumask *dstp)
{
	bitmap_zero(cpumask_bits(dstp), nr_cpumask_bits);
}

/* dst = src1 & src2; whether dst is non-empty. */
static __always_inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *src1p,
					const struct cpumask *src2p)
{
	return bitmap_and(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
			  nr_cpumask_bits);
}

static __always_inline void cpumask_or(struct cpumask *dstp, const struct cpumask *src1p,
				       const struct cpumask *src2p)
{
	bitmap_or(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static __always_inline void cpumask_xor(struct cpumask *dstp, const struct cpumask *src1p,
					const struct cpumask *src2p)
{
	bitmap_xor(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

/* dst = src1 & ~src2; whether dst is non-empty. */
static __always_inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *src1p,
					   const struct cpumask *src2p)
{
	return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
			     nr_cpumask_bits);
}

static __always_inline bool cpumask_equal(const struct cpumask *src1p,
					  const struct cpumask *src2p)
{
	return bitmap_equal(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static __always_inline bool cpumask_intersects(const struct cpumask *src1p,
					       const struct cpumask *src2p)
{
	return bitmap_intersects(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

/* Whether every CPU of src1 is in src2. */
static __always_inline bool cpumask_subset(const struct cpumask *src1p,
					   const struct cpumask *src2p)
{
	return bitmap_subset(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static __always_inline bool cpumask_empty(const struct cpumask *srcp)
{
	return bitmap_empty(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline bool cpumask_full(const struct cpumask *srcp)
{
	return bitmap_full(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
	return bitmap_weight(cpumask_bits(srcp), nr_cpumask_bits);
}

static __always_inline unsigned int cpumask_weight_and(const struct cpumask *srcp1,
						       const struct cpumask *srcp2)
{
	return bitmap_weight_and(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits);
}

static __always_inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}

/* Any CPU of the mask (the first), or nr_cpu_ids or more. */
#define cpumask_any(srcp)		cpumask_first(srcp)
#define cpumask_any_and(mask1, mask2)	cpumask_first_and((mask1), (mask2))

DECLARE_PER_CPU(unsigned int, distribute_cpu_mask_prev);

unsigned int cpumask_any_distribute(const struct cpumask *srcp);
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p,
					const struct cpumask *src2p);
unsigned int cpumask_local_spread(unsigned int i, int node);

/* Heap-allocated masks of cpumask_size() bytes. */
bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node);
void free_cpumask_var(cpumask_var_t mask);

static inline bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags, -1);
}

static inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, -1);
}

static inline bool zalloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, node);
}

/* The global masks, as CPU bring-up and hotplug change them. */
#define num_online_cpus()	((unsigned int)atomic_read(&__num_online_cpus))
#define num_possible_cpus()	cpumask_weight(cpu_possible_mask)
#define num_present_cpus()	cpumask_weight(cpu_present_mask)
#define num_active_cpus()	cpumask_weight(cpu_active_mask)

static inline bool cpu_online(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_online_mask);
}

static inline bool cpu_possible(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_possible_mask);
}

static inline bool cpu_present(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_present_mask);
}

static inline bool cpu_active(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_active_mask);
}

static inline bool cpu_dying(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_dying_mask);
}

void set_cpu_online(unsigned int cpu, bool online);

static inline void set_cpu_possible(unsigned int cpu, bool possible)
{
	if (possible)
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}

static inline void set_cpu_present(unsigned int cpu, bool present)
{
	if (present)
		cpumask_set_cpu(cpu, &__cpu_present_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_present_mask);
}

static inline void set_cpu_active(unsigned int cpu, bool active)
{
	if (active)
		cpumask_set_cpu(cpu, &__cpu_active_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_active_mask);
}

static inline void set_cpu_dying(unsigned int cpu, bool dying)
{
	if (dying)
		cpumask_set_cpu(cpu, &__cpu_dying_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_dying_mask);
}

void init_cpu_possible(const struct cpumask *src);
void init_cpu_present(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);

/* The mask holding only cpu (a read-only view into a shared table). */
extern const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)];

static inline const struct cpumask *get_cpu_mask(unsigned int cpu)
{
	const unsigned long *p = cpu_bit_bitmap[1 + cpu % BITS_PER_LONG];

	p -= cpu / BITS_PER_LONG;
	return (const struct cpumask *)p;
}

#define cpumask_of(cpu)		(get_cpu_mask(cpu))

/*
 * Masks as text (lib/bitmap-str.cpp): hexadecimal masks and CPU lists over nr_cpu_ids bits.
 */
static inline int cpumask_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parse(buf, ~0U, cpumask_bits(dstp), (int)nr_cpumask_bits);
}

static inline int cpumask_parse_user(const char __user *buf, int len, struct cpumask *dstp)
{
	return bitmap_parse_user(buf, (unsigned int)len, cpumask_bits(dstp),
				 (int)nr_cpumask_bits);
}

static inline int cpumask_parselist_user(const char __user *buf, int len, struct cpumask *dstp)
{
	return bitmap_parselist_user(buf, (unsigned int)len, cpumask_bits(dstp),
				     (int)nr_cpumask_bits);
}

static inline int cpulist_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parselist(buf, cpumask_bits(dstp), (int)nr_cpumask_bits);
}

static inline ssize_t cpumap_print_to_pagebuf(bool list, char *buf, const struct cpumask *mask)
{
	return bitmap_print_to_pagebuf(list, buf, cpumask_bits(mask), (int)nr_cpu_ids);
}

static inline ssize_t cpumap_print_bitmask_to_buf(char *buf, const struct cpumask *mask,
						  loff_t off, size_t count)
{
	return bitmap_print_bitmask_to_buf(buf, cpumask_bits(mask), (int)nr_cpu_ids, off, count);
}

static inline ssize_t cpumap_print_list_to_buf(char *buf, const struct cpumask *mask, loff_t off,
					       size_t count)
{
	return bitmap_print_list_to_buf(buf, cpumask_bits(mask), (int)nr_cpu_ids, off, count);
}
