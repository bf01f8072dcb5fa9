/*
 * Identification and set-up of the boot CPU: vendor, family, model and stepping, the
 * capability words from CPUID, address sizes, the start-up banner, clearcpuid=/setcpuid=,
 * no-execute, control register 4, and the CPU's own descriptor tables (GDT, TSS with the IST
 * stacks, IDT).
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <arch/cmdline.h>
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/msr.h>
#include <arch/page_types.h>
#include <arch/percpu.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/topology.h>
#include <arch/traps.h>
#include <arch/fpu/xstate.h>

/* Page-table bits the processor supports: no-execute only where it exists. */
u64 __supported_pte_mask = ~(u64)_PAGE_NX;

DEFINE_PER_CPU_PAGE_ALIGNED(struct tss_struct, cpu_tss_rw);

/* This CPU's copy of control register 4. */
DEFINE_PER_CPU(unsigned long, cpu_cr4_shadow);

/* The top of the running task's stack (the boot task's until tasks exist). */
DEFINE_PER_CPU(unsigned long, cpu_current_top_of_stack) = INIT_STACK_VADDR_END;

struct cpu_vendor_name {
	const char *ident;	/* CPUID leaf 0 vendor string */
	const char *name;	/* banner name */
	u8 vendor;
};

static const struct cpu_vendor_name cpu_vendors[] = {
	{ "GenuineIntel", "Intel", X86_VENDOR_INTEL },
	{ "AuthenticAMD", "AMD", X86_VENDOR_AMD },
	{ "HygonGenuine", "Hygon", X86_VENDOR_HYGON },
	{ "CentaurHauls", "Centaur", X86_VENDOR_CENTAUR },
	{ "  Shanghai  ", "Zhaoxin", X86_VENDOR_ZHAOXIN },
};

u8 x86_cpuid_vendor(void)
{
	char id[13];
	unsigned int eax, ebx, ecx, edx;

	cpuid(0, &eax, &ebx, &ecx, &edx);
	memcpy(id, &ebx, 4);
	memcpy(id + 4, &edx, 4);
	memcpy(id + 8, &ecx, 4);
	id[12] = '\0';
	if (!strcmp(id, "GenuineIntel"))
		return X86_VENDOR_INTEL;
	if (!strcmp(id, "AuthenticAMD"))
		return X86_VENDOR_AMD;
	return X86_VENDOR_UNKNOWN;
}

void get_cpu_vendor(struct cpuinfo_x86 *c)
{
	for (const struct cpu_vendor_name &v : cpu_vendors) {
		if (!strcmp(c->x86_vendor_id, v.ident)) {
			c->x86_vendor = v.vendor;
			return;
		}
	}
	c->x86_vendor = X86_VENDOR_UNKNOWN;
}

static const char *vendor_name(const struct cpuinfo_x86 *c)
{
	for (const struct cpu_vendor_name &v : cpu_vendors) {
		if (c->x86_vendor == v.vendor)
			return v.name;
	}
	return nullptr;
}

static unsigned int x86_family(unsigned int sig)
{
	unsigned int x86 = (sig >> 8) & 0xf;

	if (x86 == 0xf)
		x86 += (sig >> 20) & 0xff;
	return x86;
}

static unsigned int x86_model(unsigned int sig)
{
	unsigned int fam = x86_family(sig);
	unsigned int model = (sig >> 4) & 0xf;

	if (fam >= 0x6)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}

void cpu_detect(struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx;

	cpuid(0, &eax, &ebx, &ecx, &edx);
	c->cpuid_level = (int)eax;
	memcpy(c->x86_vendor_id, &ebx, 4);
	memcpy(c->x86_vendor_id + 4, &edx, 4);
	memcpy(c->x86_vendor_id + 8, &ecx, 4);
	c->x86_vendor_id[12] = '\0';

	c->x86 = 4;
	if (c->cpuid_level >= 1) {
		cpuid(1, &eax, &ebx, &ecx, &edx);
		c->x86 = x86_family(eax);
		c->x86_model = x86_model(eax);
		c->x86_stepping = eax & 0xf;
		/* CLFLUSH: the line size is in bits 8-15 of EBX, in 8-byte units. */
		if (edx & (1u << 19))
			c->x86_clflush_size = ((ebx >> 8) & 0xff) * 8;
		c->topo.initial_apicid = ebx >> 24;
		c->topo.apicid = c->topo.initial_apicid;
	}
}

