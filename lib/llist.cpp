/*
 * The out-of-line operations of the lock-less list: popping the newest node, conditionally or
 * not, and reversing a chain that was taken off a list.
 */
#include <norvu/llist.h>

struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = READ_ONCE(head->first);

	/*
	 * Reading entry->next is safe only because no other consumer can take entry meanwhile:
	 * producers never change a node that is already on the list.
	 */
	while (entry) {
		if (try_cmpxchg(&head->first, &entry, READ_ONCE(entry->next)))
			return entry;
	}
	return NULL;
}

bool llist_del_first_this(struct llist_head *head, struct llist_node *this_)
{
	struct llist_node *entry = READ_ONCE(head->first);

	while (entry == this_) {
		if (try_cmpxchg(&head->first, &entry, READ_ONCE(entry->next)))
			return true;
	}
	return false;
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *new_head = NULL;

	while (head) {
		struct llist_node *tmp = head;

		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}
