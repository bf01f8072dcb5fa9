/*
 * Page attribute changes on the running machine: the direct map, vmalloc pages with their
 * direct-map aliases, and a private test mapping (a 1 GiB leaf at frames no RAM uses, in a
 * top-level slot nothing else uses) on which large pages are split and put back together.
 * Writes to read-only pages are probed through the exception table, never by an oops.
 */
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/ktest.h>
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/printk.h>
#include <norvu/proc_fs.h>
#include <norvu/seq_file.h>
#include <norvu/set_memory.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <norvu/vmalloc.h>
#include <arch/cpufeature.h>
#include <arch/extable.h>
#include <arch/init.h>
#include <arch/pat.h>
#include <arch/pgtable.h>
#include <arch/pgtable_types.h>
#include <arch/sections.h>
#include <arch/tlbflush.h>

/* ---- Probes ---- */

/* One 8-byte store that may fault: 0, or -EFAULT through the exception table. */
static long store_nofault(void *dst, u64 val)
{
	unsigned long err;

	pagefault_disable();
	__asm__ __volatile__("xor %%edx, %%edx\n"
			     "1: movq %[v], (%[dst])\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_DATA(1b, 2b, EX_TYPE_EFAULT_REG | (EX_REG_DX << 8))
			     : "=&d"(err)
			     : [dst] "r"(dst), [v] "r"(val)
			     : "memory");
	pagefault_enable();
	return err ? -EFAULT : 0;
}

/* The entry mapping @addr and its level; 0 when none. */
static u64 entry_at(unsigned long addr, unsigned int *level)
{
	pte_t *pte = lookup_address(addr, level);

	return pte ? native_pte_val(*pte) : 0;
}

static unsigned int level_of(unsigned long addr)
{
	unsigned int level;

	entry_at(addr, &level);
	return level;
}

/* The frame behind @addr: the leaf's frame plus the offset within the leaf. */
static unsigned long pfn_at(unsigned long addr)
{
	return (unsigned long)(slow_virt_to_phys((void *)addr) >> PAGE_SHIFT);
}

static const u64 FLAG_BITS = _PAGE_PRESENT | _PAGE_RW | _PAGE_NX | _PAGE_GLOBAL |
			     _PAGE_CACHE_MASK | _PAGE_KERNEL_4K;

/* The protection bits that matter here of the entry mapping @addr, in the 4 KiB layout. */
static u64 flags_at(unsigned long addr)
{
	unsigned int level;
	u64 e = entry_at(addr, &level);

	/* A large leaf keeps its PAT bit at bit 12; one made non-present has no PSE and no PAT. */
	if (level != PG_LEVEL_4K && (e & _PAGE_PSE))
		e = protval_large_2_4k(e & ~(u64)_PAGE_PSE);
	return e & FLAG_BITS;
}

/* ---- A private test mapping ---- */

struct test_map {
	unsigned long va;	/* 1 GiB aligned */
	unsigned long pfn;	/* first frame; no RAM there */
	unsigned int slot;	/* top-level index */
	pud_t *pud;
	bool gb;		/* a 1 GiB leaf; else 512 2 MiB leaves */
};

/* Frames that are certainly no RAM: half the physical address space. */
static unsigned long far_pfn(void)
{
	return (unsigned long)(((physical_mask + 1) / 2) >> PAGE_SHIFT) & ~((1UL << 18) - 1);
}

/* A free top-level slot between the direct map and vmalloc. */
static int free_slot(void)
{
	for (unsigned int i = PGD_INDEX_PAGE_OFFSET + 8; i < PGD_INDEX_VMALLOC; i++)
		if (pgd_none(init_top_pgt[i]))
			return (int)i;
	return -1;
}

static bool test_map_create(struct test_map *m, u64 prot)
{
	int slot = free_slot();

	if (slot < 0)
		return false;
	m->slot = (unsigned int)slot;
	m->va = 0xffff000000000000UL | ((unsigned long)slot << PGDIR_SHIFT);
	m->va += PUD_SIZE;	/* the second gigabyte of the slot */
	m->pfn = far_pfn();
	m->gb = boot_cpu_has(X86_FEATURE_PDPE1GB);
	m->pud = (pud_t *)get_zeroed_page(GFP_KERNEL);
	if (!m->pud)
		return false;

	pud_t *pud = m->pud + pud_index(m->va);

	if (m->gb) {
		*pud = pfn_pud(m->pfn, __pgprot(prot | _PAGE_PSE));
	} else {
		pmd_t *pmd = (pmd_t *)get_zeroed_page(GFP_KERNEL);

		if (!pmd)
			return false;
		for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
			pmd[i] = pfn_pmd(m->pfn + i * PTRS_PER_PTE, __pgprot(prot | _PAGE_PSE));
		*pud = native_make_pud(__pa(pmd) | _KERNPG_TABLE);
	}
	WRITE_ONCE(init_top_pgt[slot].pgd, __pa(m->pud) | _KERNPG_TABLE);
	return true;
}

/* What a collapse of the test mapping ends at: 1 GiB only where the direct map may use it. */
static unsigned int collapsed_level(const struct test_map *m)
{
	return m->gb && direct_gbpages ? PG_LEVEL_1G : PG_LEVEL_2M;
}

static void free_table_tree(u64 *table, int level)
{
	for (int i = 0; level > PG_LEVEL_4K && i < 512; i++) {
		if ((table[i] & _PAGE_PRESENT) && !(table[i] & _PAGE_PSE))
			free_table_tree((u64 *)__va(table[i] & PTE_PFN_MASK), level - 1);
	}
	free_page((unsigned long)table);
}

static void test_map_destroy(struct test_map *m)
{
	WRITE_ONCE(init_top_pgt[m->slot].pgd, 0);
	flush_tlb_all();
	free_table_tree((u64 *)m->pud, PG_LEVEL_1G);
}

/* Every @stride-th 4 KiB page i of [va, va + npages pages) maps frame pfn + i. */
static bool check_frames(struct ktest *test, unsigned long va, unsigned long pfn,
			 unsigned long npages, unsigned long stride)
{
	for (unsigned long i = 0; i < npages; i += stride) {
		if (!KEXPECT_EQ(pfn_at(va + i * PAGE_SIZE), pfn + i))
			return false;
	}
	return true;
}

/* ---- Lookups ---- */

