/*
 * Page attribute changes of kernel mappings.
 *
 * A request clears and sets protection bits on every entry that maps its pages.  One step
 * handles as many pages as one entry maps: a 4 KiB entry is rewritten; a 2 MiB or 1 GiB entry
 * is rewritten whole when the request covers it entirely and the static protections allow the
 * result, kept when its protection already is the requested one, and split into 512 smaller
 * entries otherwise (after which the step starts again).  For a page outside the direct map the
 * direct-map alias of its frame gets the same change (without NX), and frames of the kernel
 * image also get it in the image mapping.  Afterwards the TLB (and, for caching changes, the
 * cache lines) are flushed, and on request large pages are put back together.
 *
 * Locks: the kernel mapping lock (readers: requests; writer: the collapse pass, which frees
 * table pages), then cpa_lock around each step, then pgd_lock while a large entry is examined,
 * split or collapsed and while direct_pages_count changes.
 *
 * Also here: the walks that find the entry behind a kernel address, the set_memory_* family,
 * the direct-map switches, the poison handling of machine checks, the cache-flush helpers, the
 * DirectMap lines of /proc/meminfo and the population of separate page tables for firmware.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/init.h>
#include <norvu/list.h>
#include <norvu/mm.h>
#include <norvu/mm_types.h>
#include <norvu/page-flags.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/rwsem.h>
#include <norvu/seq_file.h>
#include <norvu/set_memory.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <norvu/vmstat.h>
#include <arch/barrier.h>
#include <arch/cpufeature.h>
#include <arch/init.h>
#include <arch/page_types.h>
#include <arch/pat.h>
#include <arch/pgtable.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/set_memory.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>

#ifndef _PAGE_ENC
#define _PAGE_ENC	0ULL	/* no memory encryption: the encryption bit is empty */
#endif

/* Levels of the static-protection warnings. */
enum cpa_warn {
	CPA_CONFLICT,
	CPA_PROTECT,
	CPA_DETECT,
};

static const int cpa_warn_level = CPA_PROTECT;

/* Serialises the steps of all requests; dropped only around a split's page allocation. */
static DEFINE_SPINLOCK(cpa_lock);

/*
 * The kernel mapping lock: requests read, the collapse pass writes, so no table page is freed
 * under a running walk.
 */
static DECLARE_RWSEM(kernel_mapping_lock);

unsigned long direct_pages_count[PG_LEVEL_NUM];

static void cpa_collapse_large_pages(struct cpa_data *cpa);

/* ---------------------------------------------------------------------------------------- */
/* Small helpers                                                                            */
/* ---------------------------------------------------------------------------------------- */

/* Whether @addr lies in [start, end). */
static inline bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}

/* Whether [start1, end1] and [start2, end2] (inclusive) overlap. */
static inline bool overlaps(unsigned long start1, unsigned long end1, unsigned long start2,
			    unsigned long end2)
{
	return start1 <= end2 && end1 >= start2;
}

static inline bool nx_supported(void)
{
	return __supported_pte_mask & _PAGE_NX;
}

/* Non-present entries must not carry Global: it doubles as the protection-none marker. */
static inline pgprot_t pgprot_clear_protnone_bits(pgprot_t prot)
{
	if (!(pgprot_val(prot) & _PAGE_PRESENT))
		pgprot_val(prot) &= ~(pgprotval_t)_PAGE_GLOBAL;
	return prot;
}

/* A present protection keeps only what the processor supports. */
static inline pgprot_t canon_pgprot(pgprot_t prot)
{
	return __pgprot(check_pgprot(prot));
}

/*
 * The entry for @pfn with @prot.  A non-present entry keeps its frame inverted, and every reader
 * undoes that for any non-zero, non-present value; pfn_pte() does not invert for an empty
 * protection, whose frame would then read back wrong, so that case is inverted here.
 */
static inline pte_t cpa_mk_pte(unsigned long pfn, pgprot_t prot)
{
	if (!pgprot_val(prot))
		return native_make_pte(~((pteval_t)pfn << PAGE_SHIFT) & PHYSICAL_PAGE_MASK);
	return pfn_pte(pfn, prot);
}

/* An entry holding nothing but Accessed and Dirty is empty. */
static inline bool cpa_entry_empty(u64 val)
{
	return !(val & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY));
}

/* The protection bits of an entry: all but its frame. */
static inline pgprot_t pte_pgprot(pte_t pte)
{
	return __pgprot(pte_flags(pte));
}

/*
 * A leaf with PSE keeps its frame above bit 21 (2 MiB) or 30 (1 GiB); one without (a large page
 * made non-present) keeps it like a 4 KiB entry, stored inverted.
 */
static inline pgprot_t pmd_leaf_pgprot(pmd_t pmd)
{
	pmdval_t val = native_pmd_val(pmd);
	u64 mask = (val & _PAGE_PSE) ? PHYSICAL_PMD_PAGE_MASK : PHYSICAL_PAGE_MASK;

	return __pgprot(val & ~mask);
}

static inline pgprot_t pud_leaf_pgprot(pud_t pud)
{
	pudval_t val = native_pud_val(pud);
	u64 mask = (val & _PAGE_PSE) ? PHYSICAL_PUD_PAGE_MASK : PHYSICAL_PAGE_MASK;

	return __pgprot(val & ~mask);
}

static inline bool p4d_leaf(p4d_t p4d)
{
	return native_p4d_val(p4d) & _PAGE_PSE;
}

static inline unsigned long page_level_size(unsigned int level)
{
	return 1UL << (PAGE_SHIFT + (level - PG_LEVEL_4K) * 9);
}

/* Bit 62 copied into bit 63: the decoy address of a poisoned page becomes canonical again. */
static inline unsigned long fix_addr(unsigned long addr)
{
	return (unsigned long)((long)(addr << 1) >> 1);
}

/* The end of the direct map. */
static inline unsigned long direct_map_end(void)
{
	return page_offset_base + (max_pfn_mapped << PAGE_SHIFT);
}

/* The end of the kernel image with the used part of its break area. */
static inline unsigned long image_end(void)
{
	return _brk_end;
}

static inline unsigned long highmap_start_pfn(void)
{
	return __pa(_text) >> PAGE_SHIFT;
}

static inline unsigned long highmap_end_pfn(void)
{
	return __pa(ALIGN(image_end(), PMD_SIZE)) >> PAGE_SHIFT;
}

/* Whether @pfn is a frame of the kernel image (its mapping extends to a 2 MiB boundary). */
static bool __cpa_pfn_in_highmap(unsigned long pfn)
{
	return pfn >= highmap_start_pfn() && pfn < highmap_end_pfn();
}

/*
 * Whether a change at @addr changes the direct map's count: a valid kernel address (direct map
 * or image mapping) whose frame the direct map covers.  The decoy address of a poisoned page
 * counts as the direct-map address it stands for.
 */
static bool cpa_counts(unsigned long addr, unsigned long *pfn)
{
	addr = fix_addr(addr);
	if (!__virt_addr_valid(addr))
		return false;
	*pfn = PFN_DOWN(__pa(addr));
	return pfn_range_is_mapped(*pfn, *pfn + 1);
}

/* Whether the 1 GiB direct mapping is enabled. */
static bool cpa_gbpages(void)
{
	return direct_gbpages;
}

/* The address of page @idx of a request. */
static unsigned long __cpa_addr(struct cpa_data *cpa, unsigned long idx)
{
	if (cpa->flags & CPA_PAGE_ARRAY)
		return (unsigned long)page_address(cpa->pages[idx]);
	if (cpa->flags & CPA_ADDR_ARRAY)
		return cpa->vaddr[idx];
	return *cpa->vaddr + idx * PAGE_SIZE;
}

/* ---------------------------------------------------------------------------------------- */
/* Direct-map counts                                                                        */
/* ---------------------------------------------------------------------------------------- */

void update_page_count(int level, unsigned long pages)
{
	/* Building the direct map at start-up runs on the boot processor alone. */
	if (!after_bootmem) {
		direct_pages_count[level] += pages;
		return;
	}
	spin_lock(&pgd_lock);
	direct_pages_count[level] += pages;
	spin_unlock(&pgd_lock);
}

