/*
 * The untyped kfifo: set-up, element and record copies in and out (kernel and user memory),
 * and the scatterlists that describe free or filled space for DMA.
 *
 * Positions are free-running 32-bit counters masked with capacity - 1; every copy is split in
 * at most two block copies at the end of the buffer, and the counter moves only after the data.
 * Byte offsets are computed in size_t, so that large elements cannot wrap them.
 */
#include <norvu/kfifo.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/log2.h>
#include <norvu/scatterlist.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>

namespace {

/* Free elements. */
inline unsigned int kfifo_unused(const struct __kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}

/* The byte span of @len elements at counter @off: its start and the bytes before the wrap. */
struct kfifo_span {
	size_t off;	/* byte offset of the first element in the buffer */
	size_t len;	/* bytes in all */
	size_t first;	/* bytes up to the end of the buffer */
};

inline struct kfifo_span kfifo_span_of(const struct __kfifo *fifo, unsigned int len,
				       unsigned int off)
{
	size_t esize = fifo->esize;
	size_t size = (size_t)fifo->mask + 1;
	struct kfifo_span span;

	span.off = off & fifo->mask;
	span.len = len;
	if (esize != 1) {
		span.off *= esize;
		size *= esize;
		span.len *= esize;
	}
	span.first = min(span.len, size - span.off);
	return span;
}

void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	struct kfifo_span s = kfifo_span_of(fifo, len, off);
	char *data = (char *)fifo->data;

	memcpy(data + s.off, src, s.first);
	memcpy(data, (const char *)src + s.first, s.len - s.first);
	/* The data is in place before the caller advances `in`. */
	smp_wmb();
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	struct kfifo_span s = kfifo_span_of(fifo, len, off);
	const char *data = (const char *)fifo->data;

	memcpy(dst, data + s.off, s.first);
	memcpy((char *)dst + s.first, data, s.len - s.first);
	/* The data is read before the caller advances `out`. */
	smp_wmb();
}

/*
 * User copies: the number of elements not copied, rounded up (0 on success); *@copied gets
 * the bytes asked for minus those elements.
 */
unsigned int kfifo_copy_from_user(struct __kfifo *fifo, const void __user *from,
				  unsigned int len, unsigned int off, unsigned int *copied)
{
	struct kfifo_span s = kfifo_span_of(fifo, len, off);
	char *data = (char *)fifo->data;
	size_t esize = fifo->esize;
	unsigned long ret;

	ret = copy_from_user(data + s.off, from, s.first);
	if (unlikely(ret)) {
		ret = DIV_ROUND_UP(ret + s.len - s.first, esize);
	} else {
		ret = copy_from_user(data, (const char __user *)from + s.first, s.len - s.first);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = (unsigned int)(s.len - ret * esize);
	return (unsigned int)ret;
}

unsigned int kfifo_copy_to_user(struct __kfifo *fifo, void __user *to, unsigned int len,
				unsigned int off, unsigned int *copied)
{
	struct kfifo_span s = kfifo_span_of(fifo, len, off);
	const char *data = (const char *)fifo->data;
	size_t esize = fifo->esize;
	unsigned long ret;

	ret = copy_to_user(to, data + s.off, s.first);
	if (unlikely(ret)) {
		ret = DIV_ROUND_UP(ret + s.len - s.first, esize);
	} else {
		ret = copy_to_user((char __user *)to + s.first, data, s.len - s.first);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = (unsigned int)(s.len - ret * esize);
	return (unsigned int)ret;
}

/* One scatterlist entry over @len bytes at byte @data_offset; 0 when none is written. */
unsigned int setup_sgl_buf(struct __kfifo *fifo, struct scatterlist *sgl, size_t data_offset,
			   int nents, size_t len, dma_addr_t dma)
{
	const void *buf = (const char *)fifo->data + data_offset;

	if (nents <= 0 || !len)
		return 0;
	sg_set_buf(sgl, buf, (unsigned int)len);
	if (dma != DMA_MAPPING_ERROR) {
		sg_dma_address(sgl) = dma + data_offset;
		sg_dma_len(sgl) = (unsigned int)len;
	}
	return 1;
}

unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
		       unsigned int len, unsigned int off, dma_addr_t dma)
{
	struct kfifo_span s = kfifo_span_of(fifo, len, off);
	unsigned int n;

	n = setup_sgl_buf(fifo, sgl, s.off, nents, s.first, dma);
	n += setup_sgl_buf(fifo, sgl + n, 0, nents - (int)n, s.len - s.first, dma);
	return n;
}

/* Record prefixes: byte i of the length at counter position pos + i. */
inline unsigned int __kfifo_peek_n(struct __kfifo *fifo, size_t recsize)
{
	const unsigned char *data = (const unsigned char *)fifo->data;
	unsigned int mask = fifo->mask;
	unsigned int l;

	l = data[fifo->out & mask];
	if (recsize > 1)
		l |= (unsigned int)data[(fifo->out + 1) & mask] << 8;
	return l;
}

inline void __kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	unsigned char *data = (unsigned char *)fifo->data;
	unsigned int mask = fifo->mask;

	data[fifo->in & mask] = (unsigned char)n;
	if (recsize > 1)
		data[(fifo->in + 1) & mask] = (unsigned char)(n >> 8);
}

