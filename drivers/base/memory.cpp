/*
 * The memory notifier chain: callbacks run when a range of memory goes online or offline.
 */
#include <norvu/kernel.h>
#include <norvu/memory.h>

static BLOCKING_NOTIFIER_HEAD(memory_chain);

int register_memory_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&memory_chain, nb);
}

void unregister_memory_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&memory_chain, nb);
}

int memory_notify(enum memory_block_state action, struct memory_notify *arg)
{
	return blocking_notifier_call_chain(&memory_chain, (unsigned long)action, arg);
}
