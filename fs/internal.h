/*
 * Helpers the file-system code shares internally: kernel-buffer forms of the simple file reads
 * and writes, used when the kernel reads one of its own pseudo files.
 */
#pragma once

#include <norvu/seq_file.h>

ssize_t simple_attr_read_kernel(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_kernel(struct file *file, const char *buf, size_t len);
ssize_t debugfs_read_file_bool_kernel(struct file *file, char *buf, size_t count, loff_t *ppos);
ssize_t debugfs_write_file_bool_kernel(struct file *file, const char *buf, size_t count);
ssize_t debugfs_read_file_blob_kernel(struct file *file, char *buf, size_t count, loff_t *ppos);
extern const struct file_operations debugfs_fops_blob;

/*
 * Reads everything an open @file shows through @read into @buf (at most @size - 1 bytes, then a
 * NUL); reads of sequence and attribute files go through their kernel-buffer forms.  Returns the
 * whole length or a negative errno.
 */
ssize_t pseudo_read_all(struct file *file,
			ssize_t (*read)(struct file *, char __user *, size_t, loff_t *),
			char *buf, size_t size);
/* One write of @len bytes at position 0 through @write (or its kernel-buffer form). */
ssize_t pseudo_write_once(struct file *file,
			  ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *),
			  const char *buf, size_t len);
