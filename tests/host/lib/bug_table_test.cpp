/*
 * The bug table: lookups and reports for trap sites in this binary's own "__bug_table" section
 * (emitted as the kernel's sites are: a ud2 and a 12-byte entry), and for a module's table
 * found through its ELF section headers; one-time warnings, re-arming, and addresses that are
 * no site.
 */
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/bug.h>
#include <norvu/module.h>
#include <norvu/sched.h>

/*
 * Five traps (a fatal site, a warning, a one-time warning, a warning with its own message,
 * and a trap without an entry) and the entries of the first four.  Never executed.
 */
__asm__(".pushsection .text.bug_table_test, \"ax\"\n"
	".globl bug_table_test_traps\n"
	"bug_table_test_traps:\n"
	"1:	ud2\n"
	"2:	ud2\n"
	"3:	ud2\n"
	"4:	ud2\n"
	"5:	ud2\n"
	"	ret\n"
	".popsection\n"
	".pushsection __bug_table, \"aw\"\n"
	"6:	.long 1b - 6b\n"
	"	.long bug_table_test_file - .\n"
	"	.word 101\n"
	"	.word 0\n"
	"7:	.long 2b - 7b\n"
	"	.long bug_table_test_file - .\n"
	"	.word 102\n"
	"	.word 0x901\n"
	"8:	.long 3b - 8b\n"
	"	.long bug_table_test_file - .\n"
	"	.word 103\n"
	"	.word 0x903\n"
	"9:	.long 4b - 9b\n"
	"	.long bug_table_test_file - .\n"
	"	.word 104\n"
	"	.word 0x909\n"
	".popsection\n"
	".pushsection .rodata.bug_table_test, \"a\"\n"
	"bug_table_test_file:\n"
	"	.asciz \"lib/site.cpp\"\n"
	".popsection\n");

extern "C" const unsigned char bug_table_test_traps[];

