/*
 * Tick count, work queues, rate limiting, the resizable hash table and netlink attributes as
 * the kernel image runs them: jiffies advances with the TSC; queued work runs from the flush
 * calls and the run-pending hook, never from queueing; the hash table grows when its worker
 * runs; attributes built into a buffer parse back.
 */
#include <norvu/ktest.h>
#include <net/netlink.h>
#include <norvu/errno.h>
#include <norvu/jiffies.h>
#include <norvu/ratelimit.h>
#include <norvu/rhashtable.h>
#include <norvu/skbuff.h>
#include <norvu/slab.h>
#include <norvu/workqueue.h>
#include <arch/delay.h>

KTEST(hashtab, jiffies_advances)
{
	unsigned long j0 = jiffies;

	mdelay(20);
	KEXPECT_TRUE(time_after(jiffies, j0));
	KEXPECT_TRUE(time_after_eq64(get_jiffies_64(), (u64)j0));
}

static int work_runs;

static void count_work(struct work_struct *work)
{
	work_runs++;
}

KTEST(hashtab, work_runs_from_flush_not_from_queueing)
{
	struct work_struct w;
	struct delayed_work dw;

	work_runs = 0;
	INIT_WORK(&w, count_work);
	KEXPECT_TRUE(schedule_work(&w));
	KEXPECT_FALSE(schedule_work(&w));
	KEXPECT_EQ(work_runs, 0);
	KEXPECT_TRUE(flush_work(&w));
	KEXPECT_EQ(work_runs, 1);
	KEXPECT_FALSE(work_pending(&w));

	INIT_DELAYED_WORK(&dw, count_work);
	KEXPECT_TRUE(schedule_delayed_work(&dw, 2));
	workqueue_run_pending();
	KEXPECT_EQ(work_runs, 1);
	mdelay(5);
	KEXPECT_EQ(workqueue_run_pending(), 1u);
	KEXPECT_EQ(work_runs, 2);
	KEXPECT_FALSE(workqueue_busy());
}

KTEST(hashtab, ratelimit_burst)
{
	DEFINE_RATELIMIT_STATE(rs, 100000, 3);
	int passed = 0;

	for (int i = 0; i < 10; i++)
		passed += __ratelimit(&rs);
	KEXPECT_EQ(passed, 3);
	KEXPECT_EQ(ratelimit_state_get_miss(&rs), 7);
}

struct kobj {
	u32 key;
	struct rhash_head node;
};

static const struct rhashtable_params kobj_params = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct kobj, key),
	.head_offset = offsetof(struct kobj, node),
	.automatic_shrinking = true,
};

KTEST(hashtab, rhashtable_grows_when_the_worker_runs)
{
	struct rhashtable ht;
	struct kobj *objs = (struct kobj *)kcalloc(300, sizeof(*objs), GFP_KERNEL);

	KASSERT_TRUE(objs != NULL);
	KASSERT_EQ(rhashtable_init(&ht, &kobj_params), 0);
	for (u32 i = 0; i < 300; i++) {
		objs[i].key = i * 7;
		KEXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node, kobj_params), 0);
	}
	KEXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[5].node, kobj_params), -EEXIST);
	workqueue_run_pending();
	KEXPECT_GE(ht.tbl->size, 512u);
	KEXPECT_TRUE(ht.tbl->future_tbl == NULL);
	for (u32 i = 0; i < 300; i++) {
		u32 key = i * 7;
		KEXPECT_EQ(rhashtable_lookup_fast(&ht, &key, kobj_params), &objs[i]);
	}
	for (u32 i = 0; i < 290; i++)
		KEXPECT_EQ(rhashtable_remove_fast(&ht, &objs[i].node, kobj_params), 0);
	workqueue_run_pending();
	KEXPECT_EQ(ht.tbl->size, 16u);
	rhashtable_destroy(&ht);
	kfree(objs);
}

KTEST(hashtab, netlink_attributes_round_trip)
{
	static const struct nla_policy pol[4] = {
		{}, NLA_POLICY_RANGE(NLA_U8, 1, 9), NLA_POLICY_LEN(NLA_STRING, 8), NLA_POLICY(NLA_U64),
	};
	struct netlink_ext_ack extack = {};
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	struct nlattr *tb[4];

	KASSERT_TRUE(skb != NULL);
	KEXPECT_EQ(nla_put_u8(skb, 1, 5), 0);
	KEXPECT_EQ(nla_put_string(skb, 2, "norvu"), 0);
	KEXPECT_EQ(nla_put_u64_64bit(skb, 3, 1ULL << 40, 0), 0);
	KEXPECT_EQ(skb->len, 8u + 12u + 12u);
	KEXPECT_EQ(nla_parse(tb, 3, (const struct nlattr *)skb->data, (int)skb->len, pol, &extack),
		   0);
	KEXPECT_EQ(nla_get_u8(tb[1]), 5);
	KEXPECT_EQ(nla_strcmp(tb[2], "norvu"), 0);
	KEXPECT_EQ(nla_get_u64(tb[3]), 1ULL << 40);

	*(u8 *)nla_data(tb[1]) = 10;
	KEXPECT_EQ(nla_parse(tb, 3, (const struct nlattr *)skb->data, (int)skb->len, pol, &extack),
		   -ERANGE);
	KEXPECT_STREQ(extack._msg, "integer out of range");
	kfree_skb(skb);
}
