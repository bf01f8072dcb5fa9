/*
 * Synchronous fault signals: what the trap handlers queue to the current task, and the codes
 * that say why.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

#ifndef __user
#define __user
#endif

#ifndef SIGBUS
#define SIGBUS		7
#endif
#ifndef SIGKILL
#define SIGKILL		9
#endif
#ifndef SIGSEGV
#define SIGSEGV		11
#endif

/* si_code of SIGSEGV. */
#ifndef SEGV_MAPERR
#define SEGV_MAPERR	1	/* no mapping at the address */
#define SEGV_ACCERR	2	/* the mapping forbids the access */
#define SEGV_PKUERR	4	/* a protection key forbids the access */
#endif
/* si_code of SIGBUS. */
#ifndef BUS_ADRERR
#define BUS_ADRERR	2	/* nonexistent physical address */
#define BUS_MCEERR_AR	4	/* hardware memory error consumed: action required */
#endif

struct task_struct;

/* Whether unhandled fault signals are reported on the console. */
extern int show_unhandled_signals;

int force_sig_fault(int sig, int code, void __user *addr);
int force_sig_pkuerr(void __user *addr, u32 pkey);
int force_sig_mceerr(int code, void __user *addr, short lsb);
void force_sig(int sig);
/* Whether @sig would not be handled by the task's own code. */
bool unhandled_signal(struct task_struct *tsk, int sig);

/* Recomputes whether the current task has a signal pending. */
void calculate_sigpending(void);
