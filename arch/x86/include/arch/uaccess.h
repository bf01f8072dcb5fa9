/*
 * Single values to and from user memory: get_user(x, ptr) and put_user(x, ptr), 0 or -EFAULT.
 * Also copy_from_user_nmi(), the user copy usable from any context.
 *
 * They call the out-of-line accessors of getuser.S and putuser.S, which use their own register
 * convention (nothing else is clobbered, so a call costs no more than the access):
 *   __get_user_{1,2,4,8}: address in %rax; result in %rax (0 or -EFAULT), the value zero-extended
 *     in %rdx (0 after a fault); %rcx is clobbered.
 *   __put_user_{1,2,4,8}: address in %rcx, value in %rax; result in %rcx (0 or -EFAULT); %rdx is
 *     clobbered.
 * An access whose last byte lies above the user address limit fails before touching memory (so
 * a kernel address is never read or written); a fault on the access itself resumes through the
 * exception table with -EFAULT, and with page faults disabled no fault is resolved.
 */
#pragma once

/* The highest address a user access may touch (USER_PTR_MAX), for the assembly code. */
#define USER_PTR_MAX_ASM	0x00007fffffffefff

#ifndef __ASSEMBLY__
#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/uaccess.h>

static_assert(USER_PTR_MAX_ASM == USER_PTR_MAX);

extern "C" {
/* Not callable from C: the register convention above. */
void __get_user_1(void);
void __get_user_2(void);
void __get_user_4(void);
void __get_user_8(void);
void __put_user_1(void);
void __put_user_2(void);
void __put_user_4(void);
void __put_user_8(void);
}

/*
 * Copy from user memory in any context (NMI included), without sleeping or faulting pages in:
 * the bytes not copied; all of them when the range is outside user space or the current task's
 * address space is not the one loaded.
 */
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n);

/* Makes the compiler set up the frame before the call inside an asm statement. */
register unsigned long __uaccess_sp asm("rsp");

#define __get_user_call(fn, err, val, addr)					\
	__asm__ __volatile__("call " #fn					\
			     : "=a"(err), "=d"(val), "+r"(__uaccess_sp)		\
			     : "0"(addr)					\
			     : "rcx", "cc", "memory")

#define __put_user_call(fn, err, val, addr)					\
	__asm__ __volatile__("call " #fn					\
			     : "=c"(err), "+r"(__uaccess_sp)			\
			     : "0"(addr), "a"(val)				\
			     : "rdx", "cc", "memory")

/* Reads *@ptr (1, 2, 4 or 8 bytes of user memory) into @x: 0, or -EFAULT with @x zeroed. */
#define get_user(x, ptr)							\
({										\
	unsigned long __addr_gu = (unsigned long)(ptr);				\
	unsigned long __val_gu;							\
	long __ret_gu;								\
	static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 ||		\
		      sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 8);		\
	switch (sizeof(*(ptr))) {						\
	case 1: __get_user_call(__get_user_1, __ret_gu, __val_gu, __addr_gu); break;	\
	case 2: __get_user_call(__get_user_2, __ret_gu, __val_gu, __addr_gu); break;	\
	case 4: __get_user_call(__get_user_4, __ret_gu, __val_gu, __addr_gu); break;	\
	default: __get_user_call(__get_user_8, __ret_gu, __val_gu, __addr_gu); break;	\
	}									\
	(x) = (__typeof__(*(ptr)))__val_gu;					\
	(int)__ret_gu;								\
})

/* Writes @x to *@ptr (1, 2, 4 or 8 bytes of user memory): 0 or -EFAULT. */
#define put_user(x, ptr)							\
({										\
	unsigned long __addr_pu = (unsigned long)(ptr);				\
	__typeof__(*(ptr)) __x_pu = (x);					\
	unsigned long __val_pu = 0;						\
	long __ret_pu;								\
	static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 ||		\
		      sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 8);		\
	__builtin_memcpy(&__val_pu, &__x_pu, sizeof(__x_pu));			\
	switch (sizeof(*(ptr))) {						\
	case 1: __put_user_call(__put_user_1, __ret_pu, __val_pu, __addr_pu); break;	\
	case 2: __put_user_call(__put_user_2, __ret_pu, __val_pu, __addr_pu); break;	\
	case 4: __put_user_call(__put_user_4, __ret_pu, __val_pu, __addr_pu); break;	\
	default: __put_user_call(__put_user_8, __ret_pu, __val_pu, __addr_pu); break;	\
	}									\
	(int)__ret_pu;								\
})

#endif /* !__ASSEMBLY__ */
