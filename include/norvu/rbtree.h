/*
 * Intrusive red-black trees.
 *
 * The user embeds a struct rb_node in each object, walks down from the root with its own
 * comparison to find the link where a new node belongs, links it with rb_link_node() and calls
 * rb_insert_color() to restore the balance; rb_add() and rb_find() do the walk with a callback.
 * The tree never compares keys, never allocates and has no lock: writers serialise among
 * themselves.  Every child and root link changes by one aligned word store, so a reader without
 * the lock sees only node pointers or NULL (it may miss nodes and must validate its result).
 *
 * The parent pointer and the colour share one word: bit 0 is the colour (0 red, 1 black), bit 1
 * is always 0.  A node whose word holds its own address is on no tree (RB_CLEAR_NODE()).
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/kernel.h>
#include <norvu/rcupdate.h>
#include <norvu/types.h>

#include <norvu/rbtree_types.h>

#define rb_parent(r)	((struct rb_node *)((r)->__rb_parent_color & ~3UL))

#define RB_ROOT		(struct rb_root) { NULL }
#define RB_ROOT_CACHED	(struct rb_root_cached) { { NULL }, NULL }

#define rb_entry(ptr, type, member)	container_of(ptr, type, member)

/* rb_entry(), or NULL for a NULL node. */
#define rb_entry_safe(ptr, type, member) ({					\
	__typeof__(ptr) ____ptr = (ptr);					\
	____ptr ? rb_entry(____ptr, type, member) : (type *)NULL; })

#define RB_EMPTY_ROOT(root)	(READ_ONCE((root)->rb_node) == NULL)

/* A node is cleared (on no tree) when its parent word is its own address. */
#define RB_EMPTY_NODE(node)						\
	((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node)						\
	((node)->__rb_parent_color = (unsigned long)(node))

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

/* In-order neighbours and ends; NULL past the end and for a cleared node. */
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

/* Post-order: children before their parent, so the caller may free each node as it goes. */
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

/* @new_ takes @victim's place (same key) without rebalancing. */
void rb_replace_node(struct rb_node *victim, struct rb_node *new_, struct rb_root *root);
/* The same, publishing @new_ with a release store for readers under RCU. */
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_, struct rb_root *root);

/* Link @node as a red leaf at @rb_link, a child link of @parent (or the root's pointer). */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
				struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = NULL;

	WRITE_ONCE(*rb_link, node);
}

/* rb_link_node() for a tree that readers walk under RCU: the final store is a release. */
static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent,
				    struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = NULL;

	rcu_assign_pointer(*rb_link, node);
}

/*
 * Walk a tree whose nodes are embedded as @field: every node, or every node after the current
 * @pos, in post-order.  The body may free @pos.
 */
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)		\
	for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field); \
	     pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field),	\
					 __typeof__(*pos), field); 1; });	\
	     pos = n)

/* ---------------------------------------------------------------------------------------- */
/* Trees with a cached leftmost node. */

#define rb_first_cached(root)	(root)->rb_leftmost

/* rb_insert_color(); @leftmost says that the descent never turned right. */
static inline void rb_insert_color_cached(struct rb_node *node, struct rb_root_cached *root,
					  bool leftmost)
{
	if (leftmost)
		root->rb_leftmost = node;
	rb_insert_color(node, &root->rb_root);
}

/* rb_erase(); returns the new leftmost node if @node was the leftmost, else NULL. */
static inline struct rb_node *rb_erase_cached(struct rb_node *node, struct rb_root_cached *root)
{
	struct rb_node *leftmost = NULL;

	if (root->rb_leftmost == node)
		leftmost = root->rb_leftmost = rb_next(node);

	rb_erase(node, &root->rb_root);

	return leftmost;
}

/* ---------------------------------------------------------------------------------------- */
/*
 * Insertion and search with a callback.  The callbacks are template arguments, so a plain
 * function and a lambda both inline into the walk:
 *   less(const struct rb_node *a, const struct rb_node *b): a sorts before b;
 *   cmp(key, const struct rb_node *node): negative to go left, positive to go right, 0 on a match.
 */

/*
 * Insert @node into @tree.  A node equal to existing ones goes after them.  Returns @node if it
 * became the leftmost, else NULL.
 */
template <typename Less>
static __always_inline struct rb_node *rb_add_cached(struct rb_node *node,
						     struct rb_root_cached *tree, Less less)
{
	struct rb_node **link = &tree->rb_root.rb_node;
	struct rb_node *parent = NULL;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		if (less(node, parent)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}

	rb_link_node(node, parent, link);
	rb_insert_color_cached(node, tree, leftmost);

	return leftmost ? node : NULL;
}

/* Insert @node into @tree; a node equal to existing ones goes after them. */
template <typename Less>
static __always_inline void rb_add(struct rb_node *node, struct rb_root *tree, Less less)
{
	struct rb_node **link = &tree->rb_node;
	struct rb_node *parent = NULL;

	while (*link) {
		parent = *link;
		if (less(node, parent))
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}

	rb_link_node(node, parent, link);
	rb_insert_color(node, tree);
}

/* The first node met that matches @key, or NULL. */
template <typename Key, typename Cmp>
static __always_inline struct rb_node *rb_find(Key key, const struct rb_root *tree, Cmp cmp)
{
	struct rb_node *node = tree->rb_node;

	while (node) {
		int c = cmp(key, node);

		if (c < 0)
			node = node->rb_left;
		else if (c > 0)
			node = node->rb_right;
		else
			return node;
	}

	return NULL;
}

/* The leftmost node that matches @key, or NULL. */
template <typename Key, typename Cmp>
static __always_inline struct rb_node *rb_find_first(Key key, const struct rb_root *tree, Cmp cmp)
{
	struct rb_node *node = tree->rb_node;
	struct rb_node *match = NULL;

	while (node) {
		int c = cmp(key, node);

		if (c <= 0) {
			if (!c)
				match = node;
			node = node->rb_left;
		} else {
			node = node->rb_right;
		}
	}

	return match;
}

/* The node after @node if it also matches @key, else NULL. */
template <typename Key, typename Cmp>
static __always_inline struct rb_node *rb_next_match(Key key, struct rb_node *node, Cmp cmp)
{
	node = rb_next(node);
	if (node && cmp(key, node))
		node = NULL;
	return node;
}

/* Every node matching @key, in order: @node is a struct rb_node cursor. */
#define rb_for_each(node, key, tree, cmp)					\
	for ((node) = rb_find_first((key), (tree), (cmp));			\
	     (node); (node) = rb_next_match((key), (node), (cmp)))
