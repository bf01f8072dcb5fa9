/*
 * Entering and leaving an oops report: while oops_in_progress is above 0, console drivers try
 * their locks instead of waiting on them, so that the report gets out even if the dying code
 * held one.  Reports nest; leaving the outermost one wakes the log reader.
 */
#include <norvu/kernel.h>
#include <norvu/atomic.h>

/* Parts of the kernel log that may not exist in every build. */
extern void console_unblank(void) __weak;
extern void wake_up_klogd(void) __weak;

int oops_in_progress;

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
		return;
	}
	if (console_unblank)
		console_unblank();
	if (--oops_in_progress == 0 && wake_up_klogd)
		wake_up_klogd();
}
