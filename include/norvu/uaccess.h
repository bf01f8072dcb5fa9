/*
 * Access to user memory from kernel code.
 *
 * A user pointer carries the __user mark and is never dereferenced directly: the primitives
 * below move bytes between it and kernel memory and survive faults, returning the number of
 * bytes they did NOT move (0 when all were moved).  The range check (access_ok) is the caller's
 * business for the raw_ forms; clear_user() and the nofault forms check it themselves.
 *
 * The primitives themselves are architecture code (string moves recovered through the
 * exception table); this header only declares them.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

/* Marks a pointer into user space. */
#ifndef __user
#define __user
#endif

/*
 * The top of user space: the highest user page ends one page below the 47-bit boundary, and
 * USER_PTR_MAX is the highest address a user access may touch.
 */
#ifndef TASK_SIZE_MAX
#define TASK_SIZE_MAX		((1UL << 47) - 4096)
#endif
#define USER_PTR_MAX		(TASK_SIZE_MAX - 1)

static inline bool valid_user_address(unsigned long addr)
{
	return addr <= USER_PTR_MAX;
}

/* Whether [ptr, ptr + size) lies in user space: the end neither wraps nor passes the limit. */
static inline bool __access_ok(const void __user *ptr, unsigned long size)
{
	unsigned long sum;

	if (__builtin_add_overflow((unsigned long)ptr, size, &sum))
		return false;
	return valid_user_address(sum);
}
#define access_ok(addr, size)	likely(__access_ok(addr, size))

/*
 * Clamp a user address above the limit to the limit itself, so that the access which follows
 * faults instead of reaching kernel memory; addresses below the limit pass unchanged.
 */
static inline void __user *mask_user_address(const void __user *ptr)
{
	unsigned long addr = (unsigned long)ptr;

	if (addr > USER_PTR_MAX)
		addr = USER_PTR_MAX;
	return (void __user *)addr;
}

/* Fault-tolerant copies with user access enabled around them; the range is not checked. */
unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n);

/*
 * The checked copies: the number of bytes NOT copied (0 on success).  _copy_from_user() clamps
 * the source to the user limit and zero-fills whatever it could not copy, so the destination
 * never keeps stale bytes; _copy_to_user() copies nothing to a range outside user space.
 */
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);

static inline __must_check unsigned long copy_from_user(void *to, const void __user *from,
							 unsigned long n)
{
	return _copy_from_user(to, from, n);
}

static inline __must_check unsigned long copy_to_user(void __user *to, const void *from,
						       unsigned long n)
{
	return _copy_to_user(to, from, n);
}

/* 1 when the @size user bytes at @from are all zero (or @size is 0), 0 if not, or -EFAULT. */
int check_zeroed_user(const void __user *from, size_t size);

/*
 * strncpy_from_user(): copy a user string of at most @count bytes.  Returns its length (the
 * NUL is copied too), @count when no NUL came within @count bytes (@dst is then unterminated),
 * -EFAULT on a fault before either, 0 when @count <= 0.
 */
long strncpy_from_user(char *dst, const char __user *src, long count);

/*
 * strnlen_user(): the length of a user string including its NUL; a value above @count when it
 * has none within @count bytes; 0 on a fault or when @count <= 0.
 */
long strnlen_user(const char __user *str, long count);

/* Zero @n bytes of user memory; checks the range first and clears nothing outside it. */
unsigned long clear_user(void __user *to, unsigned long n);

/*
 * Copies whose source may hold memory with uncorrected errors: both stop at the first source
 * line that raises a machine check (and copy_mc_to_user also at a user fault).
 */
unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len);
unsigned long copy_mc_to_user(void __user *dst, const void *src, unsigned int len);

/*
 * Non-temporal copies for streaming and persistent-memory writes.  copy_to_nontemporal() reads
 * user memory only between __uaccess_begin() and __uaccess_end(); copy_user_flushcache() opens
 * the window itself and also flushes the destination out of the caches.
 */
size_t copy_to_nontemporal(void *dst, const void *src, size_t size);
long copy_user_flushcache(void *dst, const void __user *src, unsigned int size);
void __memcpy_flushcache(void *dst, const void *src, size_t cnt);

/* The window in which kernel code may touch user memory (supervisor-mode access prevention). */
void __uaccess_begin(void);
void __uaccess_end(void);

/*
 * Page faults of the current task: while disabled (the calls nest), a user access that needs a
 * page fault to complete fails at once instead of sleeping to bring the page in.
 */
void pagefault_disable(void);
void pagefault_enable(void);
bool pagefault_disabled(void);

/*
 * Copy to user memory without sleeping or faulting pages in: 0 when every byte was copied,
 * -EFAULT when the range is not in user space or any byte faulted.
 */
long copy_to_user_nofault(void __user *dst, const void *src, size_t size);
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
