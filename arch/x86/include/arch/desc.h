/* The GDT, the TSS descriptor and the IDT of each CPU, and the instructions that load them. */
#pragma once

#include <norvu/types.h>
#include <arch/desc_defs.h>
#include <arch/paravirt_types.h>
#include <arch/percpu.h>
#include <arch/segment.h>

struct gdt_page {
	struct desc_struct gdt[GDT_ENTRIES];
} __aligned(4096);

/* Each CPU's own GDT (the boot GDT of head_64.S is the template). */
DECLARE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page);

static inline struct desc_struct *get_cpu_gdt_rw(int cpu)
{
	return arch_per_cpu_ptr(&gdt_page, cpu)->gdt;
}

/* The read-only alias of a CPU's GDT in its CPU entry area. */
struct desc_struct *get_cpu_gdt_ro(int cpu);

static __always_inline void native_load_gdt(const struct desc_ptr *dtr)
{
	__asm__ __volatile__("lgdt %0" : : "m"(*dtr));
}

static __always_inline void native_load_idt(const struct desc_ptr *dtr)
{
	__asm__ __volatile__("lidt %0" : : "m"(*dtr));
}

static __always_inline void native_store_gdt(struct desc_ptr *dtr)
{
	__asm__ __volatile__("sgdt %0" : "=m"(*dtr));
}

static __always_inline void store_idt(struct desc_ptr *dtr)
{
	__asm__ __volatile__("sidt %0" : "=m"(*dtr));
}

static __always_inline void load_tr(unsigned int sel)
{
	__asm__ __volatile__("ltr %w0" : : "q"(sel));
}

static __always_inline unsigned long store_tr(void)
{
	unsigned long tr = 0;
	__asm__ __volatile__("str %w0" : "+r"(tr));
	return tr;
}

static __always_inline unsigned int store_ldt(void)
{
	unsigned int ldt;
	__asm__ __volatile__("sldt %0" : "=r"(ldt));
	return ldt;
}

/* Through the paravirtual operations table (<arch/paravirt.h>). */
#define load_gdt(dtr)	pv_ops.cpu.load_gdt(dtr)
#define load_idt(dtr)	pv_ops.cpu.load_idt(dtr)
#define store_gdt(dtr)	native_store_gdt(dtr)

/* Loads the writable GDT of @cpu, and its read-only alias. */
void load_direct_gdt(int cpu);
void load_fixmap_gdt(int cpu);

/* Fills a 16-byte system descriptor (TSS or LDT). */
static inline void set_tssldt_descriptor(struct ldttss_desc *desc, unsigned long addr,
					 unsigned int type, unsigned int size)
{
	desc->limit0 = (u16)(size & 0xFFFF);
	desc->base0 = (u16)(addr & 0xFFFF);
	desc->base1 = (addr >> 16) & 0xFF;
	desc->type = type;
	desc->dpl = 0;
	desc->p = 1;
	desc->limit1 = (size >> 16) & 0xF;
	desc->zero0 = 0;
	desc->g = 0;
	desc->base2 = (addr >> 24) & 0xFF;
	desc->base3 = (u32)(addr >> 32);
	desc->zero1 = 0;
}

/* The base address of a segment or system descriptor (system: 16 bytes). */
static inline unsigned long get_desc_base(const struct desc_struct *desc)
{
	return desc->base0 | ((unsigned long)desc->base1 << 16) |
	       ((unsigned long)desc->base2 << 24);
}

static inline unsigned long get_desc_limit(const struct desc_struct *desc)
{
	return desc->limit0 | ((unsigned long)desc->limit1 << 16);
}

/* The IDT of the kernel: 256 gates, loaded through its read-only alias. */
extern gate_desc idt_table[];
extern struct desc_ptr idt_descr;

void load_current_idt(void);
