/*
 * Page and folio descriptors.
 *
 * Every page frame has one 64-byte struct page in the memory map.  A folio is a naturally
 * aligned power-of-two run of frames handled as one unit; struct folio is a view laid over the
 * descriptors of its first pages, never an object of its own: its first page's descriptor is the
 * head, and the descriptor of its second page holds what only large folios need.
 *
 * The owner of a page decides which alternative of the middle union is live.  Fields whose
 * owners are not part of this tree yet are kept as padding of the right size, so that the
 * layout does not move when they arrive.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>
#include <norvu/list.h>
#include <norvu/llist.h>
#include <norvu/spinlock_types.h>
#include <arch/pgtable_types.h>
#include <arch/mmu.h>
#include <norvu/cpumask.h>

typedef unsigned long pgoff_t;

struct address_space;
struct dev_pagemap;

/* The flags word of a descriptor: page flags plus packed node, zone and LRU fields. */
typedef struct {
	unsigned long f;
} memdesc_flags_t;

/* A swap entry: the swap device and the slot on it, packed in one word. */
typedef struct {
	unsigned long val;
} swp_entry_t;

struct page {
	memdesc_flags_t flags;
	union {
		/* Page cache, anonymous memory and the page allocator's lists. */
		struct {
			union {
				struct list_head lru;
				struct list_head buddy_list;
				struct list_head pcp_list;
				struct llist_node pcp_llist;
			};
			struct address_space *mapping;
			union {
				pgoff_t __folio_index;
				unsigned long share;
			};
			/* "private" in C: buffer heads, or the order of a free buddy block. */
			unsigned long private_;
		};
		/* Network page pool. */
		struct {
			unsigned long pp_magic;
			void *pp;
			unsigned long _pp_mapping_pad;
			unsigned long dma_addr;
			atomic_long_t pp_ref_count;
		};
		/* Tail page of a compound page: the head's address plus 1. */
		struct {
			unsigned long compound_head;
		};
		/* Device memory. */
		struct {
			struct dev_pagemap *pgmap;
			void *zone_device_data;
		};
		unsigned long __union_words[5];
	};
	union {
		unsigned int page_type;
		atomic_t _mapcount;
	};
	atomic_t _refcount;
	unsigned long memcg_data;
};

static_assert(sizeof(struct page) == 64, "struct page is 64 bytes");
static_assert(__builtin_offsetof(struct page, mapping) == 24);
static_assert(__builtin_offsetof(struct page, private_) == 40);
static_assert(__builtin_offsetof(struct page, compound_head) == 8);
static_assert(__builtin_offsetof(struct page, page_type) == 48);
static_assert(__builtin_offsetof(struct page, _refcount) == 52);
static_assert(__builtin_offsetof(struct page, memcg_data) == 56);
static_assert(__builtin_offsetof(struct page, pp_magic) == 8);
static_assert(__builtin_offsetof(struct page, pp_ref_count) == 40);
static_assert(__builtin_offsetof(struct page, zone_device_data) == 16);

/* The identifier of an address space mapping a large folio, and its map count there. */
typedef int mm_id_mapcount_t;
typedef unsigned int mm_id_t;

