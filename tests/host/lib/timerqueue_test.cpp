/*
 * Timer queues: a randomised model check of the order, the next expiry and the return values
 * against a sorted list, the documented edge cases, and the warnings for misuse.  The seed is
 * printed; NORVU_SEED sets it.
 */
#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/timerqueue.h>

namespace {

struct timer {
	struct timerqueue_node node;
	unsigned long seq;
};

std::vector<struct timerqueue_node *> in_order(struct timerqueue_head *head)
{
	std::vector<struct timerqueue_node *> out;

	for (struct timerqueue_node *n = timerqueue_getnext(head); n;
	     n = timerqueue_iterate_next(n))
		out.push_back(n);
	return out;
}

TEST(Timerqueue, RandomisedModelCheckOfOrderAndNextExpiry)
{
	std::mt19937_64 rng(host::test_seed());
	struct timerqueue_head head;
	std::vector<std::unique_ptr<timer>> store;
	std::vector<timer *> model;		/* sorted by (expires, seq) */
	unsigned long seq = 0;

	timerqueue_init_head(&head);
	for (int step = 0; step < 4000 && !HasFailure(); step++) {
		if (rng() % 3 != 0 || model.empty()) {
			auto t = std::make_unique<timer>();
			/* A narrow range gives many equal expiries; both signs occur. */
			ktime_t e = (ktime_t)(rng() % 64) - 32;

			if (rng() % 16 == 0)
				e = rng() % 2 ? LLONG_MAX : LLONG_MIN;
			timerqueue_init(&t->node);
			EXPECT_FALSE(timerqueue_node_queued(&t->node));
			t->node.expires = e;
			t->seq = seq++;
			bool first = model.empty() || e < model.front()->node.expires;
			EXPECT_EQ(timerqueue_add(&head, &t->node), first) << "expires " << e;
			EXPECT_TRUE(timerqueue_node_queued(&t->node));
			auto pos = std::upper_bound(model.begin(), model.end(), t.get(),
						    [](const timer *a, const timer *b) {
				return std::tie(a->node.expires, a->seq) <
				       std::tie(b->node.expires, b->seq);
			});
			model.insert(pos, t.get());
			store.push_back(std::move(t));
		} else {
			size_t k = rng() % 4 == 0 ? 0 : rng() % model.size();
			timer *t = model[k];

			model.erase(model.begin() + (long)k);
			EXPECT_EQ(timerqueue_del(&head, &t->node), !model.empty());
			EXPECT_FALSE(timerqueue_node_queued(&t->node));
		}

		struct timerqueue_node *next = timerqueue_getnext(&head);
		EXPECT_EQ(next, model.empty() ? nullptr : &model.front()->node);
		if (step % 64 == 0) {
			std::vector<struct timerqueue_node *> want;

			for (timer *t : model)
				want.push_back(&t->node);
			EXPECT_EQ(in_order(&head), want);
		}
	}
}

TEST(Timerqueue, EqualExpiriesAndTheLastNode)
{
	struct timerqueue_head head;
	struct timerqueue_node a, b, c;

	timerqueue_init_head(&head);
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
	timerqueue_init(&a);
	timerqueue_init(&b);
	timerqueue_init(&c);
	a.expires = b.expires = 100;
	c.expires = 99;

	EXPECT_TRUE(timerqueue_add(&head, &a));
	EXPECT_FALSE(timerqueue_add(&head, &b));	/* equal: goes after, a stays first */
	EXPECT_EQ(timerqueue_getnext(&head), &a);
	EXPECT_EQ(timerqueue_iterate_next(&a), &b);
	EXPECT_EQ(timerqueue_iterate_next(&b), nullptr);
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

	EXPECT_TRUE(timerqueue_add(&head, &c));
	EXPECT_EQ(timerqueue_node_expires(timerqueue_getnext(&head)), 99);

	EXPECT_TRUE(timerqueue_del(&head, &c));
	EXPECT_TRUE(timerqueue_del(&head, &a));
	EXPECT_EQ(timerqueue_getnext(&head), &b);
	EXPECT_FALSE(timerqueue_del(&head, &b));	/* the only node */
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
	EXPECT_EQ(head.rb_root.rb_leftmost, nullptr);
	EXPECT_FALSE(timerqueue_node_queued(&b));
}

TEST(Timerqueue, MisuseWarnsOnceAndIsRefused)
{
	struct timerqueue_head head;
	struct timerqueue_node a, b;

	timerqueue_init_head(&head);
	timerqueue_init(&a);
	timerqueue_init(&b);
	a.expires = 5;
	b.expires = 1;
	timerqueue_add(&head, &a);

	/* Adding a queued node: a warning naming the file, and the queue is unchanged. */
	host::clear_log();
	EXPECT_FALSE(timerqueue_add(&head, &a));
	EXPECT_NE(host::log().find("WARNING:"), std::string::npos) << host::log();
	EXPECT_NE(host::log().find("lib/timerqueue.cpp"), std::string::npos) << host::log();
	EXPECT_EQ(in_order(&head), std::vector<struct timerqueue_node *>{ &a });

	/* Deleting a node that is not queued: a warning, nothing unlinked. */
	host::clear_log();
	EXPECT_TRUE(timerqueue_del(&head, &b));
	EXPECT_NE(host::log().find("lib/timerqueue.cpp"), std::string::npos) << host::log();
	EXPECT_EQ(timerqueue_getnext(&head), &a);

	/* Once per call site: the second misuse is refused without a report. */
	host::clear_log();
	EXPECT_FALSE(timerqueue_add(&head, &a));
	EXPECT_TRUE(timerqueue_del(&head, &b));
	EXPECT_EQ(host::log(), "");
	EXPECT_EQ(in_order(&head), std::vector<struct timerqueue_node *>{ &a });
	EXPECT_FALSE(timerqueue_del(&head, &a));
}

} /* namespace */
