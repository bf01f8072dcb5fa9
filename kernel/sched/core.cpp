/*
 * The scheduler core: per-CPU run queues and their locking, the run-queue clock, putting
 * tasks on and off run queues, the schedule loop and the context switch, wake-ups, requests
 * to reschedule, the preemption entry points, the tick, and the start of new tasks.
 */
#include "sched.h"
#include "stats.h"
#include "../workqueue_internal.h"
#include "../../io_uring/io-wq.h"

#include <norvu/sched.h>
#include <norvu/sched/task.h>
#include <norvu/sched/clock.h>
#include <norvu/bug.h>
#include <norvu/blkdev.h>
#include <norvu/delayacct.h>
#include <norvu/dump_stack.h>
#include <norvu/errno.h>
#include <norvu/ftrace.h>
#include <norvu/irqflags.h>
#include <norvu/kernel.h>
#include <norvu/llist.h>
#include <norvu/mm_types.h>
#include <norvu/panic.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/profile.h>
#include <norvu/rseq.h>
#include <norvu/sched/mm.h>
#include <norvu/sched/signal.h>
#include <norvu/rcupdate.h>
#include <norvu/ratelimit.h>
#include <norvu/jiffies.h>
#include <norvu/kthread.h>
#include <norvu/time.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <norvu/rwlock.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <norvu/init.h>
#include <norvu/wait.h>
#include <norvu/wake_q.h>
#include <norvu/sched/loadavg.h>
#include <norvu/sched/topology.h>
#include <norvu/sched/isolation.h>
#include <norvu/psi.h>
#include <norvu/perf_event.h>
#include <norvu/trace/sched.h>
#include <arch/apic.h>
#include <arch/uaccess.h>
#include <arch/irq_vectors.h>
#include <arch/mmu_context.h>
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <arch/topology.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct task_struct init_task = {
	.thread_info = { .flags = 0, .cpu = 0 },
	.__state = TASK_RUNNING,
	.usage = REFCOUNT_INIT(2),
	.flags = PF_KTHREAD,
	.on_cpu = 1,
	.wake_cpu = 0,
	.on_rq = 0,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.sched_class = &fair_sched_class,
	.policy = POLICY_NORMAL,
	.nr_cpus_allowed = 1,
	.cpus_ptr = &init_task.cpus_mask,
	.mm = nullptr,
	.active_mm = &init_mm,
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.wake_q = { nullptr },
	.blocked_on = nullptr,
	.blocker = 0,
	.pending = { 0 },
	.pid = 0,
	.comm = "swapper",
};
#pragma GCC diagnostic pop

DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
DEFINE_PER_CPU_ALIGNED(struct rq, runqueues);
DEFINE_PER_CPU(struct irqtime, cpu_irqtime);

bool __sched_core_enabled;
bool sched_schedstats;

/*
 * Services of other subsystems in their least form: nothing to tell RCU of a context switch
 * (readers are preemption-disabled sections), and the reschedule interrupt is the one way to
 * reach another processor.
 */
static inline void rcu_note_context_switch(bool preempt)
{
	(void)preempt;
}


static void smp_send_reschedule(int cpu)
{
	trace_ipi_send_cpu((unsigned int)cpu, (unsigned long)__builtin_return_address(0),
			   (void *)scheduler_ipi);
	__apic_send_IPI(cpu, RESCHEDULE_VECTOR);
}

/* The preemption model: full until the model switch exists; lazy requests are immediate. */
int preempt_dynamic_mode = 2;
bool sk_dynamic_preempt_lazy;

/* Counted: on while some subsystem uses preempt notifiers. */
static DEFINE_STATIC_KEY_FALSE(preempt_notifier_key);

/* The named features, each with its default. */
unsigned int sysctl_sched_features = SCHED_FEAT_DEFAULTS;

#define SCHED_FEAT(name, enabled)	#name,
const char * const sched_feat_names[__SCHED_FEAT_NR] = {
#include "features.h"
};
#undef SCHED_FEAT

#define SCHED_FEAT(name, on)		{ .enabled = ATOMIC_INIT(on) },
struct static_key sched_feat_keys[__SCHED_FEAT_NR] = {
#include "features.h"
};
#undef SCHED_FEAT

/* Switches feature @feat: its key and its bit change together. */
void sched_feat_set(unsigned int feat, bool enable)
{
	if (WARN_ON_ONCE(feat >= __SCHED_FEAT_NR))
		return;
	if (enable) {
		static_key_enable(&sched_feat_keys[feat]);
		__atomic_fetch_or(&sysctl_sched_features, 1U << feat, __ATOMIC_RELAXED);
	} else {
		static_key_disable(&sched_feat_keys[feat]);
		__atomic_fetch_and(&sysctl_sched_features, ~(1U << feat), __ATOMIC_RELAXED);
	}
}

/* ---- weights ------------------------------------------------------------------------------ */

const int sched_prio_to_weight[40] = {
	/* -20 */ 88761, 71755, 56483, 46273, 36291,
	/* -15 */ 29154, 23254, 18705, 14949, 11916,
	/* -10 */ 9548, 7620, 6100, 4904, 3906,
	/*  -5 */ 3121, 2501, 1991, 1586, 1277,
	/*   0 */ 1024, 820, 655, 526, 423,
	/*   5 */ 335, 272, 215, 172, 137,
	/*  10 */ 110, 87, 70, 56, 45,
	/*  15 */ 36, 29, 23, 18, 15,
};

