/*
 * Memory-type tracking.
 *
 * Two mappings of one physical page with different caching modes corrupt memory, so every
 * mapping with a mode other than the default reserves the range with its mode first, and the
 * first reservation of a range decides the mode of every later one.  RAM pages carry their
 * reserved mode in two page flags (RAM reservations are not counted: a free returns the pages
 * to write-back); every other range is kept in the interval tree of memtype_interval.cpp.  The
 * kernel's direct mapping of RAM is kept in the reserved mode.
 */
#include <norvu/kernel.h>
#include <norvu/bug.h>
#include <norvu/debugfs.h>
#include <norvu/fs.h>
#include <norvu/seq_file.h>
#include <norvu/errno.h>
#include <norvu/init.h>
#include <norvu/mm.h>
#include <norvu/printk.h>
#include <norvu/sched.h>
#include <norvu/slab.h>
#include <norvu/spinlock.h>
#include <norvu/cc_platform.h>
#include <arch/e820.h>
#include <arch/io.h>
#include <arch/msr.h>
#include <arch/mtrr.h>
#include <arch/pat.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/cpufeature.h>
#include <arch/tlbflush.h>
#include "memtype.h"

bool pat_debug_enable;

static int __init pat_debug_setup(char *str)
{
	pat_debug_enable = true;
	return 1;
}
__setup("debugpat", pat_debug_setup);

static DEFINE_SPINLOCK(memtype_lock);

const char *cattr_name(enum page_cache_mode pcm)
{
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC:	return "uncached";
	case _PAGE_CACHE_MODE_UC_MINUS:	return "uncached-minus";
	case _PAGE_CACHE_MODE_WB:	return "write-back";
	case _PAGE_CACHE_MODE_WC:	return "write-combining";
	case _PAGE_CACHE_MODE_WT:	return "write-through";
	case _PAGE_CACHE_MODE_WP:	return "write-protected";
	default:			return "broken";
	}
}

/* ---- Processor set-up ---- */

void pat_cpu_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PAT))
		panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
	wrmsrq(MSR_IA32_CR_PAT, pat_msr_val);
	__flush_tlb_all();
}

/* ---- The mode of RAM pages ---- */

/*
 * PG_arch_1 and PG_arch_2 of a RAM page: neither is write-back, arch_1 write-combining, arch_2
 * uncached-minus, both write-through.
 */
static_assert(PG_arch_1 == 12 && PG_arch_2 == 24, "the page flags that hold a RAM page's mode");

#define _PGMT_WB	0
#define _PGMT_WC	(1UL << PG_arch_1)
#define _PGMT_UC_MINUS	(1UL << PG_arch_2)
#define _PGMT_WT	((1UL << PG_arch_1) | (1UL << PG_arch_2))
#define _PGMT_MASK	((1UL << PG_arch_1) | (1UL << PG_arch_2))
#define _PGMT_CLEAR_MASK (~_PGMT_MASK)

static enum page_cache_mode get_page_memtype(struct page *pg)
{
	unsigned long pg_flags = __atomic_load_n(&pg->flags.f, __ATOMIC_RELAXED) & _PGMT_MASK;

	if (pg_flags == _PGMT_WC)
		return _PAGE_CACHE_MODE_WC;
	if (pg_flags == _PGMT_UC_MINUS)
		return _PAGE_CACHE_MODE_UC_MINUS;
	if (pg_flags == _PGMT_WT)
		return _PAGE_CACHE_MODE_WT;
	return _PAGE_CACHE_MODE_WB;
}

