/*
 * The boot CPU as start-up left it: identification, capability clearing with dependencies,
 * the per-CPU area behind GS, the descriptor tables, the CPU entry area and its guard pages,
 * the exception-table fix-ups of MSR and memory accesses (through the runtime and the boot
 * IDT), the string and page primitives, and the stack unwinder.
 */
#include <norvu/ktest.h>
#include <norvu/errno.h>
#include <norvu/uaccess.h>
#include <norvu/string.h>
#include <norvu/irqflags.h>
#include <norvu/sched.h>
#include <arch/bootparam_utils.h>
#include <arch/bug.h>
#include <arch/cmdline.h>
#include <arch/cpu_device_id.h>
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/extable.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/percpu.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/string_64.h>
#include <arch/traps.h>
#include <arch/unwind.h>

extern "C" unsigned long early_top_pgt[];
void startup_64_load_idt(const void *handler);

/* Reads one byte at @addr; false when the read faulted (through the exception table). */
static noinline bool probe_read(unsigned long addr)
{
	unsigned long ok;
	unsigned char val;

	__asm__ __volatile__("mov $1, %%edx\n"
			     "1: movb (%[a]), %[v]\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_DATA(1b, 2b, EX_DATA(EX_TYPE_IMM_REG, 2, 0, 0))
			     : "=&d"(ok), [v] "=q"(val) : [a] "r"(addr) : "memory");
	(void)val;
	return ok;
}

KTEST(x86_cpu, boot_cpu_is_identified)
{
	KEXPECT_NE(boot_cpu_data.x86_vendor, (u8)X86_VENDOR_UNKNOWN);
	KEXPECT_GE(boot_cpu_data.x86, 6);
	KEXPECT_GE(boot_cpu_data.cpuid_level, 1);
	KEXPECT_GT(boot_cpu_data.x86_phys_bits, 31);
	KEXPECT_GE(boot_cpu_data.x86_virt_bits, 48);
	KEXPECT_EQ(strlen(boot_cpu_data.x86_vendor_id), (size_t)12);
	/* Every x86-64 processor has these. */
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_FPU));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_TSC));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_LM));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_CPUID));
	/* The capability word 0 is CPUID leaf 1 EDX (before clearcpuid=). */
	KEXPECT_EQ(boot_cpu_data.x86_capability[0] | cpu_caps_cleared[0], cpuid_edx(1));
}

KTEST(x86_cpu, no_execute_follows_the_nx_feature)
{
	u64 efer = native_read_msr(MSR_EFER);

	if (boot_cpu_has(X86_FEATURE_NX)) {
		KEXPECT_NE(__supported_pte_mask & (1ULL << 63), 0ULL);
		KEXPECT_NE(efer & EFER_NX, 0ULL);
	} else {
		KEXPECT_EQ(__supported_pte_mask & (1ULL << 63), 0ULL);
	}
}

/* clearcpuid= on the command line: each named feature and everything needing it is gone. */
KTEST(x86_cpu, clearcpuid_option_is_applied_with_dependants)
{
	char arg[128];
	int n = cmdline_find_option(boot_command_line, "clearcpuid", arg, sizeof(arg));

	if (n <= 0) {
		for (int i = 0; i < NCAPINTS; i++)
			KEXPECT_EQ(cpu_caps_cleared[i], 0u);
		return;
	}
	/* The boot scenario passes clearcpuid=avx,... (avx first). */
	KASSERT_TRUE(!strncmp(arg, "avx", 3) && (arg[3] == ',' || !arg[3]));
	static const unsigned int gone[] = {
		X86_FEATURE_AVX, X86_FEATURE_AVX2, X86_FEATURE_FMA, X86_FEATURE_AVX512F,
		X86_FEATURE_AVX512VL, X86_FEATURE_AVX512BW, X86_FEATURE_AVX512_VBMI2,
		X86_FEATURE_AVX512_FP16, X86_FEATURE_VAES, X86_FEATURE_VPCLMULQDQ,
		X86_FEATURE_AVX_VNNI,
	};
	for (unsigned int f : gone) {
		KEXPECT_FALSE(boot_cpu_has(f));
		KEXPECT_NE(cpu_caps_cleared[f / 32] & (1u << (f % 32)), 0u);
	}
	/* What AVX builds on stays. */
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_XSAVE));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_SSE2));
	KEXPECT_EQ(cpu_caps_cleared[X86_FEATURE_SSE2 / 32] & (1u << (X86_FEATURE_SSE2 % 32)), 0u);
}

