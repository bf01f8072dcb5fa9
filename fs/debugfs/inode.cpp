/*
 * debugfs: the tree of debugging files.  Entries live in memory under one lock; a file entry
 * keeps its mode, its private data (the inode's i_private) and the operations that serve it.
 */
#include <norvu/debugfs.h>
#include <norvu/dcache.h>
#include <norvu/bug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/mutex.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/string.h>

#include "../internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "debugfs: " fmt

/* An entry; handed out as its struct dentry, whose name and parent %pd prints. */
struct debugfs_node {
	struct dentry dentry;
	char *name;
	struct debugfs_node *parent;
	struct list_head child;		/* in parent->subdirs */
	struct list_head subdirs;
	struct inode inode;
	const struct file_operations *fops;
	char *link;			/* target of a symbolic link */
};

static DEFINE_MUTEX(debugfs_lock);

/* Its links to itself go through a pointer: some compilers warn on "x.member" here. */
static struct debugfs_node debugfs_root = {
	.dentry = { .d_parent = &(&debugfs_root)->dentry, .d_name = QSTR_INIT("", 0) },
	.name = (char *)"",
	.parent = nullptr,
	.child = LIST_HEAD_INIT((&debugfs_root)->child),
	.subdirs = LIST_HEAD_INIT((&debugfs_root)->subdirs),
	.inode = { .i_mode = S_IFDIR | 0700, .i_size = 0, .i_private = nullptr },
	.fops = nullptr,
	.link = nullptr,
};

static struct debugfs_node *to_node(const struct dentry *dentry)
{
	return container_of(const_cast<struct dentry *>(dentry), struct debugfs_node, dentry);
}

static struct dentry *to_dentry(struct debugfs_node *node)
{
	return &node->dentry;
}

static struct debugfs_node *find_child(struct debugfs_node *dir, const char *name, size_t len)
{
	struct debugfs_node *n;

	list_for_each_entry(n, &dir->subdirs, child)
		if (strlen(n->name) == len && !memcmp(n->name, name, len))
			return n;
	return nullptr;
}

/* Makes an entry under @parent; an error pointer for a bad parent or a name already taken. */
static struct dentry *debugfs_create_node(const char *name, umode_t mode, struct dentry *parent,
					  void *data, const struct file_operations *fops,
					  const char *link)
{
	struct debugfs_node *dir, *node;

	if (IS_ERR(parent))
		return parent;
	if (!name || !name[0] || strchr(name, '/'))
		return ERR_PTR(-EINVAL);

	dir = parent ? to_node(parent) : &debugfs_root;
	if (!S_ISDIR(dir->inode.i_mode))
		return ERR_PTR(-ENOTDIR);

	node = (struct debugfs_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return ERR_PTR(-ENOMEM);
	node->name = kstrdup(name, GFP_KERNEL);
	if (link)
		node->link = kstrdup(link, GFP_KERNEL);
	if (!node->name || (link && !node->link)) {
		kfree(node->link);
		kfree(node->name);
		kfree(node);
		return ERR_PTR(-ENOMEM);
	}
	INIT_LIST_HEAD(&node->subdirs);
	node->inode.i_mode = mode;
	node->inode.i_private = data;
	node->fops = fops;

	mutex_lock(&debugfs_lock);
	if (find_child(dir, name, strlen(name))) {
		mutex_unlock(&debugfs_lock);
		if (dir == &debugfs_root)
			pr_err("'%s' already exists in the root\n", name);
		else
			pr_err("'%s' already exists in '%s'\n", name, dir->name);
		kfree(node->link);
		kfree(node->name);
		kfree(node);
		return ERR_PTR(-EEXIST);
	}
	node->parent = dir;
	node->dentry.d_parent = &dir->dentry;
	node->dentry.d_name = QSTR_INIT(node->name, (u32)strlen(node->name));
	list_add_tail(&node->child, &dir->subdirs);
	mutex_unlock(&debugfs_lock);
	return to_dentry(node);
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return debugfs_create_node(name, S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO, parent, nullptr,
				   nullptr, nullptr);
}

static umode_t file_mode(umode_t mode)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	return mode;
}

struct dentry *debugfs_create_file_full(const char *name, umode_t mode, struct dentry *parent,
					void *data, const void *aux,
					const struct file_operations *fops)
{
	(void)aux;
	return debugfs_create_node(name, file_mode(mode), parent, data, fops, nullptr);
}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops)
{
	return debugfs_create_file_full(name, mode, parent, data, nullptr, fops);
}

struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent,
					  void *data, const struct file_operations *fops)
{
	return debugfs_create_file_full(name, mode, parent, data, nullptr, fops);
}

struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent,
					void *data, const struct file_operations *fops,
					loff_t file_size)
{
	struct dentry *de = debugfs_create_file(name, mode, parent, data, fops);

	if (!IS_ERR(de))
		to_node(de)->inode.i_size = file_size;
	return de;
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent,
				      const char *target)
{
	return debugfs_create_node(name, S_IFLNK | S_IRWXUGO, parent, nullptr, nullptr, target);
}

/* Frees @node and everything below it; the lock is held and @node is unlinked. */
static void free_tree(struct debugfs_node *node)
{
	struct debugfs_node *c, *tmp;

	list_for_each_entry_safe(c, tmp, &node->subdirs, child) {
		list_del(&c->child);
		free_tree(c);
	}
	kfree(node->link);
	kfree(node->name);
	kfree(node);
}

void debugfs_remove(struct dentry *dentry)
{
	struct debugfs_node *node;

	if (IS_ERR_OR_NULL(dentry))
		return;
	node = to_node(dentry);
	if (WARN_ON(node == &debugfs_root))
		return;

	mutex_lock(&debugfs_lock);
	list_del(&node->child);
	free_tree(node);
	mutex_unlock(&debugfs_lock);
}

void debugfs_lookup_and_remove(const char *name, struct dentry *parent)
{
	debugfs_remove(debugfs_lookup(name, parent));
}

struct dentry *debugfs_lookup(const char *name, struct dentry *parent)
{
	struct debugfs_node *dir, *node;

	if (!name || IS_ERR(parent))
		return nullptr;
	dir = parent ? to_node(parent) : &debugfs_root;
	mutex_lock(&debugfs_lock);
	node = find_child(dir, name, strlen(name));
	mutex_unlock(&debugfs_lock);
	return node ? to_dentry(node) : nullptr;
}

struct dentry *debugfs_lookup_path(const char *path)
{
	struct debugfs_node *node = &debugfs_root;

	mutex_lock(&debugfs_lock);
	while (node && *path) {
		const char *end = strchrnul(path, '/');

		if (end != path)
			node = find_child(node, path, (size_t)(end - path));
		path = *end ? end + 1 : end;
	}
	mutex_unlock(&debugfs_lock);
	return node && node != &debugfs_root ? to_dentry(node) : nullptr;
}

bool debugfs_initialized(void)
{
	return true;
}

const char *debugfs_entry_name(const struct dentry *dentry)
{
	return IS_ERR_OR_NULL(dentry) ? nullptr : to_node(dentry)->name;
}

umode_t debugfs_entry_mode(const struct dentry *dentry)
{
	return IS_ERR_OR_NULL(dentry) ? 0 : to_node(dentry)->inode.i_mode;
}

void *debugfs_entry_data(const struct dentry *dentry)
{
	return IS_ERR_OR_NULL(dentry) ? nullptr : to_node(dentry)->inode.i_private;
}

/* Opens the file entry @dentry into @file; 0 or a negative errno. */
static int debugfs_open_node(struct dentry *dentry, struct file *file)
{
	struct debugfs_node *node;
	int ret = 0;

	if (IS_ERR_OR_NULL(dentry))
		return -ENOENT;
	node = to_node(dentry);
	if (S_ISDIR(node->inode.i_mode))
		return -EISDIR;
	if (!node->fops)
		return -EINVAL;

	file->f_op = node->fops;
	file->f_inode = &node->inode;
	file->f_pos = 0;
	file->f_mode = 0;
	file->private_data = nullptr;
	if (node->fops->open)
		ret = node->fops->open(&node->inode, file);
	return ret;
}

static void debugfs_release_node(struct file *file)
{
	if (file->f_op->release)
		file->f_op->release(file->f_inode, file);
}

ssize_t debugfs_read_file(struct dentry *dentry, char *buf, size_t size)
{
	struct file file = {};
	ssize_t ret;

	ret = debugfs_open_node(dentry, &file);
	if (ret)
		return ret;
	ret = pseudo_read_all(&file, file.f_op->read, buf, size);
	debugfs_release_node(&file);
	return ret;
}

ssize_t debugfs_write_file(struct dentry *dentry, const char *data, size_t len)
{
	struct file file = {};
	ssize_t ret;

	ret = debugfs_open_node(dentry, &file);
	if (ret)
		return ret;
	ret = pseudo_write_once(&file, file.f_op->write, data, len);
	debugfs_release_node(&file);
	return ret;
}
