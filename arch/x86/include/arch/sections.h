/*
 * Symbols the linker script defines around the image's sections, and the break area: memory
 * at the end of the image handed out in start-up (extend_brk) before the boot allocator runs.
 */
#pragma once

#include <stddef.h>

extern char _text[], _stext[], _etext[];
extern char __start_rodata[], __end_rodata[];
/* The end of read-only data rounded up to 2 MiB: where the data's 2 MiB pages start. */
extern char __end_rodata_hpage_align[], __end_rodata_aligned[];
extern char _sdata[], _edata[];
extern char __bss_start[], __bss_stop[];
extern char __init_begin[], __init_end[];
extern char __brk_base[], __brk_limit[];
extern char _end[];

/* The used part of the break area: [_brk_start, _brk_end). */
extern unsigned long _brk_start, _brk_end;
/* @size bytes of the break area aligned to @align, or NULL when it is used up. */
void *extend_brk(size_t size, size_t align);

typedef void (*initcall_ctor_t)(void);
extern initcall_ctor_t __init_array_start[], __init_array_end[];

/* Whether @addr lies in the kernel's read-only data. */
#ifdef NORVU_HOST
bool is_kernel_rodata(unsigned long addr);	/* the host support layer's: the test binary's */
#else
static inline bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}
#endif
