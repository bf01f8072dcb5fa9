/*
 * Directory entries: the name cache's nodes.  Each dentry names one component of a path and
 * points to its parent; the root of a tree is its own parent.  Names and parents are read
 * under RCU without references by code that only prints them.
 */
#pragma once

#include <norvu/types.h>

struct path;

/* A name component: its bytes (NUL-terminated), length and hash. */
struct qstr {
	u32 hash;
	u32 len;
	const unsigned char *name;
};

#define QSTR_INIT(n, l)	{ .hash = 0, .len = (l), .name = (const unsigned char *)(n) }

struct dentry {
	struct dentry *d_parent;	/* the parent directory; the root points to itself */
	struct qstr d_name;
};

static inline bool IS_ROOT(const struct dentry *dentry)
{
	return dentry == dentry->d_parent;
}

/*
 * The path name of @path, written at the end of @buf (of @buflen bytes, NUL-terminated).
 * Returns its start inside @buf, or ERR_PTR(-ENAMETOOLONG) when it does not fit.
 */
char *d_path(const struct path *path, char *buf, int buflen);
