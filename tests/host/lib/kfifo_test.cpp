/*
 * kfifo: set-up and rounding, element copies across the end of the buffer and across the
 * 32-bit wrap of the counters, records with 1- and 2-byte prefixes and their length limit,
 * user copies with faults in either part, the DMA scatterlists, and a randomised model check of
 * elements and records against std::deque.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/kfifo.h>
#include <norvu/mm.h>
#include <norvu/scatterlist.h>
#include <norvu/slab.h>

namespace {

DEFINE_KFIFO(static_fifo, int, 4);

TEST(Kfifo, AllocRoundsUpToPowerOfTwo)
{
	struct __kfifo f;

	EXPECT_EQ(__kfifo_alloc(&f, 5, 4, GFP_KERNEL), 0);
	EXPECT_EQ(f.mask, 7u);
	EXPECT_EQ(f.esize, 4u);
	__kfifo_free(&f);
	EXPECT_EQ(f.data, nullptr);
	EXPECT_EQ(f.mask, 0u);

	for (unsigned int size : { 0u, 1u, 0x80000001u, 0xffffffffu }) {
		memset(&f, 0x5a, sizeof(f));
		EXPECT_EQ(__kfifo_alloc(&f, size, 1, GFP_KERNEL), -EINVAL) << size;
		EXPECT_EQ(f.data, nullptr);
		EXPECT_EQ(f.mask, 0u);
		EXPECT_EQ(f.in, 0u);
	}
	EXPECT_EQ(__kfifo_alloc(&f, 2, 1, GFP_KERNEL), 0);
	EXPECT_EQ(f.mask, 1u);
	__kfifo_free(&f);

	host::fail_next_allocations(1);
	EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(f.mask, 0u);
}

TEST(Kfifo, InitRoundsDown)
{
	struct __kfifo f;
	char buf[100];

	EXPECT_EQ(__kfifo_init(&f, buf, 100, 4), 0);
	EXPECT_EQ(f.mask, 15u);
	EXPECT_EQ(f.data, buf);
	EXPECT_EQ(__kfifo_init(&f, buf, 4, 4), -EINVAL);
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(__kfifo_init(&f, buf, 0, 1), -EINVAL);
	EXPECT_EQ(__kfifo_init(&f, buf, 64, 1), 0);
	EXPECT_EQ(f.mask, 63u);
}

TEST(Kfifo, InClampsToFreeAndWraps)
{
	int store[8];
	DECLARE_KFIFO_PTR(fifo, int);
	int in[10], out[10];

	for (int i = 0; i < 10; i++)
		in[i] = 100 + i;
	ASSERT_EQ(kfifo_init(&fifo, store, sizeof(store)), 0);
	EXPECT_EQ(kfifo_size(&fifo), 8u);
	EXPECT_EQ(kfifo_in(&fifo, in, 3), 3u);
	EXPECT_EQ(kfifo_in(&fifo, in + 3, 10), 5u);
	EXPECT_TRUE(kfifo_is_full(&fifo));
	EXPECT_EQ(kfifo_out(&fifo, out, 6), 6u);
	/* The next write straddles the end of the buffer. */
	EXPECT_EQ(kfifo_in(&fifo, in, 5), 5u);
	EXPECT_EQ(kfifo_len(&fifo), 7u);
	EXPECT_EQ(kfifo_out_peek(&fifo, out, 10), 7u);
	EXPECT_EQ(kfifo_out(&fifo, out, 10), 7u);
	const int want[] = { 106, 107, 100, 101, 102, 103, 104 };
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(out[i], want[i]) << i;
	EXPECT_TRUE(kfifo_is_empty(&fifo));
}

TEST(Kfifo, CountersWrap)
{
	unsigned char store[8];
	struct kfifo fifo;
	unsigned char out[8];

	ASSERT_EQ(kfifo_init(&fifo, store, sizeof(store)), 0);
	__kfifo_of(&fifo)->in = 2;
	__kfifo_of(&fifo)->out = 0xfffffffeu;
	EXPECT_EQ(kfifo_len(&fifo), 4u);
	EXPECT_EQ(kfifo_avail(&fifo), 4u);
	memcpy(store, "abcdefgh", 8);
	EXPECT_EQ(kfifo_out(&fifo, out, 8), 4u);
	EXPECT_EQ(std::string((char *)out, 4), "ghab");
	EXPECT_EQ(__kfifo_of(&fifo)->out, 2u);
}

