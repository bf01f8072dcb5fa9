/*
 * Kernel profiling.  The histogram buffer is set up by the "profile=" option, which is not
 * read yet: with no buffer, hits are only counted.
 */
#include <norvu/profile.h>
#include <norvu/atomic.h>
#include <norvu/types.h>

int prof_on;

static atomic_t *prof_buffer;
static unsigned long prof_len;
static unsigned long prof_shift;
static unsigned long prof_start;
static atomic_long_t prof_total;

void profile_hits(int type, void *ip, unsigned int nr_hits)
{
	unsigned long pc;

	if (prof_on != type)
		return;
	atomic_long_add(nr_hits, &prof_total);
	if (!prof_buffer)
		return;
	pc = ((unsigned long)ip - prof_start) >> prof_shift;
	if (pc < prof_len)
		atomic_add((int)nr_hits, &prof_buffer[pc]);
}
