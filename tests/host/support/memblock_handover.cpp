/*
 * The page allocator's side of the boot memory hand-over, recorded instead of done: the host
 * has no memory map.  Weak, so that the real services win once they build for the host.
 */
#include "host_memblock.h"

#include <norvu/mm.h>
#include <norvu/mmzone.h>

namespace host {

static std::vector<freed_block> freed;
static std::vector<reserved_range> reserved;
static int pfn_nid;

std::vector<freed_block> &boot_pages_freed()
{
	return freed;
}

std::vector<reserved_range> &bootmem_reserved()
{
	return reserved;
}

void set_early_pfn_nid(int nid)
{
	pfn_nid = nid;
}

void boot_handover_reset()
{
	freed.clear();
	reserved.clear();
	pfn_nid = 0;
}

} /* namespace host */

__attribute__((weak)) atomic_long_t _totalram_pages;

__attribute__((weak)) void memblock_free_pages(struct page *page, unsigned long pfn,
					       unsigned int order)
{
	(void)page;
	host::freed.push_back({ pfn, order });
}

__attribute__((weak)) void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
	host::reserved.push_back({ start, end, nid });
}

__attribute__((weak)) int early_pfn_to_nid(unsigned long pfn)
{
	(void)pfn;
	return host::pfn_nid;
}

__attribute__((weak)) void reset_node_managed_pages(struct pglist_data *pgdat)
{
	(void)pgdat;
}

__attribute__((weak)) struct pglist_data *first_online_pgdat(void)
{
	return nullptr;
}

__attribute__((weak)) struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	(void)pgdat;
	return nullptr;
}
