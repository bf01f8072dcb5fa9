/*
 * Mappings of device memory, and the architecture's side of memremap().
 *
 * ioremap() refuses RAM the kernel uses, reserves the caching mode with the memory-type
 * tracker (an earlier reservation of the range may impose its own mode, within the allowed
 * substitutions), keeps the direct mapping of any RAM in the range in that mode, and maps the
 * range in an "ioremap" area of the vmalloc space.  iounmap() undoes all three.  The boot-time
 * fixed-slot mappings get their last-level table here, before the allocators exist.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/cc_platform.h>
#include <norvu/dump_stack.h>
#include <norvu/init.h>
#include <norvu/io.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>
#include <norvu/printk.h>
#include <norvu/set_memory.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/vmalloc.h>
#include <arch/e820.h>
#include <arch/fixmap.h>
#include <arch/pat.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>

/* The MMIO tracer's view of new and removed mappings, when it is built in. */
extern void mmiotrace_ioremap(resource_size_t offset, unsigned long size,
			      void __iomem *addr) __weak;
extern void mmiotrace_iounmap(volatile void __iomem *addr) __weak;

/* What the checks of a request found in the range. */
struct ioremap_desc {
	unsigned int flags;
};

#define IO_MAP_SYSTEM_RAM	(1U << 0)	/* RAM pages in use */
#define IO_MAP_ENCRYPTED	(1U << 1)	/* must be mapped with the encryption attribute */

int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm)
{
	unsigned long nrpages = size >> PAGE_SHIFT;

	switch (pcm) {
	case _PAGE_CACHE_MODE_WC:
		return _set_memory_wc(vaddr, (int)nrpages);
	case _PAGE_CACHE_MODE_WT:
		return _set_memory_wt(vaddr, (int)nrpages);
	case _PAGE_CACHE_MODE_WB:
		return _set_memory_wb(vaddr, (int)nrpages);
	case _PAGE_CACHE_MODE_UC:
	default:
		return _set_memory_uc(vaddr, (int)nrpages);
	}
}

/*
 * Whether any page of the RAM [start, end] (inclusive) is in use: reserved pages (firmware
 * tables and the like) may be mapped, pages the kernel owns may not.  Every page the range
 * touches counts, so that a request of part of a page cannot slip through.
 */
static unsigned int __ioremap_check_ram(u64 start, u64 end)
{
	unsigned long start_pfn = PFN_DOWN(start);
	unsigned long stop_pfn = PFN_UP(end + 1);

	for (unsigned long pfn = start_pfn; pfn < stop_pfn; pfn++) {
		if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn)))
			return IO_MAP_SYSTEM_RAM;
	}
	return 0;
}

/*
 * Whether a firmware memory-map entry of @type describes its range as nothing in particular
 * (plain RAM, unusable) or as reserved: every other description (ACPI tables and storage,
 * persistent or soft-reserved memory) names memory that an encrypted guest keeps private.
 */
static bool e820_desc_none_or_reserved(enum e820_type type)
{
	switch (type) {
	case E820_TYPE_ACPI:
	case E820_TYPE_NVS:
	case E820_TYPE_PMEM:
	case E820_TYPE_PRAM:
	case E820_TYPE_SOFT_RESERVED:
		return false;
	default:
		return true;
	}
}

/*
 * Collects the flags of [addr, addr + size) from the firmware memory map entries it overlaps:
 * RAM in use, and, in a guest with encrypted memory, ranges that must be mapped encrypted.
 * The walk stops once both are known.
 */
