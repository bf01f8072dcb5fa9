/*
 * TLB flushing and address-space switching on the machine.
 *
 * Test address spaces share the kernel half of init_mm's top-level table and map one page of
 * their own at TEST_UADDR; a kernel test mapping (global, as kernel mappings are) sits at
 * TEST_KADDR in an unused top-level slot of init_mm.  Each case reads through a mapping so the
 * TLB caches it, points the page-table entry at another page and flushes: the read after the
 * flush must see the other page.
 */
#include <norvu/debugfs.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/irqflags.h>
#include <norvu/ktest.h>
#include <norvu/mm_types.h>
#include <norvu/mmu_context.h>
#include <norvu/preempt.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/string.h>
#include <arch/cpufeature.h>
#include <arch/page.h>
#include <arch/paravirt.h>
#include <arch/pgtable_types.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>

#define TEST_UADDR	0x40000000UL		/* top-level slot 0, below any user program */
#define TEST_KSLOT	466UL			/* the unused slot after the vmalloc area */
#define TEST_KADDR	(0xffff000000000000UL | (TEST_KSLOT << PGDIR_SHIFT) | 0x200000UL)

#define PTE_FLAGS	(_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_NX)

static const u64 VALUE[2] = { 0x1111111111111111ULL, 0x2222222222222222ULL };

struct test_space {
	unsigned long *pgd;
	unsigned long *pud, *pmd, *pte;	/* the path to the one test page */
	unsigned long page[2];		/* the pages the entry points at, filled with VALUE[] */
	unsigned long addr;
};

static unsigned long *zeroed_table(void)
{
	return (unsigned long *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
}

static unsigned long table_entry(const void *table)
{
	return __pa(table) | _KERNPG_TABLE;
}

static unsigned long *test_pte(struct test_space *s)
{
	return &s->pte[(s->addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
}

/* Points the test entry at page @which, without flushing. */
static void set_test_page(struct test_space *s, int which, unsigned long extra)
{
	WRITE_ONCE(*test_pte(s), __pa(s->page[which]) | PTE_FLAGS | extra);
}

static u64 read_test(const struct test_space *s)
{
	return READ_ONCE(*(volatile u64 *)s->addr);
}

/*
 * Builds the path to @addr under top-level table @pgd (allocated here when NULL, with the
 * kernel half of init_mm's table) and maps page 0 there.
 */
static bool build_space(struct test_space *s, unsigned long *pgd, unsigned long addr,
			unsigned long extra)
{
	memset(s, 0, sizeof(*s));
	s->addr = addr;
	s->pgd = pgd ? pgd : zeroed_table();
	s->pud = zeroed_table();
	s->pmd = zeroed_table();
	s->pte = zeroed_table();
	s->page[0] = __get_free_page(GFP_KERNEL);
	s->page[1] = __get_free_page(GFP_KERNEL);
	if (!s->pgd || !s->pud || !s->pmd || !s->pte || !s->page[0] || !s->page[1])
		return false;

	if (!pgd)
		memcpy(s->pgd, init_mm.pgd, PAGE_SIZE);
	for (int i = 0; i < 2; i++)
		for (unsigned long off = 0; off < PAGE_SIZE; off += sizeof(u64))
			*(u64 *)(s->page[i] + off) = VALUE[i];

	s->pud[(addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1)] = table_entry(s->pmd);
	s->pmd[(addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1)] = table_entry(s->pte);
	set_test_page(s, 0, extra);
	WRITE_ONCE(s->pgd[(addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)], table_entry(s->pud));
	return true;
}

static void free_space(struct test_space *s, bool own_pgd)
{
	if (own_pgd && s->pgd)
		free_page((unsigned long)s->pgd);
	if (s->pud)
		free_page((unsigned long)s->pud);
	if (s->pmd)
		free_page((unsigned long)s->pmd);
	if (s->pte)
		free_page((unsigned long)s->pte);
	if (s->page[0])
		free_page(s->page[0]);
	if (s->page[1])
		free_page(s->page[1]);
}

/* A user address space with its own test page. */
struct test_mm {
	struct mm_struct mm;
	struct test_space space;
};

static struct test_mm test_mms[2];

static bool test_mm_init(struct test_mm *t)
{
	memset(&t->mm, 0, sizeof(t->mm));
	if (!build_space(&t->space, NULL, TEST_UADDR, 0))
		return false;
	t->mm.pgd = (pgd_t *)t->space.pgd;
	atomic_set(&t->mm.mm_users, 1);
	atomic_set(&t->mm.mm_count, 1);
	init_new_context(NULL, &t->mm);
	return true;
}

static void test_mm_destroy(struct test_mm *t)
{
	/* Never loaded again: its ctx_id is not reused, so stale slots never match. */
	if (this_cpu_read(cpu_tlbstate.loaded_mm) == &t->mm)
		switch_mm(NULL, &init_mm, NULL);
	free_space(&t->space, true);
}

static unsigned long cr3_pcid(void)
{
	return __read_cr3() & X86_CR3_PCID_MASK;
}

static unsigned long cr3_table(void)
{
	return __read_cr3() & PTE_PFN_MASK;
}

KTEST(tlb, boot_state)
{
	u16 asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);

	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm);
	KEXPECT_EQ(init_mm.context.ctx_id, 1ULL);
	KEXPECT_EQ(cr3_table(), __pa(init_mm.pgd));
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.ctxs[asid].ctx_id), init_mm.context.ctx_id);
	KEXPECT_FALSE(this_cpu_read(cpu_tlbstate_shared.is_lazy));
	if (boot_cpu_has(X86_FEATURE_PCID)) {
		KEXPECT_TRUE(__read_cr4() & X86_CR4_PCIDE);
		KEXPECT_EQ(cr3_pcid(), (unsigned long)kern_pcid(asid));
	} else {
		KEXPECT_EQ(cr3_pcid(), 0UL);
	}
	KEXPECT_EQ(__get_current_cr3_fast(), __read_cr3());
	KEXPECT_FALSE(nmi_uaccess_okay());	/* a kernel thread has no user memory */
}

