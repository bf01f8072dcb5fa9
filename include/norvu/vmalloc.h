/*
 * Virtually contiguous kernel memory: the vmap-area allocator that hands out ranges of the
 * vmalloc window, the vm_struct areas built on it (vmalloc, vmap, ioremap reservations) and the
 * kernel page-table mapping of those areas.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/gfp.h>
#include <norvu/list.h>
#include <norvu/rbtree.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>

struct page;
struct notifier_block;

#define NUMA_NO_NODE		(-1)

/* Area flags (vm_struct.flags). */
#define VM_IOREMAP		0x00000001UL	/* device memory, aligned to its size */
#define VM_ALLOC		0x00000002UL	/* made by vmalloc: pages owned */
#define VM_MAP			0x00000004UL	/* made by vmap of pages */
#define VM_USERMAP		0x00000008UL	/* may be mapped into user space (zeroed) */
#define VM_DMA_COHERENT		0x00000010UL	/* DMA-coherent remap */
#define VM_UNINITIALIZED	0x00000020UL	/* set while a vmalloc is being built */
#define VM_NO_GUARD		0x00000040UL	/* no guard page after the area */
#define VM_KASAN		0x00000080UL	/* sanitizer shadow bookkeeping (unused) */
#define VM_FLUSH_RESET_PERMS	0x00000100UL	/* reset direct-map permissions on free */
#define VM_MAP_PUT_PAGES	0x00000200UL	/* vmap owning its pages: free frees them */
#define VM_ALLOW_HUGE_VMAP	0x00000400UL	/* huge mappings allowed */
#define VM_DEFER_KMEMLEAK	0x00000800UL	/* leak-detector bookkeeping (unused) */
#define VM_SPARSE		0x00001000UL	/* pages mapped piecewise by the owner */

/* vmap_area kinds (low byte of vmap_area.flags); the home node is encoded from bit 8 up. */
#define VMAP_RAM		0x1UL	/* made by vm_map_ram */
#define VMAP_BLOCK		0x2UL	/* a vmap block */
#define VMAP_FLAGS_MASK		0x3UL

/* The page-table levels a walk modified (see arch_sync_kernel_mappings). */
#define PGTBL_PGD_MODIFIED	0x01
#define PGTBL_P4D_MODIFIED	0x02
#define PGTBL_PUD_MODIFIED	0x04
#define PGTBL_PMD_MODIFIED	0x08
#define PGTBL_PTE_MODIFIED	0x10
typedef unsigned int pgtbl_mod_mask;

/* Upper bound on the number of page-sized pool classes of a vmap node. */
#define MAX_VA_SIZE_PAGES	256

struct vm_struct {
	struct vm_struct	*next;		/* vmlist link, start-up registrations only */
	void			*addr;
	unsigned long		size;		/* bytes, with a guard page (see below) */
	unsigned long		flags;
	struct page		**pages;
	unsigned int		page_order;
	unsigned int		nr_pages;
	phys_addr_t		phys_addr;
	const void		*caller;
	unsigned long		requested_size;
};

struct vmap_area {
	unsigned long		va_start;
	unsigned long		va_end;
	struct rb_node		rb_node;	/* free tree, a node's busy or lazy tree */
	struct list_head	list;		/* that tree's list, a pool or a purge list */
	union {
		unsigned long	subtree_max_size;	/* free tree only */
		struct vm_struct *vm;			/* busy tree only */
	};
	unsigned long		flags;		/* kind (bits 0-7), home node (8-) */
};

/* Bytes usable in @area: its size less the guard page, which VM_NO_GUARD areas lack. */
static inline size_t get_vm_area_size(const struct vm_struct *area)
{
	if (!(area->flags & VM_NO_GUARD))
		return area->size - PAGE_SIZE;
	return area->size;
}

static inline unsigned int get_vm_area_page_order(const struct vm_struct *vm)
{
	return vm->page_order;
}

/* The virtual-area allocator. */
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask,
				  unsigned long va_flags, struct vm_struct *vm);
