/*
 * Memory-allocation scopes of the current task: a task that frees memory itself may use the
 * reserves (PF_MEMALLOC), and scopes restrict what allocations inside them may do.
 */
#pragma once

#include <norvu/sched.h>
#include <norvu/gfp.h>

/* Task flags of memory management (the scheduler's header defines the others). */
#ifndef PF_EXITING
#define PF_EXITING		0x00000004	/* getting shut down */
#endif
#ifndef PF_WQ_WORKER
#define PF_WQ_WORKER		0x00000020	/* a work-queue worker */
#endif
#ifndef PF_DUMPCORE
#define PF_DUMPCORE		0x00000200	/* dumped core */
#endif
#ifndef PF_MEMALLOC
#define PF_MEMALLOC		0x00000800	/* frees memory itself: may use the reserves */
#endif
#ifndef PF_MEMALLOC_NOFS
#define PF_MEMALLOC_NOFS	0x00040000	/* allocations inherit GFP_NOFS */
#endif
#ifndef PF_MEMALLOC_NOIO
#define PF_MEMALLOC_NOIO	0x00080000	/* allocations inherit GFP_NOIO */
#endif
#ifndef PF_MEMALLOC_PIN
#define PF_MEMALLOC_PIN		0x10000000	/* allocations may not use movable memory */
#endif

/* The allocation flags of a request made inside the current task's scopes. */
static inline gfp_t current_gfp_context(gfp_t flags)
{
	unsigned int pflags = READ_ONCE(current->flags);

	if (unlikely(pflags & (PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS | PF_MEMALLOC_PIN))) {
		if (pflags & PF_MEMALLOC_NOIO)
			flags &= ~(__GFP_IO | __GFP_FS);
		else if (pflags & PF_MEMALLOC_NOFS)
			flags &= ~__GFP_FS;
		if (pflags & PF_MEMALLOC_PIN)
			flags &= ~__GFP_MOVABLE;
	}
	return flags;
}

static inline unsigned int memalloc_flags_save(unsigned int flags)
{
	unsigned int oldflags = ~current->flags & flags;

	current->flags |= flags;
	return oldflags;
}

static inline void memalloc_flags_restore(unsigned int flags)
{
	current->flags &= ~flags;
}

/* Reclaim and compaction run with PF_MEMALLOC so that they do not recurse into reclaim. */
static inline unsigned int memalloc_noreclaim_save(void)
{
	return memalloc_flags_save(PF_MEMALLOC);
}

static inline void memalloc_noreclaim_restore(unsigned int flags)
{
	memalloc_flags_restore(flags);
}

static inline unsigned int memalloc_noio_save(void)
{
	return memalloc_flags_save(PF_MEMALLOC_NOIO);
}

static inline void memalloc_noio_restore(unsigned int flags)
{
	memalloc_flags_restore(flags);
}

static inline unsigned int memalloc_nofs_save(void)
{
	return memalloc_flags_save(PF_MEMALLOC_NOFS);
}

static inline void memalloc_nofs_restore(unsigned int flags)
{
	memalloc_flags_restore(flags);
}

/* References on the address-space structure itself (mm_count); the last one frees it. */
void __mmdrop(struct mm_struct *mm);

static inline void mmgrab(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_count);
}

static inline void mmdrop(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}