TEST(Kfifo, OutLinear)
{
	unsigned char store[8];
	struct kfifo fifo;
	unsigned int tail = 99;

	ASSERT_EQ(kfifo_init(&fifo, store, sizeof(store)), 0);
	__kfifo_of(&fifo)->out = 6;
	__kfifo_of(&fifo)->in = 11;
	EXPECT_EQ(kfifo_out_linear(&fifo, &tail, 8), 2u);
	EXPECT_EQ(tail, 6u);
	EXPECT_EQ(kfifo_out_linear(&fifo, nullptr, 1), 1u);
	unsigned char *p;
	EXPECT_EQ(kfifo_out_linear_ptr(&fifo, &p, 8), 2u);
	EXPECT_EQ(p, store + 6);
}

TEST(Kfifo, PutGetPeekInline)
{
	DECLARE_KFIFO(fifo, unsigned short, 4);
	unsigned short v = 0;

	INIT_KFIFO(fifo);
	EXPECT_EQ(kfifo_size(&fifo), 4u);
	EXPECT_EQ(kfifo_esize(&fifo), 2u);
	EXPECT_EQ(kfifo_get(&fifo, &v), 0u);
	for (unsigned short i = 1; i <= 4; i++)
		EXPECT_EQ(kfifo_put(&fifo, i), 1u);
	EXPECT_EQ(kfifo_put(&fifo, 5), 0u);
	EXPECT_EQ(kfifo_peek(&fifo, &v), 1u);
	EXPECT_EQ(v, 1);
	kfifo_skip(&fifo);
	EXPECT_EQ(kfifo_get(&fifo, &v), 1u);
	EXPECT_EQ(v, 2);
	EXPECT_EQ(kfifo_peek_len(&fifo), 4u);
	kfifo_reset_out(&fifo);
	EXPECT_TRUE(kfifo_is_empty(&fifo));

	EXPECT_EQ(kfifo_size(&static_fifo), 4u);
	EXPECT_EQ(kfifo_put(&static_fifo, 7), 1u);
	int x;
	EXPECT_EQ(kfifo_get(&static_fifo, &x), 1u);
	EXPECT_EQ(x, 7);
}

TEST(KfifoRecord, LengthLimitAndTruncation)
{
	struct kfifo_rec_ptr_1 fifo;
	std::vector<unsigned char> rec(300);
	unsigned char out[400];

	for (size_t i = 0; i < rec.size(); i++)
		rec[i] = (unsigned char)i;
	ASSERT_EQ(kfifo_alloc(&fifo, 512, GFP_KERNEL), 0);
	EXPECT_EQ(kfifo_recsize(&fifo), 1u);
	EXPECT_EQ(kfifo_in(&fifo, rec.data(), 300), 255u);
	EXPECT_EQ(kfifo_len(&fifo), 256u);
	EXPECT_EQ(kfifo_peek_len(&fifo), 255u);
	EXPECT_EQ(((unsigned char *)__kfifo_of(&fifo)->data)[0], 255);
	EXPECT_EQ(kfifo_avail(&fifo), 255u);

	/* A record that does not fit with its prefix stores nothing. */
	EXPECT_EQ(kfifo_in(&fifo, rec.data(), 255), 255u);
	EXPECT_EQ(kfifo_in(&fifo, rec.data(), 1), 0u);
	EXPECT_EQ(kfifo_avail(&fifo), 0u);

	/* Reading into a short buffer discards the rest of the record. */
	EXPECT_EQ(kfifo_out(&fifo, out, 4), 4u);
	EXPECT_EQ(memcmp(out, rec.data(), 4), 0);
	EXPECT_EQ(kfifo_len(&fifo), 256u);
	EXPECT_EQ(kfifo_out(&fifo, out, sizeof(out)), 255u);
	EXPECT_EQ(memcmp(out, rec.data(), 255), 0);
	EXPECT_EQ(kfifo_out(&fifo, out, sizeof(out)), 0u);
	kfifo_free(&fifo);
}

