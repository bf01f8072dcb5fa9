/*
 * The vDSO: user code the kernel maps into every process.  There is no vDSO yet, so no user
 * fault is ever one of its instructions with a fix-up.
 */
#pragma once

#include <norvu/types.h>

struct pt_regs;

static inline bool fixup_vdso_exception(struct pt_regs *regs, int trapnr,
					unsigned long error_code, unsigned long fault_addr)
{
	(void)regs;
	(void)trapnr;
	(void)error_code;
	(void)fault_addr;
	return false;
}
