/*
 * Start-up code and data.  __init functions and __initdata objects live in sections that are
 * given back to the page allocator when start-up ends: nothing may reach them afterwards.
 */
#pragma once

#include <norvu/compiler.h>

#define __init		__section(".init.text") __cold
#define __initdata	__section(".init.data")
#define __initconst	__section(".init.rodata")
#define __page_aligned_bss __section(".bss..page_aligned") __aligned(4096)

asmlinkage void start_kernel(void) __noreturn;
