/*
 * Memory types, ioremap, memremap and the boot-time mappings, on the machine.
 *
 * Reservations of non-RAM ranges use a hole of the physical address space (nothing answers
 * there, and nothing but the reservations is touched); RAM reservations use a page of our own.
 * The device cases read the HPET and local APIC registers through ioremap mappings.
 */
#include <norvu/debugfs.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/io.h>
#include <norvu/ktest.h>
#include <norvu/mm.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <arch/e820.h>
#include <arch/fixmap.h>
#include <arch/hpet.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/mtrr.h>
#include <arch/pat.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/set_memory.h>

/* A hole in QEMU's physical address space: above RAM, below the PCI windows' devices. */
#define HOLE		0xd0000000ULL
#define HPET_BASE	0xfed00000ULL
#define APIC_BASE	0xfee00000ULL
#define NONE		((enum page_cache_mode)-1)	/* "no out argument" */

static u64 page_phys(struct page *page)
{
	return PFN_PHYS(page_to_pfn(page));
}

static const enum page_cache_mode WB = _PAGE_CACHE_MODE_WB, WC = _PAGE_CACHE_MODE_WC,
				  UCM = _PAGE_CACHE_MODE_UC_MINUS, UC = _PAGE_CACHE_MODE_UC,
				  WT = _PAGE_CACHE_MODE_WT, WP = _PAGE_CACHE_MODE_WP;

/* One step of a reservation script: reserve (req != NONE) or free [start, end). */
struct memtype_step {
	u64 start, end;
	enum page_cache_mode req;	/* NONE: a free */
	bool want_out;			/* reserve with an out argument */
	int ret;
	enum page_cache_mode out;	/* expected out mode (when want_out) */
	const char *message;		/* expected on the console, or NULL */
};

static void run_steps(struct ktest *test, const struct memtype_step *steps, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const struct memtype_step *s = &steps[i];
		enum page_cache_mode out = NONE;
		int ret;

		ktest_capture_start();
		if (s->req == NONE)
			ret = memtype_free(s->start, s->end);
		else
			ret = memtype_reserve(s->start, s->end, s->req, s->want_out ? &out : NULL);
		ktest_capture_stop();

		if (!KEXPECT_EQ(ret, s->ret))
			pr_info("memtype step %zu failed\n", i);
		if (s->want_out && !KEXPECT_EQ((int)out, (int)s->out))
			pr_info("memtype step %zu: out mode %s\n", i, cattr_name(out));
		if (s->message && !KEXPECT_TRUE(ktest_captured_has(s->message)))
			pr_info("memtype step %zu: no \"%s\"\n", i, s->message);
	}
}

KTEST(ioremap, pat_is_enabled)
{
	/* QEMU's processors have a PAT: every case below relies on the tracker running. */
	KEXPECT_TRUE(pat_enabled());
	KEXPECT_STREQ(cattr_name(WB), "write-back");
	KEXPECT_STREQ(cattr_name(UCM), "uncached-minus");
	KEXPECT_STREQ(cattr_name((enum page_cache_mode)7), "broken");
}

