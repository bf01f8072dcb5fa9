/*
 * Address-space switching as the rest of the kernel sees it: switch_mm() and its
 * interrupts-off form, lazy TLB mode for kernel threads, and leaving a lazily kept address
 * space.  The architecture provides them in <arch/mmu_context.h>.
 */
#pragma once

#include <norvu/mm_types.h>
#include <arch/mmu_context.h>

