/*
 * Disabling softirq processing on this processor (nests; counted in the preemption count).
 * Softirqs are not run yet, so re-enabling has nothing to run but the preemption check.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/preempt.h>

#ifndef _THIS_IP_
#define _THIS_IP_	({ __label__ __here; __here: (unsigned long)&&__here; })
#endif
#ifndef _RET_IP_
#define _RET_IP_	((unsigned long)__builtin_return_address(0))
#endif

/* Adds @cnt (SOFTIRQ_DISABLE_OFFSET, or SOFTIRQ_LOCK_OFFSET for the _bh locks) at @ip. */
static __always_inline void __local_bh_disable_ip(unsigned long ip, unsigned int cnt)
{
	preempt_count_add(cnt);
	barrier();
}

/* Subtracts @cnt; may reschedule when that ends all disabling. */
static __always_inline void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	barrier();
	preempt_count_sub(cnt);
	if (unlikely(preempt_count() == 0))
		preempt_check_resched();
}

static __always_inline void local_bh_disable(void)
{
	__local_bh_disable_ip(_THIS_IP_, SOFTIRQ_DISABLE_OFFSET);
}

static __always_inline void local_bh_enable(void)
{
	__local_bh_enable_ip(_THIS_IP_, SOFTIRQ_DISABLE_OFFSET);
}
