/*
 * IO-APICs: the registered controllers, their register access and the save, restore and mask
 * of their redirection entries.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/spinlock_types.h>

#define MAX_IO_APICS		128
#define MP_MAX_IOAPIC_PIN	127

/* Register indices. */
#define IO_APIC_ID		0x00
#define IO_APIC_VERSION		0x01
#define IO_APIC_REDIR_TABLE(pin)	(0x10 + 2 * (pin))
/* Register window offsets. */
#define IO_APIC_SELECT		0x00
#define IO_APIC_WINDOW		0x10
#define IO_APIC_EOI		0x40

#define IO_APIC_REDIR_MASKED	(1u << 16)

/* A redirection-table entry. */
struct IO_APIC_route_entry {
	union {
		struct {
			u64 vector : 8,
			    delivery_mode : 3,
			    dest_mode_logical : 1,
			    delivery_status : 1,
			    active_low : 1,
			    irr : 1,
			    is_level : 1,
			    masked : 1,
			    reserved_0 : 15,
			    reserved_1 : 17,
			    virt_destid_8_14 : 7,
			    destid_0_7 : 8;
		};
		struct {
			u32 w1, w2;
		};
	};
};
static_assert(sizeof(struct IO_APIC_route_entry) == 8);

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID,
	IOAPIC_DOMAIN_LEGACY,
	IOAPIC_DOMAIN_STRICT,
	IOAPIC_DOMAIN_DYNAMIC,
};

struct ioapic_domain_cfg {
	enum ioapic_domain_type type;
	const void *ops;
	void *dev;
};

/* The MP-table style description of an IO-APIC. */
struct mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags;
	u32 apicaddr;
};

struct ioapic {
	int nr_registers;
	struct IO_APIC_route_entry *saved_registers;
	struct mpc_ioapic mp_config;
	struct mp_ioapic_gsi gsi_config;
	struct ioapic_domain_cfg irqdomain_cfg;
};

extern struct ioapic ioapics[MAX_IO_APICS];
extern int nr_ioapics;
extern u32 gsi_top;
extern raw_spinlock_t ioapic_lock;
/* Set by "noapic": no IO-APIC is used. */
extern int ioapic_is_disabled;

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_unregister_ioapic(u32 gsi_base);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mpc_ioapic_id(int ioapic_idx);
unsigned int mpc_ioapic_addr(int ioapic_idx);
struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx);

static inline int mp_ioapic_pin_count(int ioapic)
{
	return ioapics[ioapic].nr_registers;
}

unsigned int io_apic_read(unsigned int apic, unsigned int reg);
void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);

int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
void restore_boot_irq_mode(void);
void disable_ioapic_support(void);
void setup_ioapic_ids_from_mpc(void);

struct irq_data;
unsigned int startup_ioapic_irq(struct irq_data *data);
void unmask_ioapic_irq(struct irq_data *data);
void unmask_lapic_irq(struct irq_data *data);

/* Platform hooks of the IO-APIC (the restore of the boot routing). */
struct x86_apic_ops {
	unsigned int (*io_apic_read)(unsigned int apic, unsigned int reg);
	void (*restore)(void);
};
extern struct x86_apic_ops x86_apic_ops;
void native_restore_boot_irq_mode(void);
