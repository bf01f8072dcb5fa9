/*
 * kernfs nodes: the in-memory tree behind sysfs, under one lock.
 */
#include <norvu/kernfs.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/mutex.h>
#include <norvu/slab.h>
#include <norvu/string.h>

static DEFINE_MUTEX(kernfs_lock);

static struct kernfs_node kernfs_root = {
	.name = "",
	.parent = nullptr,
	.sibling = LIST_HEAD_INIT(kernfs_root.sibling),
	.children = LIST_HEAD_INIT(kernfs_root.children),
	.flags = KERNFS_DIR,
	.mode = 0040755,
	.priv = nullptr,
	.ops = nullptr,
};

struct kernfs_node *kernfs_root_node(void)
{
	return &kernfs_root;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	const char *name;
	ssize_t ret;

	if (!buflen)
		return -E2BIG;
	if (!kn)
		name = "(null)";
	else
		name = kn->parent ? kn->name : "/";
	ret = strscpy(buf, name, buflen);
	return (int)ret;
}

int kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
	struct kernfs_node *k;
	size_t len = 0, need = 0;

	if (!buflen)
		return -E2BIG;
	if (!kn || !kn->parent)
		return kernfs_name(kn, buf, buflen);

	mutex_lock(&kernfs_lock);
	for (k = kn; k->parent; k = k->parent)
		need += 1 + strlen(k->name);
	if (need >= buflen) {
		mutex_unlock(&kernfs_lock);
		buf[0] = 0;
		return -E2BIG;
	}
	/* Fill from the end: "/name" for each node from @kn up. */
	buf[need] = 0;
	len = need;
	for (k = kn; k->parent; k = k->parent) {
		size_t l = strlen(k->name);

		len -= l;
		memcpy(buf + len, k->name, l);
		buf[--len] = '/';
	}
	mutex_unlock(&kernfs_lock);
	return (int)need;
}

static struct kernfs_node *find_child(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn;

	list_for_each_entry(kn, &parent->children, sibling)
		if (!strcmp(kn->name, name))
			return kn;
	return nullptr;
}

static struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name,
					   umode_t mode, unsigned short flags, void *priv,
					   const void *ops)
{
	struct kernfs_node *kn;

	if (!parent)
		parent = &kernfs_root;
	if (kernfs_type(parent) != KERNFS_DIR)
		return ERR_PTR(-ENOTDIR);
	if (!name || !name[0] || strchr(name, '/'))
		return ERR_PTR(-EINVAL);

	kn = (struct kernfs_node *)kzalloc(sizeof(*kn), GFP_KERNEL);
	if (!kn)
		return ERR_PTR(-ENOMEM);
	kn->name = kstrdup(name, GFP_KERNEL);
	if (!kn->name) {
		kfree(kn);
		return ERR_PTR(-ENOMEM);
	}
	INIT_LIST_HEAD(&kn->children);
	kn->flags = flags;
	kn->mode = mode;
	kn->priv = priv;
	kn->ops = ops;

	mutex_lock(&kernfs_lock);
	if (find_child(parent, name)) {
		mutex_unlock(&kernfs_lock);
		kfree(kn->name);
		kfree(kn);
		return ERR_PTR(-EEXIST);
	}
	kn->parent = parent;
	list_add_tail(&kn->sibling, &parent->children);
	mutex_unlock(&kernfs_lock);
	return kn;
}

struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name, umode_t mode,
				      void *priv)
{
	return kernfs_new_node(parent, name, (umode_t)(0040000 | (mode & 07777)), KERNFS_DIR, priv,
			       nullptr);
}

struct kernfs_node *kernfs_create_file(struct kernfs_node *parent, const char *name,
				       umode_t mode, void *priv, const void *ops)
{
	return kernfs_new_node(parent, name, (umode_t)(0100000 | (mode & 07777)), KERNFS_FILE, priv,
			       ops);
}

static void free_tree(struct kernfs_node *kn)
{
	struct kernfs_node *c, *tmp;

	list_for_each_entry_safe(c, tmp, &kn->children, sibling) {
		list_del(&c->sibling);
		free_tree(c);
	}
	kfree(kn->name);
	kfree(kn);
}

void kernfs_remove(struct kernfs_node *kn)
{
	if (IS_ERR_OR_NULL(kn) || kn == &kernfs_root)
		return;
	mutex_lock(&kernfs_lock);
	list_del(&kn->sibling);
	free_tree(kn);
	mutex_unlock(&kernfs_lock);
}

struct kernfs_node *kernfs_find_and_get(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn;

	if (!parent)
		parent = &kernfs_root;
	mutex_lock(&kernfs_lock);
	kn = find_child(parent, name);
	mutex_unlock(&kernfs_lock);
	return kn;
}
