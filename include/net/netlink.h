/*
 * Netlink attributes: policies, validation and parsing of received attribute streams, and
 * building attributes into a message buffer.
 *
 * A receiver declares an nla_policy array indexed by attribute type (entry 0 carries the type
 * from which validation is strict) and hands the stream to nla_parse() or nla_validate(),
 * which check every attribute against it and report the first problem through the extended
 * acknowledgement.  Policy entries are written with the NLA_POLICY_* helpers (or designated
 * initialisers), in type order.
 *
 * Writers come in two forms: the __nla_* forms append without checking space, the plain forms
 * check the tailroom first and fail (-EMSGSIZE or null) leaving the buffer unchanged.
 */
#pragma once

#include <norvu/types.h>
#include <norvu/compiler.h>
#include <norvu/errno.h>
#include <norvu/gfp.h>
#include <norvu/jiffies.h>
#include <norvu/kernel.h>
#include <norvu/netlink.h>
#include <norvu/skbuff.h>
#include <norvu/string.h>
#include <uapi/netlink.h>

typedef u16 __be16;
typedef u32 __be32;

/* Policy types. */
enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_ARRAY,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	NLA_REJECT,
	NLA_BE16,
	NLA_BE32,
	NLA_SINT,
	NLA_UINT,
	__NLA_TYPE_MAX,
};

#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)
static_assert(NLA_TYPE_MAX == 21);

/* Further validation of a policy entry. */
enum nla_policy_validation {
	NLA_VALIDATE_NONE,
	NLA_VALIDATE_RANGE,
	NLA_VALIDATE_RANGE_WARN_TOO_LONG,
	NLA_VALIDATE_MIN,
	NLA_VALIDATE_MAX,
	NLA_VALIDATE_MASK,
	NLA_VALIDATE_RANGE_PTR,
	NLA_VALIDATE_FUNCTION,
};

struct netlink_range_validation {
	u64 min, max;
};

struct netlink_range_validation_signed {
	s64 min, max;
};

/*
 * One policy entry.  len means, by type: the maximum string length (NLA_STRING,
 * NLA_NUL_STRING), the maximum binary length (NLA_BINARY), the maximum type of the nested
 * policy (NLA_NESTED, NLA_NESTED_ARRAY), the minimum payload length (the others).
 */
struct nla_policy {
	u8 type = NLA_UNSPEC;
	u8 validation_type = NLA_VALIDATE_NONE;
	u16 len = 0;
	union {
		/* Entry 0 of a policy array: types from this one up are validated strictly. */
		u16 strict_start_type = 0;
		u32 bitfield32_valid;
		u32 mask;
		const char *reject_message;
		const struct nla_policy *nested_policy;
		const struct netlink_range_validation *range;
		const struct netlink_range_validation_signed *range_signed;
		struct {
			s16 min, max;
		};
		int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
	};
};

static_assert(sizeof(struct nla_policy) == 16);

/* Policy entries. */
static constexpr struct nla_policy __nla_policy(u8 type, u8 validation_type, u16 len)
{
	struct nla_policy p = {};

	p.type = type;
	p.validation_type = validation_type;
	p.len = len;
	return p;
}

static constexpr struct nla_policy __nla_policy_min_max(u8 type, u8 validation_type, s16 min,
							 s16 max)
{
	struct nla_policy p = __nla_policy(type, validation_type, 0);

	p.min = min;
	p.max = max;
	return p;
}

static constexpr struct nla_policy __nla_policy_nested(u8 type, u16 maxtype,
							const struct nla_policy *policy)
{
	struct nla_policy p = __nla_policy(type, NLA_VALIDATE_NONE, maxtype);

	p.nested_policy = policy;
	return p;
}

static constexpr struct nla_policy __nla_policy_reject(const char *message)
{
	struct nla_policy p = __nla_policy(NLA_REJECT, NLA_VALIDATE_NONE, 0);

	p.reject_message = message;
	return p;
}

static constexpr struct nla_policy __nla_policy_bitfield32(u32 valid)
{
	struct nla_policy p = __nla_policy(NLA_BITFIELD32, NLA_VALIDATE_NONE, 0);

	p.bitfield32_valid = valid;
	return p;
}

static constexpr struct nla_policy __nla_policy_mask(u8 type, u32 mask)
{
	struct nla_policy p = __nla_policy(type, NLA_VALIDATE_MASK, 0);

	p.mask = mask;
	return p;
}

static constexpr struct nla_policy __nla_policy_range_ptr(u8 type,
							   const struct netlink_range_validation *r)
{
	struct nla_policy p = __nla_policy(type, NLA_VALIDATE_RANGE_PTR, 0);

	p.range = r;
	return p;
}

