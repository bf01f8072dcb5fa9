/*
 * Processors on the host: each thread that runs kernel code is a processor.  It takes the
 * lowest free processor number on its first call of raw_smp_processor_id() and gives it back
 * when it exits, so numbers stay below nr_cpu_ids and a number is never shared by two live
 * threads.
 *
 * Per-CPU areas: the linker gathers the kernel's per-CPU variables in the section
 * "norvu_percpu"; before any other start-up code, each possible processor gets a heap copy of
 * it, followed by the dynamic area that alloc_percpu() serves, and __per_cpu_offset[] the
 * distance to that copy.
 *
 * Interrupts do not exist here; the interrupt flag is a per-thread word that the local_irq_*()
 * operations save and change as on the machine.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host_support.h"

#include <norvu/irqflags.h>
#include <norvu/percpu.h>
#include <norvu/preempt.h>
#include <norvu/smp.h>

unsigned int nr_cpu_ids = host::NR_HOST_CPUS;

unsigned long __per_cpu_offset[NR_CPUS];

DEFINE_PER_CPU(int, __preempt_count) = (int)INIT_PREEMPT_COUNT;

extern char __start_norvu_percpu[];
extern char __stop_norvu_percpu[];

namespace {

/* The areas, also kept as pointers so that the leak checker sees them in use. */
void *per_cpu_areas[host::NR_HOST_CPUS];

/* Copies the section bytes as they are: AddressSanitizer does not know its layout. */
__attribute__((no_sanitize_address)) void copy_percpu_section(char *to)
{
	for (char *from = __start_norvu_percpu; from < __stop_norvu_percpu; from++)
		*to++ = *from;
}

constexpr size_t PERCPU_DYNAMIC_RESERVE = 256 << 10;

__attribute__((constructor(101))) void setup_per_cpu_areas()
{
	size_t size = __stop_norvu_percpu - __start_norvu_percpu;
	size_t unit_size = ((size + 4095) & ~(size_t)4095) + PERCPU_DYNAMIC_RESERVE;

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		void *area = nullptr;

		if (posix_memalign(&area, 4096, unit_size)) {
			fprintf(stderr, "host: no memory for per-CPU areas\n");
			abort();
		}
		copy_percpu_section((char *)area);
		per_cpu_areas[cpu] = area;
		__per_cpu_offset[cpu] = (unsigned long)area - (unsigned long)__start_norvu_percpu;
	}
	pcpu_setup_first_chunk_dynamic(per_cpu_areas[0], size, unit_size);
}

std::mutex cpu_ids_lock;
bool cpu_id_taken[host::NR_HOST_CPUS];

struct thread_cpu {
	int id = -1;
	~thread_cpu()
	{
		if (id < 0)
			return;
		std::lock_guard<std::mutex> hold(cpu_ids_lock);
		cpu_id_taken[id] = false;
	}
};

thread_local thread_cpu this_thread_cpu;
thread_local unsigned long this_thread_irq_flags = X86_EFLAGS_IF;

int take_cpu_id()
{
	std::lock_guard<std::mutex> hold(cpu_ids_lock);

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_id_taken[cpu]) {
			cpu_id_taken[cpu] = true;
			/* A processor starts afresh: nothing disabled. */
			per_cpu(__preempt_count, cpu) = (int)INIT_PREEMPT_COUNT;
			return cpu;
		}
	}
	fprintf(stderr, "host: more than %u threads run kernel code at once\n", nr_cpu_ids);
	abort();
}

} /* namespace */

int raw_smp_processor_id(void)
{
	int id = this_thread_cpu.id;

	if (unlikely(id < 0))
		id = this_thread_cpu.id = take_cpu_id();
	return id;
}

unsigned long arch_local_save_flags(void)
{
	return this_thread_irq_flags;
}

void arch_local_irq_restore(unsigned long flags)
{
	this_thread_irq_flags = (this_thread_irq_flags & ~X86_EFLAGS_IF) | (flags & X86_EFLAGS_IF);
}

void arch_local_irq_disable(void)
{
	this_thread_irq_flags &= ~X86_EFLAGS_IF;
}

void arch_local_irq_enable(void)
{
	this_thread_irq_flags |= X86_EFLAGS_IF;
}
