/*
 * The MultiProcessor Specification table: the floating pointer, the configuration table
 * header and the entries the kernel reads (processors and IO-APICs).
 */
#pragma once

#include <norvu/types.h>
#include <norvu/compiler.h>

#define MPF_SIGNATURE	"_MP_"
#define MPC_SIGNATURE	"PCMP"

struct mpf_intel {
	char signature[4];
	u32 physptr;
	u8 length;		/* in 16-byte units */
	u8 specification;	/* 1: v1.1, 4: v1.4 */
	u8 checksum;
	u8 feature1;		/* default configuration, 0 = table present */
	u8 feature2;		/* bit 7: IMCR present (PIC mode) */
	u8 feature3, feature4, feature5;
} __packed;
static_assert(sizeof(struct mpf_intel) == 16);

struct mpc_table {
	char signature[4];
	u16 length;
	char spec;
	char checksum;
	char oem[8];
	char productid[12];
	u32 oemptr;
	u16 oemsize;
	u16 oemcount;
	u32 lapic;
	u32 reserved;
} __packed;
static_assert(sizeof(struct mpc_table) == 44);

enum mp_entry_type {
	MP_PROCESSOR = 0,
	MP_BUS = 1,
	MP_IOAPIC = 2,
	MP_INTSRC = 3,
	MP_LINTSRC = 4,
};

#define CPU_ENABLED		1
#define CPU_BOOTPROCESSOR	2
#define MPC_APIC_USABLE		0x01

struct mpc_cpu {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 cpuflag;
	u32 cpufeature;
	u32 featureflag;
	u32 reserved[2];
} __packed;
static_assert(sizeof(struct mpc_cpu) == 20);

/* An MP-table processor has no ACPI processor ID. */
#define CPU_ACPIID_INVALID	0xFFFFFFFFu

int mpparse_find_mptable(void);
void default_get_smp_config(unsigned int early);
void get_smp_config(void);
