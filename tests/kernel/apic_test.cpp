/*
 * The local APIC: the MADT walk on the machine's tables, the drivers' register mapping and
 * command encodings, the cluster collapse of IPIs, the extended LVT reservation rules, the
 * timer rate measured against the TSC and a self-IPI that reaches its vector.
 */
#include <norvu/acpi.h>
#include <norvu/clockchips.h>
#include <norvu/cpumask.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/irqflags.h>
#include <norvu/ktest.h>
#include <norvu/tick.h>
#include <norvu/slab.h>
#include <norvu/smp.h>
#include <norvu/string.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/i8259.h>
#include <arch/irq_vectors.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/tsc.h>

/* "@key=N" on the command line, or @def when it is absent. */
static unsigned int apic_test_param(const char *key, unsigned int def)
{
	const char *p = strstr(boot_command_line, key);
	unsigned int n = 0;

	if (!p)
		return def;
	for (p += strlen(key); *p >= '0' && *p <= '9'; p++)
		n = n * 10 + (unsigned int)(*p - '0');
	return n ? n : def;
}

/* "apic_test.cpus=N": the processors QEMU was given (default 1). */
static unsigned int apic_test_cpus(void)
{
	return apic_test_param("apic_test.cpus=", 1);
}

/* "apic_test.maxcpus=N": the processors QEMU can hot-add up to (default: the present ones). */
static unsigned int apic_test_maxcpus(void)
{
	return apic_test_param("apic_test.maxcpus=", apic_test_cpus());
}

/* ---- MADT ------------------------------------------------------------------------------- */

static unsigned int madt_lapics, madt_ioapics;
static u32 madt_ioapic_addr, madt_ioapic_gsi;

static int count_lapic(union acpi_subtable_headers *h, const unsigned long end)
{
	auto *p = (struct acpi_madt_local_apic *)h;

	if (p->lapic_flags & ACPI_MADT_ENABLED)
		madt_lapics++;
	return 0;
}

static int count_ioapic(union acpi_subtable_headers *h, const unsigned long end)
{
	auto *p = (struct acpi_madt_io_apic *)h;

	if (!madt_ioapics++) {
		madt_ioapic_addr = p->address;
		madt_ioapic_gsi = p->global_irq_base;
	}
	return 0;
}

KTEST(apic, madt_lists_the_processors_and_the_ioapic)
{
	unsigned int cpus = apic_test_cpus(), maxcpus = apic_test_maxcpus();
	auto *madt = (struct acpi_table_madt *)acpi_get_table_by_sig(ACPI_SIG_MADT);

	madt_lapics = madt_ioapics = 0;
	KASSERT_TRUE(madt != nullptr);
	/* QEMU lists every CPU it can hot-add; only the present ones are enabled. */
	KEXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_lapic, 0),
		   (int)maxcpus);
	KEXPECT_EQ(madt_lapics, cpus);
	/* The table's PC/AT flag tells the legacy PIC code that a dual 8259 is there. */
	KEXPECT_EQ(pcat_compat, (madt->flags & ACPI_MADT_PCAT_COMPAT) != 0);
	KEXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, count_ioapic, 0), 1);
	KEXPECT_EQ(madt_ioapic_addr, 0xfec00000u);
	KEXPECT_EQ(madt_ioapic_gsi, 0u);
	if (apic_is_disabled) {
		/* "nolapic": the processors are not taken from the table. */
		KEXPECT_FALSE(acpi_lapic);
		KEXPECT_EQ(smp_found_config, 0);
	} else {
		/* QEMU routes the timer (IRQ 0) to GSI 2. */
		KEXPECT_EQ(acpi_int_src_ovr[0].gsi, 2);
		KEXPECT_TRUE(acpi_lapic);
		KEXPECT_EQ(smp_found_config, 1);
	}
	/* A limit stops the walk. */
	madt_lapics = 0;
	KEXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_lapic, 1), 1);
}

