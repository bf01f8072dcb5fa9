/*
 * Sibling masks as CPUs come and go.  Random machines (packages, dies, cores, threads, with or
 * without L2 IDs) get random CPU numbers; CPUs go online and offline in random order, and after
 * every step each set-up CPU's masks, core count and SMT state are compared with what the
 * machine's shape says they must be.
 */
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/topology.h>

namespace {

struct Machine {
	unsigned int nr = 0;
	std::vector<struct cpuinfo_x86> info;
	std::vector<struct cpumask> masks;	/* nr * TOPO_SIBLING_NR */
	std::vector<int> node;
	struct cpumask setup = {};
	unsigned int max_smt = 1;
	bool numa_in_pkg = false;
	struct topo_sibling_view view = {};

	static struct cpuinfo_x86 *cpuinfo(const struct topo_sibling_view *v, unsigned int cpu)
	{
		return &static_cast<Machine *>(v->priv)->info.at(cpu);
	}
	static struct cpumask *mask(const struct topo_sibling_view *v, unsigned int cpu,
				    enum topo_sibling_kind kind)
	{
		return &static_cast<Machine *>(v->priv)->masks.at(cpu * TOPO_SIBLING_NR + kind);
	}
	static int nodeof(const struct topo_sibling_view *v, unsigned int cpu)
	{
		return static_cast<Machine *>(v->priv)->node.at(cpu);
	}

	void init(unsigned int n, unsigned int threads_per_core, unsigned int cores_per_pkg)
	{
		nr = n;
		info.assign(n, {});
		masks.assign(n * TOPO_SIBLING_NR, {});
		node.assign(n, 0);
		view.cpuinfo = cpuinfo;
		view.mask = mask;
		view.node = nodeof;
		view.setup_mask = &setup;
		view.nr_cpus = n;
		view.threads_per_core = threads_per_core;
		view.cores_per_package = cores_per_pkg;
		view.amd_nodes_per_pkg = 1;
		view.max_smt_threads = &max_smt;
		view.numa_in_package = &numa_in_pkg;
		view.priv = this;
	}

