/*
 * The lock-less list and the light-weight queue, one thread at a time: push and pop order, the
 * conditional pop, reversal, and the queue's order across refills.
 */
#include <vector>

#include <gtest/gtest.h>

#include <norvu/llist.h>
#include <norvu/lwq.h>

namespace {

struct litem {
	int v;
	struct llist_node node;
};

std::vector<int> chain(struct llist_node *first)
{
	std::vector<int> out;
	struct litem *pos;

	llist_for_each_entry(pos, first, node)
		out.push_back(pos->v);
	return out;
}

TEST(Llist, PushReportsAnEmptyListAndDelAllTakesNewestFirst)
{
	LLIST_HEAD(head);
	litem it[4] = { { 0, {} }, { 1, {} }, { 2, {} }, { 3, {} } };

	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(llist_del_all(&head), nullptr);
	EXPECT_TRUE(llist_add(&it[0].node, &head));
	EXPECT_FALSE(llist_empty(&head));
	EXPECT_FALSE(llist_add(&it[1].node, &head));

	/* A pre-linked batch 3 -> 2 goes on top as it is. */
	it[3].node.next = &it[2].node;
	EXPECT_FALSE(llist_add_batch(&it[3].node, &it[2].node, &head));

	struct llist_node *all = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(chain(all), (std::vector<int>{ 3, 2, 1, 0 }));
	EXPECT_EQ(llist_next(&it[3].node), &it[2].node);

	all = llist_reverse_order(all);
	EXPECT_EQ(chain(all), (std::vector<int>{ 0, 1, 2, 3 }));
}

TEST(Llist, NonAtomicFormsBehaveAlike)
{
	struct llist_head head;
	litem it[3] = { { 0, {} }, { 1, {} }, { 2, {} } };

	init_llist_head(&head);
	EXPECT_TRUE(__llist_add(&it[0].node, &head));
	it[2].node.next = &it[1].node;
	EXPECT_FALSE(__llist_add_batch(&it[2].node, &it[1].node, &head));
	EXPECT_EQ(chain(__llist_del_all(&head)), (std::vector<int>{ 2, 1, 0 }));
	EXPECT_TRUE(llist_empty(&head));
}

TEST(Llist, DelFirstAndDelFirstThis)
{
	LLIST_HEAD(head);
	litem it[3] = { { 0, {} }, { 1, {} }, { 2, {} } };

	EXPECT_EQ(llist_del_first(&head), nullptr);
	EXPECT_FALSE(llist_del_first_this(&head, &it[0].node));

	for (auto &i : it)
		llist_add(&i.node, &head);
	/* Node 1 is on the list, but not the newest. */
	EXPECT_FALSE(llist_del_first_this(&head, &it[1].node));
	EXPECT_TRUE(llist_del_first_this(&head, &it[2].node));
	EXPECT_EQ(llist_del_first(&head), &it[1].node);
	EXPECT_EQ(llist_del_first(&head), &it[0].node);
	EXPECT_EQ(llist_del_first(&head), nullptr);
	EXPECT_TRUE(llist_empty(&head));
}

TEST(Llist, ReverseOfNothingAndOfOneNode)
{
	litem one = { 7, { reinterpret_cast<struct llist_node *>(0) } };

	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
	EXPECT_EQ(llist_reverse_order(&one.node), &one.node);
	EXPECT_EQ(one.node.next, nullptr);
}

TEST(Llist, SafeWalksMayReuseTheNode)
{
	LLIST_HEAD(head);
	LLIST_HEAD(other);
	litem it[3] = { { 0, {} }, { 1, {} }, { 2, {} } };

	for (auto &i : it)
		llist_add(&i.node, &head);

	struct llist_node *pos, *n;
	llist_for_each_safe(pos, n, llist_del_all(&head))
		llist_add(pos, &other);		/* rewrites pos->next */
	EXPECT_EQ(chain(other.first), (std::vector<int>{ 0, 1, 2 }));

	struct litem *ipos, *in;
	std::vector<int> seen;
	llist_for_each_entry_safe(ipos, in, llist_del_all(&other), node) {
		seen.push_back(ipos->v);
		llist_add(&ipos->node, &head);
	}
	EXPECT_EQ(seen, (std::vector<int>{ 0, 1, 2 }));

	int count = 0;
	llist_for_each(pos, head.first)
		count++;
	EXPECT_EQ(count, 3);
}

/* ---------------------------------------------------------------------------------------- */

struct qitem {
	int v;
	struct lwq_node q;
};

TEST(Lwq, DequeueKeepsArrivalOrderAcrossRefills)
{
	struct lwq q;
	qitem it[10];
	std::vector<int> seen;

	lwq_init(&q);
	EXPECT_TRUE(lwq_empty(&q));
	EXPECT_EQ(__lwq_dequeue(&q), nullptr);
	EXPECT_EQ(lwq_dequeue_all(&q), nullptr);

	for (int i = 0; i < 10; i++)
		it[i].v = i;
	/* Pushes interleaved with takes: refills happen whenever ready runs dry. */
	int next = 0;
	for (int round = 1; round <= 4; round++) {
		for (int k = 0; k < round && next < 10; k++, next++)
			llist_add(&it[next].q.node, &q.new_);
		EXPECT_FALSE(lwq_empty(&q));
		qitem *got = lwq_dequeue(&q, qitem, q);
		ASSERT_NE(got, nullptr);
		seen.push_back(got->v);
	}
	while (qitem *got = lwq_dequeue(&q, qitem, q))
		seen.push_back(got->v);
	EXPECT_EQ(seen, (std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
	EXPECT_TRUE(lwq_empty(&q));
}

TEST(Lwq, DequeueAllReturnsReadyNodesThenNewOnesOldestFirst)
{
	struct lwq q;
	qitem it[6];

	lwq_init(&q);
	for (int i = 0; i < 6; i++) {
		it[i].v = i;
		if (i < 3)
			llist_add(&it[i].q.node, &q.new_);
	}
	/* Taking one node moves 1 and 2 to ready; 3..5 then wait in new. */
	EXPECT_EQ(lwq_dequeue(&q, qitem, q), &it[0]);
	for (int i = 3; i < 6; i++)
		llist_add(&it[i].q.node, &q.new_);

	struct llist_node *all = lwq_dequeue_all(&q);
	std::vector<int> seen;
	for (struct llist_node *n = all; n; n = n->next)
		seen.push_back(container_of(n, qitem, q.node)->v);
	EXPECT_EQ(seen, (std::vector<int>{ 1, 2, 3, 4, 5 }));
	EXPECT_TRUE(lwq_empty(&q));

	/* Only new nodes, nothing ready. */
	llist_add(&it[0].q.node, &q.new_);
	llist_add(&it[1].q.node, &q.new_);
	all = lwq_dequeue_all(&q);
	ASSERT_NE(all, nullptr);
	EXPECT_EQ(all, &it[0].q.node);
	EXPECT_EQ(all->next, &it[1].q.node);
	EXPECT_EQ(all->next->next, nullptr);
}

} /* namespace */
