/*
 * Netlink: the extended acknowledgement with which a receiver tells user space which attribute
 * was wrong and why, and the macros that fill it in.  Every message set is also reported to
 * the netlink extended-ack trace point, whether or not the caller passed an extended ack.
 */
#pragma once

#include <norvu/types.h>
#include <uapi/netlink.h>

struct nla_policy;

#define NETLINK_MAX_COOKIE_LEN	20
#define NETLINK_MAX_FMTMSG_LEN	80

/*
 * The extended acknowledgement, owned by the caller of a parser.  The parser sets _msg (a
 * constant message), bad_attr (the offending attribute) and policy (its policy entry).
 */
struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	const struct nla_policy *policy;
	const struct nlattr *miss_nest;
	u16 miss_type;
	u8 cookie[NETLINK_MAX_COOKIE_LEN];
	u8 cookie_len;
	char _msg_buf[NETLINK_MAX_FMTMSG_LEN];
};

/* The netlink extended-ack trace point (it records nothing until tracing is built). */
static inline void do_trace_netlink_extack(const char *msg)
{
	(void)msg;
}

#define NL_SET_ERR_MSG(extack, msg) do {					\
	struct netlink_ext_ack *__extack = (extack);				\
	static const char __msg[] = msg;					\
									\
	do_trace_netlink_extack(__msg);						\
	if (__extack)								\
		__extack->_msg = __msg;						\
} while (0)

#define NL_SET_BAD_ATTR_POLICY(extack, attr, pol) do {				\
	if ((extack)) {								\
		(extack)->bad_attr = (attr);					\
		(extack)->policy = (pol);					\
	}									\
} while (0)

#define NL_SET_BAD_ATTR(extack, attr)	NL_SET_BAD_ATTR_POLICY(extack, attr, NULL)

#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, msg) do {			\
	struct netlink_ext_ack *__extack = (extack);				\
	static const char __msg[] = msg;					\
									\
	do_trace_netlink_extack(__msg);						\
	if (__extack) {								\
		__extack->_msg = __msg;						\
		__extack->bad_attr = (attr);					\
		__extack->policy = (pol);					\
	}									\
} while (0)

#define NL_SET_ERR_MSG_ATTR(extack, attr, msg)					\
	NL_SET_ERR_MSG_ATTR_POL(extack, attr, NULL, msg)
