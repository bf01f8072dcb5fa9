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
