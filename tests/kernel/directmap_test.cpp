/*
 * The direct map, the cache modes and the kernel image mapping on the running machine.
 *
 * The cache-mode tables are checked for the PAT layouts start-up may choose, both ways; the
 * direct map is walked against the firmware's memory map and against its per-size counts; the
 * image mapping against the linker's symbols.
 *
 * Making the image read-only cannot be undone, so it happens only in a boot of its own:
 * "ktest.mark_rodata_ro" (with "ktest.filter=directmap") makes one case do it and check every
 * section's permissions, and "ktest.fault=<name>" makes another do it and then write to the
 * text, write to read-only data or execute data; the boot scenario checks the kernel's fault
 * report.
 */
#include <norvu/ktest.h>
#include <norvu/execmem.h>
#include <norvu/gfp.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/page-flags.h>
#include <norvu/pci.h>
#include <norvu/set_memory.h>
#include <norvu/string.h>
#include <arch/cmdline.h>
#include <arch/cpufeature.h>
#include <arch/e820.h>
#include <arch/fixmap.h>
#include <arch/init.h>
#include <arch/memtype.h>
#include <arch/msr.h>
#include <arch/page_types.h>
#include <arch/pgtable.h>
#include <arch/pgtable_types.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <arch/tlbflush.h>
#include <arch/video.h>

struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned int page_size_mask;
};
int split_mem_range(struct map_range *mr, int nr_range, unsigned long start, unsigned long end,
		    unsigned int mask);
bool pcid_has_invlpg_erratum(const struct cpuinfo_x86 *c);
extern int nr_pfn_mapped;

#define SZ_2M_		(1UL << 21)
#define SZ_1G_		(1UL << 30)
#define M2		(1U << PG_LEVEL_2M)
#define G1		(1U << PG_LEVEL_1G)

/* Set once a case made the image read-only (it stays so). */
static bool image_read_only;

/* ---- Cache modes ---- */

/* The tables as they were, put back after a case changed them. */
struct cache_state {
	u16 c2p[_PAGE_CACHE_MODE_NUM];
	u8 p2c[8];
};

static void save_cache_state(struct cache_state *s)
{
	memcpy(s->c2p, __cachemode2pte_tbl, sizeof(s->c2p));
	memcpy(s->p2c, __pte2cachemode_tbl, sizeof(s->p2c));
}

static void restore_cache_state(const struct cache_state *s)
{
	memcpy(__cachemode2pte_tbl, s->c2p, sizeof(s->c2p));
	memcpy(__pte2cachemode_tbl, s->p2c, sizeof(s->p2c));
}

/* What PCD and PWT mean without a PAT. */
static const struct cache_state power_on = {
	{ 0, _PAGE_PCD, _PAGE_PCD, _PAGE_PCD | _PAGE_PWT, _PAGE_PCD, _PAGE_PCD, 0, 0 },
	{ _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS,
	  _PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS,
	  _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC },
};

#define PAT_FULL	0x0407050600070106ULL	/* WB WC UC- UC WB WP UC- WT */
#define PAT_COMPAT	0x0007040600070406ULL	/* WB WT UC- UC, twice */
#define PAT_OLD_INTEL	0x0007010600070106ULL	/* WB WC UC- UC, twice */

KTEST(directmap, cache_modes_of_the_full_pat)
{
	static const struct {
		enum page_cache_mode mode;
		unsigned long bits;
	} cases[] = {
		{ _PAGE_CACHE_MODE_WB, 0 },
		{ _PAGE_CACHE_MODE_WC, _PAGE_PWT },
		{ _PAGE_CACHE_MODE_UC_MINUS, _PAGE_PCD },
		{ _PAGE_CACHE_MODE_UC, _PAGE_PCD | _PAGE_PWT },
		{ _PAGE_CACHE_MODE_WP, _PAGE_PAT | _PAGE_PWT },
		{ _PAGE_CACHE_MODE_WT, _PAGE_PAT | _PAGE_PCD | _PAGE_PWT },
	};
	struct cache_state saved;

	save_cache_state(&saved);
	init_cache_modes(PAT_FULL);
	for (const auto &c : cases) {
		KEXPECT_EQ(cachemode2protval(c.mode), c.bits);
		KEXPECT_EQ((int)pgprot2cachemode(__pgprot(c.bits | __PAGE_KERNEL)), (int)c.mode);
	}
	/* The upper twins of WB and UC- translate back to them. */
	KEXPECT_EQ((int)pgprot2cachemode(__pgprot(_PAGE_PAT)), (int)_PAGE_CACHE_MODE_WB);
	KEXPECT_EQ((int)pgprot2cachemode(__pgprot(_PAGE_PAT | _PAGE_PCD)),
		   (int)_PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT_TRUE(x86_has_pat_wp());
	/* Large entries carry the PAT bit at bit 12, and back. */
	KEXPECT_EQ(protval_4k_2_large(_PAGE_PAT | _PAGE_PWT), (u64)(_PAGE_PAT_LARGE | _PAGE_PWT));
	KEXPECT_EQ(protval_large_2_4k(_PAGE_PAT_LARGE | _PAGE_PCD), (u64)(_PAGE_PAT | _PAGE_PCD));
	KEXPECT_EQ(pgprot_val(pgprot_writecombine(__pgprot(__PAGE_KERNEL | _PAGE_PCD))),
		   (u64)(__PAGE_KERNEL | _PAGE_PWT));
	restore_cache_state(&saved);
}

KTEST(directmap, cache_modes_without_pat)
{
	struct cache_state saved;

	save_cache_state(&saved);
	/* From the tables as they are before the PAT is set up. */
	restore_cache_state(&power_on);
	init_cache_modes(PAT_COMPAT);
	/* Write-combining falls back to PCD alone (uncached-minus); no WP entry. */
	KEXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WC), (unsigned long)_PAGE_PCD);
	KEXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WT), (unsigned long)_PAGE_PWT);
	KEXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_UC), (unsigned long)(_PAGE_PCD | _PAGE_PWT));
	KEXPECT_FALSE(x86_has_pat_wp());
	for (unsigned int idx = 0; idx < 8; idx++)
		KEXPECT_EQ(__pte2cachemode_tbl[idx], __pte2cachemode_tbl[idx & 3]);

	restore_cache_state(&power_on);
	init_cache_modes(PAT_OLD_INTEL);
	KEXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WC), (unsigned long)_PAGE_PWT);
	KEXPECT_FALSE(x86_has_pat_wp());
	/* No WT entry: write-through falls back to PCD alone, uncached-minus. */
	KEXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WT), (unsigned long)_PAGE_PCD);
	restore_cache_state(&saved);
}

KTEST(directmap, cache_mode_configuration_message)
{
	struct cache_state saved;

	save_cache_state(&saved);
	ktest_capture_start();
	init_cache_modes(0x0003020600070106ULL);	/* reserved types 2 and 3 count as WB */
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has(
		"x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WB  WB  UC  \n"));
	restore_cache_state(&saved);
}

