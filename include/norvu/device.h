/*
 * Devices of the driver model.  This is the first form of struct device: what device-managed
 * resources need.  A driver registers release actions with devm_add_action() while it binds;
 * when it unbinds (or its probe fails) devres_release_all() runs them, newest first.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>
#include <norvu/list.h>
#include <norvu/spinlock.h>

struct device {
	const char *init_name;

	/* Managed resources, oldest first; devres_lock guards the list (any context). */
	spinlock_t devres_lock;
	struct list_head devres_head;
};

/* Prepares a device for use: the managed-resource list starts empty. */
void device_initialize(struct device *dev);

/*
 * __devm_add_action - run action(data) when the driver unbinds; name identifies the action in
 * diagnostics.  0, or -ENOMEM (nothing registered).
 */
int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name);

#define devm_add_action(dev, action, data)	__devm_add_action(dev, action, data, #action)

/* As devm_add_action(), but runs action(data) at once when it cannot be registered. */
static inline int __devm_add_action_or_reset(struct device *dev, void (*action)(void *),
					     void *data, const char *name)
{
	int ret = __devm_add_action(dev, action, data, name);

	if (ret)
		action(data);
	return ret;
}

#define devm_add_action_or_reset(dev, action, data)				\
	__devm_add_action_or_reset(dev, action, data, #action)

/* Runs and frees every managed resource of the device, newest first; returns how many. */
int devres_release_all(struct device *dev);
