/*
 * Virtually contiguous kernel memory.
 *
 * Three layers, bottom up:
 *  - the kernel page-table mapping of ranges: page arrays (small or 2 MiB pages), physically
 *    contiguous ranges with the largest entries allowed, unmapping and the reverse lookup;
 *  - the vmap-area allocator: the free space of the vmalloc window in an address-ordered
 *    red-black tree augmented with the largest free size below each node, busy and lazily
 *    freed areas in per-node trees, per-node pools of small freed areas, and the purge that
 *    flushes the TLB once over many lazily freed areas before their space is reused;
 *  - vm_struct areas: vmalloc, vmap, reservations for ioremap and others, and their freeing.
 */
#include <norvu/vmalloc.h>
#include <norvu/atomic.h>
#include <norvu/bitmap.h>
#include <norvu/bug.h>
#include <norvu/cpumask.h>
#include <norvu/dump_stack.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/kernel.h>
#include <norvu/llist.h>
#include <norvu/log2.h>
#include <norvu/mm.h>
#include <norvu/mmdebug.h>
#include <norvu/mmzone.h>
#include <norvu/mutex.h>
#include <norvu/notifier.h>
#include <norvu/percpu.h>
#include <norvu/pgalloc.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/ratelimit.h>
#include <norvu/rbtree_augmented.h>
#include <norvu/sched.h>
#include <norvu/sched/mm.h>
#include <norvu/set_memory.h>
#include <norvu/shrinker.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <norvu/workqueue.h>
#include <arch/cpufeature.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>

#include "internal.h"

/* The gfp bits that steer reclaim: what nested allocations inherit from the request. */
#define VM_GFP_RECLAIM_MASK	(__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | \
				 __GFP_NOWARN | __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | \
				 __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC)

#ifndef ULONG_MAX
#define ULONG_MAX		(~0UL)
#endif

/* The module area: from 1 GiB below the top of the address space to 16 MiB below it. */
#ifndef MODULES_VADDR
#define MODULES_VADDR		(0UL - (1UL << 30))
#define MODULES_END		(0UL - (16UL << 20))
#endif

bool vmap_allow_huge = true;
unsigned int ioremap_max_page_shift = 63;

static int __init set_nohugevmalloc(char *str)
{
	(void)str;
	vmap_allow_huge = false;
	return 0;
}
early_param("nohugevmalloc", set_nohugevmalloc);

static int __init set_nohugeiomap(char *str)
{
	(void)str;
	ioremap_max_page_shift = PAGE_SHIFT;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;

	return addr >= VMALLOC_START && addr < VMALLOC_END;
}

bool is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;

	if (addr >= MODULES_VADDR && addr < MODULES_END)
		return true;
	return is_vmalloc_addr(x);
}

/* ---------------------------------------------------------------------------------------- */
/* Kernel page-table mapping                                                                */
/* ---------------------------------------------------------------------------------------- */

static inline unsigned long vm_level_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);

	return boundary - 1 < end - 1 ? boundary : end;
}
#define vm_pgd_end(addr, end)	vm_level_end(addr, end, PGDIR_SIZE)
#define vm_pud_end(addr, end)	vm_level_end(addr, end, PUD_SIZE)
#define vm_pmd_end(addr, end)	vm_level_end(addr, end, PMD_SIZE)

static inline pgprot_t vm_pgprot_nx(pgprot_t prot)
{
	return __pgprot(pgprot_val(prot) | _PAGE_NX);
}

/* A table entry that is neither empty nor present: corrupt. */
static inline bool vm_entry_bad(u64 val)
{
	return val && !(val & _PAGE_PRESENT);
}

#define ARCH_PAGE_TABLE_SYNC_MASK	PGTBL_P4D_MODIFIED

/* The lower tables, made when missing, under init_mm's table lock. */
static pud_t *vmap_pud_alloc(p4d_t *p4d, unsigned long addr, pgtbl_mod_mask *mask)
{
	if (p4d_none(*p4d)) {
		pud_t *table = pud_alloc_one(&init_mm, addr);

		if (!table)
			return NULL;
		spin_lock(&init_mm.page_table_lock);
		if (p4d_none(*p4d)) {
			p4d_populate(&init_mm, p4d, table);
			table = NULL;
			*mask |= PGTBL_P4D_MODIFIED;
		}
		spin_unlock(&init_mm.page_table_lock);
		if (table)
			pud_free(&init_mm, table);
	}
	return pud_offset(p4d, addr);
}

static pmd_t *vmap_pmd_alloc(pud_t *pud, unsigned long addr, pgtbl_mod_mask *mask)
{
	if (pud_none(pudp_get(pud))) {
		pmd_t *table = pmd_alloc_one(&init_mm, addr);

		if (!table)
			return NULL;
		spin_lock(&init_mm.page_table_lock);
		if (pud_none(pudp_get(pud))) {
			pud_populate(&init_mm, pud, table);
			table = NULL;
			*mask |= PGTBL_PUD_MODIFIED;
		}
		spin_unlock(&init_mm.page_table_lock);
		if (table)
			pmd_free(&init_mm, table);
	}
	return pmd_offset(pud, addr);
}

static pte_t *vmap_pte_alloc(pmd_t *pmd, unsigned long addr, pgtbl_mod_mask *mask)
{
	if (pmd_none(pmdp_get(pmd))) {
		pte_t *table = pte_alloc_one_kernel(&init_mm);

		if (!table)
			return NULL;
		spin_lock(&init_mm.page_table_lock);
		if (pmd_none(pmdp_get(pmd))) {
			pmd_populate_kernel(&init_mm, pmd, table);
			table = NULL;
			*mask |= PGTBL_PMD_MODIFIED;
		}
		spin_unlock(&init_mm.page_table_lock);
		if (table)
			pte_free_kernel(&init_mm, table);
	}
	return pte_offset_kernel(pmd, addr);
}

/* ---- Physically contiguous ranges ---- */

static int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			  pgprot_t prot, pgtbl_mod_mask *mask)
{
	unsigned long pfn = (unsigned long)(phys_addr >> PAGE_SHIFT);
	pte_t *pte = vmap_pte_alloc(pmd, addr, mask);

	if (!pte)
		return -ENOMEM;
	do {
		pte_t old = ptep_get(pte);

		if (unlikely(!pte_none(old))) {
			unsigned long old_pfn = pte_pfn(old);

			if (pfn_valid(old_pfn))
				dump_page(pfn_to_page(old_pfn), "remapping already mapped page");
			BUG();
		}
		set_pte_at(&init_mm, addr, pte, pfn_pte(pfn, prot));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
	return 0;
}

static int vmap_try_huge_pmd(pmd_t *pmd, unsigned long addr, unsigned long end,
			     phys_addr_t phys_addr, pgprot_t prot, unsigned int max_page_shift)
{
	pmd_t old;

	if (max_page_shift < PMD_SHIFT || !boot_cpu_has(X86_FEATURE_PSE))
		return 0;
	if (end - addr != PMD_SIZE)
		return 0;
	if (!IS_ALIGNED(addr, PMD_SIZE) || !IS_ALIGNED(phys_addr, (phys_addr_t)PMD_SIZE))
		return 0;
	/* A table left below the entry goes first; an old leaf is simply replaced. */
	old = pmdp_get(pmd);
	if (pmd_present(old) && !pmd_leaf(old) && !pmd_free_pte_page(pmd, addr))
		return 0;
	return pmd_set_huge(pmd, phys_addr, prot);
}

static int vmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			  pgprot_t prot, unsigned int max_page_shift, pgtbl_mod_mask *mask)
{
	pmd_t *pmd = vmap_pmd_alloc(pud, addr, mask);
	unsigned long next;

	if (!pmd)
		return -ENOMEM;
	do {
		next = vm_pmd_end(addr, end);
		if (vmap_try_huge_pmd(pmd, addr, next, phys_addr, prot, max_page_shift)) {
			*mask |= PGTBL_PMD_MODIFIED;
			continue;
		}
		if (vmap_pte_range(pmd, addr, next, phys_addr, prot, mask))
			return -ENOMEM;
	} while (pmd++, phys_addr += (next - addr), addr = next, addr != end);
	return 0;
}

static int vmap_try_huge_pud(pud_t *pud, unsigned long addr, unsigned long end,
			     phys_addr_t phys_addr, pgprot_t prot, unsigned int max_page_shift)
{
	pud_t old;

	if (max_page_shift < PUD_SHIFT || !boot_cpu_has(X86_FEATURE_PDPE1GB))
		return 0;
	if (end - addr != PUD_SIZE)
		return 0;
	if (!IS_ALIGNED(addr, PUD_SIZE) || !IS_ALIGNED(phys_addr, (phys_addr_t)PUD_SIZE))
		return 0;
	old = pudp_get(pud);
	if (pud_present(old) && !pud_leaf(old) && !pud_free_pmd_page(pud, addr))
		return 0;
	return pud_set_huge(pud, phys_addr, prot);
}

