/*
 * The unmapping batch (mmu_gather): an operation that unmaps a range collects the range to
 * flush and the page-table pages it takes out, flushes the TLB once, and only then frees the
 * tables, so that no processor can still walk a freed table.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

struct mm_struct;
struct ptdesc;

/* Tables waiting for the flush: one page of pointers at a time. */
struct mmu_table_batch {
	unsigned int nr;
	void *tables[];
};

#define MAX_TABLE_BATCH								\
	((4096 - sizeof(struct mmu_table_batch)) / sizeof(void *))

struct mmu_gather {
	struct mm_struct *mm;
	struct mmu_table_batch *batch;
	unsigned long start;		/* the range to flush: [start, end) */
	unsigned long end;
	unsigned int fullmm : 1;	/* the whole address space is going away */
	unsigned int freed_tables : 1;	/* page-table pages were taken out */
};

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm);
/* Widens the range to flush to cover [address, address + size). */
void tlb_flush_pmd_range(struct mmu_gather *tlb, unsigned long address, unsigned long size);
/* Queues a table page (its descriptor) to be freed after the flush. */
void tlb_remove_table(struct mmu_gather *tlb, void *table);
/* Flushes what was gathered and frees the queued tables; the batch stays usable. */
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb);

/*
 * Taking a table out of an address space during an unmap: the range it covered is flushed,
 * lazily flushing CPUs included (the batch notes freed tables), before the table is freed.
 */
#define pte_free_tlb(tlb, ptep, address)					\
	do {									\
		tlb_flush_pmd_range(tlb, address, 1UL << 21);			\
		(tlb)->freed_tables = 1;					\
		__pte_free_tlb(tlb, ptep, address);				\
	} while (0)

#define pmd_free_tlb(tlb, pmdp, address)					\
	do {									\
		tlb_flush_pmd_range(tlb, address, 1UL << 30);			\
		(tlb)->freed_tables = 1;					\
		__pmd_free_tlb(tlb, pmdp, address);				\
	} while (0)

#define pud_free_tlb(tlb, pudp, address)					\
	do {									\
		tlb_flush_pmd_range(tlb, address, 1UL << 39);			\
		(tlb)->freed_tables = 1;					\
		__pud_free_tlb(tlb, pudp, address);				\
	} while (0)
