/*
 * Zone sizing at start-up: the zone types' ranges, the movable zone of every node under
 * "kernelcore=", "movablecore=", "movable_node" and "kernelcore=mirror", and the spanned and
 * present frames of every zone of a node, as tables over boot memory maps built with memblock.
 */
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "host_support.h"
#include <norvu/errno.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>

/* The page allocator's node states and zone names (kernel builds have them in page_alloc). */
nodemask_t node_states[NR_NODE_STATES];
const char * const zone_names[MAX_NR_ZONES] = { "DMA", "DMA32", "Normal", "Movable", "Device" };

namespace {

struct mem_range {
	unsigned long start, end;	/* frames */
	int nid;
	bool hotplug = false;
	bool mirror = false;
};

struct zone_want {
	unsigned long start, spanned, present;
};

constexpr unsigned long G = 1UL << 18;	/* frames per GiB */

/* The zone limits x86-64 gives: DMA below 16 MiB, DMA32 below 4 GiB, Normal to the end. */
std::vector<unsigned long> x86_limits(unsigned long end)
{
	return { std::min(0x1000UL, end), std::min(0x100000UL, end), end, 0, 0 };
}

class ZoneSizing : public ::testing::Test {
protected:
	void SetUp() override { reset(); }
	void TearDown() override { reset(); }

	static void reset()
	{
		memblock_remove(0, PHYS_ADDR_MAX);
		movable_node_enabled = false;
		mirrored_kernelcore = false;
		system_has_some_mirror = false;
		required_kernelcore = required_kernelcore_percent = 0;
		required_movablecore = required_movablecore_percent = 0;
		memset(&node_states, 0, sizeof(node_states));
		host::clear_log();
	}

	/* Registers the ranges with their nodes and flags, then sizes the zone types. */
	void layout(const std::vector<mem_range> &ranges, std::vector<unsigned long> limits)
	{
		for (const auto &r : ranges) {
			ASSERT_EQ(memblock_add_node(PFN_PHYS(r.start), PFN_PHYS(r.end - r.start), r.nid,
						    MEMBLOCK_NONE), 0);
			node_set_state(r.nid, N_POSSIBLE);
			node_set_state(r.nid, N_ONLINE);
		}
		for (const auto &r : ranges) {
			if (r.hotplug) {
				ASSERT_EQ(memblock_mark_hotplug(PFN_PHYS(r.start),
								PFN_PHYS(r.end - r.start)), 0);
			}
			if (r.mirror) {
				ASSERT_EQ(memblock_mark_mirror(PFN_PHYS(r.start),
							       PFN_PHYS(r.end - r.start)), 0);
			}
		}
		zone_ranges_init(limits.data());
	}

	/* The zones of node @nid as free_area_init() sizes them. */
	static std::vector<zone_want> node_zones(int nid)
	{
		static struct pglist_data pgdat;
		unsigned long start, end;
		std::vector<zone_want> out;

		memset(&pgdat, 0, sizeof(pgdat));
		pgdat.node_id = nid;
		get_pfn_range_for_nid((unsigned int)nid, &start, &end);
		if (start != end)
			calculate_node_totalpages(&pgdat, start, end);
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			const struct zone *z = &pgdat.node_zones[j];

			out.push_back({ z->zone_start_pfn, z->spanned_pages, z->present_pages });
		}
		unsigned long spanned = 0, present = 0;
		for (const auto &z : out) {
			spanned += z.spanned;
			present += z.present;
		}
		EXPECT_EQ(spanned, pgdat.node_spanned_pages);
		EXPECT_EQ(present, pgdat.node_present_pages);
		return out;
	}
};

void expect_zones(const std::vector<zone_want> &got, const std::vector<zone_want> &want,
		  const std::string &what)
{
	ASSERT_EQ(got.size(), want.size());
	for (size_t j = 0; j < got.size(); j++) {
		EXPECT_EQ(got[j].start, want[j].start) << what << " zone " << zone_names[j];
		EXPECT_EQ(got[j].spanned, want[j].spanned) << what << " zone " << zone_names[j];
		EXPECT_EQ(got[j].present, want[j].present) << what << " zone " << zone_names[j];
	}
}

