/*
 * I/O iterator: the cursor operations and the copies over every kind of iterator, by tables of
 * cases and by a randomised check against a model that sees an iterator as the concatenation of
 * its segments.  NORVU_SEED=<n> replays a randomised run.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_memory.h"
#include "host_support.h"
#include "uio_test_support.h"

#include <norvu/bvec.h>
#include <norvu/folio_queue.h>
#include <norvu/highmem.h>
#include <norvu/mm.h>
#include <norvu/slab.h>
#include <norvu/uio.h>
#include <norvu/xarray.h>

namespace {

using namespace uio_test;

/* Page-aligned host memory standing in for user memory (so that whole pages can fault). */
struct Pages {
	char *p;
	size_t len;

	explicit Pages(size_t pages) : len(pages * PG)
	{
		p = (char *)aligned_alloc(PG, len);
		memset(p, 0, len);
	}
	~Pages()
	{
		free(p);
	}
	Pages(const Pages &) = delete;
	Pages &operator=(const Pages &) = delete;
};

std::vector<char> pattern(size_t n, unsigned int salt)
{
	std::vector<char> v(n);

	for (size_t k = 0; k < n; k++)
		v[k] = (char)(k * 7 + salt * 13 + (k >> 8));
	return v;
}

class IovIterTest : public UserMemoryTest {};

/* ---------------------------------------------------------------------------------------- */
/* Backings: the memory behind an iterator of each kind, seen as one flat run of bytes */

/* A piece as the cursor queries see it: the start they OR in and the length. */
struct Piece {
	unsigned long addr;
	size_t len;
};

class Backing {
public:
	virtual ~Backing() = default;
	/* Make @it an iterator over the first @count bytes. */
	virtual void init(struct iov_iter *it, unsigned int direction, size_t count) = 0;
	/* Bytes available, and the address of byte @pos (NULL for a sink). */
	virtual size_t total() const = 0;
	virtual char *at(size_t pos) = 0;
	/* The pieces of [pos, pos + len), one per segment (or per page-free run). */
	virtual std::vector<Piece> pieces(size_t pos, size_t len) = 0;
	virtual bool restorable() const { return true; }
	virtual bool has_data() const { return true; }

	/* The memory behind the flat run, in order. */
	virtual std::vector<std::pair<char *, size_t>> spans() = 0;

	std::vector<char> contents()
	{
		std::vector<char> v;

		for (const auto &[p, len] : spans())
			v.insert(v.end(), p, p + len);
		return v;
	}
	void fill(const std::vector<char> &v)
	{
		size_t pos = 0;

		for (const auto &[p, len] : spans()) {
			if (len)
				memcpy(p, v.data() + pos, len);
			pos += len;
		}
	}
};

/* Segments laid out in one page-aligned area, with gaps between them. */
class VecBacking : public Backing {
public:
	VecBacking(const std::vector<size_t> &lens, std::mt19937 &rng, bool kernel)
		: kernel_(kernel)
	{
		size_t need = 0;

		for (size_t len : lens)
			need += len + 64;
		area_ = std::make_unique<Pages>(need / PG + 2);
		size_t off = rng() % 64;
		for (size_t len : lens) {
			segs_.push_back({ area_->p + off, len });
			off += len + rng() % 64;
		}
	}
	void init(struct iov_iter *it, unsigned int direction, size_t count) override
	{
		if (kernel_)
			iov_iter_kvec(it, direction, (const struct kvec *)segs_.data(),
				      segs_.size(), count);
		else
			iov_iter_init(it, direction, segs_.data(), segs_.size(), count);
	}
	size_t total() const override
	{
		size_t t = 0;

		for (const auto &s : segs_)
			t += s.iov_len;
		return t;
	}
	char *at(size_t pos) override
	{
		for (const auto &s : segs_) {
			if (pos < s.iov_len)
				return (char *)s.iov_base + pos;
			pos -= s.iov_len;
		}
		abort();
	}
	std::vector<Piece> pieces(size_t pos, size_t len) override
	{
		std::vector<Piece> out;

		for (const auto &s : segs_) {
			if (!len)
				break;
			if (pos >= s.iov_len) {
				pos -= s.iov_len;
				continue;
			}
			size_t part = std::min(len, s.iov_len - pos);

			out.push_back({ (unsigned long)s.iov_base + pos, part });
			len -= part;
			pos = 0;
		}
		return out;
	}
	std::vector<std::pair<char *, size_t>> spans() override
	{
		std::vector<std::pair<char *, size_t>> out;

		for (const auto &seg : segs_)
			out.push_back({ (char *)seg.iov_base, seg.iov_len });
		return out;
	}
	std::vector<struct iovec> segs_;

private:
	bool kernel_;
	std::unique_ptr<Pages> area_;
};

class UbufBacking : public Backing {
public:
	UbufBacking(size_t len, std::mt19937 &rng) : len_(len)
	{
		area_ = std::make_unique<Pages>(len / PG + 2);
		base_ = area_->p + rng() % 100;
	}
	void init(struct iov_iter *it, unsigned int direction, size_t count) override
	{
		iov_iter_ubuf(it, direction, base_, count);
	}
	size_t total() const override { return len_; }
	char *at(size_t pos) override { return base_ + pos; }
	std::vector<Piece> pieces(size_t pos, size_t len) override
	{
		return { { (unsigned long)base_ + pos, len } };
	}
	std::vector<std::pair<char *, size_t>> spans() override { return { { base_, len_ } }; }

private:
	size_t len_;
	char *base_;
	std::unique_ptr<Pages> area_;
};

/* Each element in an order-2 compound page of its own, at an offset. */
class BvecBacking : public Backing {
public:
	BvecBacking(const std::vector<size_t> &lens, std::mt19937 &rng)
	{
		for (size_t len : lens) {
			struct page *page = host::alloc_frames(2);
			struct bio_vec bv;

			if (!page)
				abort();
			pages_.push_back(page);
			len = std::min(len, 4 * PG);
			bvec_set_page(&bv, page, len, rng() % (4 * PG - len + 1));
			bvecs_.push_back(bv);
			bases_.push_back((char *)page_address(page));
		}
	}
	~BvecBacking() override
	{
		for (struct page *page : pages_)
			host::free_frames(page);
	}
	void init(struct iov_iter *it, unsigned int direction, size_t count) override
	{
		iov_iter_bvec(it, direction, bvecs_.data(), bvecs_.size(), count);
	}
	size_t total() const override
	{
		size_t t = 0;

		for (const auto &b : bvecs_)
			t += b.bv_len;
		return t;
	}
	char *at(size_t pos) override
	{
		for (size_t k = 0; k < bvecs_.size(); k++) {
			if (pos < bvecs_[k].bv_len)
				return bases_[k] + bvecs_[k].bv_offset + pos;
			pos -= bvecs_[k].bv_len;
		}
		abort();
	}
	std::vector<Piece> pieces(size_t pos, size_t len) override
	{
		std::vector<Piece> out;

		for (const auto &b : bvecs_) {
			if (!len)
				break;
			if (pos >= b.bv_len) {
				pos -= b.bv_len;
				continue;
			}
			size_t part = std::min(len, (size_t)b.bv_len - pos);

			out.push_back({ b.bv_offset + pos, part });
			len -= part;
			pos = 0;
		}
		return out;
	}
	std::vector<std::pair<char *, size_t>> spans() override
	{
		std::vector<std::pair<char *, size_t>> out;

		for (size_t k = 0; k < bvecs_.size(); k++)
			out.push_back({ bases_[k] + bvecs_[k].bv_offset, bvecs_[k].bv_len });
		return out;
	}
	bool has_empty() const
	{
		for (const auto &b : bvecs_)
			if (!b.bv_len)
				return true;
		return false;
	}
	std::vector<struct bio_vec> bvecs_;

private:
	std::vector<struct page *> pages_;
	std::vector<char *> bases_;
};

