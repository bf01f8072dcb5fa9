/*
 * Netlink attribute streams come from user space.  The fuzzer feeds arbitrary streams, under
 * arbitrary strictness flags, to the parser against a policy that uses every policy type and
 * validation kind, nested policies down to the depth limit, nested arrays and a strict-start
 * type.  Whatever the input: the result is 0 or a specified error with a message, the
 * reported attribute lies inside the input, and everything the parser accepted can be read
 * with the getters of its type (AddressSanitizer checks that each read stays inside the
 * input), re-parsed as nested streams, and copied into a new message that parses again.
 *
 * Input: byte 0 holds the strictness flags, byte 1 bit 0 whether an extended ack is passed;
 * the attribute stream follows.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host_support.h"

#include <net/netlink.h>
#include <norvu/errno.h>
#include <norvu/skbuff.h>
#include <norvu/slab.h>

namespace {

enum {
	F_UNSPEC,
	F_U8, F_U16, F_U32, F_U64, F_STRING, F_FLAG, F_MSECS, F_NESTED, F_NESTED_ARRAY,
	F_NUL_STRING, F_BINARY, F_S8, F_S16, F_S32, F_S64, F_BITFIELD32, F_REJECT, F_BE16,
	F_BE32, F_SINT, F_UINT,
	F_U8_RANGE, F_S16_RANGE, F_U32_MIN, F_S64_MAX, F_U64_RANGE_PTR, F_S32_RANGE_PTR,
	F_MASK_U16, F_MASK_BE32, F_BIN_MIN, F_BIN_MAX, F_BIN_EXACT, F_BIN_WARN, F_FN,
	F_REJECT_NOMSG, F_UNSPEC_LEN, F_STRING_ANY, F_NUL_STRING_ANY, F_NESTED_EMPTY_POLICY,
	F_UINT_MASK, F_BE16_RANGE, F_STRICT_U32,
	__F_MAX,
};
constexpr int F_MAX = __F_MAX - 1;

enum { N_UNSPEC, N_U32, N_SELF, N_STRING, N_ARRAY, __N_MAX };

extern const struct nla_policy nested_policy[__N_MAX];
const struct nla_policy nested_policy[__N_MAX] = {
	{},
	NLA_POLICY(NLA_U32),
	__nla_policy_nested(NLA_NESTED, N_ARRAY, nested_policy),
	NLA_POLICY_LEN(NLA_NUL_STRING, 8),
	__nla_policy_nested(NLA_NESTED_ARRAY, N_ARRAY, nested_policy),
};

const struct netlink_range_validation u64_range = { 1000, 1ULL << 50 };
const struct netlink_range_validation_signed s32_range = { -100000, 5 };

int odd_only(const struct nlattr *attr, struct netlink_ext_ack *extack)
{
	if (!(nla_get_u32(attr) & 1)) {
		NL_SET_ERR_MSG_ATTR(extack, attr, "even value");
		return -EDOM;
	}
	return 0;
}

const struct nla_policy policy[F_MAX + 1] = {
	NLA_POLICY_STRICT_START(F_STRICT_U32),
	NLA_POLICY(NLA_U8),
	NLA_POLICY(NLA_U16),
	NLA_POLICY(NLA_U32),
	NLA_POLICY(NLA_U64),
	NLA_POLICY_LEN(NLA_STRING, 6),
	NLA_POLICY(NLA_FLAG),
	NLA_POLICY(NLA_MSECS),
	NLA_POLICY_NESTED(nested_policy),
	NLA_POLICY_NESTED_ARRAY(nested_policy),
	NLA_POLICY_LEN(NLA_NUL_STRING, 5),
	NLA_POLICY_LEN(NLA_BINARY, 16),
	NLA_POLICY(NLA_S8),
	NLA_POLICY(NLA_S16),
	NLA_POLICY(NLA_S32),
	NLA_POLICY(NLA_S64),
	NLA_POLICY_BITFIELD32(0x0F),
	NLA_POLICY_REJECT("attribute is rejected"),
	NLA_POLICY(NLA_BE16),
	NLA_POLICY(NLA_BE32),
	NLA_POLICY(NLA_SINT),
	NLA_POLICY(NLA_UINT),
	NLA_POLICY_RANGE(NLA_U8, 3, 30),
	NLA_POLICY_RANGE(NLA_S16, -200, 200),
	NLA_POLICY_MIN(NLA_U32, 10),
	NLA_POLICY_MAX(NLA_S64, -1),
	NLA_POLICY_FULL_RANGE(NLA_U64, &u64_range),
	NLA_POLICY_FULL_RANGE_SIGNED(NLA_S32, &s32_range),
	NLA_POLICY_MASK(NLA_U16, 0x0FF0),
	NLA_POLICY_MASK(NLA_BE32, 0xFF00FF00),
	NLA_POLICY_MIN_LEN(4),
	NLA_POLICY_MAX_LEN(12),
	NLA_POLICY_EXACT_LEN(6),
	NLA_POLICY_EXACT_LEN_WARN(8),
	NLA_POLICY_VALIDATE_FN(NLA_U32, odd_only),
	NLA_POLICY(NLA_REJECT),
	NLA_POLICY_LEN(NLA_UNSPEC, 2),
	NLA_POLICY(NLA_STRING),
	NLA_POLICY(NLA_NUL_STRING),
	NLA_POLICY(NLA_NESTED),
	NLA_POLICY_MASK(NLA_UINT, 0xFFFF),
	NLA_POLICY_RANGE(NLA_BE16, 0, 1000),
	NLA_POLICY(NLA_U32),
};

static_assert(ARRAY_SIZE(policy) == __F_MAX);

const unsigned char *in_begin, *in_end;
volatile u64 sink;

void check(bool ok)
{
	if (!ok)
		abort();
}

void check_inside(const void *p, size_t len)
{
	const unsigned char *c = (const unsigned char *)p;

	check(c >= in_begin && c + len <= in_end);
}

void read_nested(const struct nlattr *nla, int depth);

/* Reads an accepted attribute the way a receiver would, by its policy type. */
void read_attr(const struct nla_policy *pt, const struct nlattr *nla, int depth)
{
	char buf[32];

	check_inside(nla, nla->nla_len);
	switch (pt->type) {
	case NLA_U8:
		sink = nla_get_u8(nla);
		break;
	case NLA_U16:
		sink = nla_get_u16(nla);
		break;
	case NLA_U32:
		sink = nla_get_u32(nla);
		break;
	case NLA_U64:
	case NLA_MSECS:
		sink = nla_get_u64(nla);
		break;
	case NLA_S8:
		sink = (u64)nla_get_s8(nla);
		break;
	case NLA_S16:
		sink = (u64)nla_get_s16(nla);
		break;
	case NLA_S32:
		sink = (u64)nla_get_s32(nla);
		break;
	case NLA_S64:
		sink = (u64)nla_get_s64(nla);
		break;
	case NLA_BE16:
		sink = nla_get_be16(nla);
		break;
	case NLA_BE32:
		sink = nla_get_be32(nla);
		break;
	case NLA_SINT:
		sink = (u64)nla_get_sint(nla);
		break;
	case NLA_UINT:
		sink = nla_get_uint(nla);
		break;
	case NLA_BITFIELD32: {
		struct nla_bitfield32 bf = nla_get_bitfield32(nla);
		check(!(bf.value & ~bf.selector) && !(bf.selector & ~pt->bitfield32_valid));
		break;
	}
	case NLA_FLAG:
		check(nla_len(nla) == 0);
		break;
	case NLA_STRING:
	case NLA_NUL_STRING: {
		ssize_t n = nla_strscpy(buf, nla, sizeof(buf));
		check(n == -E2BIG || (n >= 0 && (size_t)n < sizeof(buf)));
		check(strlen(buf) < sizeof(buf));
		if (pt->len)
			check(n == -E2BIG || n <= pt->len);
		char *dup = nla_strdup(nla, GFP_KERNEL);
		check(dup != NULL);
		sink = (u64)nla_strcmp(nla, dup);
		kfree(dup);
		break;
	}
	case NLA_BINARY:
		if (pt->len)
			check(nla_len(nla) <= pt->len);
		sink = (u64)nla_memcpy(buf, nla, sizeof(buf));
		break;
	case NLA_NESTED:
	case NLA_NESTED_ARRAY:
		if (pt->nested_policy && nla_len(nla))
			read_nested(nla, depth + 1);
		break;
	default:
		sink = (u64)nla_memcmp(nla, buf, 4);
		break;
	}
}

