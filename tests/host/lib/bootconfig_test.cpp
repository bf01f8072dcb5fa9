/*
 * The boot configuration parser: the grammar and every error with its message and position,
 * the limits of size, depth, key length and node count, then the tree queries, iterators and
 * command-line printing on a sample, and a randomised round trip of generated configurations
 * against a std::map model.
 */
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <norvu/bootconfig.h>
#include <norvu/errno.h>
#include <norvu/memblock.h>
#include <norvu/mm.h>

namespace {

class Bootconfig : public ::testing::Test {
protected:
	const char *msg = nullptr;
	int pos = -2;

	void TearDown() override { unload(); }

	static void unload()
	{
		if (xbc_get_info(nullptr, nullptr) == 0)
			_xbc_exit(true);
	}

	int load(const std::string &text)
	{
		unload();
		msg = nullptr;
		pos = -2;
		return xbc_init(text.data(), text.size(), &msg, &pos);
	}

	/* The values of @key as a list ({""} for a key without value); {"<none>"} if NULL. */
	static std::vector<std::string> values(const char *key)
	{
		struct xbc_node *vnode = nullptr;
		const char *v = xbc_find_value(key, &vnode);
		std::vector<std::string> out;

		if (!v)
			return { "<none>" };
		if (!vnode)
			return { v };
		xbc_array_for_each_value(vnode, v)
			out.push_back(v);
		return out;
	}

