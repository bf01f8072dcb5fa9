/*
 * The pseudo file systems: the debugfs tree (creation, look-up, duplicates, error parents,
 * recursive removal, reading and writing files of every kind), /proc entries over sequence
 * operations and single show functions, kcore regions, kernfs names and paths,
 * and sysfs objects, attribute groups and sysfs_emit().
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/debugfs.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/kernfs.h>
#include <norvu/proc_fs.h>
#include <norvu/seq_file.h>
#include <norvu/sysfs.h>

namespace {

std::string read_debugfs(struct dentry *d, size_t size = 4096)
{
	std::string buf(size, '\0');
	ssize_t n = debugfs_read_file(d, buf.data(), size);

	if (n < 0)
		return "error " + std::to_string(n);
	buf.resize(strlen(buf.c_str()));
	return buf;
}

int hello_show(struct seq_file *m, void *v)
{
	seq_printf(m, "hello %s\n", (const char *)m->private_);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(hello);

TEST(Debugfs, TreeCreateLookupRemove)
{
	struct dentry *dir = debugfs_create_dir("dbg_tree", nullptr);

	ASSERT_FALSE(IS_ERR_OR_NULL(dir));
	EXPECT_TRUE(S_ISDIR(debugfs_entry_mode(dir)));
	EXPECT_EQ(debugfs_entry_mode(dir) & 0777, 0755);

	struct dentry *sub = debugfs_create_dir("sub", dir);
	struct dentry *f = debugfs_create_file("greeting", 0444, sub, (void *)"world", &hello_fops);

	ASSERT_FALSE(IS_ERR_OR_NULL(f));
	EXPECT_TRUE(S_ISREG(debugfs_entry_mode(f)));
	EXPECT_EQ(debugfs_entry_mode(f) & 0777, 0444);
	EXPECT_STREQ(debugfs_entry_name(f), "greeting");
	EXPECT_STREQ((const char *)debugfs_entry_data(f), "world");

	EXPECT_EQ(debugfs_lookup("dbg_tree", nullptr), dir);
	EXPECT_EQ(debugfs_lookup("sub", dir), sub);
	EXPECT_EQ(debugfs_lookup("nope", dir), nullptr);
	EXPECT_EQ(debugfs_lookup_path("dbg_tree/sub/greeting"), f);
	EXPECT_EQ(debugfs_lookup_path("/dbg_tree//sub/greeting"), f);
	EXPECT_EQ(debugfs_lookup_path("dbg_tree/sub/nothing"), nullptr);

	EXPECT_EQ(read_debugfs(f), "hello world\n");
	/* A buffer too small keeps a terminated prefix and reports the whole length. */
	char small[6];
	EXPECT_EQ(debugfs_read_file(f, small, sizeof(small)), 12);
	EXPECT_STREQ(small, "hello");
	EXPECT_EQ(debugfs_read_file(sub, small, sizeof(small)), -EISDIR);

	/* The same name twice fails with -EEXIST and says so. */
	host::clear_log();
	struct dentry *dup = debugfs_create_file("greeting", 0444, sub, nullptr, &hello_fops);
	EXPECT_EQ(PTR_ERR(dup), -EEXIST);
	EXPECT_NE(host::log().find("'greeting' already exists in 'sub'"), std::string::npos);

	/* Error parents pass their error on; every other call ignores them. */
	struct dentry *bad = debugfs_create_dir("x", (struct dentry *)ERR_PTR(-ENOMEM));
	EXPECT_EQ(PTR_ERR(bad), -ENOMEM);
	EXPECT_EQ(PTR_ERR(debugfs_create_file("y", 0444, bad, nullptr, &hello_fops)), -ENOMEM);
	debugfs_remove(bad);
	debugfs_remove(nullptr);
	EXPECT_EQ(PTR_ERR(debugfs_create_dir("a/b", nullptr)), -EINVAL);
	EXPECT_EQ(PTR_ERR(debugfs_create_dir("under-file", f)), -ENOTDIR);

	/* Removal takes everything below (ASan reports what would leak or be used after). */
	debugfs_remove(dir);
	EXPECT_EQ(debugfs_lookup("dbg_tree", nullptr), nullptr);
	EXPECT_EQ(debugfs_lookup_path("dbg_tree/sub/greeting"), nullptr);
}

TEST(Debugfs, RemoveByName)
{
	struct dentry *dir = debugfs_create_dir("dbg_byname", nullptr);

	debugfs_create_dir("inner", dir);
	debugfs_lookup_and_remove("inner", dir);
	EXPECT_EQ(debugfs_lookup("inner", dir), nullptr);
	debugfs_lookup_and_remove("never-there", dir);
	debugfs_remove(dir);
}

