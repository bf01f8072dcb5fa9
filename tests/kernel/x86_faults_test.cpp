/*
 * Faults, caught and provoked.
 *
 * The exception-table fix-ups are exercised on real faults: each kind of entry the kernel uses
 * guards an instruction that faults (a load from an unmapped or non-canonical address, a missing
 * MSR, a bad segment selector or FPU state, a load running off the end of a mapping), and the
 * case checks the registers the fix-up left.  The BPF and FRED-return entries, which need a JIT
 * or a FRED frame, are applied to synthetic frames.
 *
 * A fatal fault ends the kernel, so each provoked fault runs in a boot of its own: the boot
 * option "ktest.fault=<name>" (with "ktest.filter=x86_faults") makes the last case provoke it,
 * and the boot scenario checks the report on the console and QEMU's exit status.
 */
#include <norvu/ktest.h>
#include <norvu/bpf.h>
#include <norvu/errno.h>
#include <norvu/extable.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <arch/bug.h>
#include <arch/cmdline.h>
#include <arch/extable.h>
#include <arch/fixmap.h>
#include <arch/insn.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/page_types.h>
#include <arch/pgtable.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/traps.h>
#include <arch/fpu/api.h>

void startup_64_load_idt(const void *handler);

/* Addresses the compiler cannot see through. */
static volatile unsigned long non_canonical = 0xdead000000000000UL;
static volatile unsigned long null_field = 0x10;
static volatile unsigned long unmapped = VMALLOC_START + (1UL << 30);
static volatile unsigned long low_page = 4096;
static volatile int recursion_limit = 1 << 30;
/*
 * MSRs to fault on.  The x2APIC ID register does not exist while the local APIC is in xAPIC
 * mode (some emulators read unknown MSRs as 0 instead of faulting).  The supervisor protection
 * keys register refuses reserved bits (or does not exist): a write of bit 32 always faults.
 */
static volatile unsigned int missing_msr = 0x802;
#define MSR_IA32_APICBASE_X2APIC	(1ULL << 10)
#define MSR_IA32_PKRS			0x6e1
#define PKRS_BAD_HIGH			1	/* bit 32 */

/* The first address above the boot stack: the page there is not mapped. */
#define STACK_TOP	INIT_STACK_VADDR_END

/* ---- Loads with an entry of each register-setting type ---- */

struct gprs {
	unsigned long ax, bx, cx, dx;
};

/* A load of (%rsi) into %rbx guarded by an entry with data word @data. */
#define DEFINE_LOAD_SITE(fn, data)						\
	static noinline void fn(unsigned long addr, struct gprs *r)		\
	{									\
		unsigned long ax = r->ax, bx = r->bx, cx = r->cx, dx = r->dx;	\
										\
		__asm__ __volatile__("1: movq (%[addr]), %%rbx\n"		\
				     "2:\n"					\
				     _ASM_EXTABLE_TYPE_DATA(1b, 2b, data)	\
				     : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx)	\
				     : [addr] "S"(addr) : "memory");		\
		*r = { ax, bx, cx, dx };					\
	}

DEFINE_LOAD_SITE(load_default, EX_DATA(EX_TYPE_DEFAULT, 0, EX_FLAG_CLEAR_AX_DX, 0))
DEFINE_LOAD_SITE(load_default_mce, EX_DATA(EX_TYPE_DEFAULT_MCE_SAFE, 0, EX_FLAG_CLEAR_DX, 0))
DEFINE_LOAD_SITE(load_fault, EX_TYPE_FAULT)
DEFINE_LOAD_SITE(load_fault_mce, EX_TYPE_FAULT_MCE_SAFE)
DEFINE_LOAD_SITE(load_uaccess, EX_TYPE_UACCESS)
DEFINE_LOAD_SITE(load_efault_cx, EX_TYPE_EFAULT_REG | EX_DATA_REG(EX_REG_CX))
DEFINE_LOAD_SITE(load_zero_bx, EX_TYPE_ZERO_REG | EX_DATA_REG(EX_REG_BX))
DEFINE_LOAD_SITE(load_one_dx, EX_TYPE_ONE_REG | EX_DATA_REG(EX_REG_DX))
DEFINE_LOAD_SITE(load_imm_max, EX_DATA(EX_TYPE_IMM_REG, EX_REG_AX, 0, 0x7fff))
DEFINE_LOAD_SITE(load_sgx, EX_TYPE_SGX)
DEFINE_LOAD_SITE(load_ucopy4, EX_TYPE_UCOPY_LEN4 | EX_DATA_REG(EX_REG_DX))
DEFINE_LOAD_SITE(load_rdmsr_safe, EX_TYPE_RDMSR_SAFE | EX_DATA_REG(EX_REG_CX))
DEFINE_LOAD_SITE(load_wrmsr_safe, EX_TYPE_WRMSR_SAFE | EX_DATA_REG(EX_REG_BX))
DEFINE_LOAD_SITE(load_rdmsr, EX_TYPE_RDMSR)

