/*
 * kernfs: the tree of named nodes behind sysfs.  A node is a directory, an attribute file or a
 * link; it carries its name, its mode, its parent and the private data of its owner.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/list.h>

typedef unsigned short umode_t;

enum kernfs_node_type {
	KERNFS_DIR	= 0x0001,
	KERNFS_FILE	= 0x0002,
	KERNFS_LINK	= 0x0004,
};

struct kernfs_node {
	const char *name;		/* owned copy; the root's is "" */
	struct kernfs_node *parent;	/* NULL for the root */
	struct list_head sibling;	/* in the parent's children */
	struct list_head children;	/* of a directory */
	unsigned short flags;		/* enum kernfs_node_type */
	umode_t mode;
	void *priv;			/* the owner's object (kobject, attribute ...) */
	const void *ops;		/* how the owner reads and writes a file node */
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
	return (enum kernfs_node_type)(kn->flags & (KERNFS_DIR | KERNFS_FILE | KERNFS_LINK));
}

/*
 * Copies the name of @kn into @buf (at most @buflen bytes, always terminated when @buflen is not
 * 0): "(null)" for a NULL node, "/" for the root.  Returns the length of the stored name, or
 * -E2BIG when the name had to be cut short.
 */
int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
/* The path of @kn from the root ("/kernel/mm"), with the same rules and result. */
int kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen);

/* Creates a node named @name under @parent (NULL: the root); an error pointer on failure. */
struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name, umode_t mode,
				      void *priv);
struct kernfs_node *kernfs_create_file(struct kernfs_node *parent, const char *name,
				       umode_t mode, void *priv, const void *ops);
/* Removes @kn and everything below it. */
void kernfs_remove(struct kernfs_node *kn);
/* The child named @name of @parent, or NULL. */
struct kernfs_node *kernfs_find_and_get(struct kernfs_node *parent, const char *name);
/* The root of the sysfs tree. */
struct kernfs_node *kernfs_root_node(void);
