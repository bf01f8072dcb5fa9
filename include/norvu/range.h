/* An inclusive range of 64-bit values. */
#pragma once

#include <norvu/types.h>

struct range {
	u64 start;
	u64 end;	/* inclusive */
};

static inline u64 range_len(const struct range *range)
{
	return range->end - range->start + 1;
}