KTEST(x86_faults, fixups_of_faulting_loads)
{
	const unsigned long A = 0xa0, B = 0xb0, C = 0xc0, D = 0xd0;
	const unsigned long EFAULT_ = (unsigned long)-EFAULT, EIO_ = (unsigned long)-EIO;
	struct load_case {
		const char *name;
		void (*load)(unsigned long addr, struct gprs *r);
		unsigned long addr;
		struct gprs expect;
	} cases[] = {
		{ "default", load_default, null_field, { 0, B, C, 0 } },
		{ "default-mce", load_default_mce, null_field, { A, B, C, 0 } },
		{ "fault #PF", load_fault, null_field, { X86_TRAP_PF, B, C, D } },
		{ "fault #GP", load_fault, non_canonical, { X86_TRAP_GP, B, C, D } },
		{ "fault-mce", load_fault_mce, unmapped, { X86_TRAP_PF, B, C, D } },
		{ "uaccess", load_uaccess, low_page, { A, B, C, D } },
		{ "efault", load_efault_cx, null_field, { A, B, EFAULT_, D } },
		{ "zero", load_zero_bx, non_canonical, { A, 0, C, D } },
		{ "one", load_one_dx, null_field, { A, B, C, 1 } },
		{ "imm max", load_imm_max, null_field, { 0x7fff, B, C, D } },
		{ "sgx", load_sgx, null_field, { 0x40000000 | X86_TRAP_PF, B, C, D } },
		{ "ucopy len4", load_ucopy4, null_field, { A, B, 4 * C + D, D } },
		{ "rdmsr-safe", load_rdmsr_safe, null_field, { 0, B, EIO_, 0 } },
		{ "wrmsr-safe", load_wrmsr_safe, null_field, { A, EIO_, C, D } },
		{ "rdmsr", load_rdmsr, null_field, { 0, B, C, 0 } },
	};

	for (const struct load_case &c : cases) {
		struct gprs r = { A, B, C, D };

		c.load(c.addr, &r);
		KEXPECT_EQ(r.ax, c.expect.ax);
		KEXPECT_EQ(r.bx, c.expect.bx);
		KEXPECT_EQ(r.cx, c.expect.cx);
		KEXPECT_EQ(r.dx, c.expect.dx);
		if (r.ax != c.expect.ax || r.bx != c.expect.bx || r.cx != c.expect.cx ||
		    r.dx != c.expect.dx)
			pr_info("ktest: fix-up case %s\n", c.name);
	}

	/* A mapped address does not fault: the load happens. */
	unsigned long word = 0x123456789abcdef0UL;
	struct gprs r = { A, B, C, D };
	load_efault_cx((unsigned long)&word, &r);
	KEXPECT_EQ(r.bx, word);
	KEXPECT_EQ(r.cx, C);
}

/* A user access: any trap resumes at the fix-up; a #GP far above user space also warns (once). */
KTEST(x86_faults, uaccess_handler)
{
	struct exception_table_entry e = {};
	struct pt_regs regs = {};
	const unsigned long traps[][2] = {
		{ X86_TRAP_PF, 0x1000 }, { X86_TRAP_GP, 0 }, { X86_TRAP_GP, non_canonical },
		{ X86_TRAP_GP, non_canonical },
	};

	for (const auto &t : traps) {
		regs.ip = 0x1000;
		regs.ax = 0xa0;
		e.fixup = 0x40;	/* relative to the field */
		e.data = EX_TYPE_UACCESS;
		KEXPECT_TRUE(ex_handler_uaccess(&e, &regs, (int)t[0], t[1]));
		KEXPECT_EQ(regs.ip, (unsigned long)&e.fixup + 0x40);
		KEXPECT_EQ(regs.ax, 0xa0UL);
	}
}