	std::set<unsigned int> get(unsigned int cpu, enum topo_sibling_kind kind)
	{
		std::set<unsigned int> s;
		for (unsigned int i = 0; i < nr; i++)
			if (cpumask_test_cpu(i, mask(&view, cpu, kind)))
				s.insert(i);
		return s;
	}
};

struct Shape {
	unsigned int pkgs, dies, cores, threads;
	bool l2_ids;
};

/* CPU numbers are a random permutation of the positions (pkg, die, core, thread). */
void build(Machine &m, const Shape &s, std::mt19937_64 &rng)
{
	unsigned int n = s.pkgs * s.dies * s.cores * s.threads;
	std::vector<unsigned int> perm(n);

	for (unsigned int i = 0; i < n; i++)
		perm[i] = i;
	std::shuffle(perm.begin(), perm.end(), rng);
	m.init(n, s.threads, s.dies * s.cores);
	for (unsigned int pos = 0; pos < n; pos++) {
		unsigned int t = pos % s.threads, c = pos / s.threads % s.cores;
		unsigned int d = pos / (s.threads * s.cores) % s.dies;
		unsigned int p = pos / (s.threads * s.cores * s.dies);
		struct cpuinfo_x86 &ci = m.info[perm[pos]];

		ci.x86_vendor = X86_VENDOR_INTEL;
		ci.x86 = 6;
		ci.topo.apicid = pos;
		ci.topo.pkg_id = p;
		ci.topo.die_id = p * s.dies + d;
		ci.topo.core_id = d * s.cores + c;
		ci.topo.llc_id = p * s.dies + d;
		ci.topo.l2c_id = s.l2_ids ? pos / s.threads : TOPO_NO_APICID;
		ci.topo.cu_id = 0xff;
		(void)t;
	}
}

void check(Machine &m, const Shape &s, const std::vector<bool> &online, unsigned int expect_max,
	   const char *what)
{
	bool has_mp = s.threads > 1 || s.dies * s.cores > 1;

	for (unsigned int cpu = 0; cpu < m.nr; cpu++) {
		SCOPED_TRACE(testing::Message() << what << " cpu " << cpu);
		if (!online[cpu]) {
			for (unsigned int k = 0; k < TOPO_SIBLING_NR; k++)
				EXPECT_TRUE(m.get(cpu, (enum topo_sibling_kind)k).empty());
			continue;
		}
		const struct cpuinfo_x86 &c = m.info[cpu];
		std::set<unsigned int> smt, core, die, llc;
		std::set<unsigned int> cores_in_pkg;

		for (unsigned int o = 0; o < m.nr; o++) {
			const struct cpuinfo_x86 &x = m.info[o];

			if (!online[o])
				continue;
			if (!has_mp && o != cpu)
				continue;
			bool pkg = x.topo.pkg_id == c.topo.pkg_id;
			bool sdie = pkg && x.topo.die_id == c.topo.die_id;
			if (sdie && x.topo.core_id == c.topo.core_id)
				smt.insert(o);
			if (pkg) {
				core.insert(o);
				cores_in_pkg.insert(x.topo.core_id);
			}
			if (sdie)
				die.insert(o);
			if (x.topo.llc_id == c.topo.llc_id)
				llc.insert(o);
		}
		EXPECT_EQ(m.get(cpu, TOPO_SIBLING_SMT), smt);
		EXPECT_EQ(m.get(cpu, TOPO_SIBLING_CORE), core);
		EXPECT_EQ(m.get(cpu, TOPO_SIBLING_DIE), die);
		EXPECT_EQ(m.get(cpu, TOPO_SIBLING_LLC), llc);
		/* Without L2 IDs the threads of a core share the L2. */
		EXPECT_EQ(m.get(cpu, TOPO_SIBLING_L2C), smt);
		EXPECT_EQ(c.booted_cores, has_mp ? cores_in_pkg.size() : 1u);
		if (has_mp) {
			EXPECT_EQ(c.smt_active, smt.size() > 1);
		}
	}
	EXPECT_EQ(m.max_smt, expect_max) << what;
}

TEST(SiblingMap, RandomOnlineOfflineMatchesShape)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	for (int iter = 0; iter < 30; iter++) {
		Shape s = { 1 + (unsigned)(rng() % 3), 1 + (unsigned)(rng() % 2),
			    1 + (unsigned)(rng() % 4), 1 + (unsigned)(rng() % 2), (rng() & 1) != 0 };
		Machine m;
		build(m, s, rng);
		std::vector<bool> online(m.nr, false);
		unsigned int max_smt = 1;
		const std::vector<struct cpuinfo_x86> identified = m.info;

		for (int step = 0; step < 4 * (int)m.nr; step++) {
			unsigned int cpu = (unsigned)(rng() % m.nr);
			char what[64];

			if (!online[cpu]) {
				online[cpu] = true;
				/* Going offline cleared the core ID; coming up identifies the CPU. */
				m.info[cpu].topo = identified[cpu].topo;
				__set_cpu_sibling_map(&m.view, cpu);
				unsigned int w = (unsigned)m.get(cpu, TOPO_SIBLING_SMT).size();
				max_smt = std::max(max_smt, w);
				snprintf(what, sizeof(what), "online %u", cpu);
			} else {
				online[cpu] = false;
				__remove_siblinginfo(&m.view, cpu);
				EXPECT_EQ(m.info[cpu].topo.core_id, 0u);
				EXPECT_EQ(m.info[cpu].booted_cores, 0);
				max_smt = 1;
				for (unsigned int o = 0; o < m.nr; o++) {
					if (online[o])
						max_smt = std::max(max_smt,
							(unsigned)m.get(o, TOPO_SIBLING_SMT).size());
				}
				snprintf(what, sizeof(what), "offline %u", cpu);
			}
			EXPECT_EQ(cpumask_test_cpu(cpu, &m.setup), (bool)online[cpu]);
			check(m, s, online, max_smt, what);
			if (HasFailure()) {
				ADD_FAILURE() << "seed " << seed << " iteration " << iter << " shape "
					      << s.pkgs << "x" << s.dies << "x" << s.cores << "x"
					      << s.threads;
				return;
			}
		}
	}
}

