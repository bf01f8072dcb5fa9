/* The library as the kernel image runs it: freestanding string functions and formatting. */
#include <norvu/ktest.h>
#include <norvu/errno.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

KTEST(lib, memmove_handles_overlap_both_ways)
{
	char buf[16] = "abcdefgh";
	memmove(buf + 2, buf, 6);
	KEXPECT_STREQ(buf, "ababcdef");
	memmove(buf, buf + 2, 6);
	KEXPECT_EQ(memcmp(buf, "abcdefef", 8), 0);
}

KTEST(lib, strscpy_truncates_and_reports)
{
	char buf[4];
	KEXPECT_EQ(strscpy(buf, "hel", sizeof(buf)), 3);
	KEXPECT_EQ(strscpy(buf, "hello", sizeof(buf)), -E2BIG);
	KEXPECT_STREQ(buf, "hel");
	KEXPECT_EQ(strscpy(buf, "x", 0), -E2BIG);
}

KTEST(lib, snprintf_formats_like_the_log)
{
	char buf[64];
	KEXPECT_EQ(snprintf(buf, sizeof(buf), "[mem %#018llx]", 0x9fc00ull), 24);
	KEXPECT_STREQ(buf, "[mem 0x000000000009fc00]");
	KEXPECT_EQ(snprintf(buf, 5, "%d", -123456), 7);
	KEXPECT_STREQ(buf, "-123");
}

KTEST(lib, snprintf_never_shows_a_kernel_address)
{
	char buf[32], raw[32];
	unsigned long hash;

	/* The hashing key is filled by an early initcall, before the tests run. */
	KEXPECT_EQ(snprintf(buf, sizeof(buf), "%p", (void *)buf), 16);
	KEXPECT_EQ(snprintf(raw, sizeof(raw), "%px", (void *)buf), 16);
	KEXPECT_NE(strcmp(buf, raw), 0);
	KEXPECT_EQ(strncmp(buf, "00000000", 8), 0);
	KEXPECT_EQ(ptr_to_hashval(buf, &hash), 0);
	snprintf(raw, sizeof(raw), "%016lx", hash);
	KEXPECT_STREQ(buf, raw);
	KEXPECT_EQ(snprintf(buf, sizeof(buf), "%p", (void *)nullptr), 16);
	KEXPECT_STREQ(buf, "0000000000000000");
}

static const char *printf_const(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const char *s = kvasprintf_const(GFP_KERNEL, fmt, args);
	va_end(args);
	return s;
}

KTEST(lib, kasprintf_allocates_the_text)
{
	static const char name[] = "ttyS";
	char local[] = "ttyS";

	char *s = kasprintf(GFP_KERNEL, "%s%u: %#x", name, 0u, 0x3f8u);
	KASSERT_TRUE(s != nullptr);
	KEXPECT_STREQ(s, "ttyS0: 0x3f8");
	kfree(s);

	/* Read-only text is handed back as it is, anything else copied. */
	const char *c = printf_const(name);
	KEXPECT_TRUE(c == name);
	kfree_const(c);
	c = printf_const("%s", local);
	KASSERT_TRUE(c != nullptr);
	KEXPECT_TRUE(c != local);
	KEXPECT_STREQ(c, "ttyS");
	kfree_const(c);
}
