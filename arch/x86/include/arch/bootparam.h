/*
 * The boot-parameters page ("zero page"): 4096 bytes that a boot loader fills in, laid out as
 * the x86 boot protocol defines it.  Norvu's own PVH entry builds one from the hypervisor's
 * start-of-day record, so that the rest of start-up reads a single format.
 */
#pragma once

#include <norvu/types.h>

#define E820_MAX_ENTRIES_ZEROPAGE 128

/* setup_header.loadflags */
#define LOADED_HIGH		(1 << 0)
#define KASLR_FLAG		(1 << 1)
#define QUIET_FLAG		(1 << 5)
#define KEEP_SEGMENTS		(1 << 6)
#define CAN_USE_HEAP		(1 << 7)

#define BOOT_FLAG_MAGIC		0xAA55
#define SETUP_HEADER_MAGIC	0x53726448	/* "HdrS" */

struct setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys_seg;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u8 ext_loader_ver;
	u8 ext_loader_type;
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 min_alignment;
	u16 xloadflags;
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
	u32 payload_offset;
	u32 payload_length;
	u64 setup_data;
	u64 pref_address;
	u32 init_size;
	u32 handover_offset;
	u32 kernel_info_offset;
} __packed;
static_assert(sizeof(struct setup_header) == 123);

/* One memory-map entry as the boot protocol stores it (the kernel's own table differs). */
struct boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;
static_assert(sizeof(struct boot_e820_entry) == 20);

struct screen_info {
	u8 data[0x40];
};

struct apm_bios_info {
	u8 data[0x14];
};

struct ist_info {
	u32 signature;
	u32 command;
	u32 event;
	u32 perf_level;
};

struct sys_desc_table {
	u16 length;
	u8 table[14];
};

struct olpc_ofw_header {
	u32 ofw_magic;
	u32 ofw_version;
	u32 cif_handler;
	u32 irq_desc_table;
} __packed;

struct edid_info {
	u8 dummy[128];
};

struct efi_info {
	u32 efi_loader_signature;
	u32 efi_systab;
	u32 efi_memdesc_size;
	u32 efi_memdesc_version;
	u32 efi_memmap;
	u32 efi_memmap_size;
	u32 efi_systab_hi;
	u32 efi_memmap_hi;
};

#define EDDMAXNR 6

struct edd_info {
	u8 device;
	u8 version;
	u16 interface_support;
	u16 legacy_max_cylinder;
	u8 legacy_max_head;
	u8 legacy_sectors_per_track;
	u8 params[74];
} __packed;
static_assert(sizeof(struct edd_info) == 82);

struct boot_params {
	struct screen_info screen_info;			/* 0x000 */
	struct apm_bios_info apm_bios_info;		/* 0x040 */
	u8 _pad2[4];					/* 0x054 */
	u64 tboot_addr;					/* 0x058 */
	struct ist_info ist_info;			/* 0x060 */
	u64 acpi_rsdp_addr;				/* 0x070 */
	u8 _pad3[8];					/* 0x078 */
	u8 hd0_info[16];				/* 0x080 */
	u8 hd1_info[16];				/* 0x090 */
	struct sys_desc_table sys_desc_table;		/* 0x0a0 */
	struct olpc_ofw_header olpc_ofw_header;		/* 0x0b0 */
	u32 ext_ramdisk_image;				/* 0x0c0 */
	u32 ext_ramdisk_size;				/* 0x0c4 */
	u32 ext_cmd_line_ptr;				/* 0x0c8 */
	u8 _pad4[112];					/* 0x0cc */
	u32 cc_blob_address;				/* 0x13c */
	struct edid_info edid_info;			/* 0x140 */
	struct efi_info efi_info;			/* 0x1c0 */
	u32 alt_mem_k;					/* 0x1e0 */
	u32 scratch;					/* 0x1e4 */
	u8 e820_entries;				/* 0x1e8 */
	u8 eddbuf_entries;				/* 0x1e9 */
	u8 edd_mbr_sig_buf_entries;			/* 0x1ea */
	u8 kbd_status;					/* 0x1eb */
	u8 secure_boot;					/* 0x1ec */
	u8 _pad5[2];					/* 0x1ed */
	u8 sentinel;					/* 0x1ef */
	u8 _pad6[1];					/* 0x1f0 */
	struct setup_header hdr;			/* 0x1f1 */
	u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
	u32 edd_mbr_sig_buffer[16];			/* 0x290 */
	struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; /* 0x2d0 */
	u8 _pad8[48];					/* 0xcd0 */
	struct edd_info eddbuf[EDDMAXNR];		/* 0xd00 */
	u8 _pad9[276];					/* 0xeec */
} __packed;

static_assert(sizeof(struct boot_params) == 4096);
static_assert(__builtin_offsetof(struct boot_params, tboot_addr) == 0x058);
static_assert(__builtin_offsetof(struct boot_params, acpi_rsdp_addr) == 0x070);
static_assert(__builtin_offsetof(struct boot_params, ext_ramdisk_image) == 0x0c0);
static_assert(__builtin_offsetof(struct boot_params, ext_cmd_line_ptr) == 0x0c8);
static_assert(__builtin_offsetof(struct boot_params, cc_blob_address) == 0x13c);
static_assert(__builtin_offsetof(struct boot_params, efi_info) == 0x1c0);
static_assert(__builtin_offsetof(struct boot_params, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(struct boot_params, sentinel) == 0x1ef);
static_assert(__builtin_offsetof(struct boot_params, hdr) == 0x1f1);
static_assert(__builtin_offsetof(struct boot_params, hdr.version) == 0x206);
static_assert(__builtin_offsetof(struct boot_params, hdr.ramdisk_image) == 0x218);
static_assert(__builtin_offsetof(struct boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(__builtin_offsetof(struct boot_params, hdr.setup_data) == 0x250);
static_assert(__builtin_offsetof(struct boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(__builtin_offsetof(struct boot_params, e820_table) == 0x2d0);
static_assert(__builtin_offsetof(struct boot_params, eddbuf) == 0xd00);
