/*
 * The page-fault handler on the machine.
 *
 * Pure steps first, as tables: where an address belongs, which error codes give which fault
 * flags, which mappings refuse which accesses, and when a kernel fault is a stale TLB entry.
 * Then real faults whose instructions carry exception-table entries, so that the handler's way
 * to the fix-up is exercised and the test survives: a kernel read of a user address, of a
 * hole in vmalloc space, and a write to a read-only page.  Last, the legs of the handler are
 * called with made-up register frames: kernel frames must end at their fix-up, user frames
 * in a SIGSEGV for the task and the segfault line.  Faults that can only oops (execution of
 * a no-execute page, kernel execution of user memory) are the boot scenarios of x86_faults.
 */
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/irqflags.h>
#include <norvu/ktest.h>
#include <norvu/mm.h>
#include <norvu/ratelimit.h>
#include <norvu/sched.h>
#include <norvu/sched/signal.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <norvu/vmalloc.h>
#include <arch/cpufeature.h>
#include <arch/cmdline.h>
#include <arch/extable.h>
#include <arch/io.h>
#include <arch/processor-flags.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/tlbflush.h>
#include <arch/trap_pf.h>
#include <arch/traps.h>
#include <arch/vsyscall.h>

#define MAGIC	0x5a5a5a5a5a5a5a5aUL

KTEST(fault, kernel_space_table)
{
	static const struct {
		unsigned long address;
		bool kernel;
	} cases[] = {
		{ 0, false },
		{ 0x1000, false },
		{ TASK_SIZE_MAX - 1, false },
		{ TASK_SIZE_MAX, true },		/* the guard page below the hole */
		{ 0x0000800000000000UL, true },
		{ 0xffff888000000000UL, true },
		{ VSYSCALL_ADDR, false },		/* emulated like user code */
		{ VSYSCALL_ADDR + 0xfff, false },
		{ VSYSCALL_ADDR + 0x1000, true },
		{ VSYSCALL_ADDR - 1, true },
	};

	for (const auto &c : cases) {
		if (!KEXPECT_EQ(fault_in_kernel_space(c.address), c.kernel))
			pr_info("address %lx\n", c.address);
	}
}

KTEST(fault, error_code_to_fault_flags)
{
	static const struct {
		unsigned long error_code;
		bool user;
		unsigned int flags;
	} cases[] = {
		{ 0, false, 0x214 },
		{ X86_PF_PROT, false, 0x214 },
		{ X86_PF_WRITE, false, 0x214 | FAULT_FLAG_WRITE },
		{ X86_PF_USER, true, 0x214 | FAULT_FLAG_USER },
		/* User mode is decided by the saved CS, not by the USER bit. */
		{ X86_PF_USER, false, 0x214 },
		{ 0, true, 0x214 | FAULT_FLAG_USER },
		{ X86_PF_USER | X86_PF_WRITE | X86_PF_PROT, true, 0x255 },
		{ X86_PF_USER | X86_PF_INSTR, true, 0x214 | 0x40 | 0x100 },
		/* Shadow-stack accesses are writes. */
		{ X86_PF_USER | X86_PF_SHSTK, true, 0x214 | FAULT_FLAG_USER | FAULT_FLAG_WRITE },
		{ X86_PF_PK | X86_PF_RSVD, false, 0x214 },
	};

	for (const auto &c : cases) {
		if (!KEXPECT_EQ(fault_flags_of(c.error_code, c.user), c.flags))
			pr_info("error code %lx user %d\n", c.error_code, c.user);
	}
	KEXPECT_EQ((unsigned int)FAULT_FLAG_VMA_LOCK, 0x1000U);
	KEXPECT_EQ((unsigned int)VM_FAULT_ERROR, 0x873U);
}

