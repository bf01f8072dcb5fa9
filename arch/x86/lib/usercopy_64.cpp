/*
 * Copies to and from user memory.  The moves themselves are the fault-tolerant byte moves of
 * copy_user_64.S; a fault ends a copy early and the result counts the bytes not copied.
 * User access is opened around each move (STAC/CLAC once supervisor-mode access prevention
 * is turned on; until then the window is always open).
 */
#include <norvu/kernel.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/processor-flags.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <arch/uaccess.h>

extern "C" {
unsigned long __copy_user_bytes(void *to, const void *from, unsigned long len);
unsigned long __clear_user_bytes(void *to, unsigned long len);
unsigned long __copy_mc_bytes(void *to, const void *from, unsigned long len);
}

static bool smap_on(void)
{
	return __read_cr4() & X86_CR4_SMAP;
}

void __uaccess_begin(void)
{
	if (smap_on())
		__asm__ __volatile__("stac" : : : "memory");
}

void __uaccess_end(void)
{
	if (smap_on())
		__asm__ __volatile__("clac" : : : "memory");
}

unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	__uaccess_begin();
	unsigned long left = __copy_user_bytes((void *)to, from, n);
	__uaccess_end();
	return left;
}

unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	__uaccess_begin();
	unsigned long left = __copy_user_bytes(to, (const void *)from, n);
	__uaccess_end();
	return left;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	__uaccess_begin();
	unsigned long left = __clear_user_bytes((void *)to, n);
	__uaccess_end();
	return left;
}

/*
 * A copy from user memory in any context, NMI included: it never sleeps and never brings a page
 * in (page faults are disabled around it, so a missing page ends the copy).  Refused whole when
 * the range is not in user space, or when the address space loaded is not the current task's
 * (in the middle of a switch, or a kernel thread borrowing one).  Returns the bytes not copied.
 */
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n)
{
	unsigned long ret;

	if (!access_ok(from, n))
		return n;
	if (!nmi_uaccess_okay())
		return n;

	pagefault_disable();
	ret = raw_copy_from_user(to, from, n);
	pagefault_enable();
	return ret;
}

unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len)
{
	return __copy_mc_bytes(dst, src, len);
}

/* The same move: its table entry covers both a machine check on the source and a user fault. */
unsigned long copy_mc_to_user(void __user *dst, const void *src, unsigned int len)
{
	__uaccess_begin();
	unsigned long left = __copy_mc_bytes((void *)dst, src, len);
	__uaccess_end();
	return left;
}

/* The caller has opened the user-access window. */
size_t copy_to_nontemporal(void *dst, const void *src, size_t size)
{
	unsigned long left = __copy_user_bytes(dst, src, size);

	/* Order the copy before whatever the caller publishes next. */
	__asm__ __volatile__("sfence" : : : "memory");
	return left;
}

/* Writes the cache lines of [addr, addr + size) back to memory. */
static void clean_cache_range(void *addr, size_t size)
{
	unsigned long line = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	unsigned long p = (unsigned long)addr & ~(line - 1);
	unsigned long end = (unsigned long)addr + size;

	if (!boot_cpu_has(X86_FEATURE_CLFLUSH))
		return;
	for (; p < end; p += line)
		clflush((void *)p);
	__asm__ __volatile__("sfence" : : : "memory");
}

long copy_user_flushcache(void *dst, const void __user *src, unsigned int size)
{
	__uaccess_begin();
	unsigned long left = __copy_user_bytes(dst, (const void *)src, size);
	__uaccess_end();
	clean_cache_range(dst, size - left);
	return left;
}

void __memcpy_flushcache(void *dst, const void *src, size_t cnt)
{
	memcpy(dst, src, cnt);
	clean_cache_range(dst, cnt);
}
