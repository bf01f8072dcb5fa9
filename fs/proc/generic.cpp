/*
 * /proc entries: an in-memory tree of directories and files.  A file is served by its proc_ops,
 * or by sequence operations (proc_create_seq_private()) or one show function
 * (proc_create_single_data()) through the sequence-file reader.
 */
#include <norvu/proc_fs.h>
#include <norvu/bug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/mutex.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/string.h>

#include "../internal.h"

struct proc_dir_entry {
	struct inode inode;		/* i_private is the entry's data */
	char *name;
	umode_t mode;
	struct proc_dir_entry *parent;
	struct list_head sibling;
	struct list_head subdir;
	const struct proc_ops *proc_ops;
	const struct seq_operations *seq_ops;
	int (*single_show)(struct seq_file *, void *);
	unsigned int state_size;
};

static DEFINE_MUTEX(proc_subdir_lock);

/* Its links to itself go through a pointer: some compilers warn on "x.member" here. */
static struct proc_dir_entry proc_root = {
	.inode = { .i_mode = S_IFDIR | 0555, .i_size = 0, .i_private = nullptr },
	.name = (char *)"/proc",
	.mode = S_IFDIR | 0555,
	.parent = &proc_root,
	.sibling = LIST_HEAD_INIT((&proc_root)->sibling),
	.subdir = LIST_HEAD_INIT((&proc_root)->subdir),
	.proc_ops = nullptr,
	.seq_ops = nullptr,
	.single_show = nullptr,
	.state_size = 0,
};

/* The root is static: nothing is left to set up. */
int proc_root_init(void)
{
	return 0;
}

void *pde_data(const struct inode *inode)
{
	return inode->i_private;
}

static struct proc_dir_entry *find_child(struct proc_dir_entry *dir, const char *name,
					 size_t len)
{
	struct proc_dir_entry *de;

	list_for_each_entry(de, &dir->subdir, sibling)
		if (strlen(de->name) == len && !memcmp(de->name, name, len))
			return de;
	return nullptr;
}

static struct proc_dir_entry *proc_new(const char *name, umode_t mode,
				       struct proc_dir_entry *parent, void *data)
{
	struct proc_dir_entry *de;

	if (!parent)
		parent = &proc_root;
	if (!name || !name[0] || strchr(name, '/') || !S_ISDIR(parent->mode)) {
		WARN(1, "name '%s'\n", name ? name : "(null)");
		return nullptr;
	}
	de = (struct proc_dir_entry *)kzalloc(sizeof(*de), GFP_KERNEL);
	if (!de)
		return nullptr;
	de->name = kstrdup(name, GFP_KERNEL);
	if (!de->name) {
		kfree(de);
		return nullptr;
	}
	de->mode = mode;
	de->inode.i_mode = mode;
	de->inode.i_private = data;
	INIT_LIST_HEAD(&de->subdir);
	de->parent = parent;
	return de;
}

static struct proc_dir_entry *proc_register(struct proc_dir_entry *dir,
					    struct proc_dir_entry *de)
{
	mutex_lock(&proc_subdir_lock);
	if (find_child(dir, de->name, strlen(de->name))) {
		mutex_unlock(&proc_subdir_lock);
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, de->name);
		kfree(de->name);
		kfree(de);
		return nullptr;
	}
	list_add_tail(&de->sibling, &dir->subdir);
	mutex_unlock(&proc_subdir_lock);
	return de;
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
				       struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de = proc_new(name, (umode_t)(S_IFDIR | mode), parent, nullptr);

	return de ? proc_register(de->parent, de) : nullptr;
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_mode(name, S_IRUGO | S_IXUGO, parent);
}

static umode_t file_mode(umode_t mode)
{
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & 07777) == 0)
		mode |= S_IRUGO;
	return mode;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct proc_ops *proc_ops, void *data)
{
	struct proc_dir_entry *de = proc_new(name, file_mode(mode), parent, data);

	if (!de)
		return nullptr;
	de->proc_ops = proc_ops;
	return proc_register(de->parent, de);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *proc_ops)
{
	return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       const struct seq_operations *ops,
					       unsigned int state_size, void *data)
{
	struct proc_dir_entry *de = proc_new(name, file_mode(mode), parent, data);

	if (!de)
		return nullptr;
	de->seq_ops = ops;
	de->state_size = state_size;
	return proc_register(de->parent, de);
}

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data)
{
	struct proc_dir_entry *de = proc_new(name, file_mode(mode), parent, data);

	if (!de)
		return nullptr;
	de->single_show = show;
	return proc_register(de->parent, de);
}

static void free_tree(struct proc_dir_entry *de)
{
	struct proc_dir_entry *c, *tmp;

	list_for_each_entry_safe(c, tmp, &de->subdir, sibling) {
		list_del(&c->sibling);
		free_tree(c);
	}
	kfree(de->name);
	kfree(de);
}

void proc_remove(struct proc_dir_entry *de)
{
	if (!de || de == &proc_root)
		return;
	mutex_lock(&proc_subdir_lock);
	list_del(&de->sibling);
	free_tree(de);
	mutex_unlock(&proc_subdir_lock);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de;

	if (!parent)
		parent = &proc_root;
	mutex_lock(&proc_subdir_lock);
	de = find_child(parent, name, strlen(name));
	if (de)
		list_del(&de->sibling);
	mutex_unlock(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}
	free_tree(de);
}

struct proc_dir_entry *proc_lookup_path(const char *path)
{
	struct proc_dir_entry *de = &proc_root;

	mutex_lock(&proc_subdir_lock);
	while (de && *path) {
		const char *end = strchrnul(path, '/');

		if (end != path)
			de = find_child(de, path, (size_t)(end - path));
		path = *end ? end + 1 : end;
	}
	mutex_unlock(&proc_subdir_lock);
	return de == &proc_root ? nullptr : de;
}

ssize_t proc_read_file(const char *path, char *buf, size_t size)
{
	struct proc_dir_entry *de = proc_lookup_path(path);
	struct file file = {};
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	int (*release)(struct inode *, struct file *);
	ssize_t ret;

	if (!de)
		return -ENOENT;
	if (S_ISDIR(de->mode))
		return -EISDIR;

	file.f_inode = &de->inode;
	if (de->seq_ops) {
		ret = de->state_size ? seq_open_private(&file, de->seq_ops, (int)de->state_size)
				     : seq_open(&file, de->seq_ops);
		read = seq_read;
		release = de->state_size ? seq_release_private : seq_release;
	} else if (de->single_show) {
		ret = single_open(&file, de->single_show, de->inode.i_private);
		read = seq_read;
		release = single_release;
	} else if (de->proc_ops) {
		ret = de->proc_ops->proc_open ? de->proc_ops->proc_open(&de->inode, &file) : 0;
		read = de->proc_ops->proc_read;
		release = de->proc_ops->proc_release;
	} else {
		return -EIO;
	}
	if (ret)
		return ret;
	ret = pseudo_read_all(&file, read, buf, size);
	if (release)
		release(&de->inode, &file);
	return ret;
}
