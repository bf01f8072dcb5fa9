/*
 * Memory statistics on the machine's own per-CPU areas, and the lines of the page dump as the
 * kernel log receives them.
 *
 * The counter tests run on a node of their own (an unused node number with two populated
 * zones) so that the live counters of real zones do not disturb them.
 */
#include <norvu/console.h>
#include <norvu/hexdump.h>
#include <norvu/ktest.h>
#include <norvu/mm.h>
#include <norvu/mmdebug.h>
#include <norvu/mmzone.h>
#include <norvu/nodemask.h>
#include <norvu/page-flags.h>
#include <norvu/percpu.h>
#include <norvu/printk.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <norvu/sysctl.h>
#include <norvu/vmstat.h>

/* The page dump. */

KTEST(page_dump, poisoned_descriptor_prints_one_line_and_the_reason)
{
	struct page page;

	memset(&page, 0xff, sizeof(page));
	ktest_capture_start();
	dump_page(&page, "test reason");
	ktest_capture_stop();

	KEXPECT_TRUE(ktest_captured_has("is uninitialized and poisoned\n"));
	KEXPECT_TRUE(ktest_captured_has("page:"));
	KEXPECT_TRUE(ktest_captured_has("page dumped because: test reason\n"));
	KEXPECT_FALSE(ktest_captured_has("refcount:"));
	KEXPECT_FALSE(ktest_captured_has("raw: "));
}

KTEST(page_dump, free_page_shows_flags_type_and_raw_words)
{
	struct page page;

	memset(&page, 0, sizeof(page));
	page.flags.f = (1UL << PG_dirty) | (1UL << PG_locked);
	set_page_links(&page, ZONE_NORMAL, 0, 0);
	page.page_type = (unsigned int)PGTY_buddy << 24;
	atomic_set(&page._refcount, 0);

	ktest_capture_start();
	dump_page(&page, nullptr);
	ktest_capture_stop();

	KEXPECT_TRUE(ktest_captured_has("page: refcount:0 mapcount:0 mapping:"));
	KEXPECT_TRUE(ktest_captured_has(
		"flags: 0x10000000000011(locked|dirty|node=0|zone=2|lastcpupid=0x0)\n"));
	KEXPECT_FALSE(ktest_captured_has(" CMA"));	/* not in a page block of the memory map */
	KEXPECT_TRUE(ktest_captured_has("page_type: f0(buddy)\n"));
	KEXPECT_TRUE(ktest_captured_has("raw: 0010000000000011 0000000000000000 0000000000000000 "
				  "0000000000000000\n"));
	KEXPECT_TRUE(ktest_captured_has("raw: 0000000000000000 0000000000000000 00000000f0000000 "
				  "0000000000000000\n"));
	KEXPECT_FALSE(ktest_captured_has("page dumped because"));
	KEXPECT_FALSE(ktest_captured_has("head: "));
	KEXPECT_FALSE(ktest_captured_has("does not match"));
}

KTEST(page_dump, mapped_anonymous_page_with_memcg)
{
	struct page page;

	memset(&page, 0, sizeof(page));
	atomic_set(&page._refcount, 3);
	atomic_set(&page._mapcount, 1);			/* mapped twice */
	page.mapping = (struct address_space *)0x1000001UL;	/* anonymous */
	page.__folio_index = 0x42;
	page.memcg_data = 0xabc0;
	page.page_type = 0xffffffffu;
	atomic_set(&page._mapcount, 1);

	ktest_capture_start();
	dump_page(&page, "why");
	ktest_capture_stop();

	KEXPECT_TRUE(ktest_captured_has("page: refcount:3 mapcount:2 mapping:"));
	KEXPECT_TRUE(ktest_captured_has(" index:0x42 pfn:"));
	KEXPECT_TRUE(ktest_captured_has("memcg:abc0\n"));
	KEXPECT_TRUE(ktest_captured_has("anon flags: 0x0(node=0|zone=0|lastcpupid=0x0)\n"));
	KEXPECT_FALSE(ktest_captured_has("page_type:"));
	KEXPECT_TRUE(ktest_captured_has("page dumped because: why\n"));
}