KTEST(x86_cpu, per_cpu_area_is_behind_gs)
{
	KEXPECT_EQ(arch_smp_processor_id(), 0);
	KEXPECT_NE(per_cpu_offset(0), 0ul);
	KEXPECT_EQ(arch_this_cpu_read(this_cpu_off), per_cpu_offset(0));
	KEXPECT_EQ(native_read_msr(MSR_GS_BASE), (u64)per_cpu_offset(0));
	/* A write through GS lands in the boot CPU's copy, not in the template. */
	int saved = arch_this_cpu_read(cpu_number);
	arch_this_cpu_write(cpu_number, 42);
	KEXPECT_EQ(per_cpu(cpu_number, 0), 42);
	KEXPECT_EQ(cpu_number, 0);
	arch_this_cpu_write(cpu_number, saved);
}

KTEST(x86_cpu, descriptor_tables_are_the_cpu_entry_area_aliases)
{
	struct desc_ptr gdt, idt;

	store_gdt(&gdt);
	store_idt(&idt);
	KEXPECT_EQ(gdt.size, (u16)127);
	KEXPECT_EQ(gdt.address, (unsigned long)get_cpu_entry_area(0)->gdt);
	KEXPECT_EQ(idt.size, (u16)0xfff);
	KEXPECT_EQ(idt.address, CPU_ENTRY_AREA_RO_IDT);
	KEXPECT_EQ(store_tr(), (unsigned long)GDT_ENTRY_TSS * 8);

	/* The TSS descriptor: limit 0x4087, a 64-bit TSS (busy once loaded), in the entry area. */
	const auto *tss = (const struct ldttss_desc *)&get_cpu_gdt_rw(0)[GDT_ENTRY_TSS];
	KEXPECT_EQ(tss->limit0 | ((unsigned int)tss->limit1 << 16), 0x4087u);
	KEXPECT_EQ(tss->type & ~2u, (unsigned int)DESC_TSS);
	unsigned long base = tss->base0 | ((unsigned long)tss->base1 << 16) |
			     ((unsigned long)tss->base2 << 24) | ((unsigned long)tss->base3 << 32);
	KEXPECT_EQ(base, (unsigned long)&get_cpu_entry_area(0)->tss.x86_tss);
	KEXPECT_EQ(base, 0xfffffe0000001000UL + 2 * PAGE_SIZE);
}

KTEST(x86_cpu, ist_stacks_sit_between_guard_pages)
{
	struct cpu_entry_area *cea = get_cpu_entry_area(0);
	const struct x86_hw_tss *tss = &arch_raw_cpu_ptr(&cpu_tss_rw)->x86_tss;
	struct {
		const char *stack;
		int ist;
	} stacks[] = {
		{ cea->estacks.DF_stack, IST_INDEX_DF },
		{ cea->estacks.NMI_stack, IST_INDEX_NMI },
		{ cea->estacks.DB_stack, IST_INDEX_DB },
		{ cea->estacks.MCE_stack, IST_INDEX_MCE },
	};

	for (const auto &s : stacks) {
		unsigned long bottom = (unsigned long)s.stack;

		KEXPECT_EQ(tss->ist[s.ist], bottom + EXCEPTION_STKSZ);
		KEXPECT_TRUE(probe_read(bottom));
		KEXPECT_TRUE(probe_read(bottom + EXCEPTION_STKSZ - 1));
		KEXPECT_FALSE(probe_read(bottom - 1));			/* guard below */
		KEXPECT_FALSE(probe_read(bottom + EXCEPTION_STKSZ));	/* guard above */
	}
	/* The VC stacks are for encrypted guests only. */
	KEXPECT_FALSE(probe_read((unsigned long)cea->estacks.VC_stack));
}

