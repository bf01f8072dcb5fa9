/* The initial RAM disk the boot loader passed, by physical address and size. */
#pragma once

#include <norvu/types.h>

extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
