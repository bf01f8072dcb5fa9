/*
 * kfifo: a circular first-in-first-out buffer of fixed-size elements, its capacity a power of
 * two, with free-running 32-bit read and write counters.  One producer and one consumer may
 * use a fifo at the same time without a lock: the producer changes only `in`, the consumer
 * only `out`, and each copies its data before it advances its own counter.  More producers or
 * more consumers serialise among themselves (the _spinlocked forms take a lock for that).
 *
 * Record fifos carry variable-length records of bytes, each behind a 1- or 2-byte length
 * prefix (least significant byte first).
 *
 * The untyped `struct __kfifo` and the __kfifo_*() operations of lib/kfifo.cpp do the work.
 * Typed fifos wrap it: DECLARE_KFIFO(name, type, size) has an inline buffer of size elements
 * (a power of two; INIT_KFIFO() sets it up), DECLARE_KFIFO_PTR(name, type) an allocated or
 * caller-supplied one (kfifo_alloc(), kfifo_init()); `struct kfifo` is a byte fifo,
 * `struct kfifo_rec_ptr_1` and `struct kfifo_rec_ptr_2` record fifos, STRUCT_KFIFO_REC_1(size)
 * and STRUCT_KFIFO_REC_2(size) their inline forms.  The kfifo_*() operations take a pointer
 * to any of them and count in elements (bytes for record fifos).
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/barrier.h>
#include <norvu/gfp.h>
#include <norvu/spinlock.h>

#ifndef __user
#define __user
#endif

struct scatterlist;

struct __kfifo {
	unsigned int in;	/* elements ever written */
	unsigned int out;	/* elements ever read */
	unsigned int mask;	/* capacity - 1; 0 without a usable buffer */
	unsigned int esize;	/* element size in bytes */
	void *data;
};
static_assert(__builtin_offsetof(struct __kfifo, in) == 0);
static_assert(__builtin_offsetof(struct __kfifo, out) == 4);
static_assert(__builtin_offsetof(struct __kfifo, mask) == 8);
static_assert(__builtin_offsetof(struct __kfifo, esize) == 12);
static_assert(__builtin_offsetof(struct __kfifo, data) == 16);

/* The DMA address meaning "no DMA address": scatterlist entries then get none. */
#ifndef DMA_MAPPING_ERROR
#define DMA_MAPPING_ERROR	(~(dma_addr_t)0)
#endif

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n);

int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len,
		      unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len,
		    unsigned int *copied);

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len, dma_addr_t dma);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len, dma_addr_t dma);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
			  size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
				size_t recsize);
unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n,
				  size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len,
			unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len,
		      unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize, dma_addr_t dma);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize, dma_addr_t dma);

/*
 * A typed fifo: elements of T, an inline buffer of Size elements (0: none), RecSize-byte
 * length prefixes (0: no records).
 */
template <typename T, unsigned int Size, size_t RecSize>
struct __kfifo_typed {
	static_assert(Size >= 2 && (Size & (Size - 1)) == 0,
		      "an inline fifo buffer holds a power of two elements, at least 2");
	static_assert(RecSize <= 2 && (RecSize == 0 || sizeof(T) == 1));
	using value_type = T;
	using __kfifo_base = __kfifo_typed;
	static constexpr size_t recsize = RecSize;
	static constexpr unsigned int inline_size = Size;

	struct __kfifo kfifo;
	T buf[Size];
};

template <typename T, size_t RecSize>
struct __kfifo_typed<T, 0, RecSize> {
	static_assert(RecSize <= 2 && (RecSize == 0 || sizeof(T) == 1));
	using value_type = T;
	using __kfifo_base = __kfifo_typed;
	static constexpr size_t recsize = RecSize;
	static constexpr unsigned int inline_size = 0;

	struct __kfifo kfifo;
};

/*
 * The untyped fifo inside a typed one.  Through the base type: in `struct kfifo` the name
 * kfifo is the class itself.
 */
template <typename F>
static inline struct __kfifo *__kfifo_of(F *fifo)
{
	return &static_cast<typename F::__kfifo_base *>(fifo)->kfifo;
}

#define STRUCT_KFIFO(type, size)	__kfifo_typed<type, size, 0>
#define STRUCT_KFIFO_PTR(type)		__kfifo_typed<type, 0, 0>
#define STRUCT_KFIFO_REC_1(size)	__kfifo_typed<unsigned char, size, 1>
#define STRUCT_KFIFO_REC_2(size)	__kfifo_typed<unsigned char, size, 2>

