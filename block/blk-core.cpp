/*
 * The block layer's core.  No request queue exists yet, so a plug never holds a request:
 * flushing one only forgets its cached time.
 */
#include <norvu/blkdev.h>

void __blk_flush_plug(struct blk_plug *plug, bool from_schedule)
{
	(void)from_schedule;
	plug->rq_count = 0;
	plug->cur_ktime = 0;
}
