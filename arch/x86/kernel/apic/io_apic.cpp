/*
 * IO-APICs: registration from the firmware tables, register access through the fixed-address
 * mappings, and the save, restore and mask of the redirection entries (used around switching
 * on interrupt remapping or x2APIC, suspend and shutdown).  The routing of interrupts through
 * the IO-APIC comes later.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/irqdesc.h>
#include <norvu/printk.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/string.h>
#include <arch/apic.h>
#include <arch/apicdef.h>
#include <arch/fixmap.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/io.h>
#include <arch/io_apic.h>
#include <arch/pgtable_types.h>

struct ioapic ioapics[MAX_IO_APICS];
int nr_ioapics;
u32 gsi_top;
int ioapic_is_disabled;
unsigned long io_apic_irqs;
DEFINE_RAW_SPINLOCK(ioapic_lock);

#define for_each_ioapic(idx)		for ((idx) = 0; (idx) < nr_ioapics; (idx)++)
#define for_each_pin(idx, pin)		for ((pin) = 0; (pin) < ioapics[(idx)].nr_registers; (pin)++)

struct io_apic {
	unsigned int index;
	unsigned int unused[3];
	unsigned int data;
	unsigned int unused2[11];
	unsigned int eoi;
};
static_assert(offsetof(struct io_apic, data) == IO_APIC_WINDOW &&
	      offsetof(struct io_apic, eoi) == IO_APIC_EOI);

static volatile struct io_apic __iomem *io_apic_base(int idx)
{
	return (volatile struct io_apic __iomem *)(__fix_to_virt(FIX_IO_APIC_BASE_0 + idx) +
						   (mpc_ioapic_addr(idx) & ~PAGE_MASK));
}

static unsigned int native_io_apic_read(unsigned int apic_idx, unsigned int reg)
{
	volatile struct io_apic __iomem *io_apic = io_apic_base((int)apic_idx);

	io_apic->index = reg;
	return io_apic->data;
}

static void native_restore_boot_irq_mode_default(void)
{
	native_restore_boot_irq_mode();
}

struct x86_apic_ops x86_apic_ops = {
	.io_apic_read = native_io_apic_read,
	.restore = native_restore_boot_irq_mode_default,
};

unsigned int io_apic_read(unsigned int apic_idx, unsigned int reg)
{
	return x86_apic_ops.io_apic_read(apic_idx, reg);
}

void io_apic_write(unsigned int apic_idx, unsigned int reg, unsigned int value)
{
	volatile struct io_apic __iomem *io_apic = io_apic_base((int)apic_idx);

	io_apic->index = reg;
	io_apic->data = value;
}

int mpc_ioapic_id(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicid;
}

unsigned int mpc_ioapic_addr(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicaddr;
}

struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx)
{
	return &ioapics[ioapic_idx].gsi_config;
}

static struct IO_APIC_route_entry __ioapic_read_entry(int apic_idx, int pin)
{
	struct IO_APIC_route_entry entry;

	entry.w1 = io_apic_read((unsigned int)apic_idx, 0x10 + 2 * (unsigned int)pin);
	entry.w2 = io_apic_read((unsigned int)apic_idx, 0x11 + 2 * (unsigned int)pin);
	return entry;
}

struct IO_APIC_route_entry ioapic_read_entry(int apic_idx, int pin)
{
	struct IO_APIC_route_entry entry;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	entry = __ioapic_read_entry(apic_idx, pin);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return entry;
}

/* The high half first: the entry is complete when the low half (mask bit) is written. */
static void __ioapic_write_entry(int apic_idx, int pin, struct IO_APIC_route_entry e)
{
	io_apic_write((unsigned int)apic_idx, 0x11 + 2 * (unsigned int)pin, e.w2);
	io_apic_write((unsigned int)apic_idx, 0x10 + 2 * (unsigned int)pin, e.w1);
}

void ioapic_write_entry(int apic_idx, int pin, struct IO_APIC_route_entry e)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	__ioapic_write_entry(apic_idx, pin, e);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

static void alloc_ioapic_saved_registers(int idx)
{
	size_t size;

	if (ioapics[idx].saved_registers)
		return;
	size = sizeof(struct IO_APIC_route_entry) * (size_t)ioapics[idx].nr_registers;
	ioapics[idx].saved_registers =
		(struct IO_APIC_route_entry *)kzalloc(size, GFP_KERNEL);
	if (!ioapics[idx].saved_registers)
		pr_err("IOAPIC %d: suspend/resume impossible!\n", idx);
}