KTEST(ioremap, memtype_non_ram_table)
{
	const u64 A = HOLE, B = HOLE + 0x1000, C = HOLE + 0x2000;
	const struct memtype_step steps[] = {
		/* The first reservation decides; a caller accepting any mode gets it. */
		{ A, B, WC, true, 0, WC, NULL },
		{ A, B, UCM, true, 0, WC, NULL },
		/* Without an out argument a different mode is a conflict. */
		{ A, B, UCM, false, -EBUSY, NONE, "conflicting memory types d0000000-d0001000 "
						   "uncached-minus<->write-combining" },
		{ A, B, UCM, false, -EBUSY, NONE, "x86/PAT: memtype_reserve failed [mem "
						   "0xd0000000-0xd0000fff], track uncached-minus, "
						   "req uncached-minus" },
		/* An overlapping, larger request meets the WC records: all agree. */
		{ A, C, UC, true, 0, WC, NULL },
		/* One record per free, exact ranges only. */
		{ A, C, NONE, false, 0, NONE, NULL },
		{ A, B, NONE, false, 0, NONE, NULL },
		{ A, B, NONE, false, 0, NONE, NULL },
		{ A, B, NONE, false, -EINVAL, NONE, "freeing invalid memtype [mem "
						     "0xd0000000-0xd0000fff]" },
		/* Freeing [A, C) when only [B, C) is reserved: refused, the record stays. */
		{ B, C, WT, false, 0, NONE, NULL },
		{ A, C, NONE, false, -EINVAL, NONE, "freeing invalid memtype [mem "
						     "0xd0000000-0xd0001fff]" },
		{ B, C, WC, false, -EBUSY, NONE, "write-combining<->write-through" },
		{ B, C, NONE, false, 0, NONE, NULL },
		/* The legacy ISA window is untracked: always write-back, nothing recorded. */
		{ 0xa0000, 0xb0000, UC, true, 0, WB, NULL },
		{ 0xa0000, 0xb0000, NONE, false, 0, NONE, NULL },
		/*
		 * From below 1 MiB into the RAM above it: mixed.  The mode hint comes first: the
		 * MTRRs keep the VGA window uncached, so write-back was already uncached-minus.
		 */
		{ 0, 0x200000, WB, true, -EINVAL, UCM, NULL },
		{ 0, 0x200000, NONE, false, -EINVAL, NONE, NULL },
	};

	run_steps(test, steps, ARRAY_SIZE(steps));
	KEXPECT_EQ((int)lookup_memtype(A), (int)UCM);		/* nothing left: the default */
}

KTEST(ioremap, memtype_write_back_follows_mtrr)
{
	u8 uniform;
	u8 mtrr = mtrr_type_lookup(HOLE, HOLE + 0x1000, &uniform);
	enum page_cache_mode want = mtrr == MTRR_TYPE_WRBACK ? WB : UCM;
	enum page_cache_mode out = NONE;

	KASSERT_EQ(memtype_reserve(HOLE, HOLE + 0x1000, WB, &out), 0);
	KEXPECT_EQ((int)out, (int)want);
	KEXPECT_EQ((int)lookup_memtype(HOLE), (int)want);
	KEXPECT_EQ(memtype_free(HOLE, HOLE + 0x1000), 0);
}

KTEST(ioremap, memtype_ram_pages)
{
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	u64 phys, end;

	KASSERT_TRUE(page != NULL);
	phys = page_phys(page);
	end = phys + 2 * PAGE_SIZE;
	KEXPECT_EQ(pat_pagerange_is_ram(phys, end), 1);

	const struct memtype_step steps[] = {
		{ phys, end, WC, true, 0, WC, NULL },
		/* Already write-combining: busy, and the mode it has is reported. */
		{ phys, end, UCM, true, -EBUSY, WC, "x86/PAT: reserve_ram_pages_type failed" },
		{ phys, end, UCM, true, -EBUSY, WC, ", track 0x1, req 0x2" },
		/* RAM reservations are not counted: one free makes it write-back again. */
		{ phys, end, NONE, false, 0, NONE, NULL },
		/* Write-protected RAM is refused. */
		{ phys, end, WP, true, -EINVAL, UCM, NULL },
		{ phys, end, WT, false, 0, NONE, NULL },
	};

	run_steps(test, steps, ARRAY_SIZE(steps));
	KEXPECT_EQ((int)lookup_memtype(phys), (int)WT);
	KEXPECT_TRUE(!pat_pfn_immune_to_uc_mtrr(phys >> PAGE_SHIFT));
	KEXPECT_EQ(memtype_free(phys, end), 0);
	KEXPECT_EQ((int)lookup_memtype(phys), (int)WB);
	/* The flags are gone: the page goes back to the allocator clean. */
	KEXPECT_FALSE(page->flags.f & ((1UL << PG_arch_1) | (1UL << PG_arch_2)));
	__free_pages(page, 1);
}