const u32 sched_prio_to_wmult[40] = {
	/* -20 */ 48388, 59856, 76040, 92818, 118348,
	/* -15 */ 147320, 184698, 229616, 287308, 360437,
	/* -10 */ 449829, 563644, 704093, 875809, 1099582,
	/*  -5 */ 1376151, 1717300, 2157191, 2708050, 3363326,
	/*   0 */ 4194304, 5237765, 6557202, 8165337, 10153587,
	/*   5 */ 12820798, 15790321, 19976592, 24970740, 31350126,
	/*  10 */ 39045157, 49367440, 61356676, 76695844, 95443717,
	/*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

void set_load_weight(struct task_struct *p, bool update_load)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	struct load_weight lw;

	if (task_has_idle_policy(p)) {
		lw.weight = scale_load(WEIGHT_IDLEPRIO);
		lw.inv_weight = WMULT_IDLEPRIO;
	} else {
		lw.weight = scale_load(sched_prio_to_weight[prio]);
		lw.inv_weight = sched_prio_to_wmult[prio];
	}

	if (update_load && p->sched_class->reweight_task)
		p->sched_class->reweight_task(task_rq(p), p, &lw);
	else
		p->se.load = lw;
}

const struct sched_class *__setscheduler_class(int policy, int prio)
{
	(void)policy;
	if (dl_prio(prio))
		return &dl_sched_class;
	if (rt_prio(prio))
		return &rt_sched_class;
	return &fair_sched_class;
}

/* ---- the class table ---------------------------------------------------------------------- */

void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx)
{
	/* Affinity changes come with migration; until then every task keeps its mask. */
	(void)p;
	(void)ctx;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct sched_class __sched_class_classes[5] = {
	{
		.enqueue_task = enqueue_task_stop,
		.dequeue_task = dequeue_task_stop,
		.yield_task = yield_task_stop,
		.wakeup_preempt = wakeup_preempt_stop,
		.balance = balance_stop,
		.pick_task = pick_task_stop,
		.put_prev_task = put_prev_task_stop,
		.set_next_task = set_next_task_stop,
		.select_task_rq = select_task_rq_stop,
		.set_cpus_allowed = set_cpus_allowed_common,
		.task_tick = task_tick_stop,
		.switched_to = switched_to_stop,
		.prio_changed = prio_changed_stop,
		.update_curr = update_curr_stop,
	},
	{
		.enqueue_task = enqueue_task_dl,
		.dequeue_task = dequeue_task_dl,
		.yield_task = yield_task_dl,
		.wakeup_preempt = wakeup_preempt_dl,
		.balance = balance_dl,
		.pick_task = pick_task_dl,
		.put_prev_task = put_prev_task_dl,
		.set_next_task = set_next_task_dl,
		.select_task_rq = select_task_rq_dl,
		.migrate_task_rq = migrate_task_rq_dl,
		.task_woken = task_woken_dl,
		.set_cpus_allowed = set_cpus_allowed_dl,
		.rq_online = rq_online_dl,
		.rq_offline = rq_offline_dl,
		.find_lock_rq = find_lock_later_rq,
		.task_tick = task_tick_dl,
		.task_fork = task_fork_dl,
		.switched_from = switched_from_dl,
		.switched_to = switched_to_dl,
		.prio_changed = prio_changed_dl,
		.update_curr = update_curr_dl,
		.task_is_throttled = task_is_throttled_dl,
	},
	{
		.enqueue_task = enqueue_task_rt,
		.dequeue_task = dequeue_task_rt,
		.yield_task = yield_task_rt,
		.wakeup_preempt = wakeup_preempt_rt,
		.balance = balance_rt,
		.pick_task = pick_task_rt,
		.put_prev_task = put_prev_task_rt,
		.set_next_task = set_next_task_rt,
		.select_task_rq = select_task_rq_rt,
		.task_woken = task_woken_rt,
		.set_cpus_allowed = set_cpus_allowed_common,
		.rq_online = rq_online_rt,
		.rq_offline = rq_offline_rt,
		.find_lock_rq = find_lock_lowest_rq,
		.task_tick = task_tick_rt,
		.switched_from = switched_from_rt,
		.switched_to = switched_to_rt,
		.prio_changed = prio_changed_rt,
		.get_rr_interval = get_rr_interval_rt,
		.update_curr = update_curr_rt,
		.task_is_throttled = task_is_throttled_rt,
	},
	{
		.enqueue_task = enqueue_task_fair,
		.dequeue_task = dequeue_task_fair,
		.yield_task = yield_task_fair,
		.yield_to_task = yield_to_task_fair,
		.wakeup_preempt = check_preempt_wakeup_fair,
		.balance = balance_fair,
		.pick_task = pick_task_fair,
		.pick_next_task = __pick_next_task_fair,
		.put_prev_task = put_prev_task_fair,
		.set_next_task = set_next_task_fair,
		.select_task_rq = select_task_rq_fair,
		.migrate_task_rq = migrate_task_rq_fair,
		.set_cpus_allowed = set_cpus_allowed_fair,
		.rq_online = rq_online_fair,
		.rq_offline = rq_offline_fair,
		.task_tick = task_tick_fair,
		.task_fork = task_fork_fair,
		.task_dead = task_dead_fair,
		.switched_from = switched_from_fair,
		.switched_to = switched_to_fair,
		.reweight_task = reweight_task_fair,
		.prio_changed = prio_changed_fair,
		.get_rr_interval = get_rr_interval_fair,
		.update_curr = update_curr_fair,
		.task_change_group = task_change_group_fair,
		.task_is_throttled = task_is_throttled_fair,
	},
	{
		.dequeue_task = dequeue_task_idle,
		.wakeup_preempt = wakeup_preempt_idle,
		.balance = balance_idle,
		.pick_task = pick_task_idle,
		.put_prev_task = put_prev_task_idle,
		.set_next_task = set_next_task_idle,
		.select_task_rq = select_task_rq_idle,
		.set_cpus_allowed = set_cpus_allowed_common,
		.task_tick = task_tick_idle,
		.switched_to = switched_to_idle,
		.prio_changed = prio_changed_idle,
		.update_curr = update_curr_idle,
	},
};
#pragma GCC diagnostic pop

/* ---- run-queue locking -------------------------------------------------------------------- */

void raw_spin_rq_lock_nested(struct rq *rq, int subclass)
{
	raw_spinlock_t *lock;

	/* The choice of lock must not move to another CPU under us. */
	preempt_disable();
	if (!sched_core_enabled(rq)) {
		raw_spin_lock_nested(&rq->__lock, subclass);
		preempt_enable_no_resched();
		return;
	}
	for (;;) {
		lock = __rq_lockp(rq);
		raw_spin_lock_nested(lock, subclass);
		if (likely(lock == __rq_lockp(rq)))
			break;
		raw_spin_unlock(lock);
	}
	preempt_enable_no_resched();
}

bool raw_spin_rq_trylock(struct rq *rq)
{
	raw_spinlock_t *lock;
	bool ret;

	preempt_disable();
	if (!sched_core_enabled(rq)) {
		ret = raw_spin_trylock(&rq->__lock);
		preempt_enable();
		return ret;
	}
	for (;;) {
		lock = __rq_lockp(rq);
		ret = raw_spin_trylock(lock);
		if (!ret || lock == __rq_lockp(rq))
			break;
		raw_spin_unlock(lock);
	}
	preempt_enable();
	return ret;
}

void raw_spin_rq_unlock(struct rq *rq)
{
	raw_spin_unlock(rq_lockp(rq));
}

struct rq *this_rq_lock_irq(struct rq_flags *rf)
{
	struct rq *rq;

	local_irq_disable();
	rq = this_rq();
	rq_lock(rq, rf);
	return rq;
}

/* Whether @a's lock comes before @b's: by the CPU of the core, then by the CPU. */
static bool rq_order_less(struct rq *a, struct rq *b)
{
	int ca = sched_core_enabled(a) ? a->core->cpu : a->cpu;
	int cb = sched_core_enabled(b) ? b->core->cpu : b->cpu;

	if (ca != cb)
		return ca < cb;
	return a->cpu < b->cpu;
}

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	WARN_ON_ONCE(!irqs_disabled());
	if (rq_order_less(rq2, rq1)) {
		struct rq *t = rq1;

		rq1 = rq2;
		rq2 = t;
	}
	raw_spin_rq_lock(rq1);
	if (__rq_lockp(rq1) != __rq_lockp(rq2))
		raw_spin_rq_lock_nested(rq2, 1);
	rq1->clock_update_flags &= (RQCLK_REQ_SKIP | RQCLK_ACT_SKIP);
	rq2->clock_update_flags &= (RQCLK_REQ_SKIP | RQCLK_ACT_SKIP);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	if (__rq_lockp(rq1) != __rq_lockp(rq2))
		raw_spin_rq_unlock(rq2);
	raw_spin_rq_unlock(rq1);
}

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	struct rq *rq;

	for (;;) {
		rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	struct rq *rq;

	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, rf->flags);
		rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

/* ---- the run-queue clock ------------------------------------------------------------------ */

u64 irq_time_read(int cpu)
{
	return READ_ONCE(per_cpu(cpu_irqtime, cpu).total);
}

static inline u64 cap_scale(u64 delta, unsigned long scale)
{
	return (delta * scale) >> SCHED_FIXEDPOINT_SHIFT;
}

static void update_rq_clock_pelt(struct rq *rq, s64 delta)
{
	if (unlikely(is_idle_task(rq->curr))) {
		rq->clock_pelt = rq->clock_task;
		rq->clock_idle = rq->clock;
		rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
		return;
	}
	delta = (s64)cap_scale((u64)delta, arch_scale_cpu_capacity(cpu_of(rq)));
	delta = (delta * (s64)arch_scale_freq_capacity(cpu_of(rq))) >> SCHED_FIXEDPOINT_SHIFT;
	rq->clock_pelt += (u64)delta;
}

static void update_rq_clock_task(struct rq *rq, s64 delta)
{
	s64 irq_delta = 0;

	if (sched_clock_irqtime_enabled()) {
		irq_delta = (s64)(irq_time_read(cpu_of(rq)) - rq->prev_irq_time);
		/* Interrupt time read ahead of the clock must not run the task clock back. */
		if (irq_delta > delta)
			irq_delta = delta;
		rq->prev_irq_time += (u64)irq_delta;
		delta -= irq_delta;
		if (static_branch_unlikely(&delayacct_key) && rq->curr->delays)
			__delayacct_irq(rq->curr, (u32)irq_delta);
	}
	rq->clock_task += (u64)delta;
	if (irq_delta && sched_feat(NONTASK_CAPACITY))
		update_irq_load_avg(rq, (u64)irq_delta);
	update_rq_clock_pelt(rq, delta);
}