KTEST(tlb, switch_mm_loads_cr3_with_pcid)
{
	struct test_mm *a = &test_mms[0], *b = &test_mms[1];
	u16 init_asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	unsigned long init_cr3 = __read_cr3();
	u16 asid_a, asid_b;

	KASSERT_TRUE(test_mm_init(a));
	KASSERT_TRUE(test_mm_init(b));
	KEXPECT_NE(a->mm.context.ctx_id, b->mm.context.ctx_id);

	switch_mm(NULL, &a->mm, NULL);
	asid_a = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &a->mm);
	KEXPECT_EQ(cr3_table(), __pa(a->space.pgd));
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.ctxs[asid_a].ctx_id), a->mm.context.ctx_id);
	KEXPECT_TRUE(cpumask_test_cpu(0, mm_cpumask(&a->mm)));
	KEXPECT_EQ(read_test(&a->space), VALUE[0]);
	if (boot_cpu_has(X86_FEATURE_PCID)) {
		KEXPECT_EQ(cr3_pcid(), (unsigned long)kern_pcid(asid_a));
		KEXPECT_NE(asid_a, init_asid);
	}

	/* Threads of one process: nothing is reloaded. */
	unsigned long cr3 = __read_cr3();
	switch_mm(NULL, &a->mm, NULL);
	KEXPECT_EQ(__read_cr3(), cr3);

	switch_mm(NULL, &b->mm, NULL);
	asid_b = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	KEXPECT_EQ(cr3_table(), __pa(b->space.pgd));
	if (boot_cpu_has(X86_FEATURE_PCID)) {
		KEXPECT_NE(asid_b, asid_a);
		KEXPECT_EQ(cr3_pcid(), (unsigned long)kern_pcid(asid_b));
	}

	/* Back to a: its slot is still cached and current. */
	switch_mm(NULL, &a->mm, NULL);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.loaded_mm_asid), asid_a);
	KEXPECT_EQ(read_test(&a->space), VALUE[0]);

	/* And back to the kernel's own address space, in its old slot. */
	switch_mm(NULL, &init_mm, NULL);
	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.loaded_mm_asid), init_asid);
	KEXPECT_EQ(__read_cr3(), init_cr3);

	test_mm_destroy(b);
	test_mm_destroy(a);
}