static void set_page_memtype(struct page *pg, enum page_cache_mode memtype)
{
	unsigned long memtype_flags, old_flags, new_flags;

	switch (memtype) {
	case _PAGE_CACHE_MODE_WC:
		memtype_flags = _PGMT_WC;
		break;
	case _PAGE_CACHE_MODE_UC_MINUS:
		memtype_flags = _PGMT_UC_MINUS;
		break;
	case _PAGE_CACHE_MODE_WT:
		memtype_flags = _PGMT_WT;
		break;
	case _PAGE_CACHE_MODE_WB:
	default:
		memtype_flags = _PGMT_WB;	/* uncached and write-protected are not kept */
		break;
	}

	old_flags = __atomic_load_n(&pg->flags.f, __ATOMIC_RELAXED);
	do {
		new_flags = (old_flags & _PGMT_CLEAR_MASK) | memtype_flags;
	} while (!__atomic_compare_exchange_n(&pg->flags.f, &old_flags, new_flags, false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

/* ---- Address and range tests ---- */

/* Drops the address bits the processor does not implement (and the encryption bit). */
static u64 sanitize_phys(u64 address)
{
	u64 mask = physical_mask;

	if (boot_cpu_data.x86_phys_bits && boot_cpu_data.x86_phys_bits < 64)
		mask &= (1ULL << boot_cpu_data.x86_phys_bits) - 1;
	return address & mask;
}

#define ISA_END_ADDRESS		0x100000

/*
 * The platform's untracked ranges: by default the legacy ISA window [0xa0000, 0x100000), which
 * the BIOS maps as it sees fit.
 */
static bool x86_platform_is_untracked_pat_range(u64 start, u64 end)
{
	return start >= 0xa0000 && end <= 0x100000;
}

/* The mode a write-back request really gets: write-back only where the MTRRs say so. */
static enum page_cache_mode pat_x_mtrr_type(u64 start, u64 end, enum page_cache_mode req_type)
{
	if (req_type == _PAGE_CACHE_MODE_WB) {
		u8 mtrr_type, uniform;

		mtrr_type = mtrr_type_lookup(start, end, &uniform);
		if (mtrr_type != MTRR_TYPE_WRBACK)
			return _PAGE_CACHE_MODE_UC_MINUS;
		return _PAGE_CACHE_MODE_WB;
	}
	return req_type;
}

struct pagerange_state {
	unsigned long cur_pfn;
	int ram;
	int not_ram;
};

/* One block of system RAM met by the walk: true to stop. */
static bool pagerange_is_ram_callback(unsigned long initial_pfn, unsigned long total_nr_pages,
				      struct pagerange_state *state)
{
	if (total_nr_pages)
		state->ram = 1;
	if (initial_pfn > state->cur_pfn)
		state->not_ram = 1;
	state->cur_pfn = initial_pfn + total_nr_pages;
	return state->ram && state->not_ram;
}

/*
 * Walks the system RAM (the firmware memory map's RAM entries, in address order) over the
 * frames [start_pfn, start_pfn + nr_pages): each block of RAM, clipped to the frames, is given
 * to the callback.  True when the callback stopped the walk.
 */
static bool walk_system_ram_blocks(unsigned long start_pfn, unsigned long nr_pages,
				   struct pagerange_state *state)
{
	unsigned long end_pfn = start_pfn + nr_pages;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		unsigned long pfn, last;

		if (entry->type != E820_TYPE_RAM)
			continue;
		pfn = max(PFN_UP(entry->addr), start_pfn);
		last = min(PFN_DOWN(entry->addr + entry->size), end_pfn);
		if (pfn >= last)
			continue;
		if (pagerange_is_ram_callback(pfn, last - pfn, state))
			return true;
	}
	return false;
}

int pat_pagerange_is_ram(resource_size_t start, resource_size_t end)
{
	unsigned long start_pfn = start >> PAGE_SHIFT;
	unsigned long end_pfn = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
	struct pagerange_state state = { start_pfn, 0, 0 };

	/*
	 * Below 1 MiB nothing counts as RAM here, so that the legacy ISA area can always be
	 * mapped.  The state keeps the unraised start: a range from below 1 MiB into RAM above
	 * it is mixed.
	 */
	if (start_pfn < ISA_END_ADDRESS >> PAGE_SHIFT)
		start_pfn = ISA_END_ADDRESS >> PAGE_SHIFT;
	if (start_pfn >= end_pfn)
		return 0;
	if (walk_system_ram_blocks(start_pfn, end_pfn - start_pfn, &state))
		return -1;
	/* RAM that stops before the end of the range leaves a non-RAM tail: mixed too. */
	if (state.ram && state.cur_pfn < end_pfn)
		return -1;
	return state.ram ? 1 : 0;
}

/* ---- RAM reservations ---- */

static int reserve_ram_pages_type(u64 start, u64 end, enum page_cache_mode req_type,
				  enum page_cache_mode *new_type)
{
	struct page *page;
	u64 pfn;

	if (req_type == _PAGE_CACHE_MODE_WP) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_UC_MINUS;
		return -EINVAL;
	}
	if (req_type == _PAGE_CACHE_MODE_UC) {
		/* Uncached is not kept in the page flags: uncached-minus stands in for it. */
		WARN_ON_ONCE(1);
		req_type = _PAGE_CACHE_MODE_UC_MINUS;
	}

	for (pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn) {
		enum page_cache_mode type;

		page = pfn_to_page(pfn);
		type = get_page_memtype(page);
		if (type != _PAGE_CACHE_MODE_WB) {
			pr_info("x86/PAT: reserve_ram_pages_type failed [mem %#010Lx-%#010Lx], "
				"track 0x%x, req 0x%x\n", start, end - 1, type, req_type);
			if (new_type)
				*new_type = type;
			return -EBUSY;
		}
	}

	if (new_type)
		*new_type = req_type;
	for (pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn) {
		page = pfn_to_page(pfn);
		set_page_memtype(page, req_type);
	}
	return 0;
}

static int free_ram_pages_type(u64 start, u64 end)
{
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
		set_page_memtype(pfn_to_page(pfn), _PAGE_CACHE_MODE_WB);
	return 0;
}

/* ---- Reservations ---- */

int memtype_reserve(u64 start, u64 end, enum page_cache_mode req_type,
		    enum page_cache_mode *new_type)
{
	struct memtype *entry_new;
	enum page_cache_mode actual_type;
	int is_range_ram;
	int err;

	start = sanitize_phys(start);
	/* The end is exclusive: clean its last byte. */
	end = sanitize_phys(end - 1) + 1;
	if (start >= end) {
		WARN(1, "%s failed: [mem %#010Lx-%#010Lx], req %s\n", __func__, start, end - 1,
		     cattr_name(req_type));
		return -EINVAL;
	}

	if (!pat_enabled()) {
		if (new_type)
			*new_type = req_type;
		return 0;
	}

	/* Low ISA region is always mapped write-back, whatever is asked. */
	if (x86_platform_is_untracked_pat_range(start, end)) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_WB;
		return 0;
	}

	actual_type = pat_x_mtrr_type(start, end, req_type);
	if (new_type)
		*new_type = actual_type;

	is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return reserve_ram_pages_type(start, end, req_type, new_type);
	if (is_range_ram < 0)
		return -EINVAL;

	entry_new = (struct memtype *)kzalloc(sizeof(*entry_new), GFP_KERNEL);
	if (!entry_new)
		return -ENOMEM;
	entry_new->start = start;
	entry_new->end = end;
	entry_new->type = actual_type;

	spin_lock(&memtype_lock);
	err = memtype_check_insert(entry_new, new_type);
	if (err) {
		pr_info("x86/PAT: memtype_reserve failed [mem %#010Lx-%#010Lx], track %s, req %s\n",
			start, end - 1, cattr_name(entry_new->type), cattr_name(req_type));
		kfree(entry_new);
		spin_unlock(&memtype_lock);
		return err;
	}
	/* Once the lock is dropped the record may be freed by another caller's exact free. */
	actual_type = entry_new->type;
	spin_unlock(&memtype_lock);

	dprintk("x86/PAT: memtype_reserve added [mem %#010Lx-%#010Lx], track %s, req %s, ret %s\n",
		start, end - 1, cattr_name(actual_type), cattr_name(req_type),
		new_type ? cattr_name(*new_type) : "-");
	return err;
}

