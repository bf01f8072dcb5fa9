/*
 * Pointer output before the hashing key exists: plain %p prints a placeholder, never the
 * address, and ptr_to_hashval() is busy; once the early initcall has run, both work, and a
 * printer racing with the filling sees the placeholder or the final hash, nothing in between.
 * A binary of its own, since the key, once filled, stays.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <norvu/errno.h>
#include <norvu/sprintf.h>

#include "../../../lib/vsprintf.h"

namespace {

std::string fmt(const char *f, const void *p)
{
	char buf[64];
	norvu_snprintf(buf, sizeof(buf), f, p);
	return buf;
}

TEST(PointerEarly, PlaceholderUntilTheKeyIsFilled)
{
	int object = 0;
	unsigned long hash = 7;

	EXPECT_EQ(fmt("%p", &object), "(____ptrval____)");
	EXPECT_EQ(fmt("%20p|", &object), "(____ptrval____)|") << "the width is the placeholder's";
	EXPECT_EQ(fmt("%pK", &object), "(____ptrval____)");
	EXPECT_EQ(fmt("%p", nullptr), "0000000000000000");
	EXPECT_EQ(ptr_to_hashval(&object, &hash), -EBUSY);
	EXPECT_EQ(hash, 7u);

	/* Printers on other processors while the key is filled. */
	std::atomic<bool> stop(false);
	std::vector<std::vector<std::string>> seen(4);
	std::vector<std::thread> printers;
	for (auto &texts : seen)
		printers.emplace_back([&stop, &texts, &object]() {
			do
				texts.push_back(fmt("%p", &object));
			while (!stop.load() || texts.size() < 2);
			texts.push_back(fmt("%p", &object));
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_EQ(vsprintf_init_hashval(), 0);
	stop = true;
	for (auto &t : printers)
		t.join();

	ASSERT_EQ(ptr_to_hashval(&object, &hash), 0);
	char want[32];
	snprintf(want, sizeof(want), "%016lx", hash);
	EXPECT_EQ(fmt("%p", &object), want);
	for (const auto &texts : seen) {
		for (const std::string &t : texts)
			ASSERT_TRUE(t == "(____ptrval____)" || t == want) << t;
		EXPECT_EQ(texts.back(), want) << "the key stays once filled";
	}

	/* Filled once: running the initcall again changes nothing. */
	ASSERT_EQ(vsprintf_init_hashval(), 0);
	EXPECT_EQ(fmt("%p", &object), want);
}

} /* namespace */
