/* The out-of-line forms of the min-heap operations (see <norvu/min_heap.h>). */
#include <norvu/min_heap.h>

void __min_heap_init(min_heap_char *heap, void *data, size_t size)
{
	__min_heap_init_inline(heap, data, size);
}

void *__min_heap_peek(min_heap_char *heap)
{
	return __min_heap_peek_inline(heap);
}

bool __min_heap_full(min_heap_char *heap)
{
	return __min_heap_full_inline(heap);
}

void __min_heap_sift_down(min_heap_char *heap, size_t pos, size_t elem_size,
			  const struct min_heap_callbacks *func, void *args)
{
	__min_heap_sift_down_inline(heap, pos, elem_size, func, args);
}

void __min_heap_sift_up(min_heap_char *heap, size_t elem_size, size_t idx,
			const struct min_heap_callbacks *func, void *args)
{
	__min_heap_sift_up_inline(heap, elem_size, idx, func, args);
}

void __min_heapify_all(min_heap_char *heap, size_t elem_size,
		       const struct min_heap_callbacks *func, void *args)
{
	__min_heapify_all_inline(heap, elem_size, func, args);
}

bool __min_heap_pop(min_heap_char *heap, size_t elem_size,
		    const struct min_heap_callbacks *func, void *args)
{
	return __min_heap_pop_inline(heap, elem_size, func, args);
}

void __min_heap_pop_push(min_heap_char *heap, const void *element, size_t elem_size,
			 const struct min_heap_callbacks *func, void *args)
{
	__min_heap_pop_push_inline(heap, element, elem_size, func, args);
}

bool __min_heap_push(min_heap_char *heap, const void *element, size_t elem_size,
		     const struct min_heap_callbacks *func, void *args)
{
	return __min_heap_push_inline(heap, element, elem_size, func, args);
}

bool __min_heap_del(min_heap_char *heap, size_t elem_size, size_t idx,
		    const struct min_heap_callbacks *func, void *args)
{
	return __min_heap_del_inline(heap, elem_size, idx, func, args);
}
