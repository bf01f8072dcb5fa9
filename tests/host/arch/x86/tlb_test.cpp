/*
 * TLB flushing decisions: ASID slot choice with generations, the range-versus-full ceiling,
 * which CPUs a remote flush reaches, and what a flush handler does with its slot.
 */
#include <array>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <arch/tlbflush.h>

namespace {

struct mm_struct *const MM_A = reinterpret_cast<struct mm_struct *>(0x1000);
struct mm_struct *const MM_B = reinterpret_cast<struct mm_struct *>(0x2000);

/* A CPU's state right after bring-up with ctx_ids @ids in slots 0.. (0: free). */
struct tlb_state make_state(std::array<u64, TLB_NR_DYN_ASIDS> ids,
			    std::array<u64, TLB_NR_DYN_ASIDS> gens, u16 loaded, u16 next_asid)
{
	struct tlb_state ts = {};

	ts.loaded_mm_asid = loaded;
	ts.next_asid = next_asid;
	for (int i = 0; i < TLB_NR_DYN_ASIDS; i++) {
		ts.ctxs[i].ctx_id = ids[i];
		ts.ctxs[i].tlb_gen = gens[i];
	}
	return ts;
}

TEST(TlbCr3, PcidsAndCr3Values)
{
	struct {
		unsigned long pa;
		u16 asid;
		bool pcid, noflush;
		unsigned long cr3;
	} cases[] = {
		{ 0x1000, 0, false, false, 0x1000 },
		{ 0x1000, 0, true, false, 0x1001 },
		{ 0x1000, 5, true, false, 0x1006 },
		{ 0x1000, 5, true, true, 0x8000000000001006UL },
		{ 0x7ff000, 2, true, true, 0x80000000007ff003UL },
	};

	for (const auto &c : cases)
		EXPECT_EQ(__build_cr3(c.pa, c.asid, c.pcid, c.noflush), c.cr3)
			<< "asid " << c.asid << " pcid " << c.pcid << " noflush " << c.noflush;

	EXPECT_EQ(kern_pcid(0), 1);
	EXPECT_EQ(kern_pcid(5), 6);
	EXPECT_EQ(user_pcid(0), 0x801);
	EXPECT_EQ(user_pcid(5), 0x806);
	EXPECT_FALSE(is_global_asid(5));
	EXPECT_TRUE(is_global_asid(6));
}

TEST(TlbCr3, NoPcidMeansSlotZeroAndFlush)
{
	host::clear_log();
	EXPECT_EQ(__build_cr3(0x2000, 3, false, false), 0x2000UL);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
}

TEST(TlbAsid, ChoiceTable)
{
	const struct tlb_asid_env pcid = { .pcid = true, .pti = false, .global_asid = 0 };
	const struct tlb_asid_env nopcid = { .pcid = false, .pti = false, .global_asid = 0 };
	const struct tlb_asid_env global = { .pcid = true, .pti = false, .global_asid = 9 };
	struct {
		const char *what;
		const struct tlb_asid_env *env;
		std::array<u64, TLB_NR_DYN_ASIDS> ids, gens;
		u16 next_asid;
		u64 ctx_id, tlb_gen;
		u16 asid;
		bool flush;
		u16 next_after;
	} cases[] = {
		{ "no PCID: slot 0, always flush", &nopcid, { 1, 7 }, { 1, 5 }, 1, 7, 5, 0, true, 1 },
		{ "global ASID: no flush", &global, { 1 }, { 1 }, 1, 7, 3, 9, false, 1 },
		{ "hit, current", &pcid, { 1, 0, 7 }, { 1, 0, 5 }, 3, 7, 5, 2, false, 3 },
		{ "hit, stale", &pcid, { 1, 0, 7 }, { 1, 0, 4 }, 3, 7, 5, 2, true, 3 },
		{ "miss: cursor slot", &pcid, { 1 }, { 1 }, 1, 7, 1, 1, true, 2 },
		{ "miss: last slot", &pcid, { 1, 2, 3, 4, 5, 6 }, { 1, 1, 1, 1, 1, 1 }, 5, 7, 1, 5,
		  true, 6 },
		{ "miss: wrap to 0, cursor 1", &pcid, { 1, 2, 3, 4, 5, 6 }, { 1, 1, 1, 1, 1, 1 }, 6,
		  7, 1, 0, true, 1 },
		{ "miss with free slots: still the cursor", &pcid, { 1 }, { 1 }, 4, 8, 0, 4, true, 5 },
	};

	for (const auto &c : cases) {
		struct tlb_state ts = make_state(c.ids, c.gens, 0, c.next_asid);
		bool flush = !c.flush;
		u16 asid = tlb_choose_asid(&ts, c.env, c.ctx_id, c.tlb_gen, &flush);

		EXPECT_EQ(asid, c.asid) << c.what;
		EXPECT_EQ(flush, c.flush) << c.what;
		EXPECT_EQ(ts.next_asid, c.next_after) << c.what;
	}
}

TEST(TlbAsid, InvalidateOtherForgetsOtherSlotsUnderIsolation)
{
	const struct tlb_asid_env pti = { .pcid = true, .pti = true, .global_asid = 0 };
	struct tlb_state ts = make_state({ 1, 2, 3, 4, 5, 6 }, { 1, 1, 1, 1, 1, 1 }, 2, 1);
	bool flush = false;

	ts.invalidate_other = true;
	/* Slot 4 held ctx 5 with a current generation, yet it must be reloaded. */
	EXPECT_EQ(tlb_choose_asid(&ts, &pti, 5, 1, &flush), 1);
	EXPECT_TRUE(flush);
	EXPECT_FALSE(ts.invalidate_other);
	EXPECT_EQ(ts.ctxs[2].ctx_id, 3u) << "the loaded slot is kept";
	for (int i : { 0, 3, 4, 5 })
		EXPECT_EQ(ts.ctxs[i].ctx_id, 0u) << "slot " << i;

	/* The loaded slot itself still hits. */
	flush = true;
	EXPECT_EQ(tlb_choose_asid(&ts, &pti, 3, 1, &flush), 2);
	EXPECT_FALSE(flush);
}

TEST(TlbAsid, InvalidateOtherWithoutIsolationWarnsAndKeepsSlots)
{
	const struct tlb_asid_env pcid = { .pcid = true, .pti = false, .global_asid = 0 };
	struct tlb_state ts = make_state({ 1, 2, 3 }, { 1, 1, 1 }, 0, 3);
	bool flush = true;

	ts.invalidate_other = true;
	host::clear_log();
	EXPECT_EQ(tlb_choose_asid(&ts, &pcid, 3, 1, &flush), 2);
	EXPECT_FALSE(flush);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
	/* Nothing else: the request stays, and the other slots still hit. */
	EXPECT_TRUE(ts.invalidate_other);
	flush = true;
	EXPECT_EQ(tlb_choose_asid(&ts, &pcid, 1, 1, &flush), 0);
	EXPECT_FALSE(flush);
	EXPECT_EQ(ts.ctxs[1].ctx_id, 2u);
}

/*
 * A CPU switching among address spaces, against a reference: a slot is reused while its owner
 * is cached, eviction is round-robin over 1..5 then 0, and a flush is needed exactly when the
 * slot is new or behind the address space's generation.
 */
TEST(TlbAsid, RandomisedSwitchesMatchReference)
{
	const unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);
	const struct tlb_asid_env pcid = { .pcid = true, .pti = false, .global_asid = 0 };
	struct tlb_state ts = make_state({ 1 }, { 1 }, 0, 1);
	std::array<u64, 12> mm_gen{};
	std::array<u64, TLB_NR_DYN_ASIDS> ref_id{ 1 }, ref_gen{ 1 };
	unsigned int ref_cursor = 1;