/* Under pgd_lock: one mapping of @level became 512 of the next smaller size. */
static void split_page_count(int level)
{
	if (direct_pages_count[level] == 0)
		return;

	direct_pages_count[level]--;
	if (after_bootmem)
		count_vm_event(level == PG_LEVEL_2M ? DIRECT_MAP_LEVEL2_SPLIT
						    : DIRECT_MAP_LEVEL3_SPLIT);
	direct_pages_count[level - 1] += PTRS_PER_PTE;
}

/* Under pgd_lock: 512 mappings of the next smaller size became one of @level. */
static void collapse_page_count(int level)
{
	direct_pages_count[level]++;
	if (after_bootmem)
		count_vm_event(level == PG_LEVEL_2M ? DIRECT_MAP_LEVEL2_COLLAPSE
						    : DIRECT_MAP_LEVEL3_COLLAPSE);
	direct_pages_count[level - 1] -= PTRS_PER_PTE;
}

void arch_report_meminfo(struct seq_file *m)
{
	seq_printf(m, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
	seq_printf(m, "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] << 11);
	if (cpa_gbpages())
		seq_printf(m, "DirectMap1G:    %8lu kB\n", direct_pages_count[PG_LEVEL_1G] << 20);
}

/* ---------------------------------------------------------------------------------------- */
/* Looking up entries                                                                       */
/* ---------------------------------------------------------------------------------------- */

/*
 * The entry that maps @address in the tree whose top-level entry for it is @pgd, and its level;
 * NULL when an entry on the way is empty.  A leaf or a non-present entry is returned at its
 * level.  *@nx says whether an upper level forbids execution, *@rw whether all allow writing.
 */
pte_t *lookup_address_in_pgd_attr(pgd_t *pgd, unsigned long address, unsigned int *level,
				  bool *nx, bool *rw)
{
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	*level = PG_LEVEL_256T;
	*nx = false;
	*rw = true;

	if (pgd_none(*pgd))
		return NULL;

	*level = PG_LEVEL_512G;
	*nx |= native_pgd_val(*pgd) & _PAGE_NX;
	*rw &= !!(native_pgd_val(*pgd) & _PAGE_RW);

	p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d))
		return NULL;
	if (p4d_leaf(*p4d) || !p4d_present(*p4d))
		return (pte_t *)p4d;

	*level = PG_LEVEL_1G;
	*nx |= native_p4d_val(*p4d) & _PAGE_NX;
	*rw &= !!(native_p4d_val(*p4d) & _PAGE_RW);

	pud = pud_offset(p4d, address);
	if (pud_none(*pud))
		return NULL;
	if (pud_leaf(*pud) || !pud_present(*pud))
		return (pte_t *)pud;

	*level = PG_LEVEL_2M;
	*nx |= native_pud_val(*pud) & _PAGE_NX;
	*rw &= !!(native_pud_val(*pud) & _PAGE_RW);

	pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return NULL;
	if (pmd_leaf(*pmd) || !(native_pmd_val(*pmd) & _PAGE_PRESENT))
		return (pte_t *)pmd;

	*level = PG_LEVEL_4K;
	*nx |= native_pmd_val(*pmd) & _PAGE_NX;
	*rw &= !!(native_pmd_val(*pmd) & _PAGE_RW);

	return pte_offset_kernel(pmd, address);
}

pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
	bool nx, rw;

	return lookup_address_in_pgd_attr(pgd, address, level, &nx, &rw);
}

/* The entry mapping @address in the kernel's tables, and its level. */
pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	return lookup_address_in_pgd(pgd_offset_k(address), address, level);
}

static pte_t *_lookup_address_cpa(struct cpa_data *cpa, unsigned long address,
				  unsigned int *level, bool *nx, bool *rw)
{
	pgd_t *pgd;

	if (!cpa->pgd)
		pgd = pgd_offset_k(address);
	else
		pgd = cpa->pgd + pgd_index(address);

	return lookup_address_in_pgd_attr(pgd, address, level, nx, rw);
}

/* The middle-level entry for @address; NULL when an upper level is empty or a leaf. */
pmd_t *lookup_pmd_address(unsigned long address)
{
	pgd_t *pgd = pgd_offset_k(address);
	p4d_t *p4d;
	pud_t *pud;

	if (pgd_none(*pgd))
		return NULL;

	p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d) || p4d_leaf(*p4d) || !p4d_present(*p4d))
		return NULL;

	pud = pud_offset(p4d, address);
	if (pud_none(*pud) || pud_leaf(*pud) || !pud_present(*pud))
		return NULL;

	return pmd_offset(pud, address);
}

/*
 * The physical address behind a kernel address, by walking the tables: for addresses that
 * __pa() cannot translate (vmalloc and other page-wise mappings).  The address must be mapped.
 */
phys_addr_t slow_virt_to_phys(void *__virt_addr)
{
	unsigned long virt_addr = (unsigned long)__virt_addr;
	phys_addr_t phys_addr;
	unsigned long offset;
	unsigned int level;
	pte_t *pte;

	pte = lookup_address(virt_addr, &level);
	BUG_ON(!pte);

	switch (level) {
	case PG_LEVEL_1G:
		phys_addr = (phys_addr_t)pud_pfn(*(pud_t *)pte) << PAGE_SHIFT;
		offset = virt_addr & ~PUD_MASK;
		break;
	case PG_LEVEL_2M:
		phys_addr = (phys_addr_t)pmd_pfn(*(pmd_t *)pte) << PAGE_SHIFT;
		offset = virt_addr & ~PMD_MASK;
		break;
	default:
		phys_addr = (phys_addr_t)pte_pfn(*pte) << PAGE_SHIFT;
		offset = virt_addr & ~PAGE_MASK;
	}

	return phys_addr | offset;
}

/* ---------------------------------------------------------------------------------------- */
/* Flushing                                                                                 */
/* ---------------------------------------------------------------------------------------- */

static inline void clflushopt(volatile void *p)
{
	__asm__ __volatile__("clflushopt %0" : "+m"(*(volatile char *)p));
}

static unsigned long clflush_line_size(void)
{
	unsigned long size = boot_cpu_data.x86_clflush_size;

	return size ? size : 64;
}

/* Flushes every cache line of [vaddr, vaddr + size), without fences. */
static void clflush_cache_range_opt(void *vaddr, unsigned int size)
{
	const unsigned long line = clflush_line_size();
	char *p = (char *)((unsigned long)vaddr & ~(line - 1));
	char *vend = (char *)vaddr + size;
	bool opt = boot_cpu_has(X86_FEATURE_CLFLUSHOPT);

	for (; p < vend; p += line) {
		if (opt)
			clflushopt(p);
		else
			clflush(p);
	}
}

/*
 * clflush_cache_range - flush the cache lines of a range
 * @vaddr: virtual start address
 * @size: number of bytes to flush
 *
 * The fences order the flushes against the accesses before and after them.
 */
void clflush_cache_range(void *vaddr, unsigned int size)
{
	mb();
	clflush_cache_range_opt(vaddr, size);
	mb();
}

void arch_invalidate_pmem(void *addr, size_t size)
{
	/* Persistent-memory ranges may exceed what one clflush_cache_range() call takes. */
	const size_t chunk = 1UL << 30;
	char *p = (char *)addr;

	mb();
	while (size) {
		size_t n = min(size, chunk);

		clflush_cache_range_opt(p, (unsigned int)n);
		p += n;
		size -= n;
	}
	mb();
}

static void wbinvd_local(void *unused)
{
	(void)unused;
	native_wbinvd();
}

bool cpu_cache_has_invalidate_memregion(void)
{
	return !boot_cpu_has(X86_FEATURE_HYPERVISOR);
}

int cpu_cache_invalidate_memregion(int res_desc)
{
	(void)res_desc;
	if (WARN_ON_ONCE(!cpu_cache_has_invalidate_memregion()))
		return -ENXIO;
	on_each_cpu(wbinvd_local, NULL, true);
	return 0;
}

static void __cpa_flush_all(void *arg)
{
	unsigned long cache = (unsigned long)arg;

	/* A flush of everything, global entries included, then the caches if asked. */
	__flush_tlb_all();

	if (cache && boot_cpu_data.x86 > 3)
		native_wbinvd();
}

void cpa_flush_all(unsigned long cache)
{
	on_each_cpu(__cpa_flush_all, (void *)cache, true);
}

