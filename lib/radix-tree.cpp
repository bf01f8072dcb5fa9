/*
 * The radix tree: insertion, lookup, replacement, deletion, tags and chunk iteration over the
 * XArray's nodes, the node cache they share, and the per-CPU node reserve.
 *
 * A tree of height h has a top node of shift 6(h - 1); a single item at index 0 may live in
 * the head itself.  Nodes count their non-NULL slots (in an IDR: their allocated slots, which
 * may hold NULL); a node whose count drops to zero is freed, and a top node whose only entry
 * is in slot 0 is replaced by that entry (never for an IDR leaf: index 0 stays in a node).
 *
 * In an IDR tag 0 is the free-ID tag: set on free slots, summarised upward while any slot
 * below is free, and kept in the root for the whole tree.  Other trees summarise tags upward
 * while any slot below carries them.
 */
#include <norvu/radix-tree.h>
#include <norvu/bug.h>
#include <norvu/cpuhotplug.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/find.h>
#include <norvu/idr.h>
#include <norvu/kernel.h>
#include <norvu/list.h>
#include <norvu/percpu.h>
#include <norvu/slab.h>
#include <norvu/string.h>



struct kmem_cache *radix_tree_node_cachep;

/* The per-CPU node reserve, guarded by disabled preemption. */
DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

/* ---------------------------------------------------------------------------------------- */
/* The node cache: every object in it is zeroed apart from the fields an allocation sets. */

static void radix_tree_node_ctor(void *arg)
{
	struct xa_node *node = (struct xa_node *)arg;

	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_node_rcu_free(struct callback_head *head)
{
	struct xa_node *node = container_of(head, struct xa_node, callback_head);

	memset(node->slots, 0, sizeof(node->slots));
	memset(node->marks, 0, sizeof(node->marks));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_init(void)
{
	int ret;

	BUILD_BUG_ON(XA_SLOT_BITS > 8 * sizeof(unsigned char));
	BUILD_BUG_ON(RADIX_TREE_MAX_TAGS + ROOT_TAG_SHIFT > 32);
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct xa_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT,
						   radix_tree_node_ctor);
	ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr,
					radix_tree_cpu_dead);
	WARN_ON(ret < 0);
}

static void radix_tree_node_free(struct xa_node *node)
{
	node->array = XA_NODE_FREED;
	call_rcu(&node->callback_head, radix_tree_node_rcu_free);
}

/* ---------------------------------------------------------------------------------------- */
/* Small helpers */

static inline void *node_to_entry(const void *ptr)
{
	return (void *)((unsigned long)ptr | RADIX_TREE_INTERNAL_NODE);
}

static inline struct xa_node *entry_to_node(const void *ptr)
{
	return (struct xa_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}

static inline unsigned long shift_maxindex(unsigned int shift)
{
	return (RADIX_TREE_MAP_SIZE << shift) - 1;
}

static inline unsigned long node_maxindex(const struct xa_node *node)
{
	return shift_maxindex(node->shift);
}

/* The first index of slot offset of node, in the subtree that holds index. */
static inline unsigned long next_index(unsigned long index, const struct xa_node *node,
				       unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

static inline unsigned int get_slot_offset(const struct xa_node *parent, void __rcu **slot)
{
	return (unsigned int)(slot - parent->slots);
}

static inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->xa_flags & RADIX_TREE_GFP_MASK;
}

static inline bool is_idr(const struct radix_tree_root *root)
{
	return !!(root->xa_flags & ROOT_IS_IDR);
}

static inline void tag_set(struct xa_node *node, unsigned int tag, unsigned int offset)
{
	__set_bit(offset, node->tags[tag]);
}

static inline void tag_clear(struct xa_node *node, unsigned int tag, unsigned int offset)
{
	__clear_bit(offset, node->tags[tag]);
}

static inline bool tag_get(const struct xa_node *node, unsigned int tag, unsigned int offset)
{
	return test_bit(offset, node->tags[tag]);
}

static inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
	root->xa_flags |= (gfp_t)(1U << (tag + ROOT_TAG_SHIFT));
}

static inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
	root->xa_flags &= (gfp_t)~(1U << (tag + ROOT_TAG_SHIFT));
}

