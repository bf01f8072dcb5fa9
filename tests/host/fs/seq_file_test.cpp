/*
 * Sequence files: records larger than the buffer shown again into a doubled buffer, reads in
 * chunks of every size against the whole text, seeking, skipped and empty records, single-record
 * files, list iteration, the output helpers' overflow marks, and reads from a kernel buffer.
 */
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/seq_file.h>
#include <norvu/debugfs.h>
#include <norvu/slab.h>

namespace {

/* A file of records: record i is records[i]; show() counts its calls. */
struct record_file {
	std::vector<std::string> records;
	std::vector<bool> skip;		/* show() returns SEQ_SKIP for these */
	int shows = 0;
	int starts = 0;
	int stops = 0;
};

record_file *current;

void *rec_start(struct seq_file *m, loff_t *pos)
{
	current->starts++;
	if ((size_t)*pos >= current->records.size())
		return nullptr;
	return &current->records[*pos];
}

void *rec_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	if ((size_t)*pos >= current->records.size())
		return nullptr;
	return &current->records[*pos];
}

void rec_stop(struct seq_file *m, void *v)
{
	current->stops++;
}

int rec_show(struct seq_file *m, void *v)
{
	auto *s = (std::string *)v;
	size_t i = s - current->records.data();

	current->shows++;
	seq_write(m, s->data(), s->size());
	if (i < current->skip.size() && current->skip[i])
		return SEQ_SKIP;
	return 0;
}

const struct seq_operations rec_ops = {
	.start = rec_start,
	.stop = rec_stop,
	.next = rec_next,
	.show = rec_show,
};

std::string expected(const record_file &f)
{
	std::string all;

	for (size_t i = 0; i < f.records.size(); i++)
		if (i >= f.skip.size() || !f.skip[i])
			all += f.records[i];
	return all;
}

/* Opens a file over @f, reads it in @chunk-byte reads through seq_read() and releases it. */
std::string read_all(record_file &f, size_t chunk, std::vector<size_t> *sizes = nullptr)
{
	struct file file = {};
	std::string out;
	std::vector<char> buf(chunk);
	loff_t pos = 0;

	current = &f;
	EXPECT_EQ(seq_open(&file, &rec_ops), 0);
	for (;;) {
		ssize_t n = seq_read(&file, buf.data(), chunk, &pos);

		EXPECT_GE(n, 0);
		if (n <= 0)
			break;
		EXPECT_LE((size_t)n, chunk);
		out.append(buf.data(), n);
		EXPECT_EQ((size_t)pos, out.size());
		if (sizes)
			sizes->push_back(((struct seq_file *)file.private_data)->size);
	}
	seq_release(nullptr, &file);
	return out;
}

TEST(SeqFile, RecordLargerThanBufferIsShownAgainIntoDoubledBuffer)
{
	record_file f;
	std::vector<size_t> sizes;

	f.records = { "head\n", std::string(3 * 4096 + 17, 'x') + "\n", "tail\n" };
	EXPECT_EQ(read_all(f, 1 << 20, &sizes), expected(f));
	/*
	 * The first read stops before the big record; the second shows it into 4096, 8192 and
	 * then 16384 bytes.
	 */
	ASSERT_GE(sizes.size(), 2u);
	EXPECT_EQ(sizes[0], 4096u);
	EXPECT_EQ(sizes[1], 16384u);
	EXPECT_GE(f.shows, 5);
	EXPECT_EQ(f.starts, f.stops);
}

TEST(SeqFile, ReadsOfEveryChunkSizeGiveTheWholeText)
{
	unsigned long seed = host::test_seed();
	std::mt19937 rng(seed);
	record_file f;

	for (int i = 0; i < 60; i++) {
		size_t len = rng() % 6 == 0 ? rng() % 9000 : rng() % 80;
		std::string r;

		for (size_t j = 0; j < len; j++)
			r += (char)('a' + (i + j) % 26);
		f.records.push_back(r);
		f.skip.push_back(rng() % 7 == 0);
	}
	const std::string want = expected(f);

	for (size_t chunk : { 1ul, 2ul, 7ul, 100ul, 4095ul, 4096ul, 4097ul, 20000ul, 1ul << 20 }) {
		f.shows = f.starts = f.stops = 0;
		EXPECT_EQ(read_all(f, chunk), want) << "chunk " << chunk << " seed " << seed;
		EXPECT_EQ(f.starts, f.stops) << "chunk " << chunk;
	}
}

