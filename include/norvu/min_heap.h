/*
 * Binary min-heap over a caller-owned array of fixed-size elements.  Element 0 is the minimum;
 * the children of element i are 2i + 1 and 2i + 2.  The caller supplies the ordering (less:
 * a must be above b) and optionally the exchange of two elements (NULL: a built-in swap of
 * 64-bit words, 32-bit words or bytes, chosen from the element size).  No locking.
 *
 * A heap type for elements of type T: DEFINE_MIN_HEAP(T, name) declares struct name with a
 * typed data pointer; MIN_HEAP_PREALLOCATED(T, name, n) adds room for n elements inline, used
 * when min_heap_init() is given no array.  The inline operations (min_heap_push() ...) work
 * on any of them; the out-of-line ones (__min_heap_push() ...) on the untyped min_heap_char.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bug.h>
#include <norvu/string.h>

#define MIN_HEAP_PREALLOCATED(_type, _name, _nr)				\
struct _name {									\
	size_t nr;								\
	size_t size;								\
	_type *data;								\
	_type preallocated[_nr];						\
}

#define DEFINE_MIN_HEAP(_type, _name)	MIN_HEAP_PREALLOCATED(_type, _name, 0)

typedef DEFINE_MIN_HEAP(char, min_heap_char) min_heap_char;

static_assert(__builtin_offsetof(min_heap_char, nr) == 0 &&
	      __builtin_offsetof(min_heap_char, size) == 8 &&
	      __builtin_offsetof(min_heap_char, data) == 16 &&
	      __builtin_offsetof(min_heap_char, preallocated) == 24);

struct min_heap_callbacks {
	bool (*less)(const void *lhs, const void *rhs, void *args);
	void (*swp)(void *lhs, void *rhs, void *args);
};

/*
 * Exchanges two n-byte elements a word of T at a time, last word first; n is a multiple of
 * sizeof(T).  Words may be unaligned: the processor handles it, the compiler must not assume
 * alignment.  The array sort uses the same swaps.
 */
template <typename T>
static __always_inline void __min_heap_swap_words(void *a, void *b, size_t n)
{
	typedef T __attribute__((aligned(1), may_alias)) word;

	do {
		n -= sizeof(T);
		word *pa = (word *)((char *)a + n);
		word *pb = (word *)((char *)b + n);
		T t = *pa;

		*pa = *pb;
		*pb = t;
	} while (n);
}

/* The built-in swap, chosen once per call from the element size. */
static __always_inline void __min_heap_swap(void *a, void *b, size_t n)
{
	if (n % 8 == 0)
		__min_heap_swap_words<u64>(a, b, n);
	else if (n % 4 == 0)
		__min_heap_swap_words<u32>(a, b, n);
	else
		__min_heap_swap_words<char>(a, b, n);
}

static __always_inline void do_min_heap_swap(void *a, void *b, size_t elem_size,
					     const struct min_heap_callbacks *func, void *args)
{
	if (func->swp)
		func->swp(a, b, args);
	else
		__min_heap_swap(a, b, elem_size);
}

/*
 * The parent of byte offset i: (i - size) / 2 rounded down to a multiple of size.  i - size is
 * an odd multiple of size exactly when its bit at size's lowest set bit is set; one more size
 * is then taken off before halving.  The array sort walks its heap the same way.
 */
static __always_inline size_t __min_heap_parent(size_t i, size_t lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}

static __always_inline void __min_heap_init_inline(min_heap_char *heap, void *data, size_t size)
{
	heap->nr = 0;
	heap->size = size;
	heap->data = data ? (char *)data : heap->preallocated;
}

static __always_inline void *__min_heap_peek_inline(min_heap_char *heap)
{
	return heap->nr ? heap->data : nullptr;
}

static __always_inline bool __min_heap_full_inline(min_heap_char *heap)
{
	return heap->nr == heap->size;
}