KTEST(ioremap, pagerange_is_ram)
{
	KEXPECT_EQ(pat_pagerange_is_ram(0x100000, 0x200000), 1);
	KEXPECT_EQ(pat_pagerange_is_ram(0, 0x100000), 0);	/* the first MiB never counts */
	KEXPECT_EQ(pat_pagerange_is_ram(0, 0x200000), -1);
	KEXPECT_EQ(pat_pagerange_is_ram(HOLE, HOLE + 0x1000), 0);
	/* RAM running out inside the range is mixed, not RAM. */
	u64 ram_end = PFN_PHYS(max_pfn_mapped);
	KEXPECT_EQ(pat_pagerange_is_ram(ram_end - PAGE_SIZE, ram_end + 0x100000), -1);
}

KTEST(ioremap, hpet_capabilities)
{
	void __iomem *hpet = ioremap(HPET_BASE, 0x400);
	u64 caps;

	KASSERT_TRUE(hpet != NULL);
	KEXPECT_TRUE(is_vmalloc_addr((const void *)hpet));
	KEXPECT_EQ((int)lookup_memtype(HPET_BASE), (int)UCM);
	caps = readq(hpet);
	KEXPECT_NE(caps & 0xff, 0ULL);			/* revision */
	KEXPECT_NE((caps >> 16) & 0xffff, 0ULL);	/* vendor */
	/* The counter period in femtoseconds: at most 100 ns, at least 0.1 ns. */
	KEXPECT_GE(caps >> 32, 100000ULL);
	KEXPECT_LE(caps >> 32, 100000000ULL);
	iounmap(hpet);
	/* The reservation went with the mapping (the timer code keeps its own while it runs). */
	if (!is_hpet_enabled())
		KEXPECT_EQ(memtype_free(HPET_BASE, HPET_BASE + PAGE_SIZE), -EINVAL);
	else
		KEXPECT_EQ((int)lookup_memtype(HPET_BASE), (int)UCM);
}

KTEST(ioremap, unaligned_request_keeps_offset)
{
	u8 __iomem *whole = (u8 __iomem *)ioremap(HPET_BASE, PAGE_SIZE);
	u8 __iomem *part = (u8 __iomem *)ioremap(HPET_BASE + 0x10, 8);

	KASSERT_TRUE(whole != NULL);
	KASSERT_TRUE(part != NULL);
	KEXPECT_EQ((unsigned long)part & ~PAGE_MASK, 0x10UL);
	/* The general configuration register, through both mappings. */
	KEXPECT_EQ(readq(part), readq(whole + 0x10));
	iounmap(part);
	iounmap(whole);
	if (!is_hpet_enabled())
		KEXPECT_EQ(memtype_free(HPET_BASE, HPET_BASE + PAGE_SIZE), -EINVAL);
}

KTEST(ioremap, local_apic_version)
{
	u64 apicbase;
	void __iomem *apic = ioremap(APIC_BASE, PAGE_SIZE);

	KASSERT_TRUE(apic != NULL);
	rdmsrq(MSR_IA32_APICBASE, apicbase);
	/* In x2APIC mode the memory-mapped registers are switched off. */
	if (!(apicbase & (1ULL << 10))) {
		u32 version = readl((u8 __iomem *)apic + 0x30);

		KEXPECT_GE(version & 0xff, 0x10U);		/* an integrated APIC */
		KEXPECT_GE((version >> 16) & 0xff, 2U);		/* LVT entries - 1 */
	}
	iounmap(apic);
}

KTEST(ioremap, ram_is_refused)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KASSERT_TRUE(page != NULL);
	ktest_capture_start();
	void __iomem *p = ioremap(page_phys(page), PAGE_SIZE);
	void __iomem *q = ioremap(page_phys(page) + 16, 8);	/* part of the page */
	ktest_capture_stop();
	KEXPECT_TRUE(p == NULL);
	KEXPECT_TRUE(q == NULL);
	/* Nothing was reserved. */
	KEXPECT_EQ((int)lookup_memtype(page_phys(page)), (int)WB);
	__free_page(page);
}