struct folio {
	/* First page: the same words as struct page. */
	union {
		struct {
			memdesc_flags_t flags;
			union {
				struct list_head lru;
				struct {
					void *__filler;
					unsigned int mlock_count;
				};
				struct dev_pagemap *pgmap;	/* device memory */
			};
			struct address_space *mapping;
			union {
				pgoff_t index;
				unsigned long share;
			};
			union {
				void *private_;
				swp_entry_t swap;
			};
			atomic_t _mapcount;
			atomic_t _refcount;
			unsigned long memcg_data;
		};
		struct page page;
	};
	/* Second page: only for order 1 and up. */
	union {
		struct {
			unsigned long _flags_1;		/* low 8 bits: the folio's order */
			unsigned long _head_1;
			atomic_t _large_mapcount;
			atomic_t _nr_pages_mapped;
			atomic_t _entire_mapcount;
			atomic_t _pincount;
			mm_id_mapcount_t _mm_id_mapcount[2];
			union {
				mm_id_t _mm_id[2];
				unsigned long _mm_ids;
			};
			atomic_t _mapcount_1;
			atomic_t _refcount_1;
			unsigned int _nr_pages;
		};
		struct page __page_1;
	};
	/* Third page: only for order 2 and up. */
	union {
		struct {
			unsigned long _flags_2;
			unsigned long _head_2;
			struct list_head _deferred_list;
		};
		struct page __page_2;
	};
	/* Fourth page: hugetlb's own fields. */
	union {
		struct {
			unsigned long _flags_3;
			unsigned long _head_3;
			void *_hugetlb_subpool;
			void *_hugetlb_cgroup;
			void *_hugetlb_cgroup_rsvd;
			void *_hugetlb_hwpoison;
		};
		struct page __page_3;
	};
};

#define FOLIO_MATCH(pg, fl)							\
	static_assert(__builtin_offsetof(struct page, pg) == __builtin_offsetof(struct folio, fl))
FOLIO_MATCH(flags, flags);
FOLIO_MATCH(lru, lru);
FOLIO_MATCH(mapping, mapping);
FOLIO_MATCH(__folio_index, index);
FOLIO_MATCH(private_, private_);
FOLIO_MATCH(_mapcount, _mapcount);
FOLIO_MATCH(_refcount, _refcount);
FOLIO_MATCH(memcg_data, memcg_data);
#undef FOLIO_MATCH

#define FOLIO_MATCH(pg, fl)							\
	static_assert(__builtin_offsetof(struct folio, fl) ==			\
		      __builtin_offsetof(struct page, pg) + sizeof(struct page))
FOLIO_MATCH(flags, _flags_1);
FOLIO_MATCH(compound_head, _head_1);
FOLIO_MATCH(_mapcount, _mapcount_1);
FOLIO_MATCH(_refcount, _refcount_1);
#undef FOLIO_MATCH
static_assert(__builtin_offsetof(struct folio, _nr_pages) == 64 + 56);
static_assert(__builtin_offsetof(struct folio, _deferred_list) == 2 * 64 + 16);
static_assert(__builtin_offsetof(struct folio, _hugetlb_subpool) == 3 * 64 + 16);
static_assert(sizeof(struct folio) == 4 * sizeof(struct page));

/* The pages of a large folio past the head, and the value in a tail page's mapping word. */
#define TAIL_MAPPING		((struct address_space *)0xdead000000000400UL)

/*
 * An address space.  Only what the page-table code needs so far: the top-level table, the
 * user and reference counts, and the lock of the page tables below the top level.
 */
struct mm_struct {
	pgd_t *pgd;
	atomic_t mm_users;		/* users of the address space (threads, borrowers) */
	atomic_t mm_count;		/* references to the structure itself */
	atomic_t membarrier_state;	/* MBS_* registrations of the membarrier call */
	spinlock_t page_table_lock;	/* page-table pages without a split lock */
	unsigned long start_code, end_code, end_data, brk;	/* code, data and break bounds */
	unsigned long arg_start, arg_end;	/* the argument strings, NUL-separated */
	mm_context_t context;		/* the architecture's part: TLB identity and generation */
	struct cpumask cpu_bitmap;	/* CPUs that may cache its translations: mm_cpumask() */
};

/* One mapping of an address space: [vm_start, vm_end) with its VM_ flags. */
struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	struct mm_struct *vm_mm;
	unsigned long vm_flags;
};

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_bitmap; }

/* The kernel's own address space: its top-level table is the reference kernel table. */
extern struct mm_struct init_mm;

/*
 * The descriptor of a page-table page, laid over its struct page.  A top-level table is linked
 * on pgd_list by pt_list and names its address space in pt_mm; lower tables of user address
 * spaces keep their split page-table lock in ptl.
 */
