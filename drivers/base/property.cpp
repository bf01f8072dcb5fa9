/*
 * Firmware-node access: every call goes through the node's operations, and a missing
 * operation reads as "nothing" (no name, no parent, no reference counting).
 */
#include <norvu/property.h>

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!fwnode || !fwnode->ops || !fwnode->ops->get)
		return fwnode;
	return fwnode->ops->get(fwnode);
}

void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (fwnode && fwnode->ops && fwnode->ops->put)
		fwnode->ops->put(fwnode);
}

const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	if (!fwnode || !fwnode->ops || !fwnode->ops->get_name)
		return nullptr;
	return fwnode->ops->get_name(fwnode);
}

const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	if (!fwnode || !fwnode->ops || !fwnode->ops->get_name_prefix)
		return nullptr;
	return fwnode->ops->get_name_prefix(fwnode);
}

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	if (!fwnode || !fwnode->ops || !fwnode->ops->get_parent)
		return nullptr;
	return fwnode->ops->get_parent(fwnode);
}

unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	unsigned int count = 0;

	while (parent) {
		struct fwnode_handle *next = fwnode_get_parent(parent);

		fwnode_handle_put(parent);
		parent = next;
		count++;
	}
	return count;
}

struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	fwnode = fwnode_handle_get(fwnode);
	while (fwnode && depth--) {
		struct fwnode_handle *parent = fwnode_get_parent(fwnode);

		fwnode_handle_put(fwnode);
		fwnode = parent;
	}
	return fwnode;
}