static void __ioremap_check_mem(resource_size_t addr, unsigned long size,
				struct ioremap_desc *desc)
{
	const bool guest_encrypted = cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT);
	u64 start = addr, end = addr + size - 1;

	desc->flags = 0;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		u64 s, e;

		if (!entry->size)
			continue;
		s = max(start, entry->addr);
		e = min(end, entry->addr + entry->size - 1);
		if (s > e)
			continue;
		if (entry->type == E820_TYPE_RAM && !(desc->flags & IO_MAP_SYSTEM_RAM))
			desc->flags |= __ioremap_check_ram(s, e);
		if (guest_encrypted && !e820_desc_none_or_reserved(entry->type))
			desc->flags |= IO_MAP_ENCRYPTED;
		if ((desc->flags & IO_MAP_SYSTEM_RAM) &&
		    (!guest_encrypted || (desc->flags & IO_MAP_ENCRYPTED)))
			break;
	}
	/*
	 * Private MMIO and firmware runtime data are encrypted too; no hypervisor or firmware
	 * hook that could say so exists yet.
	 */
}

static bool phys_addr_valid(resource_size_t addr)
{
	return !(addr >> boot_cpu_data.x86_phys_bits);
}

static void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size,
				      enum page_cache_mode pcm, const void *caller,
				      bool encrypted)
{
	const resource_size_t unaligned_phys_addr = phys_addr;
	const unsigned long unaligned_size = size;
	unsigned long offset, vaddr;
	resource_size_t last_addr;
	struct ioremap_desc io_desc;
	enum page_cache_mode new_pcm;
	struct vm_struct *area;
	void __iomem *ret_addr;
	pgprot_t prot;
	int retval;

	/* Don't allow wraparound or zero size. */
	last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return NULL;

	if (!phys_addr_valid(phys_addr)) {
		printk(KERN_WARNING "ioremap: invalid physical address %llx\n",
		       (unsigned long long)phys_addr);
		WARN_ON_ONCE(1);
		return NULL;
	}

	__ioremap_check_mem(phys_addr, size, &io_desc);

	/* Don't allow anybody to remap RAM that may be in use. */
	if (io_desc.flags & IO_MAP_SYSTEM_RAM) {
		WARN_ONCE(1, "ioremap on RAM at %pa - %pa\n", &phys_addr, &last_addr);
		return NULL;
	}

	/* Mappings have to be page-aligned. */
	offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;

	/* Mask out any bits not part of the actual physical address, like the encryption bit. */
	phys_addr &= PHYSICAL_PAGE_MASK;

	retval = memtype_reserve(phys_addr, (u64)phys_addr + size, pcm, &new_pcm);
	if (retval) {
		printk(KERN_ERR "ioremap memtype_reserve failed %d\n", retval);
		return NULL;
	}

	if (pcm != new_pcm) {
		if (!is_new_memtype_allowed(phys_addr, size, pcm, new_pcm)) {
			printk(KERN_ERR "ioremap error for 0x%llx-0x%llx, "
			       "requested 0x%x, got 0x%x\n",
			       (unsigned long long)phys_addr,
			       (unsigned long long)(phys_addr + size), pcm, new_pcm);
			goto err_free_memtype;
		}
		pcm = new_pcm;
	}

	/* Encrypted only when the range is known to be; explicitly decrypted otherwise. */
	prot = PAGE_KERNEL_IO;
	if ((io_desc.flags & IO_MAP_ENCRYPTED) || encrypted)
		prot = cc_mkenc(prot);
	else
		prot = cc_mkdec(prot);

	switch (pcm) {
	case _PAGE_CACHE_MODE_UC:
	default:
		prot = __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_UC));
		break;
	case _PAGE_CACHE_MODE_UC_MINUS:
		prot = __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
		break;
	case _PAGE_CACHE_MODE_WC:
		prot = __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WC));
		break;
	case _PAGE_CACHE_MODE_WT:
		prot = __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WT));
		break;
	case _PAGE_CACHE_MODE_WB:
		break;
	}

	area = get_vm_area_caller(size, VM_IOREMAP, caller);
	if (!area)
		goto err_free_memtype;
	area->phys_addr = phys_addr;
	vaddr = (unsigned long)area->addr;

	if (memtype_kernel_map_sync(phys_addr, size, pcm))
		goto err_free_area;
	if (ioremap_page_range(vaddr, vaddr + size, phys_addr, prot))
		goto err_free_area;

	ret_addr = (void __iomem *)(vaddr + offset);
	if (&mmiotrace_ioremap)
		mmiotrace_ioremap(unaligned_phys_addr, unaligned_size, ret_addr);
	return ret_addr;

