/*
 * Notifier chains: priority-ordered lists of callbacks that one part of the kernel calls to
 * tell others about an event.  Higher priorities run first, equal ones in registration order;
 * a callback stops the walk by returning a value with NOTIFY_STOP_MASK.  The kinds differ in
 * how walks and registration are protected:
 *
 *	atomic		walks under RCU; registration under a spinlock; unregistration waits
 *			for a grace period.  Callbacks must not sleep.
 *	blocking	walks under the read side of a read-write semaphore, registration under
 *			its write side.  Callbacks may sleep.
 *	raw		no protection: the caller serialises.
 *
 * A callback may unregister itself while it runs: the walk reads the successor first.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/errno.h>
#include <norvu/rwsem.h>
#include <norvu/spinlock.h>

struct notifier_block;

typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;	/* published with release ordering */
	int priority;
};

struct atomic_notifier_head {
	spinlock_t lock;
	struct notifier_block *head;
};

struct blocking_notifier_head {
	struct rw_semaphore rwsem;
	struct notifier_block *head;
};

struct raw_notifier_head {
	struct notifier_block *head;
};

#define ATOMIC_INIT_NOTIFIER_HEAD(name) do {					\
		spin_lock_init(&(name)->lock);					\
		(name)->head = nullptr;						\
	} while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(name) do {					\
		init_rwsem(&(name)->rwsem);					\
		(name)->head = nullptr;						\
	} while (0)
#define RAW_INIT_NOTIFIER_HEAD(name) do {					\
		(name)->head = nullptr;						\
	} while (0)

#define ATOMIC_NOTIFIER_INIT(name) {						\
		.lock = __SPIN_LOCK_UNLOCKED(name.lock),			\
		.head = nullptr }
#define BLOCKING_NOTIFIER_INIT(name) {						\
		.rwsem = __RWSEM_INITIALIZER((name).rwsem),			\
		.head = nullptr }
#define RAW_NOTIFIER_INIT(name)	{ .head = nullptr }

#define ATOMIC_NOTIFIER_HEAD(name)						\
	struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name)						\
	struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name)							\
	struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

/* Callback results. */
#define NOTIFY_DONE		0x0000		/* not interested */
#define NOTIFY_OK		0x0001		/* handled */
#define NOTIFY_STOP_MASK	0x8000		/* do not call the rest */
#define NOTIFY_BAD		(NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP		(NOTIFY_OK | NOTIFY_STOP_MASK)

/* An error number as a stopping result, and back (NOTIFY_BAD decodes to -1). */
static inline int notifier_from_errno(int err)
{
	if (err)
		return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
	return NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh,
					       struct notifier_block *nb);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh,
				     struct notifier_block *nb);
int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh,
						 struct notifier_block *nb);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
				       struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);

/*
 * Calls with @val_up; if a callback stops the chain, the ones that ran before it are called
 * again with @val_down, in the same order.  Returns the result of the first walk.
 */
int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh,
					unsigned long val_up, unsigned long val_down, void *v);
int raw_notifier_call_chain_robust(struct raw_notifier_head *nh,
				   unsigned long val_up, unsigned long val_down, void *v);

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh);

/* The die chain: oops, trap and debug events. */
enum die_val {
	DIE_OOPS = 1,
	DIE_INT3,
	DIE_DEBUG,
	DIE_PANIC,
	DIE_NMI,
	DIE_DIE,
	DIE_KERNELDEBUG,
	DIE_TRAP,
	DIE_GPF,
	DIE_CALL,
	DIE_PAGE_FAULT,
	DIE_NMIUNKNOWN,
};

struct pt_regs;

struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap,
	       int sig);
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