/* The addresses of an array request, each page flushed on its own. */
static void __cpa_flush_array(void *data)
{
	struct cpa_data *cpa = (struct cpa_data *)data;

	for (unsigned long i = 0; i < cpa->numpages; i++)
		flush_tlb_one_kernel(fix_addr(__cpa_addr(cpa, i)));
}

void cpa_flush(struct cpa_data *cpa, int cache)
{
	unsigned long i;

	if (cache && !boot_cpu_has(X86_FEATURE_CLFLUSH)) {
		cpa_flush_all(cache);
		goto collapse;
	}

	if (cpa->force_flush_all || cpa->numpages > tlb_single_page_flush_ceiling) {
		flush_tlb_all();
	} else if (cpa->flags & (CPA_PAGE_ARRAY | CPA_ADDR_ARRAY)) {
		/* The pages of an array are anywhere: a range from the first misses them. */
		preempt_disable();
		on_each_cpu(__cpa_flush_array, cpa, true);
		preempt_enable();
	} else {
		unsigned long start = fix_addr(__cpa_addr(cpa, 0));

		flush_tlb_kernel_range(start, start + cpa->numpages * PAGE_SIZE);
	}

	if (!cache)
		goto collapse;

	mb();
	for (i = 0; i < cpa->numpages; i++) {
		unsigned long addr = __cpa_addr(cpa, i);
		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);

		/* Only present pages can be flushed by address. */
		if (pte && (native_pte_val(*pte) & _PAGE_PRESENT))
			clflush_cache_range_opt((void *)fix_addr(addr), PAGE_SIZE);
	}
	mb();

collapse:
	if (cpa->flags & CPA_RESTORE_LARGE)
		cpa_collapse_large_pages(cpa);
}

/* ---------------------------------------------------------------------------------------- */
/* Static protections                                                                       */
/* ---------------------------------------------------------------------------------------- */

static void cpa_check_conflict(int warnlvl, pgprot_t prot, pgprotval_t val, unsigned long start,
			       unsigned long end, unsigned long pfn, const char *txt)
{
	static const char *const lvltxt[] = {
		"conflict",
		"protect",
		"detect",
	};

	if (warnlvl > cpa_warn_level || !(pgprot_val(prot) & val))
		return;

	pr_warn("CPA %8s %10s: 0x%016lx - 0x%016lx PFN %lx req %016llx prevent %016llx\n",
		lvltxt[warnlvl], txt, start, end, pfn, (unsigned long long)pgprot_val(prot),
		(unsigned long long)val);
}

/* Kernel text is never made non-executable. */
static pgprotval_t protect_kernel_text(unsigned long start, unsigned long end)
{
	unsigned long t_end = (unsigned long)_etext - 1;
	unsigned long t_start = (unsigned long)_text;

	if (overlaps(start, end, t_start, t_end))
		return _PAGE_NX;
	return 0;
}

/*
 * Once the image is read-only, a large mapping of text and read-only data is not made writable
 * again: a split of it would leave the rest writable too.  A 4 KiB mapping may be changed.
 */
static pgprotval_t protect_kernel_text_ro(unsigned long start, unsigned long end)
{
	unsigned long t_end = (unsigned long)__end_rodata_hpage_align - 1;
	unsigned long t_start = (unsigned long)_text;
	unsigned int level;

	if (!kernel_set_to_readonly || !overlaps(start, end, t_start, t_end))
		return 0;
	if (lookup_address(start, &level) && level != PG_LEVEL_4K)
		return _PAGE_RW;
	return 0;
}

/* Read-only data stays read-only through every alias of its frames. */
static pgprotval_t protect_rodata(unsigned long spfn, unsigned long epfn)
{
	unsigned long epfn_ro, spfn_ro = PFN_DOWN(__pa(__start_rodata));

	if (!kernel_set_to_readonly)
		return 0;
	epfn_ro = PFN_DOWN(__pa(__end_rodata)) - 1;
	if (overlaps(spfn, epfn, spfn_ro, epfn_ro))
		return _PAGE_RW;
	return 0;
}

/*
 * Removes from @prot what may never be set on [start, start + npg pages) with frames from
 * @pfn; @lpsize is the size of the large page being changed whole, or 0.
 */
static pgprot_t static_protections(pgprot_t prot, unsigned long start, unsigned long pfn,
				   unsigned long npg, unsigned long lpsize, int warnlvl)
{
	pgprotval_t forbidden, res;
	unsigned long end;

	/* Nothing is forbidden for a non-present entry. */
	if (!(pgprot_val(prot) & _PAGE_PRESENT))
		return prot;

	end = start + npg * PAGE_SIZE - 1;

	res = protect_kernel_text(start, end);
	cpa_check_conflict(warnlvl, prot, res, start, end, pfn, "Text NX");
	forbidden = res;

	/* A large page changed whole is not split: the read-only text check is not needed. */
	if (lpsize != npg * PAGE_SIZE || (start & (lpsize - 1))) {
		res = protect_kernel_text_ro(start, end);
		cpa_check_conflict(warnlvl, prot, res, start, end, pfn, "Text RO");
		forbidden |= res;
	}

	res = protect_rodata(pfn, pfn + npg - 1);
	cpa_check_conflict(warnlvl, prot, res, start, end, pfn, "Rodata RO");
	forbidden |= res;

	return __pgprot(pgprot_val(prot) & ~forbidden);
}

/* Reports, once, a change that makes a mapping writable and executable. */
static pgprot_t verify_rwx(pgprot_t old, pgprot_t new_prot, unsigned long start,
			   unsigned long pfn, unsigned long npg, bool nx, bool rw)
{
	unsigned long end;

	if (!nx_supported())
		return new_prot;
	if (!((pgprot_val(old) ^ pgprot_val(new_prot)) & (_PAGE_RW | _PAGE_NX)))
		return new_prot;
	if ((pgprot_val(new_prot) & (_PAGE_RW | _PAGE_NX)) != _PAGE_RW)
		return new_prot;
	/* An upper level that forbids writing or execution makes it harmless. */
	if (!rw || nx)
		return new_prot;

	end = start + npg * PAGE_SIZE - 1;
	WARN_ONCE(1, "CPA detected W^X violation: %016llx -> %016llx range: 0x%016lx - 0x%016lx PFN %lx\n",
		  (unsigned long long)pgprot_val(old), (unsigned long long)pgprot_val(new_prot),
		  start, end, pfn);
	return new_prot;
}

/* ---------------------------------------------------------------------------------------- */
/* Large pages: keep, rewrite or split                                                      */
/* ---------------------------------------------------------------------------------------- */

/* Under pgd_lock: 1 to split, 0 when the step is done, or an error. */
static int __should_split_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	unsigned long numpages, pmask, psize, lpaddr, pfn, old_pfn;
	pgprot_t old_prot, new_prot, req_prot, chk_prot;
	unsigned int level;
	bool nx, rw;
	pte_t *tmp;

	/* Another processor may have split it meanwhile. */
	tmp = _lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (tmp != kpte)
		return 1;

	switch (level) {
	case PG_LEVEL_2M:
		old_prot = pmd_leaf_pgprot(*(pmd_t *)kpte);
		old_pfn = pmd_pfn(*(pmd_t *)kpte);
		break;
	case PG_LEVEL_1G:
		old_prot = pud_leaf_pgprot(*(pud_t *)kpte);
		old_pfn = pud_pfn(*(pud_t *)kpte);
		break;
	default:
		return -EINVAL;
	}

	psize = page_level_size(level);
	pmask = ~(psize - 1);

	/* The pages from the address to the end of the large page. */
	lpaddr = (address + psize) & pmask;
	numpages = (lpaddr - address) >> PAGE_SHIFT;
	if (numpages < cpa->numpages)
		cpa->numpages = numpages;

	/* The masks are in the 4 KiB layout: apply them there, then go back. */
	req_prot = pgprot_large_2_4k(old_prot);
	pgprot_val(req_prot) &= ~pgprot_val(cpa->mask_clr);
	pgprot_val(req_prot) |= pgprot_val(cpa->mask_set);
	req_prot = pgprot_4k_2_large(req_prot);
	req_prot = pgprot_clear_protnone_bits(req_prot);
	if (pgprot_val(req_prot) & _PAGE_PRESENT)
		pgprot_val(req_prot) |= _PAGE_PSE;

	pfn = old_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);
	cpa->pfn = pfn;

	/* The existing large page must itself obey the static protections. */
	lpaddr = address & pmask;
	numpages = psize >> PAGE_SHIFT;
	chk_prot = static_protections(old_prot, lpaddr, old_pfn, numpages, psize, CPA_CONFLICT);
	if (WARN_ON_ONCE(pgprot_val(chk_prot) != pgprot_val(old_prot))) {
		/* Split, and repair the protections of the new entries. */
		cpa->force_static_prot = 1;
		return 1;
	}

	/* Already what was asked: keep the large page, however much of it the request covers. */
	if (pgprot_val(req_prot) == pgprot_val(old_prot))
		return 0;

	/* Only part of it changes. */
	if (address != lpaddr || cpa->numpages != numpages)
		return 1;

	new_prot = static_protections(req_prot, lpaddr, old_pfn, numpages, psize, CPA_DETECT);
	new_prot = verify_rwx(old_prot, new_prot, lpaddr, old_pfn, numpages, nx, rw);

	/* Some page of it must not take the new protection: split. */
	if (pgprot_val(req_prot) != pgprot_val(new_prot))
		return 1;

	/*
	 * The whole large page changes: one atomic rewrite.  The frame is aligned, so the 4 KiB
	 * form builds it, and a non-present result (no PSE) is stored as such entries are.
	 */
	set_pte(kpte, cpa_mk_pte(old_pfn, new_prot));
	cpa->flags |= CPA_TLB_STALE;
	return 0;
}

