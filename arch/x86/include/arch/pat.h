/*
 * Memory-type reservations: every physical range mapped with a caching mode other than the
 * default is reserved with that mode first, so that no two mappings of a page disagree.  RAM
 * pages keep their mode in their page descriptor; other ranges are kept in an interval tree.
 */
#pragma once

#include <norvu/types.h>
#include <arch/memtype.h>
#include <arch/pgtable_types.h>

/* The "debugpat" boot option: report every reservation and free. */
extern bool pat_debug_enable;

/*
 * Reserve [start, end) with @req_pcm.  With @new_pcm the caller accepts the mode the range
 * already has (returned there); without it any other mode is a conflict.
 */
int memtype_reserve(u64 start, u64 end, enum page_cache_mode req_pcm,
		    enum page_cache_mode *new_pcm);
int memtype_free(u64 start, u64 end);

/* The same for ioremap-style users, with the direct mapping kept in step. */
int memtype_reserve_io(resource_size_t start, resource_size_t end, enum page_cache_mode *pcm);
void memtype_free_io(resource_size_t start, resource_size_t end);
int arch_io_reserve_memtype_wc(resource_size_t start, resource_size_t size);
void arch_io_free_memtype_wc(resource_size_t start, resource_size_t size);

/* Make the direct mapping of any RAM in [base, base + size) use @pcm. */
int memtype_kernel_map_sync(u64 base, unsigned long size, enum page_cache_mode pcm);

/* The mode a physical address is reserved with (uncached-minus when it is not). */
enum page_cache_mode lookup_memtype(u64 paddr);
bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn);
/* 1 when every page of [start, end) is RAM, 0 when none is, -1 when mixed. */
int pat_pagerange_is_ram(resource_size_t start, resource_size_t end);

/* Whether a granted mode may stand in for the requested one. */
bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode new_pcm);

/* User mappings of raw page frames. */
int pfnmap_setup_cachemode(unsigned long pfn, unsigned long size, pgprot_t *prot);
int pfnmap_track(unsigned long pfn, unsigned long size, pgprot_t *prot);
void pfnmap_untrack(unsigned long pfn, unsigned long size);

/* /dev/mem. */
struct file;
int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				 pgprot_t *vma_prot);
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
			      pgprot_t vma_prot);
int devmem_is_allowed(unsigned long pagenr);

/* The name of a mode in messages. */
const char *cattr_name(enum page_cache_mode pcm);