TEST(SeqFile, SeekAndPositionedReads)
{
	record_file f;
	struct file file = {};
	char buf[64];
	loff_t pos;

	f.records = { "alpha\n", "beta\n", "gamma\n", "delta\n" };
	const std::string all = expected(f);
	current = &f;
	ASSERT_EQ(seq_open(&file, &rec_ops), 0);

	for (size_t off = 0; off <= all.size(); off++) {
		std::string got;

		ASSERT_EQ(seq_lseek(&file, (loff_t)off, SEEK_SET), (loff_t)off);
		pos = file.f_pos;
		for (;;) {
			ssize_t n = seq_read(&file, buf, 3, &pos);

			ASSERT_GE(n, 0);
			if (!n)
				break;
			got.append(buf, n);
		}
		EXPECT_EQ(got, all.substr(off)) << "offset " << off;
	}
	EXPECT_EQ(seq_lseek(&file, -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(seq_lseek(&file, 0, SEEK_END), -EINVAL);
	/* Past the end: the read finds nothing. */
	pos = (loff_t)all.size() + 10;
	EXPECT_EQ(seq_read(&file, buf, sizeof(buf), &pos), 0);
	seq_release(nullptr, &file);
}

TEST(SeqFile, EmptyFileAndEmptyRecords)
{
	record_file f;

	EXPECT_EQ(read_all(f, 100), "");
	f.records = { "", "", "x", "" };
	EXPECT_EQ(read_all(f, 100), "x");
}

/* A record that gives a hard error ends the read with it. */
int error_show(struct seq_file *m, void *v)
{
	seq_puts(m, "partial");
	return -EIO;
}

TEST(SeqFile, ShowErrorIsReturned)
{
	struct file file = {};
	char buf[16];
	loff_t pos = 0;

	ASSERT_EQ(single_open(&file, error_show, nullptr), 0);
	EXPECT_EQ(seq_read(&file, buf, sizeof(buf), &pos), -EIO);
	single_release(nullptr, &file);
}

struct big_state {
	int calls;
	size_t len;
};

int big_show(struct seq_file *m, void *v)
{
	auto *st = (big_state *)m->private_;

	st->calls++;
	for (size_t i = 0; i < st->len; i++)
		seq_putc(m, (char)('0' + i % 10));
	return 0;
}

TEST(SeqFile, SingleOpenRetriesUntilTheRecordFits)
{
	struct file file = {};
	big_state st = { 0, 10000 };
	std::vector<char> buf(20000);
	loff_t pos = 0;

	ASSERT_EQ(single_open(&file, big_show, &st), 0);
	EXPECT_EQ(seq_read(&file, buf.data(), buf.size(), &pos), 10000);
	EXPECT_EQ(st.calls, 3);			/* 4096, 8192, then 16384 bytes */
	for (size_t i = 0; i < 10000; i++)
		ASSERT_EQ(buf[i], (char)('0' + i % 10)) << i;
	EXPECT_EQ(seq_read(&file, buf.data(), buf.size(), &pos), 0);
	single_release(nullptr, &file);

	/* With a buffer of the right size from the start, one show is enough. */
	st.calls = 0;
	pos = 0;
	ASSERT_EQ(single_open_size(&file, big_show, &st, 16384), 0);
	EXPECT_EQ(seq_read_kernel(&file, buf.data(), buf.size(), &pos), 10000);
	EXPECT_EQ(st.calls, 1);
	single_release(nullptr, &file);
}

TEST(SeqFile, SingleOpenOutOfMemory)
{
	struct file file = {};

	host::fail_next_allocations(1);
	EXPECT_EQ(single_open(&file, big_show, nullptr), -ENOMEM);
	EXPECT_EQ(file.private_data, nullptr);
}

/* The output helpers on a small buffer, checking the overflow mark after each. */
TEST(SeqFile, OutputHelpersMarkOverflow)
{
	char storage[8];
	struct seq_file m = {};

	m.buf = storage;
	m.size = sizeof(storage);

	seq_printf(&m, "%d", 12345);
	EXPECT_EQ(m.count, 5u);
	EXPECT_FALSE(seq_has_overflowed(&m));
	EXPECT_EQ(seq_write(&m, "ab", 2), 0);
	EXPECT_EQ(m.count, 7u);
	/* Text that reaches the end of the buffer counts as an overflow. */
	EXPECT_EQ(seq_write(&m, "c", 1), -1);
	EXPECT_TRUE(seq_has_overflowed(&m));
	EXPECT_EQ(seq_write(&m, "", 0), -1);

	static const struct {
		const char *what;
		size_t before;
		bool overflow;
	} cases[] = {
		{ "puts-fits", 0, false },
		{ "puts-full", 5, true },
		{ "printf-full", 6, true },
		{ "putc-last", 7, true },
		{ "decimal-fits", 0, false },
		{ "decimal-full", 6, true },
	};
	for (const auto &c : cases) {
		std::string w = c.what;

		m.count = c.before;
		if (w.rfind("puts", 0) == 0)
			seq_puts(&m, "abc");
		else if (w.rfind("printf", 0) == 0)
			seq_printf(&m, "%s", "ab");
		else if (w.rfind("putc", 0) == 0)
			seq_putc(&m, 'z');
		else
			seq_put_decimal_ull(&m, " ", 123);
		EXPECT_EQ(seq_has_overflowed(&m), c.overflow) << c.what;
	}

	m.count = 0;
	seq_put_decimal_ull(&m, "=", 42);
	seq_put_decimal_ll(&m, " ", -7);
	EXPECT_EQ(std::string(storage, m.count), "=42 -7");
}

TEST(SeqFile, PaddingAndWidths)
{
	char storage[64];
	struct seq_file m = {};

	m.buf = storage;
	m.size = sizeof(storage);
	seq_setwidth(&m, 10);
	seq_puts(&m, "abc");
	seq_pad(&m, '|');
	seq_put_decimal_ull_width(&m, ":", 42, 5);
	seq_put_hex_ll(&m, " ", 0xbeef, 8);
	EXPECT_EQ(std::string(storage, m.count), "abc       |:   42 0000beef");
}

struct item {
	struct list_head node;
	int value;
};

LIST_HEAD(items);

void *list_start(struct seq_file *m, loff_t *pos)
{
	return seq_list_start(&items, *pos);
}

void *list_next(struct seq_file *m, void *v, loff_t *pos)
{
	return seq_list_next(v, &items, pos);
}

int list_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%d\n", list_entry((struct list_head *)v, struct item, node)->value);
	return 0;
}

const struct seq_operations list_ops = {
	.start = list_start,
	.stop = rec_stop,
	.next = list_next,
	.show = list_show,
};

TEST(SeqFile, ListIteration)
{
	item it[5];
	struct file file = {};
	char buf[128];
	loff_t pos = 0;
	record_file dummy;

	for (int i = 0; i < 5; i++) {
		it[i].value = i * 11;
		list_add_tail(&it[i].node, &items);
	}
	EXPECT_EQ(seq_list_start(&items, 0), &it[0].node);
	EXPECT_EQ(seq_list_start(&items, 4), &it[4].node);
	EXPECT_EQ(seq_list_start(&items, 5), nullptr);
	EXPECT_EQ(seq_list_start_head(&items, 0), &items);
	EXPECT_EQ(seq_list_start_head(&items, 1), &it[0].node);
	pos = 3;
	EXPECT_EQ(seq_list_next(&it[3].node, &items, &pos), &it[4].node);
	EXPECT_EQ(pos, 4);
	EXPECT_EQ(seq_list_next(&it[4].node, &items, &pos), nullptr);
	EXPECT_EQ(pos, 5);

	current = &dummy;
	pos = 0;
	ASSERT_EQ(seq_open(&file, &list_ops), 0);
	ssize_t n = seq_read_kernel(&file, buf, sizeof(buf), &pos);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(buf, n), "0\n11\n22\n33\n44\n");
	seq_release(nullptr, &file);
	INIT_LIST_HEAD(&items);
}

