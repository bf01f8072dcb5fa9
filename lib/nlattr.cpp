/*
 * Netlink attributes: validation against policies, parsing into per-type tables, reading
 * payloads and building attributes into message buffers.
 *
 * Attribute streams come from user space: every length is checked before it is used, and
 * whatever is wrong ends in an error with a message in the extended acknowledgement, never in
 * a read outside the stream.
 */
#include <net/netlink.h>
#include <norvu/bug.h>
#include <norvu/errno.h>
#include <norvu/kernel.h>
#include <norvu/ratelimit.h>
#include <norvu/sched.h>
#include <norvu/skbuff.h>
#include <norvu/slab.h>
#include <norvu/string.h>

/* Exact payload lengths, by policy type (0: any length). */
static const u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
	0,		/* NLA_UNSPEC */
	sizeof(u8),	/* NLA_U8 */
	sizeof(u16),	/* NLA_U16 */
	sizeof(u32),	/* NLA_U32 */
	sizeof(u64),	/* NLA_U64 */
	0,		/* NLA_STRING */
	0,		/* NLA_FLAG */
	0,		/* NLA_MSECS */
	0,		/* NLA_NESTED */
	0,		/* NLA_NESTED_ARRAY */
	0,		/* NLA_NUL_STRING */
	0,		/* NLA_BINARY */
	sizeof(s8),	/* NLA_S8 */
	sizeof(s16),	/* NLA_S16 */
	sizeof(s32),	/* NLA_S32 */
	sizeof(s64),	/* NLA_S64 */
	0,		/* NLA_BITFIELD32 */
	0,		/* NLA_REJECT */
	sizeof(__be16),	/* NLA_BE16 */
	sizeof(__be32),	/* NLA_BE32 */
	0,		/* NLA_SINT */
	0,		/* NLA_UINT */
};

/* Minimum payload lengths, by policy type, when the policy entry gives none. */
static const u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
	0,		/* NLA_UNSPEC: the entry's len */
	sizeof(u8),	/* NLA_U8 */
	sizeof(u16),	/* NLA_U16 */
	sizeof(u32),	/* NLA_U32 */
	sizeof(u64),	/* NLA_U64 */
	1,		/* NLA_STRING */
	0,		/* NLA_FLAG */
	sizeof(u64),	/* NLA_MSECS */
	NLA_HDRLEN,	/* NLA_NESTED (or empty) */
	NLA_HDRLEN,	/* NLA_NESTED_ARRAY (or empty) */
	0,		/* NLA_NUL_STRING */
	0,		/* NLA_BINARY */
	sizeof(s8),	/* NLA_S8 */
	sizeof(s16),	/* NLA_S16 */
	sizeof(s32),	/* NLA_S32 */
	sizeof(s64),	/* NLA_S64 */
	sizeof(struct nla_bitfield32), /* NLA_BITFIELD32 */
	0,		/* NLA_REJECT */
	sizeof(__be16),	/* NLA_BE16 */
	sizeof(__be32),	/* NLA_BE32 */
	sizeof(u32),	/* NLA_SINT (or 8) */
	sizeof(u32),	/* NLA_UINT (or 8) */
};

static_assert(ARRAY_SIZE(nla_attr_len) == 22 && ARRAY_SIZE(nla_attr_minlen) == 22);

static const char *task_comm(void)
{
	return current->comm;
}

static u16 be16_to_host(__be16 v)
{
	return __builtin_bswap16(v);
}

static u32 be32_to_host(__be32 v)
{
	return __builtin_bswap32(v);
}

/* Clamps an index under a bound, also against speculative out-of-bounds use. */
static unsigned int index_nospec(unsigned int index, unsigned int size)
{
	unsigned long mask = 0UL - (unsigned long)(index < size);

	__asm__ ("" : "+r"(mask));
	return index & (unsigned int)mask;
}

static int validate_nla_bitfield32(const struct nlattr *nla, const u32 valid_flags_mask)
{
	struct nla_bitfield32 bf = nla_get_bitfield32(nla);

	if (!valid_flags_mask)
		return -EINVAL;
	/* No selector bit outside the valid ones. */
	if (bf.selector & ~valid_flags_mask)
		return -EINVAL;
	/* No value bit outside the valid ones. */
	if (bf.value & ~valid_flags_mask)
		return -EINVAL;
	/* No value bit that is not selected. */
	if (bf.value & ~bf.selector)
		return -EINVAL;
	return 0;
}

static int __nla_validate_parse(const struct nlattr *head, int len, int maxtype,
				const struct nla_policy *policy, unsigned int validate,
				struct netlink_ext_ack *extack, struct nlattr **tb,
				unsigned int depth);

