/* The boot parameters, which the kernel's start-up code owns: tests fill them in themselves. */
#include <norvu/kernel.h>
#include <arch/setup.h>

struct boot_params boot_params;
char boot_command_line[COMMAND_LINE_SIZE];
