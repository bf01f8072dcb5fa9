/*
 * Helpers shared by the simple file systems: reads and writes over a kernel buffer, and
 * attribute files showing one number through a get/set pair.
 */
#include <norvu/debugfs.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/kstrtox.h>
#include <norvu/mutex.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>

#include "internal.h"

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	loff_t pos = *ppos;
	size_t ret;

	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	ret = copy_to_user(to, (const char *)from + pos, count);
	if (ret == count)
		return -EFAULT;
	count -= ret;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
			       const void __user *from, size_t count)
{
	loff_t pos = *ppos;
	size_t res;

	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	res = copy_from_user((char *)to + pos, from, count);
	if (res == count)
		return -EFAULT;
	count -= res;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	loff_t pos = *ppos;

	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	memcpy(to, (const char *)from + pos, count);
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

/* The state of an open attribute file. */
struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24];	/* the text of the value read */
	char set_buf[24];
	void *data;
	const char *fmt;	/* format of get_buf */
	struct mutex mutex;	/* serialises reads and writes */
};

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt)
{
	struct simple_attr *attr;

	attr = (struct simple_attr *)kzalloc(sizeof(*attr), GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	return 0;
}

int simple_attr_release(struct inode *inode, struct file *file)
{
	(void)inode;
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

/* Formats the value into get_buf at the start of a read; the text's length or an errno. */
static ssize_t simple_attr_fill(struct simple_attr *attr, loff_t pos)
{
	u64 val;
	int ret;

	if (pos && attr->get_buf[0])
		return (ssize_t)strlen(attr->get_buf);
	ret = attr->get(attr->data, &val);
	if (ret)
		return ret;
	return scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
			 (unsigned long long)val);
}

/* A read of the attribute's value text through @copy (to user or kernel memory). */
template <typename Buf, typename Copy>
static ssize_t simple_attr_read_with(struct file *file, Buf buf, size_t len, loff_t *ppos,
				     Copy copy)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	ssize_t size;

	if (!attr->get)
		return -EACCES;

	mutex_lock(&attr->mutex);
	size = simple_attr_fill(attr, *ppos);
	if (size >= 0)
		size = copy(buf, len, ppos, attr->get_buf, (size_t)size);
	mutex_unlock(&attr->mutex);
	return size;
}

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	return simple_attr_read_with(file, buf, len, ppos, simple_read_from_buffer);
}

/* The kernel-buffer form, for reads made by the kernel itself. */
ssize_t simple_attr_read_kernel(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	return simple_attr_read_with(file, buf, len, ppos, memory_read_from_buffer);
}

static ssize_t simple_attr_store(struct simple_attr *attr, size_t len)
{
	unsigned long long val;
	int ret;

	ret = kstrtoull(attr->set_buf, 0, &val);
	if (ret)
		return ret;
	ret = attr->set(attr->data, val);
	if (ret)
		return ret;
	return (ssize_t)len;
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	size_t size;
	ssize_t ret;

	(void)ppos;
	if (!attr->set)
		return -EACCES;

	mutex_lock(&attr->mutex);
	size = min(sizeof(attr->set_buf) - 1, len);
	if (copy_from_user(attr->set_buf, buf, size)) {
		ret = -EFAULT;
	} else {
		attr->set_buf[size] = '\0';
		ret = simple_attr_store(attr, len);
	}
	mutex_unlock(&attr->mutex);
	return ret;
}

ssize_t simple_attr_write_kernel(struct file *file, const char *buf, size_t len)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	size_t size;
	ssize_t ret;

	if (!attr->set)
		return -EACCES;

	mutex_lock(&attr->mutex);
	size = min(sizeof(attr->set_buf) - 1, len);
	memcpy(attr->set_buf, buf, size);
	attr->set_buf[size] = '\0';
	ret = simple_attr_store(attr, len);
	mutex_unlock(&attr->mutex);
	return ret;
}

ssize_t pseudo_read_all(struct file *file,
			ssize_t (*read)(struct file *, char __user *, size_t, loff_t *),
			char *buf, size_t size)
{
	char scratch[128];
	size_t len = 0;
	loff_t pos = 0;

	if (!read)
		return -EINVAL;
	for (;;) {
		char *dst = len + 1 < size ? buf + len : scratch;
		size_t room = len + 1 < size ? size - 1 - len : sizeof(scratch);
		ssize_t n;

		if (read == seq_read)
			n = seq_read_kernel(file, dst, room, &pos);
		else if (read == simple_attr_read)
			n = simple_attr_read_kernel(file, dst, room, &pos);
		else if (read == debugfs_read_file_bool)
			n = debugfs_read_file_bool_kernel(file, dst, room, &pos);
		else if (read == debugfs_fops_blob.read)
			n = debugfs_read_file_blob_kernel(file, dst, room, &pos);
		else
			n = read(file, (char __user *)dst, room, &pos);
		if (n < 0)
			return n;
		if (n == 0)
			break;
		len += (size_t)n;
		if (len >= (64UL << 20))	/* a file that never ends */
			return -EFBIG;
	}
	if (size)
		buf[min(len, size - 1)] = '\0';
	return (ssize_t)len;
}

ssize_t pseudo_write_once(struct file *file,
			  ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *),
			  const char *buf, size_t len)
{
	loff_t pos = 0;

	if (!write)
		return -EINVAL;
	if (write == simple_attr_write)
		return simple_attr_write_kernel(file, buf, len);
	if (write == debugfs_write_file_bool)
		return debugfs_write_file_bool_kernel(file, buf, len);
	return write(file, (const char __user *)buf, len, &pos);
}
