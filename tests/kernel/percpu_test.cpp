/* Dynamic per-CPU memory on the machine's per-CPU areas, reached through %gs as well. */
#include <norvu/ktest.h>
#include <norvu/percpu.h>
#include <norvu/string.h>
#include <arch/page_types.h>

KTEST(percpu, dynamic_areas_are_zeroed_aligned_and_reachable_through_this_cpu)
{
	unsigned long __percpu *p = alloc_percpu(unsigned long);

	KASSERT_TRUE(p != nullptr);
	KEXPECT_EQ(*per_cpu_ptr(p, 0), 0ul);
	*this_cpu_ptr(p) = 0x5a5a;
	KEXPECT_EQ(*per_cpu_ptr(p, 0), 0x5a5aul);
	KEXPECT_EQ((unsigned long)per_cpu_ptr(p, 0) % sizeof(unsigned long), 0ul);

	void __percpu *page_aligned = __alloc_percpu(64, PAGE_SIZE);
	KASSERT_TRUE(page_aligned != nullptr);
	KEXPECT_EQ((unsigned long)per_cpu_ptr((char __percpu *)page_aligned, 0) % PAGE_SIZE, 0ul);
	free_percpu(page_aligned);
	free_percpu(p);

	/* The freed space is handed out again, zeroed. */
	unsigned long __percpu *q = alloc_percpu(unsigned long);
	KASSERT_TRUE(q != nullptr);
	KEXPECT_EQ(*per_cpu_ptr(q, 0), 0ul);
	free_percpu(q);
	KEXPECT_TRUE(__alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE + 4, 4, GFP_KERNEL | __GFP_NOWARN) ==
		     nullptr);
}
