/*
 * Start-up code and data.  __init functions and __initdata objects live in sections that are
 * given back to the page allocator when start-up ends: nothing may reach them afterwards.
 *
 * Start-up options: __setup("name=", fn) and early_param("name", fn) register a handler for a
 * command-line option.  Early options are handled by parse_early_param() right after the
 * architecture's set-up, before any allocator exists; the handler gets the option's value (NULL
 * when the option has none) and returns 0.  Initcalls registered with early_initcall() run once
 * the basic allocators stand, before other processors are started.
 */
#pragma once

#include <norvu/compiler.h>

#define __init		__section(".init.text") __cold
#define __initdata	__section(".init.data")
#define __initconst	__section(".init.rodata")
#define __page_aligned_bss __section(".bss..page_aligned") __aligned(4096)

asmlinkage void start_kernel(void) __noreturn;

/* One start-up option. */
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};
static_assert(sizeof(struct obs_kernel_param) == 24);

#define __setup_param(str, unique_id, fn, early)				\
	static const char __setup_str_##unique_id[] = str;			\
	static const struct obs_kernel_param __setup_##unique_id		\
		__used __section(".init.setup") __aligned(8) = {		\
		__setup_str_##unique_id, fn, early }

#define __setup(str, fn)	__setup_param(str, fn, fn, 0)
#define early_param(str, fn)	__setup_param(str, fn, fn, 1)

extern const struct obs_kernel_param __setup_start[], __setup_end[];

/* Run the handlers of the early options on the command line. */
void parse_early_param(void);
/* Run the handlers of early options found in @cmdline (which is cut into words in place). */
void parse_early_options(char *cmdline);

typedef int (*initcall_t)(void);

#define early_initcall(fn)							\
	static const initcall_t __initcall_##fn					\
		__used __section(".initcallearly.init") __aligned(8) = fn

extern const initcall_t __initcall_early_start[], __initcall_early_end[];

/* Run the early initcalls, in link order. */
void do_early_initcalls(void);
