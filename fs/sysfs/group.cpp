/*
 * sysfs: kernel objects as kernfs directories, attributes as kernfs files, attribute groups as
 * directories of attributes.  An attribute file node keeps the attribute; the kernel object is
 * the private data of the directory that holds it (the object's own or a group's).
 */
#include <norvu/sysfs.h>
#include <norvu/bug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

/* What a file node holds: a plain attribute or a binary one. */
static const char sysfs_attr_ops = 1;
static const char sysfs_bin_ops = 2;

/* The standard objects: directories made on first use. */
static struct kobject kernel_kobj_obj = { .name = "kernel" };
static struct kobject firmware_kobj_obj = { .name = "firmware" };

struct kobject *kernel_kobj = &kernel_kobj_obj;
struct kobject *firmware_kobj = &firmware_kobj_obj;

static bool static_kobj(const struct kobject *kobj)
{
	return kobj == &kernel_kobj_obj || kobj == &firmware_kobj_obj;
}

/* The directory of @kobj, made now for the standard objects; NULL if it has none. */
static struct kernfs_node *kobj_dir(struct kobject *kobj)
{
	struct kernfs_node *parent, *kn;

	if (!kobj)
		return nullptr;
	if (kobj->sd || !static_kobj(kobj))
		return kobj->sd;
	parent = kobj->parent ? kobj_dir(kobj->parent) : kernfs_root_node();
	if (!parent)
		return nullptr;
	kn = kernfs_create_dir(parent, kobj->name, 0755, kobj);
	if (IS_ERR(kn)) {
		/* Another caller made it first. */
		kn = kernfs_find_and_get(parent, kobj->name);
		if (!kn)
			return nullptr;
	}
	kobj->sd = kn;
	kobj->state_in_sysfs = true;
	return kn;
}

int sysfs_init(void)
{
	return kobj_dir(kernel_kobj) && kobj_dir(firmware_kobj) ? 0 : -ENOMEM;
}

static void dynamic_kobj_release(struct kobject *kobj)
{
	kfree(kobj->name);
	kfree(kobj);
}

static const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kernfs_node *dir, *kn;
	struct kobject *kobj;

	dir = parent ? kobj_dir(parent) : kernfs_root_node();
	if (!dir)
		return nullptr;
	kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
	if (!kobj)
		return nullptr;
	kobj->name = kstrdup(name, GFP_KERNEL);
	if (!kobj->name) {
		kfree(kobj);
		return nullptr;
	}
	kref_init(&kobj->kref);
	kobj->ktype = &dynamic_kobj_ktype;
	kobj->parent = parent;
	kn = kernfs_create_dir(dir, name, 0755, kobj);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			pr_err("sysfs: cannot create duplicate filename '%s'\n", name);
		dynamic_kobj_release(kobj);
		return nullptr;
	}
	kobj->sd = kn;
	kobj->state_in_sysfs = true;
	return kobj;
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj && !static_kobj(kobj))
		kref_get(&kobj->kref);
	return kobj;
}

static void kobject_release(struct kref *kref)
{
	struct kobject *kobj = container_of(kref, struct kobject, kref);

	kernfs_remove(kobj->sd);
	kobj->sd = nullptr;
	kobj->state_in_sysfs = false;
	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
}

void kobject_put(struct kobject *kobj)
{
	if (kobj && !static_kobj(kobj))
		kref_put(&kobj->kref, kobject_release);
}

/* kobj_attribute show/store through the object's attribute. */
static ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	if (!kattr->show)
		return -EIO;
	return kattr->show(kobj, kattr, buf);
}

static ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			       size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	if (!kattr->store)
		return -EIO;
	return kattr->store(kobj, kattr, buf, count);
}

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

