/*
 * Memory hotplug: the online test that walkers of physical memory use before they touch a
 * frame's descriptor.
 */
#include <norvu/kernel.h>
#include <norvu/memory_hotplug.h>
#include <norvu/mm.h>
#include <norvu/mmzone.h>

struct page *pfn_to_online_page(unsigned long pfn)
{
	unsigned long nr = pfn_to_section_nr(pfn);
	struct mem_section *ms;

	if (nr >= NR_MEM_SECTIONS)
		return NULL;
	ms = __nr_to_section(nr);
	if (!ms || !online_section(ms))
		return NULL;
	/* A hole in a section populated only in part has no descriptor. */
	if (!early_section(ms) && !pfn_section_valid(ms, pfn))
		return NULL;
	/*
	 * A section shared with device memory: its device frames are never online.  Nothing
	 * creates device memory maps yet, so every frame of such a section counts as device.
	 */
	if (online_device_section(ms))
		return NULL;
	return pfn_to_page(pfn);
}