KTEST(directmap, pat_state_of_this_machine)
{
	if (pat_enabled()) {
		u64 val;

		rdmsrq(MSR_IA32_CR_PAT, val);
		KEXPECT_EQ(val, pat_msr_val);
		KEXPECT_TRUE(memory_caching_control & CACHE_PAT);
		KEXPECT_TRUE(pat_msr_val == PAT_FULL || pat_msr_val == PAT_OLD_INTEL);
	} else {
		KEXPECT_FALSE(memory_caching_control & CACHE_PAT);
	}
	/* The live tables translate what the chosen value holds. */
	for (unsigned int i = 0; i < 8; i++) {
		unsigned int type = (unsigned int)(pat_msr_val >> (i * 8)) & 7;
		unsigned int mode = __pte2cachemode_tbl[i];

		if (type == PAT_WB || type == 2 || type == 3)
			KEXPECT_EQ(mode, (unsigned int)_PAGE_CACHE_MODE_WB);
		else if (type == PAT_UC_MINUS)
			KEXPECT_EQ(mode, (unsigned int)_PAGE_CACHE_MODE_UC_MINUS);
	}
	KEXPECT_EQ(__cachemode2pte_tbl[_PAGE_CACHE_MODE_WB], 0);
}

/* Firmware that leaves the PAT at 0: start-up falls back to what PCD and PWT select alone. */
KTEST(directmap, pat_left_zero_by_firmware)
{
	/* pat_bp_init() is start-up code: gone once the image is read-only. */
	if (image_read_only || !boot_cpu_has(X86_FEATURE_PAT))
		return;

	struct cache_state saved;
	u64 saved_msr, saved_val = pat_msr_val;
	bool saved_disabled = pat_disabled;
	unsigned int saved_control = memory_caching_control;

	save_cache_state(&saved);
	rdmsrq(MSR_IA32_CR_PAT, saved_msr);
	wrmsrq(MSR_IA32_CR_PAT, 0);
	pat_disabled = false;
	pat_msr_val = 0;
	restore_cache_state(&power_on);

	ktest_capture_start();
	pat_bp_init();
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("x86/PAT: PAT support disabled by the firmware.\n"));
	KEXPECT_TRUE(ktest_captured_has(
		"x86/PAT: Configuration [0-7]: WB  WT  UC- UC  WB  WT  UC- UC  \n"));
	KEXPECT_EQ(pat_msr_val, PAT_COMPAT);
	KEXPECT_TRUE(pat_disabled);
	KEXPECT_FALSE(memory_caching_control & CACHE_PAT);
	KEXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WC), (unsigned long)_PAGE_PCD);

	wrmsrq(MSR_IA32_CR_PAT, saved_msr);
	pat_msr_val = saved_val;
	pat_disabled = saved_disabled;
	memory_caching_control = saved_control;
	restore_cache_state(&saved);
}

KTEST(directmap, pat_disable_once)
{
	bool was_disabled = pat_disabled;
	unsigned int was_control = memory_caching_control;

	pat_disabled = false;
	memory_caching_control |= CACHE_PAT;
	ktest_capture_start();
	pat_disable("test reason one");
	pat_disable("test reason two");
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("x86/PAT: test reason one\n"));
	KEXPECT_FALSE(ktest_captured_has("test reason two"));
	KEXPECT_TRUE(pat_disabled);
	KEXPECT_FALSE(memory_caching_control & CACHE_PAT);
	pat_disabled = was_disabled;
	memory_caching_control = was_control;
}

/* ---- Protections of user mappings and frame buffers ---- */

KTEST(directmap, user_protections)
{
	const u64 nx = __supported_pte_mask & _PAGE_NX;
	static const struct {
		unsigned long flags;
		u64 prot;
	} cases[] = {
		{ VM_NONE, 0x120 },
		{ VM_READ, 0x25 | _PAGE_NX },
		{ VM_WRITE, 0x25 | _PAGE_NX },			/* private: copy on write */
		{ VM_READ | VM_WRITE, 0x25 | _PAGE_NX },
		{ VM_EXEC, 0x25 },
		{ VM_READ | VM_WRITE | VM_EXEC, 0x25 },
		{ VM_SHARED, 0x120 },
		{ VM_SHARED | VM_READ, 0x25 | _PAGE_NX },
		{ VM_SHARED | VM_WRITE, 0x27 | _PAGE_NX },
		{ VM_SHARED | VM_READ | VM_WRITE, 0x27 | _PAGE_NX },
		{ VM_SHARED | VM_EXEC, 0x25 },
		{ VM_SHARED | VM_READ | VM_EXEC, 0x25 },
		{ VM_SHARED | VM_WRITE | VM_EXEC, 0x27 },
		{ VM_SHARED | VM_READ | VM_WRITE | VM_EXEC, 0x27 },
	};

	for (const auto &c : cases) {
		u64 want = c.prot & (c.prot & _PAGE_PRESENT ? (~(u64)_PAGE_NX | nx) : ~0ULL);

		KEXPECT_EQ(pgprot_val(vm_get_page_prot(c.flags)), want);
	}
	/* The protection key goes to entry bits 59..62. */
	KEXPECT_EQ(pgprot_val(vm_get_page_prot(VM_READ | VM_PKEY_BIT0 | VM_PKEY_BIT3)) &
		   (0xfULL << 59), (1ULL << 59) | (1ULL << 62));
	/* Without encryption the map does not change. */
	pgprot_t saved[16];

	memcpy(saved, protection_map, sizeof(saved));
	add_encrypt_protection_map();
	KEXPECT_EQ(memcmp(saved, protection_map, sizeof(saved)), 0);
}