KTEST(set_memory, lookup_levels)
{
	unsigned int level;
	struct test_map m;
	bool nx, rw;

	/* The kernel text is mapped and executable. */
	u64 e = entry_at((unsigned long)_text, &level);

	KEXPECT_TRUE(e & _PAGE_PRESENT);
	KEXPECT_FALSE(e & _PAGE_NX);
	KEXPECT_GE(level, (unsigned int)PG_LEVEL_4K);
	KEXPECT_LE(level, (unsigned int)PG_LEVEL_1G);

	/* A direct-map address translates to itself through the walk. */
	unsigned long page = __get_free_page(GFP_KERNEL);

	KASSERT_NE(page, 0UL);
	KEXPECT_EQ((u64)slow_virt_to_phys((void *)(page + 123)), (u64)__pa(page) + 123);
	free_page(page);

	KASSERT_TRUE(test_map_create(&m, _PAGE_PRESENT | _PAGE_RW | _PAGE_NX));

	/* Nothing in the slot below the test gigabyte: the empty 1 GiB-level entry. */
	KEXPECT_TRUE(lookup_address(m.va - PUD_SIZE, &level) == NULL);
	KEXPECT_EQ(level, (unsigned int)PG_LEVEL_1G);
	/* An empty top-level slot. */
	int empty = -1;

	for (unsigned int i = m.slot + 1; i < PGD_INDEX_VMALLOC && empty < 0; i++)
		if (pgd_none(init_top_pgt[i]))
			empty = (int)i;
	if (empty >= 0) {
		KEXPECT_TRUE(lookup_address(0xffff000000000000UL |
					    ((unsigned long)empty << PGDIR_SHIFT), &level) == NULL);
		KEXPECT_EQ(level, (unsigned int)PG_LEVEL_256T);
	}

	unsigned long off = 3 * PMD_SIZE + 5 * PAGE_SIZE + 7;

	KEXPECT_TRUE(lookup_address(m.va + off, &level) != NULL);
	KEXPECT_EQ(level, m.gb ? (unsigned int)PG_LEVEL_1G : (unsigned int)PG_LEVEL_2M);
	KEXPECT_EQ((u64)slow_virt_to_phys((void *)(m.va + off)), PFN_PHYS(m.pfn) + off);
	if (m.gb)
		KEXPECT_TRUE(lookup_pmd_address(m.va) == NULL);
	else
		KEXPECT_TRUE(lookup_pmd_address(m.va) != NULL);

	/* The upper-level summary: NX anywhere above wins, RW must be everywhere. */
	pgd_t *pgd = pgd_offset_k(m.va);

	KEXPECT_TRUE(lookup_address_in_pgd_attr(pgd, m.va, &level, &nx, &rw) != NULL);
	KEXPECT_FALSE(nx);
	KEXPECT_TRUE(rw);
	WRITE_ONCE(init_top_pgt[m.slot].pgd, init_top_pgt[m.slot].pgd | _PAGE_NX);
	WRITE_ONCE(init_top_pgt[m.slot].pgd, init_top_pgt[m.slot].pgd & ~(u64)_PAGE_RW);
	KEXPECT_TRUE(lookup_address_in_pgd_attr(pgd, m.va, &level, &nx, &rw) != NULL);
	KEXPECT_EQ(nx, (__supported_pte_mask & _PAGE_NX) != 0);
	KEXPECT_FALSE(rw);
	WRITE_ONCE(init_top_pgt[m.slot].pgd, __pa(m.pud) | _KERNPG_TABLE);

	test_map_destroy(&m);
}

/* ---- Splitting and collapsing on the test mapping ---- */

KTEST(set_memory, split_1g_2m_4k)
{
	const u64 base = _PAGE_PRESENT | _PAGE_NX;	/* read-only, not executable */
	unsigned long split2m_before = direct_pages_count[PG_LEVEL_2M];
	unsigned long split4k_before = direct_pages_count[PG_LEVEL_4K];
	struct test_map m;

	KASSERT_TRUE(test_map_create(&m, base));

	/* Page 2 MiB * 7 + 4 KiB * 9 becomes writable: one 4 KiB page of the gigabyte. */
	const unsigned long idx = 7 * 512 + 9;
	const unsigned long va = m.va + idx * PAGE_SIZE;

	KASSERT_EQ(set_memory_rw(va, 1), 0);
	KEXPECT_EQ(level_of(va), (unsigned int)PG_LEVEL_4K);
	KEXPECT_EQ(flags_at(va), (u64)(base | _PAGE_RW));

	/* Every other page keeps its protection and frame; the other 2 MiB pieces stay large. */
	for (unsigned long i = 0; i < 512 * 512; i += (i / 512 == 7) ? 1 : 509) {
		unsigned long a = m.va + i * PAGE_SIZE;

		if (i == idx)
			continue;
		if (!KEXPECT_EQ(flags_at(a), base))
			break;
		if (!KEXPECT_EQ(pfn_at(a), m.pfn + i))
			break;
	}
	KEXPECT_EQ(level_of(m.va), (unsigned int)PG_LEVEL_2M);
	KEXPECT_EQ(level_of(m.va + 7 * PMD_SIZE - PAGE_SIZE), (unsigned int)PG_LEVEL_2M);
	KEXPECT_EQ(level_of(m.va + 8 * PMD_SIZE), (unsigned int)PG_LEVEL_2M);
	check_frames(test, m.va + 7 * PMD_SIZE, m.pfn + 7 * 512, 512, 1);

	/* The test mapping is no direct map: the counts do not move. */
	KEXPECT_EQ(direct_pages_count[PG_LEVEL_2M], split2m_before);
	KEXPECT_EQ(direct_pages_count[PG_LEVEL_4K], split4k_before);

	/* A whole, aligned 2 MiB piece changes without a split. */
	KASSERT_EQ(set_memory_rw(m.va + 20 * PMD_SIZE, 512), 0);
	KEXPECT_EQ(level_of(m.va + 20 * PMD_SIZE), (unsigned int)PG_LEVEL_2M);
	KEXPECT_EQ(flags_at(m.va + 20 * PMD_SIZE + 77 * PAGE_SIZE), (u64)(base | _PAGE_RW));
	KEXPECT_EQ(flags_at(m.va + 21 * PMD_SIZE), base);

	/* Setting what a large page already has keeps it, even for part of it. */
	KASSERT_EQ(set_memory_nx(m.va + 30 * PMD_SIZE + PAGE_SIZE, 3), 0);
	KEXPECT_EQ(level_of(m.va + 30 * PMD_SIZE), (unsigned int)PG_LEVEL_2M);

	/* Back: the split stays, the protections are as before. */
	KASSERT_EQ(set_memory_ro(va, 1), 0);
	KEXPECT_EQ(flags_at(va), base);
	KEXPECT_EQ(level_of(va), (unsigned int)PG_LEVEL_4K);

	/* A range across a 2 MiB boundary: the partial pieces split, the rest follows. */
	KASSERT_EQ(set_memory_rw(m.va + 40 * PMD_SIZE - 2 * PAGE_SIZE, 4), 0);
	for (int i = -3; i < 5; i++) {
		unsigned long a = m.va + 40 * PMD_SIZE + i * (long)PAGE_SIZE;
		bool in = i >= -2 && i < 2;

		KEXPECT_EQ(flags_at(a), in ? (u64)(base | _PAGE_RW) : base);
		KEXPECT_EQ(pfn_at(a), m.pfn + 40 * 512 + i);
	}

	test_map_destroy(&m);
}

