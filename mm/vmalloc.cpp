/*
 * vmalloc() in its start-up form: there is no virtually mapped area yet, so large allocations
 * come from kmalloc()'s arena, which is contiguous anyway.  Nothing is a vmalloc address.
 */
#include <norvu/kernel.h>
#include <norvu/slab.h>
#include <norvu/vmalloc.h>

void *vmalloc_noprof(unsigned long size)
{
	return __kvmalloc_node_noprof(size, 1, GFP_KERNEL, NUMA_NO_NODE);
}

void *vzalloc_noprof(unsigned long size)
{
	return __kvmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE);
}

void *vzalloc_node_noprof(unsigned long size, int node)
{
	return __kvmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, node);
}

void vfree(const void *addr)
{
	kfree(addr);
}

bool is_vmalloc_addr(const void *x)
{
	return false;
}

/* No module area either: nothing is mapped page by page. */
bool is_vmalloc_or_module_addr(const void *x)
{
	return is_vmalloc_addr(x);
}

struct page *vmalloc_to_page(const void *addr)
{
	return nullptr;
}