	mm_gen.fill(1);
	for (int step = 0; step < 20000; step++) {
		unsigned int mm = (unsigned int)(rng() % mm_gen.size());
		u64 ctx_id = mm + 1;

		/* Sometimes the address space's page tables changed meanwhile. */
		if (rng() % 3 == 0)
			mm_gen[mm]++;

		int hit = -1;
		for (int i = 0; i < TLB_NR_DYN_ASIDS; i++)
			if (ref_id[i] == ctx_id)
				hit = i;
		unsigned int want;
		bool want_flush;
		if (hit >= 0) {
			want = (unsigned int)hit;
			want_flush = ref_gen[want] < mm_gen[mm];
		} else {
			want = ref_cursor < TLB_NR_DYN_ASIDS ? ref_cursor : 0;
			ref_cursor = want + 1;
			want_flush = true;
		}

		bool flush;
		u16 asid = tlb_choose_asid(&ts, &pcid, ctx_id, mm_gen[mm], &flush);
		ASSERT_EQ(asid, want) << "step " << step << " seed " << seed;
		ASSERT_EQ(flush, want_flush) << "step " << step << " seed " << seed;

		/* What the switch does with the chosen slot. */
		if (flush) {
			ts.ctxs[asid].ctx_id = ctx_id;
			ts.ctxs[asid].tlb_gen = mm_gen[mm];
			ref_id[want] = ctx_id;
			ref_gen[want] = mm_gen[mm];
		}
		ts.loaded_mm_asid = asid;
	}
}

