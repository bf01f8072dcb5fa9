/*
 * CPU masks: the global masks, the mask allocation, the distributing pickers and the spread of
 * indices over CPUs by NUMA distance.
 */
#include <norvu/cpumask.h>
#include <norvu/kernel.h>
#include <norvu/percpu.h>
#include <norvu/slab.h>
#include <norvu/topology.h>

/*
 * Until CPU bring-up changes them, the masks hold the boot CPU.  On the host every possible
 * processor is online from the start (each thread that runs kernel code is one).
 */
struct cpumask __cpu_possible_mask = { { 1UL } };
struct cpumask __cpu_online_mask = { { 1UL } };
struct cpumask __cpu_present_mask = { { 1UL } };
struct cpumask __cpu_active_mask = { { 1UL } };
struct cpumask __cpu_dying_mask;
atomic_t __num_online_cpus = ATOMIC_INIT(1);

#ifdef NORVU_HOST
__attribute__((constructor(102))) static void host_cpu_masks_init(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		__cpumask_set_cpu(cpu, &__cpu_possible_mask);
		__cpumask_set_cpu(cpu, &__cpu_present_mask);
		__cpumask_set_cpu(cpu, &__cpu_online_mask);
		__cpumask_set_cpu(cpu, &__cpu_active_mask);
	}
	atomic_set(&__num_online_cpus, (int)nr_cpu_ids);
}
#endif

/* Row 1 + b holds bit b in its first word; get_cpu_mask() steps back whole words from it. */
#define R(b)	{ 1UL << (b) }
const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{ 0 },
	R(0),
	R(1),
	R(2),
	R(3),
	R(4),
	R(5),
	R(6),
	R(7),
	R(8),
	R(9),
	R(10),
	R(11),
	R(12),
	R(13),
	R(14),
	R(15),
	R(16),
	R(17),
	R(18),
	R(19),
	R(20),
	R(21),
	R(22),
	R(23),
	R(24),
	R(25),
	R(26),
	R(27),
	R(28),
	R(29),
	R(30),
	R(31),
	R(32),
	R(33),
	R(34),
	R(35),
	R(36),
	R(37),
	R(38),
	R(39),
	R(40),
	R(41),
	R(42),
	R(43),
	R(44),
	R(45),
	R(46),
	R(47),
	R(48),
	R(49),
	R(50),
	R(51),
	R(52),
	R(53),
	R(54),
	R(55),
	R(56),
	R(57),
	R(58),
	R(59),
	R(60),
	R(61),
	R(62),
	R(63)
};
#undef R

void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

void init_cpu_possible(const struct cpumask *src)
{
	cpumask_copy(&__cpu_possible_mask, src);
}

void init_cpu_present(const struct cpumask *src)
{
	cpumask_copy(&__cpu_present_mask, src);
}

void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(&__cpu_online_mask, src);
	atomic_set(&__num_online_cpus, (int)cpumask_weight(cpu_online_mask));
}

bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	*mask = (struct cpumask *)kmalloc_node(cpumask_size(), flags, node);
	return *mask != nullptr;
}

void free_cpumask_var(cpumask_var_t mask)
{
	kfree(mask);
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	unsigned int cpu;

	/* Wrap: one index per online CPU. */
	i %= num_online_cpus();
	cpu = (unsigned int)sched_numa_find_nth_cpu(cpu_online_mask, (int)i, node);
	WARN_ON(cpu >= nr_cpu_ids);
	return cpu;
}

/* The CPU the pickers below last returned on this CPU (no lock: a race makes two picks equal). */
DEFINE_PER_CPU(unsigned int, distribute_cpu_mask_prev);

/* The first set bit at or after prev + 1, wrapping to the lowest below it. */
static unsigned int distribute_next(const unsigned long *bits1, const unsigned long *bits2)
{
	unsigned int start = __this_cpu_read(distribute_cpu_mask_prev) + 1;
	unsigned long next;

	if (bits2)
		next = find_next_and_bit(bits1, bits2, nr_cpumask_bits, start);
	else
		next = find_next_bit(bits1, nr_cpumask_bits, start);
	if (next >= nr_cpumask_bits && start) {
		unsigned long below = min(start, nr_cpumask_bits);

		if (bits2)
			next = find_first_and_bit(bits1, bits2, below);
		else
			next = find_first_bit(bits1, below);
		if (next >= below)
			next = nr_cpumask_bits;
	}
	if (next < nr_cpumask_bits)
		__this_cpu_write(distribute_cpu_mask_prev, (unsigned int)next);
	return (unsigned int)next;
}

unsigned int cpumask_any_distribute(const struct cpumask *srcp)
{
	return distribute_next(cpumask_bits(srcp), nullptr);
}

unsigned int cpumask_any_and_distribute(const struct cpumask *src1p,
					const struct cpumask *src2p)
{
	return distribute_next(cpumask_bits(src1p), cpumask_bits(src2p));
}
