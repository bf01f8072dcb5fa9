/*
 * Error pointers: a pointer-returning function reports an errno by returning it in the top
 * MAX_ERRNO addresses, which no object ever occupies.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

#define MAX_ERRNO	4095

#define IS_ERR_VALUE(x)	unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)

/*
 * An error pointer converts to any object pointer type, as a void pointer does in C, so that
 * "return ERR_PTR(-ENOMEM);" works in a function that returns any pointer.
 */
struct err_ptr {
	void *ptr;
	template <typename T> constexpr operator T *() const
	{
		return (T *)ptr;
	}
};

static inline err_ptr ERR_PTR(long error)
{
	return err_ptr{ (void *)error };
}

static inline long PTR_ERR(const void *ptr)
{
	return (long)ptr;
}

static inline bool IS_ERR(const void *ptr)
{
	return IS_ERR_VALUE((unsigned long)ptr);
}

static inline bool IS_ERR_OR_NULL(const void *ptr)
{
	return unlikely(!ptr) || IS_ERR_VALUE((unsigned long)ptr);
}

/* Passes an error pointer on under another pointer type. */
static inline err_ptr ERR_CAST(const void *ptr)
{
	return err_ptr{ (void *)ptr };
}

static inline int PTR_ERR_OR_ZERO(const void *ptr)
{
	return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0;
}
