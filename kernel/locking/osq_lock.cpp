/*
 * The optimistic spin queue: an MCS-like queue of per-CPU nodes, from which a spinner can
 * leave before its turn.  Leaving takes three steps, so that a node is unlinked from both
 * neighbours before its owner can reuse it: detach from the predecessor's next link, wait
 * until the successor is known (or become the tail again), then link predecessor and
 * successor to each other.
 */
#include <norvu/osq_lock.h>
#include <norvu/percpu.h>
#include <norvu/sched.h>
#include <norvu/smp.h>
#include <arch/paravirt.h>
#include <arch/processor.h>

static DEFINE_PER_CPU_ALIGNED(struct optimistic_spin_node, osq_node);

#define LD(x)		__atomic_load_n(&(x), __ATOMIC_RELAXED)
#define LD_ACQ(x)	__atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define ST(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define ST_REL(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_RELEASE)

static inline int encode_cpu(int cpu_nr)
{
	return cpu_nr + 1;
}

static inline int node_cpu(struct optimistic_spin_node *node)
{
	return LD(node->cpu) - 1;
}

static inline struct optimistic_spin_node *decode_cpu(int encoded_cpu_val)
{
	return per_cpu_ptr(&osq_node, encoded_cpu_val - 1);
}

/*
 * Unqueue step B: wait until our successor is known and take it, or, when we are the tail,
 * leave @prev_cpu (0: empty) in the tail.  Returns the successor, or NULL when there is none.
 */
static inline struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
							 struct optimistic_spin_node *node,
							 int old_cpu)
{
	int curr = encode_cpu(smp_processor_id());

	for (;;) {
		int c = curr;

		/* Fully ordered: from osq_unlock() this store also releases the queue. */
		if (atomic_read(&lock->tail) == curr &&
		    atomic_try_cmpxchg(&lock->tail, &c, old_cpu))
			return nullptr;

		if (LD(node->next)) {
			struct optimistic_spin_node *next;

			next = __atomic_exchange_n(&node->next, (struct optimistic_spin_node *)nullptr,
						   __ATOMIC_ACQ_REL);
			if (next)
				return next;
		}
		cpu_relax();
	}
}

bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	struct optimistic_spin_node *prev, *next;
	int curr = encode_cpu(smp_processor_id());
	int old;

	ST(node->locked, 0);
	ST(node->next, (struct optimistic_spin_node *)nullptr);
	ST(node->cpu, curr);

	/* The exchange publishes the node's initialisation to the next spinner. */
	old = atomic_xchg(&lock->tail, curr);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	prev = decode_cpu(old);
	ST(node->prev, prev);
	ST_REL(prev->next, node);

	/* Wait for the hand-over, unless we must run something else or the predecessor sleeps. */
	for (;;) {
		if (LD_ACQ(node->locked))
			return true;
		if (need_resched() || vcpu_is_preempted(node_cpu(LD(node->prev))))
			break;
		cpu_relax();
	}

	/* Unqueue A: detach from the predecessor, unless it hands over meanwhile. */
	for (;;) {
		struct optimistic_spin_node *expect = node;

		if (LD(prev->next) == node &&
		    __atomic_compare_exchange_n(&prev->next, &expect,
						(struct optimistic_spin_node *)nullptr, false,
						__ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
			break;
		if (LD_ACQ(node->locked))
			return true;
		cpu_relax();
		/* The predecessor may have left as well and given us a new one. */
		prev = LD_ACQ(node->prev);
	}

	/* Unqueue B: our successor, or the tail back to our predecessor. */
	next = osq_wait_next(lock, node, LD(prev->cpu));
	if (!next)
		return false;

	/* Unqueue C: link predecessor and successor. */
	ST_REL(next->prev, prev);
	ST_REL(prev->next, next);
	return false;
}

void osq_unlock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node, *next;
	int curr = encode_cpu(smp_processor_id());
	int c = curr;

	/* Alone in the queue: empty it. */
	if (likely(atomic_try_cmpxchg_release(&lock->tail, &c, OSQ_UNLOCKED_VAL)))
		return;

	node = this_cpu_ptr(&osq_node);
	next = __atomic_exchange_n(&node->next, (struct optimistic_spin_node *)nullptr,
				   __ATOMIC_ACQ_REL);
	if (next) {
		ST_REL(next->locked, 1);
		return;
	}

	next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
	if (next)
		ST_REL(next->locked, 1);
}