TEST(SeqFile, OpenPrivateZeroesTheArea)
{
	struct file file = {};
	void *priv = __seq_open_private(&file, &rec_ops, 64);

	ASSERT_NE(priv, nullptr);
	EXPECT_EQ(((struct seq_file *)file.private_data)->private_, priv);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(((unsigned char *)priv)[i], 0);
	seq_release_private(nullptr, &file);
	EXPECT_EQ(file.private_data, nullptr);
}

TEST(Libfs, MemoryReadFromBuffer)
{
	static const char src[] = "0123456789";
	static const struct {
		loff_t pos;
		size_t count;
		ssize_t ret;
		loff_t new_pos;
	} cases[] = {
		{ -1, 4, -EINVAL, -1 }, { 0, 4, 4, 4 },	 { 8, 4, 2, 10 },
		{ 10, 4, 0, 10 },	{ 11, 4, 0, 11 }, { 3, 0, 0, 3 },
	};
	for (const auto &c : cases) {
		char dst[16] = {};
		loff_t pos = c.pos;

		EXPECT_EQ(memory_read_from_buffer(dst, c.count, &pos, src, 10), c.ret) << c.pos;
		EXPECT_EQ(pos, c.new_pos) << c.pos;
		if (c.ret > 0) {
			EXPECT_EQ(std::string(dst, c.ret), std::string(src + c.pos, c.ret));
		}
	}
}

TEST(Libfs, SimpleReadFromBuffer)
{
	static const char src[] = "abcdef";
	char dst[8] = {};
	loff_t pos = 2;

	EXPECT_EQ(simple_read_from_buffer(dst, 3, &pos, src, 6), 3);
	EXPECT_EQ(std::string(dst, 3), "cde");
	EXPECT_EQ(pos, 5);
	EXPECT_EQ(simple_read_from_buffer(dst, 3, &pos, src, 6), 1);
	EXPECT_EQ(simple_read_from_buffer(dst, 3, &pos, src, 6), 0);
	pos = -3;
	EXPECT_EQ(simple_read_from_buffer(dst, 3, &pos, src, 6), -EINVAL);
	/* A destination that faults entirely. */
	pos = 0;
	EXPECT_EQ(simple_read_from_buffer((void *)16, 3, &pos, src, 6), -EFAULT);
	EXPECT_EQ(pos, 0);
}

} /* namespace */
