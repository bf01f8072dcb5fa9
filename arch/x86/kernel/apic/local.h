/*
 * Private declarations shared by the local APIC drivers and the set-up code.
 */
#pragma once

#include <norvu/cpumask.h>
#include <arch/apic.h>

/* The built-in drivers. */
extern struct apic apic_physflat;
extern struct apic apic_x2apic_phys;
extern struct apic apic_x2apic_cluster;

/* The x2APIC sender helpers shared by the physical and cluster drivers. */
void __x2apic_send_IPI_mask(const struct cpumask *mask, int vector, int apic_dest);
int x2apic_apic_id_valid(u32 apicid);
int x2apic_apic_id_registered(void);
void init_x2apic_ldr(void);

/* Writes the fence that orders memory before an x2APIC ICR write (MSR writes don't). */
static inline void weak_wrmsr_fence(void)
{
	__asm__ __volatile__("mfence; lfence" : : : "memory");
}

/* Whether the running CPU is the one being excluded. */
static inline bool apic_is_self(unsigned int cpu)
{
	return (int)cpu == raw_smp_processor_id();
}

