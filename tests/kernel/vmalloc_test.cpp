/*
 * vmalloc, vmap and the vmap-area allocator: sizes across page and huge-page boundaries, guard
 * pages, the reverse lookup, lazy freeing and purging, exhaustion of a small window, and a
 * randomised check of the free-space tree against a page-by-page model.
 */
#include <norvu/ktest.h>
#include <norvu/kernel.h>
#include <norvu/bottom_half.h>
#include <norvu/err.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/mm.h>
#include <norvu/notifier.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <norvu/vmalloc.h>
#include <norvu/workqueue.h>
#include <arch/cmdline.h>
#include <arch/cpufeature.h>
#include <arch/page_types.h>
#include <arch/pgtable.h>
#include <arch/setup.h>

/* Windows of the vmalloc area far above anything the rest of the kernel uses. */
#define TEST_WINDOW_A	(VMALLOC_START + (8UL << 40))
#define TEST_WINDOW_B	(VMALLOC_START + (9UL << 40))

static bool probe(const void *addr)
{
	char c;

	return copy_from_kernel_nofault(&c, addr, 1) == 0;
}

/* The PMD entry mapping @addr, or NULL when the walk stops above it. */
static pmd_t *kernel_pmd(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	pud_t *pud;

	if (pgd_none(*pgd))
		return NULL;
	pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (pud_none(pudp_get(pud)) || pud_leaf(pudp_get(pud)))
		return NULL;
	return pmd_offset(pud, addr);
}

/* Every page of @p reads back what was written through it, via its own page. */
static bool pages_round_trip(struct ktest *test, unsigned char *p, unsigned long size)
{
	for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
		unsigned long last = min(off + PAGE_SIZE, size) - 1;
		struct page *page = vmalloc_to_page(p + off);

		p[off] = (unsigned char)(off >> PAGE_SHIFT);
		p[last] = 0x5a;
		if (!KEXPECT_TRUE(page != NULL))
			return false;
		if (!KEXPECT_EQ(((unsigned char *)page_address(page))[0], p[off]))
			return false;
		if (!KEXPECT_EQ(((unsigned char *)page_address(page))[last - off], 0x5a))
			return false;
		if (!KEXPECT_EQ(vmalloc_to_pfn(p + last), page_to_pfn(page)))
			return false;
	}
	return true;
}

KTEST(vmalloc, sizes_across_page_and_huge_page_boundaries)
{
	static const unsigned long sizes[] = {
		1, PAGE_SIZE, PAGE_SIZE + 1, 511 * PAGE_SIZE, 512 * PAGE_SIZE, 513 * PAGE_SIZE,
		PMD_SIZE - PAGE_SIZE, PMD_SIZE, PMD_SIZE + PAGE_SIZE, 3 * PMD_SIZE / 2,
	};

	for (int huge = 0; huge < 2; huge++) {
		for (unsigned long size : sizes) {
			unsigned char *p = (unsigned char *)(huge ? vmalloc_huge(size, GFP_KERNEL) :
								  vmalloc(size));
			struct vm_struct *vm;
			unsigned long usable;

			KASSERT_TRUE(p != NULL);
			KEXPECT_TRUE(is_vmalloc_addr(p));
			KEXPECT_TRUE(IS_ALIGNED((unsigned long)p, PAGE_SIZE));
			vm = find_vm_area(p);
			KASSERT_TRUE(vm != NULL);
			KEXPECT_EQ(vm->addr, (void *)p);
			KEXPECT_EQ(vm->requested_size, size);
			KEXPECT_TRUE(vm->flags & VM_ALLOC);
			KEXPECT_FALSE(vm->flags & (VM_UNINITIALIZED | VM_NO_GUARD));
			KEXPECT_EQ(!!(vm->flags & VM_ALLOW_HUGE_VMAP), huge);
			usable = get_vm_area_size(vm);
			KEXPECT_EQ(vm->size, usable + PAGE_SIZE);
			if (vm->page_order) {
				/* 2 MiB blocks: only huge requests of at least 2 MiB get them. */
				KEXPECT_TRUE(huge && size >= PMD_SIZE);
				KEXPECT_EQ(vm->page_order, 9u);
				KEXPECT_EQ(usable, ALIGN(size, PMD_SIZE));
				KEXPECT_TRUE(IS_ALIGNED((unsigned long)p, PMD_SIZE));
				pmd_t *pmd = kernel_pmd((unsigned long)p);

				KEXPECT_TRUE(pmd && pmd_leaf(pmdp_get(pmd)));
				KEXPECT_EQ(vmalloc_to_page(p + 17 * PAGE_SIZE),
					   vmalloc_to_page(p) + 17);
			} else {
				KEXPECT_EQ(usable, PAGE_ALIGN(size));
			}
			KEXPECT_EQ(vm->nr_pages, usable >> PAGE_SHIFT);
			KEXPECT_TRUE(pages_round_trip(test, p, usable));
			/* The page after the usable part is an unmapped guard. */
			KEXPECT_TRUE(probe(p + usable - 1));
			KEXPECT_FALSE(probe(p + usable));
			KEXPECT_TRUE(vmalloc_to_page(p + usable) == NULL);
			vfree(p);
			KEXPECT_TRUE(find_vm_area(p) == NULL);
		}
	}
	/* A huge request of 2 MiB or more gets 2 MiB pages when the processor has them. */
	if (boot_cpu_has(X86_FEATURE_PSE) && vmap_allow_huge) {
		void *p = vmalloc_huge(4 * PMD_SIZE, GFP_KERNEL);

		KASSERT_TRUE(p != NULL);
		KEXPECT_EQ(find_vm_area(p)->page_order, 9u);
		vfree(p);
	}
}

