/*
 * debugfs files over plain values: numbers, flags and binary blobs, read and written as text
 * through the entry's private data (a pointer to the value).
 */
#include <norvu/debugfs.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/kstrtox.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>

#include "../internal.h"

/* Number files: get and set through the value's pointer, one pair per width. */
#define DEBUGFS_NUMBER(type, fmt)						\
static int debugfs_##type##_get(void *data, u64 *val)				\
{										\
	*val = *(type *)data;							\
	return 0;								\
}										\
static int debugfs_##type##_set(void *data, u64 val)				\
{										\
	*(type *)data = (type)val;						\
	return 0;								\
}										\
DEFINE_DEBUGFS_ATTRIBUTE(fops_##type, debugfs_##type##_get, debugfs_##type##_set, fmt);	\
DEFINE_DEBUGFS_ATTRIBUTE(fops_##type##_ro, debugfs_##type##_get, nullptr, fmt);	\
DEFINE_DEBUGFS_ATTRIBUTE(fops_##type##_wo, nullptr, debugfs_##type##_set, fmt)

typedef unsigned long ulong;

DEBUGFS_NUMBER(u8, "%llu\n");
DEBUGFS_NUMBER(u16, "%llu\n");
DEBUGFS_NUMBER(u32, "%llu\n");
DEBUGFS_NUMBER(u64, "%llu\n");
DEBUGFS_NUMBER(ulong, "%llu\n");

static int debugfs_x32_get(void *data, u64 *val)
{
	*val = *(u32 *)data;
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(fops_x32, debugfs_x32_get, debugfs_u32_set, "0x%08llx\n");
DEFINE_DEBUGFS_ATTRIBUTE(fops_x32_ro, debugfs_x32_get, nullptr, "0x%08llx\n");
DEFINE_DEBUGFS_ATTRIBUTE(fops_x32_wo, nullptr, debugfs_u32_set, "0x%08llx\n");
DEFINE_DEBUGFS_ATTRIBUTE(fops_x64, debugfs_u64_get, debugfs_u64_set, "0x%016llx\n");
DEFINE_DEBUGFS_ATTRIBUTE(fops_x64_ro, debugfs_u64_get, nullptr, "0x%016llx\n");
DEFINE_DEBUGFS_ATTRIBUTE(fops_x64_wo, nullptr, debugfs_u64_set, "0x%016llx\n");

/* The read-write, read-only or write-only operations as @mode allows. */
static const struct file_operations *pick_fops(umode_t mode, const struct file_operations *rw,
					       const struct file_operations *ro,
					       const struct file_operations *wo)
{
	if (!(mode & S_IWUGO))
		return ro;
	if (!(mode & S_IRUGO))
		return wo;
	return rw;
}

#define DEBUGFS_CREATE(type, fops)						\
void debugfs_create_##type(const char *name, umode_t mode, struct dentry *parent,	\
			   type *value)						\
{										\
	debugfs_create_file_unsafe(name, mode, parent, value,			\
				   pick_fops(mode, &fops, &fops##_ro, &fops##_wo));	\
}

DEBUGFS_CREATE(u8, fops_u8)
DEBUGFS_CREATE(u16, fops_u16)
DEBUGFS_CREATE(u32, fops_u32)
DEBUGFS_CREATE(u64, fops_u64)

void debugfs_create_ulong(const char *name, umode_t mode, struct dentry *parent,
			  unsigned long *value)
{
	debugfs_create_file_unsafe(name, mode, parent, value,
				   pick_fops(mode, &fops_ulong, &fops_ulong_ro, &fops_ulong_wo));
}

void debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
	debugfs_create_file_unsafe(name, mode, parent, value,
				   pick_fops(mode, &fops_x32, &fops_x32_ro, &fops_x32_wo));
}

void debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
	debugfs_create_file_unsafe(name, mode, parent, value,
				   pick_fops(mode, &fops_x64, &fops_x64_ro, &fops_x64_wo));
}

/* Flag files: "Y\n" or "N\n". */
static size_t bool_text(struct file *file, char buf[3])
{
	bool val = *(bool *)file->private_data;

	buf[0] = val ? 'Y' : 'N';
	buf[1] = '\n';
	buf[2] = 0;
	return 2;
}

ssize_t debugfs_read_file_bool(struct file *file, char __user *user_buf, size_t count,
			       loff_t *ppos)
{
	char buf[3];
	size_t len = bool_text(file, buf);

	return simple_read_from_buffer(user_buf, count, ppos, buf, len);
}

ssize_t debugfs_read_file_bool_kernel(struct file *file, char *out, size_t count, loff_t *ppos)
{
	char buf[3];
	size_t len = bool_text(file, buf);

	return memory_read_from_buffer(out, count, ppos, buf, len);
}

ssize_t debugfs_write_file_bool_kernel(struct file *file, const char *buf, size_t count)
{
	bool bv;
	char text[32];
	size_t len = min(count, sizeof(text) - 1);
	int r;

	memcpy(text, buf, len);
	text[len] = 0;
	r = kstrtobool(text, &bv);
	if (r)
		return r;
	*(bool *)file->private_data = bv;
	return (ssize_t)count;
}

ssize_t debugfs_write_file_bool(struct file *file, const char __user *user_buf, size_t count,
				loff_t *ppos)
{
	bool bv;
	int r;

	(void)ppos;
	r = kstrtobool_from_user(user_buf, count, &bv);
	if (r)
		return r;
	*(bool *)file->private_data = bv;
	return (ssize_t)count;
}

static const struct file_operations fops_bool = {
	.read = debugfs_read_file_bool,
	.write = debugfs_write_file_bool,
	.open = simple_open,
};

static const struct file_operations fops_bool_ro = {
	.read = debugfs_read_file_bool,
	.open = simple_open,
};

static const struct file_operations fops_bool_wo = {
	.write = debugfs_write_file_bool,
	.open = simple_open,
};

void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value)
{
	debugfs_create_file_unsafe(name, mode, parent, value,
				   pick_fops(mode, &fops_bool, &fops_bool_ro, &fops_bool_wo));
}

/* Blob files: the bytes of a buffer. */
static ssize_t read_file_blob(struct file *file, char __user *user_buf, size_t count,
			      loff_t *ppos)
{
	struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file->private_data;

	return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

ssize_t debugfs_read_file_blob_kernel(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file->private_data;

	return memory_read_from_buffer(buf, count, ppos, blob->data, blob->size);
}

const struct file_operations debugfs_fops_blob = {
	.read = read_file_blob,
	.open = simple_open,
};

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob)
{
	return debugfs_create_file_unsafe(name, mode & 0444, parent, blob, &debugfs_fops_blob);
}