KTEST(ioremap, substitutions)
{
	void __iomem *p;

	/* A range reserved UC- maps UC- when WC is asked. */
	KASSERT_EQ(memtype_reserve(HOLE, HOLE + PAGE_SIZE, UCM, NULL), 0);
	p = ioremap_wc(HOLE, PAGE_SIZE);
	KEXPECT_TRUE(p != NULL);
	iounmap(p);
	KEXPECT_EQ(memtype_free(HOLE, HOLE + PAGE_SIZE), 0);

	/* A range reserved WC: UC- is served WC, WT is refused and leaves nothing behind. */
	KASSERT_EQ(memtype_reserve(HOLE, HOLE + PAGE_SIZE, WC, NULL), 0);
	p = ioremap(HOLE, PAGE_SIZE);
	KEXPECT_TRUE(p != NULL);
	iounmap(p);
	ktest_capture_start();
	p = ioremap_wt(HOLE, PAGE_SIZE);
	ktest_capture_stop();
	KEXPECT_TRUE(p == NULL);
	KEXPECT_TRUE(ktest_captured_has("ioremap error for 0xd0000000-0xd0001000, requested 0x4, "
					"got 0x1"));
	KEXPECT_EQ(memtype_free(HOLE, HOLE + PAGE_SIZE), 0);
	KEXPECT_EQ(memtype_free(HOLE, HOLE + PAGE_SIZE), -EINVAL);
}

KTEST(ioremap, invalid_requests)
{
	KEXPECT_TRUE(ioremap(HOLE, 0) == NULL);
	KEXPECT_TRUE(ioremap(~0ULL - 8, 64) == NULL);		/* wraps */
	/* iounmap of a direct-map address warns and changes nothing. */
	struct page *page = alloc_page(GFP_KERNEL);

	KASSERT_TRUE(page != NULL);
	iounmap((void __iomem *)page_address(page));
	KEXPECT_EQ(page_ref_count(page), 1);
	__free_page(page);
}

KTEST(ioremap, memremap_wb_of_ram_is_the_direct_map)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KASSERT_TRUE(page != NULL);
	void *p = memremap(page_phys(page), PAGE_SIZE, MEMREMAP_WB);
	KEXPECT_TRUE(p == page_address(page));
	memunmap(p);
	/* xlate_dev_mem_ptr keeps the offset. */
	char *q = (char *)xlate_dev_mem_ptr(page_phys(page) + 100);
	KEXPECT_TRUE(q == (char *)page_address(page) + 100);
	unxlate_dev_mem_ptr(page_phys(page) + 100, q);
	/* Device memory gets an ioremap mapping, write-back or write-combining. */
	void *d = memremap(HPET_BASE, PAGE_SIZE, MEMREMAP_WC);
	KEXPECT_TRUE(d != NULL && is_ioremap_addr(d));
	memunmap(d);
	d = memremap(HOLE, PAGE_SIZE, MEMREMAP_WB);
	KEXPECT_TRUE(d != NULL && is_ioremap_addr(d));
	memunmap(d);
	/* Everything was given back. */
	KEXPECT_EQ(memtype_free(HOLE, HOLE + PAGE_SIZE), -EINVAL);
	__free_page(page);
}

KTEST(ioremap, early_memremap_pairs)
{
	struct page *page = alloc_pages(GFP_KERNEL, 1);

	KASSERT_TRUE(page != NULL);
	char *direct = (char *)page_address(page);
	u64 phys = page_phys(page);

	memset(direct, 0, 2 * PAGE_SIZE);
	strscpy(direct + 0x10, "first page", 16);
	strscpy(direct + PAGE_SIZE + 0x20, "second page", 16);

	/* Two mappings at once, in different slots; the second spans both pages. */
	char *a = (char *)early_memremap(phys + 0x10, 16);
	char *b = (char *)early_memremap(phys + PAGE_SIZE - 8, PAGE_SIZE);
	KASSERT_TRUE(a != NULL && b != NULL);
	KEXPECT_GE((unsigned long)a, fix_to_virt(FIX_BTMAP_BEGIN));
	KEXPECT_LT((unsigned long)a, fix_to_virt(FIX_BTMAP_END) + PAGE_SIZE);
	KEXPECT_EQ((unsigned long)a & ~PAGE_MASK, 0x10UL);
	KEXPECT_STREQ(a, "first page");
	KEXPECT_STREQ(b + 8 + 0x20, "second page");
	/* Writes go to the same memory. */
	b[8] = 'X';
	KEXPECT_EQ(direct[PAGE_SIZE], 'X');
	early_memunmap(b, PAGE_SIZE);
	early_memunmap(a, 16);

	/* The slots are free again: a third mapping reuses the first. */
	char *c = (char *)early_memremap_ro(phys + 0x10, 16);
	KEXPECT_TRUE(c == a);
	KEXPECT_STREQ(c, "first page");
	early_memunmap(c, 16);
	__free_pages(page, 1);
}

