/* panic() on the host: report as the kernel does, then abort (tests catch it with EXPECT_DEATH). */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <norvu/kernel.h>
#include <norvu/sprintf.h>

void panic(const char *fmt, ...)
{
	char buf[1024];
	va_list args;

	va_start(args, fmt);
	norvu_vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	fprintf(stderr, "Kernel panic - not syncing: %s\n", buf);
	fflush(stderr);
	abort();
}