/* Folios of orders 0 to 2 in a queue of several segments; the iterator starts at an offset. */
class FolioqBacking : public Backing {
public:
	FolioqBacking(size_t nr_folios, std::mt19937 &rng, unsigned int max_order = 2)
	{
		size_t k = 0;

		while (k < nr_folios) {
			auto q = std::make_unique<struct folio_queue>();

			folioq_init(q.get());
			if (!queue_.empty()) {
				queue_.back()->next = q.get();
				q->prev = queue_.back().get();
			}
			for (; k < nr_folios && !folioq_full(q.get()); k++) {
				struct page *page = host::alloc_frames(rng() % (max_order + 1));

				if (!page)
					abort();
				folioq_append(q.get(), page_folio(page));
				folios_.push_back(page_folio(page));
				bases_.push_back((char *)page_address(page));
			}
			queue_.push_back(std::move(q));
		}
		start_ = rng() % folio_size(folios_[0]);
	}
	~FolioqBacking() override
	{
		for (struct folio *folio : folios_)
			host::free_frames(&folio->page);
	}
	void init(struct iov_iter *it, unsigned int direction, size_t count) override
	{
		iov_iter_folio_queue(it, direction, queue_[0].get(), 0, start_, count);
	}
	size_t total() const override
	{
		size_t t = 0;

		for (struct folio *folio : folios_)
			t += folio_size(folio);
		return t - start_;
	}
	char *at(size_t pos) override
	{
		if (ends_.empty()) {
			size_t end = 0;

			for (struct folio *folio : folios_)
				ends_.push_back(end += folio_size(folio));
		}
		pos += start_;
		size_t k = std::upper_bound(ends_.begin(), ends_.end(), pos) - ends_.begin();

		return bases_.at(k) + pos - (ends_[k] - folio_size(folios_[k]));
	}
	/* The cursor knows only its offset in the current folio. */
	std::vector<Piece> pieces(size_t pos, size_t len) override
	{
		pos += start_;
		for (struct folio *folio : folios_) {
			if (pos < folio_size(folio))
				break;
			pos -= folio_size(folio);
		}
		return { { pos, len } };
	}
	bool restorable() const override { return false; }
	std::vector<std::pair<char *, size_t>> spans() override
	{
		std::vector<std::pair<char *, size_t>> out;

		for (size_t k = 0; k < folios_.size(); k++)
			out.push_back({ bases_[k], folio_size(folios_[k]) });
		out[0].first += start_;
		out[0].second -= start_;
		return out;
	}

	std::vector<std::unique_ptr<struct folio_queue>> queue_;
	std::vector<struct folio *> folios_;
	std::vector<char *> bases_;
	std::vector<size_t> ends_;
	size_t start_;
};

/*
 * Folios at consecutive indices of an XArray, from a random first index on.  A large folio is
 * stored as one multi-index entry or, with @each_index, at every index it covers; the walk must
 * copy it once either way.
 */
class XarrayBacking : public Backing {
public:
	XarrayBacking(size_t nr_folios, std::mt19937 &rng, unsigned int max_order = 0,
		      bool each_index = false)
	{
		size_t index;

		xa_init(&xa_);
		first_ = index = rng() % 1000;
		for (size_t k = 0; k < nr_folios; k++) {
			unsigned int order = rng() % (max_order + 1);

			/* Folios are naturally aligned in their mapping. */
			while (index % (1UL << order))
				order--;

			struct folio *folio = page_folio(host::alloc_frames(order));

			folio->index = index;
			if (each_index) {
				for (size_t n = 0; n < (1UL << order); n++)
					xa_store(&xa_, index + n, folio, GFP_KERNEL);
			} else {
				XA_STATE_ORDER(xas, &xa_, index, order);

				do {
					xas_lock(&xas);
					xas_store(&xas, folio);
					xas_unlock(&xas);
				} while (xas_nomem(&xas, GFP_KERNEL));
			}
			folios_.push_back(folio);
			bases_.push_back((char *)folio_address(folio));
			index += 1UL << order;
			bytes_ += folio_size(folio);
		}
		start_ = rng() % folio_size(folios_[0]);
	}
	~XarrayBacking() override
	{
		xa_destroy(&xa_);
		for (struct folio *folio : folios_)
			host::free_frames(&folio->page);
	}
	void init(struct iov_iter *it, unsigned int direction, size_t count) override
	{
		iov_iter_xarray(it, direction, &xa_, first_ * PG + start_, count);
	}
	size_t total() const override { return bytes_ - start_; }
	char *at(size_t pos) override
	{
		pos += start_;
		for (size_t k = 0; k < folios_.size(); k++) {
			if (pos < folio_size(folios_[k]))
				return bases_[k] + pos;
			pos -= folio_size(folios_[k]);
		}
		abort();
	}
	std::vector<Piece> pieces(size_t pos, size_t len) override
	{
		return { { first_ * PG + start_ + pos, len } };
	}
	bool restorable() const override { return false; }
	std::vector<std::pair<char *, size_t>> spans() override
	{
		std::vector<std::pair<char *, size_t>> out;

		for (size_t k = 0; k < folios_.size(); k++)
			out.push_back({ bases_[k], folio_size(folios_[k]) });
		out[0].first += start_;
		out[0].second -= start_;
		return out;
	}

	struct xarray xa_;
	std::vector<struct folio *> folios_;
	std::vector<char *> bases_;
	size_t first_, start_, bytes_ = 0;
};

class DiscardBacking : public Backing {
public:
	explicit DiscardBacking(size_t len) : len_(len) {}
	void init(struct iov_iter *it, unsigned int direction, size_t count) override
	{
		iov_iter_discard(it, ITER_DEST, count);
	}
	size_t total() const override { return len_; }
	char *at(size_t) override { return nullptr; }
	std::vector<Piece> pieces(size_t, size_t) override { return {}; }
	bool restorable() const override { return false; }
	bool has_data() const override { return false; }
	std::vector<std::pair<char *, size_t>> spans() override { return {}; }

private:
	size_t len_;
};

enum class Kind { ubuf, iovec, kvec, bvec, folioq, xarray, discard };

const char *kind_name(Kind kind)
{
	static const char *const names[] = { "ubuf", "iovec", "kvec", "bvec", "folioq", "xarray",
					     "discard" };
	return names[(int)kind];
}

std::vector<size_t> random_lengths(std::mt19937 &rng, size_t max_segs, size_t max_len)
{
	std::vector<size_t> lens(1 + rng() % max_segs);

	for (size_t &len : lens)
		len = rng() % 4 == 0 ? 0 : 1 + rng() % max_len;
	return lens;
}

std::unique_ptr<Backing> make_backing(Kind kind, std::mt19937 &rng)
{
	switch (kind) {
	case Kind::ubuf:
		return std::make_unique<UbufBacking>(rng() % 20000, rng);
	case Kind::iovec:
		return std::make_unique<VecBacking>(random_lengths(rng, 8, 6000), rng, false);
	case Kind::kvec:
		return std::make_unique<VecBacking>(random_lengths(rng, 8, 6000), rng, true);
	case Kind::bvec:
		return std::make_unique<BvecBacking>(random_lengths(rng, 6, 12000), rng);
	case Kind::folioq:
		return std::make_unique<FolioqBacking>(1 + rng() % 40, rng);
	case Kind::xarray:
		return std::make_unique<XarrayBacking>(1 + rng() % 8, rng, 2, rng() % 2);
	case Kind::discard:
		return std::make_unique<DiscardBacking>(rng() % 20000);
	}
	abort();
}