KTEST(apic, madt_processor_entry_rules)
{
	static const struct { u8 rev, minor; bool supported; } revs[] = {
		{ 1, 0, false }, { 5, 1, false }, { 6, 2, false }, { 6, 3, true }, { 6, 5, true },
		{ 7, 0, true },
	};
	static const struct { u32 flags; bool old_fw, new_fw; } entries[] = {
		{ 0, true, false },				/* disabled: hot-pluggable before 6.3 */
		{ ACPI_MADT_ENABLED, true, true },
		{ ACPI_MADT_ONLINE_CAPABLE, true, true },
		{ ACPI_MADT_ENABLED | ACPI_MADT_ONLINE_CAPABLE, true, true },
	};
	static const struct { u32 id; bool with_lapic, without_lapic; } x2[] = {
		{ 0, true, false }, { 0xFE, true, false }, { 0xFF, false, false },
		{ 0x100, false, false }, { 0xFFFFFFFF, true, true },
	};

	for (const auto &r : revs)
		KEXPECT_EQ(acpi_online_capable_supported(r.rev, r.minor), r.supported);
	for (const auto &e : entries) {
		KEXPECT_EQ(acpi_processor_entry_usable(e.flags, false), e.old_fw);
		KEXPECT_EQ(acpi_processor_entry_usable(e.flags, true), e.new_fw);
	}
	/* Low x2APIC IDs repeat the xAPIC entries; alone in the table they are the CPUs. */
	for (const auto &e : x2) {
		KEXPECT_EQ(acpi_x2apic_entry_ignored(e.id, true), e.with_lapic);
		KEXPECT_EQ(acpi_x2apic_entry_ignored(e.id, false), e.without_lapic);
	}
}

KTEST(apic, table_lookup_and_checksums)
{
	struct acpi_table_header *madt = acpi_get_table_by_sig(ACPI_SIG_MADT);
	u8 buf[4] = { 1, 2, 3, (u8)(0 - 6) };

	KASSERT_TRUE(madt != nullptr);
	KEXPECT_EQ(acpi_tb_checksum((const u8 *)madt, madt->length), 0);
	KEXPECT_EQ(acpi_tb_checksum(buf, 4), 0);
	buf[0] = 2;
	KEXPECT_EQ(acpi_tb_checksum(buf, 4), 1);
	KEXPECT_TRUE(acpi_get_table_by_sig("NONE") == nullptr);
	KEXPECT_EQ(acpi_table_parse("NONE", [](struct acpi_table_header *) { return 0; }),
		   -ENODEV);
	/* The FADT copy carries the PM timer block. */
	KEXPECT_NE(acpi_gbl_FADT.header.length, 0u);
	KEXPECT_NE(acpi_gbl_FADT.pm_timer_block, 0u);
}

/* ---- Boot state ------------------------------------------------------------------------- */

KTEST(apic, boot_mode_and_driver)
{
	if (apic_is_disabled) {
		/* "nolapic": PIC mode, no driver, no timer. */
		KEXPECT_EQ(apic_intr_mode, APIC_PIC);
		KEXPECT_TRUE(apic == &apic_noop);
		KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_APIC));
		return;
	}
	KEXPECT_EQ(apic_intr_mode, APIC_SYMMETRIC_IO);
	/* TCG gives an xAPIC: the last-resort driver is in use. */
	KEXPECT_STREQ(apic->name, "physical flat");
	KEXPECT_EQ(x2apic_mode, 0);
	KEXPECT_EQ(read_apic_id(), boot_cpu_physical_apicid);
	KEXPECT_TRUE(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED);
	KEXPECT_EQ(apic_read(APIC_SPIV) & 0xFFu, (u32)SPURIOUS_APIC_VECTOR);
	KEXPECT_EQ(apic_read(APIC_TASKPRI) & 0xFFu, 0x10u);
	KEXPECT_EQ(apic_read(APIC_LVTERR), (u32)ERROR_APIC_VECTOR);
	/* LINT1 is NMI, unmasked on the boot CPU. */
	KEXPECT_EQ(apic_read(APIC_LVT1) & (APIC_LVT_MASKED | APIC_MODE_MASK), (u32)APIC_DM_NMI);
}

