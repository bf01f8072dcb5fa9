/*
 * /proc/kcore: the list of kernel memory regions the core file shows.
 */
#include <norvu/proc_fs.h>
#include <norvu/mutex.h>

LIST_HEAD(kclist_head);
static DEFINE_MUTEX(kclist_lock);

void kclist_add(struct kcore_list *new_, void *addr, size_t size, int type)
{
	new_->addr = (unsigned long)addr;
	new_->size = size;
	new_->type = type;

	mutex_lock(&kclist_lock);
	list_add_tail(&new_->list, &kclist_head);
	mutex_unlock(&kclist_lock);
}
