/*
 * The MCS queue node of the queued spinlock: a waiter spins on its own node's locked word
 * until its predecessor stores 1 there.
 */
#pragma once

struct mcs_spinlock {
	struct mcs_spinlock *next;
	int locked;	/* 1 when the queue head has been handed to this node */
	int count;	/* node 0 of a CPU only: the CPU's nodes in use */
};
