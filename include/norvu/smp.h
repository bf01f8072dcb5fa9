/*
 * Processor numbers.  NR_CPUS is the most the kernel supports; nr_cpu_ids is the number of
 * possible processor ids of this machine.  Until the other processors are brought up only the
 * boot processor (0) runs the kernel.  In host builds each thread that runs kernel code is a
 * processor of its own, with a small number that stays fixed for the thread's life.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

#define NR_CPUS		8192

extern unsigned int nr_cpu_ids;

#ifdef NORVU_HOST
int raw_smp_processor_id(void);
#else
static __always_inline int raw_smp_processor_id(void)
{
	return 0;
}
#endif

/* The current processor; the caller keeps it from changing (preemption disabled). */
#define smp_processor_id()	raw_smp_processor_id()

/* get_cpu() and put_cpu() are in <norvu/preempt.h>. */

/* Every possible processor (all of them are online until processor hot-plug exists). */
#define for_each_possible_cpu(cpu)	for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)
#define for_each_online_cpu(cpu)	for_each_possible_cpu(cpu)
#define for_each_present_cpu(cpu)	for_each_possible_cpu(cpu)

/*
 * Cross-CPU function calls.  A function runs on each chosen online CPU with interrupts off:
 * the calling CPU runs its share directly, the others in a function-call interrupt.  With
 * waiting requested the call returns only when every CPU has finished.  Callers of the
 * *_many forms keep preemption disabled.
 */
struct cpumask;

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

/* smp_call_function_many_cond() flags. */
#define SCF_WAIT	(1U << 0)	/* return when all have finished */
#define SCF_RUN_LOCAL	(1U << 1)	/* the calling CPU runs its share too */

/*
 * Runs @func(@info) on the online CPUs of @mask for which @cond_func(cpu, @info) is true (all
 * of them when @cond_func is NULL); the calling CPU only with SCF_RUN_LOCAL.
 */
void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info,
				 unsigned int scf_flags, smp_cond_func_t cond_func);
/* The same, excluding the calling CPU. */
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
			    bool wait);
/* Runs @func on @cpu; -ENXIO when it is not online. */
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
/* Every online CPU of @mask, the calling one included, filtered by @cond_func. */
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info,
			   bool wait, const struct cpumask *mask);

static inline void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func,
				    void *info, bool wait)
{
	on_each_cpu_cond_mask(NULL, func, info, wait, mask);
}

/* Every online CPU. */
void on_each_cpu(smp_call_func_t func, void *info, bool wait);

/* The call-single queue (records in <norvu/smp_types.h>). */
struct llist_node;
struct __call_single_data;
typedef struct __call_single_data call_single_data_t;

/*
 * Runs @csd's function on @cpu from its interrupt context without waiting (directly, with
 * interrupts off, on the calling CPU).  0, -EBUSY while the record is still queued or
 * running, -ENXIO for an offline CPU.
 */
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
/*
 * Pushes @node on @cpu's call-single queue; the push that makes the queue non-empty sends the
 * function-call interrupt, unless the target's idle task polls and sees a reschedule request
 * instead (call_function_single_prep_ipi()).
 */
void __smp_call_single_queue(int cpu, struct llist_node *node);
/* Whether a request queued for @cpu needs an interrupt (the scheduler answers). */
bool call_function_single_prep_ipi(int cpu);
/* Activates the tasks of a list of wake entries queued for this CPU (the scheduler). */
void sched_ttwu_pending(void *arg);
/* Runs this CPU's queued calls and wake-ups (the idle loop, before it schedules). */
void flush_smp_call_function_queue(void);
/* The call-function vectors' handler: the same, from the interrupt. */
void generic_smp_call_function_single_interrupt(void);
#define generic_smp_call_function_interrupt	generic_smp_call_function_single_interrupt
