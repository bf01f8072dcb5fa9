/*
 * The lock slots of the paravirtual operations table, with their native defaults, and the
 * start-up choice of the native slow path's test-and-set mode.
 */
#include <norvu/init.h>
#include <norvu/spinlock.h>
#include <arch/cpufeature.h>
#include <arch/paravirt.h>

void native_queued_spin_unlock(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, (u8)0, __ATOMIC_RELEASE);
}

bool __native_vcpu_is_preempted(long cpu)
{
	return false;
}

void paravirt_nop_wait(u8 *ptr, u8 val)
{
}

void paravirt_nop_kick(int cpu)
{
}

struct paravirt_patch_template pv_ops = {
	.lock = {
		.queued_spin_lock_slowpath = native_queued_spin_lock_slowpath,
		.queued_spin_unlock = native_queued_spin_unlock,
		.wait = paravirt_nop_wait,
		.kick = paravirt_nop_kick,
		.vcpu_is_preempted = __native_vcpu_is_preempted,
	},
};

#ifndef NORVU_HOST
void __init native_pv_lock_init(void)
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		static_branch_enable(&virt_spin_lock_key);
}

static int __init parse_nopvspin(char *arg)
{
	nopvspin = true;
	return 0;
}
early_param("nopvspin", parse_nopvspin);
#endif
