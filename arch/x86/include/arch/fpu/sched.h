/*
 * The FPU and the task life cycle: a task's own register buffer, its copy at fork and its
 * release, and the two halves of the work of a context switch.
 */
#pragma once

#include <arch/fpu/types.h>

struct task_struct;

/* Gives @tsk a register buffer in the initial state, to be loaded on its return to user mode. */
int fpstate_alloc(struct task_struct *tsk);
/* @dst gets a copy of @src's register state (none when @src has none). */
int fpu_clone(struct task_struct *dst, struct task_struct *src);
/* Drops @tsk's register buffer (@tsk is current or dead). */
void fpstate_free(struct task_struct *tsk);

/* Switch work, interrupts off: save @prev's live registers; @next's are loaded lazily. */
void switch_fpu_prepare(struct task_struct *prev, int cpu);
void switch_fpu_finish(struct task_struct *next);

/* Loads current's registers when they are not live on this CPU (any context but NMI). */
void fpregs_restore_userregs(void);
