/*
 * The legacy vsyscall page at 0xffffffffff600000.  Emulation of calls into it is off: a fault
 * there is never handled as a call, and there is no gate mapping.
 */
#pragma once

#include <norvu/types.h>

struct pt_regs;

#define VSYSCALL_ADDR	(-10UL << 20)	/* 0xffffffffff600000 */

static inline bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs,
				    unsigned long address)
{
	(void)error_code;
	(void)regs;
	(void)address;
	return false;
}
