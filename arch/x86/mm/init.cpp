/*
 * The direct map and the cache modes.
 *
 * Cache modes: the page tables select one of the eight PAT entries with PWT, PCD and the PAT
 * bit.  pat_bp_init() chooses the eight entries once on the boot processor and fills the two
 * translation tables between modes and bits; until then they hold what PCD and PWT alone mean.
 *
 * The direct map: every byte of RAM at page_offset_base + its physical address.  The boot page
 * tables map the first 4 GiB with 2 MiB pages; init_mem_mapping() extends the map over all RAM
 * the boot memory blocks know, with 1 GiB and 2 MiB pages where the processor and the layout
 * allow and 4 KiB pages at unaligned edges, and clears what lies beyond RAM.  Existing entries
 * are kept; a large entry that a request may not use is split into a table with the same
 * frames and protection.  Page-table pages come from a small pool in the image's break area,
 * then from memory the map already covers.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/panic.h>
#include <norvu/printk.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/e820.h>
#include <arch/memtype.h>
#include <arch/msr.h>
#include <arch/page_types.h>
#include <arch/pgtable.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/sections.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <arch/x86_init.h>
#include <norvu/set_memory.h>
#include <norvu/execmem.h>
#include <norvu/cc_platform.h>
#include <norvu/random.h>

/* ---------------------------------------------------------------------------------------- */
/* Cache modes                                                                              */
/* ---------------------------------------------------------------------------------------- */

/*
 * Until the PAT is set up, the tables say what PCD and PWT mean to the processor on their own:
 * PCD alone is uncached-minus, both are uncached, and the PAT bit is ignored.
 */
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	0,				/* WB */
	_PAGE_PCD,			/* WC */
	_PAGE_PCD,			/* UC- */
	_PAGE_PCD | _PAGE_PWT,		/* UC */
	_PAGE_PCD,			/* WT */
	_PAGE_PCD,			/* WP */
	0, 0,
};

u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB,		/* 0: nothing */
	_PAGE_CACHE_MODE_UC_MINUS,	/* 1: PWT */
	_PAGE_CACHE_MODE_UC_MINUS,	/* 2: PCD */
	_PAGE_CACHE_MODE_UC,		/* 3: PCD + PWT */
	_PAGE_CACHE_MODE_WB,		/* 4: PAT */
	_PAGE_CACHE_MODE_UC_MINUS,	/* 5: PAT + PWT */
	_PAGE_CACHE_MODE_UC_MINUS,	/* 6: PAT + PCD */
	_PAGE_CACHE_MODE_UC,		/* 7: all three */
};

u64 pat_msr_val;
bool pat_disabled;
unsigned int memory_caching_control;

bool x86_has_pat_wp(void)
{
	u16 prot = __cachemode2pte_tbl[_PAGE_CACHE_MODE_WP];

	return __pte2cachemode_tbl[__pte2cm_idx(prot)] == _PAGE_CACHE_MODE_WP;
}

void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache)
{
	/* Entry 0 is what entries without cache bits use: it must stay write-back. */
	BUG_ON(!entry && cache != _PAGE_CACHE_MODE_WB);

	__cachemode2pte_tbl[cache] = (u16)__cm_idx2pte(entry);
	__pte2cachemode_tbl[entry] = (u8)cache;
}

void pat_disable(const char *reason)
{
	if (pat_disabled)
		return;

	pat_disabled = true;
	pr_info("x86/PAT: %s\n", reason);
	memory_caching_control &= ~CACHE_PAT;
}

static int __init nopat(char *str)
{
	(void)str;
	pat_disable("PAT support disabled via boot option.");
	return 0;
}
early_param("nopat", nopat);

/* The mode of memory type @pat_val, and its four-character name written to @msg. */
static enum page_cache_mode pat_get_cache_mode(unsigned int pat_val, char *msg)
{
	enum page_cache_mode cache;
	const char *name;

	switch (pat_val) {
	case PAT_UC:
		cache = _PAGE_CACHE_MODE_UC;
		name = "UC  ";
		break;
	case PAT_WC:
		cache = _PAGE_CACHE_MODE_WC;
		name = "WC  ";
		break;
	case PAT_WT:
		cache = _PAGE_CACHE_MODE_WT;
		name = "WT  ";
		break;
	case PAT_WP:
		cache = _PAGE_CACHE_MODE_WP;
		name = "WP  ";
		break;
	case PAT_UC_MINUS:
		cache = _PAGE_CACHE_MODE_UC_MINUS;
		name = "UC- ";
		break;
	case PAT_WB:
	default:	/* the reserved types 2 and 3 */
		cache = _PAGE_CACHE_MODE_WB;
		name = "WB  ";
		break;
	}
	memcpy(msg, name, 4);
	return cache;
}

/*
 * Fills the translation tables from the PAT value @pat.  The walk runs downwards, so that of
 * two entries with one mode the lower index is the one the mode selects.
 */
void init_cache_modes(u64 pat)
{
	char pat_msg[33];

	pat_msg[32] = 0;
	for (int i = 7; i >= 0; i--) {
		enum page_cache_mode cache = pat_get_cache_mode((pat >> (i * 8)) & 7,
								 pat_msg + 4 * i);

		update_cache_mode_entry((unsigned int)i, cache);
	}
	pr_info("x86/PAT: Configuration [0-7]: %s\n", pat_msg);
}

/*
 * Writes the chosen value into this processor's PAT.  The memory-type tracking code brings the
 * full version; this one stands in where it is not built.
 */
__weak void pat_cpu_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PAT))
		panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
	wrmsrq(MSR_IA32_CR_PAT, pat_msr_val);
	__flush_tlb_all();
}

