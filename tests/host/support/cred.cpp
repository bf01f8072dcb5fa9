/*
 * Credentials on the host: init_cred, the super-user's, unless a test set other credentials
 * for its thread (see host_cred.h).
 */
#include "host_cred.h"

#include <norvu/cred.h>

struct cred init_cred = {
	.uid = { 0 }, .gid = { 0 }, .suid = { 0 }, .sgid = { 0 },
	.euid = { 0 }, .egid = { 0 }, .fsuid = { 0 }, .fsgid = { 0 },
	.cap_effective = { CAP_VALID_MASK },
};

namespace {

thread_local const struct cred *thread_cred;

} /* namespace */

const struct cred *current_cred(void)
{
	return thread_cred ? thread_cred : &init_cred;
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	/* Only the running task is ever asked about. */
	return cap_raised(current_cred()->cap_effective, cap);
}

namespace host {

void set_current_cred(const struct cred *cred)
{
	thread_cred = cred;
}

} /* namespace host */
