/*
 * The queued spinlock slow paths.
 *
 * A contender that finds the lock held but nobody waiting sets the pending bit and spins on
 * the lock word; the holder's release lets it take the lock with one 16-bit store that also
 * clears pending.  Everybody else queues: each CPU has four MCS nodes (one per context level:
 * task, softirq, hard interrupt, NMI); a waiter publishes its node by exchanging the tail half
 * of the lock word, links itself behind the previous tail and spins on its own node until the
 * predecessor hands over the queue head.  The head spins on the word until lock and pending are
 * clear, then takes the lock and (if somebody queued behind it) passes the head on.
 *
 * The paravirtual slow path, for guests of a hypervisor that can halt a waiting virtual CPU
 * and kick it later, is the same queue built from the same code (a template over the mode):
 * it has no pending phase, lets running CPUs steal the lock from a queue whose head has not
 * claimed it, halts waiters that spun too long, and meets the unlocker through a hash table of
 * halted queue heads keyed by lock address.
 */
#include <norvu/spinlock.h>
#include <norvu/bug.h>
#include <norvu/kernel.h>
#include <norvu/percpu.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include <arch/paravirt.h>
#include <arch/processor.h>

#include "lock_events.h"
#include "mcs_spinlock.h"

#define MAX_NODES		4
#define _Q_PENDING_LOOPS	512

/* A queue node, with room for the paravirtual fields. */
struct qnode {
	struct mcs_spinlock mcs;
	long reserved[2];
};

enum vcpu_state : u8 {
	VCPU_RUNNING = 0,
	VCPU_HALTED,		/* used only in pv_wait_node() */
	VCPU_HASHED,		/* the queue head is in the lock hash, halted on the lock */
};

struct pv_node {
	struct mcs_spinlock mcs;
	int cpu;
	u8 state;
};

static_assert(sizeof(struct pv_node) <= sizeof(struct qnode));

static DEFINE_PER_CPU_ALIGNED(struct qnode[MAX_NODES], qnodes);

DEFINE_STATIC_KEY_FALSE(virt_spin_lock_key);
bool nopvspin;

/* Relaxed and ordered accesses to words that other CPUs change. */
#define LD(x)		__atomic_load_n(&(x), __ATOMIC_RELAXED)
#define LD_ACQ(x)	__atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define ST(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define ST_REL(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_RELEASE)

