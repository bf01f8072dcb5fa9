/*
 * The MultiProcessor Specification table, read when the firmware offers no MADT: the floating
 * pointer (in the EBDA, the last kilobyte of base memory or the BIOS area 0xF0000-0xFFFFF) and
 * its configuration table give the processors, the IO-APICs and the local APIC address.
 */
#include <norvu/kernel.h>
#include <norvu/acpi.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/io.h>
#include <norvu/printk.h>
#include <norvu/string.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/io_apic.h>
#include <arch/mpspec.h>
#include <arch/topology.h>

static u64 mpf_base;

static bool __init mpf_checksum(const u8 *mp, unsigned int len)
{
	return acpi_tb_checksum(mp, len) == 0;
}

static bool __init smp_scan_config(u64 base, unsigned long length)
{
	u8 *map = (u8 *)early_memremap(base, length);
	bool found = false;

	if (!map)
		return false;
	for (unsigned long off = 0; off + sizeof(struct mpf_intel) <= length; off += 16) {
		struct mpf_intel *mpf = (struct mpf_intel *)(map + off);

		if (!memcmp(mpf->signature, MPF_SIGNATURE, 4) && mpf->length == 1 &&
		    mpf_checksum((const u8 *)mpf, 16) &&
		    (mpf->specification == 1 || mpf->specification == 4)) {
			mpf_base = base + off;
			pr_info("found SMP MP-table at [mem %#010llx-%#010llx]\n", mpf_base,
				mpf_base + sizeof(*mpf) - 1);
			found = true;
			break;
		}
	}
	early_memunmap(map, length);
	return found;
}

/* Look for the floating pointer where the specification puts it. */
int __init mpparse_find_mptable(void)
{
	u16 *ebda_seg;
	u64 ebda = 0;

	ebda_seg = (u16 *)early_memremap(0x40E, 2);
	if (ebda_seg) {
		ebda = (u64)*ebda_seg << 4;
		early_memunmap(ebda_seg, 2);
	}
	if (smp_scan_config(0x0, 0x400) || smp_scan_config(639 * 0x400, 0x400) ||
	    smp_scan_config(0xF0000, 0x10000))
		return 1;
	if (ebda > 0x400 && ebda < 0xA0000 && smp_scan_config(ebda, 0x400))
		return 1;
	return 0;
}

static void __init MP_processor_info(const struct mpc_cpu *m)
{
	if (!(m->cpuflag & CPU_ENABLED))
		return;
	if (m->cpuflag & CPU_BOOTPROCESSOR)
		boot_cpu_apic_version = m->apicver;
	topology_register_apic(m->apicid, CPU_ACPIID_INVALID, true);
}

static void __init MP_ioapic_info(const struct mpc_ioapic *m)
{
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_LEGACY,
		.ops = nullptr,
		.dev = nullptr,
	};

	if (m->flags & MPC_APIC_USABLE)
		mp_register_ioapic(m->apicid, m->apicaddr, gsi_top, &cfg);
}

/* Walk the configuration table's entries; false when it is malformed. */
static bool __init smp_read_mpc(const struct mpc_table *mpc)
{
	const u8 *mpt = (const u8 *)(mpc + 1);
	const u8 *end = (const u8 *)mpc + mpc->length;

	if (memcmp(mpc->signature, MPC_SIGNATURE, 4)) {
		pr_err("MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0],
		       mpc->signature[1], mpc->signature[2], mpc->signature[3]);
		return false;
	}
	if (!mpf_checksum((const u8 *)mpc, mpc->length)) {
		pr_err("MPTABLE: checksum error!\n");
		return false;
	}
	pr_info("MPTABLE: OEM ID: %.8s\n", mpc->oem);
	pr_info("MPTABLE: Product ID: %.12s\n", mpc->productid);
	pr_info("MPTABLE: APIC at: 0x%X\n", mpc->lapic);

	register_lapic_address(mpc->lapic);

	while (mpt < end) {
		switch (*mpt) {
		case MP_PROCESSOR:
			if (mpt + sizeof(struct mpc_cpu) > end)
				return false;
			MP_processor_info((const struct mpc_cpu *)mpt);
			mpt += sizeof(struct mpc_cpu);
			break;
		case MP_IOAPIC:
			if (mpt + sizeof(struct mpc_ioapic) > end)
				return false;
			MP_ioapic_info((const struct mpc_ioapic *)mpt);
			mpt += sizeof(struct mpc_ioapic);
			break;
		case MP_BUS:
		case MP_INTSRC:
		case MP_LINTSRC:
			mpt += 8;
			break;
		default:
			pr_err("MPTABLE: unknown entry type %d\n", *mpt);
			return false;
		}
	}
	return true;
}

/* Read the processors and IO-APICs of the MP table found by mpparse_find_mptable(). */
void __init default_get_smp_config(unsigned int early)
{
	struct mpf_intel *mpf;
	struct mpc_table *mpc;
	u32 physptr, len;

	if (!mpf_base || acpi_lapic)
		return;

	mpf = (struct mpf_intel *)early_memremap(mpf_base, sizeof(*mpf));
	if (!mpf)
		return;
	pr_info("Intel MultiProcessor Specification v1.%d\n", mpf->specification);
	if (mpf->feature2 & (1 << 7)) {
		pr_info("    IMCR and PIC compatibility mode.\n");
		pic_mode = 1;
	} else {
		pr_info("    Virtual Wire compatibility mode.\n");
		pic_mode = 0;
	}
	physptr = mpf->physptr;
	early_memunmap(mpf, sizeof(*mpf));

	/* A default configuration (no table) is not supported. */
	if (!physptr)
		return;

	mpc = (struct mpc_table *)early_memremap(physptr, sizeof(*mpc));
	if (!mpc)
		return;
	len = mpc->length;
	early_memunmap(mpc, sizeof(*mpc));
	if (len < sizeof(*mpc) || len > 0x10000)
		return;

	mpc = (struct mpc_table *)early_memremap(physptr, len);
	if (!mpc)
		return;
	if (smp_read_mpc(mpc))
		smp_found_config = 1;
	else
		pr_err("BIOS bug, MP table errors detected!...\n");
	early_memunmap(mpc, len);
}

/* The firmware's configuration when ACPI gave none. */
void __init get_smp_config(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	if (mpparse_find_mptable())
		default_get_smp_config(0);
}
