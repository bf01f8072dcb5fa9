/*
 * The architecture's trap checks on the host.  A test binary lives in user space, so a trap
 * site is recognised by its instruction alone (ud2: 0x0f 0x0b), not by the kernel's address
 * range.
 */
#include <norvu/bug.h>
#include <arch/traps.h>

int is_valid_bugaddr(unsigned long addr)
{
	const unsigned char *insn = (const unsigned char *)addr;

	return addr != 0 && insn[0] == 0x0f && insn[1] == 0x0b;
}

/* Host warnings are direct calls without a register frame: there are never registers to show. */
void show_regs(struct pt_regs *regs)
{
}