TEST(TlbRange, CeilingTable)
{
	const unsigned long page = 4096, huge = 2UL << 20;
	struct {
		unsigned long start, end;
		unsigned int stride_shift;
		unsigned long ceiling;
		bool full;
	} cases[] = {
		{ 0x400000, 0x400000 + 33 * page, 12, 33, false },	/* exactly the ceiling */
		{ 0x400000, 0x400000 + 34 * page, 12, 33, true },	/* one entry more */
		{ 0x400000, 0x400000 + 1 * page, 12, 33, false },
		{ 0x400000, 0x400000 + 33 * page + 4095, 12, 33, false },	/* partial page */
		{ 0x400000, 0x400000 + 1 * page, 12, 0, true },	/* ceiling 0: all full */
		{ 0x400000, 0x400000, 12, 0, false },			/* empty range */
		{ 0, 33 * huge, 21, 33, false },
		{ 0, 34 * huge, 21, 33, true },
		{ 0, 34 * page, 21, 33, false },	/* a 2 MiB stride counts 2 MiB steps */
		{ 0, TLB_FLUSH_ALL, 12, 33, true },
		{ 0, TLB_FLUSH_ALL, 0, 33, true },	/* the reclaim batch */
		{ 0x1000, 0x1000 + 1000 * page, 12, 1000, false },
	};

	for (const auto &c : cases)
		EXPECT_EQ(tlb_flush_is_full(c.start, c.end, c.stride_shift, c.ceiling), c.full)
			<< std::hex << c.start << ".." << c.end << " stride " << std::dec
			<< c.stride_shift << " ceiling " << c.ceiling;
}

TEST(TlbRemote, ShouldFlushTable)
{
	struct flush_tlb_info user = {};
	struct flush_tlb_info kernel = {};
	struct flush_tlb_info trim = {};

	user.mm = MM_A;
	trim.mm = MM_A;
	trim.trim_cpumask = 1;

	struct {
		const char *what;
		bool lazy;
		struct mm_struct *loaded;
		const struct flush_tlb_info *info;
		bool flush;
	} cases[] = {
		{ "lazy CPUs catch up later", true, MM_A, &user, false },
		{ "lazy even for kernel flushes", true, MM_A, &kernel, false },
		{ "kernel flush", false, MM_B, &kernel, true },
		{ "in the middle of a switch", false, LOADED_MM_SWITCHING, &user, true },
		{ "runs the address space", false, MM_A, &user, true },
		{ "runs another one", false, MM_B, &user, false },
		{ "another one, trimming", false, MM_B, &trim, true },
	};

	for (const auto &c : cases)
		EXPECT_EQ(tlb_should_flush(c.lazy, c.loaded, c.info), c.flush) << c.what;
}

TEST(TlbHandler, DecisionTable)
{
	const unsigned long start = 0x400000, end = 0x402000;
	struct {
		const char *what;
		u64 local, mm, req;
		unsigned long end;
		enum tlb_flush_action action;
	} cases[] = {
		{ "next and last generation: ranged", 4, 5, 5, end, TLB_ACTION_RANGE },
		{ "already past the request", 5, 6, 5, end, TLB_ACTION_NONE },
		{ "already at the request", 5, 5, 5, end, TLB_ACTION_NONE },
		{ "up to date, invalid generation", 5, 5, TLB_GENERATION_INVALID, end,
		  TLB_ACTION_UP_TO_DATE },
		{ "a later request is pending: full", 4, 6, 5, end, TLB_ACTION_FULL },
		{ "skipped a generation: full", 3, 5, 5, end, TLB_ACTION_FULL },
		{ "full request", 4, 5, 5, TLB_FLUSH_ALL, TLB_ACTION_FULL },
		{ "batch (invalid generation) behind: full", 4, 5, TLB_GENERATION_INVALID, end,
		  TLB_ACTION_FULL },
	};

	for (const auto &c : cases) {
		struct flush_tlb_info f = {};

		f.mm = MM_A;
		f.start = start;
		f.end = c.end;
		f.new_tlb_gen = c.req;
		f.stride_shift = 12;
		EXPECT_EQ(tlb_flush_decide(c.local, c.mm, &f), c.action) << c.what;
	}
}

/*
 * Two requests that reach a CPU in reverse order: the later one finds itself more than one
 * generation ahead and flushes everything; the earlier one then has nothing left to do.
 */
TEST(TlbHandler, ReversedRequestsNeverSkipAFlush)
{
	struct flush_tlb_info first = {}, second = {};
	u64 local = 1;
	const u64 mm = 3;

	first.mm = second.mm = MM_A;
	first.start = 0x1000;
	first.end = 0x2000;
	first.new_tlb_gen = 2;
	second.start = 0x5000;
	second.end = 0x6000;
	second.new_tlb_gen = 3;

	EXPECT_EQ(tlb_flush_decide(local, mm, &second), TLB_ACTION_FULL);
	local = mm;
	EXPECT_EQ(tlb_flush_decide(local, mm, &first), TLB_ACTION_NONE);
}

} /* namespace */