KTEST(vmalloc, vzalloc_zeroes_and_vmalloc_user)
{
	static const unsigned long sizes[] = { 100, PAGE_SIZE, 5 * PAGE_SIZE + 7, 600 * PAGE_SIZE };

	for (unsigned long size : sizes) {
		unsigned char *p = (unsigned char *)vmalloc(size);

		KASSERT_TRUE(p != NULL);
		memset(p, 0xa5, size);
		vfree(p);
		reclaim_and_purge_vmap_areas();
		for (int user = 0; user < 2; user++) {
			unsigned long bad = 0;

			p = (unsigned char *)(user ? vmalloc_user(size) : vzalloc(size));
			KASSERT_TRUE(p != NULL);
			for (unsigned long i = 0; i < PAGE_ALIGN(size); i++)
				bad += p[i] != 0;
			KEXPECT_EQ(bad, 0ul);
			KEXPECT_EQ(!!(find_vm_area(p)->flags & VM_USERMAP), user);
			vfree(p);
		}
	}
}

/*
 * Large entries: a huge vmalloc gets 2 MiB pages and an ioremap of a 2 MiB block one PMD leaf,
 * unless "nohugevmalloc" or "nohugeiomap" (the boot scenario "vmalloc-nohuge") say otherwise.
 */
KTEST(vmalloc, huge_mappings_and_boot_switches)
{
	bool nohuge = cmdline_find_option_bool(boot_command_line, "nohugevmalloc") > 0;
	bool nohugeio = cmdline_find_option_bool(boot_command_line, "nohugeiomap") > 0;
	bool pse = boot_cpu_has(X86_FEATURE_PSE);
	struct page *blk = alloc_pages(GFP_KERNEL, 9);
	struct vm_struct *io;
	unsigned long a;
	pmd_t *pmd;
	void *p;

	KEXPECT_EQ(vmap_allow_huge, !nohuge);
	KEXPECT_EQ(ioremap_max_page_shift, nohugeio ? (unsigned int)PAGE_SHIFT : 63u);

	p = vmalloc_huge(2 * PMD_SIZE, GFP_KERNEL);
	KASSERT_TRUE(p != NULL);
	KEXPECT_EQ(find_vm_area(p)->page_order, !nohuge && pse ? 9u : 0u);
	vfree(p);

	KASSERT_TRUE(blk != NULL);
	((unsigned char *)page_address(blk))[5 * PAGE_SIZE + 3] = 0x6b;
	io = get_vm_area(PMD_SIZE, VM_IOREMAP);
	KASSERT_TRUE(io != NULL);
	a = (unsigned long)io->addr;
	KEXPECT_TRUE(IS_ALIGNED(a, PMD_SIZE));
	KEXPECT_EQ(ioremap_page_range(a, a + PMD_SIZE, PFN_PHYS(page_to_pfn(blk)), PAGE_KERNEL), 0);
	pmd = kernel_pmd(a);
	KASSERT_TRUE(pmd != NULL);
	KEXPECT_EQ(pmd_leaf(pmdp_get(pmd)), !nohugeio && pse);
	KEXPECT_EQ(((unsigned char *)a)[5 * PAGE_SIZE + 3], 0x6b);
	KEXPECT_EQ(vmalloc_to_page((void *)(a + 7 * PAGE_SIZE)), blk + 7);
	free_vm_area(io);
	__free_pages(blk, 9);
}

/*
 * 4 MiB of 2 MiB pages: two PMD leaves at a 2 MiB-aligned address; one page further on no
 * large entry fits, and the same call maps small pages from every 512th slot onwards.
 */
KTEST(vmalloc, vmap_pages_range_large_and_small_entries)
{
	const unsigned long size = 2 * PMD_SIZE;
	struct page *blocks[2] = { alloc_pages(GFP_KERNEL, 9), alloc_pages(GFP_KERNEL, 9) };
	struct page **pages = (struct page **)kmalloc_array(1024, sizeof(*pages), GFP_KERNEL);

	KASSERT_TRUE(blocks[0] && blocks[1] && pages);
	for (unsigned int i = 0; i < 1024; i++)
		pages[i] = blocks[i / 512] + i % 512;
	static const unsigned long offsets[] = { 0, PAGE_SIZE };

	for (unsigned long offset : offsets) {
		const unsigned long start = TEST_WINDOW_A + (256UL << 20);
		struct vmap_area *va = alloc_vmap_area(size + PMD_SIZE, PMD_SIZE, start,
						       start + size + PMD_SIZE, NUMA_NO_NODE,
						       GFP_KERNEL, 0, NULL);
		unsigned long a;

		KASSERT_FALSE(IS_ERR(va));
		a = va->va_start + offset;
		KEXPECT_EQ(vmap_pages_range(a, a + size, PAGE_KERNEL, pages, PMD_SHIFT), 0);
		for (unsigned long half = 0; half < 2; half++) {
			pmd_t *pmd = kernel_pmd(a + half * PMD_SIZE);

			KASSERT_TRUE(pmd != NULL);
			KEXPECT_EQ(pmd_leaf(pmdp_get(pmd)),
				   !offset && boot_cpu_has(X86_FEATURE_PSE));
		}
		for (unsigned int i = 0; i < 1024; i += 73)
			KEXPECT_EQ(vmalloc_to_page((void *)(a + i * PAGE_SIZE)), pages[i]);
		vunmap_range(a, a + size);
		KEXPECT_TRUE(vmalloc_to_page((void *)a) == NULL);
		KEXPECT_TRUE(vmalloc_to_page((void *)(a + size - 1)) == NULL);
		free_vmap_area_noflush(find_unlink_vmap_area(va->va_start));
		reclaim_and_purge_vmap_areas();
	}
	kfree(pages);
	__free_pages(blocks[0], 9);
	__free_pages(blocks[1], 9);
}

