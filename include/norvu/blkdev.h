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