	static std::string cmdline(struct xbc_node *root)
	{
		int len = xbc_snprint_cmdline(nullptr, 0, root);

		if (len < 0)
			return "error " + std::to_string(len);
		std::string buf(len + 1, 'Q');
		EXPECT_EQ(xbc_snprint_cmdline(buf.data(), buf.size(), root), len);
		EXPECT_EQ(buf[len], '\0');
		buf.resize(len);
		return buf;
	}
};

struct err_case {
	std::string text;
	int ret;
	const char *msg;
	int pos;
};

TEST_F(Bootconfig, Errors)
{
	std::string deep17, deep16;

	for (int k = 0; k < 17; k++)
		deep17 += "k" + std::to_string(k) + " {\n";
	for (int k = 0; k < 16; k++)
		deep16 += "k" + std::to_string(k) + "{";
	deep16 += std::string(16, '}');

	const std::vector<err_case> cases = {
		{ "a = 1\na = 2\n", -EINVAL, "Value is redefined", 10 },
		{ "a = 'x' y\n", -EINVAL, "No value delimiter", 8 },
		{ "a = \"x\"\"y\"", -EINVAL, "No value delimiter", 7 },
		{ "a = \"x\"\n", 2, nullptr, -1 },
		{ "a + = 1", -EINVAL, "Wrong '+' operator", 2 },
		{ "a : = 1", -EINVAL, "Wrong ':' operator", 2 },
		{ "a +", -EINVAL, "Wrong '+' operator", 2 },
		{ deep17, -EINVAL, "Exceed max depth of braces", (int)deep17.rfind('{') },
		{ deep16, 16, nullptr, -1 },
		{ "# only a comment\n\n   # and another\n", -ENOENT, "Empty config", 0 },
		{ "\n \n\t", -ENOENT, "Empty config", 0 },
		{ "a = x\x01y\n", -EINVAL, "Non printable value", 5 },
		{ "a = \"x\x01\"\n", -EINVAL, "Non printable value", 6 },
		{ "a\x01 = 1\n", -EINVAL, "Invalid keyword", 0 },
		{ "a", -EINVAL, "No delimiter", 0 },
		{ "a\n  b", -EINVAL, "No delimiter", 4 },
		{ "}", -EINVAL, "Unexpected closing brace", 0 },
		{ "a = 1 }", -EINVAL, "Unexpected closing brace", 6 },
		{ "a { b }\n}", -EINVAL, "Unexpected closing brace", 8 },
		{ "a {\n b = 1\n", -EINVAL, "Brace is not closed", 0 },
		{ "a {\n bb {\n c = 1\n", -EINVAL, "Brace is not closed", 5 },
		{ "a {\n bb {\n c = 1 }\n", -EINVAL, "Brace is not closed", 0 },
		{ "a = \"abc", -EINVAL, "No closing quotes", 8 },
		{ "a = 'abc\n", -EINVAL, "No closing quotes", 9 },
		{ "a..b = 1", -EINVAL, "Invalid keyword", 2 },
		{ "a. b = 1", -EINVAL, "Invalid keyword", 2 },
		{ "a .b = 1", -EINVAL, "Invalid keyword", 0 },
		{ "= 1", -EINVAL, "Invalid keyword", 0 },
		{ "{ }", -EINVAL, "Invalid keyword", 0 },
		{ "a*b = 1", -EINVAL, "Invalid keyword", 0 },
		{ "a.\xd7 = 1", -EINVAL, "Invalid keyword", 2 },
		{ std::string(200, 'k') + "." + std::string(60, 'm') + " = 1", -EINVAL,
		  "Too long key length", 201 },
		{ std::string(200, 'k') + "." + std::string(54, 'm') + " = 1", 3, nullptr, -1 },
		{ "a = 1\n" + std::string(200, 'k') + "." + std::string(60, 'm') + " = 1", -EINVAL,
		  "Too long key length", 207 },
		{ "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a = 1", -EINVAL, "Too many key words", 32 },
		{ "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a = 1", 17, nullptr, -1 },
		{ "a = 1\na.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a = 1", -EINVAL, "Too many key words",
		  38 },
	};

	for (const auto &c : cases) {
		int ret = load(c.text);

		EXPECT_EQ(ret, c.ret) << c.text;
		if (c.msg) {
			EXPECT_STREQ(msg, c.msg) << c.text;
			EXPECT_EQ(pos, c.pos) << c.text;
			EXPECT_EQ(xbc_root_node(), nullptr) << "a failed parse leaves nothing";
			EXPECT_EQ(xbc_get_info(nullptr, nullptr), -ENODEV);
		} else {
			EXPECT_EQ(pos, -1) << c.text;
		}
	}
}

TEST_F(Bootconfig, Sizes)
{
	std::string text = "a = " + std::string(32767 - 5, 'v') + "\n";

	ASSERT_EQ(text.size(), 32767u);
	EXPECT_EQ(load(text), 2);
	size_t size = 0;
	int nodes = 0;
	EXPECT_EQ(xbc_get_info(&nodes, &size), 0);
	EXPECT_EQ(nodes, 2);
	EXPECT_EQ(size, 32768u) << "the copy with its NUL";

	EXPECT_EQ(load(text + " "), -ERANGE);
	EXPECT_STREQ(msg, "Config data is too big");
	EXPECT_EQ(pos, -1);

	msg = nullptr;
	pos = -2;
	EXPECT_EQ(xbc_init("", 0, &msg, &pos), -ERANGE);
	EXPECT_STREQ(msg, "Config data is empty");
	EXPECT_EQ(pos, -1);

	/* Null message and position pointers are allowed. */
	EXPECT_EQ(xbc_init("a = 1 }", 7, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(xbc_init("a = 1", 5, nullptr, nullptr), 2);
}

TEST_F(Bootconfig, SecondInitIsRefused)
{
	ASSERT_EQ(load("a = 1"), 2);
	msg = nullptr;
	pos = -2;
	EXPECT_EQ(xbc_init("b = 2", 5, &msg, &pos), -EBUSY);
	EXPECT_STREQ(msg, "Bootconfig is already initialized");
	EXPECT_EQ(pos, -1);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "1" })) << "the first stays loaded";
	_xbc_exit(true);
	EXPECT_EQ(xbc_root_node(), nullptr);
	EXPECT_EQ(xbc_node_find_next_leaf(nullptr, nullptr), nullptr);
	EXPECT_EQ(load("b = 2"), 2);
}

