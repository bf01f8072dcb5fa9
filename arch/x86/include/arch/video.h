/* Frame-buffer mappings and the primary display device. */
#pragma once

#include <norvu/types.h>
#include <arch/pgtable_types.h>

struct device;

/* @prot without its cache bits, uncached-minus on processors above family 3. */
pgprot_t pgprot_framebuffer(pgprot_t prot, unsigned long vm_start, unsigned long vm_end,
			    unsigned long offset);
/* Whether @dev is the display device the firmware booted on. */
bool video_is_primary_device(struct device *dev);
