/*
 * Port I/O, memory-mapped I/O accessors, and the architecture's mappings of device memory
 * (ioremap and its relatives, arch/x86/mm/ioremap.cpp).
 */
#pragma once

#include <norvu/types.h>
#include <arch/pgtable_types.h>

static __always_inline void outb(u8 value, u16 port)
{
	__asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

static __always_inline void outw(u16 value, u16 port)
{
	__asm__ __volatile__("outw %w0, %w1" : : "a"(value), "Nd"(port));
}

static __always_inline void outl(u32 value, u16 port)
{
	__asm__ __volatile__("outl %0, %w1" : : "a"(value), "Nd"(port));
}

static __always_inline u8 inb(u16 port)
{
	u8 value;
	__asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
	return value;
}

static __always_inline u16 inw(u16 port)
{
	u16 value;
	__asm__ __volatile__("inw %w1, %w0" : "=a"(value) : "Nd"(port));
	return value;
}

static __always_inline u32 inl(u16 port)
{
	u32 value;
	__asm__ __volatile__("inl %w1, %0" : "=a"(value) : "Nd"(port));
	return value;
}

/* A pointer into device memory: only the accessors below may dereference it. */
#ifndef __iomem
#define __iomem
#endif

#define build_mmio_read(name, type, reg)					\
	static __always_inline type name(const volatile void __iomem *addr)	\
	{									\
		type ret;							\
		__asm__ __volatile__("mov %1, %0" : reg(ret)			\
				     : "m"(*(const volatile type __iomem *)addr)	\
				     : "memory");				\
		return ret;							\
	}

#define build_mmio_write(name, type, reg)					\
	static __always_inline void name(type val, volatile void __iomem *addr)	\
	{									\
		__asm__ __volatile__("mov %0, %1" : : reg(val),			\
				     "m"(*(volatile type __iomem *)addr) : "memory");	\
	}

build_mmio_read(readb, u8, "=q")
build_mmio_read(readw, u16, "=r")
build_mmio_read(readl, u32, "=r")
build_mmio_read(readq, u64, "=r")
build_mmio_write(writeb, u8, "q")
build_mmio_write(writew, u16, "r")
build_mmio_write(writel, u32, "r")
build_mmio_write(writeq, u64, "r")
#undef build_mmio_read
#undef build_mmio_write

/*
 * Mappings of device memory in the vmalloc space, with the caching mode the name says (the
 * mode is reserved first: an existing reservation of the range may substitute its own).  NULL
 * on failure; RAM in use is never mapped.
 */
void __iomem *ioremap(resource_size_t offset, unsigned long size);
void __iomem *ioremap_uc(resource_size_t offset, unsigned long size);
void __iomem *ioremap_wc(resource_size_t offset, unsigned long size);
void __iomem *ioremap_wt(resource_size_t offset, unsigned long size);
void __iomem *ioremap_cache(resource_size_t offset, unsigned long size);
void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_prot(resource_size_t offset, unsigned long size, pgprot_t prot);
void iounmap(volatile void __iomem *addr);
/* Whether @addr lies where ioremap puts its mappings. */
bool is_ioremap_addr(const void *addr);

/* Changes the caching mode of the whole pages of [vaddr, vaddr + size) of a kernel mapping. */
int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm);

/* memremap()'s architecture side. */
void *arch_memremap_wb(phys_addr_t phys_addr, size_t size, unsigned long flags);
bool arch_memremap_can_ram_remap(resource_size_t phys_addr, unsigned long size,
				 unsigned long flags);
bool phys_mem_access_encrypted(unsigned long phys_addr, unsigned long size);

/* Single pages for /dev/mem. */
void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);

/* Start-up: the boot-time fixed-slot mappings (mm/early_ioremap.cpp). */
void early_ioremap_init(void);
pgprot_t early_memremap_pgprot_adjust(resource_size_t phys_addr, unsigned long size,
				      pgprot_t prot);
void *early_memremap_encrypted(resource_size_t phys_addr, unsigned long size);
void *early_memremap_encrypted_wp(resource_size_t phys_addr, unsigned long size);
void *early_memremap_decrypted(resource_size_t phys_addr, unsigned long size);
void *early_memremap_decrypted_wp(resource_size_t phys_addr, unsigned long size);
