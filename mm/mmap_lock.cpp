/*
 * The locks a page fault takes on an address space: the per-VMA read lock tried first under
 * RCU, and the address-space lock with the lookup of the VMA that holds the address.
 *
 * Address spaces hold no mappings yet, so no VMA can be found: the per-VMA attempt always asks
 * the caller to fall back, and the locked lookup always answers "none", with nothing held.
 */
#include <norvu/mm.h>

struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address)
{
	(void)mm;
	(void)address;
	return NULL;
}

void vma_end_read(struct vm_area_struct *vma)
{
	(void)vma;
}

struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address,
					    struct pt_regs *regs)
{
	(void)mm;
	(void)address;
	(void)regs;
	return NULL;
}

void mmap_read_unlock(struct mm_struct *mm)
{
	(void)mm;
}