KTEST(set_memory, collapse_restores_large_pages)
{
	const u64 base = _PAGE_PRESENT;		/* read-only, executable */
	struct test_map m;

	if (!(__supported_pte_mask & _PAGE_NX))
		return;
	KASSERT_TRUE(test_map_create(&m, base));

	const unsigned long va = m.va + 5 * PMD_SIZE + 17 * PAGE_SIZE;

	KASSERT_EQ(set_memory_nx(va, 1), 0);
	KEXPECT_EQ(level_of(va), (unsigned int)PG_LEVEL_4K);
	KEXPECT_EQ(flags_at(va), (u64)(base | _PAGE_NX));

	/* Read-only and executable again, with the restore flag: back to one large leaf. */
	KASSERT_EQ(set_memory_rox(va, 1), 0);
	KEXPECT_EQ(level_of(va), collapsed_level(&m));
	KEXPECT_EQ(flags_at(va), base);
	KEXPECT_EQ(pfn_at(va), m.pfn + 5 * 512 + 17);
	KEXPECT_EQ(pfn_at(m.va + PUD_SIZE - PAGE_SIZE), m.pfn + 512 * 512 - 1);

	/* An address array splits each large page it changes, and may restore them after. */
	unsigned long arr[2] = { m.va + 3 * PMD_SIZE + PAGE_SIZE, m.va + 6 * PMD_SIZE };

	KASSERT_EQ(change_page_attr_set_clr(arr, 2, __pgprot(_PAGE_NX), __pgprot(0), 0,
					    CPA_ADDR_ARRAY, NULL), 0);
	KEXPECT_EQ(level_of(arr[0]), (unsigned int)PG_LEVEL_4K);
	KEXPECT_EQ(level_of(arr[1]), (unsigned int)PG_LEVEL_4K);
	KEXPECT_EQ(flags_at(arr[1]), (u64)(base | _PAGE_NX));
	KEXPECT_EQ(flags_at(arr[1] + PAGE_SIZE), base);
	KASSERT_EQ(change_page_attr_set_clr(arr, 2, __pgprot(0), __pgprot(_PAGE_NX), 0,
					    CPA_ADDR_ARRAY | CPA_RESTORE_LARGE, NULL), 0);
	KEXPECT_EQ(level_of(arr[0]), collapsed_level(&m));
	KEXPECT_EQ(level_of(arr[1]), collapsed_level(&m));
	KEXPECT_EQ(pfn_at(arr[0]), m.pfn + 3 * 512 + 1);

	/* Pages marked to stay small are never collapsed. */
	KASSERT_EQ(set_memory_4k(m.va + 9 * PMD_SIZE, 512), 0);
	KEXPECT_EQ(level_of(m.va + 9 * PMD_SIZE), (unsigned int)PG_LEVEL_4K);
	KEXPECT_TRUE(flags_at(m.va + 9 * PMD_SIZE + 100 * PAGE_SIZE) & _PAGE_KERNEL_4K);
	KASSERT_EQ(set_memory_rox(m.va + 9 * PMD_SIZE, 512), 0);
	KEXPECT_EQ(level_of(m.va + 9 * PMD_SIZE), (unsigned int)PG_LEVEL_4K);
	check_frames(test, m.va + 9 * PMD_SIZE, m.pfn + 9 * 512, 512, 1);

	test_map_destroy(&m);
}

/*
 * A large page whose caching mode needs the PAT bit: the bit sits at bit 12 in 1 GiB and 2 MiB
 * leaves and at bit 7 in 4 KiB entries, moves across on every split and collapse, and never
 * leaks into a frame number.
 */
KTEST(set_memory, pat_bit_across_split_and_collapse)
{
	const u64 base = _PAGE_PRESENT | _PAGE_RW | _PAGE_NX;
	int pcm = -1;
	struct test_map m;

	for (int i = 0; i < _PAGE_CACHE_MODE_NUM; i++) {
		if (cachemode2protval((enum page_cache_mode)i) & _PAGE_PAT) {
			pcm = i;
			break;
		}
	}
	if (pcm < 0 || !(__supported_pte_mask & _PAGE_NX))
		return;		/* no mode uses the PAT bit */

	const u64 cm = cachemode2protval((enum page_cache_mode)pcm);
	const u64 want = base | cm;

	KASSERT_TRUE(test_map_create(&m, base | protval_4k_2_large(cm)));

	/* One 4 KiB page becomes executable: the gigabyte splits, then one 2 MiB piece. */
	const unsigned long piece = m.va + 4 * PMD_SIZE;
	unsigned long addr = piece + 5 * PAGE_SIZE;
	unsigned int level;

	KASSERT_EQ(set_memory_x(addr, 1), 0);
	KEXPECT_EQ(level_of(addr), (unsigned int)PG_LEVEL_4K);

	u64 e = entry_at(piece, &level);

	KEXPECT_EQ(level, (unsigned int)PG_LEVEL_4K);
	KEXPECT_EQ(e & (_PAGE_PAT | _PAGE_PAT_LARGE), (u64)_PAGE_PAT);
	e = entry_at(m.va + 3 * PMD_SIZE, &level);
	KEXPECT_EQ(level, (unsigned int)PG_LEVEL_2M);
	KEXPECT_EQ(e & _PAGE_PAT_LARGE, (u64)_PAGE_PAT_LARGE);
	KEXPECT_EQ(flags_at(m.va + 3 * PMD_SIZE + 9 * PAGE_SIZE), want);
	for (unsigned long i = 0; i < 512; i++) {
		unsigned long a = piece + i * PAGE_SIZE;

		if (!KEXPECT_EQ(flags_at(a), i == 5 ? (u64)(want & ~(u64)_PAGE_NX) : want) ||
		    !KEXPECT_EQ(pfn_at(a), m.pfn + 4 * 512 + i))
			break;
	}
	check_frames(test, m.va, m.pfn, 512 * 512, 511);

	/* Not executable again, with the restore flag: large leaves with bit 12 once more. */
	KASSERT_EQ(change_page_attr_set_clr(&addr, 1, __pgprot(_PAGE_NX), __pgprot(0), 0,
					    CPA_RESTORE_LARGE, NULL), 0);
	e = entry_at(addr, &level);
	KEXPECT_EQ(level, collapsed_level(&m));
	KEXPECT_EQ(e & _PAGE_PAT_LARGE, (u64)_PAGE_PAT_LARGE);
	KEXPECT_EQ(flags_at(addr), want);
	KEXPECT_EQ(pfn_at(addr), m.pfn + 4 * 512 + 5);
	check_frames(test, piece, m.pfn + 4 * 512, 512, 1);

	test_map_destroy(&m);
}

/*
 * Random requests over eight 2 MiB pieces of the test mapping against a per-page model of the
 * protection bits: after every request every page must show the modelled bits and its own
 * frame, whatever was split or collapsed on the way.
 */