static int should_split_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	int do_split;

	if (cpa->force_split)
		return 1;

	spin_lock(&pgd_lock);
	do_split = __should_split_large_page(kpte, address, cpa);
	spin_unlock(&pgd_lock);

	return do_split;
}

/* One entry of a split table: @size bytes at @address from @pfn. */
static void split_set_pte(struct cpa_data *cpa, pte_t *pte, unsigned long pfn,
			  pgprot_t ref_prot, unsigned long address, unsigned long size)
{
	unsigned int npg = (unsigned int)PFN_DOWN(size);
	pgprot_t prot;

	if (cpa->force_static_prot) {
		/* A large-page size of 0 makes the read-only text rule apply. */
		prot = static_protections(ref_prot, address, pfn, npg, 0, CPA_PROTECT);
		if (pgprot_val(prot) != pgprot_val(ref_prot)) {
			if (size == PAGE_SIZE) {
				ref_prot = prot;
			} else {
				static bool warned;

				if (!warned) {
					warned = true;
					pr_warn("CPA: Cannot fixup static protections for PUD split\n");
				}
			}
		}
	}

	/* Frames of 2 MiB entries are aligned: the 4 KiB form builds both kinds. */
	set_pte(pte, cpa_mk_pte(pfn, ref_prot));
}

/*
 * Under cpa_lock: fills @base from the large entry @kpte and installs it.  1: the entry changed
 * meanwhile; -EINVAL: a large entry of a level that is never split (a forced split gets here
 * without the level check of should_split_large_page()).
 */
static int __split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address,
			      struct page *base)
{
	unsigned long lpaddr, lpinc, ref_pfn, pfn, pfninc = 1;
	pte_t *pbase = (pte_t *)page_address(base);
	unsigned int i, level;
	pgprot_t ref_prot;
	bool nx, rw;
	pte_t *tmp;

	spin_lock(&pgd_lock);
	/* Another processor may have split it while the lock was dropped. */
	tmp = _lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (tmp != kpte) {
		spin_unlock(&pgd_lock);
		return 1;
	}

	switch (level) {
	case PG_LEVEL_2M:
		ref_prot = pgprot_large_2_4k(pmd_leaf_pgprot(*(pmd_t *)kpte));
		ref_pfn = pmd_pfn(*(pmd_t *)kpte);
		lpaddr = address & PMD_MASK;
		lpinc = PAGE_SIZE;
		break;
	case PG_LEVEL_1G:
		ref_prot = pud_leaf_pgprot(*(pud_t *)kpte);
		ref_pfn = pud_pfn(*(pud_t *)kpte);
		pfninc = PMD_SIZE >> PAGE_SHIFT;
		lpaddr = address & PUD_MASK;
		lpinc = PMD_SIZE;
		/* A non-present entry with PSE would still look like a mapping. */
		if (!(pgprot_val(ref_prot) & _PAGE_PRESENT))
			pgprot_val(ref_prot) &= ~(pgprotval_t)_PAGE_PSE;
		break;
	default:
		spin_unlock(&pgd_lock);
		return level == PG_LEVEL_4K ? 1 : -EINVAL;
	}

	ref_prot = pgprot_clear_protnone_bits(ref_prot);

	for (i = 0, pfn = ref_pfn; i < PTRS_PER_PTE; i++, pfn += pfninc, lpaddr += lpinc)
		split_set_pte(cpa, pbase + i, pfn, ref_prot, lpaddr, lpinc);

	unsigned long vpfn;

	if (cpa_counts(address, &vpfn))
		split_page_count((int)level);

	/* One atomic write installs the table. */
	set_pmd((pmd_t *)kpte, native_make_pmd(page_to_pfn(base) << PAGE_SHIFT |
					       _KERNPG_TABLE | _PAGE_ENC));
	spin_unlock(&pgd_lock);

	/*
	 * No processor may keep the large translation while the restarted step changes the
	 * small entries behind it.  cpa_lock, still held, keeps every other step out until then;
	 * pgd_lock is already released because its other users spin on it with interrupts off,
	 * where they could not answer the flush.
	 */
	flush_tlb_all();

	return 0;
}