KTEST(apic, boot_apic_id_does_not_depend_on_the_driver)
{
	struct apic *saved = apic;
	unsigned long flags;
	u32 id_reg, got;

	if (apic_is_disabled || x2apic_mode) {
		KEXPECT_TRUE(apic_is_disabled || x2apic_mode);
		return;
	}
	KEXPECT_EQ(xapic_read_boot_apic_id(), boot_cpu_physical_apicid);

	/*
	 * The MP table path maps the APIC with the no-op driver installed: the ID still comes
	 * from the register's top byte.  Give this CPU ID 5 for a moment to see it.
	 */
	local_irq_save(flags);
	id_reg = native_apic_mem_read(APIC_ID);
	native_apic_mem_write(APIC_ID, (id_reg & 0x00FFFFFFu) | (5u << 24));
	apic = &apic_noop;
	got = xapic_read_boot_apic_id();
	apic = saved;
	native_apic_mem_write(APIC_ID, id_reg);
	local_irq_restore(flags);
	KEXPECT_EQ(got, 5u);
	KEXPECT_EQ(read_apic_id(), boot_cpu_physical_apicid);
}

/* ---- Register mapping and encodings ----------------------------------------------------- */

KTEST(apic, register_mapping_and_ids)
{
	static const struct { u32 reg, msr; bool ignored; } regs[] = {
		{ APIC_ID, 0x802, true }, { APIC_LVR, 0x803, true }, { APIC_TASKPRI, 0x808, false },
		{ APIC_EOI, 0x80B, false }, { APIC_LDR, 0x80D, true }, { APIC_DFR, 0x80E, true },
		{ APIC_SPIV, 0x80F, false }, { APIC_ESR, 0x828, false }, { APIC_ICR, 0x830, false },
		{ APIC_LVTT, 0x832, false }, { APIC_TMICT, 0x838, false },
		{ APIC_SELF_IPI, 0x83F, false },
	};

	for (const auto &r : regs) {
		KEXPECT_EQ(apic_reg_to_msr(r.reg), r.msr);
		KEXPECT_EQ(x2apic_reg_write_ignored(r.reg), r.ignored);
	}
	/* The destination format reads all ones without touching an MSR. */
	KEXPECT_EQ(native_apic_msr_read(APIC_DFR), 0xFFFFFFFFu);
	KEXPECT_EQ(apic_physflat.get_apic_id(0x05000000u), 5u);
	KEXPECT_EQ(apic_physflat.get_apic_id(0xFF00ABCDu), 0xFFu);
	KEXPECT_EQ(apic_x2apic_phys.get_apic_id(0x12345u), 0x12345u);
	KEXPECT_EQ(apic_x2apic_cluster.get_apic_id(0x12345u), 0x12345u);
	KEXPECT_EQ(apic_physflat.max_apic_id, 0xFEu);
	KEXPECT_EQ(apic_noop.max_apic_id, 0xFEu);
	KEXPECT_TRUE(apic_noop.dest_mode_logical);
	KEXPECT_TRUE(apic_x2apic_cluster.dest_mode_logical);
	KEXPECT_FALSE(apic_x2apic_phys.dest_mode_logical);
	KEXPECT_TRUE(apic_x2apic_phys.x2apic_set_max_apicid);
	KEXPECT_FALSE(apic_physflat.x2apic_set_max_apicid);
	if (!apic_is_disabled)
		KEXPECT_EQ(apic_physflat.calc_dest_apicid(0), boot_cpu_physical_apicid);
	KEXPECT_EQ(apic_default_calc_apicid(100000), (u32)BAD_APICID);
	/* x86_msi_msg_get_destid: bits 12-19 of the low address, bits 8-31 of the high one. */
	u32 msg[2] = { 0xFEE45000u, 0x00001200u };
	KEXPECT_EQ(x86_msi_msg_get_destid((struct msi_msg *)msg, false), 0x45u);
	KEXPECT_EQ(x86_msi_msg_get_destid((struct msi_msg *)msg, true), 0x1245u);
}

KTEST(apic, icr_encoding_table)
{
	static const struct { unsigned int shortcut; int vector; unsigned int dest; u32 icr; } t[] = {
		{ 0, 0xEC, APIC_DEST_PHYSICAL, 0x000EC },
		{ 0, 2, APIC_DEST_PHYSICAL, 0x00400 },		/* NMI: delivery mode, no vector */
		{ 0, 0xF6, APIC_DEST_LOGICAL, 0x008F6 },
		{ APIC_DEST_ALLINC, 0xFD, 0, 0x800FD },
		{ APIC_DEST_ALLBUT, 0xFD, 0, 0xC00FD },
		{ APIC_DEST_ALLBUT, 2, 0, 0xC0400 },
		{ APIC_DEST_SELF, 0xFE, 0, 0x400FE },
	};

	for (const auto &e : t)
		KEXPECT_EQ(__prepare_ICR(e.shortcut, e.vector, e.dest), e.icr);
	KEXPECT_EQ(x2apic_logical_id(0x23), 0x00020008u);
	KEXPECT_EQ(x2apic_logical_id(0x0), 0x00000001u);
	KEXPECT_EQ(x2apic_logical_id(0x1F), 0x00018000u);
}

