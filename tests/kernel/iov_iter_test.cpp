/*
 * The I/O iterator in the kernel image: copies over kernel segments, and user iterators whose
 * addresses are not user memory, which every user step must refuse or survive through the
 * exception table.
 */
#include <norvu/errno.h>
#include <norvu/ktest.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <norvu/uio.h>

KTEST(iov_iter, kvec_copies_advance_and_revert)
{
	static char a[5], b[7], src[12], back[12];
	struct kvec kv[] = { { a, sizeof(a) }, { b, 0 }, { b, sizeof(b) } };
	struct iov_iter it;

	for (unsigned int k = 0; k < sizeof(src); k++)
		src[k] = (char)('a' + k);
	iov_iter_kvec(&it, ITER_DEST, kv, 3, 12);
	KEXPECT_EQ(copy_to_iter(src, 3, &it), 3ul);
	KEXPECT_EQ(copy_to_iter(src + 3, 20, &it), 9ul);
	KEXPECT_EQ(iov_iter_count(&it), 0ul);
	KEXPECT_EQ(memcmp(a, src, 5), 0);
	KEXPECT_EQ(memcmp(b, src + 5, 7), 0);

	iov_iter_revert(&it, 8);
	KEXPECT_EQ(it.kvec, &kv[0]);
	KEXPECT_EQ(it.iov_offset, 4ul);
	iov_iter_kvec(&it, ITER_SOURCE, kv, 3, 12);
	iov_iter_advance(&it, 2);
	KEXPECT_EQ(copy_from_iter(back, 12, &it), 10ul);
	KEXPECT_EQ(memcmp(back, src + 2, 10), 0);
}

KTEST(iov_iter, user_steps_refuse_kernel_addresses)
{
	static char buf[64];
	void __user *kernel = (void __user *)buf;
	struct iov_iter it;

	iov_iter_ubuf(&it, ITER_DEST, kernel, sizeof(buf));
	KEXPECT_EQ(copy_to_iter("abc", 3, &it), 0ul);
	KEXPECT_EQ(iov_iter_zero(3, &it), 0ul);
	KEXPECT_EQ(iov_iter_count(&it), sizeof(buf));

	/* The no-cache and flush-cache reads clamp the address to the limit and fault there. */
	iov_iter_ubuf(&it, ITER_SOURCE, kernel, sizeof(buf));
	KEXPECT_EQ(copy_from_iter(buf, 8, &it), 0ul);
	KEXPECT_EQ(copy_from_iter_nocache(buf, 8, &it), 0ul);
	KEXPECT_EQ(_copy_from_iter_flushcache(buf, 8, &it), 0ul);
	KEXPECT_EQ(iov_iter_count(&it), sizeof(buf));

	KEXPECT_EQ(copy_to_user_nofault(kernel, "x", 1), (long)-EFAULT);
	KEXPECT_EQ(fault_in_iov_iter_readable(&it, 10), 10ul);
	KEXPECT_FALSE(pagefault_disabled());
}
