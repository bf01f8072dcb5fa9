/*
 * BPF services used outside BPF: the fix-up of a faulting JIT-compiled access, and the
 * "unprivileged_bpf_disabled" switch with its lock and its notification.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <norvu/bpf.h>
#include <norvu/errno.h>
#include <norvu/sysctl.h>
#include <arch/extable.h>
#include <arch/ptrace.h>

namespace {

TEST(ExtableBpf, ClearsTheNamedSlotAndSkipsTheInstruction)
{
	struct bpf_case {
		unsigned int len, slot;
	} cases[] = {
		{ 3, PTREGS_AX }, { 4, PTREGS_R15 }, { 7, PTREGS_R9 }, { 15, PTREGS_DI },
		{ 1, BPF_FIXUP_NO_REG }, { 255, PTREGS_BX },
	};

	for (const bpf_case &c : cases) {
		struct exception_table_entry e = {};
		struct pt_regs regs, expect;

		memset(&regs, 0x5a, sizeof(regs));
		regs.ip = 0x1000;
		expect = regs;
		if (c.slot != BPF_FIXUP_NO_REG)
			*(unsigned long *)((char *)&expect + c.slot) = 0;
		expect.ip = 0x1000 + c.len;
		e.fixup = (int)(c.len | c.slot << BPF_FIXUP_REG_SHIFT);
		e.data = EX_TYPE_BPF;
		EXPECT_TRUE(ex_handler_bpf(&e, &regs));
		EXPECT_EQ(memcmp(&regs, &expect, sizeof(regs)), 0) << c.len << " " << c.slot;
	}
}

int notified_state = -1, notifications;

} /* namespace */

/* The speculation mitigations' hook, observed. */
void unpriv_ebpf_notify(int new_state)
{
	notified_state = new_state;
	notifications++;
}

namespace {

int write_unpriv(const char *text)
{
	static const struct ctl_table table = {
		"unprivileged_bpf_disabled", &sysctl_unprivileged_bpf_disabled, sizeof(int), 0644,
		bpf_unpriv_handler, SYSCTL_ZERO, SYSCTL_TWO,
	};
	std::string copy = text;
	size_t len = copy.size();
	loff_t pos = 0;

	return table.proc_handler(&table, 1, copy.data(), &len, &pos);
}

TEST(BpfUnprivileged, SwitchAndItsLock)
{
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 2);	/* the initial value */

	notifications = 0;
	EXPECT_EQ(write_unpriv("0"), 0);
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 0);
	EXPECT_EQ(notified_state, 0);
	EXPECT_EQ(write_unpriv("3"), -EINVAL);		/* out of range: notified anyway */
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 0);
	EXPECT_EQ(notifications, 2);
	EXPECT_EQ(write_unpriv("1"), 0);
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 1);
	EXPECT_EQ(notified_state, 1);
	/* 1 locks the switch: leaving it is refused, without a notification. */
	EXPECT_EQ(write_unpriv("0"), -EPERM);
	EXPECT_EQ(write_unpriv("2"), -EPERM);
	EXPECT_EQ(sysctl_unprivileged_bpf_disabled, 1);
	EXPECT_EQ(notifications, 3);
	EXPECT_EQ(write_unpriv("1"), 0);
	EXPECT_EQ(notifications, 4);
}

} /* namespace */
