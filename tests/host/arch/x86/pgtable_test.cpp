/*
 * Page-table entry helpers on in-memory entries: frames of present and non-present entries,
 * the access-flag and young helpers, the write helpers with the saved-dirty bit, huge kernel
 * leaves and invalidation.
 */
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/mm_types.h>
#include <arch/mtrr.h>
#include <arch/pgtable.h>

namespace {
/* What the MTRRs say about every range, as the huge-leaf helpers ask it; set by a test. */
u8 mtrr_uniform = 1;
} /* namespace */

/* Stands in for the MTRR code: one type throughout unless a test says the range is mixed. */
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	(void)start;
	(void)end;
	*uniform = mtrr_uniform;
	return mtrr_uniform ? MTRR_TYPE_INVALID : MTRR_TYPE_WRBACK;
}

namespace {

constexpr u64 P = _PAGE_PRESENT, RW = _PAGE_RW, A = _PAGE_ACCESSED, D = _PAGE_DIRTY;
constexpr u64 PSE = _PAGE_PSE, G = _PAGE_GLOBAL, PAT_L = _PAGE_PAT_LARGE;
constexpr u64 SD = _PAGE_SAVED_DIRTY, NX = _PAGE_NX;

struct vm_area_struct test_vma = { 0x400000, 0x800000, nullptr, 0 };

TEST(PgtableEntries, FramesRoundTripAndNonPresentFramesAreInverted)
{
	unsigned int seed = (unsigned int)host::test_seed();
	std::mt19937_64 rng(seed);
	SCOPED_TRACE("NORVU_SEED=" + std::to_string(seed));
	const u64 prots[] = { P | RW | A | D | NX, P, G /* PROT_NONE */, RW | A | NX };

	for (int i = 0; i < 1000; i++) {
		unsigned long pfn = (unsigned long)(rng() & ((1ULL << 40) - 1));
		u64 prot = prots[rng() % std::size(prots)];
		pte_t pte = pfn_pte(pfn, __pgprot(prot));

		EXPECT_EQ(pte_pfn(pte), pfn) << std::hex << prot;
		EXPECT_EQ(pte_flags(pte), prot);
		if (!(prot & P) && pfn != ((1UL << 40) - 1)) {
			/* Stored inverted: the raw frame bits are not the frame. */
			EXPECT_NE((native_pte_val(pte) & PTE_PFN_MASK) >> PAGE_SHIFT, pfn);
		}
	}
}

TEST(PgtableEntries, SetAccessFlagsStoresOnlyDirtyChanges)
{
	struct {
		u64 stored, entry;
		int dirty;
		int changed;
		u64 after;
	} const cases[] = {
		{ P | RW, P | RW, 1, 0, P | RW },
		{ P | RW, P | RW | A, 0, 1, P | RW },
		{ P | RW, P | RW | A | D, 1, 1, P | RW | A | D },
		{ P, P | RW, 1, 1, P | RW },
	};

	for (const auto &c : cases) {
		pte_t pte = native_make_pte(c.stored | 0x1234000);
		EXPECT_EQ(ptep_set_access_flags(&test_vma, 0x401000, &pte,
						native_make_pte(c.entry | 0x1234000), c.dirty),
			  c.changed);
		EXPECT_EQ(native_pte_val(pte), c.after | 0x1234000);

		pmd_t pmd = native_make_pmd(c.stored | PSE);
		EXPECT_EQ(pmdp_set_access_flags(&test_vma, 0x400000, &pmd,
						native_make_pmd(c.entry | PSE), c.dirty),
			  c.changed);
		EXPECT_EQ(native_pmd_val(pmd), c.after | PSE);

		pud_t pud = native_make_pud(c.stored | PSE);
		EXPECT_EQ(pudp_set_access_flags(&test_vma, 0, &pud, native_make_pud(c.entry | PSE),
						c.dirty),
			  c.changed);
		EXPECT_EQ(native_pud_val(pud), c.after | PSE);
	}
}

TEST(PgtableEntries, YoungHelpersClearOnlyTheAccessedBit)
{
	const u64 base = P | RW | D | 0x5000;
	pte_t pte = native_make_pte(base | A);

	EXPECT_EQ(ptep_test_and_clear_young(&test_vma, 0x405000, &pte), 1);
	EXPECT_EQ(native_pte_val(pte), base);
	EXPECT_EQ(ptep_test_and_clear_young(&test_vma, 0x405000, &pte), 0);
	EXPECT_EQ(native_pte_val(pte), base);
	pte = native_make_pte(base | A);
	EXPECT_EQ(ptep_clear_flush_young(&test_vma, 0x405000, &pte), 1);
	EXPECT_EQ(native_pte_val(pte), base);

	pmd_t pmd = native_make_pmd(base | PSE | A);
	EXPECT_EQ(pmdp_test_and_clear_young(&test_vma, 0x400000, &pmd), 1);
	EXPECT_EQ(pmdp_test_and_clear_young(&test_vma, 0x400000, &pmd), 0);
	EXPECT_EQ(native_pmd_val(pmd), base | PSE);

	pud_t pud = native_make_pud(base | PSE | A);
	EXPECT_EQ(pudp_test_and_clear_young(&test_vma, 0, &pud), 1);
	EXPECT_EQ(pudp_test_and_clear_young(&test_vma, 0, &pud), 0);
	EXPECT_EQ(native_pud_val(pud), base | PSE);
}

TEST(PgtableEntries, MakingWritableFoldsSavedDirtyBack)
{
	EXPECT_EQ(native_pte_val(pte_mkwrite(native_make_pte(P | SD | 0x7000), &test_vma)),
		  P | RW | D | 0x7000);
	EXPECT_EQ(native_pte_val(pte_mkwrite(native_make_pte(P | 0x7000), &test_vma)),
		  P | RW | 0x7000);
	EXPECT_EQ(native_pmd_val(pmd_mkwrite(native_make_pmd(P | PSE | SD), &test_vma)),
		  P | PSE | RW | D);
	EXPECT_EQ(native_pmd_val(pmd_mkwrite(native_make_pmd(P | PSE), &test_vma)),
		  P | PSE | RW);
}

TEST(PgtableEntries, HugeLeavesReplaceLeavesButNotTables)
{
	const phys_addr_t addr2m = 0x40000000ULL + 0x200000, addr1g = 0x80000000ULL;
	/* 4 KiB protection with the PAT bit (bit 7) set: it moves to bit 12 in the leaf. */
	const u64 prot = P | RW | A | D | _PAGE_PAT | NX;

	pmd_t pmd = {};
	EXPECT_EQ(pmd_set_huge(&pmd, addr2m, __pgprot(prot)), 1);
	EXPECT_EQ(native_pmd_val(pmd), addr2m | P | RW | A | D | PSE | PAT_L | NX);
	EXPECT_TRUE(pmd_leaf(pmd));
	EXPECT_EQ(pmd_pfn(pmd), addr2m >> PAGE_SHIFT);

	/* An existing leaf is replaced. */
	EXPECT_EQ(pmd_set_huge(&pmd, addr2m + 0x200000, __pgprot(P | RW)), 1);
	EXPECT_EQ(native_pmd_val(pmd), (addr2m + 0x200000) | P | RW | PSE);

	/* A present table pointer is refused, and left as it is. */
	pmd = native_make_pmd(0x1234000 | P | RW | A | D);
	EXPECT_EQ(pmd_set_huge(&pmd, addr2m, __pgprot(prot)), 0);
	EXPECT_EQ(native_pmd_val(pmd), 0x1234000 | P | RW | A | D);

	pud_t pud = {};
	EXPECT_EQ(pud_set_huge(&pud, addr1g, __pgprot(P | RW)), 1);
	EXPECT_EQ(native_pud_val(pud), addr1g | P | RW | PSE);
	EXPECT_EQ(pud_set_huge(&pud, 2 * addr1g, __pgprot(P)), 1);
	EXPECT_EQ(native_pud_val(pud), 2 * addr1g | P | PSE);
	pud = native_make_pud(0x5000 | P | RW);
	EXPECT_EQ(pud_set_huge(&pud, addr1g, __pgprot(P | RW)), 0);
	EXPECT_EQ(native_pud_val(pud), 0x5000 | P | RW);

	p4d_t p4d = {};
	EXPECT_EQ(p4d_set_huge(&p4d, 0, __pgprot(P | RW)), 0);
	EXPECT_EQ(native_p4d_val(p4d), 0u);
}

/* A range the MTRRs split gets no huge leaf; only the PMD helper says so, and only once. */
TEST(PgtableEntries, HugeLeavesRefusedWhereMtrrTypesDiffer)
{
	const char *msg = "pmd_set_huge: Cannot satisfy [mem 0x40000000-0x40200000] with a "
			  "huge-page mapping due to MTRR override.\n";
	pmd_t pmd = native_make_pmd(0x80000000ULL | P | PSE);
	pud_t pud = {};

	host::clear_log();
	mtrr_uniform = 0;
	EXPECT_EQ(pmd_set_huge(&pmd, 0x40000000ULL, __pgprot(P | RW)), 0);
	EXPECT_EQ(native_pmd_val(pmd), 0x80000000ULL | P | PSE);
	EXPECT_EQ(host::log(), msg);
	EXPECT_EQ(pmd_set_huge(&pmd, 0x40000000ULL, __pgprot(P | RW)), 0);
	EXPECT_EQ(pud_set_huge(&pud, 0x40000000ULL, __pgprot(P | RW)), 0);
	EXPECT_EQ(native_pud_val(pud), 0u);
	EXPECT_EQ(host::log(), msg);
	mtrr_uniform = 1;
	EXPECT_EQ(pmd_set_huge(&pmd, 0x40000000ULL, __pgprot(P | RW)), 1);
	EXPECT_EQ(native_pmd_val(pmd), 0x40000000ULL | P | RW | PSE);
}

TEST(PgtableEntries, HugeLeavesDropNoExecuteTheProcessorLacks)
{
	const u64 saved = __supported_pte_mask;
	pmd_t pmd = {};

	__supported_pte_mask = ~NX;
	EXPECT_EQ(pmd_set_huge(&pmd, 0x200000, __pgprot(P | RW | NX)), 1);
	EXPECT_EQ(native_pmd_val(pmd) & NX, 0u);
	EXPECT_EQ(pte_val(pfn_pte(5, __pgprot(P | NX))) & NX, 0u);
	/* A non-present entry keeps its bits: they are not a mapping. */
	EXPECT_NE(pte_val(pfn_pte(5, __pgprot(G | NX))) & NX, 0u);
	__supported_pte_mask = saved;
	EXPECT_NE(pte_val(pfn_pte(5, __pgprot(P | NX))) & NX, 0u);
}

TEST(PgtableEntries, HugeLeafWithDirtyButReadOnlyProtectionWarnsOnce)
{
	pmd_t pmd = {};

	host::clear_log();
	EXPECT_EQ(pmd_set_huge(&pmd, 0x200000, __pgprot(P | D)), 1);
	EXPECT_EQ(native_pmd_val(pmd), 0x200000 | P | D | PSE);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
}

TEST(PgtableEntries, ClearHugeRemovesOnlyLeaves)
{
	pmd_t pmd = native_make_pmd(0x200000 | P | PSE);
	EXPECT_EQ(pmd_clear_huge(&pmd), 1);
	EXPECT_EQ(native_pmd_val(pmd), 0u);
	pmd = native_make_pmd(0x3000 | P | RW);
	EXPECT_EQ(pmd_clear_huge(&pmd), 0);
	EXPECT_EQ(native_pmd_val(pmd), 0x3000 | P | RW);

	pud_t pud = native_make_pud(0x40000000 | P | PSE);
	EXPECT_EQ(pud_clear_huge(&pud), 1);
	EXPECT_EQ(native_pud_val(pud), 0u);
	pud = native_make_pud(0x3000 | P);
	EXPECT_EQ(pud_clear_huge(&pud), 0);
	EXPECT_EQ(native_pud_val(pud), 0x3000 | P);
}

TEST(PgtableEntries, InvalidateKeepsTheFrameAndReturnsTheOldEntry)
{
	const u64 live = 0x40200000ULL | P | RW | A | D | PSE | G;
	pmd_t pmd = native_make_pmd(live);
	pmd_t old = pmdp_invalidate_ad(&test_vma, 0x400000, &pmd);

	EXPECT_EQ(native_pmd_val(old), live);
	EXPECT_FALSE(native_pmd_val(pmd) & (P | G));
	/* Still a (huge) entry of the same frame, now stored inverted. */
	EXPECT_TRUE(pmd_present(pmd));
	EXPECT_EQ(pmd_pfn(pmd), 0x40200000ULL >> PAGE_SHIFT);
	EXPECT_TRUE(native_pmd_val(pmd) & (A | D));
}

/* Random young/access-flag operations against a plain reference of the entry's value. */
TEST(PgtableEntries, RandomOperationsMatchAReferenceModel)
{
	unsigned int seed = (unsigned int)host::test_seed();
	std::mt19937_64 rng(seed);
	SCOPED_TRACE("NORVU_SEED=" + std::to_string(seed));
	const u64 flagbits[] = { P, RW, A, D, G, SD, NX };
	pte_t pte = native_make_pte(P | 0x9000);
	u64 model = P | 0x9000;

	for (int i = 0; i < 5000; i++) {
		switch (rng() % 3) {
		case 0: {
			int young = ptep_test_and_clear_young(&test_vma, 0x409000, &pte);
			EXPECT_EQ(young, (model & A) ? 1 : 0);
			model &= ~A;
			break;
		}
		case 1: {
			u64 entry = 0x9000;
			for (u64 f : flagbits)
				if (rng() & 1)
					entry |= f;
			int dirty = (int)(rng() & 1);
			EXPECT_EQ(ptep_set_access_flags(&test_vma, 0x409000, &pte,
							native_make_pte(entry), dirty),
				  model != entry ? 1 : 0);
			if (model != entry && dirty)
				model = entry;
			break;
		}
		default: {
			pte_t w = pte_mkwrite(ptep_get(&pte), &test_vma);
			u64 m = model | RW;
			if (m & SD)
				m = (m | D) & ~SD;
			EXPECT_EQ(native_pte_val(w), m);
			break;
		}
		}
		ASSERT_EQ(native_pte_val(pte), model) << "step " << i;
	}
}

} /* namespace */
