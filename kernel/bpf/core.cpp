/*
 * BPF core services used outside BPF: the fix-up of faulting memory accesses in JIT-compiled
 * programs, the "unprivileged_bpf_disabled" switch and the prediction-barrier hook.
 *
 * No programs are loaded yet, so no program brings an exception table of its own; the fix-up
 * handler works on any entry that carries the JIT's encoding.
 */
#include <norvu/kernel.h>
#include <norvu/bpf.h>
#include <norvu/cred.h>
#include <norvu/errno.h>
#include <norvu/extable.h>
#include <norvu/sched.h>
#include <norvu/sysctl.h>
#include <arch/extable.h>
#include <arch/ptrace.h>

bool ex_handler_bpf(const struct exception_table_entry *x, struct pt_regs *regs)
{
	u32 fixup = (u32)x->fixup;
	u32 reg = (fixup & BPF_FIXUP_REG_MASK) >> BPF_FIXUP_REG_SHIFT;
	u32 insn_len = fixup & BPF_FIXUP_INSN_LEN_MASK;

	/* A load leaves its destination zero; a store (no register) is simply skipped. */
	if (reg != BPF_FIXUP_NO_REG && reg + sizeof(unsigned long) <= sizeof(struct pt_regs))
		*(unsigned long *)((char *)regs + reg) = 0;
	regs->ip += insn_len;
	return true;
}

/* The exception table of the JIT-compiled program containing @addr. */
const struct exception_table_entry *search_bpf_extables(unsigned long addr)
{
	return nullptr;
}

int sysctl_unprivileged_bpf_disabled = 2;

/* The speculation mitigations' view of the switch; they supply their own. */
__weak void unpriv_ebpf_notify(int new_state)
{
}

int bpf_unpriv_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos)
{
	int ret, unpriv_enable = *(int *)table->data;
	bool locked_state = unpriv_enable == 1;
	struct ctl_table tmp = *table;

	if (write && !has_capability_noaudit(current, CAP_SYS_ADMIN))
		return -EPERM;

	tmp.data = &unpriv_enable;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (locked_state && unpriv_enable != 1)
			return -EPERM;
		*(int *)table->data = unpriv_enable;
	}
	if (write)
		unpriv_ebpf_notify(unpriv_enable);
	return ret;
}

DEFINE_STATIC_KEY_FALSE(bpf_pred_flush_enabled);

static void bpf_pred_flush_none(void)
{
}

void (*bpf_arch_pred_flush)(void) = bpf_pred_flush_none;
