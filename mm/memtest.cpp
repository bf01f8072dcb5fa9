/*
 * The early memory test ("memtest"): before the page allocator takes memory over, every free
 * range of the boot memory map is written with bit patterns and read back, pass after pass.
 * Runs of words that do not read back what was written are reserved, so that nothing ever
 * uses them, and /proc/meminfo tells how much was lost.
 */
#include <norvu/kernel.h>
#include <norvu/init.h>
#include <norvu/kstrtox.h>
#include <norvu/memblock.h>
#include <norvu/printk.h>
#include <norvu/seq_file.h>
#include <arch/page_types.h>

static unsigned int memtest_pattern;
phys_addr_t early_memtest_bad_size;
bool early_memtest_done;

static const u64 patterns[] = {
	/* The first entry has to be 0 to leave memtest with zeroed memory. */
	0,
	0xffffffffffffffffULL,
	0x5555555555555555ULL,
	0xaaaaaaaaaaaaaaaaULL,
	0x1111111111111111ULL,
	0x2222222222222222ULL,
	0x4444444444444444ULL,
	0x8888888888888888ULL,
	0x3333333333333333ULL,
	0x6666666666666666ULL,
	0x9999999999999999ULL,
	0xccccccccccccccccULL,
	0x7777777777777777ULL,
	0xbbbbbbbbbbbbbbbbULL,
	0xddddddddddddddddULL,
	0xeeeeeeeeeeeeeeeeULL,
	0x7a6c725556524f4eULL,	/* "NORVUrlz" in memory */
};
static_assert(ARRAY_SIZE(patterns) == 17);

#ifdef NORVU_HOST
/* Host tests stand in for failing memory cells here. */
u64 (*memtest_host_read)(const volatile u64 *p);

static inline u64 memtest_read(const volatile u64 *p)
{
	return memtest_host_read ? memtest_host_read(p) : *p;
}
#else
static inline u64 memtest_read(const volatile u64 *p)
{
	return *p;
}
#endif

/* The pattern as its bytes lie in memory, for the messages. */
static inline unsigned long long memtest_pattern_bytes(u64 pattern)
{
	return __builtin_bswap64(pattern);
}

static void reserve_bad_mem(u64 pattern, phys_addr_t start_bad, phys_addr_t end_bad)
{
	pr_info("  %016llx bad mem addr %pa - %pa reserved\n", memtest_pattern_bytes(pattern),
		&start_bad, &end_bad);
	memblock_reserve(start_bad, end_bad - start_bad);
	early_memtest_bad_size += end_bad - start_bad;
}

/* Writes @pattern to every whole word of [@start_phys, @start_phys + @size) and checks it. */
static void memtest(u64 pattern, phys_addr_t start_phys, phys_addr_t size)
{
	const phys_addr_t incr = sizeof(pattern);
	phys_addr_t first = ALIGN(start_phys, incr);
	phys_addr_t last = ALIGN_DOWN(start_phys + size, incr);
	phys_addr_t start_bad = 0, last_bad = 0, addr;
	bool in_run = false;
	volatile u64 *p, *start, *end;

	if (first >= last) {
		early_memtest_done = true;
		return;
	}
	start = (volatile u64 *)__va(first);
	end = start + (last - first) / incr;

	for (p = start; p < end; p++)
		*p = pattern;

	for (p = start, addr = first; p < end; p++, addr += incr) {
		if (memtest_read(p) == pattern)
			continue;
		if (in_run && addr == last_bad + incr) {
			last_bad = addr;
			continue;
		}
		if (in_run)
			reserve_bad_mem(pattern, start_bad, last_bad + incr);
		start_bad = last_bad = addr;
		in_run = true;
	}
	if (in_run)
		reserve_bad_mem(pattern, start_bad, last_bad + incr);

	early_memtest_done = true;
}

static void do_one_pass(u64 pattern, phys_addr_t start, phys_addr_t end)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &this_start, &this_end, NULL) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		if (this_start < this_end) {
			pr_info("  %pa - %pa pattern %016llx\n", &this_start, &this_end,
				memtest_pattern_bytes(pattern));
			memtest(pattern, this_start, this_end - this_start);
		}
	}
}

/* The number of passes the "memtest" option asks for: none by default. */
int memtest_parse_option(char *arg)
{
	if (arg)
		return kstrtouint(arg, 0, &memtest_pattern);
	memtest_pattern = ARRAY_SIZE(patterns);
	return 0;
}

static int __init parse_memtest(char *arg)
{
	return memtest_parse_option(arg);
}
early_param("memtest", parse_memtest);

/* Tests the free memory in [@start, @end), the last pattern first, pass after pass. */
void early_memtest(phys_addr_t start, phys_addr_t end)
{
	if (!memtest_pattern)
		return;

	pr_info("early_memtest: # of tests: %u\n", memtest_pattern);
	for (unsigned int i = memtest_pattern; i-- > 0;)
		do_one_pass(patterns[i % ARRAY_SIZE(patterns)], start, end);
}

/* The kilobytes /proc/meminfo reports: at least 1 when anything at all was bad. */
unsigned long memtest_bad_kb(void)
{
	unsigned long kb = (unsigned long)(early_memtest_bad_size >> 10);

	if (early_memtest_bad_size && !kb)
		kb = 1;
	return kb;
}

void memtest_report_meminfo(struct seq_file *m)
{
	if (!early_memtest_done)
		return;
	/* 0 says that a test ran and found nothing. */
	seq_printf(m, "EarlyMemtestBad:   %5lu kB\n", memtest_bad_kb());
}