/* The pop-register type drops a word the instruction's sequence had pushed. */
KTEST(x86_faults, pop_register_fixup)
{
	unsigned long sp_before, sp_after, bx = 0xb0;

	__asm__ __volatile__("movq %%rsp, %[before]\n"
			     "pushq $0x5a\n"
			     "1: movq (%[addr]), %%rbx\n"
			     "addq $8, %%rsp\n"
			     "2: movq %%rsp, %[after]\n"
			     _ASM_EXTABLE_TYPE_DATA(1b, 2b, EX_TYPE_POP_ZERO | EX_DATA_REG(EX_REG_BX))
			     : [before] "=&r"(sp_before), [after] "=&r"(sp_after), "+b"(bx)
			     : [addr] "S"(null_field) : "memory");
	KEXPECT_EQ(sp_after, sp_before);
	KEXPECT_EQ(bx, 0UL);
}

/* A faulting string copy: the length type turns the remaining units into bytes. */
KTEST(x86_faults, user_copy_length_fixup)
{
	unsigned long buf[4] = {};
	unsigned long cx = 4, dx = 3, si = null_field, di = (unsigned long)buf;

	__asm__ __volatile__("1: rep movsq\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_DATA(1b, 2b, EX_TYPE_UCOPY_LEN8 | EX_DATA_REG(EX_REG_DX))
			     : "+c"(cx), "+S"(si), "+D"(di) : "d"(dx) : "memory");
	KEXPECT_EQ(cx, 8 * 4 + 3UL);
	KEXPECT_EQ(buf[0], 0UL);
}

/* The user-memory accessors fail cleanly on addresses nothing maps. */
KTEST(x86_faults, user_copy_faults)
{
	char buf[32];
	void __user *nowhere = (void __user *)low_page;

	memset(buf, 0x5a, sizeof(buf));
	KEXPECT_EQ(copy_from_user(buf, nowhere, sizeof(buf)), sizeof(buf));
	KEXPECT_EQ(copy_to_user(nowhere, buf, sizeof(buf)), sizeof(buf));
	KEXPECT_EQ(clear_user(nowhere, 7), 7UL);
	KEXPECT_EQ(strncpy_from_user(buf, (const char __user *)nowhere, sizeof(buf)),
		   (long)-EFAULT);
	KEXPECT_EQ(copy_to_user_nofault(nowhere, buf, 1), (long)-EFAULT);
	/* Kernel addresses are refused before any access. */
	KEXPECT_EQ(copy_from_user(buf, (const void __user *)empty_zero_page, 8), 8UL);
}

KTEST(x86_faults, kernel_nofault_copy)
{
	unsigned long word = 0x0123456789abcdefUL, out = 0;
	char bytes[11];

	KEXPECT_EQ(copy_from_kernel_nofault(&out, &word, sizeof(out)), 0L);
	KEXPECT_EQ(out, word);
	/* Odd sizes go through every load width. */
	KEXPECT_EQ(copy_from_kernel_nofault(bytes, "hello world", 11), 0L);
	KEXPECT_EQ(memcmp(bytes, "hello world", 11), 0);
	KEXPECT_EQ(copy_from_kernel_nofault(&out, (void *)unmapped, sizeof(out)), (long)-EFAULT);
	KEXPECT_EQ(copy_from_kernel_nofault(&out, (void *)STACK_TOP, 1), (long)-EFAULT);
	KEXPECT_EQ(copy_from_kernel_nofault(&out, (void *)null_field, 8), (long)-EFAULT);
	KEXPECT_EQ(copy_from_kernel_nofault(&out, (void *)non_canonical, 8), (long)-EFAULT);
	KEXPECT_EQ(copy_from_kernel_nofault(&out, (void *)0xffffffffff600000UL, 8),
		   (long)-EFAULT);
}

/* ---- MSRs ---- */