/* The PAT layout of old Intel processors, which have an erratum with WT in entry 7. */
static bool pat_intel_old_model(const struct cpuinfo_x86 *c)
{
	if (c->x86_vendor != X86_VENDOR_INTEL)
		return false;
	return (c->x86 == 6 && c->x86_model >= 0x01 && c->x86_model <= 0x0d) ||
	       (c->x86 == 15 && c->x86_model >= 0x01 && c->x86_model <= 0x06);
}

void __init pat_bp_init(void)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	if (!boot_cpu_has(X86_FEATURE_PAT))
		pat_disable("PAT not supported by the CPU.");
	else
		rdmsrq(MSR_IA32_CR_PAT, pat_msr_val);

	if (!pat_msr_val) {
		pat_disable("PAT support disabled by the firmware.");
		/* What PCD and PWT select without a PAT: WB, WT, UC-, UC, twice. */
		pat_msr_val = PAT(0, WB) | PAT(1, WT) | PAT(2, UC_MINUS) | PAT(3, UC) |
			      PAT(4, WB) | PAT(5, WT) | PAT(6, UC_MINUS) | PAT(7, UC);
	}

	if (pat_disabled) {
		init_cache_modes(pat_msr_val);
		return;
	}

	if (pat_intel_old_model(c)) {
		/* WB, WC, UC-, UC, and the same again: no WT or WP. */
		pat_msr_val = PAT(0, WB) | PAT(1, WC) | PAT(2, UC_MINUS) | PAT(3, UC) |
			      PAT(4, WB) | PAT(5, WC) | PAT(6, UC_MINUS) | PAT(7, UC);
	} else {
		/*
		 * WB, WC, UC-, UC, WB, WP, UC-, WT: write-through in entry 7, whose lower twin
		 * (entry 3, selected when the PAT bit is ignored) is uncached.
		 */
		pat_msr_val = PAT(0, WB) | PAT(1, WC) | PAT(2, UC_MINUS) | PAT(3, UC) |
			      PAT(4, WB) | PAT(5, WP) | PAT(6, UC_MINUS) | PAT(7, WT);
	}

	memory_caching_control |= CACHE_PAT;
	init_cache_modes(pat_msr_val);
}

/* ---------------------------------------------------------------------------------------- */
/* State of the direct map                                                                  */
/* ---------------------------------------------------------------------------------------- */

#define ISA_END_ADDRESS		0x100000UL
#define PUD_SIZE_		(1UL << PUD_SHIFT)
#define PGDIR_SIZE_		(1UL << PGDIR_SHIFT)
#define PTRS_PER_TABLE		512
#define LOW_PFN_LIMIT		(1UL << (32 - PAGE_SHIFT))

/* Where the direct map starts: physical p is at page_offset_base + p. */
unsigned long page_offset_base = __PAGE_OFFSET;
/* How far the image was loaded from where it was linked: it runs where it is linked. */
unsigned long phys_base;

unsigned long max_low_pfn_mapped;
unsigned long max_pfn_mapped;
static unsigned long min_pfn_mapped;

/* The mapped frame ranges, sorted and merged. */
struct pfn_range {
	unsigned long start, end;
};
static struct pfn_range pfn_mapped[E820_MAX_ENTRIES];
int nr_pfn_mapped;

/* 1 GiB pages for the direct map: "gbpages" / "nogbpages". */
int direct_gbpages = 1;
/* Page sizes the direct map may use: bit PG_LEVEL_2M, bit PG_LEVEL_1G. */
unsigned int page_size_mask;

/* CR4 bits every processor starts with (the trampoline's copy). */
unsigned long mmu_cr4_features;

/* The top-level entry the real-mode trampoline's table shares with the kernel's. */
pgd_t trampoline_pgd_entry;

