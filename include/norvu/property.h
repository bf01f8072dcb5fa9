/* Reading firmware nodes through their operations, whatever kind of firmware they come from. */
#pragma once

#include <norvu/fwnode.h>

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
/* Drops a reference taken by fwnode_handle_get() or a parent lookup; NULL is ignored. */
void fwnode_handle_put(struct fwnode_handle *fwnode);
/* The node's name and the prefix printed before it; NULL when the node has none. */
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode);
/* The parent with a reference taken, or NULL. */
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
/* The number of ancestors of @fwnode. */
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
/* The ancestor @depth levels up (0 is the node itself) with a reference taken, or NULL. */
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);
