/*
 * Faulting user pages in ahead of an access that may not fault: one byte of each page in the
 * range is touched, in order, so that the fault handler brings the page in; the first page that
 * cannot be brought in ends the walk.
 */
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/uaccess.h>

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
