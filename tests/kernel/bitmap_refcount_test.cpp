/*
 * Bitmaps, bit search and reference counts as the kernel image runs them: the lock-prefixed
 * bit operations, the software population count, the searches, and refcount/kref.
 */
#include <norvu/ktest.h>
#include <norvu/bitmap.h>
#include <norvu/kref.h>
#include <norvu/random.h>
#include <norvu/refcount.h>

KTEST(bitmap, atomic_bit_operations_and_searches)
{
	DECLARE_BITMAP(map, 200);
	unsigned long bit, count = 0;

	bitmap_zero(map, 200);
	set_bit(3, map);
	set_bit(70, map);
	KEXPECT_FALSE(test_and_set_bit(130, map));
	KEXPECT_TRUE(test_and_set_bit(130, map));
	KEXPECT_EQ(bitmap_weight(map, 200), 3u);
	KEXPECT_EQ(find_first_bit(map, 200), 3UL);
	KEXPECT_EQ(find_next_bit(map, 200, 4), 70UL);
	KEXPECT_EQ(find_last_bit(map, 200), 130UL);
	KEXPECT_EQ(find_nth_bit(map, 200, 2), 130UL);
	KEXPECT_EQ(find_first_zero_bit(map, 200), 0UL);
	for_each_set_bit(bit, map, 200)
		count++;
	KEXPECT_EQ(count, 3UL);
	clear_bit(70, map);
	KEXPECT_FALSE(test_bit(70, map));
	KEXPECT_TRUE(test_and_clear_bit(3, map));
	KEXPECT_EQ(find_first_bit(map, 200), 130UL);
	bit = find_random_bit(map, 200);
	KEXPECT_EQ(bit, 130UL);
}

KTEST(bitmap, ranges_shifts_and_weights)
{
	DECLARE_BITMAP(a, 130);
	DECLARE_BITMAP(b, 130);

	bitmap_zero(a, 130);
	bitmap_set(a, 60, 8);
	KEXPECT_EQ(a[0], 0xf000000000000000UL);
	KEXPECT_EQ(a[1], 0xfUL);
	bitmap_shift_left(b, a, 10, 130);
	KEXPECT_EQ(find_first_bit(b, 130), 70UL);
	bitmap_shift_right(b, a, 60, 130);
	KEXPECT_EQ(b[0], 0xffUL);
	KEXPECT_EQ(hweight64(0x0123456789abcdefULL + a[1]), 32UL);
	KEXPECT_EQ(memweight(a, sizeof(a)), (size_t)8);
	KEXPECT_LT(get_random_u32_below(10), 10u);
}

static int kref_released;
static void count_release(struct kref *kref)
{
	kref_released++;
}

KTEST(refcount, kref_releases_once_and_saturates)
{
	struct kref ref = KREF_INIT(1);
	refcount_t r = REFCOUNT_INIT(REFCOUNT_MAX);

	kref_released = 0;
	kref_get(&ref);
	KEXPECT_EQ(kref_put(&ref, count_release), 0);
	KEXPECT_EQ(kref_put(&ref, count_release), 1);
	KEXPECT_EQ(kref_released, 1);

	refcount_inc(&r);	/* warns once: "refcount_t: saturated; leaking memory." */
	KEXPECT_EQ(refcount_read(&r), 0xc0000000u);
	KEXPECT_FALSE(refcount_dec_and_test(&r));
	KEXPECT_EQ(refcount_read(&r), 0xc0000000u);
}