static int __init parse_direct_gbpages_off(char *arg)
{
	(void)arg;
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

static int __init parse_direct_gbpages_on(char *arg)
{
	(void)arg;
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

/*
 * Sets CR4 bits on this processor.  Before cr4_init() the per-CPU shadow is not filled in yet:
 * then the register itself is read and written, and cr4_init() picks the bits up from it.
 */
static void cr4_set_bits_this_cpu(unsigned long mask)
{
	unsigned long cr4 = __read_cr4();

	if (cr4_read_shadow() == cr4)
		cr4_set_bits_irqsoff(mask);
	else if ((cr4 | mask) != cr4)
		__write_cr4(cr4 | mask);
}

void cr4_set_bits_and_update_boot(unsigned long mask)
{
	mmu_cr4_features |= mask;
	cr4_set_bits_this_cpu(mask);
}

/* ---------------------------------------------------------------------------------------- */
/* Page-table pages                                                                         */
/* ---------------------------------------------------------------------------------------- */

/* The early pool: frames [pgt_buf_start, pgt_buf_top) of the break area. */
#define INIT_PGT_BUF_PAGES	16
static unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
static bool can_use_brk_pgt = true;

void __init early_alloc_pgt_buf(void)
{
	unsigned long tables = INIT_PGT_BUF_PAGES * PAGE_SIZE;
	void *buf = extend_brk(tables, PAGE_SIZE);

	if (!buf)
		panic("early_alloc_pgt_buf: break area too small\n");
	pgt_buf_start = __pa(buf) >> PAGE_SHIFT;
	pgt_buf_end = pgt_buf_start;
	pgt_buf_top = pgt_buf_start + (tables >> PAGE_SHIFT);
}

/* @num zeroed, contiguous page-table pages, reachable through the direct map. */
void *alloc_low_pages(unsigned int num)
{
	unsigned long pfn;

	if (after_bootmem) {
		unsigned int order = (unsigned int)get_order((unsigned long)num << PAGE_SHIFT);

		return (void *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, order);
	}

	if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
		phys_addr_t ret = 0;

		if (min_pfn_mapped < max_pfn_mapped)
			ret = memblock_phys_alloc_range((phys_addr_t)num * PAGE_SIZE, PAGE_SIZE,
							PFN_PHYS(min_pfn_mapped),
							PFN_PHYS(max_pfn_mapped));
		if (!ret && can_use_brk_pgt) {
			void *brk = extend_brk((size_t)num * PAGE_SIZE, PAGE_SIZE);

			if (brk)
				ret = __pa(brk);
		}
		if (!ret)
			panic("alloc_low_pages: can not alloc memory");
		pfn = (unsigned long)(ret >> PAGE_SHIFT);
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
	}

	for (unsigned int i = 0; i < num; i++)
		memset(__va(PFN_PHYS(pfn + i)), 0, PAGE_SIZE);
	return __va(PFN_PHYS(pfn));
}

static u64 *alloc_low_page(void)
{
	return (u64 *)alloc_low_pages(1);
}

/* ---------------------------------------------------------------------------------------- */
/* Filling the tables                                                                       */
/* ---------------------------------------------------------------------------------------- */

static u64 page_kernel_prot(void);

static inline u64 *table_of(u64 entry)
{
	return (u64 *)__va(entry & PTE_PFN_MASK);
}

static inline unsigned int index_of(unsigned long paddr, unsigned int shift)
{
	return (unsigned int)(((page_offset_base + paddr) >> shift) & (PTRS_PER_TABLE - 1));
}

/* The kernel table protection, with the memory-encryption bit when there is one. */
static inline u64 kernel_table_prot(void)
{
	return pgprot_val(cc_mkenc(__pgprot(_KERNPG_TABLE)));
}

/* Before the page allocator: whether [start, end) holds RAM or ACPI data at all. */
static bool range_has_ram(unsigned long start, unsigned long end)
{
	return e820__mapped_any(start, end, E820_TYPE_RAM) ||
	       e820__mapped_any(start, end, E820_TYPE_ACPI);
}

/*
 * Writes @val to @entry.  While building (@init) an entry that is present already should not
 * change: that is a once-only warning.
 */
static void set_entry_init(u64 *entry, u64 val, bool init)
{
	u64 old = READ_ONCE(*entry);

	if (init)
		WARN_ON_ONCE((old & _PAGE_PRESENT) && old != val);
	WRITE_ONCE(*entry, val);
}

/* Entries are installed under the kernel address space's page-table lock once others run. */
static void set_entry_locked(u64 *entry, u64 val, bool init)
{
	spin_lock(&init_mm.page_table_lock);
	set_entry_init(entry, val, init);
	spin_unlock(&init_mm.page_table_lock);
}

/*
 * Clears an entry beyond the requested range that maps neither RAM nor ACPI data; a leaf leaves
 * the count of its size.
 */
static void clear_leaf(u64 *entry, int level)
{
	u64 old = READ_ONCE(*entry);

	if (!old)
		return;
	if ((old & _PAGE_PRESENT) && (level == PG_LEVEL_4K || (old & _PAGE_PSE)))
		update_page_count(level, -1UL);
	WRITE_ONCE(*entry, 0);
}

/* A table standing for the large entry @large of @size bytes: same frames, same protection. */
static u64 *split_large_entry(u64 large, unsigned long size)
{
	u64 *table = alloc_low_page();
	/* Bit 12 lies among the frame bits of an entry, but in a large leaf it is the PAT bit. */
	u64 prot = ((large & ~PTE_PFN_MASK) | (large & _PAGE_PAT_LARGE)) & ~(u64)_PAGE_PSE;
	u64 base = large & PTE_PFN_MASK & ~(u64)(size - 1);
	unsigned long step = size / PTRS_PER_TABLE;

	/* A 4 KiB entry has its PAT bit at bit 7; large ones keep it at bit 12 and add PSE. */
	if (step == PAGE_SIZE)
		prot = protval_large_2_4k(prot);
	else
		prot |= _PAGE_PSE;
	for (unsigned int i = 0; i < PTRS_PER_TABLE; i++)
		table[i] = (base + (u64)i * step) | prot;
	return table;
}

static unsigned long phys_pte_init(u64 *pte, unsigned long paddr, unsigned long paddr_end,
				   u64 prot, bool init)
{
	unsigned long paddr_next, paddr_last = paddr_end;
	unsigned long pages = 0;

	for (unsigned int i = index_of(paddr, PAGE_SHIFT); i < PTRS_PER_TABLE;
	     i++, paddr = paddr_next) {
		paddr_next = (paddr & PAGE_MASK) + PAGE_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !range_has_ram(paddr & PAGE_MASK, paddr_next))
				clear_leaf(&pte[i], PG_LEVEL_4K);
			continue;
		}
		/*
		 * Set up by someone else already (another component may have mapped it
		 * specially, or taken it away on purpose: not present, not empty): leave it.
		 * It was counted when it was made.
		 */
		if (pte[i])
			continue;
		pages++;
		set_entry_init(&pte[i], (paddr & PAGE_MASK) | prot, init);
		paddr_last = paddr_next;
	}
	update_page_count(PG_LEVEL_4K, pages);
	return paddr_last;
}

/*
 * The protection of a large leaf: PSE added.  Bit 7 is PSE there, so a protection that carries
 * the 4 KiB PAT bit cannot be meant for a large leaf.
 */
static u64 large_prot(u64 prot)
{
	WARN_ON_ONCE(prot & _PAGE_PAT);
	return prot | _PAGE_PSE;
}