TEST(Debugfs, OutOfMemoryIsAnErrorPointer)
{
	host::fail_next_allocations(1);
	struct dentry *d = debugfs_create_dir("dbg_nomem", nullptr);

	EXPECT_EQ(PTR_ERR(d), -ENOMEM);
	EXPECT_EQ(debugfs_lookup("dbg_nomem", nullptr), nullptr);
}

TEST(Debugfs, ValueFiles)
{
	struct dentry *dir = debugfs_create_dir("dbg_values", nullptr);
	u8 v8 = 200;
	u16 v16 = 65535;
	u32 v32 = 7, x32 = 0xabc;
	u64 v64 = 1ull << 40, x64 = 0x1234;
	unsigned long vul = 99;
	bool flag = true;
	char blob_data[] = "raw\0bytes";
	struct debugfs_blob_wrapper blob = { blob_data, 9 };

	debugfs_create_u8("u8", 0644, dir, &v8);
	debugfs_create_u16("u16", 0644, dir, &v16);
	debugfs_create_u32("u32", 0644, dir, &v32);
	debugfs_create_u64("u64", 0444, dir, &v64);
	debugfs_create_ulong("ulong", 0644, dir, &vul);
	debugfs_create_x32("x32", 0644, dir, &x32);
	debugfs_create_x64("x64", 0644, dir, &x64);
	debugfs_create_bool("flag", 0644, dir, &flag);
	debugfs_create_blob("blob", 0444, dir, &blob);

	static const struct {
		const char *name;
		const char *text;
	} shown[] = {
		{ "u8", "200\n" }, { "u16", "65535\n" }, { "u32", "7\n" },
		{ "u64", "1099511627776\n" }, { "ulong", "99\n" }, { "x32", "0x00000abc\n" },
		{ "x64", "0x0000000000001234\n" }, { "flag", "Y\n" },
	};
	for (const auto &s : shown)
		EXPECT_EQ(read_debugfs(debugfs_lookup(s.name, dir)), s.text) << s.name;

	char raw[16];
	EXPECT_EQ(debugfs_read_file(debugfs_lookup("blob", dir), raw, sizeof(raw)), 9);
	EXPECT_EQ(memcmp(raw, "raw\0bytes", 9), 0);

	EXPECT_EQ(debugfs_write_file(debugfs_lookup("u32", dir), "0x10\n", 5), 5);
	EXPECT_EQ(v32, 16u);
	EXPECT_EQ(debugfs_write_file(debugfs_lookup("u8", dir), "12", 2), 2);
	EXPECT_EQ(v8, 12);
	EXPECT_EQ(debugfs_write_file(debugfs_lookup("u32", dir), "junk", 4), -EINVAL);
	EXPECT_EQ(v32, 16u);
	/* Read-only files refuse writes. */
	EXPECT_EQ(debugfs_write_file(debugfs_lookup("u64", dir), "1", 1), -EACCES);
	EXPECT_EQ(v64, 1ull << 40);
	EXPECT_EQ(debugfs_write_file(debugfs_lookup("flag", dir), "n\n", 2), 2);
	EXPECT_FALSE(flag);
	EXPECT_EQ(read_debugfs(debugfs_lookup("flag", dir)), "N\n");
	EXPECT_EQ(debugfs_write_file(debugfs_lookup("flag", dir), "maybe", 5), -EINVAL);
	debugfs_remove(dir);
}

int attr_value;

int attr_get(void *data, u64 *val)
{
	*val = *(int *)data;
	return 0;
}

