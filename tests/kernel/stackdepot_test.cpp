/*
 * The stack depot in the running kernel: the current stack saved, found again, fetched and
 * printed with the names of the functions on it; the stats file in debugfs.
 */
#include <norvu/ktest.h>
#include <norvu/debugfs.h>
#include <norvu/gfp.h>
#include <norvu/kallsyms.h>
#include <norvu/sprintf.h>
#include <norvu/stackdepot.h>
#include <norvu/stacktrace.h>
#include <norvu/string.h>

static noinline unsigned int depot_ktest_capture(unsigned long *entries, unsigned int size)
{
	unsigned int n = stack_trace_save(entries, size, 0);

	asm volatile("" ::: "memory");	/* no tail call: this frame stays on the stack */
	return n;
}

KTEST(stackdepot, saves_the_current_stack)
{
	static unsigned long entries[32];
	static char buf[1024];
	unsigned long *stored = nullptr;
	unsigned long size = 0, off = 0;
	depot_stack_handle_t h, again, refd;
	unsigned int n;

	KASSERT_EQ(stack_depot_init(), 0);

	n = depot_ktest_capture(entries, ARRAY_SIZE(entries));
	KASSERT_GT(n, 1U);
	/* The first entry is the caller of stack_trace_save(). */
	KASSERT_TRUE(kallsyms_lookup_size_offset((unsigned long)&depot_ktest_capture, &size, &off));
	KEXPECT_GE(entries[0], (unsigned long)&depot_ktest_capture);
	KEXPECT_LT(entries[0], (unsigned long)&depot_ktest_capture + size);

	h = stack_depot_save(entries, n, GFP_KERNEL);
	KASSERT_NE(h, 0U);
	again = stack_depot_save(entries, n, GFP_KERNEL);
	KEXPECT_EQ(again, h);
	KASSERT_EQ(stack_depot_fetch(h, &stored), n);
	KEXPECT_EQ(memcmp(stored, entries, n * sizeof(unsigned long)), 0);

	/* One line per entry, the first naming the capturing function. */
	int len = stack_depot_snprint(h, buf, sizeof(buf), 0);
	KEXPECT_GT(len, 0);
	KEXPECT_TRUE(strncmp(buf, " depot_ktest_capture+0x", 23) == 0);
	int lines = 0;
	for (int i = 0; i < len && i < (int)sizeof(buf) - 1; i++)
		lines += buf[i] == '\n';
	KEXPECT_EQ((unsigned int)lines, n);

	/* A reference-counted record of the same stack is a separate record. */
	refd = stack_depot_save_flags(entries, n - 1, GFP_KERNEL,
				      DEPOT_SAVE_CAN_ALLOC | DEPOT_SAVE_GET);
	KASSERT_NE(refd, 0U);
	KEXPECT_EQ(stack_depot_fetch(refd, &stored), n - 1);
	stack_depot_put(refd);

	/* Atomic callers find known stacks without allocating. */
	KEXPECT_EQ(stack_depot_save(entries, n, 0), h);

	struct dentry *stats = debugfs_lookup_path("stackdepot/stats");
	KASSERT_TRUE(stats != nullptr);
	KEXPECT_GT(debugfs_read_file(stats, buf, sizeof(buf)), (ssize_t)0);
	KEXPECT_TRUE(strncmp(buf, "pools: ", 7) == 0);
	KEXPECT_TRUE(strstr(buf, "\nrefcounted_frees: ") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\npersistent_bytes: ") != nullptr);
}
