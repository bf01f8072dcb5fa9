/* Sysctl tables: the integer, jiffies and string handlers, and registration by directory. */
#include <string>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/errno.h>
#include <norvu/sysctl.h>

namespace {

/* Reads @table whole from position 0. */
std::string read_entry(const struct ctl_table *table, int *err = nullptr)
{
	char buf[256];
	size_t len = sizeof(buf);
	loff_t pos = 0;
	int ret = table->proc_handler(table, 0, buf, &len, &pos);

	if (err)
		*err = ret;
	EXPECT_EQ(pos, (loff_t)len);
	return std::string(buf, len);
}

int write_entry(const struct ctl_table *table, const std::string &text, size_t *consumed = nullptr)
{
	std::string copy = text;
	size_t len = copy.size();
	loff_t pos = 0;
	int ret = table->proc_handler(table, 1, copy.data(), &len, &pos);

	if (consumed)
		*consumed = len;
	return ret;
}

TEST(Sysctl, IntvecReadsAndWritesDecimal)
{
	int value = -42;
	struct ctl_table t = { "v", &value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr };

	EXPECT_EQ(read_entry(&t), "-42\n");

	size_t consumed = 0;
	EXPECT_EQ(write_entry(&t, "  17\n", &consumed), 0);
	EXPECT_EQ(consumed, 5u);
	EXPECT_EQ(value, 17);
	EXPECT_EQ(read_entry(&t), "17\n");
}

TEST(Sysctl, IntvecRejectsMalformedText)
{
	static const struct {
		const char *text;
		int err;
	} cases[] = {
		{ "", -EINVAL },		/* nothing to parse */
		{ "   \n", -EINVAL },
		{ "abc", -EINVAL },
		{ "12abc", -EINVAL },		/* junk glued to the number */
		{ "-", -EINVAL },
		{ "2147483648", -EINVAL },	/* above INT_MAX */
		{ "-2147483649", -EINVAL },
		{ "99999999999999999999999", -EINVAL },
	};

	for (const auto &c : cases) {
		int value = 5;
		struct ctl_table t = { "v", &value, sizeof(int), 0644, proc_dointvec, nullptr,
				       nullptr };

		if (!c.text[0]) {
			/* An empty write consumes nothing and changes nothing. */
			std::string empty;
			size_t len = 0;
			loff_t pos = 0;
			EXPECT_EQ(t.proc_handler(&t, 1, empty.data(), &len, &pos), 0);
		} else {
			EXPECT_EQ(write_entry(&t, c.text), c.err) << "text \"" << c.text << "\"";
		}
		EXPECT_EQ(value, 5) << "text \"" << c.text << "\"";
	}

	int value = 0;
	struct ctl_table t = { "v", &value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr };
	EXPECT_EQ(write_entry(&t, "-2147483648"), 0);
	EXPECT_EQ(value, -2147483647 - 1);
	EXPECT_EQ(write_entry(&t, "2147483647"), 0);
	EXPECT_EQ(value, 2147483647);
}

TEST(Sysctl, MinmaxRefusesValuesOutsideTheBounds)
{
	int value = 1;
	struct ctl_table t = { "v", &value, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
			       SYSCTL_ONE };

	EXPECT_EQ(write_entry(&t, "2"), -EINVAL);
	EXPECT_EQ(value, 1);
	EXPECT_EQ(write_entry(&t, "-1"), -EINVAL);
	EXPECT_EQ(value, 1);
	EXPECT_EQ(write_entry(&t, "0"), 0);
	EXPECT_EQ(value, 0);

	/* Without bounds it is the plain handler. */
	struct ctl_table open = { "v", &value, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
				  nullptr };
	EXPECT_EQ(write_entry(&open, "-7"), 0);
	EXPECT_EQ(value, -7);
}

TEST(Sysctl, IntegerArraysAreTabSeparated)
{
	int values[5] = { 256, 256, 32, 0, 0 };
	struct ctl_table t = { "a", values, sizeof(values), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
			       nullptr };

	EXPECT_EQ(read_entry(&t), "256\t256\t32\t0\t0\n");
	EXPECT_EQ(write_entry(&t, "1 2\t3\n"), 0);
	EXPECT_EQ(values[0], 1);
	EXPECT_EQ(values[2], 3);
	EXPECT_EQ(values[3], 0);	/* not written */
	EXPECT_EQ(read_entry(&t), "1\t2\t3\t0\t0\n");
}

TEST(Sysctl, JiffiesAreShownInSeconds)
{
	int value = 1000;	/* one second of ticks */
	struct ctl_table t = { "j", &value, sizeof(int), 0644, proc_dointvec_jiffies, nullptr,
			       nullptr };

	EXPECT_EQ(read_entry(&t), "1\n");
	EXPECT_EQ(write_entry(&t, "3"), 0);
	EXPECT_EQ(value, 3000);
	EXPECT_EQ(write_entry(&t, "2147484"), -EINVAL);	/* would overflow in ticks */
	EXPECT_EQ(value, 3000);
	EXPECT_EQ(write_entry(&t, "-2"), 0);		/* no bounds: negative allowed */
	EXPECT_EQ(value, -2000);
	EXPECT_EQ(read_entry(&t), "-2\n");

	/* Bounds are in seconds. */
	struct ctl_table bounded = { "j", &value, sizeof(int), 0644, proc_dointvec_jiffies,
				     SYSCTL_ZERO, SYSCTL_ONE_HUNDRED };
	EXPECT_EQ(write_entry(&bounded, "-1"), -EINVAL);
	EXPECT_EQ(write_entry(&bounded, "101"), -EINVAL);
	EXPECT_EQ(value, -2000);
	EXPECT_EQ(write_entry(&bounded, "100"), 0);
	EXPECT_EQ(value, 100000);
}

TEST(Sysctl, ReadsEndAtNonZeroPositionAndShortBuffersTruncate)
{
	int value = 12345;
	struct ctl_table t = { "v", &value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr };
	char buf[8];
	size_t len = sizeof(buf);
	loff_t pos = 6;

	EXPECT_EQ(t.proc_handler(&t, 0, buf, &len, &pos), 0);
	EXPECT_EQ(len, 0u);

	len = 3;
	pos = 0;
	EXPECT_EQ(t.proc_handler(&t, 0, buf, &len, &pos), 0);
	EXPECT_EQ(std::string(buf, len), "123");
	EXPECT_EQ(pos, 3);
}

TEST(Sysctl, UnsignedRefusesNegativeValues)
{
	unsigned int value = 4;
	unsigned int max = 10;
	struct ctl_table t = { "u", &value, sizeof(value), 0644, proc_douintvec_minmax, nullptr,
			       &max };

	EXPECT_EQ(write_entry(&t, "-1"), -EINVAL);
	EXPECT_EQ(write_entry(&t, "11"), -EINVAL);
	EXPECT_EQ(write_entry(&t, "10"), 0);
	EXPECT_EQ(value, 10u);
	EXPECT_EQ(read_entry(&t), "10\n");
}

TEST(Sysctl, StringsAreReadWithANewlineAndWrittenToTheFirstNewline)
{
	char value[8] = "Node";
	struct ctl_table t = { "s", value, sizeof(value), 0644, proc_dostring, nullptr, nullptr };

	EXPECT_EQ(read_entry(&t), "Node\n");
	EXPECT_EQ(write_entry(&t, "Zone\nrest"), 0);
	EXPECT_STREQ(value, "Zone");
	EXPECT_EQ(write_entry(&t, "much-too-long"), 0);
	EXPECT_STREQ(value, "much-to");
}

int handler_calls;

int counting_handler(const struct ctl_table *, int, void *, size_t *lenp, loff_t *)
{
	handler_calls++;
	*lenp = 0;
	return 0;
}

const struct ctl_table test_table[] = {
	{ "first", nullptr, 0, 0644, counting_handler, nullptr, nullptr },
	{ "second", nullptr, 0, 0600, counting_handler, nullptr, nullptr },
};

const struct ctl_table clashing_table[] = {
	{ "second", nullptr, 0, 0644, counting_handler, nullptr, nullptr },
};

TEST(Sysctl, RegistrationFindsEntriesByDirectoryAndRefusesDuplicates)
{
	struct ctl_table_header *head = register_sysctl("sysctltest", test_table);

	ASSERT_NE(head, nullptr);
	EXPECT_EQ(sysctl_find_entry("sysctltest", "second"), &test_table[1]);
	EXPECT_EQ(sysctl_find_entry("sysctltest", "third"), nullptr);
	EXPECT_EQ(sysctl_find_entry("other", "first"), nullptr);

	host::clear_log();
	EXPECT_EQ(register_sysctl("sysctltest", clashing_table), nullptr);
	EXPECT_NE(host::log().find("sysctl duplicate entry: /sysctltest/second"),
		  std::string::npos);

	/* The same names are free in another directory. */
	struct ctl_table_header *other = register_sysctl("sysctltest2", clashing_table);
	ASSERT_NE(other, nullptr);

	unregister_sysctl_table(head);
	EXPECT_EQ(sysctl_find_entry("sysctltest", "first"), nullptr);
	EXPECT_EQ(sysctl_find_entry("sysctltest2", "second"), &clashing_table[0]);
	unregister_sysctl_table(other);
}

} /* namespace */
