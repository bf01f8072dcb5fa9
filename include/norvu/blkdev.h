/*
 * Block devices: a disk and the block devices of the whole disk and of its partitions.  Only
 * what naming a device needs so far: the disk's name and the partition number.
 */
#pragma once

#include <norvu/compiler.h>
#include <norvu/types.h>

#define DISK_NAME_LEN		32

struct gendisk {
	char disk_name[DISK_NAME_LEN];	/* "sda", "nvme0n1", "mmcblk0" */
};

/* The low byte of __bd_flags is the partition number: 0 for the whole disk. */
#define BD_PARTNO		255

struct block_device {
	struct gendisk *bd_disk;
	u32 __bd_flags;
};

static inline u8 bdev_partno(const struct block_device *bdev)
{
	return (u8)(READ_ONCE(bdev->__bd_flags) & BD_PARTNO);
}

/*
 * A plug: requests a task collects before submitting them together.  The plug's cached time
 * is valid while the task carries PF_BLOCK_TS.
 */
struct blk_plug {
	unsigned short rq_count;	/* requests collected */
	bool multiple_queues;
	bool has_elevator;
	u64 cur_ktime;			/* cached time of the plug, 0 when not cached */
};

/* Submits the plug's requests; from the schedule loop the submission may be deferred. */
void __blk_flush_plug(struct blk_plug *plug, bool from_schedule);

static inline void blk_flush_plug(struct blk_plug *plug, bool async)
{
	if (plug)
		__blk_flush_plug(plug, async);
}
