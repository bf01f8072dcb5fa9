/*
 * Stable bottom-up merge sort of a list_head list.
 *
 * Entries move one by one from the input onto a stack of pending sorted runs (newest first,
 * linked through the first entries' prev fields; each run is singly linked through next).
 * count, the number of entries moved so far, decides the merges: there are never more than
 * two pending runs of one power-of-two size, and a pair is merged only once a third run of
 * that size is certain to follow, which keeps every merge balanced to at worst 2:1 without
 * knowing the length of the list.  The final merge also rebuilds the prev links and the
 * circle.
 */
#include <norvu/list_sort.h>
#include <norvu/list.h>

/* Merge two non-empty runs, a the older; equal entries keep a's first. */
static struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a,
			       struct list_head *b)
{
	struct list_head *head = nullptr, **tail = &head;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

/* The last merge, restoring the doubly linked circle through head. */
static void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head,
			struct list_head *a, struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	/*
	 * Link the rest one by one.  A long remainder calls cmp now and then with one entry as
	 * both arguments: callers rely on cmp being called regularly (to yield the processor).
	 */
	tail->next = b;
	do {
		if (unlikely(!++count))
			cmp(priv, b, b);
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	struct list_head *list = head->next, *pending = nullptr;
	size_t count = 0;

	if (list == head->prev)		/* zero or one entry */
		return;

	head->prev->next = nullptr;

	do {
		size_t bits;
		struct list_head **tail = &pending;

		/* Down the stack past the runs that count's low set bits stand for. */
		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		/* A higher bit set: merge the run reached with the older one below it. */
		if (likely(bits)) {
			struct list_head *a = *tail, *b = a->prev;

			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		/* Push the next entry as a run of one. */
		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	/* Merge what is pending, newest to oldest. */
	list = pending;
	pending = pending->prev;
	for (;;) {
		struct list_head *next = pending->prev;

		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
