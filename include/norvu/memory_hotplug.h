/*
 * Memory that comes and goes while the system runs: what other code asks of it.
 */
#ifndef _NORVU_MEMORY_HOTPLUG_H
#define _NORVU_MEMORY_HOTPLUG_H

#include <norvu/types.h>

struct page;

/*
 * The descriptor of frame @pfn when its memory is online: the section is online and the
 * frame's 2 MiB piece has a memory map (start-up sections have one throughout).  NULL for
 * holes, offline memory and device memory.
 */
struct page *pfn_to_online_page(unsigned long pfn);

#endif /* _NORVU_MEMORY_HOTPLUG_H */
