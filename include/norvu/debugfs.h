/*
 * debugfs: a tree of named debugging files and directories.  Each file carries a mode, the
 * private data given at creation (its inode's i_private) and the file operations that serve it.
 *
 * Creation returns the new entry or an error pointer; every other debugfs call accepts an error
 * pointer or NULL in place of an entry and does nothing with it, so callers need not check.
 * A NULL parent means the root.
 *
 * Until the file system is mounted, debugfs_lookup() and debugfs_read_file() let code and tests
 * reach the files: the latter opens a file, reads what it shows into a buffer and releases it.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/seq_file.h>

/* Entries are handed out as dentries (their name and parent are those of the entry). */
struct dentry;

struct debugfs_blob_wrapper {
	void *data;
	unsigned long size;
};

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops);
/* debugfs_create_file() with an initial file size (shown by stat). */
struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent,
					void *data, const struct file_operations *fops,
					loff_t file_size);
/*
 * The full form: @real_fops serve the file.  "unsafe" files are not protected against removal
 * while open; their operations must cope with it themselves.
 */
struct dentry *debugfs_create_file_full(const char *name, umode_t mode, struct dentry *parent,
					void *data, const void *aux,
					const struct file_operations *fops);
struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent,
					  void *data, const struct file_operations *fops);
/* A symbolic link to @target (a path text). */
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent,
				      const char *target);

/* Removes @dentry and everything below it; NULL and error pointers are ignored. */
void debugfs_remove(struct dentry *dentry);
#define debugfs_remove_recursive debugfs_remove
/* Removes the entry @name under @parent, with everything below it. */
void debugfs_lookup_and_remove(const char *name, struct dentry *parent);

/* The entry named @name under @parent (NULL: the root); NULL when there is none. */
struct dentry *debugfs_lookup(const char *name, struct dentry *parent);
/* Looks up a slash-separated @path from the root. */
struct dentry *debugfs_lookup_path(const char *path);
bool debugfs_initialized(void);
/* The name, mode and private data of an entry (for checks; NULL/0 for NULL or errors). */
const char *debugfs_entry_name(const struct dentry *dentry);
umode_t debugfs_entry_mode(const struct dentry *dentry);
void *debugfs_entry_data(const struct dentry *dentry);

/*
 * Reads the whole of what the file @dentry shows into @buf (at most @size - 1 bytes, then a
 * NUL): opens it through its operations, reads until the end and releases it.  Returns the
 * length of the text (which may exceed what was stored), or a negative errno.
 */
ssize_t debugfs_read_file(struct dentry *dentry, char *buf, size_t size);
/* Writes @len bytes of @data to the file at position 0 through its operations. */
ssize_t debugfs_write_file(struct dentry *dentry, const char *data, size_t len);

/* Files showing a number or a flag. */
void debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
void debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
void debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
void debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
void debugfs_create_ulong(const char *name, umode_t mode, struct dentry *parent,
			  unsigned long *value);
void debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
void debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value);
struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob);

/* The read and write operations of bool files: "Y\n" or "N\n"; writes take any boolean text. */
ssize_t debugfs_read_file_bool(struct file *file, char __user *user_buf, size_t count,
			       loff_t *ppos);
ssize_t debugfs_write_file_bool(struct file *file, const char __user *user_buf, size_t count,
				loff_t *ppos);

/* Attribute files over a get/set pair, as simple_attr_open() serves them. */
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

#define DEFINE_SIMPLE_ATTRIBUTE(__fops, __get, __set, __fmt)			\
static int __fops##_open(struct inode *inode, struct file *file)			\
{										\
	return simple_attr_open(inode, file, __get, __set, __fmt);		\
}										\
static const struct file_operations __fops = {					\
	.read	 = simple_attr_read,						\
	.write	 = simple_attr_write,						\
	.open	 = __fops##_open,						\
	.release = simple_attr_release,						\
}
#define DEFINE_DEBUGFS_ATTRIBUTE(__fops, __get, __set, __fmt)			\
	DEFINE_SIMPLE_ATTRIBUTE(__fops, __get, __set, __fmt)

/* Copies between a kernel buffer and the user at file position *@ppos, advancing it. */
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
			       const void __user *from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *pos, const void *from,
				size_t available);
int simple_open(struct inode *inode, struct file *file);