static inline void root_tag_clear_all(struct radix_tree_root *root)
{
	root->xa_flags &= (gfp_t)((1U << ROOT_TAG_SHIFT) - 1);
}

static inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
	return READ_ONCE(root->xa_flags) & (1U << (tag + ROOT_TAG_SHIFT));
}

static inline unsigned int root_tags_get(const struct radix_tree_root *root)
{
	return root->xa_flags >> ROOT_TAG_SHIFT;
}

/* The slot's tag, where the head's tags are the root's. */
static inline bool node_tag_get(const struct radix_tree_root *root, const struct xa_node *node,
				unsigned int tag, unsigned int offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

static inline bool any_tag_set(const struct xa_node *node, unsigned int tag)
{
	return READ_ONCE(node->tags[tag][0]) != 0;
}

static inline void all_tag_set(struct xa_node *node, unsigned int tag)
{
	node->tags[tag][0] = ~0UL;
}

/* The first slot at or after offset carrying tag, or RADIX_TREE_MAP_SIZE. */
static inline unsigned long radix_tree_find_next_bit(const struct xa_node *node,
						     unsigned int tag, unsigned long offset)
{
	return find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset);
}

/* One level down: the slot of index in parent; *nodep receives its entry. */
static unsigned int radix_tree_descend(const struct xa_node *parent, struct xa_node **nodep,
				       unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;

	*nodep = (struct xa_node *)rcu_dereference_raw(parent->slots[offset]);
	return offset;
}

/* The head into *nodep and the largest index the tree covers; returns top shift + 6 or 0. */
static unsigned int radix_tree_load_root(const struct radix_tree_root *root,
					 struct xa_node **nodep, unsigned long *maxindex)
{
	struct xa_node *node = (struct xa_node *)rcu_dereference_raw(root->xa_head);

	*nodep = node;
	if (likely(radix_tree_is_internal_node(node))) {
		node = entry_to_node(node);
		*maxindex = node_maxindex(node);
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Node allocation and the per-CPU reserve */

static struct xa_node *radix_tree_node_alloc(gfp_t gfp_mask, struct xa_node *parent,
					     struct radix_tree_root *root, unsigned int shift,
					     unsigned int offset, unsigned int count,
					     unsigned int nr_values)
{
	struct xa_node *ret = nullptr;

	/*
	 * A caller that cannot sleep (and is not in interrupt context, which never touches the
	 * reserve) tries the cache first, so that the node is charged to the caller, then takes
	 * a node it preloaded.
	 */
	if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt()) {
		struct radix_tree_preload *rtp;

		ret = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep,
							 gfp_mask | __GFP_NOWARN);
		if (ret)
			goto out;

		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr) {
			ret = rtp->nodes;
			rtp->nodes = ret->parent;
			rtp->nr--;
		}
		goto out;
	}
	ret = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
out:
	BUG_ON(radix_tree_is_internal_node(ret));
	if (ret) {
		ret->shift = (unsigned char)shift;
		ret->offset = (unsigned char)offset;
		ret->count = (unsigned char)count;
		ret->nr_values = (unsigned char)nr_values;
		ret->parent = parent;
		ret->array = root;
	}
	return ret;
}

/*
 * Fill this CPU's reserve to nr nodes.  Returns 0 with preemption disabled (the reserve is
 * then the caller's until radix_tree_preload_end()), or -ENOMEM with preemption enabled.
 */
int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
	struct radix_tree_preload *rtp;
	struct xa_node *node;

	/* Reserved nodes may end up in any memory cgroup's tree. */
	gfp_mask &= ~__GFP_ACCOUNT;

	preempt_disable();
	rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < nr) {
		preempt_enable();
		node = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
		if (node == nullptr)
			return -ENOMEM;
		preempt_disable();
		/* The task may have moved to another CPU meanwhile. */
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	/* Only a caller that may sleep can preload usefully. */
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
	return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
	/* Preloading does not help; keep the end call balanced. */
	preempt_disable();
	return 0;
}

