/*
 * The processor: its identification record (struct cpuinfo_x86), CPUID, pauses and halts.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <arch/cpufeatures.h>
#include <arch/irqflags.h>
#include <arch/fpu/types.h>

/* Vendors, as x86_vendor holds them. */
#define X86_VENDOR_INTEL	0
#define X86_VENDOR_CYRIX	1
#define X86_VENDOR_AMD		2
#define X86_VENDOR_UMC		3
#define X86_VENDOR_CENTAUR	5
#define X86_VENDOR_TRANSMETA	7
#define X86_VENDOR_NSC		8
#define X86_VENDOR_HYGON	9
#define X86_VENDOR_ZHAOXIN	10
#define X86_VENDOR_VORTEX	11
#define X86_VENDOR_NUM		12
#define X86_VENDOR_UNKNOWN	0xff

/*
 * The architecture's part of a task: the kernel stack pointer saved at the context switch
 * (the switch frame sits at that address), and the user segment state the switch reloads.
 */
struct thread_struct {
	unsigned long sp;		/* saved kernel stack pointer */
	unsigned short es;
	unsigned short ds;
	unsigned short fsindex;
	unsigned short gsindex;
	unsigned long fsbase;
	unsigned long gsbase;
	unsigned long cr2;		/* the last fault, for signal delivery */
	unsigned long trap_nr;
	unsigned long error_code;
	struct fpu fpu;			/* user register state; none for kernel threads */
};

struct cpuinfo_topology {
	u32 apicid;
	u32 initial_apicid;
	u32 pkg_id;
	u32 die_id;
	u32 l2c_id;
	u32 core_id;
	u32 amd_node_id;
	u32 cu_id;		/* AMD compute unit, 0xFF = none */
	u32 logical_pkg_id;
	u32 logical_die_id;
	u32 logical_core_id;
	u32 llc_id;		/* 0xFFFF = none */
	/* Hybrid core type: Intel in bits 24-31, AMD in bits 28-31. */
	union {
		u32 cpu_type;
		struct {
			u32 intel_native_model_id : 24;
			u32 intel_type : 8;
		};
		struct {
			u32 : 28;
			u32 amd_type : 4;
		};
	};
};

struct cpuinfo_x86 {
	u8 x86;			/* family */
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	int x86_tlbsize;	/* 4 KiB pages */
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u32 extended_cpuid_level;	/* highest extended leaf, 0 when none */
	int cpuid_level;	/* highest standard leaf, -1 without CPUID */
	u32 x86_capability[NCAPINTS + NBUGINTS];
	u32 vmx_capability[NVMXINTS];
	char x86_vendor_id[16];
	char x86_model_id[64];
	struct cpuinfo_topology topo;
	unsigned int x86_cache_size;	/* KiB */
	int x86_cache_alignment;	/* bytes */
	int x86_cache_max_rmid;
	int x86_cache_occ_scale;
	int x86_cache_mbm_width_offset;
	int x86_power;
	unsigned long loops_per_jiffy;
	u64 ppin;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 cpu_index;
	bool smt_active;
	u32 microcode;
	u8 x86_cache_bits;
};

extern struct cpuinfo_x86 boot_cpu_data;
#define cpu_info boot_cpu_data
/* Until secondary CPUs come up, every CPU's record is the boot CPU's. */
#define cpu_data(cpu) boot_cpu_data

/* CPUID: leaf @op (and sub-leaf @count) into the four registers. */
static __always_inline void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
					 unsigned int *edx)
{
	__asm__ __volatile__("cpuid"
			     : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx)
			     : "0"(*eax), "2"(*ecx)
			     : "memory");
}

static inline void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx,
			 unsigned int *ecx, unsigned int *edx)
{
	*eax = op;
	*ecx = 0;
	native_cpuid(eax, ebx, ecx, edx);
}

static inline void cpuid_count(unsigned int op, unsigned int count, unsigned int *eax,
			       unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	*eax = op;
	*ecx = count;
	native_cpuid(eax, ebx, ecx, edx);
}

static inline void __cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
			   unsigned int *edx)
{
	native_cpuid(eax, ebx, ecx, edx);
}

static inline unsigned int cpuid_eax(unsigned int op)
{
	unsigned int eax, ebx, ecx, edx;
	cpuid(op, &eax, &ebx, &ecx, &edx);
	return eax;
}

static inline unsigned int cpuid_ebx(unsigned int op)
{
	unsigned int eax, ebx, ecx, edx;
	cpuid(op, &eax, &ebx, &ecx, &edx);
	return ebx;
}

static inline unsigned int cpuid_ecx(unsigned int op)
{
	unsigned int eax, ebx, ecx, edx;
	cpuid(op, &eax, &ebx, &ecx, &edx);
	return ecx;
}

static inline unsigned int cpuid_edx(unsigned int op)
{
	unsigned int eax, ebx, ecx, edx;
	cpuid(op, &eax, &ebx, &ecx, &edx);
	return edx;
}

/* Identification of the boot CPU (start-up) and the banner line. */
void early_cpu_init(void);
void identify_boot_cpu(void);
void arch_cpu_finalize_init(void);
void identify_cpu(struct cpuinfo_x86 *c);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void get_cpu_address_sizes(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
u8 x86_cpuid_vendor(void);
void cpu_init(void);
void cr4_init(void);
void syscall_init(void);
void x86_configure_nx(void);
u64 x86_read_arch_cap_msr(void);
void x86_init_rdrand(struct cpuinfo_x86 *c);
extern bool rdrand_force;

/* The top of the running task's stack, per CPU. */
#include <arch/percpu.h>
DECLARE_PER_CPU(unsigned long, cpu_current_top_of_stack);

/* Control register 4 through this CPU's shadow copy (interrupts off for the update). */
unsigned long cr4_read_shadow(void);
void cr4_update_irqsoff(unsigned long set, unsigned long clear);

static inline void cr4_set_bits_irqsoff(unsigned long mask)
{
	cr4_update_irqsoff(mask, 0);
}

static inline void cr4_clear_bits_irqsoff(unsigned long mask)
{
	cr4_update_irqsoff(0, mask);
}

/* Bit 63 of a page-table entry when the processor has no-execute, else 0. */
extern u64 __supported_pte_mask;

#ifdef NORVU_HOST
/* Host threads can be preempted while others spin on them: the host lets them run now and then. */
void host_cpu_relax(void);

static __always_inline void cpu_relax(void)
{
	host_cpu_relax();
}
#else
static __always_inline void cpu_relax(void)
{
	__asm__ __volatile__("pause" : : : "memory");
}
#endif

/* Stops this CPU for good: interrupts off, then halt (an NMI only wakes it to halt again). */
static inline __noreturn void stop_this_cpu_forever(void)
{
	native_irq_disable();
	for (;;)
		native_halt();
}