TEST(KfifoRecord, TwoBytePrefixWrapsPerByte)
{
	STRUCT_KFIFO_REC_2(16) fifo;
	unsigned char out[16];
	unsigned int tail;

	INIT_KFIFO(fifo);
	__kfifo_of(&fifo)->in = __kfifo_of(&fifo)->out = 15;
	EXPECT_EQ(kfifo_in(&fifo, (const unsigned char *)"0123456789", 10), 10u);
	/* Prefix byte 0 at index 15, byte 1 at index 0, the payload from index 1. */
	EXPECT_EQ(fifo.buf[15], 10);
	EXPECT_EQ(fifo.buf[0], 0);
	EXPECT_EQ(fifo.buf[1], '0');
	EXPECT_EQ(kfifo_peek_len(&fifo), 10u);
	EXPECT_EQ(kfifo_out_linear(&fifo, &tail, 16), 10u);
	EXPECT_EQ(tail, 1u);
	EXPECT_EQ(kfifo_out_peek(&fifo, out, 3), 3u);
	EXPECT_EQ(std::string((char *)out, 3), "012");
	kfifo_skip(&fifo);
	EXPECT_TRUE(kfifo_is_empty(&fifo));
	EXPECT_EQ(kfifo_out_linear(&fifo, &tail, 16), 0u);

	EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
	EXPECT_EQ(__kfifo_max_r(70000, 1), 255u);
	EXPECT_EQ(__kfifo_max_r(7, 1), 7u);
}

/* User memory: two pages, the second one faulting. */
struct UserPages {
	char *base;
	UserPages() { base = (char *)aligned_alloc(4096, 8192); }
	~UserPages()
	{
		host::user_memory_reset();
		free(base);
	}
	void poison_second() { host::user_poison(base + 4096, 4096); }
};

TEST(KfifoUser, FromUserFaultInSecondPart)
{
	DECLARE_KFIFO_PTR(fifo, u32);
	UserPages user;
	unsigned int copied = 0;

	ASSERT_EQ(kfifo_alloc(&fifo, 8, GFP_KERNEL), 0);
	__kfifo_of(&fifo)->in = __kfifo_of(&fifo)->out = 6;	/* 2 elements before the wrap */
	/* 6 elements from 4096 - 14: the first part (8 bytes) is fine, the second faults
	 * after 6 bytes: one whole element of the second part. */
	char *from = user.base + 4096 - 14;
	user.poison_second();
	EXPECT_EQ(kfifo_from_user(&fifo, from, 24, &copied), -EFAULT);
	EXPECT_EQ(kfifo_len(&fifo), 3u);
	EXPECT_EQ(copied, 12u);
	kfifo_free(&fifo);
}

TEST(KfifoUser, FromUserFaultInFirstPart)
{
	DECLARE_KFIFO_PTR(fifo, u32);
	UserPages user;
	unsigned int copied = 0;

	ASSERT_EQ(kfifo_alloc(&fifo, 8, GFP_KERNEL), 0);
	__kfifo_of(&fifo)->in = __kfifo_of(&fifo)->out = 4;	/* 4 elements before the wrap */
	char *from = user.base + 4096 - 6;			/* 1.5 elements readable */
	user.poison_second();
	EXPECT_EQ(kfifo_from_user(&fifo, from, 26, &copied), -EFAULT);	/* 6 elements asked */
	EXPECT_EQ(kfifo_len(&fifo), 1u);
	EXPECT_EQ(copied, 4u);
	kfifo_free(&fifo);
}

TEST(KfifoUser, ToUserAndRecords)
{
	struct kfifo fifo;
	UserPages user;
	unsigned int copied = 0;

	ASSERT_EQ(kfifo_alloc(&fifo, 16, GFP_KERNEL), 0);
	EXPECT_EQ(kfifo_in(&fifo, (const unsigned char *)"hello world", 11), 11u);
	EXPECT_EQ(kfifo_to_user(&fifo, user.base, 5, &copied), 0);
	EXPECT_EQ(copied, 5u);
	EXPECT_EQ(std::string(user.base, 5), "hello");
	user.poison_second();
	EXPECT_EQ(kfifo_to_user(&fifo, user.base + 4096 - 2, 6, &copied), -EFAULT);
	EXPECT_EQ(copied, 2u);
	EXPECT_EQ(kfifo_len(&fifo), 4u);
	kfifo_free(&fifo);

	struct kfifo_rec_ptr_1 rfifo;
	ASSERT_EQ(kfifo_alloc(&rfifo, 16, GFP_KERNEL), 0);
	memcpy(user.base, "abcdef", 6);
	EXPECT_EQ(kfifo_from_user(&rfifo, user.base, 6, &copied), 0);
	EXPECT_EQ(copied, 6u);
	EXPECT_EQ(kfifo_from_user(&rfifo, user.base, 20, &copied), 0);
	EXPECT_EQ(copied, 0u);	/* does not fit with its prefix */
	EXPECT_EQ(kfifo_from_user(&rfifo, user.base + 4096 - 2, 4, &copied), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_len(&rfifo), 7u);
	EXPECT_EQ(kfifo_to_user(&rfifo, user.base + 4096 - 2, 6, &copied), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_len(&rfifo), 7u);
	EXPECT_EQ(kfifo_to_user(&rfifo, user.base + 100, 3, &copied), 0);
	EXPECT_EQ(copied, 3u);
	EXPECT_EQ(std::string(user.base + 100, 3), "abc");
	EXPECT_TRUE(kfifo_is_empty(&rfifo));
	EXPECT_EQ(kfifo_to_user(&rfifo, user.base, 3, &copied), 0);
	EXPECT_EQ(copied, 0u);
	kfifo_free(&rfifo);
}