KTEST(vmalloc, alignment)
{
	static const unsigned long aligns[] = { 1, PAGE_SIZE, 16 * PAGE_SIZE, 1UL << 20, PMD_SIZE,
						4UL << 20 };
	void *p[ARRAY_SIZE(aligns)];

	for (unsigned int i = 0; i < ARRAY_SIZE(aligns); i++) {
		p[i] = __vmalloc_node(3 * PAGE_SIZE, aligns[i], GFP_KERNEL, NUMA_NO_NODE,
				      __builtin_return_address(0));
		KASSERT_TRUE(p[i] != NULL);
		KEXPECT_TRUE(IS_ALIGNED((unsigned long)p[i], max(aligns[i], PAGE_SIZE)));
	}
	for (void *q : p)
		vfree(q);
}

KTEST(vmalloc, vmap_round_trip_and_misuse)
{
	enum { N = 8 };
	struct page *pages[N + 1];
	unsigned char *v;

	for (int i = 0; i < N; i++) {
		pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		KASSERT_TRUE(pages[i] != NULL);
	}
	v = (unsigned char *)vmap(pages, N, VM_MAP, PAGE_KERNEL);
	KASSERT_TRUE(v != NULL);
	KEXPECT_TRUE(is_vmalloc_addr(v));
	KEXPECT_TRUE(find_vm_area(v)->flags & VM_MAP);
	for (int i = 0; i < N; i++) {
		v[i * PAGE_SIZE + 11] = (unsigned char)(i + 1);
		KEXPECT_EQ(vmalloc_to_page(v + i * PAGE_SIZE + 100), pages[i]);
		KEXPECT_EQ(vmalloc_to_pfn(v + i * PAGE_SIZE), page_to_pfn(pages[i]));
		KEXPECT_EQ(((unsigned char *)page_address(pages[i]))[11], i + 1);
	}
	KEXPECT_FALSE(probe(v + N * PAGE_SIZE));
	vunmap(v);
	KEXPECT_TRUE(find_vm_area(v) == NULL);
	/* The pages stay with their owner. */
	KEXPECT_EQ(((unsigned char *)page_address(pages[3]))[11], 4);

	/* A missing page, and no pages at all: nothing is mapped. */
	pages[N] = NULL;
	pages[N - 1] = NULL;
	KEXPECT_TRUE(vmap(pages, N, VM_MAP, PAGE_KERNEL) == NULL);
	KEXPECT_TRUE(vmap(pages, 0, VM_MAP, PAGE_KERNEL) == NULL);
	KEXPECT_TRUE(vmap(pages, 1, VM_MAP | VM_FLUSH_RESET_PERMS, PAGE_KERNEL) == NULL);
	for (int i = 0; i < N - 1; i++)
		__free_page(pages[i]);
}

KTEST(vmalloc, find_and_bad_frees)
{
	unsigned char *p = (unsigned char *)vmalloc(4 * PAGE_SIZE);
	struct vm_struct *vm;

	KASSERT_TRUE(p != NULL);
	vm = find_vm_area(p);
	KASSERT_TRUE(vm != NULL);
	KEXPECT_EQ(find_vm_area(p + PAGE_SIZE), vm);
	KEXPECT_EQ(find_vm_area(p + 4 * PAGE_SIZE - 1), vm);
	KEXPECT_TRUE(find_vm_area((void *)(TEST_WINDOW_A + PAGE_SIZE)) == NULL);
	p[0] = 0x42;

	ktest_capture_start();
	vfree(p + PAGE_SIZE);
	vfree(p + 1);
	ktest_capture_stop();
	KEXPECT_TRUE(ktest_captured_has("Trying to vfree() nonexistent vm area"));
	KEXPECT_TRUE(ktest_captured_has("Trying to vfree() bad address"));
	/* Nothing was freed. */
	KEXPECT_EQ(find_vm_area(p), vm);
	KEXPECT_EQ(p[0], 0x42);

	vfree(p);
	vfree(NULL);
	reclaim_and_purge_vmap_areas();
	KEXPECT_TRUE(find_vm_area(p) == NULL);
	KEXPECT_FALSE(probe(p));
	KEXPECT_TRUE(vmalloc_to_page(p) == NULL);
	KEXPECT_EQ(vmalloc_to_pfn(p), 0ul);
	/* Unmapped, never used: a walk that stops at an empty upper level. */
	KEXPECT_TRUE(vmalloc_to_page((void *)(VMALLOC_START + (10UL << 40))) == NULL);
}

