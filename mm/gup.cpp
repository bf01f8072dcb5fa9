/*
 * User pages: faulting them in ahead of an access that may not fault, and taking references
 * on them or pinning them for I/O.
 *
 * Fault-in touches one byte of each page in the range, in order, so that the fault handler
 * brings the page in; the first page that cannot be brought in ends the walk.  Taking pages
 * walks the page tables the processor is using, faulting missing pages in first unless the
 * caller must not fault.  A pin is a reference taken for I/O on the page's data: it keeps the
 * page in place until unpin_user_page() drops it.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/mm.h>
#include <norvu/uaccess.h>
#include <norvu/uio.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/special_insns.h>

/*
 * Touch one byte of every page of [uaddr, uaddr + size).  Returns the bytes from the first page
 * that could not be reached to the end of the range (0 when all could; @size when the range is
 * not in user space or the first page fails).
 */
static size_t fault_in_user_pages(const char __user *uaddr, size_t size)
{
	const unsigned long start = (unsigned long)uaddr;
	const unsigned long end = start + size;
	unsigned long cur;
	char c;

	if (unlikely(size == 0))
		return 0;
	if (!access_ok(uaddr, size))
		return size;

	for (cur = start; cur && cur < end; cur = (cur + PAGE_SIZE) & PAGE_MASK)
		if (raw_copy_from_user(&c, (const char __user *)cur, 1))
			break;
	if (cur >= end || !cur)
		return 0;
	return end - cur;
}

size_t fault_in_readable(const char __user *uaddr, size_t size)
{
	return fault_in_user_pages(uaddr, size);
}

/*
 * For writing, without changing the data.  Every user page the kernel maps can be written, so
 * reaching it is enough until mappings carry their own protections.
 */
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
	return fault_in_user_pages(uaddr, size);
}

/*
 * The page mapped at the user address @addr in the current page tables, or NULL when none is
 * mapped there for user access (for writing when @write).
 */
static struct page *follow_user_page(unsigned long addr, bool write)
{
	static const unsigned int shifts[] = { PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT };
	const unsigned long *table = (const unsigned long *)__va(__read_cr3() & PTE_PFN_MASK);
	unsigned int level;

	for (level = 0; level < ARRAY_SIZE(shifts); level++) {
		unsigned long entry = READ_ONCE(table[(addr >> shifts[level]) & 511]);
		unsigned long pfn;

		if (!(entry & _PAGE_PRESENT) || !(entry & _PAGE_USER))
			return nullptr;
		if (write && !(entry & _PAGE_RW))
			return nullptr;
		if (level == ARRAY_SIZE(shifts) - 1 || (level && (entry & _PAGE_PSE))) {
			/* A large page: the frame of @addr within it. */
			unsigned long size = 1UL << shifts[level];

			pfn = ((entry & PTE_PFN_MASK & ~(size - 1)) + (addr & (size - 1))) >>
			      PAGE_SHIFT;
			return pfn_to_page(pfn);
		}
		table = (const unsigned long *)__va(entry & PTE_PFN_MASK);
	}
	return nullptr;
}

/*
 * Take @nr_pages pages from the page-aligned @start with a reference on each.  Returns the
 * number taken, or -EFAULT when not even the first could be.
 */
static int take_user_pages(unsigned long start, int nr_pages, unsigned int gup_flags,
			   struct page **pages)
{
	const bool write = gup_flags & FOLL_WRITE;
	int k;

	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (nr_pages <= 0)
		return 0;
	if (!access_ok((const void __user *)start, (unsigned long)nr_pages << PAGE_SHIFT))
		return -EFAULT;

	for (k = 0; k < nr_pages; k++) {
		unsigned long addr = start + ((unsigned long)k << PAGE_SHIFT);
		const char __user *uaddr = (const char __user *)addr;
		struct page *page = follow_user_page(addr, write);

		if (!page && !(gup_flags & FOLL_NOFAULT)) {
			if (write ? fault_in_safe_writeable(uaddr, 1) : fault_in_readable(uaddr, 1))
				break;
			page = follow_user_page(addr, write);
		}
		if (!page)
			break;
		get_page(page);
		pages[k] = page;
	}
	return k ? k : -EFAULT;
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	return take_user_pages(start, nr_pages, gup_flags, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	return take_user_pages(start, nr_pages, gup_flags, pages);
}

void unpin_user_page(struct page *page)
{
	put_page(page);
}

void unpin_user_pages(struct page **pages, unsigned long npages)
{
	for (unsigned long k = 0; k < npages; k++)
		unpin_user_page(pages[k]);
}
