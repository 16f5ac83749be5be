// Our wire constants, netlink's and conntrack's, against the kernel's own headers, as a guard
// against typos.
#include "conntrack/wire.hpp"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "netlink/wire.hpp"

namespace flowscribe::conntrack {

// The compiler settles every comparison here, so a constant that differs from its kernel
// counterpart stops the build and nothing has to run. The checks do not depend on one another;
// they go from message framing and types through address families and attribute layout to
// attribute numbers, protocols and group masks.
static_assert(netlink::MSG_HEADER_SIZE == sizeof(nlmsghdr) &&
              netlink::MSG_HEADER_SIZE == NLMSG_HDRLEN);
static_assert(netlink::MSG_LEN_OFFSET == offsetof(nlmsghdr, nlmsg_len));
static_assert(netlink::MSG_TYPE_OFFSET == offsetof(nlmsghdr, nlmsg_type));
static_assert(FAMILY_HEADER_SIZE == sizeof(nfgenmsg));
static_assert(FAMILY_OFFSET == NLMSG_HDRLEN + offsetof(nfgenmsg, nfgen_family));
// Attributes start after both headers, rounded up to the alignment: 16 + 4 = 20, already a
// multiple of 4.
static_assert(MSG_ATTRS_OFFSET == NLMSG_SPACE(sizeof(nfgenmsg)));

static_assert(netlink::MSG_TYPE_NOOP == NLMSG_NOOP);
static_assert(netlink::MSG_TYPE_ERROR == NLMSG_ERROR);
static_assert(netlink::MSG_TYPE_DONE == NLMSG_DONE);
static_assert(netlink::MSG_TYPE_OVERRUN == NLMSG_OVERRUN);

// The subsystem fills the high byte of the message type and the CT_MSG values the low one, so NEW
// is 1 << 8 | 0 = 0x0100.
static_assert(SUBSYS_CTNETLINK == NFNL_SUBSYS_CTNETLINK);
static_assert(CT_MSG_NEW == IPCTNL_MSG_CT_NEW);
static_assert(CT_MSG_GET == IPCTNL_MSG_CT_GET);
static_assert(CT_MSG_DELETE == IPCTNL_MSG_CT_DELETE);

static_assert(netlink::FAMILY_INET == AF_INET);
static_assert(netlink::FAMILY_INET6 == AF_INET6);

static_assert(netlink::ATTR_HEADER_SIZE == sizeof(nlattr) &&
              netlink::ATTR_HEADER_SIZE == NLA_HDRLEN);
// The kernel's mask is a negated int with its upper bits set; cut to the 16 bits of an attribute
// type it is 0x3fff.
static_assert(netlink::ATTR_NUMBER_MASK == (NLA_TYPE_MASK & 0xffff));
static_assert(netlink::ATTR_FLAG_NESTED == NLA_F_NESTED);
static_assert(netlink::ATTR_FLAG_NET_BYTEORDER == NLA_F_NET_BYTEORDER);
static_assert(netlink::WIRE_ALIGNMENT == NLMSG_ALIGNTO);
static_assert(netlink::WIRE_ALIGNMENT == NLA_ALIGNTO);

static_assert(ATTR_TUPLE_ORIG == CTA_TUPLE_ORIG);
static_assert(ATTR_TUPLE_REPLY == CTA_TUPLE_REPLY);
static_assert(ATTR_ZONE == CTA_ZONE);
// The kernel numbers further attributes after CTA_ZONE, so this bound is not CTA_MAX.
static_assert(ATTR_TOP_LEVEL_HIGHEST == CTA_ZONE);
static_assert(ATTR_TUPLE_IP == CTA_TUPLE_IP);
static_assert(ATTR_TUPLE_PROTO == CTA_TUPLE_PROTO);
static_assert(ATTR_TUPLE_HIGHEST == CTA_TUPLE_PROTO);
static_assert(ATTR_IP_V4_SRC == CTA_IP_V4_SRC);
static_assert(ATTR_IP_V4_DST == CTA_IP_V4_DST);
// The IPv6 addresses are numbered after the IPv4 ones, so one bound covers both families.
static_assert(ATTR_ADDRESS_HIGHEST == CTA_IP_V6_DST);
static_assert(ATTR_PROTO_NUM == CTA_PROTO_NUM);
static_assert(ATTR_PROTO_SRC_PORT == CTA_PROTO_SRC_PORT);
static_assert(ATTR_PROTO_DST_PORT == CTA_PROTO_DST_PORT);
static_assert(ATTR_PROTO_ICMP_TYPE == CTA_PROTO_ICMP_TYPE);
static_assert(ATTR_PROTO_ICMP_CODE == CTA_PROTO_ICMP_CODE);
static_assert(ATTR_PROTO_HIGHEST == CTA_PROTO_ICMP_CODE);

static_assert(netlink::PROTO_ICMP == IPPROTO_ICMP);
static_assert(netlink::PROTO_TCP == IPPROTO_TCP);
static_assert(netlink::PROTO_UDP == IPPROTO_UDP);

// These are bits for a group mask, not group numbers: DESTROY is group 3 and therefore bit 1 << 2
// = 4.
static_assert(GROUP_MASK_CT_NEW == NF_NETLINK_CONNTRACK_NEW);
static_assert(GROUP_MASK_CT_DESTROY == NF_NETLINK_CONNTRACK_DESTROY);

}  // namespace flowscribe::conntrack
