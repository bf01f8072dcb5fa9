/* Basic kernel types.  The fixed-width names are the kernel's; the rest come from the compiler. */
#pragma once

#include <norvu/compiler.h>
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

typedef signed char s8;
typedef unsigned char u8;
typedef signed short s16;
typedef unsigned short u16;
typedef signed int s32;
typedef unsigned int u32;
typedef signed long long s64;
typedef unsigned long long u64;

typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;

typedef long ssize_t;
typedef u64 phys_addr_t;
typedef u64 dma_addr_t;
typedef phys_addr_t resource_size_t;

static_assert(sizeof(u64) == 8 && sizeof(u32) == 4 && sizeof(u16) == 2 && sizeof(u8) == 1);
static_assert(sizeof(long) == 8 && sizeof(void *) == 8, "Norvu is a 64-bit kernel");

/* A deferred callback, for RCU and task work. */
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
} __aligned(sizeof(void *));
