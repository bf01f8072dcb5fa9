/*
 * The architecture's string moves: __memcpy, __memmove and __memset are the plain
 * (uninstrumented) forms built on the string instructions; they return the destination.
 */
#pragma once

#include <norvu/types.h>

extern "C" {
void *__memcpy(void *to, const void *from, size_t len);
void *__memmove(void *to, const void *from, size_t len);
void *__memset(void *s, int c, size_t n);
}