KTEST(vmalloc, lazy_free_reuses_only_after_purge)
{
	void *p, *q, *r;

	reclaim_and_purge_vmap_areas();
	p = vmalloc(3 * PAGE_SIZE);
	KASSERT_TRUE(p != NULL);
	vfree(p);
	q = vmalloc(3 * PAGE_SIZE);
	KASSERT_TRUE(q != NULL);
	/* The freed range waits for its TLB flush before anyone gets it again. */
	KEXPECT_NE(q, p);
	vfree(q);
	reclaim_and_purge_vmap_areas();
	r = vmalloc(3 * PAGE_SIZE);
	KEXPECT_EQ(r, p);
	vfree(r);
}

KTEST(vmalloc, vfree_atomic_frees_from_work)
{
	void *p = vmalloc(2 * PAGE_SIZE);

	KASSERT_TRUE(p != NULL);
	vfree_atomic(p);
	KEXPECT_TRUE(find_vm_area(p) != NULL);
	flush_workqueue(system_percpu_wq);
	KEXPECT_TRUE(find_vm_area(p) == NULL);

	/* vfree() from (soft) interrupt context hands over to the same work. */
	p = vmalloc(PAGE_SIZE);
	KASSERT_TRUE(p != NULL);
	local_bh_disable();
	vfree(p);
	local_bh_enable();
	KEXPECT_TRUE(find_vm_area(p) != NULL);
	flush_workqueue(system_percpu_wq);
	KEXPECT_TRUE(find_vm_area(p) == NULL);
}

