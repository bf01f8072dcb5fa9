/*
 * Assertions and warnings.  BUG() and BUG_ON() stop on a condition the code cannot continue
 * from; WARN_ON() and its kin report an unexpected condition with the site and carry on, and
 * return the condition so that the caller can handle it:
 *
 *	if (WARN_ON(!dev))
 *		return -EINVAL;
 *
 * In the kernel image every site is a trap instruction (ud2) plus one entry of the bug table,
 * the section "__bug_table", recording where the trap is, its source file and line, and how it
 * behaves.  The invalid-opcode handler passes the trap address to report_bug(), which prints
 * the report; after a warning execution continues behind the trap, after a BUG the handler
 * ends the task or stops the kernel.  Modules carry tables of their own (module_bug_finalize).
 *
 * Built for the host, the sites call the report functions directly: __warn() (the message
 * forms through __warn_printk() first) and __bug_at(), which does not return.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/printk.h>

/* Behaviour of a site, as its bug-table entry records it: low byte flags, high byte taint. */
#define BUG_ENTRY_WARNING	0x1	/* a warning, not a fatal BUG */
#define BUG_ENTRY_ONCE		0x2	/* report only the first time */
#define BUG_ENTRY_DONE		0x4	/* a one-time warning has been reported */
#define BUG_ENTRY_NO_CUT_HERE	0x8	/* the site's own printer printed the cut line */
#define BUG_ENTRY_TAINT(taint)	((taint) << 8)
#define BUG_ENTRY_GET_TAINT(flags)	((flags) >> 8)

#define TAINT_WARN		9

#define CUT_HERE		"------------[ cut here ]------------\n"

/*
 * One trap site: 12 bytes, byte-aligned.  Both addresses are relative to the address of their
 * own field, so the table needs no relocation.
 */
struct bug_entry {
	s32 bug_addr_disp;	/* the trap instruction */
	s32 file_disp;		/* the source file name, NUL-terminated */
	u16 line;
	u16 flags;		/* BUG_ENTRY_* and the taint number */
} __packed;

static_assert(sizeof(struct bug_entry) == 12 && alignof(struct bug_entry) == 1);
static_assert(__builtin_offsetof(struct bug_entry, bug_addr_disp) == 0 &&
	      __builtin_offsetof(struct bug_entry, file_disp) == 4 &&
	      __builtin_offsetof(struct bug_entry, line) == 8 &&
	      __builtin_offsetof(struct bug_entry, flags) == 10,
	      "struct bug_entry is the layout of the __bug_table sections");

/* What report_bug() found at a trap address. */
enum bug_trap_type : int {
	BUG_TRAP_TYPE_NONE = 0,		/* no known site */
	BUG_TRAP_TYPE_WARN = 1,		/* a warning: continue after the trap */
	BUG_TRAP_TYPE_BUG = 2,		/* a fatal site */
};

/* The absolute address of an entry's trap instruction. */
static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return (unsigned long)bug + __builtin_offsetof(struct bug_entry, bug_addr_disp) +
	       (long)bug->bug_addr_disp;
}

struct pt_regs;
struct warn_args;

/*
 * report_bug - report the site whose trap is at bugaddr.  Called by the invalid-opcode trap
 * handler with the trap address (the saved instruction pointer) and the register frame; after
 * BUG_TRAP_TYPE_WARN the handler continues behind the trap instruction, BUG_TRAP_TYPE_BUG is
 * fatal, BUG_TRAP_TYPE_NONE means the trap was no BUG or WARN site.
 */
enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);

/* The entry of the kernel or of a module whose trap is at bugaddr, or null. */
struct bug_entry *find_bug(unsigned long bugaddr);

void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line);

/* Re-arms every one-time warning of the kernel and of the modules. */
void generic_bug_clear_once(void);

/* Whether addr holds a trap instruction of a BUG or WARN site (the architecture's). */
int is_valid_bugaddr(unsigned long addr);

/* Prints the cut line and the message of a warning that has one. */
void __warn_printk(const char *fmt, ...) __printf(1, 2) __cold;

/* The warning report of a site: file and line, the site's address and the taint to add. */
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args) __cold;

/* The report of a fatal site called directly (host builds); stops the kernel. */
void __bug_at(const char *file, unsigned int line) __noreturn __cold;

/* The address of the code where it is used. */
#define _THIS_IP_	({ __label__ __here; __here: (unsigned long)&&__here; })

#if defined(NORVU_KERNEL)

/* The trap sites: the architecture's trap instruction and a bug-table entry. */
#include <arch/bug.h>

#define __WARN_FLAGS(flags)	_BUG_FLAGS(ARCH_BUG_INSN, flags)

#define BUG()		ARCH_BUG()

/* One-time plain warnings keep their flag in the entry (BUG_ENTRY_DONE). */
#define WARN_ON_ONCE(condition) ({						\
	bool __ret_warn_on = !!(condition);					\
	if (unlikely(__ret_warn_on))						\
		__WARN_FLAGS(BUG_ENTRY_WARNING | BUG_ENTRY_ONCE |		\
			     BUG_ENTRY_TAINT(TAINT_WARN));			\
	unlikely(__ret_warn_on);						\
})

#else /* direct calls */

#define __WARN_FLAGS(flags) do {						\
	if (!((flags) & BUG_ENTRY_NO_CUT_HERE))				\
		printk(KERN_DEFAULT CUT_HERE);					\
	__warn(__FILE__, __LINE__, (void *)_THIS_IP_,				\
	       BUG_ENTRY_GET_TAINT(flags), nullptr, nullptr);			\
} while (0)

#define BUG()		__bug_at(__FILE__, __LINE__)

#endif

#define BUG_ON(cond)	do { if (unlikely(cond)) BUG(); } while (0)

#define __WARN()	__WARN_FLAGS(BUG_ENTRY_WARNING | BUG_ENTRY_TAINT(TAINT_WARN))

#define WARN_ON(condition) ({							\
	bool __ret_warn_on = !!(condition);					\
	if (unlikely(__ret_warn_on))						\
		__WARN();							\
	unlikely(__ret_warn_on);						\
})

#define WARN(condition, format...) ({						\
	bool __ret_warn_on = !!(condition);					\
	if (unlikely(__ret_warn_on)) {						\
		__warn_printk(format);						\
		__WARN_FLAGS(BUG_ENTRY_WARNING | BUG_ENTRY_NO_CUT_HERE |	\
			     BUG_ENTRY_TAINT(TAINT_WARN));			\
	}									\
	unlikely(__ret_warn_on);						\
})

/* The _ONCE forms report the first time the site sees the condition, and return it always. */
#define __WARN_ONCE_IF(condition, report) ({					\
	static bool __already_done;						\
	bool __ret_once = !!(condition);					\
	if (unlikely(__ret_once) && !READ_ONCE(__already_done)) {		\
		WRITE_ONCE(__already_done, true);				\
		report;								\
	}									\
	unlikely(__ret_once);							\
})

#ifndef WARN_ON_ONCE
#define WARN_ON_ONCE(condition)		__WARN_ONCE_IF(condition, WARN_ON(1))
#endif
#define WARN_ONCE(condition, format...)	__WARN_ONCE_IF(condition, WARN(1, format))