KTEST(ioremap, memtype_list_file)
{
	static char buf[4096];
	struct dentry *file = debugfs_lookup_path("x86/pat_memtype_list");
	ssize_t n;

	KASSERT_TRUE(file != NULL);
	KEXPECT_EQ(debugfs_entry_mode(file) & 0777, (umode_t)0400);
	KASSERT_EQ(memtype_reserve(HOLE + 0x3000, HOLE + 0x5000, WC, NULL), 0);
	KASSERT_EQ(memtype_reserve(HOLE + 0x4000, HOLE + 0x5000, WC, NULL), 0);

	n = debugfs_read_file(file, buf, sizeof(buf) - 1);
	KASSERT_GT(n, (ssize_t)0);
	buf[n] = '\0';
	KEXPECT_TRUE(strncmp(buf, "PAT memtype list:\n", 18) == 0);
	/* In address order, the exclusive end shown. */
	const char *first = strstr(buf, "PAT: [mem 0x00000000d0003000-0x00000000d0005000] "
				   "write-combining\n");
	const char *second = strstr(buf, "PAT: [mem 0x00000000d0004000-0x00000000d0005000] "
				    "write-combining\n");
	KEXPECT_TRUE(first != NULL);
	KEXPECT_TRUE(second != NULL && second > first);

	KEXPECT_EQ(memtype_free(HOLE + 0x4000, HOLE + 0x5000), 0);
	KEXPECT_EQ(memtype_free(HOLE + 0x3000, HOLE + 0x5000), 0);
	/* With no record left the reader sees nothing (the header goes with the first record). */
	n = debugfs_read_file(file, buf, sizeof(buf) - 1);
	KASSERT_GE(n, (ssize_t)0);
	buf[n] = '\0';
	KEXPECT_TRUE(strstr(buf, "d0003000") == NULL);
}

/*
 * Random reservations and frees of small ranges against a reference list of records: the
 * first overlapping record (in start order, earlier reservations first) decides the mode, every
 * other overlapping record must agree, a free names a reserved range exactly.
 */