KTEST(page_dump, tail_page_of_a_large_folio_prints_the_head)
{
	static struct page pages[4];
	struct folio *folio = (struct folio *)&pages[0];

	memset(pages, 0, sizeof(pages));
	pages[0].flags.f = 1UL << PG_head;
	pages[0].__folio_index = 0x100;
	atomic_set(&pages[0]._refcount, 1);
	atomic_set(&pages[0]._mapcount, -1);
	folio->_flags_1 = 2;				/* order 2 */
	folio->_head_1 = (unsigned long)&pages[0] + 1;
	atomic_set(&folio->_large_mapcount, 3);
	atomic_set(&folio->_entire_mapcount, -1);
	atomic_set(&folio->_nr_pages_mapped, 4);
	atomic_set(&folio->_pincount, 1);
	pages[2].compound_head = (unsigned long)&pages[0] + 1;
	atomic_set(&pages[2]._mapcount, 0);

	ktest_capture_start();
	dump_page(&pages[2], nullptr);
	ktest_capture_stop();

	KEXPECT_TRUE(ktest_captured_has("page: refcount:1 mapcount:1 mapping:"));
	KEXPECT_TRUE(ktest_captured_has(" index:0x102 pfn:"));
	KEXPECT_TRUE(ktest_captured_has("head: order:2 mapcount:4 entire_mapcount:0 nr_pages_mapped:4 "
				  "pincount:1\n"));
	KEXPECT_TRUE(ktest_captured_has("flags: 0x40(head|node=0|zone=0|lastcpupid=0x0)\n"));
	/* The page itself, then the folio's two descriptors. */
	KEXPECT_TRUE(ktest_captured_has("raw: 0000000000000000 "));
	KEXPECT_TRUE(ktest_captured_has("head: 0000000000000040 "));
	KEXPECT_FALSE(ktest_captured_has("does not match"));
}

KTEST(page_dump, tail_outside_its_folio_does_not_match)
{
	static struct page pages[2];

	memset(pages, 0, sizeof(pages));
	/* Points at a "head" that is no head: the page moved away while it was looked at. */
	pages[1].compound_head = (unsigned long)&pages[0] + 1;

	ktest_capture_start();
	__dump_page(&pages[1]);
	ktest_capture_stop();

	KEXPECT_TRUE(ktest_captured_has("page does not match folio\n"));
	KEXPECT_TRUE(ktest_captured_has("page: refcount:0 mapcount:1 mapping:"));
	KEXPECT_FALSE(ktest_captured_has("head: order"));
}

KTEST(page_dump, page_type_names)
{
	static const struct {
		unsigned int type;
		const char *line;
	} cases[] = {
		{ PGTY_offline, "page_type: f1(offline)\n" },
		{ PGTY_table, "page_type: f2(table)\n" },
		{ PGTY_guard, "page_type: f3(guard)\n" },
		{ PGTY_hugetlb, "page_type: f4(hugetlb)\n" },
		{ PGTY_slab, "page_type: f5(slab)\n" },
		{ PGTY_zsmalloc, "page_type: f6((null))\n" },
		{ PGTY_unaccepted, "page_type: f7(unaccepted)\n" },
		{ PGTY_large_kmalloc, "page_type: f8(unknown)\n" },
	};

	for (const auto &c : cases) {
		struct page page;

		memset(&page, 0, sizeof(page));
		page.page_type = c.type << 24;
		ktest_capture_start();
		dump_page(&page, nullptr);
		ktest_capture_stop();
		KEXPECT_TRUE(ktest_captured_has(c.line));
	}
}

