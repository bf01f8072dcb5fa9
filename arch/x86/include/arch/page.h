/* Whole-page operations and the zero page. */
#pragma once

#include <norvu/types.h>
#include <arch/page_types.h>

extern "C" {
/* Copies one 4096-byte page; both addresses page-aligned. */
void copy_page(void *to, void *from);
/* Zeroes one 4096-byte page at a page-aligned address. */
void clear_page(void *page);
}

/* One page of zeros, never written. */
extern unsigned long empty_zero_page[PAGE_SIZE / sizeof(unsigned long)];
