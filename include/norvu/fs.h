/*
 * Open files.  Only what the library reads of a file so far: the path it was opened by.
 */
#pragma once

#include <norvu/path.h>

typedef long loff_t;					/* file positions (also in sysctl.h) */
struct file_operations;					/* in seq_file.h for now */
struct inode;

struct file {
	struct path f_path;	/* the mount and dentry the file was opened by */
	const struct file_operations *f_op;	/* how the file is read and written */
	struct inode *f_inode;
	loff_t f_pos;
	unsigned int f_mode;
	void *private_data;	/* the open file's state (a seq_file ...) */
};

static inline struct dentry *file_dentry(const struct file *file)
{
	return file->f_path.dentry;
}

/* d_path() of the path @file was opened by. */
char *file_path(struct file *file, char *buf, int buflen);
