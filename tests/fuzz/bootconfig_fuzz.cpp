/*
 * The boot configuration is read from the initial RAM disk, which anyone who can change the
 * boot files controls.  The fuzzer parses arbitrary text and, when it is accepted, walks the
 * whole tree: every link stays inside the table, every leaf's key composes within the key
 * length limit and finds the same leaf again, every array walks to its end, the command-line
 * form prints to the length it measured, and the tree is freed completely (LeakSanitizer).
 * A refused text must come with a message and a position inside the text (or -1).
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <norvu/bootconfig.h>
#include <norvu/errno.h>

namespace {

void walk(int nodes)
{
	struct xbc_node *root = xbc_root_node();
	struct xbc_node *knode, *vnode, *n;
	const char *val;
	char key[XBC_KEYLEN_MAX];

	if (!root)
		abort();
	for (int i = 0; i < nodes; i++) {
		n = root + i;
		if (n->next >= nodes || n->child >= nodes ||
		    (n->parent >= nodes && n->parent != XBC_NODE_MAX))
			abort();
		if (!xbc_node_get_data(n))
			abort();
	}

	xbc_for_each_key_value(knode, val) {
		if (!val || !xbc_node_is_leaf(knode))
			abort();
		int len = xbc_node_compose_key(knode, key, sizeof(key));
		/* Every key the parser accepts has a name that fits the key buffer. */
		if (len <= 0 || len >= XBC_KEYLEN_MAX)
			abort();
		if (xbc_find_node(key) != knode)
			abort();
		const char *v = xbc_find_value(key, &vnode);
		if (!v || (vnode ? strcmp(v, val) : *v != '\0'))
			abort();
		int elements = 0;
		if (vnode) {
			xbc_array_for_each_value(vnode, v) {
				if (!v || ++elements > nodes)
					abort();
			}
		}
	}

	for (struct xbc_node *top = root; top; top = xbc_node_get_next(top)) {
		int len = xbc_snprint_cmdline(nullptr, 0, top);

		if (len < 0) {
			if (len != -EINVAL)
				abort();
			continue;
		}
		char *buf = (char *)malloc((size_t)len + 1);
		if (xbc_snprint_cmdline(buf, (size_t)len + 1, top) != len ||
		    strlen(buf) != (size_t)len)
			abort();
		free(buf);
	}
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *msg = nullptr;
	int pos = -2;

	if (size > XBC_DATA_MAX + 1)
		return 0;

	int ret = xbc_init((const char *)data, size, &msg, &pos);
	if (ret > 0) {
		int nodes = 0;
		size_t data_size = 0;

		if (xbc_get_info(&nodes, &data_size) || nodes != ret || data_size != size + 1 ||
		    pos != -1)
			abort();
		walk(nodes);
		_xbc_exit(true);
	} else {
		if (!msg || pos < -1 || pos > (int)size)
			abort();
		if (ret != -EINVAL && ret != -ENOENT && ret != -ENOMEM && ret != -ERANGE)
			abort();
		if (xbc_root_node())
			abort();
	}
	return 0;
}