KTEST(fault, access_error_table)
{
	const unsigned long R = VM_READ, W = VM_WRITE, X = VM_EXEC;
	const unsigned long U = X86_PF_USER, P = X86_PF_PROT;
	static const struct {
		unsigned long vm_flags;
		unsigned long error_code;
		bool refused;
	} cases[] = {
		/* Reads of a page not present: any access right will do. */
		{ R, U, false },
		{ W, U, false },
		{ X, U, false },
		{ VM_NONE, U, true },
		/* A read that faulted on a present page can only be a protection fault. */
		{ R | W | X, U | P, true },
		/* Writes need VM_WRITE, present page or not. */
		{ R, U | X86_PF_WRITE, true },
		{ R | W, U | X86_PF_WRITE, false },
		{ R | W, U | X86_PF_WRITE | P, false },
		{ W, X86_PF_WRITE, false },
		/* Instruction fetches are reads as far as the VMA goes. */
		{ X, U | X86_PF_INSTR, false },
		{ VM_NONE, U | X86_PF_INSTR, true },
		/* Protection keys and SGX refusals are final. */
		{ R | W | X, U | X86_PF_PK, true },
		{ R | W | X, U | X86_PF_SGX, true },
		/* No shadow-stack mappings exist: every shadow-stack access is refused. */
		{ R | W, U | X86_PF_SHSTK | X86_PF_WRITE, true },
		{ R | W | VM_GROWSDOWN, U | X86_PF_WRITE, false },
	};
	/* A mapping of some other address space: the protection-key registers do not apply. */
	struct mm_struct other = {};
	struct vm_area_struct vma = {};

	vma.vm_start = 0x400000;
	vma.vm_end = 0x500000;
	vma.vm_mm = &other;
	for (const auto &c : cases) {
		vma.vm_flags = c.vm_flags;
		if (!KEXPECT_EQ(access_error(c.error_code, &vma), c.refused))
			pr_info("vm_flags %lx error code %lx\n", c.vm_flags, c.error_code);
	}
}

KTEST(fault, spurious_check_table)
{
	const u64 P = _PAGE_PRESENT, RW = _PAGE_RW, NX = _PAGE_NX, D = _PAGE_DIRTY;
	static const struct {
		unsigned long error_code;
		u64 entry;
		int spurious;
	} cases[] = {
		{ X86_PF_WRITE | X86_PF_PROT, P | RW, 1 },
		{ X86_PF_WRITE | X86_PF_PROT, P, 0 },
		{ X86_PF_WRITE | X86_PF_PROT, P | RW | NX, 1 },
		{ X86_PF_INSTR | X86_PF_PROT, P, 1 },
		{ X86_PF_INSTR | X86_PF_PROT, P | NX, 0 },
		{ X86_PF_INSTR | X86_PF_PROT, P | RW | NX, 0 },
		/* A read permits itself. */
		{ X86_PF_PROT, P | NX, 1 },
	};

	for (const auto &c : cases) {
		if (!KEXPECT_EQ(spurious_kernel_fault_check(c.error_code, c.entry), c.spurious))
			pr_info("error code %lx entry %llx\n", c.error_code, c.entry);
	}
	/* A read-only, dirty entry is a shadow-stack entry only where shadow stacks exist. */
	KEXPECT_EQ(spurious_kernel_fault_check(X86_PF_WRITE | X86_PF_PROT, P | D),
		   boot_cpu_has(X86_FEATURE_USER_SHSTK) ? 1 : 0);
}

KTEST(fault, sanitized_error_code)
{
	KEXPECT_EQ(sanitize_error_code(0x1000, X86_PF_USER), (unsigned long)X86_PF_USER);
	KEXPECT_EQ(sanitize_error_code(TASK_SIZE_MAX, X86_PF_USER),
		   (unsigned long)(X86_PF_USER | X86_PF_PROT));
	KEXPECT_EQ(sanitize_error_code(0xffff888000000000UL, X86_PF_USER | X86_PF_WRITE),
		   (unsigned long)(X86_PF_USER | X86_PF_WRITE | X86_PF_PROT));
}

/* ---- Real faults with fix-ups ---- */

/* A load and a store that may fault: true when they did (the fix-up skipped them). */
static noinline bool faulting_load(unsigned long addr, unsigned long *val)
{
	unsigned long v = MAGIC;

	__asm__ __volatile__("1: movq (%[addr]), %[v]\n"
			     "2:\n"
			     _ASM_EXTABLE(1b, 2b)
			     : [v] "+r"(v) : [addr] "r"(addr) : "memory");
	*val = v;
	return v == MAGIC;
}

static noinline bool faulting_store(unsigned long addr, unsigned long val)
{
	unsigned long done = 0;

	__asm__ __volatile__("1: movq %[val], (%[addr])\n"
			     "   movq $1, %[done]\n"
			     "2:\n"
			     _ASM_EXTABLE(1b, 2b)
			     : [done] "+r"(done) : [addr] "r"(addr), [val] "r"(val) : "memory");
	return !done;
}

