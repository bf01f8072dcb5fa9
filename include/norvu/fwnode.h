/*
 * Firmware nodes: a device's description in the firmware (ACPI or software nodes), reached
 * through a table of operations that the node's kind fills in.
 */
#pragma once

struct fwnode_handle;

struct fwnode_operations {
	struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
	void (*put)(struct fwnode_handle *fwnode);
	const char *(*get_name)(const struct fwnode_handle *fwnode);
	/* The separator printed before the name in a full path, such as "/" or "". */
	const char *(*get_name_prefix)(const struct fwnode_handle *fwnode);
	/* The parent with a reference taken, or NULL at the root. */
	struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
};

struct fwnode_handle {
	struct fwnode_handle *secondary;
	const struct fwnode_operations *ops;
};