KTEST(set_memory, random_against_model)
{
	enum { PIECES = 8, NPAGES = PIECES * 512, ROUNDS = 150 };
	static u64 model[NPAGES];
	const u64 base = _PAGE_PRESENT | _PAGE_RW | _PAGE_NX | _PAGE_GLOBAL;
	static const struct {
		u64 set, clr;
		bool restore;
	} ops[] = {
		{ 0, _PAGE_RW, false },			/* ro */
		{ _PAGE_RW, 0, false },			/* rw */
		{ _PAGE_NX, 0, false },			/* nx */
		{ 0, _PAGE_NX, false },			/* x */
		{ 0, _PAGE_PRESENT, false },		/* np */
		{ _PAGE_PRESENT, 0, false },		/* p */
		{ _PAGE_GLOBAL, 0, false },		/* global */
		{ 0, _PAGE_GLOBAL, false },		/* nonglobal */
		{ 0, _PAGE_RW | _PAGE_NX, true },	/* rox */
		{ _PAGE_RW | _PAGE_NX | _PAGE_PRESENT | _PAGE_GLOBAL, 0, true },	/* base */
	};
	u32 state = ktest_seed("set_memory") | 1;
	struct test_map m;

	KASSERT_TRUE(test_map_create(&m, base));
	/* No upper level allows execution: W^X is not in question here. */
	WRITE_ONCE(init_top_pgt[m.slot].pgd, init_top_pgt[m.slot].pgd | _PAGE_NX);
	for (int i = 0; i < NPAGES; i++)
		model[i] = base & __supported_pte_mask;

	const unsigned long va0 = m.va + 100 * PMD_SIZE;
	const unsigned long pfn0 = m.pfn + 100 * 512;

	for (int round = 0; round < ROUNDS; round++) {
		auto next = [&state]() {
			state ^= state << 13;
			state ^= state >> 17;
			state ^= state << 5;
			return state;
		};
		unsigned int op = next() % ARRAY_SIZE(ops);
		unsigned long first, count;

		/* Whole pieces now and then, else short runs that may cross a boundary. */
		if (next() % 4 == 0) {
			first = (next() % PIECES) * 512;
			count = 512 * (1 + next() % 2);
		} else {
			first = next() % NPAGES;
			count = 1 + next() % 600;
		}
		if (first + count > NPAGES)
			count = NPAGES - first;

		unsigned long addr = va0 + first * PAGE_SIZE;
		u64 set = ops[op].set & __supported_pte_mask, clr = ops[op].clr;
		int ret = change_page_attr_set_clr(&addr, count, __pgprot(ops[op].set),
						   __pgprot(clr), 0,
						   ops[op].restore ? CPA_RESTORE_LARGE : 0, NULL);

		KASSERT_EQ(ret, 0);
		for (unsigned long i = first; i < first + count; i++) {
			model[i] = (model[i] & ~clr) | set;
			if (!(model[i] & _PAGE_PRESENT))
				model[i] &= ~(u64)_PAGE_GLOBAL;
		}
		for (unsigned long i = 0; i < NPAGES; i++) {
			unsigned long a = va0 + i * PAGE_SIZE;

			if (!KEXPECT_EQ(flags_at(a), model[i]) ||
			    !KEXPECT_EQ(pfn_at(a), pfn0 + i)) {
				unsigned int lvl;
				u64 ev = entry_at(a, &lvl);

				pr_info("set_memory: round %d op %u %lu+%lu: %lu %llx level %u\n",
					round, op, first, count, i, (unsigned long long)ev, lvl);
				test_map_destroy(&m);
				return;
			}
		}
	}

	/* Everything back to the start: the pieces collapse again (to 1 GiB where possible). */
	unsigned long addr = va0;

	KASSERT_EQ(change_page_attr_set_clr(&addr, NPAGES, __pgprot(base), __pgprot(0), 0,
					    CPA_RESTORE_LARGE, NULL), 0);
	KEXPECT_EQ(level_of(va0), collapsed_level(&m));
	KEXPECT_EQ(level_of(va0 + NPAGES * PAGE_SIZE - 1),
		   collapsed_level(&m));
	KEXPECT_EQ(pfn_at(va0 + 12345 * PAGE_SIZE), pfn0 + 12345);

	test_map_destroy(&m);
}

/* ---- The direct map ---- */

KTEST(set_memory, direct_map_ro_rw_faults)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 9);

	KASSERT_TRUE(pages != NULL);

	unsigned long base = (unsigned long)page_address(pages);
	unsigned long va = base + 5 * PAGE_SIZE;
	unsigned int level0 = level_of(va);
	u64 flags0 = flags_at(va);
	unsigned long c1g = direct_pages_count[PG_LEVEL_1G];
	unsigned long c2m = direct_pages_count[PG_LEVEL_2M];
	unsigned long c4k = direct_pages_count[PG_LEVEL_4K];

	KEXPECT_TRUE(flags0 & _PAGE_RW);
	KEXPECT_GT(c1g + c2m + c4k, 0UL);	/* the direct map was counted when it was built */
	KEXPECT_EQ(store_nofault((void *)va, 0x1234), 0L);

	KASSERT_EQ(set_memory_ro(va, 1), 0);
	KEXPECT_EQ(level_of(va), (unsigned int)PG_LEVEL_4K);
	KEXPECT_EQ(flags_at(va), flags0 & ~(u64)_PAGE_RW);
	/* A write faults and is caught; the page still reads. */
	KEXPECT_EQ(store_nofault((void *)va, 0x5678), (long)-EFAULT);
	KEXPECT_EQ(*(volatile u64 *)va, (u64)0x1234);
	/* The neighbours keep everything. */
	for (unsigned long i = 0; i < 512; i++) {
		unsigned long a = base + i * PAGE_SIZE;

		if (a == va)
			continue;
		if (!KEXPECT_EQ(flags_at(a), flags0) || !KEXPECT_EQ(pfn_at(a), PFN_DOWN(__pa(a))))
			break;
	}
	KEXPECT_EQ(store_nofault((void *)(va + PAGE_SIZE), 1), 0L);

	/* A 2 MiB direct-map page split once: one fewer 2M, 512 more 4k. */
	if (level0 == PG_LEVEL_2M) {
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_2M], c2m - 1);
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_4K], c4k + 512);
	}
	/* A 1 GiB one twice: into 2 MiB pages, then one of those into 4 KiB pages. */
	if (level0 == PG_LEVEL_1G) {
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_1G], c1g - 1);
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_2M], c2m + 511);
		KEXPECT_EQ(direct_pages_count[PG_LEVEL_4K], c4k + 512);
		/* A neighbouring 2 MiB piece of the same gigabyte: still large, same frames. */
		long step = ((base + PMD_SIZE) & PUD_MASK) == (base & PUD_MASK) ? 1 : -1;
		unsigned long nb = base + step * (long)PMD_SIZE;

		KEXPECT_EQ(level_of(nb), (unsigned int)PG_LEVEL_2M);
		KEXPECT_EQ(pfn_at(nb + 3 * PAGE_SIZE), PFN_DOWN(__pa(nb)) + 3);
		KEXPECT_EQ(flags_at(nb), flags0);
	}

	KASSERT_EQ(set_memory_rw(va, 1), 0);
	KEXPECT_EQ(flags_at(va), flags0);
	KEXPECT_EQ(store_nofault((void *)va, 0x9abc), 0L);
	KEXPECT_EQ(*(volatile u64 *)va, (u64)0x9abc);

	/* Not executable, then executable while read-only, then not again. */
	KASSERT_EQ(set_memory_ro(va, 1), 0);
	KASSERT_EQ(set_memory_x(va, 1), 0);
	KEXPECT_EQ(flags_at(va) & _PAGE_NX, (u64)0);
	KASSERT_EQ(set_memory_nx(va, 1), 0);
	KEXPECT_EQ(flags_at(va) & _PAGE_NX, __supported_pte_mask & _PAGE_NX);
	KASSERT_EQ(set_memory_rw(va, 1), 0);
	KEXPECT_EQ(flags_at(va), flags0);

	__free_pages(pages, 9);
}