KTEST(directmap, frame_buffers)
{
	struct pci_dev display, other;
	struct resource fb = { 0xe0000000, 0xe0ffffff, "fb", IORESOURCE_MEM };

	pgprot_t p = pgprot_framebuffer(__pgprot(__PAGE_KERNEL | _PAGE_PWT | _PAGE_PAT), 0, 0, 0);

	KEXPECT_EQ(pgprot_val(p) & _PAGE_CACHE_MASK,
		   (u64)cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
	KEXPECT_EQ(pgprot_val(p) & ~(u64)_PAGE_CACHE_MASK, (u64)__PAGE_KERNEL);

	memset(&display, 0, sizeof(display));
	memset(&other, 0, sizeof(other));
	display.class_code = 0x030000;
	display.resource[0] = { 0xe0000000, 0xefffffff, "bar0", IORESOURCE_MEM };
	other.class_code = 0x020000;	/* a network controller */
	KEXPECT_TRUE(pci_find_resource(&display, &fb) == &display.resource[0]);
	fb.flags = IORESOURCE_IO;
	KEXPECT_TRUE(pci_find_resource(&display, &fb) == nullptr);

	/* Unregistered devices are no PCI devices; only a display device can be primary. */
	KEXPECT_FALSE(video_is_primary_device(&display.dev));
	pci_device_add(&display);
	pci_device_add(&other);
	KEXPECT_FALSE(video_is_primary_device(&display.dev));
	vga_set_default_device(&display);
	KEXPECT_TRUE(video_is_primary_device(&display.dev));
	vga_set_default_device(&other);
	KEXPECT_FALSE(video_is_primary_device(&other.dev));
	vga_set_default_device(nullptr);
	pci_device_remove(&other);
	pci_device_remove(&display);
	KEXPECT_FALSE(dev_is_pci(&display.dev));
}

/* ---- Walking the kernel's tables ---- */

/* The leaf mapping @addr in the kernel tables, its level in *level; 0 when none. */
static u64 leaf_of(unsigned long addr, int *level)
{
	u64 e = native_pgd_val(*pgd_offset_k(addr));

	*level = PG_LEVEL_NONE;
	if (!(e & _PAGE_PRESENT))
		return 0;
	e = ((u64 *)__va(e & PTE_PFN_MASK))[(addr >> PUD_SHIFT) & 511];
	if (!(e & _PAGE_PRESENT))
		return 0;
	if (e & _PAGE_PSE) {
		*level = PG_LEVEL_1G;
		return e;
	}
	e = ((u64 *)__va(e & PTE_PFN_MASK))[(addr >> PMD_SHIFT) & 511];
	if (!(e & _PAGE_PRESENT))
		return 0;
	if (e & _PAGE_PSE) {
		*level = PG_LEVEL_2M;
		return e;
	}
	e = ((u64 *)__va(e & PTE_PFN_MASK))[(addr >> PAGE_SHIFT) & 511];
	if (!(e & _PAGE_PRESENT))
		return 0;
	*level = PG_LEVEL_4K;
	return e;
}

static unsigned long level_size(int level)
{
	return level == PG_LEVEL_1G ? SZ_1G_ : level == PG_LEVEL_2M ? SZ_2M_ : PAGE_SIZE;
}

/* The physical address a leaf maps @addr to. */
static u64 leaf_phys(u64 leaf, int level, unsigned long addr)
{
	unsigned long size = level_size(level);

	return (leaf & PTE_PFN_MASK & ~(u64)(size - 1)) + (addr & (size - 1));
}

static bool e820_has_ram_or_acpi(u64 start, u64 end)
{
	return e820__mapped_any(start, end, E820_TYPE_RAM) ||
	       e820__mapped_any(start, end, E820_TYPE_ACPI);
}

KTEST(directmap, covers_every_ram_range)
{
	unsigned long checked = 0, gb_leaves = 0;
	bool whole_gb = false;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];

		if (e->type != E820_TYPE_RAM)
			continue;
		u64 addr = e->addr;
		u64 start = ALIGN(addr, PAGE_SIZE), end = (addr + e->size) & PAGE_MASK;

		/* A whole aligned gigabyte of RAM above the boot tables' 4 GiB. */
		if (max(ALIGN(start, (u64)SZ_1G_), 4ULL << 30) + SZ_1G_ <=
		    ALIGN_DOWN(end, (u64)SZ_1G_))
			whole_gb = true;

		for (u64 pa = start; pa < end;) {
			unsigned long va = page_offset_base + pa;
			int level;
			u64 leaf = leaf_of(va, &level);

			if (!KEXPECT_TRUE(leaf & _PAGE_PRESENT))
				return;
			KEXPECT_EQ(leaf_phys(leaf, level, va), pa);
			/* Writable (but the image's read-only part), not executable, not user. */
			if (!image_read_only || pa < __pa(_text) ||
			    pa >= __pa(__end_rodata_hpage_align))
				KEXPECT_TRUE(leaf & _PAGE_RW);
			KEXPECT_FALSE(leaf & _PAGE_USER);
			if (__supported_pte_mask & _PAGE_NX)
				KEXPECT_TRUE(leaf & _PAGE_NX);
			if (boot_cpu_has(X86_FEATURE_PGE) && !boot_cpu_has(X86_FEATURE_PTI))
				KEXPECT_TRUE(leaf & _PAGE_GLOBAL);
			KEXPECT_TRUE(pfn_range_is_mapped(pa >> PAGE_SHIFT, (pa >> PAGE_SHIFT) + 1));
			pa = ALIGN(pa + 1, level_size(level));
			checked++;
			gb_leaves += level == PG_LEVEL_1G;
		}
	}
	KEXPECT_GT(checked, 0UL);
	/* 1 GiB pages exactly when they are allowed and the memory has an aligned gigabyte. */
	if (!direct_gbpages)
		KEXPECT_EQ(gb_leaves, 0UL);
	else if (whole_gb)
		KEXPECT_GT(gb_leaves, 0UL);
	KEXPECT_EQ(max_pfn_mapped, max_pfn);
}

/* 2 MiB blocks below 4 GiB without RAM or ACPI data are not mapped at all. */
KTEST(directmap, leaves_holes_out)
{
	unsigned long holes = 0;

	for (u64 pa = 0; pa < (4ULL << 30); pa += SZ_2M_) {
		int level;

		if (e820_has_ram_or_acpi(pa, pa + SZ_2M_))
			continue;
		u64 leaf = leaf_of(page_offset_base + pa, &level);

		KEXPECT_FALSE(leaf & _PAGE_PRESENT);
		holes++;
	}
	/* Every machine this runs on has a hole for devices below 4 GiB. */
	KEXPECT_GT(holes, 0UL);
}

/* Counts the leaves of the direct map per level, over the top-level entries it uses. */
static void count_direct_leaves(unsigned long counts[PG_LEVEL_NUM])
{
	unsigned long end = page_offset_base + PFN_PHYS(max_pfn_mapped);

	for (int i = 0; i < PG_LEVEL_NUM; i++)
		counts[i] = 0;
	for (unsigned long va = page_offset_base; va < end;) {
		int level;
		u64 leaf = leaf_of(va, &level);

		if (leaf & _PAGE_PRESENT) {
			counts[level]++;
			va = ALIGN(va + 1, level_size(level));
		} else {
			va = ALIGN(va + 1, PAGE_SIZE);
		}
	}
}

static unsigned long count_bytes(const unsigned long counts[PG_LEVEL_NUM])
{
	return counts[PG_LEVEL_4K] * PAGE_SIZE + counts[PG_LEVEL_2M] * SZ_2M_ +
	       counts[PG_LEVEL_1G] * SZ_1G_;
}

/*
 * The per-size counts add up to what the tables map.  (Splits of the image mapping are
 * counted as splits of the direct map, so only the total is exact once something split it.)
 */
KTEST(directmap, page_counts_match_the_tables)
{
	unsigned long counts[PG_LEVEL_NUM];

	count_direct_leaves(counts);
	if (!KEXPECT_EQ(count_bytes(direct_pages_count), count_bytes(counts)))
		printk("directmap: counted %lu/%lu/%lu, tables %lu/%lu/%lu\n",
		       direct_pages_count[PG_LEVEL_4K], direct_pages_count[PG_LEVEL_2M],
		       direct_pages_count[PG_LEVEL_1G], counts[PG_LEVEL_4K], counts[PG_LEVEL_2M],
		       counts[PG_LEVEL_1G]);
	/* The first megabyte is mapped with 4 KiB pages: its holes forbid a 2 MiB one. */
	KEXPECT_GT(direct_pages_count[PG_LEVEL_4K], 0UL);
	KEXPECT_GE(counts[PG_LEVEL_4K], 256UL);
	if (!direct_gbpages)
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_1G], 0UL);
	KEXPECT_EQ(!!(page_size_mask & G1), !!direct_gbpages);
}

