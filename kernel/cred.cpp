/*
 * Credentials in their start-up form: one set, the super-user's, for every task.
 */
#include <norvu/cred.h>

struct cred init_cred = {
	.uid = { 0 }, .gid = { 0 }, .suid = { 0 }, .sgid = { 0 },
	.euid = { 0 }, .egid = { 0 }, .fsuid = { 0 }, .fsgid = { 0 },
	.cap_effective = { CAP_VALID_MASK },
};

const struct cred *current_cred(void)
{
	return &init_cred;
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return cap_raised(init_cred.cap_effective, cap);
}
