/*
 * The lock-less list, the light-weight queue and the RCU-safe lists under several host threads
 * at once.  Readers run inside real RCU read-side sections of the host RCU; removed entries are
 * freed through call_rcu(), so a removal or publication in the wrong order shows up as a
 * use-after-free under AddressSanitizer, or as a reader that misses an entry that never left.
 * Every loop is bounded by a count, not by time.
 */
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/list_bl.h>
#include <norvu/llist.h>
#include <norvu/lwq.h>
#include <norvu/rbtree_latch.h>
#include <norvu/rculist.h>
#include <norvu/rculist_bl.h>
#include <norvu/rculist_nulls.h>
#include <norvu/rcupdate.h>

namespace {

constexpr int PRODUCERS = 4;
constexpr int PER_PRODUCER = 20000;

struct msg {
	int producer, seq;
	std::atomic<int> taken{ 0 };
	struct llist_node node;
	struct lwq_node q;
};

std::vector<std::unique_ptr<msg>> make_msgs()
{
	std::vector<std::unique_ptr<msg>> msgs;
	for (int p = 0; p < PRODUCERS; p++)
		for (int s = 0; s < PER_PRODUCER; s++) {
			msgs.push_back(std::make_unique<msg>());
			msgs.back()->producer = p;
			msgs.back()->seq = s;
		}
	return msgs;
}

/* Pushes from several producers, one consumer popping singly and sometimes all at once. */
TEST(LlistStress, EveryNodeIsTakenExactlyOnce)
{
	auto msgs = make_msgs();
	LLIST_HEAD(head);
	std::atomic<int> done_producers{ 0 };
	std::vector<std::thread> threads;

	for (int p = 0; p < PRODUCERS; p++)
		threads.emplace_back([&, p] {
			for (int s = 0; s < PER_PRODUCER; s += 2) {
				msg *a = msgs[p * PER_PRODUCER + s].get();
				msg *b = msgs[p * PER_PRODUCER + s + 1].get();
				if (s % 4) {
					llist_add(&a->node, &head);
					llist_add(&b->node, &head);
				} else {
					b->node.next = &a->node;
					llist_add_batch(&b->node, &a->node, &head);
				}
			}
			done_producers++;
		});

	int taken = 0, round = 0;
	auto take = [&](struct llist_node *n) {
		msg *m = llist_entry(n, msg, node);
		EXPECT_EQ(m->taken.fetch_add(1), 0) << m->producer << "/" << m->seq;
		taken++;
	};
	for (;;) {
		bool finished = done_producers.load() == PRODUCERS;
		if (++round % 16 == 0) {
			struct llist_node *pos, *n;
			llist_for_each_safe(pos, n, llist_reverse_order(llist_del_all(&head)))
				take(pos);
		} else if (struct llist_node *n = llist_del_first(&head)) {
			take(n);
		} else if (finished) {
			break;
		}
	}
	for (auto &t : threads)
		t.join();
	while (struct llist_node *n = llist_del_first(&head))
		take(n);
	EXPECT_EQ(taken, PRODUCERS * PER_PRODUCER);
}

/* Several producers and two consumers that only take everything at once. */
TEST(LlistStress, ConcurrentDelAllLosesNothing)
{
	auto msgs = make_msgs();
	LLIST_HEAD(head);
	std::atomic<int> done_producers{ 0 };
	std::atomic<int> taken{ 0 };
	std::vector<std::thread> threads;

	for (int p = 0; p < PRODUCERS; p++)
		threads.emplace_back([&, p] {
			for (int s = 0; s < PER_PRODUCER; s++)
				llist_add(&msgs[p * PER_PRODUCER + s]->node, &head);
			done_producers++;
		});
	for (int c = 0; c < 2; c++)
		threads.emplace_back([&] {
			for (;;) {
				bool finished = done_producers.load() == PRODUCERS;
				struct llist_node *chain = llist_del_all(&head);
				/* Newest first: each producer's nodes come in falling order. */
				int last[PRODUCERS] = { PER_PRODUCER, PER_PRODUCER, PER_PRODUCER,
							PER_PRODUCER };
				msg *m;
				llist_for_each_entry(m, chain, node) {
					EXPECT_LT(m->seq, last[m->producer]);
					last[m->producer] = m->seq;
					EXPECT_EQ(m->taken.fetch_add(1), 0);
					taken++;
				}
				if (!chain && finished)
					break;
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(taken.load(), PRODUCERS * PER_PRODUCER);
}

/* Producers push, two consumers dequeue one by one and in bulk; arrival order is kept. */
TEST(LwqStress, ConsumersSeeEachProducersNodesInOrder)
{
	auto msgs = make_msgs();
	struct lwq q;
	std::atomic<int> done_producers{ 0 };
	std::atomic<int> taken{ 0 };
	std::vector<std::thread> threads;

	lwq_init(&q);
	for (int p = 0; p < PRODUCERS; p++)
		threads.emplace_back([&, p] {
			for (int s = 0; s < PER_PRODUCER; s++)
				llist_add(&msgs[p * PER_PRODUCER + s]->q.node, &q.new_);
			done_producers++;
		});
	for (int c = 0; c < 2; c++)
		threads.emplace_back([&, c] {
			int last[PRODUCERS] = { -1, -1, -1, -1 };
			auto take = [&](msg *m) {
				EXPECT_GT(m->seq, last[m->producer]) << "consumer " << c;
				last[m->producer] = m->seq;
				EXPECT_EQ(m->taken.fetch_add(1), 0);
				taken++;
			};
			for (int round = 0;; round++) {
				bool finished = done_producers.load() == PRODUCERS;
				if (round % 64 == 63) {
					struct llist_node *n = lwq_dequeue_all(&q);
					while (n) {
						struct llist_node *next = n->next;
						take(container_of(n, msg, q.node));
						n = next;
					}
				} else if (msg *m = lwq_dequeue(&q, msg, q)) {
					take(m);
				} else if (finished && lwq_empty(&q)) {
					break;
				}
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(taken.load(), PRODUCERS * PER_PRODUCER);
	EXPECT_TRUE(lwq_empty(&q));
}

/* ---------------------------------------------------------------------------------------- */

constexpr int READERS = 4;
constexpr int WRITERS = 2;
constexpr int WRITER_OPS = 6000;
constexpr int PERMANENT = 16;

struct entry {
	int key;		/* below PERMANENT: a key that is always on the list */
	struct list_head node;
	struct hlist_node hnode;
	struct rcu_head rcu;
};

void free_entry(struct rcu_head *head)
{
	delete container_of(head, struct entry, rcu);
}

/*
 * Writers add and remove transient entries at both ends and in the middle, splice batches in,
 * and replace the permanent entries with copies; readers walk the list and must see every
 * permanent key exactly once, in order, on every walk.
 */
TEST(RculistStress, ReadersSeeEveryPermanentEntryOnce)
{
	LIST_HEAD(list);
	std::mutex lock;	/* the writers' lock */
	std::vector<entry *> perm(PERMANENT);
	std::vector<entry *> transient;	/* under lock */
	std::atomic<bool> stop{ false };
	std::atomic<long> walks{ 0 };

	for (int k = 0; k < PERMANENT; k++) {
		perm[k] = new entry{ k, {}, {}, {} };
		list_add_tail_rcu(&perm[k]->node, &list);
	}

	std::vector<std::thread> readers;
	for (int r = 0; r < READERS; r++)
		readers.emplace_back([&] {
			while (!stop.load()) {
				int next_perm = 0, length = 0;
				struct entry *e;

				rcu_read_lock();
				list_for_each_entry_rcu(e, &list, node) {
					int key = READ_ONCE(e->key);
					if (key < PERMANENT) {
						EXPECT_EQ(key, next_perm++);
					}
					if (++length > 100000) {
						ADD_FAILURE() << "walk does not end";
						break;
					}
				}
				rcu_read_unlock();
				EXPECT_EQ(next_perm, PERMANENT);
				walks++;
				if (testing::Test::HasFailure())
					break;
			}
		});

	std::vector<std::thread> writers;
	for (int w = 0; w < WRITERS; w++)
		writers.emplace_back([&, w] {
			unsigned int rnd = 12345 + w;
			int next_key = PERMANENT + w;
			for (int i = 0; i < WRITER_OPS; i++) {
				rnd = rnd * 1103515245 + 12345;
				unsigned int op = (rnd >> 16) % 8;
				std::lock_guard<std::mutex> held(lock);

				if (op < 3 || transient.empty()) {
					entry *e = new entry{ next_key, {}, {}, {} };
					next_key += WRITERS;
					if (op == 0)
						list_add_rcu(&e->node, &list);
					else if (op == 1)
						list_add_tail_rcu(&e->node, &list);
					else	/* behind a permanent entry */
						list_add_rcu(&e->node,
							     &perm[(rnd >> 8) % PERMANENT]->node);
					transient.push_back(e);
				} else if (op < 6) {
					size_t at = (rnd >> 8) % transient.size();
					entry *e = transient[at];
					transient.erase(transient.begin() + (long)at);
					list_del_rcu(&e->node);
					call_rcu(&e->rcu, free_entry);
				} else if (op == 6) {
					int k = (rnd >> 8) % PERMANENT;
					entry *e = new entry{ k, {}, {}, {} };
					list_replace_rcu(&perm[k]->node, &e->node);
					call_rcu(&perm[k]->rcu, free_entry);
					perm[k] = e;
				} else if (i % 64 == 7) {
					/* A batch built privately, spliced in at the tail. */
					LIST_HEAD(batch);
					for (int b = 0; b < 3; b++) {
						entry *e = new entry{ next_key, {}, {}, {} };
						next_key += WRITERS;
						list_add_tail(&e->node, &batch);
						transient.push_back(e);
					}
					list_splice_tail_init_rcu(&batch, &list, synchronize_rcu);
				}
			}
		});

	for (auto &t : writers)
		t.join();
	/* On a loaded machine the writers may finish before a reader ran: let them look once. */
	while (walks.load() < READERS && !testing::Test::HasFailure())
		std::this_thread::yield();
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_GE(walks.load(), READERS);

	struct entry *e, *n;
	int count = 0;
	list_for_each_entry_safe(e, n, &list, node) {
		list_del_rcu(&e->node);
		call_rcu(&e->rcu, free_entry);
		count++;
	}
	EXPECT_EQ(count, PERMANENT + (int)transient.size());
	rcu_barrier();
}

/* The same for hash buckets: lookups of permanent keys always succeed. */
TEST(RculistStress, HlistLookupsFindPermanentKeys)
{
	constexpr int BUCKETS = 4;
	struct hlist_head buckets[BUCKETS] = {};
	std::mutex lock;
	std::vector<entry *> perm(PERMANENT);
	std::vector<entry *> transient;
	std::atomic<bool> stop{ false };
	std::atomic<long> lookups{ 0 };

	for (int k = 0; k < PERMANENT; k++) {
		perm[k] = new entry{ k, {}, {}, {} };
		hlist_add_tail_rcu(&perm[k]->hnode, &buckets[k % BUCKETS]);
	}

	std::vector<std::thread> readers;
	for (int r = 0; r < READERS; r++)
		readers.emplace_back([&, r] {
			for (int i = r; !stop.load(); i++) {
				int key = i % PERMANENT;
				struct entry *e;
				bool found = false;

				rcu_read_lock();
				hlist_for_each_entry_rcu(e, &buckets[key % BUCKETS], hnode)
					if (READ_ONCE(e->key) == key)
						found = true;
				rcu_read_unlock();
				EXPECT_TRUE(found) << key;
				lookups++;
				if (testing::Test::HasFailure())
					break;
			}
		});

	std::vector<std::thread> writers;
	for (int w = 0; w < WRITERS; w++)
		writers.emplace_back([&, w] {
			unsigned int rnd = 777 + w;
			int next_key = PERMANENT + w;
			for (int i = 0; i < WRITER_OPS; i++) {
				rnd = rnd * 1103515245 + 12345;
				unsigned int op = (rnd >> 16) % 6;
				std::lock_guard<std::mutex> held(lock);

				if (op < 2 || transient.empty()) {
					entry *e = new entry{ next_key, {}, {}, {} };
					next_key += WRITERS;
					struct hlist_head *b = &buckets[e->key % BUCKETS];
					entry *p = perm[(rnd >> 8) % PERMANENT];
					if (op == 0)
						hlist_add_head_rcu(&e->hnode, b);
					else if ((rnd >> 4) & 1)
						hlist_add_tail_rcu(&e->hnode, b);
					else if ((rnd >> 5) & 1)
						hlist_add_before_rcu(&e->hnode, &p->hnode);
					else
						hlist_add_behind_rcu(&e->hnode, &p->hnode);
					transient.push_back(e);
				} else if (op < 4) {
					size_t at = (rnd >> 8) % transient.size();
					entry *e = transient[at];
					transient.erase(transient.begin() + (long)at);
					if (op == 2)
						hlist_del_rcu(&e->hnode);
					else
						hlist_del_init_rcu(&e->hnode);
					call_rcu(&e->rcu, free_entry);
				} else {
					int k = (rnd >> 8) % PERMANENT;
					entry *e = new entry{ k, {}, {}, {} };
					hlist_replace_rcu(&perm[k]->hnode, &e->hnode);
					call_rcu(&perm[k]->rcu, free_entry);
					perm[k] = e;
				}
			}
		});

	for (auto &t : writers)
		t.join();
	/* On a loaded machine the writers may finish before a reader ran: let them look once. */
	while (lookups.load() < READERS && !testing::Test::HasFailure())
		std::this_thread::yield();
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_GE(lookups.load(), READERS);

	size_t count = 0;
	for (auto &b : buckets) {
		struct entry *e;
		struct hlist_node *n;
		hlist_for_each_entry_safe(e, n, &b, hnode) {
			hlist_del_rcu(&e->hnode);
			call_rcu(&e->rcu, free_entry);
			count++;
		}
	}
	EXPECT_EQ(count, PERMANENT + transient.size());
	rcu_barrier();
}

/* ---------------------------------------------------------------------------------------- */

struct nobj {
	std::atomic<long> key;
	struct hlist_nulls_node node;
};

/*
 * Objects wander between buckets with no grace period (their memory is reused at once, as in
 * a cache of type-stable objects); readers looking up the keys of objects that never move must
 * find them every time, restarting when a wandering object carried them to another bucket.
 */
TEST(NullsListStress, StableKeysAreFoundDespiteWanderingObjects)
{
	constexpr unsigned long BUCKETS = 4;
	constexpr int STABLE = 4 * BUCKETS, WANDERERS = 8;
	struct hlist_nulls_head buckets[BUCKETS];
	std::vector<std::unique_ptr<nobj>> objs;
	std::mutex lock;
	std::atomic<bool> stop{ false };
	std::atomic<long> restarts{ 0 }, lookups{ 0 };

	for (unsigned long b = 0; b < BUCKETS; b++)
		INIT_HLIST_NULLS_HEAD(&buckets[b], b);
	for (int i = 0; i < STABLE + WANDERERS; i++) {
		objs.push_back(std::make_unique<nobj>());
		objs.back()->key = i < STABLE ? i : 1000 + i;
		hlist_nulls_add_head_rcu(&objs.back()->node, &buckets[objs.back()->key % BUCKETS]);
	}

	std::vector<std::thread> readers;
	for (int r = 0; r < READERS; r++)
		readers.emplace_back([&, r] {
			for (int i = r; !stop.load(); i++) {
				long key = i % STABLE;
				unsigned long slot = key % BUCKETS;
				struct hlist_nulls_node *pos;
				nobj *obj, *found = nullptr;

				rcu_read_lock();
			begin:
				hlist_nulls_for_each_entry_rcu(obj, pos, &buckets[slot], node) {
					if (obj->key.load(std::memory_order_relaxed) == key) {
						found = obj;
						break;
					}
				}
				if (!found && get_nulls_value(pos) != slot) {
					restarts++;
					goto begin;
				}
				rcu_read_unlock();
				EXPECT_NE(found, nullptr) << key;
				lookups++;
				if (testing::Test::HasFailure())
					break;
			}
		});

	std::thread writer([&] {
		unsigned int rnd = 99;
		for (int i = 0; i < 4 * WRITER_OPS; i++) {
			rnd = rnd * 1103515245 + 12345;
			nobj *o = objs[STABLE + (rnd >> 8) % WANDERERS].get();
			long key = 1000 + (rnd >> 12) % 64;
			std::lock_guard<std::mutex> held(lock);

			/* Freed and reused at once: new identity, new bucket, no grace period. */
			if ((rnd >> 20) & 1)
				hlist_nulls_del_rcu(&o->node);
			else
				hlist_nulls_del_init_rcu(&o->node);
			o->key = key;
			hlist_nulls_add_head_rcu(&o->node, &buckets[key % BUCKETS]);
		}
	});

	writer.join();
	/* On a loaded machine the writers may finish before a reader ran: let them look once. */
	while (lookups.load() < READERS && !testing::Test::HasFailure())
		std::this_thread::yield();
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_GE(lookups.load(), READERS);
	printf("nulls list: %ld lookups, %ld restarts\n", lookups.load(), restarts.load());
	synchronize_rcu();
}

/* ---------------------------------------------------------------------------------------- */

struct blobj {
	int key;
	struct hlist_bl_node node;
	struct rcu_head rcu;
};

void free_blobj(struct rcu_head *head)
{
	delete container_of(head, struct blobj, rcu);
}

/* The lock in the head word excludes writers; readers walk the chains under RCU meanwhile. */
TEST(BitLockedListStress, LockExcludesWritersAndReadersKeepWalking)
{
	constexpr int HEADS = 2, THREADS = 4, OPS = 5000;
	struct hlist_bl_head heads[HEADS];
	long unlocked_counter[HEADS] = {};	/* changed only under the bit lock */
	std::atomic<bool> stop{ false };

	for (auto &h : heads)
		INIT_HLIST_BL_HEAD(&h);

	std::vector<std::thread> readers;
	for (int r = 0; r < 2; r++)
		readers.emplace_back([&] {
			while (!stop.load()) {
				for (auto &h : heads) {
					struct hlist_bl_node *pos;
					blobj *o;
					rcu_read_lock();
					hlist_bl_for_each_entry_rcu(o, pos, &h, node)
						EXPECT_GE(READ_ONCE(o->key), 0);
					rcu_read_unlock();
				}
			}
		});

	std::vector<std::thread> writers;
	for (int t = 0; t < THREADS; t++)
		writers.emplace_back([&, t] {
			std::vector<blobj *> mine[HEADS];
			for (int i = 0; i < OPS; i++) {
				int h = (i + t) % HEADS;
				hlist_bl_lock(&heads[h]);
				unlocked_counter[h]++;
				if (mine[h].size() < 8 || i % 3) {
					blobj *o = new blobj{ i, {}, {} };
					hlist_bl_add_head_rcu(&o->node, &heads[h]);
					mine[h].push_back(o);
				} else {
					blobj *o = mine[h][i % mine[h].size()];
					mine[h].erase(mine[h].begin() + (long)(i % mine[h].size()));
					hlist_bl_del_rcu(&o->node);
					call_rcu(&o->rcu, free_blobj);
				}
				hlist_bl_unlock(&heads[h]);
			}
			for (int h = 0; h < HEADS; h++) {
				hlist_bl_lock(&heads[h]);
				for (blobj *o : mine[h]) {
					hlist_bl_del_rcu(&o->node);
					call_rcu(&o->rcu, free_blobj);
				}
				hlist_bl_unlock(&heads[h]);
			}
		});

	for (auto &t : writers)
		t.join();
	stop = true;
	for (auto &t : readers)
		t.join();

	long total = 0;
	for (int h = 0; h < HEADS; h++) {
		total += unlocked_counter[h];
		EXPECT_TRUE(hlist_bl_empty(&heads[h]));
		EXPECT_FALSE(hlist_bl_is_locked(&heads[h]));
	}
	EXPECT_EQ(total, (long)THREADS * OPS) << "an update under the lock was lost";
	rcu_barrier();
}

/* ---------------------------------------------------------------------------------------- */

struct lnode {
	long key;
	struct latch_tree_node lt;
};

bool lnode_less(struct latch_tree_node *a, struct latch_tree_node *b)
{
	return container_of(a, struct lnode, lt)->key < container_of(b, struct lnode, lt)->key;
}

int lnode_comp(void *key, struct latch_tree_node *n)
{
	long k = *(long *)key, nk = container_of(n, struct lnode, lt)->key;
	return k < nk ? -1 : k > nk ? 1 : 0;
}

const struct latch_tree_ops lnode_ops = { .less = lnode_less, .comp = lnode_comp };

/* Readers search without any lock while a writer inserts and erases. */
TEST(LatchTreeStress, ReadersAlwaysFindTheStableNodes)
{
	constexpr int STABLE = 64, VOLATILE = 64;
	struct latch_tree_root root = {};
	std::vector<lnode> nodes(STABLE + VOLATILE);
	std::atomic<bool> stop{ false };
	std::atomic<long> finds{ 0 };

	/* Even keys stay; odd keys come and go. */
	for (int i = 0; i < STABLE + VOLATILE; i++)
		nodes[i].key = i < STABLE ? 2 * i : 2 * (i - STABLE) + 1;
	for (int i = 0; i < STABLE; i++)
		latch_tree_insert(&nodes[i].lt, &root, &lnode_ops);

	std::vector<std::thread> readers;
	for (int r = 0; r < READERS; r++)
		readers.emplace_back([&, r] {
			for (long i = r; !stop.load(); i++) {
				long key = i % (2 * STABLE);
				rcu_read_lock();
				struct latch_tree_node *n;

				n = latch_tree_find(&key, &root, &lnode_ops);
				rcu_read_unlock();
				if (key % 2 == 0) {
					EXPECT_EQ(n, &nodes[key / 2].lt) << key;
				} else if (n) {
					EXPECT_EQ(container_of(n, struct lnode, lt)->key, key);
				}
				finds++;
				if (testing::Test::HasFailure())
					break;
			}
		});

	std::vector<bool> in(VOLATILE, false);
	unsigned int rnd = 4242;
	for (int i = 0; i < 2 * WRITER_OPS; i++) {
		rnd = rnd * 1103515245 + 12345;
		int v = (rnd >> 8) % VOLATILE;
		if (in[v]) {
			latch_tree_erase(&nodes[STABLE + v].lt, &root, &lnode_ops);
			/* A node is reused only after the readers that could hold it are gone. */
			synchronize_rcu();
		} else {
			latch_tree_insert(&nodes[STABLE + v].lt, &root, &lnode_ops);
		}
		in[v] = !in[v];
	}
	/* On a loaded machine the writer may finish before a reader ran: let them look once. */
	while (finds.load() < READERS && !testing::Test::HasFailure())
		std::this_thread::yield();
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_GE(finds.load(), READERS);
}

} /* namespace */