/*
 * A 1 GiB page of the direct map (there are some with enough memory): a forced split of one
 * 4 KiB page of it changes no attribute, leaves 511 2 MiB pieces and 511 4 KiB pages with the
 * frames and bits they had, and moves the DirectMap counts by one split at each level.
 */
KTEST(set_memory, direct_map_1g_split)
{
	unsigned long va = 0;

	for (unsigned long pfn = 0; pfn < max_pfn_mapped; pfn += PUD_SIZE >> PAGE_SHIFT) {
		unsigned long a = (unsigned long)__va(PFN_PHYS(pfn));
		unsigned int level;

		if ((entry_at(a, &level) & _PAGE_PRESENT) && level == PG_LEVEL_1G) {
			va = a;
			break;
		}
	}
	if (!va)
		return;		/* no gigabyte of the direct map is one page */

	unsigned long c1g = direct_pages_count[PG_LEVEL_1G];
	unsigned long c2m = direct_pages_count[PG_LEVEL_2M];
	unsigned long c4k = direct_pages_count[PG_LEVEL_4K];
	unsigned long target = va + 300 * PMD_SIZE + 77 * PAGE_SIZE, addr = target;
	u64 flags0 = flags_at(va);

	KASSERT_EQ(change_page_attr_set_clr(&addr, 1, __pgprot(0), __pgprot(0), 1, 0, NULL), 0);
	KEXPECT_EQ(level_of(target), (unsigned int)PG_LEVEL_4K);
	KEXPECT_EQ(level_of(va), (unsigned int)PG_LEVEL_2M);
	KEXPECT_EQ(direct_pages_count[PG_LEVEL_1G], c1g - 1);
	KEXPECT_EQ(direct_pages_count[PG_LEVEL_2M], c2m + 511);
	KEXPECT_EQ(direct_pages_count[PG_LEVEL_4K], c4k + 512);

	for (unsigned long off = 0; off < PUD_SIZE; off += 7 * PMD_SIZE + 13 * PAGE_SIZE) {
		if (!KEXPECT_EQ(flags_at(va + off), flags0) ||
		    !KEXPECT_EQ(pfn_at(va + off), PFN_DOWN(__pa(va + off))))
			break;
	}
	check_frames(test, target & PMD_MASK, PFN_DOWN(__pa(target & PMD_MASK)), 512, 1);
	KEXPECT_EQ(flags_at(target), flags0);
}

KTEST(set_memory, present_switches)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KASSERT_TRUE(page != NULL);
	unsigned long va = (unsigned long)page_address(page);
	u64 flags0 = flags_at(va);

	KEXPECT_TRUE(kernel_page_present(page));

	/* The direct-map switches change the entry and leave the flush to the caller. */
	KASSERT_EQ(set_direct_map_invalid_noflush(page), 0);
	flush_tlb_kernel_range(va, va + PAGE_SIZE);
	KEXPECT_FALSE(kernel_page_present(page));
	KEXPECT_EQ(pfn_at(va), page_to_pfn(page));
	u64 tmp;

	KEXPECT_EQ(copy_from_kernel_nofault(&tmp, (void *)va, sizeof(tmp)), (long)-EFAULT);
	KASSERT_EQ(set_direct_map_default_noflush(page), 0);
	flush_tlb_kernel_range(va, va + PAGE_SIZE);
	KEXPECT_TRUE(kernel_page_present(page));
	KEXPECT_EQ(copy_from_kernel_nofault(&tmp, (void *)va, sizeof(tmp)), 0L);

	/* Poison: the decoy address takes the page out of the direct map, and back. */
	KASSERT_EQ(set_mce_nospec(page_to_pfn(page)), 0);
	KEXPECT_FALSE(kernel_page_present(page));
	KEXPECT_EQ(copy_from_kernel_nofault(&tmp, (void *)va, sizeof(tmp)), (long)-EFAULT);
	KASSERT_EQ(clear_mce_nospec(page_to_pfn(page)), 0);
	KEXPECT_TRUE(kernel_page_present(page));
	KEXPECT_EQ(copy_from_kernel_nofault(&tmp, (void *)va, sizeof(tmp)), 0L);

	/* set_memory_np / _p round trip; Global comes back only through set_memory_global. */
	KASSERT_EQ(set_memory_np(va, 1), 0);
	KEXPECT_EQ(flags_at(va) & (_PAGE_PRESENT | _PAGE_GLOBAL), (u64)0);
	KASSERT_EQ(set_memory_p(va, 1), 0);
	KASSERT_EQ(set_memory_global(va, 1), 0);
	KEXPECT_EQ(flags_at(va) & (_PAGE_PRESENT | _PAGE_RW), (u64)(_PAGE_PRESENT | _PAGE_RW));
	KEXPECT_EQ(flags_at(va) & _PAGE_GLOBAL, flags0 & _PAGE_GLOBAL);
	KEXPECT_EQ(pfn_at(va), page_to_pfn(page));

	__free_page(page);
}

/* Without NX (as the processor would report it) the NX operations change nothing. */
KTEST(set_memory, nx_ops_without_nx)
{
	struct page *page = alloc_page(GFP_KERNEL);
	u64 saved = __supported_pte_mask;

	KASSERT_TRUE(page != NULL);
	unsigned long va = (unsigned long)page_address(page);

	KASSERT_EQ(set_memory_ro(va, 1), 0);
	u64 flags0 = flags_at(va);

	__supported_pte_mask &= ~(u64)_PAGE_NX;
	int x = set_memory_x(va, 1);
	u64 after_x = flags_at(va);
	int nx = set_memory_nx(va, 1);
	u64 after_nx = flags_at(va);

	__supported_pte_mask = saved;
	KEXPECT_EQ(x, 0);
	KEXPECT_EQ(nx, 0);
	KEXPECT_EQ(after_x, flags0);
	KEXPECT_EQ(after_nx, flags0);
	KASSERT_EQ(set_memory_rw(va, 1), 0);
	__free_page(page);
}

