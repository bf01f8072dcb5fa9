/*
 * The user-memory helpers: strncpy_from_user, strnlen_user, check_zeroed_user and the checked
 * copies, with strings at every alignment that end at, before or inside a faulting page, at
 * exact length limits, against byte-level models.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/uaccess.h>

namespace {

constexpr size_t PAGE = 4096;

/* Two pages of "user" memory; the second faults. */
struct user_pages {
	char *mem;

	user_pages()
	{
		mem = (char *)aligned_alloc(PAGE, 2 * PAGE);
		memset(mem, 'Z', 2 * PAGE);
		host::user_poison(mem + PAGE, PAGE);
	}
	~user_pages()
	{
		host::user_memory_reset();
		free(mem);
	}
	char *fault() const
	{
		return mem + PAGE;
	}
};

/* strncpy_from_user's model: bytes readable up to the fault, then the rules. */
long model_strncpy(const char *src, size_t readable, long count, std::string *copied)
{
	copied->clear();
	if (count <= 0)
		return 0;
	for (long i = 0; i < count; i++) {
		if ((size_t)i >= readable)
			return -EFAULT;
		copied->push_back(src[i]);
		if (!src[i])
			return i;
	}
	return count;
}

/* strnlen_user's model: aligned words are read up to the one that covers count. */
long model_strnlen(const char *src, size_t readable, long count)
{
	if (count <= 0)
		return 0;
	size_t align = (uintptr_t)src & 7;
	size_t end_read = ((align + (size_t)count + 7) & ~(size_t)7) - align;
	for (size_t i = 0; i < end_read; i++) {
		if (i >= readable)
			return 0;
		if (!src[i])
			return (long)i + 1;
	}
	return count + 1;
}

TEST(Usercopy, StringsAtEveryDistanceFromAFault)
{
	user_pages up;

	for (size_t room = 0; room < 40; room++) {		/* bytes before the fault */
		for (size_t len = 0; len <= room + 2; len++) {	/* string length (may not fit) */
			char *src = up.fault() - room;

			memset(up.mem, 'Z', PAGE);
			for (size_t i = 0; i < std::min(len, room); i++)
				src[i] = (char)('a' + i % 26);
			if (len < room)
				src[len] = '\0';

			for (long count = -1; count < 44; count++) {
				SCOPED_TRACE(testing::Message() << "room " << room << " len " << len
								<< " count " << count);
				std::vector<char> dst(64, '#');
				std::string want;
				long ret = strncpy_from_user(dst.data(), src, count);
				ASSERT_EQ(ret, model_strncpy(src, room, count, &want));
				if (ret >= 0) {
					ASSERT_EQ(std::string(dst.data(), want.size()), want);
					/* Nothing of the user's bytes after the terminator arrives. */
					for (long i = ret + 1; i < count; i++)
						ASSERT_TRUE(dst[i] == '#' || dst[i] == '\0') << i;
				}
				for (size_t i = std::max(count, 0L); i < dst.size(); i++)
					ASSERT_EQ(dst[i], '#') << "written past count at " << i;

				ASSERT_EQ(strnlen_user(src, count), model_strnlen(src, room, count));
			}
		}
	}
}

TEST(Usercopy, SpecifiedStringCases)
{
	user_pages up;
	char *abc = up.mem + 64;	/* word-aligned */
	char dst[16];

	memcpy(abc, "abc\0ZZZZ", 8);
	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, abc, 10), 3);
	EXPECT_EQ(std::string(dst, 8), std::string("abc\0\0\0\0\0", 8));
	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, abc, 3), 3);
	EXPECT_EQ(std::string(dst, 4), "abc#");

	EXPECT_EQ(strnlen_user(abc, 100), 4);
	long r = strnlen_user(abc, 2);
	EXPECT_TRUE(r == 3 || r == 4) << r;
	EXPECT_EQ(strnlen_user(abc, 0), 0);
	EXPECT_EQ(strncpy_from_user(dst, abc, 0), 0);

	/* Addresses outside user space fault. */
	EXPECT_EQ(strncpy_from_user(dst, (const char *)8, 4), -EFAULT);
	EXPECT_EQ(strnlen_user((const char *)~0UL, 4), 0);
	EXPECT_EQ(strncpy_from_user(dst, (const char *)(1UL << 63), 4), -EFAULT);

	/* A string that runs into the faulting page without a terminator. */
	memset(up.fault() - 20, 'q', 20);
	EXPECT_EQ(strncpy_from_user(dst, up.fault() - 5, 10), -EFAULT);
	EXPECT_EQ(strnlen_user(up.fault() - 5, 10), 0);
	EXPECT_EQ(strncpy_from_user(dst, up.fault() - 5, 5), 5) << "the budget ends first";
}