static inline u32 encode_tail(int cpu, int idx)
{
	return ((u32)(cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}

static inline struct mcs_spinlock *decode_tail(u32 tail)
{
	int cpu = (tail >> _Q_TAIL_CPU_OFFSET) - 1;
	int idx = (tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET;

	return &per_cpu_ptr(&qnodes, cpu)[0][idx].mcs;
}

static inline struct mcs_spinlock *grab_mcs_node(struct mcs_spinlock *base, int idx)
{
	return &((struct qnode *)base + idx)->mcs;
}

/* Clears the pending byte. */
static __always_inline void clear_pending(struct qspinlock *lock)
{
	ST(lock->pending, (u8)0);
}

/* Takes the lock and clears pending in one store: *,1,0 -> *,0,1. */
static __always_inline void clear_pending_set_locked(struct qspinlock *lock)
{
	ST(lock->locked_pending, (u16)_Q_LOCKED_VAL);
}

/* Puts @tail in the tail half; returns the previous tail (in word position). */
static __always_inline u32 xchg_tail(struct qspinlock *lock, u32 tail)
{
	return (u32)__atomic_exchange_n(&lock->tail, (u16)(tail >> _Q_TAIL_OFFSET),
					__ATOMIC_ACQ_REL) << _Q_TAIL_OFFSET;
}

/* Sets pending; returns the previous word (pending from the set, the rest read after it). */
static __always_inline u32 queued_fetch_set_pending_acquire(struct qspinlock *lock)
{
	u32 val = __atomic_fetch_or(&lock->pending, (u8)1, __ATOMIC_ACQUIRE) ? _Q_PENDING_VAL : 0;

	val |= atomic_read_acquire(&lock->val) & ~_Q_PENDING_MASK;
	return val;
}

static __always_inline void set_locked(struct qspinlock *lock)
{
	ST(lock->locked, (u8)_Q_LOCKED_VAL);
}

/* Test-and-set mode (under a hypervisor without the paravirtual slow path). */
static __always_inline bool virt_spin_lock(struct qspinlock *lock)
{
	int val;

	if (!static_branch_unlikely(&virt_spin_lock_key))
		return false;
	for (;;) {
		val = atomic_read(&lock->val);
		if (!val && atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL))
			return true;
		cpu_relax();
	}
}

/*
 * The paravirtual parts.
 */
#define PV_PREV_CHECK_MASK	0xff
#define SPIN_THRESHOLD		(1 << 15)

struct pv_hash_entry {
	struct qspinlock *lock;
	struct pv_node *node;
};

#define PV_HE_PER_LINE		(64 / sizeof(struct pv_hash_entry))
#define PV_HE_MIN		(4096 / sizeof(struct pv_hash_entry))

static_assert(sizeof(struct pv_hash_entry) == 16 && PV_HE_PER_LINE == 4);

static struct pv_hash_entry *pv_lock_hash;
static unsigned int pv_lock_hash_bits;

void __pv_init_lock_hash(void)
{
	unsigned long entries = 4UL * nr_cpu_ids;
	unsigned int bits = 0;

	if (entries < PV_HE_MIN)
		entries = PV_HE_MIN;
	while ((1UL << bits) < entries)
		bits++;
	/*
	 * One zeroed table for the life of the system; the alignment of the allocation keeps
	 * four entries to a cache line, as the probes assume.
	 */
	pv_lock_hash = (struct pv_hash_entry *)kcalloc(1UL << bits, sizeof(*pv_lock_hash),
						       GFP_KERNEL);
	if (!pv_lock_hash)
		panic("PV qspinlock: no memory for the lock hash\n");
	pv_lock_hash_bits = bits;
	pr_info("PV qspinlock hash table entries: %lu (order: %u, %lu bytes)\n", 1UL << bits,
		bits, (1UL << bits) * sizeof(*pv_lock_hash));
}

static inline u32 hash_ptr_bits(const void *ptr, unsigned int bits)
{
	return (u32)(((u64)(unsigned long)ptr * 0x61c8864680b583ebULL) >> (64 - bits));
}

#define for_each_hash_entry(he, offset, hash)					\
	for (hash &= ~(PV_HE_PER_LINE - 1), he = &pv_lock_hash[hash], offset = 0;	\
	     offset < (1U << pv_lock_hash_bits);				\
	     offset++, he = &pv_lock_hash[(hash + offset) & ((1U << pv_lock_hash_bits) - 1)])

static struct qspinlock **pv_hash(struct qspinlock *lock, struct pv_node *node)
{
	u32 offset, hash = hash_ptr_bits(lock, pv_lock_hash_bits);
	struct pv_hash_entry *he;

	for_each_hash_entry(he, offset, hash) {
		struct qspinlock *none = nullptr;

		if (__atomic_compare_exchange_n(&he->lock, &none, lock, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED)) {
			ST_REL(he->node, node);
			return &he->lock;
		}
	}
	/* Each CPU hashes at most one entry per queue node: the table cannot be full. */
	BUG();
}

static struct pv_node *pv_unhash(struct qspinlock *lock)
{
	u32 offset, hash = hash_ptr_bits(lock, pv_lock_hash_bits);
	struct pv_hash_entry *he;
	struct pv_node *node;

	for_each_hash_entry(he, offset, hash) {
		if (__atomic_load_n(&he->lock, __ATOMIC_ACQUIRE) == lock) {
			/* The entry's node is stored right after its lock is claimed. */
			while (!(node = __atomic_load_n(&he->node, __ATOMIC_ACQUIRE)))
				cpu_relax();
			ST(he->node, (struct pv_node *)nullptr);
			ST_REL(he->lock, (struct qspinlock *)nullptr);
			return node;
		}
	}
	/* The unlocker saw the slow value, which is written only after the entry. */
	BUG();
}

/* The hybrid trylock: running CPUs may steal from a queue whose head has not set pending. */
static inline bool pv_hybrid_queued_unfair_trylock(struct qspinlock *lock)
{
	for (;;) {
		int val = atomic_read(&lock->val);
		u8 unlocked = 0;

		if (!(val & _Q_LOCKED_PENDING_MASK) &&
		    __atomic_compare_exchange_n(&lock->locked, &unlocked, (u8)_Q_LOCKED_VAL, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return true;
		if (!(val & _Q_TAIL_MASK) || (val & _Q_PENDING_MASK))
			return false;
		cpu_relax();
	}
}

static inline bool trylock_clear_pending(struct qspinlock *lock)
{
	u16 old = _Q_PENDING_VAL;

	return !LD(lock->locked) &&
	       __atomic_compare_exchange_n(&lock->locked_pending, &old, (u16)_Q_LOCKED_VAL, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static void pv_init_node(struct mcs_spinlock *node)
{
	struct pv_node *pn = (struct pv_node *)node;

	ST(pn->cpu, smp_processor_id());
	ST(pn->state, (u8)VCPU_RUNNING);
}

static void pv_wait_node(struct mcs_spinlock *node, struct mcs_spinlock *prev)
{
	struct pv_node *pn = (struct pv_node *)node;
	struct pv_node *pp = (struct pv_node *)prev;
	int loop;

	for (;;) {
		for (loop = SPIN_THRESHOLD; loop; loop--) {
			if (LD_ACQ(node->locked))
				return;
			/* A predecessor that is not running will not hand over soon. */
			if (!(loop & PV_PREV_CHECK_MASK) && LD(pp->state) != VCPU_RUNNING)
				break;
			cpu_relax();
		}
		__atomic_store_n(&pn->state, (u8)VCPU_HALTED, __ATOMIC_SEQ_CST);
		if (!LD_ACQ(node->locked))
			pv_ops.lock.wait(&pn->state, VCPU_HALTED);
		u8 halted = VCPU_HALTED;
		__atomic_compare_exchange_n(&pn->state, &halted, (u8)VCPU_RUNNING, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
		if (LD_ACQ(node->locked))
			return;
	}
}

/*
 * After handing the queue head to @node: if its CPU is halted, hash it for the unlocker to
 * kick instead of kicking it here (it can do nothing until the lock is released anyway).
 */
static void pv_kick_node(struct qspinlock *lock, struct mcs_spinlock *node)
{
	struct pv_node *pn = (struct pv_node *)node;
	u8 halted = VCPU_HALTED;

	if (!__atomic_compare_exchange_n(&pn->state, &halted, (u8)VCPU_HASHED, false,
					 __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		return;
	__atomic_store_n(&lock->locked, (u8)_Q_SLOW_VAL, __ATOMIC_SEQ_CST);
	(void)pv_hash(lock, pn);
}

/* The queue head waits for the lock; returns the lock word once it holds the lock. */
static u32 pv_wait_head_or_lock(struct qspinlock *lock, struct mcs_spinlock *node)
{
	struct pv_node *pn = (struct pv_node *)node;
	struct qspinlock **lp = nullptr;
	int loop;

	/* The predecessor hashed us already: the unlocker will kick us. */
	if (LD(pn->state) == VCPU_HASHED)
		lp = (struct qspinlock **)1;

	for (;;) {
		ST(pn->state, (u8)VCPU_RUNNING);
		/* Pending stops lock stealing while the head spins. */
		__atomic_store_n(&lock->pending, (u8)1, __ATOMIC_SEQ_CST);
		for (loop = SPIN_THRESHOLD; loop; loop--) {
			if (trylock_clear_pending(lock))
				goto gotlock;
			cpu_relax();
		}
		clear_pending(lock);

		if (!lp) {
			lp = pv_hash(lock, pn);
			/* The hash entry is in place before the slow value is seen. */
			if (__atomic_exchange_n(&lock->locked, (u8)_Q_SLOW_VAL,
						__ATOMIC_SEQ_CST) == 0) {
				/* The lock was free and is ours: take the entry back. */
				__atomic_store_n(&lock->locked, (u8)_Q_LOCKED_VAL,
						 __ATOMIC_SEQ_CST);
				ST(((struct pv_hash_entry *)lp)->node, (struct pv_node *)nullptr);
				__atomic_store_n(lp, (struct qspinlock *)nullptr, __ATOMIC_RELEASE);
				goto gotlock;
			}
		}
		ST(pn->state, (u8)VCPU_HASHED);
		pv_ops.lock.wait(&lock->locked, _Q_SLOW_VAL);
	}
gotlock:
	return (u32)atomic_read_acquire(&lock->val);
}

void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked)
{
	struct pv_node *node;

	if (unlikely(locked != _Q_SLOW_VAL)) {
		pr_warn("pvqspinlock: lock 0x%lx has corrupted value 0x%x!\n",
			(unsigned long)lock, (unsigned int)atomic_read(&lock->val));
		return;
	}
	node = pv_unhash(lock);
	__atomic_store_n(&lock->locked, (u8)0, __ATOMIC_RELEASE);
	pv_ops.lock.kick(LD(node->cpu));
}

void __pv_queued_spin_unlock(struct qspinlock *lock)
{
	u8 locked = _Q_LOCKED_VAL;

	if (likely(__atomic_compare_exchange_n(&lock->locked, &locked, (u8)0, false,
					       __ATOMIC_RELEASE, __ATOMIC_RELAXED)))
		return;
	__pv_queued_spin_unlock_slowpath(lock, locked);
}

/*
 * The slow path, native (PV false) or paravirtual (PV true).  @val is the lock word that made
 * the fast path's compare-exchange fail.
 */
template <bool PV>
static __always_inline void __queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	struct mcs_spinlock *prev, *next, *node;
	u32 old, tail;
	int idx;

	if constexpr (!PV) {
		if (virt_spin_lock(lock))
			return;

		/* A hand-over in progress (pending, no lock, no queue): give it a moment. */
		if (val == _Q_PENDING_VAL) {
			int cnt = _Q_PENDING_LOOPS;

			while ((val = (u32)atomic_read(&lock->val)) == _Q_PENDING_VAL && cnt--)
				cpu_relax();
		}

		/* Contention beyond the holder: queue. */
		if (val & ~_Q_LOCKED_MASK)
			goto queue;

		/* 0,0,* -> 0,1,*: become the pending waiter. */
		val = queued_fetch_set_pending_acquire(lock);
		if (unlikely(val & ~_Q_LOCKED_MASK)) {
			/* Somebody else queued or pends: undo our pending unless it was theirs. */
			if (!(val & _Q_PENDING_MASK))
				clear_pending(lock);
			goto queue;
		}

		/* Wait for the holder, then take the lock and clear pending at once. */
		if (val & _Q_LOCKED_MASK) {
			while (LD_ACQ(lock->locked))
				cpu_relax();
		}
		clear_pending_set_locked(lock);
		return;
	}

queue: __attribute__((unused));
	node = &this_cpu_ptr(&qnodes)[0][0].mcs;
	idx = node->count++;
	tail = encode_tail(smp_processor_id(), idx);

	trace_contention_begin(lock, LCB_F_SPIN);

	/* More nesting than the four contexts: spin without a node (correct, not fair). */
	if (unlikely(idx >= MAX_NODES)) {
		if constexpr (PV) {
			while (!pv_hybrid_queued_unfair_trylock(lock))
				cpu_relax();
		} else {
			while (!queued_spin_trylock(lock))
				cpu_relax();
		}
		goto release;
	}

	node = grab_mcs_node(node, idx);
	barrier();
	ST(node->locked, 0);
	ST(node->next, (struct mcs_spinlock *)nullptr);
	if constexpr (PV)
		pv_init_node(node);

	/* The lock may have come free while we set up the node. */
	if constexpr (PV) {
		if (pv_hybrid_queued_unfair_trylock(lock))
			goto release;
	} else {
		if (queued_spin_trylock(lock))
			goto release;
	}

	/* Publish the node (the exchange releases its initialisation). */
	old = xchg_tail(lock, tail);
	next = nullptr;

	if (old & _Q_TAIL_MASK) {
		prev = decode_tail(old);
		ST_REL(prev->next, node);
		if constexpr (PV)
			pv_wait_node(node, prev);
		while (!LD_ACQ(node->locked))
			cpu_relax();
		next = LD_ACQ(node->next);
		if (next)
			__builtin_prefetch(next, 1);
	}

	/* Head of the queue: wait for the holder and the pending waiter to go. */
	if constexpr (PV) {
		val = pv_wait_head_or_lock(lock, node);
		goto locked;
	}
	while ((val = (u32)atomic_read_acquire(&lock->val)) & _Q_LOCKED_PENDING_MASK)
		cpu_relax();

locked: __attribute__((unused));
	/* Last in the queue: take the lock and clear the tail in one step. */
	if ((val & _Q_TAIL_MASK) == tail) {
		int v = (int)val;

		if (atomic_try_cmpxchg_relaxed(&lock->val, &v, _Q_LOCKED_VAL))
			goto release;
	}

	/* Somebody queued behind us: take the lock, then hand them the queue head. */
	if constexpr (PV) {
		/* The paravirtual head took the lock in pv_wait_head_or_lock(). */
	} else {
		set_locked(lock);
	}
	if (!next) {
		while (!(next = LD_ACQ(node->next)))
			cpu_relax();
	}
	ST_REL(next->locked, 1);
	if constexpr (PV)
		pv_kick_node(lock, next);

release:
	trace_contention_end(lock, 0);
	__this_cpu_dec(qnodes[0].mcs.count);
}

void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	__queued_spin_lock_slowpath<false>(lock, val);
}

void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	__queued_spin_lock_slowpath<true>(lock, val);
}
