/*
 * The CPU entry areas: one fixed-address region from CPU_ENTRY_AREA_BASE holding, first, the
 * read-only alias of the IDT and then one area per CPU with what the processor itself reads on
 * an entry into the kernel: the GDT (read-only), the entry stack, the TSS (read-only) and the
 * exception stacks with unmapped guard pages between them.
 */
#pragma once

#include <norvu/types.h>
#include <arch/page_types.h>
#include <arch/percpu.h>

#define CPU_ENTRY_AREA_BASE		0xfffffe0000000000UL
#define CPU_ENTRY_AREA_RO_IDT		CPU_ENTRY_AREA_BASE
#define CPU_ENTRY_AREA_PER_CPU		(CPU_ENTRY_AREA_BASE + PAGE_SIZE)
#define CPU_ENTRY_AREA_MAP_SIZE		(512UL << 30)	/* one top-level slot */

#define EXCEPTION_STACK_ORDER		1
#define EXCEPTION_STKSZ			(PAGE_SIZE << EXCEPTION_STACK_ORDER)

/* Indices of the IST stacks; the TSS's IST entries are these plus one. */
enum exception_stack_ordering {
	ESTACK_DF,
	ESTACK_NMI,
	ESTACK_DB,
	ESTACK_MCE,
	ESTACK_VC,
	ESTACK_VC2,
	N_EXCEPTION_STACKS
};

#define IST_INDEX_DF		0
#define IST_INDEX_NMI		1
#define IST_INDEX_DB		2
#define IST_INDEX_MCE		3
#define IST_INDEX_VC		4

/* The exception stacks as they lie in the entry area: each preceded by a guard page. */
struct cea_exception_stacks {
	char DF_stack_guard[PAGE_SIZE];
	char DF_stack[EXCEPTION_STKSZ];
	char NMI_stack_guard[PAGE_SIZE];
	char NMI_stack[EXCEPTION_STKSZ];
	char DB_stack_guard[PAGE_SIZE];
	char DB_stack[EXCEPTION_STKSZ];
	char MCE_stack_guard[PAGE_SIZE];
	char MCE_stack[EXCEPTION_STKSZ];
	char VC_stack_guard[PAGE_SIZE];
	char VC_stack[EXCEPTION_STKSZ];
	char VC2_stack_guard[PAGE_SIZE];
	char VC2_stack[EXCEPTION_STKSZ];
	char IST_top_guard[PAGE_SIZE];
};
static_assert(sizeof(struct cea_exception_stacks) == 19 * PAGE_SIZE);

/* The backing store of the mapped stacks, per CPU. */
struct exception_stacks {
	char DF_stack[EXCEPTION_STKSZ];
	char NMI_stack[EXCEPTION_STKSZ];
	char DB_stack[EXCEPTION_STKSZ];
	char MCE_stack[EXCEPTION_STKSZ];
};

/* The stack the SYSCALL and SYSENTER paths land on before they find the task stack. */
struct entry_stack {
	char stack[PAGE_SIZE];
};

struct entry_stack_page {
	struct entry_stack stack;
} __aligned(PAGE_SIZE);

/* The 64-bit TSS as the processor reads it. */
struct x86_hw_tss {
	u32 reserved1;
	u64 sp0;
	u64 sp1;
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
} __packed;
static_assert(sizeof(struct x86_hw_tss) == 104);

#define IO_BITMAP_BITS			65536
#define IO_BITMAP_BYTES			(IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS			(IO_BITMAP_BYTES / sizeof(long))

struct x86_io_bitmap {
	u64 prev_sequence;
	unsigned int prev_max;
	unsigned long bitmap[IO_BITMAP_LONGS + 1];
	/* All ones: what the I/O-bitmap offset points at when a task may use every port. */
	unsigned long mapall[IO_BITMAP_LONGS + 1];
};

struct tss_struct {
	struct x86_hw_tss x86_tss;
	struct x86_io_bitmap io_bitmap;
} __aligned(PAGE_SIZE);

#define IO_BITMAP_OFFSET_VALID_MAP						\
	(__builtin_offsetof(struct tss_struct, io_bitmap.bitmap) -		\
	 __builtin_offsetof(struct tss_struct, x86_tss))
#define IO_BITMAP_OFFSET_VALID_ALL						\
	(__builtin_offsetof(struct tss_struct, io_bitmap.mapall) -		\
	 __builtin_offsetof(struct tss_struct, x86_tss))
/* The TSS limit covers the all-ones map and the byte after it. */
#define __KERNEL_TSS_LIMIT							\
	(IO_BITMAP_OFFSET_VALID_ALL + IO_BITMAP_BYTES + sizeof(unsigned long) - 1)
/* An offset beyond the limit: every port access from user mode faults. */
#define IO_BITMAP_OFFSET_INVALID	(__KERNEL_TSS_LIMIT + 1)

static_assert(__KERNEL_TSS_LIMIT == 0x4087);
static_assert(sizeof(struct tss_struct) == 5 * PAGE_SIZE);

DECLARE_PER_CPU_PAGE_ALIGNED(struct tss_struct, cpu_tss_rw);

struct debug_store_page {
	char data[PAGE_SIZE];
} __aligned(PAGE_SIZE);

struct cpu_entry_area {
	char gdt[PAGE_SIZE];
	struct entry_stack_page entry_stack_page;
	struct tss_struct tss;
	struct cea_exception_stacks estacks;
	struct debug_store_page cpu_debug_store;
	char cpu_debug_buffers[32 * PAGE_SIZE];
};

#define CPU_ENTRY_AREA_SIZE	(sizeof(struct cpu_entry_area))
static_assert(CPU_ENTRY_AREA_SIZE == 0x3b000);
static_assert(__builtin_offsetof(struct cpu_entry_area, tss) == 2 * PAGE_SIZE);
static_assert(__builtin_offsetof(struct cpu_entry_area, estacks) == 7 * PAGE_SIZE);
static_assert(__builtin_offsetof(struct cpu_entry_area, cpu_debug_store) == 26 * PAGE_SIZE);

DECLARE_PER_CPU(struct cea_exception_stacks *, cea_exception_stacks);
DECLARE_PER_CPU(unsigned int, _cea_offset);

/* CPU @cpu's entry area. */
struct cpu_entry_area *get_cpu_entry_area(int cpu);

/* Maps the entry areas of the possible CPUs (start-up). */
void setup_cpu_entry_areas(void);
void cea_set_pte(void *cea_vaddr, phys_addr_t pa, u64 prot);

/* The top of the given IST stack of this CPU, as the TSS holds it. */
#define __this_cpu_ist_bottom_va(name)						\
	((unsigned long)arch_this_cpu_read(cea_exception_stacks)->name##_stack)
#define __this_cpu_ist_top_va(name)	(__this_cpu_ist_bottom_va(name) + EXCEPTION_STKSZ)
