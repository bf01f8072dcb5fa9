/*
 * The kernel's random numbers: get_random_u32() never fails; get_random_u32_below(ceil) is
 * uniform over 0 .. ceil - 1 (multiply-shift with rejection of the biased low range).
 */
#pragma once

#include <norvu/types.h>

u32 get_random_u32(void);
/* Fill @len bytes at @buf with random bytes. */
void get_random_bytes(void *buf, size_t len);
u32 __get_random_u32_below(u32 ceil);

struct notifier_block;
/*
 * Run @nb's callback once the generator is initialised: at once if it already is (under the
 * generator's notifier lock), otherwise when it becomes ready.  Returns 0 or the error of the
 * registration.
 */
int execute_with_initialized_rng(struct notifier_block *nb);

static inline u32 get_random_u32_below(u32 ceil)
{
	return __get_random_u32_below(ceil);
}
