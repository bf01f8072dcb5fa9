/*
 * The boot configuration parser and tree.
 *
 * xbc_init() copies the text (with a NUL appended) and cuts the copy into key words and values
 * by writing NULs into it; every node of the table refers to its text by offset into the copy.
 * Nodes are added in the order the text is read, so a node's children and siblings always have
 * larger indices than the node, and index 0 (the first key) can serve as "none".
 *
 * Parsing is one loop over statements: find the next delimiter ("{", "}", "=", "+", ";", ":",
 * newline or "#"), take the text before it as the pending key, and act on the delimiter.
 * last_parent is the key under which new nodes go; open_brace holds the keys of the open
 * blocks.  A verification pass afterwards checks the limits of the finished tree.
 *
 * Everything here runs single-threaded at start-up; the tree is read-only once built.
 */
#include <norvu/kernel.h>
#include <norvu/bootconfig.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/slab.h>
#include <norvu/sprintf.h>
#include <norvu/string.h>

static struct xbc_node *xbc_nodes __initdata;
static int xbc_node_num __initdata;
static char *xbc_data __initdata;
static size_t xbc_data_size __initdata;
static struct xbc_node *last_parent __initdata;
static const char *xbc_err_msg __initdata;
static int xbc_err_pos __initdata;
static int open_brace[XBC_DEPTH_MAX] __initdata;
static int brace_index __initdata;
/* Composed key names of xbc_snprint_cmdline(). */
static char xbc_namebuf[XBC_KEYLEN_MAX] __initdata;
/*
 * Whether the copy and the table came from the object allocator: when the configuration is
 * loaded after the boot-time allocator has handed over, freeing goes back the same way.
 */
static bool xbc_mem_from_slab __initdata;

