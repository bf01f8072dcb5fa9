/*
 * Packet buffers (sk_buff): a linear data area with room in front of the data (headroom) and
 * behind it (tailroom).  Messages are built by appending at the tail with skb_put(), which
 * callers guard with a tailroom check; overrunning the buffer is a fatal error.
 *
 * This is the buffer as message building needs it: allocation, the tail operations and
 * trimming.  Paged data (data_len) is counted but never attached here.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/compiler.h>
#include <norvu/gfp.h>
#include <norvu/refcount.h>
#include <norvu/string.h>

/* Offsets from head, as on every 64-bit configuration. */
typedef unsigned int sk_buff_data_t;

struct sk_buff {
	unsigned int len;		/* bytes of data, linear and paged */
	unsigned int data_len;		/* bytes of paged data */
	sk_buff_data_t tail;
	sk_buff_data_t end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	refcount_t users;
};

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);

void *skb_put(struct sk_buff *skb, unsigned int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
void skb_over_panic(struct sk_buff *skb, unsigned int len, void *addr);

static inline bool skb_is_nonlinear(const struct sk_buff *skb)
{
	return skb->data_len;
}

static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}

static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->tail;
}

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->end;
}

static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return (unsigned int)(skb->data - skb->head);
}

/* Bytes free at the tail: none for a buffer with paged data. */
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

/* Makes room at the front of an empty buffer. */
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}

static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_put(skb, len);

	__builtin_memset(tmp, 0, len);
	return tmp;
}

static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *tmp = skb_put(skb, len);

	__builtin_memcpy(tmp, data, len);
	return tmp;
}

static inline void skb_put_u8(struct sk_buff *skb, u8 val)
{
	*(u8 *)skb_put(skb, 1) = val;
}