KTEST(page_dump, flag_words_decode_by_name)
{
	static const struct {
		unsigned long flags;
		const char *text;
	} cases[] = {
		{ 0, "0x0(node=0|zone=0|lastcpupid=0x0)" },
		{ 1UL << PG_lru | 1UL << PG_active, "0x120(lru|active|node=0|zone=0|lastcpupid=0x0)" },
		{ 3UL << 54 | 1UL << 51 | 1UL << PG_reserved,
		  "0xc8000000002000(reserved|node=3|zone=1|lastcpupid=0x0)" },
		{ 1UL << 26, "0x4000000(node=0|zone=0|lastcpupid=0x0)" },	/* above the flags: not named */
		/* Names come in the table's order, not the bits' order. */
		{ 0x83, "0x83(locked|waiters|writeback|node=0|zone=0|lastcpupid=0x0)" },
		{ 0xc00000, "0xc00000(idle|young|node=0|zone=0|lastcpupid=0x0)" },
	};
	char buf[128];

	for (const auto &c : cases) {
		int len = snprintf(buf, sizeof(buf), "%pGp", &c.flags);

		KEXPECT_STREQ(buf, c.text);
		KEXPECT_EQ((size_t)len, strlen(c.text));
	}

	/* A short buffer keeps the length of the whole text. */
	unsigned long lru = 1UL << PG_lru;

	KEXPECT_EQ(snprintf(buf, 6, "%pGp", &lru), 38);
	KEXPECT_STREQ(buf, "0x20(");
}

/* Counters on a node of their own. */

#define TEST_NID	9

struct vmstat_test_pcp {
	struct per_cpu_zonestat zones[MAX_NR_ZONES];
	struct per_cpu_nodestat node;
};
static DEFINE_PER_CPU(struct vmstat_test_pcp, vmstat_test_pcp);
static struct pglist_data vmstat_test_pgdat;
static struct pglist_data *saved_pgdat;
static bool saved_online;

static struct zone *test_zone(void)
{
	return &vmstat_test_pgdat.node_zones[ZONE_NORMAL];
}

static void test_node_install(int threshold)
{
	struct pglist_data *pgdat = &vmstat_test_pgdat;
	int cpu;

	memset((void *)pgdat, 0, sizeof(*pgdat));
	pgdat->node_id = TEST_NID;
	pgdat->nr_zones = MAX_NR_ZONES;
	pgdat->per_cpu_nodestats = &vmstat_test_pcp.node;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *z = &pgdat->node_zones[i];

		z->zone_pgdat = pgdat;
		z->node = TEST_NID;
		z->per_cpu_zonestats = &vmstat_test_pcp.zones[i];
	}
	test_zone()->present_pages = 1024;
	atomic_long_set(&test_zone()->managed_pages, 1024);

	for_each_possible_cpu(cpu) {
		struct vmstat_test_pcp *p = per_cpu_ptr(&vmstat_test_pcp, cpu);

		memset(p, 0, sizeof(*p));
		for (int i = 0; i < MAX_NR_ZONES; i++)
			p->zones[i].stat_threshold = (s8)threshold;
		p->node.stat_threshold = (s8)threshold;
	}

	saved_pgdat = NODE_DATA(TEST_NID);
	saved_online = node_online(TEST_NID);
	node_data[TEST_NID] = pgdat;
	node_set_state(TEST_NID, N_ONLINE);
}

static void test_node_remove(void)
{
	/* Take what the node folded back out of the global totals. */
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &vmstat_test_pgdat.node_zones[z];

			atomic_long_sub(atomic_long_read(&zone->vm_stat[i]), &vm_zone_stat[i]);
		}
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		atomic_long_sub(atomic_long_read(&vmstat_test_pgdat.vm_stat[i]), &vm_node_stat[i]);

	if (!saved_online)
		node_clear_state(TEST_NID, N_ONLINE);
	node_data[TEST_NID] = saved_pgdat;
}