/* The user-address flushes, each after the entry moved to the other page. */
enum user_flush {
	FLUSH_MM_RANGE,
	FLUSH_MM_RANGE_FREED_TABLES,
	FLUSH_MM_OVER_CEILING,
	FLUSH_MM_ALL,
	FLUSH_ONE_USER,
	FLUSH_LOCAL,
	FLUSH_ALL_LOCAL,
	FLUSH_ALL,
	FLUSH_BATCH,
	NR_USER_FLUSHES,
};

static const char *const user_flush_names[] = {
	"flush_tlb_mm_range", "flush_tlb_mm_range(freed_tables)", "flush_tlb_mm_range(34 pages)",
	"flush_tlb_mm", "__flush_tlb_one_user", "__flush_tlb_local", "__flush_tlb_all",
	"flush_tlb_all", "arch_tlbbatch_flush",
};
static_assert(ARRAY_SIZE(user_flush_names) == NR_USER_FLUSHES);

static struct arch_tlbflush_unmap_batch test_batch;

static void do_user_flush(enum user_flush how, struct test_mm *t)
{
	unsigned long addr = t->space.addr;

	preempt_disable();
	switch (how) {
	case FLUSH_MM_RANGE:
		flush_tlb_mm_range(&t->mm, addr, addr + PAGE_SIZE, PAGE_SHIFT, false);
		break;
	case FLUSH_MM_RANGE_FREED_TABLES:
		flush_tlb_mm_range(&t->mm, addr, addr + PAGE_SIZE, PAGE_SHIFT, true);
		break;
	case FLUSH_MM_OVER_CEILING:
		/* The test page is outside the range: only a full flush reaches it. */
		flush_tlb_mm_range(&t->mm, addr + PAGE_SIZE, addr + 35 * PAGE_SIZE, PAGE_SHIFT,
				   false);
		break;
	case FLUSH_MM_ALL:
		flush_tlb_mm(&t->mm);
		break;
	case FLUSH_ONE_USER:
		__flush_tlb_one_user(addr);
		break;
	case FLUSH_LOCAL:
		__flush_tlb_local();
		break;
	case FLUSH_ALL_LOCAL:
		__flush_tlb_all();
		break;
	case FLUSH_ALL:
		flush_tlb_all();
		break;
	case FLUSH_BATCH:
		/* What reclaim does before unmapping for a deferred flush. */
		atomic64_inc(&t->mm.context.tlb_gen);
		cpumask_or(&test_batch.cpumask, &test_batch.cpumask, mm_cpumask(&t->mm));
		test_batch.unmapped_pages = true;
		arch_tlbbatch_flush(&test_batch);
		break;
	case NR_USER_FLUSHES:
		break;
	}
	preempt_enable();
}

KTEST(tlb, user_mapping_fresh_after_each_flush)
{
	struct test_mm *t = &test_mms[0];
	int which = 0;

	KASSERT_TRUE(test_mm_init(t));
	switch_mm(NULL, &t->mm, NULL);
	KEXPECT_EQ(read_test(&t->space), VALUE[0]);

	for (int how = 0; how < NR_USER_FLUSHES; how++) {
		u16 asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);

		KEXPECT_EQ(read_test(&t->space), VALUE[which]);	/* cached now */
		which ^= 1;
		set_test_page(&t->space, which, 0);
		do_user_flush((enum user_flush)how, t);
		if (!KEXPECT_EQ(read_test(&t->space), VALUE[which]))
			pr_info("tlb test: after %s\n", user_flush_names[how]);
		/* Flushes through the address space bring the slot to its generation. */
		KEXPECT_EQ(this_cpu_read(cpu_tlbstate.ctxs[asid].tlb_gen),
			   (u64)atomic64_read(&t->mm.context.tlb_gen));
		KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &t->mm);
	}
	KEXPECT_TRUE(cpumask_empty(&test_batch.cpumask));

	test_mm_destroy(t);
}