static int vmap_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			  pgprot_t prot, unsigned int max_page_shift, pgtbl_mod_mask *mask)
{
	pud_t *pud = vmap_pud_alloc(p4d, addr, mask);
	unsigned long next;

	if (!pud)
		return -ENOMEM;
	do {
		next = vm_pud_end(addr, end);
		if (vmap_try_huge_pud(pud, addr, next, phys_addr, prot, max_page_shift)) {
			*mask |= PGTBL_PUD_MODIFIED;
			continue;
		}
		if (vmap_pmd_range(pud, addr, next, phys_addr, prot, max_page_shift, mask))
			return -ENOMEM;
	} while (pud++, phys_addr += (next - addr), addr = next, addr != end);
	return 0;
}

int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot, unsigned int max_page_shift)
{
	unsigned long start = addr, next;
	pgtbl_mod_mask mask = 0;
	int err = 0;
	pgd_t *pgd;

	might_sleep();
	BUG_ON(addr >= end);
	pgd = pgd_offset_k(addr);
	do {
		next = vm_pgd_end(addr, end);
		/* Four-level paging: the P4D entry is the top-level entry. */
		err = vmap_pud_range(p4d_offset(pgd, addr), addr, next, phys_addr, prot,
				     max_page_shift, &mask);
		if (err)
			break;
	} while (pgd++, phys_addr += (next - addr), addr = next, addr != end);

	if (mask & ARCH_PAGE_TABLE_SYNC_MASK)
		arch_sync_kernel_mappings(start, end);
	return err;
}

int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	return vmap_range_noflush(addr, end, phys_addr, vm_pgprot_nx(prot), ioremap_max_page_shift);
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot)
{
	struct vm_struct *area = find_vm_area((void *)addr);

	if (!area || !(area->flags & VM_IOREMAP)) {
		WARN_ONCE(1, "vm_area at addr %lx is not marked as VM_IOREMAP\n", addr);
		return -EINVAL;
	}
	if (addr != (unsigned long)area->addr ||
	    (void *)end != (char *)area->addr + get_vm_area_size(area)) {
		WARN_ONCE(1, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n",
			  addr, end, (unsigned long)area->addr,
			  (unsigned long)area->addr + get_vm_area_size(area));
		return -ERANGE;
	}
	return vmap_page_range(addr, end, phys_addr, prot);
}

/* ---- Unmapping ---- */

static void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
			     pgtbl_mod_mask *mask)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);

	do {
		pte_t old = ptep_get_and_clear(&init_mm, addr, pte);

		WARN_ON(!pte_none(old) && !pte_present(old));
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
}

static void vunmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end,
			     pgtbl_mod_mask *mask)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;

	do {
		pmd_t val = pmdp_get(pmd);

		next = vm_pmd_end(addr, end);
		if (pmd_clear_huge(pmd)) {
			*mask |= PGTBL_PMD_MODIFIED;
			continue;
		}
		if (pmd_none(val))
			continue;
		if (vm_entry_bad(native_pmd_val(val))) {
			pr_err("%s: bad pmd %016lx at %lx\n", __func__,
			       (unsigned long)native_pmd_val(val), addr);
			pmd_clear(pmd);
			continue;
		}
		vunmap_pte_range(pmd, addr, next, mask);
		cond_resched();
	} while (pmd++, addr = next, addr != end);
}

static void vunmap_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end,
			     pgtbl_mod_mask *mask)
{
	pud_t *pud = pud_offset(p4d, addr);
	unsigned long next;

	do {
		pud_t val = pudp_get(pud);

		next = vm_pud_end(addr, end);
		if (pud_clear_huge(pud)) {
			*mask |= PGTBL_PUD_MODIFIED;
			continue;
		}
		if (pud_none(val))
			continue;
		if (vm_entry_bad(native_pud_val(val))) {
			pr_err("%s: bad pud %016lx at %lx\n", __func__,
			       (unsigned long)native_pud_val(val), addr);
			pud_clear(pud);
			continue;
		}
		vunmap_pmd_range(pud, addr, next, mask);
	} while (pud++, addr = next, addr != end);
}

void __vunmap_range_noflush(unsigned long start, unsigned long end)
{
	unsigned long addr = start, next;
	pgtbl_mod_mask mask = 0;
	pgd_t *pgd;

	BUG_ON(addr >= end);
	pgd = pgd_offset_k(addr);
	do {
		pgd_t val = *pgd;

		next = vm_pgd_end(addr, end);
		if (pgd_none(val))
			continue;
		if (vm_entry_bad(native_pgd_val(val))) {
			pr_err("%s: bad pgd %016lx at %lx\n", __func__,
			       (unsigned long)native_pgd_val(val), addr);
			p4d_clear(p4d_offset(pgd, addr));
			mask |= PGTBL_PGD_MODIFIED;
			continue;
		}
		vunmap_pud_range(p4d_offset(pgd, addr), addr, next, &mask);
	} while (pgd++, addr = next, addr != end);

	if (mask & ARCH_PAGE_TABLE_SYNC_MASK)
		arch_sync_kernel_mappings(start, end);
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
	__vunmap_range_noflush(start, end);
}

void vunmap_range(unsigned long addr, unsigned long end)
{
	vunmap_range_noflush(addr, end);
	flush_tlb_kernel_range(addr, end);
}

/* ---- Page arrays ---- */

static int vmap_pages_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot,
				struct page **pages, unsigned int *nr, pgtbl_mod_mask *mask)
{
	pte_t *pte = vmap_pte_alloc(pmd, addr, mask);
	int err = 0;

	if (!pte)
		return -ENOMEM;
	do {
		struct page *page = pages[*nr];

		if (WARN_ON(!pte_none(ptep_get(pte)))) {
			err = -EBUSY;
			break;
		}
		if (WARN_ON(!page)) {
			err = -ENOMEM;
			break;
		}
		if (WARN_ON(!pfn_valid(page_to_pfn(page)))) {
			err = -EINVAL;
			break;
		}
		set_pte_at(&init_mm, addr, pte, pfn_pte(page_to_pfn(page), prot));
		(*nr)++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
	return err;
}

int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
				   struct page **pages)
{
	unsigned long start = addr, next, pnext, mnext;
	pgtbl_mod_mask mask = 0;
	unsigned int nr = 0;
	int err = 0;
	pgd_t *pgd;

	BUG_ON(addr >= end);
	pgd = pgd_offset_k(addr);
	do {
		pud_t *pud;

		next = vm_pgd_end(addr, end);
		if (vm_entry_bad(native_pgd_val(*pgd)))
			mask |= PGTBL_PGD_MODIFIED;
		pud = vmap_pud_alloc(p4d_offset(pgd, addr), addr, &mask);
		if (!pud) {
			err = -ENOMEM;
			break;
		}
		for (unsigned long a = addr; a != next; pud++, a = pnext) {
			pmd_t *pmd = vmap_pmd_alloc(pud, a, &mask);

			pnext = vm_pud_end(a, next);
			if (!pmd) {
				err = -ENOMEM;
				goto out;
			}
			for (unsigned long b = a; b != pnext; pmd++, b = mnext) {
				mnext = vm_pmd_end(b, pnext);
				err = vmap_pages_pte_range(pmd, b, mnext, prot, pages, &nr, &mask);
				if (err)
					goto out;
			}
		}
	} while (pgd++, addr = next, addr != end);
out:
	if (mask & ARCH_PAGE_TABLE_SYNC_MASK)
		arch_sync_kernel_mappings(start, end);
	return err;
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
			       struct page **pages, unsigned int page_shift)
{
	unsigned int i, nr = (unsigned int)((end - addr) >> PAGE_SHIFT);

	WARN_ON(page_shift < PAGE_SHIFT);
	if (page_shift <= PAGE_SHIFT)
		return vmap_small_pages_range_noflush(addr, end, prot, pages);