/* A PC with 1 GiB: the ISA hole is absent from DMA; DMA32 holds the rest; no Normal. */
TEST_F(ZoneSizing, PcWithOneGigabyte)
{
	layout({ { 0, 0x9f, 0 }, { 0x100, 0x3ffe0, 0 } }, x86_limits(0x3ffe0));
	EXPECT_EQ(movable_zone, ZONE_DMA32);
	EXPECT_EQ(zone_movable_pfn[0], 0UL);
	expect_zones(node_zones(0), { { 0, 0x1000, 0x1000 - 0x61 },
				      { 0x1000, 0x3efe0, 0x3efe0 },
				      { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 } }, "1G");
	std::string log = host::log();
	EXPECT_NE(log.find("Zone ranges:\n  DMA      [mem 0x0000000000000000-0x0000000000ffffff]\n"
			   "  DMA32    [mem 0x0000000001000000-0x000000003ffdffff]\n"
			   "  Normal   empty\n  Device   empty\n"
			   "Movable zone start for each node\n"), std::string::npos) << log;
	EXPECT_EQ(absent_pages_in_range(0, 0x1000), 0x61UL);
	EXPECT_EQ(absent_pages_in_range(0x3ff00, 0x40100), 0x120UL);
}

/* Movable zone starts, one table row per option and memory layout. */
struct movable_case {
	const char *name;
	const char *kernelcore, *movablecore;
	bool movable_node;
	std::vector<mem_range> ranges;
	std::vector<unsigned long> movable;	/* per node */
};

class MovableZone : public ZoneSizing, public ::testing::WithParamInterface<movable_case> {};

TEST_P(MovableZone, StartsWhereTheOptionsSay)
{
	const movable_case &c = GetParam();
	unsigned long end = 0;
	char buf[32];

	for (const auto &r : c.ranges)
		end = std::max(end, r.end);
	if (c.kernelcore) {
		strcpy(buf, c.kernelcore);
		ASSERT_EQ(cmdline_parse_kernelcore(buf), 0);
	}
	if (c.movablecore) {
		strcpy(buf, c.movablecore);
		ASSERT_EQ(cmdline_parse_movablecore(buf), 0);
	}
	movable_node_enabled = c.movable_node;
	layout(c.ranges, x86_limits(end));
	for (size_t nid = 0; nid < c.movable.size(); nid++) {
		EXPECT_EQ(zone_movable_pfn[nid], c.movable[nid]) << "node " << nid;
		EXPECT_EQ(zone_movable_pfn[nid] % MAX_ORDER_NR_PAGES, 0UL);
		if (c.movable[nid]) {
			EXPECT_NE(host::log().find("  Node " + std::to_string(nid) + ": "),
				  std::string::npos);
		}
	}
	/* The node states borrowed for the computation are given back. */
	EXPECT_FALSE(node_state(0, N_MEMORY));
}