KTEST(directmap, remapping_changes_nothing)
{
	unsigned long before[PG_LEVEL_NUM], after[PG_LEVEL_NUM];
	unsigned long saved[PG_LEVEL_NUM];

	memcpy(saved, direct_pages_count, sizeof(saved));
	count_direct_leaves(before);
	/* An already mapped range, large pages allowed: untouched, nothing counted again. */
	u64 prot = __PAGE_KERNEL & __default_kernel_pte_mask & __supported_pte_mask;
	unsigned long last = kernel_physical_mapping_init(SZ_2M_, 4 * SZ_2M_, page_size_mask, prot);

	KEXPECT_EQ(last, 4 * SZ_2M_);
	count_direct_leaves(after);
	for (int i = 0; i < PG_LEVEL_NUM; i++) {
		KEXPECT_EQ(after[i], before[i]);
		KEXPECT_EQ(direct_pages_count[i], saved[i]);
	}
}

/* A mask that forbids the existing size splits the leaf; frames and protection stay. */
KTEST(directmap, mapping_change_splits)
{
	struct page *page = alloc_pages(GFP_KERNEL, PMD_SHIFT - PAGE_SHIFT);
	int level;

	KASSERT_TRUE(page != nullptr);
	unsigned long pa = PFN_PHYS(page_to_pfn(page));
	unsigned long va = (unsigned long)page_address(page);
	u64 before = leaf_of(va, &level);

	/* (Only a block still mapped with one 2 MiB page can show the split.) */
	if (level == PG_LEVEL_2M) {
		unsigned long saved[PG_LEVEL_NUM];
		unsigned int lvl;
		pte_t *entry = lookup_address(va, &lvl);

		/*
		 * The large PAT bit (bit 12, among the frame bits of a 4 KiB entry) must come
		 * through the split at bit 7.  PAT entry 4 is write-back in every layout start-up
		 * chooses, so the block's caching stays what it was.
		 */
		KASSERT_EQ(lvl, (unsigned int)PG_LEVEL_2M);
		bool pat_bit = __pte2cachemode_tbl[4] == _PAGE_CACHE_MODE_WB &&
			       !(before & _PAGE_LARGE_CACHE_MASK);
		if (pat_bit) {
			WRITE_ONCE(entry->pte, before | _PAGE_PAT_LARGE);
			__flush_tlb_all();
			before |= _PAGE_PAT_LARGE;
		}
		u64 want = protval_large_2_4k(before & ~PTE_PFN_MASK & ~(u64)_PAGE_PSE) |
			   (pat_bit ? (u64)_PAGE_PAT : 0);

		memcpy(saved, direct_pages_count, sizeof(saved));
		((volatile char *)va)[PMD_SIZE - 1] = 42;
		KEXPECT_EQ(kernel_physical_mapping_change(pa, pa + PMD_SIZE, 0), pa + PMD_SIZE);
		__flush_tlb_all();
		for (unsigned long off = 0; off < PMD_SIZE; off += 511 * PAGE_SIZE) {
			u64 leaf = leaf_of(va + off, &level);

			KEXPECT_EQ(level, (int)PG_LEVEL_4K);
			KEXPECT_EQ(leaf_phys(leaf, level, va + off), (u64)(pa + off));
			KEXPECT_EQ(leaf & ~PTE_PFN_MASK, want);
			KEXPECT_EQ(pgprot2cachemode(__pgprot(leaf)), _PAGE_CACHE_MODE_WB);
		}
		KEXPECT_EQ(((volatile char *)va)[PMD_SIZE - 1], 42);
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_2M], saved[PG_LEVEL_2M] - 1);
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_4K], saved[PG_LEVEL_4K] + 512);
	}
	__free_pages(page, PMD_SHIFT - PAGE_SHIFT);
}

/*
 * A 1 GiB leaf split into 2 MiB ones keeps its PAT bit at bit 12.  (PAT entry 4, the PAT bit
 * alone, is write-back in every layout start-up chooses: the memory's caching stays.)
 */
KTEST(directmap, split_1g_keeps_pat_bit)
{
	unsigned long gb = 0;
	int level = PG_LEVEL_NONE;
	u64 before = 0;

	for (unsigned long pa = 0; pa < PFN_PHYS(max_pfn_mapped); pa += SZ_1G_) {
		before = leaf_of(page_offset_base + pa, &level);
		if (level == PG_LEVEL_1G) {
			gb = pa;
			break;
		}
	}
	if (level != PG_LEVEL_1G) {
		/* No gigabyte leaf to split: then none is counted either. */
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_1G], 0UL);
		return;
	}
	KASSERT_EQ(__pte2cachemode_tbl[4], (u8)_PAGE_CACHE_MODE_WB);
	KASSERT_FALSE(before & _PAGE_LARGE_CACHE_MASK);

	unsigned int lvl;
	pte_t *entry = lookup_address(page_offset_base + gb, &lvl);

	KASSERT_EQ(lvl, (unsigned int)PG_LEVEL_1G);
	WRITE_ONCE(entry->pte, before | _PAGE_PAT_LARGE);
	__flush_tlb_all();
	KEXPECT_EQ(kernel_physical_mapping_change(gb, gb + PMD_SIZE, 1U << PG_LEVEL_2M),
		   gb + PMD_SIZE);
	__flush_tlb_all();

	unsigned int wrong = 0;

	for (unsigned long off = 0; off < SZ_1G_; off += SZ_2M_) {
		unsigned long va = page_offset_base + gb + off;
		u64 leaf = leaf_of(va, &level);

		wrong += level != PG_LEVEL_2M ||
			 (leaf & ~PTE_PFN_MASK) != (before & ~PTE_PFN_MASK) ||
			 !(leaf & _PAGE_PAT_LARGE) || leaf_phys(leaf, level, va) != gb + off;
	}
	KEXPECT_EQ(wrong, 0U);
}

/* The raw entry of @addr at @want level of the kernel tables (present or not), or null. */
static u64 *entry_of(unsigned long addr, int want)
{
	u64 e = native_pgd_val(*pgd_offset_k(addr));
	u64 *p;

	if (!(e & _PAGE_PRESENT))
		return nullptr;
	p = (u64 *)__va(e & PTE_PFN_MASK) + ((addr >> PUD_SHIFT) & 511);
	if (want == PG_LEVEL_1G)
		return p;
	if (!(*p & _PAGE_PRESENT) || (*p & _PAGE_PSE))
		return nullptr;
	p = (u64 *)__va(*p & PTE_PFN_MASK) + ((addr >> PMD_SHIFT) & 511);
	if (want == PG_LEVEL_2M)
		return p;
	if (!(*p & _PAGE_PRESENT) || (*p & _PAGE_PSE))
		return nullptr;
	return (u64 *)__va(*p & PTE_PFN_MASK) + ((addr >> PAGE_SHIFT) & 511);
}