	for (i = 0; i < nr; i += 1U << (page_shift - PAGE_SHIFT)) {
		int err = vmap_range_noflush(addr, addr + (1UL << page_shift),
					     PFN_PHYS(page_to_pfn(pages[i])), prot, page_shift);

		if (err)
			return -ENOMEM;
		addr += 1UL << page_shift;
	}
	return 0;
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
			     struct page **pages, unsigned int page_shift)
{
	return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

int vmap_pages_range(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
		     unsigned int page_shift)
{
	/* No cache flush is needed for new kernel mappings on this architecture. */
	return vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

/* ---- Reverse lookup ---- */

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	pgd_t *pgd = pgd_offset_k(addr);
	unsigned long pfn;
	pud_t *pud;
	pmd_t *pmd;
	pud_t pudv;
	pmd_t pmdv;
	pte_t ptev;

	if (pgd_none(*pgd))
		return NULL;
	if (WARN_ON_ONCE(native_pgd_val(*pgd) & _PAGE_PSE) ||
	    WARN_ON_ONCE(vm_entry_bad(native_pgd_val(*pgd))))
		return NULL;
	pud = pud_offset(p4d_offset(pgd, addr), addr);
	pudv = pudp_get(pud);
	if (pud_none(pudv))
		return NULL;
	if (pud_leaf(pudv)) {
		pfn = pud_pfn(pudv) + ((addr & ~PUD_MASK) >> PAGE_SHIFT);
		goto found;
	}
	if (WARN_ON_ONCE(vm_entry_bad(native_pud_val(pudv))))
		return NULL;
	pmd = pmd_offset(pud, addr);
	pmdv = pmdp_get(pmd);
	if (pmd_none(pmdv))
		return NULL;
	if (pmd_leaf(pmdv)) {
		pfn = pmd_pfn(pmdv) + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
		goto found;
	}
	if (WARN_ON_ONCE(vm_entry_bad(native_pmd_val(pmdv))))
		return NULL;
	ptev = ptep_get(pte_offset_kernel(pmd, addr));
	if (!pte_present(ptev))
		return NULL;
	pfn = pte_pfn(ptev);
found:
	/* Device memory mapped by ioremap has no page descriptor. */
	if (!pfn_valid(pfn))
		return NULL;
	return pfn_to_page(pfn);
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	struct page *page = vmalloc_to_page(vmalloc_addr);

	return page ? page_to_pfn(page) : 0;
}

/* ---------------------------------------------------------------------------------------- */
/* The vmap-area allocator                                                                  */
/* ---------------------------------------------------------------------------------------- */

struct rb_list {
	struct rb_root root;
	struct list_head head;
	spinlock_t lock;
};

struct vmap_pool {
	struct list_head head;
	unsigned long len;
};

struct vmap_node {
	struct vmap_pool pool[MAX_VA_SIZE_PAGES];
	spinlock_t pool_lock;
	bool skip_populate;
	struct rb_list busy;
	struct rb_list lazy;
	struct list_head purge_list;
	struct work_struct purge_work;
	unsigned long nr_purged;
};

static struct kmem_cache *vmap_area_cachep;
static bool vmap_initialized;

static struct rb_root free_vmap_area_root = RB_ROOT;
static LIST_HEAD(free_vmap_area_list);
static DEFINE_SPINLOCK(free_vmap_area_lock);
static DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);

static struct vmap_node single;
static struct vmap_node *vmap_nodes = &single;
static unsigned int nr_vmap_nodes = 1;
static unsigned long vmap_zone_size = 1;

static atomic_long_t vmap_lazy_nr = ATOMIC_LONG_INIT(0);
static DEFINE_MUTEX(vmap_purge_lock);
static BLOCKING_NOTIFIER_HEAD(vmap_notify_list);
static struct shrinker *vmap_node_shrinker;

static void drain_vmap_area_work(struct work_struct *work);
static DECLARE_WORK(drain_vmap_work, drain_vmap_area_work);

static atomic_long_t nr_vmalloc_pages = ATOMIC_LONG_INIT(0);

/* Areas registered before start-up set-up, in address order. */
static struct vm_struct *vmlist;

static inline unsigned long va_size(const struct vmap_area *va)
{
	return va->va_end - va->va_start;
}

static inline unsigned int addr_to_node_id(unsigned long addr)
{
	return (unsigned int)((addr / vmap_zone_size) % nr_vmap_nodes);
}

static inline struct vmap_node *addr_to_node(unsigned long addr)
{
	return &vmap_nodes[addr_to_node_id(addr)];
}

static inline struct vmap_node *id_to_node(unsigned int id)
{
	return &vmap_nodes[id % nr_vmap_nodes];
}

static unsigned long encode_vn_id(unsigned int node_id)
{
	if (likely(node_id < nr_vmap_nodes))
		return (unsigned long)(node_id + 1) << BITS_PER_BYTE;
	WARN_ONCE(1, "Encode wrong node id (%u)\n", node_id);
	return 0;
}

/* The encoded home node, or nr_vmap_nodes for none. */
static unsigned int decode_vn_id(unsigned long val)
{
	unsigned int node_id = (unsigned int)(val >> BITS_PER_BYTE) - 1;

	if (likely(node_id < nr_vmap_nodes))
		return node_id;
	if (node_id == ~0U)
		return nr_vmap_nodes;
	WARN_ONCE(1, "Decode wrong node id (%d)\n", (int)node_id);
	return nr_vmap_nodes;
}

static inline bool is_vn_id_valid(unsigned int node_id)
{
	return node_id < nr_vmap_nodes;
}

static unsigned long lazy_max_pages(void)
{
	unsigned int log = (unsigned int)fls(num_online_cpus());

	return log * (32UL * 1024 * 1024 / PAGE_SIZE);
}

/* ---- Trees ---- */

static inline unsigned long get_subtree_max_size(struct rb_node *node)
{
	return node ? rb_entry(node, struct vmap_area, rb_node)->subtree_max_size : 0;
}

#define va_size_of(va)	va_size(va)
RB_DECLARE_CALLBACKS_MAX(static, free_vmap_area_rb_augment_cb, struct vmap_area, rb_node,
			 unsigned long, subtree_max_size, va_size_of)

/* The plain tree: the area containing @addr, or NULL. */
static struct vmap_area *__find_vmap_area(unsigned long addr, struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);

		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return NULL;
}

/* The busy area with the lowest start among those ending above @addr, or NULL. */
static struct vmap_area *__find_vmap_area_exceed_addr(unsigned long addr, struct rb_root *root)
{
	struct vmap_area *found = NULL;
	struct rb_node *n = root->rb_node;

	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);

		if (va->va_end > addr) {
			found = va;
			if (va->va_start <= addr)
				break;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	return found;
}

/*
 * Where @va goes in @root: the link to fill, its parent, and the neighbours in address order.
 * NULL when it overlaps an area already there.
 */
static struct rb_node **find_va_links(struct vmap_area *va, struct rb_root *root,
				      struct rb_node **parent, struct vmap_area **prev,
				      struct vmap_area **next)
{
	struct rb_node **link = &root->rb_node;

	*parent = NULL;
	*prev = *next = NULL;
	while (*link) {
		struct vmap_area *tmp = rb_entry(*link, struct vmap_area, rb_node);

		*parent = *link;
		if (va->va_end <= tmp->va_start) {
			*next = tmp;
			link = &(*link)->rb_left;
		} else if (va->va_start >= tmp->va_end) {
			*prev = tmp;
			link = &(*link)->rb_right;
		} else {
			WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n",
			     va->va_start, va->va_end, tmp->va_start, tmp->va_end);
			return NULL;
		}
	}
	return link;
}

static void link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent,
		    struct rb_node **link, struct list_head *head, struct vmap_area *prev,
		    bool augment)
{
	rb_link_node(&va->rb_node, parent, link);
	if (augment) {
		va->subtree_max_size = 0;
		rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	list_add(&va->list, prev ? &prev->list : head);
}

static void unlink_va(struct vmap_area *va, struct rb_root *root, bool augment)
{
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (augment)
		rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, root);
	list_del_init(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

static inline void augment_tree_propagate_from(struct vmap_area *va)
{
	free_vmap_area_rb_augment_cb_propagate(&va->rb_node, NULL);
}

void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	struct vmap_area *prev, *next;
	struct rb_node *parent, **link = find_va_links(va, root, &parent, &prev, &next);

	if (link)
		link_va(va, root, parent, link, head, prev, false);
}

void insert_vmap_area_augment(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	struct vmap_area *prev, *next;
	struct rb_node *parent, **link = find_va_links(va, root, &parent, &prev, &next);

	if (link) {
		link_va(va, root, parent, link, head, prev, true);
		augment_tree_propagate_from(va);
	}
}

/*
 * Puts the free range @va into @root, merged with the neighbours it touches (each merge frees
 * one object).  Returns the area that now holds the range, or NULL on an overlap.
 */
static struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root,
						struct list_head *head, bool augment)
{
	struct vmap_area *prev, *next;
	struct rb_node *parent, **link = find_va_links(va, root, &parent, &prev, &next);
	bool merged = false;

	if (!link)
		return NULL;
	if (next && next->va_start == va->va_end) {
		next->va_start = va->va_start;
		kmem_cache_free(vmap_area_cachep, va);
		va = next;
		merged = true;
	}
	if (prev && prev->va_end == va->va_start) {
		/*
		 * Take the merged right neighbour out before @prev grows: the rotations of the
		 * removal copy subtree maxima, and would copy a stale one from a grown @prev
		 * that the propagation below then no longer reaches.
		 */
		if (merged)
			unlink_va(va, root, augment);
		prev->va_end = va->va_end;
		kmem_cache_free(vmap_area_cachep, va);
		va = prev;
		merged = true;
	}
	if (!merged)
		link_va(va, root, parent, link, head, prev, augment);
	if (augment)
		augment_tree_propagate_from(va);
	return va;
}

/*
 * Consistency of the free space below @n: every subtree maximum exact, ranges in order and
 * never touching (neighbours are always merged).  Counts the faults; @last is the end of the
 * previous range in address order.
 */
