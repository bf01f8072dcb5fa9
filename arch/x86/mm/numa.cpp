/*
 * Distances between memory nodes.  Until the firmware's distance table is read every node is
 * one hop from every other: local 10, remote 20.  numa_set_distance() records a table entry.
 */
#include <norvu/kernel.h>
#include <norvu/mmzone.h>

#define NUMA_DISTANCE_NODES	8

static u8 numa_distance[NUMA_DISTANCE_NODES][NUMA_DISTANCE_NODES];

int __node_distance(int from, int to)
{
	if (from >= 0 && to >= 0 && from < NUMA_DISTANCE_NODES && to < NUMA_DISTANCE_NODES &&
	    numa_distance[from][to])
		return numa_distance[from][to];
	return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
}

/* Records the distance between @from and @to (0 forgets it). */
void numa_set_distance(int from, int to, int distance)
{
	if (from < 0 || to < 0 || from >= NUMA_DISTANCE_NODES || to >= NUMA_DISTANCE_NODES)
		return;
	numa_distance[from][to] = (u8)distance;
}
