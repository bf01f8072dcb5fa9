/*
 * Sets of memory nodes, and the node states: which nodes are possible, online, have memory or
 * processors.  A node mask is a fixed bitmap of MAX_NUMNODES bits.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/bitmap.h>
#include <norvu/bitops.h>
#include <norvu/find.h>

#define NODES_SHIFT		10
#define MAX_NUMNODES		(1 << NODES_SHIFT)
#define NUMA_NO_NODE		(-1)

typedef struct nodemask_s {
	DECLARE_BITMAP(bits, MAX_NUMNODES);
} nodemask_t;

#define node_set(node, dst)		__set_bit((node), (dst).bits)
#define node_clear(node, dst)		__clear_bit((node), (dst).bits)
#define node_isset(node, mask)		test_bit((node), (mask).bits)
#define nodes_clear(dst)		bitmap_zero((dst).bits, MAX_NUMNODES)
#define nodes_setall(dst)		bitmap_fill((dst).bits, MAX_NUMNODES)
#define nodes_empty(src)		bitmap_empty((src).bits, MAX_NUMNODES)
#define nodes_weight(mask)		__bitmap_weight((mask).bits, MAX_NUMNODES)
#define nodes_intersects(a, b)		bitmap_intersects((a).bits, (b).bits, MAX_NUMNODES)
#define first_node(src)			((int)find_first_bit((src).bits, MAX_NUMNODES))
#define next_node(n, src)		((int)find_next_bit((src).bits, MAX_NUMNODES, (n) + 1))

#define for_each_node_mask(node, mask)						\
	for ((node) = first_node(mask); (node) < MAX_NUMNODES;			\
	     (node) = next_node((node), (mask)))

/* What a node has; the allocator and the reports walk nodes by these states. */
enum node_states {
	N_POSSIBLE,		/* the node could become online at some point */
	N_ONLINE,		/* the node is online */
	N_NORMAL_MEMORY,	/* the node has regular memory */
	N_HIGH_MEMORY = N_NORMAL_MEMORY,
	N_MEMORY,		/* the node has memory of any kind */
	N_CPU,			/* the node has one or more processors */
	N_GENERIC_INITIATOR,	/* the node has one or more generic initiators */
	NR_NODE_STATES
};

extern nodemask_t node_states[NR_NODE_STATES];

static inline bool node_state(int node, enum node_states state)
{
	return node_isset(node, node_states[state]);
}

static inline void node_set_state(int node, enum node_states state)
{
	node_set(node, node_states[state]);
}

static inline void node_clear_state(int node, enum node_states state)
{
	node_clear(node, node_states[state]);
}

static inline unsigned int num_node_state(enum node_states state)
{
	return nodes_weight(node_states[state]);
}

#define for_each_node_state(node, state)	for_each_node_mask((node), node_states[state])
#define for_each_node(node)			for_each_node_state(node, N_POSSIBLE)
#define for_each_online_node(node)		for_each_node_state(node, N_ONLINE)
#define node_online(node)			node_state((node), N_ONLINE)
#define num_online_nodes()			num_node_state(N_ONLINE)
#define first_online_node			first_node(node_states[N_ONLINE])
#define next_online_node(nid)			next_node((nid), node_states[N_ONLINE])

/* The node of the running processor; one node until the firmware's NUMA tables are read. */
static inline int numa_node_id(void)
{
	return 0;
}

static inline int numa_mem_id(void)
{
	return 0;
}

static inline int cpu_to_node(int cpu)
{
	(void)cpu;
	return 0;
}