/* Character classes of the shared Latin-1 table. */
static inline bool xbc_isspace(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

static inline bool xbc_isprint(unsigned char c)
{
	return (c >= 0x20 && c <= 0x7e) || c >= 0xa0;
}

static inline bool xbc_isalnum(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
	       (c >= 0xc0 && c != 0xd7 && c != 0xf7);
}

/* The bytes that end a value. */
static inline bool xbc_is_value_delim(int c)
{
	return c == ',' || c == ';' || c == '\n' || c == '#' || c == '}';
}

static void * __init xbc_alloc_mem(size_t size)
{
	if (xbc_mem_from_slab)
		return kzalloc(size, GFP_KERNEL);
	return memblock_alloc(size, SMP_CACHE_BYTES);
}

static void __init xbc_free_mem(void *addr, size_t size, bool early)
{
	if (!addr)
		return;
	if (xbc_mem_from_slab)
		kfree(addr);
	else if (early)
		memblock_free(addr, size);
	else
		memblock_free_late(__pa(addr), size);
}

static int __init xbc_parse_error(const char *msg, const char *p)
{
	xbc_err_msg = msg;
	xbc_err_pos = (int)(p - xbc_data);
	return -EINVAL;
}

/* Node queries */

struct xbc_node * __init xbc_root_node(void)
{
	if (unlikely(!xbc_data))
		return nullptr;
	return xbc_nodes;
}

int __init xbc_node_index(struct xbc_node *node)
{
	return (int)(node - &xbc_nodes[0]);
}

struct xbc_node * __init xbc_node_get_parent(struct xbc_node *node)
{
	return node->parent == XBC_NODE_MAX ? nullptr : &xbc_nodes[node->parent];
}

struct xbc_node * __init xbc_node_get_child(struct xbc_node *node)
{
	return node->child ? &xbc_nodes[node->child] : nullptr;
}

struct xbc_node * __init xbc_node_get_next(struct xbc_node *node)
{
	return node->next ? &xbc_nodes[node->next] : nullptr;
}

const char * __init xbc_node_get_data(struct xbc_node *node)
{
	size_t offset = node->data & ~XBC_VALUE;

	if (WARN_ON(offset >= xbc_data_size))
		return nullptr;
	return xbc_data + offset;
}

/* Whether @node's word begins the dotted key *@prefix; if so *@prefix moves past it. */
static bool __init xbc_node_match_prefix(struct xbc_node *node, const char **prefix)
{
	const char *p = xbc_node_get_data(node);
	size_t len;

	if (!p)
		return false;
	len = strlen(p);
	if (strncmp(*prefix, p, len))
		return false;
	p = *prefix + len;
	if (*p == '.')
		p++;
	else if (*p != '\0')
		return false;
	*prefix = p;
	return true;
}

struct xbc_node * __init xbc_node_find_subkey(struct xbc_node *parent, const char *key)
{
	struct xbc_node *node;

	if (parent)
		node = xbc_node_get_subkey(parent);
	else
		node = xbc_root_node();

	while (node && xbc_node_is_key(node)) {
		if (!xbc_node_match_prefix(node, &key))
			node = xbc_node_get_next(node);
		else if (*key != '\0')
			node = xbc_node_get_subkey(node);
		else
			break;
	}
	return node;
}

const char * __init xbc_node_find_value(struct xbc_node *parent, const char *key,
					struct xbc_node **vnode)
{
	struct xbc_node *node = xbc_node_find_subkey(parent, key);

	if (!node || !xbc_node_is_key(node))
		return nullptr;

	node = xbc_node_get_child(node);
	if (node && !xbc_node_is_value(node))
		return nullptr;

	if (vnode)
		*vnode = node;
	return node ? xbc_node_get_data(node) : "";
}

int __init xbc_node_compose_key_after(struct xbc_node *root, struct xbc_node *node,
				      char *buf, size_t size)
{
	u16 keys[XBC_DEPTH_MAX];
	int depth = 0, total = 0;

	if (!node || node == root)
		return -EINVAL;

	/*
	 * A value stands for its key.  Every element of an array but the first has the element
	 * before it as parent: climb to the key itself.
	 */
	while (node && xbc_node_is_value(node))
		node = xbc_node_get_parent(node);

	/*
	 * The parser accepts keys of up to XBC_DEPTH_MAX words, so all of them must fit here:
	 * only a deeper chain (never built by the parser) is refused.
	 */
	while (node && node != root) {
		if (depth == XBC_DEPTH_MAX)
			return -ERANGE;
		keys[depth++] = (u16)xbc_node_index(node);
		node = xbc_node_get_parent(node);
	}
	if (!node && root)
		return -EINVAL;

	while (--depth >= 0) {
		int ret;

		node = xbc_nodes + keys[depth];
		ret = snprintf(buf, size, "%s%s", xbc_node_get_data(node), depth ? "." : "");
		if (ret < 0)
			return ret;
		if ((size_t)ret >= size) {
			size = 0;
		} else {
			size -= (size_t)ret;
			buf += ret;
		}
		total += ret;
	}
	return total;
}

struct xbc_node * __init xbc_node_find_next_leaf(struct xbc_node *root, struct xbc_node *node)
{
	struct xbc_node *next;

	if (unlikely(!xbc_data))
		return nullptr;

	if (!node) {
		node = root;
		if (!node)
			node = xbc_nodes;
	} else {
		/* A leaf may still have subkeys after its value. */
		next = xbc_node_get_subkey(node);
		if (next) {
			node = next;
			goto found;
		}
		/* @root was a leaf without subkeys. */
		if (node == root)
			return nullptr;

		while (!node->next) {
			node = xbc_node_get_parent(node);
			if (node == root)
				return nullptr;
			/* @node was not under @root. */
			if (WARN_ON(!node))
				return nullptr;
		}
		node = xbc_node_get_next(node);
	}

found:
	while (node && !xbc_node_is_leaf(node))
		node = xbc_node_get_child(node);
	return node;
}

const char * __init xbc_node_find_next_key_value(struct xbc_node *root, struct xbc_node **leaf)
{
	if (WARN_ON(!leaf))
		return nullptr;

	*leaf = xbc_node_find_next_leaf(root, *leaf);
	if (!*leaf)
		return nullptr;
	if ((*leaf)->child)
		return xbc_node_get_data(xbc_node_get_child(*leaf));
	return "";
}

/*
 * Where the next piece of xbc_snprint_cmdline() goes after @used bytes of @buf, and *@rest
 * the room there.  Once nothing is left (or when only measuring) pieces are counted against a
 * scratch byte, so that no pointer is ever derived from a NULL @buf.
 */
static inline char *xbc_print_pos(char *buf, size_t size, size_t used, size_t *rest,
				  char *scratch)
{
	if (!buf || used >= size) {
		*rest = 0;
		return scratch;
	}
	*rest = size - used;
	return buf + used;
}

int __init xbc_snprint_cmdline(char *buf, size_t size, struct xbc_node *root)
{
	struct xbc_node *knode, *vnode;
	const char *val;
	size_t len = 0, rest;
	char scratch;
	char *pos;
	int ret;

	xbc_node_for_each_key_value(root, knode, val) {
		ret = xbc_node_compose_key_after(root, knode, xbc_namebuf, XBC_KEYLEN_MAX);
		if (ret < 0)
			return ret;

		vnode = xbc_node_get_child(knode);
		if (!vnode) {
			pos = xbc_print_pos(buf, size, len, &rest, &scratch);
			ret = snprintf(pos, rest, "%s ", xbc_namebuf);
			if (ret < 0)
				return ret;
			len += (size_t)ret;
			continue;
		}
		xbc_array_for_each_value(vnode, val) {
			/* Quote only values that need it, for a readable command line. */
			const char *q = strpbrk(val, " \t\r\n") ? "\"" : "";

			pos = xbc_print_pos(buf, size, len, &rest, &scratch);
			ret = snprintf(pos, rest, "%s=%s%s%s ", xbc_namebuf, q, val, q);
			if (ret < 0)
				return ret;
			len += (size_t)ret;
		}
	}
	return (int)len;
}

/* Building the tree */

static int __init xbc_init_node(struct xbc_node *node, char *data, u32 flag)
{
	size_t offset = (size_t)(data - xbc_data);

	/* The offset must fit in the 15 bits of @data beside the value flag. */
	if (WARN_ON(offset >= XBC_DATA_MAX))
		return -EINVAL;

	node->data = (u16)(offset | flag);
	node->child = 0;
	node->next = 0;
	return 0;
}

static struct xbc_node * __init xbc_add_node(char *data, u32 flag)
{
	struct xbc_node *node;

	if (xbc_node_num == XBC_NODE_MAX)
		return nullptr;

	node = &xbc_nodes[xbc_node_num];
	if (xbc_init_node(node, data, flag) < 0)
		return nullptr;
	xbc_node_num++;
	return node;
}

static inline __init struct xbc_node *xbc_last_sibling(struct xbc_node *node)
{
	while (node->next)
		node = xbc_node_get_next(node);
	return node;
}

static inline __init struct xbc_node *xbc_last_child(struct xbc_node *node)
{
	while (node->child)
		node = xbc_node_get_child(node);
	return node;
}

/* A new node under last_parent: its last child, or its first with @head. */
static struct xbc_node * __init __xbc_add_sibling(char *data, u32 flag, bool head)
{
	struct xbc_node *sib, *node = xbc_add_node(data, flag);

	if (!node) {
		xbc_parse_error("Too many nodes", data);
		return nullptr;
	}

	if (!last_parent) {
		/* A top-level key: the end of node 0's sibling chain (@head does not apply). */
		node->parent = XBC_NODE_MAX;
		sib = xbc_last_sibling(xbc_nodes);
		if (sib != node)
			sib->next = (u16)xbc_node_index(node);
	} else {
		node->parent = (u16)xbc_node_index(last_parent);
		if (!last_parent->child || head) {
			node->next = last_parent->child;
			last_parent->child = (u16)xbc_node_index(node);
		} else {
			sib = xbc_node_get_child(last_parent);
			sib = xbc_last_sibling(sib);
			sib->next = (u16)xbc_node_index(node);
		}
	}
	return node;
}

static inline struct xbc_node * __init xbc_add_sibling(char *data, u32 flag)
{
	return __xbc_add_sibling(data, flag, false);
}

static inline struct xbc_node * __init xbc_add_head_sibling(char *data, u32 flag)
{
	return __xbc_add_sibling(data, flag, true);
}

/* A new last child of last_parent, which becomes last_parent. */
static inline struct xbc_node * __init xbc_add_child(char *data, u32 flag)
{
	struct xbc_node *node = xbc_add_sibling(data, flag);

	if (node)
		last_parent = node;
	return node;
}

static inline __init bool xbc_valid_keyword(char *key)
{
	if (key[0] == '\0')
		return false;
	while (xbc_isalnum((unsigned char)*key) || *key == '-' || *key == '_')
		key++;
	return *key == '\0';
}

/* After the end of the line at @p (or at the end of the text). */
static char * __init skip_comment(char *p)
{
	char *ret = strchr(p, '\n');

	return ret ? ret + 1 : p + strlen(p);
}

static char * __init skip_spaces_until_newline(char *p)
{
	while (xbc_isspace((unsigned char)*p) && *p != '\n')
		p++;
	return p;
}

static int __init __xbc_open_brace(char *p)
{
	if (brace_index >= XBC_DEPTH_MAX)
		return xbc_parse_error("Exceed max depth of braces", p);
	/* The opened key, which stays last_parent. */
	open_brace[brace_index++] = xbc_node_index(last_parent);
	return 0;
}

static int __init __xbc_close_brace(char *p)
{
	if (!last_parent || brace_index <= 0 ||
	    open_brace[brace_index - 1] != xbc_node_index(last_parent))
		return xbc_parse_error("Unexpected closing brace", p);

	brace_index--;
	if (brace_index == 0)
		last_parent = nullptr;
	else
		last_parent = &xbc_nodes[open_brace[brace_index - 1]];
	return 0;
}

/*
 * Reads the value at *@__v: on success *@__v is its text (cut out of the copy), *@__n the
 * position after its delimiter, and the result the delimiter (0 at the end of the text, "\n"
 * for a comment).  There are no escapes: quotes only protect delimiters and white space.
 */
static int __init __xbc_parse_value(char **__v, char **__n)
{
	char *p, *v = *__v;
	int c, quotes = 0;

	v = skip_spaces(v);
	while (*v == '#') {
		v = skip_comment(v);
		v = skip_spaces(v);
	}
	if (*v == '"' || *v == '\'') {
		quotes = *v;
		v++;
	}
	p = v - 1;
	while ((c = (unsigned char)*++p)) {
		if (!xbc_isprint((unsigned char)c) && !xbc_isspace((unsigned char)c))
			return xbc_parse_error("Non printable value", p);
		if (quotes) {
			if (c != quotes)
				continue;
			quotes = 0;
			*p++ = '\0';
			p = skip_spaces_until_newline(p);
			c = (unsigned char)*p;
			if (c && !xbc_is_value_delim(c))
				return xbc_parse_error("No value delimiter", p);
			if (*p)
				p++;
			break;
		}
		if (xbc_is_value_delim(c)) {
			*p++ = '\0';
			v = strim(v);
			break;
		}
	}
	if (quotes)
		return xbc_parse_error("No closing quotes", p);
	if (c == '#') {
		p = skip_comment(p);
		c = '\n';	/* a comment ends the line */
	}
	*__n = p;
	*__v = v;
	return c;
}

/* The rest of an array after the first value: elements chained through child. */
static int __init xbc_parse_array(char **__v)
{
	struct xbc_node *node;
	char *next;
	int c = 0;

	if (last_parent->child)
		last_parent = xbc_node_get_child(last_parent);

	do {
		c = __xbc_parse_value(__v, &next);
		if (c < 0)
			return c;

		node = xbc_add_child(*__v, XBC_VALUE);
		if (!node)
			return -ENOMEM;
		*__v = next;
	} while (c == ',');
	node->child = 0;

	return c;
}

static inline __init struct xbc_node *find_match_node(struct xbc_node *node, char *k)
{
	while (node) {
		const char *data = xbc_node_get_data(node);

		if (data && !strcmp(data, k))
			break;
		node = xbc_node_get_next(node);
	}
	return node;
}

/* One key word under last_parent: an existing key of that name, or a new one. */
static int __init __xbc_add_key(char *k)
{
	struct xbc_node *node, *child;

	if (!xbc_valid_keyword(k))
		return xbc_parse_error("Invalid keyword", k);

	if (unlikely(xbc_node_num == 0))
		goto add_node;

	if (!last_parent) {
		node = find_match_node(xbc_nodes, k);
	} else {
		child = xbc_node_get_child(last_parent);
		/* The value is the first child: skip it. */
		if (child && xbc_node_is_value(child))
			child = xbc_node_get_next(child);
		node = find_match_node(child, k);
	}

	if (node) {
		last_parent = node;
	} else {
add_node:
		node = xbc_add_child(k, XBC_KEY);
		if (!node)
			return -ENOMEM;
	}
	return 0;
}

/* A dotted key: each word in turn; last_parent ends at the last one. */
static int __init __xbc_parse_keys(char *k)
{
	char *p;
	int ret;

	k = strim(k);
	while ((p = strchr(k, '.'))) {
		*p++ = '\0';
		ret = __xbc_add_key(k);
		if (ret)
			return ret;
		k = p;
	}
	return __xbc_add_key(k);
}

/* "k op value[, value...]" with @v after the operator. */
static int __init xbc_parse_kv(char **k, char *v, int op)
{
	struct xbc_node *prev_parent = last_parent;
	struct xbc_node *child;
	char *next;
	int c, ret;

	ret = __xbc_parse_keys(*k);
	if (ret)
		return ret;

	c = __xbc_parse_value(&v, &next);
	if (c < 0)
		return c;

	child = xbc_node_get_child(last_parent);
	if (child && xbc_node_is_value(child)) {
		if (op == '=')
			return xbc_parse_error("Value is redefined", v);
		if (op == ':') {
			u16 nidx = child->next;

			/* The old array goes; the subkeys stay. */
			if (xbc_init_node(child, v, XBC_VALUE) < 0)
				return xbc_parse_error("Failed to override value", v);
			child->next = nidx;
			goto array;
		}
		/* "+=": extend the array from its last element. */
		last_parent = xbc_last_child(child);
	}
	/* The value is always the first child. */
	if (!xbc_add_head_sibling(v, XBC_VALUE))
		return -ENOMEM;

array:
	if (c == ',') {
		c = xbc_parse_array(&next);
		if (c < 0)
			return c;
	}

	last_parent = prev_parent;

	if (c == '}') {
		ret = __xbc_close_brace(next - 1);
		if (ret < 0)
			return ret;
	}

	*k = next;
	return 0;
}

/* A key on its own, ended at @n. */
static int __init xbc_parse_key(char **k, char *n)
{
	struct xbc_node *prev_parent = last_parent;
	int ret;

	*k = strim(*k);
	if (**k != '\0') {
		ret = __xbc_parse_keys(*k);
		if (ret)
			return ret;
		last_parent = prev_parent;
	}
	*k = n;
	return 0;
}

static int __init xbc_open_brace(char **k, char *n)
{
	int ret;

	ret = __xbc_parse_keys(*k);
	if (ret)
		return ret;
	*k = n;
	return __xbc_open_brace(n - 1);
}

static int __init xbc_close_brace(char **k, char *n)
{
	int ret;

	ret = xbc_parse_key(k, n);
	if (ret)
		return ret;
	return __xbc_close_brace(n - 1);
}

static int __init xbc_verify_tree(void)
{
	int depth, len, wlen;
	struct xbc_node *n, *m;

	if (brace_index) {
		n = &xbc_nodes[open_brace[brace_index - 1]];
		return xbc_parse_error("Brace is not closed", xbc_node_get_data(n));
	}

	if (xbc_node_num == 0) {
		xbc_parse_error("Empty config", xbc_data);
		return -ENOENT;
	}

	for (int i = 0; i < xbc_node_num; i++) {
		if (xbc_nodes[i].next > xbc_node_num)
			return xbc_parse_error("No closing brace",
					       xbc_node_get_data(xbc_nodes + i));
	}

	/*
	 * The key limits, on every path of key words: subkeys of a key that also has a value
	 * are checked too, so that every leaf's name fits the name buffer.
	 */
	n = &xbc_nodes[0];
	depth = 1;
	len = 0;
	while (n) {
		wlen = (int)strlen(xbc_node_get_data(n)) + 1;
		len += wlen;
		if (len > XBC_KEYLEN_MAX)
			return xbc_parse_error("Too long key length", xbc_node_get_data(n));

		m = xbc_node_get_subkey(n);
		if (m) {
			n = m;
			depth++;
			if (depth > XBC_DEPTH_MAX)
				return xbc_parse_error("Too many key words", xbc_node_get_data(n));
			continue;
		}
		len -= wlen;
		m = xbc_node_get_next(n);
		while (!m) {
			n = xbc_node_get_parent(n);
			if (!n)
				break;
			len -= (int)strlen(xbc_node_get_data(n)) + 1;
			depth--;
			m = xbc_node_get_next(n);
		}
		n = m;
	}
	return 0;
}

static int __init xbc_parse_tree(void)
{
	char *p, *q;
	int ret = 0, c;

	last_parent = nullptr;
	p = xbc_data;
	do {
		q = strpbrk(p, "{}=+;:\n#");
		if (!q) {
			p = skip_spaces(p);
			if (*p != '\0')
				ret = xbc_parse_error("No delimiter", p);
			break;
		}

		c = *q;
		*q++ = '\0';
		switch (c) {
		case ':':
		case '+':
			if (*q != '=') {
				ret = xbc_parse_error(c == '+' ? "Wrong '+' operator" :
							       "Wrong ':' operator", q - 1);
				break;
			}
			q++;
			[[fallthrough]];
		case '=':
			ret = xbc_parse_kv(&p, q, c);
			break;
		case '{':
			ret = xbc_open_brace(&p, q);
			break;
		case '#':
			q = skip_comment(q);
			[[fallthrough]];
		case ';':
		case '\n':
			ret = xbc_parse_key(&p, q);
			break;
		case '}':
			ret = xbc_close_brace(&p, q);
			break;
		}
	} while (!ret);

	return ret;
}

void __init _xbc_exit(bool early)
{
	xbc_free_mem(xbc_data, xbc_data_size, early);
	xbc_data = nullptr;
	xbc_data_size = 0;
	xbc_node_num = 0;
	xbc_free_mem(xbc_nodes, sizeof(struct xbc_node) * XBC_NODE_MAX, early);
	xbc_nodes = nullptr;
	brace_index = 0;
	last_parent = nullptr;
	xbc_err_msg = nullptr;
	xbc_err_pos = 0;
	xbc_mem_from_slab = false;
}

int __init xbc_init(const char *data, size_t size, const char **emsg, int *epos)
{
	int ret;

	if (epos)
		*epos = -1;

	if (xbc_data) {
		if (emsg)
			*emsg = "Bootconfig is already initialized";
		return -EBUSY;
	}
	if (size > XBC_DATA_MAX || size == 0) {
		if (emsg)
			*emsg = size ? "Config data is too big" : "Config data is empty";
		return -ERANGE;
	}

	xbc_mem_from_slab = slab_is_available();
	xbc_data = (char *)xbc_alloc_mem(size + 1);
	if (!xbc_data) {
		if (emsg)
			*emsg = "Failed to allocate bootconfig data";
		xbc_mem_from_slab = false;
		return -ENOMEM;
	}
	memcpy(xbc_data, data, size);
	xbc_data[size] = '\0';
	xbc_data_size = size + 1;

	xbc_nodes = (struct xbc_node *)xbc_alloc_mem(sizeof(struct xbc_node) * XBC_NODE_MAX);
	if (!xbc_nodes) {
		if (emsg)
			*emsg = "Failed to allocate bootconfig nodes";
		_xbc_exit(true);
		return -ENOMEM;
	}
	memset(xbc_nodes, 0, sizeof(struct xbc_node) * XBC_NODE_MAX);

	ret = xbc_parse_tree();
	if (!ret)
		ret = xbc_verify_tree();

	if (ret < 0) {
		if (epos)
			*epos = xbc_err_pos;
		if (emsg)
			*emsg = xbc_err_msg;
		_xbc_exit(true);
	} else {
		ret = xbc_node_num;
	}
	return ret;
}

int __init xbc_get_info(int *node_size, size_t *data_size)
{
	if (!xbc_data)
		return -ENODEV;
	if (node_size)
		*node_size = xbc_node_num;
	if (data_size)
		*data_size = xbc_data_size;
	return 0;
}