void get_cpu_cap(struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx;

	if (c->cpuid_level >= 0x1) {
		cpuid(0x1, &eax, &ebx, &ecx, &edx);
		c->x86_capability[4] = ecx;
		c->x86_capability[0] = edx;
	}
	if (c->cpuid_level >= 0x6)
		c->x86_capability[14] = cpuid_eax(0x6);
	if (c->cpuid_level >= 0x7) {
		cpuid_count(0x7, 0, &eax, &ebx, &ecx, &edx);
		c->x86_capability[9] = ebx;
		c->x86_capability[16] = ecx;
		c->x86_capability[18] = edx;
		if (eax >= 1) {
			cpuid_count(0x7, 1, &eax, &ebx, &ecx, &edx);
			c->x86_capability[12] = eax;
		}
	}
	if (c->cpuid_level >= 0xd) {
		cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx);
		c->x86_capability[10] = eax;
	}

	eax = cpuid_eax(0x80000000);
	c->extended_cpuid_level = eax;
	if ((eax & 0xffff0000) == 0x80000000) {
		if (eax >= 0x80000001) {
			cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
			c->x86_capability[6] = ecx;
			c->x86_capability[1] = edx;
		}
		if (c->extended_cpuid_level >= 0x80000007) {
			cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
			c->x86_capability[17] = ebx;
			c->x86_power = (int)edx;
		}
		if (c->extended_cpuid_level >= 0x80000008)
			c->x86_capability[13] = cpuid_ebx(0x80000008);
		if (c->extended_cpuid_level >= 0x8000000a)
			c->x86_capability[15] = cpuid_edx(0x8000000a);
		if (c->extended_cpuid_level >= 0x8000001f)
			c->x86_capability[19] = cpuid_eax(0x8000001f);
		if (c->extended_cpuid_level >= 0x80000021)
			c->x86_capability[20] = cpuid_eax(0x80000021);
	} else {
		c->extended_cpuid_level = 0;
	}

	/* Bits the kernel derives: every x86-64 processor executes CPUID. */
	set_cpu_cap(c, X86_FEATURE_CPUID);
	if (cpu_has(c, X86_FEATURE_TSC) && c->extended_cpuid_level >= 0x80000007 &&
	    (c->x86_power & (1 << 8)))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC))
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	if (c->cpuid_level >= 0x6 && (cpuid_ecx(0x6) & 1))
		set_cpu_cap(c, X86_FEATURE_APERFMPERF);
}

void get_cpu_address_sizes(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level >= 0x80000008) {
		unsigned int eax = cpuid_eax(0x80000008);

		c->x86_phys_bits = eax & 0xff;
		c->x86_virt_bits = (eax >> 8) & 0xff;
	} else {
		c->x86_phys_bits = 36;
		c->x86_virt_bits = 48;
	}
	c->x86_cache_bits = c->x86_phys_bits;
	c->x86_cache_alignment = c->x86_clflush_size ? c->x86_clflush_size : 64;
}

static void get_model_name(struct cpuinfo_x86 *c)
{
	unsigned int *v = (unsigned int *)c->x86_model_id;

	if (c->extended_cpuid_level < 0x80000004)
		return;
	cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	c->x86_model_id[48] = '\0';

	/* Trim the blanks some processors pad the name with, front and back. */
	char *p = c->x86_model_id, *q = c->x86_model_id;
	while (*p == ' ')
		p++;
	while (*p)
		*q++ = *p++;
	*q = '\0';
	while (q > c->x86_model_id && q[-1] == ' ')
		*--q = '\0';
}

/* The capability words after the forced and cleared bits are applied. */
static void apply_forced_caps(struct cpuinfo_x86 *c)
{
	for (int i = 0; i < NCAPINTS + NBUGINTS; i++) {
		c->x86_capability[i] &= ~cpu_caps_cleared[i];
		c->x86_capability[i] |= cpu_caps_set[i];
	}
}

