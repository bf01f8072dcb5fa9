/*
 * The user ABI of 32-bit programs on the 64-bit kernel: their pointer and size types, the
 * records of theirs that differ from the native ones, and the test for a 32-bit system call.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/uaccess.h>

typedef u32 compat_uptr_t;
typedef u32 compat_size_t;
typedef s32 compat_ssize_t;

/* An element of a 32-bit program's I/O vector. */
struct compat_iovec {
	compat_uptr_t iov_base;
	compat_size_t iov_len;
};

static_assert(sizeof(struct compat_iovec) == 8 &&
	      __builtin_offsetof(struct compat_iovec, iov_len) == 4,
	      "struct compat_iovec is part of the 32-bit user ABI");

static inline void __user *compat_ptr(compat_uptr_t uptr)
{
	return (void __user *)(unsigned long)uptr;
}

/*
 * Whether the current task runs a 32-bit system call.  No 32-bit entry exists yet, so no task
 * ever does.
 */
static inline bool in_compat_syscall(void)
{
	return false;
}