int memtype_free(u64 start, u64 end)
{
	struct memtype *entry_old;
	int is_range_ram;

	if (!pat_enabled())
		return 0;

	/*
	 * Cleaned as the reservation was: the end is exclusive.  Cleaned as an address, an end at
	 * the top of the physical address space would become 0, read as the untracked ISA window,
	 * and the record would stay behind while the free reported success.
	 */
	start = sanitize_phys(start);
	end = sanitize_phys(end - 1) + 1;

	if (x86_platform_is_untracked_pat_range(start, end))
		return 0;

	is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return free_ram_pages_type(start, end);
	if (is_range_ram < 0)
		return -EINVAL;

	spin_lock(&memtype_lock);
	entry_old = memtype_erase(start, end);
	spin_unlock(&memtype_lock);

	if (!entry_old) {
		pr_info("x86/PAT: %s:%d freeing invalid memtype [mem %#010Lx-%#010Lx]\n",
			current->comm, current->pid, start, end - 1);
		return -EINVAL;
	}
	kfree(entry_old);

	dprintk("x86/PAT: memtype_free request [mem %#010Lx-%#010Lx]\n", start, end - 1);
	return 0;
}

enum page_cache_mode lookup_memtype(u64 paddr)
{
	enum page_cache_mode rettype = _PAGE_CACHE_MODE_WB;
	struct memtype *entry;