TEST_F(Bootconfig, AllocationFailure)
{
	host::fail_next_allocations(1);
	EXPECT_EQ(load("a = 1"), -ENOMEM);
	EXPECT_STREQ(msg, "Failed to allocate bootconfig data");
	EXPECT_EQ(pos, -1);
	EXPECT_EQ(xbc_root_node(), nullptr);
}

TEST_F(Bootconfig, TooManyNodes)
{
	/* The key and 8192 elements: the last element finds the table full. */
	std::string text = "a = 1";

	for (int k = 1; k < 8191; k++)
		text += ",1";
	EXPECT_EQ(load(text), 8192) << "8192 nodes fit";
	text += ",1";
	EXPECT_EQ(load(text), -ENOMEM);
	EXPECT_STREQ(msg, "Too many nodes");
	EXPECT_EQ(pos, (int)text.size() - 1);
}

TEST_F(Bootconfig, TextAtTheLastOffsetIsRefused)
{
	/* A value that would begin at offset 32767 (the appended NUL) cannot be represented. */
	std::string pad = "#" + std::string(32767 - 2 - 2, 'x') + "\n";
	std::string text = pad + "a=";

	ASSERT_EQ(text.size(), 32767u);
	host::clear_log();
	EXPECT_EQ(load(text), -ENOMEM);
	EXPECT_STREQ(msg, "Too many nodes");
	EXPECT_EQ(pos, 32767);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);

	pad = "a=1\n#" + std::string(32767 - 4 - 2 - 3, 'x') + "\n";
	text = pad + "a:=";
	ASSERT_EQ(text.size(), 32767u);
	EXPECT_EQ(load(text), -EINVAL);
	EXPECT_STREQ(msg, "Failed to override value");
	EXPECT_EQ(pos, 32767);
}

TEST_F(Bootconfig, Operators)
{
	ASSERT_EQ(load("a = 1\na += 2\n"), 3);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "1", "2" }));

	ASSERT_EQ(load("a = 1, 2\na += 3, 4\nb += 5"), 7);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "1", "2", "3", "4" }));
	EXPECT_EQ(values("b"), (std::vector<std::string>{ "5" }));

	ASSERT_GT(load("a = 1, 2, 3\na.sub = s\na := 9\n"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "9" }));
	EXPECT_EQ(values("a.sub"), (std::vector<std::string>{ "s" })) << "subkeys stay";

	ASSERT_GT(load("a := 1, 2\n"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "1", "2" }));

}

TEST_F(Bootconfig, OverrideThenCloseIsChecked)
{
	EXPECT_EQ(load("a = 1\na := 7, 8 }"), -EINVAL);
	EXPECT_STREQ(msg, "Unexpected closing brace");
	EXPECT_EQ(pos, 16);
}

TEST_F(Bootconfig, Values)
{
	ASSERT_GT(load("a.b.c = x\na { b { d = y } }\n"), 0);
	int nodes = 0;
	xbc_get_info(&nodes, nullptr);
	EXPECT_EQ(nodes, 6) << "a and b are shared";
	EXPECT_EQ(values("a.b.c"), (std::vector<std::string>{ "x" }));
	EXPECT_EQ(values("a.b.d"), (std::vector<std::string>{ "y" }));

	ASSERT_GT(load("a = \"x, y\", z\n"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "x, y", "z" }));

	ASSERT_GT(load("a =   v  \n"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "v" }));
	ASSERT_GT(load("a =   v  "), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "v  " })) << "the end keeps its blanks";

	ASSERT_GT(load("a =\nb = 1"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "b = 1" }))
		<< "a value may start on a later line";

	ASSERT_GT(load("a = ;b = 1"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "" }));
	EXPECT_EQ(values("b"), (std::vector<std::string>{ "1" }));

	ASSERT_GT(load("a = 1, # one\n  # more\n  2 # two\nb = 'q\"q' ; c = \"it's\"\n"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "1", "2" }));
	EXPECT_EQ(values("b"), (std::vector<std::string>{ "q\"q" }));
	EXPECT_EQ(values("c"), (std::vector<std::string>{ "it's" }));

	ASSERT_GT(load("a = # comment\n  v\n"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "v" }));

	ASSERT_GT(load("k { a = \"x\"  \t, 'y' }"), 0);
	EXPECT_EQ(values("k.a"), (std::vector<std::string>{ "x", "y" }));

	ASSERT_GT(load("\xe9t\xe9 = caf\xe9\xa0!\n"), 0);
	EXPECT_EQ(values("\xe9t\xe9"), (std::vector<std::string>{ "caf\xe9\xa0!" }));

	ASSERT_GT(load("a; b;c\nd # x\n"), 0);
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "" }));
	EXPECT_EQ(values("c"), (std::vector<std::string>{ "" }));
	EXPECT_EQ(values("d"), (std::vector<std::string>{ "" }));
	EXPECT_EQ(values("e"), (std::vector<std::string>{ "<none>" }));

	ASSERT_GT(load("A = 1\na = 2"), 0);
	EXPECT_EQ(values("A"), (std::vector<std::string>{ "1" })) << "case matters";
	EXPECT_EQ(values("a"), (std::vector<std::string>{ "2" }));
}