/* Unmapping more than the lazy limit queues the background purge that makes it reusable. */
KTEST(vmalloc, lazy_limit_queues_purge)
{
	const unsigned int count = 2048;		/* 8 MiB of addresses per area */
	unsigned long limit = (unsigned long)fls(num_online_cpus()) * 8192;
	unsigned int areas = (unsigned int)(limit / (count + 1)) + 2;
	struct page **pages = (struct page **)kmalloc_array(count, sizeof(*pages), GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	void *first = NULL, *again;

	KASSERT_TRUE(pages && page);
	for (unsigned int i = 0; i < count; i++)
		pages[i] = page;
	reclaim_and_purge_vmap_areas();
	for (unsigned int n = 0; n < areas; n++) {
		void *v = vmap(pages, count, VM_MAP, PAGE_KERNEL);

		KASSERT_TRUE(v != NULL);
		if (!first)
			first = v;
		vunmap(v);
	}
	flush_workqueue(system_percpu_wq);
	again = vmap(pages, count, VM_MAP, PAGE_KERNEL);
	KEXPECT_EQ(again, first);
	vunmap(again);
	kfree(pages);
	__free_page(page);
}

/* A purge notifier that counts its calls and gives back one area when it has one. */
static struct vmap_area *notifier_victim;
static int notifier_calls;

static int give_back_area(struct notifier_block *nb, unsigned long action, void *data)
{
	notifier_calls++;
	if (notifier_victim) {
		free_vmap_area_noflush(find_unlink_vmap_area(notifier_victim->va_start));
		notifier_victim = NULL;
		*(unsigned long *)data += 1;
	}
	return NOTIFY_OK;
}

static struct notifier_block purge_nb = { .notifier_call = give_back_area, .next = NULL,
					  .priority = 0 };

KTEST(vmalloc, alloc_vmap_area_errors_and_exhaustion)
{
	const unsigned long start = TEST_WINDOW_A, end = start + 16 * PAGE_SIZE;
	struct vmap_area *va[17];

	KEXPECT_EQ(PTR_ERR(alloc_vmap_area(0, PAGE_SIZE, start, end, NUMA_NO_NODE, GFP_KERNEL, 0,
					   NULL)), -EINVAL);
	KEXPECT_EQ(PTR_ERR(alloc_vmap_area(PAGE_SIZE + 1, PAGE_SIZE, start, end, NUMA_NO_NODE,
					   GFP_KERNEL, 0, NULL)), -EINVAL);
	KEXPECT_EQ(PTR_ERR(alloc_vmap_area(PAGE_SIZE, 3 * PAGE_SIZE, start, end, NUMA_NO_NODE,
					   GFP_KERNEL, 0, NULL)), -EINVAL);
	KEXPECT_EQ(PTR_ERR(alloc_vmap_area(PAGE_SIZE, 0, start, end, NUMA_NO_NODE, GFP_KERNEL, 0,
					   NULL)), -EINVAL);

	for (int i = 0; i < 16; i++) {
		va[i] = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, start, end, NUMA_NO_NODE, GFP_KERNEL,
					0, NULL);
		KASSERT_FALSE(IS_ERR(va[i]));
		KEXPECT_EQ(va[i]->va_start, start + i * PAGE_SIZE);
		KEXPECT_EQ(find_vmap_area(start + i * PAGE_SIZE + 5), va[i]);
	}
	/* Full: one synchronous purge, the notifiers, then -EBUSY; quiet with __GFP_NOWARN. */
	ktest_capture_start();
	va[16] = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, start, end, NUMA_NO_NODE,
				 GFP_KERNEL | __GFP_NOWARN, 0, NULL);
	ktest_capture_stop();
	KEXPECT_EQ(PTR_ERR(va[16]), -EBUSY);
	KEXPECT_FALSE(ktest_captured_has("vmalloc_node_range for size"));
	KEXPECT_TRUE(__get_vm_area_caller(PAGE_SIZE, VM_IOREMAP, start, end,
					  __builtin_return_address(0)) == NULL);

	/* After the purge the notifiers are asked; space they give back is used at once. */
	KEXPECT_EQ(register_vmap_purge_notifier(&purge_nb), 0);
	notifier_calls = 0;
	KEXPECT_EQ(PTR_ERR(alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, start, end, NUMA_NO_NODE,
					   GFP_KERNEL | __GFP_NOWARN, 0, NULL)), -EBUSY);
	KEXPECT_EQ(notifier_calls, 1);
	notifier_calls = 0;
	notifier_victim = va[15];
	va[15] = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, start, end, NUMA_NO_NODE,
				 GFP_KERNEL | __GFP_NOWARN, 0, NULL);
	KEXPECT_EQ(notifier_calls, 1);
	KEXPECT_EQ(unregister_vmap_purge_notifier(&purge_nb), 0);
	KASSERT_FALSE(IS_ERR(va[15]));
	KEXPECT_EQ(va[15]->va_start, start + 15 * PAGE_SIZE);

	for (int i = 0; i < 16; i += 2) {
		struct vmap_area *got = find_unlink_vmap_area(va[i]->va_start);

		KEXPECT_EQ(got, va[i]);
		free_vmap_area_noflush(va[i]);
	}
	/* Freed but not purged: still no room; the failing request purges and then succeeds. */
	va[16] = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, start, end, NUMA_NO_NODE, GFP_KERNEL, 0,
				 NULL);
	KASSERT_FALSE(IS_ERR(va[16]));
	KEXPECT_EQ(va[16]->va_start, start);
	KEXPECT_EQ(PTR_ERR(alloc_vmap_area(2 * PAGE_SIZE, PAGE_SIZE, start, end, NUMA_NO_NODE,
					   GFP_KERNEL | __GFP_NOWARN, 0, NULL)), -EBUSY);
	for (int i = 1; i < 17; i += 2) {
		free_vmap_area_noflush(find_unlink_vmap_area(va[i]->va_start));
	}
	free_vmap_area_noflush(find_unlink_vmap_area(va[16]->va_start));
	reclaim_and_purge_vmap_areas();

	/* All merged back: the whole window is one free block. */
	va[0] = alloc_vmap_area(16 * PAGE_SIZE, PAGE_SIZE, start, end, NUMA_NO_NODE, GFP_KERNEL, 0,
				NULL);
	KASSERT_FALSE(IS_ERR(va[0]));
	KEXPECT_EQ(va[0]->va_start, start);
	free_vmap_area_noflush(find_unlink_vmap_area(start));

	/* A window exactly the size of an aligned request is not widened by the alignment. */
	va[1] = alloc_vmap_area(4UL << 20, 4UL << 20, TEST_WINDOW_A + (64UL << 20),
				TEST_WINDOW_A + (68UL << 20), NUMA_NO_NODE, GFP_KERNEL, 0, NULL);
	KASSERT_FALSE(IS_ERR(va[1]));
	KEXPECT_EQ(va[1]->va_start, TEST_WINDOW_A + (64UL << 20));
	free_vmap_area_noflush(find_unlink_vmap_area(va[1]->va_start));
	reclaim_and_purge_vmap_areas();
}

KTEST(vmalloc, get_vm_area_and_ioremap_page_range)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	struct vm_struct *io, *plain;
	unsigned long a;

	KASSERT_TRUE(page != NULL);
	((unsigned char *)page_address(page))[9] = 0x77;

	io = get_vm_area(3 * PAGE_SIZE, VM_IOREMAP);
	KASSERT_TRUE(io != NULL);
	/* Alignment of an ioremap area: its size rounded up to a power of two. */
	KEXPECT_TRUE(IS_ALIGNED((unsigned long)io->addr, 4 * PAGE_SIZE));
	KEXPECT_EQ(get_vm_area_size(io), 3 * PAGE_SIZE);
	a = (unsigned long)io->addr;
	KEXPECT_EQ(ioremap_page_range(a, a + 2 * PAGE_SIZE, PFN_PHYS(page_to_pfn(page)),
				      PAGE_KERNEL), -ERANGE);
	KEXPECT_EQ(ioremap_page_range(a, a + 3 * PAGE_SIZE,
				      PFN_PHYS(page_to_pfn(page)) - PAGE_SIZE, PAGE_KERNEL), 0);
	KEXPECT_EQ(((unsigned char *)a)[PAGE_SIZE + 9], 0x77);
	free_vm_area(io);

	plain = get_vm_area(PAGE_SIZE, VM_MAP);
	KASSERT_TRUE(plain != NULL);
	a = (unsigned long)plain->addr;
	KEXPECT_EQ(ioremap_page_range(a, a + PAGE_SIZE, PFN_PHYS(page_to_pfn(page)), PAGE_KERNEL),
		   -EINVAL);
	free_vm_area(plain);
	__free_page(page);
}