static unsigned long phys_pmd_init(u64 *pmd, unsigned long paddr, unsigned long paddr_end,
				   unsigned int mask, u64 prot, bool init)
{
	unsigned long paddr_next, paddr_last = paddr_end;
	unsigned long pages = 0;

	for (unsigned int i = index_of(paddr, PMD_SHIFT); i < PTRS_PER_TABLE;
	     i++, paddr = paddr_next) {
		u64 e = pmd[i];

		paddr_next = (paddr & ~(PMD_SIZE - 1)) + PMD_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !range_has_ram(paddr & ~(PMD_SIZE - 1), paddr_next))
				clear_leaf(&pmd[i], PG_LEVEL_2M);
			continue;
		}
		/* A table, or a large leaf (present, or made not present on purpose). */
		if (e & (_PAGE_PRESENT | _PAGE_PSE)) {
			if (e & _PAGE_PSE) {
				/* Kept: it was counted when it was made. */
				if (mask & (1U << PG_LEVEL_2M)) {
					paddr_last = paddr_next;
					continue;
				}
				/* Frames and attributes never change with the page size. */
				u64 *pte = split_large_entry(e, PMD_SIZE);

				update_page_count(PG_LEVEL_2M, -1UL);
				update_page_count(PG_LEVEL_4K, PTRS_PER_TABLE);

				set_entry_locked(&pmd[i], __pa(pte) | kernel_table_prot(), false);
				e = pmd[i];
			}
			paddr_last = phys_pte_init(table_of(e), paddr, paddr_end, prot, init);
			continue;
		}
		if (mask & (1U << PG_LEVEL_2M)) {
			pages++;
			set_entry_locked(&pmd[i], (paddr & ~(PMD_SIZE - 1)) | large_prot(prot),
					 init);
			paddr_last = paddr_next;
			continue;
		}
		u64 *pte = alloc_low_page();

		paddr_last = phys_pte_init(pte, paddr, paddr_end, prot, init);
		set_entry_locked(&pmd[i], __pa(pte) | kernel_table_prot(), init);
	}
	update_page_count(PG_LEVEL_2M, pages);
	return paddr_last;
}

static unsigned long phys_pud_init(u64 *pud, unsigned long paddr, unsigned long paddr_end,
				   unsigned int mask, u64 prot, bool init)
{
	unsigned long paddr_next, paddr_last = paddr_end;
	unsigned long pages = 0;

	for (unsigned int i = index_of(paddr, PUD_SHIFT); i < PTRS_PER_TABLE;
	     i++, paddr = paddr_next) {
		u64 e = pud[i];

		paddr_next = (paddr & ~(PUD_SIZE_ - 1)) + PUD_SIZE_;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !range_has_ram(paddr & ~(PUD_SIZE_ - 1), paddr_next))
				clear_leaf(&pud[i], PG_LEVEL_1G);
			continue;
		}
		if (e & (_PAGE_PRESENT | _PAGE_PSE)) {
			if (e & _PAGE_PSE) {
				if (mask & (1U << PG_LEVEL_1G)) {
					paddr_last = paddr_next;
					continue;
				}
				u64 *pmd = split_large_entry(e, PUD_SIZE_);

				update_page_count(PG_LEVEL_1G, -1UL);
				update_page_count(PG_LEVEL_2M, PTRS_PER_TABLE);

				set_entry_locked(&pud[i], __pa(pmd) | kernel_table_prot(), false);
				e = pud[i];
			}
			paddr_last = phys_pmd_init(table_of(e), paddr, paddr_end, mask, prot, init);
			continue;
		}
		if (mask & (1U << PG_LEVEL_1G)) {
			pages++;
			set_entry_locked(&pud[i], (paddr & ~(PUD_SIZE_ - 1)) | large_prot(prot),
					 init);
			paddr_last = paddr_next;
			continue;
		}
		u64 *pmd = alloc_low_page();

		paddr_last = phys_pmd_init(pmd, paddr, paddr_end, mask, prot, init);
		set_entry_locked(&pud[i], __pa(pmd) | kernel_table_prot(), init);
	}
	update_page_count(PG_LEVEL_1G, pages);
	return paddr_last;
}

/*
 * With four-level paging the 512G level is the top-level entry itself: this level only passes
 * the range on to the 1 GiB level.
 */
static unsigned long phys_p4d_init(u64 *pud, unsigned long paddr, unsigned long paddr_end,
				   unsigned int mask, u64 prot, bool init)
{
	return phys_pud_init(pud, paddr, paddr_end, mask, prot, init);
}

static unsigned long __kernel_physical_mapping_init(unsigned long paddr_start,
						    unsigned long paddr_end, unsigned int mask,
						    u64 prot, bool init)
{
	u64 *pgd = (u64 *)init_top_pgt;
	unsigned long paddr = paddr_start, paddr_next, paddr_last = paddr_end;
	unsigned long vaddr_start = page_offset_base + paddr_start;
	bool pgd_changed = false;

	for (; paddr < paddr_end; paddr = paddr_next) {
		unsigned int i = index_of(paddr, PGDIR_SHIFT);
		unsigned long chunk_end;

		paddr_next = (paddr & ~(PGDIR_SIZE_ - 1)) + PGDIR_SIZE_;
		chunk_end = min(paddr_end, paddr_next);
		if (pgd[i] & _PAGE_PRESENT) {
			paddr_last = phys_p4d_init(table_of(pgd[i]), paddr, chunk_end, mask, prot,
						   init);
			continue;
		}
		u64 *p4d = alloc_low_page();

		paddr_last = phys_p4d_init(p4d, paddr, chunk_end, mask, prot, init);
		/* With five-level paging this would be the top level; here it is the 512G one. */
		set_entry_locked(&pgd[i], __pa(p4d) | kernel_table_prot(), init);
		pgd_changed = true;
	}

	if (pgd_changed)
		sync_global_pgds(vaddr_start, page_offset_base + paddr_end - 1);
	return paddr_last;
}