/* ---------------------------------------------------------------------------------------- */
/* The model check */

/*
 * The iterator as the model sees it: bytes [pos, pos + count) of the flat run remain.  Every
 * operation is applied to both, and the counts, the data, the page counts and the alignment
 * must agree afterwards.
 */
struct Model {
	std::vector<char> flat;
	size_t pos = 0;
	size_t count = 0;
};

void check_queries(Backing &b, const struct iov_iter &it, const Model &m, Kind kind)
{
	ASSERT_EQ(iov_iter_count(&it), m.count);
	if (!b.has_data()) {
		EXPECT_EQ(iov_iter_npages(&it, 1 << 20), 0);
		EXPECT_EQ(iov_iter_alignment(&it), 0u);
		return;
	}

	std::vector<Piece> pieces = b.pieces(m.pos, m.count);
	size_t npages = 0;
	unsigned long align = 0;

	for (const Piece &p : pieces) {
		if (!p.len)
			continue;
		npages += (p.addr % PG + p.len + PG - 1) / PG;
		align |= p.addr | p.len;
	}
	if (!m.count)
		npages = 0;
	EXPECT_EQ((size_t)iov_iter_npages(&it, 1 << 20), npages);
	EXPECT_EQ(iov_iter_npages(&it, 1), npages ? 1 : 0);
	if (m.count && kind != Kind::bvec) {
		EXPECT_EQ(iov_iter_alignment(&it), align);
	} else if (m.count && !static_cast<BvecBacking &>(b).has_empty()) {
		/* Offsets within the page, 32 bits wide; empty elements count too. */
		EXPECT_EQ(iov_iter_alignment(&it), (unsigned int)align);
	}
	EXPECT_LE(iov_iter_single_seg_count(&it), m.count);
}

void run_model(Kind kind, unsigned int seed)
{
	std::mt19937 rng(seed);

	for (int round = 0; round < 60; round++) {
		std::unique_ptr<Backing> b = make_backing(kind, rng);
		bool source = kind != Kind::discard && rng() % 2;
		struct iov_iter it;
		Model m;

		SCOPED_TRACE(std::string(kind_name(kind)) + " round " + std::to_string(round) +
			     (source ? " source" : " destination"));
		m.flat = pattern(b->total(), rng());
		if (b->has_data())
			b->fill(m.flat);
		m.count = rng() % 3 ? b->total() : rng() % (b->total() + 1);
		b->init(&it, source ? ITER_SOURCE : ITER_DEST, m.count);

		/*
		 * User memory: sometimes one page faults.  Every copy then stops at the first
		 * byte of the run that lies in it.
		 */
		std::vector<bool> bad(b->total());

		host::user_memory_reset();
		if ((kind == Kind::ubuf || kind == Kind::iovec) && b->total() && rng() % 3 == 0) {
			uintptr_t page = (uintptr_t)b->at(rng() % b->total()) & ~(PG - 1);

			host::user_poison((void *)page, 1);
			for (size_t k = 0; k < bad.size(); k++)
				bad[k] = ((uintptr_t)b->at(k) & ~(PG - 1)) == page;
		}
		/* What a copy of @n bytes can move from the current position. */
		auto reach = [&](size_t n) {
			size_t k = std::min(n, m.count);

			auto from = bad.begin() + m.pos;

			return (size_t)(std::find(from, from + k, true) - from);
		};

		for (int step = 0; step < 40; step++) {
			size_t n = rng() % (m.count + 3000 + 1);
			unsigned int op = rng() % 8;

			SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) +
				     " n " + std::to_string(n));
			if (op <= 2 && !source) {
				/* copy into the iterator */
				std::vector<char> src = pattern(n, rng());
				size_t k = copy_to_iter(src.data(), n, &it);

				ASSERT_EQ(k, reach(n));
				std::copy(src.begin(), src.begin() + k, m.flat.begin() + m.pos);
				m.pos += k;
				m.count -= k;
			} else if (op <= 2) {
				/* copy out of the iterator, through one of the three forms */
				std::vector<char> dst(n + 1, 'X');
				size_t k;

				if (op == 0)
					k = copy_from_iter(dst.data(), n, &it);
				else if (op == 1)
					k = copy_from_iter_nocache(dst.data(), n, &it);
				else
					k = _copy_from_iter_flushcache(dst.data(), n, &it);
				ASSERT_EQ(k, reach(n));
				if (b->has_data()) {
					ASSERT_TRUE(std::equal(dst.begin(), dst.begin() + k,
							       m.flat.begin() + m.pos));
				}
				ASSERT_EQ(dst[k], 'X');
				m.pos += k;
				m.count -= k;
			} else if (op == 3) {
				size_t k = iov_iter_zero(n, &it);

				ASSERT_EQ(k, reach(n));
				std::fill(m.flat.begin() + m.pos, m.flat.begin() + m.pos + k, 0);
				m.pos += k;
				m.count -= k;
			} else if (op == 4) {
				iov_iter_advance(&it, n);
				n = std::min(n, m.count);
				m.pos += n;
				m.count -= n;
			} else if (op == 5) {
				size_t r = m.pos ? rng() % (m.pos + 1) : 0;

				if (kind == Kind::discard)
					r = std::min(r, m.pos);
				iov_iter_revert(&it, r);
				m.pos -= r;
				m.count += r;
			} else if (op == 6) {
				/* a short-lived cap, then the bytes come back */
				size_t cap = rng() % (m.count + 1);
				size_t dropped = m.count - cap;

				iov_iter_truncate(&it, cap);
				ASSERT_EQ(iov_iter_count(&it), cap);
				size_t k = std::min(n, cap);

				iov_iter_advance(&it, n);
				m.pos += k;
				m.count -= k;
				iov_iter_reexpand(&it, iov_iter_count(&it) + dropped);
			} else if (b->restorable()) {
				/* save, move on, restore */
				struct iov_iter_state state;

				iov_iter_save_state(&it, &state);
				iov_iter_advance(&it, n);
				iov_iter_restore(&it, &state);
			}
			ASSERT_NO_FATAL_FAILURE(check_queries(*b, it, m, kind));
			if (b->has_data() && step % 8 == 7) {
				ASSERT_EQ(b->contents(), m.flat);
			}
		}
		if (b->has_data()) {
			ASSERT_EQ(b->contents(), m.flat);
		}
	}
	EXPECT_FALSE(warned()) << host::log();
}

class IovIterModel : public IovIterTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(IovIterModel, AgreesWithTheFlatModel)
{
	run_model(GetParam(), test_seed());
}

INSTANTIATE_TEST_SUITE_P(Kinds, IovIterModel,
			 ::testing::Values(Kind::ubuf, Kind::iovec, Kind::kvec, Kind::bvec,
					   Kind::folioq, Kind::xarray, Kind::discard),
			 [](const ::testing::TestParamInfo<Kind> &info) {
				 return std::string(kind_name(info.param));
			 });

/* ---------------------------------------------------------------------------------------- */
/* Initialisers */

