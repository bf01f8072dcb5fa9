/*
 * Making tasks.  A new task is a copy of its parent's task structure with a kernel stack of
 * its own: THREAD_SIZE bytes of vmalloc memory (an unmapped guard page follows each area, and
 * the lowest word holds STACK_END_MAGIC to catch overruns), a PID, and the scheduler's and the
 * architecture's start state.  Only kernel threads are made so far (they share everything the
 * boot task has; there is no user address space to copy).
 *
 * References: a task holds one reference on itself until it is dead and switched away from;
 * the scheduler drops it through put_task_struct_rcu_user() after a grace period.  The last
 * put_task_struct() frees the stack, the kernel-thread record and the structure.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/kthread.h>
#include <norvu/mm.h>
#include <norvu/printk.h>
#include <norvu/rcupdate.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/sched/mm.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <norvu/vmstat.h>
#include <arch/page_types.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE	(-1)
#endif

/* Threads alive, and tasks made since start-up. */
int nr_threads;
unsigned long total_forks;

DEFINE_RWLOCK(tasklist_lock);

static struct kmem_cache *task_struct_cachep;

/*
 * Fault injection for the error paths of copy_process(): while @fork_fail_task is the current
 * task, the @fork_fail_nth-th failure point from now on fails (see fork_inject_failure()).
 */
static struct task_struct *fork_fail_task;
static int fork_fail_nth;

void fork_inject_failure(int nth)
{
	fork_fail_nth = nth;
	WRITE_ONCE(fork_fail_task, nth > 0 ? current : nullptr);
}

static bool fork_should_fail(void)
{
	if (likely(READ_ONCE(fork_fail_task) != current))
		return false;
	if (--fork_fail_nth > 0)
		return false;
	WRITE_ONCE(fork_fail_task, nullptr);
	return true;
}

void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

static struct task_struct *alloc_task_struct_node(int node)
{
	return (struct task_struct *)kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node);
}

static void free_task_struct(struct task_struct *tsk)
{
	kmem_cache_free(task_struct_cachep, tsk);
}

/* ---- Kernel stacks --------------------------------------------------------------------- */

/* A freed stack's first words carry its deferred release. */
struct vm_stack {
	struct rcu_head rcu;
	void *stack;
};

static void account_kernel_stack(void *stack, int account)
{
	struct vm_struct *vm = find_vm_area(stack);

	if (WARN_ON_ONCE(!vm))
		return;
	for (unsigned int i = 0; i < THREAD_SIZE / PAGE_SIZE; i++)
		mod_node_page_state(page_pgdat(vm->pages[i]), NR_KERNEL_STACK_KB,
				    account * (long)(PAGE_SIZE / 1024));
}

static int alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	void *stack;

	if (fork_should_fail())
		return -ENOMEM;
	stack = __vmalloc_node(THREAD_SIZE, THREAD_SIZE, GFP_KERNEL | __GFP_ZERO, node,
				     __builtin_return_address(0));

	if (!stack)
		return -ENOMEM;
	account_kernel_stack(stack, 1);
	tsk->stack = stack;
	return 0;
}

static void thread_stack_free_rcu(struct rcu_head *rh)
{
	struct vm_stack *vm_stack = container_of(rh, struct vm_stack, rcu);

	vfree(vm_stack->stack);
}

/*
 * Gives a dead task's stack back once nobody can still be walking it: after a grace period.
 * The stack itself holds the record.
 */
static void free_thread_stack(struct task_struct *tsk)
{
	void *stack = tsk->stack;
	struct vm_stack *vm_stack = (struct vm_stack *)stack;

	tsk->stack = nullptr;
	account_kernel_stack(stack, -1);
	vm_stack->stack = stack;
	call_rcu(&vm_stack->rcu, thread_stack_free_rcu);
}

/* The scheduler is done with a dead task's stack (after the switch away from it). */
void put_task_stack(struct task_struct *tsk)
{
	void *stack = READ_ONCE(tsk->stack);

	if (!stack || tsk == &init_task || (tsk->flags & PF_IDLE))
		return;
	if (WARN_ON_ONCE(task_stack_end_corrupted(tsk)))
		pr_emerg("Kernel stack of %s (pid %d) was overrun\n", tsk->comm, tsk->pid);
	free_thread_stack(tsk);
}

/* ---- The task structure and its references ------------------------------------------- */

void free_task(struct task_struct *tsk)
{
	if (tsk->stack)
		free_thread_stack(tsk);
	release_thread(tsk);
	free_kthread_struct(tsk);
	free_task_struct(tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->usage));
	WARN_ON(tsk == current);
	free_task(tsk);
}

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);

	put_task_struct(tsk);
}

