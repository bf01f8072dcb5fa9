/*
 * The image's own symbol table as reports use it: %pS, %ps and %pB name the kernel's functions,
 * and an address outside every function prints in hex.
 */
#include <norvu/ktest.h>
#include <norvu/kallsyms.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

KTEST(kallsyms, names_kernel_functions)
{
	char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
	unsigned long addr = (unsigned long)&vsnprintf;
	unsigned long size = 0, off = 1;

	KASSERT_TRUE(kallsyms_lookup_size_offset(addr + 3, &size, &off));
	KEXPECT_EQ(off, 3UL);
	KEXPECT_GT(size, 3UL);

	snprintf(buf, sizeof(buf), "%ps", (void *)(addr + 3));
	KEXPECT_STREQ(buf, "vsnprintf");
	snprintf(buf, sizeof(buf), "%pS", (void *)(addr + 3));
	snprintf(want, sizeof(want), "vsnprintf+0x3/%#lx", size);
	KEXPECT_STREQ(buf, want);
	/* A return address at the very end still names the function that made the call. */
	snprintf(buf, sizeof(buf), "%pB", (void *)(addr + size));
	snprintf(want, sizeof(want), "vsnprintf+%#lx/%#lx", size, size);
	KEXPECT_STREQ(buf, want);
	snprintf(buf, sizeof(buf), "%ps", (void *)&kallsyms_lookup_size_offset);
	KEXPECT_STREQ(buf, "kallsyms_lookup_size_offset");

	/* Data is in no function. */
	snprintf(buf, sizeof(buf), "%pS", (void *)&kallsyms_num_syms);
	snprintf(want, sizeof(want), "0x%lx", (unsigned long)&kallsyms_num_syms);
	KEXPECT_STREQ(buf, want);
}
