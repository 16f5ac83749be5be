// Builds netlink datagrams in memory for tests: messages, attributes and nests with their lengths
// filled in as the kernel fills them, and the means to get lengths and padding wrong on purpose.
#pragma once

#include <linux/netfilter/nfnetlink_conntrack.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "conntrack/wire.hpp"
#include "netlink/wire.hpp"

namespace flowscribe::test_support {

using Bytes = std::vector<std::byte>;

// An IPv4 address by its four dotted parts, first part first, which is network order.
using Ipv4 = std::array<std::uint8_t, 4>;

// The 32-bit value that `address` has on the wire, which is how FlowEvent keeps addresses.
constexpr std::uint32_t ipv4_value(Ipv4 address) {
    return std::bit_cast<std::uint32_t>(address);
}

// The nlmsg_type of the ctnetlink message `ct_type` (CT_MSG_NEW, CT_MSG_GET, CT_MSG_DELETE).
constexpr std::uint16_t ctnetlink_type(std::uint8_t ct_type) {
    return static_cast<std::uint16_t>(conntrack::SUBSYS_CTNETLINK << 8U | ct_type);
}

// Where one message stands in the datagram: from its header to the end its nlmsg_len gives.
struct MessageExtent {
    std::size_t begin{0};
    std::size_t end{0};
};

// The fields of one tuple; members left empty are not written. The ICMP id is passed over by
// the decoder and is there to make a tuple look like the kernel's.
struct TupleSpec {
    std::optional<Ipv4> src{};
    std::optional<Ipv4> dst{};
    std::optional<std::uint8_t> protocol{};
    std::optional<std::uint16_t> src_port{};
    std::optional<std::uint16_t> dst_port{};
    std::optional<std::uint8_t> icmp_type{};
    std::optional<std::uint8_t> icmp_code{};
    std::optional<std::uint16_t> icmp_id{};
};

// `tuple` seen from the other end: addresses and ports exchanged, the rest kept.
constexpr TupleSpec reversed(TupleSpec tuple) {
    std::swap(tuple.src, tuple.dst);
    std::swap(tuple.src_port, tuple.dst_port);
    return tuple;
}

// Appends messages and attributes to one datagram. Every header starts on a 4-byte boundary
// (zero padding is inserted before it when needed); an attribute is followed by the padding
// that rounds it to 4 bytes, and that padding counts in the enclosing nest and message, as in
// the kernel's messages. Lengths of nests and messages are filled in when they are closed.
class NlBuilder {
public:
    // Closes everything still open and starts a message: a 16-byte header of `type` and `flags`,
    // sequence and port 0.
    NlBuilder& msg(std::uint16_t type, std::uint16_t flags = 0) {
        close_all();
        pad();
        open_items.push_back({data.size(), true});
        put_native32(0);
        put_native16(type);
        put_native16(flags);
        put_native32(0);
        put_native32(0);
        last_pad = 0;
        return *this;
    }

    // Appends the 4-byte nfnetlink header: `family_number`, version 0, resource id 0.
    NlBuilder& family(std::uint8_t family_number) {
        return raw({family_number, 0, 0, 0});
    }

    // Starts a ctnetlink message of `ct_type` for `family_number`, nfnetlink header included.
    NlBuilder& ct(std::uint8_t ct_type, std::uint8_t family_number = netlink::FAMILY_INET,
                  std::uint16_t flags = 0) {
        return msg(ctnetlink_type(ct_type), flags).family(family_number);
    }

    // Starts a nested attribute numbered `number`, with `flag` (NLA_F_NESTED by default, 0 for
    // none) in its type.
    NlBuilder& nest(std::uint16_t number, std::uint16_t flag = netlink::ATTR_FLAG_NESTED) {
        pad();
        open_items.push_back({data.size(), false});
        put_native16(0);
        put_native16(static_cast<std::uint16_t>(number | flag));
        last_pad = 0;
        return *this;
    }

    // Closes the innermost open nest or message. Its length is what was written since its
    // header, or `declared_len` when given. A closed nest is padded to 4 bytes.
    NlBuilder& end(std::optional<std::uint32_t> declared_len = std::nullopt) {
        const Open item = open_items.back();
        open_items.pop_back();
        const std::uint32_t length =
            declared_len.value_or(static_cast<std::uint32_t>(data.size() - item.start));
        if (item.is_message) {
            write_native32(item.start, length);
            extents.push_back({item.start, item.start + length});
        } else {
            write_native16(item.start, static_cast<std::uint16_t>(length));
            pad();
        }
        // What lies between the declared end and here, for an enclosing end_unpadded().
        const std::size_t declared_end = item.start + length;
        last_pad = declared_end < data.size() ? data.size() - declared_end : 0;
        return *this;
    }

    // Closes the innermost open nest or message with a length that leaves out the padding after
    // its last attribute, so that the length is not a multiple of 4.
    NlBuilder& end_unpadded() {
        return end(static_cast<std::uint32_t>(data.size() - open_items.back().start - last_pad));
    }

    // Appends an attribute numbered `type` (flags included as given) with `payload`.
    NlBuilder& attr(std::uint16_t type, std::span<const std::byte> payload) {
        return attr_len(
            type, static_cast<std::uint16_t>(netlink::ATTR_HEADER_SIZE + payload.size()), payload);
    }

    NlBuilder& attr(std::uint16_t type, std::initializer_list<std::uint8_t> payload) {
        return attr(type, std::as_bytes(std::span(payload.begin(), payload.size())));
    }

