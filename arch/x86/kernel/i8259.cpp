/*
 * The legacy 8259 interrupt-controller pair: probing, masking and the initialisation
 * sequence.  With an APIC the pair stays fully masked; its interrupts come through the
 * IO-APIC.  A machine without one switches to the null controller.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/irqdesc.h>
#include <norvu/printk.h>
#include <norvu/spinlock.h>
#include <arch/i8259.h>
#include <arch/delay.h>
#include <arch/io.h>
#include <arch/irq_vectors.h>

/* Set when the firmware tables declare a PC/AT-compatible dual 8259. */
bool pcat_compat;

DEFINE_RAW_SPINLOCK(i8259A_lock);

/* The cached mask of both controllers: low byte master, high byte slave; set = masked. */
unsigned int cached_irq_mask = 0xffff;

static void mask_and_ack_8259A(struct irq_data *data);

static void make_8259A_irq(unsigned int irq);

static void mask_8259A_irq_data(struct irq_data *data)
{
	mask_8259A_irq(data->irq);
}

static void unmask_8259A_irq_data(struct irq_data *data)
{
	unmask_8259A_irq(data->irq);
}

struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_mask = mask_8259A_irq_data,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = unmask_8259A_irq_data,
};

void mask_8259A_irq(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	unsigned long flags;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	cached_irq_mask |= mask;
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A_irq(unsigned int irq)
{
	unsigned int mask = ~(1u << irq);
	unsigned long flags;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	cached_irq_mask &= mask;
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

/* Whether @irq is pending in the interrupt request register. */
static int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	if (irq < 8)
		ret = inb(PIC_MASTER_CMD) & mask;
	else
		ret = inb(PIC_SLAVE_CMD) & (mask >> 8);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	return ret;
}

static void make_8259A_irq(unsigned int irq)
{
	mask_8259A_irq(irq);
	irq_set_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, "XT");
	unmask_8259A_irq(irq);
}

/* Whether @irq is really in service (a spurious IRQ7/IRQ15 is not). */
static inline int i8259A_irq_real(unsigned int irq)
{
	int value;
	int irqmask = 1 << irq;

	if (irq < 8) {
		outb(0x0B, PIC_MASTER_CMD);	/* ISR register */
		value = inb(PIC_MASTER_CMD) & irqmask;
		outb(0x0A, PIC_MASTER_CMD);	/* back to the IRR register */
		return value;
	}
	outb(0x0B, PIC_SLAVE_CMD);	/* ISR register */
	value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
	outb(0x0A, PIC_SLAVE_CMD);	/* back to the IRR register */
	return value;
}

static void mask_and_ack_8259A(struct irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int irqmask = 1u << irq;
	unsigned long flags;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	if (cached_irq_mask & irqmask)
		goto spurious_8259A;
	cached_irq_mask |= irqmask;

handle_real_irq:
	if (irq & 8) {
		inb(PIC_SLAVE_IMR);	/* a read before the write, as old chipsets want */
		outb(cached_slave_mask, PIC_SLAVE_IMR);
		/* specific EOIs: the slave's line, then the master's cascade line */
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask, PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);	/* specific EOI */
	}
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	return;

spurious_8259A:
	/* Already masked: spurious, unless the ISR says it is really in service. */
	if (i8259A_irq_real(irq))
		goto handle_real_irq;
	{
		static int spurious_irq_mask;

		if (!(spurious_irq_mask & (int)irqmask)) {
			printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
			spurious_irq_mask |= (int)irqmask;
		}
	}
	/* Nothing needs handling, but acknowledging it anyway is harmless and simpler. */
	cached_irq_mask |= irqmask;
	goto handle_real_irq;
}

void mask_8259A(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_MASTER_IMR);	/* master: all masked */
	outb(0xff, PIC_SLAVE_IMR);	/* slave: all masked */
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(cached_master_mask, PIC_MASTER_IMR);	/* back to the cached masks */
	outb(cached_slave_mask, PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

/*
 * Whether a dual 8259 is there: with the firmware's word for it, without touching the ports;
 * otherwise mask all but the cascade and read the master's mask back.
 */
int probe_8259A(void)
{
	unsigned char new_val, probe_val = ~(1 << PIC_CASCADE_IR);
	unsigned long flags;

	if (pcat_compat)
		return nr_legacy_irqs();

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_SLAVE_IMR);	/* slave: all masked */
	outb(probe_val, PIC_MASTER_IMR);
	new_val = inb(PIC_MASTER_IMR);
	if (new_val != probe_val) {
		pr_info("Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
	}
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	return nr_legacy_irqs();
}

static inline void outb_pic(unsigned char value, unsigned int port)
{
	outb(value, (u16)port);
	/* Some chipsets need a microsecond between accesses. */
	udelay(2);
}

void init_8259A(int auto_eoi)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8259A_lock, flags);

	outb(0xff, PIC_MASTER_IMR);	/* master: all masked */

	outb_pic(0x11, PIC_MASTER_CMD);	/* ICW1: start the master's set-up */
	/* ICW2: inputs 0-7 on vectors 0x30-0x37 */
	outb_pic(ISA_IRQ_VECTOR(0), PIC_MASTER_IMR);
	/* ICW3: the slave hangs on input 2 */
	outb_pic(1U << PIC_CASCADE_IR, PIC_MASTER_IMR);
	if (auto_eoi)	/* ICW4 */
		outb_pic(MASTER_ICW4_DEFAULT | PIC_ICW4_AEOI, PIC_MASTER_IMR);
	else
		outb_pic(MASTER_ICW4_DEFAULT, PIC_MASTER_IMR);

	outb_pic(0x11, PIC_SLAVE_CMD);	/* the same for the slave */
	/* inputs 8-15 on vectors 0x38-0x3f */
	outb_pic(ISA_IRQ_VECTOR(8), PIC_SLAVE_IMR);
	/* its cascade identity */
	outb_pic(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	outb_pic(SLAVE_ICW4_DEFAULT, PIC_SLAVE_IMR);

	if (auto_eoi)
		/* With automatic EOI, acknowledging only masks. */
		i8259A_chip.irq_mask_ack = mask_8259A_irq_data;
	else
		i8259A_chip.irq_mask_ack = mask_and_ack_8259A;

	udelay(100);

	outb(cached_master_mask, PIC_MASTER_IMR);	/* back to the cached masks */
	outb(cached_slave_mask, PIC_SLAVE_IMR);

	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

/* The null controller: no legacy interrupts, every operation does nothing. */
static void legacy_pic_noop(void) { }
static void legacy_pic_uint_noop(unsigned int unused) { (void)unused; }
static void legacy_pic_int_noop(int unused) { (void)unused; }
static int legacy_pic_irq_pending_noop(unsigned int irq) { (void)irq; return 0; }
static int legacy_pic_probe(void) { return 0; }

struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;