/*
 * Maps physical [@paddr_start, @paddr_end) at page_offset_base with the page sizes @mask
 * allows, filling only empty entries.  Returns the last physical address mapped.
 */
unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned int mask, u64 prot)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, mask, prot, true);
}

/*
 * The same with the normal kernel protection and without the conflict check: a mask that
 * forbids an existing large size splits it.  The caller flushes the TLB.
 */
unsigned long kernel_physical_mapping_change(unsigned long paddr_start, unsigned long paddr_end,
					     unsigned int mask)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, mask, page_kernel_prot(),
					      false);
}

/* ---------------------------------------------------------------------------------------- */
/* Keeping every address space's top level in step                                          */
/* ---------------------------------------------------------------------------------------- */

static void sync_one_pgd(unsigned long addr, u64 ref)
{
	struct ptdesc *pt;

	spin_lock(&pgd_lock);
	list_for_each_entry(pt, &pgd_list, pt_list) {
		u64 *pgd = (u64 *)ptdesc_address(pt) + pgd_index(addr);
		struct mm_struct *mm = pt->pt_mm;
		spinlock_t *ptl = mm ? &mm->page_table_lock : nullptr;

		if (ptl)
			spin_lock(ptl);
		if (*pgd & _PAGE_PRESENT)
			BUG_ON((*pgd & PTE_PFN_MASK) != (ref & PTE_PFN_MASK));
		else
			WRITE_ONCE(*pgd, ref);
		if (ptl)
			spin_unlock(ptl);
	}
	spin_unlock(&pgd_lock);
}

/*
 * Copies the kernel's top-level entries for [start, end] into every address space's table.
 * With four-level paging the 512G level is the top level, so one pass covers both.
 */
void sync_global_pgds(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start & ~(PGDIR_SIZE_ - 1); addr <= end;
	     addr += PGDIR_SIZE_) {
		u64 ref = native_pgd_val(*pgd_offset_k(addr));

		if (ref & _PAGE_PRESENT)
			sync_one_pgd(addr, ref);
		if (addr + PGDIR_SIZE_ < addr)	/* wrapped around */
			break;
	}
}

void arch_sync_kernel_mappings(unsigned long start, unsigned long end)
{
	sync_global_pgds(start, end);
}

/* ---------------------------------------------------------------------------------------- */
/* Splitting a request by page size                                                         */
/* ---------------------------------------------------------------------------------------- */

struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned int page_size_mask;
};

#define NR_RANGE_MR	5

static int save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn,
		   unsigned long end_pfn, unsigned int mask)
{
	if (start_pfn < end_pfn) {
		if (nr_range >= NR_RANGE_MR)
			panic("run out of range for init_memory_mapping\n");
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = mask;
		nr_range++;
	}
	return nr_range;
}

/* Before the page allocator: a piece may use a larger size when all around it is memory. */
static void adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & (1U << PG_LEVEL_2M)) &&
		    !(mr[i].page_size_mask & (1U << PG_LEVEL_2M))) {
			unsigned long start = ALIGN_DOWN(mr[i].start, PMD_SIZE);
			unsigned long end = ALIGN(mr[i].end, PMD_SIZE);

			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_2M;
		}
		if ((page_size_mask & (1U << PG_LEVEL_1G)) &&
		    !(mr[i].page_size_mask & (1U << PG_LEVEL_1G))) {
			unsigned long start = ALIGN_DOWN(mr[i].start, PUD_SIZE_);
			unsigned long end = ALIGN(mr[i].end, PUD_SIZE_);

			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_1G;
		}
	}
}

static const char *page_size_string(const struct map_range *mr)
{
	if (mr->page_size_mask & (1U << PG_LEVEL_1G))
		return "1G";
	if (mr->page_size_mask & (1U << PG_LEVEL_2M))
		return "2M";
	return "4k";
}

/*
 * Splits [@start, @end) into at most five pieces by page size: a 4 KiB head up to 2 MiB, 2 MiB
 * pages up to 1 GiB, 1 GiB pages in the middle, 2 MiB pages after, a 4 KiB tail.  @mask is the
 * page-size mask the pieces may use.
 */
int split_mem_range(struct map_range *mr, int nr_range, unsigned long start, unsigned long end,
		    unsigned int mask)
{
	unsigned long start_pfn, end_pfn, limit_pfn, pfn;
	const unsigned long pmd_pages = PMD_SIZE >> PAGE_SHIFT;
	const unsigned long pud_pages = PUD_SIZE_ >> PAGE_SHIFT;

	limit_pfn = PFN_DOWN(end);

	/* Head: 4 KiB pages up to the first 2 MiB boundary. */
	pfn = start_pfn = PFN_DOWN(start);
	end_pfn = min(ALIGN(pfn, pmd_pages), limit_pfn);
	nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
	pfn = max(pfn, end_pfn);

	/* 2 MiB pages up to the first 1 GiB boundary. */
	start_pfn = ALIGN(pfn, pmd_pages);
	end_pfn = min(ALIGN(pfn, pud_pages), ALIGN_DOWN(limit_pfn, pmd_pages));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, mask & (1U << PG_LEVEL_2M));
		pfn = end_pfn;
	}

	/* 1 GiB pages (and 2 MiB) in the middle. */
	start_pfn = ALIGN(pfn, pud_pages);
	end_pfn = ALIGN_DOWN(limit_pfn, pud_pages);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   mask & ((1U << PG_LEVEL_2M) | (1U << PG_LEVEL_1G)));
		pfn = end_pfn;
	}

	/* 2 MiB pages after the last 1 GiB boundary. */
	start_pfn = ALIGN(pfn, pmd_pages);
	end_pfn = ALIGN_DOWN(limit_pfn, pmd_pages);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, mask & (1U << PG_LEVEL_2M));
		pfn = end_pfn;
	}

	/* Tail: 4 KiB pages. */
	start_pfn = pfn;
	end_pfn = limit_pfn;
	nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	/* Neighbours of one size merge. */
	for (int i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		if (mr[i].end != mr[i + 1].start ||
		    mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		mr[i].end = mr[i + 1].end;
		memmove(&mr[i + 1], &mr[i + 2], (nr_range - 2 - i) * sizeof(mr[0]));
		nr_range--;
		i--;
	}

	for (int i = 0; i < nr_range; i++)
		pr_debug(" [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1,
			 page_size_string(&mr[i]));
	return nr_range;
}