/* Drops the reference a task holds on itself, once readers that found it are done. */
void put_task_struct_rcu_user(struct task_struct *task)
{
	call_rcu(&task->rcu, delayed_put_task_struct);
}

void __init fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 64,
					       SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
}

static struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	struct task_struct *tsk;
	int err;

	if (WARN_ON_ONCE(!task_struct_cachep))
		return nullptr;
	tsk = fork_should_fail() ? nullptr : alloc_task_struct_node(node);
	if (!tsk)
		return nullptr;
	err = arch_dup_task_struct(tsk, orig);
	if (!err)
		err = alloc_thread_stack_node(tsk, node);
	if (err) {
		free_task_struct(tsk);
		return nullptr;
	}
	/* The parent's pending requests are not the child's. */
	tsk->thread_info.flags &= ~(_TIF_NEED_RESCHED | _TIF_NEED_RESCHED_LAZY |
				    _TIF_POLLING_NRFLAG | (1UL << TIF_SIGPENDING) |
				    (1UL << TIF_NOTIFY_SIGNAL) | (1UL << TIF_MEMDIE));
	set_task_stack_end_magic(tsk);
	/* The task's reference on itself, dropped after it is dead and switched away from. */
	refcount_set(&tsk->usage, 1);
	tsk->wake_q.next = nullptr;
	tsk->pi_top_task = nullptr;
	tsk->blocked_on = nullptr;
	tsk->blocker = 0;
	tsk->plug = nullptr;
	tsk->set_child_tid = nullptr;
	return tsk;
}

/*
 * Makes a new task from the current one, not yet runnable: the caller wakes it with
 * wake_up_new_task().  Kernel threads only: anything else is -EINVAL until user address
 * spaces can be copied.
 */
struct task_struct *copy_process(struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct task_struct *p;
	int retval;

	if (!args->kthread || !args->fn)
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if (!(clone_flags & CLONE_VM))
		return (struct task_struct *)ERR_PTR(-EINVAL);

	p = dup_task_struct(current, NUMA_NO_NODE);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);

	p->flags &= ~(PF_IDLE | PF_EXITING | PF_IO_WORKER | PF_WQ_WORKER | PF_NO_SETAFFINITY |
		      PF_BLOCK_TS);
	p->flags |= PF_KTHREAD;
	if (args->name)
		strscpy(p->comm, args->name, sizeof(p->comm));
	raw_spin_lock_init(&p->pi_lock);
	p->pending.signal = 0;
	p->exit_state = 0;
	p->mm = nullptr;
	p->active_mm = nullptr;
	p->nvcsw = 0;
	p->nivcsw = 0;
	p->pagefault_disabled = 0;
	p->pid = 0;
	/* The parent's kernel-thread record stays the parent's. */
	p->worker_private = nullptr;

	if (fork_should_fail() || !set_kthread_struct(p)) {
		retval = -ENOMEM;
		goto bad_fork_free;
	}
	retval = fork_should_fail() ? -ENOMEM : sched_fork((unsigned long)clone_flags, p);
	if (retval)
		goto bad_fork_free;
	retval = fork_should_fail() ? -ENOMEM : copy_thread(p, args);
	if (retval)
		goto bad_fork_free;
	retval = fork_should_fail() ? -EAGAIN : alloc_pid_nr(p);
	if (retval < 0)
		goto bad_fork_free;
	p->pid = retval;

	sched_cgroup_fork(p, args);
	WRITE_ONCE(total_forks, total_forks + 1);
	__atomic_fetch_add(&nr_threads, 1, __ATOMIC_RELAXED);
	sched_post_fork(p);
	return p;

bad_fork_free:
	p->exit_state = EXIT_DEAD;
	exit_thread(p);
	free_task(p);
	return (struct task_struct *)ERR_PTR(retval);
}

/* Makes a task and lets it run; its PID, or a negative errno. */
int kernel_clone(struct kernel_clone_args *args)
{
	struct task_struct *p = copy_process(args);
	int nr;

	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	nr = p->pid;	/* before it runs: it may be gone by the time wake_up_new_task returns */
	wake_up_new_task(p);
	return nr;
}

int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = (flags | CLONE_VM | CLONE_UNTRACED) & ~0xffUL;
	args.fn = fn;
	args.fn_arg = arg;
	args.name = name;
	args.kthread = 1;
	return kernel_clone(&args);
}

/*
 * The last reference on an address-space structure is gone.  Address spaces other than the
 * kernel's are not created yet, so there is nothing to free; the kernel's must never get here.
 */
void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
}
