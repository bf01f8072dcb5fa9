/*
 * procfs: the /proc tree of status files.  Files are served by proc_ops, most often through
 * sequence files (proc_create_seq(), proc_create_single()).
 *
 * Until the file system is mounted, proc_read_file() reads a file by its path for code and
 * tests.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/seq_file.h>

struct proc_dir_entry;

struct proc_ops {
	unsigned int proc_flags = {};
	int (*proc_open)(struct inode *inode, struct file *file) = {};
	ssize_t (*proc_read)(struct file *file, char __user *buf, size_t count, loff_t *ppos) = {};
	ssize_t (*proc_write)(struct file *file, const char __user *buf, size_t count,
			      loff_t *ppos) = {};
	loff_t (*proc_lseek)(struct file *file, loff_t offset, int whence) = {};
	int (*proc_release)(struct inode *inode, struct file *file) = {};
};

#define PROC_ENTRY_PERMANENT	1U

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
				       struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *proc_ops);
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct proc_ops *proc_ops, void *data);
/*
 * A file served by the sequence operations @ops; each open gets a zeroed private area of
 * @state_size bytes (seq_open_private()).  @data is the entry's data (PDE_DATA()).
 */
struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       const struct seq_operations *ops,
					       unsigned int state_size, void *data);
static inline struct proc_dir_entry *proc_create_seq_data(const char *name, umode_t mode,
							  struct proc_dir_entry *parent,
							  const struct seq_operations *ops,
							  void *data)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, data);
}
static inline struct proc_dir_entry *proc_create_seq(const char *name, umode_t mode,
						     struct proc_dir_entry *parent,
						     const struct seq_operations *ops)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
/* A file of one record produced by @show. */
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
static inline struct proc_dir_entry *proc_create_single(const char *name, umode_t mode,
							struct proc_dir_entry *parent,
							int (*show)(struct seq_file *, void *))
{
	return proc_create_single_data(name, mode, parent, show, nullptr);
}

/* Removes the entry @name under @parent (NULL: /proc) with everything below it. */
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);
/* The data given when the file of @inode was created. */
void *pde_data(const struct inode *inode);
#define PDE_DATA(inode) pde_data(inode)

/* The entry at the slash-separated @path below /proc, or NULL. */
struct proc_dir_entry *proc_lookup_path(const char *path);
/*
 * Reads the whole of the /proc file at @path into @buf (at most @size - 1 bytes, then a NUL).
 * Returns the length of the text (which may exceed what was stored) or a negative errno.
 */
ssize_t proc_read_file(const char *path, char *buf, size_t size);

/* /proc/meminfo. */
int meminfo_proc_show(struct seq_file *m, void *v);

/* /proc/kcore regions. */
enum kcore_type {
	KCORE_TEXT,
	KCORE_VMALLOC,
	KCORE_RAM,
	KCORE_VMEMMAP,
	KCORE_USER,
	KCORE_OTHER,
	KCORE_REMAP,
};

struct kcore_list {
	struct list_head list;
	unsigned long addr;
	size_t size;
	int type;
};

/* Adds the region [@addr, @addr + @size) of @type to /proc/kcore. */
void kclist_add(struct kcore_list *new_, void *addr, size_t size, int type);
/* The regions added so far, in order (for the kcore writer and tests). */
extern struct list_head kclist_head;

int proc_root_init(void);