/* Sift the element at pos down (bottom-up: to a leaf along the lesser children, then back). */
static __always_inline void __min_heap_sift_down_inline(min_heap_char *heap, size_t pos,
							size_t elem_size,
							const struct min_heap_callbacks *func,
							void *args)
{
	const size_t lsbit = elem_size & -elem_size;
	char *data = heap->data;
	size_t a = pos * elem_size;
	size_t b, c, d;
	size_t n = heap->nr * elem_size;

	for (b = a; c = 2 * b + elem_size, (d = c + elem_size) < n;)
		b = func->less(data + c, data + d, args) ? c : d;
	if (d == n)
		b = c;

	while (b != a && func->less(data + a, data + b, args))
		b = __min_heap_parent(b, lsbit, elem_size);

	c = b;
	while (b != a) {
		b = __min_heap_parent(b, lsbit, elem_size);
		do_min_heap_swap(data + b, data + c, elem_size, func, args);
	}
}

static __always_inline void __min_heap_sift_up_inline(min_heap_char *heap, size_t elem_size,
						      size_t idx,
						      const struct min_heap_callbacks *func,
						      void *args)
{
	const size_t lsbit = elem_size & -elem_size;
	char *data = heap->data;
	size_t a = idx * elem_size, b;

	while (a) {
		b = __min_heap_parent(a, lsbit, elem_size);
		if (func->less(data + b, data + a, args))
			break;
		do_min_heap_swap(data + a, data + b, elem_size, func, args);
		a = b;
	}
}

static __always_inline void __min_heapify_all_inline(min_heap_char *heap, size_t elem_size,
						     const struct min_heap_callbacks *func,
						     void *args)
{
	for (size_t i = heap->nr / 2; i-- > 0;)
		__min_heap_sift_down_inline(heap, i, elem_size, func, args);
}

static __always_inline bool __min_heap_pop_inline(min_heap_char *heap, size_t elem_size,
						  const struct min_heap_callbacks *func, void *args)
{
	char *data = heap->data;

	if (WARN_ONCE(!heap->nr, "Popping an empty heap"))
		return false;

	heap->nr--;
	memcpy(data, data + heap->nr * elem_size, elem_size);
	__min_heap_sift_down_inline(heap, 0, elem_size, func, args);
	return true;
}

/* Replace the minimum with element and restore the order: one sift for a pop and a push. */
static __always_inline void __min_heap_pop_push_inline(min_heap_char *heap, const void *element,
						       size_t elem_size,
						       const struct min_heap_callbacks *func,
						       void *args)
{
	memcpy(heap->data, element, elem_size);
	__min_heap_sift_down_inline(heap, 0, elem_size, func, args);
}

static __always_inline bool __min_heap_push_inline(min_heap_char *heap, const void *element,
						   size_t elem_size,
						   const struct min_heap_callbacks *func,
						   void *args)
{
	char *data = heap->data;

	if (WARN_ONCE(heap->nr >= heap->size, "Pushing on a full heap"))
		return false;

	memcpy(data + heap->nr * elem_size, element, elem_size);
	heap->nr++;
	__min_heap_sift_up_inline(heap, elem_size, heap->nr - 1, func, args);
	return true;
}

static __always_inline bool __min_heap_del_inline(min_heap_char *heap, size_t elem_size,
						  size_t idx,
						  const struct min_heap_callbacks *func, void *args)
{
	char *data = heap->data;

	if (WARN_ONCE(!heap->nr, "Popping an empty heap"))
		return false;

	heap->nr--;
	if (idx == heap->nr)
		return true;
	do_min_heap_swap(data + idx * elem_size, data + heap->nr * elem_size, elem_size, func,
			 args);
	__min_heap_sift_up_inline(heap, elem_size, idx, func, args);
	__min_heap_sift_down_inline(heap, idx, elem_size, func, args);
	return true;
}

/* The typed heaps of DEFINE_MIN_HEAP() share min_heap_char's layout. */
#define __minheap_cast(_heap)		((min_heap_char *)(_heap))
#define __minheap_obj_size(_heap)	sizeof(*(_heap)->data)

#define min_heap_init_inline(_heap, _data, _size)				\
	__min_heap_init_inline(__minheap_cast(_heap), _data, _size)
#define min_heap_peek_inline(_heap)						\
	((__typeof__((_heap)->data))__min_heap_peek_inline(__minheap_cast(_heap)))
#define min_heap_full_inline(_heap)						\
	__min_heap_full_inline(__minheap_cast(_heap))
