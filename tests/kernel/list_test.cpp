/* Lists and red-black trees as the kernel image runs them: the bit lock and a balanced tree. */
#include <norvu/ktest.h>
#include <norvu/list_bl.h>
#include <norvu/llist.h>
#include <norvu/preempt.h>
#include <norvu/rbtree.h>

KTEST(list, hlist_bl_lock_holds_preemption_off_and_keeps_the_bit)
{
	struct hlist_bl_head head;
	struct hlist_bl_node a, b;
	int before = preempt_count();

	INIT_HLIST_BL_HEAD(&head);
	hlist_bl_lock(&head);
	KEXPECT_EQ(preempt_count(), before + PREEMPT_OFFSET);
	hlist_bl_add_head(&a, &head);
	hlist_bl_add_head(&b, &head);
	hlist_bl_del(&b);
	KEXPECT_EQ((unsigned long)head.first, (unsigned long)&a | LIST_BL_LOCKMASK);
	hlist_bl_unlock(&head);
	KEXPECT_EQ(preempt_count(), before);
	KEXPECT_EQ(hlist_bl_first(&head), &a);
	KEXPECT_EQ((unsigned long)head.first, (unsigned long)&a);
}

struct ktree_node {
	unsigned long key;
	struct rb_node rb;
	struct llist_node free;
};

static bool ktree_less(struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(a, struct ktree_node, rb)->key <
	       rb_entry(b, const struct ktree_node, rb)->key;
}

KTEST(list, rbtree_keeps_order_through_inserts_and_erases)
{
	static struct ktree_node nodes[256];
	struct rb_root root = RB_ROOT;
	LLIST_HEAD(erased);

	for (unsigned long i = 0; i < 256; i++) {
		nodes[i].key = (i * 97) % 256;
		rb_add(&nodes[i].rb, &root, ktree_less);
	}
	KEXPECT_EQ(root.rb_node->__rb_parent_color, 1UL);
	for (unsigned long i = 0; i < 256; i += 3) {
		rb_erase(&nodes[i].rb, &root);
		llist_add(&nodes[i].free, &erased);
	}

	unsigned long count = 0, last = 0;
	for (struct rb_node *n = rb_first(&root); n; n = rb_next(n), count++) {
		unsigned long key = rb_entry(n, struct ktree_node, rb)->key;
		if (count)
			KEXPECT_LT(last, key);
		last = key;
	}
	KEXPECT_EQ(count, 256UL - 86);

	unsigned long freed = 0;
	struct ktree_node *pos;
	llist_for_each_entry(pos, llist_del_all(&erased), free)
		freed++;
	KEXPECT_EQ(freed, 86UL);
}