static int add_file(struct kernfs_node *dir, struct kobject *kobj, const char *name,
		    umode_t mode, const void *attr, const void *ops)
{
	struct kernfs_node *kn;

	(void)kobj;
	kn = kernfs_create_file(dir, name, mode, (void *)attr, ops);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			pr_err("sysfs: cannot create duplicate filename '%s'\n", name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *dir = kobj_dir(kobj);

	if (WARN_ON(!dir || !attr))
		return -EINVAL;
	return add_file(dir, kobj, attr->name, attr->mode, attr, &sysfs_attr_ops);
}

void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *dir = kobj ? kobj->sd : nullptr;

	if (dir)
		kernfs_remove(kernfs_find_and_get(dir, attr->name));
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	struct kernfs_node *dir = kobj_dir(kobj);

	if (WARN_ON(!dir || !attr))
		return -EINVAL;
	return add_file(dir, kobj, attr->attr.name, attr->attr.mode, attr, &sysfs_bin_ops);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	sysfs_remove_file(kobj, &attr->attr);
}

/* Removes the files of @grp from @dir (the group's own directory, or the object's). */
static void remove_files(struct kernfs_node *dir, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove(kernfs_find_and_get(dir, (*attr)->name));
	if (grp->bin_attrs)
		for (const struct bin_attribute *const *b = grp->bin_attrs; *b; b++)
			kernfs_remove(kernfs_find_and_get(dir, (*b)->attr.name));
}

