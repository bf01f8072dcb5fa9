/*
 * Which kernel addresses the no-fault reads may touch: never user memory nor the vsyscall
 * page, and only canonical addresses once the address width is known.
 */
#include <norvu/kernel.h>
#include <norvu/uaccess.h>
#include <arch/page_types.h>
#include <arch/processor.h>

#define VSYSCALL_ADDR	0xffffffffff600000UL

bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
	unsigned long vaddr = (unsigned long)unsafe_src;
	unsigned int bits = boot_cpu_data.x86_virt_bits;

	/* User memory and the guard page above it. */
	if (vaddr < TASK_SIZE_MAX + PAGE_SIZE)
		return false;
	if ((vaddr & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	/* Before the CPU is identified the width is unknown: allow everything. */
	if (!bits)
		return true;
	return (unsigned long)((long)(vaddr << (64 - bits)) >> (64 - bits)) == vaddr;
}