void identify_cpu(struct cpuinfo_x86 *c)
{
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->x86_model_id[0] = '\0';
	c->loops_per_jiffy = 0;
	c->x86_cache_size = 0;
	c->x86_tlbsize = 0;
	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
	get_cpu_address_sizes(c);
	get_model_name(c);
	if (c->extended_cpuid_level >= 0x80000006)
		c->x86_cache_size = cpuid_ecx(0x80000006) >> 16;
	x86_init_rdrand(c);
	apply_forced_caps(c);
}

void print_cpu_info(struct cpuinfo_x86 *c)
{
	const char *vendor = vendor_name(c);

	if (!vendor && c->cpuid_level >= 0)
		vendor = c->x86_vendor_id;
	if (vendor && !strstr(c->x86_model_id, vendor))
		pr_cont("%s ", vendor);
	if (c->x86_model_id[0])
		pr_cont("%s", c->x86_model_id);
	else
		pr_cont("%d86", c->x86);
	pr_cont(" (family: 0x%x, model: 0x%x", c->x86, c->x86_model);
	if (c->x86_stepping || c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->x86_stepping);
	else
		pr_cont(")\n");
}

/* rdrand=force: AMD's set-up keeps RDRAND even where it would turn it off. */
bool rdrand_force;

static bool rdrand_long(unsigned long *v)
{
	bool ok;

	__asm__ __volatile__("rdrand %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

/*
 * RDRAND must deliver data and that data must change: 8 samples, each tried up to 10 times,
 * and at least 5 of the 7 neighbouring pairs must differ.  Otherwise RDRAND and RDSEED go.
 */
void x86_init_rdrand(struct cpuinfo_x86 *c)
{
	enum { SAMPLES = 8, RETRIES = 10, MIN_CHANGES = 5 };
	unsigned long samples[SAMPLES];
	bool failure = false;
	int changed = 0;

	if (!cpu_has(c, X86_FEATURE_RDRAND))
		return;
	for (int i = 0; i < SAMPLES && !failure; i++) {
		int tries = RETRIES;

		while (!rdrand_long(&samples[i]) && --tries)
			;
		failure = !tries;
	}
	for (int i = 1; i < SAMPLES && !failure; i++)
		changed += samples[i] != samples[i - 1];
	if (failure || changed < MIN_CHANGES) {
		clear_cpu_cap(c, X86_FEATURE_RDRAND);
		clear_cpu_cap(c, X86_FEATURE_RDSEED);
		pr_emerg("RDRAND is not reliable on this platform; disabling.\n");
	}
}

u64 x86_read_arch_cap_msr(void)
{
	u64 x86_arch_cap_msr = 0;

	if (boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES))
		rdmsrq_safe(MSR_IA32_ARCH_CAPABILITIES, &x86_arch_cap_msr);
	return x86_arch_cap_msr;
}

void x86_configure_nx(void)
{
	if (boot_cpu_has(X86_FEATURE_NX))
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~(u64)_PAGE_NX;
}

/* The clearcpuid= and setcpuid= options of the command line. */
static void __init cpu_parse_early_param(void)
{
	char arg[256];

	if (cmdline_find_option(boot_command_line, "clearcpuid", arg, sizeof(arg)) > 0)
		parse_set_clear_cpuid(arg, false);
	if (cmdline_find_option(boot_command_line, "setcpuid", arg, sizeof(arg)) > 0)
		parse_set_clear_cpuid(arg, true);
	if (cmdline_find_option(boot_command_line, "rdrand", arg, sizeof(arg)) >= 0) {
		if (!strcmp(arg, "force"))
			rdrand_force = true;
		else
			pr_err("rdrand: unknown option value \"%s\"\n", arg);
	}
}

void __init early_cpu_init(void)
{
	identify_cpu(&boot_cpu_data);
	/* The domain shifts of the whole system, before firmware registers the APIC IDs. */
	cpu_init_topology(&boot_cpu_data);
	cpu_parse_early_param();
	/* The options changed cpu_caps_*: apply them to the boot CPU's record as well. */
	apply_forced_caps(&boot_cpu_data);
	x86_configure_nx();
}

void __init identify_boot_cpu(void)
{
	pr_info("CPU: ");
	print_cpu_info(&boot_cpu_data);
	/* Logical IDs need the registered APIC IDs; the masks need the per-CPU areas. */
	cpu_parse_topology(&boot_cpu_data);
	set_cpu_sibling_map(0);
}

unsigned long cr4_read_shadow(void)
{
	return arch_this_cpu_read(cpu_cr4_shadow);
}

/* Sets and clears CR4 bits of this CPU (interrupts off), writing only on a change. */
void cr4_update_irqsoff(unsigned long set, unsigned long clear)
{
	unsigned long cr4 = arch_this_cpu_read(cpu_cr4_shadow);
	unsigned long newval = (cr4 | set) & ~clear;

	if (newval != cr4) {
		arch_this_cpu_write(cpu_cr4_shadow, newval);
		__write_cr4(newval);
	}
}

void cr4_init(void)
{
	unsigned long cr4 = __read_cr4();

	if (boot_cpu_has(X86_FEATURE_PGE))
		cr4 |= X86_CR4_PGE;
	__write_cr4(cr4);
	arch_this_cpu_write(cpu_cr4_shadow, cr4);
}

struct desc_struct *get_cpu_gdt_ro(int cpu)
{
	return (struct desc_struct *)get_cpu_entry_area(cpu)->gdt;
}

/* The TSS of this CPU: the IST stacks, no I/O bitmap. */
static void tss_setup_ist(struct tss_struct *tss)
{
	tss->x86_tss.ist[IST_INDEX_DF] = __this_cpu_ist_top_va(DF);
	tss->x86_tss.ist[IST_INDEX_NMI] = __this_cpu_ist_top_va(NMI);
	tss->x86_tss.ist[IST_INDEX_DB] = __this_cpu_ist_top_va(DB);
	tss->x86_tss.ist[IST_INDEX_MCE] = __this_cpu_ist_top_va(MCE);
}

static void tss_setup_io_bitmap(struct tss_struct *tss)
{
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
	memset(tss->io_bitmap.mapall, 0xff, sizeof(tss->io_bitmap.mapall));
}

/* The TSS descriptor of @cpu's GDT, pointing at the read-only TSS of its entry area. */
static void set_tss_desc(int cpu, struct x86_hw_tss *addr)
{
	struct desc_struct *d = get_cpu_gdt_rw(cpu);
	struct ldttss_desc tss;

	set_tssldt_descriptor(&tss, (unsigned long)addr, DESC_TSS, __KERNEL_TSS_LIMIT);
	memcpy(&d[GDT_ENTRY_TSS], &tss, sizeof(tss));
}

/* Per-CPU exception set-up: TSS with the IST stacks, task register, IDT. */
void cpu_init_exception_handling(void)
{
	struct tss_struct *tss = arch_raw_cpu_ptr(&cpu_tss_rw);
	int cpu = arch_smp_processor_id();

	tss_setup_ist(tss);
	tss_setup_io_bitmap(tss);
	/* Where an interrupt from user mode lands: the task stack's top. */
	tss->x86_tss.sp0 = arch_this_cpu_read(cpu_current_top_of_stack);
	set_tss_desc(cpu, &get_cpu_entry_area(cpu)->tss.x86_tss);
	load_tr(GDT_ENTRY_TSS * 8);
	/* From now on the GDT is only read: use its read-only alias. */
	load_fixmap_gdt(cpu);
	load_current_idt();
}

void cpu_init(void)
{
	cr4_init();
	/* The kernel's page tables may now use no-execute. */
	if (boot_cpu_has(X86_FEATURE_NX)) {
		u64 efer = native_read_msr(MSR_EFER);

		if (!(efer & EFER_NX))
			wrmsrq(MSR_EFER, efer | EFER_NX);
	}
	fpu__init_cpu();
}

extern void idt_map_in_cea(void);

void __init trap_init(void)
{
	setup_cpu_entry_areas();
	idt_setup_traps();
	idt_map_in_cea();
	cpu_init_exception_handling();
	fpu__init_system();
	cpu_init();
}

/* The last of the boot CPU's set-up, once the generic start-up has its services running. */
void __init arch_cpu_finalize_init(void)
{
	identify_boot_cpu();
}