static int split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address)
{
	struct page *base;

	spin_unlock(&cpa_lock);
	if (cpa->init_mm_read_locked)
		up_read(&kernel_mapping_lock);
	base = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
	if (cpa->init_mm_read_locked)
		down_read(&kernel_mapping_lock);
	spin_lock(&cpa_lock);
	if (!base)
		return -ENOMEM;

	int ret = __split_large_page(cpa, kpte, address, base);

	if (ret)
		__free_page(base);

	return ret < 0 ? ret : 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Collapsing                                                                               */
/* ---------------------------------------------------------------------------------------- */

/* A table page of the kernel: from the page allocator, or from boot memory. */
static void free_kernel_table(struct page *page)
{
	if (PageReserved(page))
		free_reserved_page(page);
	else
		__free_page(page);
}

static int collapse_pmd_page(pmd_t *pmd, unsigned long addr, struct list_head *pgtables)
{
	pte_t *pte, first;
	unsigned long pfn;
	pgprot_t pgprot;
	int i;

	if (!boot_cpu_has(X86_FEATURE_PSE))
		return 0;

	addr &= PMD_MASK;
	pte = pte_offset_kernel(pmd, addr);
	first = *pte;
	if (!(native_pte_val(first) & _PAGE_PRESENT))
		return 0;
	pfn = pte_pfn(first);

	/* The frames must be 2 MiB aligned, and the page not meant to stay small. */
	if (PFN_PHYS(pfn) & ~PMD_MASK)
		return 0;
	if (pte_flags(first) & _PAGE_KERNEL_4K)
		return 0;

	for (i = 1, pte++; i < PTRS_PER_PTE; i++, pte++) {
		pte_t entry = *pte;

		if (!(native_pte_val(entry) & _PAGE_PRESENT))
			return 0;
		if (pte_flags(entry) != pte_flags(first))
			return 0;
		if (pte_pfn(entry) != pfn + (unsigned long)i)
			return 0;
	}

	struct page *table = virt_to_page(pgtable_entry_table(native_pmd_val(*pmd)));

	pgprot = pgprot_4k_2_large(pte_pgprot(first));
	pgprot_val(pgprot) |= _PAGE_PSE;
	set_pmd(pmd, pfn_pmd(pfn, pgprot));

	/* Freed only after every processor has flushed. */
	list_add(&table->lru, pgtables);

	if (cpa_counts(addr, &pfn))
		collapse_page_count(PG_LEVEL_2M);

	return 1;
}

static int collapse_pud_page(pud_t *pud, unsigned long addr, struct list_head *pgtables)
{
	pmd_t *pmd, first;
	unsigned long pfn;
	int i;

	if (!cpa_gbpages())
		return 0;

	addr &= PUD_MASK;
	pmd = pmd_offset(pud, addr);
	first = *pmd;

	if (!(native_pmd_val(first) & _PAGE_PRESENT) || !pmd_leaf(first))
		return 0;
	pfn = pmd_pfn(first);
	if (PFN_PHYS(pfn) & ~PUD_MASK)
		return 0;

	for (i = 1, pmd++; i < PTRS_PER_PMD; i++, pmd++) {
		pmd_t entry = *pmd;

		if (!(native_pmd_val(entry) & _PAGE_PRESENT) || !pmd_leaf(entry))
			return 0;
		if (pgprot_val(pmd_leaf_pgprot(entry)) != pgprot_val(pmd_leaf_pgprot(first)))
			return 0;
		if (pmd_pfn(entry) != pfn + (unsigned long)i * PTRS_PER_PTE)
			return 0;
	}

	struct page *table = virt_to_page(pgtable_entry_table(native_pud_val(*pud)));

	set_pud(pud, pfn_pud(pfn, pmd_leaf_pgprot(first)));
	list_add(&table->lru, pgtables);

	if (cpa_counts(addr, &pfn))
		collapse_page_count(PG_LEVEL_1G);

	return 1;
}

static int collapse_large_pages(unsigned long addr, struct list_head *pgtables)
{
	int collapsed = 0;
	pgd_t *pgd;
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	addr &= PMD_MASK;

	spin_lock(&pgd_lock);
	pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		goto out;
	p4d = p4d_offset(pgd, addr);
	if (!p4d_present(*p4d) || p4d_leaf(*p4d))
		goto out;
	pud = pud_offset(p4d, addr);
	if (!pud_present(*pud) || pud_leaf(*pud))
		goto out;
	pmd = pmd_offset(pud, addr);
	if (!(native_pmd_val(*pmd) & _PAGE_PRESENT) || pmd_leaf(*pmd))
		goto out;

	collapsed = collapse_pmd_page(pmd, addr, pgtables);
	if (collapsed)
		collapsed += collapse_pud_page(pud, addr, pgtables);
out:
	spin_unlock(&pgd_lock);
	return collapsed;
}

static void cpa_collapse_large_pages(struct cpa_data *cpa)
{
	unsigned long start, addr, end;
	struct page *page, *tmp;
	LIST_HEAD(pgtables);
	int collapsed = 0;

	down_write(&kernel_mapping_lock);
	spin_lock(&cpa_lock);
	if (cpa->flags & (CPA_PAGE_ARRAY | CPA_ADDR_ARRAY)) {
		for (unsigned long i = 0; i < cpa->numpages; i++)
			collapsed += collapse_large_pages(__cpa_addr(cpa, i), &pgtables);
	} else {
		addr = __cpa_addr(cpa, 0);
		start = addr & PMD_MASK;
		end = addr + PAGE_SIZE * cpa->numpages;

		for (addr = start; within(addr, start, end); addr += PMD_SIZE)
			collapsed += collapse_large_pages(addr, &pgtables);
	}

	if (collapsed) {
		/* No processor may walk the old tables any more before they are freed. */
		flush_tlb_all();
		list_for_each_entry_safe(page, tmp, &pgtables, lru) {
			list_del(&page->lru);
			free_kernel_table(page);
		}
	}
	spin_unlock(&cpa_lock);
	up_write(&kernel_mapping_lock);
}

/* ---------------------------------------------------------------------------------------- */
/* Separate trees: building missing levels                                                  */
/* ---------------------------------------------------------------------------------------- */

static bool try_to_free_table(void *table)
{
	u64 *e = (u64 *)table;

	for (int i = 0; i < PTRS_PER_PTE; i++)
		if (e[i])
			return false;
	free_page((unsigned long)table);
	return true;
}

/* Clears [start, end) below @pmd; frees the table when it became empty.  True if freed. */
static bool unmap_pte_range(pmd_t *pmd, unsigned long start, unsigned long end)
{
	pte_t *pte;

	if (pmd_none(*pmd) || pmd_leaf(*pmd))
		return false;
	pte = pte_offset_kernel(pmd, start);
	for (; start < end; start += PAGE_SIZE, pte++)
		set_pte(pte, native_make_pte(0));

	if (try_to_free_table(pgtable_entry_table(native_pmd_val(*pmd)))) {
		pmd_clear(pmd);
		return true;
	}
	return false;
}

/* [start, end) within one 2 MiB piece. */
static void __unmap_pmd_range(pud_t *pud, pmd_t *pmd, unsigned long start, unsigned long end)
{
	(void)pud;
	if (pmd_none(*pmd))
		return;
	if (pmd_leaf(*pmd)) {
		/* Only a leaf entirely within the range was made by the population. */
		if (!(start & ~PMD_MASK) && end - start == PMD_SIZE)
			pmd_clear(pmd);
		return;
	}
	unmap_pte_range(pmd, start, end);
}

/* [start, end) within one 1 GiB piece; frees the middle table when it became empty. */
static void unmap_pmd_range(pud_t *pud, unsigned long start, unsigned long end)
{
	unsigned long next;

	if (pud_none(*pud) || pud_leaf(*pud))
		return;

	for (; start < end; start = next) {
		next = min((start + PMD_SIZE) & PMD_MASK, end);
		__unmap_pmd_range(pud, pmd_offset(pud, start), start, next);
	}

	if (try_to_free_table(pgtable_entry_table(native_pud_val(*pud))))
		pud_clear(pud);
}

static void unmap_pud_range(p4d_t *p4d, unsigned long start, unsigned long end)
{
	unsigned long next;
	pud_t *pud;

	if (p4d_none(*p4d))
		return;

	for (; start < end; start = next) {
		next = min((start + PUD_SIZE) & PUD_MASK, end);
		pud = pud_offset(p4d, start);
		if (pud_none(*pud))
			continue;
		if (pud_leaf(*pud)) {
			if (!(start & ~PUD_MASK) && next - start == PUD_SIZE)
				pud_clear(pud);
			continue;
		}
		unmap_pmd_range(pud, start, next);
	}
}

static int alloc_pte_page(pmd_t *pmd)
{
	void *pte = (void *)get_zeroed_page(GFP_KERNEL);

	if (!pte)
		return -ENOMEM;
	set_pmd(pmd, native_make_pmd(__pa(pte) | _KERNPG_TABLE));
	return 0;
}

static int alloc_pmd_page(pud_t *pud)
{
	void *pmd = (void *)get_zeroed_page(GFP_KERNEL);

	if (!pmd)
		return -ENOMEM;
	set_pud(pud, native_make_pud(__pa(pmd) | _KERNPG_TABLE));
	return 0;
}

static void populate_pte(struct cpa_data *cpa, unsigned long start, unsigned long end,
			 unsigned long num_pages, pmd_t *pmd, pgprot_t pgprot)
{
	pte_t *pte = pte_offset_kernel(pmd, start);

	pgprot = pgprot_clear_protnone_bits(pgprot);

	while (num_pages-- && start < end) {
		set_pte(pte, cpa_mk_pte(cpa->pfn, pgprot));
		start += PAGE_SIZE;
		cpa->pfn++;
		pte++;
	}
}

static long populate_pmd(struct cpa_data *cpa, unsigned long start, unsigned long end,
			 unsigned long num_pages, pud_t *pud, pgprot_t pgprot)
{
	unsigned long cur_pages = 0;
	pgprot_t pmd_pgprot;
	pmd_t *pmd;

	/* Up to the first 2 MiB boundary with 4 KiB pages. */
	if (start & (PMD_SIZE - 1)) {
		unsigned long pre_end = start + (num_pages << PAGE_SHIFT);
		unsigned long next_page = (start + PMD_SIZE) & PMD_MASK;

		pre_end = min(pre_end, next_page);
		cur_pages = min((pre_end - start) >> PAGE_SHIFT, num_pages);

		pmd = pmd_offset(pud, start);
		if (pmd_none(*pmd) && alloc_pte_page(pmd))
			return -ENOMEM;

		populate_pte(cpa, start, pre_end, cur_pages, pmd, pgprot);
		start = pre_end;
	}

	if (num_pages == cur_pages)
		return (long)cur_pages;

	pmd_pgprot = pgprot_4k_2_large(pgprot);

	while (end - start >= PMD_SIZE) {
		pmd = pmd_offset(pud, start);
		set_pmd(pmd, pfn_pmd(cpa->pfn,
				     canon_pgprot(__pgprot(pgprot_val(pmd_pgprot) | _PAGE_PSE))));
		start += PMD_SIZE;
		cpa->pfn += PMD_SIZE >> PAGE_SHIFT;
		cur_pages += PMD_SIZE >> PAGE_SHIFT;
	}

	/* The 4 KiB tail. */
	if (start < end) {
		pmd = pmd_offset(pud, start);
		if (pmd_none(*pmd) && alloc_pte_page(pmd))
			return -ENOMEM;

		populate_pte(cpa, start, end, num_pages - cur_pages, pmd, pgprot);
	}
	return (long)num_pages;
}

static long populate_pud(struct cpa_data *cpa, unsigned long start, p4d_t *p4d, pgprot_t pgprot)
{
	unsigned long end = start + (cpa->numpages << PAGE_SHIFT);
	unsigned long cur_pages = 0;
	pgprot_t pud_pgprot;
	long tmp;
	pud_t *pud;

	/* Up to the first 1 GiB boundary with smaller pages. */
	if (start & (PUD_SIZE - 1)) {
		unsigned long next_page = (start + PUD_SIZE) & PUD_MASK;
		unsigned long pre_end = min(end, next_page);

		cur_pages = min((pre_end - start) >> PAGE_SHIFT, cpa->numpages);

		pud = pud_offset(p4d, start);
		if (pud_none(*pud) && alloc_pmd_page(pud))
			return -ENOMEM;

		tmp = populate_pmd(cpa, start, pre_end, cur_pages, pud, pgprot);
		if (tmp < 0)
			return tmp;

		start = pre_end;
	}

	if (cpa->numpages == cur_pages)
		return (long)cur_pages;

	pud_pgprot = pgprot_4k_2_large(pgprot);

	/* Whole gigabytes with 1 GiB pages where the processor has them. */
	while (boot_cpu_has(X86_FEATURE_PDPE1GB) && end - start >= PUD_SIZE) {
		pud = pud_offset(p4d, start);
		set_pud(pud, pfn_pud(cpa->pfn,
				     canon_pgprot(__pgprot(pgprot_val(pud_pgprot) | _PAGE_PSE))));
		start += PUD_SIZE;
		cpa->pfn += PUD_SIZE >> PAGE_SHIFT;
		cur_pages += PUD_SIZE >> PAGE_SHIFT;
	}

	/* The rest, gigabyte by gigabyte, with 2 MiB and 4 KiB pages. */
	while (start < end) {
		unsigned long next = min((start + PUD_SIZE) & PUD_MASK, end);

		pud = pud_offset(p4d, start);
		if (pud_none(*pud) && alloc_pmd_page(pud))
			return -ENOMEM;

		tmp = populate_pmd(cpa, start, next, (next - start) >> PAGE_SHIFT, pud, pgprot);
		if (tmp < 0)
			return tmp;
		cur_pages += (unsigned long)tmp;
		start = next;
	}

	return (long)cur_pages;
}

/* Maps the rest of the request at @addr in cpa->pgd, building missing levels. */
static int populate_pgd(struct cpa_data *cpa, unsigned long addr)
{
	pgprot_t pgprot = __pgprot(_KERNPG_TABLE);
	pgd_t *pgd_entry;
	p4d_t *p4d;
	long ret;

	pgd_entry = cpa->pgd + pgd_index(addr);

	/* Four-level paging: the 512G-level entry is the top-level entry. */
	p4d = p4d_offset(pgd_entry, addr);
	if (p4d_none(*p4d)) {
		void *pud = (void *)get_zeroed_page(GFP_KERNEL);

		if (!pud)
			return -ENOMEM;
		set_p4d(p4d, native_make_p4d(__pa(pud) | _KERNPG_TABLE));
	}

	pgprot_val(pgprot) &= ~pgprot_val(cpa->mask_clr);
	pgprot_val(pgprot) |= pgprot_val(cpa->mask_set);

	ret = populate_pud(cpa, addr, p4d, pgprot);
	if (ret < 0) {
		/* Take down what this call mapped: the tree is as it was, less empty tables. */
		unmap_pud_range(p4d, addr, addr + (cpa->numpages << PAGE_SHIFT));
		return (int)ret;
	}

	cpa->numpages = (unsigned long)ret;
	return 0;
}

/* No entry maps @vaddr. */
static int __cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, int primary)
{
	if (cpa->pgd)
		return populate_pgd(cpa, vaddr);

	/* An alias that is not mapped: nothing to keep in step. */
	if (!primary) {
		cpa->numpages = 1;
		return 0;
	}

	/* A hole in the direct map. */
	if (within(vaddr, page_offset_base, direct_map_end())) {
		cpa->numpages = 1;
		cpa->pfn = __pa(vaddr) >> PAGE_SHIFT;
		return 0;
	}

	/* The end of the image mapping may lie beyond what the image maps for itself. */
	if (__cpa_pfn_in_highmap(cpa->pfn))
		return -EFAULT;

	/* A page-array request has no start address. */
	WARN(1, "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr,
	     cpa->vaddr ? *cpa->vaddr : 0UL);
	return -EFAULT;
}

