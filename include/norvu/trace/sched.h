/*
 * The scheduler's trace events and bare trace points.  Each trace_<name>() is called where the
 * event happens; nobody can listen yet, so every one does nothing and trace_<name>_enabled()
 * says no listener is attached.  The argument lists are the records the events will carry.
 */
#pragma once

#include <norvu/types.h>

struct task_struct;
struct rq;
struct cfs_rq;
struct sched_entity;
struct sched_domain;
struct cpumask;

#define DEFINE_SCHED_TRACE(name, ...)						\
	static inline void trace_##name(__VA_ARGS__) {}				\
	static inline bool trace_##name##_enabled(void) { return false; }

/* The schedule loop: entry (with the preempt flag), the switch, the exit. */
DEFINE_SCHED_TRACE(sched_entry_tp, bool /* preempt */)
DEFINE_SCHED_TRACE(sched_exit_tp, bool /* is_switch */)
DEFINE_SCHED_TRACE(sched_switch, bool /* preempt */, struct task_struct * /* prev */,
		   struct task_struct * /* next */, unsigned int /* prev_state */)

/* Wake-up and new tasks. */
DEFINE_SCHED_TRACE(sched_waking, struct task_struct * /* p */)
DEFINE_SCHED_TRACE(sched_wakeup, struct task_struct * /* p */)
DEFINE_SCHED_TRACE(sched_wakeup_new, struct task_struct * /* p */)
DEFINE_SCHED_TRACE(sched_wake_idle_without_ipi, int /* cpu */)
DEFINE_SCHED_TRACE(sched_wait_task, struct task_struct * /* p */)

/* Moving tasks and changing their priority. */
DEFINE_SCHED_TRACE(sched_migrate_task, struct task_struct * /* p */, int /* dest_cpu */)
DEFINE_SCHED_TRACE(sched_pi_setprio, struct task_struct * /* p */,
		   struct task_struct * /* pi_task */)
DEFINE_SCHED_TRACE(sched_move_numa, struct task_struct * /* p */, int /* src_cpu */,
		   int /* dst_cpu */)
DEFINE_SCHED_TRACE(sched_swap_numa, struct task_struct * /* src_tsk */, int /* src_cpu */,
		   struct task_struct * /* dst_tsk */, int /* dst_cpu */)
DEFINE_SCHED_TRACE(sched_stick_numa, struct task_struct * /* src_tsk */, int /* src_cpu */,
		   struct task_struct * /* dst_tsk */, int /* dst_cpu */)
DEFINE_SCHED_TRACE(sched_skip_cpuset_numa, struct task_struct * /* p */,
		   const void * /* mem_allowed */)

/* Task state, reschedule requests and queue lengths. */
DEFINE_SCHED_TRACE(sched_set_state_tp, struct task_struct * /* tsk */, int /* state */)
DEFINE_SCHED_TRACE(sched_set_need_resched_tp, struct task_struct * /* tsk */, int /* cpu */,
		   int /* tif */)
DEFINE_SCHED_TRACE(sched_update_nr_running_tp, struct rq * /* rq */, int /* change */)

/* Statistics events (reported with schedstats). */
DEFINE_SCHED_TRACE(sched_stat_wait, struct task_struct * /* p */, u64 /* delay */)
DEFINE_SCHED_TRACE(sched_stat_sleep, struct task_struct * /* p */, u64 /* delay */)
DEFINE_SCHED_TRACE(sched_stat_iowait, struct task_struct * /* p */, u64 /* delay */)
DEFINE_SCHED_TRACE(sched_stat_blocked, struct task_struct * /* p */, u64 /* delay */)
DEFINE_SCHED_TRACE(sched_stat_runtime, struct task_struct * /* p */, u64 /* runtime */)

/* Load tracking and capacity. */
DEFINE_SCHED_TRACE(pelt_cfs_tp, struct cfs_rq * /* cfs_rq */)
DEFINE_SCHED_TRACE(pelt_rt_tp, struct rq * /* rq */)
DEFINE_SCHED_TRACE(pelt_dl_tp, struct rq * /* rq */)
DEFINE_SCHED_TRACE(pelt_hw_tp, struct rq * /* rq */)
DEFINE_SCHED_TRACE(pelt_irq_tp, struct rq * /* rq */)
DEFINE_SCHED_TRACE(pelt_se_tp, struct sched_entity * /* se */)
DEFINE_SCHED_TRACE(sched_cpu_capacity_tp, struct rq * /* rq */)
DEFINE_SCHED_TRACE(sched_overutilized_tp, void * /* rd */, bool /* overutilized */)
DEFINE_SCHED_TRACE(sched_util_est_cfs_tp, struct cfs_rq * /* cfs_rq */)
DEFINE_SCHED_TRACE(sched_util_est_se_tp, struct sched_entity * /* se */)
DEFINE_SCHED_TRACE(sched_compute_energy_tp, struct task_struct * /* p */, int /* dst_cpu */,
		   unsigned long /* energy */, unsigned long /* max_util */,
		   unsigned long /* busy_time */)

/* Idle states and cross-CPU interrupts. */
DEFINE_SCHED_TRACE(cpu_idle, unsigned int /* state */, unsigned int /* cpu_id */)
DEFINE_SCHED_TRACE(ipi_send_cpu, unsigned int /* cpu */, unsigned long /* callsite */,
		   void * /* callback */)

#undef DEFINE_SCHED_TRACE

/* The state value cpu_idle reports when a CPU leaves its idle state. */
#define PWR_EVENT_EXIT		((unsigned int)-1)