/* One thread, one core per package: every mask holds only the CPU itself. */
TEST(SiblingMap, SingleCorePackagesOnlySelf)
{
	std::mt19937_64 rng(1);
	Shape s = { 4, 1, 1, 1, false };
	Machine m;

	build(m, s, rng);
	for (unsigned int cpu = 0; cpu < m.nr; cpu++)
		__set_cpu_sibling_map(&m.view, cpu);
	for (unsigned int cpu = 0; cpu < m.nr; cpu++) {
		for (unsigned int k = 0; k < TOPO_SIBLING_NR; k++)
			EXPECT_EQ(m.get(cpu, (enum topo_sibling_kind)k), std::set<unsigned int>{ cpu });
		EXPECT_EQ(m.info[cpu].booted_cores, 1);
	}
}

/* Threads of one core on different nodes are not linked, with a warning. */
TEST(SiblingMap, CrossNodeSiblingsIgnored)
{
	std::mt19937_64 rng(2);
	Shape s = { 1, 1, 1, 2, true };
	Machine m;

	build(m, s, rng);
	m.node[1] = 1;
	host::clear_log();
	__set_cpu_sibling_map(&m.view, 0);
	__set_cpu_sibling_map(&m.view, 1);
	EXPECT_EQ(m.get(0, TOPO_SIBLING_SMT), std::set<unsigned int>{ 0 });
	EXPECT_EQ(m.get(1, TOPO_SIBLING_SMT), std::set<unsigned int>{ 1 });
	/* Package and die still link; the package spans two nodes. */
	EXPECT_EQ(m.get(0, TOPO_SIBLING_CORE), (std::set<unsigned int>{ 0, 1 }));
	EXPECT_TRUE(m.numa_in_pkg);
	EXPECT_NE(host::log().find("sched: CPU #1's smt-sibling CPU #0 is not on the same node! "
				   "[node: 1 != 0]. Ignoring dependency."),
		  std::string::npos)
		<< host::log();
}

/* AMD extended topology: threads of one compute unit are siblings even with other core IDs. */
TEST(SiblingMap, ComputeUnitSiblings)
{
	Machine m;

	m.init(2, 2, 2);
	for (unsigned int cpu = 0; cpu < 2; cpu++) {
		struct cpuinfo_x86 &c = m.info[cpu];

		c.x86_vendor = X86_VENDOR_AMD;
		c.x86 = 0x15;
		set_cpu_cap(&c, X86_FEATURE_TOPOEXT);
		c.topo.core_id = cpu;
		c.topo.cu_id = 7;
		c.topo.llc_id = 0;
		c.topo.l2c_id = TOPO_NO_APICID;
	}
	__set_cpu_sibling_map(&m.view, 0);
	__set_cpu_sibling_map(&m.view, 1);
	EXPECT_EQ(m.get(0, TOPO_SIBLING_SMT), (std::set<unsigned int>{ 0, 1 }));
	EXPECT_TRUE(m.info[0].smt_active);
	EXPECT_EQ(m.max_smt, 2u);
	/* Another LLC: not a sibling any more. */
	m.info[1].topo.llc_id = 1;
	EXPECT_FALSE(match_smt(&m.view, 0, 1));
	m.info[1].topo.llc_id = 0;
	m.info[1].topo.cu_id = 0xff;
	EXPECT_FALSE(match_smt(&m.view, 0, 1));
}

} // namespace
