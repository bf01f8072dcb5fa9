/* Register names and numbers of the saved register frame. */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/string.h>
#include <arch/ptrace.h>

struct pt_regs_offset {
	const char *name;
	int offset;
};

#define REG_OFFSET_NAME(r)	{ #r, __builtin_offsetof(struct pt_regs, r) }

static const struct pt_regs_offset regoffset_table[] = {
	REG_OFFSET_NAME(r15),
	REG_OFFSET_NAME(r14),
	REG_OFFSET_NAME(r13),
	REG_OFFSET_NAME(r12),
	REG_OFFSET_NAME(r11),
	REG_OFFSET_NAME(r10),
	REG_OFFSET_NAME(r9),
	REG_OFFSET_NAME(r8),
	REG_OFFSET_NAME(bx),
	REG_OFFSET_NAME(cx),
	REG_OFFSET_NAME(dx),
	REG_OFFSET_NAME(si),
	REG_OFFSET_NAME(di),
	REG_OFFSET_NAME(bp),
	REG_OFFSET_NAME(ax),
	REG_OFFSET_NAME(orig_ax),
	REG_OFFSET_NAME(ip),
	REG_OFFSET_NAME(cs),
	REG_OFFSET_NAME(flags),
	REG_OFFSET_NAME(sp),
	REG_OFFSET_NAME(ss),
};

int regs_query_register_offset(const char *name)
{
	for (const struct pt_regs_offset &r : regoffset_table) {
		if (!strcmp(name, r.name))
			return r.offset;
	}
	return -EINVAL;
}

/* The instruction-encoding register numbers, in order. */
static const int pt_regs_encoding_offsets[] = {
	__builtin_offsetof(struct pt_regs, ax),
	__builtin_offsetof(struct pt_regs, cx),
	__builtin_offsetof(struct pt_regs, dx),
	__builtin_offsetof(struct pt_regs, bx),
	__builtin_offsetof(struct pt_regs, sp),
	__builtin_offsetof(struct pt_regs, bp),
	__builtin_offsetof(struct pt_regs, si),
	__builtin_offsetof(struct pt_regs, di),
	__builtin_offsetof(struct pt_regs, r8),
	__builtin_offsetof(struct pt_regs, r9),
	__builtin_offsetof(struct pt_regs, r10),
	__builtin_offsetof(struct pt_regs, r11),
	__builtin_offsetof(struct pt_regs, r12),
	__builtin_offsetof(struct pt_regs, r13),
	__builtin_offsetof(struct pt_regs, r14),
	__builtin_offsetof(struct pt_regs, r15),
};

int pt_regs_offset(struct pt_regs *regs, int regno)
{
	if (regno < 0 || regno >= (int)ARRAY_SIZE(pt_regs_encoding_offsets))
		return -EDOM;
	return pt_regs_encoding_offsets[regno];
}