/* ---- x2APIC senders, caught before the MSR ---------------------------------------------- */

static struct { u32 low, id; } icr_log[32];
static unsigned int icr_writes;

static void catch_icr(u32 low, u32 id)
{
	if (icr_writes < ARRAY_SIZE(icr_log))
		icr_log[icr_writes] = { low, id };
	icr_writes++;
}

static struct cpumask test_clusters[2];

static const struct cpumask *test_cluster_of(unsigned int cpu)
{
	return &test_clusters[cpu >> 4];
}

KTEST(apic, x2apic_physical_senders)
{
	void (*saved)(u32, u32) = x2apic_icr_write_hook;
	u32 self_id = apic_default_calc_apicid(0);

	x2apic_icr_write_hook = catch_icr;
	icr_writes = 0;
	apic_x2apic_phys.send_IPI_mask(cpumask_of(0), 2);
	KEXPECT_EQ(icr_writes, 1u);
	KEXPECT_EQ(icr_log[0].low, 0x400u);
	KEXPECT_EQ(icr_log[0].id, self_id);

	/* Excluding self with only the sender in the mask sends nothing. */
	icr_writes = 0;
	apic_x2apic_phys.send_IPI_mask_allbutself(cpumask_of(0), 0xFD);
	KEXPECT_EQ(icr_writes, 0u);

	icr_writes = 0;
	apic_x2apic_phys.send_IPI_all(0xF6);
	apic_x2apic_phys.send_IPI_allbutself(2);
	apic_x2apic_phys.send_IPI(0, 0xFB);
	KEXPECT_EQ(icr_writes, 3u);
	KEXPECT_EQ(icr_log[0].low, 0x800F6u);
	KEXPECT_EQ(icr_log[0].id, 0u);
	KEXPECT_EQ(icr_log[1].low, 0xC0400u);
	KEXPECT_EQ(icr_log[2].low, 0xFBu);
	KEXPECT_EQ(icr_log[2].id, self_id);
	x2apic_icr_write_hook = saved;
}

KTEST(apic, x2apic_cluster_collapse)
{
	void (*saved)(u32, u32) = x2apic_icr_write_hook;
	unsigned int saved_nr = nr_cpu_ids;
	static u32 logical[17];
	static struct cpumask mask;
	unsigned long flags;
	unsigned int writes;

	/* 17 CPUs with APIC IDs 0..16: cluster 0 holds 16 of them, cluster 1 the last. */
	memset(test_clusters, 0, sizeof(test_clusters));
	memset(&mask, 0, sizeof(mask));
	local_irq_save(flags);
	nr_cpu_ids = 17;
	for (unsigned int cpu = 0; cpu < 17; cpu++) {
		logical[cpu] = x2apic_logical_id(cpu);
		cpumask_set_cpu(cpu, &test_clusters[cpu >> 4]);
		cpumask_set_cpu(cpu, &mask);
	}
	x2apic_icr_write_hook = catch_icr;
	icr_writes = 0;
	writes = x2apic_cluster_send_walk(&mask, logical, test_cluster_of, 2);
	nr_cpu_ids = saved_nr;
	x2apic_icr_write_hook = saved;
	local_irq_restore(flags);

	KEXPECT_EQ(writes, 2u);
	KASSERT_EQ(icr_writes, 2u);
	KEXPECT_EQ(icr_log[0].id, 0x0000FFFFu);
	KEXPECT_EQ(icr_log[1].id, 0x00010001u);
	/* Logical mode; the NMI vector goes as NMI delivery. */
	KEXPECT_EQ(icr_log[0].low, 0xC00u);
	KEXPECT_EQ(icr_log[1].low, 0xC00u);
	KEXPECT_TRUE(cpumask_empty(&mask));
}