TEST(KfifoDma, PrepareSplitsAtTheEnd)
{
	struct page *page = host::alloc_frames(0);
	char *buf = (char *)page_address(page);
	struct scatterlist sg[2];
	DECLARE_KFIFO_PTR(fifo, u32);

	ASSERT_EQ(kfifo_init(&fifo, buf, 64), 0);	/* 16 elements */
	__kfifo_of(&fifo)->in = __kfifo_of(&fifo)->out = 12;
	sg_init_table(sg, 2);
	EXPECT_EQ(kfifo_dma_in_prepare_mapped(&fifo, sg, 2, 10, 0x10000), 2u);
	EXPECT_EQ(sg[0].offset, 48u);
	EXPECT_EQ(sg[0].length, 16u);
	EXPECT_EQ(sg_dma_address(&sg[0]), 0x10000u + 48);
	EXPECT_EQ(sg_dma_len(&sg[0]), 16u);
	EXPECT_EQ(sg[1].offset, 0u);
	EXPECT_EQ(sg[1].length, 24u);
	EXPECT_EQ(sg_dma_address(&sg[1]), 0x10000u);
	EXPECT_EQ(sg_page(&sg[1]), page);
	EXPECT_TRUE(sg_is_last(&sg[1]));	/* no end mark is set or moved */
	kfifo_dma_in_finish(&fifo, 40);
	EXPECT_EQ(kfifo_len(&fifo), 10u);

	/* One entry only: the part up to the end of the buffer. */
	sg_init_table(sg, 2);
	EXPECT_EQ(kfifo_dma_out_prepare(&fifo, sg, 1, 16), 1u);
	EXPECT_EQ(sg[0].length, 16u);
	EXPECT_EQ(sg_dma_address(&sg[0]), 0u);	/* no DMA address given */
	kfifo_dma_out_finish(&fifo, 16);
	EXPECT_EQ(kfifo_len(&fifo), 6u);
	EXPECT_EQ(kfifo_dma_out_prepare(&fifo, sg, 2, 0), 0u);

	/* Records: space after the prefix; the prefix is written on finish. */
	struct kfifo_rec_ptr_2 rfifo;
	ASSERT_EQ(kfifo_init(&rfifo, buf, 64), 0);
	sg_init_table(sg, 2);
	EXPECT_EQ(kfifo_dma_in_prepare(&rfifo, sg, 2, 10), 1u);
	EXPECT_EQ(sg[0].offset, 2u);
	EXPECT_EQ(sg[0].length, 10u);
	EXPECT_EQ(kfifo_dma_in_prepare(&rfifo, sg, 2, 63), 0u);
	kfifo_dma_in_finish(&rfifo, 10);
	EXPECT_EQ(kfifo_peek_len(&rfifo), 10u);
	EXPECT_EQ(kfifo_dma_out_prepare(&rfifo, sg, 2, 11), 0u);
	EXPECT_EQ(kfifo_dma_out_prepare(&rfifo, sg, 2, 10), 1u);
	EXPECT_EQ(sg[0].offset, 2u);
	kfifo_dma_out_finish(&rfifo, 10);
	EXPECT_TRUE(kfifo_is_empty(&rfifo));
	host::free_frames(page);
}

TEST(KfifoDma, RecordPrepareWithoutEntriesIsFatal)
{
	struct kfifo_rec_ptr_1 rfifo;
	unsigned char buf[16];

	ASSERT_EQ(kfifo_init(&rfifo, buf, sizeof(buf)), 0);
	EXPECT_DEATH(kfifo_dma_in_prepare(&rfifo, nullptr, 0, 4), "Kernel panic");
}

