/*
 * The firmware tables at start-up: find the root pointer (the boot loader's word, then the
 * EBDA and the BIOS area 0xE0000-0xFFFFF), walk the root table (XSDT, or RSDT for revision 0),
 * and keep a checked copy of every table it lists, so that tables can be looked up by their
 * signature and walked entry by entry at any time after.
 */
#include <norvu/kernel.h>
#include <norvu/acpi.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/io.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <arch/x86_init.h>

int acpi_disabled;
int acpi_noirq;
int acpi_pci_disabled;

struct acpi_table_fadt acpi_gbl_FADT;
u32 acpi_pm_timer_port;

/* Copies of the tables the root table lists. */
#define ACPI_MAX_TABLES		32
#define ACPI_TABLE_POOL_SIZE	(16 * 1024)

static u8 acpi_table_pool[ACPI_TABLE_POOL_SIZE] __aligned(8);
static size_t acpi_table_pool_used;
static struct acpi_table_header *acpi_tables[ACPI_MAX_TABLES];
static unsigned int acpi_table_count;
static bool acpi_tables_initialised;

static int __init parse_acpi(char *arg)
{
	if (arg && !strcmp(arg, "off"))
		acpi_disabled = 1;
	return 0;
}
early_param("acpi", parse_acpi);

u8 acpi_tb_checksum(const u8 *buffer, u32 length)
{
	u8 sum = 0;

	while (length--)
		sum = (u8)(sum + *buffer++);
	return sum;
}

/* A sound root pointer: signature, checksum of the first 20 bytes, and of all for revision 2+. */
static bool acpi_rsdp_valid(const struct acpi_table_rsdp *rsdp)
{
	if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8))
		return false;
	if (acpi_tb_checksum((const u8 *)rsdp, 20))
		return false;
	if (rsdp->revision >= 2 && acpi_tb_checksum((const u8 *)rsdp, rsdp->length < 36 ?
						     36 : rsdp->length))
		return false;
	return true;
}

/* Scan [start, start + length) on 16-byte boundaries for the root pointer. */
static u64 __init acpi_scan_rsdp(u64 start, unsigned long length)
{
	u8 *base = (u8 *)early_memremap(start, length);
	u64 found = 0;

	if (!base)
		return 0;
	for (unsigned long off = 0; off + sizeof(struct acpi_table_rsdp) <= length; off += 16) {
		if (acpi_rsdp_valid((const struct acpi_table_rsdp *)(base + off))) {
			found = start + off;
			break;
		}
	}
	early_memunmap(base, length);
	return found;
}

static u64 __init acpi_find_root_pointer(void)
{
	u64 ebda = 0;
	u16 *ebda_seg;
	u64 pa;

	/* The EBDA segment is the word at 0x40E; its first kilobyte is searched. */
	ebda_seg = (u16 *)early_memremap(0x40E, 2);
	if (ebda_seg) {
		ebda = (u64)*ebda_seg << 4;
		early_memunmap(ebda_seg, 2);
	}
	if (ebda > 0x400 && ebda < 0xA0000) {
		pa = acpi_scan_rsdp(ebda, 1024);
		if (pa)
			return pa;
	}
	return acpi_scan_rsdp(0xE0000, 0x20000);
}

u64 acpi_os_get_root_pointer(void)
{
	u64 pa = 0;

	if (x86_init.acpi.get_root_pointer)
		pa = x86_init.acpi.get_root_pointer();
	if (!pa)
		pa = acpi_find_root_pointer();
	return pa;
}

/* Copy the table at @pa into the pool after checking its checksum. */
static struct acpi_table_header *__init acpi_copy_table(u64 pa)
{
	struct acpi_table_header *hdr, *copy;
	u32 length;

	hdr = (struct acpi_table_header *)early_memremap(pa, sizeof(*hdr));
	if (!hdr)
		return nullptr;
	length = hdr->length;
	early_memunmap(hdr, sizeof(*hdr));

	if (length < sizeof(*hdr) || length > ACPI_TABLE_POOL_SIZE - acpi_table_pool_used) {
		pr_warn("ACPI: table at 0x%llx of length %u not kept\n", pa, length);
		return nullptr;
	}

	hdr = (struct acpi_table_header *)early_memremap(pa, length);
	if (!hdr)
		return nullptr;
	copy = (struct acpi_table_header *)(acpi_table_pool + acpi_table_pool_used);
	memcpy(copy, hdr, length);
	early_memunmap(hdr, length);

	if (acpi_tb_checksum((const u8 *)copy, length)) {
		pr_warn("ACPI: %.4s table at 0x%llx has a bad checksum: ignored\n", copy->signature,
			pa);
		return nullptr;
	}
	acpi_table_pool_used += ALIGN(length, 8);
	pr_info("ACPI: %.4s 0x%016llx %06X (v%02d %.6s %.8s %08X)\n", copy->signature, pa,
		length, copy->revision, copy->oem_id, copy->oem_table_id, copy->oem_revision);
	return copy;
}