const char sample[] =
	"kernel {\n"
	"  foo = bar\n"
	"  baz = \"a b\"\n"
	"  qux\n"
	"  arr = 1, 2, 3\n"
	"}\n"
	"init.x = y\n"
	"kernel.sub.deep = 1\n"
	"kernel.sub.tab = \"t\tt\"\n"
	"top = v\n"
	"top.under = w\n";

TEST_F(Bootconfig, Lookups)
{
	ASSERT_GT(load(sample), 0);
	struct xbc_node *root = xbc_root_node();
	struct xbc_node *kernel = xbc_find_node("kernel");
	struct xbc_node *vnode = (struct xbc_node *)1;

	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root, kernel);
	EXPECT_EQ(xbc_node_index(root), 0);
	EXPECT_EQ(xbc_node_get_parent(root), nullptr);
	EXPECT_STREQ(xbc_node_get_data(root), "kernel");

	EXPECT_EQ(xbc_find_value("kernel", nullptr), nullptr) << "subkeys but no value";
	EXPECT_STREQ(xbc_find_value("kernel.qux", &vnode), "");
	EXPECT_EQ(vnode, nullptr);
	EXPECT_EQ(xbc_find_value("nope", nullptr), nullptr);
	EXPECT_EQ(xbc_find_value("kernel.foo.more", nullptr), nullptr);
	EXPECT_EQ(xbc_find_value("kerne", nullptr), nullptr);
	EXPECT_STREQ(xbc_find_value("kernel.foo", nullptr), "bar");
	EXPECT_STREQ(xbc_node_find_value(kernel, "sub.deep", nullptr), "1");
	EXPECT_EQ(values("kernel.arr"), (std::vector<std::string>{ "1", "2", "3" }));
	EXPECT_EQ(values("top"), (std::vector<std::string>{ "v" }));
	EXPECT_EQ(values("top.under"), (std::vector<std::string>{ "w" }));

	struct xbc_node *sub = xbc_node_find_subkey(kernel, "sub");
	ASSERT_NE(sub, nullptr);
	EXPECT_EQ(xbc_node_find_subkey(nullptr, "kernel.sub"), sub);
	EXPECT_EQ(xbc_node_find_subkey(nullptr, "kernel.sub."), sub) << "a trailing dot";
	EXPECT_EQ(xbc_node_find_subkey(sub, "nope"), nullptr);
	EXPECT_TRUE(xbc_node_is_key(sub));
	EXPECT_FALSE(xbc_node_is_leaf(sub));

	xbc_find_value("kernel.arr", &vnode);
	ASSERT_NE(vnode, nullptr);
	EXPECT_TRUE(xbc_node_is_value(vnode));
	EXPECT_TRUE(xbc_node_is_array(vnode));
	EXPECT_FALSE(xbc_node_is_array(xbc_node_get_child(xbc_node_get_child(vnode))));
}

