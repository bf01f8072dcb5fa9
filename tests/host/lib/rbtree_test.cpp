/*
 * Red-black trees: a randomised model check against std::map with the red-black properties
 * verified after every operation, the edge cases of the traversals, an augmented tree that keeps
 * a subtree maximum, and the latched tree.  The seed is printed; NORVU_SEED sets it.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/rbtree.h>
#include <norvu/rbtree_augmented.h>
#include <norvu/rbtree_latch.h>

namespace {

struct knode {
	long key;
	int id;			/* distinguishes nodes of equal keys */
	struct rb_node rb;
};

bool knode_less(struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(a, struct knode, rb)->key < rb_entry(b, const struct knode, rb)->key;
}

int knode_cmp(const long *key, const struct rb_node *n)
{
	long k = rb_entry(n, const struct knode, rb)->key;

	return *key < k ? -1 : *key > k ? 1 : 0;
}

/*
 * Checks every red-black property and the parent links of the subtree at @n (whose parent
 * should be @parent); returns its black height, or -1 after reporting a failure.
 */
int check_subtree(const struct rb_node *n, const struct rb_node *parent, size_t *count)
{
	if (!n)
		return 1;
	(*count)++;
	if (rb_parent(n) != parent) {
		ADD_FAILURE() << "wrong parent link";
		return -1;
	}
	if (n->__rb_parent_color & 2) {
		ADD_FAILURE() << "bit 1 of the parent word is set";
		return -1;
	}
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) ||
			     (n->rb_right && rb_is_red(n->rb_right)))) {
		ADD_FAILURE() << "red node with a red child";
		return -1;
	}
	int l = check_subtree(n->rb_left, n, count);
	int r = check_subtree(n->rb_right, n, count);
	if (l < 0 || r < 0)
		return -1;
	if (l != r) {
		ADD_FAILURE() << "black heights differ: " << l << " vs " << r;
		return -1;
	}
	return l + (rb_is_black(n) ? 1 : 0);
}

int height(const struct rb_node *n)
{
	return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
}

/* Verifies the tree's shape and returns its black height (-1 on failure). */
int verify(const struct rb_root *root, size_t expected_count)
{
	size_t count = 0;

	if (root->rb_node && root->rb_node->__rb_parent_color != RB_BLACK) {
		ADD_FAILURE() << "the root's word is not exactly 1 (black, no parent)";
		return -1;
	}
	int bh = check_subtree(root->rb_node, nullptr, &count);
	EXPECT_EQ(count, expected_count);
	if (bh > 0) {
		EXPECT_LE(height(root->rb_node), 2 * (bh - 1))
			<< "taller than twice the black height";
	}
	return bh;
}

/* In-order keys, forwards with rb_next and backwards with rb_prev, which must agree. */
std::vector<long> inorder(const struct rb_root *root)
{
	std::vector<long> fwd, back;

	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		fwd.push_back(rb_entry(n, struct knode, rb)->key);
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		back.push_back(rb_entry(n, struct knode, rb)->key);
	std::reverse(back.begin(), back.end());
	EXPECT_EQ(fwd, back);
	return fwd;
}

