/*
 * Static keys: switches tested on hot paths and changed rarely.  A key is on while its count is
 * positive; static_branch_likely() and static_branch_unlikely() test it and tell the compiler
 * which way the branch usually goes.
 *
 * The test is a plain load of the count; no code is patched.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/atomic.h>

struct static_key {
	atomic_t enabled;
};

struct static_key_true {
	struct static_key key;
};

struct static_key_false {
	struct static_key key;
};

#define STATIC_KEY_INIT_TRUE	{ .enabled = ATOMIC_INIT(1) }
#define STATIC_KEY_INIT_FALSE	{ .enabled = ATOMIC_INIT(0) }

#define DEFINE_STATIC_KEY_TRUE(name)						\
	struct static_key_true name = { .key = STATIC_KEY_INIT_TRUE }
#define DEFINE_STATIC_KEY_FALSE(name)						\
	struct static_key_false name = { .key = STATIC_KEY_INIT_FALSE }
#define DECLARE_STATIC_KEY_TRUE(name)	extern struct static_key_true name
#define DECLARE_STATIC_KEY_FALSE(name)	extern struct static_key_false name
#define DEFINE_STATIC_KEY_MAYBE(cfg, name)	DEFINE_STATIC_KEY_TRUE(name)

/* The count: positive while the key is on. */
static inline int static_key_count(struct static_key *key)
{
	return atomic_read(&key->enabled);
}

static inline bool static_key_enabled_raw(struct static_key *key)
{
	return static_key_count(key) > 0;
}

/* Works on struct static_key, static_key_true and static_key_false alike. */
static inline struct static_key *__static_key(struct static_key *key) { return key; }
static inline struct static_key *__static_key(struct static_key_true *key) { return &key->key; }
static inline struct static_key *__static_key(struct static_key_false *key) { return &key->key; }

#define static_key_enabled(x)	static_key_enabled_raw(__static_key(x))
#define static_branch_likely(x)	likely(static_key_enabled_raw(__static_key(x)))
#define static_branch_unlikely(x) unlikely(static_key_enabled_raw(__static_key(x)))

/* Turns the key on (count 1) or off (count 0), whatever its count was. */
static inline void static_key_enable(struct static_key *key)
{
	atomic_set(&key->enabled, 1);
}

static inline void static_key_disable(struct static_key *key)
{
	atomic_set(&key->enabled, 0);
}

/* Counted users: the key is on while at least one holds it. */
static inline void static_key_slow_inc(struct static_key *key)
{
	atomic_inc(&key->enabled);
}

static inline void static_key_slow_dec(struct static_key *key)
{
	atomic_dec(&key->enabled);
}

#define static_branch_enable(x)		static_key_enable(__static_key(x))
#define static_branch_disable(x)	static_key_disable(__static_key(x))
#define static_branch_inc(x)		static_key_slow_inc(__static_key(x))
#define static_branch_dec(x)		static_key_slow_dec(__static_key(x))
