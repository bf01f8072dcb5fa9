/*
 * Kernel threads: tasks that run a kernel function and never enter user mode.
 *
 * kthread_create() makes a thread that sleeps until the first wake_up_process(); kthread_run()
 * also wakes it.  A thread meant to be stopped loops until kthread_should_stop(); kthread_stop()
 * asks it to, wakes it, waits for it to end, and returns its function's result (-EINTR when it
 * never ran).  Parking (kthread_park()/kthread_parkme()) holds a thread in TASK_PARKED until
 * kthread_unpark().
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/cpumask.h>
#include <norvu/err.h>
#include <norvu/sched.h>

struct kthread;

__printf(4, 5)
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...);

#define kthread_create(threadfn, data, namefmt, arg...)				\
	kthread_create_on_node(threadfn, data, -1, namefmt, ##arg)

/* Makes a thread and wakes it: the task, or an error pointer. */
#define kthread_run(threadfn, data, namefmt, ...)				\
({										\
	struct task_struct *__k =						\
		kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);		\
	if (!IS_ERR(__k))							\
		wake_up_process(__k);						\
	__k;									\
})

int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_should_stop_or_park(void);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
__noreturn void kthread_exit(long result);

/* Binds a not yet woken thread to @cpu (or @mask); user space cannot change it. */
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
/* A thread bound to one CPU that must not leave it (per-CPU threads). */
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);
/* The data handed to kthread_create(). */
void *kthread_data(struct task_struct *k);

/* Process creation's part: every kernel thread has a record, freed with its task. */
bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);
struct kthread *to_kthread(struct task_struct *k);
/* The exit path: records @code and wakes a kthread_stop() waiter. */
void kthread_exit_notify(struct task_struct *k, long code);