struct kfifo : __kfifo_typed<unsigned char, 0, 0> {};
struct kfifo_rec_ptr_1 : __kfifo_typed<unsigned char, 0, 1> {};
struct kfifo_rec_ptr_2 : __kfifo_typed<unsigned char, 0, 2> {};

#define DECLARE_KFIFO_PTR(fifo, type)	STRUCT_KFIFO_PTR(type) fifo
#define DECLARE_KFIFO(fifo, type, size)	STRUCT_KFIFO(type, size) fifo

/* Sets up a fifo with an inline buffer, empty. */
template <typename F>
static inline void __kfifo_init_inline(F *fifo)
{
	static_assert(F::inline_size, "INIT_KFIFO() is for fifos with an inline buffer");
	__kfifo_of(fifo)->in = 0;
	__kfifo_of(fifo)->out = 0;
	__kfifo_of(fifo)->mask = F::inline_size - 1;
	__kfifo_of(fifo)->esize = sizeof(typename F::value_type);
	__kfifo_of(fifo)->data = fifo->buf;
}
#define INIT_KFIFO(fifo)	__kfifo_init_inline(&(fifo))

/* A fifo with an inline buffer, set up at its definition. */
#define DEFINE_KFIFO(fifo, type, size)						\
	DECLARE_KFIFO(fifo, type, size) = {					\
		.kfifo = {							\
			.in = 0,						\
			.out = 0,						\
			.mask = (size) - 1,					\
			.esize = sizeof(type),					\
			.data = (fifo).buf,					\
		},								\
		.buf = {},							\
	}

template <typename F>
static inline bool kfifo_initialized(F *fifo)
{
	return __kfifo_of(fifo)->mask != 0;
}

template <typename F>
static inline unsigned int kfifo_esize(F *fifo)
{
	return __kfifo_of(fifo)->esize;
}

template <typename F>
static constexpr size_t kfifo_recsize(F *)
{
	return F::recsize;
}

/* The capacity in elements. */
template <typename F>
static inline unsigned int kfifo_size(F *fifo)
{
	return __kfifo_of(fifo)->mask + 1;
}

/* Empties the fifo: only while nobody else uses it. */
template <typename F>
static inline void kfifo_reset(F *fifo)
{
	__kfifo_of(fifo)->in = __kfifo_of(fifo)->out = 0;
}

/* Empties the fifo from the reader's side: only while no other reader runs. */
template <typename F>
static inline void kfifo_reset_out(F *fifo)
{
	__kfifo_of(fifo)->out = __kfifo_of(fifo)->in;
}

/* The elements in use. */
template <typename F>
static inline unsigned int kfifo_len(F *fifo)
{
	return __kfifo_of(fifo)->in - __kfifo_of(fifo)->out;
}

template <typename F>
static inline bool kfifo_is_empty(F *fifo)
{
	return __kfifo_of(fifo)->in == __kfifo_of(fifo)->out;
}

template <typename F>
static inline bool kfifo_is_empty_spinlocked(F *fifo, spinlock_t *lock)
{
	unsigned long flags;
	bool ret;

	spin_lock_irqsave(lock, flags);
	ret = kfifo_is_empty(fifo);
	spin_unlock_irqrestore(lock, flags);
	return ret;
}

template <typename F>
static inline bool kfifo_is_full(F *fifo)
{
	return kfifo_len(fifo) > __kfifo_of(fifo)->mask;
}

/* The free elements; for a record fifo, the longest record that still fits. */
template <typename F>
static inline unsigned int kfifo_avail(F *fifo)
{
	unsigned int avail = kfifo_size(fifo) - kfifo_len(fifo);

	if (F::recsize)
		return __kfifo_max_r(avail > F::recsize ? avail - (unsigned int)F::recsize : 0,
				     F::recsize);
	return avail;
}

/* Drops the first element, or the first record. */
template <typename F>
static inline void kfifo_skip_count(F *fifo, unsigned int count)
{
	if (F::recsize)
		__kfifo_skip_r(__kfifo_of(fifo), F::recsize);
	else
		__kfifo_of(fifo)->out += count;
}

template <typename F>
static inline void kfifo_skip(F *fifo)
{
	kfifo_skip_count(fifo, 1);
}