/* An accepted nested attribute parses again with its own policy. */
void read_nested(const struct nlattr *nla, int depth)
{
	struct nlattr *tb[__N_MAX];

	if (depth > MAX_POLICY_RECURSION_DEPTH + 2)
		return;
	if (nla_parse_nested_deprecated(tb, N_ARRAY, nla, NULL, NULL))
		return;
	for (int t = 1; t <= N_ARRAY; t++) {
		if (!tb[t])
			continue;
		if (nested_policy[t].type == NLA_NESTED_ARRAY) {
			const struct nlattr *e;
			int rem;
			nla_for_each_nested(e, tb[t], rem) {
				if (nla_len(e))
					read_nested(e, depth + 1);
			}
		} else if (nested_policy[t].type == NLA_NESTED) {
			if (nla_len(tb[t]))
				read_nested(tb[t], depth + 1);
		}
	}
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;

	unsigned int validate = data[0] & NL_VALIDATE_STRICT;
	bool with_extack = data[1] & 1;
	size_t len = size - 2;

	/* An exact-size copy, so that any read past the stream is caught. */
	unsigned char *stream = (unsigned char *)malloc(len ? len : 1);
	if (len)
		memcpy(stream, data + 2, len);
	in_begin = stream;
	in_end = stream + len;

	struct netlink_ext_ack extack = {};
	struct nlattr *tb[F_MAX + 1];
	const struct nlattr *head = (const struct nlattr *)stream;

	int err = __nla_parse(tb, F_MAX, head, (int)len, policy, validate,
			      with_extack ? &extack : NULL);
	check(err == 0 || err == -EINVAL || err == -ERANGE || err == -EDOM);
	check(__nla_validate(head, (int)len, F_MAX, policy, validate, NULL) == err);

	if (with_extack) {
		if (err)
			check(extack._msg != NULL);
		if (extack.bad_attr)
			check_inside(extack.bad_attr, sizeof(struct nlattr));
		if (extack.policy)
			check((extack.policy >= policy && extack.policy <= &policy[F_MAX]) ||
			      (extack.policy >= nested_policy &&
			       extack.policy <= &nested_policy[N_ARRAY]));
	}

	if (!err) {
		struct sk_buff *skb = alloc_skb((unsigned int)len + 64, GFP_KERNEL);

		check(skb != NULL);
		for (int t = 1; t <= F_MAX; t++) {
			if (!tb[t])
				continue;
			check(nla_type(tb[t]) == t);
			read_attr(&policy[t], tb[t], 0);
			check(nla_put(skb, tb[t]->nla_type, nla_len(tb[t]), nla_data(tb[t])) == 0);
		}
		/* The accepted attributes, rebuilt into a message, are accepted again. */
		check(__nla_validate((const struct nlattr *)skb->data, (int)skb->len, F_MAX, policy,
				     validate & ~NL_VALIDATE_TRAILING, NULL) == 0);
		kfree_skb(skb);
	}

	/* Finding never leaves the stream. */
	for (int t = 0; t < 4; t++) {
		const struct nlattr *found = nla_find(head, (int)len, t);
		if (found)
			check_inside(found, found->nla_len);
	}

	free(stream);
	host::clear_log();
	return 0;
}