static constexpr struct nla_policy
__nla_policy_range_signed_ptr(u8 type, const struct netlink_range_validation_signed *r)
{
	struct nla_policy p = __nla_policy(type, NLA_VALIDATE_RANGE_PTR, 0);

	p.range_signed = r;
	return p;
}

static constexpr struct nla_policy
__nla_policy_function(u8 type, int (*fn)(const struct nlattr *, struct netlink_ext_ack *),
		      u16 len)
{
	struct nla_policy p = __nla_policy(type, NLA_VALIDATE_FUNCTION, len);

	p.validate = fn;
	return p;
}

static constexpr struct nla_policy __nla_policy_strict_start(u16 type)
{
	struct nla_policy p = {};

	p.strict_start_type = type;
	return p;
}

#define NLA_POLICY(tp)			__nla_policy((tp), NLA_VALIDATE_NONE, 0)
#define NLA_POLICY_LEN(tp, _len)	__nla_policy((tp), NLA_VALIDATE_NONE, (_len))
#define NLA_POLICY_STRICT_START(tp)	__nla_policy_strict_start(tp)
#define NLA_POLICY_REJECT(msg)		__nla_policy_reject(msg)
#define NLA_POLICY_NESTED(policy)					\
	__nla_policy_nested(NLA_NESTED, ARRAY_SIZE(policy) - 1, (policy))
#define NLA_POLICY_NESTED_ARRAY(policy)					\
	__nla_policy_nested(NLA_NESTED_ARRAY, ARRAY_SIZE(policy) - 1, (policy))
#define NLA_POLICY_BITFIELD32(valid)	__nla_policy_bitfield32(valid)
#define NLA_POLICY_RANGE(tp, _min, _max)					\
	__nla_policy_min_max((tp), NLA_VALIDATE_RANGE, (_min), (_max))
#define NLA_POLICY_MIN(tp, _min)						\
	__nla_policy_min_max((tp), NLA_VALIDATE_MIN, (_min), 0)
#define NLA_POLICY_MAX(tp, _max)						\
	__nla_policy_min_max((tp), NLA_VALIDATE_MAX, 0, (_max))
#define NLA_POLICY_FULL_RANGE(tp, _range)	__nla_policy_range_ptr((tp), (_range))
#define NLA_POLICY_FULL_RANGE_SIGNED(tp, _range)				\
	__nla_policy_range_signed_ptr((tp), (_range))
#define NLA_POLICY_MASK(tp, _mask)	__nla_policy_mask((tp), (_mask))
#define NLA_POLICY_VALIDATE_FN(tp, fn, ...)					\
	__nla_policy_function((tp), (fn), (0 __VA_OPT__(+ __VA_ARGS__)))
#define NLA_POLICY_EXACT_LEN(_len)						\
	__nla_policy_min_max(NLA_BINARY, NLA_VALIDATE_RANGE, (_len), (_len))
#define NLA_POLICY_EXACT_LEN_WARN(_len)						\
	__nla_policy_min_max(NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG, (_len), (_len))
#define NLA_POLICY_MIN_LEN(_len)	NLA_POLICY_MIN(NLA_BINARY, _len)
#define NLA_POLICY_MAX_LEN(_len)	NLA_POLICY_MAX(NLA_BINARY, _len)

/* Strictness flags (OR-ed). */
enum netlink_validation {
	NL_VALIDATE_LIBERAL = 0,
	NL_VALIDATE_TRAILING = 1u << 0,		/* leftover bytes are an error */
	NL_VALIDATE_MAXTYPE = 1u << 1,		/* type 0 or above the maximum is an error */
	NL_VALIDATE_UNSPEC = 1u << 2,		/* NLA_UNSPEC entries reject their attribute */
	NL_VALIDATE_STRICT_ATTRS = 1u << 3,	/* fixed sizes must match exactly */
	NL_VALIDATE_NESTED = 1u << 4,		/* NLA_F_NESTED set exactly on nested types */
};

#define NL_VALIDATE_DEPRECATED_STRICT	(NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE)
#define NL_VALIDATE_STRICT							\
	(NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC |	\
	 NL_VALIDATE_STRICT_ATTRS | NL_VALIDATE_NESTED)

/* Nesting deeper than this is refused. */
#define MAX_POLICY_RECURSION_DEPTH	10

int __nla_validate(const struct nlattr *head, int len, int maxtype,
		   const struct nla_policy *policy, unsigned int validate,
		   struct netlink_ext_ack *extack);
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate,
		struct netlink_ext_ack *extack);
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);
void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range);
void nla_get_range_signed(const struct nla_policy *pt,
			  struct netlink_range_validation_signed *range);

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data,
		     int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data,
		  int padattr);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);

/* ---------------------------------------------------------------------------------------- */
/* Sizes and walking */

