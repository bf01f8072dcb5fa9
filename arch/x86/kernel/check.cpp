/*
 * Low-memory corruption check: some firmware scribbles over low memory it no longer owns (often
 * across suspend).  Areas of it that the kernel set aside are expected to stay zero; a periodic
 * work item scans them and complains about any word that is not.
 */
#define pr_fmt(fmt) "check: " fmt

#include <norvu/bug.h>
#include <norvu/init.h>
#include <norvu/jiffies.h>
#include <norvu/printk.h>
#include <norvu/timer.h>
#include <norvu/workqueue.h>
#include <arch/setup.h>

/* Enabled unless turned off ("memory_corruption_check=0"); -1 until start-up decides. */
int memory_corruption_check = -1;
/* Seconds between scans; 0 scans only at start-up. */
int corruption_check_period = 60;

/* The areas set aside for the check (by the start-up code that reserves low memory). */
struct scan_area scan_areas[MAX_SCAN_AREAS];
int num_scan_areas;

/* Reports every non-zero word of the scanned areas, clearing it, and warns once per scan. */
void check_for_bios_corruption(void)
{
	bool corruption = false;

	if (!memory_corruption_check)
		return;

	for (int i = 0; i < num_scan_areas; i++) {
		unsigned long *addr = scan_areas[i].addr;
		unsigned long size = scan_areas[i].size;

		for (; size; addr++, size -= sizeof(unsigned long)) {
			if (!*addr)
				continue;
			pr_err("Corrupted low memory at %p = %08lx\n", (void *)addr, *addr);
			corruption = true;
			*addr = 0;
		}
	}

	if (corruption)
		pr_err("Memory corruption detected in low memory\n");
	WARN_ON_ONCE(corruption);
}

static void check_corruption(struct work_struct *dummy);
DECLARE_DELAYED_WORK(bios_check_work, check_corruption);

static void check_corruption(struct work_struct *dummy)
{
	(void)dummy;
	check_for_bios_corruption();
	schedule_delayed_work(&bios_check_work,
			      round_jiffies_relative((unsigned long)corruption_check_period * HZ));
}

int __init start_periodic_check_for_corruption(void)
{
	if (!num_scan_areas || !memory_corruption_check || corruption_check_period == 0)
		return 0;

	pr_info("Scanning for low memory corruption every %d seconds\n", corruption_check_period);

	/* The first scan runs at once. */
	schedule_delayed_work(&bios_check_work, 0);
	return 0;
}
