/*
 * The boot configuration: a text of dotted keys and values, with braces for nesting, that
 * extends the kernel command line.
 *
 *   kernel.console = ttyS0,115200     # an array of two values
 *   init { foo = "bar baz"; verbose }  # a block; a quoted value; a key without value
 *   kernel.panic += 5                 # += appends, := replaces
 *
 * xbc_init() parses the text once at start-up into a table of nodes; the lookups and walks
 * below read it, and _xbc_exit() throws it away.  Everything is start-up code and data.
 *
 * The tree: top-level keys are node 0 and its next-sibling chain.  A key's value, if any, is
 * its first child; its subkeys follow as the next chain of that value (or start at child).  An
 * array is a chain of value nodes linked through child.  A leaf is a key with no child or whose
 * first child is a value.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/init.h>

struct xbc_node {
	u16 next;	/* next sibling, 0 for none */
	u16 child;	/* first child (or next array element), 0 for none */
	u16 parent;	/* parent (or previous array element); XBC_NODE_MAX at the top */
	u16 data;	/* XBC_VALUE for a value node | offset of the text */
} __packed;
static_assert(sizeof(struct xbc_node) == 8);

#define XBC_KEY		0
#define XBC_VALUE	(1 << 15)
/* The text is at most this long. */
#define XBC_DATA_MAX	(XBC_VALUE - 1)

#define XBC_NODE_MAX	8192
#define XBC_KEYLEN_MAX	256
#define XBC_DEPTH_MAX	16

/* Node queries. */
struct xbc_node * __init xbc_root_node(void);
int __init xbc_node_index(struct xbc_node *node);
struct xbc_node * __init xbc_node_get_parent(struct xbc_node *node);
struct xbc_node * __init xbc_node_get_child(struct xbc_node *node);
struct xbc_node * __init xbc_node_get_next(struct xbc_node *node);
const char * __init xbc_node_get_data(struct xbc_node *node);

static inline __init bool xbc_node_is_value(struct xbc_node *node)
{
	return node->data & XBC_VALUE;
}

static inline __init bool xbc_node_is_key(struct xbc_node *node)
{
	return !xbc_node_is_value(node);
}

/* A value node with more elements after it. */
static inline __init bool xbc_node_is_array(struct xbc_node *node)
{
	return xbc_node_is_value(node) && node->child != 0;
}

static inline __init bool xbc_node_is_leaf(struct xbc_node *node)
{
	return xbc_node_is_key(node) &&
	       (!node->child || xbc_node_is_value(xbc_node_get_child(node)));
}

/* The first subkey of @node, skipping its value; NULL when it has none. */
static inline __init struct xbc_node *xbc_node_get_subkey(struct xbc_node *node)
{
	struct xbc_node *child = xbc_node_get_child(node);

	if (child && xbc_node_is_value(child))
		return xbc_node_get_next(child);
	return child;
}

/* Lookups by dotted key, relative to @parent (NULL: the top level). */
struct xbc_node * __init xbc_node_find_subkey(struct xbc_node *parent, const char *key);
/*
 * The value of @key: "" (and *@vnode NULL) for a key without value; NULL when the key does not
 * exist or has subkeys but no value.  *@vnode gets the first value node (walk an array with
 * xbc_array_for_each_value()).
 */
const char * __init xbc_node_find_value(struct xbc_node *parent, const char *key,
					struct xbc_node **vnode);
/* The next leaf after @leaf (NULL: the first) under @root (NULL: everything), depth first. */
struct xbc_node * __init xbc_node_find_next_leaf(struct xbc_node *root, struct xbc_node *leaf);
/* Advances *@leaf to the next leaf and returns its value ("" without one); NULL at the end. */
const char * __init xbc_node_find_next_key_value(struct xbc_node *root, struct xbc_node **leaf);

static inline const char * __init xbc_find_value(const char *key, struct xbc_node **vnode)
{
	return xbc_node_find_value(nullptr, key, vnode);
}

static inline struct xbc_node * __init xbc_find_node(const char *key)
{
	return xbc_node_find_subkey(nullptr, key);
}

/* Every element of the array that starts at value node @anode (not NULL). */
#define xbc_array_for_each_value(anode, value)					\
	for (value = xbc_node_get_data(anode); anode != nullptr;		\
	     anode = xbc_node_get_child(anode),					\
	     value = anode ? xbc_node_get_data(anode) : nullptr)

/* Every child of @parent, the value included. */
#define xbc_node_for_each_child(parent, child)					\
	for (child = xbc_node_get_child(parent); child != nullptr;		\
	     child = xbc_node_get_next(child))

/* Every subkey of @parent. */
#define xbc_node_for_each_subkey(parent, child)				\
	for (child = xbc_node_get_subkey(parent); child != nullptr;		\
	     child = xbc_node_get_next(child))

/*
 * Every value of @key under @node; a key without value gives one round with value "" and
 * anode NULL.
 */
#define xbc_node_for_each_array_value(node, key, anode, value)			\
	for (value = xbc_node_find_value(node, key, &anode); value != nullptr;	\
	     anode = anode ? xbc_node_get_child(anode) : nullptr,		\
	     value = anode ? xbc_node_get_data(anode) : nullptr)

/* Every leaf under @node with its value ("" for a key without value). */
#define xbc_node_for_each_key_value(node, knode, value)			\
	for (knode = nullptr, value = xbc_node_find_next_key_value(node, &knode); \
	     knode != nullptr; value = xbc_node_find_next_key_value(node, &knode))

#define xbc_for_each_key_value(knode, value)					\
	xbc_node_for_each_key_value(nullptr, knode, value)

/*
 * The dotted key of @node (a value node stands for its key) relative to @root (NULL: the
 * top), written into @buf like snprintf(): returns the full length, or -EINVAL (@node is NULL,
 * @root itself or not under @root) or -ERANGE (more than XBC_DEPTH_MAX key words).
 */
int __init xbc_node_compose_key_after(struct xbc_node *root, struct xbc_node *node,
				      char *buf, size_t size);

static inline int __init xbc_node_compose_key(struct xbc_node *node, char *buf, size_t size)
{
	return xbc_node_compose_key_after(nullptr, node, buf, size);
}

/*
 * Every key and value under @root as command-line words ("key=value ", values with white
 * space in double quotes, "key " for a key without value) into @buf like snprintf(): returns
 * the full length (@buf may be NULL with @size 0), or the error of composing a key.
 */
int __init xbc_snprint_cmdline(char *buf, size_t size, struct xbc_node *root);

/*
 * Parses @size bytes of @data (1 to XBC_DATA_MAX).  The number of nodes, or a negative errno
 * with the message in *@emsg and the byte offset of the error in *@epos (-1 when the error
 * has no position); either pointer may be NULL.
 */
int __init xbc_init(const char *data, size_t size, const char **emsg, int *epos);
/* The node count and the size of the copy (with its NUL); -ENODEV when nothing is loaded. */
int __init xbc_get_info(int *node_size, size_t *data_size);
/*
 * Frees the tree: straight back to the boot-time allocator when @early, to the page allocator
 * otherwise.
 */
void __init _xbc_exit(bool early);

static inline void xbc_exit(void)
{
	_xbc_exit(false);
}