err_free_area:
	free_vm_area(area);
err_free_memtype:
	memtype_free(phys_addr, phys_addr + size);
	return NULL;
}

void __iomem *ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS,
				__builtin_return_address(0), false);
}

void __iomem *ioremap_uc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC,
				__builtin_return_address(0), false);
}

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WC,
				__builtin_return_address(0), false);
}

void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WT,
				__builtin_return_address(0), false);
}

void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB,
				__builtin_return_address(0), true);
}

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB,
				__builtin_return_address(0), false);
}

void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	return __ioremap_caller(phys_addr, size, pgprot2cachemode(prot),
				__builtin_return_address(0), false);
}

bool is_ioremap_addr(const void *addr)
{
	unsigned long a = (unsigned long)addr;

	return a >= VMALLOC_START && a < VMALLOC_END;
}

void iounmap(volatile void __iomem *addr)
{
	struct vm_struct *p, *o;

	if (WARN_ON_ONCE(!is_ioremap_addr((const void *)addr)))
		return;

	if (&mmiotrace_iounmap)
		mmiotrace_iounmap(addr);

	addr = (volatile void __iomem *)(PAGE_MASK & (unsigned long)addr);

	/* Use the vm area unlocked, assuming the caller ensures there isn't another iounmap. */
	p = find_vm_area((const void *)addr);
	/*
	 * Only an ioremap area is ours to take down: removing a vmalloc() or vmap() area here
	 * would leak its pages and free a reservation it never made.
	 */
	if (!p || !(p->flags & VM_IOREMAP)) {
		printk(KERN_ERR "iounmap: bad address %p\n", (const void *)addr);
		dump_stack();
		return;
	}

	memtype_free(p->phys_addr, p->phys_addr + get_vm_area_size(p));

	/* Finally remove it. */
	o = remove_vm_area((const void *)addr);
	BUG_ON(p != o || o == NULL);
	kfree(p);
}

/* ---- memremap ---- */

/*
 * Whether [phys_addr, phys_addr + size) should be mapped decrypted when memory encryption is
 * active: persistent memory, protected RAM always, and firmware-reserved, ACPI, NVS and
 * unusable ranges unless the kernel is an encrypted guest.
 */
static bool memremap_should_map_decrypted(resource_size_t phys_addr, unsigned long size)
{
	u64 end = phys_addr + size;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];

		if (entry->addr >= end || entry->addr + entry->size <= phys_addr)
			continue;
		switch (entry->type) {
		case E820_TYPE_PMEM:
		case E820_TYPE_PRAM:
			return true;
		case E820_TYPE_RESERVED:
		case E820_TYPE_ACPI:
		case E820_TYPE_NVS:
		case E820_TYPE_UNUSABLE:
			if (!cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
				return true;
			break;
		default:
			break;
		}
	}
	return false;
}

bool arch_memremap_can_ram_remap(resource_size_t phys_addr, unsigned long size,
				 unsigned long flags)
{
	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return true;
	if (flags & MEMREMAP_ENC)
		return true;
	if (flags & MEMREMAP_DEC)
		return false;
	/* Boot setup data and firmware data are never encrypted on a host; none are kept yet. */
	return !memremap_should_map_decrypted(phys_addr, size);
}

bool phys_mem_access_encrypted(unsigned long phys_addr, unsigned long size)
{
	return arch_memremap_can_ram_remap(phys_addr, size, 0);
}

void *arch_memremap_wb(phys_addr_t phys_addr, size_t size, unsigned long flags)
{
	if ((flags & MEMREMAP_DEC) || cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT))
		return (void *)ioremap_cache(phys_addr, size);
	return (void *)ioremap_encrypted(phys_addr, size);
}