KTEST(tlb, flush_of_another_mm_drops_cpu_from_mask)
{
	struct test_mm *a = &test_mms[0], *b = &test_mms[1];
	struct {
		const char *what;
		u8 freed_tables, trim_cpumask;
		bool stays;
	} cases[] = {
		{ "plain request: skipped", 0, 0, true },
		{ "trimming: drops out", 0, 1, false },
		{ "freed tables: drops out", 1, 0, false },
	};
	u16 asid_b;
	u64 gen;

	KASSERT_TRUE(test_mm_init(a));
	KASSERT_TRUE(test_mm_init(b));
	switch_mm(NULL, &a->mm, NULL);
	switch_mm(NULL, &b->mm, NULL);
	asid_b = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	gen = this_cpu_read(cpu_tlbstate.ctxs[asid_b].tlb_gen);

	/* Alone in a's mask and not running a: a flush of a does nothing here. */
	preempt_disable();
	flush_tlb_mm_range(&a->mm, TEST_UADDR, TEST_UADDR + PAGE_SIZE, PAGE_SHIFT, true);
	preempt_enable();
	KEXPECT_TRUE(cpumask_test_cpu(0, mm_cpumask(&a->mm)));

	/* Requests as another CPU would send them: this CPU still holds a's mask bit. */
	for (const auto &c : cases) {
		struct flush_tlb_info info = {};
		unsigned long flags;

		cpumask_set_cpu(0, mm_cpumask(&a->mm));
		info.mm = &a->mm;
		info.start = TEST_UADDR;
		info.end = TEST_UADDR + PAGE_SIZE;
		info.stride_shift = PAGE_SHIFT;
		info.freed_tables = c.freed_tables;
		info.trim_cpumask = c.trim_cpumask;
		info.new_tlb_gen = (u64)atomic64_inc_return(&a->mm.context.tlb_gen);
		info.initiating_cpu = 1;
		local_irq_save(flags);
		native_flush_tlb_multi(cpumask_of(0), &info);
		local_irq_restore(flags);
		if (!KEXPECT_EQ(cpumask_test_cpu(0, mm_cpumask(&a->mm)), c.stays))
			pr_info("tlb test: %s\n", c.what);
		/* Nothing of b was touched. */
		KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &b->mm);
		KEXPECT_EQ(this_cpu_read(cpu_tlbstate.ctxs[asid_b].tlb_gen), gen);
	}

	switch_mm(NULL, &init_mm, NULL);
	test_mm_destroy(b);
	test_mm_destroy(a);
}

