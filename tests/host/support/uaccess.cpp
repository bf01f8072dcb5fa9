/*
 * User-copy primitives and page frames on the host (see host_memory.h).  User memory is plain
 * host memory; the copies stop at the first byte of a page that a test marked as faulting, as
 * the real ones stop at a fault through the exception table.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "host_memory.h"

#include <norvu/errno.h>
#include <norvu/mm.h>
#include <norvu/uaccess.h>

namespace {

struct range {
	uintptr_t start, end;
};

std::mutex ranges_lock;
std::vector<range> poisoned, paged_out, mc_poisoned;

thread_local int pagefault_depth;
thread_local int uaccess_depth;

constexpr uintptr_t host_page = 4096;

/* User accesses below the first page or in the guard page below the limit always fault. */
constexpr uintptr_t user_lowest = host_page;
constexpr uintptr_t user_guard = TASK_SIZE_MAX - host_page;

void add_range(std::vector<range> &list, const void *addr, size_t len, bool whole_pages)
{
	uintptr_t start = (uintptr_t)addr, end = start + len;

	if (whole_pages) {
		start &= ~(host_page - 1);
		end = (end + host_page - 1) & ~(host_page - 1);
	}
	std::lock_guard<std::mutex> hold(ranges_lock);
	list.push_back({ start, end });
}

/* The first byte of [addr, end) inside one of @list's ranges, or @end. */
uintptr_t first_hit(const std::vector<range> &list, uintptr_t addr, uintptr_t end)
{
	uintptr_t first = end;

	for (const range &r : list)
		if (r.start < end && r.end > addr)
			first = std::min(first, std::max(r.start, addr));
	return first;
}

/*
 * How many bytes from @addr on, up to @n, a user access reaches before it faults.  With page
 * faults enabled, paged-out pages on the way are brought in.
 */
size_t user_reach(const void *uaddr, size_t n)
{
	uintptr_t addr = (uintptr_t)uaddr, end, first;

	if (!n)
		return 0;
	if (addr < user_lowest || addr >= user_guard)
		return 0;
	end = addr + n;
	if (end < addr || end > user_guard)
		end = user_guard;

	std::lock_guard<std::mutex> hold(ranges_lock);
	first = first_hit(poisoned, addr, end);
	if (pagefault_depth) {
		first = first_hit(paged_out, addr, first);
	} else {
		for (size_t k = 0; k < paged_out.size();) {
			if (paged_out[k].start < first && paged_out[k].end > addr)
				paged_out.erase(paged_out.begin() + k);
			else
				k++;
		}
	}
	return first - addr;
}

size_t mc_reach(const void *src, size_t n)
{
	uintptr_t addr = (uintptr_t)src;

	std::lock_guard<std::mutex> hold(ranges_lock);
	return first_hit(mc_poisoned, addr, addr + n) - addr;
}

/* Touch one byte per page, as the fault-in helpers do; the bytes not reached are returned. */
size_t fault_in(const char *uaddr, size_t size)
{
	uintptr_t start = (uintptr_t)uaddr, end = start + size, cur;

	if (!size)
		return 0;
	if (!access_ok(uaddr, size))
		return size;
	for (cur = start; cur < end; cur = (cur + host_page) & ~(host_page - 1))
		if (!user_reach((const void *)cur, 1))
			break;
	return cur >= end ? 0 : end - cur;
}

/* The frame arena. */
constexpr size_t nr_frames = 4096;
struct page *frames;
char *frame_memory;
std::vector<bool> frame_used(nr_frames);
std::vector<const struct page *> mapped;
std::mutex frames_lock;

/*
 * Free frames are poisoned for AddressSanitizer, and every allocation keeps a free frame on
 * each side, so that a copy running past the frames it was given is caught at once.
 */
void frames_init()
{
	if (frames)
		return;
	frames = (struct page *)calloc(nr_frames, sizeof(struct page));
	frame_memory = (char *)aligned_alloc(host_page, nr_frames * host_page);
	if (!frames || !frame_memory)
		abort();
	ASAN_POISON_MEMORY_REGION(frame_memory, nr_frames * host_page);
}

bool frames_free(size_t first, size_t end)
{
	for (size_t k = first; k < end; k++)
		if (k < nr_frames && frame_used[k])
			return false;
	return true;
}

} /* namespace */

unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	size_t k = user_reach(to, n);

	if (k)		/* a null pointer is never passed on, even for 0 bytes */
		memcpy(to, from, k);
	return n - k;
}

unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	size_t k = user_reach(from, n);

	if (k)		/* a null pointer is never passed on, even for 0 bytes */
		memcpy(to, from, k);
	return n - k;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	size_t k;

	if (!access_ok(to, n))
		return n;
	k = user_reach(to, n);
	memset(to, 0, k);
	return n - k;
}

unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len)
{
	size_t k = mc_reach(src, len);

	memcpy(dst, src, k);
	return len - k;
}

