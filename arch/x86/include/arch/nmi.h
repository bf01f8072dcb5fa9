/*
 * NMI handler chains.  Several sources share the one non-maskable interrupt (performance
 * counters, the local APIC, the platform's SERR and I/O-check lines), so each source registers
 * an action on one of four chains and the NMI entry asks the chains in a fixed order.  Also
 * the reservation bitmaps through which the NMI watchdog and perf share the counter MSRs.
 */
#pragma once

#include <norvu/atomic.h>
#include <norvu/compiler.h>
#include <norvu/list.h>
#include <norvu/percpu.h>
#include <norvu/types.h>

struct pt_regs;

/* The chains. */
enum {
	NMI_LOCAL = 0,		/* CPU-local sources: perf, watchdog, IPIs */
	NMI_UNKNOWN,		/* asked about NMIs nobody claimed */
	NMI_SERR,		/* PCI system error */
	NMI_IO_CHECK,		/* I/O channel check */
	NMI_MAX
};

#define NMI_FLAG_FIRST	1	/* add at the head of the chain */

/* Handler results: the number of events handled, NMI_DONE when not mine. */
#define NMI_DONE	0
#define NMI_HANDLED	1

typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);

struct nmiaction {
	struct list_head list;
	nmi_handler_t handler;
	u64 max_duration;	/* ns, the longest run seen */
	unsigned long flags;
	const char *name;	/* the key for unregister_nmi_handler() */
};

#define register_nmi_handler(t, fn, fg, n, init...)			\
({									\
	static struct nmiaction init fn##_na = {			\
		.list = LIST_HEAD_INIT(fn##_na.list),			\
		.handler = (fn),					\
		.flags = (fg),						\
		.name = (n),						\
	};								\
	__register_nmi_handler((t), &fn##_na);				\
})

int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler);

/* While stopped (nesting), the NMI entry ignores NMIs. */
void stop_nmi(void);
void restart_nmi(void);
void local_touch_nmi(void);

/* Runs one chain; the number of events its handlers reported. */
int nmi_handle(unsigned int type, struct pt_regs *regs);
/* The handling of one NMI: local chain, platform reason, unknown. */
void default_do_nmi(struct pt_regs *regs);
void pci_serr_error(unsigned char reason, struct pt_regs *regs);
void io_check_error(unsigned char reason, struct pt_regs *regs);
void unknown_nmi_error(unsigned char reason, struct pt_regs *regs);

/* The legacy NMI status/control port. */
#define NMI_REASON_PORT		0x61
#define NMI_REASON_SERR		0x80
#define NMI_REASON_IOCHK	0x40
#define NMI_REASON_MASK		(NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_CLEAR_SERR	0x04
#define NMI_REASON_CLEAR_IOCHK	0x08
#define NMI_REASON_CLEAR_MASK	0x0f

unsigned char default_get_nmi_reason(void);
/* The reason byte of the platform NMI (tests replace it). */
extern unsigned char (*nmi_get_reason)(void);

extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;
extern int ignore_nmis;

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
	unsigned long recv_jiffies;
	unsigned long idt_seq;
	unsigned long idt_nmi_seq;
	unsigned long idt_ignored;
	atomic_long_t idt_calls;
	unsigned long idt_seq_snap;
	unsigned long idt_nmi_seq_snap;
	unsigned long idt_ignored_snap;
	long idt_calls_snap;
};

DECLARE_PER_CPU(struct nmi_stats, nmi_stats);
/* NMIs taken by each CPU (entries, including ignored ones). */
DECLARE_PER_CPU(unsigned int, nmi_count);

/* Performance-counter MSR reservations: 1 granted, 0 taken by someone else. */
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
/* The bit index of a counter / event-select MSR on this processor. */
struct cpuinfo_x86;
unsigned int nmi_perfctr_msr_to_bit(const struct cpuinfo_x86 *c, unsigned int msr);
unsigned int nmi_evntsel_msr_to_bit(const struct cpuinfo_x86 *c, unsigned int msr);
#define NMI_MAX_COUNTER_BITS	67