void free_vmap_area_noflush(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
struct vmap_area *find_unlink_vmap_area(unsigned long addr);
int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);
void vmalloc_init(void);
struct vmap_node;
struct vmap_node *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va);
void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head);
void insert_vmap_area_augment(struct vmap_area *va, struct rb_root *root, struct list_head *head);
/*
 * Walks the free space and counts broken invariants (inexact subtree maxima, ranges out of
 * order, overlapping or touching, tree and list disagreeing): 0 when sound.
 */
unsigned long vmap_check_free_space(void);
/* Purges every lazily freed area now, returning pooled areas to the free space too. */
void reclaim_and_purge_vmap_areas(void);
/* Flushes every lazily unmapped alias out of the TLBs, before page attributes change. */
void vm_unmap_aliases(void);

/* Reserving areas. */
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end,
				     int node, gfp_t gfp_mask, const void *caller);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);

/* Allocating. */
void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp_mask, pgprot_t prot,
				  unsigned long vm_flags, int node,
				  const void *caller) __must_check;
void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
			    const void *caller) __must_check;
void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask) __must_check;
void *vmalloc_noprof(unsigned long size) __must_check;
void *vzalloc_noprof(unsigned long size) __must_check;
void *vmalloc_node_noprof(unsigned long size, int node) __must_check;
void *vzalloc_node_noprof(unsigned long size, int node) __must_check;
void *vmalloc_user_noprof(unsigned long size) __must_check;
void *vmalloc_32_noprof(unsigned long size) __must_check;
void *vmalloc_32_user_noprof(unsigned long size) __must_check;
void *vmalloc_huge_node_noprof(unsigned long size, gfp_t gfp_mask, int node) __must_check;
void *vrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t flags,
				 int nid) __must_check;
void vfree(const void *addr);
void vfree_atomic(const void *addr);

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
void *vmap_pfn(unsigned long *pfns, unsigned int count, pgprot_t prot);
int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end,
		      struct page **pages);
void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end);

/* Queries. */
bool is_vmalloc_addr(const void *x);
/* Whether @x lies in the vmalloc area or the module area: memory mapped page by page. */
bool is_vmalloc_or_module_addr(const void *x);
unsigned long vmalloc_nr_pages(void);
/* The page behind the vmalloc or module address @addr; NULL when nothing is mapped there. */
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);

/* Kernel page-table mapping of areas. */
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
			     struct page **pages, unsigned int page_shift);
int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
			       struct page **pages, unsigned int page_shift);
int vmap_pages_range(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
		     unsigned int page_shift);
int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
				   struct page **pages);
int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot, unsigned int max_page_shift);
int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot);
void __vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long addr, unsigned long end);

/* Settings fixed at start-up: "nohugevmalloc" and "nohugeiomap". */
extern bool vmap_allow_huge;
extern unsigned int ioremap_max_page_shift;

#define vmalloc(size)				vmalloc_noprof(size)
#define vzalloc(size)				vzalloc_noprof(size)
#define vmalloc_node(size, node)		vmalloc_node_noprof(size, node)
#define vzalloc_node(size, node)		vzalloc_node_noprof(size, node)
#define __vmalloc(size, gfp)			__vmalloc_noprof(size, gfp)
#define vmalloc_user(size)			vmalloc_user_noprof(size)
#define vmalloc_32(size)			vmalloc_32_noprof(size)
#define vmalloc_32_user(size)			vmalloc_32_user_noprof(size)
#define vmalloc_huge_node(size, gfp, node)	vmalloc_huge_node_noprof(size, gfp, node)
#define vmalloc_huge(size, gfp)	\
	vmalloc_huge_node_noprof(size, gfp, NUMA_NO_NODE)
#define __vmalloc_node_range(...)		__vmalloc_node_range_noprof(__VA_ARGS__)
#define __vmalloc_node(...)			__vmalloc_node_noprof(__VA_ARGS__)
#define vrealloc_node_align(p, size, align, flags, nid) \
	vrealloc_node_align_noprof(p, size, align, flags, nid)
#define vrealloc(p, size, flags)	\
	vrealloc_node_align_noprof(p, size, 1, flags, NUMA_NO_NODE)
