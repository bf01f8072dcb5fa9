/*
 * Page-table pages: allocation, the "table" page type with its NR_PAGETABLE count, the split
 * page-table lock of user tables, and freeing, direct or (kernel tables) through
 * pagetable_free_kernel().
 */
#include <norvu/gfp.h>
#include <norvu/mm.h>
#include <norvu/mm_types.h>
#include <norvu/spinlock.h>
#include <norvu/vmstat.h>
#include <norvu/workqueue.h>
#include <norvu/list.h>

struct ptdesc *pagetable_alloc_noprof(unsigned int gfp, unsigned int order)
{
	struct page *page = alloc_pages_noprof((gfp_t)gfp | __GFP_COMP, order);

	return page ? page_ptdesc(page) : NULL;
}

static void __pagetable_free(struct ptdesc *pt)
{
	struct page *page = ptdesc_page(pt);

	__free_pages(page, compound_order(page));
}

void pagetable_free(struct ptdesc *pt)
{
	if (ptdesc_test_kernel(pt)) {
		ptdesc_clear_kernel(pt);
		pagetable_free_kernel(pt);
		return;
	}
	__pagetable_free(pt);
}

/*
 * Kernel tables may still be cached by devices that walk the kernel's page tables (shared
 * virtual addressing), so they are not freed on the spot: they wait on a list for a work item,
 * which would first tell such devices to drop them (none exist yet) and then frees them.
 */
static LIST_HEAD(kernel_pgtable_list);
static DEFINE_SPINLOCK(kernel_pgtable_lock);

static void kernel_pgtable_work_func(struct work_struct *work)
{
	struct ptdesc *pt, *next;
	unsigned long flags;
	LIST_HEAD(list);

	(void)work;
	spin_lock_irqsave(&kernel_pgtable_lock, flags);
	list_splice_init(&kernel_pgtable_list, &list);
	spin_unlock_irqrestore(&kernel_pgtable_lock, flags);

	list_for_each_entry_safe(pt, next, &list, pt_list) {
		list_del(&pt->pt_list);
		__pagetable_free(pt);
	}
}
static DECLARE_WORK(kernel_pgtable_work, kernel_pgtable_work_func);

void pagetable_free_kernel(struct ptdesc *pt)
{
	unsigned long flags;

	spin_lock_irqsave(&kernel_pgtable_lock, flags);
	list_add(&pt->pt_list, &kernel_pgtable_list);
	spin_unlock_irqrestore(&kernel_pgtable_lock, flags);
	schedule_work(&kernel_pgtable_work);
}

static long pagetable_nr_pages(struct ptdesc *pt)
{
	return 1L << compound_order(ptdesc_page(pt));
}

void pagetable_ctor(struct ptdesc *pt)
{
	struct page *page = ptdesc_page(pt);

	__SetPageTable(page);
	mod_node_page_state(page_pgdat(page), NR_PAGETABLE, pagetable_nr_pages(pt));
}

void pagetable_dtor(struct ptdesc *pt)
{
	struct page *page = ptdesc_page(pt);

	__ClearPageTable(page);
	mod_node_page_state(page_pgdat(page), NR_PAGETABLE, -pagetable_nr_pages(pt));
}

/* A last-level table of a user address space gets its own lock; the kernel's use init_mm's. */
bool pagetable_pte_ctor(struct mm_struct *mm, struct ptdesc *pt)
{
	if (mm != &init_mm)
		spin_lock_init(&pt->ptl);
	pagetable_ctor(pt);
	return true;
}

void pagetable_dtor_free(struct ptdesc *pt)
{
	pagetable_dtor(pt);
	pagetable_free(pt);
}