static int nla_validate_array(const struct nlattr *head, int len, int maxtype,
			      const struct nla_policy *policy, struct netlink_ext_ack *extack,
			      unsigned int validate, unsigned int depth)
{
	const struct nlattr *entry;
	int rem;

	nla_for_each_attr(entry, head, len, rem) {
		int ret;

		if (nla_len(entry) == 0)
			continue;

		if (nla_len(entry) < NLA_HDRLEN) {
			NL_SET_ERR_MSG_ATTR_POL(extack, entry, policy, "Array element too short");
			return -ERANGE;
		}

		ret = __nla_validate_parse((const struct nlattr *)nla_data(entry), nla_len(entry),
					   maxtype, policy, validate, extack, NULL, depth + 1);
		if (ret < 0)
			return ret;
	}

	return 0;
}

void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range)
{
	WARN_ON_ONCE(pt->validation_type != NLA_VALIDATE_RANGE_PTR &&
		     (pt->min < 0 || pt->max < 0));

	range->min = 0;
	range->max = 0;

	switch (pt->type) {
	case NLA_U8:
		range->max = 0xFF;
		break;
	case NLA_U16:
	case NLA_BE16:
	case NLA_BINARY:
		range->max = 0xFFFF;
		break;
	case NLA_U32:
	case NLA_BE32:
		range->max = 0xFFFFFFFF;
		break;
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
		range->max = ~0ULL;
		break;
	default:
		WARN_ON_ONCE(1);
		return;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
		range->min = (u64)(s64)pt->min;
		range->max = (u64)(s64)pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range;
		break;
	case NLA_VALIDATE_MIN:
		range->min = (u64)(s64)pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = (u64)(s64)pt->max;
		break;
	default:
		break;
	}
}

/* Reads an unsigned integer attribute of policy type @type; false for other types. */
static bool nla_get_unsigned_value(int type, const struct nlattr *nla, u64 *value)
{
	switch (type) {
	case NLA_U8:
		*value = nla_get_u8(nla);
		return true;
	case NLA_U16:
		*value = nla_get_u16(nla);
		return true;
	case NLA_U32:
		*value = nla_get_u32(nla);
		return true;
	case NLA_U64:
		*value = nla_get_u64(nla);
		return true;
	case NLA_UINT:
		*value = nla_get_uint(nla);
		return true;
	case NLA_BE16:
		*value = be16_to_host(nla_get_be16(nla));
		return true;
	case NLA_BE32:
		*value = be32_to_host(nla_get_be32(nla));
		return true;
	default:
		return false;
	}
}

static int nla_validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla,
				       struct netlink_ext_ack *extack, unsigned int validate)
{
	struct netlink_range_validation range;
	u64 value;

	if (pt->type == NLA_MSECS)
		value = nla_get_u64(nla);
	else if (pt->type == NLA_BINARY)
		value = nla_len(nla);
	else if (!nla_get_unsigned_value(pt->type, nla, &value))
		return -EINVAL;

	nla_get_range_unsigned(pt, &range);

	if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY &&
	    value > range.max) {
		pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n",
				    task_comm(), nla_type(nla));
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}

		/* Only too long is checked here, not too short. */
		return 0;
	}

	if (value < range.min || value > range.max) {
		if (pt->type == NLA_BINARY)
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt,
						"binary attribute size out of range");
		else
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}

	return 0;
}

void nla_get_range_signed(const struct nla_policy *pt,
			  struct netlink_range_validation_signed *range)
{
	range->min = 0;
	range->max = 0;

	switch (pt->type) {
	case NLA_S8:
		range->min = -128;
		range->max = 127;
		break;
	case NLA_S16:
		range->min = -32768;
		range->max = 32767;
		break;
	case NLA_S32:
		range->min = -2147483647LL - 1;
		range->max = 2147483647;
		break;
	case NLA_S64:
	case NLA_SINT:
		range->min = -__LONG_LONG_MAX__ - 1;
		range->max = __LONG_LONG_MAX__;
		break;
	default:
		WARN_ON_ONCE(1);
		return;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		range->min = pt->range_signed->min;
		range->max = pt->range_signed->max;
		break;
	case NLA_VALIDATE_MIN:
		range->min = pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = pt->max;
		break;
	default:
		break;
	}
}

static int nla_validate_int_range_signed(const struct nla_policy *pt, const struct nlattr *nla,
					 struct netlink_ext_ack *extack)
{
	struct netlink_range_validation_signed range;
	s64 value;

	switch (pt->type) {
	case NLA_S8:
		value = nla_get_s8(nla);
		break;
	case NLA_S16:
		value = nla_get_s16(nla);
		break;
	case NLA_S32:
		value = nla_get_s32(nla);
		break;
	case NLA_S64:
		value = nla_get_s64(nla);
		break;
	case NLA_SINT:
		value = nla_get_sint(nla);
		break;
	default:
		return -EINVAL;
	}

	nla_get_range_signed(pt, &range);