/* The size in bytes of the next record, or of the data in use. */
template <typename F>
static inline unsigned int kfifo_peek_len(F *fifo)
{
	if (F::recsize)
		return __kfifo_len_r(__kfifo_of(fifo), F::recsize);
	return kfifo_len(fifo) * (unsigned int)sizeof(typename F::value_type);
}

/* A buffer of @size elements, rounded up to a power of two: 0, -EINVAL or -ENOMEM. */
template <typename F>
static inline int kfifo_alloc(F *fifo, unsigned int size, gfp_t gfp_mask)
{
	static_assert(!F::inline_size, "a fifo with an inline buffer is not allocated");
	return __kfifo_alloc(__kfifo_of(fifo), size, sizeof(typename F::value_type), gfp_mask);
}

template <typename F>
static inline void kfifo_free(F *fifo)
{
	static_assert(!F::inline_size, "a fifo with an inline buffer is not freed");
	__kfifo_free(__kfifo_of(fifo));
}

/* The caller's @buffer of @size bytes, its element count rounded down to a power of two. */
template <typename F>
static inline int kfifo_init(F *fifo, void *buffer, unsigned int size)
{
	static_assert(!F::inline_size, "a fifo with an inline buffer has its buffer");
	return __kfifo_init(__kfifo_of(fifo), buffer, size, sizeof(typename F::value_type));
}

/* One element in; 1, or 0 when full. */
template <typename F>
static inline unsigned int kfifo_put(F *fifo, const typename F::value_type &val)
{
	using T = typename F::value_type;
	struct __kfifo *kf = __kfifo_of(fifo);

	if (F::recsize)
		return __kfifo_in_r(kf, &val, sizeof(T), F::recsize);
	if (kfifo_is_full(fifo))
		return 0;
	((T *)kf->data)[kf->in & kf->mask] = val;
	smp_wmb();
	kf->in++;
	return 1;
}

/* One element out; 1, or 0 when empty. */
template <typename F>
static inline unsigned int kfifo_get(F *fifo, typename F::value_type *val)
{
	using T = typename F::value_type;
	struct __kfifo *kf = __kfifo_of(fifo);

	if (F::recsize)
		return __kfifo_out_r(kf, val, sizeof(T), F::recsize);
	if (kfifo_is_empty(fifo))
		return 0;
	*val = ((T *)kf->data)[kf->out & kf->mask];
	smp_wmb();
	kf->out++;
	return 1;
}

/* The first element, left in place; 1, or 0 when empty. */
template <typename F>
static inline unsigned int kfifo_peek(F *fifo, typename F::value_type *val)
{
	using T = typename F::value_type;
	struct __kfifo *kf = __kfifo_of(fifo);

	if (F::recsize)
		return __kfifo_out_peek_r(kf, val, sizeof(T), F::recsize);
	if (kfifo_is_empty(fifo))
		return 0;
	*val = ((T *)kf->data)[kf->out & kf->mask];
	smp_wmb();
	return 1;
}

/* Up to @n elements (a record of @n bytes) in; the number stored. */
template <typename F>
static inline unsigned int kfifo_in(F *fifo, const typename F::value_type *buf, unsigned int n)
{
	if (F::recsize)
		return __kfifo_in_r(__kfifo_of(fifo), buf, n, F::recsize);
	return __kfifo_in(__kfifo_of(fifo), buf, n);
}

template <typename F>
static inline unsigned int kfifo_in_spinlocked(F *fifo, const typename F::value_type *buf,
					       unsigned int n, spinlock_t *lock)
{
	unsigned long flags;
	unsigned int ret;

	spin_lock_irqsave(lock, flags);
	ret = kfifo_in(fifo, buf, n);
	spin_unlock_irqrestore(lock, flags);
	return ret;
}

/* Up to @n elements (the first record, cut to @n bytes) out; the number copied. */
template <typename F>
static inline unsigned int kfifo_out(F *fifo, typename F::value_type *buf, unsigned int n)
{
	if (F::recsize)
		return __kfifo_out_r(__kfifo_of(fifo), buf, n, F::recsize);
	return __kfifo_out(__kfifo_of(fifo), buf, n);
}

template <typename F>
static inline unsigned int kfifo_out_spinlocked(F *fifo, typename F::value_type *buf,
						unsigned int n, spinlock_t *lock)
{
	unsigned long flags;
	unsigned int ret;

	spin_lock_irqsave(lock, flags);
	ret = kfifo_out(fifo, buf, n);
	spin_unlock_irqrestore(lock, flags);
	return ret;
}

