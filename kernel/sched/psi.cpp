/*
 * Pressure-stall accounting of memory stalls.  Until the pressure averages are kept, a window
 * only records that the processor is inside one, so that nesting is handled as it will be.
 */
#include <norvu/percpu.h>
#include <norvu/psi.h>

/* Whether the current processor's task is inside a memory-stall window. */
static DEFINE_PER_CPU(int, psi_in_memstall);

void psi_memstall_enter(unsigned long *flags)
{
	*flags = (unsigned long)this_cpu_read(psi_in_memstall);
	if (*flags)
		return;
	this_cpu_write(psi_in_memstall, 1);
}

void psi_memstall_leave(unsigned long *flags)
{
	if (*flags)
		return;
	this_cpu_write(psi_in_memstall, 0);
}