/* Random operations on an element fifo and a record fifo, against std::deque. */
TEST(KfifoModel, RandomAgainstDeque)
{
	unsigned long seed = host::test_seed();
	std::mt19937_64 rng(seed);

	for (int round = 0; round < 20; round++) {
		DECLARE_KFIFO_PTR(fifo, u16);
		std::deque<u16> model;
		unsigned int size = 2 + (unsigned int)(rng() % 40);

		ASSERT_EQ(kfifo_alloc(&fifo, size, GFP_KERNEL), 0);
		unsigned int cap = kfifo_size(&fifo);
		ASSERT_GE(cap, size);
		ASSERT_LT(cap / 2, size);
		/* Start near the 32-bit wrap. */
		__kfifo_of(&fifo)->in = __kfifo_of(&fifo)->out = 0u - (unsigned int)(rng() % 64);
		u16 next = 0;
		for (int op = 0; op < 2000; op++) {
			u16 buf[64];
			unsigned int n = (unsigned int)(rng() % 20);

			switch (rng() % 4) {
			case 0: {
				for (unsigned int i = 0; i < n; i++)
					buf[i] = (u16)(next + i);
				unsigned int room = cap - (unsigned int)model.size();
				unsigned int want = std::min(n, room);
				ASSERT_EQ(kfifo_in(&fifo, buf, n), want);
				for (unsigned int i = 0; i < want; i++)
					model.push_back(next++);
				break;
			}
			case 1:
			case 2: {
				bool peek = rng() % 2;
				unsigned int want = std::min(n, (unsigned int)model.size());
				unsigned int got = peek ? kfifo_out_peek(&fifo, buf, n) :
							  kfifo_out(&fifo, buf, n);

				ASSERT_EQ(got, want);
				for (unsigned int i = 0; i < want; i++)
					ASSERT_EQ(buf[i], model[i]) << "seed " << seed;
				if (!peek)
					model.erase(model.begin(), model.begin() + want);
				break;
			}
			default: {
				unsigned int tail;
				unsigned int l = kfifo_out_linear(&fifo, &tail, n);

				ASSERT_LE(l, (unsigned int)model.size());
				ASSERT_LE(tail + l, cap);
				const u16 *data = (const u16 *)__kfifo_of(&fifo)->data;

				for (unsigned int i = 0; i < l; i++)
					ASSERT_EQ(data[tail + i], model[i]);
				break;
			}
			}
			ASSERT_EQ(kfifo_len(&fifo), model.size());
		}
		kfifo_free(&fifo);
	}

	for (size_t recsize = 1; recsize <= 2; recsize++) {
		struct __kfifo f;
		std::deque<std::vector<unsigned char>> model;
		unsigned int used = 0;

		ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
		f.in = f.out = 0u - 500;
		for (int op = 0; op < 3000; op++) {
			unsigned char buf[400];
			unsigned int n = (unsigned int)(rng() % 320);

			if (rng() % 2) {
				for (unsigned int i = 0; i < n; i++)
					buf[i] = (unsigned char)rng();
				unsigned int len = std::min(n, recsize == 1 ? 255u : 65535u);
				unsigned int got = __kfifo_in_r(&f, buf, n, recsize);

				if (len + recsize > 1024 - used) {
					ASSERT_EQ(got, 0u);
				} else {
					ASSERT_EQ(got, len);
					model.emplace_back(buf, buf + len);
					used += len + (unsigned int)recsize;
				}
			} else if (model.empty()) {
				ASSERT_EQ(__kfifo_out_r(&f, buf, n, recsize), 0u);
			} else {
				auto &rec = model.front();
				unsigned int want = std::min(n, (unsigned int)rec.size());

				ASSERT_EQ(__kfifo_len_r(&f, recsize), rec.size());
				ASSERT_EQ(__kfifo_out_r(&f, buf, n, recsize), want);
				if (want) {
					ASSERT_EQ(memcmp(buf, rec.data(), want), 0)
						<< "seed " << seed;
				}
				used -= (unsigned int)rec.size() + (unsigned int)recsize;
				model.pop_front();
			}
			ASSERT_EQ(f.in - f.out, used);
		}
		__kfifo_free(&f);
	}
}

} /* namespace */