KTEST(vmalloc, vrealloc_keeps_and_moves)
{
	unsigned char *p = (unsigned char *)vrealloc(NULL, 10000, GFP_KERNEL | __GFP_ZERO), *q;

	KASSERT_TRUE(p != NULL);
	memset(p, 0x33, 10000);
	/* Shrinking keeps the address and clears the cut-off tail. */
	KEXPECT_EQ((void *)vrealloc(p, 5000, GFP_KERNEL | __GFP_ZERO), (void *)p);
	KEXPECT_EQ(find_vm_area(p)->requested_size, 5000ul);
	KEXPECT_EQ(p[4999], 0x33);
	KEXPECT_EQ(p[5000], 0);
	KEXPECT_EQ(p[9999], 0);
	/* Growing within the usable size keeps it too. */
	KEXPECT_EQ((void *)vrealloc(p, 3 * PAGE_SIZE, GFP_KERNEL | __GFP_ZERO), (void *)p);
	/* Beyond it the contents move. */
	q = (unsigned char *)vrealloc(p, 5 * PAGE_SIZE, GFP_KERNEL);
	KASSERT_TRUE(q != NULL);
	KEXPECT_NE((void *)q, (void *)p);
	KEXPECT_EQ(q[0], 0x33);
	KEXPECT_EQ(q[4999], 0x33);
	KEXPECT_EQ(q[5000], 0);
	KEXPECT_TRUE(find_vm_area(p) == NULL);
	KEXPECT_TRUE(vrealloc(q, 0, GFP_KERNEL) == NULL);
	KEXPECT_TRUE(find_vm_area(q) == NULL);
}

/*
 * Growing in place with zeroing asked for clears the bytes past the old size even when the
 * allocation itself was not zeroed; an address inside an area is not an area to resize.
 */
KTEST(vmalloc, vrealloc_zeroes_growth_and_rejects_inner_addresses)
{
	unsigned char *p = (unsigned char *)vrealloc(NULL, 100, GFP_KERNEL), *q;

	KASSERT_TRUE(p != NULL);
	/* Bytes past the requested size hold whatever the page held: make that visible. */
	memset(p, 0x77, PAGE_SIZE);
	KEXPECT_EQ((void *)vrealloc(p, 3000, GFP_KERNEL | __GFP_ZERO), (void *)p);
	KEXPECT_EQ(p[99], 0x77);
	KEXPECT_EQ(p[100], 0);
	KEXPECT_EQ(p[2999], 0);
	KEXPECT_EQ(find_vm_area(p)->requested_size, 3000ul);
	vfree(p);

	p = (unsigned char *)vmalloc(2 * PAGE_SIZE);
	KASSERT_TRUE(p != NULL);
	memset(p, 0x5c, 2 * PAGE_SIZE);
	ktest_capture_start();
	q = (unsigned char *)vrealloc(p + PAGE_SIZE, PAGE_SIZE / 2, GFP_KERNEL | __GFP_ZERO);
	ktest_capture_stop();
	KEXPECT_TRUE(q == NULL);
	KEXPECT_TRUE(ktest_captured_has("Trying to vrealloc() nonexistent vm area"));
	/* The area is untouched: no tail was cleared and nothing was freed. */
	KEXPECT_EQ(find_vm_area(p)->requested_size, 2 * PAGE_SIZE);
	KEXPECT_EQ(p[PAGE_SIZE + PAGE_SIZE / 2], 0x5c);
	KEXPECT_EQ(p[2 * PAGE_SIZE - 1], 0x5c);
	vfree(p);
}

KTEST(vmalloc, too_large_and_counters)
{
	unsigned long before = vmalloc_nr_pages();
	void *p;

	KEXPECT_TRUE(__vmalloc((totalram_pages() + 1) << PAGE_SHIFT, GFP_KERNEL | __GFP_NOWARN) ==
		     NULL);
	p = vmalloc(5 * PAGE_SIZE);
	KASSERT_TRUE(p != NULL);
	KEXPECT_EQ(vmalloc_nr_pages(), before + 5);
	vfree(p);
	KEXPECT_EQ(vmalloc_nr_pages(), before);
}

/* Freeing an area with VM_FLUSH_RESET_PERMS leaves its pages' direct map usable again. */
KTEST(vmalloc, flush_reset_perms_restores_direct_map)
{
	void *p = __vmalloc_node_range(3 * PAGE_SIZE, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL,
				       PAGE_KERNEL, VM_FLUSH_RESET_PERMS, NUMA_NO_NODE,
				       __builtin_return_address(0));
	struct page *page;

	KASSERT_TRUE(p != NULL);
	page = vmalloc_to_page((char *)p + PAGE_SIZE);
	KASSERT_TRUE(page != NULL);
	memset(p, 0x11, 3 * PAGE_SIZE);
	vfree(p);
	KEXPECT_TRUE(probe(page_address(page)));
	KEXPECT_TRUE(find_vm_area(p) == NULL);
}

