/*
 * The bug-table lookup of the invalid-opcode trap.  The generic report_bug() does the work;
 * until it is linked in, the weak one here finds the site, prints the cut line, and reports a
 * warning (which continues) or a BUG.  This file declares only what it uses, so that it never
 * meets a second declaration of report_bug().
 */
#include <norvu/types.h>
#include <norvu/printk.h>
#include <arch/ptrace.h>

struct warn_args;

int report_bug(unsigned long bugaddr, struct pt_regs *regs);
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args);
int is_valid_bugaddr(unsigned long addr);
int arch_report_bug(unsigned long bugaddr, struct pt_regs *regs);

extern const char __start___bug_table[], __stop___bug_table[];

/* Results, and the entry's flag bits (low byte; the high byte is a warning's taint). */
enum {
	TRAP_NONE = 0,
	TRAP_WARN = 1,
	TRAP_BUG = 2,
};
#define ENTRY_WARNING		0x1
#define ENTRY_ONCE		0x2
#define ENTRY_DONE		0x4
#define ENTRY_NO_CUT_HERE	0x8

/* One trap site of the bug table (see <arch/bug.h>). */
struct arch_bug_entry {
	s32 bug_addr_disp;
	s32 file_disp;
	u16 line;
	u16 flags;
} __packed;
static_assert(sizeof(struct arch_bug_entry) == 12);

__weak int report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	auto *first = (struct arch_bug_entry *)__start___bug_table;
	auto *last = (struct arch_bug_entry *)__stop___bug_table;

	if (!is_valid_bugaddr(bugaddr))
		return TRAP_NONE;

	for (struct arch_bug_entry *b = first; b < last; b++) {
		if ((unsigned long)&b->bug_addr_disp + b->bug_addr_disp != bugaddr)
			continue;

		const char *file = (const char *)((unsigned long)&b->file_disp + b->file_disp);
		bool warning = b->flags & ENTRY_WARNING;

		if (warning && (b->flags & ENTRY_ONCE)) {
			if (b->flags & ENTRY_DONE)
				return TRAP_WARN;
			b->flags |= ENTRY_DONE;
		}
		if (!(b->flags & ENTRY_NO_CUT_HERE))
			printk(KERN_DEFAULT "------------[ cut here ]------------\n");
		if (warning) {
			__warn(file, b->line, (void *)bugaddr, b->flags >> 8, regs, nullptr);
			return TRAP_WARN;
		}
		printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, b->line);
		return TRAP_BUG;
	}
	return TRAP_NONE;
}

int arch_report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	return report_bug(bugaddr, regs);
}