static void free_ioapic_saved_registers(int idx)
{
	kfree(ioapics[idx].saved_registers);
	ioapics[idx].saved_registers = nullptr;
}

/* Saves every pin's entry of every IO-APIC; -ENOMEM when one had no save area. */
int save_ioapic_entries(void)
{
	int apic_idx, pin;
	int err = 0;

	for_each_ioapic(apic_idx) {
		if (!ioapics[apic_idx].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for_each_pin(apic_idx, pin)
			ioapics[apic_idx].saved_registers[pin] = ioapic_read_entry(apic_idx, pin);
	}
	return err;
}

/* Masks every pin that is not masked yet (the entries were saved before). */
void mask_ioapic_entries(void)
{
	int apic_idx, pin;

	for_each_ioapic(apic_idx) {
		if (!ioapics[apic_idx].saved_registers)
			continue;
		for_each_pin(apic_idx, pin) {
			struct IO_APIC_route_entry entry;

			entry = ioapics[apic_idx].saved_registers[pin];
			if (!entry.masked) {
				entry.masked = true;
				ioapic_write_entry(apic_idx, pin, entry);
			}
		}
	}
}

/* Writes every saved entry back (IO-APICs without a save area are skipped). */
int restore_ioapic_entries(void)
{
	int apic_idx, pin;

	for_each_ioapic(apic_idx) {
		if (!ioapics[apic_idx].saved_registers)
			continue;
		for_each_pin(apic_idx, pin)
			ioapic_write_entry(apic_idx, pin, ioapics[apic_idx].saved_registers[pin]);
	}
	return 0;
}

/* Puts back the routing the firmware left (timer/ExtINT); least form: nothing is routed. */
void native_restore_boot_irq_mode(void)
{
}

void restore_boot_irq_mode(void)
{
	if (!nr_legacy_irqs())
		return;
	x86_apic_ops.restore();
}

void disable_ioapic_support(void)
{
	ioapic_is_disabled = 1;
}

/* The pins routed to @irq: least form, the identity map of the first IO-APIC (GSI n = pin n). */
static void io_apic_modify_irq(unsigned int irq, bool masked)
{
	int apic_idx = mp_find_ioapic(irq);

	if (apic_idx < 0)
		return;
	int pin = mp_find_ioapic_pin(apic_idx, irq);
	if (pin < 0)
		return;
	struct IO_APIC_route_entry entry = __ioapic_read_entry(apic_idx, pin);
	entry.masked = masked;
	io_apic_write((unsigned int)apic_idx, 0x10 + 2 * (unsigned int)pin, entry.w1);
}

unsigned int startup_ioapic_irq(struct irq_data *data)
{
	unsigned int was_pending = 0, irq = data->irq;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	if (irq < (unsigned int)nr_legacy_irqs()) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	io_apic_modify_irq(irq, false);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return was_pending;
}

void unmask_ioapic_irq(struct irq_data *data)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	io_apic_modify_irq(data->irq, false);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
}

void unmask_lapic_irq(struct irq_data *data)
{
	(void)data;
	u32 v = apic_read(APIC_LVT0);

	apic_write(APIC_LVT0, v & ~APIC_LVT_MASKED);
}

int mp_find_ioapic(u32 gsi)
{
	int i;

	if (nr_ioapics == 0)
		return -1;
	/* Find the IOAPIC that manages this GSI. */
	for_each_ioapic(i) {
		struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(i);

		if (gsi >= gsi_cfg->gsi_base && gsi <= gsi_cfg->gsi_end)
			return i;
	}
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	struct mp_ioapic_gsi *gsi_cfg;

	if (WARN_ON(ioapic < 0))
		return -1;
	gsi_cfg = mp_ioapic_gsi_routing(ioapic);
	if (WARN_ON(gsi > gsi_cfg->gsi_end))
		return -1;
	return (int)(gsi - gsi_cfg->gsi_base);
}

static int bad_ioapic_register(int idx)
{
	unsigned int reg_00 = io_apic_read((unsigned int)idx, 0);
	unsigned int reg_01 = io_apic_read((unsigned int)idx, 1);
	unsigned int reg_02 = io_apic_read((unsigned int)idx, 2);

	if (reg_00 == 0xFFFFFFFF && reg_01 == 0xFFFFFFFF && reg_02 == 0xFFFFFFFF) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n",
			mpc_ioapic_addr(idx));
		return 1;
	}
	return 0;
}

