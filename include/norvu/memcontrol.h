/*
 * Memory cgroups as the page allocator sees them: kernel-memory accounting of pages.
 *
 * Memory cgroups are not built yet: accounting is off, so nothing is ever charged and a page's
 * memcg_data stays 0.
 */
#pragma once

#include <norvu/gfp.h>

struct page;

/* Kernel-memory accounting is switched off: __GFP_ACCOUNT allocations are not charged. */
static inline bool mem_cgroup_kmem_disabled(void)
{
	return true;
}

static inline bool memcg_kmem_online(void)
{
	return false;
}

static inline int __memcg_kmem_charge_page(struct page *page, gfp_t gfp, int order)
{
	(void)page;
	(void)gfp;
	(void)order;
	return 0;
}

static inline void __memcg_kmem_uncharge_page(struct page *page, int order)
{
	(void)page;
	(void)order;
}

static inline void split_page_memcg(struct page *page, unsigned int order)
{
	(void)page;
	(void)order;
}
