/*
 * bio_vec: one fragment of page memory, bv_len bytes starting bv_offset bytes into bv_page.  A
 * fragment may run over several consecutive pages.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/mm_types.h>

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

static_assert(sizeof(struct bio_vec) == 16);

static inline void bvec_set_page(struct bio_vec *bv, struct page *page, unsigned int len,
				 unsigned int offset)
{
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
}