/* ---------------------------------------------------------------------------------------- */
/* The step loop                                                                            */
/* ---------------------------------------------------------------------------------------- */

static int __change_page_attr(struct cpa_data *cpa, int primary)
{
	unsigned long address = __cpa_addr(cpa, cpa->curpage);
	unsigned int level;
	pte_t *kpte, old_pte;
	bool nx, rw;
	int err;

repeat:
	kpte = _lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (!kpte)
		return __cpa_process_fault(cpa, address, primary);

	old_pte = *kpte;
	if (cpa_entry_empty(native_pte_val(old_pte)))
		return __cpa_process_fault(cpa, address, primary);

	if (level == PG_LEVEL_4K) {
		pgprot_t old_prot = pte_pgprot(old_pte);
		pgprot_t new_prot = old_prot;
		unsigned long pfn = pte_pfn(old_pte);
		pte_t new_pte;

		pgprot_val(new_prot) &= ~pgprot_val(cpa->mask_clr);
		pgprot_val(new_prot) |= pgprot_val(cpa->mask_set);

		new_prot = static_protections(new_prot, address, pfn, 1, 0, CPA_PROTECT);
		new_prot = verify_rwx(old_prot, new_prot, address, pfn, 1, nx, rw);
		new_prot = pgprot_clear_protnone_bits(new_prot);

		/* The frame stays; only the protection bits change. */
		new_pte = cpa_mk_pte(pfn, new_prot);
		cpa->pfn = pfn;

		if (native_pte_val(old_pte) != native_pte_val(new_pte)) {
			set_pte(kpte, new_pte);
			cpa->flags |= CPA_TLB_STALE;
		}
		cpa->numpages = 1;
		return 0;
	}

	err = should_split_large_page(kpte, address, cpa);
	if (err <= 0)
		return err;

	err = split_large_page(cpa, kpte, address);
	if (!err)
		goto repeat;

	return err;
}

/*
 * Applies the change of @cpa to one other mapping of its current frame, at *@alias_vaddr: a
 * single address, never executable (only the primary mapping decides that).  A changed alias
 * makes the whole request flush, even when the primary entry stayed as it was.
 */
static int cpa_change_one_alias(struct cpa_data *cpa, unsigned long *alias_vaddr)
{
	struct cpa_data alias_cpa = *cpa;
	int ret;

	alias_cpa.vaddr = alias_vaddr;
	alias_cpa.flags &= ~(CPA_PAGE_ARRAY | CPA_ADDR_ARRAY);
	alias_cpa.curpage = 0;
	if (nx_supported()) {
		pgprot_val(alias_cpa.mask_clr) &= ~(pgprotval_t)_PAGE_NX;
		pgprot_val(alias_cpa.mask_set) &= ~(pgprotval_t)_PAGE_NX;
	}
	cpa->force_flush_all = 1;

	ret = __change_page_attr_set_clr(&alias_cpa, 0);
	cpa->flags |= alias_cpa.flags & CPA_TLB_STALE;
	return ret;
}