static void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	int i, j;

	/* Nothing mapped (an empty request): no record, not even an empty one. */
	if (start_pfn >= end_pfn)
		return;

	/*
	 * Widen the first range it touches or overlaps; else insert it in order while there is
	 * room.  Then merge neighbours that touch or overlap.
	 */
	for (i = 0; i < nr_pfn_mapped; i++) {
		if (start_pfn <= pfn_mapped[i].end && end_pfn >= pfn_mapped[i].start)
			break;
	}
	if (i < nr_pfn_mapped) {
		pfn_mapped[i].start = min(pfn_mapped[i].start, start_pfn);
		pfn_mapped[i].end = max(pfn_mapped[i].end, end_pfn);
	} else if (nr_pfn_mapped < E820_MAX_ENTRIES) {
		for (i = 0; i < nr_pfn_mapped && pfn_mapped[i].start <= start_pfn; i++)
			;
		memmove(&pfn_mapped[i + 1], &pfn_mapped[i],
			(nr_pfn_mapped - i) * sizeof(pfn_mapped[0]));
		pfn_mapped[i] = { start_pfn, end_pfn };
		nr_pfn_mapped++;
	}
	for (i = 0, j = 0; i < nr_pfn_mapped; i++) {
		if (j && pfn_mapped[i].start <= pfn_mapped[j - 1].end)
			pfn_mapped[j - 1].end = max(pfn_mapped[j - 1].end, pfn_mapped[i].end);
		else
			pfn_mapped[j++] = pfn_mapped[i];
	}
	nr_pfn_mapped = j;

	max_pfn_mapped = max(max_pfn_mapped, end_pfn);
	if (start_pfn < LOW_PFN_LIMIT)
		max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, LOW_PFN_LIMIT));
}

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