	if (x86_platform_is_untracked_pat_range(paddr, paddr + PAGE_SIZE))
		return rettype;

	if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE)) {
		struct page *page = pfn_to_page(paddr >> PAGE_SHIFT);

		return get_page_memtype(page);
	}

	spin_lock(&memtype_lock);
	entry = memtype_lookup(paddr);
	rettype = entry ? entry->type : _PAGE_CACHE_MODE_UC_MINUS;
	spin_unlock(&memtype_lock);
	return rettype;
}

bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn)
{
	enum page_cache_mode cm = lookup_memtype(PFN_PHYS(pfn));

	return cm == _PAGE_CACHE_MODE_UC || cm == _PAGE_CACHE_MODE_UC_MINUS ||
	       cm == _PAGE_CACHE_MODE_WC;
}

bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode new_pcm)
{
	/* Untracked ranges are write-back whatever was asked: always allowed. */
	if (x86_platform_is_untracked_pat_range(paddr, paddr + size))
		return true;
	/* Uncached-minus, WC or WT asked but WB granted: the device would be cached. */
	if ((pcm == _PAGE_CACHE_MODE_UC_MINUS && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WC && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && new_pcm == _PAGE_CACHE_MODE_WC))
		return false;
	return true;
}

int memtype_reserve_io(resource_size_t start, resource_size_t end, enum page_cache_mode *type)
{
	resource_size_t size = end - start;
	enum page_cache_mode req_type = *type;
	enum page_cache_mode new_type;
	int ret;

	ret = memtype_reserve(start, end, req_type, &new_type);
	if (ret)
		goto out_err;
	if (!is_new_memtype_allowed(start, size, req_type, new_type))
		goto out_free;
	if (memtype_kernel_map_sync(start, size, new_type) < 0)
		goto out_free;

	*type = new_type;
	return 0;

out_free:
	memtype_free(start, end);
	ret = -EBUSY;
out_err:
	return ret;
}

void memtype_free_io(resource_size_t start, resource_size_t end)
{
	memtype_free(start, end);
}

int arch_io_reserve_memtype_wc(resource_size_t start, resource_size_t size)
{
	enum page_cache_mode type = _PAGE_CACHE_MODE_WC;

	return memtype_reserve_io(start, start + size, &type);
}