KTEST(x86_cpu, boot_stack_and_low_memory_fault)
{
	unsigned long sp = (unsigned long)__builtin_frame_address(0);
	unsigned long stack = (unsigned long)current->stack;

	/* The boot task's stack, between two guard pages. */
	KEXPECT_TRUE(probe_read(INIT_STACK_VADDR));
	KEXPECT_FALSE(probe_read(INIT_STACK_VADDR - 1));
	KEXPECT_FALSE(probe_read(INIT_STACK_VADDR_END));
	/* The running thread's stack, with unmapped pages on both sides as well. */
	KEXPECT_GE(sp, stack);
	KEXPECT_LT(sp, stack + THREAD_SIZE);
	KEXPECT_TRUE(probe_read(stack));
	KEXPECT_FALSE(probe_read(stack - 1));
	KEXPECT_FALSE(probe_read(stack + THREAD_SIZE));
	/* The identity map of the way in is gone: low addresses fault. */
	KEXPECT_EQ(early_top_pgt[0], 0ul);
	KEXPECT_FALSE(probe_read(0x10));
	/* A non-canonical address raises #GP, which the table fixes up as well. */
	KEXPECT_FALSE(probe_read(0xdead000000000000UL));
	KEXPECT_TRUE(probe_read((unsigned long)empty_zero_page));
}

KTEST(x86_cpu, msr_accessors)
{
	u64 val = 0;

	KEXPECT_EQ(rdmsrq_safe(MSR_EFER, &val), 0);
	KEXPECT_NE(val & EFER_LMA, 0ULL);
	KEXPECT_EQ(native_read_msr(MSR_EFER), val);
	KEXPECT_EQ(msr_set_bit(MSR_EFER, 64), -EINVAL);
	KEXPECT_EQ(msr_clear_bit(MSR_EFER, 200), -EINVAL);
	/* Long mode is on: setting LME again changes nothing. */
	KEXPECT_EQ(msr_set_bit(MSR_EFER, _EFER_LME), 0);

	u32 lo = 0, hi = 1;
	u64 q = 0;
	KEXPECT_EQ(rdmsr_on_cpu(0, MSR_EFER, &lo, &hi), 0);
	KEXPECT_EQ(lo | ((u64)hi << 32), val);
	KEXPECT_EQ(rdmsrq_safe_on_cpu(0, MSR_EFER, &q), 0);
	KEXPECT_EQ(q, val);
	KEXPECT_EQ(rdmsrq_on_cpu(1, MSR_EFER, &q), -ENXIO);
	KEXPECT_EQ(wrmsrq_safe_on_cpu(1, MSR_EFER, q), -ENXIO);

	/* The CR4 shadow follows the register. */
	KEXPECT_EQ(cr4_read_shadow(), __read_cr4());
}

/*
 * Exception-table sites for the fix-up table below: each is a one-byte instruction with an
 * entry of the given data word, resuming at the instruction after it.
 */
