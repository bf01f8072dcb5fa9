/*
 * Processor isolation: processors that boot options keep free of kernel housekeeping (timers,
 * periodic work, unbound work) for latency-critical tasks.
 *
 * No isolation is configured: every processor is a housekeeping processor of every type.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

enum hk_type {
	HK_TYPE_DOMAIN,		/* scheduler load balancing */
	HK_TYPE_MANAGED_IRQ,
	HK_TYPE_KERNEL_NOISE,	/* timers, work and other kernel noise */
	HK_TYPE_MAX,
	HK_TYPE_TICK = HK_TYPE_KERNEL_NOISE,
	HK_TYPE_TIMER = HK_TYPE_KERNEL_NOISE,
	HK_TYPE_WQ = HK_TYPE_KERNEL_NOISE,
};

/* True unless isolation was configured and @cpu is not a housekeeping processor of @type. */
static inline bool housekeeping_test_cpu(int cpu, enum hk_type type)
{
	(void)cpu;
	(void)type;
	return true;
}

/* A processor isolated from the scheduler's domains or from the tick. */
static inline bool cpu_is_isolated(int cpu)
{
	return !housekeeping_test_cpu(cpu, HK_TYPE_DOMAIN) ||
	       !housekeeping_test_cpu(cpu, HK_TYPE_TICK);
}
