/*
 * Memory nodes: the distances between them and the start-up node description.  Until the
 * firmware's tables are read there is one node holding all memory, and every node is one hop
 * from every other: local 10, remote 20.  numa_set_distance() records a table entry.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/printk.h>
#include <norvu/string.h>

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

/*
 * The NUMA description in its least form: one node, 0, holding all memory and every
 * processor.  Its record comes from boot memory on the node itself.
 */
static void __init alloc_node_data(int nid)
{
	const size_t nd_size = ALIGN(sizeof(pg_data_t), SMP_CACHE_BYTES);
	phys_addr_t nd_pa;

	nd_pa = memblock_phys_alloc_try_nid(nd_size, SMP_CACHE_BYTES, nid);
	if (!nd_pa)
		panic("Cannot allocate %zu bytes for node %d data\n", nd_size, nid);

	printk(KERN_INFO "NODE_DATA(%d) allocated [mem %#010llx-%#010llx]\n", nid,
	       (unsigned long long)nd_pa, (unsigned long long)(nd_pa + nd_size - 1));
	node_data[nid] = (pg_data_t *)__va(nd_pa);
	memset(node_data[nid], 0, sizeof(pg_data_t));
}

void __init initmem_init(void)
{
	const int nid = 0;

	memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, nid);
	node_set_state(nid, N_POSSIBLE);
	alloc_node_data(nid);
	node_set_state(nid, N_ONLINE);
	node_set_state(nid, N_CPU);
}