void update_rq_clock(struct rq *rq)
{
	s64 delta;
	u64 clock;

	if (rq->clock_update_flags & RQCLK_ACT_SKIP)
		return;
	if (sched_feat(WARN_DOUBLE_CLOCK))
		WARN_ON_ONCE(rq->clock_update_flags & RQCLK_UPDATED);
	rq->clock_update_flags |= RQCLK_UPDATED;

	clock = sched_clock_cpu(cpu_of(rq));
	delta = (s64)(clock - rq->clock);
	if (delta < 0)
		return;
	rq->clock += (u64)delta;
	update_rq_clock_task(rq, delta);
}

/* ---- on and off the run queue ------------------------------------------------------------- */

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & ENQ_NOCLOCK))
		update_rq_clock(rq);

	p->sched_class->enqueue_task(rq, p, flags);

	if (!(flags & ENQ_RESTORE)) {
		psi_enqueue(p, flags);
		sched_info_enqueue(rq, p);
	}

	if (sched_core_enabled(rq))
		sched_core_enqueue(rq, p);
}

bool dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (sched_core_enabled(rq))
		sched_core_dequeue(rq, p, flags);

	if (!(flags & DEQ_NOCLOCK))
		update_rq_clock(rq);

	if (!(flags & DEQ_SAVE)) {
		sched_info_dequeue(rq, p);
		psi_dequeue(p, flags);
	}
	return p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_on_rq_migrating(p))
		flags |= ENQ_MIGRATED;
	if (flags & ENQ_MIGRATED)
		sched_mm_cid_migrate_to(rq, p);
	enqueue_task(rq, p, flags);
	WRITE_ONCE(p->on_rq, ON_RQ_QUEUED);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	WARN_ON_ONCE(flags & DEQ_SLEEP);
	WRITE_ONCE(p->on_rq, ON_RQ_MIGRATING);
	dequeue_task(rq, p, flags);
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	if (task_cpu(p) != (int)new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, (int)new_cpu);
		p->se.nr_migrations++;
	}
	__atomic_store_n(&p->thread_info.cpu, new_cpu, __ATOMIC_RELAXED);
	p->wake_cpu = (int)new_cpu;
}

bool task_curr(const struct task_struct *p)
{
	return cpu_curr(task_cpu(p)) == p;
}

struct task_struct *curr_task(int cpu)
{
	return cpu_curr(cpu);
}

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	if (this_cpu == that_cpu)
		return true;
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

bool cpus_share_resources(int this_cpu, int that_cpu)
{
	if (this_cpu == that_cpu)
		return true;
	return per_cpu(sd_share_id, this_cpu) == per_cpu(sd_share_id, that_cpu);
}

bool cpus_equal_capacity(int this_cpu, int that_cpu)
{
	if (!static_branch_unlikely(&sched_asym_cpucapacity))
		return true;
	if (this_cpu == that_cpu)
		return true;
	return arch_scale_cpu_capacity(this_cpu) == arch_scale_cpu_capacity(that_cpu);
}

/* ---- memory-map concurrency IDs ------------------------------------------------------------ */

/*
 * A task arrives on @dst_rq's CPU from another one.  The address space's per-CPU ID slots come
 * with concurrency IDs; until then a task keeps the ID it had.
 */
void sched_mm_cid_migrate_to(struct rq *dst_rq, struct task_struct *t)
{
	(void)dst_rq;
	if (!t->mm || !t->mm_cid_active)
		return;
	t->migrate_from_cpu = -1;
}

/* The ID of @mm on this CPU for @t: the one it had, else the lowest one. */
int mm_cid_get(struct rq *rq, struct task_struct *t, struct mm_struct *mm)
{
	(void)rq;
	(void)mm;
	if (t->last_mm_cid >= 0)
		return t->last_mm_cid;
	return 0;
}

/* The switch's part: @prev gives up its ID, @next takes one for its address space. */
void switch_mm_cid(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	/* From a kernel thread to a user task: order the user-memory accesses before the IDs. */
	if (!prev->mm && next->mm)
		smp_mb();
	if (prev->mm_cid_active)
		prev->mm_cid = MM_CID_UNSET;
	if (next->mm_cid_active) {
		next->mm_cid = mm_cid_get(rq, next, next->mm);
		next->last_mm_cid = next->mm_cid;
	}
}

/* ---- migrate disable ----------------------------------------------------------------------- */

void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx)
{
	/* Narrowing around a migrate-disabled section only changes the mask in force. */
	if (ctx->flags & (AFF_MIGRATE_ENABLE | AFF_MIGRATE_DISABLE)) {
		p->cpus_ptr = ctx->new_mask;
		return;
	}
	p->sched_class->set_cpus_allowed(p, ctx);
}

/* At a switch-out: a migrate-disabled task keeps to this CPU until it enables migration. */
static void migrate_disable_switch(struct rq *rq, struct task_struct *p)
{
	struct affinity_context ac = {
		.new_mask = cpumask_of((unsigned int)rq->cpu),
		.user_mask = nullptr,
		.flags = AFF_MIGRATE_DISABLE,
	};

	if (likely(!p->migration_disabled))
		return;
	if (p->cpus_ptr != &p->cpus_mask)
		return;
	__do_set_cpus_allowed(p, &ac);
}

void migrate_disable(void)
{
	struct task_struct *p = current;

	if (p->migration_disabled) {
		p->migration_disabled++;
		return;
	}
	preempt_disable();
	this_rq()->nr_pinned++;
	p->migration_disabled = 1;
	preempt_enable();
}

void migrate_enable(void)
{
	struct task_struct *p = current;
	struct affinity_context ac = {
		.new_mask = &p->cpus_mask,
		.user_mask = nullptr,
		.flags = AFF_MIGRATE_ENABLE,
	};

	if (WARN_ON_ONCE(!p->migration_disabled))
		return;
	if (p->migration_disabled > 1) {
		p->migration_disabled--;
		return;
	}
	preempt_disable();
	if (p->cpus_ptr != &p->cpus_mask) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);

		__do_set_cpus_allowed(p, &ac);
		task_rq_unlock(rq, p, &rf);
	}
	/* The mask is restored before migration is allowed again. */
	barrier();
	p->migration_disabled = 0;
	this_rq()->nr_pinned--;
	preempt_enable();
}

/* ---- rescheduling requests ---------------------------------------------------------------- */

void __trace_set_need_resched(struct task_struct *curr, int tif)
{
	if (trace_sched_set_need_resched_tp_enabled() && cpu_online((unsigned int)smp_processor_id()))
		trace_sched_set_need_resched_tp(curr, smp_processor_id(), tif);
}

void __trace_set_current_state(int state_value)
{
	if (!trace_sched_set_state_tp_enabled() || !cpu_online((unsigned int)smp_processor_id()))
		return;
	/* Only a change between running (0) and not running is reported. */
	if (!READ_ONCE(current->__state) == !state_value)
		return;
	trace_sched_set_state_tp(current, state_value);
}

void call_trace_sched_update_nr_running(struct rq *rq, int count)
{
	if (trace_sched_update_nr_running_tp_enabled() &&
	    cpu_online((unsigned int)smp_processor_id()))
		trace_sched_update_nr_running_tp(rq, count);
}

