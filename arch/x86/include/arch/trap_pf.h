/*
 * The page-fault handler's steps that can be asked on their own: where an address belongs,
 * whether a kernel fault was only a stale TLB entry, whether a mapping permits an access, and
 * the fault flags an error code gives.
 */
#pragma once

#include <norvu/types.h>

struct pt_regs;
struct vm_area_struct;

bool fault_in_kernel_space(unsigned long address);
int spurious_kernel_fault_check(unsigned long error_code, u64 entry);
int spurious_kernel_fault(unsigned long error_code, unsigned long address);
bool access_error(unsigned long error_code, struct vm_area_struct *vma);
/* The flags handle_mm_fault() gets for @error_code from a context in @user_mode. */
unsigned int fault_flags_of(unsigned long error_code, bool user_mode);
/* The error code a user task sees for a fault at @address. */
unsigned long sanitize_error_code(unsigned long address, unsigned long error_code);

void do_user_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void do_kern_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code,
			      unsigned long address);
int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr);
