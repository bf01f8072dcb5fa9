/*
 * Poison values written into the links of nodes taken off a list.  Both are non-canonical
 * addresses on x86-64, so following a stale link faults at once instead of corrupting memory.
 */
#pragma once

/* The next link of a node removed by list_del() or hlist_del(). */
#define LIST_POISON1	((void *)0xdead000000000100UL)
/* The prev (or pprev) link of a removed node; the RCU removals write only this one. */
#define LIST_POISON2	((void *)0xdead000000000122UL)