#define min_heap_sift_down_inline(_heap, _pos, _func, _args)			\
	__min_heap_sift_down_inline(__minheap_cast(_heap), _pos,		\
				    __minheap_obj_size(_heap), _func, _args)
#define min_heap_sift_up_inline(_heap, _idx, _func, _args)			\
	__min_heap_sift_up_inline(__minheap_cast(_heap), __minheap_obj_size(_heap), _idx, \
				  _func, _args)
#define min_heapify_all_inline(_heap, _func, _args)				\
	__min_heapify_all_inline(__minheap_cast(_heap), __minheap_obj_size(_heap), _func, _args)
#define min_heap_pop_inline(_heap, _func, _args)				\
	__min_heap_pop_inline(__minheap_cast(_heap), __minheap_obj_size(_heap), _func, _args)
#define min_heap_pop_push_inline(_heap, _element, _func, _args)		\
	__min_heap_pop_push_inline(__minheap_cast(_heap), _element,		\
				   __minheap_obj_size(_heap), _func, _args)
#define min_heap_push_inline(_heap, _element, _func, _args)			\
	__min_heap_push_inline(__minheap_cast(_heap), _element,		\
			       __minheap_obj_size(_heap), _func, _args)
#define min_heap_del_inline(_heap, _idx, _func, _args)				\
	__min_heap_del_inline(__minheap_cast(_heap), __minheap_obj_size(_heap), _idx, \
			      _func, _args)

/* The out-of-line forms (lib/min_heap.cpp). */
void __min_heap_init(min_heap_char *heap, void *data, size_t size);
void *__min_heap_peek(min_heap_char *heap);
bool __min_heap_full(min_heap_char *heap);
void __min_heap_sift_down(min_heap_char *heap, size_t pos, size_t elem_size,
			  const struct min_heap_callbacks *func, void *args);
void __min_heap_sift_up(min_heap_char *heap, size_t elem_size, size_t idx,
			const struct min_heap_callbacks *func, void *args);
void __min_heapify_all(min_heap_char *heap, size_t elem_size,
		       const struct min_heap_callbacks *func, void *args);
bool __min_heap_pop(min_heap_char *heap, size_t elem_size,
		    const struct min_heap_callbacks *func, void *args);
void __min_heap_pop_push(min_heap_char *heap, const void *element, size_t elem_size,
			 const struct min_heap_callbacks *func, void *args);
bool __min_heap_push(min_heap_char *heap, const void *element, size_t elem_size,
		     const struct min_heap_callbacks *func, void *args);
bool __min_heap_del(min_heap_char *heap, size_t elem_size, size_t idx,
		    const struct min_heap_callbacks *func, void *args);

#define min_heap_init(_heap, _data, _size)					\
	__min_heap_init(__minheap_cast(_heap), _data, _size)
#define min_heap_peek(_heap)							\
	((__typeof__((_heap)->data))__min_heap_peek(__minheap_cast(_heap)))
#define min_heap_full(_heap)		__min_heap_full(__minheap_cast(_heap))
#define min_heap_sift_down(_heap, _pos, _func, _args)				\
	__min_heap_sift_down(__minheap_cast(_heap), _pos, __minheap_obj_size(_heap), _func, _args)
#define min_heap_sift_up(_heap, _idx, _func, _args)				\
	__min_heap_sift_up(__minheap_cast(_heap), __minheap_obj_size(_heap), _idx, _func, _args)
#define min_heapify_all(_heap, _func, _args)					\
	__min_heapify_all(__minheap_cast(_heap), __minheap_obj_size(_heap), _func, _args)
#define min_heap_pop(_heap, _func, _args)					\
	__min_heap_pop(__minheap_cast(_heap), __minheap_obj_size(_heap), _func, _args)
#define min_heap_pop_push(_heap, _element, _func, _args)			\
	__min_heap_pop_push(__minheap_cast(_heap), _element, __minheap_obj_size(_heap),	\
			    _func, _args)
#define min_heap_push(_heap, _element, _func, _args)				\
	__min_heap_push(__minheap_cast(_heap), _element, __minheap_obj_size(_heap), _func, _args)
#define min_heap_del(_heap, _idx, _func, _args)					\
	__min_heap_del(__minheap_cast(_heap), __minheap_obj_size(_heap), _idx, _func, _args)