KTEST(x86_faults, missing_msr)
{
	u64 val = 1;
	u32 lo = 1, hi = 1;
	int err;

	KASSERT_EQ(rdmsrq_safe(MSR_IA32_APICBASE, &val), 0);
	KASSERT_EQ(val & MSR_IA32_APICBASE_X2APIC, 0ULL);

	/* Writes: -EIO from the safe forms; the unchecked one warns (once) and is skipped. */
	KEXPECT_EQ(wrmsrq_safe(MSR_IA32_PKRS, (u64)PKRS_BAD_HIGH << 32), -EIO);
	KEXPECT_EQ(wrmsr_safe(MSR_IA32_PKRS, 0x1234, PKRS_BAD_HIGH), -EIO);
	native_write_msr(MSR_IA32_PKRS, 0, PKRS_BAD_HIGH);

	/* Reads of a missing MSR read as 0, with -EIO where the read faults. */
	val = 1;
	err = rdmsrq_safe(missing_msr, &val);
	KEXPECT_TRUE(err == -EIO || err == 0);
	KEXPECT_EQ(val, 0ULL);
	err = rdmsr_safe(missing_msr, &lo, &hi);
	KEXPECT_TRUE(err == -EIO || err == 0);
	KEXPECT_EQ(lo, 0U);
	KEXPECT_EQ(hi, 0U);
	KEXPECT_EQ(native_read_msr(missing_msr), 0ULL);

	/* An MSR that exists still reads through the same paths. */
	KEXPECT_EQ(rdmsrq_safe(MSR_EFER, &val), 0);
	KEXPECT_NE(val & EFER_LME, 0ULL);
}

/* ---- Word-at-a-time loads ---- */

/* An 8-byte load from @addr whose tail may run into an unmapped page, read there as zeros. */
static noinline unsigned long load_zeropad(unsigned long addr)
{
	unsigned long ret;

	__asm__("1: mov (%[addr]), %[ret]\n"
		"2:\n"
		_ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_ZEROPAD)
		: [ret] "=r"(ret) : [addr] "r"(addr) : "memory");
	return ret;
}

/* The same with a displacement and an index register, to exercise the address decoding. */
static noinline unsigned long load_zeropad_sib(unsigned long base, unsigned long index)
{
	unsigned long ret;

	__asm__("1: mov -8(%[base], %[index], 2), %[ret]\n"
		"2:\n"
		_ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_ZEROPAD)
		: [ret] "=r"(ret) : [base] "r"(base), [index] "r"(index) : "memory");
	return ret;
}

KTEST(x86_faults, zeropad_load_across_unmapped_page)
{
	unsigned long last, out;

	/* Precondition: the last word of the stack is mapped, the page above is not. */
	KASSERT_EQ(copy_from_kernel_nofault(&last, (void *)(STACK_TOP - 8), 8), 0L);
	KASSERT_EQ(copy_from_kernel_nofault(&out, (void *)STACK_TOP, 1), (long)-EFAULT);

	for (unsigned long offset = 0; offset < 8; offset++) {
		unsigned long addr = STACK_TOP - 8 + offset;

		KEXPECT_EQ(load_zeropad(addr), last >> (8 * offset));
		KEXPECT_EQ(load_zeropad_sib(addr + 8 - 2 * 4, 4), last >> (8 * offset));
	}
}

/* ---- FPU and segment loads ---- */

KTEST(x86_faults, fpu_restore_fixup)
{
	const u32 odd_mxcsr = 0x7f80;
	/* A load from a non-canonical address faults whatever the CPU checks of the value. */
	const u32 *bad_mxcsr = (const u32 *)0xdead000000000000UL;
	unsigned long faulted = 1;
	u32 mxcsr = 0;

	kernel_fpu_begin();
	__asm__ __volatile__("ldmxcsr %0" : : "m"(odd_mxcsr));
	__asm__ __volatile__("1: ldmxcsr %[m]\n"
			     "xor %[f], %[f]\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FPU_RESTORE)
			     : [f] "+r"(faulted) : [m] "m"(*bad_mxcsr));
	/* The fix-up left the registers in their initial state. */
	__asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
	kernel_fpu_end();
	KEXPECT_EQ(faulted, 1UL);
	KEXPECT_EQ(mxcsr, 0x1f80U);
}

static u16 read_fs(void)
{
	u16 sel;

	__asm__ __volatile__("mov %%fs, %0" : "=r"(sel));
	return sel;
}

KTEST(x86_faults, segment_load_fixup)
{
	u16 bad = 0xfff8;	/* far beyond the GDT */

	__asm__ __volatile__("mov %0, %%fs" : : "r"((u16)__USER_DS));
	KEXPECT_EQ(read_fs(), (u16)__USER_DS);
	__asm__ __volatile__("1: mov %0, %%fs\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_CLEAR_FS)
			     : : "r"(bad));
	KEXPECT_EQ(read_fs(), (u16)0);
}