void __resched_curr(struct rq *rq, int tif)
{
	struct task_struct *curr = rq->curr;
	unsigned long old, val, mask;
	int cpu;

	if (is_idle_task(curr) && tif == TIF_NEED_RESCHED_LAZY)
		tif = TIF_NEED_RESCHED;

	if (__atomic_load_n(&curr->thread_info.flags, __ATOMIC_RELAXED) &
	    ((1UL << tif) | _TIF_NEED_RESCHED))
		return;

	cpu = cpu_of(rq);
	trace_sched_set_need_resched_tp(curr, cpu, tif);

	if (cpu == smp_processor_id()) {
		set_tsk_thread_flag(curr, tif);
		if (tif == TIF_NEED_RESCHED)
			set_preempt_need_resched();
		return;
	}

	mask = 1UL << tif;
	old = __atomic_load_n(&curr->thread_info.flags, __ATOMIC_RELAXED);
	do {
		val = old | mask;
	} while (!__atomic_compare_exchange_n(&curr->thread_info.flags, &old, val, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	/* A polling idle task sees the flag itself; a lazy request waits for the tick. */
	if (old & _TIF_POLLING_NRFLAG)
		trace_sched_wake_idle_without_ipi(cpu);
	else if (tif == TIF_NEED_RESCHED)
		smp_send_reschedule(cpu);
}

void resched_curr(struct rq *rq)
{
	__resched_curr(rq, TIF_NEED_RESCHED);
}

void resched_curr_lazy(struct rq *rq)
{
	__resched_curr(rq, dynamic_preempt_lazy() ? TIF_NEED_RESCHED_LAZY : TIF_NEED_RESCHED);
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_rq_lock_irqsave(rq, flags);
	if (cpu_online((unsigned int)cpu) || cpu == smp_processor_id())
		resched_curr(rq);
	raw_spin_rq_unlock_irqrestore(rq, flags);
}

void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *donor = rq->donor;

	if (p->sched_class == donor->sched_class)
		donor->sched_class->wakeup_preempt(rq, p, flags);
	else if (sched_class_above(p->sched_class, donor->sched_class))
		resched_curr(rq);

	/* A schedule is imminent: the clock update it would make is redundant. */
	if (task_on_rq_queued(donor) && test_tsk_need_resched(rq->curr))
		rq_clock_skip_update(rq);
}

/* ---- balance callbacks -------------------------------------------------------------------- */

static void balance_push(struct rq *rq)
{
	/* Pushing tasks away from a CPU that goes down comes with CPU hotplug. */
	(void)rq;
}

struct balance_callback balance_push_callback = {
	.next = nullptr,
	.func = balance_push,
};

static struct balance_callback *__splice_balance_callbacks(struct rq *rq, bool split)
{
	struct balance_callback *head = rq->balance_callback;

	if (likely(!head))
		return nullptr;
	if (split && head == &balance_push_callback)
		return nullptr;
	rq->balance_callback = nullptr;
	return head;
}

struct balance_callback *splice_balance_callbacks(struct rq *rq)
{
	return __splice_balance_callbacks(rq, true);
}

static void do_balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	while (head) {
		struct balance_callback *next = head->next;
		void (*func)(struct rq *rq) = head->func;

		head->next = nullptr;
		func(rq);
		head = next;
	}
}

static void __balance_callbacks(struct rq *rq)
{
	do_balance_callbacks(rq, __splice_balance_callbacks(rq, false));
}

void balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	unsigned long flags;

	if (unlikely(head)) {
		raw_spin_rq_lock_irqsave(rq, flags);
		do_balance_callbacks(rq, head);
		raw_spin_rq_unlock_irqrestore(rq, flags);
	}
}

/* ---- preempt notifiers -------------------------------------------------------------------- */

void preempt_notifier_inc(void)
{
	static_branch_inc(&preempt_notifier_key);
}

void preempt_notifier_dec(void)
{
	static_branch_dec(&preempt_notifier_key);
}

void preempt_notifier_register(struct preempt_notifier *notifier)
{
	if (!static_branch_unlikely(&preempt_notifier_key))
		WARN(1, "registering preempt_notifier while notifiers disabled\n");
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(struct preempt_notifier *notifier)
{
	hlist_del(&notifier->link);
}

static void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	struct preempt_notifier *notifier;
	struct hlist_node *n;

	if (!static_branch_unlikely(&preempt_notifier_key))
		return;
	for (n = curr->preempt_notifiers.first; n; n = n->next) {
		notifier = container_of(n, struct preempt_notifier, link);
		notifier->ops->sched_in(notifier, smp_processor_id());
	}
}

static void fire_sched_out_preempt_notifiers(struct task_struct *curr,
					     struct task_struct *next)
{
	struct preempt_notifier *notifier;
	struct hlist_node *n;

	if (!static_branch_unlikely(&preempt_notifier_key))
		return;
	for (n = curr->preempt_notifiers.first; n; n = n->next) {
		notifier = container_of(n, struct preempt_notifier, link);
		notifier->ops->sched_out(notifier, next);
	}
}

/* ---- the high-resolution tick ------------------------------------------------------------- */

/*
 * A queued tick at the end of the running task's slice.  The timer is started on the run
 * queue's own CPU; another CPU asks that one to start it.
 */
static void hrtick_clear(struct rq *rq)
{
	if (hrtimer_active(&rq->hrtick_timer))
		hrtimer_cancel(&rq->hrtick_timer);
}

enum hrtimer_restart hrtick(struct hrtimer *timer)
{
	struct rq *rq = container_of(timer, struct rq, hrtick_timer);
	struct rq_flags rf;

	WARN_ON_ONCE(cpu_of(rq) != smp_processor_id());
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	rq->donor->sched_class->task_tick(rq, rq->donor, 1);
	rq_unlock(rq, &rf);
	return HRTIMER_NORESTART;
}

static void hrtick_start_local(struct rq *rq)
{
	hrtimer_start(&rq->hrtick_timer, rq->hrtick_time, HRTIMER_MODE_ABS_PINNED_HARD);
}

void __hrtick_start(void *arg)
{
	struct rq *rq = (struct rq *)arg;
	struct rq_flags rf;

	rq_lock(rq, &rf);
	hrtick_start_local(rq);
	rq_unlock(rq, &rf);
}

void hrtick_start(struct rq *rq, u64 delay)
{
	struct hrtimer *timer = &rq->hrtick_timer;
	/* Shorter slices would only make the timer storm: at least 10 microseconds. */
	u64 delta = max(delay, (u64)10000);

	rq->hrtick_time = ktime_add_ns(hrtimer_cb_get_time(timer), delta);
	if (rq == this_rq())
		hrtick_start_local(rq);
	else
		smp_call_function_single_async(cpu_of(rq), &rq->hrtick_csd);
}

static void hrtick_rq_init(struct rq *rq)
{
	rq->hrtick_csd.func = __hrtick_start;
	rq->hrtick_csd.info = rq;
	hrtimer_setup(&rq->hrtick_timer, hrtick, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
}

/* ---- the context switch ------------------------------------------------------------------- */

/* The membarrier registration that asks for a core-serialising return to user space. */
#define MBS_SYNC_CORE		0x20

/* The run queue's copy of the membarrier state follows the address space that runs there. */
static void membarrier_switch_mm(struct rq *rq, struct mm_struct *prev_mm,
				 struct mm_struct *next_mm)
{
	int membarrier_state;

	if (prev_mm == next_mm)
		return;
	membarrier_state = atomic_read(&next_mm->membarrier_state);
	if (READ_ONCE(rq->membarrier_state) == membarrier_state)
		return;
	WRITE_ONCE(rq->membarrier_state, membarrier_state);
}

/* A task of an address space registered for core serialisation returns with a fresh pipeline. */
static void membarrier_mm_sync_core_before_usermode(struct mm_struct *mm)
{
	if (current->mm != mm)
		return;
	if (likely(!(atomic_read(&mm->membarrier_state) & MBS_SYNC_CORE)))
		return;
	/* cpuid serialises the instruction stream. */
	(void)cpuid_eax(0);
}

/* Lazy references on an address space borrowed by kernel threads. */
static void mmgrab_lazy_tlb(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_count);
}

static void mmdrop_lazy_tlb(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}

static struct rq *finish_task_switch(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	struct mm_struct *mm = rq->prev_mm;
	unsigned int prev_state;

	if (WARN_ONCE(preempt_count() != 2 * PREEMPT_OFFSET,
		      "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid,
		      preempt_count()))
		preempt_count_set(FORK_PREEMPT_COUNT);

	rq->prev_mm = nullptr;
	prev_state = READ_ONCE(prev->__state);

	perf_event_task_sched_in(prev, current);
	if (current->sched_migrated &&
	    static_key_enabled_raw(&perf_swevent_enabled[PERF_COUNT_SW_CPU_MIGRATIONS])) {
		___perf_sw_event(PERF_COUNT_SW_CPU_MIGRATIONS, 1, nullptr, 0);
		current->sched_migrated = 0;
	}

	/* From here prev may run elsewhere. */
	smp_store_release(&prev->on_cpu, 0);

	__balance_callbacks(rq);
	raw_spin_rq_unlock_irq(rq);

	if (current->flags & PF_BLOCK_TS) {
		if (current->plug)
			current->plug->cur_ktime = 0;
		current->flags &= ~PF_BLOCK_TS;
	}

	fire_sched_in_preempt_notifiers(current);

	if (mm) {
		membarrier_mm_sync_core_before_usermode(mm);
		mmdrop_lazy_tlb(mm);
	}

	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		put_task_stack(prev);
		put_task_struct_rcu_user(prev);
	}
	return rq;
}

