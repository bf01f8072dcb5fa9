/*
 * Credentials: the user and group IDs a task acts with and its capabilities.
 *
 * Tasks do not carry credentials of their own yet: every task acts with one set, init_cred
 * (the super-user's, with every capability), which current_cred() returns.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

typedef struct {
	u32 val;
} kuid_t;

typedef struct {
	u32 val;
} kgid_t;

static inline bool uid_eq(kuid_t a, kuid_t b)
{
	return a.val == b.val;
}

static inline bool gid_eq(kgid_t a, kgid_t b)
{
	return a.val == b.val;
}

/* A capability set: bit n is capability n. */
typedef struct {
	u64 val;
} kernel_cap_t;

#define CAP_SYS_ADMIN		21
#define CAP_SYSLOG		34
#define CAP_LAST_CAP		40
#define CAP_VALID_MASK		((1ULL << (CAP_LAST_CAP + 1)) - 1)

static inline bool cap_raised(kernel_cap_t c, int cap)
{
	return cap >= 0 && cap <= CAP_LAST_CAP && (c.val & (1ULL << cap));
}

struct cred {
	kuid_t uid;		/* real */
	kgid_t gid;
	kuid_t suid;		/* saved */
	kgid_t sgid;
	kuid_t euid;		/* effective */
	kgid_t egid;
	kuid_t fsuid;		/* for file-system access */
	kgid_t fsgid;
	kernel_cap_t cap_effective;
};

extern struct cred init_cred;

struct task_struct;

/* The credentials the running task acts with. */
const struct cred *current_cred(void);

/*
 * Whether @t's credentials hold capability @cap in the initial user namespace, without an
 * audit record.
 */
bool has_capability_noaudit(struct task_struct *t, int cap);
