/*
 * Folio queues: a doubly linked list of segments, each a folio_batch of up to 31 folios with the
 * order of each.  Network file systems build their I/O buffers this way and hand them to
 * iov_iter_folio_queue().  The queue has no lock: its owner serialises changes and only appends
 * while an iterator walks it.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/mm.h>
#include <norvu/pagevec.h>

struct folio_queue {
	struct folio_batch vec;
	u8 orders[PAGEVEC_SIZE];
	struct folio_queue *next;
	struct folio_queue *prev;
};

static inline void folioq_init(struct folio_queue *folioq)
{
	folio_batch_init(&folioq->vec);
	folioq->next = nullptr;
	folioq->prev = nullptr;
}

/* The number of slots of a segment. */
static inline unsigned int folioq_nr_slots(const struct folio_queue *folioq)
{
	return PAGEVEC_SIZE;
}

static inline unsigned int folioq_count(const struct folio_queue *folioq)
{
	return folio_batch_count(&folioq->vec);
}

static inline bool folioq_full(const struct folio_queue *folioq)
{
	return folio_batch_space(&folioq->vec) == 0;
}

/* Append @folio in the next free slot; returns that slot. */
static inline unsigned int folioq_append(struct folio_queue *folioq, struct folio *folio)
{
	unsigned int slot = folioq->vec.nr++;

	folioq->vec.folios[slot] = folio;
	folioq->orders[slot] = folio_order(folio);
	return slot;
}

static inline struct folio *folioq_folio(const struct folio_queue *folioq, unsigned int slot)
{
	return folioq->vec.folios[slot];
}

static inline unsigned int folioq_folio_order(const struct folio_queue *folioq, unsigned int slot)
{
	return folioq->orders[slot];
}

static inline size_t folioq_folio_size(const struct folio_queue *folioq, unsigned int slot)
{
	return PAGE_SIZE << folioq_folio_order(folioq, slot);
}
