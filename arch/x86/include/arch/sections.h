/* Symbols the linker script defines around the image's sections. */
#pragma once

extern char _text[], _stext[], _etext[];
extern char __start_rodata[], __end_rodata[];
extern char _sdata[], _edata[];
extern char __bss_start[], __bss_stop[];
extern char __init_begin[], __init_end[];
extern char _end[];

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