namespace {

enum { FATAL, WARNING, ONCE, OWN_MESSAGE, NO_ENTRY };

unsigned long trap(int site)
{
	return (unsigned long)(bug_table_test_traps + 2 * site);
}

const std::string cut = "------------[ cut here ]------------\n";

/* The report of a warning at file:line, as the warning printer writes it. */
void expect_warning_report(const std::string &log, const std::string &head,
			   const std::string &file_line)
{
	EXPECT_EQ(log.substr(0, head.size()), head) << log;
	std::string where = "WARNING: CPU: 0 PID: " + std::to_string(current->pid) + " at " +
			    file_line + " ";
	EXPECT_EQ(log.substr(head.size(), where.size()), where) << log;
	EXPECT_NE(log.find("---[ end trace "), std::string::npos) << log;
}

TEST(BugTable, FindBugLooksUpTheTrapAddress)
{
	for (int site : { FATAL, WARNING, ONCE, OWN_MESSAGE }) {
		SCOPED_TRACE(site);
		struct bug_entry *bug = find_bug(trap(site));
		ASSERT_NE(bug, nullptr);
		EXPECT_EQ(bug_addr(bug), trap(site));
		const char *file;
		unsigned int line;
		bug_get_file_line(bug, &file, &line);
		EXPECT_STREQ(file, "lib/site.cpp");
		EXPECT_EQ(line, 101u + (unsigned)site);
	}
	EXPECT_EQ(find_bug(trap(NO_ENTRY)), nullptr);
	EXPECT_EQ(find_bug(trap(FATAL) + 1), nullptr);
	EXPECT_EQ(find_bug(0), nullptr);
}

TEST(BugTable, FatalSitePrintsTheCutLineAndTheBugLine)
{
	host::clear_log();
	EXPECT_EQ(report_bug(trap(FATAL), nullptr), BUG_TRAP_TYPE_BUG);
	EXPECT_EQ(host::log(), cut + "kernel BUG at lib/site.cpp:101!\n");
}

TEST(BugTable, WarningSiteReportsEveryTime)
{
	for (int i = 0; i < 2; i++) {
		host::clear_log();
		EXPECT_EQ(report_bug(trap(WARNING), nullptr), BUG_TRAP_TYPE_WARN);
		expect_warning_report(host::log(), cut, "lib/site.cpp:102");
	}
}

TEST(BugTable, OneTimeWarningReportsOnceUntilReArmed)
{
	generic_bug_clear_once();
	host::clear_log();
	EXPECT_EQ(report_bug(trap(ONCE), nullptr), BUG_TRAP_TYPE_WARN);
	expect_warning_report(host::log(), cut, "lib/site.cpp:103");
	EXPECT_TRUE(find_bug(trap(ONCE))->flags & BUG_ENTRY_DONE);

	host::clear_log();
	EXPECT_EQ(report_bug(trap(ONCE), nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(host::log(), "");

	generic_bug_clear_once();
	EXPECT_EQ(find_bug(trap(ONCE))->flags, 0x903);	/* only the DONE bit is cleared */
	EXPECT_EQ(report_bug(trap(ONCE), nullptr), BUG_TRAP_TYPE_WARN);
	expect_warning_report(host::log(), cut, "lib/site.cpp:103");
}

TEST(BugTable, WarningWithItsOwnMessagePrintsNoCutLine)
{
	host::clear_log();
	EXPECT_EQ(report_bug(trap(OWN_MESSAGE), nullptr), BUG_TRAP_TYPE_WARN);
	expect_warning_report(host::log(), "", "lib/site.cpp:104");
	EXPECT_EQ(host::log().find("cut here"), std::string::npos);
}

TEST(BugTable, AddressesThatAreNoSiteReportNothing)
{
	static const unsigned char not_a_trap[2] = { 0x90, 0x90 };
	host::clear_log();
	EXPECT_EQ(report_bug(trap(NO_ENTRY), nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(report_bug((unsigned long)not_a_trap, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(report_bug(trap(WARNING) + 1, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(host::log(), "");
}

/*
 * A loaded module as the loader hands it over: the ELF header, the section headers and the
 * section-name table, with a "__bug_table" section already at its load address.
 */
struct ModuleImage {
	Elf64_Ehdr hdr;
	Elf64_Shdr sechdrs[4];
	char shstrtab[32];
};

/* Module "code" and its table; static, so the 32-bit displacements reach. */
unsigned char module_code[8] = { 0x0f, 0x0b, 0x0f, 0x0b, 0x0f, 0x0b, 0x90, 0x90 };
const char module_file[] = "drivers/mod.c";
struct bug_entry module_table[3];

void fill_entry(struct bug_entry *e, const void *insn, int line, int flags)
{
	unsigned long field = (unsigned long)e;

	e->bug_addr_disp = (s32)((unsigned long)insn - field);
	e->file_disp = (s32)((unsigned long)module_file - (field + offsetof(struct bug_entry,
									 file_disp)));
	e->line = (u16)line;
	e->flags = (u16)flags;
}

void build_image(ModuleImage *img, bool with_bug_table)
{
	static const char names[] = "\0.text\0__bug_table\0.shstrtab";
	memset(img, 0, sizeof(*img));
	memcpy(img->shstrtab, names, sizeof(names));
	img->hdr.e_shnum = 4;
	img->hdr.e_shstrndx = 3;
	img->sechdrs[1].sh_name = 1;	/* .text */
	img->sechdrs[1].sh_addr = (Elf64_Addr)module_code;
	img->sechdrs[1].sh_size = sizeof(module_code);
	/* __bug_table, or a second .text */
	img->sechdrs[2].sh_name = with_bug_table ? 7 : 1;
	img->sechdrs[2].sh_addr = (Elf64_Addr)module_table;
	img->sechdrs[2].sh_size = sizeof(module_table) + 5;	/* a partial entry is ignored */
	img->sechdrs[3].sh_name = 19;	/* .shstrtab */
	img->sechdrs[3].sh_offset = offsetof(ModuleImage, shstrtab);
}

TEST(BugTable, ModuleTablesAreFoundThroughTheirSectionHeaders)
{
	fill_entry(&module_table[0], &module_code[0], 7, 0);
	fill_entry(&module_table[1], &module_code[2], 8, 0x901);
	fill_entry(&module_table[2], &module_code[4], 9, 0x903);

	static ModuleImage img, empty_img;
	static struct module mod, empty;
	build_image(&img, true);
	build_image(&empty_img, false);

	module_bug_finalize(&img.hdr, img.sechdrs, &mod);
	EXPECT_EQ(mod.bug_table, module_table);
	EXPECT_EQ(mod.num_bugs, 3u);

	/* A module without a bug table is listed all the same, newest first. */
	module_bug_finalize(&empty_img.hdr, empty_img.sechdrs, &empty);
	EXPECT_EQ(empty.bug_table, nullptr);
	EXPECT_EQ(empty.num_bugs, 0u);
	EXPECT_EQ(empty.bug_list.next, &mod.bug_list);

	EXPECT_EQ(find_bug((unsigned long)&module_code[2]), &module_table[1]);
	EXPECT_EQ(find_bug((unsigned long)&module_code[6]), nullptr);

	host::clear_log();
	EXPECT_EQ(report_bug((unsigned long)&module_code[0], nullptr), BUG_TRAP_TYPE_BUG);
	EXPECT_EQ(host::log(), cut + "kernel BUG at drivers/mod.c:7!\n");

	host::clear_log();
	EXPECT_EQ(report_bug((unsigned long)&module_code[4], nullptr), BUG_TRAP_TYPE_WARN);
	expect_warning_report(host::log(), cut, "drivers/mod.c:9");
	host::clear_log();
	EXPECT_EQ(report_bug((unsigned long)&module_code[4], nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(host::log(), "");
	generic_bug_clear_once();
	EXPECT_EQ(module_table[2].flags, 0x903);

	module_bug_cleanup(&empty);
	module_bug_cleanup(&mod);
	EXPECT_EQ(find_bug((unsigned long)&module_code[2]), nullptr);
	host::clear_log();
	EXPECT_EQ(report_bug((unsigned long)&module_code[0], nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(host::log(), "");
}

} /* namespace */
