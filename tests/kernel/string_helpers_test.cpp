/*
 * Sizes, escapes and bounded text buffers as the kernel image runs them: the %pE extension
 * over the escape engine, a quotable copy from the slab allocator, and a seq_buf handing its
 * text to user memory that is not mapped (every user address faults in the image).
 */
#include <norvu/ktest.h>
#include <norvu/errno.h>
#include <norvu/hexdump.h>
#include <norvu/seq_buf.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/string_helpers.h>

KTEST(string_helpers, sizes_in_both_bases)
{
	char buf[16];

	KEXPECT_EQ(string_get_size(1, 1048576, STRING_UNITS_2, buf, sizeof(buf)), 8);
	KEXPECT_STREQ(buf, "1.00 MiB");
	string_get_size(123456789, 1, STRING_UNITS_10, buf, sizeof(buf));
	KEXPECT_STREQ(buf, "123 MB");
	string_get_size(999999, 1, STRING_UNITS_10, buf, sizeof(buf));
	KEXPECT_STREQ(buf, "1000 kB");
}

KTEST(string_helpers, escapes_through_the_format_engine)
{
	char buf[32];
	char *q;

	snprintf(buf, sizeof(buf), "%*pE", 3, "a\tb");
	KEXPECT_STREQ(buf, "a\\tb");
	snprintf(buf, sizeof(buf), "%*pEh", 3, "a\tb");
	KEXPECT_STREQ(buf, "\\x61\\x09\\x62");

	q = kstrdup_quotable("say \"hi\"\n", GFP_KERNEL);
	KASSERT_TRUE(q != nullptr);
	KEXPECT_STREQ(q, "say \\x22hi\\x22\\x0a");
	kfree(q);

	char unesc[] = "\\x41\\102\\n";
	KEXPECT_EQ(string_unescape_any_inplace(unesc), 3);
	KEXPECT_STREQ(unesc, "AB\n");
}

KTEST(string_helpers, seq_buf_overflow_and_user_copies)
{
	DECLARE_SEQ_BUF(s, 10);
	char ubuf_probe;

	KEXPECT_EQ(seq_buf_printf(&s, "%s", "123456789"), 0);
	KEXPECT_EQ(seq_buf_putc(&s, 'X'), 0);
	KEXPECT_EQ(seq_buf_putc(&s, 'Y'), -1);
	KEXPECT_TRUE(seq_buf_has_overflowed(&s));
	KEXPECT_STREQ(seq_buf_str(&s), "123456789");

	/* User memory is never mapped here: nothing can be copied. */
	KEXPECT_EQ(seq_buf_to_user(&s, (char __user *)0x1000, 0, 4), -EFAULT);
	KEXPECT_EQ(seq_buf_to_user(&s, (char __user *)&ubuf_probe, 0, 1), -EFAULT);
	KEXPECT_EQ(seq_buf_to_user(&s, (char __user *)0x1000, 10, 4), -EBUSY);

	DECLARE_SEQ_BUF(h, 128);
	const u8 bytes[4] = { 0xde, 0xad, 0xbe, 0xef };
	KEXPECT_EQ(seq_buf_hex_dump(&h, "> ", DUMP_PREFIX_OFFSET, 16, 1, bytes, 4, true), 0);
	KEXPECT_STREQ(seq_buf_str(&h),
		      "> 00000000: de ad be ef                                      ....\n");
}
