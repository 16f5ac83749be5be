// Socket diagnostics messages as the kernel writes them, built from its own structures, for
// the tests of the exact lookup and the socket dump.
#pragma once

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "owner/diag/exact_lookup.hpp"

namespace flowscribe::owner::test {

using Bytes = std::vector<std::byte>;

// The builders and the parser calls must share this number. Tests make a foreign reply by passing
// message() another one, such as 76 or SEQUENCE + 1.
inline constexpr std::uint32_t SEQUENCE = 77;

template <typename T>
inline void append(Bytes& bytes, const T& value) {
    // Kept as an offset, since the resize may move the buffer and leave an earlier pointer
    // dangling.
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

inline Bytes message(std::uint16_t type, const Bytes& body, std::uint32_t sequence = SEQUENCE) {
    nlmsghdr header{};
    // The length counts header and body without trailing padding: a bare socket body gives 16 + 72
    // = 88.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    Bytes bytes;
    append(bytes, header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

inline inet_diag_msg socket_body(std::uint8_t state, const FlowEnds& ends, std::uint32_t inode) {
    inet_diag_msg body{};
    body.idiag_family = AF_INET;
    body.idiag_state = state;
    // FlowEnds holds ports in host order and addresses in network order, so only the ports are
    // swapped.
    body.id.idiag_sport = htons(ends.local_port);
    body.id.idiag_dport = htons(ends.remote_port);
    body.id.idiag_src[0] = ends.local_addr;
    body.id.idiag_dst[0] = ends.remote_addr;
    body.idiag_inode = inode;
    return body;
}

inline Bytes socket_reply(const inet_diag_msg& body, const Bytes& attributes = {}) {
    Bytes payload;
    append(payload, body);
    payload.insert(payload.end(), attributes.begin(), attributes.end());
    return message(SOCK_DIAG_BY_FAMILY, payload);
}

inline Bytes error_reply(std::int32_t code, std::size_t body_size = sizeof(nlmsgerr)) {
    nlmsgerr error{};
    error.error = code;
    Bytes body;
    append(body, error);
    // Cuts the body after it is built: a size of 4 leaves just the code, and 3 leaves too little
    // to hold one.
    body.resize(body_size);
    return message(NLMSG_ERROR, body);
}

// The attributes a kernel puts after a TCP socket: shutdown, cgroup id and socket options.
inline Bytes kernel_attributes() {
    Bytes bytes;
    const auto attribute = [&bytes](std::uint16_t type, std::size_t length) {
        // The attribute's length leaves out its padding, while the buffer grows by the aligned
        // size: one byte of payload is written as length 5 and takes 8 bytes.
        append(bytes, static_cast<std::uint16_t>(NLA_HDRLEN + length));
        append(bytes, type);
        bytes.resize(bytes.size() + NLA_ALIGN(length));
    };
    attribute(INET_DIAG_SHUTDOWN, 1);
    attribute(INET_DIAG_CGROUP_ID, 8);
    attribute(INET_DIAG_SOCKOPT, 2);
    return bytes;
}

}  // namespace flowscribe::owner::test
