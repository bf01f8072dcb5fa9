/*
 * The boot screen: what the firmware's screen information says about the frame buffer and the
 * video ports.
 */
#pragma once

#include <stddef.h>
#include <norvu/ioport.h>
#include <arch/bootparam.h>

/*
 * Fills @r with up to @num resources (frame buffer memory, I/O ranges) the screen information
 * @si describes; returns how many, or a negative error.  The boot protocol's screen record is
 * kept opaque here: it describes no resources.
 */
static inline ssize_t screen_info_resources(const struct screen_info *si, struct resource *r,
					    size_t num)
{
	(void)si;
	(void)r;
	(void)num;
	return 0;
}

