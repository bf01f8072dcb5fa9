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