/* Header plus payload. */
static inline int nla_attr_size(int payload)
{
	return NLA_HDRLEN + payload;
}

/* Header plus payload plus padding. */
static inline int nla_total_size(int payload)
{
	return NLA_ALIGN(nla_attr_size(payload));
}

static inline int nla_padlen(int payload)
{
	return nla_total_size(payload) - nla_attr_size(payload);
}

static inline int nla_type(const struct nlattr *nla)
{
	return nla->nla_type & NLA_TYPE_MASK;
}

static inline void *nla_data(const struct nlattr *nla)
{
	return (char *)nla + NLA_HDRLEN;
}

static inline u16 nla_len(const struct nlattr *nla)
{
	return nla->nla_len - NLA_HDRLEN;
}

/* Whether the attribute fits in the @remaining bytes of its stream. */
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}

/* The next attribute; @remaining is reduced by the current one's aligned length. */
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);

	*remaining -= totlen;
	return (struct nlattr *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem)					\
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

#define nla_for_each_attr_type(pos, type, head, len, rem)			\
	nla_for_each_attr(pos, head, len, rem)					\
		if (nla_type(pos) == type)

#define nla_for_each_nested(pos, nla, rem)					\
	nla_for_each_attr(pos, (const struct nlattr *)nla_data(nla), nla_len(nla), rem)

/* No padding attribute is ever needed: unaligned 64-bit loads are fine on this processor. */
static inline bool nla_need_padding_for_64bit(struct sk_buff *skb)
{
	return false;
}

static inline int nla_align_64bit(struct sk_buff *skb, int padattr)
{
	return 0;
}

static inline int nla_total_size_64bit(int payload)
{
	return nla_total_size(payload);
}

/* ---------------------------------------------------------------------------------------- */
/* Parsing */

static inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			    const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}

static inline int nla_parse_deprecated(struct nlattr **tb, int maxtype,
				       const struct nlattr *head, int len,
				       const struct nla_policy *policy,
				       struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_LIBERAL, extack);
}

static inline int nla_parse_deprecated_strict(struct nlattr **tb, int maxtype,
					      const struct nlattr *head, int len,
					      const struct nla_policy *policy,
					      struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_DEPRECATED_STRICT, extack);
}

static inline int nla_validate(const struct nlattr *head, int len, int maxtype,
			       const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_validate(head, len, maxtype, policy, NL_VALIDATE_STRICT, extack);
}

static inline int nla_validate_deprecated(const struct nlattr *head, int len, int maxtype,
					  const struct nla_policy *policy,
					  struct netlink_ext_ack *extack)
{
	return __nla_validate(head, len, maxtype, policy, NL_VALIDATE_LIBERAL, extack);
}

static inline int nla_validate_nested(const struct nlattr *start, int maxtype,
				      const struct nla_policy *policy,
				      struct netlink_ext_ack *extack)
{
	return __nla_validate((const struct nlattr *)nla_data(start), nla_len(start), maxtype,
			      policy, NL_VALIDATE_STRICT, extack);
}

static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
				   const struct nla_policy *policy,
				   struct netlink_ext_ack *extack)
{
	if (!(nla->nla_type & NLA_F_NESTED)) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy,
			   NL_VALIDATE_STRICT, extack);
}

static inline int nla_parse_nested_deprecated(struct nlattr **tb, int maxtype,
					      const struct nlattr *nla,
					      const struct nla_policy *policy,
					      struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy,
			   NL_VALIDATE_LIBERAL, extack);
}

/* ---------------------------------------------------------------------------------------- */
/* Reading attributes (payloads may be unaligned for their width) */

#define __NLA_GET(type, nla) ({							\
	type __v;								\
	__builtin_memcpy(&__v, nla_data(nla), sizeof(__v));			\
	__v;									\
})

static inline u8 nla_get_u8(const struct nlattr *nla)
{
	return *(const u8 *)nla_data(nla);
}

static inline s8 nla_get_s8(const struct nlattr *nla)
{
	return *(const s8 *)nla_data(nla);
}

static inline u16 nla_get_u16(const struct nlattr *nla)
{
	return __NLA_GET(u16, nla);
}

static inline s16 nla_get_s16(const struct nlattr *nla)
{
	return __NLA_GET(s16, nla);
}

static inline u32 nla_get_u32(const struct nlattr *nla)
{
	return __NLA_GET(u32, nla);
}

static inline s32 nla_get_s32(const struct nlattr *nla)
{
	return __NLA_GET(s32, nla);
}

static inline u64 nla_get_u64(const struct nlattr *nla)
{
	return __NLA_GET(u64, nla);
}

static inline s64 nla_get_s64(const struct nlattr *nla)
{
	return __NLA_GET(s64, nla);
}

