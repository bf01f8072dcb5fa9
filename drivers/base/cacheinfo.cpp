/*
 * Per-processor cache information.  The cache leaves are not read yet: every processor's record
 * says nothing is known (a slice size of 0), which the page allocator treats as a small cache.
 */
#include <norvu/cacheinfo.h>
#include <norvu/percpu.h>

static DEFINE_PER_CPU(struct cpu_cacheinfo, ci_cpu_cacheinfo);

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	return &per_cpu(ci_cpu_cacheinfo, cpu);
}
