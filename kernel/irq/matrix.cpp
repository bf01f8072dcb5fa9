/*
 * The per-CPU vector matrix: one bitmap of matrix_bits per CPU, of which the range
 * [alloc_start, alloc_end) is handed out.  System bits are taken on every CPU; managed
 * interrupts reserve one bit per CPU of their mask up front; ordinary ones take a global
 * reservation (a promise of a vector somewhere) and a real bit when they are activated.
 *
 * Callers serialise (the vector domain holds vector_lock).
 */
#include <norvu/kernel.h>
#include <norvu/bitmap.h>
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/irq.h>
#include <norvu/slab.h>
#include <norvu/smp.h>

#define IRQ_MATRIX_BITS		NR_VECTORS
#define NO_CPU			(~0u)

struct cpumap {
	unsigned int available;
	unsigned int allocated;
	unsigned int managed;
	unsigned int managed_allocated;
	bool initialized;
	bool online;
	DECLARE_BITMAP(alloc_map, IRQ_MATRIX_BITS);
	DECLARE_BITMAP(managed_map, IRQ_MATRIX_BITS);
};

struct irq_matrix {
	unsigned int matrix_bits;
	unsigned int alloc_start;
	unsigned int alloc_end;
	unsigned int alloc_size;
	unsigned int global_available;
	unsigned int global_reserved;
	unsigned int systembits_inalloc;
	unsigned int total_allocated;
	unsigned int online_maps;
	struct cpumap *maps;		/* nr_cpu_ids of them */
	DECLARE_BITMAP(scratch_map, IRQ_MATRIX_BITS);
	DECLARE_BITMAP(system_map, IRQ_MATRIX_BITS);
};

static struct cpumap *matrix_map(struct irq_matrix *m, unsigned int cpu)
{
	return &m->maps[cpu];
}

struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start,
				    unsigned int alloc_end)
{
	if (matrix_bits > IRQ_MATRIX_BITS || alloc_start >= alloc_end || alloc_end > matrix_bits)
		return nullptr;

	auto *m = (struct irq_matrix *)kzalloc(sizeof(struct irq_matrix), GFP_KERNEL);
	if (!m)
		return nullptr;
	m->maps = (struct cpumap *)kzalloc(sizeof(struct cpumap) * nr_cpu_ids, GFP_KERNEL);
	if (!m->maps) {
		kfree(m);
		return nullptr;
	}
	m->matrix_bits = matrix_bits;
	m->alloc_start = alloc_start;
	m->alloc_end = alloc_end;
	m->alloc_size = alloc_end - alloc_start;
	return m;
}

void irq_free_matrix(struct irq_matrix *m)
{
	if (!m)
		return;
	kfree(m->maps);
	kfree(m);
}

/* The calling CPU's map joins allocation. */
void irq_matrix_online(struct irq_matrix *m)
{
	struct cpumap *cm = matrix_map(m, smp_processor_id());

	if (WARN_ON(cm->online))
		return;
	if (!cm->initialized) {
		cm->available = m->alloc_size;
		cm->available -= cm->managed + m->systembits_inalloc;
		cm->initialized = true;
	}
	m->global_available += cm->available;
	cm->online = true;
	m->online_maps++;
}

/* The calling CPU's map leaves allocation (its allocations stay, to be freed later). */
void irq_matrix_offline(struct irq_matrix *m)
{
	struct cpumap *cm = matrix_map(m, smp_processor_id());

	if (!cm->online)
		return;
	m->global_available -= cm->available;
	cm->online = false;
	m->online_maps--;
}

static unsigned int matrix_alloc_area(struct irq_matrix *m, struct cpumap *cm, bool managed)
{
	unsigned long *map = m->scratch_map;

	bitmap_or(map, cm->alloc_map, cm->managed_map, m->matrix_bits);
	bitmap_or(map, map, m->system_map, m->matrix_bits);
	unsigned int area = (unsigned int)find_next_zero_bit(map, m->alloc_end, m->alloc_start);
	if (area >= m->alloc_end)
		return area;
	if (managed)
		__set_bit(area, cm->managed_map);
	else
		__set_bit(area, cm->alloc_map);
	return area;
}

/* The online CPU of @msk with the most available vectors (the first of equals). */
static unsigned int matrix_find_best_cpu(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = NO_CPU, maxavl = 0;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = matrix_map(m, cpu);

		if (!cm->online || cm->available <= maxavl)
			continue;
		best_cpu = cpu;
		maxavl = cm->available;
	}
	return best_cpu;
}

/* The online CPU of @msk with the fewest managed allocations. */
static unsigned int matrix_find_best_cpu_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = NO_CPU, allocated = NO_CPU;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = matrix_map(m, cpu);

		if (!cm->online || cm->managed_allocated > allocated)
			continue;
		if (cm->managed_allocated == allocated && best_cpu != NO_CPU)
			continue;
		best_cpu = cpu;
		allocated = cm->managed_allocated;
	}
	return best_cpu;
}

/*
 * Marks @bit a system vector on every CPU.  Only before any CPU but the boot CPU is online;
 * with @replace, the boot CPU's existing allocation of @bit becomes the system bit.
 */
void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace)
{
	struct cpumap *cm = matrix_map(m, smp_processor_id());

	if (WARN_ON(bit >= m->matrix_bits || m->online_maps > 1 ||
		    (!replace && m->online_maps)))
		return;
	if (test_and_set_bit(bit, m->system_map))
		return;
	if (replace) {
		if (WARN_ON(!test_bit(bit, cm->alloc_map)))
			return;
		__clear_bit(bit, cm->alloc_map);
		cm->allocated--;
		if (cm->online)
			m->total_allocated--;
	}
	if (bit >= m->alloc_start && bit < m->alloc_end) {
		m->systembits_inalloc++;
		/* A replaced bit was already counted as unavailable. */
		if (!replace && cm->initialized) {
			cm->available--;
			if (cm->online)
				m->global_available--;
		}
	}
}