/* The PTE mapping the vmalloc address @addr in the reference table. */
static pte_t *kernel_pte(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_offset(p4d, addr);
	pmd_t *pmd = pmd_offset(pud, addr);

	if (!pud_present(*pud) || pud_leaf(*pud) || !pmd_present(*pmd) || pmd_leaf(*pmd))
		return NULL;
	return pte_offset_kernel(pmd, addr);
}

KTEST(fault, kernel_read_of_user_address)
{
	unsigned long val;
	bool faulted;

	/* A kernel thread has no address space: no lock, straight to the fix-up. */
	KEXPECT_TRUE(current->mm == NULL);
	__uaccess_begin();
	faulted = faulting_load(0x1000, &val);
	__uaccess_end();
	KEXPECT_TRUE(faulted);

	/* With page faults disabled the same, whatever the address space. */
	pagefault_disable();
	__uaccess_begin();
	faulted = faulting_load(0x7fff0000UL, &val);
	__uaccess_end();
	pagefault_enable();
	KEXPECT_TRUE(faulted);
}

KTEST(fault, kernel_read_of_vmalloc_hole)
{
	unsigned long val;

	/* Far into the vmalloc space, where nothing is mapped. */
	KEXPECT_TRUE(faulting_load(VMALLOC_START + (3UL << 30) + 0x123000, &val));
	KEXPECT_EQ(val, MAGIC);
}

KTEST(fault, write_to_read_only_pte)
{
	unsigned long *page = (unsigned long *)vmalloc(PAGE_SIZE);
	unsigned long addr = (unsigned long)page;
	unsigned long val;
	pte_t *ptep, old;

	KASSERT_TRUE(page != NULL);
	page[0] = 1;
	ptep = kernel_pte(addr);
	KASSERT_TRUE(ptep != NULL);
	old = *ptep;
	KASSERT_TRUE(pte_write(old));

	/* Read-only: the write faults (present, write), is not spurious, and is fixed up. */
	set_pte(ptep, pte_wrprotect(old));
	flush_tlb_one_kernel(addr);
	KEXPECT_TRUE(faulting_store(addr, 2));
	KEXPECT_EQ(page[0], 1UL);
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_WRITE | X86_PF_PROT, addr), 0);

	/*
	 * Writable again without a flush: a write that meets the stale read-only entry in the TLB
	 * is a spurious fault, retried, and lands.
	 */
	KEXPECT_FALSE(faulting_load(addr, &val));
	set_pte(ptep, old);
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_WRITE | X86_PF_PROT, addr), 1);
	KEXPECT_FALSE(faulting_store(addr, 3));
	KEXPECT_EQ(page[0], 3UL);

	/* Instruction fetches from vmalloc data (no-execute) are never spurious. */
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_INSTR | X86_PF_PROT, addr), 0);
	/* Only write and fetch protection faults are looked at. */
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_WRITE, addr), 0);
	vfree(page);
}

KTEST(fault, spurious_on_large_direct_map_pages)
{
	struct page *page = alloc_page(GFP_KERNEL);
	unsigned long addr;
	unsigned int level;

	KASSERT_TRUE(page != NULL);
	addr = (unsigned long)page_address(page);
	KASSERT_TRUE(lookup_address(addr, &level) != NULL);
	/* Whatever the level of the leaf: writable data, never executable. */
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_WRITE | X86_PF_PROT, addr), 1);
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_INSTR | X86_PF_PROT, addr), 0);
	/* Not-present and user error codes are never looked at. */
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_WRITE, addr), 0);
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_WRITE | X86_PF_PROT | X86_PF_USER, addr), 0);
	/* The kernel text is executable and read-only. */
	addr = (unsigned long)fault_in_kernel_space;
	KEXPECT_EQ(spurious_kernel_fault(X86_PF_INSTR | X86_PF_PROT, addr), 1);
	__free_page(page);
}

/* ---- The handler's legs on made-up frames ---- */

extern "C" char fault_test_insn[], fault_test_fixup[];
__asm__(".pushsection .text\n"
	".globl fault_test_insn\n"
	"fault_test_insn:\n"
	"	movq (%rsi), %rax\n"
	".globl fault_test_fixup\n"
	"fault_test_fixup:\n"
	"	ret\n"
	_ASM_EXTABLE(fault_test_insn, fault_test_fixup)
	".popsection\n");

