/* panic(): report a fatal condition and stop the machine. */
#pragma once

#include <norvu/compiler.h>

void panic(const char *fmt, ...) __printf(1, 2) __noreturn __cold;
