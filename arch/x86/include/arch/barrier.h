/*
 * x86-64 memory barriers.  The processor keeps stores in order and loads in order, so only a
 * store followed by a load needs a fence between CPUs; a locked add on the stack is the
 * cheapest full fence.  The mandatory barriers also order device memory and string stores.
 */
#pragma once

#include <norvu/compiler.h>

#define mb()	__asm__ __volatile__("mfence" : : : "memory")
#define rmb()	__asm__ __volatile__("lfence" : : : "memory")
#define wmb()	__asm__ __volatile__("sfence" : : : "memory")

#define dma_rmb()	barrier()
#define dma_wmb()	barrier()

#define __smp_mb()	__asm__ __volatile__("lock; addl $0,-4(%%rsp)" : : : "memory", "cc")
#define __smp_rmb()	barrier()
#define __smp_wmb()	barrier()

/* Locked instructions are full barriers already. */
#define __smp_mb__before_atomic()	barrier()
#define __smp_mb__after_atomic()	barrier()
