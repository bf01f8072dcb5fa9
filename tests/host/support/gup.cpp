/*
 * Taking user pages on the host: user buffers that lie in page frames (host_memory.h) have
 * pages; a page is taken when a user access could reach it (with page faults disabled for
 * FOLL_NOFAULT), as the real walk faults it in first.  References go to the page's folio; pins
 * are counted here as well, so that tests can check every pin is dropped exactly once.
 * Nothing is mapped page by page on the host: vmalloc memory has no pages to give.
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "host_memory.h"

#include <norvu/errno.h>
#include <norvu/mm.h>
#include <norvu/uaccess.h>
#include <norvu/uio.h>
#include <norvu/vmalloc.h>

namespace {

std::mutex pins_lock;
std::map<const struct page *, int> pins;
long nr_pins;

int take_user_pages(unsigned long start, int nr_pages, unsigned int gup_flags,
		    struct page **pages, bool pin)
{
	int k;

	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (nr_pages <= 0)
		return 0;
	if (!access_ok((const void __user *)start, (unsigned long)nr_pages << PAGE_SHIFT))
		return -EFAULT;

	for (k = 0; k < nr_pages; k++) {
		const char *addr = (const char *)start + ((unsigned long)k << PAGE_SHIFT);
		struct page *page;
		unsigned long missed;
		char c;

		if (gup_flags & FOLL_NOFAULT)
			pagefault_disable();
		missed = raw_copy_from_user(&c, addr, 1);
		if (gup_flags & FOLL_NOFAULT)
			pagefault_enable();
		page = host::frame_of(addr);
		if (missed || !page)
			break;

		atomic_inc(&page_folio(page)->_refcount);
		if (pin) {
			std::lock_guard<std::mutex> hold(pins_lock);
			pins[page]++;
			nr_pins++;
		}
		pages[k] = page;
	}
	return k ? k : -EFAULT;
}

} /* namespace */

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	return take_user_pages(start, nr_pages, gup_flags, pages, false);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	return take_user_pages(start, nr_pages, gup_flags, pages, true);
}

void unpin_user_page(struct page *page)
{
	std::lock_guard<std::mutex> hold(pins_lock);
	auto it = pins.find(page);

	if (it == pins.end()) {
		fprintf(stderr, "unpin_user_page() of a page that is not pinned: %p\n",
			(void *)page);
		abort();
	}
	if (--it->second == 0)
		pins.erase(it);
	nr_pins--;
	atomic_dec(&page_folio(page)->_refcount);
}

void unpin_user_pages(struct page **pages, unsigned long npages)
{
	for (unsigned long k = 0; k < npages; k++)
		unpin_user_page(pages[k]);
}

bool is_vmalloc_or_module_addr(const void *x)
{
	return is_vmalloc_addr(x);
}

struct page *vmalloc_to_page(const void *addr)
{
	return nullptr;
}

namespace host {

int pin_count(const struct page *page)
{
	std::lock_guard<std::mutex> hold(pins_lock);
	auto it = pins.find(page);

	return it == pins.end() ? 0 : it->second;
}

long pins_outstanding()
{
	std::lock_guard<std::mutex> hold(pins_lock);
	return nr_pins;
}

} /* namespace host */
