/* Architecture start-up. */
#pragma once

#include <norvu/types.h>
#include <arch/bootparam.h>

#define COMMAND_LINE_SIZE 2048

extern struct boot_params boot_params;
extern char boot_command_line[COMMAND_LINE_SIZE];

void setup_arch(char **cmdline_p);
asmlinkage void x86_64_start_kernel(char *real_mode_data) __noreturn;
void x86_64_start_reservations(char *real_mode_data) __noreturn;

/* The early serial console (16550 UART at 0x3f8, 115200 8N1). */
void early_serial_console_init(void);

/* Low-memory corruption check (arch/x86/kernel/check.cpp). */
#define MAX_SCAN_AREAS	8
struct scan_area {
	unsigned long *addr;	/* kernel address of an area that must stay zero */
	unsigned long size;	/* bytes, a multiple of the word size */
};
extern struct scan_area scan_areas[MAX_SCAN_AREAS];
extern int num_scan_areas;
extern int memory_corruption_check;
extern int corruption_check_period;
void check_for_bios_corruption(void);
int start_periodic_check_for_corruption(void);