/* ---- Arrays ---- */

KTEST(set_memory, address_and_page_arrays)
{
	struct page *pages[3];
	unsigned long addrs[3];

	for (int i = 0; i < 3; i++) {
		/* Pages apart from each other, so a ranged flush would miss some. */
		pages[i] = alloc_pages(GFP_KERNEL, 2);
		KASSERT_TRUE(pages[i] != NULL);
		addrs[i] = (unsigned long)page_address(pages[i]) + PAGE_SIZE;
	}
	u64 flags0 = flags_at(addrs[0]);

	/* Warm the TLB with writable translations. */
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(store_nofault((void *)addrs[i], 1), 0L);

	KASSERT_EQ(change_page_attr_set_clr(addrs, 3, __pgprot(0), __pgprot(_PAGE_RW), 0,
					    CPA_ADDR_ARRAY, NULL), 0);
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(flags_at(addrs[i]), flags0 & ~(u64)_PAGE_RW);
		KEXPECT_EQ(store_nofault((void *)addrs[i], 2), (long)-EFAULT);
		/* The page before it is untouched. */
		KEXPECT_EQ(store_nofault((void *)(addrs[i] - PAGE_SIZE), 2), 0L);
	}

	struct page *p[3] = { pages[0] + 1, pages[1] + 1, pages[2] + 1 };

	KASSERT_EQ(change_page_attr_set_clr(NULL, 3, __pgprot(_PAGE_RW), __pgprot(0), 0,
					    CPA_PAGE_ARRAY, p), 0);
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(flags_at(addrs[i]), flags0);
		KEXPECT_EQ(store_nofault((void *)addrs[i], 3), 0L);
	}

	/* set_pages_array_* keep the reservations in step. */
	if (pat_enabled()) {
		KASSERT_EQ(set_pages_array_wc(p, 3), 0);
		for (int i = 0; i < 3; i++) {
			KEXPECT_EQ((int)pgprot2cachemode(__pgprot(flags_at(addrs[i]))),
				   (int)_PAGE_CACHE_MODE_WC);
			KEXPECT_EQ((int)lookup_memtype(__pa(addrs[i])), (int)_PAGE_CACHE_MODE_WC);
		}
		KASSERT_EQ(set_pages_array_wb(p, 3), 0);
		for (int i = 0; i < 3; i++)
			KEXPECT_EQ((int)pgprot2cachemode(__pgprot(flags_at(addrs[i]))),
				   (int)_PAGE_CACHE_MODE_WB);

		/* One page already uncached: the whole array is refused, nothing stays reserved. */
		KASSERT_EQ(set_memory_uc(addrs[1], 1), 0);
		KEXPECT_EQ(set_pages_array_wc(p, 3), -EINVAL);
		KEXPECT_EQ((int)pgprot2cachemode(__pgprot(flags_at(addrs[0]))),
			   (int)_PAGE_CACHE_MODE_WB);
		KASSERT_EQ(set_memory_wb(addrs[1], 1), 0);
		KEXPECT_EQ(set_memory_wc(addrs[0], 1), 0);
		KEXPECT_EQ(set_memory_wb(addrs[0], 1), 0);

		KASSERT_EQ(set_pages_array_uc(p, 3), 0);
		KEXPECT_EQ((int)pgprot2cachemode(__pgprot(flags_at(addrs[2]))),
			   (int)_PAGE_CACHE_MODE_UC_MINUS);
		KASSERT_EQ(set_pages_array_wb(p, 3), 0);
	}

	for (int i = 0; i < 3; i++)
		__free_pages(pages[i], 2);
}

/* ---- Caching modes ---- */

KTEST(set_memory, cache_modes_round_trip)
{
	if (!pat_enabled())
		return;

	struct page *page = alloc_pages(GFP_KERNEL, 1);

	KASSERT_TRUE(page != NULL);
	unsigned long va = (unsigned long)page_address(page);
	static const struct {
		int (*set)(unsigned long, int);
		enum page_cache_mode mode;
	} cases[] = {
		{ set_memory_uc, _PAGE_CACHE_MODE_UC_MINUS },
		{ set_memory_wb, _PAGE_CACHE_MODE_WB },
		{ set_memory_wc, _PAGE_CACHE_MODE_WC },
		{ set_memory_wb, _PAGE_CACHE_MODE_WB },
		{ _set_memory_wt, _PAGE_CACHE_MODE_WT },
		{ _set_memory_uc, _PAGE_CACHE_MODE_UC_MINUS },
		{ _set_memory_wc, _PAGE_CACHE_MODE_WC },
		{ _set_memory_wb, _PAGE_CACHE_MODE_WB },
	};

	for (const auto &c : cases) {
		KASSERT_EQ(c.set(va, 2), 0);
		KEXPECT_EQ((int)pgprot2cachemode(__pgprot(flags_at(va))), (int)c.mode);
		KEXPECT_EQ((int)pgprot2cachemode(__pgprot(flags_at(va + PAGE_SIZE))), (int)c.mode);
		/* Still memory: it reads and writes. */
		KEXPECT_EQ(store_nofault((void *)va, (u64)c.mode), 0L);
		KEXPECT_EQ(*(volatile u64 *)va, (u64)c.mode);
	}

	/* The reservation goes with set_memory_wb: a different mode is possible afterwards. */
	KASSERT_EQ(set_memory_wc(va, 1), 0);
	KEXPECT_NE(set_memory_uc(va, 1), 0);
	KASSERT_EQ(set_memory_wb(va, 1), 0);
	KEXPECT_EQ(set_memory_uc(va, 1), 0);
	KEXPECT_EQ(set_memory_wb(va, 1), 0);

	__free_pages(page, 1);
}

/* ---- vmalloc pages and their aliases ---- */

