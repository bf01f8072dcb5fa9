/*
 * The format engine's entry points.  snprintf() and vsnprintf() return the length the output
 * would have had; the scnprintf() forms return what was actually written.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

int __libc_name(vsnprintf)(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int __libc_name(snprintf)(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int __libc_name(vsprintf)(char *buf, const char *fmt, va_list args) __printf(2, 0);
int __libc_name(sprintf)(char *buf, const char *fmt, ...) __printf(2, 3);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
