/*
 * The out-of-memory killer, as far as the page allocator needs it today: there are no user
 * tasks whose death would free memory, so no kill makes progress.
 */
#include <norvu/kernel.h>
#include <norvu/oom.h>

DEFINE_MUTEX(oom_lock);

bool out_of_memory(struct oom_control *oc)
{
	(void)oc;
	return false;
}
