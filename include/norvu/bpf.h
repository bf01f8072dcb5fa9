/*
 * BPF: what the rest of the kernel uses of the BPF subsystem so far: the fix-up of faults in
 * JIT-compiled programs, the unprivileged-use switch and the prediction-barrier hook that the
 * speculation mitigations arm.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/jump_label.h>
#include <norvu/sysctl.h>

struct exception_table_entry;
struct pt_regs;

/*
 * A JIT-compiled program's exception-table entry keeps its own parameters in the fixup field:
 * bits 0-7 the length of the guarded instruction, bits 8-15 the byte offset in pt_regs of the
 * register to clear (1: none), bits 16-23 the offset of the arena-offset register, bit 31 an
 * arena access.
 */
#define BPF_FIXUP_INSN_LEN_MASK		0x000000ffU
#define BPF_FIXUP_REG_MASK		0x0000ff00U
#define BPF_FIXUP_ARENA_REG_MASK	0x00ff0000U
#define BPF_FIXUP_ARENA_ACCESS		0x80000000U
#define BPF_FIXUP_REG_SHIFT		8
#define BPF_FIXUP_ARENA_REG_SHIFT	16
#define BPF_FIXUP_NO_REG		1

/* Skips the faulting instruction with its destination register zeroed; true (handled). */
bool ex_handler_bpf(const struct exception_table_entry *x, struct pt_regs *regs);

/* 0: unprivileged users may load programs; 1: disabled for good; 2: disabled until changed. */
extern int sysctl_unprivileged_bpf_disabled;

/* The sysctl's handler; tells the speculation mitigations of every change. */
int bpf_unpriv_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos);

/* Called with the new value after every write of the switch above. */
void unpriv_ebpf_notify(int new_state);

/* The prediction barrier issued before running programs, when the switch is on. */
DECLARE_STATIC_KEY_FALSE(bpf_pred_flush_enabled);
extern void (*bpf_arch_pred_flush)(void);