/* The same change on the other mappings of the frame just handled. */
static int cpa_process_alias(struct cpa_data *cpa)
{
	unsigned long laddr = (unsigned long)__va(cpa->pfn << PAGE_SHIFT);
	unsigned long vaddr;
	int ret;

	if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
		return 0;

	/* The direct map alias, unless the request is on the direct map itself. */
	vaddr = __cpa_addr(cpa, cpa->curpage);
	if (!within(vaddr, page_offset_base, direct_map_end())) {
		ret = cpa_change_one_alias(cpa, &laddr);
		if (ret)
			return ret;
	}

	/* Frames of the kernel image also have their image mapping. */
	if (!within(vaddr, (unsigned long)_text, image_end()) && __cpa_pfn_in_highmap(cpa->pfn)) {
		unsigned long temp_cpa_vaddr = (cpa->pfn << PAGE_SHIFT) + __START_KERNEL_map -
					       phys_base;

		/* The image mapping may not cover everything; that is not an error. */
		cpa_change_one_alias(cpa, &temp_cpa_vaddr);
	}

	return 0;
}

int __change_page_attr_set_clr(struct cpa_data *cpa, int primary)
{
	unsigned long numpages = cpa->numpages;
	unsigned long rempages = numpages;
	int ret = 0;

	if (!pgprot_val(cpa->mask_clr) && !pgprot_val(cpa->mask_set) && !cpa->force_split)
		return 0;

	while (rempages) {
		/* Arrays never keep large pages: one page a step. */
		cpa->numpages = rempages;
		if (cpa->flags & (CPA_ADDR_ARRAY | CPA_PAGE_ARRAY))
			cpa->numpages = 1;

		spin_lock(&cpa_lock);
		ret = __change_page_attr(cpa, primary);
		spin_unlock(&cpa_lock);
		if (ret)
			goto out;

		if (primary && !(cpa->flags & CPA_SKIP_ALIAS)) {
			ret = cpa_process_alias(cpa);
			if (ret)
				goto out;
		}

		BUG_ON(cpa->numpages > rempages || !cpa->numpages);

		rempages -= cpa->numpages;
		cpa->curpage += cpa->numpages;
	}

out:
	cpa->numpages = numpages;
	return ret;
}

int change_page_attr_set_clr(unsigned long *addr, unsigned long numpages, pgprot_t mask_set,
			     pgprot_t mask_clr, int force_split, int in_flag, struct page **pages)
{
	struct cpa_data cpa;
	int ret, cache;

	memset(&cpa, 0, sizeof(cpa));

	/* Bits the processor lacks are never set; cleared bits are never filtered. */
	mask_set = canon_pgprot(mask_set);

	if (!pgprot_val(mask_set) && !pgprot_val(mask_clr) && !force_split)
		return 0;

	/* Misaligned addresses are fixed, and reported once. */
	if (in_flag & CPA_ADDR_ARRAY) {
		for (unsigned long i = 0; i < numpages; i++) {
			if (addr[i] & ~PAGE_MASK) {
				addr[i] &= PAGE_MASK;
				WARN_ON_ONCE(1);
			}
		}
	} else if (!(in_flag & CPA_PAGE_ARRAY)) {
		if (*addr & ~PAGE_MASK) {
			*addr &= PAGE_MASK;
			WARN_ON_ONCE(1);
		}
	}

	/* No lazily unmapped vmalloc alias of the pages may survive with the old attributes. */
	vm_unmap_aliases();

	cpa.vaddr = addr;
	cpa.pages = pages;
	cpa.numpages = numpages;
	cpa.mask_set = mask_set;
	cpa.mask_clr = mask_clr;
	cpa.flags = (unsigned int)in_flag;
	cpa.curpage = 0;
	cpa.force_split = force_split ? 1 : 0;

	cpa.init_mm_read_locked = 1;
	down_read(&kernel_mapping_lock);
	ret = __change_page_attr_set_clr(&cpa, 1);
	up_read(&kernel_mapping_lock);
	cpa.init_mm_read_locked = 0;

	/* Nothing changed: nothing to flush. */
	if (!(cpa.flags & CPA_TLB_STALE))
		return ret;

	cache = pgprot2cachemode(mask_set) != _PAGE_CACHE_MODE_WB;

	if (ret) {
		cpa_flush_all((unsigned long)cache);
		return ret;
	}

	cpa_flush(&cpa, cache);
	return ret;
}

/* ---------------------------------------------------------------------------------------- */
/* Operations                                                                               */
/* ---------------------------------------------------------------------------------------- */

static inline int change_page_attr_set(unsigned long *addr, int numpages, pgprot_t mask,
				       int array)
{
	return change_page_attr_set_clr(addr, (unsigned long)numpages, mask, __pgprot(0), 0,
					array ? CPA_ADDR_ARRAY : 0, NULL);
}

static inline int change_page_attr_clear(unsigned long *addr, int numpages, pgprot_t mask,
					 int array)
{
	return change_page_attr_set_clr(addr, (unsigned long)numpages, __pgprot(0), mask, 0,
					array ? CPA_ADDR_ARRAY : 0, NULL);
}

/* Replaces the caching mode of the range by @pcm. */
static int change_cache_mode(unsigned long *addr, int numpages, enum page_cache_mode pcm,
			     int in_flag, struct page **pages)
{
	return change_page_attr_set_clr(addr, (unsigned long)numpages, cachemode2pgprot(pcm),
					__pgprot(_PAGE_CACHE_MASK), 0, in_flag, pages);
}

static inline u64 range_pa(unsigned long addr)
{
	return __pa(addr);
}

int _set_memory_uc(unsigned long addr, int numpages)
{
	/* Uncached-minus: an MTRR may still make it write-combining. */
	return change_cache_mode(&addr, numpages, _PAGE_CACHE_MODE_UC_MINUS, 0, NULL);
}

int _set_memory_wc(unsigned long addr, int numpages)
{
	unsigned long addr_copy = addr;
	int ret;

	/* Through uncached-minus, so no moment is write-back and write-combining at once. */
	ret = change_cache_mode(&addr, numpages, _PAGE_CACHE_MODE_UC_MINUS, 0, NULL);
	if (!ret)
		ret = change_cache_mode(&addr_copy, numpages, _PAGE_CACHE_MODE_WC, 0, NULL);
	return ret;
}

int _set_memory_wt(unsigned long addr, int numpages)
{
	return change_cache_mode(&addr, numpages, _PAGE_CACHE_MODE_WT, 0, NULL);
}

int _set_memory_wb(unsigned long addr, int numpages)
{
	/* Write-back is no cache bit at all. */
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_CACHE_MASK), 0);
}

/* Reserves the memory type @pcm for the pages, then changes them with @change (or unreserves). */
static int set_memory_reserved_type(unsigned long addr, int numpages, enum page_cache_mode pcm,
				    int (*change)(unsigned long addr, int numpages))
{
	u64 start = range_pa(addr), end = start + (u64)numpages * PAGE_SIZE;
	int ret;

	ret = memtype_reserve(start, end, pcm, NULL);
	if (ret)
		return ret;

	ret = change(addr, numpages);
	if (ret)
		memtype_free(start, end);
	return ret;
}

int set_memory_uc(unsigned long addr, int numpages)
{
	return set_memory_reserved_type(addr, numpages, _PAGE_CACHE_MODE_UC_MINUS, _set_memory_uc);
}

int set_memory_wc(unsigned long addr, int numpages)
{
	return set_memory_reserved_type(addr, numpages, _PAGE_CACHE_MODE_WC, _set_memory_wc);
}

int set_memory_wb(unsigned long addr, int numpages)
{
	u64 start = range_pa(addr), end = start + (u64)numpages * PAGE_SIZE;
	int ret;

	ret = _set_memory_wb(addr, numpages);
	if (ret)
		return ret;

	memtype_free(start, end);
	return 0;
}

int set_memory_x(unsigned long addr, int numpages)
{
	if (!nx_supported())
		return 0;
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

int set_memory_nx(unsigned long addr, int numpages)
{
	if (!nx_supported())
		return 0;
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_RW | _PAGE_DIRTY), 0);
}