void arch_io_free_memtype_wc(resource_size_t start, resource_size_t size)
{
	memtype_free_io(start, start + size);
}

/*
 * Whether frame @pfn is system RAM in the firmware memory map.  Unlike the tracker's own RAM
 * test this counts the first megabyte: its RAM is direct-mapped like the rest, and a device
 * mapping of it must not leave a write-back alias behind.
 */
static bool pfn_is_ram(unsigned long pfn)
{
	return e820__mapped_all(PFN_PHYS(pfn), PFN_PHYS(pfn + 1), E820_TYPE_RAM);
}

int memtype_kernel_map_sync(u64 base, unsigned long size, enum page_cache_mode pcm)
{
	u64 last = PFN_PHYS(max_pfn_mapped) - 1;	/* the last direct-mapped byte */
	unsigned long id_sz;

	if (base > last)
		return 0;
	/* Holes in the direct mapping's range (device memory) have no direct mapping. */
	if (!pfn_is_ram(base >> PAGE_SHIFT))
		return 0;

	/* Up to the end of the range, or of the direct mapping, whichever comes first. */
	id_sz = last <= base + size ? last + 1 - base : size;

	if (ioremap_change_attr((unsigned long)__va(base), id_sz, pcm) < 0) {
		pr_info("x86/PAT: %s:%d ioremap_change_attr failed %s for [mem %#010Lx-%#010Lx]\n",
			current->comm, current->pid, cattr_name(pcm), base,
			(unsigned long long)(base + size - 1));
		return -EINVAL;
	}
	return 0;
}

/* ---- User mappings of raw frames ---- */

int pfnmap_setup_cachemode(unsigned long pfn, unsigned long size, pgprot_t *prot)
{
	resource_size_t paddr = PFN_PHYS(pfn);
	enum page_cache_mode pcm;

	if (!pat_enabled())
		return 0;

	pcm = lookup_memtype(paddr);
	/* Every page of the range must have the mode of the first. */
	for (unsigned long off = PAGE_SIZE; off < size; off += PAGE_SIZE) {
		if (lookup_memtype(paddr + off) != pcm)
			return -EINVAL;
	}
	*prot = pgprot_set_cachemode(*prot, pcm);
	return 0;
}

