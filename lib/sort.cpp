/*
 * Array sort: heapsort with bottom-up sifting.
 *
 * Positions are byte offsets (index times size) throughout.  A sift first walks from the
 * element down to a leaf, always to the larger child (one comparison per level), then back up
 * to the first position whose element is larger than the sifted one, and finally rotates the
 * sifted element into that place, moving the elements of the path up one level.  Since the
 * sifted element usually belongs near the bottom, this needs about half the comparisons of
 * the classic top-down sift.
 */
#include <norvu/sort.h>
#include <norvu/min_heap.h>
#include <norvu/kernel.h>
#include <norvu/sched.h>

/*
 * How elements are exchanged in one sort: the caller's function (with or without the private
 * argument) or a built-in swap.  The sort is instantiated per kind, and per form of the
 * comparison, so that the built-in swaps are inlined and nothing is decided per call.
 */
enum swap_kind { SWAP_CALLER, SWAP_WRAPPED, SWAP_WORDS_64, SWAP_WORDS_32, SWAP_BYTES };

/* sort() and sort_nonatomic() reach the common code through this record as priv. */
struct sort_wrapper {
	cmp_func_t cmp;
	swap_func_t swap;
};

struct sort_ctx {
	char *base;
	size_t size;
	cmp_r_func_t cmp;
	swap_r_func_t swap;
	const void *priv;
	bool may_schedule;
};

template <enum swap_kind K>
static __always_inline void do_swap(const struct sort_ctx *s, size_t a, size_t b)
{
	void *pa = s->base + a, *pb = s->base + b;

	if constexpr (K == SWAP_WORDS_64)
		__min_heap_swap_words<u64>(pa, pb, s->size);
	else if constexpr (K == SWAP_WORDS_32)
		__min_heap_swap_words<u32>(pa, pb, s->size);
	else if constexpr (K == SWAP_BYTES)
		__min_heap_swap_words<char>(pa, pb, s->size);
	else if constexpr (K == SWAP_WRAPPED)
		((const struct sort_wrapper *)s->priv)->swap(pa, pb, (int)s->size);
	else
		s->swap(pa, pb, (int)s->size, s->priv);
}

/* Wrapped: the comparison of sort(), called without priv. */
template <bool Wrapped>
static __always_inline int do_cmp(const struct sort_ctx *s, size_t a, size_t b)
{
	if constexpr (Wrapped)
		return ((const struct sort_wrapper *)s->priv)->cmp(s->base + a, s->base + b);
	else
		return s->cmp(s->base + a, s->base + b, s->priv);
}

/* Sift the element at a down in the max-heap [0, n). */
template <enum swap_kind K, bool Wrapped>
static void sift_down(const struct sort_ctx *s, size_t a, size_t n, size_t lsbit)
{
	size_t size = s->size;
	size_t b = a, c, d;

	/* Down to a leaf, along the larger children. */
	for (;;) {
		c = 2 * b + size;
		d = c + size;
		if (d >= n)
			break;
		b = do_cmp<Wrapped>(s, c, d) > 0 ? c : d;
	}
	if (d == n)		/* a last left child without a right sibling */
		b = c;

	/* Back up to the first element larger than the sifted one. */
	while (b != a && do_cmp<Wrapped>(s, a, b) >= 0)
		b = __min_heap_parent(b, lsbit, size);

	/* Rotate the sifted element into place; the path moves up one level. */
	c = b;
	while (b != a) {
		b = __min_heap_parent(b, lsbit, size);
		do_swap<K>(s, b, c);
	}
}

static void sift_done(const struct sort_ctx *s)
{
	if (s->may_schedule)
		cond_resched();
}

template <enum swap_kind K, bool Wrapped>
static void __sort_r(const struct sort_ctx *s, size_t num)
{
	size_t size = s->size;
	size_t lsbit = size & -size;
	size_t n = num * size, a, b;

	/* Build a max-heap of all elements. */
	for (a = (num / 2) * size; a;) {
		a -= size;
		sift_down<K, Wrapped>(s, a, n, lsbit);
		sift_done(s);
	}

	/* Take two maxima per round while more than three elements remain. */
	while (n > 3 * size) {
		n -= size;
		do_swap<K>(s, 0, n);
		/* The larger of elements 1 and 2 is the next maximum. */
		b = do_cmp<Wrapped>(s, size, 2 * size) > 0 ? size : 2 * size;
		n -= size;
		do_swap<K>(s, b, n);
		sift_down<K, Wrapped>(s, b, n, lsbit);
		sift_done(s);
		sift_down<K, Wrapped>(s, 0, n, lsbit);
		sift_done(s);
	}

	n -= size;
	do_swap<K>(s, 0, n);
	if (n == 2 * size && do_cmp<Wrapped>(s, 0, size) > 0)
		do_swap<K>(s, 0, size);
}

/* The built-in swap for the element size: 64-bit words, 32-bit words or bytes. */
template <bool Wrapped>
static void sort_builtin_swap(const struct sort_ctx *s, size_t num)
{
	if (s->size % 8 == 0)
		__sort_r<SWAP_WORDS_64, Wrapped>(s, num);
	else if (s->size % 4 == 0)
		__sort_r<SWAP_WORDS_32, Wrapped>(s, num);
	else
		__sort_r<SWAP_BYTES, Wrapped>(s, num);
}

static void sort_r_common(void *base, size_t num, size_t size, cmp_r_func_t cmp_func,
			  swap_r_func_t swap_func, const void *priv, bool may_schedule)
{
	struct sort_ctx s = {
		.base = (char *)base, .size = size, .cmp = cmp_func, .swap = swap_func,
		.priv = priv, .may_schedule = may_schedule,
	};

	if (num < 2 || !size)
		return;
	if (swap_func)
		__sort_r<SWAP_CALLER, false>(&s, num);
	else
		sort_builtin_swap<false>(&s, num);
}

static void sort_common(void *base, size_t num, size_t size, cmp_func_t cmp_func,
			swap_func_t swap_func, bool may_schedule)
{
	struct sort_wrapper w = { .cmp = cmp_func, .swap = swap_func };
	struct sort_ctx s = {
		.base = (char *)base, .size = size, .cmp = nullptr, .swap = nullptr,
		.priv = &w, .may_schedule = may_schedule,
	};

	if (num < 2 || !size)
		return;
	if (swap_func)
		__sort_r<SWAP_WRAPPED, true>(&s, num);
	else
		sort_builtin_swap<true>(&s, num);
}

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
	    const void *priv)
{
	sort_r_common(base, num, size, cmp_func, swap_func, priv, false);
}

void sort_r_nonatomic(void *base, size_t num, size_t size, cmp_r_func_t cmp_func,
		      swap_r_func_t swap_func, const void *priv)
{
	sort_r_common(base, num, size, cmp_func, swap_func, priv, true);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	sort_common(base, num, size, cmp_func, swap_func, false);
}

void sort_nonatomic(void *base, size_t num, size_t size, cmp_func_t cmp_func,
		    swap_func_t swap_func)
{
	sort_common(base, num, size, cmp_func, swap_func, true);
}
