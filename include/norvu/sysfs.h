/*
 * sysfs: kernel objects as directories and their attributes as files.  An attribute file is read
 * through its show() method into a one-page buffer (sysfs_emit() formats into it) and written
 * through store().
 *
 * The kernel object here is the least form sysfs itself needs: a name, a parent and the
 * directory node.  Until the file system is mounted, sysfs_read_file() reads an attribute by
 * its path for code and tests.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/kref.h>
#include <norvu/kernfs.h>
#include <norvu/fs.h>

struct kobject;
struct kobj_type;
struct sysfs_ops;
struct file;

struct kobject {
	const char *name = {};
	struct kobject *parent = {};
	struct kernfs_node *sd = {};		/* the directory of the object */
	struct kref kref = {};
	const struct kobj_type *ktype = {};
	bool state_in_sysfs = {};
};

struct kobj_type {
	void (*release)(struct kobject *kobj) = {};
	const struct sysfs_ops *sysfs_ops = {};
};

struct attribute {
	const char *name = {};
	umode_t mode = {};
};

struct bin_attribute {
	struct attribute attr = {};
	size_t size = {};
	void *private_ = {};
	ssize_t (*read)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr,
			char *buf, loff_t off, size_t count) = {};
	ssize_t (*write)(struct file *file, struct kobject *kobj,
			 const struct bin_attribute *attr, char *buf, loff_t off,
			 size_t count) = {};
};

/*
 * A named group of attributes: a directory @name under the object (or the object's own
 * directory when @name is NULL) holding @attrs and @bin_attrs, both NULL-terminated.
 * is_visible() may return 0 to leave an attribute out, or a mode to use instead of its own.
 */
struct attribute_group {
	const char *name = {};
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n) = {};
	umode_t (*is_bin_visible)(struct kobject *kobj, const struct bin_attribute *attr,
				  int n) = {};
	struct attribute **attrs = {};
	const struct bin_attribute *const *bin_attrs = {};
};

struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf) = {};
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf,
			 size_t count) = {};
};

/* The attribute form most kernel objects use: show/store on the object itself. */
struct kobj_attribute {
	struct attribute attr = {};
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf) = {};
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			 size_t count) = {};
};

extern const struct sysfs_ops kobj_sysfs_ops;

#define __ATTR(_name, _mode, _show, _store) {					\
	.attr = { .name = #_name, .mode = (umode_t)(_mode) },			\
	.show = _show,								\
	.store = _store,							\
}
#define __ATTR_RO(_name)	__ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_RO_MODE(_name, _mode) __ATTR(_name, _mode, _name##_show, nullptr)
#define __ATTR_WO(_name)	__ATTR(_name, 0200, nullptr, _name##_store)
#define __ATTR_RW(_name)	__ATTR(_name, 0644, _name##_show, _name##_store)
#define __ATTR_RW_MODE(_name, _mode) __ATTR(_name, _mode, _name##_show, _name##_store)

/* Kernel objects: created under @parent (NULL: the sysfs root). */
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
void kobject_put(struct kobject *kobj);
struct kobject *kobject_get(struct kobject *kobj);
static inline const char *kobject_name(const struct kobject *kobj)
{
	return kobj->name;
}

/* /sys/kernel and /sys/firmware: made at start-up (sysfs_init()); /sys/kernel/mm by mm_sysfs_init(). */
extern struct kobject *kernel_kobj;
extern struct kobject *mm_kobj;
extern struct kobject *firmware_kobj;

int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);
int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
/* Adds @grp under @kobj; 0 or a negative errno (-EEXIST for a name already there). */
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
/* Adds each group of the NULL-terminated @groups; on failure removes those already added. */
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group *const *groups);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group *const *groups);

/*
 * Formats into the page buffer @buf of a show() method (at most one page, terminated) and
 * returns the number of bytes written; sysfs_emit_at() appends at offset @at.
 */
int sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) __printf(3, 4);

/*
 * Reads the attribute at @path below the sysfs root ("kernel/mm/foo/bar") into @buf (at most
 * @size - 1 bytes, then a NUL).  Returns the length shown, or a negative errno.
 */
ssize_t sysfs_read_file(const char *path, char *buf, size_t size);
/* Writes @len bytes to the attribute at @path through its store(); the result of store(). */
ssize_t sysfs_write_file(const char *path, const char *buf, size_t len);

int sysfs_init(void);
