/*
 * The stack unwinder: frame pointers.  Every kernel function keeps %rbp pointing at the pair
 * (caller's %rbp, return address) it pushed; the walk follows that chain for as long as it
 * stays on stacks the task or the CPU owns.
 */
#pragma once

#include <norvu/types.h>
#include <arch/ptrace.h>
#include <arch/traps.h>

struct task_struct;

struct unwind_state {
	struct stack_info stack_info;
	unsigned long stack_mask;
	struct task_struct *task;
	unsigned long *bp;	/* the current frame: bp[0] caller's bp, bp[1] return address */
	unsigned long *sp;
	unsigned long ip;	/* return address of the current frame, 0 at the end */
	struct pt_regs *regs;
	int graph_idx;
	bool error;
};

/*
 * Starts a walk: from @regs (the interrupted frame) when given, else from @first_frame's
 * caller chain (NULL: the caller of __unwind_start).
 */
void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(struct unwind_state *state);
unsigned long unwind_get_return_address(struct unwind_state *state);

static inline bool unwind_done(struct unwind_state *state)
{
	return state->stack_info.type == STACK_TYPE_UNKNOWN;
}

static inline bool unwind_error(struct unwind_state *state)
{
	return state->error;
}

/* Calls @consume_entry(@cookie, address) for each return address until it returns false. */
typedef bool (*stack_trace_consume_fn)(void *cookie, unsigned long addr);
void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie,
		     struct task_struct *task, struct pt_regs *regs);