KTEST(set_memory, vmalloc_alias)
{
	char *v = (char *)vmalloc(2 * PAGE_SIZE);

	KASSERT_TRUE(v != NULL);
	unsigned long va = (unsigned long)v;
	struct page *pg = vmalloc_to_page(v);

	KASSERT_TRUE(pg != NULL);
	unsigned long alias = (unsigned long)page_address(pg);
	u64 aflags = flags_at(alias);

	KEXPECT_EQ(pfn_at(va), page_to_pfn(pg));
	KEXPECT_EQ((u64)slow_virt_to_phys(v + 99), PFN_PHYS(page_to_pfn(pg)) + 99);

	/* Read-only in vmalloc space makes the direct-map alias read-only too. */
	KASSERT_EQ(set_memory_ro(va, 1), 0);
	KEXPECT_EQ(flags_at(va) & _PAGE_RW, (u64)0);
	KEXPECT_EQ(flags_at(alias) & _PAGE_RW, (u64)0);
	KEXPECT_EQ(store_nofault((void *)alias, 1), (long)-EFAULT);
	KEXPECT_EQ(store_nofault(v + PAGE_SIZE, 1), 0L);

	/* Executable in vmalloc space; the alias keeps NX. */
	KASSERT_EQ(set_memory_x(va, 1), 0);
	KEXPECT_EQ(flags_at(va) & _PAGE_NX, (u64)0);
	KEXPECT_EQ(flags_at(alias) & _PAGE_NX, aflags & _PAGE_NX);
	KASSERT_EQ(set_memory_nx(va, 1), 0);
	KASSERT_EQ(set_memory_rw(va, 1), 0);
	KEXPECT_EQ(flags_at(alias), aflags);
	KEXPECT_EQ(store_nofault((void *)alias, 2), 0L);

	/* Without aliases only the vmalloc entry changes. */
	KASSERT_EQ(set_memory_np_noalias(va, 1), 0);
	KEXPECT_EQ(flags_at(va) & _PAGE_PRESENT, (u64)0);
	KEXPECT_EQ(flags_at(alias), aflags);
	KASSERT_EQ(set_memory_p(va, 1), 0);
	KEXPECT_EQ(*(volatile char *)v, (char)2);

	/* A caching change reaches the alias too. */
	if (pat_enabled()) {
		KASSERT_EQ(_set_memory_uc(va, 1), 0);
		KEXPECT_EQ((int)pgprot2cachemode(__pgprot(flags_at(alias))),
			   (int)_PAGE_CACHE_MODE_UC_MINUS);
		KEXPECT_EQ(flags_at(alias) & _PAGE_NX, aflags & _PAGE_NX);
		KASSERT_EQ(_set_memory_wb(va, 1), 0);
		KEXPECT_EQ(flags_at(alias), aflags);
	}

	vfree(v);
}

/* ---- Errors and warnings ---- */

/* Puts back the RW bit of one entry as @flags had it, leaving every alias alone. */
static int restore_rw(unsigned long addr, u64 flags)
{
	pgprot_t rw = __pgprot(_PAGE_RW);
	pgprot_t none = __pgprot(0);

	if (flags & _PAGE_RW)
		return change_page_attr_set_clr(&addr, 1, rw, none, 0, CPA_SKIP_ALIAS, NULL);
	return change_page_attr_set_clr(&addr, 1, none, rw, 0, CPA_SKIP_ALIAS, NULL);
}

KTEST(set_memory, errors_and_warnings)
{
	struct page *page = alloc_page(GFP_KERNEL);
	unsigned long va, addr;

	KASSERT_TRUE(page != NULL);
	va = (unsigned long)page_address(page);

	/* Empty masks: nothing happens. */
	addr = va;
	KEXPECT_EQ(change_page_attr_set_clr(&addr, 1, __pgprot(0), __pgprot(0), 0, 0, NULL), 0);

	/* A misaligned start is rounded down to its page, and the request goes on. */
	KASSERT_EQ(set_memory_ro(va + 123, 1), 0);
	KEXPECT_EQ(flags_at(va) & _PAGE_RW, (u64)0);
	KASSERT_EQ(set_memory_rw(va + 1, 1), 0);
	KEXPECT_TRUE(flags_at(va) & _PAGE_RW);
	unsigned long arr[1] = { va + 7 };

	KASSERT_EQ(change_page_attr_set_clr(arr, 1, __pgprot(0), __pgprot(_PAGE_RW), 0,
					    CPA_ADDR_ARRAY, NULL), 0);
	KEXPECT_EQ(arr[0], va);
	KEXPECT_EQ(flags_at(va) & _PAGE_RW, (u64)0);
	KASSERT_EQ(set_memory_rw(va, 1), 0);

	/* Nothing mapped there: -EFAULT and the report. */
	int slot = free_slot();

	if (slot >= 0) {
		unsigned long hole = 0xffff000000000000UL | ((unsigned long)slot << PGDIR_SHIFT);

		ktest_capture_start();
		KEXPECT_EQ(set_memory_ro(hole, 1), -EFAULT);
		ktest_capture_stop();
		KEXPECT_TRUE(ktest_captured_has("CPA: called for zero pte. vaddr = "));
	}

	/* Kernel text never becomes non-executable. */
	unsigned long text = ((unsigned long)_text + 3 * PAGE_SIZE) & PAGE_MASK;

	ktest_capture_start();
	KEXPECT_EQ(set_memory_nx(text, 1), 0);
	ktest_capture_stop();
	KEXPECT_EQ(flags_at(text) & _PAGE_NX, (u64)0);
	if (__supported_pte_mask & _PAGE_NX) {
		KEXPECT_TRUE(ktest_captured_has("CPA  protect    Text NX: "));
	}

	/* Writable and executable: applied, and reported once. */
	ktest_capture_start();
	KASSERT_EQ(set_memory_x(va, 1), 0);
	ktest_capture_stop();
	if (__supported_pte_mask & _PAGE_NX) {
		KEXPECT_EQ(flags_at(va) & (_PAGE_NX | _PAGE_RW), (u64)_PAGE_RW);
		KEXPECT_TRUE(ktest_captured_has("CPA detected W^X violation: "));
	}
	KASSERT_EQ(set_memory_nx(va, 1), 0);

	/*
	 * Read-only data stays read-only through its direct-map alias once the image is
	 * read-only; clearing RW there always works.
	 */
	unsigned long ro = (unsigned long)__va(__pa(__start_rodata));
	unsigned long img = (unsigned long)__start_rodata & PAGE_MASK;
	int was_readonly = kernel_set_to_readonly;
	u64 ro_flags = flags_at(ro), img_flags = flags_at(img);

	KASSERT_EQ(set_memory_ro(ro, 1), 0);
	KEXPECT_EQ(flags_at(ro) & _PAGE_RW, (u64)0);
	kernel_set_to_readonly = 1;
	ktest_capture_start();
	KEXPECT_EQ(set_memory_rw(ro, 1), 0);
	ktest_capture_stop();
	KEXPECT_EQ(flags_at(ro) & _PAGE_RW, (u64)0);
	KEXPECT_TRUE(ktest_captured_has("CPA  protect  Rodata RO: "));
	/* The image's copy went read-only with it. */
	KEXPECT_EQ(flags_at(img) & _PAGE_RW, (u64)0);
	kernel_set_to_readonly = was_readonly;
	KEXPECT_EQ(restore_rw(ro, ro_flags), 0);
	KEXPECT_EQ(restore_rw(img, img_flags), 0);
	KEXPECT_EQ(flags_at(ro), ro_flags);
	KEXPECT_EQ(flags_at(img), img_flags);

	__free_page(page);
}

