/*
 * The paravirtual operations table: the order of its groups and slots, the native default of
 * every slot, and the callee-saved wrappers (they keep every register but rax).
 */
#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/spinlock.h>
#include <arch/paravirt.h>
#include <arch/pgtable.h>

namespace {

#define SLOT(group, name)	(offsetof(struct paravirt_patch_template, group) + \
				 offsetof(struct pv_##group##_ops, name))

struct slot_case {
	const char *name;
	size_t offset;
	unsigned int index;	/* position in the whole table, in pointers */
};

const slot_case slot_order[] = {
	{ "cpu.io_delay", SLOT(cpu, io_delay), 0 },
	{ "cpu.get_debugreg", SLOT(cpu, get_debugreg), 1 },
	{ "cpu.set_debugreg", SLOT(cpu, set_debugreg), 2 },
	{ "cpu.read_cr0", SLOT(cpu, read_cr0), 3 },
	{ "cpu.write_cr0", SLOT(cpu, write_cr0), 4 },
	{ "cpu.write_cr4", SLOT(cpu, write_cr4), 5 },
	{ "cpu.load_tr_desc", SLOT(cpu, load_tr_desc), 6 },
	{ "cpu.load_gdt", SLOT(cpu, load_gdt), 7 },
	{ "cpu.load_idt", SLOT(cpu, load_idt), 8 },
	{ "cpu.set_ldt", SLOT(cpu, set_ldt), 9 },
	{ "cpu.store_tr", SLOT(cpu, store_tr), 10 },
	{ "cpu.load_tls", SLOT(cpu, load_tls), 11 },
	{ "cpu.load_gs_index", SLOT(cpu, load_gs_index), 12 },
	{ "cpu.write_ldt_entry", SLOT(cpu, write_ldt_entry), 13 },
	{ "cpu.write_gdt_entry", SLOT(cpu, write_gdt_entry), 14 },
	{ "cpu.write_idt_entry", SLOT(cpu, write_idt_entry), 15 },
	{ "cpu.alloc_ldt", SLOT(cpu, alloc_ldt), 16 },
	{ "cpu.free_ldt", SLOT(cpu, free_ldt), 17 },
	{ "cpu.load_sp0", SLOT(cpu, load_sp0), 18 },
	{ "cpu.invalidate_io_bitmap", SLOT(cpu, invalidate_io_bitmap), 19 },
	{ "cpu.update_io_bitmap", SLOT(cpu, update_io_bitmap), 20 },
	{ "cpu.cpuid", SLOT(cpu, cpuid), 21 },
	{ "cpu.read_msr", SLOT(cpu, read_msr), 22 },
	{ "cpu.write_msr", SLOT(cpu, write_msr), 23 },
	{ "cpu.read_msr_safe", SLOT(cpu, read_msr_safe), 24 },
	{ "cpu.write_msr_safe", SLOT(cpu, write_msr_safe), 25 },
	{ "cpu.read_pmc", SLOT(cpu, read_pmc), 26 },
	{ "cpu.start_context_switch", SLOT(cpu, start_context_switch), 27 },
	{ "cpu.end_context_switch", SLOT(cpu, end_context_switch), 28 },
	{ "irq.save_fl", SLOT(irq, save_fl), 29 },
	{ "irq.irq_disable", SLOT(irq, irq_disable), 30 },
	{ "irq.irq_enable", SLOT(irq, irq_enable), 31 },
	{ "irq.safe_halt", SLOT(irq, safe_halt), 32 },
	{ "irq.halt", SLOT(irq, halt), 33 },
	{ "mmu.flush_tlb_user", SLOT(mmu, flush_tlb_user), 34 },
	{ "mmu.flush_tlb_kernel", SLOT(mmu, flush_tlb_kernel), 35 },
	{ "mmu.flush_tlb_one_user", SLOT(mmu, flush_tlb_one_user), 36 },
	{ "mmu.flush_tlb_multi", SLOT(mmu, flush_tlb_multi), 37 },
	{ "mmu.exit_mmap", SLOT(mmu, exit_mmap), 38 },
	{ "mmu.notify_page_enc_status_changed", SLOT(mmu, notify_page_enc_status_changed), 39 },
	{ "mmu.read_cr2", SLOT(mmu, read_cr2), 40 },
	{ "mmu.write_cr2", SLOT(mmu, write_cr2), 41 },
	{ "mmu.read_cr3", SLOT(mmu, read_cr3), 42 },
	{ "mmu.write_cr3", SLOT(mmu, write_cr3), 43 },
	{ "mmu.enter_mmap", SLOT(mmu, enter_mmap), 44 },
	{ "mmu.pgd_alloc", SLOT(mmu, pgd_alloc), 45 },
	{ "mmu.pgd_free", SLOT(mmu, pgd_free), 46 },
	{ "mmu.alloc_pte", SLOT(mmu, alloc_pte), 47 },
	{ "mmu.alloc_pmd", SLOT(mmu, alloc_pmd), 48 },
	{ "mmu.alloc_pud", SLOT(mmu, alloc_pud), 49 },
	{ "mmu.alloc_p4d", SLOT(mmu, alloc_p4d), 50 },
	{ "mmu.release_pte", SLOT(mmu, release_pte), 51 },
	{ "mmu.release_pmd", SLOT(mmu, release_pmd), 52 },
	{ "mmu.release_pud", SLOT(mmu, release_pud), 53 },
	{ "mmu.release_p4d", SLOT(mmu, release_p4d), 54 },
	{ "mmu.set_pte", SLOT(mmu, set_pte), 55 },
	{ "mmu.set_pmd", SLOT(mmu, set_pmd), 56 },
	{ "mmu.ptep_modify_prot_start", SLOT(mmu, ptep_modify_prot_start), 57 },
	{ "mmu.ptep_modify_prot_commit", SLOT(mmu, ptep_modify_prot_commit), 58 },
	{ "mmu.pte_val", SLOT(mmu, pte_val), 59 },
	{ "mmu.make_pte", SLOT(mmu, make_pte), 60 },
	{ "mmu.pgd_val", SLOT(mmu, pgd_val), 61 },
	{ "mmu.make_pgd", SLOT(mmu, make_pgd), 62 },
	{ "mmu.set_pud", SLOT(mmu, set_pud), 63 },
	{ "mmu.pmd_val", SLOT(mmu, pmd_val), 64 },
	{ "mmu.make_pmd", SLOT(mmu, make_pmd), 65 },
	{ "mmu.pud_val", SLOT(mmu, pud_val), 66 },
	{ "mmu.make_pud", SLOT(mmu, make_pud), 67 },
	{ "mmu.set_p4d", SLOT(mmu, set_p4d), 68 },
	{ "mmu.p4d_val", SLOT(mmu, p4d_val), 69 },
	{ "mmu.make_p4d", SLOT(mmu, make_p4d), 70 },
	{ "mmu.set_pgd", SLOT(mmu, set_pgd), 71 },
	{ "mmu.lazy_mode.enter", SLOT(mmu, lazy_mode.enter), 72 },
	{ "mmu.lazy_mode.leave", SLOT(mmu, lazy_mode.leave), 73 },
	{ "mmu.lazy_mode.flush", SLOT(mmu, lazy_mode.flush), 74 },
	{ "mmu.set_fixmap", SLOT(mmu, set_fixmap), 75 },
	{ "lock.queued_spin_lock_slowpath", SLOT(lock, queued_spin_lock_slowpath), 76 },
	{ "lock.queued_spin_unlock", SLOT(lock, queued_spin_unlock), 77 },
	{ "lock.wait", SLOT(lock, wait), 78 },
	{ "lock.kick", SLOT(lock, kick), 79 },
	{ "lock.vcpu_is_preempted", SLOT(lock, vcpu_is_preempted), 80 },
};

TEST(PvOps, GroupsAndSlotsAreInTheirFixedOrder)
{
	ASSERT_EQ(sizeof(pv_ops), std::size(slot_order) * sizeof(void *));
	for (const slot_case &c : slot_order)
		EXPECT_EQ(c.offset, c.index * sizeof(void *)) << c.name;
}

/* The slot at table position @index, as a plain address. */
void *slot_at(unsigned int index)
{
	void *p;

	memcpy(&p, (const char *)&pv_ops + index * sizeof(void *), sizeof(p));
	return p;
}

TEST(PvOps, EverySlotHoldsItsNativeDefault)
{
	struct {
		unsigned int index;
		void *expected;
	} const defaults[] = {
		{ 0, (void *)native_io_delay },
		{ 1, (void *)pv_native_get_debugreg },
		{ 2, (void *)pv_native_set_debugreg },
		{ 6, (void *)native_load_tr_desc },
		{ 9, (void *)native_set_ldt },
		{ 11, (void *)native_load_tls },
		{ 12, (void *)native_load_gs_index },
		{ 13, (void *)native_write_ldt_entry },
		{ 14, (void *)native_write_gdt_entry },
		{ 15, (void *)native_write_idt_entry },
		{ 18, (void *)native_load_sp0 },
		{ 19, (void *)native_tss_invalidate_io_bitmap },
		{ 20, (void *)native_tss_update_io_bitmap },
		{ 26, (void *)native_read_pmc },
		{ 29, (void *)pv_native_save_fl },
		{ 30, (void *)pv_native_irq_disable },
		{ 31, (void *)pv_native_irq_enable },
		{ 32, (void *)pv_native_safe_halt },
		{ 40, (void *)pv_native_read_cr2 },
		{ 41, (void *)pv_native_write_cr2 },
		{ 42, (void *)pv_native_read_cr3 },
		{ 43, (void *)pv_native_write_cr3 },
		{ 45, (void *)__paravirt_pgd_alloc },
		{ 55, (void *)native_set_pte },
		{ 56, (void *)native_set_pmd },
		{ 57, (void *)__ptep_modify_prot_start },
		{ 58, (void *)__ptep_modify_prot_commit },
		{ 63, (void *)native_set_pud },
		{ 68, (void *)native_set_p4d },
		{ 71, (void *)native_set_pgd },
		{ 72, (void *)paravirt_nop },
		{ 73, (void *)paravirt_nop },
		{ 74, (void *)paravirt_nop },
		{ 75, (void *)native_set_fixmap },
		{ 76, (void *)native_queued_spin_lock_slowpath },
		{ 77, (void *)PV_CALLEE_SAVE(native_queued_spin_unlock) },
		{ 78, (void *)paravirt_nop_wait },
		{ 79, (void *)paravirt_nop_kick },
		{ 80, (void *)PV_CALLEE_SAVE(__native_vcpu_is_preempted) },
	};

	for (const auto &d : defaults)
		EXPECT_EQ(slot_at(d.index), d.expected) << slot_order[d.index].name;
	/* Every value conversion is the one identity wrapper. */
	for (unsigned int i : { 59u, 60u, 61u, 62u, 64u, 65u, 66u, 67u, 69u, 70u })
		EXPECT_EQ(slot_at(i), (void *)_paravirt_ident_64) << slot_order[i].name;
	/* The no-op slots do nothing and return nothing; they are still filled in. */
	for (unsigned int i = 0; i < std::size(slot_order); i++)
		EXPECT_NE(slot_at(i), nullptr) << slot_order[i].name;
	EXPECT_EQ(pv_ops.mmu.pgd_alloc(nullptr), 0);
}

TEST(PvOps, NativeLockSlotsAreRecognisedUntilReplaced)
{
	EXPECT_TRUE(pv_is_native_spin_unlock());
	EXPECT_TRUE(pv_is_native_vcpu_is_preempted());
	EXPECT_FALSE(vcpu_is_preempted(3));

	auto saved = pv_ops.lock.queued_spin_unlock;
	pv_ops.lock.queued_spin_unlock = __pv_queued_spin_unlock;
	EXPECT_FALSE(pv_is_native_spin_unlock());
	pv_ops.lock.queued_spin_unlock = saved;
	EXPECT_TRUE(pv_is_native_spin_unlock());

	/* The wrapped native unlock releases the lock byte. */
	struct qspinlock lock = {};
	lock.locked = 1;
	pv_ops.lock.queued_spin_unlock(&lock);
	EXPECT_EQ(lock.locked, 0);
}

/*
 * Calls @fn with @arg in rdi and recognisable values in every other caller-saved register but
 * rax; returns rax and whether all those registers came back unchanged.
 */
bool call_keeps_registers(void *fn, u64 arg, u64 *ret)
{
	register u64 r8 __asm__("r8") = 0x8888888888888888ULL;
	register u64 r9 __asm__("r9") = 0x9999999999999999ULL;
	register u64 r10 __asm__("r10") = 0x1010101010101010ULL;
	register u64 r11 __asm__("r11") = 0x1111111111111111ULL;
	u64 rdi = arg, rsi = 0x5151515151515151ULL, rdx = 0xd0d0d0d0d0d0d0d0ULL;
	u64 rcx = 0xc0c0c0c0c0c0c0c0ULL, rax;

	/* Step over the red zone: this function's locals may live there. */
	__asm__ __volatile__("sub $128, %%rsp\n\t"
			     "call *%[fn]\n\t"
			     "add $128, %%rsp"
			     : "=a"(rax), "+D"(rdi), "+S"(rsi), "+d"(rdx), "+c"(rcx), "+r"(r8),
			       "+r"(r9), "+r"(r10), "+r"(r11)
			     : [fn] "m"(fn)
			     : "memory", "cc");
	*ret = rax;
	return rdi == arg && rsi == 0x5151515151515151ULL && rdx == 0xd0d0d0d0d0d0d0d0ULL &&
	       rcx == 0xc0c0c0c0c0c0c0c0ULL && r8 == 0x8888888888888888ULL &&
	       r9 == 0x9999999999999999ULL && r10 == 0x1010101010101010ULL &&
	       r11 == 0x1111111111111111ULL;
}

TEST(PvOps, CalleeSavedWrappersKeepEveryRegisterButRax)
{
	unsigned int seed = (unsigned int)host::test_seed();
	std::mt19937_64 rng(seed);
	SCOPED_TRACE("NORVU_SEED=" + std::to_string(seed));
	u64 ret;

	for (int i = 0; i < 64; i++) {
		u64 v = rng();

		ASSERT_TRUE(call_keeps_registers((void *)pv_ops.mmu.pte_val.func, v, &ret));
		EXPECT_EQ(ret, v);
	}
	ASSERT_TRUE(call_keeps_registers((void *)pv_ops.lock.vcpu_is_preempted.func, 5, &ret));
	EXPECT_EQ(ret & 0xff, 0u);

	struct qspinlock lock = {};
	lock.locked = 1;
	ASSERT_TRUE(call_keeps_registers((void *)pv_ops.lock.queued_spin_unlock.func,
					 (u64)&lock, &ret));
	EXPECT_EQ(lock.locked, 0);
}

TEST(PvOps, EntryValuesGoThroughTheIdentitySlots)
{
	const u64 v = 0x80000000deadb067ULL;

	EXPECT_EQ(pte_val(__pte(v)), v);
	EXPECT_EQ(pmd_val(__pmd(v)), v);
	EXPECT_EQ(pud_val(__pud(v)), v);
	EXPECT_EQ(p4d_val(__p4d(v)), v);
	EXPECT_EQ(pgd_val(__pgd(v)), v);

	pte_t pte = {};
	set_pte(&pte, __pte(v));
	EXPECT_EQ(native_pte_val(pte), v);
	pmd_t pmd = {};
	set_pmd(&pmd, __pmd(v));
	EXPECT_EQ(native_pmd_val(pmd), v);
	pud_t pud = {};
	set_pud(&pud, __pud(v));
	EXPECT_EQ(native_pud_val(pud), v);
	pgd_t pgd = {};
	set_pgd(&pgd, __pgd(v));
	EXPECT_EQ(native_pgd_val(pgd), v);
}

} /* namespace */