static struct pt_regs kernel_frame(void)
{
	struct pt_regs regs = {};

	regs.ip = (unsigned long)fault_test_insn;
	regs.cs = __KERNEL_CS;
	regs.flags = X86_EFLAGS_IF | X86_EFLAGS_AC | X86_EFLAGS_FIXED;
	regs.sp = (unsigned long)__builtin_frame_address(0);
	regs.ss = __KERNEL_DS;
	return regs;
}

KTEST(fault, kernel_frames_end_at_their_fixup)
{
	unsigned long *page = (unsigned long *)vmalloc(PAGE_SIZE);
	struct pt_regs regs;

	KASSERT_TRUE(page != NULL);

	/* User address, no address space: the fix-up. */
	regs = kernel_frame();
	do_user_addr_fault(&regs, 0, 0x1000);
	KEXPECT_EQ(regs.ip, (unsigned long)fault_test_fixup);

	/* Kernel address, not present: the fix-up. */
	regs = kernel_frame();
	do_kern_addr_fault(&regs, X86_PF_WRITE, VMALLOC_START + (3UL << 30));
	KEXPECT_EQ(regs.ip, (unsigned long)fault_test_fixup);

	/* A write fault on a writable page: spurious, the instruction is retried as it was. */
	regs = kernel_frame();
	do_kern_addr_fault(&regs, X86_PF_WRITE | X86_PF_PROT, (unsigned long)page);
	KEXPECT_EQ(regs.ip, (unsigned long)fault_test_insn);

	/* A fetch from it: the page is no-execute, not spurious: the fix-up. */
	regs = kernel_frame();
	do_kern_addr_fault(&regs, X86_PF_INSTR | X86_PF_PROT, (unsigned long)page);
	KEXPECT_EQ(regs.ip, (unsigned long)fault_test_fixup);

	/* The common last resort on its own. */
	regs = kernel_frame();
	kernelmode_fixup_or_oops(&regs, 0, 0xffff888000000000UL);
	KEXPECT_EQ(regs.ip, (unsigned long)fault_test_fixup);
	vfree(page);
}

/*
 * A user frame enables interrupts on its way to the signal.  Nothing handles device interrupts
 * yet, so the legacy interrupt controller is masked meanwhile.
 */
struct quiet_irqs {
	unsigned long flags;
	u8 master, slave;
};

static void quiet_begin(struct quiet_irqs *q)
{
	local_irq_save(q->flags);
	q->master = inb(0x21);
	q->slave = inb(0xa1);
	outb(0xff, 0x21);
	outb(0xff, 0xa1);
}

static void quiet_end(struct quiet_irqs *q)
{
	local_irq_disable();
	outb(q->slave, 0xa1);
	outb(q->master, 0x21);
	local_irq_restore(q->flags);
}

static bool take_signal(int sig)
{
	struct task_struct *t = current;
	bool pending = __atomic_load_n(&t->pending.signal, __ATOMIC_RELAXED) & sigmask(sig);

	__atomic_fetch_and(&t->pending.signal, ~sigmask(sig), __ATOMIC_RELAXED);
	if (!__atomic_load_n(&t->pending.signal, __ATOMIC_RELAXED))
		clear_tsk_thread_flag(t, TIF_SIGPENDING);
	return pending;
}