static int create_files(struct kernfs_node *dir, struct kobject *kobj,
			const struct attribute_group *grp)
{
	int error = 0, i;

	if (grp->attrs) {
		for (i = 0; grp->attrs[i]; i++) {
			struct attribute *attr = grp->attrs[i];
			umode_t mode = attr->mode;

			if (grp->is_visible) {
				mode = grp->is_visible(kobj, attr, i);
				if (!mode)
					continue;
			}
			error = add_file(dir, kobj, attr->name, mode & 0777, attr,
					 &sysfs_attr_ops);
			if (error)
				break;
		}
	}
	if (!error && grp->bin_attrs) {
		for (i = 0; grp->bin_attrs[i]; i++) {
			const struct bin_attribute *battr = grp->bin_attrs[i];
			umode_t mode = battr->attr.mode;

			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, battr, i);
				if (!mode)
					continue;
			}
			error = add_file(dir, kobj, battr->attr.name, mode & 0777, battr,
					 &sysfs_bin_ops);
			if (error)
				break;
		}
	}
	if (error)
		remove_files(dir, grp);
	return error;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *dir = kobj_dir(kobj), *kn;
	int error;

	if (WARN_ON(!dir || !grp))
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs) {
		pr_debug("sysfs: attrs and bin_attrs are not set by a group\n");
		return -EINVAL;
	}

	if (grp->name) {
		kn = kernfs_create_dir(dir, grp->name, 0755, kobj);
		if (IS_ERR(kn)) {
			if (PTR_ERR(kn) == -EEXIST)
				pr_err("sysfs: cannot create duplicate filename '%s'\n", grp->name);
			return (int)PTR_ERR(kn);
		}
	} else {
		kn = dir;
	}
	error = create_files(kn, kobj, grp);
	if (error && grp->name)
		kernfs_remove(kn);
	return error;
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group *const *groups)
{
	int error, i;

	if (!groups)
		return 0;
	for (i = 0; groups[i]; i++) {
		error = sysfs_create_group(kobj, groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return error;
		}
	}
	return 0;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *dir = kobj ? kobj->sd : nullptr;
	struct kernfs_node *kn;

	if (!dir)
		return;
	if (grp->name) {
		kn = kernfs_find_and_get(dir, grp->name);
		if (!kn) {
			WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name,
			     kobject_name(kobj));
			return;
		}
		kernfs_remove(kn);
	} else {
		remove_files(dir, grp);
	}
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group *const *groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
	va_list args;
	int len;

	if (WARN(!buf || offset_in_page(buf), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;

	va_start(args, fmt);
	len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	va_list args;
	int len;

	if (WARN(!buf || offset_in_page(buf) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;

	va_start(args, fmt);
	len = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
	va_end(args);
	return len;
}

/* The file node at @path below the sysfs root, or NULL. */
static struct kernfs_node *sysfs_walk(const char *path)
{
	struct kernfs_node *kn = kernfs_root_node();
	char name[128];

	/* The standard directories exist before anyone looks. */
	sysfs_init();
	while (kn && *path) {
		const char *end = strchrnul(path, '/');
		size_t len = (size_t)(end - path);

		if (len) {
			if (len >= sizeof(name))
				return nullptr;
			memcpy(name, path, len);
			name[len] = 0;
			kn = kernfs_find_and_get(kn, name);
		}
		path = *end ? end + 1 : end;
	}
	return kn;
}

/* One page, page-aligned as show() methods expect. */
static char *sysfs_page(void **alloc)
{
	char *p = (char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);

	*alloc = p;
	if (!p)
		return nullptr;
	return (char *)(((unsigned long)p + PAGE_SIZE - 1) & PAGE_MASK);
}

static const struct sysfs_ops *kobj_ops(const struct kobject *kobj)
{
	if (kobj->ktype && kobj->ktype->sysfs_ops)
		return kobj->ktype->sysfs_ops;
	return &kobj_sysfs_ops;
}

ssize_t sysfs_read_file(const char *path, char *buf, size_t size)
{
	struct kernfs_node *kn = sysfs_walk(path);
	struct kobject *kobj;
	void *alloc;
	char *page;
	ssize_t len;

	if (!kn)
		return -ENOENT;
	if (kernfs_type(kn) != KERNFS_FILE)
		return -EISDIR;
	kobj = (struct kobject *)kn->parent->priv;
	page = sysfs_page(&alloc);
	if (!page)
		return -ENOMEM;

	if (kn->ops == &sysfs_bin_ops) {
		const struct bin_attribute *battr = (const struct bin_attribute *)kn->priv;
		size_t count = battr->size ? min(battr->size, (size_t)PAGE_SIZE) : PAGE_SIZE;

		len = battr->read ? battr->read(nullptr, kobj, battr, page, 0, count) : -EIO;
	} else {
		const struct sysfs_ops *ops = kobj_ops(kobj);

		len = ops->show ? ops->show(kobj, (struct attribute *)kn->priv, page) : -EIO;
		if (len >= (ssize_t)PAGE_SIZE) {
			pr_warn("fill_read_buffer: %ps returned bad count\n", (void *)ops->show);
			len = PAGE_SIZE - 1;
		}
	}
	if (len >= 0 && size) {
		size_t n = min((size_t)len, size - 1);

		memcpy(buf, page, n);
		buf[n] = 0;
	}
	kfree(alloc);
	return len;
}

ssize_t sysfs_write_file(const char *path, const char *buf, size_t len)
{
	struct kernfs_node *kn = sysfs_walk(path);
	struct kobject *kobj;
	void *alloc;
	char *page;
	ssize_t ret;

	if (!kn)
		return -ENOENT;
	if (kernfs_type(kn) != KERNFS_FILE)
		return -EISDIR;
	kobj = (struct kobject *)kn->parent->priv;
	if (len >= PAGE_SIZE)
		len = PAGE_SIZE - 1;
	page = sysfs_page(&alloc);
	if (!page)
		return -ENOMEM;
	memcpy(page, buf, len);
	page[len] = 0;

	if (kn->ops == &sysfs_bin_ops) {
		const struct bin_attribute *battr = (const struct bin_attribute *)kn->priv;

		ret = battr->write ? battr->write(nullptr, kobj, battr, page, 0, len) : -EIO;
	} else {
		const struct sysfs_ops *ops = kobj_ops(kobj);

		ret = ops->store ? ops->store(kobj, (struct attribute *)kn->priv, page, len) : -EIO;
	}
	kfree(alloc);
	return ret;
}