TEST(Rbtree, RandomisedModelCheckAgainstStdMap)
{
	std::mt19937_64 rng(host::test_seed());
	const long key_space = 600;

	for (int round = 0; round < 4; round++) {
		struct rb_root_cached root = RB_ROOT_CACHED;
		std::map<long, std::unique_ptr<knode>> model;
		int next_id = 0;

		for (int step = 0; step < 3000; step++) {
			long key = (long)(rng() % key_space);
			unsigned op = rng() % 10;

			if (op < 5) {			/* insert */
				if (model.count(key))
					continue;
				auto n = std::make_unique<knode>(knode{ key, next_id++, {} });
				bool smallest = model.empty() || key < model.begin()->first;
				struct rb_node *ret = rb_add_cached(&n->rb, &root, knode_less);
				EXPECT_EQ(ret, smallest ? &n->rb : nullptr);
				model.emplace(key, std::move(n));
			} else if (op < 8) {		/* erase */
				auto it = model.lower_bound(key);
				if (it == model.end())
					continue;
				bool was_first = it == model.begin();
				struct rb_node *ret = rb_erase_cached(&it->second->rb, &root);
				auto after = std::next(it);
				/* The new leftmost is returned when the leftmost went. */
				struct rb_node *expect = nullptr;
				if (was_first && after != model.end())
					expect = &after->second->rb;
				EXPECT_EQ(ret, expect);
				model.erase(it);
			} else if (op < 9) {		/* replace in place */
				auto it = model.lower_bound(key);
				if (it == model.end())
					continue;
				auto n = std::make_unique<knode>(knode{ it->first, next_id++, {} });
				if (root.rb_leftmost == &it->second->rb)
					root.rb_leftmost = &n->rb;
				rb_replace_node(&it->second->rb, &n->rb, &root.rb_root);
				it->second = std::move(n);
			} else {			/* lookup and neighbours */
				struct rb_node *found = rb_find(&key, &root.rb_root, knode_cmp);
				auto it = model.find(key);
				if (it == model.end()) {
					EXPECT_EQ(found, nullptr);
					continue;
				}
				ASSERT_EQ(found, &it->second->rb);
				auto nx = std::next(it);
				EXPECT_EQ(rb_next(found),
					  nx == model.end() ? nullptr : &nx->second->rb);
				if (it == model.begin())
					EXPECT_EQ(rb_prev(found), nullptr);
				else
					EXPECT_EQ(rb_prev(found), &std::prev(it)->second->rb);
			}

			/* After every change: the invariants, the ends and the cached leftmost. */
			ASSERT_GE(verify(&root.rb_root, model.size()), model.empty() ? 1 : 2)
				<< "round " << round << " step " << step;
			if (model.empty()) {
				EXPECT_EQ(rb_first(&root.rb_root), nullptr);
				EXPECT_EQ(rb_last(&root.rb_root), nullptr);
				EXPECT_TRUE(RB_EMPTY_ROOT(&root.rb_root));
			} else {
				EXPECT_EQ(rb_first(&root.rb_root), &model.begin()->second->rb);
				EXPECT_EQ(rb_last(&root.rb_root), &model.rbegin()->second->rb);
			}
			EXPECT_EQ(rb_first_cached(&root), rb_first(&root.rb_root));
			if (step % 64 == 0) {
				std::vector<long> keys;
				for (auto &kv : model)
					keys.push_back(kv.first);
				ASSERT_EQ(inorder(&root.rb_root), keys);
			}
		}

		/* Tear down in post-order. */
		size_t visited = 0;
		struct knode *pos, *n;
		rbtree_postorder_for_each_entry_safe(pos, n, &root.rb_root, rb) {
			visited++;
			EXPECT_EQ(model.count(pos->key), 1u);
		}
		EXPECT_EQ(visited, model.size());
	}
}

TEST(Rbtree, EdgeCases)
{
	struct rb_root root = RB_ROOT;
	knode a{ 5, 0, {} }, b{ 7, 1, {} };

	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);
	EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

	rb_add(&a.rb, &root, knode_less);
	EXPECT_EQ(a.rb.__rb_parent_color, 1u) << "first node: black, no parent";
	EXPECT_EQ(rb_first(&root), &a.rb);
	EXPECT_EQ(rb_last(&root), &a.rb);
	EXPECT_EQ(rb_next(&a.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);

	rb_erase(&a.rb, &root);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(root.rb_node, nullptr);

	/* A cleared node belongs to no tree, and the traversals say so. */
	RB_CLEAR_NODE(&b.rb);
	EXPECT_TRUE(RB_EMPTY_NODE(&b.rb));
	EXPECT_EQ(rb_next(&b.rb), nullptr);
	EXPECT_EQ(rb_prev(&b.rb), nullptr);
	rb_add(&b.rb, &root, knode_less);
	EXPECT_FALSE(RB_EMPTY_NODE(&b.rb));
}