#define EXTABLE_SITE(name, data)						\
	__asm__(".pushsection .text\n"						\
		".globl " #name "\n" #name ": nop\n"				\
		".globl " #name "_resume\n" #name "_resume: nop\n"		\
		".popsection\n"							\
		_ASM_EXTABLE_TYPE_DATA(name, name##_resume, data));		\
	extern "C" char name[], name##_resume[]

EXTABLE_SITE(ex_site_default, EX_DATA(EX_TYPE_DEFAULT, 0, EX_FLAG_CLEAR_AX_DX, 0));
EXTABLE_SITE(ex_site_fault, EX_DATA(EX_TYPE_FAULT, 0, 0, 0));
EXTABLE_SITE(ex_site_efault, EX_DATA(EX_TYPE_IMM_REG, 3, 0, -14));
EXTABLE_SITE(ex_site_pop, EX_DATA(EX_TYPE_POP_REG, 6, 0, 0));
EXTABLE_SITE(ex_site_ucopy, EX_DATA(EX_TYPE_UCOPY_LEN, 1, 0, 8));
EXTABLE_SITE(ex_site_rdmsr_safe, EX_DATA(EX_TYPE_RDMSR_SAFE, 7, 0, 0));
EXTABLE_SITE(ex_site_wrmsr_safe, EX_DATA(EX_TYPE_WRMSR_SAFE, 12, 0, 0));
EXTABLE_SITE(ex_site_sgx, EX_DATA(EX_TYPE_SGX, 0, 0, 0));

/* fixup_exception over a table of entry types: the saved frame afterwards. */
KTEST(x86_cpu, fixup_exception_applies_each_type)
{
	struct fixup_case {
		const char *site, *resume;
		int trapnr;
		/* Expected afterwards, from a frame of 0x11 bytes. */
		unsigned long ax, bx, cx, dx, si, di, r12, sp;
	};
	const unsigned long F = 0x1111111111111111UL;
	const unsigned long EIO_ = (unsigned long)-EIO, EFAULT_ = (unsigned long)-EFAULT;
	const struct fixup_case cases[] = {
		{ ex_site_default, ex_site_default_resume, 13, 0, F, F, 0, F, F, F, F },
		{ ex_site_fault, ex_site_fault_resume, 14, 14, F, F, F, F, F, F, F },
		{ ex_site_efault, ex_site_efault_resume, 14, F, EFAULT_, F, F, F, F, F, F },
		{ ex_site_pop, ex_site_pop_resume, 14, F, F, F, F, 0, F, F, F + 8 },
		{ ex_site_ucopy, ex_site_ucopy_resume, 14, F, F, 8 * F + F, F, F, F, F, F },
		{ ex_site_rdmsr_safe, ex_site_rdmsr_safe_resume, 13, 0, F, F, 0, F, EIO_, F, F },
		{ ex_site_wrmsr_safe, ex_site_wrmsr_safe_resume, 13, F, F, F, F, F, F, EIO_, F },
		{ ex_site_sgx, ex_site_sgx_resume, 14, 0x4000000e, F, F, F, F, F, F, F },
	};

	for (const struct fixup_case &c : cases) {
		struct pt_regs regs;

		memset(&regs, 0x11, sizeof(regs));
		regs.ip = (unsigned long)c.site;
		KEXPECT_EQ(ex_get_fixup_type((unsigned long)c.site) > 0, true);
		KASSERT_EQ(fixup_exception(&regs, c.trapnr, 0, 0), 1);
		KEXPECT_EQ(regs.ip, (unsigned long)c.resume);
		KEXPECT_EQ(regs.ax, c.ax);
		KEXPECT_EQ(regs.bx, c.bx);
		KEXPECT_EQ(regs.cx, c.cx);
		KEXPECT_EQ(regs.dx, c.dx);
		KEXPECT_EQ(regs.si, c.si);
		KEXPECT_EQ(regs.di, c.di);
		KEXPECT_EQ(regs.r12, c.r12);
		KEXPECT_EQ(regs.sp, c.sp);
	}
	/* An instruction without an entry is not fixed up, and its frame is left alone. */
	struct pt_regs regs = {};
	regs.ip = (unsigned long)&probe_read;
	KEXPECT_EQ(fixup_exception(&regs, 14, 0, 0), 0);
	KEXPECT_EQ(regs.ip, (unsigned long)&probe_read);
	KEXPECT_EQ(ex_get_fixup_type((unsigned long)&probe_read), 0);
}

/* The boot IDT's early handler applies the same fix-ups and passes BUG/WARN sites on. */
KTEST(x86_cpu, early_exception_handler_fixes_up_and_warns)
{
	struct desc_ptr idt;
	bool mapped, unmapped, non_canonical, after_warn = false;
	unsigned long flags;

	/* The boot IDT has no interrupt vectors: no interrupt may arrive while it is loaded. */
	local_irq_save(flags);
	startup_64_load_idt(nullptr);
	store_idt(&idt);
	mapped = probe_read((unsigned long)empty_zero_page);
	unmapped = probe_read(0x10);
	non_canonical = probe_read(0xdead000000000000UL);
	ARCH_WARN_TRAP(TAINT_WARN);
	after_warn = true;
	load_current_idt();
	local_irq_restore(flags);

	KEXPECT_EQ(idt.size, (u16)0x1ff);
	KEXPECT_TRUE(mapped);
	KEXPECT_FALSE(unmapped);
	KEXPECT_FALSE(non_canonical);
	KEXPECT_TRUE(after_warn);
}

KTEST(x86_cpu, warning_trap_continues)
{
	volatile int reached = 0;

	ARCH_WARN_TRAP(TAINT_WARN);
	reached = 1;
	KEXPECT_EQ(reached, 1);
	/* Addresses that hold no trap site are not bugs. */
	struct pt_regs regs = {};
	regs.ip = (unsigned long)&probe_read;
	KEXPECT_FALSE(handle_bug(&regs));
	KEXPECT_EQ(is_valid_bugaddr(0x1000), 0);
}

KTEST(x86_cpu, register_names_and_numbers)
{
	KEXPECT_EQ(regs_query_register_offset("ax"), PTREGS_AX);
	KEXPECT_EQ(regs_query_register_offset("orig_ax"), PTREGS_ORIG_AX);
	KEXPECT_EQ(regs_query_register_offset("ss"), 160);
	KEXPECT_EQ(regs_query_register_offset("eax"), -EINVAL);
	KEXPECT_EQ(pt_regs_offset(nullptr, 0), PTREGS_AX);
	KEXPECT_EQ(pt_regs_offset(nullptr, 4), PTREGS_SP);
	KEXPECT_EQ(pt_regs_offset(nullptr, 15), PTREGS_R15);
	KEXPECT_LT(pt_regs_offset(nullptr, 16), 0);
}

static void *memmove_case(void *buf, size_t dst, size_t src, size_t n)
{
	return __memmove((char *)buf + dst, (char *)buf + src, n);
}

KTEST(x86_lib, string_moves_and_pages)
{
	static char buf[64], ref[64];

	/* Overlapping moves both ways, every length up to 20, every offset up to 9. */
	for (size_t n = 0; n <= 20; n++) {
		for (size_t d = 0; d < 10; d++) {
			for (size_t s = 0; s < 10; s++) {
				for (size_t i = 0; i < sizeof(buf); i++)
					buf[i] = ref[i] = (char)i;
				for (size_t i = 0; i < n; i++)
					ref[d + i] = (char)(s + i);
				KEXPECT_EQ(memmove_case(buf, d, s, n), (void *)(buf + d));
				KEXPECT_EQ(memcmp(buf, ref, sizeof(buf)), 0);
			}
		}
	}
	for (size_t n = 0; n < 20; n++) {
		memset(buf, 'a', sizeof(buf));
		KEXPECT_EQ(__memset(buf + 1, 'z', n), (void *)(buf + 1));
		KEXPECT_EQ(buf[0], 'a');
		KEXPECT_EQ(buf[n + 1], 'a');
		for (size_t i = 1; i <= n; i++)
			KEXPECT_EQ(buf[i], 'z');
		KEXPECT_EQ(__memcpy(ref, buf, n + 2), (void *)ref);
		KEXPECT_EQ(memcmp(ref, buf, n + 2), 0);
	}

	static unsigned long page_a[512] __aligned(4096), page_b[512] __aligned(4096);
	for (int i = 0; i < 512; i++)
		page_a[i] = i * 0x0101010101010101UL;
	copy_page(page_b, page_a);
	KEXPECT_EQ(memcmp(page_a, page_b, 4096), 0);
	clear_page(page_b);
	KEXPECT_EQ(memcmp(page_b, empty_zero_page, 4096), 0);
	for (int i = 0; i < 512; i++)
		KEXPECT_EQ(empty_zero_page[i], 0ul);
}

static bool count_frame(void *cookie, unsigned long addr)
{
	unsigned long *n = (unsigned long *)cookie;

	return ++*n < 64;
}

static noinline unsigned long walk_here(void)
{
	unsigned long n = 0;

	arch_stack_walk(count_frame, &n, nullptr, nullptr);
	return n;
}

static noinline unsigned long walk_deeper(int depth)
{
	unsigned long n = depth ? walk_deeper(depth - 1) : walk_here();

	__asm__ __volatile__("" : : : "memory");	/* no tail call */
	return n;
}

KTEST(x86_lib, unwinder_follows_the_frame_chain)
{
	unsigned long shallow = walk_deeper(0);
	unsigned long deep = walk_deeper(5);

	KEXPECT_GE(shallow, 3ul);
	KEXPECT_EQ(deep, shallow + 5);
}

KTEST(x86_boot, sanitize_boot_params_clears_unknown_fields)
{
	static struct boot_params bp;
	static const int sentinels[] = { 0, 0xff };

	for (int sentinel : sentinels) {
		memset(&bp, 0x5a, sizeof(bp));
		bp.sentinel = (u8)sentinel;
		bp.acpi_rsdp_addr = 0xe0000;
		bp.e820_entries = 3;
		bp.e820_table[2].addr = 0x100000;
		bp.hdr.version = 0x20f;
		sanitize_boot_params(&bp);

		KEXPECT_EQ(bp.e820_entries, 3);
		KEXPECT_EQ(bp.e820_table[2].addr, 0x100000ULL);
		KEXPECT_EQ(bp.hdr.version, 0x20f);
		KEXPECT_EQ(bp.scratch, 0x5a5a5a5au);
		if (sentinel) {
			KEXPECT_EQ(bp.acpi_rsdp_addr, 0ULL);
			KEXPECT_EQ(bp.sentinel, 0);
			KEXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
			KEXPECT_EQ(bp.edid_info.dummy[5], 0);
		} else {
			KEXPECT_EQ(bp.acpi_rsdp_addr, 0xe0000ULL);
			KEXPECT_EQ(bp.ext_cmd_line_ptr, 0x5a5a5a5au);
		}
	}
}

/* The fault-tolerant moves stop at the first unmapped byte and count what is left. */
KTEST(x86_lib, user_moves_stop_at_a_fault)
{
	static char buf[64];
	const unsigned long top = INIT_STACK_VADDR_END;	/* the guard page follows */
	static const unsigned long lengths[] = { 0, 1, 5, 6, 20, 64 };

	for (unsigned long len : lengths) {
		unsigned long mapped = len < 5 ? len : 5;

		memset(buf, 0x77, sizeof(buf));
		KEXPECT_EQ(raw_copy_from_user(buf, (const void *)(top - 5), len), len - mapped);
		KEXPECT_EQ(copy_mc_to_kernel(buf, (const void *)(top - 5), (unsigned int)len),
			   len - mapped);
		KEXPECT_EQ(raw_copy_to_user((void *)(VMALLOC_START + 1), buf, len), len);
		if (len < sizeof(buf))
			KEXPECT_EQ(buf[len], 0x77);	/* nothing beyond the length */
	}
	KEXPECT_EQ(raw_copy_to_user((void *)buf, "abc", 4), 0ul);
	KEXPECT_STREQ(buf, "abc");
	/* clear_user refuses kernel addresses before touching anything. */
	KEXPECT_EQ(clear_user((void *)buf, 3), 3ul);
	KEXPECT_STREQ(buf, "abc");
}

KTEST(x86_cpu, rdrand_survives_its_check_on_the_emulator)
{
	/* QEMU's RDRAND (when offered) delivers changing data: the start-up check keeps it. */
	if (!(cpuid_ecx(1) & (1u << 30))) {
		KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_RDRAND));
		return;
	}
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_RDRAND));
	struct cpuinfo_x86 c = boot_cpu_data;
	x86_init_rdrand(&c);
	KEXPECT_TRUE(cpu_has(&c, X86_FEATURE_RDRAND));
}