TEST_F(Bootconfig, ComposeKey)
{
	ASSERT_GT(load(sample), 0);
	struct xbc_node *kernel = xbc_find_node("kernel");
	struct xbc_node *deep = xbc_find_node("kernel.sub.deep");
	struct xbc_node *init = xbc_find_node("init");
	char buf[64];

	ASSERT_NE(deep, nullptr);
	EXPECT_EQ(xbc_node_compose_key(deep, buf, sizeof(buf)), 15);
	EXPECT_STREQ(buf, "kernel.sub.deep");
	EXPECT_EQ(xbc_node_compose_key_after(kernel, deep, buf, sizeof(buf)), 8);
	EXPECT_STREQ(buf, "sub.deep");

	memset(buf, 'Q', sizeof(buf));
	EXPECT_EQ(xbc_node_compose_key(deep, buf, 5), 15) << "the full length";
	EXPECT_STREQ(buf, "kern");
	EXPECT_EQ(xbc_node_compose_key(deep, buf, 8), 15);
	EXPECT_STREQ(buf, "kernel.");

	EXPECT_EQ(xbc_node_compose_key_after(init, deep, buf, sizeof(buf)), -EINVAL);
	EXPECT_EQ(xbc_node_compose_key(nullptr, buf, sizeof(buf)), -EINVAL);
	EXPECT_EQ(xbc_node_compose_key_after(kernel, kernel, buf, sizeof(buf)), -EINVAL);

	/* Every element of an array stands for the array's key. */
	struct xbc_node *v;
	xbc_find_value("kernel.arr", &v);
	for (; v; v = xbc_node_get_child(v)) {
		EXPECT_EQ(xbc_node_compose_key(v, buf, sizeof(buf)), 10);
		EXPECT_STREQ(buf, "kernel.arr");
	}
}

TEST_F(Bootconfig, ComposeKeyDepthLimit)
{
	std::string key = "a";

	for (int k = 1; k < 16; k++)
		key += ".a";
	ASSERT_EQ(load(key + " = 1"), 17);
	struct xbc_node *leaf = xbc_find_node(key.c_str());
	char buf[64];

	ASSERT_NE(leaf, nullptr);
	/* The parser accepts 16 key words, so such a key must also have a name. */
	EXPECT_EQ(xbc_node_compose_key(leaf, buf, sizeof(buf)), 31);
	EXPECT_EQ(std::string(buf), key);
	EXPECT_EQ(xbc_node_compose_key_after(xbc_root_node(), leaf, buf, sizeof(buf)), 29);
	EXPECT_EQ(std::string(buf), key.substr(2));
	EXPECT_EQ(cmdline(nullptr), key + "=1 ");
}