	if (value < range.min || value > range.max) {
		NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}

	return 0;
}

static int nla_validate_int_range(const struct nla_policy *pt, const struct nlattr *nla,
				  struct netlink_ext_ack *extack, unsigned int validate)
{
	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
	case NLA_BINARY:
	case NLA_BE16:
	case NLA_BE32:
		return nla_validate_range_unsigned(pt, nla, extack, validate);
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT:
		return nla_validate_int_range_signed(pt, nla, extack);
	default:
		WARN_ON(1);
		return -EINVAL;
	}
}

static int nla_validate_mask(const struct nla_policy *pt, const struct nlattr *nla,
			     struct netlink_ext_ack *extack)
{
	u64 value;

	if (!nla_get_unsigned_value(pt->type, nla, &value))
		return -EINVAL;

	if (value & ~(u64)pt->mask) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
		return -EINVAL;
	}

	return 0;
}

static int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy,
			unsigned int validate, struct netlink_ext_ack *extack, unsigned int depth)
{
	u16 strict_start_type = policy[0].strict_start_type;
	const struct nla_policy *pt;
	int minlen = 0, attrlen = nla_len(nla), type = nla_type(nla);
	int err = -ERANGE;

	if (strict_start_type && type >= strict_start_type)
		validate |= NL_VALIDATE_STRICT;

	if (type <= 0 || type > maxtype)
		return 0;

	type = (int)index_nospec((unsigned int)type, (unsigned int)maxtype + 1);
	pt = &policy[type];

	BUG_ON(pt->type > NLA_TYPE_MAX);

	if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
		pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n",
				    task_comm(), type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
	}

	if (validate & NL_VALIDATE_NESTED) {
		if ((pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY) &&
		    !(nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		if (pt->type != NLA_NESTED && pt->type != NLA_NESTED_ARRAY &&
		    pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_REJECT:
		if (extack && pt->reject_message) {
			do_trace_netlink_extack(pt->reject_message);
			NL_SET_BAD_ATTR(extack, nla);
			extack->_msg = pt->reject_message;
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_FLAG:
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_SINT:
	case NLA_UINT:
		if (attrlen != sizeof(u32) && attrlen != sizeof(u64)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		break;

	case NLA_BITFIELD32:
		if (attrlen != sizeof(struct nla_bitfield32))
			goto out_err;

		err = validate_nla_bitfield32(nla, pt->bitfield32_valid);
		if (err)
			goto out_err;
		break;

	case NLA_NUL_STRING:
		if (pt->len)
			minlen = min_t(int, attrlen, pt->len + 1);
		else
			minlen = attrlen;

		if (!minlen || !__builtin_memchr(nla_data(nla), '\0', minlen)) {
			err = -EINVAL;
			goto out_err;
		}
		[[fallthrough]];

	case NLA_STRING:
		if (attrlen < 1)
			goto out_err;

		if (pt->len) {
			const char *buf = (const char *)nla_data(nla);

			if (buf[attrlen - 1] == '\0')
				attrlen--;

			if (attrlen > pt->len)
				goto out_err;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_NESTED:
	case NLA_NESTED_ARRAY:
		/* An empty nest or array is fine; otherwise it holds at least one header. */
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (!pt->nested_policy)
			break;
		if (pt->type == NLA_NESTED)
			err = __nla_validate_parse((const struct nlattr *)nla_data(nla),
						   nla_len(nla), pt->len, pt->nested_policy,
						   validate, extack, NULL, depth + 1);
		else
			err = nla_validate_array((const struct nlattr *)nla_data(nla),
						 nla_len(nla), pt->len, pt->nested_policy,
						 extack, validate, depth);
		/* The inner message and attribute stay as they are. */
		if (err < 0)
			return err;
		break;

	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
			return -EINVAL;
		}
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		/*
		 * A policy may raise the minimum; it never lowers it below the size the value
		 * is read with.
		 */
		minlen = max_t(int, pt->len, nla_attr_minlen[pt->type]);
		if (attrlen < minlen)
			goto out_err;
	}

	/* Further validation. */
	switch (pt->validation_type) {
	case NLA_VALIDATE_NONE:
		break;
	case NLA_VALIDATE_RANGE_PTR:
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
		err = nla_validate_int_range(pt, nla, extack, validate);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_MASK:
		err = nla_validate_mask(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			if (err < 0)
				return err;
		}
		break;
	}

	return 0;
out_err:
	NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "Attribute failed policy validation");
	return err;
}

static int __nla_validate_parse(const struct nlattr *head, int len, int maxtype,
				const struct nla_policy *policy, unsigned int validate,
				struct netlink_ext_ack *extack, struct nlattr **tb,
				unsigned int depth)
{
	const struct nlattr *nla;
	int rem;

	if (depth >= MAX_POLICY_RECURSION_DEPTH) {
		NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}

	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		u16 type = (u16)nla_type(nla);

		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		type = (u16)index_nospec(type, (unsigned int)maxtype + 1);
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);

			if (err < 0)
				return err;
		}

		if (tb)
			tb[type] = (struct nlattr *)nla;
	}

	if (unlikely(rem > 0)) {
		pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
				    rem, task_comm());
		NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
		if (validate & NL_VALIDATE_TRAILING)
			return -EINVAL;
	}

	return 0;
}

