/*
 * Interval trees, timer queues, priority lists, klists and hex text as the kernel image runs
 * them: the freestanding build of each, on small fixed cases.
 */
#include <norvu/errno.h>
#include <norvu/hexdump.h>
#include <norvu/interval_tree.h>
#include <norvu/klist.h>
#include <norvu/ktest.h>
#include <norvu/plist.h>
#include <norvu/timerqueue.h>

KTEST(lists, interval_tree_spans_merge_touching_intervals)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	struct interval_tree_node a = {}, b = {}, c = {};
	struct interval_tree_span_iter span;
	unsigned long spans[8][3];
	int n = 0;

	a.start = 0, a.last = 4;
	b.start = 5, b.last = 9;
	c.start = 15, c.last = 15;
	interval_tree_insert(&a, &root);
	interval_tree_insert(&b, &root);
	interval_tree_insert(&c, &root);

	interval_tree_for_each_span(&span, &root, 0, 20) {
		if (n == 8)
			break;
		spans[n][0] = (unsigned long)span.is_hole;
		spans[n][1] = span.is_hole ? span.start_hole : span.start_used;
		spans[n][2] = span.is_hole ? span.last_hole : span.last_used;
		n++;
	}
	KASSERT_EQ(n, 4);
	KEXPECT_EQ(spans[0][0], 0UL);
	KEXPECT_EQ(spans[0][2], 9UL);
	KEXPECT_EQ(spans[1][1], 10UL);
	KEXPECT_EQ(spans[1][2], 14UL);
	KEXPECT_EQ(spans[2][1], 15UL);
	KEXPECT_EQ(spans[3][1], 16UL);
	KEXPECT_EQ(spans[3][2], 20UL);

	KEXPECT_EQ(interval_tree_iter_first(&root, 9, 15), &b);
	KEXPECT_EQ(interval_tree_iter_next(&b, 9, 15), &c);
	interval_tree_remove(&b, &root);
	KEXPECT_EQ(interval_tree_iter_first(&root, 5, 14), (struct interval_tree_node *)NULL);
}

KTEST(lists, timerqueue_keeps_the_earliest_first)
{
	struct timerqueue_head head;
	struct timerqueue_node t[3];
	const ktime_t expires[3] = { 300, -5, 300 };

	timerqueue_init_head(&head);
	for (int i = 0; i < 3; i++) {
		timerqueue_init(&t[i]);
		t[i].expires = expires[i];
	}
	KEXPECT_TRUE(timerqueue_add(&head, &t[0]));
	KEXPECT_TRUE(timerqueue_add(&head, &t[1]));
	KEXPECT_FALSE(timerqueue_add(&head, &t[2]));
	KEXPECT_EQ(timerqueue_getnext(&head), &t[1]);
	KEXPECT_EQ(timerqueue_iterate_next(&t[1]), &t[0]);
	KEXPECT_EQ(timerqueue_iterate_next(&t[0]), &t[2]);
	KEXPECT_TRUE(timerqueue_del(&head, &t[1]));
	KEXPECT_TRUE(timerqueue_del(&head, &t[0]));
	KEXPECT_FALSE(timerqueue_del(&head, &t[2]));
	KEXPECT_EQ(timerqueue_getnext(&head), (struct timerqueue_node *)NULL);
}

KTEST(lists, plist_orders_by_prio_then_fifo)
{
	PLIST_HEAD(head);
	struct plist_node n[4];
	const int prio[4] = { 5, 1, 5, 3 };
	struct plist_node *pos;
	int seen[4], count = 0;

	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], prio[i]);
		plist_add(&n[i], &head);
	}
	plist_for_each(pos, &head) {
		if (count < 4)
			seen[count] = (int)(pos - n);
		count++;
	}
	KASSERT_EQ(count, 4);
	KEXPECT_EQ(seen[0], 1);
	KEXPECT_EQ(seen[1], 3);
	KEXPECT_EQ(seen[2], 0);
	KEXPECT_EQ(seen[3], 2);

	plist_requeue(&n[0], &head);
	KEXPECT_EQ(plist_last(&head), &n[0]);
	plist_del(&n[2], &head);
	KEXPECT_FALSE(list_empty(&n[0].prio_list));
}

static int klist_test_puts;

static void klist_test_put(struct klist_node *n)
{
	klist_test_puts++;
}

KTEST(lists, klist_releases_when_the_iterator_moves_on)
{
	struct klist k;
	struct klist_node a, b;
	struct klist_iter i;

	klist_test_puts = 0;
	klist_init(&k, NULL, klist_test_put);
	klist_add_tail(&a, &k);
	klist_add_tail(&b, &k);

	klist_iter_init(&k, &i);
	KASSERT_EQ(klist_next(&i), &a);
	klist_del(&a);
	KEXPECT_EQ(klist_test_puts, 0);
	KEXPECT_TRUE(klist_node_attached(&a));
	KEXPECT_EQ(klist_next(&i), &b);
	KEXPECT_EQ(klist_test_puts, 1);
	KEXPECT_FALSE(klist_node_attached(&a));
	klist_iter_exit(&i);

	klist_remove(&b);
	KEXPECT_EQ(klist_test_puts, 2);
	KEXPECT_TRUE(list_empty(&k.k_list));
}

KTEST(lists, hex_text_both_ways)
{
	u8 bin[2];
	char hex[5] = {};
	char line[131];

	KEXPECT_EQ(hex2bin(bin, "0aFf", 2), 0);
	KEXPECT_EQ(bin[0], 0x0a);
	KEXPECT_EQ(bin[1], 0xff);
	KEXPECT_EQ(hex2bin(bin, "0x", 1), -EINVAL);
	KEXPECT_EQ(bin2hex(hex, "\xde\xad", 2), hex + 4);
	KEXPECT_STREQ(hex, "dead");
	KEXPECT_EQ(hex_to_bin('F'), 15);
	KEXPECT_EQ(hex_to_bin('g'), -1);

	KEXPECT_EQ(hex_dump_to_buffer("ABC", 3, 16, 4, line, sizeof(line), true), 52);
	KEXPECT_STREQ(line, "41 42 43                                         ABC");
	KEXPECT_EQ(hex_dump_to_buffer("ABC", 3, 16, 4, line, 4, true), 52);
	KEXPECT_STREQ(line, "41 ");
}
