// Our socket diagnostics wire numbers against the kernel's own headers, as a guard against typos.
#include "owner/diag_wire.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include <cstddef>

#include "conntrack/wire.hpp"
#include "owner/exact_lookup.hpp"

namespace flowscribe::owner {

// These checks run in the compiler, so a wrong number stops the build and no test has to run.
static_assert(MSG_FLAGS_OFFSET == offsetof(nlmsghdr, nlmsg_flags));
static_assert(MSG_SEQUENCE_OFFSET == offsetof(nlmsghdr, nlmsg_seq));
static_assert(MSG_FLAG_REQUEST == NLM_F_REQUEST);
static_assert(DIAG_MSG_BY_FAMILY == SOCK_DIAG_BY_FAMILY);
// Counted from the start of the message, header included, unlike the request, id and reply offsets
// below, which start at their own structure.
static_assert(ERROR_CODE_OFFSET == NLMSG_HDRLEN + offsetof(nlmsgerr, error));
static_assert(ERROR_CODE_SIZE == sizeof(nlmsgerr::error));

static_assert(DIAG_REQUEST_SIZE == sizeof(inet_diag_req_v2));
static_assert(REQUEST_FAMILY_OFFSET == offsetof(inet_diag_req_v2, sdiag_family));
static_assert(REQUEST_PROTOCOL_OFFSET == offsetof(inet_diag_req_v2, sdiag_protocol));
static_assert(REQUEST_STATES_OFFSET == offsetof(inet_diag_req_v2, idiag_states));
static_assert(REQUEST_ID_OFFSET == offsetof(inet_diag_req_v2, id));
// The whole request: 16 bytes of header and 56 of body make 72.
static_assert(DIAG_REQUEST_BYTES == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));

static_assert(ID_SIZE == sizeof(inet_diag_sockid));
// Relative to the socket id, so code using these must add the id's own offset in the request or
// reply. The two ports take 4 bytes, which puts the source address at 4 and the destination at 20,
// as each address field has room for 16 bytes.
static_assert(ID_SRC_PORT_OFFSET == offsetof(inet_diag_sockid, idiag_sport));
static_assert(ID_DST_PORT_OFFSET == offsetof(inet_diag_sockid, idiag_dport));
static_assert(ID_SRC_ADDR_OFFSET == offsetof(inet_diag_sockid, idiag_src));
static_assert(ID_DST_ADDR_OFFSET == offsetof(inet_diag_sockid, idiag_dst));
static_assert(ID_INTERFACE_OFFSET == offsetof(inet_diag_sockid, idiag_if));
static_assert(ID_COOKIE_OFFSET == offsetof(inet_diag_sockid, idiag_cookie));
static_assert(ID_COOKIE_SIZE == sizeof(inet_diag_sockid::idiag_cookie));
// The kernel's value for "no cookie given", with which a request matches a socket whatever its
// cookie.
static_assert(DIAG_ANY_COOKIE == INET_DIAG_NOCOOKIE);

static_assert(DIAG_REPLY_SIZE == sizeof(inet_diag_msg));
static_assert(REPLY_FAMILY_OFFSET == offsetof(inet_diag_msg, idiag_family));
static_assert(REPLY_STATE_OFFSET == offsetof(inet_diag_msg, idiag_state));
static_assert(REPLY_ID_OFFSET == offsetof(inet_diag_msg, id));
// The inode is the last field, so a reply cut anywhere inside the structure lacks all or part of
// it.
static_assert(REPLY_INODE_OFFSET == offsetof(inet_diag_msg, idiag_inode));

// The request's state field is a mask with one bit per state number, so a wrong number here would
// ask for other sockets: TCP_LISTEN is 10 and selects bit 10.
static_assert(TCP_STATE_ESTABLISHED == TCP_ESTABLISHED);
static_assert(TCP_STATE_SYN_RECV == TCP_SYN_RECV);
static_assert(TCP_STATE_TIME_WAIT == TCP_TIME_WAIT);
static_assert(TCP_STATE_CLOSE == TCP_CLOSE);
static_assert(TCP_STATE_LISTEN == TCP_LISTEN);

}  // namespace flowscribe::owner
