/* The frame-pointer unwinder. */
#include <norvu/kernel.h>
#include <arch/traps.h>
#include <arch/unwind.h>

/* Whether the frame at @bp (two words) lies wholly on the stack described by @info. */
static bool frame_on_stack(unsigned long *bp, const struct stack_info *info)
{
	return bp >= info->begin && bp + 2 <= info->end;
}

/* Loads the frame at @bp, or ends the walk when it is not on a known stack. */
static bool update_frame(struct unwind_state *state, unsigned long *bp)
{
	struct stack_info info;

	if (!bp || ((unsigned long)bp & 7)) {
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		return false;
	}
	if (!frame_on_stack(bp, &state->stack_info)) {
		/* Moving to another stack: allowed once per stack. */
		if (!get_stack_info(bp, state->task, &info, &state->stack_mask) ||
		    !frame_on_stack(bp, &info)) {
			state->error = true;
			state->stack_info.type = STACK_TYPE_UNKNOWN;
			return false;
		}
		state->stack_info = info;
	} else if (state->bp && bp <= state->bp) {
		/* On one stack, frames only go up. */
		state->error = true;
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		return false;
	}
	state->bp = bp;
	state->sp = bp + 2;
	state->ip = bp[1];
	return true;
}

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame)
{
	unsigned long *bp;

	__builtin_memset(state, 0, sizeof(*state));
	state->task = task;
	state->regs = regs;
	if (regs)
		bp = (unsigned long *)regs->bp;
	else if (first_frame)
		bp = first_frame;
	else
		/* The caller's frame: ours is gone once we return. */
		bp = *(unsigned long **)__builtin_frame_address(0);

	if (!get_stack_info(bp, task, &state->stack_info, &state->stack_mask)) {
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		return;
	}
	update_frame(state, bp);
}

bool unwind_next_frame(struct unwind_state *state)
{
	if (unwind_done(state))
		return false;
	if (!update_frame(state, (unsigned long *)state->bp[0]))
		return false;
	return true;
}

unsigned long unwind_get_return_address(struct unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return state->ip;
}

void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie,
		     struct task_struct *task, struct pt_regs *regs)
{
	struct unwind_state state;

	if (regs && !consume_entry(cookie, regs->ip))
		return;
	for (__unwind_start(&state, task, regs, nullptr); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		unsigned long addr = unwind_get_return_address(&state);

		if (!addr || !consume_entry(cookie, addr))
			break;
	}
}