TEST_F(IovIterTest, InitialisersSetKindDirectionAndPosition)
{
	char buf[16];
	struct kvec kv = { buf, sizeof(buf) };
	struct iovec iov = { buf, sizeof(buf) };
	struct iov_iter it;

	memset(&it, 0xa5, sizeof(it));
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 10);
	EXPECT_EQ(it.iter_type, ITER_KVEC);
	EXPECT_TRUE(it.data_source);
	EXPECT_FALSE(it.nofault);
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_EQ(it.kvec, &kv);
	EXPECT_EQ(it.nr_segs, 1u);
	EXPECT_EQ(iov_iter_count(&it), 10u);
	EXPECT_EQ(iov_iter_rw(&it), WRITE);
	EXPECT_FALSE(user_backed_iter(&it));

	memset(&it, 0xa5, sizeof(it));
	iov_iter_init(&it, ITER_DEST, &iov, 1, 16);
	EXPECT_TRUE(iter_is_iovec(&it));
	EXPECT_TRUE(user_backed_iter(&it));
	EXPECT_EQ(iov_iter_rw(&it), READ);
	EXPECT_EQ(iter_iov(&it), &iov);

	iov_iter_ubuf(&it, ITER_DEST, buf, 5);
	EXPECT_TRUE(iter_is_ubuf(&it));
	EXPECT_EQ(it.nr_segs, 1u);
	EXPECT_EQ(iter_iov(&it)->iov_base, (void *)buf);
	EXPECT_EQ(iter_iov_len(&it), 5u);

	iov_iter_discard(&it, ITER_DEST, 7);
	EXPECT_TRUE(iov_iter_is_discard(&it));
	EXPECT_EQ(it.nr_segs, 0u);
	EXPECT_FALSE(warned());
}

TEST_F(IovIterTest, BadDirectionWarnsForArraysAndStopsForTheOthers)
{
	char buf[4];
	struct kvec kv = { buf, sizeof(buf) };
	struct folio_queue fq;
	struct iov_iter it;

	iov_iter_kvec(&it, 2, &kv, 1, 4);
	EXPECT_TRUE(warned());
	EXPECT_TRUE(it.data_source);
	host::clear_log();
	iov_iter_ubuf(&it, 4, buf, 4);
	EXPECT_TRUE(warned());
	EXPECT_TRUE(it.data_source);
	EXPECT_EQ(iov_iter_count(&it), 4u);

	folioq_init(&fq);
	EXPECT_DEATH(iov_iter_folio_queue(&it, 2, &fq, 0, 0, 0), "Kernel panic");
	EXPECT_DEATH(iov_iter_xarray(&it, 3, nullptr, 0, 0), "Kernel panic");
	EXPECT_DEATH(iov_iter_discard(&it, ITER_SOURCE, 0), "Kernel panic");
}

/* ---------------------------------------------------------------------------------------- */
/* Advance, revert, restore */

TEST_F(IovIterTest, AdvancePassesOverEmptySegments)
{
	char buf[12];
	struct kvec kv[] = { { buf, 0 }, { buf, 5 }, { buf + 5, 0 }, { buf + 5, 7 } };
	struct iov_iter it;

	iov_iter_kvec(&it, ITER_DEST, kv, 4, 12);
	iov_iter_advance(&it, 5);
	EXPECT_EQ(it.kvec, &kv[3]);
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_EQ(it.nr_segs, 1u);
	EXPECT_EQ(iov_iter_count(&it), 7u);

	iov_iter_advance(&it, 100);
	EXPECT_EQ(iov_iter_count(&it), 0u);

	/* An exhausted iterator stays where it is. */
	struct iov_iter before = it;

	iov_iter_advance(&it, 3);
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);
}

TEST_F(IovIterTest, AdvanceOfAnExhaustedIovecOrFolioQueueChangesNothing)
{
	char buf[8];
	struct iovec iov[] = { { buf, 4 }, { buf + 4, 4 } };
	struct iov_iter it, before;

	iov_iter_init(&it, ITER_DEST, iov, 2, 0);
	before = it;
	iov_iter_advance(&it, 5);
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);

	std::mt19937 rng(test_seed());
	FolioqBacking fq(3, rng, 0);

	fq.init(&it, ITER_DEST, 0);
	before = it;
	iov_iter_advance(&it, 5);
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);
}

TEST_F(IovIterTest, RevertUndoesAnAdvanceExactly)
{
	char buf[64];
	struct iovec iov[] = { { buf, 10 }, { buf + 10, 1 }, { buf + 11, 20 }, { buf + 31, 7 } };
	struct bio_vec bv[3];
	struct page *page = host::alloc_frames(2);

	bvec_set_page(&bv[0], page, 5000, 100);
	bvec_set_page(&bv[1], page, 3, 8000);
	bvec_set_page(&bv[2], page, 6000, 9000);

	for (size_t start : { 0, 3, 10, 11, 12, 31 }) {
		for (size_t k : { 1, 2, 9, 10, 11, 20, 27 }) {
			struct iov_iter it, before;

			SCOPED_TRACE("iovec start " + std::to_string(start) + " k " +
				     std::to_string(k));
			iov_iter_init(&it, ITER_DEST, iov, 4, 38);
			iov_iter_advance(&it, start);
			if (k > iov_iter_count(&it))
				continue;
			before = it;
			iov_iter_advance(&it, k);
			iov_iter_revert(&it, k);
			EXPECT_EQ(it.__iov, before.__iov);
			EXPECT_EQ(it.nr_segs, before.nr_segs);
			EXPECT_EQ(it.iov_offset, before.iov_offset);
			EXPECT_EQ(iov_iter_count(&it), iov_iter_count(&before));
		}
	}
	for (size_t start : { 0, 4900, 5000, 5001, 5003 }) {
		for (size_t k : { 1, 100, 4999, 5000, 5002, 6000 }) {
			struct iov_iter it, before;

			SCOPED_TRACE("bvec start " + std::to_string(start) + " k " +
				     std::to_string(k));
			iov_iter_bvec(&it, ITER_DEST, bv, 3, 11003);
			iov_iter_advance(&it, start);
			before = it;
			iov_iter_advance(&it, k);
			iov_iter_revert(&it, k);
			EXPECT_EQ(it.bvec, before.bvec);
			EXPECT_EQ(it.nr_segs, before.nr_segs);
			EXPECT_EQ(it.iov_offset, before.iov_offset);
			EXPECT_EQ(iov_iter_count(&it), iov_iter_count(&before));
		}
	}
	host::free_frames(page);
}

TEST_F(IovIterTest, RevertCrossesFolioQueueSegments)
{
	std::mt19937 rng(test_seed());
	/* 40 folios: the queue has two segments, the second starting at folio 31. */
	FolioqBacking fq(40, rng);
	size_t before_second = 0;

	for (int k = 0; k < 31; k++)
		before_second += folio_size(fq.folios_[k]);
	before_second -= fq.start_;

	for (size_t start : { (size_t)0, before_second - 1, before_second }) {
		for (size_t k : { (size_t)1, (size_t)4096, before_second - start + 1,
				  before_second - start + 8192 }) {
			struct iov_iter it, before;

			SCOPED_TRACE("start " + std::to_string(start) + " k " + std::to_string(k));
			fq.init(&it, ITER_DEST, fq.total());
			iov_iter_advance(&it, start);
			before = it;
			iov_iter_advance(&it, k);
			if (start + k >= before_second) {
				EXPECT_EQ(it.folioq, fq.queue_[1].get());
			}
			iov_iter_revert(&it, k);
			EXPECT_EQ(it.folioq, before.folioq);
			EXPECT_EQ(it.folioq_slot, before.folioq_slot);
			EXPECT_EQ(it.iov_offset, before.iov_offset);
			EXPECT_EQ(iov_iter_count(&it), iov_iter_count(&before));
		}
	}
}