TEST(Rbtree, AscendingInsertsStayBalanced)
{
	std::vector<knode> nodes(1 << 12);
	struct rb_root root = RB_ROOT;

	for (size_t i = 0; i < nodes.size(); i++) {
		nodes[i].key = (long)i;
		struct rb_node **link = &root.rb_node, *parent = nullptr;
		while (*link) {		/* the open-coded descent */
			parent = *link;
			link = &parent->rb_right;
		}
		rb_link_node(&nodes[i].rb, parent, link);
		rb_insert_color(&nodes[i].rb, &root);
	}
	int bh = verify(&root, nodes.size());
	EXPECT_GT(bh, 1);
	EXPECT_LE(height(root.rb_node), 2 * 13);

	long expect = 0;
	for (struct rb_node *n = rb_first(&root); n; n = rb_next(n))
		ASSERT_EQ(rb_entry(n, struct knode, rb)->key, expect++);
	EXPECT_EQ(expect, (long)nodes.size());

	/* Erase from the front: the deletion fix-up runs on every shape. */
	for (size_t i = 0; i < nodes.size(); i += 2)
		rb_erase(&nodes[i].rb, &root);
	verify(&root, nodes.size() / 2);
	EXPECT_EQ(rb_entry(rb_first(&root), struct knode, rb)->key, 1);
}

TEST(Rbtree, PostorderVisitsChildrenBeforeParentsAndTheRootLast)
{
	std::vector<knode> nodes(200);
	struct rb_root root = RB_ROOT;

	for (size_t i = 0; i < nodes.size(); i++) {
		nodes[i].key = (long)((i * 37) % 200);
		rb_add(&nodes[i].rb, &root, knode_less);
	}
	std::set<const struct rb_node *> done;
	const struct rb_node *last = nullptr;
	for (struct rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
		if (n->rb_left) {
			EXPECT_TRUE(done.count(n->rb_left));
		}
		if (n->rb_right) {
			EXPECT_TRUE(done.count(n->rb_right));
		}
		EXPECT_TRUE(done.insert(n).second) << "visited twice";
		last = n;
	}
	EXPECT_EQ(done.size(), nodes.size());
	EXPECT_EQ(last, root.rb_node);

	/* The safe walk lets the body free each node. */
	struct rb_root heap_root = RB_ROOT;
	for (int i = 0; i < 100; i++)
		rb_add(&(new knode{ i, i, {} })->rb, &heap_root, knode_less);
	struct knode *pos, *n;
	int freed = 0;
	rbtree_postorder_for_each_entry_safe(pos, n, &heap_root, rb) {
		delete pos;
		freed++;
	}
	EXPECT_EQ(freed, 100);
}