struct ptdesc {
	unsigned long __page_flags;
	union {
		struct list_head pt_list;
		unsigned long __pt_pad_words[2];
	};
	unsigned long __page_mapping;
	union {
		pgoff_t pt_index;
		struct mm_struct *pt_mm;
		atomic_t pt_frag_refcount;
	};
	union {
		unsigned long _pt_pad_2;
		spinlock_t ptl;
	};
	unsigned int __page_type;
	atomic_t __page_refcount;
	unsigned long pt_memcg_data;
};

#define TABLE_MATCH(pg, pt)							\
	static_assert(__builtin_offsetof(struct page, pg) == __builtin_offsetof(struct ptdesc, pt))
TABLE_MATCH(flags, __page_flags);
TABLE_MATCH(compound_head, pt_list);
TABLE_MATCH(mapping, __page_mapping);
TABLE_MATCH(__folio_index, pt_index);
TABLE_MATCH(private_, ptl);
TABLE_MATCH(page_type, __page_type);
TABLE_MATCH(_refcount, __page_refcount);
TABLE_MATCH(memcg_data, pt_memcg_data);
#undef TABLE_MATCH
static_assert(sizeof(struct ptdesc) == sizeof(struct page));

/* What a page fault asks of handle_mm_fault(), and what it answers. */
enum fault_flag {
	FAULT_FLAG_WRITE = 1 << 0,		/* the access was a write */
	FAULT_FLAG_MKWRITE = 1 << 1,
	FAULT_FLAG_ALLOW_RETRY = 1 << 2,	/* the handler may drop the lock and ask for a retry */
	FAULT_FLAG_RETRY_NOWAIT = 1 << 3,
	FAULT_FLAG_KILLABLE = 1 << 4,		/* a fatal signal may end the wait */
	FAULT_FLAG_TRIED = 1 << 5,		/* this is a retry */
	FAULT_FLAG_USER = 1 << 6,		/* the access came from user mode */
	FAULT_FLAG_REMOTE = 1 << 7,
	FAULT_FLAG_INSTRUCTION = 1 << 8,	/* an instruction fetch */
	FAULT_FLAG_INTERRUPTIBLE = 1 << 9,	/* any signal may end the wait */
	FAULT_FLAG_UNSHARE = 1 << 10,
	FAULT_FLAG_ORIG_PTE_VALID = 1 << 11,
	FAULT_FLAG_VMA_LOCK = 1 << 12,		/* entered under the per-VMA lock, not mmap_lock */
};

#define FAULT_FLAG_DEFAULT	(FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | \
				 FAULT_FLAG_INTERRUPTIBLE)
static_assert(FAULT_FLAG_DEFAULT == 0x214);

typedef unsigned int vm_fault_t;

enum vm_fault_reason {
	VM_FAULT_OOM = 0x000001,
	VM_FAULT_SIGBUS = 0x000002,
	VM_FAULT_MAJOR = 0x000004,
	VM_FAULT_HWPOISON = 0x000010,
	VM_FAULT_HWPOISON_LARGE = 0x000020,	/* with the huge-page size index in 16..19 */
	VM_FAULT_SIGSEGV = 0x000040,
	VM_FAULT_NOPAGE = 0x000100,
	VM_FAULT_LOCKED = 0x000200,
	VM_FAULT_RETRY = 0x000400,		/* the lock was dropped: retry */
	VM_FAULT_FALLBACK = 0x000800,
	VM_FAULT_DONE_COW = 0x001000,
	VM_FAULT_NEEDDSYNC = 0x002000,
	VM_FAULT_COMPLETED = 0x004000,		/* done, and the lock was dropped */
	VM_FAULT_HINDEX_MASK = 0x0f0000,
};

#define VM_FAULT_SET_HINDEX(x)	((vm_fault_t)((x) << 16))
#define VM_FAULT_GET_HINDEX(x)	(((unsigned int)(x) >> 16) & 0xf)
#define VM_FAULT_ERROR		(VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | \
				 VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK)
static_assert(VM_FAULT_ERROR == 0x873);
