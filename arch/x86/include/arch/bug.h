/*
 * BUG and WARN sites that trap: a UD2 instruction plus an entry of the bug table (section
 * __bug_table) recording where the trap is, the source file and line, and how it behaves.
 * The invalid-opcode handler looks the trap up (report_bug) and reports it; a warning then
 * continues after the UD2, a BUG ends in an oops.
 *
 * Entry layout (12 bytes): the trap address and the file name, each relative to its own field;
 * the line (16 bits); the flags (low byte: BUG_ENTRY_*, high byte: the taint a warning adds).
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/bug.h>

#define ARCH_BUG_INSN		"ud2"
#define ARCH_BUG_INSN_LEN	2
#define ARCH_BUG_OPCODE0	0x0f
#define ARCH_BUG_OPCODE1	0x0b

#define _BUG_FLAGS(ins, flags)							\
	__asm__ __volatile__("1:\t" ins "\n"					\
			     ".pushsection __bug_table, \"aw\"\n"		\
			     "2:\t.long 1b - 2b\n"				\
			     "\t.long %c0 - .\n"				\
			     "\t.word %c1\n"					\
			     "\t.word %c2\n"					\
			     ".popsection"					\
			     : : "i"(__FILE__), "i"(__LINE__), "i"(flags))

/* A fatal site: the trap never returns. */
#define ARCH_BUG()								\
	do {									\
		_BUG_FLAGS(ARCH_BUG_INSN, 0);					\
		__builtin_unreachable();					\
	} while (0)

/* A warning site through the trap: reported, then execution continues after it. */
#define ARCH_WARN_TRAP(taint)							\
	_BUG_FLAGS(ARCH_BUG_INSN, BUG_ENTRY_WARNING | BUG_ENTRY_TAINT(taint))
#define ARCH_WARN_ONCE_TRAP(taint)						\
	_BUG_FLAGS(ARCH_BUG_INSN, BUG_ENTRY_WARNING | BUG_ENTRY_ONCE | BUG_ENTRY_TAINT(taint))

extern const char __start___bug_table[], __stop___bug_table[];
