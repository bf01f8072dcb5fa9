/*
 * The platform's use of the firmware tables at boot: the MADT gives the local APIC address,
 * the processors (registered with the topology code), the IO-APICs (registered with the
 * IO-APIC code) and the overrides of the legacy interrupts.
 */
#include <norvu/kernel.h>
#include <norvu/acpi.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/io.h>
#include <norvu/printk.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/i8259.h>
#include <arch/io_apic.h>
#include <arch/time.h>
#include <arch/topology.h>

bool acpi_lapic;
bool acpi_ioapic;

/* The legacy IRQs' overrides: GSI (-1 = identity) and MADT flags. */
struct acpi_int_src_ovr_entry acpi_int_src_ovr[16] = {
	{ -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 },
	{ -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 }, { -1, 0 },
};

static u64 acpi_lapic_addr __initdata = APIC_DEFAULT_PHYS_BASE;

/* The firmware knows the online-capable processor flag (ACPI 6.3 and later). */
static bool acpi_support_online_capable;

/* The MADT has xAPIC processor entries: x2APIC entries below 255 then only repeat them. */
static bool has_lapic_cpus;

#define BAD_MADT_ENTRY(entry, end)					\
	(!(entry) || (unsigned long)(entry) + sizeof(*(entry)) > (end) ||	\
	 ((struct acpi_subtable_header *)(entry))->length < sizeof(*(entry)))

static int __init acpi_parse_madt(struct acpi_table_header *table)
{
	struct acpi_table_madt *madt = (struct acpi_table_madt *)table;

	if (table->length < sizeof(*madt))
		return -EINVAL;

	if (madt->address) {
		acpi_lapic_addr = (u64)madt->address;
		pr_debug("Local APIC address 0x%08x\n", madt->address);
	}
	/* The firmware declares a PC/AT-compatible dual 8259: no need to probe the ports. */
	if (madt->flags & ACPI_MADT_PCAT_COMPAT)
		pcat_compat = true;

	acpi_support_online_capable = acpi_online_capable_supported(acpi_gbl_FADT.header.revision,
								    acpi_gbl_FADT.minor_revision);

	default_acpi_madt_oem_check(madt->header.oem_id, madt->header.oem_table_id);
	return 0;
}

/* ACPI 6.3 gave the processor entries' bit 1 its online-capable meaning. */
bool acpi_online_capable_supported(u8 fadt_revision, u8 fadt_minor_revision)
{
	return fadt_revision > 6 || (fadt_revision == 6 && fadt_minor_revision >= 3);
}

/*
 * A processor entry describes a usable CPU when it is enabled or, being disabled, can be
 * brought online later: before ACPI 6.3 every disabled entry is such a hot-pluggable CPU,
 * from 6.3 on only those marked online-capable.
 */
bool acpi_processor_entry_usable(u32 lapic_flags, bool online_capable_supported)
{
	if (lapic_flags & ACPI_MADT_ENABLED)
		return true;
	return !online_capable_supported || (lapic_flags & ACPI_MADT_ONLINE_CAPABLE);
}

/*
 * An x2APIC entry with an ID below 255 is ignored when the table lists xAPIC processors: the
 * ACPI rules put such IDs in xAPIC entries, and the x2APIC copy would register them twice.
 */
bool acpi_x2apic_entry_ignored(u32 apic_id, bool lapic_cpus_listed)
{
	return apic_id == 0xffffffff || (lapic_cpus_listed && apic_id < 0xff);
}

/* A usable processor entry becomes a possible CPU, present when it is enabled. */
static void __init acpi_register_lapic(u32 id, u32 acpiid, u32 flags)
{
	if (!acpi_processor_entry_usable(flags, acpi_support_online_capable))
		return;
	topology_register_apic(id, acpiid, flags & ACPI_MADT_ENABLED);
}

static int __init acpi_parse_lapic(union acpi_subtable_headers *header, const unsigned long end)
{
	struct acpi_madt_local_apic *processor = (struct acpi_madt_local_apic *)header;

	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;

	/* An APIC ID of 0xFF is a placeholder entry, not a processor. */
	if (processor->id == 0xff)
		return 0;

	acpi_register_lapic(processor->id, processor->processor_id, processor->lapic_flags);
	return 0;
}