KTEST(tlb, lazy_mode_keeps_previous_mm)
{
	struct test_mm *t = &test_mms[0];
	unsigned long cr3;
	u16 asid;

	KASSERT_TRUE(test_mm_init(t));
	switch_mm(NULL, &t->mm, NULL);
	asid = this_cpu_read(cpu_tlbstate.loaded_mm_asid);
	cr3 = __read_cr3();

	/* A kernel thread borrows the address space. */
	enter_lazy_tlb(&t->mm, current);
	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate_shared.is_lazy));
	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &t->mm);
	KEXPECT_EQ(__read_cr3(), cr3);
	KEXPECT_EQ(read_test(&t->space), VALUE[0]);

	/* Back to the same address space with nothing changed: no reload. */
	switch_mm(NULL, &t->mm, NULL);
	KEXPECT_FALSE(this_cpu_read(cpu_tlbstate_shared.is_lazy));
	KEXPECT_EQ(__read_cr3(), cr3);

	/* A flush skipped this lazy CPU: the return flushes, in the same slot. */
	enter_lazy_tlb(&t->mm, current);
	set_test_page(&t->space, 1, 0);
	atomic64_inc(&t->mm.context.tlb_gen);
	switch_mm(NULL, &t->mm, NULL);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.loaded_mm_asid), asid);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.ctxs[asid].tlb_gen),
		   (u64)atomic64_read(&t->mm.context.tlb_gen));
	KEXPECT_EQ(read_test(&t->space), VALUE[1]);

	/* A flush that reaches a lazy CPU sends it to init_mm. */
	enter_lazy_tlb(&t->mm, current);
	preempt_disable();
	flush_tlb_mm_range(&t->mm, TEST_UADDR, TEST_UADDR + PAGE_SIZE, PAGE_SHIFT, true);
	preempt_enable();
	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm);
	KEXPECT_FALSE(this_cpu_read(cpu_tlbstate_shared.is_lazy));
	KEXPECT_EQ(cr3_table(), __pa(init_mm.pgd));

	/* leave_mm() does the same on request; on init_mm lazy mode does not start. */
	switch_mm(NULL, &t->mm, NULL);
	enter_lazy_tlb(&t->mm, current);
	leave_mm();
	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm);
	KEXPECT_FALSE(this_cpu_read(cpu_tlbstate_shared.is_lazy));
	enter_lazy_tlb(&init_mm, current);
	KEXPECT_FALSE(this_cpu_read(cpu_tlbstate_shared.is_lazy));

	test_mm_destroy(t);
}

KTEST(tlb, temporary_mm_and_nmi_uaccess)
{
	struct test_mm *t = &test_mms[0];
	struct mm_struct *prev;

	KASSERT_TRUE(test_mm_init(t));

	preempt_disable();
	prev = use_temporary_mm(&t->mm);
	KEXPECT_TRUE(prev == &init_mm);
	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &t->mm);
	KEXPECT_EQ(read_test(&t->space), VALUE[0]);
	KEXPECT_FALSE(nmi_uaccess_okay());	/* not the task's own address space */

	current->mm = &t->mm;
	KEXPECT_TRUE(nmi_uaccess_okay());
	this_cpu_write(cpu_tlbstate.loaded_mm, LOADED_MM_SWITCHING);
	KEXPECT_FALSE(nmi_uaccess_okay());	/* in the middle of a switch */
	this_cpu_write(cpu_tlbstate.loaded_mm, &t->mm);
	current->mm = NULL;

	unuse_temporary_mm(prev);
	preempt_enable();
	KEXPECT_TRUE(this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm);
	KEXPECT_FALSE(cpumask_test_cpu(0, mm_cpumask(&t->mm)));

	test_mm_destroy(t);
}

/* The kernel-address flushes; each must reach a global kernel entry. */
KTEST(tlb, kernel_mapping_fresh_after_each_flush)
{
	unsigned long *kpgd = (unsigned long *)init_mm.pgd;
	struct test_space k;
	int which = 0;
	enum { ONE_KERNEL, KERNEL_RANGE, KERNEL_RANGE_OVER_CEILING, ALL, NR } how;
	static const char *const names[NR] = {
		"flush_tlb_one_kernel", "flush_tlb_kernel_range",
		"flush_tlb_kernel_range(34 pages elsewhere)", "flush_tlb_all",
	};

	KASSERT_EQ(kpgd[TEST_KSLOT], 0UL);
	KASSERT_TRUE(build_space(&k, kpgd, TEST_KADDR, _PAGE_GLOBAL));
	KEXPECT_EQ(read_test(&k), VALUE[0]);

	for (how = ONE_KERNEL; how < NR; how = (decltype(how))(how + 1)) {
		KEXPECT_EQ(read_test(&k), VALUE[which]);	/* cached now */
		which ^= 1;
		set_test_page(&k, which, _PAGE_GLOBAL);
		switch (how) {
		case ONE_KERNEL:
			preempt_disable();
			flush_tlb_one_kernel(TEST_KADDR);
			preempt_enable();
			break;
		case KERNEL_RANGE:
			flush_tlb_kernel_range(TEST_KADDR - PAGE_SIZE, TEST_KADDR + PAGE_SIZE);
			break;
		case KERNEL_RANGE_OVER_CEILING:
			/* 34 pages above the mapping: past the ceiling, so everything goes. */
			flush_tlb_kernel_range(TEST_KADDR + PAGE_SIZE,
					       TEST_KADDR + (tlb_single_page_flush_ceiling + 2) *
							    PAGE_SIZE);
			break;
		case ALL:
			flush_tlb_all();
			break;
		case NR:
			break;
		}
		if (!KEXPECT_EQ(read_test(&k), VALUE[which]))
			pr_info("tlb test: after %s\n", names[how]);
	}

	WRITE_ONCE(kpgd[TEST_KSLOT], 0UL);
	flush_tlb_all();
	free_space(&k, false);
}

