/*
 * The context switch's frames.  __switch_to_asm() pushes the callee-saved registers of the
 * outgoing task on its own stack, keeps the stack pointer in thread.sp, and pops the incoming
 * task's registers from the frame at its saved stack pointer; __switch_to() (C) then does the
 * per-CPU work and returns, through the frame's return address, into the incoming task.
 *
 * A sleeping task's saved stack pointer therefore points at a struct inactive_task_frame; a
 * debugger finds the task's frame pointer at saved sp + 40.  A new task's first frame is a
 * struct fork_frame whose return address is ret_from_fork_asm.
 */
#pragma once

/* Offsets in the switch frame, for the assembly code. */
#define FRAME_R15		0
#define FRAME_R14		8
#define FRAME_R13		16
#define FRAME_R12		24
#define FRAME_BX		32
#define FRAME_BP		40
#define FRAME_RET_ADDR		48
#define FRAME_SIZE		56

/*
 * Capability bit 7:19 (synthetic): refill the return-stack buffer at every switch, so that the
 * incoming task's returns never predict into the outgoing task's call chain.
 */
#define RSB_CTXSW_WORD		7
#define RSB_CTXSW_BIT		19
#define RSB_FILL_LOOPS		16	/* two calls each: 32 entries */

/*
 * Thread flag of a task whose return to user mode must run this CPU's user-return notifiers.
 * The notifiers belong to the CPU, not the task: a switch hands the flag on to the next task.
 */
#define TIF_USER_RETURN_NOTIFY	7
#define _TIF_USER_RETURN_NOTIFY	(1UL << TIF_USER_RETURN_NOTIFY)

#ifndef __ASSEMBLY__
#include <norvu/compiler.h>
#include <norvu/types.h>
#include <arch/page_types.h>
#include <arch/ptrace.h>

struct task_struct;

/* What __switch_to_asm() leaves at a sleeping task's saved stack pointer. */
struct inactive_task_frame {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bx;
	unsigned long bp;		/* the frame pointer: saved sp + 40 */
	unsigned long ret_addr;
};

static_assert(__builtin_offsetof(struct inactive_task_frame, r15) == FRAME_R15);
static_assert(__builtin_offsetof(struct inactive_task_frame, r14) == FRAME_R14);
static_assert(__builtin_offsetof(struct inactive_task_frame, r13) == FRAME_R13);
static_assert(__builtin_offsetof(struct inactive_task_frame, r12) == FRAME_R12);
static_assert(__builtin_offsetof(struct inactive_task_frame, bx) == FRAME_BX);
static_assert(__builtin_offsetof(struct inactive_task_frame, bp) == FRAME_BP);
static_assert(__builtin_offsetof(struct inactive_task_frame, ret_addr) == FRAME_RET_ADDR);
static_assert(sizeof(struct inactive_task_frame) == FRAME_SIZE);

/*
 * A new task's stack: the switch frame, and above it, at the top of the stack, the register
 * frame a task returns to user mode with.  A kernel thread finds its function in bx and its
 * argument in r12.
 */
struct fork_frame {
	struct inactive_task_frame frame;
	struct pt_regs regs;
};

static_assert(sizeof(struct fork_frame) == FRAME_SIZE + PTREGS_SIZE);

/* Refills the return-stack buffer on every switch (set by the mitigation selection). */
#define X86_FEATURE_RSB_CTXSW	(RSB_CTXSW_WORD * 32 + RSB_CTXSW_BIT)

/* The first code a new task runs (its switch frame returns here). */
extern "C" void ret_from_fork_asm(void);
extern "C" void ret_from_fork(struct task_struct *prev, struct pt_regs *regs,
			      int (*fn)(void *), void *fn_arg);
/* The C part of the switch: runs on the incoming task's stack and returns @prev_p. */
extern "C" struct task_struct *__switch_to(struct task_struct *prev_p,
					   struct task_struct *next_p);

/* The register frame at the top of a task's kernel stack. */
#define task_pt_regs(task)						\
	((struct pt_regs *)((unsigned long)(task)->stack + THREAD_SIZE) - 1)
#endif /* !__ASSEMBLY__ */