static inline __be16 nla_get_be16(const struct nlattr *nla)
{
	return __NLA_GET(__be16, nla);
}

static inline __be32 nla_get_be32(const struct nlattr *nla)
{
	return __NLA_GET(__be32, nla);
}

/* A u32 or u64 by length (4 bytes: u32, else u64). */
static inline u64 nla_get_uint(const struct nlattr *nla)
{
	if (nla_len(nla) == sizeof(u32))
		return nla_get_u32(nla);
	return nla_get_u64(nla);
}

static inline s64 nla_get_sint(const struct nlattr *nla)
{
	if (nla_len(nla) == sizeof(s32))
		return nla_get_s32(nla);
	return nla_get_s64(nla);
}

static inline int nla_get_flag(const struct nlattr *nla)
{
	return !!nla;
}

static inline unsigned long nla_get_msecs(const struct nlattr *nla)
{
	return msecs_to_jiffies((unsigned int)nla_get_u64(nla));
}

static inline struct nla_bitfield32 nla_get_bitfield32(const struct nlattr *nla)
{
	return __NLA_GET(struct nla_bitfield32, nla);
}

/* ---------------------------------------------------------------------------------------- */
/* Writing attributes */

static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value)
{
	return nla_put(skb, attrtype, sizeof(u8), &value);
}

static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value)
{
	return nla_put(skb, attrtype, sizeof(u16), &value);
}

static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value)
{
	return nla_put(skb, attrtype, sizeof(u32), &value);
}

static inline int nla_put_u64_64bit(struct sk_buff *skb, int attrtype, u64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, sizeof(u64), &value, padattr);
}

static inline int nla_put_s8(struct sk_buff *skb, int attrtype, s8 value)
{
	return nla_put(skb, attrtype, sizeof(s8), &value);
}

static inline int nla_put_s16(struct sk_buff *skb, int attrtype, s16 value)
{
	return nla_put(skb, attrtype, sizeof(s16), &value);
}

static inline int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value)
{
	return nla_put(skb, attrtype, sizeof(s32), &value);
}

static inline int nla_put_s64(struct sk_buff *skb, int attrtype, s64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, sizeof(s64), &value, padattr);
}

static inline int nla_put_be16(struct sk_buff *skb, int attrtype, __be16 value)
{
	return nla_put(skb, attrtype, sizeof(__be16), &value);
}

static inline int nla_put_be32(struct sk_buff *skb, int attrtype, __be32 value)
{
	return nla_put(skb, attrtype, sizeof(__be32), &value);
}

/* The smallest of the two sizes that holds the value. */
static inline int nla_put_uint(struct sk_buff *skb, int attrtype, u64 value)
{
	u64 tmp64 = value;
	u32 tmp32 = (u32)value;

	if (tmp64 == tmp32)
		return nla_put_u32(skb, attrtype, tmp32);
	return nla_put(skb, attrtype, sizeof(u64), &tmp64);
}

static inline int nla_put_sint(struct sk_buff *skb, int attrtype, s64 value)
{
	s64 tmp64 = value;
	s32 tmp32 = (s32)value;

	if (tmp64 == tmp32)
		return nla_put_s32(skb, attrtype, tmp32);
	return nla_put(skb, attrtype, sizeof(s64), &tmp64);
}

static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
	return nla_put(skb, attrtype, (int)__builtin_strlen(str) + 1, str);
}

static inline int nla_put_flag(struct sk_buff *skb, int attrtype)
{
	return nla_put(skb, attrtype, 0, NULL);
}

static inline int nla_put_msecs(struct sk_buff *skb, int attrtype, unsigned long njiffies,
				int padattr)
{
	u64 tmp = jiffies_to_msecs(njiffies);

	return nla_put_64bit(skb, attrtype, sizeof(u64), &tmp, padattr);
}

static inline int nla_put_bitfield32(struct sk_buff *skb, int attrtype, u32 value, u32 selector)
{
	struct nla_bitfield32 tmp = { value, selector };

	return nla_put(skb, attrtype, sizeof(tmp), &tmp);
}

/* Nesting: a header first, then the attributes, then the header's length. */
static inline struct nlattr *nla_nest_start_noflag(struct sk_buff *skb, int attrtype)
{
	struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);

	if (nla_put(skb, attrtype, 0, NULL) < 0)
		return NULL;
	return start;
}

static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	return nla_nest_start_noflag(skb, attrtype | NLA_F_NESTED);
}

/* Closes a nest; returns the buffer's length. */
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
	return (int)skb->len;
}

/* Drops a nest and everything appended since it started. */
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start)
{
	if (start)
		skb_trim(skb, (unsigned int)((unsigned char *)start - skb->data));
}