static void prepare_task_switch(struct rq *rq, struct task_struct *prev,
				struct task_struct *next)
{
	sched_info_switch(rq, prev, next);
	perf_event_task_sched_out(prev, next);
	rseq_preempt(prev);
	fire_sched_out_preempt_notifiers(prev, next);
	WRITE_ONCE(next->on_cpu, 1);
	arch_start_context_switch(prev);
}

static struct rq *context_switch(struct rq *rq, struct task_struct *prev,
				 struct task_struct *next, struct rq_flags *rf)
{
	prepare_task_switch(rq, prev, next);

	if (!next->mm) {
		/* A kernel thread keeps the address space loaded and borrows it. */
		enter_lazy_tlb(prev->active_mm, next);
		next->active_mm = prev->active_mm;
		if (prev->mm)
			mmgrab_lazy_tlb(prev->active_mm);
		else
			prev->active_mm = nullptr;
	} else {
		membarrier_switch_mm(rq, prev->active_mm, next->mm);
		switch_mm_irqs_off(prev->active_mm, next->mm, next);
		if (!prev->mm) {
			rq->prev_mm = prev->active_mm;
			prev->active_mm = nullptr;
		}
	}

	switch_mm_cid(rq, prev, next);

	rq_unpin_lock(rq, rf);
	switch_to(prev, next, prev);
	barrier();
	return finish_task_switch(prev);
}

/* ---- the pick ----------------------------------------------------------------------------- */

static void put_prev_set_next_task(struct rq *rq, struct task_struct *prev,
				   struct task_struct *next)
{
	prev->dl_server = nullptr;
	next->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (next == prev)
		return;
	prev->sched_class->put_prev_task(rq, prev, next);
	next->sched_class->set_next_task(rq, next, true);
}

static struct task_struct *__pick_next_task(struct rq *rq, struct task_struct *prev,
					    struct rq_flags *rf)
{
	const struct sched_class *klass;
	struct task_struct *p;

	rq->dl_server = nullptr;

	if (likely(!sched_class_above(prev->sched_class, &fair_sched_class) &&
		   rq->nr_running == rq->cfs.h_nr_queued)) {
		p = pick_next_task_fair(rq, prev, rf);
		if (unlikely(p == RETRY_TASK))
			goto restart;
		if (!p) {
			p = pick_task_idle(rq);
			put_prev_set_next_task(rq, prev, p);
		}
		return p;
	}

restart:
	for_class_range(klass, prev->sched_class, &idle_sched_class) {
		if (klass->balance && klass->balance(rq, prev, rf))
			break;
	}

	for_each_class(klass) {
		if (klass->pick_next_task) {
			p = klass->pick_next_task(rq, prev);
			if (p)
				return p;
		} else {
			p = klass->pick_task(rq);
			if (p) {
				put_prev_set_next_task(rq, prev, p);
				return p;
			}
		}
	}
	BUG();
}

/* ---- the schedule loop -------------------------------------------------------------------- */

static noinline void __schedule_bug(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
	       preempt_count());
	print_modules();
	check_panic_on_warn("scheduling while atomic");
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

static inline void schedule_debug(struct task_struct *prev, bool preempt)
{
	(void)preempt;
	if (prev->stack && task_stack_end_corrupted(prev))
		panic("corrupted stack end detected inside scheduler\n");
	if (unlikely(preempt_count() != PREEMPT_OFFSET)) {
		__schedule_bug(prev);
		preempt_count_set(PREEMPT_OFFSET);
	}
	schedstat_inc(this_rq()->sched_count);
}

/* Whether a task in @task_state with its pending signals must not block. */
static bool signal_stops_block(struct task_struct *p, unsigned int task_state)
{
	if (!(task_state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!(test_tsk_thread_flag(p, TIF_SIGPENDING) ||
	      test_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL)))
		return false;
	return (task_state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

static void try_to_block_task(struct rq *rq, struct task_struct *p, unsigned int *task_state_p)
{
	unsigned int task_state = *task_state_p;
	int flags = DEQ_NOCLOCK;

	if (signal_stops_block(p, task_state)) {
		WRITE_ONCE(p->__state, TASK_RUNNING);
		*task_state_p = TASK_RUNNING;
		return;
	}

	p->sched_contributes_to_load =
		(task_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) ==
		TASK_UNINTERRUPTIBLE;
	if (task_state & STATE_SPECIAL)
		flags |= DEQ_SPECIAL;

	if (dequeue_task(rq, p, DEQ_SLEEP | flags)) {
		if (p->sched_contributes_to_load)
			rq->nr_uninterruptible++;
		if (p->in_iowait) {
			atomic_inc(&rq->nr_iowait);
			if (static_branch_unlikely(&delayacct_key) && p->delays)
				__delayacct_blkio_start();
		}
		/* Wakers read on_rq first: everything above is ordered before it. */
		smp_store_release(&p->on_rq, 0);
	}
}

static void __schedule(int sched_mode)
{
	struct task_struct *prev, *next;
	/* Only a preemption keeps a task queued whatever its state. */
	bool preempt = sched_mode == SM_PREEMPT;
	bool is_switch = false;
	unsigned long *switch_count;
	unsigned int prev_state;
	struct rq_flags rf;
	struct rq *rq;
	int cpu;

	cpu = smp_processor_id();
	if (cpu_online((unsigned int)cpu))
		trace_sched_entry_tp(preempt);
	rq = cpu_rq(cpu);
	prev = rq->curr;

	schedule_debug(prev, preempt);
	profile_hit(SCHED_PROFILING, __builtin_return_address(0));

	if (sched_feat(HRTICK) || sched_feat(HRTICK_DL))
		hrtick_clear(rq);

	local_irq_disable();
	rcu_note_context_switch(preempt);

	rq_lock(rq, &rf);
	smp_mb__after_spinlock();

	/* A requested skip of the clock update becomes an active one for this pass. */
	rq->clock_update_flags = (rq->clock_update_flags << 1) & RQCLK_ACT_SKIP;
	update_rq_clock(rq);
	rq->clock_update_flags = RQCLK_UPDATED;

	switch_count = &prev->nivcsw;
	prev_state = READ_ONCE(prev->__state);

	if (sched_mode == SM_IDLE) {
		if (!rq->nr_running) {
			next = prev;
			goto picked;
		}
	} else if (!preempt && prev_state) {
		try_to_block_task(rq, prev, &prev_state);
		switch_count = &prev->nvcsw;
	}

	next = __pick_next_task(rq, prev, &rf);
picked:
	clear_tsk_need_resched(prev);
	clear_tsk_thread_flag(prev, TIF_NEED_RESCHED_LAZY);
	clear_preempt_need_resched();
	rq->last_seen_need_resched_ns = 0;

	if (likely(prev != next)) {
		rq->nr_switches++;
		rcu_assign_pointer(rq->curr, next);
		++*switch_count;

		migrate_disable_switch(rq, prev);
		psi_account_irqtime(rq, prev, next);
		psi_sched_switch(prev, next, !task_on_rq_queued(prev) || prev->se.sched_delayed);
		trace_sched_switch(preempt, prev, next, prev_state);

		is_switch = true;
		context_switch(rq, prev, next, &rf);
	} else {
		rq_unpin_lock(rq, &rf);
		__balance_callbacks(rq);
		raw_spin_rq_unlock_irq(rq);
	}
	trace_sched_exit_tp(is_switch);
}

void schedule_idle(void)
{
	WARN_ON_ONCE(current->__state);
	do {
		__schedule(SM_IDLE);
	} while (need_resched());
}

/* What a task about to sleep hands on first: worker pools and plugged I/O. */
static inline void sched_submit_work(struct task_struct *tsk)
{
	unsigned int task_flags = tsk->flags;

	if (task_flags & PF_WQ_WORKER)
		wq_worker_sleeping(tsk);
	else if (task_flags & PF_IO_WORKER)
		io_wq_worker_sleeping(tsk);
	WARN_ON_ONCE(tsk->__state & TASK_RTLOCK_WAIT);
	/* Requests held back in a plug would wait for this task's wake-up: submit them. */
	blk_flush_plug(tsk->plug, true);
}

static void sched_update_worker(struct task_struct *tsk)
{
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
	else if (tsk->flags & PF_IO_WORKER)
		io_wq_worker_running(tsk);
}

static __always_inline void __schedule_loop(int sched_mode)
{
	do {
		preempt_disable();
		__schedule(sched_mode);
		preempt_enable_no_resched();
	} while (need_resched());
}

void schedule(void)
{
	struct task_struct *tsk = current;

	if (READ_ONCE(tsk->__state))
		sched_submit_work(tsk);
	__schedule_loop(SM_NONE);
	sched_update_worker(tsk);
}

void do_task_dead(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&current->pi_lock, flags);
	WRITE_ONCE(current->__state, TASK_DEAD);
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	current->flags |= PF_NOFREEZE;

	__schedule(SM_NONE);
	BUG();
	for (;;)
		cpu_relax();
}

extern "C" void schedule_tail(struct task_struct *prev)
{
	finish_task_switch(prev);
	trace_sched_exit_tp(true);
	preempt_enable();
	/* A 32-bit user write; a fault is ignored. */
	if (current->set_child_tid)
		(void)put_user(current->pid, current->set_child_tid);
	calculate_sigpending();
}

/* ---- preemption --------------------------------------------------------------------------- */

static void preempt_schedule_common(void)
{
	do {
		preempt_disable_notrace();
		__schedule(SM_PREEMPT);
		preempt_enable_no_resched_notrace();
	} while (need_resched());
}

void preempt_schedule(void)
{
	if (likely(preempt_count() || irqs_disabled()))
		return;
	preempt_schedule_common();
}

void preempt_schedule_notrace(void)
{
	if (likely(preempt_count() || irqs_disabled()))
		return;
	preempt_schedule_common();
}

extern "C" void preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		preempt_disable();
		local_irq_enable();
		__schedule(SM_PREEMPT);
		local_irq_disable();
		preempt_enable_no_resched();
	} while (need_resched());
}