TEST_F(IovIterTest, FolioQueueWaitsAtTheEndOfAFullLastSegment)
{
	std::mt19937 rng(test_seed());
	FolioqBacking fq(31, rng, 0);
	struct folio_queue extra;
	struct page *page = host::alloc_frames(0);
	struct iov_iter it;
	std::vector<char> src = pattern(100, 3);

	fq.start_ = 0;
	fq.init(&it, ITER_DEST, 31 * PG + 100);
	iov_iter_advance(&it, 31 * PG);
	EXPECT_EQ(it.folioq_slot, 31);
	EXPECT_EQ(it.folioq, fq.queue_[0].get());

	/* Nothing lies beyond yet: neither advancing nor copying moves. */
	struct iov_iter waiting = it;

	iov_iter_advance(&it, 10);
	EXPECT_EQ(memcmp(&waiting, &it, sizeof(it)), 0);
	EXPECT_EQ(copy_to_iter(src.data(), 10, &it), 0u);
	EXPECT_EQ(memcmp(&waiting, &it, sizeof(it)), 0);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 0u);

	/* The queue grows: the next copy moves on to the new segment. */
	folioq_init(&extra);
	folioq_append(&extra, page_folio(page));
	fq.queue_[0]->next = &extra;
	extra.prev = fq.queue_[0].get();
	EXPECT_EQ(copy_to_iter(src.data(), 100, &it), 100u);
	EXPECT_EQ(memcmp(page_address(page), src.data(), 100), 0);
	EXPECT_EQ(it.folioq, &extra);
	iov_iter_revert(&it, 100 + PG);
	EXPECT_EQ(it.folioq, fq.queue_[0].get());
	EXPECT_EQ(it.folioq_slot, 30);
	EXPECT_EQ(it.iov_offset, 0u);
	host::free_frames(page);
}

TEST_F(IovIterTest, RevertLimitsAndDiscard)
{
	char buf[8];
	struct kvec kv = { buf, 8 };
	struct iov_iter it, before;

	iov_iter_kvec(&it, ITER_DEST, &kv, 1, 8);
	iov_iter_advance(&it, 8);
	before = it;
	iov_iter_revert(&it, 0x7ffff001);
	EXPECT_TRUE(warned());
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);

	host::clear_log();
	iov_iter_revert(&it, 0);
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);

	iov_iter_discard(&it, ITER_DEST, 10);
	iov_iter_advance(&it, 4);
	iov_iter_revert(&it, 0x7ffff000);
	EXPECT_EQ(iov_iter_count(&it), 6u + 0x7ffff000);
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_FALSE(warned());
}

TEST_F(IovIterTest, RevertBeforeTheStartOfAUserBufferStops)
{
	char buf[8];
	struct iov_iter it;

	iov_iter_ubuf(&it, ITER_DEST, buf, 8);
	iov_iter_advance(&it, 3);
	iov_iter_revert(&it, 3);
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_DEATH(iov_iter_revert(&it, 1), "Kernel panic");
}

TEST_F(IovIterTest, RestoreMovesTheBvecPointerBack)
{
	struct page *page = host::alloc_frames(1);
	struct bio_vec bv[3];
	struct iov_iter it, saved;
	struct iov_iter_state state;
	std::vector<char> src = pattern(5000, 1);

	bvec_set_page(&bv[0], page, 1000, 0);
	bvec_set_page(&bv[1], page, 1000, 1000);
	bvec_set_page(&bv[2], page, 5000, 2000);
	iov_iter_bvec(&it, ITER_DEST, bv, 3, 7000);
	iov_iter_advance(&it, 500);
	saved = it;
	iov_iter_save_state(&it, &state);
	EXPECT_EQ(copy_to_iter(src.data(), 3000, &it), 3000u);
	EXPECT_EQ(it.bvec, &bv[2]);
	iov_iter_restore(&it, &state);
	EXPECT_EQ(memcmp(&saved, &it, sizeof(it)), 0);
	host::free_frames(page);
}

TEST_F(IovIterTest, RestoreOfOtherKindsWarnsOnceAndChangesNothing)
{
	struct iov_iter it, before;
	struct iov_iter_state state;

	iov_iter_discard(&it, ITER_DEST, 100);
	iov_iter_save_state(&it, &state);
	iov_iter_advance(&it, 40);
	before = it;
	iov_iter_restore(&it, &state);
	EXPECT_TRUE(warned());
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);
	host::clear_log();
	iov_iter_restore(&it, &state);
	EXPECT_FALSE(warned());
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);
}

TEST_F(IovIterTest, TruncateAndReexpand)
{
	char buf[20];
	struct kvec kv[] = { { buf, 10 }, { buf + 10, 10 } };
	struct iov_iter it;
	std::vector<char> src = pattern(20, 9);

	iov_iter_kvec(&it, ITER_DEST, kv, 2, 20);
	iov_iter_truncate(&it, 50);
	EXPECT_EQ(iov_iter_count(&it), 20u);
	iov_iter_truncate(&it, 12);
	EXPECT_EQ(copy_to_iter(src.data(), 20, &it), 12u);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	iov_iter_reexpand(&it, 8);
	EXPECT_EQ(copy_to_iter(src.data() + 12, 20, &it), 8u);
	EXPECT_EQ(memcmp(buf, src.data(), 20), 0);
}

/* ---------------------------------------------------------------------------------------- */
/* Queries */

TEST_F(IovIterTest, AlignmentTable)
{
	struct iov_iter it;

	iov_iter_ubuf(&it, ITER_DEST, (void *)0x1000, 0x200);
	EXPECT_EQ(iov_iter_alignment(&it), 0x1200u);
	iov_iter_ubuf(&it, ITER_DEST, (void *)0x1000, 0);
	EXPECT_EQ(iov_iter_alignment(&it), 0u);

	struct iovec iov[] = { { (void *)0x1000, 0x1000 }, { (void *)0x5000, 0 },
			       { (void *)0x8010, 0x30 } };

	iov_iter_init(&it, ITER_DEST, iov, 3, 0x1030);
	EXPECT_EQ(iov_iter_alignment(&it), 0x1000ul | 0x1000 | 0x8010 | 0x30);
	iov_iter_advance(&it, 0x10);
	EXPECT_EQ(iov_iter_alignment(&it), 0x1010ul | 0xff0 | 0x8010 | 0x30);
	iov_iter_truncate(&it, 0x100);
	EXPECT_EQ(iov_iter_alignment(&it), 0x1010ul | 0x100);
	iov_iter_reexpand(&it, 0x1020);
	iov_iter_advance(&it, 0x1020);
	EXPECT_EQ(iov_iter_alignment(&it), 0u);

	struct iov_iter fq;

	fq = (struct iov_iter){};
	fq.iter_type = ITER_FOLIOQ;
	fq.iov_offset = 0x10;
	fq.count = 0x200;
	EXPECT_EQ(iov_iter_alignment(&fq), 0x210u);
	fq.iter_type = ITER_XARRAY;
	fq.xarray_start = 0x3000;
	EXPECT_EQ(iov_iter_alignment(&fq), 0x3210u);
	iov_iter_discard(&it, ITER_DEST, 0x123);
	EXPECT_EQ(iov_iter_alignment(&it), 0u);
}

