/*
 * Firmware tables: the root pointer, the root table (RSDT or XSDT), a look-up of a table by
 * its signature and the walk over the entries of the interrupt-controller table (MADT).  The
 * tables are read in place through boot-time mappings; only what start-up needs is described.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/compiler.h>
#include <norvu/init.h>

#define ACPI_NAMESEG_SIZE	4
#define ACPI_OEM_ID_SIZE	6
#define ACPI_OEM_TABLE_ID_SIZE	8

#define ACPI_SIG_RSDP		"RSD PTR "
#define ACPI_SIG_RSDT		"RSDT"
#define ACPI_SIG_XSDT		"XSDT"
#define ACPI_SIG_MADT		"APIC"
#define ACPI_SIG_FADT		"FACP"
#define ACPI_SIG_HPET		"HPET"

struct acpi_table_rsdp {
	char signature[8];
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	u8 revision;
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum;
	u8 reserved[3];
} __packed;
static_assert(sizeof(struct acpi_table_rsdp) == 36);

struct acpi_table_header {
	char signature[ACPI_NAMESEG_SIZE];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	char oem_table_id[ACPI_OEM_TABLE_ID_SIZE];
	u32 oem_revision;
	char asl_compiler_id[ACPI_NAMESEG_SIZE];
	u32 asl_compiler_revision;
} __packed;
static_assert(sizeof(struct acpi_table_header) == 36);

struct acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
} __packed;
static_assert(sizeof(struct acpi_generic_address) == 12);

#define ACPI_ADR_SPACE_SYSTEM_MEMORY	0
#define ACPI_ADR_SPACE_SYSTEM_IO	1

/* The fixed hardware description, up to the extended PM timer block. */
struct acpi_table_fadt {
	struct acpi_table_header header;
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	struct acpi_generic_address reset_register;
	u8 reset_value;
	u16 arm_boot_flags;
	u8 minor_revision;
	u64 Xfacs;
	u64 Xdsdt;
	struct acpi_generic_address xpm1a_event_block;
	struct acpi_generic_address xpm1b_event_block;
	struct acpi_generic_address xpm1a_control_block;
	struct acpi_generic_address xpm1b_control_block;
	struct acpi_generic_address xpm2_control_block;
	struct acpi_generic_address xpm_timer_block;
} __packed;
static_assert(__builtin_offsetof(struct acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(struct acpi_table_fadt, flags) == 112);
static_assert(__builtin_offsetof(struct acpi_table_fadt, xpm_timer_block) == 208);

#define ACPI_FADT_32BIT_TIMER		(1u << 8)
#define ACPI_FADT_APIC_PHYSICAL		(1u << 19)

/* A copy of the FADT made at table initialisation (zero when there is none). */
extern struct acpi_table_fadt acpi_gbl_FADT;
/* The PM timer's I/O port from the FADT, 0 when there is none. */
extern u32 acpi_pm_timer_port;

/* The interrupt-controller table and its entries. */
struct acpi_table_madt {
	struct acpi_table_header header;
	u32 address;		/* local APIC physical address */
	u32 flags;
} __packed;
static_assert(sizeof(struct acpi_table_madt) == 44);

#define ACPI_MADT_PCAT_COMPAT	1

struct acpi_subtable_header {
	u8 type;
	u8 length;
} __packed;

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
	ACPI_MADT_TYPE_RESERVED = 28,
};

struct acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic) == 8);

struct acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
} __packed;
static_assert(sizeof(struct acpi_madt_io_apic) == 12);

struct acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
} __packed;
static_assert(sizeof(struct acpi_madt_interrupt_override) == 10);

struct acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic_nmi) == 6);

struct acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	u64 address;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic_override) == 12);

struct acpi_madt_local_x2apic {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
} __packed;
static_assert(sizeof(struct acpi_madt_local_x2apic) == 16);

#define ACPI_MADT_ENABLED		1
#define ACPI_MADT_ONLINE_CAPABLE	2

/* inti_flags: polarity bits 0-1, trigger mode bits 2-3. */
#define ACPI_MADT_POLARITY_MASK		3
#define ACPI_MADT_TRIGGER_MASK		(3 << 2)

union acpi_subtable_headers {
	struct acpi_subtable_header common;
};

typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);
typedef int (*acpi_tbl_entry_handler)(union acpi_subtable_headers *header,
				      const unsigned long end);

struct acpi_subtable_proc {
	int id;
	acpi_tbl_entry_handler handler;
	int count;
};

extern int acpi_disabled;
extern int acpi_noirq;
extern int acpi_pci_disabled;
extern bool acpi_lapic;
extern bool acpi_ioapic;

/* The MADT processor-entry rules (arch/x86/kernel/acpi/boot.cpp). */
bool acpi_online_capable_supported(u8 fadt_revision, u8 fadt_minor_revision);
bool acpi_processor_entry_usable(u32 lapic_flags, bool online_capable_supported);
bool acpi_x2apic_entry_ignored(u32 apic_id, bool lapic_cpus_listed);

/* Table reader (drivers/acpi/tables.cpp). */
int __init acpi_table_init(void);
int __init acpi_boot_table_init(void);
u64 acpi_os_get_root_pointer(void);
struct acpi_table_header *acpi_get_table_by_sig(const char *signature);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
				   struct acpi_subtable_proc *proc, int proc_num,
				   unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries);
/* Checksum over @length bytes: 0 for a sound table. */
u8 acpi_tb_checksum(const u8 *buffer, u32 length);

/* Platform use of the tables (arch/x86/kernel/acpi/boot.cpp). */
int __init acpi_boot_init(void);
int acpi_madt_oem_check_hook(char *oem_id, char *oem_table_id);
/* The interrupt source overrides of the legacy IRQs (GSI or -1, and the MADT flags). */
struct acpi_int_src_ovr_entry {
	int gsi;
	u16 inti_flags;
};
extern struct acpi_int_src_ovr_entry acpi_int_src_ovr[16];