static unsigned long check_free_subtree(struct rb_node *n, unsigned long *last,
					struct list_head **pos, unsigned long *faults)
{
	struct vmap_area *va;
	unsigned long max, l, r;

	if (!n)
		return 0;
	va = rb_entry(n, struct vmap_area, rb_node);
	l = check_free_subtree(n->rb_left, last, pos, faults);
	*pos = (*pos)->next;
	if (*pos != &va->list || va->va_start >= va->va_end || va->va_start <= *last)
		(*faults)++;
	*last = va->va_end;
	r = check_free_subtree(n->rb_right, last, pos, faults);
	max = va_size(va);
	max = l > max ? l : max;
	max = r > max ? r : max;
	if (va->subtree_max_size != max)
		(*faults)++;
	return max;
}

unsigned long vmap_check_free_space(void)
{
	struct list_head *pos = &free_vmap_area_list;
	unsigned long last = 0, faults = 0;

	spin_lock(&free_vmap_area_lock);
	check_free_subtree(free_vmap_area_root.rb_node, &last, &pos, &faults);
	if (pos->next != &free_vmap_area_list)
		faults++;
	spin_unlock(&free_vmap_area_lock);
	return faults;
}

/* ---- Finding and clipping free space ---- */

/* Whether [start, start + size) aligned to @align and not below @vstart fits in @va. */
static bool is_within_this_va(struct vmap_area *va, unsigned long size, unsigned long align,
			      unsigned long vstart)
{
	unsigned long nva_start = ALIGN(va->va_start > vstart ? va->va_start : vstart, align);

	if (nva_start < vstart || nva_start + size < nva_start)
		return false;
	return nva_start + size <= va->va_end;
}

/* The lowest free area with room for the request at or above @vstart. */
static struct vmap_area *find_vmap_lowest_match(struct rb_root *root, unsigned long size,
						unsigned long align, unsigned long vstart,
						bool adjust_search_size)
{
	unsigned long length = adjust_search_size ? size + align - 1 : size;
	struct rb_node *node = root->rb_node;
	struct vmap_area *va;

	while (node) {
		va = rb_entry(node, struct vmap_area, rb_node);
		if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
			node = node->rb_left;
			continue;
		}
		if (is_within_this_va(va, size, align, vstart))
			return va;
		if (get_subtree_max_size(node->rb_right) >= length) {
			node = node->rb_right;
			continue;
		}
		/* Climb: the first ancestor that fits, or one with room to its right. */
		while ((node = rb_parent(node))) {
			va = rb_entry(node, struct vmap_area, rb_node);
			if (is_within_this_va(va, size, align, vstart))
				return va;
			if (get_subtree_max_size(node->rb_right) >= length &&
			    vstart <= va->va_start) {
				vstart = va->va_start + 1;
				node = node->rb_right;
				break;
			}
		}
	}
	return NULL;
}

enum fit_type {
	NOTHING_FIT,
	FL_FIT_TYPE,	/* the whole area */
	LE_FIT_TYPE,	/* its left edge */
	RE_FIT_TYPE,	/* its right edge */
	NE_FIT_TYPE,	/* neither edge: split in two */
};

static enum fit_type classify_va_fit_type(struct vmap_area *va, unsigned long nva_start,
					  unsigned long size)
{
	if (nva_start < va->va_start || nva_start + size > va->va_end)
		return NOTHING_FIT;
	if (va->va_start == nva_start)
		return va->va_end == nva_start + size ? FL_FIT_TYPE : LE_FIT_TYPE;
	if (va->va_end == nva_start + size)
		return RE_FIT_TYPE;
	return NE_FIT_TYPE;
}

/* This processor's spare object for splits, taken (called under free_vmap_area_lock). */
static struct vmap_area *take_ne_fit_preload(void)
{
	return __atomic_exchange_n(this_cpu_ptr(&ne_fit_preload_node), nullptr, __ATOMIC_RELAXED);
}

/* Takes [nva_start, nva_start + size) out of the free area @va. */
static int va_clip(struct rb_root *root, struct list_head *head, struct vmap_area *va,
		   unsigned long nva_start, unsigned long size)
{
	struct vmap_area *lva = NULL;

	switch (classify_va_fit_type(va, nva_start, size)) {
	case FL_FIT_TYPE:
		unlink_va(va, root, true);
		kmem_cache_free(vmap_area_cachep, va);
		return 0;
	case LE_FIT_TYPE:
		va->va_start += size;
		break;
	case RE_FIT_TYPE:
		va->va_end = nva_start;
		break;
	case NE_FIT_TYPE:
		lva = take_ne_fit_preload();
		if (!lva) {
			lva = (struct vmap_area *)kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT);
			if (!lva)
				return -ENOMEM;
		}
		lva->va_start = va->va_start;
		lva->va_end = nva_start;
		va->va_start = nva_start + size;
		break;
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	augment_tree_propagate_from(va);
	if (lva)
		insert_vmap_area_augment(lva, root, head);
	return 0;
}

/* The start of a free range for the request in [vstart, vend), or an error value. */
static long __alloc_vmap_area(struct rb_root *root, struct list_head *head, unsigned long size,
			      unsigned long align, unsigned long vstart, unsigned long vend)
{
	bool adjust_search_size = true;
	unsigned long nva_start;
	struct vmap_area *va;
	int ret;

	/* A window exactly the size of the request must not be widened by the alignment. */
	if (align <= PAGE_SIZE || vend - vstart == size)
		adjust_search_size = false;
	va = find_vmap_lowest_match(root, size, align, vstart, adjust_search_size);
	if (unlikely(!va))
		return -ENOENT;
	nva_start = ALIGN(va->va_start > vstart ? va->va_start : vstart, align);
	if (nva_start + size > vend || nva_start + size < nva_start)
		return -ERANGE;
	ret = va_clip(root, head, va, nva_start, size);
	if (ret)
		return ret;
	return (long)nva_start;
}

/* Makes sure this processor has a spare split object, then takes @lock. */
static void preload_this_cpu_lock(spinlock_t *lock, gfp_t gfp_mask, int node)
{
	struct vmap_area **slot = raw_cpu_ptr(&ne_fit_preload_node);
	struct vmap_area *va = NULL, *expected = NULL;

	if (!__atomic_load_n(slot, __ATOMIC_RELAXED))
		va = (struct vmap_area *)kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node);
	if (va && !__atomic_compare_exchange_n(slot, &expected, va, false, __ATOMIC_SEQ_CST,
					       __ATOMIC_RELAXED))
		kmem_cache_free(vmap_area_cachep, va);
	spin_lock(lock);
}

static struct vmap_pool *size_to_va_pool(struct vmap_node *vn, unsigned long size)
{
	unsigned long idx = (size - 1) / PAGE_SIZE;

	return idx < MAX_VA_SIZE_PAGES ? &vn->pool[idx] : NULL;
}

static bool node_pool_add_va(struct vmap_node *vn, struct vmap_area *va)
{
	struct vmap_pool *vp = size_to_va_pool(vn, va_size(va));

	if (!vp)
		return false;
	spin_lock(&vn->pool_lock);
	list_add(&va->list, &vp->head);
	WRITE_ONCE(vp->len, vp->len + 1);
	spin_unlock(&vn->pool_lock);
	return true;
}

static struct vmap_area *node_pool_del_va(struct vmap_node *vn, unsigned long size,
					  unsigned long align, unsigned long vstart,
					  unsigned long vend)
{
	struct vmap_pool *vp = size_to_va_pool(vn, size);
	struct vmap_area *va = NULL;

	if (!vp || !READ_ONCE(vp->len))
		return NULL;
	spin_lock(&vn->pool_lock);
	if (!list_empty(&vp->head)) {
		va = list_first_entry(&vp->head, struct vmap_area, list);
		if (!IS_ALIGNED(va->va_start, align)) {
			/* Not for this request: let the next one look at another area first. */
			list_move_tail(&va->list, &vp->head);
			va = NULL;
		} else if (WARN_ON_ONCE(va_size(va) != size || va->va_start < vstart ||
					va->va_end > vend)) {
			va = NULL;
		} else {
			list_del_init(&va->list);
			WRITE_ONCE(vp->len, vp->len - 1);
		}
	}
	spin_unlock(&vn->pool_lock);
	return va;
}

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask,
				  unsigned long va_flags, struct vm_struct *vm)
{
	unsigned int vn_id = nr_vmap_nodes;
	struct vmap_area *va = NULL;
	struct vmap_node *vn;
	bool purged = false;
	unsigned long freed;
	long addr;

	if (unlikely(!size || !IS_ALIGNED(size, PAGE_SIZE) || !align || !is_power_of_2(align)))
		return ERR_PTR(-EINVAL);
	if (unlikely(!vmap_initialized))
		return ERR_PTR(-EBUSY);
	might_sleep();
	gfp_mask &= VM_GFP_RECLAIM_MASK;

	/* Same-size reuse from the home node's pool, for the main window only. */
	if (vstart == VMALLOC_START && vend == VMALLOC_END && nr_vmap_nodes > 1) {
		vn_id = (unsigned int)raw_smp_processor_id() % nr_vmap_nodes;
		va = node_pool_del_va(id_to_node(vn_id), size, align, vstart, vend);
	}
	if (va) {
		addr = (long)va->va_start;
		goto fill;
	}

	va = (struct vmap_area *)kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node);
	if (unlikely(!va))
		return ERR_PTR(-ENOMEM);