TEST_F(IovIterTest, GapAlignmentTable)
{
	struct iovec two[] = { { (void *)0x1000, 0x1000 }, { (void *)0x2000, 0x1000 } };
	struct iovec gaps[] = { { (void *)0x1000, 0x800 }, { (void *)0x9000, 0 },
				{ (void *)0x4000, 0x100 }, { (void *)0x7000, 0x10 } };
	struct iov_iter it;

	iov_iter_init(&it, ITER_DEST, two, 2, 0x2000);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0x2000u);
	iov_iter_init(&it, ITER_DEST, two, 1, 0x1000);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0u);
	iov_iter_init(&it, ITER_DEST, gaps, 4, 0x910);
	EXPECT_EQ(iov_iter_gap_alignment(&it), (0x4000ul | 0x1800) | (0x7000ul | 0x4100));
	/* The count ends inside the third segment: the fourth is not looked at. */
	iov_iter_init(&it, ITER_DEST, gaps, 4, 0x880);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0x4000ul | 0x1800);

	iov_iter_ubuf(&it, ITER_DEST, (void *)0x1000, 10);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0u);
	EXPECT_FALSE(warned());

	char buf[4];
	struct kvec kv = { buf, 4 };

	iov_iter_kvec(&it, ITER_DEST, &kv, 1, 4);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0xffffffffu);
	EXPECT_TRUE(warned());
}

TEST_F(IovIterTest, PageCountTable)
{
	struct iov_iter it;

	iov_iter_ubuf(&it, ITER_DEST, (void *)0x1fff, 2);
	EXPECT_EQ(iov_iter_npages(&it, 10), 2);
	EXPECT_EQ(iov_iter_npages(&it, 1), 1);
	iov_iter_ubuf(&it, ITER_DEST, (void *)0x1000, 0);
	EXPECT_EQ(iov_iter_npages(&it, 10), 0);

	struct iovec iov[] = { { (void *)0x1ff0, 0x20 }, { (void *)0x9000, 0 },
			       { (void *)0x5000, 0x3001 } };

	iov_iter_init(&it, ITER_DEST, iov, 3, 0x3021);
	EXPECT_EQ(iov_iter_npages(&it, 100), 2 + 4);
	EXPECT_EQ(iov_iter_npages(&it, 3), 3);
	iov_iter_advance(&it, 0x10);
	EXPECT_EQ(iov_iter_npages(&it, 100), 1 + 4);

	struct iov_iter fq = {};

	fq.iter_type = ITER_FOLIOQ;
	fq.iov_offset = 0x2ff0;
	fq.count = 0x20;
	EXPECT_EQ(iov_iter_npages(&fq, 100), 2);
	fq.iter_type = ITER_XARRAY;
	fq.xarray_start = 0x10;
	fq.iov_offset = 0;
	fq.count = 0x1000;
	EXPECT_EQ(iov_iter_npages(&fq, 100), 2);
	iov_iter_discard(&it, ITER_DEST, 0x5000);
	EXPECT_EQ(iov_iter_npages(&it, 100), 0);
}

TEST_F(IovIterTest, SingleSegmentCount)
{
	char buf[100];
	struct iovec iov[] = { { buf, 30 }, { buf + 30, 70 } };
	struct iov_iter it;

	iov_iter_init(&it, ITER_DEST, iov, 1, 10);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 10u);
	iov_iter_init(&it, ITER_DEST, iov, 2, 100);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 30u);
	iov_iter_advance(&it, 25);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 5u);
	iov_iter_advance(&it, 5);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 70u);

	std::mt19937 rng(test_seed());
	FolioqBacking fq(2, rng, 0);

	fq.start_ = 100;
	fq.init(&it, ITER_DEST, 2 * PG - 100);
	EXPECT_EQ(iov_iter_single_seg_count(&it), PG);
	iov_iter_advance(&it, 2 * PG - 100);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 0u);
}

TEST_F(IovIterTest, DupIter)
{
	char buf[30];
	struct kvec kv[] = { { buf, 10 }, { buf + 10, 10 }, { buf + 20, 10 } };
	struct iov_iter it, copy;

	iov_iter_ubuf(&it, ITER_DEST, buf, 30);
	EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
	EXPECT_EQ(memcmp(&copy, &it, sizeof(it)), 0);

	iov_iter_kvec(&it, ITER_DEST, kv, 3, 30);
	iov_iter_advance(&it, 15);
	const void *dup = dup_iter(&copy, &it, GFP_KERNEL);

	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(copy.kvec, dup);
	EXPECT_EQ(copy.nr_segs, 2u);
	EXPECT_EQ(copy.kvec[0].iov_base, kv[1].iov_base);
	EXPECT_EQ(copy.kvec[1].iov_len, kv[2].iov_len);
	EXPECT_EQ(copy.iov_offset, 5u);
	kfree(dup);
}

/* ---------------------------------------------------------------------------------------- */
/* Copies */

TEST_F(IovIterTest, CopyToUserBufferStopsAtCount)
{
	char buf[16] = {};
	struct iov_iter it;
	const char src[] = "0123456789";

	iov_iter_ubuf(&it, ITER_DEST, buf, 4);
	EXPECT_EQ(_copy_to_iter(src, 10, &it), 4u);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	EXPECT_EQ(memcmp(buf, "0123", 4), 0);
	EXPECT_EQ(buf[4], 0);
}

TEST_F(IovIterTest, WrongDirectionWarnsOnceAndMovesNothing)
{
	char buf[16] = {}, dst[16];
	struct kvec kv = { buf, 16 };
	struct iov_iter it, before;

	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 16);
	before = it;
	EXPECT_EQ(_copy_to_iter("abc", 3, &it), 0u);
	EXPECT_TRUE(warned());
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);
	host::clear_log();
	EXPECT_EQ(_copy_to_iter("abc", 3, &it), 0u);
	EXPECT_FALSE(warned());
	EXPECT_EQ(_copy_mc_to_iter("abc", 3, &it), 0u);
	EXPECT_TRUE(warned());

	iov_iter_kvec(&it, ITER_DEST, &kv, 1, 16);
	before = it;
	host::clear_log();
	EXPECT_EQ(_copy_from_iter(dst, 3, &it), 0u);
	EXPECT_EQ(_copy_from_iter_nocache(dst, 3, &it), 0u);
	EXPECT_EQ(_copy_from_iter_flushcache(dst, 3, &it), 0u);
	EXPECT_TRUE(warned());
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);

	/* Zeroing takes either direction. */
	memset(buf, 1, sizeof(buf));
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 16);
	EXPECT_EQ(iov_iter_zero(5, &it), 5u);
	EXPECT_EQ(buf[4], 0);
	EXPECT_EQ(buf[5], 1);
}

