/*
 * Memory blocks: the notifier chain that tells interested code when memory goes online or
 * offline.
 */
#ifndef _NORVU_MEMORY_H
#define _NORVU_MEMORY_H

#include <norvu/notifier.h>

/* The step a memory range is taking. */
enum memory_block_state {
	MEM_ONLINE = 0,
	MEM_GOING_OFFLINE = 1,
	MEM_OFFLINE = 2,
	MEM_GOING_ONLINE = 3,
	MEM_CANCEL_ONLINE = 4,
	MEM_CANCEL_OFFLINE = 5,
};

/* The range a memory notifier is called for. */
struct memory_notify {
	unsigned long start_pfn;
	unsigned long nr_pages;
};

int register_memory_notifier(struct notifier_block *nb);
void unregister_memory_notifier(struct notifier_block *nb);

/*
 * Runs the chain for @action over @arg's range; the chain's notifier result, which carries an
 * error code when a callback refuses a going-online or going-offline step.
 */
int memory_notify(enum memory_block_state action, struct memory_notify *arg);

#define hotplug_memory_notifier(fn, pri) ({				\
	static struct notifier_block fn##_mem_nb = {			\
		.notifier_call = fn, .next = nullptr, .priority = pri	\
	};								\
	register_memory_notifier(&fn##_mem_nb);				\
})

#endif /* _NORVU_MEMORY_H */
