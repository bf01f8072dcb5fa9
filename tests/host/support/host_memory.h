/*
 * Host stand-ins for user memory and page frames, for tests of code that copies to and from
 * them.
 *
 * User memory: kernel code reaches user memory only through the user-copy primitives, which on
 * the host copy plain host memory.  A test marks pages of its buffers as faulting: "poisoned"
 * pages fault on every access; "paged-out" pages are brought in by an access made with page
 * faults enabled (or by fault_in_*()) but fault while page faults are disabled.  Ranges are
 * widened to whole pages, as real faults are.  Source lines with uncorrected memory errors stop
 * the machine-check-safe copies.
 *
 * Page frames: a fixed arena of frames with their descriptors, allocated naturally aligned;
 * page_address() maps a descriptor to its frame and records the call.  User buffers placed in
 * frames can have their pages taken (get_user_pages_fast(), pin_user_pages_fast()); memory
 * outside the frames has no pages to take.
 */
#pragma once

#include <cstddef>
#include <vector>

struct page;

namespace host {

void user_poison(const void *addr, size_t len);
void user_page_out(const void *addr, size_t len);
void mc_poison(const void *addr, size_t len);
/* Forget every range marked above. */
void user_memory_reset();

/* The nesting depth of pagefault_disable() on this thread. */
int pagefault_disable_depth();

/* 2^order zeroed frames, a compound page (folio) when @order > 0; NULL when out of room. */
struct page *alloc_frames(unsigned int order);
void free_frames(struct page *page);
/* The allocated frame holding @addr, or NULL when @addr is not in one. */
struct page *frame_of(const void *addr);

/*
 * Pins taken by pin_user_pages_fast() and not yet dropped by unpin_user_page(): on one page,
 * and on all pages together.
 */
int pin_count(const struct page *page);
long pins_outstanding();

/* The pages page_address() was asked for since the last clear. */
std::vector<const struct page *> mapped_pages();
void clear_mapped_pages();

} /* namespace host */
