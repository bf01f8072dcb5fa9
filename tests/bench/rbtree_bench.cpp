/*
 * The red-black tree against std::map on the same random keys: inserting a whole set, looking
 * keys up, and erasing a whole set.  The kernel tree links nodes the caller already owns; the
 * map allocates and frees one node per key, as a host program would.
 */
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <norvu/rbtree.h>

namespace {

struct knode {
	long key;
	struct rb_node rb;
};

bool knode_less(struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(a, struct knode, rb)->key < rb_entry(b, const struct knode, rb)->key;
}

int knode_cmp(long key, const struct rb_node *n)
{
	long k = rb_entry(n, const struct knode, rb)->key;
	return key < k ? -1 : key > k ? 1 : 0;
}

/* N distinct keys in random order. */
std::vector<long> shuffled_keys(size_t n, unsigned int seed)
{
	std::vector<long> keys(n);
	std::iota(keys.begin(), keys.end(), 0);
	for (auto &k : keys)
		k = k * 7919 + 13;
	std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
	return keys;
}

struct rb_set {
	std::vector<knode> nodes;
	struct rb_root root = RB_ROOT;

	explicit rb_set(const std::vector<long> &keys) : nodes(keys.size())
	{
		for (size_t i = 0; i < keys.size(); i++)
			nodes[i].key = keys[i];
	}
	void fill()
	{
		for (auto &n : nodes)
			rb_add(&n.rb, &root, knode_less);
	}
	void clear()
	{
		root = RB_ROOT;
	}
};

void BM_rbtree_insert(benchmark::State &state)
{
	rb_set set(shuffled_keys(state.range(0), 1));

	for (auto _ : state) {
		set.fill();
		benchmark::DoNotOptimize(set.root.rb_node);
		state.PauseTiming();
		set.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_stdmap_insert(benchmark::State &state)
{
	auto keys = shuffled_keys(state.range(0), 1);
	std::map<long, long> map;

	for (auto _ : state) {
		for (long k : keys)
			map.emplace(k, k);
		benchmark::DoNotOptimize(map.size());
		state.PauseTiming();
		map.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_rbtree_lookup(benchmark::State &state)
{
	rb_set set(shuffled_keys(state.range(0), 1));
	auto probes = shuffled_keys(state.range(0), 2);
	size_t i = 0;

	set.fill();
	for (auto _ : state) {
		struct rb_node *n = rb_find(probes[i], &set.root, knode_cmp);
		benchmark::DoNotOptimize(n);
		if (++i == probes.size())
			i = 0;
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_stdmap_lookup(benchmark::State &state)
{
	auto keys = shuffled_keys(state.range(0), 1);
	auto probes = shuffled_keys(state.range(0), 2);
	std::map<long, long> map;
	size_t i = 0;

	for (long k : keys)
		map.emplace(k, k);
	for (auto _ : state) {
		auto it = map.find(probes[i]);
		benchmark::DoNotOptimize(it);
		if (++i == probes.size())
			i = 0;
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_rbtree_erase(benchmark::State &state)
{
	rb_set set(shuffled_keys(state.range(0), 1));
	std::vector<struct rb_node *> victims;

	/* Erase in an order unrelated to the insertion order. */
	std::vector<size_t> idx(set.nodes.size());
	std::iota(idx.begin(), idx.end(), 0);
	std::shuffle(idx.begin(), idx.end(), std::mt19937(3));
	for (size_t i : idx)
		victims.push_back(&set.nodes[i].rb);

	for (auto _ : state) {
		state.PauseTiming();
		set.fill();
		state.ResumeTiming();
		for (struct rb_node *n : victims)
			rb_erase(n, &set.root);
		benchmark::DoNotOptimize(set.root.rb_node);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_stdmap_erase(benchmark::State &state)
{
	auto keys = shuffled_keys(state.range(0), 1);
	auto order = keys;
	std::shuffle(order.begin(), order.end(), std::mt19937(3));
	std::map<long, long> map;

	for (auto _ : state) {
		state.PauseTiming();
		for (long k : keys)
			map.emplace(k, k);
		state.ResumeTiming();
		for (long k : order)
			map.erase(k);
		benchmark::DoNotOptimize(map.size());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_rbtree_insert)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_stdmap_insert)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_rbtree_lookup)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_stdmap_lookup)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_rbtree_erase)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_stdmap_erase)->Arg(1 << 10)->Arg(1 << 16);

} /* namespace */
