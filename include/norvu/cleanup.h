/*
 * Scope-bound locking: guard(name)(args) holds a lock until the end of the enclosing block;
 * scoped_guard(name, args) { ... } holds it for the following statement.  Each kind of lock
 * defines its guard classes with DEFINE_LOCK_GUARD_0/1 next to its lock and unlock functions.
 *
 *	guard(spinlock)(&dev->lock);
 *	scoped_guard(spinlock_irqsave, &dev->lock) { ... }
 *	guard(rcu)();
 */
#pragma once

#include <norvu/compiler.h>

/* A guard of a lock object of type T: lock and unlock are statements over "lock". */
#define DEFINE_LOCK_GUARD_1(name, T, lock_stmt, unlock_stmt, ...)		\
struct class_##name##_t {							\
	T *lock;								\
	__VA_ARGS__;								\
	explicit class_##name##_t(T *l) : lock(l) { lock_stmt; }		\
	~class_##name##_t() { unlock_stmt; }					\
	class_##name##_t(const class_##name##_t &) = delete;			\
	class_##name##_t &operator=(const class_##name##_t &) = delete;	\
};

/* A guard of a state without an object (RCU read side, preemption, ...). */
#define DEFINE_LOCK_GUARD_0(name, lock_stmt, unlock_stmt)			\
struct class_##name##_t {							\
	class_##name##_t() { lock_stmt; }					\
	~class_##name##_t() { unlock_stmt; }					\
	class_##name##_t(const class_##name##_t &) = delete;			\
	class_##name##_t &operator=(const class_##name##_t &) = delete;	\
};

#define guard(name)							\
	class_##name##_t __UNIQUE_ID(guard) = class_##name##_t

#define scoped_guard(name, ...)						\
	for (class_##name##_t __scope = class_##name##_t(__VA_ARGS__),		\
	     *__done = nullptr; !__done; __done = &__scope)