/* ---- BPF entries ---- */

/*
 * A JIT-compiled program's entry keeps the instruction length and the slot of the register to
 * clear in its fixup field (it lives in the program's own table, never sorted).
 */
KTEST(x86_faults, bpf_fixup_on_synthetic_frame)
{
	struct exception_table_entry e = {};
	struct pt_regs regs;
	const unsigned long F = 0x1111111111111111UL;

	/* A probing load into r9, 5 bytes long. */
	memset(&regs, 0x11, sizeof(regs));
	regs.ip = 0xffffffffa0001000UL;
	e.fixup = 5 | (PTREGS_R9 << BPF_FIXUP_REG_SHIFT);
	e.data = EX_TYPE_BPF;
	KEXPECT_TRUE(ex_handler_bpf(&e, &regs));
	KEXPECT_EQ(regs.r9, 0UL);
	KEXPECT_EQ(regs.r8, F);
	KEXPECT_EQ(regs.r10, F);
	KEXPECT_EQ(regs.ip, 0xffffffffa0001005UL);

	/* A store: no register to clear, only skipped. */
	memset(&regs, 0x11, sizeof(regs));
	regs.ip = 0xffffffffa0002000UL;
	e.fixup = 3 | (BPF_FIXUP_NO_REG << BPF_FIXUP_REG_SHIFT);
	KEXPECT_TRUE(ex_handler_bpf(&e, &regs));
	KEXPECT_EQ(regs.ip, 0xffffffffa0002003UL);
	for (unsigned int off = 0; off < sizeof(regs); off += sizeof(long)) {
		if (off != PTREGS_IP)
			KEXPECT_EQ(*(unsigned long *)((char *)&regs + off), F);
	}

	/* The destination may be any slot the JIT names, the first one included. */
	memset(&regs, 0x11, sizeof(regs));
	e.fixup = 7 | (PTREGS_R15 << BPF_FIXUP_REG_SHIFT);
	KEXPECT_TRUE(ex_handler_bpf(&e, &regs));
	KEXPECT_EQ(regs.r15, 0UL);
	KEXPECT_EQ(regs.r14, F);
}

/* Sites never executed: only their entries are used, on synthetic frames. */
#define SYNTHETIC_SITE(name, entry)						\
	__asm__(".pushsection .text\n"						\
		".globl " #name "\n" #name ": .skip 16, 0x90\n"			\
		".popsection\n"							\
		entry);								\
	extern "C" char name[]

SYNTHETIC_SITE(ex_site_eretu, _ASM_EXTABLE_TYPE_DATA(ex_site_eretu, ex_site_eretu + 4,
						     EX_TYPE_ERETU));
SYNTHETIC_SITE(ex_site_bad_type, _ASM_EXTABLE_TYPE_DATA(ex_site_bad_type, ex_site_bad_type + 1,
							4));

/* The FRED return to user mode faulted: the user frame is rewritten to take the fault. */
KTEST(x86_faults, eretu_fixup_on_synthetic_frame)
{
	struct {
		struct pt_regs regs;
		unsigned long event_data;
	} frame;
	unsigned long user[7];	/* error code, ip, csx, flags, sp, ssx, event data */
	const unsigned long NMI = 1UL << 18, SL = 3UL << 16, WFE = 1UL << 18;

	memset(&frame, 0, sizeof(frame));
	frame.regs.ip = (unsigned long)ex_site_eretu;
	frame.regs.sp = (unsigned long)user;
	frame.regs.cs = 0x10 | SL | (0xabUL << 32);
	frame.regs.ss = 0x18 | (0x0dUL << 32) | (3UL << 48);
	frame.event_data = 0xe7e7;
	user[0] = 0x1234;
	user[1] = 0x401000;
	user[2] = __USER_CS | SL | WFE;
	user[3] = 0x202;
	user[4] = 0x7ffff000;
	user[5] = __USER_DS | NMI;
	user[6] = 0;

	KASSERT_EQ(fixup_exception(&frame.regs, X86_TRAP_GP, 0x55, 0), 1);
	KEXPECT_EQ(frame.regs.ip, (unsigned long)ex_site_eretu + 4);
	KEXPECT_EQ(frame.regs.ss & NMI, NMI);
	KEXPECT_EQ(user[0], 0x55UL);
	KEXPECT_EQ(user[1], 0x401000UL);
	KEXPECT_EQ(user[2], __USER_CS | (0xabUL << 32));
	KEXPECT_EQ(user[3], 0x202UL);
	KEXPECT_EQ(user[4], 0x7ffff000UL);
	KEXPECT_EQ(user[5], __USER_DS | (0x0dUL << 32) | (3UL << 48));
	KEXPECT_EQ(user[6], 0xe7e7UL);
}

