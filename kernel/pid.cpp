/*
 * Process identifiers, in their least form: one number space, numbers handed out cyclically
 * from 1 up to pid_max (so a freed number is not reused at once), each naming its task until
 * the task is freed.  PID 0 is the idle tasks'.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/idr.h>
#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/spinlock.h>

#define PID_MAX_DEFAULT		0x8000

int pid_max = PID_MAX_DEFAULT;

static DEFINE_SPINLOCK(pidmap_lock);
static DEFINE_IDR(pid_idr);

int alloc_pid_nr(struct task_struct *task)
{
	unsigned long flags;
	int nr;

	idr_preload(GFP_KERNEL);
	spin_lock_irqsave(&pidmap_lock, flags);
	nr = idr_alloc_cyclic(&pid_idr, task, 1, pid_max, GFP_ATOMIC);
	spin_unlock_irqrestore(&pidmap_lock, flags);
	idr_preload_end();
	/* A full number space is "try again", as with too many processes. */
	return nr == -ENOSPC ? -EAGAIN : nr;
}

void free_pid_nr(int nr)
{
	unsigned long flags;

	if (nr <= 0)
		return;
	spin_lock_irqsave(&pidmap_lock, flags);
	idr_remove(&pid_idr, (unsigned long)nr);
	spin_unlock_irqrestore(&pidmap_lock, flags);
}

int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	int nr = READ_ONCE(task->pid);

	(void)ns;
	if (WARN_ON_ONCE(type >= PIDTYPE_MAX))
		return 0;
	return nr > 0 && find_task_by_vpid(nr) == task ? nr : 0;
}

struct task_struct *find_task_by_vpid(int nr)
{
	struct task_struct *task;
	unsigned long flags;

	if (nr <= 0)
		return nullptr;
	spin_lock_irqsave(&pidmap_lock, flags);
	task = (struct task_struct *)idr_find(&pid_idr, (unsigned long)nr);
	spin_unlock_irqrestore(&pidmap_lock, flags);
	return task;
}