/*
 * Entries taken away on purpose (not present, not empty) are existing entries: mapping the
 * range again, or splitting the large page around them, leaves them not present.  (The cases
 * take the present bit away themselves and put the entries back exactly as they were.)
 */
KTEST(directmap, mapping_keeps_entries_taken_away)
{
	/* (Both blocks now: the first one, split, would come back as the second.) */
	struct page *page = alloc_pages(GFP_KERNEL, PMD_SHIFT - PAGE_SHIFT);
	struct page *large = alloc_pages(GFP_KERNEL, PMD_SHIFT - PAGE_SHIFT);
	u64 prot = __PAGE_KERNEL & __default_kernel_pte_mask & __supported_pte_mask;
	bool split_large = false;
	int level;

	KASSERT_TRUE(page != nullptr);
	KASSERT_TRUE(large != nullptr);
	unsigned long pa = PFN_PHYS(page_to_pfn(page));
	unsigned long va = (unsigned long)page_address(page);
	unsigned long gone = va + 5 * PAGE_SIZE;

	/* 4 KiB entries first (a block in a large page is split down to them). */
	leaf_of(va, &level);
	if (level != PG_LEVEL_4K) {
		kernel_physical_mapping_change(pa, pa + PMD_SIZE, 0);
		__flush_tlb_all();
	}
	u64 *pte = entry_of(gone, PG_LEVEL_4K);

	KASSERT_TRUE(pte != nullptr);
	u64 orig = *pte;

	KASSERT_TRUE(orig & _PAGE_PRESENT);
	WRITE_ONCE(*pte, orig & ~(u64)_PAGE_PRESENT);
	__flush_tlb_all();
	KEXPECT_EQ(kernel_physical_mapping_init(pa, pa + PMD_SIZE, 0, prot), pa + PMD_SIZE);
	KEXPECT_EQ(kernel_physical_mapping_change(pa, pa + PMD_SIZE, 0), pa + PMD_SIZE);
	__flush_tlb_all();
	KEXPECT_EQ(*pte, orig & ~(u64)_PAGE_PRESENT);
	KEXPECT_NE(leaf_of(gone + PAGE_SIZE, &level), 0ULL);
	WRITE_ONCE(*pte, orig);
	__flush_tlb_all();
	__free_pages(page, PMD_SHIFT - PAGE_SHIFT);

	/* A 2 MiB leaf taken away whole: splitting it gives 512 entries still not present. */
	page = large;
	pa = PFN_PHYS(page_to_pfn(page));
	va = (unsigned long)page_address(page);
	leaf_of(va, &level);
	if (level == PG_LEVEL_1G) {
		/* Above 4 GiB with 1 GiB pages: down to 2 MiB ones first. */
		kernel_physical_mapping_change(pa, pa + PMD_SIZE, 1U << PG_LEVEL_2M);
		__flush_tlb_all();
		leaf_of(va, &level);
	}
	if (level == PG_LEVEL_2M) {
		u64 *pmd = entry_of(va, PG_LEVEL_2M);

		orig = *pmd;
		WRITE_ONCE(*pmd, orig & ~(u64)_PAGE_PRESENT);
		__flush_tlb_all();
		KEXPECT_EQ(kernel_physical_mapping_change(pa, pa + PMD_SIZE, 0), pa + PMD_SIZE);
		__flush_tlb_all();
		KEXPECT_TRUE((*pmd & _PAGE_PRESENT) && !(*pmd & _PAGE_PSE));
		u64 *table = (u64 *)__va(*pmd & PTE_PFN_MASK);

		unsigned int wrong = 0;

		for (unsigned int i = 0; i < PTRS_PER_PTE; i++) {
			wrong += (table[i] & PTE_PFN_MASK) != (u64)(pa + i * PAGE_SIZE) ||
				 (table[i] & _PAGE_PRESENT);
			WRITE_ONCE(table[i], table[i] | _PAGE_PRESENT);
		}
		__flush_tlb_all();
		KEXPECT_EQ(wrong, 0U);
		((volatile char *)va)[PMD_SIZE - 1] = 7;
		KEXPECT_EQ(((volatile char *)va)[PMD_SIZE - 1], 7);
		split_large = true;
	}
	KEXPECT_NE(leaf_of(va, &level), 0ULL);
	__free_pages(page, PMD_SHIFT - PAGE_SHIFT);
	/* With 2 MiB pages in the direct map (as in the test machine) the second case ran. */
	if (page_size_mask & (1U << PG_LEVEL_2M))
		KEXPECT_TRUE(split_large);
}

KTEST(directmap, splits_by_page_size)
{
	struct map_range mr[5];
	int n;

	/* after_bootmem is set: no widening to what the boot memory around would allow. */
	KASSERT_TRUE(after_bootmem);
	n = split_mem_range(mr, 0, 1UL << 20, 6 * SZ_1G_ + 3 * (1UL << 20), M2 | G1);
	KASSERT_EQ(n, 5);
	const struct map_range want[] = {
		{ 1UL << 20, SZ_2M_, 0 },
		{ SZ_2M_, SZ_1G_, M2 },
		{ SZ_1G_, 6 * SZ_1G_, M2 | G1 },
		{ 6 * SZ_1G_, 6 * SZ_1G_ + SZ_2M_, M2 },
		{ 6 * SZ_1G_ + SZ_2M_, 6 * SZ_1G_ + 3 * (1UL << 20), 0 },
	};
	for (int i = 0; i < 5; i++) {
		KEXPECT_EQ(mr[i].start, want[i].start);
		KEXPECT_EQ(mr[i].end, want[i].end);
		KEXPECT_EQ(mr[i].page_size_mask, want[i].page_size_mask);
	}

	/* Without 1 GiB pages the 2 MiB pieces merge. */
	n = split_mem_range(mr, 0, 1UL << 20, 6 * SZ_1G_ + 3 * (1UL << 20), M2);
	KASSERT_EQ(n, 3);
	KEXPECT_EQ(mr[1].start, SZ_2M_);
	KEXPECT_EQ(mr[1].end, 6 * SZ_1G_ + SZ_2M_);
	KEXPECT_EQ(mr[1].page_size_mask, M2);

	/* Less than 2 MiB, unaligned: one 4 KiB piece. */
	n = split_mem_range(mr, 0, 0x3000, 0x5000, M2 | G1);
	KASSERT_EQ(n, 1);
	KEXPECT_EQ(mr[0].start, 0x3000UL);
	KEXPECT_EQ(mr[0].end, 0x5000UL);
	KEXPECT_EQ(mr[0].page_size_mask, 0U);
}