KTEST(ioremap, memtype_model_check)
{
	struct rec {
		u64 start, end;
		enum page_cache_mode type;
		unsigned int seq;	/* insertion order, for records with equal starts */
	};
	static struct rec recs[96];
	static const enum page_cache_mode modes[] = { WC, UCM, UC, WT };
	unsigned int nrecs = 0, seq = 0;
	u32 state = ktest_seed("ioremap") | 1;
	auto next = [&state]() {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		return state;
	};
	/* The first record overlapping [s, e) in tree order, or -1. */
	auto first_overlap = [&](u64 s, u64 e) {
		int best = -1;

		for (unsigned int i = 0; i < nrecs; i++) {
			if (recs[i].start >= e || recs[i].end <= s)
				continue;
			if (best < 0 || recs[i].start < recs[best].start ||
			    (recs[i].start == recs[best].start && recs[i].seq < recs[best].seq))
				best = (int)i;
		}
		return best;
	};

	for (unsigned int step = 0; step < 150; step++) {
		u64 s = HOLE + (u64)(next() % 12) * PAGE_SIZE;
		u64 e = s + (u64)(1 + next() % 4) * PAGE_SIZE;
		u32 r = next();

		if (r % 3 == 0 && nrecs) {
			/* Free: usually a reserved range, sometimes a near miss. */
			struct rec *pick = &recs[next() % nrecs];
			u64 fs = pick->start, fe = pick->end;
			int want = 0;

			if (r % 2)
				fe += PAGE_SIZE;
			unsigned int i;
			for (i = 0; i < nrecs; i++) {
				if (recs[i].start == fs && recs[i].end == fe)
					break;
			}
			if (i == nrecs)
				want = -EINVAL;
			else
				recs[i] = recs[--nrecs];
			if (!KEXPECT_EQ(memtype_free(fs, fe), want))
				break;
			continue;
		}
		if (nrecs == ARRAY_SIZE(recs))
			continue;

		enum page_cache_mode req = modes[next() % ARRAY_SIZE(modes)], out = NONE;
		bool with_out = next() % 2;
		int first = first_overlap(s, e), want = 0;
		enum page_cache_mode found = req;

		if (first >= 0) {
			if (recs[first].type != req && !with_out)
				want = -EBUSY;
			found = recs[first].type;
			for (unsigned int i = 0; i < nrecs && !want; i++) {
				if (recs[i].start < e && recs[i].end > s && recs[i].type != found)
					want = -EBUSY;
			}
		}
		int ret = memtype_reserve(s, e, req, with_out ? &out : NULL);
		if (!KEXPECT_EQ(ret, want))
			break;
		if (!ret) {
			if (with_out && !KEXPECT_EQ((int)out, (int)found))
				break;
			recs[nrecs++] = { s, e, found, seq++ };
		}
		/* Every page reads back as the first record over it says. */
		for (u64 p = HOLE; p < HOLE + 16 * PAGE_SIZE; p += PAGE_SIZE) {
			int f = first_overlap(p, p + PAGE_SIZE);

			KEXPECT_EQ((int)lookup_memtype(p), f < 0 ? (int)UCM : (int)recs[f].type);
		}
	}
	while (nrecs) {
		nrecs--;
		KEXPECT_EQ(memtype_free(recs[nrecs].start, recs[nrecs].end), 0);
	}
	KEXPECT_EQ((int)lookup_memtype(HOLE), (int)UCM);
}

KTEST(ioremap, raw_frames_and_devmem)
{
	const unsigned long hole_pfn = HOLE >> PAGE_SHIFT;
	struct page *page = alloc_page(GFP_KERNEL);
	pgprot_t prot;

	KASSERT_TRUE(page != NULL);

	/* /dev/mem: RAM in the first MiB reads as zeros, RAM above it not at all. */
	KEXPECT_EQ(devmem_is_allowed(0x10), 2);
	KEXPECT_EQ(devmem_is_allowed(page_to_pfn(page)), 0);
	KEXPECT_EQ(devmem_is_allowed(hole_pfn), 1);
	prot = pgprot_writecombine(PAGE_KERNEL);
	KEXPECT_EQ(phys_mem_access_prot_allowed(NULL, hole_pfn, 2 * PAGE_SIZE, &prot), 1);
	KEXPECT_EQ((int)pgprot2cachemode(prot), (int)WB);
	KEXPECT_EQ(phys_mem_access_prot_allowed(NULL, page_to_pfn(page), PAGE_SIZE, &prot), 0);

	/* A user mapping of device frames reserves their mode; a second one gets the same. */
	prot = pgprot_writecombine(PAGE_KERNEL);
	KASSERT_EQ(pfnmap_track(hole_pfn, 2 * PAGE_SIZE, &prot), 0);
	KEXPECT_EQ((int)lookup_memtype(HOLE + PAGE_SIZE), (int)WC);
	prot = pgprot_noncached(PAGE_KERNEL);
	KEXPECT_EQ(pfnmap_setup_cachemode(hole_pfn, 2 * PAGE_SIZE, &prot), 0);
	KEXPECT_EQ((int)pgprot2cachemode(prot), (int)WC);
	/* Frames of different modes cannot be set up as one. */
	KEXPECT_EQ(pfnmap_setup_cachemode(hole_pfn, 3 * PAGE_SIZE, &prot), -EINVAL);
	/* WT asked where WC is reserved: refused, and the reservation is not left behind. */
	ktest_capture_start();
	prot = pgprot_writethrough(PAGE_KERNEL);
	KEXPECT_EQ(pfnmap_track(hole_pfn, 2 * PAGE_SIZE, &prot), -EINVAL);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("map pfn expected mapping type write-through for "
					"[mem 0xd0000000-0xd0001fff], got write-combining"));
	pfnmap_untrack(hole_pfn, 2 * PAGE_SIZE);
	KEXPECT_EQ((int)lookup_memtype(HOLE), (int)UCM);

	/* RAM frames are not reserved: the mapping takes the page's mode. */
	ktest_capture_start();
	prot = pgprot_writecombine(PAGE_KERNEL);
	KEXPECT_EQ(pfnmap_track(page_to_pfn(page), PAGE_SIZE, &prot), 0);
	ktest_capture_stop();
	KEXPECT_EQ((int)pgprot2cachemode(prot), (int)WB);
	KEXPECT_TRUE(ktest_captured_has("map pfn RAM range req write-combining"));
	pfnmap_untrack(page_to_pfn(page), PAGE_SIZE);
	__free_page(page);
}