/*
 * A request that finds the vmalloc entry as asked but changes the direct-map alias must still
 * flush: a writable translation of the alias left in the TLB would let writes through.
 */
KTEST(set_memory, alias_only_change_is_flushed)
{
	char *v = (char *)vmalloc(PAGE_SIZE);

	KASSERT_TRUE(v != NULL);
	unsigned long va = (unsigned long)v;
	unsigned long alias = (unsigned long)page_address(vmalloc_to_page(v));
	u64 aflags = flags_at(alias);

	KASSERT_EQ(set_memory_ro(va, 1), 0);
	/* The alias alone writable again, and its translation warmed by a write. */
	KASSERT_EQ(restore_rw(alias, aflags), 0);
	KEXPECT_EQ(store_nofault((void *)alias, 5), 0L);
	KEXPECT_EQ(*(volatile u64 *)alias, (u64)5);

	KASSERT_EQ(set_memory_ro(va, 1), 0);
	KEXPECT_EQ(flags_at(alias) & _PAGE_RW, (u64)0);
	KEXPECT_EQ(store_nofault((void *)alias, 6), (long)-EFAULT);
	KEXPECT_EQ(*(volatile u64 *)alias, (u64)5);

	KASSERT_EQ(set_memory_rw(va, 1), 0);
	KEXPECT_EQ(flags_at(alias), aflags);
	vfree(v);
}

/* ---- DirectMap lines ---- */

KTEST(set_memory, meminfo_lines)
{
	static char buf[512];
	struct seq_file m;
	char line[64];

	memset(&m, 0, sizeof(m));
	m.buf = buf;
	m.size = sizeof(buf);
	arch_report_meminfo(&m);
	KASSERT_LT(m.count, m.size);
	buf[m.count] = 0;

	snprintf(line, sizeof(line), "DirectMap4k:    %8lu kB\n",
		 direct_pages_count[PG_LEVEL_4K] * 4);
	KEXPECT_TRUE(strstr(buf, line) != NULL);
	snprintf(line, sizeof(line), "DirectMap2M:    %8lu kB\n",
		 direct_pages_count[PG_LEVEL_2M] * 2048);
	KEXPECT_TRUE(strstr(buf, line) != NULL);
	KEXPECT_EQ(strstr(buf, "DirectMap1G:") != NULL, direct_gbpages != 0);
}

/* /proc/meminfo carries the same lines, after the memory totals. */
KTEST(set_memory, proc_meminfo_directmap)
{
	static char buf[8192];
	char line[64];
	ssize_t len = proc_read_file("meminfo", buf, sizeof(buf) - 1);

	KASSERT_GT(len, 0);
	buf[len] = 0;

	snprintf(line, sizeof(line), "\nDirectMap4k:    %8lu kB\n",
		 direct_pages_count[PG_LEVEL_4K] * 4);
	const char *l4k = strstr(buf, line);

	KEXPECT_TRUE(l4k != NULL);
	snprintf(line, sizeof(line), "\nDirectMap2M:    %8lu kB\n",
		 direct_pages_count[PG_LEVEL_2M] * 2048);
	KEXPECT_TRUE(strstr(buf, line) != NULL);
	if (direct_gbpages) {
		snprintf(line, sizeof(line), "\nDirectMap1G:    %8lu kB\n",
			 direct_pages_count[PG_LEVEL_1G] * 1048576);
		KEXPECT_TRUE(strstr(buf, line) != NULL);
	} else {
		KEXPECT_TRUE(strstr(buf, "DirectMap1G:") == NULL);
	}
	const char *free_line = strstr(buf, "MemFree:");

	KEXPECT_TRUE(free_line != NULL && l4k != NULL && free_line < l4k);
}

/* ---- Firmware trees ---- */

KTEST(set_memory, firmware_tree)
{
	pgd_t *pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	const unsigned long start = PUD_SIZE * 3 - PAGE_SIZE;	/* one page before 3 GiB */
	const unsigned long npages = 1 + (PUD_SIZE + PMD_SIZE) / PAGE_SIZE + 2;
	const unsigned long pfn = far_pfn() + 512 * 512 - 1;
	unsigned int level;

	KASSERT_TRUE(pgd != NULL);
	KASSERT_EQ(kernel_map_pages_in_pgd(pgd, pfn, start, npages, _PAGE_RW), 0);

	static const struct {
		unsigned long off;
		unsigned int level;
	} cases[] = {
		{ 0, PG_LEVEL_4K },
		{ PAGE_SIZE, PG_LEVEL_1G },
		{ PAGE_SIZE + PUD_SIZE - 1, PG_LEVEL_1G },
		{ PAGE_SIZE + PUD_SIZE, PG_LEVEL_2M },
		{ PAGE_SIZE + PUD_SIZE + PMD_SIZE, PG_LEVEL_4K },
		{ PAGE_SIZE + PUD_SIZE + PMD_SIZE + PAGE_SIZE, PG_LEVEL_4K },
	};
	for (const auto &c : cases) {
		unsigned long a = start + c.off;
		pte_t *e = lookup_address_in_pgd(pgd + pgd_index(a), a, &level);
		unsigned int want = c.level;

		if (want == PG_LEVEL_1G && !boot_cpu_has(X86_FEATURE_PDPE1GB))
			want = PG_LEVEL_2M;
		KASSERT_TRUE(e != NULL);
		KEXPECT_EQ(level, want);
		u64 v = native_pte_val(*e);

		KEXPECT_EQ(v & (_PAGE_PRESENT | _PAGE_RW | _PAGE_NX),
			   (u64)(_PAGE_PRESENT | _PAGE_RW));
		unsigned long shift = level == PG_LEVEL_1G ? PUD_SHIFT :
				      level == PG_LEVEL_2M ? PMD_SHIFT : PAGE_SHIFT;
		u64 frame = (v & PTE_PFN_MASK & ~((1ULL << shift) - 1)) >> PAGE_SHIFT;

		KEXPECT_EQ(frame + ((a & ((1UL << shift) - 1)) >> PAGE_SHIFT),
			   (u64)(pfn + c.off / PAGE_SIZE));
	}
	/* Past the end nothing is mapped. */
	unsigned long past = start + npages * PAGE_SIZE;
	pte_t *e = lookup_address_in_pgd(pgd + pgd_index(past), past, &level);

	KEXPECT_TRUE(e == NULL || !(native_pte_val(*e) & _PAGE_PRESENT));

	KASSERT_EQ(kernel_unmap_pages_in_pgd(pgd, start, npages), 0);
	e = lookup_address_in_pgd(pgd + pgd_index(start), start, &level);
	KEXPECT_TRUE(e != NULL && !(native_pte_val(*e) & _PAGE_PRESENT));

	free_table_tree((u64 *)pgd, PG_LEVEL_512G);
}
