/*
 * Host stand-ins for what the boot memory blocks hand over to: the page allocator's boot-page
 * release, the marking of reserved descriptors and the zones' managed counts.  Each call is
 * recorded for the tests to look at; kernel builds of those services replace these.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace host {

struct freed_block {
	unsigned long pfn;
	unsigned int order;
};

struct reserved_range {
	uint64_t start, end;
	int nid;
};

/* memblock_free_pages() calls, in order. */
std::vector<freed_block> &boot_pages_freed();
/* reserve_bootmem_region() calls, in order. */
std::vector<reserved_range> &bootmem_reserved();
/* The node early_pfn_to_nid() answers for every frame. */
void set_early_pfn_nid(int nid);
void boot_handover_reset();

} /* namespace host */