/* Sparse areas are filled and emptied piecewise by their owner, inside their bounds only. */
KTEST(vmalloc, sparse_areas_and_vmap_pfn)
{
	struct vm_struct *sparse = get_vm_area(4 * PAGE_SIZE, VM_SPARSE), *plain;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	unsigned long pfn, a;

	KASSERT_TRUE(sparse != NULL && page != NULL);
	a = (unsigned long)sparse->addr;
	((unsigned char *)page_address(page))[1] = 0x3c;
	KEXPECT_EQ(vm_area_map_pages(sparse, a + PAGE_SIZE, a + 2 * PAGE_SIZE, &page), 0);
	KEXPECT_EQ(((unsigned char *)a)[PAGE_SIZE + 1], 0x3c);
	KEXPECT_FALSE(probe((void *)a));
	KEXPECT_EQ(vm_area_map_pages(sparse, a + 4 * PAGE_SIZE, a + 5 * PAGE_SIZE, &page),
		   -ERANGE);
	vm_area_unmap_pages(sparse, a + PAGE_SIZE, a + 2 * PAGE_SIZE);
	KEXPECT_FALSE(probe((void *)(a + PAGE_SIZE)));
	free_vm_area(sparse);

	plain = get_vm_area(PAGE_SIZE, VM_MAP);
	KASSERT_TRUE(plain != NULL);
	a = (unsigned long)plain->addr;
	KEXPECT_EQ(vm_area_map_pages(plain, a, a + PAGE_SIZE, &page), -EINVAL);
	free_vm_area(plain);

	/* Frames with a page descriptor are for vmap(), not vmap_pfn(). */
	pfn = page_to_pfn(page);
	KEXPECT_TRUE(vmap_pfn(&pfn, 1, PAGE_KERNEL) == NULL);
	__free_page(page);
}

/*
 * Random allocations and frees in a private window of 512 pages, against a model of every page
 * (free, busy or lazily freed): each allocation must land at the lowest fitting address, a
 * request that fits nowhere fails only after the lazily freed pages were given back, and once
 * everything is freed and purged the window is one free block again.
 */
/* A full purge (every merge and decay path) followed by a walk of the free space. */
static void reclaim_list_checked(unsigned int *faults)
{
	reclaim_and_purge_vmap_areas();
	*faults += (unsigned int)vmap_check_free_space();
}

KTEST(vmalloc, free_space_model_check)
{
	enum { PAGES = 512, SLOTS = 96 };
	enum state : unsigned char { FREE, BUSY, LAZY };
	const unsigned long start = TEST_WINDOW_B, end = start + PAGES * PAGE_SIZE;
	static unsigned char model[PAGES];
	static struct vmap_area *live[SLOTS];
	u32 state = ktest_seed("vmalloc");
	unsigned int nr = 0, mismatches = 0;

	auto next = [&state]() {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		return state;
	};
	auto lowest_fit = [](unsigned int n) -> int {
		for (unsigned int i = 0, run = 0; i < PAGES; i++) {
			run = model[i] == FREE ? run + 1 : 0;
			if (run == n)
				return (int)(i + 1 - n);
		}
		return -1;
	};

	reclaim_and_purge_vmap_areas();
	memset(model, FREE, sizeof(model));
	for (int step = 0; step < 1500; step++) {
		if (nr < SLOTS && (nr == 0 || next() % 100 < 55)) {
			unsigned int n = 1 + next() % (next() % 8 ? 8 : 64);
			int want = lowest_fit(n);
			struct vmap_area *va;

			if (want < 0) {
				/* The allocator purges before it gives up. */
				for (unsigned char &m : model)
					if (m == LAZY)
						m = FREE;
				want = lowest_fit(n);
			}
			va = alloc_vmap_area(n * PAGE_SIZE, PAGE_SIZE, start, end, NUMA_NO_NODE,
					     GFP_KERNEL | __GFP_NOWARN, 0, NULL);
			if (want < 0) {
				mismatches += PTR_ERR(va) != -EBUSY;
				if (!IS_ERR(va))
					free_vmap_area_noflush(find_unlink_vmap_area(va->va_start));
				continue;
			}
			if (IS_ERR(va) || va->va_start != start + (unsigned long)want * PAGE_SIZE) {
				mismatches++;
				break;
			}
			memset(model + want, BUSY, n);
			live[nr++] = va;
		} else {
			unsigned int k = next() % nr;
			struct vmap_area *va = live[k];
			unsigned long first = (va->va_start - start) >> PAGE_SHIFT;

			memset(model + first, LAZY, (va->va_end - va->va_start) >> PAGE_SHIFT);
			KEXPECT_EQ(find_unlink_vmap_area(va->va_start), va);
			free_vmap_area_noflush(va);
			live[k] = live[--nr];
			if (next() % 8 == 0) {
				reclaim_list_checked(&mismatches);
				for (unsigned char &m : model)
					if (m == LAZY)
						m = FREE;
			}
		}
	}
	KEXPECT_EQ(mismatches, 0u);
	KEXPECT_EQ(vmap_check_free_space(), 0ul);
	while (nr)
		free_vmap_area_noflush(find_unlink_vmap_area(live[--nr]->va_start));
	reclaim_and_purge_vmap_areas();
	struct vmap_area *all = alloc_vmap_area(PAGES * PAGE_SIZE, PAGE_SIZE, start, end,
						NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN, 0, NULL);

	KASSERT_FALSE(IS_ERR(all));
	KEXPECT_EQ(all->va_start, start);
	free_vmap_area_noflush(find_unlink_vmap_area(start));
	reclaim_and_purge_vmap_areas();
}