TEST_F(Bootconfig, Iterators)
{
	ASSERT_GT(load(sample), 0);
	struct xbc_node *knode, *child, *anode;
	const char *val;
	std::vector<std::string> seen;
	char buf[64];

	xbc_for_each_key_value(knode, val) {
		xbc_node_compose_key(knode, buf, sizeof(buf));
		seen.push_back(std::string(buf) + "=" + val);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{ "kernel.foo=bar", "kernel.baz=a b",
						   "kernel.qux=", "kernel.arr=1",
						   "kernel.sub.deep=1", "kernel.sub.tab=t\tt",
						   "init.x=y", "top=v", "top.under=w" }));

	struct xbc_node *kernel = xbc_find_node("kernel");
	seen.clear();
	xbc_node_for_each_subkey(kernel, child)
		seen.push_back(xbc_node_get_data(child));
	EXPECT_EQ(seen, (std::vector<std::string>{ "foo", "baz", "qux", "arr", "sub" }));

	struct xbc_node *top = xbc_find_node("top");
	seen.clear();
	xbc_node_for_each_child(top, child)
		seen.push_back(xbc_node_get_data(child));
	EXPECT_EQ(seen, (std::vector<std::string>{ "v", "under" }));

	seen.clear();
	xbc_node_for_each_array_value(kernel, "arr", anode, val)
		seen.push_back(val);
	EXPECT_EQ(seen, (std::vector<std::string>{ "1", "2", "3" }));
	seen.clear();
	xbc_node_for_each_array_value(kernel, "qux", anode, val)
		seen.push_back(std::string("[") + val + "]");
	EXPECT_EQ(seen, (std::vector<std::string>{ "[]" })) << "one round for a key without value";
	seen.clear();
	xbc_node_for_each_array_value(kernel, "missing", anode, val)
		seen.push_back(val);
	EXPECT_TRUE(seen.empty());

	/* Leaves under one root, and a root that is a leaf itself. */
	struct xbc_node *leaf = xbc_node_find_next_leaf(kernel, nullptr);
	ASSERT_NE(leaf, nullptr);
	EXPECT_STREQ(xbc_node_get_data(leaf), "foo");
	struct xbc_node *foo = xbc_find_node("kernel.foo");
	EXPECT_EQ(xbc_node_find_next_leaf(foo, nullptr), foo);
	EXPECT_EQ(xbc_node_find_next_leaf(foo, foo), nullptr);
	/* A leaf with a value and subkeys: its subkeys come next. */
	EXPECT_EQ(xbc_node_find_next_leaf(top, top), xbc_find_node("top.under"));

	host::clear_log();
	EXPECT_EQ(xbc_node_find_next_key_value(nullptr, nullptr), nullptr);
	EXPECT_NE(host::log().find("WARNING"), std::string::npos);
}

TEST_F(Bootconfig, Cmdline)
{
	ASSERT_GT(load("kernel {\n foo = bar\n baz = \"a b\"\n qux\n}\ninit.x = 1, \"2 3\"\n"
		       "kernel.e = \"\"\n"), 0);
	EXPECT_EQ(cmdline(xbc_find_node("kernel")), "foo=bar baz=\"a b\" qux e= ");
	EXPECT_EQ(cmdline(xbc_find_node("init")), "x=1 x=\"2 3\" ");
	EXPECT_EQ(cmdline(nullptr), "kernel.foo=bar kernel.baz=\"a b\" kernel.qux kernel.e= "
				    "init.x=1 init.x=\"2 3\" ");
	EXPECT_EQ(cmdline(xbc_find_node("kernel.foo")), "error " + std::to_string(-EINVAL));

	/* A short buffer holds a terminated prefix; the full length is returned. */
	char buf[10];
	memset(buf, 'Q', sizeof(buf));
	EXPECT_EQ(xbc_snprint_cmdline(buf, sizeof(buf), xbc_find_node("kernel")), 25);
	EXPECT_STREQ(buf, "foo=bar b");
}

/* Before the object allocator is up, the copy and the table come from boot memory. */
TEST_F(Bootconfig, EarlyUsesBootMemory)
{
	std::vector<unsigned char> buf(1 << 20);
	uintptr_t va = ((uintptr_t)buf.data() + PAGE_SIZE - 1) & ~(uintptr_t)(PAGE_SIZE - 1);
	phys_addr_t pa = __pa(va);
	size_t len = (1 << 20) - PAGE_SIZE;

	host::set_slab_available(false);
	ASSERT_EQ(memblock_add(pa, len), 0);
	ASSERT_EQ(load("a = 1\nb { c = x }"), 5);

	uintptr_t root = (uintptr_t)xbc_root_node();
	const char *text = xbc_node_get_data(xbc_root_node());
	EXPECT_TRUE(root >= va && root < va + len) << "the table is boot memory";
	EXPECT_TRUE((uintptr_t)text >= va && (uintptr_t)text < va + len);
	EXPECT_EQ(root % 64, 0u);
	EXPECT_EQ((uintptr_t)text % 64, 0u);
	EXPECT_TRUE(memblock_is_reserved(__pa(root)));
	EXPECT_TRUE(memblock_is_reserved(__pa(text)));
	EXPECT_EQ(values("b.c"), (std::vector<std::string>{ "x" }));

	_xbc_exit(true);
	EXPECT_FALSE(memblock_is_reserved(__pa(root))) << "given straight back";
	EXPECT_FALSE(memblock_is_reserved(__pa(text)));

	/* A failed parse gives its memory back too. */
	EXPECT_EQ(load("a = 1 }"), -EINVAL);
	EXPECT_FALSE(memblock_is_reserved(__pa(root)));
	EXPECT_EQ(memblock.reserved.total_size, 0u) << "nothing left reserved";

	memblock_remove(pa, len);
	host::set_slab_available(true);
}