unsigned long copy_mc_to_user(void __user *dst, const void *src, unsigned int len)
{
	size_t k = std::min(mc_reach(src, len), user_reach(dst, len));

	memcpy(dst, src, k);
	return len - k;
}

size_t copy_to_nontemporal(void *dst, const void *src, size_t size)
{
	size_t k;

	if (!uaccess_depth) {
		fprintf(stderr, "copy_to_nontemporal() outside a user-access window\n");
		abort();
	}
	k = user_reach(src, size);
	memcpy(dst, src, k);
	return size - k;
}

long copy_user_flushcache(void *dst, const void __user *src, unsigned int size)
{
	size_t k = user_reach(src, size);

	memcpy(dst, src, k);
	return size - k;
}

void __memcpy_flushcache(void *dst, const void *src, size_t cnt)
{
	memcpy(dst, src, cnt);
}

void __uaccess_begin(void)
{
	uaccess_depth++;
}

void __uaccess_end(void)
{
	if (--uaccess_depth < 0)
		abort();
}

void pagefault_disable(void)
{
	pagefault_depth++;
}

void pagefault_enable(void)
{
	if (--pagefault_depth < 0)
		abort();
}

bool pagefault_disabled(void)
{
	return pagefault_depth != 0;
}

long copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	long ret = -EFAULT;

	if (access_ok(dst, size)) {
		pagefault_disable();
		ret = raw_copy_to_user(dst, src, size);
		pagefault_enable();
	}
	return ret ? -EFAULT : 0;
}

size_t fault_in_readable(const char __user *uaddr, size_t size)
{
	return fault_in(uaddr, size);
}

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
	return fault_in(uaddr, size);
}

void *page_address(const struct page *page)
{
	std::lock_guard<std::mutex> hold(frames_lock);
	size_t idx;

	frames_init();
	idx = page - frames;
	if (page < frames || idx >= nr_frames || !frame_used[idx]) {
		fprintf(stderr, "page_address() of a page that is not an allocated frame: %p\n",
			(const void *)page);
		abort();
	}
	/* The record is for short checks: a long run keeps only its beginning. */
	if (mapped.size() < 4096)
		mapped.push_back(page);
	return frame_memory + idx * host_page;
}

namespace host {

void user_poison(const void *addr, size_t len)
{
	add_range(poisoned, addr, len, true);
}

void user_page_out(const void *addr, size_t len)
{
	add_range(paged_out, addr, len, true);
}

void mc_poison(const void *addr, size_t len)
{
	add_range(mc_poisoned, addr, len, false);
}

void user_memory_reset()
{
	std::lock_guard<std::mutex> hold(ranges_lock);
	poisoned.clear();
	paged_out.clear();
	mc_poisoned.clear();
}

int pagefault_disable_depth()
{
	return pagefault_depth;
}

struct page *alloc_frames(unsigned int order)
{
	std::lock_guard<std::mutex> hold(frames_lock);
	size_t nr = (size_t)1 << order;

	frames_init();
	for (size_t idx = nr; idx + nr < nr_frames; idx += nr) {
		if (!frames_free(idx - 1, idx + nr + 1))
			continue;

		struct page *head = &frames[idx];

		memset(head, 0, nr * sizeof(*head));
		ASAN_UNPOISON_MEMORY_REGION(frame_memory + idx * host_page, nr * host_page);
		memset(frame_memory + idx * host_page, 0, nr * host_page);
		for (size_t k = 0; k < nr; k++) {
			frame_used[idx + k] = true;
			head[k].page_type = ~0U;
		}
		head->_refcount.counter = 1;
		if (order) {
			struct folio *folio = (struct folio *)head;

			head->flags.f |= 1UL << PG_head;
			for (size_t k = 1; k < nr; k++)
				head[k].compound_head = (unsigned long)head + 1;
			folio->_flags_1 = order;
			folio->_nr_pages = nr;
		}
		return head;
	}
	return nullptr;
}

void free_frames(struct page *page)
{
	std::lock_guard<std::mutex> hold(frames_lock);
	size_t idx = page - frames;
	size_t nr = (size_t)folio_nr_pages((struct folio *)page);

	for (size_t k = 0; k < nr; k++)
		frame_used[idx + k] = false;
	ASAN_POISON_MEMORY_REGION(frame_memory + idx * host_page, nr * host_page);
}

struct page *frame_of(const void *addr)
{
	std::lock_guard<std::mutex> hold(frames_lock);
	uintptr_t a = (uintptr_t)addr, base = (uintptr_t)frame_memory;
	size_t idx;

	if (!frames || a < base || a >= base + nr_frames * host_page)
		return nullptr;
	idx = (a - base) / host_page;
	return frame_used[idx] ? &frames[idx] : nullptr;
}

std::vector<const struct page *> mapped_pages()
{
	std::lock_guard<std::mutex> hold(frames_lock);
	return mapped;
}

void clear_mapped_pages()
{
	std::lock_guard<std::mutex> hold(frames_lock);
	mapped.clear();
}

} /* namespace host */
