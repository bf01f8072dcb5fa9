/*
 * Saved stack traces: arrays of return addresses taken from the current stack, printed one
 * symbol per line.
 *
 * Code that runs at interrupt or softirq entry is placed in its own text ranges (__irq_entry,
 * __softirq_entry), so that filter_irq_stacks() can cut a trace at the entry and drop the
 * unrelated frames of whatever was interrupted.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

struct pt_regs;

/*
 * Stores at most @size return addresses of the current stack in @store, dropping the
 * @skipnr innermost ones after the saving function's own frame; returns the number stored
 * (the first one is the caller of stack_trace_save() when @skipnr is 0).
 */
unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr);
/* The same, walking from the interrupted frame @regs (its own address first). */
unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store,
				   unsigned int size, unsigned int skipnr);

/* Prints each entry as "%*c%pS\n": a blank right-aligned in @spaces + 1 columns, the symbol. */
void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
/*
 * The same into @buf of @size bytes; stops when the buffer is full and returns the length the
 * whole output needs (0, with a warning, when @entries is NULL).
 */
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries,
			unsigned int nr_entries, int spaces);

/*
 * The number of entries up to and including the first one in interrupt-entry or softirq-entry
 * text; @nr_entries when there is none.
 */
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);
/* Whether @addr lies in interrupt-entry or softirq-entry text. */
bool in_irqentry_text(unsigned long addr);

/*
 * The entry text ranges.  Host builds name the sections so that the linker provides their
 * bounds (__start_<name>, __stop_<name>); either range may be empty.
 */
#ifdef NORVU_HOST
#define __irq_entry	__section("norvu_irqentry_text") noinline
#define __softirq_entry	__section("norvu_softirqentry_text") noinline
#else
#define __irq_entry	__section(".irqentry.text") noinline
#define __softirq_entry	__section(".softirqentry.text") noinline
#endif