KTEST(x86_cpu, match_table_finds_the_first_matching_valid_entry)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	const struct x86_cpu_id table[] = {
		/* Another vendor, another family, a missing feature, a wrong stepping mask. */
		X86_MATCH_VENDOR_FAM(c->x86_vendor == 0 ? 2 : 0, c->x86, 1),
		X86_MATCH_VENDOR_FAM(c->x86_vendor, c->x86 + 1, 2),
		X86_MATCH_VENDOR_FAM_MODEL_STEPS_FEATURE(X86_VENDOR_ANY, X86_FAMILY_ANY,
			X86_MODEL_ANY, X86_STEPPING_ANY, X86_FEATURE_BIT(2, 1), 3),
		X86_MATCH_VENDOR_FAM_MODEL_STEPS_FEATURE(c->x86_vendor, c->x86, c->x86_model,
			(u16)~(1u << c->x86_stepping), X86_FEATURE_ANY, 4),
		/* The match, and one after it that also matches. */
		X86_MATCH_VENDOR_FAM_MODEL(c->x86_vendor, c->x86, c->x86_model, 5),
		X86_MATCH_FEATURE(X86_FEATURE_FPU, 6),
		{},
	};
	const struct x86_cpu_id *m = x86_match_cpu(table);

	KASSERT_TRUE(m != nullptr);
	KEXPECT_EQ(m->driver_data, 5ul);
	/* The empty entry ends the table: nothing after it is looked at. */
	const struct x86_cpu_id ended[] = { {}, X86_MATCH_FEATURE(X86_FEATURE_FPU, 7), {} };
	KEXPECT_TRUE(x86_match_cpu(ended) == nullptr);
	KEXPECT_EQ(x86_match_cpu(&table[5])->driver_data, 6ul);
	/* The entry from user mode starts at the top of the running thread's stack. */
	KEXPECT_EQ(arch_this_cpu_read(cpu_current_top_of_stack),
		   (unsigned long)current->stack + THREAD_SIZE);
	KEXPECT_EQ(arch_raw_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0,
		   (unsigned long)current->stack + THREAD_SIZE);
}