static int __init acpi_parse_x2apic(union acpi_subtable_headers *header, const unsigned long end)
{
	struct acpi_madt_local_x2apic *processor = (struct acpi_madt_local_x2apic *)header;
	u32 apic_id = processor->local_apic_id;

	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;

	if (acpi_x2apic_entry_ignored(apic_id, has_lapic_cpus))
		return 0;

	acpi_register_lapic(apic_id, processor->uid, processor->lapic_flags);
	return 0;
}

static int __init acpi_parse_lapic_addr_ovr(union acpi_subtable_headers *header,
					    const unsigned long end)
{
	struct acpi_madt_local_apic_override *lapic_addr_ovr =
		(struct acpi_madt_local_apic_override *)header;

	if (BAD_MADT_ENTRY(lapic_addr_ovr, end))
		return -EINVAL;

	acpi_lapic_addr = lapic_addr_ovr->address;
	return 0;
}

static int __init acpi_parse_ioapic(union acpi_subtable_headers *header, const unsigned long end)
{
	struct acpi_madt_io_apic *ioapic = (struct acpi_madt_io_apic *)header;
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_DYNAMIC,
		.ops = nullptr,
		.dev = nullptr,
	};

	if (BAD_MADT_ENTRY(ioapic, end))
		return -EINVAL;

	/* GSI 0-15 are the legacy IRQs: that IO-APIC keeps them in a legacy domain. */
	if (ioapic->global_irq_base < 16)
		cfg.type = IOAPIC_DOMAIN_LEGACY;

	mp_register_ioapic(ioapic->id, ioapic->address, ioapic->global_irq_base, &cfg);
	return 0;
}

static int __init acpi_parse_int_src_ovr(union acpi_subtable_headers *header,
					 const unsigned long end)
{
	struct acpi_madt_interrupt_override *intsrc = (struct acpi_madt_interrupt_override *)header;

	if (BAD_MADT_ENTRY(intsrc, end))
		return -EINVAL;

	if (intsrc->source_irq < ARRAY_SIZE(acpi_int_src_ovr)) {
		acpi_int_src_ovr[intsrc->source_irq].gsi = (int)intsrc->global_irq;
		acpi_int_src_ovr[intsrc->source_irq].inti_flags = intsrc->inti_flags;
	}
	pr_debug("INT_SRC_OVR (bus %d bus_irq %d global_irq %d flags 0x%x)\n", intsrc->bus,
		 intsrc->source_irq, intsrc->global_irq, intsrc->inti_flags);
	return 0;
}

/* The processors: the address override first, then the xAPIC and x2APIC entries. */
static int __init acpi_parse_madt_lapic_entries(void)
{
	int count, x2count;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;

	acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
	register_lapic_address(acpi_lapic_addr);

	/* The xAPIC entries first: whether there are any decides about the x2APIC ones. */
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, 0);
	has_lapic_cpus = count > 0;
	x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic, 0);
	if (count < 0 || x2count < 0) {
		pr_err("Error parsing LAPIC/X2APIC entries\n");
		return count < 0 ? count : x2count;
	}
	if (!count && !x2count) {
		pr_err("No LAPIC entries present\n");
		/* TBD: Cleanup to allow fallback to MPS */
		return -ENODEV;
	}
	return 0;
}

static int __init acpi_parse_madt_ioapic_entries(void)
{
	int count;

	if (acpi_noirq)
		return -ENODEV;

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		pr_err("No IOAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		pr_err("Error parsing IO APIC entry\n");
		return count;
	}

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr,
				      0);
	if (count < 0) {
		pr_err("Error parsing interrupt source overrides entry\n");
		return count;
	}
	return 0;
}

static void __init acpi_process_madt(void)
{
	int error;

	if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt))
		return;

	error = acpi_parse_madt_lapic_entries();
	if (error)
		return;

	acpi_lapic = true;
	error = acpi_parse_madt_ioapic_entries();
	if (!error) {
		acpi_ioapic = true;
		smp_found_config = 1;
	}
	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");
}

/* The FADT: the PM timer's port, for the timer calibrations and the PM clock source. */
static int __init acpi_parse_fadt(struct acpi_table_header *table)
{
	pmtmr_ioport = acpi_pm_timer_port;
	if (pmtmr_ioport)
		pr_info("ACPI: PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

int __init acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;

	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);
	acpi_process_madt();
	return 0;
}