/* ---- The kernel's table ---- */

KTEST(x86_faults, kernel_table_sorted_and_searchable)
{
	const struct exception_table_entry *e;
	size_t n = __stop___ex_table - &__start___ex_table[0];

	KASSERT_GT(n, (size_t)20);
	/* Looking something up sorted it. */
	KEXPECT_TRUE(search_exception_tables(0) == nullptr);
	for (e = __start___ex_table; e + 1 < __stop___ex_table; e++)
		KEXPECT_LE(ex_insn_addr(e), ex_insn_addr(e + 1));
	/* Every entry is found at its own instruction, and nothing between instructions is. */
	for (e = __start___ex_table; e < __stop___ex_table; e++) {
		const struct exception_table_entry *found =
			search_exception_tables(ex_insn_addr(e));

		KEXPECT_TRUE(found != nullptr);
		if (found)
			KEXPECT_EQ(ex_insn_addr(found), ex_insn_addr(e));
	}
	KEXPECT_EQ(ex_get_fixup_type((unsigned long)ex_site_eretu + 1), EX_TYPE_NONE);
	KEXPECT_EQ(ex_get_fixup_type((unsigned long)ex_site_eretu), EX_TYPE_ERETU);
}

/* ---- The page-table walk of a fault report ---- */

/*
 * The top-level slot of USER_VADDR (the second one, which nothing else uses) pointed for a
 * moment at a physical address far beyond memory: the walk cannot read the table below.
 */
#define DUMP_VADDR	(1UL << PGDIR_SHIFT)
#define NO_MEMORY	(1UL << 45)

KTEST(x86_faults, page_table_dump_levels)
{
	unsigned long *pgd = (unsigned long *)__va(__read_cr3() & PTE_PFN_MASK);
	unsigned long *slot = &pgd[(DUMP_VADDR >> PGDIR_SHIFT) & 511];

	/* An empty top-level entry: the folded P4D level is printed too, then the walk stops. */
	ktest_capture_start();
	dump_pagetable(0x10);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("PGD 0 P4D 0 "));
	KEXPECT_FALSE(ktest_captured_has("PUD"));

	/* The kernel's own text: every level down to its leaf. */
	ktest_capture_start();
	dump_pagetable((unsigned long)dump_pagetable);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has(" P4D "));
	KEXPECT_TRUE(ktest_captured_has(" PUD "));
	KEXPECT_TRUE(ktest_captured_has(" PMD "));
	KEXPECT_FALSE(ktest_captured_has("BAD"));

	/* A table that cannot be read ends the walk with BAD instead of a fault. */
	KASSERT_EQ(*slot, 0UL);
	WRITE_ONCE(*slot, NO_MEMORY | _PAGE_PRESENT | _PAGE_RW);
	ktest_capture_start();
	dump_pagetable(DUMP_VADDR);
	ktest_capture_stop();
	WRITE_ONCE(*slot, 0UL);
	KEXPECT_TRUE(ktest_captured_has("BAD\n"));
	KEXPECT_FALSE(ktest_captured_has("PUD"));
}

/* ---- Provoked faults ---- */

static noinline void provoke_divide_error(void)
{
	unsigned int eax = 1, edx = 0;

	/* A division the compiler cannot turn into something else. */
	__asm__ __volatile__("divl %2" : "+a"(eax), "+d"(edx) : "r"(0u));
}

static noinline void provoke_bug(void)
{
	ARCH_BUG();
}

static noinline void provoke_warn(void)
{
	ARCH_WARN_TRAP(TAINT_WARN);
}

static noinline void provoke_general_protection(void)
{
	(void)*(volatile unsigned long *)non_canonical;
}

static noinline void provoke_null_dereference(void)
{
	(void)*(volatile unsigned long *)null_field;
}