TEST_F(IovIterTest, FaultInTheSecondSegmentShortensTheCopy)
{
	Pages mem(6);
	std::vector<char> dst(3 * PG, 'X');
	/* The second segment starts 100 bytes before a poisoned page. */
	struct iovec iov[] = { { mem.p + 50, 300 }, { mem.p + 2 * PG - 100, 1000 },
			       { mem.p + 5 * PG, 200 } };
	struct iov_iter it;

	memcpy(mem.p, pattern(mem.len, 5).data(), mem.len);
	host::user_poison(mem.p + 2 * PG, PG);
	iov_iter_init(&it, ITER_SOURCE, iov, 3, 1500);
	EXPECT_EQ(_copy_from_iter(dst.data(), 1500, &it), 400u);
	EXPECT_EQ(memcmp(dst.data(), mem.p + 50, 300), 0);
	EXPECT_EQ(memcmp(dst.data() + 300, mem.p + 2 * PG - 100, 100), 0);
	EXPECT_EQ(dst[400], 'X');
	/* The iterator points at the faulting byte. */
	EXPECT_EQ(it.__iov, &iov[1]);
	EXPECT_EQ(it.iov_offset, 100u);
	EXPECT_EQ(it.nr_segs, 2u);
	EXPECT_EQ(iov_iter_count(&it), 1100u);

	/* Every user form stops at the same byte. */
	struct iov_iter_state state;

	iov_iter_save_state(&it, &state);
	EXPECT_EQ(_copy_from_iter_nocache(dst.data(), 1500, &it), 0u);
	EXPECT_EQ(_copy_from_iter_flushcache(dst.data(), 1500, &it), 0u);
	iov_iter_restore(&it, &state);
	iov_iter_revert(&it, 400);
	EXPECT_EQ(_copy_from_iter_nocache(dst.data(), 1500, &it), 400u);
	iov_iter_revert(&it, 400);
	EXPECT_EQ(_copy_from_iter_flushcache(dst.data(), 1500, &it), 400u);

	/* Writing into the poisoned page and zeroing it stop alike. */
	std::vector<char> src = pattern(1500, 6);

	iov_iter_init(&it, ITER_DEST, iov, 3, 1500);
	EXPECT_EQ(_copy_to_iter(src.data(), 1500, &it), 400u);
	EXPECT_EQ(memcmp(mem.p + 2 * PG - 100, src.data() + 300, 100), 0);
	iov_iter_init(&it, ITER_DEST, iov, 3, 1500);
	EXPECT_EQ(iov_iter_zero(1500, &it), 400u);
	EXPECT_EQ(mem.p[2 * PG - 1], 0);
	EXPECT_FALSE(warned());
}

TEST_F(IovIterTest, UserAddressesBeyondTheLimitMoveNothing)
{
	void *kernel = (void *)0xffff888000001000UL;
	void *edge = (void *)(USER_PTR_MAX - 10);
	char buf[64] = {};
	struct iov_iter it;

	for (void *base : { kernel, edge }) {
		iov_iter_ubuf(&it, ITER_DEST, base, 64);
		EXPECT_EQ(_copy_to_iter(buf, 64, &it), 0u);
		EXPECT_EQ(_copy_mc_to_iter(buf, 64, &it), 0u);
		EXPECT_EQ(iov_iter_zero(64, &it), 0u);
		EXPECT_EQ(iov_iter_count(&it), 64u);
		iov_iter_ubuf(&it, ITER_SOURCE, base, 64);
		EXPECT_EQ(_copy_from_iter(buf, 64, &it), 0u);
		EXPECT_EQ(_copy_from_iter_nocache(buf, 64, &it), 0u);
		EXPECT_EQ(_copy_from_iter_flushcache(buf, 64, &it), 0u);
		EXPECT_EQ(iov_iter_count(&it), 64u);
	}
}

TEST_F(IovIterTest, MachineCheckStopsTheCopyAtThePoisonedByte)
{
	std::vector<char> src = pattern(8000, 2);
	Pages mem(3);
	char kbuf[8000] = {};
	struct kvec kv[] = { { kbuf, 3000 }, { kbuf + 3000, 5000 } };
	struct iov_iter it;

	host::mc_poison(src.data() + 5000, 1);
	iov_iter_kvec(&it, ITER_DEST, kv, 2, 8000);
	EXPECT_EQ(_copy_mc_to_iter(src.data(), 8000, &it), 5000u);
	EXPECT_EQ(memcmp(kbuf, src.data(), 5000), 0);
	EXPECT_EQ(kbuf[5000], 0);
	EXPECT_EQ(iov_iter_count(&it), 3000u);

	iov_iter_ubuf(&it, ITER_DEST, mem.p, 8000);
	EXPECT_EQ(_copy_mc_to_iter(src.data(), 8000, &it), 5000u);
	EXPECT_EQ(memcmp(mem.p, src.data(), 5000), 0);

	/* A clean source copies in full. */
	iov_iter_ubuf(&it, ITER_DEST, mem.p, 4000);
	EXPECT_EQ(_copy_mc_to_iter(src.data(), 4000, &it), 4000u);
}

TEST_F(IovIterTest, BvecPiecesNeverCrossAPage)
{
	struct page *page = host::alloc_frames(2);
	struct bio_vec bv;
	struct iov_iter it;
	std::vector<char> src = pattern(6000, 4);

	bvec_set_page(&bv, page, 6000, 3000);
	iov_iter_bvec(&it, ITER_DEST, &bv, 1, 6000);
	host::clear_mapped_pages();
	EXPECT_EQ(_copy_to_iter(src.data(), 6000, &it), 6000u);
	/* Pieces of 1096, 4096 and 808 bytes, each in its own page. */
	std::vector<const struct page *> expect = { page, page + 1, page + 2 };

	EXPECT_EQ(host::mapped_pages(), expect);
	EXPECT_EQ(memcmp((char *)page_address(page) + 3000, src.data(), 6000), 0);
	EXPECT_EQ(it.bvec, &bv + 1);
	EXPECT_EQ(it.nr_segs, 0u);
	EXPECT_EQ(it.iov_offset, 0u);
	host::free_frames(page);
}

TEST_F(IovIterTest, NullFolioInTheCurrentSlotStopsTheCopy)
{
	struct folio_queue fq;
	struct iov_iter it;
	char buf[10] = {};

	folioq_init(&fq);
	fq.vec.folios[0] = nullptr;
	fq.orders[0] = 0;
	iov_iter_folio_queue(&it, ITER_DEST, &fq, 0, 0, 10);
	EXPECT_EQ(_copy_to_iter(buf, 10, &it), 0u);
	EXPECT_EQ(iov_iter_count(&it), 10u);
}

TEST_F(IovIterTest, DiscardCountsAndDrops)
{
	struct iov_iter it;
	char buf[100];

	iov_iter_discard(&it, ITER_DEST, 50);
	EXPECT_EQ(iov_iter_zero(30, &it), 30u);
	EXPECT_EQ(iov_iter_zero(30, &it), 20u);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	iov_iter_discard(&it, ITER_DEST, 50);
	EXPECT_EQ(_copy_to_iter(buf, 100, &it), 50u);
}

TEST_F(IovIterTest, XarrayWalkStopsAtValueEntriesHugetlbFoliosAndHoles)
{
	std::mt19937 rng(test_seed());
	XarrayBacking xb(4, rng);
	std::vector<char> src = pattern(4 * PG, 8);
	struct iov_iter it;
	size_t upto_third = 2 * PG - xb.start_;

	/* A hole at the third folio. */
	xa_erase(&xb.xa_, xb.first_ + 2);
	xb.init(&it, ITER_DEST, xb.total());
	EXPECT_EQ(_copy_to_iter(src.data(), xb.total(), &it), upto_third);
	EXPECT_FALSE(warned());

	/* A value entry there. */
	xa_store(&xb.xa_, xb.first_ + 2, xa_mk_value(5), GFP_KERNEL);
	xb.init(&it, ITER_DEST, xb.total());
	EXPECT_EQ(_copy_to_iter(src.data(), xb.total(), &it), upto_third);
	EXPECT_TRUE(warned());

	/* A hugetlb folio there. */
	host::clear_log();
	xa_store(&xb.xa_, xb.first_ + 2, xb.folios_[2], GFP_KERNEL);
	xb.folios_[2]->page.page_type = PGTY_hugetlb << 24;
	xb.init(&it, ITER_DEST, xb.total());
	EXPECT_EQ(_copy_to_iter(src.data(), xb.total(), &it), upto_third);
	EXPECT_TRUE(warned());
	xb.folios_[2]->page.page_type = ~0U;

	/* Mended, the whole range copies, and reads back. */
	std::vector<char> back(4 * PG);

	xb.init(&it, ITER_DEST, xb.total());
	EXPECT_EQ(_copy_to_iter(src.data(), xb.total(), &it), xb.total());
	xb.init(&it, ITER_SOURCE, xb.total());
	EXPECT_EQ(_copy_from_iter(back.data(), xb.total(), &it), xb.total());
	EXPECT_EQ(memcmp(back.data(), src.data(), xb.total()), 0);
}