int set_memory_rox(unsigned long addr, int numpages)
{
	pgprot_t clr = __pgprot(_PAGE_RW | _PAGE_DIRTY);

	if (nx_supported())
		pgprot_val(clr) |= _PAGE_NX;

	return change_page_attr_set_clr(&addr, (unsigned long)numpages, __pgprot(0), clr, 0,
					CPA_RESTORE_LARGE, NULL);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

int set_memory_np_noalias(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, (unsigned long)numpages, __pgprot(0),
					__pgprot(_PAGE_PRESENT), 0, CPA_SKIP_ALIAS, NULL);
}

int set_memory_p(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

int set_memory_4k(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, (unsigned long)numpages,
					__pgprot(_PAGE_KERNEL_4K), __pgprot(0), 1, 0, NULL);
}

int set_memory_nonglobal(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_GLOBAL), 0);
}

int set_memory_global(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_GLOBAL), 0);
}

int __set_memory_prot(unsigned long addr, int numpages, pgprot_t prot)
{
	return change_page_attr_set_clr(&addr, (unsigned long)numpages, prot,
					__pgprot(~pgprot_val(prot)), 0, 0, NULL);
}

int set_pages_uc(struct page *page, int numpages)
{
	return set_memory_uc((unsigned long)page_address(page), numpages);
}

int set_pages_wb(struct page *page, int numpages)
{
	return set_memory_wb((unsigned long)page_address(page), numpages);
}

int set_pages_ro(struct page *page, int numpages)
{
	return set_memory_ro((unsigned long)page_address(page), numpages);
}

int set_pages_rw(struct page *page, int numpages)
{
	return set_memory_rw((unsigned long)page_address(page), numpages);
}

static int _set_pages_array(struct page **pages, int numpages, enum page_cache_mode new_type)
{
	enum page_cache_mode set_type;
	int i, free_idx, ret;

	for (i = 0; i < numpages; i++) {
		u64 start = PFN_PHYS(page_to_pfn(pages[i]));

		if (memtype_reserve(start, start + PAGE_SIZE, new_type, NULL))
			goto err_out;
	}

	/* Write-combining goes through uncached-minus. */
	set_type = new_type == _PAGE_CACHE_MODE_WC ? _PAGE_CACHE_MODE_UC_MINUS : new_type;

	ret = change_cache_mode(NULL, numpages, set_type, CPA_PAGE_ARRAY, pages);
	if (!ret && new_type == _PAGE_CACHE_MODE_WC)
		ret = change_cache_mode(NULL, numpages, _PAGE_CACHE_MODE_WC, CPA_PAGE_ARRAY, pages);
	if (ret)
		goto err_out;

	return 0;

err_out:
	free_idx = i;
	for (i = 0; i < free_idx; i++) {
		u64 start = PFN_PHYS(page_to_pfn(pages[i]));

		memtype_free(start, start + PAGE_SIZE);
	}
	return -EINVAL;
}

int set_pages_array_uc(struct page **pages, int numpages)
{
	return _set_pages_array(pages, numpages, _PAGE_CACHE_MODE_UC_MINUS);
}

int set_pages_array_wc(struct page **pages, int numpages)
{
	return _set_pages_array(pages, numpages, _PAGE_CACHE_MODE_WC);
}

int set_pages_array_wb(struct page **pages, int numpages)
{
	int retval;

	retval = change_page_attr_set_clr(NULL, (unsigned long)numpages, __pgprot(0),
					  __pgprot(_PAGE_CACHE_MASK), 0, CPA_PAGE_ARRAY, pages);
	if (retval)
		return retval;

	for (int i = 0; i < numpages; i++) {
		u64 start = PFN_PHYS(page_to_pfn(pages[i]));

		memtype_free(start, start + PAGE_SIZE);
	}
	return 0;
}

/* The direct-map switches: one entry of the direct map, no alias, no flush. */
static int __set_pages_p(struct page *page, int numpages)
{
	unsigned long tempaddr = (unsigned long)page_address(page);
	struct cpa_data cpa = {};

	cpa.vaddr = &tempaddr;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = __pgprot(_PAGE_PRESENT | _PAGE_RW);
	cpa.mask_clr = __pgprot(0);
	cpa.flags = CPA_SKIP_ALIAS;

	return __change_page_attr_set_clr(&cpa, 1);
}

static int __set_pages_np(struct page *page, int numpages)
{
	unsigned long tempaddr = (unsigned long)page_address(page);
	struct cpa_data cpa = {};

	cpa.vaddr = &tempaddr;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = __pgprot(0);
	cpa.mask_clr = __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY);
	cpa.flags = CPA_SKIP_ALIAS;

	return __change_page_attr_set_clr(&cpa, 1);
}

int set_direct_map_invalid_noflush(struct page *page)
{
	return __set_pages_np(page, 1);
}

int set_direct_map_default_noflush(struct page *page)
{
	return __set_pages_p(page, 1);
}

int set_direct_map_valid_noflush(struct page *page, unsigned int nr, bool valid)
{
	if (valid)
		return __set_pages_p(page, (int)nr);
	return __set_pages_np(page, (int)nr);
}

bool kernel_page_present(struct page *page)
{
	unsigned int level;
	pte_t *pte;

	pte = lookup_address((unsigned long)page_address(page), &level);
	return pte && (native_pte_val(*pte) & _PAGE_PRESENT);
}

/* ---------------------------------------------------------------------------------------- */
/* Machine-check poison                                                                     */
/* ---------------------------------------------------------------------------------------- */

/*
 * Unmaps a poisoned frame from the direct map, so that no speculative access reaches it.  The
 * request names a decoy address: the direct-map address with bit 63 flipped selects the same
 * entries but is not canonical, so the poisoned address itself never appears in a register
 * that a speculative load could use.
 */
int set_mce_nospec(unsigned long pfn)
{
	unsigned long decoy_addr;
	int rc;

	/* Enclave memory has its own poison handling. */
	if (arch_is_platform_page(PFN_PHYS(pfn)))
		return 0;

	decoy_addr = (pfn << PAGE_SHIFT) + (page_offset_base ^ (1UL << 63));

	rc = set_memory_np(decoy_addr, 1);
	if (rc)
		pr_warn("Could not invalidate pfn=0x%lx from 1:1 map\n", pfn);
	return rc;
}

int clear_mce_nospec(unsigned long pfn)
{
	unsigned long addr = (unsigned long)__va(pfn << PAGE_SHIFT);

	set_memory_p(addr, 1);
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Firmware runtime mappings (start-up only)                                                */
/* ---------------------------------------------------------------------------------------- */

int kernel_map_pages_in_pgd(pgd_t *pgd, u64 pfn, unsigned long address, unsigned long numpages,
			    unsigned long page_flags)
{
	struct cpa_data cpa = {};
	int retval;

	cpa.vaddr = &address;
	cpa.pfn = (unsigned long)pfn;
	cpa.pgd = pgd;
	cpa.numpages = numpages;
	cpa.mask_set = __pgprot(0);
	cpa.mask_clr = __pgprot(~page_flags & (_PAGE_NX | _PAGE_RW | _PAGE_DIRTY));
	cpa.flags = CPA_SKIP_ALIAS;

	WARN_ONCE(num_online_cpus() > 1, "Don't call after initializing SMP");

	if (!nx_supported())
		return -EINVAL;

	if (!(page_flags & _PAGE_ENC))
		pgprot_val(cpa.mask_clr) |= _PAGE_ENC;

	cpa.mask_set = __pgprot(_PAGE_PRESENT | page_flags);

	retval = __change_page_attr_set_clr(&cpa, 1);

	preempt_disable();
	__flush_tlb_all();
	preempt_enable();

	return retval;
}

int kernel_unmap_pages_in_pgd(pgd_t *pgd, unsigned long address, unsigned long numpages)
{
	struct cpa_data cpa = {};
	int retval;

	cpa.vaddr = &address;
	cpa.pgd = pgd;
	cpa.numpages = numpages;
	cpa.mask_set = __pgprot(0);
	cpa.mask_clr = __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY);
	cpa.flags = CPA_SKIP_ALIAS;

	WARN_ONCE(num_online_cpus() > 1, "Don't call after initializing SMP");

	retval = __change_page_attr_set_clr(&cpa, 1);

	preempt_disable();
	__flush_tlb_all();
	preempt_enable();

	return retval;
}
