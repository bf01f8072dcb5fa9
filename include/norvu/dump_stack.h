/*
 * Stack dumps for the kernel log (lib/dump_stack.cpp): the current task's stack behind a
 * standard header naming the CPU, the task, the taint state and the kernel release, and the
 * header alone before a register dump.  Dumps from several CPUs do not interleave.
 */
#pragma once

#include <norvu/compiler.h>

/* The hardware description printed in every header; empty by default. */
extern char dump_stack_arch_desc_str[128];

/* Start-up: formats the hardware description (at most 127 characters are kept). */
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);

/* The header lines for the current task, at the level given by the prefix @log_lvl. */
void dump_stack_print_info(const char *log_lvl);
/* The same header, before a register dump. */
void show_regs_print_info(const char *log_lvl);

/* The header and the current stack at @log_lvl; dump_stack() at the default level. */
void dump_stack_lvl(const char *log_lvl);
void dump_stack(void);
