/* The legacy 8259 interrupt-controller pair. */
#pragma once

#include <norvu/types.h>
#include <norvu/spinlock_types.h>

struct irq_chip;

#define PIC_MASTER_CMD		0x20
#define PIC_MASTER_IMR		0x21
#define PIC_MASTER_ISR		PIC_MASTER_CMD
#define PIC_MASTER_POLL		PIC_MASTER_ISR
#define PIC_MASTER_OCW3		PIC_MASTER_ISR
#define PIC_SLAVE_CMD		0xa0
#define PIC_SLAVE_IMR		0xa1

/* The cascade input of the master. */
#define PIC_CASCADE_IR		2
#define MASTER_ICW4_DEFAULT	0x01
#define SLAVE_ICW4_DEFAULT	0x01
#define PIC_ICW4_AEOI		2

extern unsigned int cached_irq_mask;
#define __byte(x, y)		(((unsigned char *)&(y))[x])
#define cached_master_mask	(__byte(0, cached_irq_mask))
#define cached_slave_mask	(__byte(1, cached_irq_mask))

extern raw_spinlock_t i8259A_lock;
extern struct irq_chip i8259A_chip;
/* Set when the firmware declares a PC/AT-compatible dual 8259. */
extern bool pcat_compat;

struct legacy_pic {
	int nr_legacy_irqs;
	struct irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)(void);
	void (*restore_mask)(void);
	void (*init)(int auto_eoi);
	int (*probe)(void);
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

extern struct legacy_pic *legacy_pic;
extern struct legacy_pic null_legacy_pic;
extern struct legacy_pic default_legacy_pic;

static inline int nr_legacy_irqs(void)
{
	return legacy_pic->nr_legacy_irqs;
}

static inline bool has_legacy_pic(void)
{
	return legacy_pic != &null_legacy_pic;
}

int probe_8259A(void);
void unmask_8259A(void);
void mask_8259A(void);
void unmask_8259A_irq(unsigned int irq);
void mask_8259A_irq(unsigned int irq);
void init_8259A(int auto_eoi);