KTEST(apic, x2apic_cluster_prepare_and_send)
{
	void (*saved)(u32, u32) = x2apic_icr_write_hook;
	u32 *saved_ids = x86_cpu_to_logical_apicid;
	u32 id0 = apic_default_calc_apicid(0);

	/* Preparing and killing CPU 0 again would tear down the live cluster driver's state. */
	if (apic == &apic_x2apic_cluster) {
		KEXPECT_EQ(x2apic_calc_apicid(0), x2apic_logical_id(id0));
		return;
	}
	x86_cpu_to_logical_apicid = (u32 *)kcalloc(nr_cpu_ids, sizeof(u32), GFP_KERNEL);
	KASSERT_TRUE(x86_cpu_to_logical_apicid != nullptr);
	KASSERT_EQ(x2apic_prepare_cpu(0), 0);
	KEXPECT_EQ(x86_cpu_to_logical_apicid[0], x2apic_logical_id(id0));
	KEXPECT_EQ(x2apic_calc_apicid(0), x2apic_logical_id(id0));

	x2apic_icr_write_hook = catch_icr;
	icr_writes = 0;
	/* The sender alone, excluding self: nothing; including self: one logical write. */
	apic_x2apic_cluster.send_IPI_mask_allbutself(cpumask_of(0), 0xFD);
	KEXPECT_EQ(icr_writes, 0u);
	apic_x2apic_cluster.init_apic_ldr();
	apic_x2apic_cluster.send_IPI_mask(cpumask_of(0), 0xFD);
	KEXPECT_EQ(icr_writes, 1u);
	KEXPECT_EQ(icr_log[0].low, 0x8FDu);
	KEXPECT_EQ(icr_log[0].id, x2apic_logical_id(id0));
	x2apic_icr_write_hook = saved;

	KEXPECT_EQ(x2apic_dead_cpu(0), 0);
	kfree(x86_cpu_to_logical_apicid);
	x86_cpu_to_logical_apicid = saved_ids;
}

KTEST(apic, driver_probe_rules)
{
	int saved_mode = x2apic_mode, saved_phys = x2apic_phys;
	unsigned long flags;

	/* The tick's EOI must not see the borrowed mode: no interrupts while it is changed. */
	local_irq_save(flags);
	/* Without x2APIC mode only the flat driver accepts the machine. */
	x2apic_mode = 0;
	KEXPECT_EQ(apic_x2apic_phys.probe(), 0);
	KEXPECT_EQ(apic_x2apic_cluster.probe(), 0);
	KEXPECT_EQ(apic_physflat.probe(), 1);
	KEXPECT_EQ(apic_physflat.acpi_madt_oem_check(nullptr, nullptr), 1);
	KEXPECT_TRUE(__apicdrivers[0] == &apic_x2apic_phys);
	KEXPECT_TRUE(__apicdrivers[1] == &apic_x2apic_cluster);
	KEXPECT_TRUE(__apicdrivers[2] == &apic_physflat);
	KEXPECT_TRUE(__apicdrivers[3] == nullptr);

	/* x2APIC on, neither "x2apic_phys" nor the FADT flag: physical declines (cluster next). */
	x2apic_mode = 1;
	x2apic_phys = 0;
	KEXPECT_EQ(x2apic_phys_pkg_required(), 0);
	KEXPECT_EQ(apic_x2apic_phys.probe(), 0);
	/* "x2apic_phys" makes the physical driver take it. */
	x2apic_phys = 1;
	KEXPECT_EQ(apic_x2apic_phys.probe(), 1);

	x2apic_mode = saved_mode;
	x2apic_phys = saved_phys;
	local_irq_restore(flags);
	/* x2APIC is not enabled on this machine: the OEM checks of the x2APIC drivers decline. */
	KEXPECT_EQ(apic_x2apic_cluster.acpi_madt_oem_check(nullptr, nullptr), (int)x2apic_enabled());
}