KTEST(ioremap, iounmap_of_other_areas)
{
	unsigned char *v = (unsigned char *)vmalloc(PAGE_SIZE);

	KASSERT_TRUE(v != NULL);
	memset(v, 0x5a, PAGE_SIZE);

	/* A vmalloc() area is not an I/O mapping: refused, and it stays as it was. */
	ktest_capture_start();
	iounmap((void __iomem *)v);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("iounmap: bad address"));
	KEXPECT_TRUE(find_vm_area(v) != NULL);
	KEXPECT_EQ(v[PAGE_SIZE - 1], 0x5a);
	vfree(v);

	/* Nothing at all at the address: the same message. */
	ktest_capture_start();
	iounmap((void __iomem *)(VMALLOC_START + (3UL << 30)));
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("iounmap: bad address"));
}

/* The caching mode of the direct mapping of @phys. */
static enum page_cache_mode direct_map_mode(u64 phys)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)__va(phys), &level);
	pgprot_t prot;

	if (!pte || !pte_present(*pte))
		return NONE;
	prot = __pgprot(pte_flags(*pte));
	if (level != PG_LEVEL_4K)
		prot = pgprot_large_2_4k(prot);
	return pgprot2cachemode(prot);
}

KTEST(ioremap, low_ram_keeps_direct_map_in_step)
{
	unsigned long pfn;

	/* A firmware-owned page of RAM in the first megabyte: mappable, and direct-mapped. */
	for (pfn = 0; pfn < 0xa0; pfn++) {
		if (e820__mapped_all(PFN_PHYS(pfn), PFN_PHYS(pfn + 1), E820_TYPE_RAM) &&
		    pfn_valid(pfn) && PageReserved(pfn_to_page(pfn)))
			break;
	}
	KASSERT_LT(pfn, 0xa0UL);
	u64 phys = PFN_PHYS(pfn);

	KASSERT_EQ((int)direct_map_mode(phys), (int)WB);
	void __iomem *p = ioremap(phys, PAGE_SIZE);
	KASSERT_TRUE(p != NULL);
	/* The tracker counts nothing below 1 MiB as RAM, but the direct map follows anyway. */
	KEXPECT_EQ((int)lookup_memtype(phys), (int)UCM);
	KEXPECT_EQ((int)direct_map_mode(phys), (int)UCM);
	iounmap(p);
	KEXPECT_EQ(memtype_free(phys, phys + PAGE_SIZE), -EINVAL);
	/* Unmapping leaves the direct map alone: put it back for the others. */
	KEXPECT_EQ(_set_memory_wb((unsigned long)__va(phys), 1), 0);
	KEXPECT_EQ((int)direct_map_mode(phys), (int)WB);
}

