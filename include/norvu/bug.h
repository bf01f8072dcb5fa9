/*
 * Assertions and warnings.  BUG() and BUG_ON() stop on a condition the code cannot continue
 * from; WARN_ON() and its kin report an unexpected condition with the site and carry on, and
 * return the condition so that the caller can handle it:
 *
 *	if (WARN_ON(!dev))
 *		return -EINVAL;
 *
 * A site reports through __warn() (and the message forms through __warn_printk() first), a
 * fatal one through __bug_at(), which does not return.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/printk.h>

/* Behaviour of a site, as its bug-table entry records it: low byte flags, high byte taint. */
#define BUG_ENTRY_WARNING	0x1
#define BUG_ENTRY_ONCE		0x2
#define BUG_ENTRY_DONE		0x4
#define BUG_ENTRY_NO_CUT_HERE	0x8
#define BUG_ENTRY_TAINT(taint)	((taint) << 8)
#define BUG_ENTRY_GET_TAINT(flags)	((flags) >> 8)

#define TAINT_WARN		9

#define CUT_HERE		"------------[ cut here ]------------\n"

struct pt_regs;
struct warn_args;

/* Prints the cut line and the message of a warning that has one. */
void __warn_printk(const char *fmt, ...) __printf(1, 2) __cold;

/* The warning report of a site: file and line, the site's address and the taint to add. */
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args) __cold;

/* The report of a fatal site; stops the kernel. */
void __bug_at(const char *file, unsigned int line) __noreturn __cold;

/* The address of the code where it is used. */
#define _THIS_IP_	({ __label__ __here; __here: (unsigned long)&&__here; })

#define __WARN_FLAGS(flags) do {						\
	if (!((flags) & BUG_ENTRY_NO_CUT_HERE))				\
		printk(KERN_DEFAULT CUT_HERE);					\
	__warn(__FILE__, __LINE__, (void *)_THIS_IP_,				\
	       BUG_ENTRY_GET_TAINT(flags), nullptr, nullptr);			\
} while (0)

#define __WARN()	__WARN_FLAGS(BUG_ENTRY_WARNING | BUG_ENTRY_TAINT(TAINT_WARN))

#define BUG()		__bug_at(__FILE__, __LINE__)
#define BUG_ON(cond)	do { if (unlikely(cond)) BUG(); } while (0)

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

#define WARN_ON_ONCE(condition)		__WARN_ONCE_IF(condition, WARN_ON(1))
#define WARN_ONCE(condition, format...)	__WARN_ONCE_IF(condition, WARN(1, format))