template <typename F>
static inline unsigned int kfifo_out_peek(F *fifo, typename F::value_type *buf, unsigned int n)
{
	if (F::recsize)
		return __kfifo_out_peek_r(__kfifo_of(fifo), buf, n, F::recsize);
	return __kfifo_out_peek(__kfifo_of(fifo), buf, n);
}

/* The elements readable in place from buffer index *@tail without wrapping, at most @n. */
template <typename F>
static inline unsigned int kfifo_out_linear(F *fifo, unsigned int *tail, unsigned int n)
{
	if (F::recsize)
		return __kfifo_out_linear_r(__kfifo_of(fifo), tail, n, F::recsize);
	return __kfifo_out_linear(__kfifo_of(fifo), tail, n);
}

/* As kfifo_out_linear(), with a pointer to the first element in *@ptr. */
template <typename F>
static inline unsigned int kfifo_out_linear_ptr(F *fifo, typename F::value_type **ptr,
						unsigned int n)
{
	unsigned int tail;
	unsigned int ret = kfifo_out_linear(fifo, &tail, n);

	*ptr = (typename F::value_type *)__kfifo_of(fifo)->data + tail;
	return ret;
}

/* @len bytes from user memory: 0 or -EFAULT; *@copied = the bytes taken. */
template <typename F>
static inline int kfifo_from_user(F *fifo, const void __user *from, unsigned long len,
				  unsigned int *copied)
{
	if (F::recsize)
		return __kfifo_from_user_r(__kfifo_of(fifo), from, len, copied, F::recsize);
	return __kfifo_from_user(__kfifo_of(fifo), from, len, copied);
}

template <typename F>
static inline int kfifo_to_user(F *fifo, void __user *to, unsigned long len,
				unsigned int *copied)
{
	if (F::recsize)
		return __kfifo_to_user_r(__kfifo_of(fifo), to, len, copied, F::recsize);
	return __kfifo_to_user(__kfifo_of(fifo), to, len, copied);
}

/*
 * DMA: describe up to @len elements of free (in) or filled (out) space as at most @nents
 * scatterlist entries; the number of entries filled.  The fifo changes only with the
 * matching _finish() after the transfer.
 */
template <typename F>
static inline unsigned int kfifo_dma_in_prepare_mapped(F *fifo, struct scatterlist *sgl,
						       int nents, unsigned int len, dma_addr_t dma)
{
	if (F::recsize)
		return __kfifo_dma_in_prepare_r(__kfifo_of(fifo), sgl, nents, len, F::recsize, dma);
	return __kfifo_dma_in_prepare(__kfifo_of(fifo), sgl, nents, len, dma);
}

template <typename F>
static inline unsigned int kfifo_dma_in_prepare(F *fifo, struct scatterlist *sgl, int nents,
						unsigned int len)
{
	return kfifo_dma_in_prepare_mapped(fifo, sgl, nents, len, DMA_MAPPING_ERROR);
}

/* Commits @len bytes received (one record of @len bytes for a record fifo). */
template <typename F>
static inline void kfifo_dma_in_finish(F *fifo, unsigned int len)
{
	if (F::recsize)
		__kfifo_dma_in_finish_r(__kfifo_of(fifo), len, F::recsize);
	else
		__kfifo_of(fifo)->in += len / (unsigned int)sizeof(typename F::value_type);
}

template <typename F>
static inline unsigned int kfifo_dma_out_prepare_mapped(F *fifo, struct scatterlist *sgl,
							int nents, unsigned int len, dma_addr_t dma)
{
	if (F::recsize)
		return __kfifo_dma_out_prepare_r(__kfifo_of(fifo), sgl, nents, len, F::recsize,
						 dma);
	return __kfifo_dma_out_prepare(__kfifo_of(fifo), sgl, nents, len, dma);
}

template <typename F>
static inline unsigned int kfifo_dma_out_prepare(F *fifo, struct scatterlist *sgl, int nents,
						 unsigned int len)
{
	return kfifo_dma_out_prepare_mapped(fifo, sgl, nents, len, DMA_MAPPING_ERROR);
}

/* Releases @len bytes sent (the whole first record for a record fifo). */
template <typename F>
static inline void kfifo_dma_out_finish(F *fifo, unsigned int len)
{
	if (F::recsize)
		__kfifo_skip_r(__kfifo_of(fifo), F::recsize);
	else
		__kfifo_of(fifo)->out += len / (unsigned int)sizeof(typename F::value_type);
}
