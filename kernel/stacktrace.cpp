/*
 * Stack traces: saving the current stack through the architecture's walker, printing saved
 * traces, and cutting them at interrupt entry.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/sprintf.h>
#include <norvu/stacktrace.h>
#ifndef NORVU_HOST
#include <arch/unwind.h>
#endif

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	unsigned int i;

	if (WARN_ON(!entries))
		return;
	for (i = 0; i < nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries,
			unsigned int nr_entries, int spaces)
{
	unsigned int generated, i, total = 0;

	if (WARN_ON(!entries))
		return 0;
	/* Past a full buffer the entries are still measured: the result is the whole length. */
	for (i = 0; i < nr_entries; i++) {
		generated = snprintf(size ? buf : nullptr, size, "%*c%pS\n", 1 + spaces, ' ',
				     (void *)entries[i]);
		total += generated;
		if (generated >= size) {
			buf += size;
			size = 0;
		} else {
			buf += generated;
			size -= generated;
		}
	}
	return total;
}

/* The entry text ranges; a range with no code has no bounds (weak, NULL). */
#ifdef NORVU_HOST
extern char __start_norvu_irqentry_text[] __weak, __stop_norvu_irqentry_text[] __weak;
extern char __start_norvu_softirqentry_text[] __weak, __stop_norvu_softirqentry_text[] __weak;
#define __irqentry_text_start		__start_norvu_irqentry_text
#define __irqentry_text_end		__stop_norvu_irqentry_text
#define __softirqentry_text_start	__start_norvu_softirqentry_text
#define __softirqentry_text_end		__stop_norvu_softirqentry_text
#else
extern char __irqentry_text_start[] __weak, __irqentry_text_end[] __weak;
extern char __softirqentry_text_start[] __weak, __softirqentry_text_end[] __weak;
#endif

static bool in_text_range(unsigned long addr, const char *start, const char *end)
{
	return start && addr >= (unsigned long)start && addr < (unsigned long)end;
}

bool in_irqentry_text(unsigned long addr)
{
	return in_text_range(addr, __irqentry_text_start, __irqentry_text_end) ||
	       in_text_range(addr, __softirqentry_text_start, __softirqentry_text_end);
}

unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
	unsigned int i;

	for (i = 0; i < nr_entries; i++) {
		if (in_irqentry_text(entries[i]))
			/* Include the entry itself, drop what it interrupted. */
			return i + 1;
	}
	return nr_entries;
}

#ifndef NORVU_HOST
struct stacktrace_cookie {
	unsigned long *store;
	unsigned int size;
	unsigned int skip;
	unsigned int len;
};

static bool stack_trace_consume_entry(void *cookie, unsigned long addr)
{
	struct stacktrace_cookie *c = (struct stacktrace_cookie *)cookie;

	if (c->len >= c->size)
		return false;
	if (c->skip > 0) {
		c->skip--;
		return true;
	}
	c->store[c->len++] = addr;
	return c->len < c->size;
}

noinline unsigned int stack_trace_save(unsigned long *store, unsigned int size,
				       unsigned int skipnr)
{
	struct stacktrace_cookie c = {
		.store	= store,
		.size	= size,
		.skip	= skipnr + 1,	/* this function's own frame */
		.len	= 0,
	};

	arch_stack_walk(stack_trace_consume_entry, &c, get_current(), nullptr);
	return c.len;
}

unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store,
				   unsigned int size, unsigned int skipnr)
{
	struct stacktrace_cookie c = {
		.store	= store,
		.size	= size,
		.skip	= skipnr,
		.len	= 0,
	};

	arch_stack_walk(stack_trace_consume_entry, &c, get_current(), regs);
	return c.len;
}
#endif /* !NORVU_HOST */
