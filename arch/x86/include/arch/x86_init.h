/*
 * The platform set-up tables: hooks that a platform (a hypervisor guest, an OEM board) fills in
 * during early start-up, with no-op or generic defaults on a plain PC.  Callers go through the
 * tables; only start-up code, before other processors run, writes them.
 */
#pragma once

#include <norvu/types.h>

struct timespec64;

struct x86_init_mpparse {
	void (*setup_ioapic_ids)(void);
};

struct x86_init_oem {
	void (*arch_setup)(void);
};

struct x86_hyper_init {
	void (*init_platform)(void);
	void (*guest_late_init)(void);
	void (*init_mem_mapping)(void);
	void (*init_after_bootmem)(void);
	bool (*x2apic_available)(void);		/* x2APIC usable without remapping */
	bool (*msi_ext_dest_id)(void);		/* MSI extended destination IDs */
};

struct x86_init_acpi {
	u64 (*get_root_pointer)(void);
	void (*set_root_pointer)(u64 addr);
};

struct x86_init_timers {
	void (*setup_percpu_clockev)(void);
	void (*timer_init)(void);
	void (*wallclock_init)(void);
};

struct x86_legacy_features {
	int rtc;		/* a CMOS RTC exists */
	int i8042;
	int reserve_bios_regions;
};

struct x86_init_ops {
	struct x86_init_timers timers;
	struct x86_init_mpparse mpparse;
	struct x86_init_oem oem;
	struct x86_hyper_init hyper;
	struct x86_init_acpi acpi;
};

struct x86_cpuinit_ops {
	void (*early_percpu_clock_init)(void);
};

struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
};

struct x86_platform_ops {
	unsigned long (*calibrate_cpu)(void);
	unsigned long (*calibrate_tsc)(void);
	void (*get_wallclock)(struct timespec64 *ts);
	int (*set_wallclock)(const struct timespec64 *now);
	struct x86_legacy_features legacy;
	struct x86_hyper_runtime hyper;
	void (*apic_post_init)(void);		/* after the APIC driver is chosen */
};

extern struct x86_init_ops x86_init;
extern struct x86_cpuinit_ops x86_cpuinit;
extern struct x86_platform_ops x86_platform;

/* The defaults. */
void x86_init_noop(void);
void x86_op_int_noop(int cpu);
int set_rtc_noop(const struct timespec64 *now);
u64 x86_default_get_root_pointer(void);
void x86_default_set_root_pointer(u64 addr);