int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, cpu);
	struct xa_node *node;

	while (rtp->nr) {
		node = rtp->nodes;
		rtp->nodes = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Growing and shrinking */

/* Add levels on top until index fits; returns the new top shift + 6, or -ENOMEM. */
static int radix_tree_extend(struct radix_tree_root *root, gfp_t gfp, unsigned long index,
			     unsigned int shift)
{
	void *entry;
	unsigned int maxshift;
	unsigned int tag;

	maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	entry = rcu_dereference_raw(root->xa_head);
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		goto out;

	do {
		struct xa_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);

		if (!node)
			return -ENOMEM;

		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			/* Propagate the aggregated tag info to the new child. */
			for (tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
			}
		}

		BUG_ON(shift > BITS_PER_LONG);
		if (radix_tree_is_internal_node(entry))
			entry_to_node(entry)->parent = node;
		else if (xa_is_value(entry))
			node->nr_values = 1;
		/* The old head (a node, an item or, in an IDR, NULL) becomes slot 0. */
		node->slots[0] = (void __rcu *)entry;
		entry = node_to_entry(node);
		rcu_assign_pointer(root->xa_head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
out:
	return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

/* Replace a top node whose only entry is in slot 0 by that entry, as long as possible. */
static bool radix_tree_shrink(struct radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		struct xa_node *node = (struct xa_node *)rcu_dereference_raw(root->xa_head);
		struct xa_node *child;

		if (!radix_tree_is_internal_node(node))
			break;
		node = entry_to_node(node);

		if (node->count != 1)
			break;
		child = (struct xa_node *)rcu_dereference_raw(node->slots[0]);
		if (!child)
			break;

		/* An IDR never moves index 0 into the head. */
		if (!node->shift && is_idr(root))
			break;

		if (radix_tree_is_internal_node(child))
			entry_to_node(child)->parent = nullptr;

		/*
		 * Readers may still walk the old top: they find the same entries through it
		 * until the grace period ends, except for an item in slot 0, which must not be
		 * taken for an item at index 0 of a node that no longer exists.
		 */
		WRITE_ONCE(root->xa_head, (void *)child);
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);

		node->count = 0;
		if (!radix_tree_is_internal_node(child))
			WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		shrunk = true;
	}
	return shrunk;
}

/* Free node and its ancestors while they are empty; shrink the top.  Whether any was freed. */
static bool delete_node(struct radix_tree_root *root, struct xa_node *node)
{
	bool deleted = false;

	do {
		struct xa_node *parent;

		if (node->count) {
			if (node_to_entry(node) == rcu_dereference_raw(root->xa_head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}

		parent = node->parent;
		if (parent) {
			WRITE_ONCE(parent->slots[node->offset], nullptr);
			parent->count--;
		} else {
			/* The whole tree is gone: its tags too (an IDR keeps its free tag). */
			if (!is_idr(root))
				root_tag_clear_all(root);
			WRITE_ONCE(root->xa_head, nullptr);
		}

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		deleted = true;

		node = parent;
	} while (node);

	return deleted;
}

/* ---------------------------------------------------------------------------------------- */
/* Insertion and lookup */

/* Create the path to index; *nodep and *slotp are the leaf (NULL: the head) and the slot. */
static int __radix_tree_create(struct radix_tree_root *root, unsigned long index,
			       struct xa_node **nodep, void __rcu ***slotp)
{
	struct xa_node *node = nullptr, *child;
	void __rcu **slot = (void __rcu **)&root->xa_head;
	unsigned long maxindex;
	unsigned int shift, offset = 0;
	gfp_t gfp = root_gfp_mask(root);

	shift = radix_tree_load_root(root, &child, &maxindex);

	/* Make sure the tree is high enough. */
	if (index > maxindex) {
		int error = radix_tree_extend(root, gfp, index, shift);

		if (error < 0)
			return error;
		shift = (unsigned int)error;
		child = (struct xa_node *)rcu_dereference_raw(root->xa_head);
	}

	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			/* Have to add a child node. */
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return -ENOMEM;
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		/* Go a level down. */
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = slot;
	return 0;
}

static int insert_entries(struct xa_node *node, void __rcu **slot, void *item)
{
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		node->count++;
		if (xa_is_value(item))
			node->nr_values++;
	}
	return 1;
}

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct xa_node *node;
	void __rcu **slot;
	int error;

	BUG_ON(radix_tree_is_internal_node(item));

	error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;

	error = insert_entries(node, slot, item);
	if (error < 0)
		return error;

	if (node) {
		unsigned int offset = get_slot_offset(node, slot);

		WARN_ON_ONCE(tag_get(node, 0, offset));
		WARN_ON_ONCE(tag_get(node, 1, offset));
		WARN_ON_ONCE(tag_get(node, 2, offset));
	} else {
		WARN_ON_ONCE(root_tags_get(root));
	}
	return 0;
}