TEST(Usercopy, CheckZeroedUser)
{
	user_pages up;
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	EXPECT_EQ(check_zeroed_user((const void *)(1UL << 63), 0), 1) << "nothing read";
	EXPECT_EQ(check_zeroed_user((const void *)(1UL << 63), 1), -EFAULT);
	EXPECT_EQ(check_zeroed_user(up.mem + 9, ~0UL), -EFAULT) << "size wraps";

	/* Only bytes 5, 6 and 7 of the word count. */
	char *word = up.mem + 128;
	memset(word - 8, 0x11, 24);
	memset(word + 5, 0, 3);
	EXPECT_EQ(check_zeroed_user(word + 5, 3), 1);
	EXPECT_EQ(check_zeroed_user(word + 4, 3), 0);
	EXPECT_EQ(check_zeroed_user(word + 5, 4), 0);

	SCOPED_TRACE(testing::Message() << "seed " << seed);
	for (int round = 0; round < 20000; round++) {
		size_t size = rng() % 40;
		size_t start = PAGE - 48 + rng() % 60;	/* may straddle the fault */
		char *from = up.mem + start;

		memset(up.mem + PAGE - 64, 0, 64);
		long nonzero = -1;
		if (rng() % 2 && size) {
			size_t k = rng() % size;
			if (start + k < PAGE) {
				from[k] = (char)(1 + rng() % 255);
				nonzero = (long)k;
			}
		}
		/* A byte just outside the range never counts. */
		if (start >= 1 && start - 1 < PAGE)
			from[-1] = 1;
		if (start + size < PAGE)
			from[size] = 1;

		int want;
		if (!size)
			want = 1;
		else if (nonzero >= 0)
			want = 0;
		else if (start + size > PAGE)
			want = -EFAULT;
		else
			want = 1;
		ASSERT_EQ(check_zeroed_user(from, size), want)
			<< "start " << start << " size " << size << " nonzero " << nonzero;
		if (start >= 1 && start - 1 < PAGE)
			from[-1] = 0;
		if (start + size < PAGE)
			from[size] = 0;
	}
}

TEST(Usercopy, CopyFromUserZeroFillsWhatItCouldNotRead)
{
	user_pages up;
	char dst[100];
	char *src = up.fault() - 60;

	memset(src, 'u', 60);
	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(_copy_from_user(dst, src, 100), 40u);
	EXPECT_EQ(std::string(dst, 60), std::string(60, 'u'));
	EXPECT_EQ(std::string(dst + 60, 40), std::string(40, '\0'));

	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(copy_from_user(dst, (const void *)(1UL << 63), 10), 10u);
	EXPECT_EQ(std::string(dst, 11), std::string(10, '\0') + "#");

	EXPECT_EQ(copy_from_user(dst, src, 60), 0u);
	EXPECT_EQ(copy_from_user(dst, src, 0), 0u);
}

TEST(Usercopy, CopyToUserChecksTheWholeRange)
{
	user_pages up;
	char *dst = up.fault() - 8;

	memset(dst, '#', 8);
	EXPECT_EQ(_copy_to_user(dst, "abcdefghij", 10), 2u);
	EXPECT_EQ(std::string(dst, 8), "abcdefgh");
	EXPECT_EQ(copy_to_user(dst, "12", 2), 0u);
	EXPECT_EQ(std::string(dst, 2), "12");

	/* A range that wraps around the top, or ends above the user limit: nothing is written. */
	char local[8] = "kernel";
	EXPECT_EQ(_copy_to_user((void *)(~0UL - 3), local, 8), 8u);
	EXPECT_EQ(_copy_to_user((void *)(TASK_SIZE_MAX - 4), local, 8), 8u);
	EXPECT_EQ(_copy_to_user(up.mem, local, ~0UL), ~0UL);
}

} /* namespace */
