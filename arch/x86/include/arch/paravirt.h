/*
 * The lock slots of the paravirtual operations table.  Every spinlock acquire that misses the
 * fast path and every release goes through them; a hypervisor guest's start-up code may
 * replace them (before the other processors run) with halt-and-kick versions.  The native
 * defaults: the queued slow path, a release store of the locked byte, no-op wait and kick, and
 * virtual CPUs that are never preempted.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/jump_label.h>

struct qspinlock;

struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(struct qspinlock *lock, u32 val);
	void (*queued_spin_unlock)(struct qspinlock *lock);
	void (*wait)(u8 *ptr, u8 val);		/* halt while *ptr == val (may return early) */
	void (*kick)(int cpu);			/* wake @cpu from wait() */
	bool (*vcpu_is_preempted)(long cpu);
};

struct paravirt_patch_template {
	struct pv_lock_ops lock;
};

extern struct paravirt_patch_template pv_ops;

void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void native_queued_spin_unlock(struct qspinlock *lock);
bool __native_vcpu_is_preempted(long cpu);
void paravirt_nop_wait(u8 *ptr, u8 val);
void paravirt_nop_kick(int cpu);

static __always_inline bool vcpu_is_preempted(long cpu)
{
	return pv_ops.lock.vcpu_is_preempted(cpu);
}

/*
 * Test-and-set mode of the native slow path, for guests of a hypervisor that installs no
 * paravirtual slow path.
 */
DECLARE_STATIC_KEY_FALSE(virt_spin_lock_key);

/* "nopvspin": a guest keeps the native lock slots. */
extern bool nopvspin;

/* Start-up: test-and-set mode under a hypervisor. */
void native_pv_lock_init(void);

/* Paravirtual slow path and its lock hash (installed by a guest's spinlock set-up). */
void __pv_init_lock_hash(void);
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_queued_spin_unlock(struct qspinlock *lock);
void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked);
