/* Descriptor formats: segment descriptors, system (TSS/LDT) descriptors and interrupt gates. */
#pragma once

#include <norvu/types.h>

/* An 8-byte code or data segment descriptor. */
struct desc_struct {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 4, s : 1, dpl : 2, p : 1;
	u16 limit1 : 4, avl : 1, l : 1, d : 1, g : 1, base2 : 8;
} __packed;
static_assert(sizeof(struct desc_struct) == 8);

/* A 16-byte system descriptor (TSS or LDT) of long mode. */
struct ldttss_desc {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 5, dpl : 2, p : 1;
	u16 limit1 : 4, zero0 : 3, g : 1, base2 : 8;
	u32 base3;
	u32 zero1;
} __packed;
static_assert(sizeof(struct ldttss_desc) == 16);

/* System-descriptor types. */
#define DESC_TSS		0x9	/* available 64-bit TSS */
#define DESC_LDT		0x2

/* Gate types. */
#define GATE_INTERRUPT		0xE
#define GATE_TRAP		0xF

struct idt_bits {
	u16 ist : 3, zero : 5, type : 5, dpl : 2, p : 1;
} __packed;

/* A 16-byte interrupt or trap gate of long mode. */
struct gate_struct {
	u16 offset_low;
	u16 segment;
	struct idt_bits bits;
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
} __packed;
static_assert(sizeof(struct gate_struct) == 16);

typedef struct gate_struct gate_desc;

static inline unsigned long gate_offset(const gate_desc *g)
{
	return g->offset_low | ((unsigned long)g->offset_middle << 16) |
	       ((unsigned long)g->offset_high << 32);
}

/* The operand of LGDT/LIDT/SGDT/SIDT. */
struct desc_ptr {
	u16 size;
	unsigned long address;
} __packed;
static_assert(sizeof(struct desc_ptr) == 10);
