/*
 * PVH start-of-day: turn the hvm_start_info record into a boot_params page.
 *
 * Runs from pvh_start_xen before startup_64, on the boot page tables, with .bss not yet
 * cleared: everything it writes lives in start-up data.  The record and everything it points
 * to lie in memory the map calls usable, so all of it is copied here, before any allocator runs.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/string.h>
#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/page_types.h>
#include <arch/setup.h>
#include <xen/interface/hvm/start_info.h>

/* The ISA hole: video memory and option ROMs, never RAM. */
#define ISA_START_ADDRESS	0xa0000
#define ISA_END_ADDRESS		0x100000

/* Type of loader in the setup header: a PVH (Xen-protocol) loader. */
#define PVH_LOADER_TYPE		0x90

/* Boot protocol version the page claims to follow. */
#define PVH_BOOT_PROTOCOL	0x212

struct boot_params pvh_bootparams __initdata;
extern "C" u64 pvh_start_info_pa;	/* set by pvh_start_xen */

/* The part of physical memory the boot page tables map: what the record may point into. */
static bool __init pvh_reachable(u64 paddr, u64 size)
{
	return paddr < EARLY_DIRECT_MAP_SIZE && size <= EARLY_DIRECT_MAP_SIZE - paddr;
}

void __init init_pvh_bootparams(const struct hvm_start_info *si)
{
	memset(&pvh_bootparams, 0, sizeof(pvh_bootparams));

	u32 nr = 0;
	if (si->version >= 1 && si->memmap_paddr && si->memmap_entries &&
	    pvh_reachable(si->memmap_paddr,
			  (u64)si->memmap_entries * sizeof(struct hvm_memmap_table_entry))) {
		const auto *ep = (const struct hvm_memmap_table_entry *)__va(si->memmap_paddr);

		for (u32 i = 0; i < si->memmap_entries && nr < E820_MAX_ENTRIES_ZEROPAGE - 1; i++) {
			/* Empty entries carry nothing; QEMU's firmware leaves some. */
			if (!ep[i].size)
				continue;
			pvh_bootparams.e820_table[nr].addr = ep[i].addr;
			pvh_bootparams.e820_table[nr].size = ep[i].size;
			pvh_bootparams.e820_table[nr].type = ep[i].type;
			nr++;
		}
	}

	/* Keep the ISA hole out of the RAM even when the map says nothing of it. */
	pvh_bootparams.e820_table[nr].addr = ISA_START_ADDRESS;
	pvh_bootparams.e820_table[nr].size = ISA_END_ADDRESS - ISA_START_ADDRESS;
	pvh_bootparams.e820_table[nr].type = E820_TYPE_RESERVED;
	nr++;
	pvh_bootparams.e820_entries = (u8)nr;

	pvh_bootparams.hdr.cmd_line_ptr = (u32)si->cmdline_paddr;
	pvh_bootparams.ext_cmd_line_ptr = (u32)(si->cmdline_paddr >> 32);

	if (si->nr_modules && si->modlist_paddr &&
	    pvh_reachable(si->modlist_paddr, sizeof(struct hvm_modlist_entry))) {
		/* The first module is the initial RAM disk. */
		const auto *mod = (const struct hvm_modlist_entry *)__va(si->modlist_paddr);

		pvh_bootparams.hdr.ramdisk_image = (u32)mod->paddr;
		pvh_bootparams.ext_ramdisk_image = (u32)(mod->paddr >> 32);
		pvh_bootparams.hdr.ramdisk_size = (u32)mod->size;
		pvh_bootparams.ext_ramdisk_size = (u32)(mod->size >> 32);
	}

	pvh_bootparams.acpi_rsdp_addr = si->rsdp_paddr;

	pvh_bootparams.hdr.boot_flag = BOOT_FLAG_MAGIC;
	pvh_bootparams.hdr.header = SETUP_HEADER_MAGIC;
	pvh_bootparams.hdr.version = PVH_BOOT_PROTOCOL;
	pvh_bootparams.hdr.type_of_loader = PVH_LOADER_TYPE;
	pvh_bootparams.hdr.cmdline_size = COMMAND_LINE_SIZE - 1;
}

/* Called from pvh_start_xen, on the boot stack. */
asmlinkage void __init xen_prepare_pvh(void)
{
	u64 pa = pvh_start_info_pa;

	if (!pvh_reachable(pa, sizeof(struct hvm_start_info)))
		goto bad;
	{
		const auto *si = (const struct hvm_start_info *)__va(pa);

		if (si->magic != XEN_HVM_START_MAGIC_VALUE)
			goto bad;
		init_pvh_bootparams(si);
		return;
	}
bad:
	/* Nothing to boot from: no console is up yet either, so stop here. */
	for (;;)
		__asm__ __volatile__("cli; hlt");
}
