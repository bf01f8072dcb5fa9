/*
 * Netlink attributes as user space sees them: a 4-byte header (length including the header,
 * type with two flag bits) followed by the payload, padded to 4 bytes.  Attributes follow one
 * another in a stream; a nested attribute's payload is itself such a stream.  Host byte order
 * throughout, since netlink is local, except payloads flagged as network byte order.
 */
#pragma once

#include <norvu/types.h>

struct nlattr {
	__u16 nla_len;		/* header plus payload, without the trailing padding */
	__u16 nla_type;		/* type in bits 0-13, flags in bits 14 and 15 */
};

static_assert(sizeof(struct nlattr) == 4 && __builtin_offsetof(struct nlattr, nla_type) == 2,
	      "struct nlattr is part of the user ABI");

#define NLA_F_NESTED		(1 << 15)	/* the payload is an attribute stream */
#define NLA_F_NET_BYTEORDER	(1 << 14)	/* the payload is in network byte order */
#define NLA_TYPE_MASK		(~(NLA_F_NESTED | NLA_F_NET_BYTEORDER))

#define NLA_ALIGNTO		4
#define NLA_ALIGN(len)		(((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN		((int)NLA_ALIGN(sizeof(struct nlattr)))

/*
 * A 32-bit bit field with a selector: the bits set in selector are set to their value in
 * value; the others are left alone.
 */
struct nla_bitfield32 {
	__u32 value;
	__u32 selector;
};

static_assert(sizeof(struct nla_bitfield32) == 8 &&
	      __builtin_offsetof(struct nla_bitfield32, selector) == 4,
	      "struct nla_bitfield32 is part of the user ABI");