int attr_set(void *data, u64 val)
{
	if (val > 1000)
		return -ERANGE;
	*(int *)data = (int)val;
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(attr_fops, attr_get, attr_set, "%llu\n");

TEST(Debugfs, SimpleAttribute)
{
	struct dentry *f = debugfs_create_file_unsafe("dbg_attr", 0600, nullptr, &attr_value,
						      &attr_fops);

	attr_value = 5;
	EXPECT_EQ(read_debugfs(f), "5\n");
	EXPECT_EQ(debugfs_write_file(f, "700", 3), 3);
	EXPECT_EQ(attr_value, 700);
	EXPECT_EQ(debugfs_write_file(f, "7000", 4), -ERANGE);
	EXPECT_EQ(attr_value, 700);
	debugfs_remove(f);
}

/* A /proc file with a per-open state area and the entry's data. */
struct walk_state {
	int opened_with;
};

void *walk_start(struct seq_file *m, loff_t *pos)
{
	auto *st = (walk_state *)m->private_;

	EXPECT_EQ(st->opened_with, 0);		/* zeroed */
	return *pos < 3 ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void *walk_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return *pos < 3 ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void walk_stop(struct seq_file *m, void *v)
{
}

int walk_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%s %lu\n", (const char *)pde_data(file_inode(m->file)), (unsigned long)v);
	return 0;
}

const struct seq_operations walk_ops = {
	.start = walk_start,
	.stop = walk_stop,
	.next = walk_next,
	.show = walk_show,
};

int one_show(struct seq_file *m, void *v)
{
	seq_puts(m, "one\n");
	return 0;
}

TEST(Procfs, SeqAndSingleFiles)
{
	char buf[256];
	struct proc_dir_entry *dir = proc_mkdir("test_dir", nullptr);

	ASSERT_NE(dir, nullptr);
	ASSERT_NE(proc_create_seq_private("walk", 0444, dir, &walk_ops, sizeof(walk_state),
					  (void *)"rec"), nullptr);
	ASSERT_NE(proc_create_single("one", 0, dir, one_show), nullptr);
	ASSERT_NE(proc_create_seq_data("plain", 0444, dir, &walk_ops, (void *)"p"), nullptr);

	EXPECT_EQ(proc_read_file("test_dir/walk", buf, sizeof(buf)), 18);
	EXPECT_STREQ(buf, "rec 1\nrec 2\nrec 3\n");
	EXPECT_EQ(proc_read_file("test_dir/one", buf, sizeof(buf)), 4);
	EXPECT_STREQ(buf, "one\n");
	EXPECT_EQ(proc_read_file("test_dir", buf, sizeof(buf)), -EISDIR);
	EXPECT_EQ(proc_read_file("test_dir/none", buf, sizeof(buf)), -ENOENT);

	/* A name already taken is refused with a warning. */
	EXPECT_EQ(proc_create_single("one", 0, dir, one_show), nullptr);

	remove_proc_entry("one", dir);
	EXPECT_EQ(proc_lookup_path("test_dir/one"), nullptr);
	EXPECT_NE(proc_lookup_path("test_dir/walk"), nullptr);
	remove_proc_entry("test_dir", nullptr);
	EXPECT_EQ(proc_lookup_path("test_dir/walk"), nullptr);
}

TEST(Procfs, KcoreList)
{
	static struct kcore_list a, b;
	static char region[64];

	kclist_add(&a, region, sizeof(region), KCORE_TEXT);
	kclist_add(&b, (void *)0xffffffffff600000ul, 4096, KCORE_USER);
	EXPECT_EQ(KCORE_USER, 4);
	EXPECT_EQ(kclist_head.prev, &b.list);
	EXPECT_EQ(b.list.prev, &a.list);
	EXPECT_EQ(a.addr, (unsigned long)region);
	EXPECT_EQ(b.size, 4096u);
	EXPECT_EQ(b.type, KCORE_USER);
	list_del(&a.list);
	list_del(&b.list);
}

TEST(Kernfs, NamesAndPaths)
{
	char buf[32];
	struct kernfs_node *d = kernfs_create_dir(nullptr, "kn_top", 0755, nullptr);
	struct kernfs_node *f = kernfs_create_file(d, "leaf", 0444, nullptr, nullptr);

	ASSERT_FALSE(IS_ERR_OR_NULL(f));
	static const struct {
		struct kernfs_node *kn;
		size_t len;
		int ret;
		const char *text;
	} cases[] = {
		{ f, sizeof(buf), 4, "leaf" },
		{ f, 3, -E2BIG, "le" },
		{ nullptr, sizeof(buf), 6, "(null)" },
		{ kernfs_root_node(), sizeof(buf), 1, "/" },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(kernfs_name(c.kn, buf, c.len), c.ret) << c.text;
		EXPECT_STREQ(buf, c.text);
	}
	EXPECT_EQ(kernfs_name(f, buf, 0), -E2BIG);
	EXPECT_EQ(kernfs_path(f, buf, sizeof(buf)), 12);
	EXPECT_STREQ(buf, "/kn_top/leaf");
	EXPECT_EQ(kernfs_path(f, buf, 12), -E2BIG);
	EXPECT_EQ(PTR_ERR(kernfs_create_file(d, "leaf", 0444, nullptr, nullptr)), -EEXIST);
	kernfs_remove(d);
	EXPECT_EQ(kernfs_find_and_get(nullptr, "kn_top"), nullptr);
}

int knob = 3;

ssize_t knob_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", knob);
}

ssize_t knob_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
		   size_t count)
{
	knob = atoi(buf);
	return (ssize_t)count;
}

ssize_t hidden_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "hidden\n");
}

ssize_t name_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int len = sysfs_emit(buf, "%s", kobject_name(kobj));

	return len + sysfs_emit_at(buf, len, "\n");
}