/* The ceiling's debugfs file, through a buffer in a test address space (user memory). */
KTEST(tlb, single_page_flush_ceiling_file)
{
	struct test_mm *t = &test_mms[0];
	struct dentry *file = debugfs_lookup_path("x86/tlb_single_page_flush_ceiling");
	char *ubuf = (char *)TEST_UADDR;
	const unsigned long saved = tlb_single_page_flush_ceiling;
	struct {
		const char *text;
		ssize_t ret;
		unsigned long ceiling;
	} cases[] = {
		{ "0x10", 4, 16 },
		{ "-1", -EINVAL, 16 },		/* negative: refused, unchanged */
		{ "junk", -EINVAL, 16 },
		{ "0", 1, 0 },			/* every request becomes a full flush */
		{ "12\n", 3, 12 },
		{ "0000000000000000000000000000000000000000045", 43, 0 },	/* cut to 31 bytes */
		{ "33", 2, 33 },
	};

	KASSERT_TRUE(file != NULL);
	KEXPECT_EQ(debugfs_entry_mode(file) & 0777, (umode_t)0600);
	KASSERT_TRUE(test_mm_init(t));
	switch_mm(NULL, &t->mm, NULL);

	/* A kernel buffer is not user memory. */
	char kbuf[8] = "5";
	KEXPECT_EQ(debugfs_write_file(file, kbuf, 1), (ssize_t)-EFAULT);

	for (const auto &c : cases) {
		size_t len = strlen(c.text);

		memcpy(ubuf, c.text, len);
		KEXPECT_EQ(debugfs_write_file(file, ubuf, len), c.ret);
		if (!KEXPECT_EQ(tlb_single_page_flush_ceiling, c.ceiling))
			pr_info("tlb test: after writing \"%s\"\n", c.text);
	}
	/* 31 zeros leave "0" after the cut; the tail "45" is never seen. */

	memset(ubuf, 0, 16);
	KEXPECT_EQ(debugfs_read_file(file, ubuf, 16), (ssize_t)3);
	KEXPECT_STREQ(ubuf, "33\n");

	tlb_single_page_flush_ceiling = saved;
	switch_mm(NULL, &init_mm, NULL);
	test_mm_destroy(t);
}

/*
 * Bring-up and resume reload CR3 into slot 0 and record the loaded address space's own
 * generation there: a later flush of that address space must still be carried out.
 */
