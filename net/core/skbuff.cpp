/*
 * Packet buffers: allocation and the tail operations used to build messages.
 */
#include <norvu/skbuff.h>
#include <norvu/bug.h>
#include <norvu/printk.h>
#include <norvu/refcount.h>
#include <norvu/slab.h>
#include <norvu/string.h>

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	struct sk_buff *skb;
	unsigned char *data;

	skb = (struct sk_buff *)kzalloc(sizeof(*skb), priority);
	if (!skb)
		return NULL;
	data = (unsigned char *)kmalloc(size ? size : 1, priority);
	if (!data) {
		kfree(skb);
		return NULL;
	}
	skb->head = data;
	skb->data = data;
	skb->tail = 0;
	skb->end = size;
	skb->truesize = size + sizeof(*skb);
	refcount_set(&skb->users, 1);
	return skb;
}

static void skb_release(struct sk_buff *skb)
{
	if (!skb || !refcount_dec_and_test(&skb->users))
		return;
	kfree(skb->head);
	kfree(skb);
}

void kfree_skb(struct sk_buff *skb)
{
	skb_release(skb);
}

void consume_skb(struct sk_buff *skb)
{
	skb_release(skb);
}

void skb_over_panic(struct sk_buff *skb, unsigned int len, void *addr)
{
	pr_emerg("skb_over_panic: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx\n",
		 addr, skb->len, len, skb->head, skb->data, (unsigned long)skb->tail,
		 (unsigned long)skb->end);
	BUG();
}

/* Appends @len bytes at the tail and returns their start; overrunning the buffer is fatal. */
void *skb_put(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_tail_pointer(skb);

	BUG_ON(skb_is_nonlinear(skb));
	if (unlikely(len > skb->end - skb->tail))
		skb_over_panic(skb, len, __builtin_return_address(0));
	skb->tail += len;
	skb->len += len;
	return tmp;
}

/* Cuts the linear data down to @len bytes. */
void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len <= len)
		return;
	BUG_ON(skb_is_nonlinear(skb));
	skb->len = len;
	skb->tail = (sk_buff_data_t)(skb->data - skb->head) + len;
}