KTEST(apic, install_driver_applies_limits_and_eoi)
{
	struct apic *saved = apic;
	struct apic copy = apic_x2apic_phys;
	u32 saved_max = x2apic_max_apicid;
	unsigned long flags;

	copy.native_eoi = nullptr;
	x2apic_max_apicid = 255;
	/* An interrupt taken while the copy is installed would end with the wrong EOI. */
	local_irq_save(flags);
	apic_install_driver(&copy);
	KEXPECT_TRUE(apic == &copy);
	KEXPECT_EQ(copy.max_apic_id, 255u);
	KEXPECT_TRUE(copy.native_eoi == copy.eoi);
	x2apic_set_max_apicid(32767);
	KEXPECT_EQ(copy.max_apic_id, 32767u);
	apic_install_driver(saved);
	local_irq_restore(flags);
	x2apic_max_apicid = saved_max;
	KEXPECT_TRUE(apic == saved);
}

/* ---- Timer, deadline errata, PM window -------------------------------------------------- */

KTEST(apic, deadline_errata_and_pm_window)
{
	static const struct { u8 model, stepping; u32 rev; } t[] = {
		{ 0x3F, 2, 0x3A }, { 0x3F, 4, 0x0F }, { 0x3F, 3, 0 }, { 0x4F, 9, 0x0B000020 },
		{ 0x56, 2, 0x11 }, { 0x56, 5, 0x0E000003 }, { 0x56, 6, 0 }, { 0x55, 3, 0x01000136 },
		{ 0x55, 4, 0x02000014 }, { 0x55, 7, 0 }, { 0x3C, 1, 0x22 }, { 0x9E, 10, 0x52 },
		{ 0x8F, 0, 0 },
	};

	for (const auto &e : t)
		KEXPECT_EQ(apic_deadline_min_microcode(X86_VENDOR_INTEL, 6, e.model, e.stepping),
			   e.rev);
	KEXPECT_EQ(apic_deadline_min_microcode(X86_VENDOR_INTEL, 15, 0x3F, 2), 0u);
	KEXPECT_FALSE(lapic_pm_delta_ok(354375));
	KEXPECT_TRUE(lapic_pm_delta_ok(354376));
	KEXPECT_TRUE(lapic_pm_delta_ok(357954));
	KEXPECT_TRUE(lapic_pm_delta_ok(361532));
	KEXPECT_FALSE(lapic_pm_delta_ok(361533));
}

KTEST(apic, extended_lvt_reservation)
{
	if (apic_is_disabled) {
		KEXPECT_TRUE(apic == &apic_noop);
		return;
	}
	lapic_eilvt_reset_for_test();
	KEXPECT_EQ(setup_APIC_eilvt(4, 0xF9, APIC_EILVT_MSG_FIX, 0), -EINVAL);
	/* Reserving the mask value alone always succeeds. */
	KEXPECT_EQ(setup_APIC_eilvt(0, 0, 0, 1), 0);
	/*
	 * Offset 1 for vector 0xF9.  This CPU's register must allow the change too: a masked
	 * entry does (hardware), an unimplemented one reading 0 does not (-EBUSY, but the
	 * system-wide reservation is made either way).
	 */
	u32 cur = apic_read(APIC_EILVTn(1));
	int want = (cur & APIC_EILVT_MASKED) || cur == 0xF9 ? 0 : -EBUSY;

	KEXPECT_EQ(setup_APIC_eilvt(1, 0xF9, APIC_EILVT_MSG_FIX, 0), want);
	/* The same vector again, masked or not, is no conflict with the reservation. */
	KEXPECT_EQ(setup_APIC_eilvt(1, 0xF9, APIC_EILVT_MSG_FIX, 1), want);
	/* Another vector on the reserved offset is refused, whatever the register holds. */
	KEXPECT_EQ(setup_APIC_eilvt(1, 0xF4, APIC_EILVT_MSG_FIX, 0), -EINVAL);
	KEXPECT_EQ(setup_APIC_eilvt(1, 0xF4, APIC_EILVT_MSG_NMI, 1), -EINVAL);
	/* Masking it alone stays allowed. */
	KEXPECT_EQ(setup_APIC_eilvt(1, 0, 0, 1), 0);
	lapic_eilvt_reset_for_test();
}

static unsigned int test_ticks;

static void count_tick(struct clock_event_device *evt)
{
	WRITE_ONCE(test_ticks, test_ticks + 1);
}