void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct xa_node **nodep, void __rcu ***slotp)
{
	struct xa_node *node, *parent;
	unsigned long maxindex;
	void __rcu **slot;

restart:
	parent = nullptr;
	slot = (void __rcu **)&root->xa_head;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
		if (node == RADIX_TREE_RETRY)
			goto restart;
		if (parent->shift == 0)
			break;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void __rcu **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
	void __rcu **slot;

	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

/* ---------------------------------------------------------------------------------------- */
/* Replacing */

static void replace_slot(void __rcu **slot, void *item, struct xa_node *node, int count,
			 int values)
{
	if (node && (count || values)) {
		node->count = (unsigned char)(node->count + count);
		node->nr_values = (unsigned char)(node->nr_values + values);
	}
	rcu_assign_pointer(*slot, item);
}

/* The change of the slot's node count: in an IDR, allocated slots count, NULL or not. */
static int calculate_count(const struct radix_tree_root *root, const struct xa_node *node,
			   void __rcu **slot, void *item, void *old)
{
	if (is_idr(root)) {
		unsigned int offset = node ? get_slot_offset(node, slot) : 0;
		bool free = node_tag_get(root, node, IDR_FREE, offset);

		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

void __radix_tree_replace(struct radix_tree_root *root, struct xa_node *node,
			  void __rcu **slot, void *item)
{
	void *old = rcu_dereference_raw(*slot);
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = calculate_count(root, node, slot, item, old);

	/* Only the head may change its count without a node to account it in. */
	WARN_ON_ONCE(!node && (slot != (void __rcu **)&root->xa_head) && (count || values));
	replace_slot(slot, item, node, count, values);

	if (!node)
		return;

	delete_node(root, node);
}

void radix_tree_replace_slot(struct radix_tree_root *root, void __rcu **slot, void *item)
{
	__radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			     void __rcu **slot, void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

/* ---------------------------------------------------------------------------------------- */
/* Tags */

static void node_tag_clear(struct radix_tree_root *root, struct xa_node *node,
			   unsigned int tag, unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;

		offset = node->offset;
		node = node->parent;
	}

	/* Clear the root's tag bit. */
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

static void node_tag_set(struct radix_tree_root *root, struct xa_node *node, unsigned int tag,
			 unsigned int offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xa_node *node, *parent;
	unsigned long maxindex;

	radix_tree_load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		BUG_ON(!node);

		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}

	/* Set the root's tag bit. */
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);

	return node;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xa_node *node, *parent;
	unsigned long maxindex;
	unsigned int offset = 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	parent = nullptr;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}

	if (node)
		node_tag_clear(root, parent, tag, offset);

	return node;
}

void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			       unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, (unsigned int)(iter->index & RADIX_TREE_MAP_MASK));
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index,
		       unsigned int tag)
{
	struct xa_node *node, *parent;
	unsigned long maxindex;

	if (!root_tag_get(root, tag))
		return 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);

		if (!tag_get(parent, tag, offset))
			return 0;
		if (node == RADIX_TREE_RETRY)
			break;
	}

	return 1;
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

/* ---------------------------------------------------------------------------------------- */
/* Deleting */