void *xlate_dev_mem_ptr(phys_addr_t phys)
{
	unsigned long start = phys & PAGE_MASK;
	unsigned long offset = phys & ~PAGE_MASK;
	void *vaddr;

	/* memremap() maps if RAM, otherwise falls back to ioremap(). */
	vaddr = memremap(start, PAGE_SIZE, MEMREMAP_WB);
	/* Only add the offset on success and return NULL if memremap() failed. */
	if (vaddr)
		vaddr = (char *)vaddr + offset;
	return vaddr;
}

void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
	(void)phys;
	memunmap((void *)((unsigned long)addr & PAGE_MASK));
}

/* ---- Boot-time fixed-slot mappings ---- */

/* The last-level table of the boot-time slots, and the middle table above it if needed. */
static pte_t bm_pte[PAGE_SIZE / sizeof(pte_t)] __page_aligned_bss;
static pmd_t bm_pmd[PAGE_SIZE / sizeof(pmd_t)] __page_aligned_bss;

static pmd_t *early_ioremap_pmd(unsigned long addr)
{
	pgd_t *base = (pgd_t *)__va(__read_cr3() & PTE_PFN_MASK);
	pgd_t *pgd = &base[pgd_index(addr)];
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_offset(p4d, addr);

	/* The top gigabyte's middle table exists once anything there is mapped. */
	if (!pud_present(*pud))
		native_set_pud(pud, native_make_pud(__pa(bm_pmd) | _KERNPG_TABLE));
	return pmd_offset(pud, addr);
}

static pte_t *early_ioremap_pte(unsigned long addr)
{
	return &bm_pte[pte_index(addr)];
}

void __init early_ioremap_init(void)
{
	pmd_t *pmd;

	static_assert(((__fix_to_virt(0) + PAGE_SIZE) & ((1UL << PMD_SHIFT) - 1)) == 0,
		      "the fixed-address area ends on a middle-table boundary");

	early_ioremap_setup();

	pmd = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	native_set_pmd(pmd, native_make_pmd(__pa(bm_pte) | _KERNPG_TABLE));

	/* The boot-time slots must share one last-level table. */
	if (pmd != early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END))) {
		WARN_ON(1);
		printk(KERN_WARNING "pmd %p != %p\n", pmd,
		       early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END)));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n",
		       fix_to_virt(FIX_BTMAP_BEGIN));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n",
		       fix_to_virt(FIX_BTMAP_END));
		printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

void __early_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	unsigned long addr = __fix_to_virt(idx);
	pte_t *pte;

	BUG_ON(idx >= __end_of_fixed_addresses);
	pte = early_ioremap_pte(addr);

	/* Sanitize the protection against any unsupported bits. */
	pgprot_val(flags) &= __supported_pte_mask;

	if (pgprot_val(flags))
		native_set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, flags));
	else
		native_set_pte(pte, native_make_pte(0));
	flush_tlb_one_kernel(addr);
}

pgprot_t early_memremap_pgprot_adjust(resource_size_t phys_addr, unsigned long size,
				      pgprot_t prot)
{
	bool encrypted_prot;

	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return prot;

	encrypted_prot = !memremap_should_map_decrypted(phys_addr, size);
	return encrypted_prot ? cc_mkenc(prot) : cc_mkdec(prot);
}

void *early_memremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap_prot(phys_addr, size, cc_mkenc(PAGE_KERNEL));
}

/* Write-protected mappings need the PAT's write-protect entry. */
void *early_memremap_encrypted_wp(resource_size_t phys_addr, unsigned long size)
{
	if (!x86_has_pat_wp())
		return NULL;
	return early_memremap_prot(phys_addr, size,
				   __pgprot(pgprot_val(cc_mkenc(PAGE_KERNEL)) | _PAGE_CACHE_WP));
}

void *early_memremap_decrypted(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap_prot(phys_addr, size, cc_mkdec(PAGE_KERNEL));
}

void *early_memremap_decrypted_wp(resource_size_t phys_addr, unsigned long size)
{
	if (!x86_has_pat_wp())
		return NULL;
	return early_memremap_prot(phys_addr, size,
				   __pgprot(pgprot_val(cc_mkdec(PAGE_KERNEL)) | _PAGE_CACHE_WP));
}
