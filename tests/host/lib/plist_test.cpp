/*
 * Priority-sorted lists: a randomised model check of add, del and requeue against a plain list
 * with the ring of priority groups verified after every step, the documented edge cases, and
 * the checks for misuse.  The seed is printed; NORVU_SEED sets it.
 */
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/plist.h>

namespace {

/* The list's nodes in order, with every link checked both ways. */
std::vector<struct plist_node *> nodes_of(struct plist_head *head)
{
	std::vector<struct plist_node *> out;
	struct list_head *prev = &head->node_list;

	for (struct list_head *p = head->node_list.next; p != &head->node_list; p = p->next) {
		EXPECT_EQ(p->prev, prev);
		out.push_back(list_entry(p, struct plist_node, node_list));
		prev = p;
		if (out.size() > 100000)
			break;
	}
	EXPECT_EQ(head->node_list.prev, prev);
	return out;
}

/*
 * The invariants: ascending prio; the ring holds exactly the first node of each group, in
 * ascending prio, linked both ways; every other node's prio_list is empty.
 */
void check_invariants(struct plist_head *head)
{
	std::vector<struct plist_node *> nodes = nodes_of(head);
	std::vector<struct plist_node *> leaders;

	for (size_t i = 0; i < nodes.size(); i++) {
		if (i) {
			EXPECT_LE(nodes[i - 1]->prio, nodes[i]->prio);
		}
		bool leads = i == 0 || nodes[i - 1]->prio != nodes[i]->prio;

		if (leads) {
			leaders.push_back(nodes[i]);
		} else {
			EXPECT_TRUE(list_empty(&nodes[i]->prio_list)) << "prio " << nodes[i]->prio;
		}
	}
	if (leaders.empty())
		return;

	std::vector<struct plist_node *> ring;
	struct plist_node *n = leaders[0];

	do {
		struct plist_node *next = list_entry(n->prio_list.next, struct plist_node,
						     prio_list);

		EXPECT_EQ(next->prio_list.prev, &n->prio_list);
		ring.push_back(n);
		n = list_entry(n->prio_list.next, struct plist_node, prio_list);
	} while (n != leaders[0] && ring.size() <= nodes.size());
	EXPECT_EQ(ring, leaders);
}

std::vector<int> prios(struct plist_head *head)
{
	std::vector<int> out;
	struct plist_node *n;

	plist_for_each(n, head)
		out.push_back(n->prio);
	return out;
}

TEST(Plist, RandomisedModelCheckByPriorityThenFifo)
{
	std::mt19937_64 rng(host::test_seed());

	for (int round = 0; round < 4 && !HasFailure(); round++) {
		struct plist_head head;
		std::vector<std::unique_ptr<struct plist_node>> store;
		std::vector<struct plist_node *> model;
		int spread = 1 + round * 4;		/* few or many distinct priorities */

		plist_head_init(&head);
		for (int step = 0; step < 3000 && !HasFailure(); step++) {
			unsigned op = rng() % 8;

			if (op < 4 || model.empty()) {
				auto n = std::make_unique<struct plist_node>();

				plist_node_init(n.get(), (int)(rng() % spread) - spread / 2);
				plist_add(n.get(), &head);
				auto pos = std::upper_bound(model.begin(), model.end(), n.get(),
							    [](auto *a, auto *b) {
					return a->prio < b->prio;
				});
				model.insert(pos, n.get());
				store.push_back(std::move(n));
			} else if (op < 6) {
				size_t k = rng() % model.size();
				struct plist_node *n = model[k];

				plist_del(n, &head);
				model.erase(model.begin() + (long)k);
				EXPECT_TRUE(plist_node_empty(n));
				EXPECT_TRUE(list_empty(&n->prio_list));
			} else {
				size_t k = rng() % model.size();
				struct plist_node *n = model[k];

				plist_requeue(n, &head);
				model.erase(model.begin() + (long)k);
				auto pos = std::upper_bound(model.begin(), model.end(), n,
							    [](auto *a, auto *b) {
					return a->prio < b->prio;
				});
				model.insert(pos, n);
			}
			check_invariants(&head);
			EXPECT_EQ(nodes_of(&head), model) << "step " << step;
			if (!model.empty()) {
				EXPECT_EQ(plist_first(&head), model.front());
				EXPECT_EQ(plist_last(&head), model.back());
			}
		}
	}
}

TEST(Plist, DocumentedOrderAndRing)
{
	PLIST_HEAD(head);
	struct plist_node n[4];
	const int order[4] = { 5, 1, 5, 3 };

	EXPECT_TRUE(plist_head_empty(&head));
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], order[i]);
		EXPECT_TRUE(plist_node_empty(&n[i]));
		plist_add(&n[i], &head);
	}
	EXPECT_EQ(nodes_of(&head),
		  (std::vector<struct plist_node *>{ &n[1], &n[3], &n[0], &n[2] }));
	check_invariants(&head);
	EXPECT_TRUE(list_empty(&n[2].prio_list));	/* the second 5 is not on the ring */
	EXPECT_FALSE(list_empty(&n[0].prio_list));

	/* Deleting the first of two equal nodes puts the second on the ring. */
	plist_del(&n[0], &head);
	EXPECT_FALSE(list_empty(&n[2].prio_list));
	check_invariants(&head);
	EXPECT_EQ(prios(&head), (std::vector<int>{ 1, 3, 5 }));
	EXPECT_EQ(plist_last(&head), &n[2]);
}