static noinline void provoke_page_fault(void)
{
	/* The vmalloc area beyond the boot stack's mapping. */
	*(volatile unsigned long *)unmapped = 1;
}

static noinline void provoke_low_page_read(void)
{
	(void)*(volatile unsigned long *)low_page;
}

/* Recursion with a sizeable frame until the boot stack runs into its guard page. */
static noinline int recurse(int depth)
{
	volatile char frame[256];

	if (depth >= recursion_limit)
		return 0;
	frame[0] = (char)depth;
	return recurse(depth + 1) + frame[0];
}

static noinline void provoke_stack_overflow(void)
{
	recurse(0);
}

/* An invalid opcode that is no BUG site, taken on the boot IDT: the early handler stops. */
static noinline void provoke_early_invalid_opcode(void)
{
	startup_64_load_idt(nullptr);
	__asm__ __volatile__(".byte 0x0f, 0xff");	/* UD0 */
}

/* A page of "ret" instructions mapped no-execute, then called. */
static u8 nx_page[PAGE_SIZE] __aligned(PAGE_SIZE);
#define NX_VADDR	(VMALLOC_START + 256 * PAGE_SIZE)

static unsigned long *kernel_pte(unsigned long vaddr)
{
	unsigned long table = __read_cr3() & PTE_PFN_MASK;
	static const int shifts[] = { PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT };

	for (int shift : shifts) {
		unsigned long entry = ((unsigned long *)__va(table))[(vaddr >> shift) & 511];

		if (!(entry & _PAGE_PRESENT) || (entry & _PAGE_PSE))
			return nullptr;
		table = entry & PTE_PFN_MASK;
	}
	return &((unsigned long *)__va(table))[(vaddr >> PAGE_SHIFT) & 511];
}

static noinline void provoke_nx_execution(void)
{
	unsigned long *pte = kernel_pte(NX_VADDR);
	u64 efer;

	rdmsrq(MSR_EFER, efer);
	if (!pte || *pte || !(efer & EFER_NX)) {
		pr_info("ktest: no free no-execute slot\n");
		return;
	}
	memset(nx_page, 0xc3, sizeof(nx_page));
	*pte = __pa(nx_page) | _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_NX;
	__asm__ __volatile__("invlpg (%0)" : : "r"(NX_VADDR) : "memory");
	((void (*)(void))NX_VADDR)();
}

/*
 * A user mapping made by hand at USER_VADDR (the second top-level slot, which nothing else
 * uses): the top-level entry with @top_flags, intermediate tables, and a leaf for the page at
 * @page with @leaf_flags.
 */
#define USER_VADDR	(1UL << PGDIR_SHIFT)
static unsigned long user_pud[512] __aligned(PAGE_SIZE);
static unsigned long user_pmd[512] __aligned(PAGE_SIZE);
static unsigned long user_pte[512] __aligned(PAGE_SIZE);
static u8 user_page[PAGE_SIZE] __aligned(PAGE_SIZE);

static bool map_user_page(unsigned long top_flags, unsigned long leaf_flags)
{
	unsigned long *pgd = (unsigned long *)__va(__read_cr3() & PTE_PFN_MASK);
	const unsigned long table = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;
	unsigned long cr3 = __read_cr3();

	if (pgd[(USER_VADDR >> PGDIR_SHIFT) & 511]) {
		pr_info("ktest: user slot in use\n");
		return false;
	}
	memset(user_page, 0xc3, sizeof(user_page));	/* ret */
	user_pte[0] = __pa(user_page) | leaf_flags;
	user_pmd[0] = __pa(user_pte) | table;
	user_pud[0] = __pa(user_pmd) | table;
	pgd[(USER_VADDR >> PGDIR_SHIFT) & 511] = __pa(user_pud) | top_flags;
	__asm__ __volatile__("mov %0, %%cr3" : : "r"(cr3) : "memory");
	return true;
}

/* A reserved address bit set in a user page's entry: the page tables are corrupt. */
static noinline void provoke_reserved_bit(void)
{
	const unsigned long leaf = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;

	if (boot_cpu_data.x86_phys_bits >= 52)
		return;
	if (!map_user_page(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED,
			   leaf | (1UL << 51)))
		return;
	(void)*(volatile unsigned long *)USER_VADDR;
}

