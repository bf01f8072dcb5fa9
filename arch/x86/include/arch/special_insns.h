/*
 * Control registers, debug registers and other privileged instructions.  The native_ routines
 * are the instructions; read_cr0(), write_cr3() and the rest come from <arch/paravirt.h> and go
 * through the paravirtual operations table.
 */
#pragma once

#include <norvu/types.h>

static __always_inline unsigned long native_read_cr0(void)
{
	unsigned long val;
	__asm__ __volatile__("mov %%cr0, %0" : "=r"(val));
	return val;
}

static __always_inline void native_write_cr0(unsigned long val)
{
	__asm__ __volatile__("mov %0, %%cr0" : : "r"(val) : "memory");
}

static __always_inline void native_write_cr2(unsigned long val)
{
	__asm__ __volatile__("mov %0, %%cr2" : : "r"(val) : "memory");
}

static __always_inline unsigned long native_read_cr2(void)
{
	unsigned long val;
	__asm__ __volatile__("mov %%cr2, %0" : "=r"(val));
	return val;
}

static __always_inline unsigned long __native_read_cr3(void)
{
	unsigned long val;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(val));
	return val;
}

static __always_inline void native_write_cr3(unsigned long val)
{
	__asm__ __volatile__("mov %0, %%cr3" : : "r"(val) : "memory");
}

static __always_inline unsigned long native_read_cr4(void)
{
	unsigned long val;
	__asm__ __volatile__("mov %%cr4, %0" : "=r"(val));
	return val;
}

static __always_inline void native_write_cr4(unsigned long val)
{
	__asm__ __volatile__("mov %0, %%cr4" : : "r"(val) : "memory");
}

/* CR4 has no read slot: its value is the processor's, under any hypervisor. */
static __always_inline unsigned long __read_cr4(void)
{
	return native_read_cr4();
}

static __always_inline unsigned long read_cr8(void)
{
	unsigned long val;
	__asm__ __volatile__("mov %%cr8, %0" : "=r"(val));
	return val;
}

#include <arch/paravirt.h>

static __always_inline unsigned long native_read_dr6(void)
{
	unsigned long val;
	__asm__ __volatile__("mov %%db6, %0" : "=r"(val));
	return val;
}

static __always_inline unsigned long native_read_dr7(void)
{
	unsigned long val;
	__asm__ __volatile__("mov %%db7, %0" : "=r"(val));
	return val;
}

static __always_inline void native_wbinvd(void)
{
	__asm__ __volatile__("wbinvd" : : : "memory");
}

static __always_inline void clflush(volatile void *p)
{
	__asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)p));
}

/* Extended control register 0 (XSAVE feature mask), when CR4.OSXSAVE is set. */
static __always_inline u64 xgetbv(u32 index)
{
	u32 eax, edx;
	__asm__ __volatile__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
	return eax | ((u64)edx << 32);
}

static __always_inline void native_swapgs(void)
{
	__asm__ __volatile__("swapgs" : : : "memory");
}