KTEST(directmap, pfn_ranges)
{
	/* The first RAM page above the first megabyte is mapped; a page past the end is not. */
	KEXPECT_TRUE(pfn_range_is_mapped(0, 1));
	KEXPECT_TRUE(pfn_range_is_mapped(0x100, 0x101));
	KEXPECT_FALSE(pfn_range_is_mapped(max_pfn_mapped, max_pfn_mapped + 1));
	KEXPECT_FALSE(pfn_range_is_mapped(0, max_pfn_mapped + 1));
	KEXPECT_LE(max_low_pfn_mapped, 1UL << (32 - PAGE_SHIFT));
	KEXPECT_GT(max_low_pfn_mapped, 0UL);

	/* An empty request beyond everything mapped maps nothing and leaves no record. */
	int nr = nr_pfn_mapped;
	unsigned long far = PFN_PHYS(max_pfn_mapped) + SZ_1G_;
	u64 prot = __PAGE_KERNEL & __default_kernel_pte_mask & __supported_pte_mask;

	KEXPECT_EQ(init_memory_mapping(far, far, prot), 0UL);
	KEXPECT_EQ(nr_pfn_mapped, nr);

	/* Across the end of the low RAM (a hole follows it): not one mapped range. */
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		u64 addr = e->addr, end = addr + e->size;

		if (e->type != E820_TYPE_RAM || addr > (1UL << 20) || end <= (1UL << 20))
			continue;
		unsigned long last = PFN_DOWN(end);

		KEXPECT_TRUE(pfn_range_is_mapped(last - 1, last));
		if (end < (4ULL << 30))
			KEXPECT_FALSE(pfn_range_is_mapped(last - 1, last + 1));
	}
}

KTEST(directmap, virt_addr_valid_edges)
{
	static int in_data;

	KEXPECT_TRUE(__virt_addr_valid((unsigned long)_text));
	KEXPECT_TRUE(__virt_addr_valid((unsigned long)&in_data));
	KEXPECT_TRUE(__virt_addr_valid(page_offset_base));
	KEXPECT_TRUE(__virt_addr_valid(page_offset_base + PFN_PHYS(max_pfn) - 1));
	KEXPECT_FALSE(__virt_addr_valid(page_offset_base - 1));
	KEXPECT_FALSE(__virt_addr_valid(__START_KERNEL_map + SZ_1G_));
	KEXPECT_FALSE(__virt_addr_valid(page_offset_base + physical_mask + 1));
	KEXPECT_FALSE(__virt_addr_valid(VMALLOC_START));
	KEXPECT_FALSE(__virt_addr_valid(0x1000));
	/* A page is valid whichever of its two kernel addresses names it. */
	KEXPECT_EQ(__virt_addr_valid((unsigned long)_sdata),
		   __virt_addr_valid((unsigned long)__va(__pa(_sdata))));
}

KTEST(directmap, pcid_erratum_table)
{
	struct cpuinfo_x86 c;

	memset(&c, 0, sizeof(c));
	c.x86_vendor = X86_VENDOR_INTEL;
	c.x86 = 6;
	c.x86_model = 0x9a;
	c.microcode = 0x42b;
	KEXPECT_TRUE(pcid_has_invlpg_erratum(&c));
	c.microcode = 0x42c;
	KEXPECT_FALSE(pcid_has_invlpg_erratum(&c));
	c.x86_model = 0x9b;
	c.microcode = 0;
	KEXPECT_FALSE(pcid_has_invlpg_erratum(&c));
	c.x86_model = 0xba;
	c.microcode = 0x4116;
	KEXPECT_TRUE(pcid_has_invlpg_erratum(&c));
	c.x86_vendor = X86_VENDOR_AMD;
	KEXPECT_FALSE(pcid_has_invlpg_erratum(&c));
}

/* ---- The kernel image ---- */

KTEST(directmap, image_layout)
{
	KEXPECT_TRUE(IS_ALIGNED((unsigned long)__start_rodata, SZ_2M_));
	KEXPECT_TRUE(IS_ALIGNED((unsigned long)__end_rodata_hpage_align, SZ_2M_));
	KEXPECT_EQ((unsigned long)_sdata, (unsigned long)__end_rodata_hpage_align);
	KEXPECT_LE((unsigned long)_etext, (unsigned long)__start_rodata);
	KEXPECT_LE((unsigned long)__end_rodata, (unsigned long)__end_rodata_hpage_align);
	KEXPECT_LE((unsigned long)_edata, (unsigned long)__init_begin);
	KEXPECT_LE((unsigned long)__init_end, (unsigned long)__bss_start);
	KEXPECT_LE((unsigned long)__bss_stop, (unsigned long)__brk_base);
	KEXPECT_GE(_brk_end, (unsigned long)__brk_base);
	KEXPECT_LE(_brk_end, (unsigned long)__brk_limit);
	KEXPECT_LE((unsigned long)__brk_limit, (unsigned long)_end);
}

/* Start-up trimmed the image mapping to [_text, _brk_end rounded up to 2 MiB). */
KTEST(directmap, image_mapping_trimmed)
{
	unsigned long end = ALIGN(_brk_end, SZ_2M_);

	for (unsigned long va = __START_KERNEL_map; va < __START_KERNEL_map + SZ_1G_;
	     va += SZ_2M_) {
		int level;
		u64 leaf = leaf_of(va, &level);
		bool inside = va >= (unsigned long)_text && va < end;

		if (inside) {
			KEXPECT_TRUE(leaf & _PAGE_PRESENT);
			if (leaf & _PAGE_PRESENT)
				KEXPECT_EQ(leaf_phys(leaf, level, va),
					   (u64)(va - __START_KERNEL_map));
		} else {
			KEXPECT_FALSE(leaf & _PAGE_PRESENT);
		}
	}
}

/* ---- Fixed-address pages ---- */

KTEST(directmap, fixmap_set_and_clear)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	unsigned long va = fix_to_virt(FIX_DBGP_BASE);
	int level;

	KASSERT_TRUE(page != nullptr);
	strcpy((char *)page_address(page), "through the fixmap");
	set_fixmap(FIX_DBGP_BASE, PFN_PHYS(page_to_pfn(page)));
	u64 leaf = leaf_of(va, &level);

	KEXPECT_EQ(level, (int)PG_LEVEL_4K);
	KEXPECT_EQ(leaf & PTE_PFN_MASK, (u64)PFN_PHYS(page_to_pfn(page)));
	KEXPECT_STREQ((const char *)va, "through the fixmap");
	((char *)va)[0] = 'T';
	KEXPECT_EQ(((char *)page_address(page))[0], 'T');
	KEXPECT_EQ(__virt_to_fix(va + 123), (unsigned long)FIX_DBGP_BASE);

	clear_fixmap(FIX_DBGP_BASE);
	leaf = leaf_of(va, &level);
	KEXPECT_FALSE(leaf & _PAGE_PRESENT);
	__free_page(page);
}

/*
 * Single kernel entries: a missing top-level entry is refused with its message; below an
 * existing one, the missing lower tables are created and the entry is reachable.
 */
