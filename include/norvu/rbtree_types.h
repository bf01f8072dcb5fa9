/*
 * The red-black tree's node and root records, apart from its operations, for headers that
 * embed tree nodes but must not pull in the tree code (the task structure).
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
	struct rb_node *rb_node;
};

/* A root that also keeps the leftmost (smallest) node, NULL when the tree is empty. */
struct rb_root_cached {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
};

static_assert(sizeof(struct rb_node) == 24 && __builtin_offsetof(struct rb_node, rb_right) == 8 &&
	      __builtin_offsetof(struct rb_node, rb_left) == 16);
static_assert(sizeof(struct rb_root) == 8 && sizeof(struct rb_root_cached) == 16);
