/* Copies of strings and memory in kmalloc()ed buffers, and the command line of a task. */
#include <norvu/kernel.h>
#include <norvu/mm.h>
#include <norvu/sched.h>
#include <norvu/slab.h>
#include <norvu/string.h>
#include <norvu/uaccess.h>
#include <arch/sections.h>

#ifndef _RET_IP_
#define _RET_IP_	((unsigned long)__builtin_return_address(0))
#endif

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_node_track_caller_noprof(len, gfp, NUMA_NO_NODE, _RET_IP_);

	if (p)
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	char *buf;

	if (!s)
		return nullptr;
	buf = (char *)__kmalloc_node_track_caller_noprof(len + 1, gfp, NUMA_NO_NODE, _RET_IP_);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	return s ? kmemdup_nul(s, strlen(s), gfp) : nullptr;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	return s ? kmemdup_nul(s, strnlen(s, max), gfp) : nullptr;
}

/* kstrdup_const(): @s itself when it lies in the kernel's read-only data, else a copy. */
const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

/* kfree_const(): frees what kstrdup_const() returned; read-only data is left alone. */
void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

/*
 * The address space of a file-backed folio; none for slab, anonymous and KSM folios, and for
 * folios in the swap cache (there is no swap space whose address space could be named yet).
 */
struct address_space *folio_mapping(const struct folio *folio)
{
	if (unlikely(folio_test_slab(folio)))
		return NULL;
	if (unlikely(folio_test_swapcache(folio)))
		return NULL;
	if ((unsigned long)folio->mapping & FOLIO_MAPPING_FLAGS)
		return NULL;
	return folio->mapping;
}

/*
 * get_cmdline(): the argument strings of @task, at most @buflen bytes of them.  Only the
 * current task's own address space can be read so far (through the user-copy primitives);
 * other tasks, and tasks without an address space, give 0.  A fault ends the copy early.
 */
int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	struct mm_struct *mm = task->mm;
	unsigned long len;

	if (!mm || !mm->arg_end || buflen <= 0 || mm != current->mm)
		return 0;

	len = mm->arg_end - mm->arg_start;
	if (len > (unsigned long)buflen)
		len = (unsigned long)buflen;
	return (int)(len - copy_from_user(buffer, (const void __user *)mm->arg_start, len));
}

/* The overcommit policy: 0 heuristic, 1 always, 2 never (committed memory is limited). */
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
