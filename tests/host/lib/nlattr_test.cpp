/*
 * Netlink attributes: a table of attribute streams against a policy covering every policy
 * type, checking the error, the extended-ack message, attribute and policy entry, under
 * liberal and strict validation; the rate-limited kernel-log warnings; parsing into tables;
 * the effective ranges; the sizes a policy needs; and building attributes into buffers with
 * the tailroom checks, nesting, typed writers and readers.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <net/netlink.h>
#include <norvu/errno.h>
#include <norvu/sched.h>
#include <norvu/skbuff.h>
#include <norvu/slab.h>

namespace {

/* ---------------------------------------------------------------------------------------- */
/* Building raw attribute streams */

using bytes = std::vector<unsigned char>;

bytes attr(u16 type, const bytes &payload, int len_delta = 0)
{
	bytes out(4);
	u16 len = (u16)(4 + payload.size() + len_delta);

	memcpy(&out[0], &len, 2);
	memcpy(&out[2], &type, 2);
	out.insert(out.end(), payload.begin(), payload.end());
	while (out.size() % 4)
		out.push_back(0);
	return out;
}

template <typename T> bytes val(T v)
{
	bytes b(sizeof(T));
	memcpy(b.data(), &v, sizeof(T));
	return b;
}

bytes str(const char *s, bool nul)
{
	return bytes(s, s + strlen(s) + (nul ? 1 : 0));
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

bytes nest(u16 type, const bytes &inner, bool flag = true)
{
	return attr((u16)(type | (flag ? NLA_F_NESTED : 0)), inner);
}

/* ---------------------------------------------------------------------------------------- */
/* The policy */

enum {
	A_UNSPEC,
	A_U8, A_U16, A_U32, A_U64, A_STRING, A_FLAG, A_MSECS, A_NESTED, A_NESTED_ARRAY,
	A_NUL_STRING, A_BINARY, A_S8, A_S16, A_S32, A_S64, A_BITFIELD32, A_REJECT, A_BE16,
	A_BE32, A_SINT, A_UINT,
	A_U8_RANGE, A_MASK, A_BIN_RANGE, A_WARN_TOO_LONG, A_U16_RANGE_PTR, A_S32_MIN, A_U32_MAX,
	A_FN, A_REJECT_NOMSG, A_UNSPEC_LEN, A_BE16_RANGE, A_S16_RANGE_PTR, A_U32_LEN2,
	__A_MAX,
};
constexpr int A_MAX = __A_MAX - 1;

enum { I_UNSPEC, I_U32, I_SELF, __I_MAX };

extern const struct nla_policy inner_policy[__I_MAX];
const struct nla_policy inner_policy[__I_MAX] = {
	{},
	NLA_POLICY(NLA_U32),
	__nla_policy_nested(NLA_NESTED, I_SELF, inner_policy),
};

const struct netlink_range_validation u16_range = { 100, 200 };
const struct netlink_range_validation_signed s16_range = { -300, -100 };

int reject_13(const struct nlattr *attr, struct netlink_ext_ack *extack)
{
	if (nla_get_u32(attr) == 13) {
		NL_SET_ERR_MSG_ATTR(extack, attr, "thirteen");
		return -EDOM;
	}
	return 1;	/* positive: accepted */
}

const struct nla_policy policy[A_MAX + 1] = {
	{},
	NLA_POLICY(NLA_U8),
	NLA_POLICY(NLA_U16),
	NLA_POLICY(NLA_U32),
	NLA_POLICY(NLA_U64),
	NLA_POLICY_LEN(NLA_STRING, 4),
	NLA_POLICY(NLA_FLAG),
	NLA_POLICY(NLA_MSECS),
	NLA_POLICY_NESTED(inner_policy),
	NLA_POLICY_NESTED_ARRAY(inner_policy),
	NLA_POLICY_LEN(NLA_NUL_STRING, 4),
	NLA_POLICY_LEN(NLA_BINARY, 6),
	NLA_POLICY(NLA_S8),
	NLA_POLICY(NLA_S16),
	NLA_POLICY(NLA_S32),
	NLA_POLICY(NLA_S64),
	NLA_POLICY_BITFIELD32(0x3),
	NLA_POLICY_REJECT("no longer supported"),
	NLA_POLICY(NLA_BE16),
	NLA_POLICY(NLA_BE32),
	NLA_POLICY(NLA_SINT),
	NLA_POLICY(NLA_UINT),
	NLA_POLICY_RANGE(NLA_U8, 10, 20),
	NLA_POLICY_MASK(NLA_U32, 0xF0),
	__nla_policy_min_max(NLA_BINARY, NLA_VALIDATE_RANGE, 2, 4),
	NLA_POLICY_EXACT_LEN_WARN(4),
	NLA_POLICY_FULL_RANGE(NLA_U16, &u16_range),
	NLA_POLICY_MIN(NLA_S32, -5),
	NLA_POLICY_MAX(NLA_U32, 1000),
	NLA_POLICY_VALIDATE_FN(NLA_U32, reject_13),
	NLA_POLICY(NLA_REJECT),
	NLA_POLICY_LEN(NLA_UNSPEC, 3),
	NLA_POLICY_RANGE(NLA_BE16, 1, 10),
	NLA_POLICY_FULL_RANGE_SIGNED(NLA_S16, &s16_range),
	NLA_POLICY_LEN(NLA_U32, 2),
};

static_assert(ARRAY_SIZE(policy) == __A_MAX);

constexpr unsigned LIB = NL_VALIDATE_LIBERAL;
constexpr unsigned STRICT = NL_VALIDATE_STRICT;

const char *FAILED = "Attribute failed policy validation";

/* Which entry the extended ack must name as the policy. */
enum pol_kind { POL_NONE, POL_ENTRY, POL_INNER_ENTRY, POL_INNER_ARRAY };

struct vcase {
	const char *name;
	bytes stream;
	unsigned validate;
	int err;
	const char *msg;	/* null: no message */
	int bad_offset;		/* offset of the reported attribute, -1: none */
	pol_kind pol;
	int pol_type;		/* entry of policy (or inner_policy) */
};

std::vector<vcase> cases()
{
	const bytes u32_8 = attr(A_U32, val<u64>(1));
	std::vector<vcase> v = {
		{ "u32 exact", attr(A_U32, val<u32>(7)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "u32 long liberal", u32_8, LIB, 0, nullptr, -1, POL_NONE, 0 },
		{ "u32 long strict", u32_8, NL_VALIDATE_STRICT_ATTRS, -EINVAL,
		  "invalid attribute length", 0, POL_ENTRY, A_U32 },
		{ "u32 short", attr(A_U32, val<u16>(1)), LIB, -ERANGE, FAILED, 0, POL_ENTRY, A_U32 },
		{ "u8 empty", attr(A_U8, {}), LIB, -ERANGE, FAILED, 0, POL_ENTRY, A_U8 },
		{ "u64 short", attr(A_U64, val<u32>(1)), LIB, -ERANGE, FAILED, 0, POL_ENTRY, A_U64 },
		{ "msecs", attr(A_MSECS, val<u64>(1)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "msecs short", attr(A_MSECS, val<u32>(1)), LIB, -ERANGE, FAILED, 0, POL_ENTRY,
		  A_MSECS },
		{ "string 4 + nul", attr(A_STRING, str("abcd", true)), STRICT, 0, nullptr, -1,
		  POL_NONE, 0 },
		{ "string 4", attr(A_STRING, str("abcd", false)), STRICT, 0, nullptr, -1, POL_NONE,
		  0 },
		{ "string 5", attr(A_STRING, str("abcde", false)), LIB, -ERANGE, FAILED, 0,
		  POL_ENTRY, A_STRING },
		{ "string empty", attr(A_STRING, {}), LIB, -ERANGE, FAILED, 0, POL_ENTRY,
		  A_STRING },
		{ "nul string ok", attr(A_NUL_STRING, str("abcd", true)), STRICT, 0, nullptr, -1,
		  POL_NONE, 0 },
		{ "nul string 5", attr(A_NUL_STRING, str("abcde", true)), LIB, -EINVAL, FAILED, 0,
		  POL_ENTRY, A_NUL_STRING },
		{ "nul string unterminated", attr(A_NUL_STRING, str("abc", false)), LIB, -EINVAL,
		  FAILED, 0, POL_ENTRY, A_NUL_STRING },
		{ "nul string empty", attr(A_NUL_STRING, {}), LIB, -EINVAL, FAILED, 0, POL_ENTRY,
		  A_NUL_STRING },
		{ "flag", attr(A_FLAG, {}), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "flag with payload", attr(A_FLAG, val<u8>(1)), LIB, -ERANGE, FAILED, 0,
		  POL_ENTRY, A_FLAG },
		{ "binary max", attr(A_BINARY, bytes(6, 1)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "binary too long", attr(A_BINARY, bytes(7, 1)), LIB, -ERANGE, FAILED, 0,
		  POL_ENTRY, A_BINARY },
		{ "s8 -1", attr(A_S8, val<s8>(-1)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "s64", attr(A_S64, val<s64>(-1)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "s16 long strict", attr(A_S16, val<s32>(1)), STRICT, -EINVAL,
		  "invalid attribute length", 0, POL_ENTRY, A_S16 },
		{ "bitfield ok", attr(A_BITFIELD32, cat({ val<u32>(1), val<u32>(3) })), STRICT, 0,
		  nullptr, -1, POL_NONE, 0 },
		{ "bitfield unselected value", attr(A_BITFIELD32, cat({ val<u32>(3), val<u32>(1) })),
		  LIB, -EINVAL, FAILED, 0, POL_ENTRY, A_BITFIELD32 },
		{ "bitfield invalid selector", attr(A_BITFIELD32, cat({ val<u32>(0), val<u32>(4) })),
		  LIB, -EINVAL, FAILED, 0, POL_ENTRY, A_BITFIELD32 },
		{ "bitfield invalid value", attr(A_BITFIELD32, cat({ val<u32>(8), val<u32>(8) })),
		  LIB, -EINVAL, FAILED, 0, POL_ENTRY, A_BITFIELD32 },
		{ "bitfield short", attr(A_BITFIELD32, val<u32>(1)), LIB, -ERANGE, FAILED, 0,
		  POL_ENTRY, A_BITFIELD32 },
		{ "reject", attr(A_REJECT, val<u32>(1)), LIB, -EINVAL, "no longer supported", 0,
		  POL_NONE, 0 },
		{ "reject without message", attr(A_REJECT_NOMSG, {}), LIB, -EINVAL, FAILED, 0,
		  POL_ENTRY, A_REJECT_NOMSG },
		{ "be16", attr(A_BE16, val<u16>(1)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "be32 short", attr(A_BE32, val<u16>(1)), LIB, -ERANGE, FAILED, 0, POL_ENTRY,
		  A_BE32 },
		{ "uint 4", attr(A_UINT, val<u32>(1)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "uint 8", attr(A_UINT, val<u64>(1)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "uint 6", attr(A_UINT, bytes(6, 0)), LIB, -EINVAL, "invalid attribute length", 0,
		  POL_ENTRY, A_UINT },
		{ "sint 2", attr(A_SINT, val<s16>(1)), LIB, -EINVAL, "invalid attribute length", 0,
		  POL_ENTRY, A_SINT },
		{ "u8 range low", attr(A_U8_RANGE, val<u8>(10)), STRICT, 0, nullptr, -1, POL_NONE,
		  0 },
		{ "u8 range high", attr(A_U8_RANGE, val<u8>(21)), LIB, -ERANGE,
		  "integer out of range", 0, POL_ENTRY, A_U8_RANGE },
		{ "u8 range below", attr(A_U8_RANGE, val<u8>(9)), LIB, -ERANGE,
		  "integer out of range", 0, POL_ENTRY, A_U8_RANGE },
		{ "mask ok", attr(A_MASK, val<u32>(0x30)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "mask reserved", attr(A_MASK, val<u32>(0x31)), LIB, -EINVAL, "reserved bit set", 0,
		  POL_NONE, 0 },
		{ "binary range ok", attr(A_BIN_RANGE, bytes(3, 0)), STRICT, 0, nullptr, -1,
		  POL_NONE, 0 },
		{ "binary range long", attr(A_BIN_RANGE, bytes(5, 0)), LIB, -ERANGE,
		  "binary attribute size out of range", 0, POL_ENTRY, A_BIN_RANGE },
		{ "binary range short", attr(A_BIN_RANGE, bytes(1, 0)), LIB, -ERANGE,
		  "binary attribute size out of range", 0, POL_ENTRY, A_BIN_RANGE },
		{ "warn too long liberal", attr(A_WARN_TOO_LONG, bytes(5, 0)), LIB, 0, nullptr, -1,
		  POL_NONE, 0 },
		{ "warn too long strict", attr(A_WARN_TOO_LONG, bytes(5, 0)),
		  NL_VALIDATE_STRICT_ATTRS, -EINVAL, "invalid attribute length", 0, POL_ENTRY,
		  A_WARN_TOO_LONG },
		{ "warn too long short", attr(A_WARN_TOO_LONG, bytes(3, 0)), LIB, -ERANGE,
		  "binary attribute size out of range", 0, POL_ENTRY, A_WARN_TOO_LONG },
		{ "warn too long exact", attr(A_WARN_TOO_LONG, bytes(4, 0)), STRICT, 0, nullptr, -1,
		  POL_NONE, 0 },
		{ "range ptr ok", attr(A_U16_RANGE_PTR, val<u16>(200)), STRICT, 0, nullptr, -1,
		  POL_NONE, 0 },
		{ "range ptr low", attr(A_U16_RANGE_PTR, val<u16>(99)), LIB, -ERANGE,
		  "integer out of range", 0, POL_ENTRY, A_U16_RANGE_PTR },
		{ "signed range ptr", attr(A_S16_RANGE_PTR, val<s16>(-99)), LIB, -ERANGE,
		  "integer out of range", 0, POL_ENTRY, A_S16_RANGE_PTR },
		{ "signed range ptr ok", attr(A_S16_RANGE_PTR, val<s16>(-300)), STRICT, 0, nullptr,
		  -1, POL_NONE, 0 },
		{ "s32 min", attr(A_S32_MIN, val<s32>(-6)), LIB, -ERANGE, "integer out of range", 0,
		  POL_ENTRY, A_S32_MIN },
		{ "u32 max", attr(A_U32_MAX, val<u32>(1001)), LIB, -ERANGE, "integer out of range",
		  0, POL_ENTRY, A_U32_MAX },
		{ "be16 range (network order)", attr(A_BE16_RANGE, val<u16>(0x0B00)), LIB, -ERANGE,
		  "integer out of range", 0, POL_ENTRY, A_BE16_RANGE },
		{ "be16 range ok", attr(A_BE16_RANGE, val<u16>(0x0A00)), STRICT, 0, nullptr, -1,
		  POL_NONE, 0 },
		{ "function rejects", attr(A_FN, val<u32>(13)), LIB, -EDOM, "thirteen", 0, POL_NONE,
		  0 },
		{ "function accepts", attr(A_FN, val<u32>(12)), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "short u32 despite len 2", attr(A_U32_LEN2, val<u16>(1)), LIB, -ERANGE, FAILED, 0,
		  POL_ENTRY, A_U32_LEN2 },
		{ "unspec strict", attr(A_UNSPEC_LEN, bytes(3, 0)), STRICT, -EINVAL,
		  "Unsupported attribute", 0, POL_NONE, 0 },
		{ "unspec short", attr(A_UNSPEC_LEN, bytes(2, 0)), LIB, -ERANGE, FAILED, 0,
		  POL_ENTRY, A_UNSPEC_LEN },
		{ "unspec nested flag allowed", attr(A_UNSPEC_LEN | NLA_F_NESTED, bytes(3, 0)),
		  NL_VALIDATE_NESTED, 0, nullptr, -1, POL_NONE, 0 },
		{ "unknown type liberal", attr(A_MAX + 1, val<u32>(1)), LIB, 0, nullptr, -1,
		  POL_NONE, 0 },
		{ "unknown type strict", attr(A_MAX + 1, val<u32>(1)), STRICT, -EINVAL,
		  "Unknown attribute type", 0, POL_NONE, 0 },
		{ "type 0 strict", attr(0, val<u32>(1)), STRICT, -EINVAL, "Unknown attribute type", 0,
		  POL_NONE, 0 },
		{ "nested missing flag", nest(A_NESTED, attr(I_U32, val<u32>(1)), false), STRICT,
		  -EINVAL, "NLA_F_NESTED is missing", 0, POL_ENTRY, A_NESTED },
		{ "nested missing flag liberal", nest(A_NESTED, attr(I_U32, val<u32>(1)), false), LIB,
		  0, nullptr, -1, POL_NONE, 0 },
		{ "flag not expected", attr(A_U32 | NLA_F_NESTED, val<u32>(1)), STRICT, -EINVAL,
		  "NLA_F_NESTED not expected", 0, POL_ENTRY, A_U32 },
		{ "nested empty", nest(A_NESTED, {}), STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "nested 2 bytes", attr(A_NESTED | NLA_F_NESTED, bytes(2, 0)), LIB, -ERANGE, FAILED,
		  0, POL_ENTRY, A_NESTED },
		{ "nested inner error", nest(A_NESTED, attr(I_U32, val<u16>(1))), LIB, -ERANGE,
		  FAILED, 4, POL_INNER_ENTRY, I_U32 },
		{ "nested inner unknown", nest(A_NESTED, attr(9, val<u32>(1))), STRICT, -EINVAL,
		  "Unknown attribute type", 4, POL_NONE, 0 },
		{ "array ok",
		  nest(A_NESTED_ARRAY, cat({ nest(1, attr(I_U32, val<u32>(1))), nest(2, {}),
					     nest(3, attr(I_U32, val<u32>(2))) })),
		  STRICT, 0, nullptr, -1, POL_NONE, 0 },
		{ "array element short", nest(A_NESTED_ARRAY, attr(1, bytes(2, 0))), LIB, -ERANGE,
		  "Array element too short", 4, POL_INNER_ARRAY, 0 },
		{ "array element inner error",
		  nest(A_NESTED_ARRAY, nest(1, attr(I_U32, bytes(1, 0)))), LIB, -ERANGE, FAILED, 8,
		  POL_INNER_ENTRY, I_U32 },
		{ "array 3 bytes", attr(A_NESTED_ARRAY | NLA_F_NESTED, bytes(3, 0)), LIB, -ERANGE,
		  FAILED, 0, POL_ENTRY, A_NESTED_ARRAY },
		{ "leftover liberal", cat({ attr(A_FLAG, {}), bytes(3, 0) }), LIB, 0,
		  "bytes leftover after parsing attributes", -1, POL_NONE, 0 },
		{ "leftover strict", cat({ attr(A_FLAG, {}), bytes(3, 0) }), STRICT, -EINVAL,
		  "bytes leftover after parsing attributes", -1, POL_NONE, 0 },
		{ "nla_len 2 ends the walk", cat({ attr(A_U32, {}, -2), attr(A_U32, val<u32>(0)) }),
		  NL_VALIDATE_TRAILING, -EINVAL, "bytes leftover after parsing attributes", -1,
		  POL_NONE, 0 },
		{ "nla_len past the end", attr(A_U32, val<u32>(0), 8), NL_VALIDATE_TRAILING, -EINVAL,
		  "bytes leftover after parsing attributes", -1, POL_NONE, 0 },
		{ "second attribute fails", cat({ attr(A_U8, val<u8>(1)), attr(A_U16, {}) }), LIB,
		  -ERANGE, FAILED, 8, POL_ENTRY, A_U16 },
	};
	return v;
}

class NlattrValidate : public testing::Test {
protected:
	void SetUp() override
	{
		/* A fresh rate-limit window for the kernel-log warnings. */
		host::advance_jiffies(100000);
		host::clear_log();
	}
	void TearDown() override
	{
		host::release_jiffies();
	}
};

TEST_F(NlattrValidate, TableOfStreams)
{
	for (const auto &c : cases()) {
		SCOPED_TRACE(c.name);
		host::advance_jiffies(10000);
		for (bool with_extack : { true, false }) {
			struct netlink_ext_ack extack = {};
			struct nlattr *tb[A_MAX + 1];
			const struct nlattr *head = (const struct nlattr *)c.stream.data();

			int err = __nla_validate(head, (int)c.stream.size(), A_MAX, policy,
						 c.validate, with_extack ? &extack : nullptr);
			EXPECT_EQ(err, c.err);
			EXPECT_EQ(__nla_parse(tb, A_MAX, head, (int)c.stream.size(), policy,
					      c.validate, nullptr),
				  c.err);
			if (!with_extack)
				continue;
			if (c.msg)
				EXPECT_STREQ(extack._msg, c.msg);
			else
				EXPECT_EQ(extack._msg, nullptr) << extack._msg;
			if (c.bad_offset >= 0)
				EXPECT_EQ((const unsigned char *)extack.bad_attr,
					  c.stream.data() + c.bad_offset);
			else
				EXPECT_EQ(extack.bad_attr, nullptr);
			const struct nla_policy *want = nullptr;
			if (c.pol == POL_ENTRY)
				want = &policy[c.pol_type];
			else if (c.pol == POL_INNER_ENTRY)
				want = &inner_policy[c.pol_type];
			else if (c.pol == POL_INNER_ARRAY)
				want = inner_policy;
			EXPECT_EQ(extack.policy, want);
		}
	}
}

TEST_F(NlattrValidate, InvalidLengthWarningIsLoggedEvenWhenAccepted)
{
	/* A fixed-size type of the wrong size, and the warn-too-long binary: its own type. */
	const struct {
		int type;
		bytes payload;
	} cases[] = { { A_U32, val<u64>(5) }, { A_WARN_TOO_LONG, bytes(9, 0) } };

	for (const auto &c : cases) {
		bytes s = attr(c.type, c.payload);
		char want[128];

		host::advance_jiffies(10000);	/* out of the previous warning's rate limit */
		host::clear_log();
		snprintf(want, sizeof(want),
			 "netlink: '%s': attribute type %d has an invalid length.\n", current->comm,
			 c.type);
		EXPECT_EQ(nla_validate_deprecated((const struct nlattr *)s.data(), (int)s.size(),
						  A_MAX, policy, nullptr),
			  0)
			<< c.type;
		EXPECT_NE(host::log().find(want), std::string::npos) << host::log();
	}
}

TEST_F(NlattrValidate, LeftoverWarningIsRateLimitedPerSite)
{
	bytes s = cat({ attr(A_FLAG, {}), bytes(3, 0) });
	char want[128];

	snprintf(want, sizeof(want),
		 "netlink: 3 bytes leftover after parsing attributes in process `%s'.\n",
		 current->comm);
	for (int i = 0; i < 15; i++)
		EXPECT_EQ(nla_validate_deprecated((const struct nlattr *)s.data(), 7, A_MAX, policy,
						  nullptr),
			  0);
	std::string log = host::log();
	size_t count = 0;
	for (size_t pos = log.find(want); pos != std::string::npos; pos = log.find(want, pos + 1))
		count++;
	EXPECT_EQ(count, 10u);
}

/* Builds @levels nested attributes of inner_policy's self type around one u32. */
bytes deep(int levels)
{
	bytes b = attr(I_U32, val<u32>(1));
	for (int i = 0; i < levels; i++)
		b = nest(I_SELF, b);
	return b;
}

TEST_F(NlattrValidate, RecursionDepthLimit)
{
	for (int levels : { 9, 10, 11 }) {
		struct netlink_ext_ack extack = {};
		bytes s = deep(levels);
		int err = __nla_validate((const struct nlattr *)s.data(), (int)s.size(), I_SELF,
					 inner_policy, NL_VALIDATE_STRICT, &extack);
		if (levels < 10) {
			EXPECT_EQ(err, 0);
			continue;
		}
		EXPECT_EQ(err, -EINVAL) << levels;
		EXPECT_STREQ(extack._msg, "allowed policy recursion depth exceeded");
		EXPECT_EQ(extack.bad_attr, nullptr);
	}
}

TEST_F(NlattrValidate, StrictStartType)
{
	enum { S_U32_A = 1, S_U32_B = 4, S_U32_C = 5, S_U32_D = 6, S_MAX = 6 };
	const struct nla_policy strict_from_5[S_MAX + 1] = {
		NLA_POLICY_STRICT_START(5), NLA_POLICY(NLA_U32), {}, {},
		NLA_POLICY(NLA_U32), NLA_POLICY(NLA_U32), NLA_POLICY(NLA_U32),
	};

	for (int type : { S_U32_A, S_U32_B, S_U32_C, S_U32_D }) {
		struct netlink_ext_ack extack = {};
		bytes s = attr((u16)type, val<u64>(1));
		int err = nla_validate_deprecated((const struct nlattr *)s.data(), (int)s.size(),
						  S_MAX, strict_from_5, &extack);
		if (type < 5) {
			EXPECT_EQ(err, 0) << type;
		} else {
			EXPECT_EQ(err, -EINVAL) << type;
			EXPECT_STREQ(extack._msg, "invalid attribute length");
		}
	}
	/* Unknown types below the start stay liberal. */
	bytes s = attr(2, val<u32>(1));
	EXPECT_EQ(nla_validate_deprecated((const struct nlattr *)s.data(), (int)s.size(), S_MAX,
					  strict_from_5, nullptr),
		  0);
}

TEST_F(NlattrValidate, ParseFillsTheLastOfEachType)
{
	bytes s = cat({ attr(A_U32, val<u32>(1)), attr(A_U8, val<u8>(2)),
			attr(A_U32, val<u32>(3)) });
	struct nlattr *tb[A_MAX + 1];

	memset(tb, 0xAA, sizeof(tb));
	ASSERT_EQ(nla_parse(tb, A_MAX, (const struct nlattr *)s.data(), (int)s.size(), policy,
			    nullptr),
		  0);
	EXPECT_EQ(nla_get_u32(tb[A_U32]), 3u);
	EXPECT_EQ(nla_get_u8(tb[A_U8]), 2u);
	for (int t = 0; t <= A_MAX; t++) {
		if (t == A_U32 || t == A_U8)
			continue;
		EXPECT_EQ(tb[t], nullptr) << t;
	}

	/* Without a policy: no checks, only the table. */
	bytes bad = cat({ attr(A_U32, bytes(1, 9)), attr(A_MAX + 5, {}) });
	ASSERT_EQ(__nla_parse(tb, A_MAX, (const struct nlattr *)bad.data(), (int)bad.size(),
			      nullptr, NL_VALIDATE_STRICT, nullptr),
		  -EINVAL);
	ASSERT_EQ(__nla_parse(tb, A_MAX, (const struct nlattr *)bad.data(), (int)bad.size(),
			      nullptr, NL_VALIDATE_LIBERAL, nullptr),
		  0);
	EXPECT_EQ(nla_len(tb[A_U32]), 1);
}

TEST_F(NlattrValidate, ParseNestedRequiresTheFlag)
{
	bytes inner = attr(I_U32, val<u32>(42));
	bytes with = nest(A_NESTED, inner), without = nest(A_NESTED, inner, false);
	struct nlattr *tb[__I_MAX];
	struct netlink_ext_ack extack = {};

	ASSERT_EQ(nla_parse_nested(tb, I_SELF, (const struct nlattr *)with.data(), inner_policy,
				   &extack),
		  0);
	EXPECT_EQ(nla_get_u32(tb[I_U32]), 42u);
	EXPECT_EQ(nla_parse_nested(tb, I_SELF, (const struct nlattr *)without.data(),
				   inner_policy, &extack),
		  -EINVAL);
	EXPECT_STREQ(extack._msg, "NLA_F_NESTED is missing");
	EXPECT_EQ(extack.bad_attr, (const struct nlattr *)without.data());
	EXPECT_EQ(nla_parse_nested_deprecated(tb, I_SELF, (const struct nlattr *)without.data(),
					      inner_policy, nullptr),
		  0);
}

TEST(NlattrRanges, EffectiveRanges)
{
	struct rcase {
		struct nla_policy pt;
		u64 min, max;
	};
	const struct netlink_range_validation r = { 5, 1ULL << 40 };
	const rcase ucases[] = {
		{ NLA_POLICY(NLA_U8), 0, 255 },
		{ NLA_POLICY(NLA_U16), 0, 0xFFFF },
		{ NLA_POLICY(NLA_BE16), 0, 0xFFFF },
		{ NLA_POLICY(NLA_BINARY), 0, 0xFFFF },
		{ NLA_POLICY(NLA_U32), 0, 0xFFFFFFFF },
		{ NLA_POLICY(NLA_BE32), 0, 0xFFFFFFFF },
		{ NLA_POLICY(NLA_U64), 0, ~0ULL },
		{ NLA_POLICY(NLA_UINT), 0, ~0ULL },
		{ NLA_POLICY(NLA_MSECS), 0, ~0ULL },
		{ NLA_POLICY_RANGE(NLA_U32, 3, 9), 3, 9 },
		{ NLA_POLICY_MIN(NLA_U16, 7), 7, 0xFFFF },
		{ NLA_POLICY_MAX(NLA_U8, 7), 0, 7 },
		{ NLA_POLICY_FULL_RANGE(NLA_U64, &r), 5, 1ULL << 40 },
		{ NLA_POLICY_EXACT_LEN_WARN(16), 16, 16 },
	};
	for (const auto &c : ucases) {
		struct netlink_range_validation got;
		nla_get_range_unsigned(&c.pt, &got);
		EXPECT_EQ(got.min, c.min) << (int)c.pt.type;
		EXPECT_EQ(got.max, c.max) << (int)c.pt.type;
	}

	struct scase {
		struct nla_policy pt;
		s64 min, max;
	};
	const struct netlink_range_validation_signed sr = { -(1LL << 40), 3 };
	const scase scases[] = {
		{ NLA_POLICY(NLA_S8), -128, 127 },
		{ NLA_POLICY(NLA_S16), -32768, 32767 },
		{ NLA_POLICY(NLA_S32), -2147483648LL, 2147483647LL },
		{ NLA_POLICY(NLA_S64), INT64_MIN, INT64_MAX },
		{ NLA_POLICY(NLA_SINT), INT64_MIN, INT64_MAX },
		{ NLA_POLICY_RANGE(NLA_S16, -3, 9), -3, 9 },
		{ NLA_POLICY_MIN(NLA_S8, -7), -7, 127 },
		{ NLA_POLICY_MAX(NLA_S32, -7), -2147483648LL, -7 },
		{ NLA_POLICY_FULL_RANGE_SIGNED(NLA_S64, &sr), -(1LL << 40), 3 },
	};
	for (const auto &c : scases) {
		struct netlink_range_validation_signed got;
		nla_get_range_signed(&c.pt, &got);
		EXPECT_EQ(got.min, c.min) << (int)c.pt.type;
		EXPECT_EQ(got.max, c.max) << (int)c.pt.type;
	}
}

TEST(NlattrPolicyLen, SumsAlignedSizes)
{
	const struct nla_policy p[] = {
		NLA_POLICY(NLA_U8),		/* exact 1: 8 */
		NLA_POLICY(NLA_U64),		/* exact 8: 12 */
		NLA_POLICY_LEN(NLA_STRING, 5),	/* len 5: 12 */
		NLA_POLICY(NLA_MSECS),		/* minimum 8: 12 */
		NLA_POLICY(NLA_FLAG),		/* nothing */
		NLA_POLICY(NLA_BINARY),		/* nothing */
	};

	EXPECT_EQ(nla_policy_len(p, 1), 8);
	EXPECT_EQ(nla_policy_len(p, 6), 8 + 12 + 12 + 12);
	EXPECT_EQ(nla_policy_len(p, 0), 0);
}

/* ---------------------------------------------------------------------------------------- */
/* Building */

struct skb_holder {
	struct sk_buff *skb;
	explicit skb_holder(unsigned int size)
	{
		skb = alloc_skb(size, GFP_KERNEL);
		memset(skb->head, 0xAA, size);
	}
	~skb_holder()
	{
		kfree_skb(skb);
	}
};

TEST(NlattrBuild, PutAddsHeaderPayloadAndZeroPadding)
{
	skb_holder h(64);
	const char payload[5] = { 'h', 'e', 'l', 'l', 'o' };

	ASSERT_EQ(nla_put(h.skb, 7, 5, payload), 0);
	ASSERT_EQ(h.skb->len, 12u);
	const struct nlattr *nla = (const struct nlattr *)h.skb->data;
	EXPECT_EQ(nla->nla_len, 9);
	EXPECT_EQ(nla->nla_type, 7);
	EXPECT_EQ(memcmp(nla_data(nla), payload, 5), 0);
	for (int i = 9; i < 12; i++)
		EXPECT_EQ(h.skb->data[i], 0) << i;
	EXPECT_EQ(h.skb->data[12], 0xAA);
}

TEST(NlattrBuild, ShortTailroomLeavesTheBufferAlone)
{
	skb_holder h(11);
	const char payload[5] = {};

	EXPECT_EQ(nla_put(h.skb, 1, 5, payload), -EMSGSIZE);
	EXPECT_EQ(nla_reserve(h.skb, 1, 5), nullptr);
	EXPECT_EQ(nla_put_64bit(h.skb, 1, 8, payload, 0), -EMSGSIZE);
	EXPECT_EQ(h.skb->len, 0u);
	EXPECT_EQ(h.skb->tail, 0u);
	EXPECT_EQ(h.skb->data[0], 0xAA);

	/* 12 fits exactly. */
	skb_holder h12(12);
	EXPECT_EQ(nla_put(h12.skb, 1, 5, payload), 0);
	EXPECT_EQ(skb_tailroom(h12.skb), 0);
}

TEST(NlattrBuild, FlagTakesFourBytes)
{
	skb_holder h(4);

	ASSERT_EQ(nla_put_flag(h.skb, 3), 0);
	EXPECT_EQ(h.skb->len, 4u);
	EXPECT_EQ(((const struct nlattr *)h.skb->data)->nla_len, 4);
	EXPECT_EQ(nla_put_flag(h.skb, 3), -EMSGSIZE);
}

TEST(NlattrBuild, AppendAndNoHeaderForms)
{
	const char data[5] = { 1, 2, 3, 4, 5 };
	skb_holder h7(7), h8(8), h16(16);

	EXPECT_EQ(nla_append(h7.skb, 5, data), -EMSGSIZE);
	EXPECT_EQ(h7.skb->len, 0u);
	ASSERT_EQ(nla_append(h8.skb, 5, data), 0);
	EXPECT_EQ(h8.skb->len, 5u);
	EXPECT_EQ(h8.skb->data[5], 0xAA);

	ASSERT_EQ(nla_put_nohdr(h16.skb, 5, data), 0);
	EXPECT_EQ(h16.skb->len, 8u);
	EXPECT_EQ(memcmp(h16.skb->data, data, 5), 0);
	EXPECT_EQ(h16.skb->data[5] | h16.skb->data[6] | h16.skb->data[7], 0);
	void *p = nla_reserve_nohdr(h16.skb, 6);
	ASSERT_EQ(p, h16.skb->data + 8);
	EXPECT_EQ(h16.skb->len, 16u);
	EXPECT_EQ(nla_reserve_nohdr(h16.skb, 1), nullptr);
	EXPECT_EQ(nla_put_nohdr(h16.skb, 1, data), -EMSGSIZE);
}

TEST(NlattrBuild, OversizedOrNegativeLengthsAreRefused)
{
	skb_holder h(70000);
	std::vector<char> big(66000);

	EXPECT_EQ(nla_put(h.skb, 1, (int)big.size(), big.data()), -EMSGSIZE);
	EXPECT_EQ(nla_reserve(h.skb, 1, 65532), nullptr);
	EXPECT_EQ(nla_put(h.skb, 1, -4, big.data()), -EMSGSIZE);
	EXPECT_EQ(nla_append(h.skb, -1, big.data()), -EMSGSIZE);
	EXPECT_EQ(h.skb->len, 0u);
	ASSERT_NE(nla_reserve(h.skb, 1, 65531), nullptr);
	EXPECT_EQ(((const struct nlattr *)h.skb->data)->nla_len, 65535);
}

TEST(NlattrBuild, PagedBufferHasNoTailroom)
{
	skb_holder h(64);

	h.skb->data_len = 10;
	h.skb->len = 10;
	EXPECT_EQ(skb_tailroom(h.skb), 0);
	EXPECT_EQ(nla_put_u8(h.skb, 1, 1), -EMSGSIZE);
	h.skb->data_len = 0;
	h.skb->len = 0;
}

TEST(NlattrBuild, TypedWritersAndReadersRoundTrip)
{
	skb_holder h(512);
	struct sk_buff *skb = h.skb;

	ASSERT_EQ(nla_put_u8(skb, 1, 0xAB), 0);
	ASSERT_EQ(nla_put_u16(skb, 2, 0xABCD), 0);
	ASSERT_EQ(nla_put_u32(skb, 3, 0xDEADBEEF), 0);
	ASSERT_EQ(nla_put_u64_64bit(skb, 4, 0x0123456789ABCDEFULL, 0), 0);
	ASSERT_EQ(nla_put_s8(skb, 5, -3), 0);
	ASSERT_EQ(nla_put_s16(skb, 6, -300), 0);
	ASSERT_EQ(nla_put_s32(skb, 7, -70000), 0);
	ASSERT_EQ(nla_put_s64(skb, 8, -(1LL << 40), 0), 0);
	ASSERT_EQ(nla_put_string(skb, 9, "norvu"), 0);
	ASSERT_EQ(nla_put_uint(skb, 10, 5), 0);
	ASSERT_EQ(nla_put_uint(skb, 11, 1ULL << 33), 0);
	ASSERT_EQ(nla_put_sint(skb, 12, -5), 0);
	ASSERT_EQ(nla_put_sint(skb, 13, -(1LL << 33)), 0);
	ASSERT_EQ(nla_put_be16(skb, 14, 0x3412), 0);
	ASSERT_EQ(nla_put_bitfield32(skb, 15, 1, 3), 0);
	ASSERT_EQ(nla_put_msecs(skb, 16, 1500, 0), 0);

	struct nlattr *tb[17];
	ASSERT_EQ(nla_parse_deprecated(tb, 16, (const struct nlattr *)skb->data, (int)skb->len,
				       nullptr, nullptr),
		  0);
	EXPECT_EQ(nla_get_u8(tb[1]), 0xAB);
	EXPECT_EQ(nla_get_u16(tb[2]), 0xABCD);
	EXPECT_EQ(nla_get_u32(tb[3]), 0xDEADBEEFu);
	EXPECT_EQ(nla_get_u64(tb[4]), 0x0123456789ABCDEFULL);
	EXPECT_EQ(nla_get_s8(tb[5]), -3);
	EXPECT_EQ(nla_get_s16(tb[6]), -300);
	EXPECT_EQ(nla_get_s32(tb[7]), -70000);
	EXPECT_EQ(nla_get_s64(tb[8]), -(1LL << 40));
	EXPECT_EQ(nla_strcmp(tb[9], "norvu"), 0);
	EXPECT_EQ(nla_len(tb[10]), 4);
	EXPECT_EQ(nla_get_uint(tb[10]), 5u);
	EXPECT_EQ(nla_len(tb[11]), 8);
	EXPECT_EQ(nla_get_uint(tb[11]), 1ULL << 33);
	EXPECT_EQ(nla_len(tb[12]), 4);
	EXPECT_EQ(nla_get_sint(tb[12]), -5);
	EXPECT_EQ(nla_get_sint(tb[13]), -(1LL << 33));
	EXPECT_EQ(nla_get_be16(tb[14]), 0x3412);
	EXPECT_EQ(nla_get_bitfield32(tb[15]).selector, 3u);
	EXPECT_EQ(nla_get_msecs(tb[16]), 1500ul);
	EXPECT_EQ(nla_get_flag(tb[16]), 1);
	EXPECT_EQ(nla_get_flag(nullptr), 0);

	/* The typed writers produce what the strict validator accepts. */
	const struct nla_policy p[17] = {
		{}, NLA_POLICY(NLA_U8), NLA_POLICY(NLA_U16), NLA_POLICY(NLA_U32),
		NLA_POLICY(NLA_U64), NLA_POLICY(NLA_S8), NLA_POLICY(NLA_S16), NLA_POLICY(NLA_S32),
		NLA_POLICY(NLA_S64), NLA_POLICY(NLA_NUL_STRING), NLA_POLICY(NLA_UINT),
		NLA_POLICY(NLA_UINT), NLA_POLICY(NLA_SINT), NLA_POLICY(NLA_SINT),
		NLA_POLICY(NLA_BE16), NLA_POLICY_BITFIELD32(3), NLA_POLICY(NLA_MSECS),
	};
	EXPECT_EQ(nla_validate((const struct nlattr *)skb->data, (int)skb->len, 16, p, nullptr), 0);
}

TEST(NlattrBuild, NestingSetsLengthAndFlag)
{
	skb_holder h(256);
	struct sk_buff *skb = h.skb;

	ASSERT_EQ(nla_put_u32(skb, 1, 1), 0);
	struct nlattr *outer = nla_nest_start(skb, A_NESTED);
	ASSERT_NE(outer, nullptr);
	ASSERT_EQ(nla_put_u32(skb, I_U32, 77), 0);
	struct nlattr *inner = nla_nest_start_noflag(skb, I_SELF);
	ASSERT_EQ(nla_put_u32(skb, I_U32, 78), 0);
	nla_nest_end(skb, inner);
	EXPECT_EQ(nla_nest_end(skb, outer), (int)skb->len);

	EXPECT_EQ(outer->nla_type, A_NESTED | NLA_F_NESTED);
	EXPECT_EQ(outer->nla_len, 4 + 8 + 4 + 8);
	EXPECT_EQ(inner->nla_type, I_SELF);
	EXPECT_EQ(inner->nla_len, 12);

	/* A cancelled nest leaves nothing behind. */
	unsigned int len = skb->len;
	struct nlattr *gone = nla_nest_start(skb, 9);
	ASSERT_EQ(nla_put_u32(skb, 1, 5), 0);
	nla_nest_cancel(skb, gone);
	EXPECT_EQ(skb->len, len);

	/* What was built parses back. */
	struct nlattr *tb[__I_MAX];
	ASSERT_EQ(nla_parse_nested_deprecated(tb, I_SELF, outer, inner_policy, nullptr), 0);
	EXPECT_EQ(nla_get_u32(tb[I_U32]), 77u);
	struct nlattr *tb2[__I_MAX];
	ASSERT_EQ(nla_parse_nested_deprecated(tb2, I_SELF, tb[I_SELF], inner_policy, nullptr), 0);
	EXPECT_EQ(nla_get_u32(tb2[I_U32]), 78u);
}

TEST(NlattrBuildDeathTest, UncheckedPutPastTheEndIsFatal)
{
	EXPECT_DEATH(
		{
			skb_holder h(8);
			char data[8] = {};
			__nla_put(h.skb, 1, 8, data);
		},
		"Kernel panic");
}

/* ---------------------------------------------------------------------------------------- */
/* Readers */

TEST(NlattrRead, FindMatchesTypeWithoutFlags)
{
	bytes s = cat({ attr(1 | NLA_F_NESTED, {}), attr(2, val<u32>(5)), attr(2, val<u32>(6)) });
	const struct nlattr *head = (const struct nlattr *)s.data();

	EXPECT_EQ((const unsigned char *)nla_find(head, (int)s.size(), 1), s.data());
	EXPECT_EQ(nla_get_u32(nla_find(head, (int)s.size(), 2)), 5u);
	EXPECT_EQ(nla_find(head, (int)s.size(), 3), nullptr);
	EXPECT_EQ(nla_find(head, 3, 1), nullptr);
}

TEST(NlattrRead, Strscpy)
{
	bytes s = attr(1, str("hello", true));
	const struct nlattr *nla = (const struct nlattr *)s.data();
	char buf[16];

	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(nla_strscpy(buf, nla, 4), -E2BIG);
	EXPECT_EQ(memcmp(buf, "hel\0xxx", 7), 0);

	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(nla_strscpy(buf, nla, 16), 5);
	EXPECT_EQ(memcmp(buf, "hello", 5), 0);
	for (int i = 5; i < 16; i++)
		EXPECT_EQ(buf[i], 0) << i;

	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(nla_strscpy(buf, nla, 6), 5);
	EXPECT_EQ(nla_strscpy(buf, nla, 5), -E2BIG);
	EXPECT_STREQ(buf, "hell");
	buf[0] = 'x';
	EXPECT_EQ(nla_strscpy(buf, nla, 0), -E2BIG);
	EXPECT_EQ(buf[0], 'x');

	bytes unterminated = attr(1, str("abc", false));
	EXPECT_EQ(nla_strscpy(buf, (const struct nlattr *)unterminated.data(), 16), 3);
	EXPECT_STREQ(buf, "abc");
}

TEST(NlattrRead, StrdupStrcmpMemcpyMemcmp)
{
	bytes s = attr(1, cat({ str("abc", false), bytes(2, 0) }));
	const struct nlattr *nla = (const struct nlattr *)s.data();

	char *d = nla_strdup(nla, GFP_KERNEL);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(memcmp(d, "abc\0", 5), 0);	/* one trailing NUL dropped, one kept */
	kfree(d);

	EXPECT_EQ(nla_strcmp(nla, "abc"), 0);
	EXPECT_GT(nla_strcmp(nla, "ab"), 0);
	EXPECT_LT(nla_strcmp(nla, "abcd"), 0);
	EXPECT_LT(nla_strcmp(nla, "abd"), 0);

	bytes two = attr(1, bytes{ 7, 8 });
	unsigned char out[8];
	memset(out, 0xFF, sizeof(out));
	EXPECT_EQ(nla_memcpy(out, (const struct nlattr *)two.data(), 8), 2);
	EXPECT_EQ(out[0], 7);
	EXPECT_EQ(out[1], 8);
	for (int i = 2; i < 8; i++)
		EXPECT_EQ(out[i], 0);
	EXPECT_EQ(nla_memcpy(out, (const struct nlattr *)two.data(), 1), 1);

	const unsigned char same[2] = { 7, 8 }, bigger[2] = { 7, 9 }, three[3] = { 7, 8, 9 };
	EXPECT_EQ(nla_memcmp((const struct nlattr *)two.data(), same, 2), 0);
	EXPECT_LT(nla_memcmp((const struct nlattr *)two.data(), bigger, 2), 0);
	EXPECT_EQ(nla_memcmp((const struct nlattr *)two.data(), three, 3), -1);
}

} /* namespace */
