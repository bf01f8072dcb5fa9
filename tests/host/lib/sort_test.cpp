/*
 * Sorting, searching, heaps and union-find: the array sort against std::sort on random arrays
 * of several element sizes (built-in and caller swaps, with and without the private
 * argument), the exact callback counts of the small cases, bsearch over tables, the min-heap
 * against std::priority_queue under random push/pop/replace/delete sequences, list_sort's
 * stability and its periodic self-comparison, and union-find.
 */
#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/bsearch.h>
#include <norvu/kernel.h>
#include <norvu/list.h>
#include <norvu/list_sort.h>
#include <norvu/min_heap.h>
#include <norvu/sort.h>
#include <norvu/union_find.h>

namespace {

/* An element of N bytes whose key is its first 4 bytes; the rest is a tag that must follow. */
template <size_t N> struct Elem {
	unsigned char b[N];

	u32 key() const
	{
		u32 k = 0;
		memcpy(&k, b, std::min<size_t>(N, 4));
		return k;
	}
};

template <size_t N> int cmp_elem(const void *a, const void *b)
{
	u32 ka = ((const Elem<N> *)a)->key(), kb = ((const Elem<N> *)b)->key();
	return ka < kb ? -1 : ka > kb;
}

template <size_t N> int cmp_elem_desc_r(const void *a, const void *b, const void *priv)
{
	(*(int *)priv)++;
	return -cmp_elem<N>(a, b);
}

int swaps_seen;

template <size_t N> void swap_elem(void *a, void *b, int size)
{
	EXPECT_EQ(size, (int)N);
	swaps_seen++;
	std::swap(*(Elem<N> *)a, *(Elem<N> *)b);
}

template <size_t N> void swap_elem_r(void *a, void *b, int size, const void *priv)
{
	EXPECT_EQ(*(const int *)priv >= 0, true);
	std::swap(*(Elem<N> *)a, *(Elem<N> *)b);
}

/* Random elements: keys from a small range (many equal keys); the tag is a function of the key
 * and a per-element salt, so a whole element must move as one. */
template <size_t N> std::vector<Elem<N>> random_elems(std::mt19937_64 &rng, size_t n, u32 range)
{
	std::vector<Elem<N>> v(n);

	for (auto &e : v) {
		u32 k = (u32)(rng() % range);
		for (size_t i = 0; i < N; i++)
			e.b[i] = (unsigned char)(i < 4 ? k >> (8 * i) : (k * 31 + i) & 0xff);
	}
	return v;
}

template <size_t N> std::vector<std::string> as_strings(const std::vector<Elem<N>> &v)
{
	std::vector<std::string> s;

	for (auto &e : v)
		s.emplace_back((const char *)e.b, N);
	return s;
}

template <size_t N> void check_sort_against_std(std::mt19937_64 &rng)
{
	for (size_t n : { 0, 1, 2, 3, 4, 5, 7, 8, 31, 100, 1000, 4097 }) {
		for (u32 range : { 3u, 1000u, 0xffffffffu }) {
			auto v = random_elems<N>(rng, n, N >= 4 ? range : std::min(range, 256u));
			auto expect = v;
			std::sort(expect.begin(), expect.end(),
				  [](const Elem<N> &a, const Elem<N> &b) { return a.key() < b.key(); });

			/* sort with the built-in swap */
			auto a = v;
			norvu_sort(a.data(), n, N, cmp_elem<N>, nullptr);
			/* sort with the caller's swap */
			auto b = v;
			norvu_sort(b.data(), n, N, cmp_elem<N>, swap_elem<N>);
			/* sort_r descending, counting comparisons through priv */
			auto c = v;
			int calls = 0;
			sort_r(c.data(), n, N, cmp_elem_desc_r<N>, swap_elem_r<N>, &calls);
			std::reverse(c.begin(), c.end());
			/* the non-atomic form */
			auto d = v;
			sort_nonatomic(d.data(), n, N, cmp_elem<N>, nullptr);

			/* Equal keys may be permuted: compare sorted multisets of whole elements. */
			auto keys = [](const std::vector<Elem<N>> &x) {
				std::vector<u32> k;
				for (auto &e : x)
					k.push_back(e.key());
				return k;
			};
			auto whole = [](std::vector<Elem<N>> x) {
				auto s = as_strings<N>(x);
				std::sort(s.begin(), s.end());
				return s;
			};
			SCOPED_TRACE("size " + std::to_string(N) + " n " + std::to_string(n));
			EXPECT_EQ(keys(a), keys(expect));
			EXPECT_EQ(keys(b), keys(expect));
			EXPECT_EQ(keys(c), keys(expect));
			EXPECT_EQ(keys(d), keys(expect));
			EXPECT_EQ(whole(a), whole(v));
			EXPECT_EQ(whole(b), whole(v));
			EXPECT_EQ(whole(c), whole(v));
			/* n log2 n + O(n) comparisons at most */
			double bound = n < 2 ? 0 : n * std::log2((double)n) + 4.0 * n;
			EXPECT_LE(calls, (int)bound);
		}
	}
}

TEST(Sort, MatchesStdSortForElementSizes)
{
	std::mt19937_64 rng(host::test_seed());

	check_sort_against_std<1>(rng);
	check_sort_against_std<4>(rng);
	check_sort_against_std<6>(rng);
	check_sort_against_std<8>(rng);
	check_sort_against_std<12>(rng);
	check_sort_against_std<16>(rng);
	check_sort_against_std<24>(rng);
	check_sort_against_std<40>(rng);
}

int cmp_calls;

int counting_cmp(const void *a, const void *b)
{
	cmp_calls++;
	return *(const int *)a - *(const int *)b;
}

void counting_swap(void *a, void *b, int size)
{
	swaps_seen++;
	std::swap(*(int *)a, *(int *)b);
}

TEST(Sort, SmallArraysMakeTheExpectedCallbacks)
{
	int one[1] = { 5 };
	int two[2] = { 9, 3 };
	int two_sorted[2] = { 3, 9 };

	cmp_calls = swaps_seen = 0;
	norvu_sort(one, 0, sizeof(int), counting_cmp, counting_swap);
	norvu_sort(one, 1, sizeof(int), counting_cmp, counting_swap);
	norvu_sort(two, 2, 0, counting_cmp, counting_swap);	/* size 0: nothing */
	EXPECT_EQ(cmp_calls, 0);
	EXPECT_EQ(swaps_seen, 0);

	norvu_sort(two, 2, sizeof(int), counting_cmp, counting_swap);
	EXPECT_EQ(cmp_calls, 1);
	EXPECT_EQ(two[0], 3);
	EXPECT_EQ(two[1], 9);

	cmp_calls = 0;
	norvu_sort(two_sorted, 2, sizeof(int), counting_cmp, counting_swap);
	EXPECT_EQ(cmp_calls, 1);
	EXPECT_EQ(two_sorted[0], 3);
	EXPECT_EQ(two_sorted[1], 9);
}

/* The built-in swap works on unaligned elements of every width. */
TEST(Sort, BuiltInSwapOnUnalignedElements)
{
	std::mt19937_64 rng(7);

	for (size_t size : { 6, 12, 16 }) {
		std::vector<unsigned char> buf(1 + 300 * size);
		unsigned char *base = buf.data() + 1;
		std::vector<std::string> expect;

		for (size_t i = 0; i < 300; i++) {
			for (size_t j = 0; j < size; j++)
				base[i * size + j] = (unsigned char)rng();
			expect.emplace_back((const char *)base + i * size, size);
		}
		norvu_sort(base, 300, size,
			   [](const void *a, const void *b) {
				   return memcmp(a, b, 6) < 0 ? -1 : memcmp(a, b, 6) > 0;
			   },
			   nullptr);
		std::sort(expect.begin(), expect.end(), [](const std::string &a, const std::string &b) {
			return memcmp(a.data(), b.data(), 6) < 0;
		});
		for (size_t i = 0; i < 300; i++)
			EXPECT_EQ(memcmp(base + i * size, expect[i].data(), 6), 0) << size << " " << i;
	}
}

int int_cmp(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;
	return x < y ? -1 : x > y;
}

TEST(Bsearch, FindsEveryElementAndNothingElse)
{
	const int table[] = { -7, -2, 0, 3, 4, 10, 11, 50, 1000 };

	for (size_t num = 0; num <= ARRAY_SIZE(table); num++) {
		for (int key = -10; key <= 1001; key++) {
			const int *found = (const int *)norvu_bsearch(&key, table, num, sizeof(int),
								      int_cmp);
			const int *end = table + num;
			const int *expect = std::find(table, end, key);
			if (expect == end)
				EXPECT_EQ(found, nullptr) << num << " " << key;
			else
				EXPECT_EQ(found, expect) << num << " " << key;
		}
	}
}

TEST(Bsearch, EmptyArrayCallsNothing)
{
	int key = 1;

	cmp_calls = 0;
	EXPECT_EQ(norvu_bsearch(&key, nullptr, 0, sizeof(int), counting_cmp), nullptr);
	EXPECT_EQ(cmp_calls, 0);
}

/* Min-heap of 12-byte records (32-bit swaps) ordered by key, then by seq. */
struct Rec {
	u32 key;
	u32 seq;
	u32 check;
};

static_assert(sizeof(Rec) == 12);

bool rec_less(const void *a, const void *b, void *args)
{
	const Rec *x = (const Rec *)a, *y = (const Rec *)b;
	(*(long *)args)++;
	return x->key != y->key ? x->key < y->key : x->seq < y->seq;
}

int rec_swaps;

void rec_swap(void *a, void *b, void *args)
{
	rec_swaps++;
	std::swap(*(Rec *)a, *(Rec *)b);
}

DEFINE_MIN_HEAP(Rec, rec_heap);

struct RecGreater {
	bool operator()(const Rec &a, const Rec &b) const
	{
		return a.key != b.key ? a.key > b.key : a.seq > b.seq;
	}
};

void check_heap_property(const rec_heap &h)
{
	long dummy = 0;
	for (size_t i = 1; i < h.nr; i++)
		ASSERT_FALSE(rec_less(&h.data[i], &h.data[(i - 1) / 2], &dummy)) << i;
}

TEST(MinHeap, MatchesPriorityQueueUnderRandomOperations)
{
	std::mt19937_64 rng(host::test_seed());

	for (int with_swp = 0; with_swp < 2; with_swp++) {
		const struct min_heap_callbacks cb = { rec_less, with_swp ? rec_swap : nullptr };
		std::vector<Rec> storage(64);
		rec_heap heap;
		long calls = 0;
		std::priority_queue<Rec, std::vector<Rec>, RecGreater> model;
		u32 seq = 0;

		min_heap_init(&heap, storage.data(), storage.size());
		for (int step = 0; step < 20000; step++) {
			int op = (int)(rng() % 5);
			Rec r = { (u32)(rng() % 50), seq++, 0 };
			r.check = r.key * 7 + r.seq;

			if (op <= 1 && model.size() < storage.size()) {
				ASSERT_TRUE(min_heap_push(&heap, &r, &cb, &calls));
				model.push(r);
			} else if (op == 2 && !model.empty()) {
				ASSERT_TRUE(min_heap_pop(&heap, &cb, &calls));
				model.pop();
			} else if (op == 3 && !model.empty()) {
				min_heap_pop_push(&heap, &r, &cb, &calls);
				model.pop();
				model.push(r);
			} else if (op == 4 && !model.empty()) {
				/* delete a random element; rebuild the model without it */
				size_t idx = rng() % heap.nr;
				Rec gone = heap.data[idx];
				ASSERT_TRUE(min_heap_del(&heap, idx, &cb, &calls));
				std::vector<Rec> rest;
				while (!model.empty()) {
					if (model.top().seq != gone.seq)
						rest.push_back(model.top());
					model.pop();
				}
				for (auto &x : rest)
					model.push(x);
			}
			ASSERT_EQ(heap.nr, model.size());
			if (!model.empty()) {
				const Rec *top = min_heap_peek(&heap);
				ASSERT_NE(top, nullptr);
				ASSERT_EQ(top->seq, model.top().seq);
				ASSERT_EQ(top->check, top->key * 7 + top->seq);
			} else {
				ASSERT_EQ(min_heap_peek(&heap), nullptr);
			}
			if (step % 512 == 0)
				check_heap_property(heap);
		}
	}
}

TEST(MinHeap, HeapifyAllOrdersAnArrayAndInlineFormsAgree)
{
	std::mt19937_64 rng(3);
	MIN_HEAP_PREALLOCATED(Rec, rec_heap_pre, 100) a;
	rec_heap_pre b;
	const struct min_heap_callbacks cb = { rec_less, nullptr };
	long calls = 0;

	min_heap_init(&a, nullptr, 100);
	min_heap_init_inline(&b, nullptr, 100);
	EXPECT_EQ(a.data, a.preallocated);
	EXPECT_EQ(b.data, b.preallocated);
	for (u32 i = 0; i < 100; i++) {
		Rec r = { (u32)(rng() % 1000), i, 0 };
		a.data[i] = r;
		b.data[i] = r;
	}
	a.nr = b.nr = 100;
	EXPECT_TRUE(min_heap_full(&a));
	min_heapify_all(&a, &cb, &calls);
	min_heapify_all_inline(&b, &cb, &calls);
	std::vector<u32> out_a, out_b;
	while (a.nr) {
		out_a.push_back(min_heap_peek(&a)->key);
		ASSERT_TRUE(min_heap_pop(&a, &cb, &calls));
	}
	while (b.nr) {
		out_b.push_back(min_heap_peek_inline(&b)->key);
		ASSERT_TRUE(min_heap_pop_inline(&b, &cb, &calls));
	}
	EXPECT_TRUE(std::is_sorted(out_a.begin(), out_a.end()));
	EXPECT_EQ(out_a, out_b);
	EXPECT_EQ(out_a.size(), 100u);
}

TEST(MinHeap, FullAndEmptyWarnOnceAndChangeNothing)
{
	Rec storage[1];
	rec_heap heap;
	const struct min_heap_callbacks cb = { rec_less, nullptr };
	long calls = 0;
	Rec r = { 1, 1, 8 }, s = { 0, 2, 2 };

	min_heap_init(&heap, storage, 1);
	host::clear_log();
	ASSERT_TRUE(min_heap_push(&heap, &r, &cb, &calls));
	EXPECT_FALSE(min_heap_push(&heap, &s, &cb, &calls));
	EXPECT_EQ(heap.nr, 1u);
	EXPECT_EQ(heap.data[0].seq, 1u);
	EXPECT_NE(host::log().find("Pushing on a full heap"), std::string::npos);
	host::clear_log();
	EXPECT_FALSE(min_heap_push(&heap, &s, &cb, &calls));
	EXPECT_EQ(host::log().find("Pushing on a full heap"), std::string::npos);

	EXPECT_TRUE(min_heap_pop(&heap, &cb, &calls));
	EXPECT_EQ(heap.nr, 0u);
	host::clear_log();
	EXPECT_FALSE(min_heap_pop(&heap, &cb, &calls));
	EXPECT_EQ(heap.nr, 0u);
	EXPECT_NE(host::log().find("Popping an empty heap"), std::string::npos);
	host::clear_log();
	EXPECT_FALSE(min_heap_pop(&heap, &cb, &calls));
	EXPECT_EQ(host::log().find("Popping an empty heap"), std::string::npos);
	EXPECT_FALSE(min_heap_del(&heap, 0, &cb, &calls));
}

struct Item {
	struct list_head node;
	int key;
	int order;
};

int self_compares;

int item_cmp(void *priv, const struct list_head *a, const struct list_head *b)
{
	if (a == b)
		self_compares++;
	(*(long *)priv)++;
	return container_of(a, struct Item, node)->key - container_of(b, struct Item, node)->key;
}

TEST(ListSort, StableAgainstStdStableSort)
{
	std::mt19937_64 rng(host::test_seed());

	for (int n : { 0, 1, 2, 3, 7, 64, 100, 1000, 5000 }) {
		std::vector<Item> items(n);
		LIST_HEAD(head);
		long calls = 0;

		for (int i = 0; i < n; i++) {
			items[i].key = (int)(rng() % 20);
			items[i].order = i;
			list_add_tail(&items[i].node, &head);
		}
		std::vector<Item> expect = items;
		std::stable_sort(expect.begin(), expect.end(),
				 [](const Item &a, const Item &b) { return a.key < b.key; });
		list_sort(&calls, &head, item_cmp);

		int i = 0;
		struct Item *it;
		list_for_each_entry(it, &head, node) {
			ASSERT_LT(i, n);
			EXPECT_EQ(it->order, expect[i].order) << n << " " << i;
			i++;
		}
		EXPECT_EQ(i, n);
		/* prev links rebuilt */
		i = n;
		list_for_each_entry_reverse(it, &head, node) {
			EXPECT_EQ(it->order, expect[--i].order);
		}
		if (n > 1) {
			EXPECT_LE(calls, (long)(n * std::log2((double)n) + n));
		}
	}
}

/* A long remainder in the final merge calls cmp(b, b) once per 256 entries linked. */
TEST(ListSort, LongRemainderComparesAnEntryWithItself)
{
	const int n = 768;
	std::vector<Item> items(n);
	LIST_HEAD(head);
	long calls = 0;

	/*
	 * Descending keys: the final merge takes the newer run of 256 (the smallest keys) first
	 * and then links the older run of 512 as the remainder: two self-comparisons.
	 */
	for (int i = 0; i < n; i++) {
		items[i].key = n - i;
		items[i].order = i;
		list_add_tail(&items[i].node, &head);
	}
	self_compares = 0;
	list_sort(&calls, &head, item_cmp);
	EXPECT_EQ(self_compares, 2);
	int i = 1;
	struct Item *it;
	list_for_each_entry(it, &head, node) {
		EXPECT_EQ(it->key, i++);
	}

	/* Two entries: no remainder long enough. */
	LIST_HEAD(small);
	list_add_tail(&items[1].node, &small);
	list_add_tail(&items[0].node, &small);
	self_compares = 0;
	list_sort(&calls, &small, item_cmp);
	EXPECT_EQ(self_compares, 0);
	EXPECT_EQ(list_first_entry(&small, struct Item, node)->key, 767);
}

TEST(UnionFind, SingletonsAndRanks)
{
	struct uf_node a, b, c, d;

	uf_node_init(&a);
	uf_node_init(&b);
	uf_node_init(&c);
	uf_node_init(&d);
	uf_union(&a, &b);
	EXPECT_EQ(b.parent, &a);
	EXPECT_EQ(a.rank, 1u);
	uf_union(&c, &a);	/* lower rank c goes under a */
	EXPECT_EQ(c.parent, &a);
	EXPECT_EQ(a.rank, 1u);
	EXPECT_EQ(uf_find(&c), &a);
	EXPECT_NE(uf_find(&d), &a);
	uf_union(&b, &c);	/* same set: nothing */
	EXPECT_EQ(a.rank, 1u);
}

TEST(UnionFind, RandomUnionsMatchAComponentModel)
{
	std::mt19937_64 rng(host::test_seed());
	const int n = 500;
	std::vector<uf_node> nodes(n);
	std::vector<int> comp(n);

	for (int i = 0; i < n; i++) {
		uf_node_init(&nodes[i]);
		comp[i] = i;
	}
	for (int step = 0; step < 400; step++) {
		int x = (int)(rng() % n), y = (int)(rng() % n);
		uf_union(&nodes[x], &nodes[y]);
		int cx = comp[x], cy = comp[y];
		for (auto &c : comp)
			if (c == cy)
				c = cx;
	}
	for (int i = 0; i < n; i++)
		for (int j = i + 1; j < n; j += 7)
			ASSERT_EQ(uf_find(&nodes[i]) == uf_find(&nodes[j]), comp[i] == comp[j]);
}

} /* namespace */
