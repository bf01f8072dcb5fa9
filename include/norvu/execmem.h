/*
 * The executable-memory ranges: where module text, kprobe and ftrace trampolines, BPF programs
 * and module data are allocated, with which protection.  The architecture describes them.
 */
#pragma once

#include <norvu/types.h>
#include <arch/pgtable_types.h>

enum execmem_type {
	EXECMEM_DEFAULT,
	EXECMEM_MODULE_TEXT = EXECMEM_DEFAULT,
	EXECMEM_KPROBES,
	EXECMEM_FTRACE,
	EXECMEM_BPF,
	EXECMEM_MODULE_DATA,
	EXECMEM_TYPE_MAX,
};
static_assert(EXECMEM_MODULE_DATA == 4 && EXECMEM_TYPE_MAX == 5);

enum execmem_range_flags {
	EXECMEM_KASAN_SHADOW = (1 << 0),	/* would need sanitizer shadow: no effect here */
	EXECMEM_ROX_CACHE = (1 << 1),		/* served from the read-only exec cache */
};

struct execmem_range {
	unsigned long start;
	unsigned long end;
	unsigned long fallback_start;	/* tried when [start, end) is full; 0: none */
	unsigned long fallback_end;
	pgprot_t pgprot;
	unsigned int alignment;
	enum execmem_range_flags flags;
};

struct execmem_info {
	struct execmem_range ranges[EXECMEM_TYPE_MAX];
};

/* The architecture's ranges (start-up). */
struct execmem_info *execmem_arch_setup(void);
/* Fills executable memory with the architecture's trapping instruction. */
void execmem_fill_trapping_insns(void *ptr, size_t size);