int __cond_resched(void)
{
	if (should_resched(0) && !irqs_disabled()) {
		preempt_schedule_common();
		return 1;
	}
	return 0;
}

static bool preempt_model_wants_lock_break(void)
{
	int mode = READ_ONCE(preempt_dynamic_mode);

	WARN_ON_ONCE(mode == -1);
	return mode == 2 || mode == 3;
}

/*
 * Drops @lock for a reschedule when one is due or, under a preemption model that breaks lock
 * holds, when another CPU waits for the lock.  @unlock and @relock give the lock's form.
 */
template <typename Lock, typename Contended, typename Unlock, typename Relock>
static int cond_resched_lock_break(Lock *lock, Contended contended, Unlock unlock, Relock relock)
{
	int resched = should_resched(PREEMPT_OFFSET);

	if ((preempt_model_wants_lock_break() && contended(lock)) || resched) {
		unlock(lock);
		if (!__cond_resched())
			cpu_relax();
		relock(lock);
		return 1;
	}
	return 0;
}

int __cond_resched_lock(spinlock_t *lock)
{
	return cond_resched_lock_break(lock, [](spinlock_t *l) { return spin_is_contended(l); },
				       [](spinlock_t *l) { spin_unlock(l); },
				       [](spinlock_t *l) { spin_lock(l); });
}

static bool rwlock_contended(rwlock_t *lock)
{
	return rwlock_is_contended(lock);
}

int __cond_resched_rwlock_read(rwlock_t *lock)
{
	return cond_resched_lock_break(lock, rwlock_contended, [](rwlock_t *l) { read_unlock(l); },
				       [](rwlock_t *l) { read_lock(l); });
}

int __cond_resched_rwlock_write(rwlock_t *lock)
{
	return cond_resched_lock_break(lock, rwlock_contended, [](rwlock_t *l) { write_unlock(l); },
				       [](rwlock_t *l) { write_lock(l); });
}

/* ---- the tick ----------------------------------------------------------------------------- */

/* How long a reschedule request may wait for a schedule before it is reported. */
int sysctl_resched_latency_warn_ms = 100;
int sysctl_resched_latency_warn_once = 1;
static bool warned_once;

void resched_latency_warn(int cpu, u64 latency)
{
	static DEFINE_RATELIMIT_STATE(latency_check_ratelimit, 60 * 60 * HZ, 1);

	if (!__ratelimit(&latency_check_ratelimit))
		return;
	pr_err("sched: CPU %d need_resched set for > %llu ns (%d ticks) without schedule\n",
	       cpu, latency, cpu_rq(cpu)->ticks_without_resched);
	dump_stack();
}

/* The time a pending request has waited, once it is over the limit; else 0. */
static u64 cpu_resched_latency(struct rq *rq)
{
	int latency_warn_ms = READ_ONCE(sysctl_resched_latency_warn_ms);
	u64 resched_latency, now = rq_clock(rq);

	if (sysctl_resched_latency_warn_once && warned_once)
		return 0;
	if (!test_tsk_need_resched(rq->curr) || !latency_warn_ms)
		return 0;
	if (!rq->last_seen_need_resched_ns) {
		rq->last_seen_need_resched_ns = now;
		rq->ticks_without_resched = 0;
		return 0;
	}
	rq->ticks_without_resched++;
	resched_latency = now - rq->last_seen_need_resched_ns;
	if (resched_latency <= (u64)latency_warn_ms * NSEC_PER_MSEC)
		return 0;
	warned_once = true;
	return resched_latency;
}

/* The memory-map concurrency IDs of the running task's address space (none are kept yet). */
static void task_tick_mm_cid(struct rq *rq, struct task_struct *curr)
{
	(void)rq;
	(void)curr;
}

void sched_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *donor;
	u64 resched_latency = 0;
	struct rq_flags rf;

	if (housekeeping_test_cpu(cpu, HK_TYPE_KERNEL_NOISE))
		arch_scale_freq_tick();

	sched_clock_tick();

	rq_lock(rq, &rf);
	donor = rq->donor;
	psi_account_irqtime(rq, donor, nullptr);
	update_rq_clock(rq);

	if (dynamic_preempt_lazy() && test_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED_LAZY))
		resched_curr(rq);

	donor->sched_class->task_tick(rq, donor, 0);
	if (sched_feat(LATENCY_WARN))
		resched_latency = cpu_resched_latency(rq);
	calc_global_load_tick(rq);
	if (sched_core_enabled(rq) && schedstat_enabled())
		__sched_core_tick(rq);
	task_tick_mm_cid(rq, donor);
	rq_unlock(rq, &rf);

	if (unlikely(resched_latency))
		resched_latency_warn(cpu, resched_latency);

	perf_event_task_tick();
	if (donor->flags & PF_WQ_WORKER)
		wq_worker_tick(donor);

	rq->idle_balance = (unsigned char)idle_cpu(cpu);
	sched_balance_trigger(rq);
}

/* Whether @cpu idles: its idle task runs, nothing is queued and no wake-up is on its way. */
int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	if (rq->curr != rq->idle)
		return 0;
	if (rq->nr_running)
		return 0;
	if (READ_ONCE(rq->ttwu_pending))
		return 0;
	return 1;
}

/* ---- wake-up ------------------------------------------------------------------------------ */

/*
 * Whether @p sleeps in one of @state's states.  A task that waits for a sleeping lock keeps
 * its real state aside: a match there is remembered there, and the task is not woken now.
 */
static bool ttwu_state_match(struct task_struct *p, unsigned int state, int *success)
{
	if (READ_ONCE(p->__state) & state) {
		*success = 1;
		return true;
	}
	if (READ_ONCE(p->saved_state) & state) {
		WRITE_ONCE(p->saved_state, TASK_RUNNING);
		*success = 1;
	}
	return false;
}