/* Spin with interrupts on until @ticks timer events arrived or @limit TSC cycles passed. */
static u64 wait_ticks(unsigned int ticks, u64 limit)
{
	u64 start = rdtsc();

	local_irq_enable();
	while (READ_ONCE(test_ticks) < ticks && rdtsc() - start < limit)
		cpu_relax();
	local_irq_disable();
	return rdtsc() - start;
}

KTEST(apic, timer_fires_at_the_programmed_rate)
{
	struct clock_event_device *levt = lapic_this_cpu_event();
	void (*saved)(struct clock_event_device *);
	u32 per_ms, c1, c2;
	u64 t1, ms100, elapsed;
	unsigned long flags;

	if (apic_is_disabled || disable_apic_timer) {
		/* No timer: the device was never registered. */
		KEXPECT_TRUE(levt->event_handler == nullptr);
		KEXPECT_TRUE(levt->name == nullptr || disable_apic_timer);
		return;
	}
	KASSERT_TRUE(tsc_khz != 0);
	KEXPECT_STREQ(levt->name, "lapic");
	KASSERT_GE(lapic_timer_period, 1000u);
	KEXPECT_FALSE(levt->features & CLOCK_EVT_FEAT_DUMMY);
	/* mult converts nanoseconds into timer counts: 1 ms is one period / 16. */
	per_ms = lapic_timer_period / 16;
	KEXPECT_LE(((u64)levt->mult * 1000000) >> levt->shift, (u64)per_ms + 1);
	KEXPECT_GE(((u64)levt->mult * 1000000) >> levt->shift, (u64)per_ms - 1);

	saved = levt->event_handler;
	levt->event_handler = count_tick;
	ms100 = (u64)tsc_khz * 100;
	local_irq_save(flags);

	/*
	 * One-shot: with the largest count the counter runs down (and is far from 0 after a
	 * millisecond); reprogrammed to one period it fires exactly once.
	 */
	test_ticks = 0;
	lapic_timer_set_oneshot(levt);
	lapic_next_event(0x7FFFFFFF, levt);
	c1 = apic_read(APIC_TMCCT);
	t1 = rdtsc();
	while (rdtsc() - t1 < tsc_khz)
		cpu_relax();
	c2 = apic_read(APIC_TMCCT);
	KEXPECT_NE(c2, 0u);
	KEXPECT_GT(c1, c2);
	KEXPECT_LE(c1, 0x7FFFFFFFu);
	lapic_next_event(per_ms, levt);
	wait_ticks(1, ms100 * 20);
	KEXPECT_EQ(READ_ONCE(test_ticks), 1u);

	/*
	 * Periodic: 20 ticks arrive within the 2 s limit, not much faster than the programmed
	 * 1 ms measured on the TSC (TCG may deliver late).
	 */
	test_ticks = 0;
	lapic_timer_set_periodic(levt);
	elapsed = wait_ticks(20, ms100 * 20);
	lapic_timer_shutdown(levt);
	local_irq_restore(flags);
	levt->event_handler = saved;

	KEXPECT_GE(READ_ONCE(test_ticks), 20u);
	/*
	 * 20 ticks take at least 19 periods (19 ms).  TCG under host load skews the calibration
	 * against the TSC by up to a few times, so only "not 4 times too fast" is asserted.
	 */
	KEXPECT_GE(elapsed, (u64)tsc_khz * 5);
	KEXPECT_EQ(apic_read(APIC_TMICT), 0u);
	KEXPECT_TRUE(apic_read(APIC_LVTT) & APIC_LVT_MASKED);

	/* The timer is this CPU's tick device: give it back to the tick. */
	tick_resume_local();
}

KTEST(apic, self_ipi_reaches_the_error_vector)
{
	unsigned int before = irq_err_count;
	unsigned long flags;

	if (apic_is_disabled) {
		KEXPECT_TRUE(apic == &apic_noop);
		return;
	}
	local_irq_save(flags);
	__apic_send_IPI_self(ERROR_APIC_VECTOR);
	local_irq_enable();
	for (int i = 0; i < 1000000 && irq_err_count == before; i++)
		cpu_relax();
	local_irq_restore(flags);
	KEXPECT_EQ(irq_err_count, before + 1);
	/* The ICR's delivery status is idle again. */
	KEXPECT_EQ(safe_apic_wait_icr_idle(), 0u);
}