retry:
	preload_this_cpu_lock(&free_vmap_area_lock, gfp_mask, node);
	addr = __alloc_vmap_area(&free_vmap_area_root, &free_vmap_area_list, size, align, vstart,
				 vend);
	spin_unlock(&free_vmap_area_lock);
	cond_resched();
	if (IS_ERR_VALUE(addr))
		goto overflow;
fill:
	va->va_start = (unsigned long)addr;
	va->va_end = (unsigned long)addr + size;
	va->vm = NULL;
	va->flags = va_flags | (is_vn_id_valid(vn_id) ? encode_vn_id(vn_id) : 0);
	INIT_LIST_HEAD(&va->list);
	if (vm) {
		vm->addr = (void *)va->va_start;
		vm->size = size;
		va->vm = vm;
	}
	vn = addr_to_node(va->va_start);
	spin_lock(&vn->busy.lock);
	insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	spin_unlock(&vn->busy.lock);

	BUG_ON(!IS_ALIGNED(va->va_start, align));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return va;

overflow:
	/* Out of space: first give back what lazily freed areas hold, then ask around. */
	if (!purged) {
		reclaim_and_purge_vmap_areas();
		purged = true;
		goto retry;
	}
	freed = 0;
	blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
	if (freed > 0) {
		purged = false;
		goto retry;
	}
	if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
		pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n",
			size, vstart, vend);
	kmem_cache_free(vmap_area_cachep, va);
	return ERR_PTR(-EBUSY);
}

int register_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

/* ---- Lazy freeing and purging ---- */

/* Returns the areas of @head to the global free space, merging neighbours. */
static void reclaim_list_global(struct list_head *head)
{
	struct vmap_area *va, *n;

	if (list_empty(head))
		return;
	spin_lock(&free_vmap_area_lock);
	list_for_each_entry_safe(va, n, head, list) {
		list_del_init(&va->list);
		if (!merge_or_add_vmap_area(va, &free_vmap_area_root, &free_vmap_area_list, true))
			kmem_cache_free(vmap_area_cachep, va);
	}
	spin_unlock(&free_vmap_area_lock);
}

static void decay_va_pool_node(struct vmap_node *vn, bool full_decay)
{
	struct rb_root decay_root = RB_ROOT;
	LIST_HEAD(decay_list);

	for (unsigned int i = 0; i < MAX_VA_SIZE_PAGES; i++) {
		unsigned long n_decay, len;
		struct vmap_area *va, *nva;
		LIST_HEAD(tmp_list);

		if (list_empty(&vn->pool[i].head))
			continue;
		spin_lock(&vn->pool_lock);
		list_replace_init(&vn->pool[i].head, &tmp_list);
		len = vn->pool[i].len;
		WRITE_ONCE(vn->pool[i].len, 0);
		spin_unlock(&vn->pool_lock);

		n_decay = full_decay ? len : len >> 2;
		len -= n_decay;
		list_for_each_entry_safe(va, nva, &tmp_list, list) {
			if (!n_decay)
				break;
			n_decay--;
			list_del_init(&va->list);
			merge_or_add_vmap_area(va, &decay_root, &decay_list, false);
		}
		if (!list_empty(&tmp_list)) {
			spin_lock(&vn->pool_lock);
			list_splice_init(&tmp_list, &vn->pool[i].head);
			WRITE_ONCE(vn->pool[i].len, vn->pool[i].len + len);
			spin_unlock(&vn->pool_lock);
		}
	}
	reclaim_list_global(&decay_list);
}

static void purge_vmap_node(struct work_struct *work)
{
	struct vmap_node *vn = container_of(work, struct vmap_node, purge_work);
	unsigned long nr_purged_pages = 0;
	struct vmap_area *va, *n_va;
	LIST_HEAD(local_list);

	vn->nr_purged = 0;
	list_for_each_entry_safe(va, n_va, &vn->purge_list, list) {
		unsigned int vn_id = decode_vn_id(va->flags);

		list_del_init(&va->list);
		RB_CLEAR_NODE(&va->rb_node);
		nr_purged_pages += va_size(va) >> PAGE_SHIFT;
		vn->nr_purged++;
		if (is_vn_id_valid(vn_id) && !vn->skip_populate && node_pool_add_va(vn, va))
			continue;
		list_add(&va->list, &local_list);
	}
	atomic_long_sub((long)nr_purged_pages, &vmap_lazy_nr);
	reclaim_list_global(&local_list);
}

/*
 * Flushes the TLB once over every lazily freed area (and [start, end)), then gives their
 * ranges back: to the home node's pool, or to the free space.  Returns whether any area was
 * purged.
 */
static bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay)
{
	static DECLARE_BITMAP(purge_nodes, NR_CPUS);
	static DECLARE_BITMAP(queued, NR_CPUS);
	unsigned long nr_purged_areas = 0, nr_purge_helpers;
	unsigned int i, nr_purge_nodes = 0;

	lockdep_assert_held(&vmap_purge_lock);
	bitmap_zero(purge_nodes, NR_CPUS);
	bitmap_zero(queued, NR_CPUS);
	for (i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		INIT_LIST_HEAD(&vn->purge_list);
		vn->skip_populate = full_pool_decay;
		decay_va_pool_node(vn, full_pool_decay);
		if (RB_EMPTY_ROOT(&vn->lazy.root))
			continue;
		spin_lock(&vn->lazy.lock);
		WRITE_ONCE(vn->lazy.root.rb_node, nullptr);
		list_replace_init(&vn->lazy.head, &vn->purge_list);
		spin_unlock(&vn->lazy.lock);
		start = min(start,
			    list_first_entry(&vn->purge_list, struct vmap_area, list)->va_start);
		end = max(end, list_last_entry(&vn->purge_list, struct vmap_area, list)->va_end);
		__set_bit(i, purge_nodes);
		nr_purge_nodes++;
	}
	if (!nr_purge_nodes)
		return false;

	flush_tlb_kernel_range(start, end);

	/* One helper for each full lazy limit of pending pages, on top of this task. */
	nr_purge_helpers = (unsigned long)atomic_long_read(&vmap_lazy_nr) / lazy_max_pages();
	nr_purge_helpers = clamp(nr_purge_helpers, 1UL, (unsigned long)nr_purge_nodes) - 1;
	for (i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		if (!test_bit(i, purge_nodes))
			continue;
		if (nr_purge_helpers > 0) {
			INIT_WORK(&vn->purge_work, purge_vmap_node);
			queue_work_on(cpu_online(i) ? (int)i : WORK_CPU_UNBOUND, system_percpu_wq,
				      &vn->purge_work);
			__set_bit(i, queued);
			nr_purge_helpers--;
		} else {
			purge_vmap_node(&vn->purge_work);
			nr_purged_areas += vn->nr_purged;
		}
	}
	for (i = 0; i < nr_vmap_nodes; i++) {
		if (!test_bit(i, queued))
			continue;
		flush_work(&vmap_nodes[i].purge_work);
		nr_purged_areas += vmap_nodes[i].nr_purged;
	}
	return nr_purged_areas > 0;
}

/*
 * The background purge.  A purge already running (which may be the one flushing its node
 * workers here) covers what this one would do: the next lazy free past the limit queues it
 * again.
 */
static void drain_vmap_area_work(struct work_struct *work)
{
	(void)work;
	if (!mutex_trylock(&vmap_purge_lock))
		return;
	__purge_vmap_area_lazy(ULONG_MAX, 0, false);
	mutex_unlock(&vmap_purge_lock);
}

void reclaim_and_purge_vmap_areas(void)
{
	/* No vmap blocks are built: every lazily freed range is on a node's lazy list. */
	mutex_lock(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0, true);
	mutex_unlock(&vmap_purge_lock);
}

/* Purges lazily freed areas, flushing at least [start, end) when @flush. */
static void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
	mutex_lock(&vmap_purge_lock);
	if (!__purge_vmap_area_lazy(start, end, false) && flush)
		flush_tlb_kernel_range(start, end);
	mutex_unlock(&vmap_purge_lock);
}

void vm_unmap_aliases(void)
{
	_vm_unmap_aliases(ULONG_MAX, 0, 0);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
	unsigned long nr_lazy_max = lazy_max_pages();
	unsigned int vn_id = decode_vn_id(va->flags);
	struct vmap_node *vn;
	unsigned long nr_lazy;

	if (WARN_ON_ONCE(!list_empty(&va->list)))
		return;
	nr_lazy = (unsigned long)atomic_long_add_return((long)(va_size(va) >> PAGE_SHIFT),
							&vmap_lazy_nr);
	vn = is_vn_id_valid(vn_id) ? id_to_node(vn_id) : addr_to_node(va->va_start);
	spin_lock(&vn->lazy.lock);
	insert_vmap_area(va, &vn->lazy.root, &vn->lazy.head);
	spin_unlock(&vn->lazy.lock);
	if (unlikely(nr_lazy > nr_lazy_max))
		queue_work(system_percpu_wq, &drain_vmap_work);
}

