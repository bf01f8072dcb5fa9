/*
 * The bug table of the running image: every entry points at a trap instruction and a file name
 * and carries one of the site kinds; a one-time warning traps, reports, continues, and is
 * re-armed by generic_bug_clear_once().
 */
#include <norvu/ktest.h>
#include <norvu/bug.h>
#include <norvu/string.h>

extern struct bug_entry ktest_bug_table[] __asm__("__start___bug_table");
extern struct bug_entry ktest_bug_table_end[] __asm__("__stop___bug_table");

KTEST(bug, every_entry_is_a_trap_site)
{
	unsigned long n = 0;

	for (struct bug_entry *bug = ktest_bug_table; bug < ktest_bug_table_end; bug++, n++) {
		const char *file;
		unsigned int line;
		unsigned int kind = bug->flags & (u16)~BUG_ENTRY_DONE;

		bug_get_file_line(bug, &file, &line);
		KEXPECT_TRUE(is_valid_bugaddr(bug_addr(bug)));
		KEXPECT_GT(strlen(file), (size_t)0);
		KEXPECT_GT(line, 0u);
		KEXPECT_TRUE(kind == 0 || kind == 0x901 || kind == 0x903 || kind == 0x909);
	}
	KEXPECT_GT(n, 0UL);
	KEXPECT_EQ((unsigned long)((char *)ktest_bug_table_end - (char *)ktest_bug_table),
		   n * sizeof(struct bug_entry));
}

static int warn_once_line;

static noinline bool warn_once_site(bool cond)
{
	warn_once_line = __LINE__ + 1;
	return WARN_ON_ONCE(cond);
}

/* The entry of warn_once_site()'s warning. */
static struct bug_entry *warn_once_entry(void)
{
	for (struct bug_entry *bug = ktest_bug_table; bug < ktest_bug_table_end; bug++) {
		const char *file;
		unsigned int line;

		bug_get_file_line(bug, &file, &line);
		if ((int)line == warn_once_line && !strcmp(file, __FILE__))
			return bug;
	}
	return nullptr;
}

KTEST(bug, warn_on_once_traps_reports_once_and_continues)
{
	KEXPECT_FALSE(warn_once_site(false));
	struct bug_entry *bug = warn_once_entry();
	KASSERT_TRUE(bug != nullptr);
	KEXPECT_EQ(bug->flags & ~BUG_ENTRY_DONE, 0x903);
	KEXPECT_EQ(find_bug(bug_addr(bug)), bug);

	generic_bug_clear_once();
	KEXPECT_TRUE(warn_once_site(true));	/* prints a report, and we are back */
	KEXPECT_TRUE(bug->flags & BUG_ENTRY_DONE);
	KEXPECT_TRUE(warn_once_site(true));	/* silent */
	KEXPECT_EQ(report_bug(bug_addr(bug), nullptr), BUG_TRAP_TYPE_WARN);
	generic_bug_clear_once();
	KEXPECT_FALSE(bug->flags & BUG_ENTRY_DONE);
	KEXPECT_EQ(report_bug(bug_addr(bug) + 1, nullptr), BUG_TRAP_TYPE_NONE);
}