KTEST(fault, user_frames_get_sigsegv)
{
	static const struct {
		unsigned long error_code;
		unsigned long address;
		bool kernel_leg;
		const char *line;
	} cases[] = {
		/* No address space, no VMA: the write is refused as unmapped. */
		{ X86_PF_USER | X86_PF_WRITE, 0x1000, false,
		  "segfault at 1000 ip 0000000000401000 sp 00007ffffffde000 error 6" },
		/* A kernel address touched from user mode looks present: error has PROT. */
		{ X86_PF_USER, 0xffff888000000000UL, true,
		  "segfault at ffff888000000000 ip 0000000000401000 sp 00007ffffffde000 error 5" },
		{ X86_PF_USER | X86_PF_INSTR, TASK_SIZE_MAX, true,
		  "segfault at 7ffffffff000 ip 0000000000401000 sp 00007ffffffde000 error 15" },
	};

	for (const auto &c : cases) {
		struct pt_regs regs = {};
		struct quiet_irqs q;

		regs.ip = 0x401000;
		regs.cs = __USER_CS;
		regs.flags = X86_EFLAGS_IF | X86_EFLAGS_FIXED;
		regs.sp = 0x7ffffffde000UL;
		regs.ss = __USER_DS;

		KASSERT_FALSE(signal_pending(current));
		ktest_capture_start();
		quiet_begin(&q);
		if (c.kernel_leg)
			do_kern_addr_fault(&regs, c.error_code, c.address);
		else
			do_user_addr_fault(&regs, c.error_code, c.address);
		quiet_end(&q);
		ktest_capture_stop();

		/* The instruction is not skipped; the task gets SIGSEGV. */
		KEXPECT_EQ(regs.ip, 0x401000UL);
		KEXPECT_TRUE(take_signal(SIGSEGV));
		KEXPECT_FALSE(signal_pending(current));
		if (!KEXPECT_TRUE(ktest_captured_has(c.line)))
			pr_info("missing: %s\n", c.line);
		KEXPECT_TRUE(ktest_captured_has(" likely on CPU 0 (core 0, socket 0)"));
	}
}

KTEST(fault, segfault_lines_are_rate_limited)
{
	const int faults = 15;
	int lines = 0, signals = 0;

	/* A fresh window of the shared limit, for this test and again for the ones after it. */
	ratelimit_default_init(&printk_ratelimit_state);
	for (int i = 0; i < faults; i++) {
		struct pt_regs regs = {};
		struct quiet_irqs q;

		regs.ip = 0x401000;
		regs.cs = __USER_CS;
		regs.flags = X86_EFLAGS_IF | X86_EFLAGS_FIXED;
		regs.sp = 0x7ffffffde000UL;
		regs.ss = __USER_DS;

		ktest_capture_start();
		quiet_begin(&q);
		do_user_addr_fault(&regs, X86_PF_USER, 0x2000 + i);
		quiet_end(&q);
		ktest_capture_stop();
		lines += ktest_captured_has("]: segfault at ");
		signals += take_signal(SIGSEGV);
	}
	ratelimit_default_init(&printk_ratelimit_state);
	/* Every fault is signalled; the console hears of the first burst only. */
	KEXPECT_EQ(signals, faults);
	KEXPECT_EQ(lines, DEFAULT_RATELIMIT_BURST);
	KEXPECT_FALSE(signal_pending(current));
}

/*
 * Faults that can only oops, one boot each: "ktest.pagefault=<name>" (with
 * "ktest.filter=fault") makes this last case provoke one.
 */

/*
 * With SMAP on, a kernel read of user memory outside a user-access window is a bug, even where
 * an exception-table entry would catch the fault.
 */
static noinline void provoke_smap_with_fixup(void)
{
	unsigned long val;

	if (!boot_cpu_has(X86_FEATURE_SMAP))
		return;
	__asm__ __volatile__("mov %0, %%cr4" : : "r"(__read_cr4() | X86_CR4_SMAP) : "memory");
	(void)faulting_load(0x1000, &val);
}

/* The kernel fetching instructions from a user address: no fix-up is even looked for. */
static noinline void provoke_user_fetch(void)
{
	((void (*)(void))0x2000UL)();
}

KTEST(fault, provoke_on_request)
{
	static const struct {
		const char *name;
		void (*provoke)(void);
	} faults[] = {
		{ "smap-with-fixup", provoke_smap_with_fixup },
		{ "user-fetch", provoke_user_fetch },
	};
	auto find = [&](const char *name) -> void (*)(void) {
		for (const auto &f : faults) {
			if (!strcmp(f.name, name))
				return f.provoke;
		}
		return nullptr;
	};
	char name[32];

	KEXPECT_TRUE(find("user-fetch") == provoke_user_fetch);
	KEXPECT_TRUE(find("no-such-fault") == nullptr);
	if (cmdline_find_option(boot_command_line, "ktest.pagefault", name, sizeof(name)) <= 0)
		return;

	void (*provoke)(void) = find(name);
	KASSERT_TRUE(provoke != nullptr);
	pr_info("ktest: provoking %s\n", name);
	provoke();
	/* Nothing comes back here. */
	KEXPECT_TRUE(false);
}
