/*
 * Lock classes and lock-dependency assertions.  The lock validator is not built: a class key
 * is only a distinct address per initialisation site, and the assertions check no more than
 * their argument's type.
 */
#pragma once

/* One per lock initialisation site: the class of the locks initialised there. */
struct lock_class_key {
	char unused;
};

#define lockdep_assert_held(lock)	do { (void)(lock); } while (0)
#define lockdep_assert_held_write(lock)	do { (void)(lock); } while (0)
#define lockdep_assert_held_read(lock)	do { (void)(lock); } while (0)
#define lockdep_assert_not_held(lock)	do { (void)(lock); } while (0)
#define lockdep_is_held(lock)		((void)(lock), 1)
#define lockdep_assert_irqs_disabled()	do { } while (0)
#define lockdep_assert_irqs_enabled()	do { } while (0)
#define lockdep_set_class(lock, key)	do { (void)(lock); (void)(key); } while (0)