struct kobj_attribute knob_attr = __ATTR_RW(knob);
struct kobj_attribute hidden_attr = __ATTR_RO(hidden);
struct kobj_attribute name_attr = __ATTR_RO(name);

struct attribute *test_attrs[] = { &knob_attr.attr, &hidden_attr.attr, &name_attr.attr, nullptr };

umode_t test_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	return attr == &hidden_attr.attr ? 0 : attr->mode;
}

ssize_t bin_read(struct file *file, struct kobject *kobj, const struct bin_attribute *attr,
		 char *buf, loff_t off, size_t count)
{
	memcpy(buf, "\x01\x02\x03", 3);
	return 3;
}

const struct bin_attribute raw_attr = {
	.attr = { .name = "raw", .mode = 0400 },
	.size = 3,
	.read = bin_read,
};
const struct bin_attribute *const test_bin_attrs[] = { &raw_attr, nullptr };

const struct attribute_group test_group = {
	.name = "tuning",
	.is_visible = test_visible,
	.attrs = test_attrs,
	.bin_attrs = test_bin_attrs,
};

TEST(Sysfs, GroupsUnderKernelObject)
{
	char buf[64];
	struct kobject *kobj = kobject_create_and_add("sysfs_test", kernel_kobj);

	ASSERT_NE(kobj, nullptr);
	ASSERT_EQ(sysfs_create_group(kobj, &test_group), 0);
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/tuning/knob", buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "3\n");
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/tuning/name", buf, sizeof(buf)), 11);
	EXPECT_STREQ(buf, "sysfs_test\n");
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/tuning/hidden", buf, sizeof(buf)),
		  -ENOENT);
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/tuning/raw", buf, sizeof(buf)), 3);
	EXPECT_EQ(memcmp(buf, "\x01\x02\x03", 3), 0);
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/tuning", buf, sizeof(buf)), -EISDIR);

	EXPECT_EQ(sysfs_write_file("kernel/sysfs_test/tuning/knob", "42\n", 3), 3);
	EXPECT_EQ(knob, 42);
	EXPECT_EQ(sysfs_write_file("kernel/sysfs_test/tuning/name", "x", 1), -EIO);

	/* The same group again: -EEXIST, and the first stays whole. */
	EXPECT_EQ(sysfs_create_group(kobj, &test_group), -EEXIST);
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/tuning/knob", buf, sizeof(buf)), 3);

	sysfs_remove_group(kobj, &test_group);
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/tuning/knob", buf, sizeof(buf)), -ENOENT);

	/* A group without a name puts its files in the object's own directory. */
	struct attribute_group flat = { .attrs = test_attrs };
	const struct attribute_group *groups[] = { &flat, nullptr };
	ASSERT_EQ(sysfs_create_groups(kobj, groups), 0);
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/hidden", buf, sizeof(buf)), 7);
	sysfs_remove_groups(kobj, groups);
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test/hidden", buf, sizeof(buf)), -ENOENT);

	kobject_put(kobj);
	EXPECT_EQ(sysfs_read_file("kernel/sysfs_test", buf, sizeof(buf)), -ENOENT);
}

TEST(Sysfs, EmitRefusesUnalignedBuffers)
{
	char *page = (char *)aligned_alloc(4096, 4096);

	EXPECT_EQ(sysfs_emit(page, "%s-%d", "abc", 5), 5);
	EXPECT_STREQ(page, "abc-5");
	EXPECT_EQ(sysfs_emit_at(page, 5, "+%d", 6), 2);
	EXPECT_STREQ(page, "abc-5+6");
	/* Never past the page. */
	std::string big(5000, 'z');
	EXPECT_EQ(sysfs_emit(page, "%s", big.c_str()), 4095);
	EXPECT_EQ(page[4095], '\0');

	host::clear_log();
	EXPECT_EQ(sysfs_emit(page + 1, "x"), 0);
	EXPECT_EQ(sysfs_emit_at(page, 4096, "x"), 0);
	EXPECT_EQ(sysfs_emit_at(page, -1, "x"), 0);
	EXPECT_NE(host::log().find("invalid sysfs_emit"), std::string::npos);
	free(page);
}

TEST(Sysfs, CreateGroupErrors)
{
	struct kobject loose = {};

	EXPECT_EQ(sysfs_create_group(&loose, &test_group), -EINVAL);
	struct attribute_group empty = { .name = "e" };
	struct kobject *kobj = kobject_create_and_add("sysfs_err", nullptr);
	ASSERT_NE(kobj, nullptr);
	EXPECT_EQ(sysfs_create_group(kobj, &empty), -EINVAL);
	EXPECT_EQ(kobject_create_and_add("sysfs_err", nullptr), nullptr);
	kobject_put(kobj);
}

} /* namespace */