KTEST(tlb, reinitialised_slot_keeps_loaded_generation)
{
	struct test_mm *t = &test_mms[0];
	unsigned long flags;

	KASSERT_TRUE(test_mm_init(t));
	switch_mm(NULL, &t->mm, NULL);
	/* A fresh address space is at a generation below init_mm's. */
	KEXPECT_LT((u64)atomic64_read(&t->mm.context.tlb_gen),
		   (u64)atomic64_read(&init_mm.context.tlb_gen));

	local_irq_save(flags);
	initialize_tlbstate_and_flush();
	local_irq_restore(flags);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.loaded_mm_asid), 0);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.ctxs[0].ctx_id), t->mm.context.ctx_id);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.ctxs[0].tlb_gen),
		   (u64)atomic64_read(&t->mm.context.tlb_gen));
	KEXPECT_EQ(__read_cr3(), __get_current_cr3_fast());

	KEXPECT_EQ(read_test(&t->space), VALUE[0]);	/* cached now */
	set_test_page(&t->space, 1, 0);
	preempt_disable();
	flush_tlb_mm_range(&t->mm, TEST_UADDR, TEST_UADDR + PAGE_SIZE, PAGE_SHIFT, false);
	preempt_enable();
	KEXPECT_EQ(read_test(&t->space), VALUE[1]);

	/* Back to the boot state: init_mm in slot 0. */
	switch_mm(NULL, &init_mm, NULL);
	local_irq_save(flags);
	initialize_tlbstate_and_flush();
	local_irq_restore(flags);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.ctxs[0].ctx_id), init_mm.context.ctx_id);
	test_mm_destroy(t);
}

/* Counting wrappers around the native flush slots (full: global, or local without PGE). */
static unsigned long full_flushes, one_user_flushes;
static void (*saved_flush_tlb_kernel)(void);
static void (*saved_flush_tlb_user)(void);
static void (*saved_flush_tlb_one_user)(unsigned long addr);

static void counting_flush_tlb_kernel(void)
{
	full_flushes++;
	saved_flush_tlb_kernel();
}

static void counting_flush_tlb_user(void)
{
	full_flushes++;
	saved_flush_tlb_user();
}

static void counting_flush_tlb_one_user(unsigned long addr)
{
	one_user_flushes++;
	saved_flush_tlb_one_user(addr);
}

/*
 * flush_tlb_kernel_range() flushes page by page up to the ceiling and everything (global
 * entries included) above it.
 */
KTEST(tlb, kernel_range_above_ceiling_is_full_flush)
{
	const unsigned long saved = tlb_single_page_flush_ceiling;
	const unsigned long base = TEST_KADDR;
	struct {
		unsigned long pages, ceiling;
		bool full;
	} cases[] = {
		{ 1, 33, false },
		{ 33, 33, false },	/* exactly the ceiling: page by page */
		{ 34, 33, true },	/* one more: full */
		{ 1000, 33, true },
		{ 1, 0, true },		/* ceiling 0: every request is full */
		{ 0, 0, false },	/* an empty range flushes nothing */
		{ 100, 100, false },
	};

	saved_flush_tlb_kernel = pv_ops.mmu.flush_tlb_kernel;
	saved_flush_tlb_user = pv_ops.mmu.flush_tlb_user;
	saved_flush_tlb_one_user = pv_ops.mmu.flush_tlb_one_user;
	/* No other task may flush (for real) while the counting stand-ins are installed. */
	preempt_disable();
	pv_ops.mmu.flush_tlb_kernel = counting_flush_tlb_kernel;
	pv_ops.mmu.flush_tlb_user = counting_flush_tlb_user;
	pv_ops.mmu.flush_tlb_one_user = counting_flush_tlb_one_user;

	for (const auto &c : cases) {
		tlb_single_page_flush_ceiling = c.ceiling;
		full_flushes = one_user_flushes = 0;
		flush_tlb_kernel_range(base, base + c.pages * PAGE_SIZE);
		if (!KEXPECT_EQ(full_flushes, (c.full ? 1UL : 0UL)) ||
		    !KEXPECT_EQ(one_user_flushes, (c.full ? 0UL : c.pages)))
			pr_info("tlb test: %lu pages, ceiling %lu\n", c.pages, c.ceiling);
	}

	pv_ops.mmu.flush_tlb_kernel = saved_flush_tlb_kernel;
	pv_ops.mmu.flush_tlb_user = saved_flush_tlb_user;
	pv_ops.mmu.flush_tlb_one_user = saved_flush_tlb_one_user;
	preempt_enable();
	tlb_single_page_flush_ceiling = saved;
}