/* Reserves one managed vector on each CPU of @msk; -ENOSPC undoes a partial reservation. */
int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, failed_cpu;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = matrix_map(m, cpu);
		unsigned int bit = matrix_alloc_area(m, cm, true);

		if (bit >= m->alloc_end) {
			failed_cpu = cpu;
			goto cleanup;
		}
		cm->managed++;
		if (cm->online) {
			cm->available--;
			m->global_available--;
		}
	}
	return 0;
cleanup:
	for_each_cpu(cpu, msk) {
		if (cpu == failed_cpu)
			break;
		irq_matrix_remove_managed(m, cpumask_of(cpu));
	}
	return -ENOSPC;
}

/* Gives back one managed reservation (not allocated) on each CPU of @msk. */
void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu;

	for_each_cpu(cpu, msk) {
		struct cpumap *cm = matrix_map(m, cpu);
		unsigned long *map = m->scratch_map;

		if (WARN_ON_ONCE(!cm->managed))
			continue;
		/* The reserved, not allocated, managed bits. */
		bitmap_andnot(map, cm->managed_map, cm->alloc_map, m->matrix_bits);
		unsigned int bit = (unsigned int)find_first_bit(map, m->matrix_bits);
		if (WARN_ON_ONCE(bit >= m->alloc_end))
			continue;
		__clear_bit(bit, cm->managed_map);
		cm->managed--;
		if (cm->online) {
			cm->available++;
			m->global_available++;
		}
	}
}

/* Allocates one of the managed vectors reserved on the best CPU of @msk. */
int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk,
			     unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu_managed(m, msk);
	if (cpu == NO_CPU)
		return -ENOSPC;

	struct cpumap *cm = matrix_map(m, cpu);
	unsigned long *map = m->scratch_map;

	bitmap_andnot(map, cm->managed_map, cm->alloc_map, m->matrix_bits);
	unsigned int bit = (unsigned int)find_first_bit(map, m->matrix_bits);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	__set_bit(bit, cm->alloc_map);
	cm->allocated++;
	cm->managed_allocated++;
	m->total_allocated++;
	*mapped_cpu = cpu;
	return (int)bit;
}

/* Marks @bit allocated on the calling CPU (the legacy vectors of the boot CPU). */
void irq_matrix_assign(struct irq_matrix *m, unsigned int bit)
{
	struct cpumap *cm = matrix_map(m, smp_processor_id());

	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(test_and_set_bit(bit, cm->alloc_map)))
		return;
	cm->allocated++;
	m->total_allocated++;
	cm->available--;
	m->global_available--;
}

/* Takes one global reservation. */
void irq_matrix_reserve(struct irq_matrix *m)
{
	if (m->global_reserved == m->global_available)
		pr_warn("Interrupt reservation exceeds available resources\n");
	m->global_reserved++;
}

void irq_matrix_remove_reserved(struct irq_matrix *m)
{
	if (!WARN_ON_ONCE(!m->global_reserved))
		m->global_reserved--;
}

/*
 * Allocates a vector on the online CPU of @msk with the most available vectors; with
 * @reserved, one global reservation is consumed.  -EINVAL for an empty mask, -ENOSPC when
 * nothing is free.
 */
int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved,
		     unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu(m, msk);
	if (cpu == NO_CPU)
		return -ENOSPC;

	struct cpumap *cm = matrix_map(m, cpu);
	unsigned int bit = matrix_alloc_area(m, cm, false);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	cm->allocated++;
	cm->available--;
	m->total_allocated++;
	m->global_available--;
	if (reserved && !WARN_ON_ONCE(!m->global_reserved))
		m->global_reserved--;
	*mapped_cpu = cpu;
	return (int)bit;
}

/* Releases @bit on @cpu; a managed bit stays reserved for its interrupt. */
void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed)
{
	struct cpumap *cm = matrix_map(m, cpu);

	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(!test_and_clear_bit(bit, cm->alloc_map)))
		return;
	cm->allocated--;
	if (managed)
		cm->managed_allocated--;
	if (cm->online)
		m->total_allocated--;
	if (!managed) {
		cm->available++;
		if (cm->online)
			m->global_available++;
	}
}

/* Vectors available on the online CPUs (less the calling CPU's with @cpudown). */
unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown)
{
	struct cpumap *cm = matrix_map(m, smp_processor_id());

	if (!cpudown)
		return m->global_available;
	return m->global_available - cm->available;
}

unsigned int irq_matrix_reserved(struct irq_matrix *m)
{
	return m->global_reserved;
}

unsigned int irq_matrix_allocated(struct irq_matrix *m)
{
	return matrix_map(m, smp_processor_id())->allocated;
}

unsigned int irq_matrix_cpu_allocated(struct irq_matrix *m, unsigned int cpu)
{
	return matrix_map(m, cpu)->allocated;
}

unsigned int irq_matrix_cpu_managed(struct irq_matrix *m, unsigned int cpu)
{
	return matrix_map(m, cpu)->managed;
}

bool irq_matrix_bit_used(struct irq_matrix *m, unsigned int cpu, unsigned int bit)
{
	struct cpumap *cm = matrix_map(m, cpu);

	return test_bit(bit, cm->alloc_map) || test_bit(bit, cm->managed_map) ||
	       test_bit(bit, m->system_map);
}
