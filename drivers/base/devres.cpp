/*
 * Device-managed resources: release actions recorded on the device while its driver binds and
 * run, newest first, when it unbinds or its probe fails.
 */
#include <norvu/device.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/slab.h>

struct action_devres {
	struct list_head node;
	void (*action)(void *);
	void *data;
	const char *name;
};

void device_initialize(struct device *dev)
{
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
}

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
	struct action_devres *dr = (struct action_devres *)kmalloc(sizeof(*dr), GFP_KERNEL);
	unsigned long flags;

	if (!dr)
		return -ENOMEM;
	dr->action = action;
	dr->data = data;
	dr->name = name;

	spin_lock_irqsave(&dev->devres_lock, flags);
	list_add_tail(&dr->node, &dev->devres_head);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return 0;
}

int devres_release_all(struct device *dev)
{
	int count = 0;

	for (;;) {
		struct action_devres *dr = nullptr;
		unsigned long flags;

		/* Unlink under the lock, release outside it: actions may sleep. */
		spin_lock_irqsave(&dev->devres_lock, flags);
		if (!list_empty(&dev->devres_head)) {
			dr = list_last_entry(&dev->devres_head, struct action_devres, node);
			list_del(&dr->node);
		}
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		if (!dr)
			return count;

		dr->action(dr->data);
		kfree(dr);
		count++;
	}
}
