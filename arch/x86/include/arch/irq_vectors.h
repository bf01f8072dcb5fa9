/*
 * The vector space of a local APIC.
 *
 *  0x00-0x1f  exceptions
 *  0x20-0xea  device vectors, handed out by the vector domain (0x30-0x3f: ISA interrupts)
 *  0xeb-0xff  system vectors: timer, error, spurious, IPIs, thermal, posted interrupts
 */
#pragma once

#define NR_VECTORS			256
#define FIRST_EXTERNAL_VECTOR		0x20

/* ISA interrupt n arrives on vector ISA_IRQ_VECTOR(n). */
#define ISA_IRQ_VECTOR(irq)		(((FIRST_EXTERNAL_VECTOR + 16) & ~15) + (irq))
#define IRQ0_VECTOR			ISA_IRQ_VECTOR(0)
#define NR_IRQS_LEGACY			16

#define SPURIOUS_APIC_VECTOR		0xff
#define ERROR_APIC_VECTOR		0xfe
#define RESCHEDULE_VECTOR		0xfd
#define CALL_FUNCTION_VECTOR		0xfc
#define CALL_FUNCTION_SINGLE_VECTOR	0xfb
#define THERMAL_APIC_VECTOR		0xfa
#define THRESHOLD_APIC_VECTOR		0xf9
#define REBOOT_VECTOR			0xf8
#define X86_PLATFORM_IPI_VECTOR		0xf7
#define IRQ_WORK_VECTOR			0xf6
#define DEFERRED_ERROR_VECTOR		0xf4
#define HYPERVISOR_CALLBACK_VECTOR	0xf3
#define POSTED_INTR_VECTOR		0xf2
#define POSTED_INTR_WAKEUP_VECTOR	0xf1
#define POSTED_INTR_NESTED_VECTOR	0xf0
/* An interrupt without a real vector points here; it is never delivered. */
#define MANAGED_IRQ_SHUTDOWN_VECTOR	0xef
#define LOCAL_TIMER_VECTOR		0xec
#define POSTED_MSI_NOTIFICATION_VECTOR	0xeb

/* The first system vector: device vectors are below it. */
#define FIRST_SYSTEM_VECTOR		POSTED_MSI_NOTIFICATION_VECTOR
#define NR_EXTERNAL_VECTORS		(FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
#define NR_SYSTEM_VECTORS		(NR_VECTORS - FIRST_SYSTEM_VECTOR)

static_assert(ISA_IRQ_VECTOR(0) == 0x30 && ISA_IRQ_VECTOR(15) == 0x3f);
static_assert(FIRST_SYSTEM_VECTOR == 0xeb && NR_EXTERNAL_VECTORS == 0xcb);

/* Interrupt numbers: room for every vector of every possible CPU. */
#define NR_IRQS				1024