/*
 * A switch for a user task records its address space with the task's speculation requests
 * in the two low bits; kernel threads (no mm) leave the record alone.
 */
KTEST(tlb, switch_records_last_user_mm)
{
	struct test_mm *a = &test_mms[0], *b = &test_mms[1];
	struct task_struct *tsk = current;
	const unsigned long saved_flags = tsk->thread_info.flags;
	const unsigned long ib = 1UL << TIF_SPEC_IB, l1d = 1UL << TIF_SPEC_L1D_FLUSH;

	KASSERT_TRUE(test_mm_init(a));
	KASSERT_TRUE(test_mm_init(b));

	tsk->mm = &a->mm;
	tsk->thread_info.flags = saved_flags | ib;
	switch_mm(NULL, &a->mm, tsk);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.last_user_mm_spec), (unsigned long)&a->mm | 1UL);

	tsk->mm = &b->mm;
	tsk->thread_info.flags = (saved_flags & ~ib) | l1d;
	switch_mm(NULL, &b->mm, tsk);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.last_user_mm_spec), (unsigned long)&b->mm | 2UL);

	/* A kernel thread's switch keeps the last user address space. */
	tsk->mm = NULL;
	tsk->thread_info.flags = saved_flags;
	switch_mm(NULL, &init_mm, tsk);
	KEXPECT_EQ(this_cpu_read(cpu_tlbstate.last_user_mm_spec), (unsigned long)&b->mm | 2UL);

	test_mm_destroy(b);
	test_mm_destroy(a);
}

/*
 * CR4.PCE follows the loaded address space: its perf_rdpmc_allowed, unless the system-wide
 * "always" or "never" setting overrides it; cr4_update_pce() re-evaluates it in place.
 */
KTEST(tlb, cr4_pce_follows_the_loaded_mm)
{
	struct test_mm *a = &test_mms[0], *b = &test_mms[1];
	struct {
		const char *what;
		bool always, never;
		int allowed_a;
		bool pce_a, pce_b;
	} cases[] = {
		{ "per address space", false, false, 1, true, false },
		{ "nobody allowed", false, false, 0, false, false },
		{ "always", true, false, 0, true, true },
		{ "never", false, true, 1, false, false },
	};

	KASSERT_TRUE(test_mm_init(a));
	KASSERT_TRUE(test_mm_init(b));

	for (const auto &c : cases) {
		if (c.always)
			static_branch_enable(&rdpmc_always_available_key);
		if (c.never)
			static_branch_enable(&rdpmc_never_available_key);
		atomic_set(&a->mm.context.perf_rdpmc_allowed, c.allowed_a);

		switch_mm(NULL, &a->mm, NULL);
		bool pce_a = (__read_cr4() & X86_CR4_PCE) != 0;
		switch_mm(NULL, &b->mm, NULL);
		bool pce_b = (__read_cr4() & X86_CR4_PCE) != 0;
		if (!KEXPECT_EQ(pce_a, c.pce_a) || !KEXPECT_EQ(pce_b, c.pce_b))
			pr_info("tlb test: CR4.PCE %s\n", c.what);

		static_branch_disable(&rdpmc_always_available_key);
		static_branch_disable(&rdpmc_never_available_key);
	}

	/* A change of the loaded space's setting takes effect at the callback, not before. */
	atomic_set(&b->mm.context.perf_rdpmc_allowed, 1);
	KEXPECT_FALSE(__read_cr4() & X86_CR4_PCE);
	cr4_update_pce(NULL);
	KEXPECT_TRUE(__read_cr4() & X86_CR4_PCE);
	KEXPECT_TRUE(cr4_read_shadow() & X86_CR4_PCE);

	switch_mm(NULL, &init_mm, NULL);
	KEXPECT_FALSE(__read_cr4() & X86_CR4_PCE);
	test_mm_destroy(b);
	test_mm_destroy(a);
}