KTEST(vmstat, updates_fold_at_the_threshold_on_this_cpu)
{
	struct zone *zone = test_zone();
	int cpu = smp_processor_id();
	struct per_cpu_zonestat *pz;
	long global_before = atomic_long_read(&vm_zone_stat[NR_ZSPAGES]);

	test_node_install(8);
	pz = per_cpu_ptr(zone->per_cpu_zonestats, cpu);

	mod_zone_page_state(zone, NR_ZSPAGES, 8);
	KEXPECT_EQ(pz->vm_stat_diff[NR_ZSPAGES], 8);
	KEXPECT_EQ(zone_page_state(zone, NR_ZSPAGES), 0UL);
	KEXPECT_EQ(zone_page_state_snapshot(zone, NR_ZSPAGES), 8UL);

	/* One more increment oversteps: 8 + 1 + 4 folded, -4 left. */
	__inc_zone_state(zone, NR_ZSPAGES);
	KEXPECT_EQ(pz->vm_stat_diff[NR_ZSPAGES], -4);
	KEXPECT_EQ(zone_page_state(zone, NR_ZSPAGES), 13UL);
	KEXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_ZSPAGES]) - global_before, 13);
	KEXPECT_EQ(zone_page_state_snapshot(zone, NR_ZSPAGES), 9UL);

	/* The node: byte items in pages. */
	__mod_node_page_state(&vmstat_test_pgdat, NR_SLAB_UNRECLAIMABLE_B, 8 * 4096);
	KEXPECT_EQ(per_cpu_ptr(vmstat_test_pgdat.per_cpu_nodestats, cpu)
			   ->vm_node_stat_diff[NR_SLAB_UNRECLAIMABLE_B], 8);
	mod_node_page_state(&vmstat_test_pgdat, NR_SLAB_UNRECLAIMABLE_B, 4096);
	KEXPECT_EQ(node_page_state_pages(&vmstat_test_pgdat, NR_SLAB_UNRECLAIMABLE_B), 9UL);

	/* This processor's fold empties its differences into the totals. */
	KEXPECT_TRUE(need_update(cpu));
	refresh_cpu_vm_stats(false);
	KEXPECT_EQ(pz->vm_stat_diff[NR_ZSPAGES], 0);
	KEXPECT_EQ(zone_page_state(zone, NR_ZSPAGES), 9UL);
	KEXPECT_EQ(sum_zone_node_page_state(TEST_NID, NR_ZSPAGES), 9UL);

	test_node_remove();
	KEXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_ZSPAGES]), global_before);
}

KTEST(vmstat, threshold_zero_updates_go_straight_to_the_totals)
{
	struct zone *zone = test_zone();

	test_node_install(0);
	__mod_zone_page_state(zone, NR_MLOCK, 1);
	__dec_zone_state(zone, NR_MLOCK);
	__dec_zone_state(zone, NR_MLOCK);
	inc_node_state(&vmstat_test_pgdat, NR_BALLOON_PAGES);

	KEXPECT_EQ(atomic_long_read(&zone->vm_stat[NR_MLOCK]), -1L);
	KEXPECT_EQ(zone_page_state(zone, NR_MLOCK), 0UL);	/* negative reads as 0 */
	KEXPECT_EQ(node_page_state(&vmstat_test_pgdat, NR_BALLOON_PAGES), 1UL);
	KEXPECT_EQ(per_cpu_ptr(zone->per_cpu_zonestats, smp_processor_id())->vm_stat_diff[NR_MLOCK],
		   0);
	test_node_remove();
}

KTEST(vmstat, events_and_numa_events_on_the_per_cpu_areas)
{
	unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	struct zone *zone = test_zone();

	test_node_install(0);
	sum_vm_events(before);
	count_vm_events(BALLOON_INFLATE, 3);
	count_vm_event(BALLOON_INFLATE);
	all_vm_events(after);
	KEXPECT_EQ(after[BALLOON_INFLATE] - before[BALLOON_INFLATE], 4UL);

	__count_numa_events(zone, NUMA_INTERLEAVE_HIT, 6);
	fold_vm_zone_numa_events(zone);
	KEXPECT_EQ(zone_numa_event_state(zone, NUMA_INTERLEAVE_HIT), 6UL);
	KEXPECT_EQ(sum_zone_numa_event_state(TEST_NID, NUMA_INTERLEAVE_HIT), 6UL);
	atomic_long_sub(6, &vm_numa_event[NUMA_INTERLEAVE_HIT]);
	test_node_remove();
}

