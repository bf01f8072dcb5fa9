/*
 * Notifier chains: insertion by priority, removal, and the walks of the atomic, blocking and
 * raw kinds.  Links are published with release stores and read with acquire loads, so that a
 * walker that does not take the registration lock sees a block fully set up.
 */
#include <norvu/notifier.h>
#include <norvu/bug.h>
#include <norvu/printk.h>
#include <norvu/rcupdate.h>

static inline struct notifier_block *notifier_load(struct notifier_block **link)
{
	return __atomic_load_n(link, __ATOMIC_ACQUIRE);
}

static inline void notifier_publish(struct notifier_block **link, struct notifier_block *nb)
{
	__atomic_store_n(link, nb, __ATOMIC_RELEASE);
}

/* Inserts @n before the first block of lower priority (registration lock held). */
static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n,
				   bool unique_priority)
{
	struct notifier_block *cur;

	while ((cur = *nl) != nullptr) {
		if (unlikely(cur == n)) {
			WARN(1, "notifier callback %ps already registered\n", (void *)n->notifier_call);
			return -EEXIST;
		}
		if (n->priority > cur->priority)
			break;
		if (n->priority == cur->priority && unique_priority)
			return -EBUSY;
		nl = &cur->next;
	}
	/* Blocks after the insertion point must not be taken for a duplicate: look on. */
	for (struct notifier_block *rest = cur; rest; rest = rest->next) {
		if (unlikely(rest == n)) {
			WARN(1, "notifier callback %ps already registered\n", (void *)n->notifier_call);
			return -EEXIST;
		}
	}
	n->next = cur;
	notifier_publish(nl, n);
	return 0;
}

/* Unlinks @n; its own next link stays, so that a walker standing on it can go on. */
static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl != nullptr) {
		if (*nl == n) {
			notifier_publish(nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

/*
 * Calls the blocks from @nl: at most @nr_to_call of them (-1: all), counting the calls made in
 * *@nr_calls when given; stops at a result with NOTIFY_STOP_MASK.  Returns the last result.
 */
static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb, *next_nb;

	nb = notifier_load(nl);

	while (nb && nr_to_call) {
		/* The callback may unregister (and free) its own block. */
		next_nb = notifier_load(&nb->next);

		ret = nb->notifier_call(nb, val, v);

		if (nr_calls)
			(*nr_calls)++;

		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

/* The walk with roll-back: the callers before a stopping one are told @val_down. */
static int notifier_call_chain_robust(struct notifier_block **nl, unsigned long val_up,
				      unsigned long val_down, void *v)
{
	int ret, nr = 0;

	ret = notifier_call_chain(nl, val_up, v, -1, &nr);
	if (ret & NOTIFY_STOP_MASK)
		notifier_call_chain(nl, val_down, v, nr - 1, nullptr);

	return ret;
}

/*
 * Atomic chains.
 */
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&nh->lock, flags);
	ret = notifier_chain_register(&nh->head, n, false);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh,
					       struct notifier_block *n)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&nh->lock, flags);
	ret = notifier_chain_register(&nh->head, n, true);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&nh->lock, flags);
	ret = notifier_chain_unregister(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	/* No walker may still stand on the block when it is given back. */
	synchronize_rcu();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	int ret;

	rcu_read_lock();
	ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	rcu_read_unlock();
	return ret;
}

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh)
{
	return !notifier_load(&nh->head);
}

/*
 * Blocking chains.
 */
static int __blocking_notifier_chain_register(struct blocking_notifier_head *nh,
					      struct notifier_block *n, bool unique_priority)
{
	int ret;

	down_write(&nh->rwsem);
	ret = notifier_chain_register(&nh->head, n, unique_priority);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh,
				     struct notifier_block *n)
{
	return __blocking_notifier_chain_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh,
						 struct notifier_block *n)
{
	return __blocking_notifier_chain_register(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
				       struct notifier_block *n)
{
	int ret;

	down_write(&nh->rwsem);
	ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh,
					unsigned long val_up, unsigned long val_down, void *v)
{
	int ret = NOTIFY_DONE;

	/* An empty chain is not worth the lock (a racing registration is missed either way). */
	if (notifier_load(&nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;

	if (notifier_load(&nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
		up_read(&nh->rwsem);
	}
	return ret;
}

/*
 * Raw chains: the caller serialises everything.
 */
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh,
				   unsigned long val_up, unsigned long val_down, void *v)
{
	return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

/*
 * The die chain.
 */
static ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap,
	       int sig)
{
	struct die_args args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trapnr = trap,
		.signr = sig,
	};

	return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}
