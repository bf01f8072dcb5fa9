/*
 * The I/O vector of the vectored system calls (readv, writev, preadv2, pwritev2, sendmsg and
 * recvmsg): an array of user buffers, each a base address and a length.
 */
#pragma once

#include <stddef.h>

struct iovec {
	void *iov_base;		/* user address */
	size_t iov_len;
};

static_assert(sizeof(struct iovec) == 16 && __builtin_offsetof(struct iovec, iov_len) == 8,
	      "struct iovec is part of the user ABI");

/* The most segments one vectored call accepts, and the length of the callers' on-stack arrays. */
#define UIO_FASTIOV	8
#define UIO_MAXIOV	1024