INSTANTIATE_TEST_SUITE_P(Table, MovableZone, ::testing::Values(
	/* Half of 1 GiB: the low 16 MiB count as kernel core wherever the rest goes. */
	movable_case{ "half", "50%", nullptr, false,
		      { { 0, 0x9f, 0 }, { 0x100, 0x3ffe0, 0 } }, { 0x20400 } },
	/* 20% on two equal nodes: about 10% of all memory stays kernel core on each. */
	movable_case{ "two_nodes", "20%", nullptr, false,
		      { { 4 * G, 5 * G, 0 }, { 5 * G, 6 * G, 1 } }, { 0x10d000, 0x14d000 } },
	/* An absolute size: 256 MiB of kernel core. */
	movable_case{ "bytes", "256M", nullptr, false,
		      { { 4 * G, 5 * G, 0 } }, { 4 * G + G / 4 } },
	/* movablecore=25%: the top quarter moves. */
	movable_case{ "movablecore", nullptr, "25%", false,
		      { { 4 * G, 5 * G, 0 } }, { 4 * G + 3 * G / 4 } },
	/* More movable memory than there is: none at all. */
	movable_case{ "movablecore_too_big", nullptr, "64G", false,
		      { { 4 * G, 5 * G, 0 } }, { 0 } },
	/* kernelcore larger than memory: no movable zone. */
	movable_case{ "kernelcore_too_big", "8G", nullptr, false,
		      { { 4 * G, 5 * G, 0 } }, { 0 } },
	/* No option: no movable zone. */
	movable_case{ "none", nullptr, nullptr, false,
		      { { 4 * G, 5 * G, 0 } }, { 0 } },
	/* movable_node: hot-pluggable memory is movable from its lowest region; kernelcore is
	 * ignored. */
	movable_case{ "movable_node", "20%", nullptr, true,
		      { { 4 * G, 5 * G, 0 }, { 5 * G, 5 * G + G / 2, 1 },
			{ 5 * G + G / 2, 6 * G, 1, true } }, { 0, 5 * G + G / 2 } }),
	[](const auto &info) { return std::string(info.param.name); });

/*
 * kernelcore=75% on 2 GiB below 4 GiB and 2 GiB above: the low memory is all kernel core, the
 * rest of the requirement splits Normal at the movable start.  With 20% the low memory alone
 * covers the requirement: all of Normal is movable and the Normal zone is empty.
 */
TEST_F(ZoneSizing, MovableZoneTakesTheTopOfNormal)
{
	const unsigned long low = 0x9f + (0x7ffe0 - 0x100);
	const unsigned long total = low + 2 * G;

	for (unsigned long percent : { 75UL, 20UL }) {
		std::string arg = std::to_string(percent) + "%";
		std::vector<char> buf(arg.begin(), arg.end());

		reset();
		buf.push_back('\0');
		ASSERT_EQ(cmdline_parse_kernelcore(buf.data()), 0);
		layout({ { 0, 0x9f, 0 }, { 0x100, 0x7ffe0, 0 }, { 4 * G, 6 * G, 0 } },
		       x86_limits(6 * G));
		EXPECT_EQ(movable_zone, ZONE_NORMAL);

		unsigned long core = total * percent / 100;
		unsigned long movable = core > low ? ALIGN(4 * G + core - low, 1024UL) : 4 * G;

		EXPECT_EQ(zone_movable_pfn[0], movable) << arg;
		auto z = node_zones(0);
		EXPECT_EQ(z[ZONE_NORMAL].start, movable > 4 * G ? 4 * G : 0) << arg;
		EXPECT_EQ(z[ZONE_NORMAL].spanned, movable - 4 * G) << arg;
		EXPECT_EQ(z[ZONE_MOVABLE].start, movable) << arg;
		EXPECT_EQ(z[ZONE_MOVABLE].spanned, 6 * G - movable) << arg;
		EXPECT_EQ(z[ZONE_MOVABLE].present, 6 * G - movable) << arg;
		EXPECT_EQ(z[ZONE_DMA32].present, 0x7ffe0UL - 0x1000) << arg;
	}
}

/* kernelcore=mirror: non-mirrored memory above 4 GiB is movable; the zones overlap. */
TEST_F(ZoneSizing, MirrorSplitsByMirroring)
{
	char arg[] = "mirror";

	ASSERT_EQ(cmdline_parse_kernelcore(arg), 0);
	ASSERT_TRUE(mirrored_kernelcore);
	layout({ { 0x100, 0x7ffe0, 0 }, { 4 * G, 5 * G, 0, false, true }, { 5 * G, 6 * G, 0 } },
	       x86_limits(6 * G));
	EXPECT_EQ(zone_movable_pfn[0], 5 * G);
	EXPECT_NE(host::log().find("This configuration results in unmirrored kernel memory.\n"),
		  std::string::npos);
	auto z = node_zones(0);
	/* Normal keeps its whole span; non-mirrored memory is absent from it. */
	EXPECT_EQ(z[ZONE_NORMAL].start, 4 * G);
	EXPECT_EQ(z[ZONE_NORMAL].spanned, 2 * G);
	EXPECT_EQ(z[ZONE_NORMAL].present, G);
	EXPECT_EQ(z[ZONE_MOVABLE].start, 5 * G);
	EXPECT_EQ(z[ZONE_MOVABLE].present, G);
}

