/* Stable merge sort of a list_head list in place; cmp <= 0 keeps a before b. */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

struct list_head;

typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