/* Random configurations written in random forms, read back and compared with the model. */
TEST_F(Bootconfig, RandomRoundTrip)
{
	std::mt19937_64 rng(host::test_seed());
	const char *words[] = { "a", "b", "c", "dd", "e-f", "g_h", "x1" };

	for (int iter = 0; iter < 300; iter++) {
		/* key path -> values (empty vector: a key without value) */
		std::map<std::string, std::vector<std::string>> model;
		std::string text;
		int nkeys = 1 + (int)(rng() % 12);

		for (int k = 0; k < nkeys; k++) {
			std::vector<std::string> path;
			int depth = 1 + (int)(rng() % 4);

			for (int d = 0; d < depth; d++)
				path.push_back(words[rng() % 7]);
			std::string dotted;
			for (auto &w : path)
				dotted += (dotted.empty() ? "" : ".") + w;
			/* Keep leaves leaves: no key that is a prefix of another, or equal. */
			bool clash = false;
			for (auto &[key, vals] : model) {
				(void)vals;
				if (key == dotted || key.rfind(dotted + ".", 0) == 0 ||
				    dotted.rfind(key + ".", 0) == 0)
					clash = true;
			}
			if (clash)
				continue;

			std::vector<std::string> vals;
			int nvals = (int)(rng() % 4);
			for (int v = 0; v < nvals; v++) {
				std::string val;
				int len = 1 + (int)(rng() % 5);
				for (int i = 0; i < len; i++)
					val += "xy z,;#}"[rng() % 8];
				vals.push_back(val);
			}
			model[dotted] = vals;

			/* The value list: always quoted (they may hold delimiters). */
			std::string rhs;
			for (size_t v = 0; v < vals.size(); v++) {
				rhs += (v ? (rng() % 2 ? ", " : ",\n  # note\n ") : "");
				rhs += "\"" + vals[v] + "\"";
			}
			std::string stmt = vals.empty() ? "" : " = " + rhs;
			if (path.size() > 1 && rng() % 2) {
				/* The first word as a block. */
				std::string rest = dotted.substr(path[0].size() + 1);
				text += path[0] + " {\n\t" + rest + stmt +
					(rng() % 2 ? "\n}\n" : " }\n");
			} else {
				text += dotted + stmt + (rng() % 2 ? "\n" : ";");
			}
		}
		if (model.empty())
			continue;

		ASSERT_GT(load(text), 0) << text << "\n" << (msg ? msg : "") << " at " << pos;

		std::map<std::string, std::vector<std::string>> seen;
		struct xbc_node *knode;
		const char *val;
		char buf[XBC_KEYLEN_MAX];

		xbc_for_each_key_value(knode, val) {
			ASSERT_GT(xbc_node_compose_key(knode, buf, sizeof(buf)), 0);
			std::vector<std::string> vals;
			struct xbc_node *v = xbc_node_get_child(knode);
			if (v) {
				xbc_array_for_each_value(v, val)
					vals.push_back(val);
			}
			seen[buf] = vals;
		}
		ASSERT_EQ(seen, model) << text;
		for (auto &[key, vals] : model) {
			struct xbc_node *vnode;
			const char *first = xbc_find_value(key.c_str(), &vnode);
			ASSERT_NE(first, nullptr) << key;
			EXPECT_EQ(std::string(first), vals.empty() ? "" : vals[0]) << key;
		}
	}
}

} /* namespace */