/* Copies at most @len payload bytes of the first record; *@n = its length. */
unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len,
			      size_t recsize, unsigned int *n)
{
	*n = __kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	return len;
}

} /* namespace */

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	/* The counters wrap freely only over a power-of-two capacity. */
	unsigned long rounded = roundup_pow_of_two(size);

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;

	if (rounded < 2 || rounded > (1UL << 31)) {
		fifo->data = nullptr;
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->data = kmalloc_array(esize, rounded, gfp_mask);
	if (!fifo->data) {
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->mask = (unsigned int)rounded - 1;
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	size /= (unsigned int)esize;
	if (size && !is_power_of_2(size))
		size = (unsigned int)rounddown_pow_of_two(size);

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = buffer;

	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	unsigned int l = kfifo_unused(fifo);

	if (len > l)
		len = l;
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	unsigned int l = fifo->in - fifo->out;

	if (len > l)
		len = l;
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n)
{
	unsigned int size = fifo->mask + 1;
	unsigned int off = fifo->out & fifo->mask;

	if (tail)
		*tail = off;
	return min(min(n, fifo->in - fifo->out), size - off);
}

int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len,
		      unsigned int *copied)
{
	unsigned int l, n, ret;
	int err = 0;

	n = (unsigned int)min(len / fifo->esize, (unsigned long)~0U);
	l = kfifo_unused(fifo);
	if (n > l)
		n = l;
	ret = kfifo_copy_from_user(fifo, from, n, fifo->in, copied);
	if (unlikely(ret)) {
		n -= ret;
		err = -EFAULT;
	}
	fifo->in += n;
	return err;
}

int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len,
		    unsigned int *copied)
{
	unsigned int l, n, ret;
	int err = 0;

	n = (unsigned int)min(len / fifo->esize, (unsigned long)~0U);
	l = fifo->in - fifo->out;
	if (n > l)
		n = l;
	ret = kfifo_copy_to_user(fifo, to, n, fifo->out, copied);
	if (unlikely(ret)) {
		n -= ret;
		err = -EFAULT;
	}
	fifo->out += n;
	return err;
}

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len, dma_addr_t dma)
{
	unsigned int l = kfifo_unused(fifo);

	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->in, dma);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len, dma_addr_t dma)
{
	unsigned int l = fifo->in - fifo->out;

	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->out, dma);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1U << (recsize << 3)) - 1;

	return len > max ? max : len;
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return __kfifo_peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
			  size_t recsize)
{
	/* A longer record would not match its prefix. */
	len = __kfifo_max_r(len, recsize);
	if ((unsigned long)len + recsize > kfifo_unused(fifo))
		return 0;
	__kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
	fifo->in += len + (unsigned int)recsize;
	return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
				size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	/* The rest of a longer record is discarded with it. */
	fifo->out += n + (unsigned int)recsize;
	return len;
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = __kfifo_peek_n(fifo, recsize);

	fifo->out += n + (unsigned int)recsize;
}

unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n,
				  size_t recsize)
{
	unsigned int size = fifo->mask + 1;
	unsigned int start;

	if (fifo->in == fifo->out)
		return 0;
	start = (fifo->out + (unsigned int)recsize) & fifo->mask;
	if (tail)
		*tail = start;
	return min(min(n, __kfifo_peek_n(fifo, recsize)), size - start);
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len,
			unsigned int *copied, size_t recsize)
{
	unsigned int n = __kfifo_max_r((unsigned int)min(len, (unsigned long)~0U), recsize);

	if ((unsigned long)n + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	__kfifo_poke_n(fifo, n, recsize);
	if (unlikely(kfifo_copy_from_user(fifo, from, n, fifo->in + (unsigned int)recsize,
					  copied))) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += n + (unsigned int)recsize;
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len,
		      unsigned int *copied, size_t recsize)
{
	unsigned int n, l;

	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	n = __kfifo_peek_n(fifo, recsize);
	l = (unsigned int)min(len, (unsigned long)n);
	if (unlikely(kfifo_copy_to_user(fifo, to, l, fifo->out + (unsigned int)recsize,
					copied))) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += n + (unsigned int)recsize;
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize, dma_addr_t dma)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if ((unsigned long)len + recsize > kfifo_unused(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize, dma);
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	__kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + (unsigned int)recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl,
				       int nents, unsigned int len, size_t recsize,
				       dma_addr_t dma)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if ((unsigned long)len + recsize > fifo->in - fifo->out)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize, dma);
}
