/*
 * The generic page-fault handler.  Nothing is mapped on demand yet (there are no anonymous or
 * file mappings to populate): every fault it is given ends in SIGSEGV.
 */
#include <norvu/mm.h>

vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address,
			   unsigned int flags, struct pt_regs *regs)
{
	(void)vma;
	(void)address;
	(void)flags;
	(void)regs;
	return VM_FAULT_SIGSEGV;
}