KTEST(directmap, set_pte_vaddr_tables)
{
	/* A top-level slot nothing uses: after the vmalloc area, before the memory map. */
	const unsigned long slot = 466;
	const unsigned long va = 0xffff000000000000UL | (slot << PGDIR_SHIFT) | 0x40000000UL |
				 0x200000UL | 0x3000UL;
	u64 *kpgd = (u64 *)init_mm.pgd;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	void *pud_table = (void *)get_zeroed_page(GFP_KERNEL);
	int level;

	KASSERT_TRUE(page != nullptr && pud_table != nullptr);
	KASSERT_EQ(kpgd[slot], 0UL);

	ktest_capture_start();
	set_pte_vaddr(va, pfn_pte(page_to_pfn(page), PAGE_KERNEL));
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("PGD FIXMAP MISSING, it should be setup in head.S!"));
	KEXPECT_EQ(kpgd[slot], 0UL);

	/* With the top level present, the 2 MiB- and 4 KiB-level tables appear on demand. */
	WRITE_ONCE(kpgd[slot], __pa(pud_table) | _KERNPG_TABLE);
	ktest_capture_start();
	set_pte_vaddr(va, pfn_pte(page_to_pfn(page), PAGE_KERNEL));
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("PAGETABLE BUG"));
	u64 leaf = leaf_of(va, &level);

	KEXPECT_EQ(level, (int)PG_LEVEL_4K);
	KEXPECT_EQ(leaf & PTE_PFN_MASK, (u64)PFN_PHYS(page_to_pfn(page)));
	*(volatile u32 *)va = 0x5a5a1234;
	KEXPECT_EQ(*(u32 *)page_address(page), 0x5a5a1234U);

	/* Take the tables down again: the pud and pmd entries lead to the two made ones. */
	u64 *pud = (u64 *)pud_table + ((va >> PUD_SHIFT) & 511);
	u64 *pmd_table = (u64 *)__va(*pud & PTE_PFN_MASK);
	u64 *pte_table = (u64 *)__va(pmd_table[(va >> PMD_SHIFT) & 511] & PTE_PFN_MASK);

	WRITE_ONCE(kpgd[slot], 0UL);
	flush_tlb_all();
	free_page((unsigned long)pte_table);
	free_page((unsigned long)pmd_table);
	free_page((unsigned long)pud_table);
	__free_page(page);
}

/* ---- Identity maps ---- */

struct ident_ctx {
	int allocated, freed;
};

static void *ident_alloc(void *context)
{
	struct ident_ctx *ctx = (struct ident_ctx *)context;
	void *p = (void *)get_zeroed_page(GFP_KERNEL);

	if (p)
		ctx->allocated++;
	return p;
}

static void ident_free(void *page, void *context)
{
	((struct ident_ctx *)context)->freed++;
	free_page((unsigned long)page);
}

/* The leaf of @addr in the tree @pgd, or 0; its level in *level. */
static u64 ident_leaf(u64 *pgd, unsigned long addr, int *level)
{
	u64 e = pgd[(addr >> PGDIR_SHIFT) & 511];

	*level = PG_LEVEL_NONE;
	if (!(e & _PAGE_PRESENT))
		return 0;
	e = ((u64 *)__va(e & PTE_PFN_MASK))[(addr >> PUD_SHIFT) & 511];
	if (!(e & _PAGE_PRESENT))
		return 0;
	if (e & _PAGE_PSE) {
		*level = PG_LEVEL_1G;
		return e;
	}
	e = ((u64 *)__va(e & PTE_PFN_MASK))[(addr >> PMD_SHIFT) & 511];
	*level = PG_LEVEL_2M;
	return e;
}

KTEST(directmap, identity_map)
{
	struct ident_ctx ctx = { 0, 0 };
	const unsigned long offset = 0x100000000000UL;	/* 16 TiB */
	struct x86_mapping_info info;
	int level;

	memset(&info, 0, sizeof(info));
	info.alloc_pgt_page = ident_alloc;
	info.free_pgt_page = ident_free;
	info.context = &ctx;
	info.page_flag = __PAGE_KERNEL_LARGE_EXEC;
	info.offset = offset;
	info.direct_gbpages = true;

	u64 *pgd = (u64 *)ident_alloc(&ctx);

	KASSERT_TRUE(pgd != nullptr);
	/* A whole aligned gigabyte gets a 1 GiB leaf; the 2 MiB after it a 2 MiB one. */
	KASSERT_EQ(kernel_ident_mapping_init(&info, (pgd_t *)pgd, SZ_1G_, 2 * SZ_1G_ + SZ_2M_), 0);
	KEXPECT_EQ(info.kernpg_flag, (unsigned long)(_KERNPG_TABLE & __default_kernel_pte_mask));
	u64 leaf = ident_leaf(pgd, offset + SZ_1G_ + 12345, &level);

	KEXPECT_EQ(level, (int)PG_LEVEL_1G);
	KEXPECT_EQ(leaf & PTE_PFN_MASK, (u64)SZ_1G_);
	leaf = ident_leaf(pgd, offset + 2 * SZ_1G_ + 4096, &level);
	KEXPECT_EQ(level, (int)PG_LEVEL_2M);
	KEXPECT_EQ(leaf & PTE_PFN_MASK, (u64)(2 * SZ_1G_));
	KEXPECT_TRUE(pgd[(offset >> PGDIR_SHIFT) & 511] & (1ULL << 58));
	/* Nothing below the start, nothing above the end rounded to 2 MiB. */
	KEXPECT_FALSE(ident_leaf(pgd, offset, &level) & _PAGE_PRESENT);
	KEXPECT_FALSE(ident_leaf(pgd, offset + 2 * SZ_1G_ + SZ_2M_, &level) & _PAGE_PRESENT);

	/* Mapping again never replaces a present entry or the 1 GiB leaf. */
	u64 pmd_before = ident_leaf(pgd, offset + 2 * SZ_1G_, &level);

	info.page_flag = __PAGE_KERNEL_LARGE_EXEC | _PAGE_NX;
	KASSERT_EQ(kernel_ident_mapping_init(&info, (pgd_t *)pgd, SZ_1G_, 2 * SZ_1G_ + 2 * SZ_2M_),
		   0);
	KEXPECT_EQ(ident_leaf(pgd, offset + SZ_1G_, &level) & PTE_PFN_MASK, (u64)SZ_1G_);
	KEXPECT_EQ(level, (int)PG_LEVEL_1G);
	KEXPECT_FALSE(ident_leaf(pgd, offset + SZ_1G_, &level) & _PAGE_NX);
	KEXPECT_EQ(ident_leaf(pgd, offset + 2 * SZ_1G_, &level), pmd_before);
	KEXPECT_TRUE(ident_leaf(pgd, offset + 2 * SZ_1G_ + SZ_2M_, &level) & _PAGE_NX);

	/* Without 1 GiB leaves an unaligned start fills a 2 MiB-level table from its 2 MiB. */
	info.direct_gbpages = false;
	KASSERT_EQ(kernel_ident_mapping_init(&info, (pgd_t *)pgd, 3 * SZ_1G_ + 0x1000,
					     4 * SZ_1G_), 0);
	KEXPECT_EQ(ident_leaf(pgd, offset + 3 * SZ_1G_, &level) & PTE_PFN_MASK, (u64)(3 * SZ_1G_));
	KEXPECT_EQ(level, (int)PG_LEVEL_2M);

	kernel_ident_mapping_free(&info, (pgd_t *)pgd);
	KEXPECT_EQ(ctx.freed, ctx.allocated);
	KEXPECT_EQ(ctx.allocated, 4);	/* top, one 1 GiB level, two 2 MiB level */
}

/* ---- Giving memory back ---- */

