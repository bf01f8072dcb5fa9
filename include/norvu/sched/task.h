/*
 * Making, starting and ending tasks: what process creation asks of the scheduler and of the
 * architecture, the idle tasks, and the scheduler's start-up.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/rwlock_types.h>
#include <norvu/sched.h>

/* What a new task is made from (only kernel threads are made so far). */
struct kernel_clone_args {
	u64 flags;			/* CLONE_* */
	int (*fn)(void *arg);		/* a kernel thread's function */
	void *fn_arg;
	const char *name;		/* the new task's comm */
	int kthread;			/* a kernel thread */
	int idle;			/* an idle task */
};

/* The clone flags kernel threads use. */
#define CLONE_VM		0x00000100
#define CLONE_FS		0x00000200
#define CLONE_FILES		0x00000400
#define CLONE_SIGHAND		0x00000800
#define CLONE_UNTRACED		0x00800000

/* The scheduler's part of process creation. */
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs);
void sched_post_fork(struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
/* The first code a new task runs after its first switch (from ret_from_fork). */
extern "C" void schedule_tail(struct task_struct *prev);

/* The scheduler's start-up and the idle tasks. */
void sched_init(void);
void sched_init_smp(void);
void init_idle(struct task_struct *idle, int cpu);
bool is_idle_task(const struct task_struct *p);
/* The boot task becomes this CPU's idle loop. */
__noreturn void cpu_startup_entry(int state);
/* The last call of an exiting task. */
__noreturn void do_task_dead(void);

/* The tick's call into the scheduler, and preemption on the way out of an interrupt. */
void sched_tick(void);
extern "C" void preempt_schedule_irq(void);

/* Task structures and their stacks (process creation). */
void put_task_stack(struct task_struct *tsk);
void put_task_struct_rcu_user(struct task_struct *task);
void set_task_stack_end_magic(struct task_struct *tsk);
/* Makes a kernel thread that runs @fn(@arg); its PID, or a negative errno. */
int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);

static inline unsigned long *end_of_stack(const struct task_struct *p)
{
	return (unsigned long *)p->stack;
}

static inline bool task_stack_end_corrupted(const struct task_struct *p)
{
	return *end_of_stack(p) != STACK_END_MAGIC;
}

/* The architecture's part: the switch itself, and the register state of a new task. */
extern "C" struct task_struct *__switch_to_asm(struct task_struct *prev,
					       struct task_struct *next);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
void exit_thread(struct task_struct *tsk);
void release_thread(struct task_struct *dead_task);
unsigned long __get_wchan(struct task_struct *p);

/* The idle loop's calls into the architecture: arch_cpu_idle() returns with interrupts on. */
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle(void);
__noreturn void arch_cpu_idle_dead(void);

/* Process creation and exit. */
extern "C" __noreturn void do_exit(long code);
/* Ends the current task after an oops (the idle task and init cannot end: a panic). */
__noreturn void make_task_dead(int signr);
int kernel_clone(struct kernel_clone_args *args);
struct task_struct *copy_process(struct kernel_clone_args *args);
void fork_init(void);
/* Threads alive, and tasks made since start-up. */
extern int nr_threads;
extern unsigned long total_forks;
void free_task(struct task_struct *tsk);
/*
 * Fault injection for tests of process creation's error paths: the @nth failure point (an
 * allocation or a set-up step) that the current task's next copy_process() calls fails; 0
 * turns it off.
 */
void fork_inject_failure(int nth);
/*
 * Held for reading while a thread group or process group is walked, for writing while tasks
 * join or leave the task lists.
 */
extern rwlock_t tasklist_lock;
/* The PIDs of tasks (least form: numbers, never reused before they wrap). */
int alloc_pid_nr(struct task_struct *task);
void free_pid_nr(int nr);
/* The task with PID @nr, or NULL (no reference is taken). */
struct task_struct *find_task_by_vpid(int nr);
extern int pid_max;

/* The kinds of id a task has. */
enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_TGID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

struct pid_namespace;
/*
 * @task's id of @type as seen in @ns (none: the caller's).  There is one namespace, and every
 * task so far leads its own thread group, process group and session: its PID, or 0 once the
 * task has given its PID back.
 */
int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);

/* Switches from @prev to @next; @last is the task that ran before @prev runs again. */
#define switch_to(prev, next, last)	((last) = __switch_to_asm((prev), (next)))