int __init acpi_table_init(void)
{
	struct acpi_table_rsdp *rsdp;
	struct acpi_table_header *root;
	unsigned int entry_size, nr;
	u64 rsdp_pa, root_pa;
	bool xsdt;

	if (acpi_tables_initialised)
		return 0;

	rsdp_pa = acpi_os_get_root_pointer();
	if (!rsdp_pa)
		return -ENODEV;

	rsdp = (struct acpi_table_rsdp *)early_memremap(rsdp_pa, sizeof(*rsdp));
	if (!rsdp)
		return -ENOMEM;
	if (!acpi_rsdp_valid(rsdp)) {
		early_memunmap(rsdp, sizeof(*rsdp));
		return -ENODEV;
	}
	xsdt = rsdp->revision >= 2 && rsdp->xsdt_physical_address;
	root_pa = xsdt ? rsdp->xsdt_physical_address : rsdp->rsdt_physical_address;
	pr_info("ACPI: RSDP 0x%016llx %06X (v%02d %.6s)\n", rsdp_pa,
		rsdp->revision >= 2 ? rsdp->length : 20, rsdp->revision, rsdp->oem_id);
	early_memunmap(rsdp, sizeof(*rsdp));

	root = acpi_copy_table(root_pa);
	if (!root || memcmp(root->signature, xsdt ? ACPI_SIG_XSDT : ACPI_SIG_RSDT, 4))
		return -ENODEV;

	entry_size = xsdt ? 8 : 4;
	nr = (root->length - (u32)sizeof(*root)) / entry_size;
	for (unsigned int i = 0; i < nr && acpi_table_count < ACPI_MAX_TABLES; i++) {
		const u8 *p = (const u8 *)(root + 1) + i * entry_size;
		u64 pa = 0;
		struct acpi_table_header *t;

		memcpy(&pa, p, entry_size);
		if (!pa)
			continue;
		t = acpi_copy_table(pa);
		if (t)
			acpi_tables[acpi_table_count++] = t;
	}

	/* The FADT is kept whole (shorter, older ones are zero-extended). */
	root = acpi_get_table_by_sig(ACPI_SIG_FADT);
	if (root) {
		memcpy(&acpi_gbl_FADT, root, min_t(size_t, root->length, sizeof(acpi_gbl_FADT)));
		/* The PM timer: the extended block when it is an I/O port, else the 32-bit one. */
		if (root->length >= sizeof(acpi_gbl_FADT) &&
		    acpi_gbl_FADT.xpm_timer_block.space_id == ACPI_ADR_SPACE_SYSTEM_IO &&
		    acpi_gbl_FADT.xpm_timer_block.address)
			acpi_pm_timer_port = (u32)acpi_gbl_FADT.xpm_timer_block.address;
		else
			acpi_pm_timer_port = acpi_gbl_FADT.pm_timer_block;
	}

	acpi_tables_initialised = true;
	return 0;
}

int __init acpi_boot_table_init(void)
{
	int error;

	if (acpi_disabled)
		return 1;

	error = acpi_table_init();
	if (error) {
		acpi_disabled = 1;
		return error;
	}
	return 0;
}

struct acpi_table_header *acpi_get_table_by_sig(const char *signature)
{
	for (unsigned int i = 0; i < acpi_table_count; i++)
		if (!memcmp(acpi_tables[i]->signature, signature, ACPI_NAMESEG_SIZE))
			return acpi_tables[i];
	return nullptr;
}

/* Runs @handler on the table; 0 when it was found, -ENODEV otherwise. */
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	struct acpi_table_header *table;

	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler)
		return -EINVAL;

	table = acpi_get_table_by_sig(id);
	if (!table)
		return -ENODEV;
	handler(table);
	return 0;
}

/*
 * Walk the entries that follow the first @table_size bytes of table @id, calling the handler
 * of each entry type in @proc; @max_entries (0 = no limit) stops the walk.  Returns the number
 * of entries handled, or a negative error (also when a handler fails or an entry is malformed).
 */
int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
				   struct acpi_subtable_proc *proc, int proc_num,
				   unsigned int max_entries)
{
	struct acpi_table_header *table;
	unsigned long entry, end;
	unsigned int count = 0;

	if (acpi_disabled)
		return -ENODEV;
	if (!id)
		return -EINVAL;

	table = acpi_get_table_by_sig(id);
	if (!table) {
		pr_debug("ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}

	entry = (unsigned long)table + table_size;
	end = (unsigned long)table + table->length;
	while (entry + sizeof(struct acpi_subtable_header) <= end) {
		union acpi_subtable_headers *hdr = (union acpi_subtable_headers *)entry;
		unsigned int len = hdr->common.length;

		if (!len || entry + len > end) {
			pr_err("ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, hdr->common.type);
			return -EINVAL;
		}
		if (max_entries && count >= max_entries)
			break;
		for (int i = 0; i < proc_num; i++) {
			if (hdr->common.type != proc[i].id)
				continue;
			if (!proc[i].handler || proc[i].handler(hdr, end))
				return -EINVAL;
			proc[i].count++;
			count++;
			break;
		}
		entry += len;
	}

	return (int)count;
}

int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	struct acpi_subtable_proc proc = {
		.id = entry_id,
		.handler = handler,
		.count = 0,
	};

	return acpi_table_parse_entries_array(id, table_size, &proc, 1, max_entries);
}

int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), id,
					handler, max_entries);
}
