// Walks conntrack event datagrams in place and turns their IPv4 NEW and DELETE messages into
// FlowEvent records.
//
// Layout, headers in host byte order; messages and attributes start on 4-byte boundaries:
//
//   0        4        6        8        12       16       17    18       20
//   +--------+--------+--------+--------+--------+--------+-----+--------+----------------+-----+
//   | len    | type   | flags  | seq    | pid    | family | ver | res_id | attributes ... | pad |
//   | u32    | u16    | u16    | u32    | u32    | u8     | u8  | be16   |                |     |
//   +--------+--------+--------+--------+--------+--------+-----+--------+----------------+-----+
//   |<---------------- nlmsghdr ---------------->|<----- nfgenmsg ------>|
//   |<------------------------------------ nlmsg_len ------------------------------------>|
//   type: high byte the nfnetlink subsystem, low byte the message within it; the attributes
//   are as netlink/message.cpp draws them

#include "conntrack/decoder.hpp"

#include <algorithm>
#include <cstring>

namespace flowscribe::conntrack {
namespace {

static_assert(ATTR_TUPLE_REPLY < TOP_LEVEL_SLOTS);
static_assert(ATTR_ZONE < TOP_LEVEL_SLOTS);
static_assert(ATTR_TUPLE_PROTO < TUPLE_SLOTS);
static_assert(ATTR_IP_V4_DST < ADDRESS_SLOTS);
static_assert(ATTR_PROTO_ICMP_CODE < PROTO_SLOTS);

// The value readers treat a payload too short for their value as an absent attribute.
std::optional<std::uint8_t> read_u8(netlink::AttrSlot slot) {
    const std::span<const std::byte> payload = netlink::payload_of(slot);
    if (payload.empty()) {
        return std::nullopt;
    }
    return std::to_integer<std::uint8_t>(payload[0]);
}

// Big-endian whatever the host, and whatever NLA_F_NET_BYTEORDER says: ports and the zone.
std::optional<std::uint16_t> read_port(netlink::AttrSlot slot) {
    const std::span<const std::byte> payload = netlink::payload_of(slot);
    if (payload.size() < sizeof(std::uint16_t)) {
        return std::nullopt;
    }
    return netlink::read_be16(payload, 0);
}

// Kept in network byte order, as it stands on the wire.
std::optional<std::uint32_t> read_address(netlink::AttrSlot slot) {
    const std::span<const std::byte> payload = netlink::payload_of(slot);
    std::uint32_t address = 0;
    if (payload.size() < sizeof address) {
        return std::nullopt;
    }
    std::memcpy(&address, payload.data(), sizeof address);
    return address;
}

void fill_addresses(netlink::AttrSlot ip_block, FlowEvent& event) {
    if (ip_block.empty()) {
        return;
    }
    std::array<netlink::AttrSlot, ADDRESS_SLOTS> addresses{};
    netlink::collect_attributes(netlink::payload_of(ip_block), addresses);
    event.src_addr = read_address(addresses[ATTR_IP_V4_SRC]).value_or(0);
    event.dst_addr = read_address(addresses[ATTR_IP_V4_DST]).value_or(0);
}

// Port and ICMP attributes are read only for the protocols they belong to.
void fill_protocol(netlink::AttrSlot proto_block, FlowEvent& event) {
    if (proto_block.empty()) {
        return;
    }
    std::array<netlink::AttrSlot, PROTO_SLOTS> proto{};
    netlink::collect_attributes(netlink::payload_of(proto_block), proto);
    event.protocol = read_u8(proto[ATTR_PROTO_NUM]).value_or(0);
    if (event.protocol == netlink::PROTO_TCP || event.protocol == netlink::PROTO_UDP) {
        const std::optional<std::uint16_t> src_port = read_port(proto[ATTR_PROTO_SRC_PORT]);
        event.has_ports = src_port.has_value();
        event.src_port = src_port.value_or(0);
        event.dst_port = read_port(proto[ATTR_PROTO_DST_PORT]).value_or(0);
    } else if (event.protocol == netlink::PROTO_ICMP) {
        const std::optional<std::uint8_t> icmp_type = read_u8(proto[ATTR_PROTO_ICMP_TYPE]);
        event.has_icmp_type = icmp_type.has_value();
        event.icmp_type = icmp_type.value_or(0);
        event.icmp_code = read_u8(proto[ATTR_PROTO_ICMP_CODE]).value_or(0);
    }
}

}  // namespace

void decode_datagram(const std::byte* data, std::int32_t count, EventHandler on_event,
                     void* context) {
    if (data == nullptr || on_event == nullptr ||
        count < static_cast<std::int32_t>(netlink::MSG_HEADER_SIZE)) {
        return;
    }
    const std::span<const std::byte> datagram(data, static_cast<std::size_t>(count));
    std::size_t offset = 0;
    // Signed: the stride past an unaligned last message overshoots the end and drives it below 0.
    std::ptrdiff_t remaining = count;
    while (remaining >= static_cast<std::ptrdiff_t>(netlink::MSG_HEADER_SIZE)) {
        const std::uint32_t length =
            netlink::read_native_u32(datagram, offset + netlink::MSG_LEN_OFFSET);
        if (length < netlink::MSG_HEADER_SIZE || length > static_cast<std::uint64_t>(remaining)) {
            return;
        }
        const std::uint16_t type =
            netlink::read_native_u16(datagram, offset + netlink::MSG_TYPE_OFFSET);
        if (type == netlink::MSG_TYPE_ERROR || type == netlink::MSG_TYPE_DONE) {
            return;
        }
        if (const std::optional<FlowEvent> event = decode_message(datagram.subspan(offset, length));
            event.has_value()) {
            on_event(*event, context);
        }
        const std::size_t stride = netlink::wire_align(length);
        offset += stride;
        remaining -= static_cast<std::ptrdiff_t>(stride);
    }
}

std::optional<FlowEvent> decode_message(std::span<const std::byte> message) {
    if (message.size() < netlink::MSG_HEADER_SIZE) {
        return std::nullopt;
    }
    const std::uint16_t type = netlink::read_native_u16(message, netlink::MSG_TYPE_OFFSET);
    if (type >> 8U != SUBSYS_CTNETLINK) {
        return std::nullopt;
    }
    const auto ct_type = static_cast<std::uint8_t>(type & 0xffU);
    if (ct_type != CT_MSG_NEW && ct_type != CT_MSG_DELETE) {
        return std::nullopt;
    }
    if (message.size() < MSG_ATTRS_OFFSET ||
        std::to_integer<std::uint8_t>(message[FAMILY_OFFSET]) != netlink::FAMILY_INET) {
        return std::nullopt;
    }

    std::array<netlink::AttrSlot, TOP_LEVEL_SLOTS> top{};
    netlink::collect_attributes(message.subspan(MSG_ATTRS_OFFSET), top);
    // Presence alone decides: an original tuple with nothing readable in it still hides the reply.
    const netlink::AttrSlot chosen =
        top[ATTR_TUPLE_ORIG].empty() ? top[ATTR_TUPLE_REPLY] : top[ATTR_TUPLE_ORIG];
    if (chosen.empty()) {
        return std::nullopt;
    }

    FlowEvent event{};
    event.kind = ct_type == CT_MSG_DELETE ? EventKind::DESTROY : EventKind::NEW;
    std::array<netlink::AttrSlot, TUPLE_SLOTS> tuple{};
    netlink::collect_attributes(netlink::payload_of(chosen), tuple);
    fill_addresses(tuple[ATTR_TUPLE_IP], event);
    fill_protocol(tuple[ATTR_TUPLE_PROTO], event);
    event.zone = read_port(top[ATTR_ZONE]).value_or(0);
    if (event.src_addr == 0 && event.dst_addr == 0) {
        return std::nullopt;
    }
    return event;
}

}  // namespace flowscribe::conntrack
