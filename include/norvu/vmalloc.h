/* Virtually contiguous memory: large allocations that need not be physically contiguous. */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>

void *vmalloc_noprof(unsigned long size) __must_check;
void *vzalloc_noprof(unsigned long size) __must_check;
void *vzalloc_node_noprof(unsigned long size, int node) __must_check;
void vfree(const void *addr);
bool is_vmalloc_addr(const void *x);

#define vmalloc(size)			vmalloc_noprof(size)
#define vzalloc(size)			vzalloc_noprof(size)
#define vzalloc_node(size, node)	vzalloc_node_noprof(size, node)