/* ---- Lookup ---- */

struct vmap_area *find_vmap_area(unsigned long addr)
{
	unsigned int i, j;

	if (!vmap_initialized)
		return NULL;
	i = j = addr_to_node_id(addr);
	do {
		struct vmap_node *vn = &vmap_nodes[i];
		struct vmap_area *va;

		spin_lock(&vn->busy.lock);
		va = __find_vmap_area(addr, &vn->busy.root);
		spin_unlock(&vn->busy.lock);
		if (va)
			return va;
		i = (i + nr_vmap_nodes - 1) % nr_vmap_nodes;
	} while (i != j);
	return NULL;
}

/*
 * The busy area containing @addr, unlinked.  With @exact, only an area starting at @addr and
 * owned by a vm_struct is taken; any other stays where it is.
 */
static struct vmap_area *__find_unlink_vmap_area(unsigned long addr, bool exact)
{
	unsigned int i, j;

	if (!vmap_initialized)
		return NULL;
	i = j = addr_to_node_id(addr);
	do {
		struct vmap_node *vn = &vmap_nodes[i];
		struct vmap_area *va;

		spin_lock(&vn->busy.lock);
		va = __find_vmap_area(addr, &vn->busy.root);
		if (va && exact && (va->va_start != addr || !va->vm))
			va = NULL;
		else if (va)
			unlink_va(va, &vn->busy.root, false);
		spin_unlock(&vn->busy.lock);
		if (va)
			return va;
		i = (i + nr_vmap_nodes - 1) % nr_vmap_nodes;
	} while (i != j);
	return NULL;
}

struct vmap_area *find_unlink_vmap_area(unsigned long addr)
{
	return __find_unlink_vmap_area(addr, false);
}

/*
 * The busy area with the lowest start among those ending above @addr; its node's busy lock is
 * held on return (NULL, unlocked, when there is none).
 */
struct vmap_node *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va)
{
	unsigned long va_start_lowest;
	struct vmap_node *vn;

repeat:
	va_start_lowest = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		vn = &vmap_nodes[i];
		spin_lock(&vn->busy.lock);
		*va = __find_vmap_area_exceed_addr(addr, &vn->busy.root);
		if (*va && (!va_start_lowest || (*va)->va_start < va_start_lowest))
			va_start_lowest = (*va)->va_start;
		spin_unlock(&vn->busy.lock);
	}
	if (!va_start_lowest)
		return NULL;
	vn = addr_to_node(va_start_lowest);
	spin_lock(&vn->busy.lock);
	*va = __find_vmap_area(va_start_lowest, &vn->busy.root);
	if (*va && (*va)->va_start == va_start_lowest)
		return vn;
	spin_unlock(&vn->busy.lock);
	goto repeat;
}

/* ---- The "vmap-node" shrinker ---- */

static unsigned long vmap_node_shrink_count(struct shrinker *shrink, struct shrink_control *sc)
{
	unsigned long count = 0;

	(void)shrink;
	(void)sc;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		for (unsigned int j = 0; j < MAX_VA_SIZE_PAGES; j++)
			count += READ_ONCE(vmap_nodes[i].pool[j].len);
	return count ? count : SHRINK_EMPTY;
}

static unsigned long vmap_node_shrink_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	(void)shrink;
	(void)sc;
	mutex_lock(&vmap_purge_lock);
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		decay_va_pool_node(&vmap_nodes[i], true);
	mutex_unlock(&vmap_purge_lock);
	return SHRINK_STOP;
}

/* ---------------------------------------------------------------------------------------- */
/* vm_struct areas                                                                          */
/* ---------------------------------------------------------------------------------------- */

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end,
				     int node, gfp_t gfp_mask, const void *caller)
{
	unsigned long requested_size = size;
	struct vmap_area *va;
	struct vm_struct *area;

	BUG_ON(in_interrupt());
	size = ALIGN(size, 1UL << shift);
	if (unlikely(!size))
		return NULL;
	if (flags & VM_IOREMAP)
		align = 1UL << clamp((unsigned int)order_base_2(size), (unsigned int)PAGE_SHIFT,
				     (unsigned int)PUD_SHIFT);

	area = (struct vm_struct *)kzalloc_node(sizeof(*area), gfp_mask & VM_GFP_RECLAIM_MASK,
						node);
	if (unlikely(!area))
		return NULL;
	area->flags = flags;
	area->requested_size = requested_size;
	area->caller = caller;
	if (!(flags & VM_NO_GUARD))
		size += PAGE_SIZE;

	va = alloc_vmap_area(size, align, start, end, node, gfp_mask, 0, area);
	if (IS_ERR(va)) {
		kfree(area);
		return NULL;
	}
	return area;
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, NUMA_NO_NODE, GFP_KERNEL,
				  caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END,
				  NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END,
				  NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);

	return va ? va->vm : NULL;
}

struct vm_struct *remove_vm_area(const void *addr)
{
	struct vmap_area *va;
	struct vm_struct *vm;

	might_sleep();
	if (WARN(!IS_ALIGNED((unsigned long)addr, PAGE_SIZE),
		 "Trying to vfree() bad address (%p)\n", addr))
		return NULL;
	/* Only the area starting at @addr: an address inside one frees nothing. */
	va = __find_unlink_vmap_area((unsigned long)addr, true);
	if (!va)
		return NULL;
	vm = va->vm;
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
	return vm;
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);

	BUG_ON(ret != area);
	kfree(area);
}

/* ---- Freeing ---- */

static void set_area_direct_map(const struct vm_struct *area, int (*set)(struct page *))
{
	for (unsigned int i = 0; i < area->nr_pages; i++)
		if (page_address(area->pages[i]))
			set(area->pages[i]);
}

/* No alias of the pages may stay mapped, with old permissions, in any TLB. */
static void vm_reset_perms(struct vm_struct *area)
{
	unsigned int page_order = get_vm_area_page_order(area);
	unsigned long start = ULONG_MAX, end = 0;
	int flush_dmap = 0;

	for (unsigned int i = 0; i < area->nr_pages; i += 1U << page_order) {
		unsigned long addr = (unsigned long)page_address(area->pages[i]);

		if (addr) {
			start = min(addr, start);
			end = max(addr + (PAGE_SIZE << page_order), end);
			flush_dmap = 1;
		}
	}
	set_area_direct_map(area, set_direct_map_invalid_noflush);
	_vm_unmap_aliases(start, end, flush_dmap);
	set_area_direct_map(area, set_direct_map_default_noflush);
}

struct vfree_deferred {
	struct llist_head list;
	struct work_struct wq;
};
static DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

static void delayed_vfree_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	struct llist_node *t, *llnode;

	llist_for_each_safe(llnode, t, llist_del_all(&p->list))
		vfree(llnode);
}

void vfree_atomic(const void *addr)
{
	struct vfree_deferred *p = raw_cpu_ptr(&vfree_deferred);

	BUG_ON(in_nmi());
	if (!addr)
		return;
	/* The memory being freed carries the list link. */
	if (llist_add((struct llist_node *)addr, &p->list))
		queue_work(system_percpu_wq, &p->wq);
}

static void free_page_array(struct page **pages)
{
	if (is_vmalloc_addr(pages))
		vfree(pages);
	else
		kfree(pages);
}

void vfree(const void *addr)
{
	struct vm_struct *vm;

	if (unlikely(in_interrupt())) {
		vfree_atomic(addr);
		return;
	}
	might_sleep();
	if (!addr)
		return;

	vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (unlikely(vm->flags & VM_FLUSH_RESET_PERMS))
		vm_reset_perms(vm);
	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		struct page *page = vm->pages[i];

		BUG_ON(!page);
		__free_page(page);
		cond_resched();
	}
	if (!(vm->flags & VM_MAP_PUT_PAGES))
		atomic_long_sub((long)vm->nr_pages, &nr_vmalloc_pages);
	free_page_array(vm->pages);
	kfree(vm);
}

void vunmap(const void *addr)
{
	struct vm_struct *vm;

	BUG_ON(in_interrupt());
	might_sleep();
	if (!addr)
		return;
	vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	kfree(vm);
}

/* ---- vmap ---- */

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	struct vm_struct *area;
	unsigned long addr, size;

	might_sleep();
	if (WARN_ON_ONCE(flags & VM_FLUSH_RESET_PERMS))
		return NULL;
	if (WARN_ON_ONCE(flags & VM_NO_GUARD))
		flags &= ~VM_NO_GUARD;
	if (count > totalram_pages())
		return NULL;

	size = (unsigned long)count << PAGE_SHIFT;
	area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return NULL;
	addr = (unsigned long)area->addr;
	if (vmap_pages_range(addr, addr + size, vm_pgprot_nx(prot), pages, PAGE_SHIFT) < 0) {
		vunmap(area->addr);
		return NULL;
	}
	if (flags & VM_MAP_PUT_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
	}
	return area->addr;
}