/* The end of @p's block-I/O wait, for delay accounting. */
static void ttwu_blkio_end(struct task_struct *p)
{
	if (static_branch_unlikely(&delayacct_key) && p->delays)
		__delayacct_blkio_end(p);
}

static void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags,
			     struct rq_flags *rf)
{
	int en_flags = ENQ_WAKEUP | ENQ_NOCLOCK;

	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WKF_RQ_SELECTED)
		en_flags |= ENQ_RQ_SELECTED;
	if (wake_flags & WKF_MIGRATED) {
		en_flags |= ENQ_MIGRATED;
	} else if (p->in_iowait) {
		ttwu_blkio_end(p);
		atomic_dec(&task_rq(p)->nr_iowait);
	}

	activate_task(rq, p, en_flags);
	wakeup_preempt(rq, p, wake_flags);
	WRITE_ONCE(p->__state, TASK_RUNNING);
	trace_sched_wakeup(p);

	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, rf);
	}

	if (rq->idle_stamp) {
		u64 delta = rq_clock(rq) - rq->idle_stamp;
		u64 max = 2 * rq->max_idle_balance_cost;
		s64 diff = (s64)(delta - rq->avg_idle);

		rq->avg_idle += (u64)(diff / 8);
		if (rq->avg_idle > max)
			rq->avg_idle = max;
		rq->idle_stamp = 0;
	}
}

/* A task still queued (preempted, or delayed in its dequeue) is only made running again. */
static int ttwu_runnable(struct task_struct *p, int wake_flags)
{
	struct rq_flags rf;
	struct rq *rq;
	int ret = 0;

	rq = __task_rq_lock(p, &rf);
	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->se.sched_delayed)
			enqueue_task(rq, p, ENQ_NOCLOCK | ENQ_DELAYED);
		if (!task_on_cpu(rq, p))
			wakeup_preempt(rq, p, wake_flags);
		WRITE_ONCE(p->__state, TASK_RUNNING);
		trace_sched_wakeup(p);
		ret = 1;
	}
	__task_rq_unlock(rq, p, &rf);
	return ret;
}

/* The wake list: tasks other CPUs queued on this one's call-single queue, activated here. */
void sched_ttwu_pending(void *arg)
{
	struct llist_node *llist = (struct llist_node *)arg;
	struct task_struct *p, *t;
	struct rq *rq = this_rq();
	struct rq_flags rf;

	if (!llist)
		return;

	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);

	llist_for_each_entry_safe(p, t, llist, wake_entry.llist) {
		if (WARN_ON_ONCE(READ_ONCE(p->on_cpu)))
			smp_cond_load_acquire(&p->on_cpu, !VAL);
		if (WARN_ON_ONCE(task_cpu(p) != cpu_of(rq)))
			set_task_cpu(p, (unsigned int)cpu_of(rq));
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WKF_MIGRATED : 0, &rf);
	}

	/* Only now may an idle test see this CPU empty. */
	WRITE_ONCE(rq->ttwu_pending, 0);
	rq_unlock_irqrestore(rq, &rf);
}

/* The reschedule interrupt: a request set from another CPU becomes this CPU's to act on. */
void scheduler_ipi(void)
{
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
}

bool call_function_single_prep_ipi(int cpu)
{
	struct task_struct *idle = cpu_rq(cpu)->idle;
	unsigned long old, val;

	old = __atomic_load_n(&idle->thread_info.flags, __ATOMIC_RELAXED);
	do {
		if (!(old & _TIF_POLLING_NRFLAG))
			return true;
		if (old & _TIF_NEED_RESCHED)
			break;
		val = old | _TIF_NEED_RESCHED;
	} while (!__atomic_compare_exchange_n(&idle->thread_info.flags, &old, val, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	/* The polling idle loop sees the request and drains the queue itself. */
	trace_sched_wake_idle_without_ipi(cpu);
	return false;
}

static bool ttwu_queue_cond(struct task_struct *p, int cpu)
{
	if (!sched_feat(TTWU_QUEUE))
		return false;
	if (p->sched_class == &stop_sched_class)
		return false;
	if (!cpu_active((unsigned int)cpu))
		return false;
	if (!cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
		return false;
	if (cpu == smp_processor_id())
		return false;
	/* Across caches the target always activates the task itself; within one, if it idles. */
	if (!cpus_share_cache(smp_processor_id(), cpu))
		return true;
	return READ_ONCE(cpu_rq(cpu)->nr_running) == 0;
}

bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);

	if (!ttwu_queue_cond(p, cpu))
		return false;

	(void)sched_clock_cpu(cpu);
	p->sched_remote_wakeup = !!(wake_flags & WKF_MIGRATED);
	WRITE_ONCE(rq->ttwu_pending, 1);
	p->wake_entry.u_flags = CSD_TYPE_TTWU;
	__smp_call_single_queue(cpu, &p->wake_entry.llist);
	return true;
}

static void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	if (ttwu_queue_wakelist(p, cpu, wake_flags))
		return;

	rq_lock(rq, &rf);
	update_rq_clock(rq);
	ttwu_do_activate(rq, p, wake_flags, &rf);
	rq_unlock(rq, &rf);
}