KTEST(hexdump, rows_of_eight_byte_groups)
{
	static const u8 bytes[40] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 'A', 'B' };
	char line[200];

	hex_dump_to_buffer(bytes, 32, 32, 8, line, sizeof(line), false);
	KEXPECT_STREQ(line, "8877665544332211 0000000000004241 0000000000000000 0000000000000000");

	ktest_capture_start();
	print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, 8, bytes, 40, false);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("raw: 8877665544332211 0000000000004241 "));
	KEXPECT_TRUE(ktest_captured_has("raw: 0000000000000000\n"));
}

/* The "vm" controls: start-up registers them (here, if start-up has not done so yet). */
static const struct ctl_table *vm_entry(const char *name)
{
	if (!sysctl_find_entry("vm", "stat_refresh"))
		init_mm_internals();
	return sysctl_find_entry("vm", name);
}

KTEST(vmstat, stat_refresh_folds_every_cpu_and_reads_empty)
{
	const struct ctl_table *table = vm_entry("stat_refresh");
	struct zone *zone = test_zone();
	char buf[16];
	size_t len = sizeof(buf);
	loff_t pos = 0;

	KASSERT_TRUE(table != nullptr);
	test_node_install(100);
	mod_zone_page_state(zone, NR_ZSPAGES, 42);
	mod_node_page_state(&vmstat_test_pgdat, NR_BALLOON_PAGES, -7);
	KEXPECT_EQ(zone_page_state(zone, NR_ZSPAGES), 0UL);

	ktest_capture_start();
	KEXPECT_EQ(table->proc_handler(table, 0, buf, &len, &pos), 0);
	ktest_capture_stop();
	KEXPECT_EQ(len, 0UL);
	/* The fold made a node total negative: the refresh says so. */
	KEXPECT_TRUE(ktest_captured_has("vmstat_refresh: nr_balloon_pages -"));
	KEXPECT_EQ(zone_page_state(zone, NR_ZSPAGES), 42UL);
	KEXPECT_EQ(atomic_long_read(&vmstat_test_pgdat.vm_stat[NR_BALLOON_PAGES]), -7L);
	KEXPECT_EQ(per_cpu_ptr(zone->per_cpu_zonestats, smp_processor_id())
			   ->vm_stat_diff[NR_ZSPAGES], 0);
	test_node_remove();
}

KTEST(vmstat, numa_stat_switches_the_key)
{
	const struct ctl_table *table = vm_entry("numa_stat");
	char buf[4];
	size_t len;
	loff_t pos;

	KASSERT_TRUE(table != nullptr);
	KEXPECT_TRUE(static_branch_likely(&vm_numa_stat_key));

	ktest_capture_start();
	memcpy(buf, "0\n", 2);
	len = 2;
	pos = 0;
	KEXPECT_EQ(table->proc_handler(table, 1, buf, &len, &pos), 0);
	KEXPECT_FALSE(static_branch_likely(&vm_numa_stat_key));
	KEXPECT_EQ(global_numa_event_state(NUMA_HIT), 0UL);

	memcpy(buf, "1\n", 2);
	len = 2;
	pos = 0;
	KEXPECT_EQ(table->proc_handler(table, 1, buf, &len, &pos), 0);
	ktest_capture_stop();
	KEXPECT_TRUE(static_branch_likely(&vm_numa_stat_key));
	KEXPECT_TRUE(ktest_captured_has("disable numa statistics, and clear numa counters\n"));
	KEXPECT_TRUE(ktest_captured_has("enable numa statistics\n"));
}