/* ---------------------------------------------------------------------------------------- */
/* Page and folio wrappers */

TEST_F(IovIterTest, CopyPageToIterChecksTheRange)
{
	struct page *single = host::alloc_frames(0);
	struct page *pair = host::alloc_frames(1);
	char dst[300] = {};
	struct kvec kv = { dst, sizeof(dst) };
	struct iov_iter it;

	memcpy(page_address(pair), pattern(2 * PG, 7).data(), 2 * PG);
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(dst));
	EXPECT_EQ(copy_page_to_iter(single, 4000, 200, &it), 0u);
	EXPECT_TRUE(warned());
	EXPECT_EQ(iov_iter_count(&it), 300u);

	host::clear_log();
	host::clear_mapped_pages();
	EXPECT_EQ(copy_page_to_iter(pair, 4000, 200, &it), 200u);
	EXPECT_FALSE(warned());
	EXPECT_EQ(memcmp(dst, (char *)page_address(pair) + 4000, 200), 0);
	std::vector<const struct page *> mapped = host::mapped_pages();
	EXPECT_NE(std::find(mapped.begin(), mapped.end(), pair + 1), mapped.end());

	/* From the second page of the pair: within its folio; past it is refused. */
	EXPECT_EQ(copy_page_to_iter(pair + 1, 4000, 96, &it), 96u);
	EXPECT_EQ(copy_page_to_iter(pair + 1, 4000, 97, &it), 0u);
	EXPECT_TRUE(warned());
	EXPECT_EQ(copy_page_to_iter(pair, 2, ~(size_t)0, &it), 0u);

	/* A source iterator is refused after the range check. */
	host::clear_log();
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, sizeof(dst));
	EXPECT_EQ(copy_page_to_iter(pair, 0, 10, &it), 0u);
	EXPECT_TRUE(warned());
	host::free_frames(single);
	host::free_frames(pair);
}

TEST_F(IovIterTest, CopyPageFromIterAcrossPages)
{
	struct page *four = host::alloc_frames(2);
	std::vector<char> src = pattern(9000, 11);
	struct kvec kv = { src.data(), src.size() };
	struct iov_iter it;

	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, src.size());
	EXPECT_EQ(copy_page_from_iter(four, 5000, 9000, &it), 9000u);
	EXPECT_EQ(memcmp((char *)page_address(four) + 5000, src.data(), 9000), 0);

	/* A fault part-way through a user source ends the loop with what was copied. */
	Pages mem(3);

	memcpy(mem.p, src.data(), 2 * PG);
	host::user_poison(mem.p + 2 * PG, PG);
	iov_iter_ubuf(&it, ITER_SOURCE, mem.p + 100, 3 * PG - 100);
	EXPECT_EQ(copy_page_from_iter(four, 1000, 3 * PG - 100, &it), 2 * PG - 100);
	EXPECT_EQ(memcmp((char *)page_address(four) + 1000, mem.p + 100, 2 * PG - 100), 0);
	host::free_frames(four);
}

TEST_F(IovIterTest, NofaultCopySkipsPiecesThatWouldFault)
{
	struct page *page = host::alloc_frames(0);
	Pages mem(2);
	struct iovec iov[] = { { mem.p, 100 }, { mem.p + PG, 100 } };
	struct iov_iter it;

	memcpy(page_address(page), pattern(PG, 12).data(), PG);
	host::user_page_out(mem.p + PG, 1);
	iov_iter_init(&it, ITER_DEST, iov, 2, 200);
	EXPECT_EQ(copy_page_to_iter_nofault(page, 0, 200, &it), 100u);
	EXPECT_EQ(memcmp(mem.p, page_address(page), 100), 0);
	EXPECT_EQ(it.__iov, &iov[1]);
	EXPECT_EQ(it.iov_offset, 0u);

	/* The faulting form brings the page in and completes. */
	EXPECT_EQ(copy_page_to_iter(page, 100, 100, &it), 100u);
	EXPECT_EQ(memcmp(mem.p + PG, (char *)page_address(page) + 100, 100), 0);
	host::free_frames(page);
}

TEST_F(IovIterTest, AtomicFolioCopyNeedsTheUserPagesFaultedIn)
{
	struct page *page = host::alloc_frames(1);
	struct folio *folio = page_folio(page);
	Pages mem(2);
	struct iov_iter it, before;

	memcpy(mem.p, pattern(2 * PG, 13).data(), 2 * PG);
	host::user_page_out(mem.p, 2 * PG);
	iov_iter_ubuf(&it, ITER_SOURCE, mem.p + 10, 5000);
	before = it;
	EXPECT_EQ(copy_folio_from_iter_atomic(folio, 3000, 5000, &it), 0u);
	EXPECT_EQ(memcmp(&before, &it, sizeof(it)), 0);

	EXPECT_EQ(fault_in_iov_iter_readable(&it, 5000), 0u);
	EXPECT_EQ(copy_folio_from_iter_atomic(folio, 3000, 5000, &it), 5000u);
	EXPECT_EQ(memcmp((char *)folio_address(folio) + 3000, mem.p + 10, 5000), 0);
	EXPECT_FALSE(warned());

	/* A destination iterator is refused; so is a range beyond the folio. */
	iov_iter_ubuf(&it, ITER_DEST, mem.p, 100);
	EXPECT_EQ(copy_folio_from_iter_atomic(folio, 0, 100, &it), 0u);
	EXPECT_TRUE(warned());
	iov_iter_ubuf(&it, ITER_SOURCE, mem.p, 200);
	EXPECT_EQ(copy_folio_from_iter_atomic(folio, 2 * PG - 100, 200, &it), 0u);
	EXPECT_EQ(iov_iter_count(&it), 200u);
	host::free_frames(page);
}

/* ---------------------------------------------------------------------------------------- */
/* Fault-in */

TEST_F(IovIterTest, FaultInReportsTheBytesThatCannotBeReached)
{
	Pages mem(4);
	struct iovec iov[] = { { mem.p + 100, 200 }, { mem.p + 300, 0 },
			       { mem.p + PG - 50, 2 * PG } };
	struct iov_iter it;

	iov_iter_init(&it, ITER_SOURCE, iov, 3, 200 + 2 * PG);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 1000), 0u);
	/* More than the iterator holds: the excess counts as not faulted in. */
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 200 + 2 * PG + 7), 7u);

	/* A poisoned third page: the third segment reaches it after 50 + 4096 bytes. */
	host::user_poison(mem.p + 2 * PG, 1);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 200 + 2 * PG), 2 * PG - 50 - PG);
	EXPECT_EQ(fault_in_iov_iter_writeable(&it, 200 + 2 * PG), 2 * PG - 50 - PG);
	iov_iter_advance(&it, 250);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 100), 0u);

	iov_iter_ubuf(&it, ITER_SOURCE, mem.p + PG + 10, 3 * PG - 10);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 3 * PG), 3 * PG - (PG - 10));
	iov_iter_ubuf(&it, ITER_SOURCE, (void *)0xffff888000000000UL, 100);
	EXPECT_EQ(fault_in_iov_iter_writeable(&it, 100), 100u);

	char buf[8];
	struct kvec kv = { buf, 8 };

	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 8);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 8), 0u);
	EXPECT_EQ(fault_in_iov_iter_writeable(&it, 8), 0u);
}

} /* namespace */