static int find_free_ioapic_entry(void)
{
	for (int idx = 0; idx < MAX_IO_APICS; idx++) {
		if (ioapics[idx].nr_registers == 0)
			return idx;
	}
	return MAX_IO_APICS;
}

/*
 * Registers the IO-APIC at @address serving GSIs from @gsi_base: maps its registers, reads
 * the number of pins and records the GSI range.  Called from the firmware-table walk.
 */
int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg)
{
	struct mp_ioapic_gsi *gsi_cfg;
	int idx, ioapic, entries;
	u32 gsi_end;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found in table, skipping!\n");
		return -EINVAL;
	}
	for_each_ioapic(ioapic) {
		if (ioapics[ioapic].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, ioapic);
			return -EEXIST;
		}
	}

	idx = find_free_ioapic_entry();
	if (idx >= MAX_IO_APICS) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n",
			MAX_IO_APICS, idx);
		return -ENOSPC;
	}

	ioapics[idx].mp_config.type = 2;	/* MP_IOAPIC */
	ioapics[idx].mp_config.flags = 1;	/* MPC_APIC_USABLE */
	ioapics[idx].mp_config.apicaddr = address;

	__set_fixmap(FIX_IO_APIC_BASE_0 + idx, address & PAGE_MASK, PAGE_KERNEL_IO_NOCACHE);
	if (bad_ioapic_register(idx)) {
		clear_fixmap(FIX_IO_APIC_BASE_0 + idx);
		return -ENODEV;
	}

	ioapics[idx].mp_config.apicid = (u8)id;
	ioapics[idx].mp_config.apicver = (u8)(io_apic_read((unsigned int)idx, 1) & 0xff);

	/* Build basic GSI lookup table to facilitate gsi->io_apic lookups and to prevent
	 * reprogramming of IOAPIC pins (PCI GSIs). */
	entries = (int)((io_apic_read((unsigned int)idx, 1) >> 16) & 0xff) + 1;
	gsi_end = gsi_base + (u32)entries - 1;
	for_each_ioapic(ioapic) {
		/* An empty slot (never used, or unregistered) covers no GSIs. */
		if (!ioapics[ioapic].nr_registers)
			continue;
		gsi_cfg = mp_ioapic_gsi_routing(ioapic);
		if ((gsi_base >= gsi_cfg->gsi_base && gsi_base <= gsi_cfg->gsi_end) ||
		    (gsi_end >= gsi_cfg->gsi_base && gsi_end <= gsi_cfg->gsi_end)) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n",
				gsi_base, gsi_end, gsi_cfg->gsi_base, gsi_cfg->gsi_end);
			clear_fixmap(FIX_IO_APIC_BASE_0 + idx);
			return -ENOSPC;
		}
	}
	gsi_cfg = mp_ioapic_gsi_routing(idx);
	gsi_cfg->gsi_base = gsi_base;
	gsi_cfg->gsi_end = gsi_end;

	if (cfg)
		ioapics[idx].irqdomain_cfg = *cfg;

	if (gsi_cfg->gsi_end >= gsi_top)
		gsi_top = gsi_cfg->gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;

	/* Set nr_registers to mark entry present */
	ioapics[idx].nr_registers = entries;

	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n",
		idx, mpc_ioapic_id(idx), ioapics[idx].mp_config.apicver,
		mpc_ioapic_addr(idx), gsi_cfg->gsi_base, gsi_cfg->gsi_end);
	return 0;
}

int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic;

	for_each_ioapic(ioapic) {
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base && ioapics[ioapic].nr_registers)
			break;
	}
	if (ioapic >= nr_ioapics) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}
	free_ioapic_saved_registers(ioapic);
	clear_fixmap(FIX_IO_APIC_BASE_0 + ioapic);
	memset(&ioapics[ioapic], 0, sizeof(ioapics[ioapic]));
	return 0;
}

/* Early IO-APIC set-up of the vector domain: the save areas of the registered IO-APICs. */
int __init arch_early_ioapic_init(void)
{
	int i;

	if (!nr_legacy_irqs())
		io_apic_irqs = ~0UL;

	for_each_ioapic(i)
		alloc_ioapic_saved_registers(i);
	return 0;
}
