/* Virtually contiguous memory: large allocations that need not be physically contiguous. */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>

struct page;

void *vmalloc_noprof(unsigned long size) __must_check;
void *vzalloc_noprof(unsigned long size) __must_check;
void *vzalloc_node_noprof(unsigned long size, int node) __must_check;
void vfree(const void *addr);
bool is_vmalloc_addr(const void *x);
/* Whether @x lies in the vmalloc area or the module area: memory mapped page by page. */
bool is_vmalloc_or_module_addr(const void *x);
/* The page behind the vmalloc or module address @addr; NULL when nothing is mapped there. */
struct page *vmalloc_to_page(const void *addr);

#define vmalloc(size)			vmalloc_noprof(size)
#define vzalloc(size)			vzalloc_noprof(size)
#define vzalloc_node(size, node)	vzalloc_node_noprof(size, node)