static bool __radix_tree_delete(struct radix_tree_root *root, struct xa_node *node,
				void __rcu **slot)
{
	void *old = rcu_dereference_raw(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = node ? get_slot_offset(node, slot) : 0;
	unsigned int tag;

	if (is_idr(root)) {
		node_tag_set(root, node, IDR_FREE, offset);
	} else {
		for (tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	}

	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter,
			    void __rcu **slot)
{
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index;
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct xa_node *node = nullptr;
	void __rcu **slot = nullptr;
	void *entry;

	entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!slot)
		return nullptr;
	/* An empty slot; in an IDR, an allocated ID holding NULL is deleted all the same. */
	if (!entry && (!is_idr(root) ||
		       node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
		return nullptr;

	if (item && entry != item)
		return nullptr;

	__radix_tree_delete(root, node, slot);

	return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

/* ---------------------------------------------------------------------------------------- */
/* Iteration */

static void set_iter_tags(struct radix_tree_iter *iter, const struct xa_node *node,
			  unsigned int offset, unsigned int tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	iter->tags = node->tags[tag][0] >> offset;
}

void __rcu **radix_tree_iter_resume(void __rcu **slot, struct radix_tree_iter *iter)
{
	iter->index++;
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

void __rcu **radix_tree_next_chunk(const struct radix_tree_root *root,
				   struct radix_tree_iter *iter, unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct xa_node *node, *child;
	unsigned long index, offset, maxindex;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	/*
	 * Catch next_index overflow after ~0UL.  iter->index never overflows during iteration;
	 * it can be zero only at the beginning.
	 */
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		/* A single item in the head. */
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return (void __rcu **)&root->xa_head;
	}

	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, (unsigned int)offset) :
		    !child) {
			/* A hole. */
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;

			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = radix_tree_find_next_bit(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE) {
					if (rcu_dereference_raw(node->slots[offset]))
						break;
				}
			}
			index &= ~node_maxindex(node);
			index += offset << node->shift;
			/* Overflow after ~0UL. */
			if (!index)
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = (struct xa_node *)rcu_dereference_raw(node->slots[offset]);
		}

		if (!child)
			goto restart;
		if (child == RADIX_TREE_RETRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	/* Update the iterator state. */
	iter->index = (index & ~node_maxindex(node)) | offset;
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;

	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, (unsigned int)offset, tag);

	return node->slots + offset;
}

/*
 * The present entries from first_index on, up to max_items of them, over the slots the
 * iteration flags select (0: every slot; RADIX_TREE_ITER_TAGGED | tag: the tagged ones).
 */
static unsigned int gang_lookup(const struct radix_tree_root *root, void **results,
				unsigned long first_index, unsigned int max_items,
				unsigned int flags)
{
	struct radix_tree_iter iter;
	void __rcu **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	for (slot = radix_tree_iter_init(&iter, first_index);
	     slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		results[ret] = rcu_dereference_raw(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}

	return ret;
}

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	return gang_lookup(root, results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	return gang_lookup(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag);
}

unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root,
					     void __rcu ***results, unsigned long first_index,
					     unsigned int max_items, unsigned int tag)
{
	struct radix_tree_iter iter;
	void __rcu **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = slot;
		if (++ret == max_items)
			break;
	}

	return ret;
}

/* ---------------------------------------------------------------------------------------- */
/* The IDR's free-slot search */

void __rcu **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter,
			  gfp_t gfp, unsigned long max)
{
	struct xa_node *node = nullptr, *child;
	void __rcu **slot = (void __rcu **)&root->xa_head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	if (!radix_tree_tagged(root, IDR_FREE))
		start = start > maxindex + 1 ? start : maxindex + 1;
	if (start > max)
		return ERR_PTR(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);

		if (error < 0)
			return ERR_PTR(error);
		shift = (unsigned int)error;
		child = (struct xa_node *)rcu_dereference_raw(root->xa_head);
	}
	/* ID 0 goes into a leaf, never the head. */
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			/* Have to add a child node. */
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return ERR_PTR(-ENOMEM);
			all_tag_set(child, IDR_FREE);
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = (unsigned int)radix_tree_find_next_bit(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > max || start == 0)
				return ERR_PTR(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1U;
				node = node->parent;
				if (!node)
					goto grow;
				/* Carry on down from this level. */
				shift = node->shift;
				offset = (unsigned int)radix_tree_find_next_bit(node, IDR_FREE, offset);
				start = next_index(start, node, offset);
				if (start > max || start == 0)
					return ERR_PTR(-ENOSPC);
			}
			child = (struct xa_node *)rcu_dereference_raw(node->slots[offset]);
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->next_index = 1 + min<unsigned long>(max, start | node_maxindex(node));
	else
		iter->next_index = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);

	return slot;
}