/*
 * Aligned requests above a moving lower bound: the result is aligned, inside [vstart, vend) and
 * on free space; a request fails only when no aligned fit exists; and it is never above the
 * fit in the lowest free run long enough to hold the request whatever its alignment (the
 * search length is the size plus the alignment less one byte), which the subtree maxima of the
 * free tree guarantee to be found.
 */
KTEST(vmalloc, aligned_lowest_fit_model_check)
{
	enum { PAGES = 1024, SLOTS = 128 };
	const unsigned long start = TEST_WINDOW_B + (64UL << 20), end = start + PAGES * PAGE_SIZE;
	static bool used[PAGES];
	static struct vmap_area *live[SLOTS];
	u32 state = ktest_seed("vmalloc-align");
	unsigned int nr = 0, faults = 0;

	auto next = [&state]() {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		return state;
	};
	/* The lowest aligned position >= v with n free pages; with @run, only in runs >= run. */
	auto fit = [](unsigned int n, unsigned int a, unsigned int v, unsigned int run) -> int {
		for (unsigned int i = v; i < PAGES;) {
			unsigned int j = i;

			while (j < PAGES && !used[j])
				j++;
			if (j - i >= run) {
				for (unsigned int p = ALIGN(i, a); p + n <= j; p += a)
					return (int)p;
			}
			i = j + 1;
		}
		return -1;
	};

	reclaim_and_purge_vmap_areas();
	memset(used, 0, sizeof(used));
	for (int step = 0; step < 1200; step++) {
		if (nr < SLOTS && (nr == 0 || next() % 100 < 60)) {
			unsigned int n = 1 + next() % (next() % 4 ? 6 : 40);
			unsigned int a = 1U << (next() % 5);
			unsigned int v = next() % 3 ? 0 : next() % (PAGES / 2);
			unsigned long vstart = start + (unsigned long)v * PAGE_SIZE;
			int exact = fit(n, a, v, 0);
			int bound = fit(n, a, v, a > 1 ? n + a : n);
			struct vmap_area *va;
			unsigned int got;

			va = alloc_vmap_area(n * PAGE_SIZE, a * PAGE_SIZE, vstart, end, NUMA_NO_NODE,
					     GFP_KERNEL | __GFP_NOWARN, 0, NULL);
			if (IS_ERR(va)) {
				if (PTR_ERR(va) != -EBUSY || (exact >= 0 && (bound >= 0 || a == 1))) {
					pr_info("step %d: %u pages align %u from %u failed (%ld)\n",
						  step, n, a, v, PTR_ERR(va));
					faults++;
				}
				continue;
			}
			got = (unsigned int)((va->va_start - start) >> PAGE_SHIFT);
			bool ok = exact >= 0 && va->va_start >= vstart && va->va_end <= end &&
				  IS_ALIGNED(va->va_start, a * PAGE_SIZE) &&
				  (a == 1 ? (int)got == exact : bound < 0 || (int)got <= bound);
			for (unsigned int i = got; ok && i < got + n && i < PAGES; i++)
				ok = !used[i];
			if (!ok) {
				pr_info("step %d: %u pages align %u from %u at %u (lowest %d, bound %d)\n",
					  step, n, a, v, got, exact, bound);
				faults++;
				free_vmap_area_noflush(find_unlink_vmap_area(va->va_start));
				break;
			}
			memset(used + got, 1, n);
			live[nr++] = va;
		} else {
			unsigned int k = next() % nr;
			struct vmap_area *va = live[k];

			memset(used + ((va->va_start - start) >> PAGE_SHIFT), 0,
			       (va->va_end - va->va_start) >> PAGE_SHIFT);
			free_vmap_area_noflush(find_unlink_vmap_area(va->va_start));
			live[k] = live[--nr];
			/* Freed space is reused only after a purge: make it free now. */
			reclaim_list_checked(&faults);
		}
	}
	KEXPECT_EQ(faults, 0u);
	while (nr)
		free_vmap_area_noflush(find_unlink_vmap_area(live[--nr]->va_start));
	reclaim_list_checked(&faults);
	KEXPECT_EQ(faults, 0u);
}

/*
 * "ktest.fault=vmalloc-guard" (with "ktest.filter=vmalloc"): a write just past the end of a
 * vmalloc area hits its guard page and oopses.
 */
KTEST(vmalloc, provoke_on_request)
{
	char name[32];
	volatile unsigned char *p;

	if (cmdline_find_option(boot_command_line, "ktest.fault", name, sizeof(name)) <= 0 ||
	    strcmp(name, "vmalloc-guard"))
		return;
	p = (volatile unsigned char *)vmalloc(2 * PAGE_SIZE);
	KASSERT_TRUE(p != NULL);
	pr_info("ktest: provoking %s\n", name);
	p[2 * PAGE_SIZE] = 1;
	KEXPECT_TRUE(false);
}