TEST(Rbtree, EqualKeysGoAfterAndFindFirstReturnsTheLeftmost)
{
	std::vector<knode> nodes;
	for (int i = 0; i < 40; i++)
		nodes.push_back(knode{ i % 4, i, {} });
	struct rb_root_cached root = RB_ROOT_CACHED;

	for (auto &n : nodes) {
		struct rb_node *ret = rb_add_cached(&n.rb, &root, knode_less);
		/* Only the very first node of key 0 becomes the leftmost. */
		EXPECT_EQ(ret, n.id == 0 ? &n.rb : nullptr) << n.id;
	}
	EXPECT_EQ(rb_first_cached(&root), &nodes[0].rb);

	/* Equal keys come out in insertion order. */
	std::vector<int> ids;
	for (struct rb_node *p = rb_first(&root.rb_root); p; p = rb_next(p))
		ids.push_back(rb_entry(p, struct knode, rb)->id);
	for (size_t i = 1; i < ids.size(); i++) {
		const knode &x = nodes[ids[i - 1]], &y = nodes[ids[i]];
		EXPECT_TRUE(x.key < y.key || (x.key == y.key && x.id < y.id));
	}

	for (long key = 0; key < 5; key++) {
		struct rb_node *first = rb_find_first(&key, &root.rb_root, knode_cmp);
		if (key == 4) {
			EXPECT_EQ(first, nullptr);
			EXPECT_EQ(rb_find(&key, &root.rb_root, knode_cmp), nullptr);
			continue;
		}
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(rb_entry(first, struct knode, rb)->id, (int)key);
		EXPECT_EQ(rb_prev(first) ? rb_entry(rb_prev(first), struct knode, rb)->key : -1,
			  key - 1);
		struct rb_node *any = rb_find(&key, &root.rb_root, knode_cmp);
		ASSERT_NE(any, nullptr);
		EXPECT_EQ(rb_entry(any, struct knode, rb)->key, key);

		int matches = 0;
		struct rb_node *p;
		rb_for_each(p, &key, &root.rb_root, knode_cmp)
			matches++;
		EXPECT_EQ(matches, 10);
	}

	/* A lambda works as the comparison too. */
	long key = 2;
	struct rb_node *found = rb_find(key, &root.rb_root, [](long k, const struct rb_node *n) {
		long nk = rb_entry(n, const struct knode, rb)->key;
		return k < nk ? -1 : k > nk ? 1 : 0;
	});
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(rb_entry(found, struct knode, rb)->key, 2);
}

TEST(Rbtree, ReplaceNodeRcuTakesTheVictimsPlace)
{
	std::vector<knode> nodes(15);
	struct rb_root root = RB_ROOT;
	for (size_t i = 0; i < nodes.size(); i++) {
		nodes[i].key = (long)i;
		rb_add(&nodes[i].rb, &root, knode_less);
	}
	/* Replace the root, an inner node and a leaf. */
	knode fresh[3] = { { 0, 100, {} }, { 0, 101, {} }, { 0, 102, {} } };
	struct knode *victims[3] = { rb_entry(root.rb_node, struct knode, rb),
				     rb_entry(root.rb_node->rb_left, struct knode, rb),
				     rb_entry(rb_last(&root), struct knode, rb) };
	for (int i = 0; i < 3; i++) {
		fresh[i].key = victims[i]->key;
		unsigned long word = victims[i]->rb.__rb_parent_color;
		rb_replace_node_rcu(&victims[i]->rb, &fresh[i].rb, &root);
		EXPECT_EQ(fresh[i].rb.__rb_parent_color, word);
		long k = fresh[i].key;
		EXPECT_EQ(rb_find(&k, &root, knode_cmp), &fresh[i].rb);
	}
	verify(&root, nodes.size());
	std::vector<long> expect(15);
	for (int i = 0; i < 15; i++)
		expect[i] = i;
	EXPECT_EQ(inorder(&root), expect);
}

/* ---------------------------------------------------------------------------------------- */
/* An augmented tree: every node keeps the largest "last" of its subtree. */

struct inode {
	long start, last;
	long subtree_last;
	struct rb_node rb;
};

long inode_last(struct inode *n)
{
	return n->last;
}

RB_DECLARE_CALLBACKS_MAX(static, inode_augment, struct inode, rb, long, subtree_last, inode_last)

long true_max(const struct rb_node *n)
{
	if (!n)
		return -1;
	const struct inode *in = rb_entry(n, const struct inode, rb);
	return std::max({ in->last, true_max(n->rb_left), true_max(n->rb_right) });
}

void check_augmented(const struct rb_node *n)
{
	if (!n)
		return;
	const struct inode *in = rb_entry(n, const struct inode, rb);
	EXPECT_EQ(in->subtree_last, true_max(n)) << "stale subtree maximum at " << in->start;
	check_augmented(n->rb_left);
	check_augmented(n->rb_right);
}