/* Kernel code calling into an executable user page while SMEP is on. */
static noinline void provoke_smep(void)
{
	const unsigned long flags = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;

	if (!boot_cpu_has(X86_FEATURE_SMEP) || !map_user_page(flags, flags))
		return;
	__asm__ __volatile__("mov %0, %%cr4" : : "r"(__read_cr4() | X86_CR4_SMEP) : "memory");
	((void (*)(void))USER_VADDR)();
}

/* A word-at-a-time load whose fault is not right after its aligned word is not fixed up. */
static noinline void provoke_zeropad_misplaced(void)
{
	(void)load_zeropad(STACK_TOP + 8);
}

/* A table entry of a type no fix-up has. */
static noinline void provoke_bad_entry_type(void)
{
	struct pt_regs regs = {};

	regs.ip = (unsigned long)ex_site_bad_type;
	fixup_exception(&regs, X86_TRAP_PF, 0, 0);
}

/* An MSR access guarded as a machine-check-time access. */
static noinline void provoke_msr_in_mce(void)
{
	__asm__ __volatile__("1: wrmsr\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_WRMSR_IN_MCE)
			     : : "c"(MSR_IA32_PKRS), "a"(0), "d"(PKRS_BAD_HIGH) : "memory");
}

/* Unchecked MSR accesses warn once each way; later ones are silent but still skipped. */
static noinline void provoke_unchecked_msr(void)
{
	for (int i = 0; i < 3; i++) {
		struct gprs r = { 0, 0, missing_msr, 0 };

		load_rdmsr(null_field, &r);
		native_write_msr(MSR_IA32_PKRS, 0x11223344, PKRS_BAD_HIGH);
	}
}

/*
 * The processor faulted while delivering an exception for user code (say, on the IDT): the
 * report shows the descriptor tables.  A frame of user mode with a supervisor error code.
 */
static noinline void provoke_fault_delivering_to_user(void)
{
	struct pt_regs regs = {};

	regs.cs = __USER_CS;
	regs.ss = __USER_DS;
	regs.ip = 0x401000;
	regs.sp = 0x7ffff000;
	page_fault_oops(&regs, 0, 0xfffffe0000000000UL);
}

/* A fixed-address slot past the last one: a broken caller, which stops the kernel. */
static noinline void provoke_fixmap_out_of_range(void)
{
	__native_set_fixmap(__end_of_fixed_addresses, native_make_pte(0));
}

struct provoked_fault {
	const char *name;
	void (*provoke)(void);
	bool survives;
};

static const struct provoked_fault faults[] = {
	{ "divide", provoke_divide_error, false },
	{ "bug", provoke_bug, false },
	{ "warn", provoke_warn, true },
	{ "gp", provoke_general_protection, false },
	{ "null", provoke_null_dereference, false },
	{ "pagefault", provoke_page_fault, false },
	{ "low-page", provoke_low_page_read, false },
	{ "stack", provoke_stack_overflow, false },
	{ "early-ud", provoke_early_invalid_opcode, false },
	{ "nx", provoke_nx_execution, false },
	{ "zeropad-misplaced", provoke_zeropad_misplaced, false },
	{ "bad-entry-type", provoke_bad_entry_type, false },
	{ "msr-in-mce", provoke_msr_in_mce, false },
	{ "msr-unchecked", provoke_unchecked_msr, true },
	{ "reserved-bit", provoke_reserved_bit, false },
	{ "smep", provoke_smep, false },
	{ "fixmap-out-of-range", provoke_fixmap_out_of_range, false },
	{ "user-delivery", provoke_fault_delivering_to_user, false },
};

static const struct provoked_fault *find_fault(const char *name)
{
	for (const struct provoked_fault &f : faults) {
		if (!strcmp(f.name, name))
			return &f;
	}
	return nullptr;
}

KTEST(x86_faults, provoke_on_request)
{
	char name[32];

	KEXPECT_TRUE(find_fault("no-such-fault") == nullptr);
	KEXPECT_TRUE(find_fault("warn") != nullptr);
	if (cmdline_find_option(boot_command_line, "ktest.fault", name, sizeof(name)) <= 0)
		return;

	const struct provoked_fault *f = find_fault(name);
	KASSERT_TRUE(f != nullptr);
	pr_info("ktest: provoking %s\n", f->name);
	f->provoke();
	/* Only the survivable ones come back here. */
	KEXPECT_TRUE(f->survives);
	pr_info("ktest: survived %s\n", f->name);
}