    // Appends an attribute whose nla_len claims `declared_len`, whatever `payload` holds.
    NlBuilder& attr_len(std::uint16_t type, std::uint16_t declared_len,
                        std::span<const std::byte> payload) {
        pad();
        put_native16(declared_len);
        put_native16(type);
        data.insert(data.end(), payload.begin(), payload.end());
        last_pad = pad();
        return *this;
    }

    NlBuilder& attr_len(std::uint16_t type, std::uint16_t declared_len,
                        std::initializer_list<std::uint8_t> payload) {
        return attr_len(type, declared_len,
                        std::as_bytes(std::span(payload.begin(), payload.size())));
    }

    NlBuilder& u8(std::uint16_t type, std::uint8_t value) {
        return attr(type, {value});
    }

    NlBuilder& be16(std::uint16_t type, std::uint16_t value) {
        return attr(type,
                    {static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value)});
    }

    NlBuilder& be32(std::uint16_t type, std::uint32_t value) {
        return attr(
            type, {static_cast<std::uint8_t>(value >> 24U), static_cast<std::uint8_t>(value >> 16U),
                   static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value)});
    }

    NlBuilder& ipv4(std::uint16_t type, Ipv4 address) {
        return attr(type, std::as_bytes(std::span(address)));
    }

    // Appends `bytes` as they are: no alignment before or padding after. Inside an open message
    // or nest they count in its length; with nothing open they lie between messages.
    NlBuilder& raw(std::initializer_list<std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes) {
            data.push_back(std::byte{byte});
        }
        last_pad = 0;
        return *this;
    }

    // Pads with zero bytes to the next multiple of 4.
    NlBuilder& align() {
        last_pad = pad();
        return *this;
    }

    // Appends the tuple `fields` as the nested attribute `number`, its address block and its
    // protocol block written only when they hold something; `flag` goes into every nest's type.
    NlBuilder& tuple(std::uint16_t number, const TupleSpec& fields,
                     std::uint16_t flag = netlink::ATTR_FLAG_NESTED) {
        nest(number, flag);
        if (fields.src || fields.dst) {
            nest(conntrack::ATTR_TUPLE_IP, flag);
            if (fields.src) {
                ipv4(conntrack::ATTR_IP_V4_SRC, *fields.src);
            }
            if (fields.dst) {
                ipv4(conntrack::ATTR_IP_V4_DST, *fields.dst);
            }
            end();
        }
        if (fields.protocol || fields.src_port || fields.dst_port || fields.icmp_type ||
            fields.icmp_code || fields.icmp_id) {
            nest(conntrack::ATTR_TUPLE_PROTO, flag);
            if (fields.protocol) {
                u8(conntrack::ATTR_PROTO_NUM, *fields.protocol);
            }
            if (fields.src_port) {
                be16(conntrack::ATTR_PROTO_SRC_PORT, *fields.src_port);
            }
            if (fields.dst_port) {
                be16(conntrack::ATTR_PROTO_DST_PORT, *fields.dst_port);
            }
            if (fields.icmp_id) {
                be16(static_cast<std::uint16_t>(CTA_PROTO_ICMP_ID), *fields.icmp_id);
            }
            if (fields.icmp_type) {
                u8(conntrack::ATTR_PROTO_ICMP_TYPE, *fields.icmp_type);
            }
            if (fields.icmp_code) {
                u8(conntrack::ATTR_PROTO_ICMP_CODE, *fields.icmp_code);
            }
            end();
        }
        return end();
    }

    // Starts an IPv4 ctnetlink message of `ct_type` shaped like the kernel's events: the
    // original tuple `orig`, the reply tuple (its reverse), status, a timeout for NEW, and an id.
    // The message stays open, so that more may be added to it or its length overridden.
    NlBuilder& ct_event(std::uint8_t ct_type, const TupleSpec& orig, std::uint16_t flags = 0) {
        ct(ct_type, netlink::FAMILY_INET, flags);
        tuple(conntrack::ATTR_TUPLE_ORIG, orig);
        tuple(conntrack::ATTR_TUPLE_REPLY, reversed(orig));
        be32(static_cast<std::uint16_t>(CTA_STATUS), 0x18E);
        if (ct_type == conntrack::CT_MSG_NEW) {
            be32(static_cast<std::uint16_t>(CTA_TIMEOUT), 120);
        }
        return be32(static_cast<std::uint16_t>(CTA_ID), 0x5eed1234);
    }

    // Closes everything still open and returns the datagram.
    Bytes build() {
        close_all();
        return data;
    }

    // The messages closed so far, in order.
    [[nodiscard]] const std::vector<MessageExtent>& messages() const {
        return extents;
    }

private:
    struct Open {
        std::size_t start{0};
        bool is_message{false};
    };

    void close_all() {
        while (!open_items.empty()) {
            end();
        }
    }

    std::size_t pad() {
        std::size_t added = 0;
        while (data.size() % netlink::WIRE_ALIGNMENT != 0) {
            data.push_back(std::byte{0});
            ++added;
        }
        return added;
    }

    void put_native16(std::uint16_t value) {
        data.resize(data.size() + sizeof value);
        write_native16(data.size() - sizeof value, value);
    }

    void put_native32(std::uint32_t value) {
        data.resize(data.size() + sizeof value);
        write_native32(data.size() - sizeof value, value);
    }

    void write_native16(std::size_t offset, std::uint16_t value) {
        std::memcpy(&data.at(offset), &value, sizeof value);
    }

    void write_native32(std::size_t offset, std::uint32_t value) {
        std::memcpy(&data.at(offset), &value, sizeof value);
    }

    Bytes data;
    std::vector<Open> open_items;
    std::vector<MessageExtent> extents;
    std::size_t last_pad{0};
};

}  // namespace flowscribe::test_support
