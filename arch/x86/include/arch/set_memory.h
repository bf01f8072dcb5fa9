/*
 * Changing the attributes of kernel mappings: present, writable, executable, global and the
 * caching mode of pages of the direct map, the kernel image and vmalloc space.
 *
 * Every operation is a request to the attribute engine (arch/x86/mm/pat/set_memory.cpp), which
 * splits large mappings where a change covers only part of one, keeps the other virtual aliases
 * of the same frames (direct map, kernel image) in step, and flushes TLBs and caches.  The
 * set_memory_uc/wc/wb and set_pages_array_* forms also keep the PAT memory-type reservations
 * of the frames in step; the _set_memory_* forms leave them alone.
 */
#pragma once

#include <norvu/types.h>
#include <arch/pgtable_types.h>

struct page;
struct seq_file;

/* Request flags (cpa_data.flags). */
#define CPA_TLB_STALE		0x01	/* set by the engine: an entry changed, the TLB is stale */
#define CPA_ADDR_ARRAY		0x02	/* vaddr is an array of page-aligned addresses */
#define CPA_PAGE_ARRAY		0x04	/* pages is an array; each page's direct-map address is used */
#define CPA_SKIP_ALIAS		0x08	/* leave the other mappings of the frames alone */
#define CPA_RESTORE_LARGE	0x10	/* after the flush, put large mappings back together */

/* The kernel-4K mark (software bit 11): a 4 KiB entry that must never be collapsed again. */
#define _PAGE_BIT_KERNEL_4K	11
#define _PAGE_KERNEL_4K		(1ULL << _PAGE_BIT_KERNEL_4K)

/* One attribute-change request, built on the caller's stack. */
struct cpa_data {
	unsigned long	*vaddr;		/* the start address, or an array of page addresses */
	pgd_t		*pgd;		/* a separate tree to change (and build), or NULL */
	pgprot_t	mask_set;	/* bits set in every entry ... */
	pgprot_t	mask_clr;	/* ... after these were cleared */
	unsigned long	numpages;	/* pages left; during a step: may do / did do */
	unsigned long	curpage;	/* index of the next page of the request */
	unsigned long	pfn;		/* frame at the current address */
	unsigned int	flags;		/* CPA_* */
	unsigned int	force_split		: 1,
			force_static_prot	: 1,
			force_flush_all		: 1,
			init_mm_read_locked	: 1;
	struct page	**pages;	/* the pages of a CPA_PAGE_ARRAY request */
};

/* The engine. */
int change_page_attr_set_clr(unsigned long *addr, unsigned long numpages, pgprot_t mask_set,
			     pgprot_t mask_clr, int force_split, int in_flag, struct page **pages);
int __change_page_attr_set_clr(struct cpa_data *cpa, int primary);
void cpa_flush(struct cpa_data *cpa, int cache);
void cpa_flush_all(unsigned long cache);

/* Mappings of each size in the direct map, indexed by enum pg_level. */
extern unsigned long direct_pages_count[PG_LEVEL_NUM];

/* Caching modes, without the memory-type reservations. */
int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wt(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);

/* Caching modes of direct-map memory, with the reservations. */
int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);

/* Protections. */
int set_memory_x(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rox(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
int set_memory_np_noalias(unsigned long addr, int numpages);
int set_memory_p(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);
int set_memory_nonglobal(unsigned long addr, int numpages);
int set_memory_global(unsigned long addr, int numpages);
int __set_memory_prot(unsigned long addr, int numpages, pgprot_t prot);

/* The same on pages, through their direct-map addresses. */
int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);
int set_pages_array_uc(struct page **pages, int numpages);
int set_pages_array_wc(struct page **pages, int numpages);
int set_pages_array_wb(struct page **pages, int numpages);

/* Direct-map switches; the caller flushes. */
int set_direct_map_invalid_noflush(struct page *page);
int set_direct_map_default_noflush(struct page *page);
int set_direct_map_valid_noflush(struct page *page, unsigned int nr, bool valid);
bool kernel_page_present(struct page *page);

/* Machine-check poison: keep the page out of the direct map, and let it back in. */
int set_mce_nospec(unsigned long pfn);
int clear_mce_nospec(unsigned long pfn);

/* Cache maintenance. */
void clflush_cache_range(void *addr, unsigned int size);
void arch_invalidate_pmem(void *addr, size_t size);
bool cpu_cache_has_invalidate_memregion(void);
int cpu_cache_invalidate_memregion(int res_desc);

/* The DirectMap lines of /proc/meminfo. */
void arch_report_meminfo(struct seq_file *m);
