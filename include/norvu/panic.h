/* panic(): report a fatal condition and stop the machine; the taint flags and warn policy. */
#pragma once

#include <norvu/compiler.h>

void panic(const char *fmt, ...) __printf(1, 2) __noreturn __cold;

/* Whether lock debugging can still be trusted after a taint (add_taint's second argument). */
enum lockdep_ok {
	LOCKDEP_STILL_OK,
	LOCKDEP_NOW_UNRELIABLE,
};

/* Taint numbers; TAINT_WARN (9) is in <norvu/bug.h> with the warning sites. */
#define TAINT_BAD_PAGE		5

extern int panic_on_warn;

void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok);
int test_taint(unsigned int flag);
unsigned long get_taint(void);
void check_panic_on_warn(const char *origin);

/* Lists the loaded modules after a report ("Modules linked in:"). */
void print_modules(void);