int pfnmap_track(unsigned long pfn, unsigned long size, pgprot_t *prot)
{
	resource_size_t paddr = PFN_PHYS(pfn);
	enum page_cache_mode want_pcm = pgprot2cachemode(*prot);
	enum page_cache_mode pcm;
	int is_ram, ret;

	is_ram = pat_pagerange_is_ram(paddr, paddr + size);
	if (is_ram) {
		if (!pat_enabled())
			return 0;
		pcm = lookup_memtype(paddr);
		if (want_pcm != pcm) {
			pr_warn("x86/PAT: %s:%d map pfn RAM range req %s "
				"for [mem %#010Lx-%#010Lx], got %s\n", current->comm, current->pid,
				cattr_name(want_pcm), (unsigned long long)paddr,
				(unsigned long long)(paddr + size - 1), cattr_name(pcm));
			*prot = pgprot_set_cachemode(*prot, pcm);
		}
		return 0;
	}

	ret = memtype_reserve(paddr, paddr + size, want_pcm, &pcm);
	if (ret)
		return ret;

	if (pcm != want_pcm) {
		if (!is_new_memtype_allowed(paddr, size, want_pcm, pcm)) {
			memtype_free(paddr, paddr + size);
			pr_err("x86/PAT: %s:%d map pfn expected mapping type %s for "
			       "[mem %#010Lx-%#010Lx], got %s\n", current->comm, current->pid,
			       cattr_name(want_pcm), (unsigned long long)paddr,
			       (unsigned long long)(paddr + size - 1), cattr_name(pcm));
			return -EINVAL;
		}
		*prot = pgprot_set_cachemode(*prot, pcm);
	}

	if (memtype_kernel_map_sync(paddr, size, pcm) < 0) {
		memtype_free(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

void pfnmap_untrack(unsigned long pfn, unsigned long size)
{
	resource_size_t paddr = PFN_PHYS(pfn);

	if (pat_pagerange_is_ram(paddr, paddr + size))
		return;
	memtype_free(paddr, paddr + size);
}

/* ---- /dev/mem ---- */

int devmem_is_allowed(unsigned long pagenr)
{
	if (pat_pagerange_is_ram(PFN_PHYS(pagenr), PFN_PHYS(pagenr + 1)) ||
	    e820__mapped_any(PFN_PHYS(pagenr), PFN_PHYS(pagenr + 1), E820_TYPE_RAM)) {
		/* The first megabyte of RAM reads as zeros; RAM above it not at all. */
		if (pagenr < 256)
			return 2;
		return 0;
	}
	/* No resource is claimed exclusively yet: every other page may be mapped. */
	return 1;
}

int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				 pgprot_t *vma_prot)
{
	const enum page_cache_mode pcm = _PAGE_CACHE_MODE_WB;

	if (!pat_enabled())
		return 1;
	for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
		if (!devmem_is_allowed(pfn + (off >> PAGE_SHIFT)))
			return 0;
	}
	/* Files carry no open flags yet: no O_DSYNC opener asks for uncached-minus. */
	*vma_prot = pgprot_set_cachemode(*vma_prot, pcm);
	return 1;
}

pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
			      pgprot_t vma_prot)
{
	if (!phys_mem_access_encrypted(PFN_PHYS(pfn), size))
		vma_prot = cc_mkdec(vma_prot);
	return vma_prot;
}

/* ---- The list of reservations in debugfs ---- */

/* A copy of the @pos-th reservation, so that it is printed without the lock. */
static struct memtype *memtype_get_idx(loff_t pos)
{
	struct memtype *entry_print;
	int ret;

	entry_print = (struct memtype *)kzalloc(sizeof(*entry_print), GFP_KERNEL);
	if (!entry_print)
		return NULL;

	spin_lock(&memtype_lock);
	ret = memtype_copy_nth_element(entry_print, (unsigned long)pos);
	spin_unlock(&memtype_lock);

	if (!ret)
		return entry_print;
	kfree(entry_print);
	return NULL;
}

static void *memtype_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (*pos == 0) {
		++*pos;
		seq_puts(seq, "PAT memtype list:\n");
	}
	return memtype_get_idx(*pos);
}

static void *memtype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	kfree(v);
	++*pos;
	return memtype_get_idx(*pos);
}

static void memtype_seq_stop(struct seq_file *seq, void *v)
{
	kfree(v);
}

static int memtype_seq_show(struct seq_file *seq, void *v)
{
	struct memtype *entry_print = (struct memtype *)v;

	seq_printf(seq, "PAT: [mem 0x%016Lx-0x%016Lx] %s\n", entry_print->start, entry_print->end,
		   cattr_name(entry_print->type));
	return 0;
}

static const struct seq_operations memtype_seq_sops = {
	.start = memtype_seq_start,
	.stop = memtype_seq_stop,
	.next = memtype_seq_next,
	.show = memtype_seq_show,
};
DEFINE_SEQ_ATTRIBUTE(memtype_seq);

static int __init pat_memtype_list_init(void)
{
	struct dentry *dir;

	if (!pat_enabled())
		return 0;
	/* The architecture's debugfs directory. */
	dir = debugfs_lookup("x86", NULL);
	if (!dir)
		dir = debugfs_create_dir("x86", NULL);
	debugfs_create_file("pat_memtype_list", S_IRUSR, dir, NULL, &memtype_seq_fops);
	return 0;
}
early_initcall(pat_memtype_list_init);
