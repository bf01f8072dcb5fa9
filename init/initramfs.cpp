/* The initial RAM file system: where the boot loader put its archive. */
#include <norvu/kernel.h>
#include <norvu/initrd.h>

phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