TEST(Plist, RequeueMovesBehindItsGroupOnly)
{
	PLIST_HEAD(head);
	struct plist_node a, b, c, d, e;

	plist_node_init(&a, 1);
	plist_node_init(&b, 2);
	plist_node_init(&c, 2);
	plist_node_init(&d, 2);
	plist_node_init(&e, 3);
	for (struct plist_node *n : { &a, &b, &c, &d, &e })
		plist_add(n, &head);

	/* The only node of its priority, and the last node: nothing changes. */
	plist_requeue(&a, &head);
	plist_requeue(&e, &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<struct plist_node *>{ &a, &b, &c, &d, &e }));

	/* The group's leader goes to the group's end, and the next node leads. */
	plist_requeue(&b, &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<struct plist_node *>{ &a, &c, &d, &b, &e }));
	check_invariants(&head);
	plist_requeue(&d, &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<struct plist_node *>{ &a, &c, &b, &d, &e }));
	check_invariants(&head);

	/* The last group: its end is the end of the list, not the start of the ring. */
	plist_del(&e, &head);
	plist_requeue(&c, &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<struct plist_node *>{ &a, &b, &d, &c }));
	check_invariants(&head);

	/* A list of one group: the leader goes behind the others. */
	PLIST_HEAD(one);
	struct plist_node x = PLIST_NODE_INIT(x, 7), y = PLIST_NODE_INIT(y, 7);

	plist_add(&x, &one);
	plist_add(&y, &one);
	plist_requeue(&x, &one);
	EXPECT_EQ(nodes_of(&one), (std::vector<struct plist_node *>{ &y, &x }));
	check_invariants(&one);
}

TEST(Plist, AddingAQueuedNodeWarnsEveryTimeAndIsRefused)
{
	PLIST_HEAD(head);
	struct plist_node a, b;

	plist_node_init(&a, 1);
	plist_node_init(&b, 2);
	plist_add(&a, &head);
	plist_add(&b, &head);

	for (int i = 0; i < 2; i++) {
		host::clear_log();
		plist_add(&b, &head);
		EXPECT_NE(host::log().find("WARNING:"), std::string::npos) << host::log();
		EXPECT_NE(host::log().find("lib/plist.cpp"), std::string::npos) << host::log();
		EXPECT_EQ(nodes_of(&head), (std::vector<struct plist_node *>{ &a, &b }));
	}
}

TEST(Plist, EntryWalksOverEmbeddingObjects)
{
	struct waiter {
		char name;
		struct plist_node node;
	} w[4] = { { 'a', {} }, { 'b', {} }, { 'c', {} }, { 'd', {} } };
	const int prio[4] = { 2, -1, 2, 0 };
	PLIST_HEAD(head);
	struct waiter *pos, *tmp;
	std::string order;

	for (int i = 0; i < 4; i++) {
		plist_node_init(&w[i].node, prio[i]);
		plist_add(&w[i].node, &head);
	}
	plist_for_each_entry(pos, &head, node)
		order += pos->name;
	EXPECT_EQ(order, "bdac");
	EXPECT_EQ(plist_first_entry(&head, struct waiter, node), &w[1]);
	EXPECT_EQ(plist_last_entry(&head, struct waiter, node), &w[2]);

	/* The safe walk allows removing as it goes. */
	order.clear();
	plist_for_each_entry_safe(pos, tmp, &head, node) {
		order += pos->name;
		plist_del(&pos->node, &head);
		check_invariants(&head);
	}
	EXPECT_EQ(order, "bdac");
	EXPECT_TRUE(plist_head_empty(&head));
}

TEST(PlistDeathTest, RequeueOnAnEmptyListOrWithAnUnlistedNodeIsABug)
{
	PLIST_HEAD(head);
	struct plist_node a, b;

	plist_node_init(&a, 1);
	plist_node_init(&b, 1);
	EXPECT_DEATH(plist_requeue(&a, &head), "Fatal exception");
	plist_add(&a, &head);
	EXPECT_DEATH(plist_requeue(&b, &head), "Fatal exception");
}

} /* namespace */