/* Maps physical [@start, @end) into the direct map; returns the highest frame mapped + 1. */
unsigned long init_memory_mapping(unsigned long start, unsigned long end, u64 prot)
{
	struct map_range mr[NR_RANGE_MR];
	unsigned long ret = 0;
	int nr_range;

	pr_debug("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);

	memset(mr, 0, sizeof(mr));
	nr_range = split_mem_range(mr, 0, start, end, page_size_mask);

	for (int i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask,
						   prot);

	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

/* ---------------------------------------------------------------------------------------- */
/* Valid kernel addresses                                                                   */
/* ---------------------------------------------------------------------------------------- */

#define KERNEL_IMAGE_SIZE_	(1UL << PUD_SHIFT)

bool __virt_addr_valid(unsigned long x)
{
	unsigned long y = x - __START_KERNEL_map;

	/* The kernel image mapping: its gigabyte, at phys_base. */
	if (x >= __START_KERNEL_map) {
		if (y >= KERNEL_IMAGE_SIZE_)
			return false;
		x = y + phys_base;
	} else {
		if (x < page_offset_base)
			return false;
		x -= page_offset_base;
		/* The physical address must fit what the processor implements. */
		if (boot_cpu_data.x86_phys_bits < 64 && (x >> boot_cpu_data.x86_phys_bits))
			return false;
	}
	return pfn_valid(x >> PAGE_SHIFT);
}

/* ---------------------------------------------------------------------------------------- */
/* Executable memory                                                                        */
/* ---------------------------------------------------------------------------------------- */

#define MODULES_VADDR		_AC(0xffffffffc0000000, UL)
#define MODULES_END		_AC(0xffffffffff000000, UL)

/* Whether the kernel's addresses are randomised (they are not: the image runs where linked). */
static bool kaslr_enabled(void)
{
	return false;
}

static struct execmem_info execmem_info;

/*
 * Every kind of executable memory comes from the module area, above the kernel image mapping;
 * with large pages the text kinds are read-only executable from the start, served from the
 * read-only executable cache.
 */
__init struct execmem_info *execmem_arch_setup(void)
{
	unsigned long start, offset = 0;
	enum execmem_range_flags flags;
	pgprot_t pgprot;

	if (kaslr_enabled())
		/* 1..1024 pages: the top ten bits of a random 16-bit number, plus one. */
		offset = (((get_random_u32() & 0xffff) >> 6) + 1) * PAGE_SIZE;
	start = MODULES_VADDR + offset;

	if (boot_cpu_has(X86_FEATURE_PSE)) {
		pgprot = cc_mkenc(__pgprot(__PAGE_KERNEL_ROX));
		flags = (enum execmem_range_flags)(EXECMEM_KASAN_SHADOW | EXECMEM_ROX_CACHE);
	} else {
		pgprot = cc_mkenc(__pgprot(__PAGE_KERNEL));
		flags = EXECMEM_KASAN_SHADOW;
	}

	const pgprot_t rox = cc_mkenc(__pgprot(__PAGE_KERNEL_ROX));
	const pgprot_t rw = cc_mkenc(__pgprot(__PAGE_KERNEL));
	const struct {
		pgprot_t pgprot;
		enum execmem_range_flags flags;
	} kinds[EXECMEM_TYPE_MAX] = {
		{ pgprot, flags },			/* MODULE_TEXT */
		{ rox, flags },				/* KPROBES */
		{ pgprot, flags },			/* FTRACE */
		{ rw, EXECMEM_KASAN_SHADOW },		/* BPF */
		{ rw, EXECMEM_KASAN_SHADOW },		/* MODULE_DATA */
	};

	for (int i = 0; i < EXECMEM_TYPE_MAX; i++) {
		execmem_info.ranges[i] = (struct execmem_range){
			.start = start,
			.end = MODULES_END,
			.fallback_start = 0,
			.fallback_end = 0,
			.pgprot = kinds[i].pgprot,
			.alignment = PAGE_SIZE,
			.flags = kinds[i].flags,
		};
	}
	return &execmem_info;
}

/* ---------------------------------------------------------------------------------------- */
/* Start-up                                                                                 */
/* ---------------------------------------------------------------------------------------- */

static void __init probe_page_size_mask(void)
{
	/* 2 MiB pages need PSE; without it there are no 1 GiB ones either. */
	if (boot_cpu_has(X86_FEATURE_PSE))
		page_size_mask |= 1U << PG_LEVEL_2M;
	else
		direct_gbpages = 0;

	if (boot_cpu_has(X86_FEATURE_PSE))
		cr4_set_bits_and_update_boot(X86_CR4_PSE);

	/* Global pages only where the processor has them. */
	__supported_pte_mask &= ~(u64)_PAGE_GLOBAL;
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}

	/* Kernel mappings are not global when page-table isolation keeps them from user mode. */
	__default_kernel_pte_mask = __supported_pte_mask;
	if (boot_cpu_has(X86_FEATURE_PTI))
		__default_kernel_pte_mask &= ~(u64)_PAGE_GLOBAL;

	if (direct_gbpages && boot_cpu_has(X86_FEATURE_PDPE1GB)) {
		pr_info("Using GB pages for direct mapping\n");
		page_size_mask |= 1U << PG_LEVEL_1G;
	} else {
		direct_gbpages = 0;
	}
}

/*
 * Processors whose INVLPG misses global entries while PCIDs are on, and the first microcode
 * revision that fixes them.
 */
struct pcid_erratum {
	u8 vendor, family, model;
	u32 good_microcode;
};

static const struct pcid_erratum invlpg_miss_ids[] = {
	{ X86_VENDOR_INTEL, 6, 0x97, 0x2e },
	{ X86_VENDOR_INTEL, 6, 0x9a, 0x42c },
	{ X86_VENDOR_INTEL, 6, 0xbe, 0x11 },
	{ X86_VENDOR_INTEL, 6, 0xb7, 0x118 },
	{ X86_VENDOR_INTEL, 6, 0xba, 0x4117 },
	{ X86_VENDOR_INTEL, 6, 0xbf, 0x2e },
};

/* Whether @c runs microcode older than the fix of its row in the table above. */
bool pcid_has_invlpg_erratum(const struct cpuinfo_x86 *c)
{
	for (const struct pcid_erratum &e : invlpg_miss_ids) {
		if (c->x86_vendor == e.vendor && c->x86 == e.family && c->x86_model == e.model)
			return c->microcode < e.good_microcode;
	}
	return false;
}

static void __init setup_pcid(void)
{
	if (!boot_cpu_has(X86_FEATURE_PCID))
		return;

	if (pcid_has_invlpg_erratum(&boot_cpu_data)) {
		pr_info("Incomplete global flushes, disabling PCID");
		setup_clear_cpu_cap(X86_FEATURE_PCID);
		return;
	}

	if (boot_cpu_has(X86_FEATURE_PGE)) {
		/*
		 * This processor only: the others turn PCIDs on as they start, and must not
		 * find the bit set before their TLB state is ready.
		 */
		cr4_set_bits_this_cpu(X86_CR4_PCIDE);
	} else {
		/* Without global pages every kernel flush would have to reach every PCID. */
		setup_clear_cpu_cap(X86_FEATURE_PCID);
	}
}

/*
 * The normal protection of direct-map memory: present, writable, global, not executable, with
 * the memory-encryption bit, limited to what kernel mappings may carry.
 */
static u64 page_kernel_prot(void)
{
	return pgprot_val(cc_mkenc(__pgprot(__PAGE_KERNEL))) & __default_kernel_pte_mask &
	       __supported_pte_mask;
}

/* Maps the RAM of the boot memory blocks within [r_start, r_end); the bytes mapped. */
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long mapped_ram_size = 0;
	phys_addr_t start, end;
	u64 i;

	for_each_mem_range(i, &start, &end) {
		start = clamp(start, (phys_addr_t)r_start, (phys_addr_t)r_end);
		end = clamp(end, (phys_addr_t)r_start, (phys_addr_t)r_end);
		if (start >= end)
			continue;
		/* The pool may not be used while mapping the memory it lies in. */
		can_use_brk_pgt = max(start, (phys_addr_t)PFN_PHYS(pgt_buf_end)) >=
				  min(end, (phys_addr_t)PFN_PHYS(pgt_buf_top));
		init_memory_mapping(start, end, page_kernel_prot());
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

/* How fast the mapped chunks grow: each new one may take its tables from the ones before. */
static unsigned long __init get_new_step_size(unsigned long step_size)
{
	/* A 4 KiB table page maps 2 MiB; one of them maps 1 GiB: a factor of 256 is safe. */
	return step_size << (PMD_SHIFT - PAGE_SHIFT - 1);
}

/*
 * From the top down: a first 2 MiB chunk at the end of memory (its tables from the pool),
 * then chunks growing by 256 each time, their tables from the memory mapped before them.
 */
static void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	unsigned long real_end, last_start, addr;
	unsigned long step_size;
	unsigned long mapped_ram_size = 0;

	addr = memblock_phys_alloc_range(PMD_SIZE, PMD_SIZE, map_start, map_end);
	if (addr) {
		memblock_phys_free(addr, PMD_SIZE);
		real_end = addr + PMD_SIZE;
	} else {
		pr_warn("Failed to release memory for alloc_low_pages()");
		real_end = max(map_start, ALIGN_DOWN(map_end, PMD_SIZE));
	}

	step_size = PMD_SIZE;
	max_pfn_mapped = 0;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	last_start = real_end;

	while (last_start > map_start) {
		unsigned long start;

		if (last_start > step_size) {
			start = ALIGN_DOWN(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped_ram_size += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}

	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

/* From the bottom up, for boot allocators that hand out low memory first. */
static void __init memory_map_bottom_up(unsigned long map_start, unsigned long map_end)
{
	unsigned long next, start;
	unsigned long mapped_ram_size = 0;
	unsigned long step_size = PMD_SIZE;

	start = map_start;
	min_pfn_mapped = start >> PAGE_SHIFT;

	while (start < map_end) {
		if (step_size && map_end - start > step_size) {
			next = ALIGN(start + 1, step_size);
			if (next > map_end)
				next = map_end;
		} else {
			next = map_end;
		}
		mapped_ram_size += init_range_memory_mapping(start, next);
		start = next;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}
}

/*
 * The boot page tables map the first 4 GiB with executable, non-global 2 MiB pages.  Those
 * entries become part of the direct map: give them its protection (the frames stay).
 */
static void __init adopt_boot_direct_map(void)
{
	u64 *pgd = (u64 *)init_top_pgt;
	u64 e = pgd[index_of(0, PGDIR_SHIFT)];
	u64 prot = page_kernel_prot();

	if (!(e & _PAGE_PRESENT))
		return;
	u64 *pud = table_of(e);

	for (unsigned int i = 0; i < PTRS_PER_TABLE; i++) {
		if (!(pud[i] & _PAGE_PRESENT) || (pud[i] & _PAGE_PSE))
			continue;
		u64 *pmd = table_of(pud[i]);

		for (unsigned int j = 0; j < PTRS_PER_TABLE; j++) {
			if ((pmd[j] & _PAGE_PRESENT) && (pmd[j] & _PAGE_PSE))
				WRITE_ONCE(pmd[j], (pmd[j] & PTE_PFN_MASK) | large_prot(prot));
		}
	}
	__flush_tlb_all();
}

/*
 * The counts of the start-up build, from the finished tables.  The entries the boot tables
 * brought (and the tables cleared beyond RAM with their leaves) were never counted one by one;
 * everything this code makes, splits or clears afterwards is.  (Counting a kept entry on each
 * visit instead would count a 1 GiB leaf that widened requests share up to three times.)
 */
static void __init census_direct_map(void)
{
	unsigned long counts[PG_LEVEL_NUM] = {};
	unsigned long end = page_offset_base + PFN_PHYS(max_pfn_mapped);
	u64 *pgd = (u64 *)init_top_pgt;

	for (unsigned long va = page_offset_base; va < end && va >= page_offset_base;) {
		u64 e = pgd[(va >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)];

		if (!(e & _PAGE_PRESENT)) {
			va = ALIGN(va + 1, PGDIR_SIZE_);
			continue;
		}
		e = table_of(e)[(va >> PUD_SHIFT) & (PTRS_PER_TABLE - 1)];
		if (!(e & _PAGE_PRESENT) || (e & _PAGE_PSE)) {
			counts[PG_LEVEL_1G] += !!(e & _PAGE_PRESENT);
			va = ALIGN(va + 1, PUD_SIZE_);
			continue;
		}
		e = table_of(e)[(va >> PMD_SHIFT) & (PTRS_PER_TABLE - 1)];
		if (!(e & _PAGE_PRESENT) || (e & _PAGE_PSE)) {
			counts[PG_LEVEL_2M] += !!(e & _PAGE_PRESENT);
			va = ALIGN(va + 1, PMD_SIZE);
			continue;
		}
		counts[PG_LEVEL_4K] += !!(table_of(e)[(va >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1)] &
					  _PAGE_PRESENT);
		va += PAGE_SIZE;
	}
	for (int level = PG_LEVEL_4K; level <= PG_LEVEL_1G; level++)
		update_page_count(level, counts[level] - direct_pages_count[level]);
}

/*
 * Builds the direct map of all RAM: the first megabyte regardless of holes, then every RAM
 * range (each chunk's tables come from memory mapped before), then loads the tables afresh
 * and runs the early memory test over what is mapped.
 */
void __init init_mem_mapping(void)
{
	unsigned long end = (unsigned long)PFN_PHYS(max_pfn);

	probe_page_size_mask();
	setup_pcid();
	adopt_boot_direct_map();

	init_memory_mapping(0, ISA_END_ADDRESS, page_kernel_prot());

	/* The trampoline shares the kernel's top-level entry of the direct map. */
	trampoline_pgd_entry = *pgd_offset_k(page_offset_base);

	if (memblock_bottom_up()) {
		unsigned long kernel_end = __pa(_end);

		/* Above the kernel first: its tables come from memory above the image. */
		memory_map_bottom_up(kernel_end, end);
		memory_map_bottom_up(ISA_END_ADDRESS, kernel_end);
	} else {
		memory_map_top_down(ISA_END_ADDRESS, end);
	}

	if (max_pfn > max_low_pfn)
		max_low_pfn = max_pfn;

	census_direct_map();

	/* Large pages split on the way may still be cached: start again from the tables. */
	native_write_cr3(__native_read_cr3());
	__flush_tlb_all();

	x86_init.hyper.init_mem_mapping();

	memblock_set_current_limit(PFN_PHYS(max_pfn_mapped));

	early_memtest(0, PFN_PHYS(max_pfn_mapped));
}
