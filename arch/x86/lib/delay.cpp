/*
 * Busy-wait delays.  The delay loop counts TSC cycles when the processor has a TSC (every
 * x86-64 processor does), else it spins a decrementing loop.  loops_per_jiffy starts from a
 * conservative preset (a 4 GHz counter) until calibration replaces it, so that early delays
 * wait at least as long as asked on any real machine.
 */
#include <norvu/kernel.h>
#include <arch/cpufeature.h>
#include <arch/delay.h>
#include <arch/msr.h>
#include <arch/processor.h>

/* 4 GHz / HZ: never shorter than asked for while the real rate is unknown. */
#define LPJ_PRESET	(4000000000UL / HZ)

unsigned long loops_per_jiffy = LPJ_PRESET;
unsigned long lpj_fine;

static bool delay_uses_tsc;
static bool delay_uses_tpause;

/* The light C0.1 wait state: the core wakes faster than from C0.2. */
#define TPAUSE_C01_STATE	1

static void delay_loop(u64 loops)
{
	__asm__ __volatile__("	test %0, %0\n"
			     "	jz 3f\n"
			     "	jmp 1f\n"
			     ".balign 16\n"
			     "1:	jmp 2f\n"
			     ".balign 16\n"
			     "2:	dec %0\n"
			     "	jnz 2b\n"
			     "3:	dec %0\n"
			     : "+a"(loops));
}

static void delay_tsc(u64 cycles)
{
	u64 start = rdtsc_ordered();

	while (rdtsc_ordered() - start < cycles)
		cpu_relax();
}

/*
 * Waits with TPAUSE until the TSC deadline: the core idles in a light wait state instead of
 * spinning.  The wait may end early (an interrupt, or the OS limit on the wait time in
 * UMWAIT_CONTROL), so the deadline is checked again each time.
 */
static void delay_tpause(u64 cycles)
{
	u64 start = rdtsc_ordered();

	for (;;) {
		u64 now = rdtsc_ordered();

		if (now - start >= cycles)
			break;
		u64 until = start + cycles;

		/* tpause %ecx: eax:edx hold the deadline. */
		__asm__ __volatile__(".byte 0x66, 0x0f, 0xae, 0xf1"
				     : : "c"(TPAUSE_C01_STATE), "a"((u32)until),
				       "d"((u32)(until >> 32)));
	}
}

void use_tsc_delay(void)
{
	delay_uses_tsc = true;
}

/* Delays wait with TPAUSE from now on (processors with the WAITPKG feature). */
void use_tpause_delay(void)
{
	delay_uses_tsc = true;
	delay_uses_tpause = true;
}

int read_current_timer(unsigned long *timer_val)
{
	if (!delay_uses_tsc)
		return -1;
	*timer_val = rdtsc();
	return 0;
}

void __delay(unsigned long loops)
{
	if (delay_uses_tpause)
		delay_tpause(loops);
	else if (delay_uses_tsc)
		delay_tsc(loops);
	else
		delay_loop(loops);
}

void __const_udelay(unsigned long xloops)
{
	unsigned long lpj = loops_per_jiffy;

	/* xloops is microseconds * 2^32 / 10^6; loops per second are lpj * HZ. */
	__uint128_t loops = ((__uint128_t)(xloops * HZ) * lpj) >> 32;
	__delay((unsigned long)loops + 1);
}

void __udelay(unsigned long usecs)
{
	__const_udelay(usecs * 0x10c7);	/* 2^32 / 10^6, rounded up */
}

void __ndelay(unsigned long nsecs)
{
	__const_udelay(nsecs * 0x5);	/* 2^32 / 10^9, rounded up */
}
