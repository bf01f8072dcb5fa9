/*
 * Waiting on a bit of a word or on a variable through shared wait queues: the waiter's entry
 * records which word and bit it waits for, and wakers pass the same word and bit as the key,
 * so that wake functions can ignore wake-ups meant for other waiters of the same queue.
 */
#pragma once

#include <norvu/wait.h>

struct wait_bit_key {
	void *flags;		/* the word holding the bit, or the variable waited on */
	int bit_nr;		/* bit number in the word; -1 for a variable */
	unsigned long timeout;	/* absolute expiry in jiffies for timed bit waits, else 0 */
};

struct wait_bit_queue_entry {
	struct wait_bit_key key;
	struct wait_queue_entry wq_entry;	/* the wake functions find the key from it */
};

#define __WAIT_BIT_KEY_INITIALIZER(word, bit)					\
	{ .flags = (word), .bit_nr = (bit), .timeout = 0 }

/*
 * woken_wake_function() for an entry embedded in a wait_bit_queue_entry, when the key @arg
 * names the entry's word and bit number; 0 for any other key.  The bit's value is not tested.
 */
int woken_wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync,
			    void *arg);