void inode_insert(struct inode *node, struct rb_root_cached *root)
{
	struct rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;

	/* Bring the values on the way down up to date. */
	while (*link) {
		parent = *link;
		struct inode *p = rb_entry(parent, struct inode, rb);
		if (p->subtree_last < node->last)
			p->subtree_last = node->last;
		if (node->start < p->start) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	node->subtree_last = node->last;
	rb_link_node(&node->rb, parent, link);
	rb_insert_augmented_cached(&node->rb, root, leftmost, &inode_augment);
}

TEST(RbtreeAugmented, SubtreeMaximaStayRightThroughInsertsAndErases)
{
	std::mt19937_64 rng(host::test_seed());
	std::vector<std::unique_ptr<inode>> live;
	struct rb_root_cached root = RB_ROOT_CACHED;

	for (int step = 0; step < 3000; step++) {
		if (live.empty() || rng() % 3) {
			long start = (long)(rng() % 1000);
			live.push_back(std::make_unique<inode>(
				inode{ start, start + (long)(rng() % 200), 0, {} }));
			inode_insert(live.back().get(), &root);
		} else {
			size_t i = rng() % live.size();
			rb_erase_augmented_cached(&live[i]->rb, &root, &inode_augment);
			live.erase(live.begin() + (long)i);
		}
		ASSERT_GE(verify(&root.rb_root, live.size()), 1) << "step " << step;
		EXPECT_EQ(rb_first_cached(&root), rb_first(&root.rb_root));
		if (step % 16 == 0 || step > 2900)
			check_augmented(root.rb_root.rb_node);
		if (HasFailure())
			break;
	}
	/* The erase callbacks (copy, propagate) keep the values exact at every size. */
	while (!live.empty()) {
		rb_erase_augmented(&live.back()->rb, &root.rb_root, &inode_augment);
		if (root.rb_leftmost == &live.back()->rb)
			root.rb_leftmost = rb_first(&root.rb_root);
		live.pop_back();
		check_augmented(root.rb_root.rb_node);
	}
	EXPECT_TRUE(RB_EMPTY_ROOT(&root.rb_root));
}

/* ---------------------------------------------------------------------------------------- */

struct lnode {
	long key;
	struct latch_tree_node lt;
};

bool lnode_less(struct latch_tree_node *a, struct latch_tree_node *b)
{
	return container_of(a, struct lnode, lt)->key < container_of(b, struct lnode, lt)->key;
}

int lnode_comp(void *key, struct latch_tree_node *n)
{
	long k = *(long *)key, nk = container_of(n, struct lnode, lt)->key;
	return k < nk ? -1 : k > nk ? 1 : 0;
}

const struct latch_tree_ops lnode_ops = { .less = lnode_less, .comp = lnode_comp };

TEST(LatchTree, BothCopiesHoldEveryNode)
{
	struct latch_tree_root root = {};
	std::vector<lnode> nodes(64);

	for (size_t i = 0; i < nodes.size(); i++) {
		nodes[i].key = (long)(i * 3);
		latch_tree_insert(&nodes[i].lt, &root, &lnode_ops);
	}
	EXPECT_EQ(root.seq, 128u);
	verify(&root.tree[0], 64);
	verify(&root.tree[1], 64);

	for (long k = 0; k < 200; k++) {
		struct latch_tree_node *n = latch_tree_find(&k, &root, &lnode_ops);
		if (k % 3 == 0 && k < 192)
			EXPECT_EQ(n, &nodes[k / 3].lt) << k;
		else
			EXPECT_EQ(n, nullptr) << k;
	}

	for (size_t i = 0; i < nodes.size(); i += 2)
		latch_tree_erase(&nodes[i].lt, &root, &lnode_ops);
	verify(&root.tree[0], 32);
	verify(&root.tree[1], 32);
	long k = 3;
	EXPECT_EQ(latch_tree_find(&k, &root, &lnode_ops), &nodes[1].lt);
	k = 6;
	EXPECT_EQ(latch_tree_find(&k, &root, &lnode_ops), nullptr);
}

} /* namespace */
