/*
 * Access to memory that may fault, without sleeping: the user copies of code that holds locks a
 * page fault could need, and the page-fault switch they rely on.
 *
 * While page faults are disabled, a user access that would need the fault handler to bring a
 * page in fails at once (through the exception table) instead.  The switch nests.  Until tasks
 * exist it is kept per CPU: a section with page faults disabled never sleeps, so it does not
 * move between CPUs.
 */
#include <norvu/kernel.h>
#include <norvu/errno.h>
#include <norvu/percpu.h>
#include <norvu/uaccess.h>
#include <arch/extable.h>

static DEFINE_PER_CPU(int, pagefault_disabled_count);

void pagefault_disable(void)
{
	this_cpu_inc(pagefault_disabled_count);
	barrier();
}

void pagefault_enable(void)
{
	barrier();
	this_cpu_dec(pagefault_disabled_count);
}

bool pagefault_disabled(void)
{
	return this_cpu_read(pagefault_disabled_count) != 0;
}

/*
 * copy_to_user_nofault(): copy @size bytes to user memory without sleeping or faulting pages
 * in.  Returns 0 when every byte was copied, -EFAULT when the range is not in user space or a
 * byte faulted (some bytes may then have been written).
 */
long copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	long ret = -EFAULT;

	if (access_ok(dst, size)) {
		pagefault_disable();
		ret = raw_copy_to_user(dst, src, size);
		pagefault_enable();
	}
	if (ret)
		return -EFAULT;
	return 0;
}

/* Whether @unsafe_src may be read at all: the architecture refuses user and bogus addresses. */
bool __weak copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
	return true;
}

/*
 * One load of @T from @src that may fault: false when it did (the exception table sets the
 * error register and skips the load).
 */
template <typename T> static __always_inline bool load_nofault(T *dst, const void *src)
{
	unsigned long err;
	T val;

	__asm__ __volatile__("xor %%edx, %%edx\n"
			     "1: mov%z[v] (%[src]), %[v]\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_DATA(1b, 2b, EX_TYPE_EFAULT_REG | (EX_REG_DX << 8))
			     : "=&d"(err), [v] "=&r"(val)
			     : [src] "r"(src)
			     : "memory");
	if (err)
		return false;
	*dst = val;
	return true;
}

/*
 * copy_from_kernel_nofault(): copy @size bytes from a kernel address that may be invalid,
 * without faulting: 0, or -EFAULT when the address is refused or any byte could not be read
 * (some bytes may then have been copied).
 */
long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	const char *s = (const char *)src;
	char *d = (char *)dst;
	long ret = 0;

	if (!copy_from_kernel_nofault_allowed(src, size))
		return -EFAULT;

	pagefault_disable();
	for (; size >= 8 && !ret; s += 8, d += 8, size -= 8)
		ret = load_nofault((u64 *)d, s) ? 0 : -EFAULT;
	for (; size >= 4 && !ret; s += 4, d += 4, size -= 4)
		ret = load_nofault((u32 *)d, s) ? 0 : -EFAULT;
	for (; size >= 2 && !ret; s += 2, d += 2, size -= 2)
		ret = load_nofault((u16 *)d, s) ? 0 : -EFAULT;
	for (; size >= 1 && !ret; s += 1, d += 1, size -= 1)
		ret = load_nofault((u8 *)d, s) ? 0 : -EFAULT;
	pagefault_enable();
	return ret;
}