TEST_F(ZoneSizing, MirrorWithoutMirroredMemoryIsIgnored)
{
	char arg[] = "mirror";

	ASSERT_EQ(cmdline_parse_kernelcore(arg), 0);
	layout({ { 4 * G, 6 * G, 0 } }, x86_limits(6 * G));
	EXPECT_EQ(zone_movable_pfn[0], 0UL);
	EXPECT_NE(host::log().find("The system has no mirror memory, ignore kernelcore=mirror.\n"),
		  std::string::npos);
}

/* A node without memory has an empty frame range and no zones. */
TEST_F(ZoneSizing, MemorylessNode)
{
	layout({ { 4 * G, 5 * G, 0 } }, x86_limits(5 * G));
	node_set_state(1, N_POSSIBLE);
	unsigned long start = 1, end = 1;

	get_pfn_range_for_nid(1, &start, &end);
	EXPECT_EQ(start, 0UL);
	EXPECT_EQ(end, 0UL);
	expect_zones(node_zones(1), std::vector<zone_want>(MAX_NR_ZONES, { 0, 0, 0 }), "node 1");
	/* Memory starting at 4 GiB leaves DMA and DMA32 empty. */
	EXPECT_EQ(arch_zone_lowest_possible_pfn[ZONE_DMA], arch_zone_highest_possible_pfn[ZONE_DMA]);
	EXPECT_NE(host::log().find("  DMA      empty\n  DMA32    empty\n"), std::string::npos);
}

/* The movable and device entries of the platform's limits are ignored. */
TEST_F(ZoneSizing, MovableAndDeviceLimitsAreIgnored)
{
	layout({ { 0x100, 0x7ffe0, 0 }, { 4 * G, 6 * G, 0 } },
	       { 0x1000, 0x100000, 6 * G, 8 * G, 8 * G });
	EXPECT_EQ(arch_zone_lowest_possible_pfn[ZONE_DEVICE],
		  arch_zone_highest_possible_pfn[ZONE_DEVICE]);
	EXPECT_EQ(arch_zone_lowest_possible_pfn[ZONE_DEVICE], 6 * G);
	EXPECT_EQ(arch_zone_highest_possible_pfn[ZONE_MOVABLE], 0UL);
	EXPECT_EQ(movable_zone, ZONE_NORMAL);
	EXPECT_EQ(node_zones(0)[ZONE_DEVICE].spanned, 0UL);
}

/* Option parsing: percentages and sizes with suffixes. */
TEST_F(ZoneSizing, OptionValues)
{
	static const struct {
		const char *arg;
		unsigned long frames, percent;
	} cases[] = {
		{ "10%", 0, 10 }, { "1G", G, 0 }, { "512M", G / 2, 0 }, { "0x100000", 256, 0 },
		{ "64k", 16, 0 }, { "100%", 0, 100 },
	};
	for (const auto &c : cases) {
		char buf[32];

		strcpy(buf, c.arg);
		required_kernelcore = required_kernelcore_percent = 0;
		EXPECT_EQ(cmdline_parse_kernelcore(buf), 0) << c.arg;
		EXPECT_EQ(required_kernelcore, c.frames) << c.arg;
		EXPECT_EQ(required_kernelcore_percent, c.percent) << c.arg;
	}
	EXPECT_EQ(cmdline_parse_movablecore(nullptr), -EINVAL);
}

} /* namespace */