/* Validates a stream against @policy; 0 or the first error. */
int __nla_validate(const struct nlattr *head, int len, int maxtype,
		   const struct nla_policy *policy, unsigned int validate,
		   struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, NULL, 0);
}

/* The buffer space @n attributes of @policy need. */
int nla_policy_len(const struct nla_policy *p, int n)
{
	int i, len = 0;

	for (i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_len[p->type])
			len += nla_total_size(nla_attr_len[p->type]);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}

	return len;
}

/*
 * Validates a stream (when @policy is given) and fills tb[0..maxtype] with the last attribute
 * of each type, null for absent types.
 */
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate,
		struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

/* The first attribute of type @attrtype, or null. */
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return (struct nlattr *)nla;

	return NULL;
}

/*
 * Copies a string attribute into @dst (without one trailing NUL of the payload), always
 * terminated and zero-filled to @dstsize.  Returns the length copied, or -E2BIG when the
 * string was cut.
 */
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = nla_len(nla);
	const char *src = (const char *)nla_data(nla);
	ssize_t ret;
	size_t len;

	if (dstsize == 0 || WARN_ON_ONCE(dstsize > 0xFFFF))
		return -E2BIG;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	if (srclen >= dstsize) {
		len = dstsize - 1;
		ret = -E2BIG;
	} else {
		len = srclen;
		ret = (ssize_t)len;
	}

	memcpy(dst, src, len);
	memset(dst + len, 0, dstsize - len);

	return ret;
}

/* A new copy of a string attribute, terminated; null when out of memory. */
char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	size_t srclen = nla_len(nla);
	const char *src = (const char *)nla_data(nla);
	char *dst;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	dst = (char *)kmalloc(srclen + 1, flags);
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

/* Copies up to @count payload bytes and zero-fills the rest; returns the bytes copied. */
int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = min_t(int, count, nla_len(src));

	if (minlen < 0)
		minlen = 0;
	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset((char *)dest + minlen, 0, count - minlen);

	return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;

	if (d == 0)
		d = memcmp(nla_data(nla), data, size);

	return d;
}

/* Compares the payload without its trailing NULs with @str. */
int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = (int)strlen(str);
	const char *buf = (const char *)nla_data(nla);
	int attrlen = nla_len(nla);
	int d;

	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;

	d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);

	return d;
}

/* ---------------------------------------------------------------------------------------- */
/* Building */

/*
 * Whether an attribute with an @attrlen-byte payload fits in the buffer (and its length in
 * the 16-bit header).
 */
static bool nla_fits(struct sk_buff *skb, int attrlen)
{
	return attrlen >= 0 && nla_attr_size(attrlen) <= 0xFFFF &&
	       skb_tailroom(skb) >= nla_total_size(attrlen);
}

static bool nla_fits_nohdr(struct sk_buff *skb, int attrlen)
{
	return attrlen >= 0 && skb_tailroom(skb) >= (int)NLA_ALIGN(attrlen);
}

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	struct nlattr *nla;

	nla = (struct nlattr *)skb_put(skb, nla_total_size(attrlen));
	nla->nla_type = (u16)attrtype;
	nla->nla_len = (u16)nla_attr_size(attrlen);

	memset((unsigned char *)nla + nla->nla_len, 0, nla_padlen(attrlen));

	return nla;
}

struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	return skb_put_zero(skb, NLA_ALIGN(attrlen));
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(!nla_fits(skb, attrlen)))
		return NULL;

	return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(!nla_fits_nohdr(skb, attrlen)))
		return NULL;

	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla;

	nla = __nla_reserve(skb, attrtype, attrlen);
	if (attrlen)
		memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data,
		     int padattr)
{
	__nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start;

	start = __nla_reserve_nohdr(skb, attrlen);
	if (attrlen)
		memcpy(start, data, attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(!nla_fits(skb, attrlen)))
		return -EMSGSIZE;

	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data,
		  int padattr)
{
	return nla_put(skb, attrtype, attrlen, data);
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(!nla_fits_nohdr(skb, attrlen)))
		return -EMSGSIZE;

	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

/* Appends exactly @attrlen bytes (no padding), if the padded length would fit. */
int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(!nla_fits_nohdr(skb, attrlen)))
		return -EMSGSIZE;

	skb_put_data(skb, data, attrlen);
	return 0;
}