void *vmap_pfn(unsigned long *pfns, unsigned int count, pgprot_t prot)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	struct vm_struct *area;
	unsigned long addr;

	area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
	if (!area)
		return NULL;
	addr = (unsigned long)area->addr;
	for (unsigned int i = 0; i < count; i++, addr += PAGE_SIZE) {
		/* Raw frames only: memory with a page descriptor goes through vmap(). */
		if (WARN_ON_ONCE(pfn_valid(pfns[i])) ||
		    vmap_range_noflush(addr, addr + PAGE_SIZE, PFN_PHYS(pfns[i]),
				       vm_pgprot_nx(prot),
				       PAGE_SHIFT)) {
			free_vm_area(area);
			return NULL;
		}
	}
	return area->addr;
}

static int check_sparse_vm_area(struct vm_struct *area, unsigned long start, unsigned long end)
{
	might_sleep();
	if (WARN_ON_ONCE(area->flags & VM_FLUSH_RESET_PERMS))
		return -EINVAL;
	if (WARN_ON_ONCE(area->flags & VM_NO_GUARD))
		return -EINVAL;
	if (WARN_ON_ONCE(!(area->flags & VM_SPARSE)))
		return -EINVAL;
	if ((end - start) >> PAGE_SHIFT > totalram_pages())
		return -E2BIG;
	if (start < (unsigned long)area->addr ||
	    (void *)end > (char *)area->addr + get_vm_area_size(area) || start > end)
		return -ERANGE;
	return 0;
}

int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end,
		      struct page **pages)
{
	int err = check_sparse_vm_area(area, start, end);

	if (err)
		return err;
	if (start == end)
		return 0;
	return vmap_pages_range(start, end, PAGE_KERNEL, pages, PAGE_SHIFT);
}

void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end)
{
	if (check_sparse_vm_area(area, start, end) || start == end)
		return;
	vunmap_range(start, end);
}

/* ---- vmalloc ---- */

/* Stand-in for the page allocator's bulk entry: fills @nr slots with single pages. */
static unsigned int vm_alloc_pages_bulk(gfp_t gfp, int nid, unsigned int nr, struct page **pages)
{
	unsigned int i;

	for (i = 0; i < nr; i++) {
		pages[i] = nid == NUMA_NO_NODE ? alloc_pages_noprof(gfp, 0) :
						 alloc_pages_node_noprof(nid, gfp, 0);
		if (!pages[i])
			break;
	}
	return i;
}

static unsigned int vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int order,
					unsigned int nr_pages, struct page **pages)
{
	unsigned int nr_allocated = 0;

	if (!order) {
		while (nr_allocated < nr_pages) {
			unsigned int nr_request = min(nr_pages - nr_allocated, 100U);
			unsigned int nr = vm_alloc_pages_bulk(gfp, nid, nr_request,
							      pages + nr_allocated);

			nr_allocated += nr;
			if (nr != nr_request)
				break;
			cond_resched();
		}
	}
	while (nr_allocated < nr_pages) {
		struct page *page;

		if (!(gfp & __GFP_NOFAIL) && fatal_signal_pending(current))
			break;
		if (nid != NUMA_NO_NODE && (gfp & __GFP_THISNODE) && (gfp & __GFP_NOWARN) &&
		    !node_online(nid)) {
			pr_warn("%pGg allocation from offline node %d\n", &gfp, nid);
			dump_stack();
		}
		page = nid == NUMA_NO_NODE ? alloc_pages_noprof(gfp, order) :
					     alloc_pages_node_noprof(nid, gfp, order);
		if (unlikely(!page))
			break;
		/* Each small page of a higher-order block gets its own slot. */
		if (order)
			split_page(page, order);
		for (unsigned int i = 0; i < (1U << order); i++)
			pages[nr_allocated + i] = page + i;
		nr_allocated += 1U << order;
		cond_resched();
	}
	return nr_allocated;
}

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot,
				 unsigned int page_shift, int node)
{
	const gfp_t nested_gfp = (gfp_mask & VM_GFP_RECLAIM_MASK) | __GFP_ZERO;
	bool nofail = gfp_mask & __GFP_NOFAIL;
	unsigned long addr = (unsigned long)area->addr;
	unsigned long size = get_vm_area_size(area);
	unsigned int nr_small_pages = (unsigned int)(size >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_small_pages * sizeof(struct page *);
	unsigned int page_order, scope = 0;
	gfp_t page_gfp;
	int ret;

	if (!(gfp_mask & (__GFP_DMA | __GFP_DMA32)))
		gfp_mask |= __GFP_HIGHMEM;

	if (array_size > PAGE_SIZE)
		area->pages = (struct page **)__vmalloc_node_noprof(array_size, 1, nested_gfp, node,
								    area->caller);
	else
		area->pages = (struct page **)kmalloc_node(array_size, nested_gfp, node);
	if (!area->pages) {
		warn_alloc(gfp_mask, NULL,
			   "vmalloc error: size %lu, failed to allocated page array size %lu",
			   (unsigned long)nr_small_pages * PAGE_SIZE, array_size);
		free_vm_area(area);
		return NULL;
	}

	area->page_order = page_shift - PAGE_SHIFT;
	page_order = area->page_order;
	page_gfp = (page_order ? gfp_mask & ~__GFP_NOFAIL : gfp_mask) | __GFP_NOWARN;
	area->nr_pages = vm_area_alloc_pages(page_gfp & ~__GFP_COMP, node, page_order,
					     nr_small_pages, area->pages);
	atomic_long_add((long)area->nr_pages, &nr_vmalloc_pages);

	if (area->nr_pages != nr_small_pages) {
		if (!fatal_signal_pending(current) && page_order == 0)
			warn_alloc(gfp_mask, NULL,
				   "vmalloc error: size %lu, failed to allocate pages",
				   (unsigned long)area->nr_pages * PAGE_SIZE);
		goto fail;
	}

	/* Page tables made on the way follow the caller's restrictions. */
	if ((gfp_mask & (__GFP_FS | __GFP_IO)) == __GFP_IO)
		scope = memalloc_nofs_save();
	else if (!(gfp_mask & (__GFP_FS | __GFP_IO)))
		scope = memalloc_noio_save();
	do {
		ret = vmap_pages_range(addr, addr + size, prot, area->pages, page_shift);
		if (nofail && ret < 0) {
			/* What the failed attempt mapped would make the next one find it busy. */
			vunmap_range_noflush(addr, addr + size);
			schedule_timeout_uninterruptible(1);
		}
	} while (nofail && ret < 0);
	if ((gfp_mask & (__GFP_FS | __GFP_IO)) == __GFP_IO)
		memalloc_nofs_restore(scope);
	else if (!(gfp_mask & (__GFP_FS | __GFP_IO)))
		memalloc_noio_restore(scope);

	if (ret < 0) {
		warn_alloc(gfp_mask, NULL, "vmalloc error: size %lu, failed to map pages",
			   (unsigned long)area->nr_pages * PAGE_SIZE);
		goto fail;
	}
	return area->addr;

fail:
	vfree(area->addr);
	return NULL;
}

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp_mask, pgprot_t prot,
				  unsigned long vm_flags, int node, const void *caller)
{
	unsigned long real_size = size, real_align = align;
	unsigned int shift = PAGE_SHIFT;
	struct vm_struct *area;
	void *ret;

	if (WARN_ON_ONCE(!size))
		return NULL;
	if ((size >> PAGE_SHIFT) + !IS_ALIGNED(size, PAGE_SIZE) > totalram_pages()) {
		warn_alloc(gfp_mask, NULL, "vmalloc error: size %lu, exceeds total pages",
			   real_size);
		return NULL;
	}
	if (vmap_allow_huge && (vm_flags & VM_ALLOW_HUGE_VMAP) && boot_cpu_has(X86_FEATURE_PSE) &&
	    size >= PMD_SIZE)
		shift = PMD_SHIFT;
	align = max(real_align, 1UL << shift);
	size = ALIGN(real_size, 1UL << shift);

again:
	area = __get_vm_area_node(real_size, align, shift, VM_ALLOC | VM_UNINITIALIZED | vm_flags,
				  start, end, node, gfp_mask, caller);
	if (!area) {
		bool nofail = gfp_mask & __GFP_NOFAIL;

		warn_alloc(gfp_mask, NULL, "vmalloc error: size %lu, vm_struct allocation failed%s",
			   real_size, nofail ? ". Retrying." : "");
		if (nofail) {
			schedule_timeout_uninterruptible(1);
			goto again;
		}
		goto fail;
	}

	ret = __vmalloc_area_node(area, gfp_mask, prot, shift, node);
	if (!ret)
		goto fail;

	/* Complete now: readers of busy areas may look at it. */
	smp_wmb();
	area->flags &= ~VM_UNINITIALIZED;
	return area->addr;

fail:
	if (shift > PAGE_SHIFT) {
		shift = PAGE_SHIFT;
		align = max(real_align, PAGE_SIZE);
		size = real_size;
		goto again;
	}
	return NULL;
}