KTEST(ioremap, memremap_flag_precedence)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KASSERT_TRUE(page != NULL);
	u64 phys = page_phys(page);

	/* Write-back is tried first: RAM asked WB or WC is the direct map. */
	void *p = memremap(phys, PAGE_SIZE, MEMREMAP_WB | MEMREMAP_WC);
	KEXPECT_TRUE(p == page_address(page));
	memunmap(p);
	/* RAM without write-back would be an alias: refused with a warning. */
	ktest_capture_start();
	p = memremap(phys, PAGE_SIZE, MEMREMAP_WC);
	ktest_capture_stop();
	KEXPECT_TRUE(p == NULL);
	KEXPECT_EQ((int)lookup_memtype(phys), (int)WB);
	/* No flags: nothing. */
	KEXPECT_TRUE(memremap(phys, PAGE_SIZE, 0) == NULL);
	__free_page(page);

	/* Device memory: write-through before write-combining. */
	p = memremap(HOLE, PAGE_SIZE, MEMREMAP_WT | MEMREMAP_WC);
	KEXPECT_TRUE(p != NULL && is_ioremap_addr(p));
	KEXPECT_EQ((int)lookup_memtype(HOLE), (int)WT);
	memunmap(p);
	p = memremap(HOLE, PAGE_SIZE, MEMREMAP_WC);
	KEXPECT_TRUE(p != NULL && is_ioremap_addr(p));
	KEXPECT_EQ((int)lookup_memtype(HOLE), (int)WC);
	memunmap(p);
	KEXPECT_EQ(memtype_free(HOLE, HOLE + PAGE_SIZE), -EINVAL);
}

KTEST(ioremap, free_at_the_top_of_physical_memory)
{
	/* The last page the processor can address: its reservation ends at 2^phys_bits. */
	const u64 top = 1ULL << boot_cpu_data.x86_phys_bits, last = top - PAGE_SIZE;
	enum page_cache_mode out = NONE;

	KASSERT_EQ(memtype_reserve(last, top, WC, &out), 0);
	KEXPECT_EQ((int)out, (int)WC);
	KEXPECT_EQ((int)lookup_memtype(last), (int)WC);
	/* The free finds the record, and nothing is left to conflict with a later mapper. */
	KEXPECT_EQ(memtype_free(last, top), 0);
	KEXPECT_EQ((int)lookup_memtype(last), (int)UCM);
	KEXPECT_EQ(memtype_free(last, top), -EINVAL);
	KEXPECT_EQ(memtype_reserve(last, top, UCM, NULL), 0);
	KEXPECT_EQ(memtype_free(last, top), 0);
}

KTEST(ioremap, early_slots_run_out_and_misuse_is_refused)
{
	struct page *page = alloc_page(GFP_KERNEL);
	void *maps[FIX_BTMAPS_SLOTS];

	KASSERT_TRUE(page != NULL);
	const u64 phys = page_phys(page);

	/* The slots sit at fixed addresses below the other fixed pages. */
	KEXPECT_EQ(fix_to_virt(FIX_BTMAP_BEGIN), 0xffffffffff200000UL);
	KEXPECT_EQ(fix_to_virt(FIX_BTMAP_END), 0xffffffffff3ff000UL);

	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		maps[i] = early_memremap(phys, 8);
		KEXPECT_TRUE(maps[i] != NULL);
	}
	/* Every slot is taken: the next request is refused. */
	ktest_capture_start();
	void *extra = early_memremap(phys, 8);
	ktest_capture_stop();
	KEXPECT_TRUE(extra == NULL);
	KEXPECT_TRUE(ktest_captured_has("not found slot"));

	/* Undone with another size than it was made with: refused, the mapping stays. */
	ktest_capture_start();
	early_memunmap(maps[0], 16);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("size not consistent 00000008"));
	/* An address no slot holds. */
	ktest_capture_start();
	early_memunmap((char *)maps[0] + 1, 8);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("not found slot"));
	for (int i = FIX_BTMAPS_SLOTS - 1; i >= 0; i--)
		early_memunmap(maps[i], 8);

	/* Larger than a slot: refused, and the slot is still free for the next caller. */
	KEXPECT_TRUE(early_memremap(phys, (NR_FIX_BTMAPS + 1) * PAGE_SIZE) == NULL);
	KEXPECT_TRUE(early_memremap(phys, 0) == NULL);
	void *again = early_memremap(phys, 8);
	KEXPECT_TRUE(again == maps[0]);
	early_memunmap(again, 8);
	__free_page(page);
}