KTEST(directmap, free_init_pages_rounds_inwards)
{
	struct page *page = alloc_pages(GFP_KERNEL, 2);

	KASSERT_TRUE(page != nullptr);
	split_page(page, 2);
	for (int i = 0; i < 4; i++)
		SetPageReserved(page + i);
	unsigned long base = (unsigned long)page_address(page);
	unsigned long before = totalram_pages();

	/* Begin >= end after rounding: nothing. */
	ktest_capture_start();
	free_init_pages("directmap test", base + 100, base + 4000);
	ktest_capture_stop();
	KEXPECT_FALSE(ktest_captured_has("Freeing directmap test memory"));
	KEXPECT_TRUE(PageReserved(page));

	/* Unaligned bounds warn and free only the whole pages inside. */
	ktest_capture_start();
	free_init_pages("directmap test", base + 100, base + 3 * PAGE_SIZE + 5);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("Freeing directmap test memory: 8K\n"));
	KEXPECT_EQ(totalram_pages(), before + 2);
	KEXPECT_TRUE(PageReserved(page));
	KEXPECT_FALSE(PageReserved(page + 1));
	KEXPECT_FALSE(PageReserved(page + 2));
	KEXPECT_TRUE(PageReserved(page + 3));

	ClearPageReserved(page);
	ClearPageReserved(page + 3);
	__free_page(page);
	__free_page(page + 3);
}

KTEST(directmap, trapping_fill)
{
	unsigned char buf[64];

	memset(buf, 0, sizeof(buf));
	execmem_fill_trapping_insns(buf + 8, 40);
	KEXPECT_EQ(buf[7], 0);
	KEXPECT_EQ(buf[8], 0xcc);
	KEXPECT_EQ(buf[47], 0xcc);
	KEXPECT_EQ(buf[48], 0);
}

KTEST(directmap, executable_memory_ranges)
{
	/* Start-up code: gone once the image is read-only. */
	if (image_read_only)
		return;

	struct execmem_info *info = execmem_arch_setup();
	const bool pse = boot_cpu_has(X86_FEATURE_PSE);
	const u64 rox = _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_GLOBAL;

	KASSERT_TRUE(info != nullptr);
	for (int i = 0; i < EXECMEM_TYPE_MAX; i++) {
		const struct execmem_range *r = &info->ranges[i];
		bool text = i == EXECMEM_MODULE_TEXT || i == EXECMEM_KPROBES || i == EXECMEM_FTRACE;
		u64 want = (text && (pse || i == EXECMEM_KPROBES)) ? rox : (u64)__PAGE_KERNEL;

		KEXPECT_EQ(r->start, 0xffffffffc0000000UL);
		KEXPECT_EQ(r->end, 0xffffffffff000000UL);
		KEXPECT_EQ(r->fallback_start, 0UL);
		KEXPECT_EQ(r->alignment, (unsigned int)PAGE_SIZE);
		KEXPECT_EQ(pgprot_val(r->pgprot), want);
		KEXPECT_TRUE(r->flags & EXECMEM_KASAN_SHADOW);
		KEXPECT_EQ(!!(r->flags & EXECMEM_ROX_CACHE), text && pse);
	}
}

/* ---- Read-only image, in a boot of its own ---- */

/* Data the provoked faults write to and execute. */
static const int rodata_word = 0x5a5a5a5a;
static unsigned char data_insns[16] __aligned(16) = { 0xc3 };	/* ret */

static void make_image_read_only(void)
{
	if (!image_read_only) {
		mark_rodata_ro();
		image_read_only = true;
	}
}

KTEST(directmap, image_permissions)
{
	if (!cmdline_find_option_bool(boot_command_line, "ktest.mark_rodata_ro"))
		return;

	ktest_capture_start();
	make_image_read_only();
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("Write protecting the kernel read-only data: "));
	KEXPECT_TRUE(ktest_captured_has("Freeing unused kernel image (text/rodata gap) memory: "));
	KEXPECT_TRUE(ktest_captured_has("Freeing unused kernel image (rodata/data gap) memory: "));

	const struct {
		const char *what;
		unsigned long start, end;
		bool rw, nx;
	} ranges[] = {
		{ "text", (unsigned long)_text, (unsigned long)_etext, false, false },
		{ "rodata", (unsigned long)__start_rodata, (unsigned long)__end_rodata, false,
		  true },
		{ "data", (unsigned long)_sdata, (unsigned long)_edata, true, true },
		{ "bss", (unsigned long)__bss_start, (unsigned long)__bss_stop, true, true },
		{ "brk", (unsigned long)__brk_base, _brk_end, true, true },
	};
	for (const auto &r : ranges) {
		for (unsigned long va = r.start & PAGE_MASK; va < r.end; va += PAGE_SIZE) {
			int level;
			u64 leaf = leaf_of(va, &level);

			if (!KEXPECT_TRUE(leaf & _PAGE_PRESENT)) {
				printk("directmap: %s at %lx not mapped\n", r.what, va);
				break;
			}
			if (!!(leaf & _PAGE_RW) != r.rw || !!(leaf & _PAGE_NX) != r.nx) {
				KEXPECT_EQ(!!(leaf & _PAGE_RW), r.rw);
				KEXPECT_EQ(!!(leaf & _PAGE_NX), r.nx);
				printk("directmap: %s at %lx has %llx\n", r.what, va, leaf);
				break;
			}
		}
	}
	/* Everything past the text up to where the image mapping ends is not executable. */
	for (unsigned long va = PAGE_ALIGN((unsigned long)_etext); va < ALIGN(_brk_end, SZ_2M_);
	     va += PAGE_SIZE) {
		int level;
		u64 leaf = leaf_of(va, &level);

		if ((leaf & _PAGE_PRESENT) && !KEXPECT_TRUE(leaf & _PAGE_NX))
			break;
	}
	/* The read-only data is read-only through the direct map too. */
	int level;
	u64 alias = leaf_of((unsigned long)__va(__pa(&rodata_word)), &level);

	KEXPECT_TRUE(alias & _PAGE_PRESENT);
	KEXPECT_FALSE(alias & _PAGE_RW);
}

static noinline void provoke_write_text(void)
{
	*(volatile unsigned char *)(void *)provoke_write_text = 0xcc;
}

static noinline void provoke_write_rodata(void)
{
	*(volatile int *)&rodata_word = 0;
}

static noinline void provoke_exec_data(void)
{
	((void (*)(void))(void *)data_insns)();
}

static const struct {
	const char *name;
	void (*provoke)(void);
} image_faults[] = {
	{ "write-text", provoke_write_text },
	{ "write-rodata", provoke_write_rodata },
	{ "exec-data", provoke_exec_data },
};

KTEST(directmap, provoke_on_request)
{
	char name[32];

	if (cmdline_find_option(boot_command_line, "ktest.fault", name, sizeof(name)) <= 0)
		return;
	for (const auto &f : image_faults) {
		if (strcmp(f.name, name))
			continue;
		make_image_read_only();
		pr_info("ktest: provoking %s\n", f.name);
		f.provoke();
		/* None of them comes back. */
		KEXPECT_TRUE(false);
	}
}
