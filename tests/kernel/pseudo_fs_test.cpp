/*
 * The pseudo file systems in the running kernel: /proc/meminfo as start-up registered it,
 * sequence files read through kernel buffers, and a debugfs tree of value files.
 */
#include <norvu/ktest.h>
#include <norvu/kernel.h>
#include <norvu/string.h>
#include <norvu/debugfs.h>
#include <norvu/proc_fs.h>
#include <norvu/seq_file.h>
#include <norvu/sysfs.h>
#include <norvu/mm.h>
#include <norvu/errno.h>
#include <norvu/err.h>
#include <norvu/sprintf.h>

static char pfs_buf[8192];

KTEST(pseudo_fs, meminfo_lines)
{
	ssize_t len = proc_read_file("meminfo", pfs_buf, sizeof(pfs_buf));
	unsigned long kb = totalram_pages() << (PAGE_SHIFT - 10);
	char want[64];

	KASSERT_GT(len, 0);
	KEXPECT_EQ((size_t)len, strlen(pfs_buf));
	snprintf(want, sizeof(want), "MemTotal:       %8lu kB\n", kb);
	KEXPECT_TRUE(strncmp(pfs_buf, want, strlen(want)) == 0);
	KEXPECT_TRUE(strstr(pfs_buf, "\nMemFree:        ") != nullptr);
	/* Every line ends in " kB". */
	for (char *line = pfs_buf; *line;) {
		char *nl = strchr(line, '\n');

		KASSERT_TRUE(nl != nullptr);
		KEXPECT_TRUE(nl - line > 3 && strncmp(nl - 3, " kB", 3) == 0);
		line = nl + 1;
	}
}

/* A record far larger than a page, read in pieces through the kernel-buffer reader. */
static int pfs_big_show(struct seq_file *m, void *v)
{
	for (int i = 0; i < 1500; i++)
		seq_printf(m, "%04d\n", i);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(pfs_big);

KTEST(pseudo_fs, debugfs_files_in_the_kernel)
{
	struct dentry *dir = debugfs_create_dir("ktest_pfs", nullptr);
	u32 value = 41;
	bool flag = false;

	KASSERT_FALSE(IS_ERR_OR_NULL(dir));
	debugfs_create_u32("value", 0644, dir, &value);
	debugfs_create_bool("flag", 0644, dir, &flag);
	struct dentry *big = debugfs_create_file("big", 0444, dir, nullptr, &pfs_big_fops);

	KEXPECT_EQ(debugfs_read_file(debugfs_lookup("value", dir), pfs_buf, sizeof(pfs_buf)), 3);
	KEXPECT_STREQ(pfs_buf, "41\n");
	KEXPECT_EQ(debugfs_write_file(debugfs_lookup("value", dir), "42", 2), 2);
	KEXPECT_EQ(value, 42u);
	KEXPECT_EQ(debugfs_write_file(debugfs_lookup("flag", dir), "1", 1), 1);
	KEXPECT_TRUE(flag);
	KEXPECT_EQ(debugfs_read_file(debugfs_lookup_path("ktest_pfs/flag"), pfs_buf, 8), 2);
	KEXPECT_STREQ(pfs_buf, "Y\n");

	KEXPECT_EQ(debugfs_read_file(big, pfs_buf, sizeof(pfs_buf)), 7500);
	KEXPECT_TRUE(strncmp(pfs_buf, "0000\n0001\n", 10) == 0);
	KEXPECT_TRUE(strncmp(pfs_buf + 7495, "1499\n", 5) == 0);
	debugfs_remove(dir);
	KEXPECT_TRUE(debugfs_lookup("ktest_pfs", nullptr) == nullptr);
}

static ssize_t pfs_attr_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", kobject_name(kobj));
}

static struct kobj_attribute pfs_attr = __ATTR(owner, 0444, pfs_attr_show, nullptr);
static struct attribute *pfs_attrs[] = { &pfs_attr.attr, nullptr };
static const struct attribute_group pfs_group = { .name = "grp", .attrs = pfs_attrs };

KTEST(pseudo_fs, sysfs_group_under_mm)
{
	struct kobject *kobj = kobject_create_and_add("ktest_pfs", mm_kobj);

	KASSERT_TRUE(kobj != nullptr);
	KASSERT_EQ(sysfs_create_group(kobj, &pfs_group), 0);
	KEXPECT_EQ(sysfs_read_file("kernel/mm/ktest_pfs/grp/owner", pfs_buf, sizeof(pfs_buf)), 10);
	KEXPECT_STREQ(pfs_buf, "ktest_pfs\n");
	KEXPECT_EQ(sysfs_create_group(kobj, &pfs_group), -EEXIST);
	kobject_put(kobj);
	KEXPECT_EQ(sysfs_read_file("kernel/mm/ktest_pfs/grp/owner", pfs_buf, sizeof(pfs_buf)),
		   -ENOENT);
}