/* Whether @p may run on @cpu now. */
static bool is_cpu_allowed(struct task_struct *p, int cpu)
{
	if (!cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
		return false;
	if (p->migration_disabled)
		return cpu_online((unsigned int)cpu);
	if (!(p->flags & PF_KTHREAD))
		return cpu_active((unsigned int)cpu);
	if (!cpu_online((unsigned int)cpu))
		return false;
	/* Only per-CPU kernel threads stay on a CPU that is going down. */
	if (!cpu_dying((unsigned int)cpu))
		return true;
	return kthread_is_per_cpu(p);
}

static int select_fallback_rq(int cpu, struct task_struct *p)
{
	unsigned int dest;

	for_each_cpu(dest, p->cpus_ptr) {
		if (is_cpu_allowed(p, (int)dest))
			return (int)dest;
	}
	return cpu;
}

static int select_task_rq(struct task_struct *p, int cpu, int *wake_flags)
{
	if (p->nr_cpus_allowed > 1 && !p->migration_disabled) {
		cpu = p->sched_class->select_task_rq(p, cpu, *wake_flags);
		*wake_flags |= WKF_RQ_SELECTED;
	} else {
		cpu = (int)cpumask_any(p->cpus_ptr);
	}
	if (unlikely(!is_cpu_allowed(p, cpu)))
		cpu = select_fallback_rq(task_cpu(p), p);
	return cpu;
}

static void ttwu_stat(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = this_rq();

	if (!schedstat_enabled())
		return;
	if (cpu == rq->cpu) {
		__schedstat_inc(rq->ttwu_local);
		__schedstat_inc(p->stats.nr_wakeups_local);
	} else {
		struct sched_domain *sd;

		__schedstat_inc(p->stats.nr_wakeups_remote);
		/* Charged to the lowest domain of this CPU that spans the task's CPU. */
		rcu_read_lock();
		for (sd = rcu_dereference(rq->sd); sd; sd = sd->parent) {
			if (cpumask_test_cpu((unsigned int)cpu, sched_domain_span(sd))) {
				__schedstat_inc(sd->ttwu_wake_remote);
				break;
			}
		}
		rcu_read_unlock();
	}
	if (wake_flags & WKF_MIGRATED)
		__schedstat_inc(p->stats.nr_wakeups_migrate);
	__schedstat_inc(rq->ttwu_count);
	__schedstat_inc(p->stats.nr_wakeups);
	if (wake_flags & WKF_SYNC)
		__schedstat_inc(p->stats.nr_wakeups_sync);
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	int cpu, success = 0;

	preempt_disable();
	wake_flags |= WKF_TTWU;

	if (p == current) {
		/* Running here: nothing changes its state but itself, and it is here. */
		WARN_ON_ONCE(p->se.sched_delayed);
		if (ttwu_state_match(p, state, &success)) {
			trace_sched_waking(p);
			WRITE_ONCE(p->__state, TASK_RUNNING);
			trace_sched_wakeup(p);
		}
		goto out;
	}

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	smp_mb__after_spinlock();
	if (!ttwu_state_match(p, state, &success))
		goto unlock;

	trace_sched_waking(p);

	/* The blocking side stores on_rq = 0 after reading its state: see __schedule(). */
	smp_rmb();
	if (READ_ONCE(p->on_rq) && ttwu_runnable(p, wake_flags))
		goto unlock;

	/* Later loads are ordered after the on_rq read. */
	smp_rmb();
	WRITE_ONCE(p->__state, TASK_WAKING);

	if (smp_load_acquire(&p->on_cpu) && ttwu_queue_wakelist(p, task_cpu(p), wake_flags))
		goto unlock;

	smp_cond_load_acquire(&p->on_cpu, !VAL);

	cpu = select_task_rq(p, p->wake_cpu, &wake_flags);
	if (task_cpu(p) != cpu) {
		if (p->in_iowait) {
			ttwu_blkio_end(p);
			atomic_dec(&task_rq(p)->nr_iowait);
		}
		wake_flags |= WKF_MIGRATED;
		psi_ttwu_dequeue(p);
		set_task_cpu(p, (unsigned int)cpu);
	}
	ttwu_queue(p, cpu, wake_flags);
unlock:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
out:
	if (success)
		ttwu_stat(p, task_cpu(p), wake_flags);
	preempt_enable();
	return success;
}

int wake_up_process(struct task_struct *p)
{
	return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

int default_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags,
			  void *key)
{
	(void)key;
	WARN_ON_ONCE(wake_flags & ~(WKF_SYNC | WKF_CURRENT_CPU));
	return try_to_wake_up((struct task_struct *)curr->private_, mode, wake_flags);
}

void kick_process(struct task_struct *p)
{
	int cpu;

	preempt_disable();
	cpu = task_cpu(p);
	if (cpu != smp_processor_id() && task_curr(p))
		smp_send_reschedule(cpu);
	preempt_enable();
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	rcu_read_lock();
	if (is_idle_task(rcu_dereference_raw(rq->curr))) {
		raw_spin_rq_lock_irqsave(rq, flags);
		if (is_idle_task(rq->curr))
			resched_curr(rq);
		raw_spin_rq_unlock_irqrestore(rq, flags);
	}
	rcu_read_unlock();
}

/* ---- new tasks ---------------------------------------------------------------------------- */

static void __sched_fork(struct task_struct *p)
{
	p->on_rq = 0;
	memset(&p->se, 0, sizeof(p->se));
	INIT_LIST_HEAD(&p->se.group_node);
	memset(&p->stats, 0, sizeof(p->stats));
	memset(&p->rt, 0, sizeof(p->rt));
	INIT_LIST_HEAD(&p->rt.run_list);
	memset(&p->dl, 0, sizeof(p->dl));
	p->dl_server = nullptr;
	INIT_HLIST_HEAD(&p->preempt_notifiers);
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	/* The parent's pressure conditions and core-tree place are its own. */
	p->psi_flags = 0;
	RB_CLEAR_NODE(&p->core_node);
	p->mm_cid = MM_CID_UNSET;
	p->last_mm_cid = MM_CID_UNSET;
	p->mm_cid_active = 0;
}

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	(void)clone_flags;
	__sched_fork(p);
	/* Nobody may wake or run the task until wake_up_new_task(). */
	p->__state = TASK_NEW;
	/* A boost the parent holds is not inherited. */
	p->prio = current->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (task_has_idle_policy(p) || p->policy == POLICY_FIFO ||
		    p->policy == POLICY_RR || p->policy == POLICY_DEADLINE) {
			p->policy = POLICY_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		p->sched_reset_on_fork = 0;
	}

	if (dl_prio(p->prio))
		return -EAGAIN;
	/* Only the fair class takes new tasks until the real-time class exists. */
	if (rt_prio(p->prio)) {
		p->policy = POLICY_NORMAL;
		p->rt_priority = 0;
		p->prio = p->normal_prio = p->static_prio;
	}
	p->sched_class = &fair_sched_class;
	set_load_weight(p, false);

	p->on_cpu = 0;
	cpumask_copy(&p->cpus_mask, current->cpus_ptr);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = (int)cpumask_weight(p->cpus_ptr);
	p->migration_disabled = 0;
	return 0;
}

void sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs)
{
	unsigned long flags;

	(void)kargs;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	__atomic_store_n(&p->thread_info.cpu, (u32)smp_processor_id(), __ATOMIC_RELAXED);
	p->wake_cpu = smp_processor_id();
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void sched_post_fork(struct task_struct *p)
{
	(void)p;
}

void wake_up_new_task(struct task_struct *p)
{
	struct rq_flags rf;
	struct rq *rq;

	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	WRITE_ONCE(p->__state, TASK_RUNNING);
	/* New tasks start on this CPU until placement at fork exists. */
	__atomic_store_n(&p->thread_info.cpu, (u32)smp_processor_id(), __ATOMIC_RELAXED);
	rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	activate_task(rq, p, ENQ_NOCLOCK | ENQ_INITIAL);
	wakeup_preempt(rq, p, WKF_FORK);
	task_rq_unlock(rq, p, &rf);
}

/* ---- idle tasks and start-up -------------------------------------------------------------- */

bool is_idle_task(const struct task_struct *p)
{
	return !!(p->flags & PF_IDLE);
}

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	__sched_fork(idle);

	raw_spin_lock_irqsave(&idle->pi_lock, flags);
	raw_spin_rq_lock(rq);

	idle->__state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();
	idle->flags |= PF_IDLE | PF_KTHREAD | PF_NO_SETAFFINITY;
	cpumask_clear(&idle->cpus_mask);
	cpumask_set_cpu((unsigned int)cpu, &idle->cpus_mask);
	idle->cpus_ptr = &idle->cpus_mask;
	idle->nr_cpus_allowed = 1;
	__atomic_store_n(&idle->thread_info.cpu, (u32)cpu, __ATOMIC_RELAXED);
	idle->wake_cpu = cpu;

	rq->idle = idle;
	rcu_assign_pointer(rq->curr, idle);
	idle->on_rq = ON_RQ_QUEUED;
	idle->on_cpu = 1;
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);

	idle->sched_class = &idle_sched_class;
	ftrace_graph_init_idle_task(idle, cpu);
	snprintf(idle->comm, sizeof(idle->comm), "swapper/%d", cpu);
}

static void init_rq(struct rq *rq, int cpu)
{
	raw_spin_lock_init(&rq->__lock);
	rq->nr_running = 0;
	rq->calc_load_active = 0;
	rq->calc_load_update = jiffies + LOAD_FREQ;
	init_cfs_rq(&rq->cfs);
	INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
	rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
	rq->cpu = cpu;
	rq->online = 0;
	rq->cpu_capacity = SCHED_CAPACITY_SCALE;
	rq->balance_callback = nullptr;
	rq->idle_stamp = 0;
	rq->avg_idle = 2 * 500000ULL;
	rq->max_idle_balance_cost = 500000ULL;
	INIT_LIST_HEAD(&rq->cfs_tasks);
	INIT_LIST_HEAD(&rq->cfsb_csd_list);
	rq->core = rq;
	rq->core_enabled = 0;
	atomic_set(&rq->nr_iowait, 0);
	hrtick_rq_init(rq);
}

void __init sched_init(void)
{
	int i;

	sched_clock_init();

	/* The class walk depends on the tables' order. */
	BUG_ON(&idle_sched_class != &fair_sched_class + 1 ||
	       &fair_sched_class != &rt_sched_class + 1 ||
	       &rt_sched_class != &dl_sched_class + 1 ||
	       &dl_sched_class != &stop_sched_class + 1);

	for_each_possible_cpu(i) {
		init_rq(cpu_rq(i), i);
		update_top_cache_domain(i);
	}

	/* The boot task becomes this CPU's idle task; it goes on running as one. */
	init_idle(current, smp_processor_id());
	set_load_weight(current, false);
	cpu_rq(smp_processor_id())->online = 1;

	sched_init_granularity();
}