void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
			    const void *caller)
{
	return __vmalloc_node_range_noprof(size, align, VMALLOC_START, VMALLOC_END, gfp_mask,
					   PAGE_KERNEL, 0, node, caller);
}

void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node_noprof(size, 1, gfp_mask, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL, NUMA_NO_NODE,
				     __builtin_return_address(0));
}

void *vzalloc_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE,
				     __builtin_return_address(0));
}

void *vmalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, node,
				     __builtin_return_address(0));
}

void *vmalloc_user_noprof(unsigned long size)
{
	return __vmalloc_node_range_noprof(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END,
					   GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, VM_USERMAP,
					   NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_DMA32, NUMA_NO_NODE,
				     __builtin_return_address(0));
}

void *vmalloc_32_user_noprof(unsigned long size)
{
	return __vmalloc_node_range_noprof(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END,
					   GFP_KERNEL | __GFP_DMA32 | __GFP_ZERO, PAGE_KERNEL,
					   VM_USERMAP, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_huge_node_noprof(unsigned long size, gfp_t gfp_mask, int node)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask,
					   PAGE_KERNEL, VM_ALLOW_HUGE_VMAP, node,
					   __builtin_return_address(0));
}

void *vrealloc_node_align_noprof(const void *p, size_t size, unsigned long align, gfp_t flags,
				 int nid)
{
	const void *caller = __builtin_return_address(0);
	struct vm_struct *vm = NULL;
	size_t alloced_size = 0, old_size = 0;
	void *n;

	if (!size) {
		if (in_interrupt())
			vfree_atomic(p);
		else
			vfree(p);
		return NULL;
	}
	if (!p)
		return __vmalloc_node_noprof(size, align, flags, nid, caller);

	/* Only the start of an area: sizes measured from inside one would run past its end. */
	vm = find_vm_area(p);
	if (unlikely(!vm || vm->addr != p)) {
		WARN(1, "Trying to vrealloc() nonexistent vm area (%p)\n", p);
		return NULL;
	}
	alloced_size = get_vm_area_size(vm);
	old_size = vm->requested_size;
	if (WARN(alloced_size < old_size,
		 "vrealloc() has mismatched area vs requested sizes (%p)\n", p))
		return NULL;
	if (WARN(!IS_ALIGNED((unsigned long)p, align),
		 "will not reallocate with a bigger alignment (0x%lx)\n", align))
		return NULL;

	if (nid != NUMA_NO_NODE && (flags & __GFP_THISNODE)) {
		struct page *page = vmalloc_to_page(p);

		if (!page || page_to_nid(page) != nid)
			goto need_realloc;
	}

	if (size <= old_size) {
		/* The cut-off tail is cleared when memory must be handed out zeroed. */
		if (init_on_free || init_on_alloc || (flags & __GFP_ZERO))
			memset((char *)p + size, 0, old_size - size);
		vm->requested_size = size;
		return (void *)p;
	}
	if (size <= alloced_size) {
		/*
		 * The bytes past the old size were cleared only if the allocation or a shrink
		 * asked for it: clear them now when this call does.
		 */
		if (init_on_alloc || (flags & __GFP_ZERO))
			memset((char *)p + old_size, 0, size - old_size);
		vm->requested_size = size;
		return (void *)p;
	}

need_realloc:
	n = __vmalloc_node_noprof(size, align, flags, nid, caller);
	if (!n)
		return NULL;
	memcpy(n, p, min(size, old_size));
	vfree(p);
	return n;
}

unsigned long vmalloc_nr_pages(void)
{
	return (unsigned long)atomic_long_read(&nr_vmalloc_pages);
}

/* ---- Start-up ---- */

static void __init add_init_stack_area(void);

void __init vm_area_add_early(struct vm_struct *vm)
{
	struct vm_struct *tmp, **p;

	BUG_ON(vmap_initialized);
	add_init_stack_area();
	for (p = &vmlist; (tmp = *p) != NULL; p = &tmp->next) {
		if ((unsigned long)tmp->addr >= (unsigned long)vm->addr) {
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
	unsigned long addr = ALIGN(VMALLOC_START, align);
	struct vm_struct *cur, **p;

	BUG_ON(vmap_initialized);
	add_init_stack_area();
	for (p = &vmlist; (cur = *p) != NULL; p = &cur->next) {
		if ((unsigned long)cur->addr >= addr && (unsigned long)cur->addr - addr >= vm->size)
			break;
		addr = max(addr, ALIGN((unsigned long)cur->addr + cur->size, align));
	}
	BUG_ON(addr > VMALLOC_END - vm->size);
	vm->addr = (void *)addr;
	vm->next = *p;
	*p = vm;
}

/*
 * The boot task's stack, mapped by the start-up code at the start of the window with a guard
 * page on each side: the first early area, so that nothing is ever placed over it.
 */
static struct vm_struct init_stack_vm;

static void __init add_init_stack_area(void)
{
	if (init_stack_vm.size)
		return;
	init_stack_vm.addr = (void *)VMALLOC_START;
	init_stack_vm.size = INIT_STACK_VADDR_END + PAGE_SIZE - VMALLOC_START;
	init_stack_vm.flags = VM_MAP | VM_NO_GUARD;
	init_stack_vm.caller = (const void *)add_init_stack_area;
	vm_area_add_early(&init_stack_vm);
}

static void __init vmap_init_nodes(void)
{
	unsigned int n = num_possible_cpus();

	if (n > 1) {
		struct vmap_node *nodes;

		n = min(n, 128U);
		nodes = (struct vmap_node *)kmalloc_array(n, sizeof(*nodes), GFP_NOWAIT);
		if (nodes) {
			vmap_nodes = nodes;
			nr_vmap_nodes = n;
			vmap_zone_size = (1UL << 4) * PAGE_SIZE;
		} else {
			pr_err("Failed to allocate an array. Disable a node layer\n");
		}
	}
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		vn->busy.root = RB_ROOT;
		INIT_LIST_HEAD(&vn->busy.head);
		spin_lock_init(&vn->busy.lock);
		vn->lazy.root = RB_ROOT;
		INIT_LIST_HEAD(&vn->lazy.head);
		spin_lock_init(&vn->lazy.lock);
		for (unsigned int j = 0; j < MAX_VA_SIZE_PAGES; j++) {
			INIT_LIST_HEAD(&vn->pool[j].head);
			vn->pool[j].len = 0;
		}
		spin_lock_init(&vn->pool_lock);
		vn->skip_populate = false;
		INIT_LIST_HEAD(&vn->purge_list);
		INIT_WORK(&vn->purge_work, purge_vmap_node);
		vn->nr_purged = 0;
	}
}

/* Free space: everything from address 1 to the top that no early area holds. */
static void __init vmap_init_free_space(void)
{
	unsigned long vmap_start = 1, vmap_end = ULONG_MAX;
	struct vmap_area *free;

	for (struct vm_struct *busy = vmlist; busy; busy = busy->next) {
		if ((unsigned long)busy->addr - vmap_start > 0) {
			free = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
			if (!WARN_ON_ONCE(!free)) {
				free->va_start = vmap_start;
				free->va_end = (unsigned long)busy->addr;
				insert_vmap_area_augment(free, &free_vmap_area_root,
							 &free_vmap_area_list);
			}
		}
		vmap_start = (unsigned long)busy->addr + busy->size;
	}
	if (vmap_end - vmap_start > 0) {
		free = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
		if (!WARN_ON_ONCE(!free)) {
			free->va_start = vmap_start;
			free->va_end = vmap_end;
			insert_vmap_area_augment(free, &free_vmap_area_root, &free_vmap_area_list);
		}
	}
}

void __init vmalloc_init(void)
{
	int cpu;

	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 0, 0, NULL);
	if (!vmap_area_cachep)
		panic("vmalloc_init: cannot create the vmap_area cache\n");

	for_each_possible_cpu(cpu) {
		struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);

		init_llist_head(&p->list);
		INIT_WORK(&p->wq, delayed_vfree_work);
	}
	vmap_init_nodes();

	add_init_stack_area();

	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		struct vmap_area *va = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep,
									    GFP_NOWAIT);
		struct vmap_node *vn;

		if (WARN_ON_ONCE(!va))
			continue;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		vn = addr_to_node(va->va_start);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	}
	vmap_init_free_space();
	vmap_initialized = true;

	vmap_node_shrinker = shrinker_alloc(0, "vmap-node");
	if (!vmap_node_shrinker) {
		pr_err("Failed to allocate vmap-node shrinker!\n");
		return;
	}
	vmap_node_shrinker->count_objects = vmap_node_shrink_count;
	vmap_node_shrinker->scan_objects = vmap_node_shrink_scan;
	shrinker_register(vmap_node_shrinker);
}
