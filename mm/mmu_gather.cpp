/*
 * The unmapping batch: table pages taken out of an address space are queued and freed only
 * after the TLB flush that makes them unreachable.  When no page for the queue can be had, the
 * flush is done at once and the table freed on the spot.
 */
#include <norvu/gfp.h>
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/mm_types.h>
#include <arch/tlb.h>
#include <arch/tlbflush.h>

static_assert(sizeof(struct mmu_table_batch) + MAX_TABLE_BATCH * sizeof(void *) <= 4096);

static void __tlb_reset_range(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = 0;
		tlb->end = TLB_FLUSH_ALL;
	} else {
		tlb->start = TLB_FLUSH_ALL;
		tlb->end = 0;
	}
	tlb->freed_tables = 0;
}

static void __tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm)
{
	tlb->mm = mm;
	tlb->fullmm = fullmm;
	tlb->batch = NULL;
	__tlb_reset_range(tlb);
}

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm)
{
	__tlb_gather_mmu(tlb, mm, false);
}

void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm)
{
	__tlb_gather_mmu(tlb, mm, true);
}

void tlb_flush_pmd_range(struct mmu_gather *tlb, unsigned long address, unsigned long size)
{
	tlb->start = min(tlb->start, address);
	tlb->end = max(tlb->end, address + size);
}

static void tlb_flush(struct mmu_gather *tlb)
{
	if (tlb->fullmm || tlb->end == 0) {
		if (tlb->fullmm || tlb->freed_tables)
			flush_tlb_mm_range(tlb->mm, 0, TLB_FLUSH_ALL, PAGE_SHIFT, true);
		return;
	}
	flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, PAGE_SHIFT, tlb->freed_tables);
}

static void __tlb_remove_table(void *table)
{
	pagetable_dtor_free((struct ptdesc *)table);
}

static void tlb_table_flush(struct mmu_gather *tlb)
{
	struct mmu_table_batch *batch = tlb->batch;

	if (!batch)
		return;
	for (unsigned int i = 0; i < batch->nr; i++)
		__tlb_remove_table(batch->tables[i]);
	batch->nr = 0;
}

void tlb_remove_table(struct mmu_gather *tlb, void *table)
{
	tlb->freed_tables = 1;
	if (!tlb->batch) {
		tlb->batch = (struct mmu_table_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
		if (!tlb->batch) {
			/* No room to defer: make the table unreachable now and free it. */
			tlb_flush(tlb);
			__tlb_remove_table(table);
			return;
		}
		tlb->batch->nr = 0;
	}
	tlb->batch->tables[tlb->batch->nr++] = table;
	if (tlb->batch->nr == MAX_TABLE_BATCH)
		tlb_flush_mmu(tlb);
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
	if (tlb->fullmm || tlb->freed_tables || tlb->end > tlb->start)
		tlb_flush(tlb);
	tlb_table_flush(tlb);
	__tlb_reset_range(tlb);
}

void tlb_finish_mmu(struct mmu_gather *tlb)
{
	tlb_flush_mmu(tlb);
	if (tlb->batch) {
		free_page((unsigned long)tlb->batch);
		tlb->batch = NULL;
	}
}
