// Decoding of crafted conntrack datagrams: the message walk, tuple choice, attribute levels and
// the FlowEvent fill, and reads that stay inside the datagram whatever it holds.
#include "conntrack/decoder.hpp"

#include <linux/netfilter/nfnetlink_conntrack.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conntrack/flow_event.hpp"
#include "conntrack/wire.hpp"
#include "netlink/wire.hpp"
#include "support/nl_builder.hpp"

namespace flowscribe::conntrack {

// Readable failure output.
// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for.
void PrintTo(const FlowEvent& event, std::ostream* out) {
    *out << (event.kind == EventKind::NEW ? "NEW" : "DESTROY") << " src=0x" << std::hex
         << event.src_addr << " dst=0x" << event.dst_addr << std::dec
         << " proto=" << unsigned{event.protocol} << " ports=" << event.has_ports << ':'
         << event.src_port << '>' << event.dst_port << " icmp=" << event.has_icmp_type << ':'
         << unsigned{event.icmp_type} << '/' << unsigned{event.icmp_code} << " zone=" << event.zone;
}

namespace {

using test_support::Bytes;
using test_support::ctnetlink_type;
using test_support::Ipv4;
using test_support::ipv4_value;
using test_support::NlBuilder;
using test_support::reversed;
using test_support::TupleSpec;

// The addresses the cases share. They all differ, so a source and destination swapped, or taken
// from the wrong tuple, show up in the comparison.
constexpr Ipv4 LAPTOP{192, 168, 1, 10};
constexpr Ipv4 SERVER{93, 184, 216, 34};
constexpr Ipv4 RESOLVER{10, 0, 0, 53};
constexpr Ipv4 PEER{8, 8, 8, 8};
// An all-zero address, used at both ends to check that such a tuple gives no event.
constexpr Ipv4 ANY{0, 0, 0, 0};

// Fields left out of a TupleSpec are left out of the datagram as well, which is how the cases
// below build tuples with missing parts.
constexpr TupleSpec TCP_TUPLE{.src = LAPTOP,
                              .dst = SERVER,
                              .protocol = netlink::PROTO_TCP,
                              .src_port = 51000,
                              .dst_port = 443};
constexpr TupleSpec UDP_TUPLE{.src = LAPTOP,
                              .dst = RESOLVER,
                              .protocol = netlink::PROTO_UDP,
                              .src_port = 40000,
                              .dst_port = 53};
// The identifier goes into the datagram but has no counterpart in ICMP_NEW below, so the decoder
// has to pass over it.
constexpr TupleSpec ICMP_TUPLE{.src = LAPTOP,
                               .dst = PEER,
                               .protocol = netlink::PROTO_ICMP,
                               .icmp_type = 8,
                               .icmp_code = 0,
                               .icmp_id = 0x1234};

// What decoding TCP_TUPLE in a NEW message must give. Fields not named here keep FlowEvent's
// defaults and are compared too, so an ICMP value or a zone set by mistake would fail the case.
constexpr FlowEvent TCP_NEW{.kind = EventKind::NEW,
                            .src_addr = ipv4_value(LAPTOP),
                            .dst_addr = ipv4_value(SERVER),
                            .protocol = netlink::PROTO_TCP,
                            .has_ports = true,
                            .src_port = 51000,
                            .dst_port = 443};
constexpr FlowEvent UDP_NEW{.kind = EventKind::NEW,
                            .src_addr = ipv4_value(LAPTOP),
                            .dst_addr = ipv4_value(RESOLVER),
                            .protocol = netlink::PROTO_UDP,
                            .has_ports = true,
                            .src_port = 40000,
                            .dst_port = 53};
constexpr FlowEvent ICMP_NEW{.kind = EventKind::NEW,
                             .src_addr = ipv4_value(LAPTOP),
                             .dst_addr = ipv4_value(PEER),
                             .protocol = netlink::PROTO_ICMP,
                             .has_icmp_type = true,
                             .icmp_type = 8,
                             .icmp_code = 0};

// Takes the event by value, so the shared constants can be passed in and stay as they are.
constexpr FlowEvent in_zone(FlowEvent event, std::uint16_t zone) {
    event.zone = zone;
    return event;
}

// Only the kind changes: a DESTROY message is expected to fill the other fields just as a NEW one
// does.
constexpr FlowEvent destroyed(FlowEvent event) {
    event.kind = EventKind::DESTROY;
    return event;
}

// A LAPTOP -> SERVER event of `protocol` with no ports and no ICMP values.
constexpr FlowEvent addresses_only(std::uint8_t protocol) {
    // The kind is left at its default. The cases that use this send CT_MSG_NEW, so they rely on
    // that default being EventKind::NEW.
    return FlowEvent{
        .src_addr = ipv4_value(LAPTOP), .dst_addr = ipv4_value(SERVER), .protocol = protocol};
}

// The handler given to decode_datagram by decode_all. `context` must point to a
// std::vector<FlowEvent>; the event is copied into it, in the order the decoder reports.
void record_event(const FlowEvent& event, void* context) {
    static_cast<std::vector<FlowEvent>*>(context)->push_back(event);
}

// Decodes a copy of `datagram` in a heap block of exactly its size, so that AddressSanitizer
// sees any read past its end.
std::vector<FlowEvent> decode_all(std::span<const std::byte> datagram) {
    const auto copy = std::make_unique<std::byte[]>(datagram.size());
    // An empty span may hold a null pointer, and memcpy must not be given one even for zero bytes.
    if (!datagram.empty()) {
        std::memcpy(copy.get(), datagram.data(), datagram.size());
    }
    std::vector<FlowEvent> events;
    // The size is passed as a signed 32-bit number, so a datagram must stay below 2 GiB, which
    // these do by far.
    decode_datagram(copy.get(), static_cast<std::int32_t>(datagram.size()), record_event, &events);
    return events;
}

// `count` must not exceed the size, or the end iterator would lie outside the vector.
Bytes first_bytes(const Bytes& bytes, std::size_t count) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Size in bytes of what the builder would give. The builder is taken by value, so building it here
// leaves the caller's own untouched.
std::uint32_t length_of(NlBuilder builder) {
    return static_cast<std::uint32_t>(builder.build().size());
}

// One datagram and the events it must give, in order. The name also becomes part of the GoogleTest
// test name, so it may hold only letters, digits and underscores, and no two cases may share one.
struct DatagramCase {
    const char* name;
    Bytes datagram;
    std::vector<FlowEvent> expected;
};

// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for.
void PrintTo(const DatagramCase& c, std::ostream* out) {
    *out << c.name << " (" << c.datagram.size() << " bytes)";
}

// Cases for the walk from message to message. Two outcomes have to be told apart: a message that
// is passed over, after which the walk goes on, and one that ends the walk. Most cases therefore
// place a good message after the odd one, and whether its event appears tells which of the two
// happened.
std::vector<DatagramCase> walk_cases() {
    // Used whole, and cut to 15 bytes, one short of the 16-byte netlink header.
    const Bytes tcp = NlBuilder{}.ct_event(CT_MSG_NEW, TCP_TUPLE).build();
    // The true length of the UDP message. As the last message in its datagram it may claim this
    // much and no more, so claiming one byte more must end the walk before it.
    const std::uint32_t udp_length = length_of(NlBuilder{}.ct_event(CT_MSG_NEW, UDP_TUPLE));
    // Events found before the walk ends are kept, which is why the cases that stop early still
    // expect TCP_NEW. In the unaligned cases the extra byte 0xAA makes the message length no
    // multiple of 4: the next message starts at the rounded-up offset, while a last message may
    // end without padding.
    return {
        {"FifteenBytesYieldNothing", first_bytes(tcp, 15), {}},
        {"WholeMessageYieldsEvent", tcp, {TCP_NEW}},
        {"LengthBeyondRemainingEndsWalk",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .end(4096)
             .ct_event(CT_MSG_NEW, ICMP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"LengthOneBeyondEndEndsWalk",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .end(udp_length + 1)
             .build(),
         {TCP_NEW}},
        // A bare header claiming too little, with a whole message where the next would begin.
        {"LengthBelowHeaderEndsWalk",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .msg(ctnetlink_type(CT_MSG_NEW))
             .end(15)
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"LengthZeroEndsWalk",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .msg(ctnetlink_type(CT_MSG_NEW))
             .end(0)
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"DoneEndsWalk",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .msg(netlink::MSG_TYPE_DONE)
             .raw({0, 0, 0, 0})
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"ErrorEndsWalk",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .msg(netlink::MSG_TYPE_ERROR)
             .raw({0, 0, 0, 0})
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .build(),
         {TCP_NEW}},
        // Only the whole 16-bit values 2 and 3 end the walk, not a low byte of 2 or 3.
        {"OtherSubsystemWithLowByteOfDonePassedOver",
         NlBuilder{}
             .msg(static_cast<std::uint16_t>(2U << 8U | netlink::MSG_TYPE_DONE))
             .family(netlink::FAMILY_INET)
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"NoopAndOverrunPassedOver",
         NlBuilder{}
             .msg(netlink::MSG_TYPE_NOOP)
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .msg(netlink::MSG_TYPE_OVERRUN)
             .raw({0, 0, 0, 0})
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .build(),
         {TCP_NEW, UDP_NEW}},
        {"CtGetPassedOver",
         NlBuilder{}.ct_event(CT_MSG_GET, UDP_TUPLE).ct_event(CT_MSG_NEW, TCP_TUPLE).build(),
         {TCP_NEW}},
        {"OtherCtnetlinkTypePassedOver",
         NlBuilder{}.ct_event(3, UDP_TUPLE).ct_event(CT_MSG_NEW, TCP_TUPLE).build(),
         {TCP_NEW}},
        {"OtherSubsystemPassedOver",
         [] {
             NlBuilder builder;
             // An expectation message of the next subsystem, otherwise a well-formed NEW.
             builder.msg(static_cast<std::uint16_t>(2U << 8U | CT_MSG_NEW))
                 .family(netlink::FAMILY_INET);
             // The tuple is complete and the family is IPv4, so the subsystem in the high byte of
             // the type is the only thing that keeps this message from giving UDP_NEW.
             builder.tuple(ATTR_TUPLE_ORIG, UDP_TUPLE);
             // The TCP message behind it shows that the walk went on.
             return builder.ct_event(CT_MSG_NEW, TCP_TUPLE).build();
         }(),
         {TCP_NEW}},
        {"CtNewOfSixteenToNineteenBytesPassedOver",
         NlBuilder{}
             .msg(ctnetlink_type(CT_MSG_NEW))
             .msg(ctnetlink_type(CT_MSG_NEW))
             .raw({netlink::FAMILY_INET})
             .msg(ctnetlink_type(CT_MSG_NEW))
             .raw({netlink::FAMILY_INET, 0, 0})
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"TwentyByteMessageYieldsNothing",
         NlBuilder{}.ct(CT_MSG_NEW).ct_event(CT_MSG_NEW, TCP_TUPLE).build(),
         {TCP_NEW}},
        {"Inet6FamilySkipped",
         [] {
             NlBuilder builder;
             // IPv4 tuples under the IPv6 family: the family alone decides.
             builder.ct(CT_MSG_NEW, netlink::FAMILY_INET6).tuple(ATTR_TUPLE_ORIG, UDP_TUPLE);
             // Shows that a message of another family is skipped without ending the walk.
             return builder.ct_event(CT_MSG_NEW, TCP_TUPLE).build();
         }(),
         {TCP_NEW}},
        {"UnalignedLengthNextMessageAtMultipleOfFour",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .raw({0xAA})
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .build(),
         {TCP_NEW, UDP_NEW}},
        {"UnalignedLastMessageEndsAtDatagramEnd",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .raw({0xAA})
             .build(),
         {TCP_NEW, UDP_NEW}},
        {"TrailingBytesBelowHeaderIgnored",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .end()
             .raw({12, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})
             .build(),
         {TCP_NEW}},
        {"TwoNewThenDestroyInOrder",
         NlBuilder{}
             .ct_event(CT_MSG_NEW, TCP_TUPLE)
             .ct_event(CT_MSG_NEW, UDP_TUPLE)
             .ct_event(CT_MSG_DELETE, TCP_TUPLE)
             .build(),
         {TCP_NEW, UDP_NEW, destroyed(TCP_NEW)}},
        {"NewFlagsNotExamined",
         NlBuilder{}.ct_event(CT_MSG_NEW, ICMP_TUPLE, 0x0600).build(),
         {ICMP_NEW}},
    };
}

// Cases for which tuple describes the flow. The original tuple is used whenever it is present,
// wherever it stands in the message, and the reply tuple only when there is no original. Presence
// decides, not content: an original tuple that is empty or has no addresses gives no event, even
// with a usable reply beside it.
std::vector<DatagramCase> tuple_choice_cases() {
    // In "ReplyAloneTakenAsItStands" the reply runs from SERVER port 443 to LAPTOP port 51000, and
    // the event must say the same: the decoder does not turn it round.
    return {
        {"OrigPreferredOverEarlierReply",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .tuple(ATTR_TUPLE_REPLY, UDP_TUPLE)
             .tuple(ATTR_TUPLE_ORIG, TCP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"ReplyAloneTakenAsItStands",
         NlBuilder{}.ct(CT_MSG_DELETE).tuple(ATTR_TUPLE_REPLY, reversed(TCP_TUPLE)).build(),
         {FlowEvent{.kind = EventKind::DESTROY,
                    .src_addr = ipv4_value(SERVER),
                    .dst_addr = ipv4_value(LAPTOP),
                    .protocol = netlink::PROTO_TCP,
                    .has_ports = true,
                    .src_port = 443,
                    .dst_port = 51000}}},
        // The empty original tuple is the last 4 bytes of the message.
        {"EmptyOrigHidesReply",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .tuple(ATTR_TUPLE_REPLY, TCP_TUPLE)
             .nest(ATTR_TUPLE_ORIG)
             .build(),
         {}},
        {"OrigWithoutAddressesHidesReply",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .tuple(ATTR_TUPLE_ORIG, {.protocol = netlink::PROTO_TCP, .src_port = 1, .dst_port = 2})
             .tuple(ATTR_TUPLE_REPLY, TCP_TUPLE)
             .build(),
         {}},
        {"NeitherTupleYieldsNothing",
         NlBuilder{}.ct(CT_MSG_NEW).be32(CTA_STATUS, 0x18E).be32(CTA_ID, 7).build(),
         {}},
    };
}

// Cases for reading one level of attributes: the top level, the tuple, and the address and
// protocol blocks in it. Flag bits are cleared from the number, the last attribute of a number
// wins, numbers above the level's highest are ignored, and a malformed length ends that level
// while keeping what was read before it.
std::vector<DatagramCase> attribute_level_cases() {
    // Two cases also show that a level is read to its end before its values are used. In
    // "LaterAddressAndProtocolWin" the ports stand between UDP and the TCP number that replaces
    // it, and in "UnpaddedNestLengths" the protocol number follows the ports. In the latter the
    // protocol block claims 4 + 8 + 8 + 5 = 25 bytes, not the 28 it would have with the last
    // attribute padded.
    return {
        {"NestedFlagNotNeeded",
         NlBuilder{}.ct(CT_MSG_NEW).tuple(ATTR_TUPLE_ORIG, TCP_TUPLE, 0).build(),
         {TCP_NEW}},
        {"ByteOrderFlagClearedFromNumber",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .ipv4(ATTR_IP_V4_SRC | netlink::ATTR_FLAG_NET_BYTEORDER, LAPTOP)
             .ipv4(ATTR_IP_V4_DST | netlink::ATTR_FLAG_NET_BYTEORDER, SERVER)
             .end()
             .nest(ATTR_TUPLE_PROTO)
             .u8(ATTR_PROTO_NUM, netlink::PROTO_TCP)
             .be16(ATTR_PROTO_SRC_PORT | netlink::ATTR_FLAG_NET_BYTEORDER, 51000)
             .be16(ATTR_PROTO_DST_PORT | netlink::ATTR_FLAG_NET_BYTEORDER, 443)
             .build(),
         {TCP_NEW}},
        {"LaterTupleOfSameNumberWins",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .tuple(ATTR_TUPLE_ORIG, UDP_TUPLE)
             .tuple(ATTR_TUPLE_ORIG, TCP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"LaterAddressAndProtocolWin",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .ipv4(ATTR_IP_V4_SRC, PEER)
             .ipv4(ATTR_IP_V4_DST, SERVER)
             .ipv4(ATTR_IP_V4_SRC, LAPTOP)
             .end()
             .nest(ATTR_TUPLE_PROTO)
             .u8(ATTR_PROTO_NUM, netlink::PROTO_UDP)
             .be16(ATTR_PROTO_SRC_PORT, 51000)
             .be16(ATTR_PROTO_DST_PORT, 443)
             .u8(ATTR_PROTO_NUM, netlink::PROTO_TCP)
             .build(),
         {TCP_NEW}},
        // 19 is one above the top level's highest; 0x0101 and the like would be taken for
        // 1, 2 or 3 by a reader that kept only the low byte.
        {"NumbersAboveHighestIgnored",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .ipv4(ATTR_IP_V4_SRC, LAPTOP)
             .ipv4(ATTR_IP_V4_DST, SERVER)
             .ipv4(0x0101, PEER)
             .attr(CTA_IP_V6_SRC, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
             .end()
             .nest(ATTR_TUPLE_PROTO)
             .u8(ATTR_PROTO_NUM, netlink::PROTO_TCP)
             .be16(ATTR_PROTO_SRC_PORT, 51000)
             .be16(ATTR_PROTO_DST_PORT, 443)
             .be16(0x0103, 80)
             .be16(ATTR_PROTO_HIGHEST + 1, 80)
             .end()
             .tuple(0x0102, UDP_TUPLE)
             .u8(CTA_TUPLE_ZONE, 0)
             .end()
             .tuple(ATTR_TOP_LEVEL_HIGHEST + 1, UDP_TUPLE)
             .tuple(0x0101, UDP_TUPLE)
             .tuple(netlink::ATTR_NUMBER_MASK, UDP_TUPLE)
             .build(),
         {TCP_NEW}},
        {"MalformedAttributeAfterCompleteOrigLeavesIt",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .tuple(ATTR_TUPLE_ORIG, TCP_TUPLE)
             .attr_len(ATTR_TUPLE_REPLY, 2000, {0, 0, 0, 0})
             .build(),
         {TCP_NEW}},
        {"MalformedAttributeBeforeOrigHidesIt",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .attr_len(CTA_STATUS, 3, {0, 0, 0, 0})
             .tuple(ATTR_TUPLE_ORIG, TCP_TUPLE)
             .build(),
         {}},
        // A short length in the address block ends that block only; the protocol block beside
        // it is still read. A zero length in the protocol block keeps what came before it.
        {"MalformedAttributeEndsOnlyItsLevel",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .ipv4(ATTR_IP_V4_SRC, LAPTOP)
             .attr_len(ATTR_IP_V4_DST, 3, {0, 0, 0, 0})
             .ipv4(ATTR_IP_V4_DST, SERVER)
             .end()
             .nest(ATTR_TUPLE_PROTO)
             .u8(ATTR_PROTO_NUM, netlink::PROTO_TCP)
             .be16(ATTR_PROTO_SRC_PORT, 51000)
             .attr_len(ATTR_PROTO_DST_PORT, 0, {0, 0, 0, 0})
             .be16(ATTR_PROTO_DST_PORT, 443)
             .build(),
         {FlowEvent{.src_addr = ipv4_value(LAPTOP),
                    .protocol = netlink::PROTO_TCP,
                    .has_ports = true,
                    .src_port = 51000}}},
        // Nests whose length stops at their last attribute's end, before its padding.
        {"UnpaddedNestLengths",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .ipv4(ATTR_IP_V4_SRC, LAPTOP)
             .ipv4(ATTR_IP_V4_DST, SERVER)
             .end()
             .nest(ATTR_TUPLE_PROTO)
             .be16(ATTR_PROTO_SRC_PORT, 51000)
             .be16(ATTR_PROTO_DST_PORT, 443)
             .u8(ATTR_PROTO_NUM, netlink::PROTO_TCP)
             .end_unpadded()
             .end_unpadded()
             .end_unpadded()
             .build(),
         {TCP_NEW}},
    };
}

// Cases for turning the chosen tuple into a FlowEvent: which fields each protocol fills, and how
// missing, short and overlong values count. A value shorter than its field counts as absent; a
// longer one gives its first bytes.
std::vector<DatagramCase> fill_cases() {
    // A NEW message whose only tuple is the given one, in the original direction.
    const auto message = [](const TupleSpec& tuple) {
        return NlBuilder{}.ct(CT_MSG_NEW).tuple(ATTR_TUPLE_ORIG, tuple).build();
    };
    // The protocol block of a LAPTOP -> SERVER tuple, written attribute by attribute.
    const auto with_proto_block = [](auto&& fill) {
        // Writes everything up to the start of the protocol block, then lets `fill` add that
        // block's attributes. This allows short or empty payloads, which a TupleSpec cannot
        // express.
        NlBuilder builder;
        builder.ct(CT_MSG_NEW)
            .nest(ATTR_TUPLE_ORIG)
            .nest(ATTR_TUPLE_IP)
            .ipv4(ATTR_IP_V4_SRC, LAPTOP)
            .ipv4(ATTR_IP_V4_DST, SERVER)
            .end()
            .nest(ATTR_TUPLE_PROTO);
        // Attributes added here land in the protocol block, the innermost open nest. Neither it
        // nor the tuple is ended by hand; that is left to build().
        fill(builder);
        return builder.build();
    };
    // has_ports follows the source port alone. With only a destination port the number 443 is
    // still stored, but has_ports stays false.
    FlowEvent tcp_dst_only = addresses_only(netlink::PROTO_TCP);
    tcp_dst_only.dst_port = 443;
    // The same rule for ICMP: the code is stored, while has_icmp_type needs the type itself.
    FlowEvent icmp_code_only = addresses_only(netlink::PROTO_ICMP);
    icmp_code_only.icmp_code = 3;
    // For a source port payload of one byte where two are needed: the port counts as absent, so
    // has_ports stays false, and the destination port 53 is still read.
    FlowEvent short_src_port = addresses_only(netlink::PROTO_UDP);
    short_src_port.dst_port = 53;
    // For a type attribute with no payload: no type is recorded, but the code 1 beside it is.
    FlowEvent short_icmp_type = addresses_only(netlink::PROTO_ICMP);
    short_icmp_type.icmp_code = 1;
    // The protocol number decides what is read. Protocol 132 with ports and ICMP values gives
    // addresses only, and so does a tuple with ports but no protocol number, which counts as
    // protocol 0. One address is enough for an event, with the other left at 0; with both missing,
    // short or zero there is none.
    return {
        {"TcpBothPorts", message(TCP_TUPLE), {TCP_NEW}},
        {"TcpDstPortWithoutSrcPort",
         message({.src = LAPTOP, .dst = SERVER, .protocol = netlink::PROTO_TCP, .dst_port = 443}),
         {tcp_dst_only}},
        {"UdpPortBytesReadBigEndian",
         with_proto_block([](NlBuilder& b) {
             // Raw bytes in network order: 0x01BB is 443 and 0xC350 is 50000. Read the other way
             // round, the first would be 47873. Writing the bytes out keeps the builder's own be16
             // from hiding the same mistake on both sides.
             b.u8(ATTR_PROTO_NUM, netlink::PROTO_UDP)
                 .attr(ATTR_PROTO_SRC_PORT, {0x01, 0xBB})
                 .attr(ATTR_PROTO_DST_PORT, {0xC3, 0x50});
         }),
         {FlowEvent{.src_addr = ipv4_value(LAPTOP),
                    .dst_addr = ipv4_value(SERVER),
                    .protocol = netlink::PROTO_UDP,
                    .has_ports = true,
                    .src_port = 443,
                    .dst_port = 50000}}},
        {"IcmpTypeAndCode", message(ICMP_TUPLE), {ICMP_NEW}},
        {"IcmpCodeWithoutType",
         message({.src = LAPTOP, .dst = SERVER, .protocol = netlink::PROTO_ICMP, .icmp_code = 3}),
         {icmp_code_only}},
        {"OtherProtocolReadsNoPortsOrIcmp",
         message({.src = LAPTOP,
                  .dst = SERVER,
                  .protocol = 132,
                  .src_port = 5000,
                  .dst_port = 6000,
                  .icmp_type = 8,
                  .icmp_code = 1}),
         {addresses_only(132)}},
        {"TcpReadsNoIcmp",
         message({.src = LAPTOP,
                  .dst = SERVER,
                  .protocol = netlink::PROTO_TCP,
                  .icmp_type = 8,
                  .icmp_code = 1}),
         {addresses_only(netlink::PROTO_TCP)}},
        {"IcmpReadsNoPorts",
         message({.src = LAPTOP,
                  .dst = SERVER,
                  .protocol = netlink::PROTO_ICMP,
                  .src_port = 1,
                  .dst_port = 2}),
         {addresses_only(netlink::PROTO_ICMP)}},
        {"PortsWithoutProtoNum",
         message({.src = LAPTOP, .dst = SERVER, .src_port = 51000, .dst_port = 443}),
         {addresses_only(0)}},
        {"NoProtoBlock", message({.src = LAPTOP, .dst = SERVER}), {addresses_only(0)}},
        {"DstAddressAlone",
         message(
             {.dst = SERVER, .protocol = netlink::PROTO_UDP, .src_port = 40000, .dst_port = 53}),
         {FlowEvent{.dst_addr = ipv4_value(SERVER),
                    .protocol = netlink::PROTO_UDP,
                    .has_ports = true,
                    .src_port = 40000,
                    .dst_port = 53}}},
        {"SrcAddressAlone", message({.src = LAPTOP}), {FlowEvent{.src_addr = ipv4_value(LAPTOP)}}},
        {"BothAddressesZeroYieldNothing",
         message({.src = ANY,
                  .dst = ANY,
                  .protocol = netlink::PROTO_TCP,
                  .src_port = 1,
                  .dst_port = 2}),
         {}},
        {"ShortAddressCountsAbsent",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .attr(ATTR_IP_V4_SRC, {192, 168, 1})
             .ipv4(ATTR_IP_V4_DST, SERVER)
             .build(),
         {FlowEvent{.dst_addr = ipv4_value(SERVER)}}},
        {"ShortAddressesYieldNothing",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .attr(ATTR_IP_V4_SRC, {192, 168, 1})
             .attr(ATTR_IP_V4_DST, {})
             .build(),
         {}},
        {"ShortSrcPortCountsAbsent",
         with_proto_block([](NlBuilder& b) {
             // The attribute is 5 bytes long, a 4-byte header and one byte of value, so it is well
             // formed and the destination port after it must still be reached.
             b.u8(ATTR_PROTO_NUM, netlink::PROTO_UDP)
                 .attr(ATTR_PROTO_SRC_PORT, {0x01})
                 .be16(ATTR_PROTO_DST_PORT, 53);
         }),
         {short_src_port}},
        {"EmptyProtoNumCountsAbsent",
         with_proto_block([](NlBuilder& b) {
             // Both ports are present and whole, yet must not be read, since without a usable
             // number the protocol is 0.
             b.attr(ATTR_PROTO_NUM, {}).be16(ATTR_PROTO_SRC_PORT, 1).be16(ATTR_PROTO_DST_PORT, 2);
         }),
         {addresses_only(0)}},
        {"EmptyIcmpTypeCountsAbsent",
         with_proto_block([](NlBuilder& b) {
             // The type attribute is a bare header of 4 bytes, the shortest valid length, so it
             // must not end the level before the code is read.
             b.u8(ATTR_PROTO_NUM, netlink::PROTO_ICMP)
                 .attr(ATTR_PROTO_ICMP_TYPE, {})
                 .u8(ATTR_PROTO_ICMP_CODE, 1);
         }),
         {short_icmp_type}},
        {"LongPayloadsGiveTheirFirstBytes",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .attr(ATTR_IP_V4_SRC, {192, 168, 1, 10, 9, 9, 9, 9})
             .attr(ATTR_IP_V4_DST, {93, 184, 216, 34, 9})
             .end()
             .nest(ATTR_TUPLE_PROTO)
             .attr(ATTR_PROTO_NUM, {netlink::PROTO_TCP, 9})
             .attr(ATTR_PROTO_SRC_PORT, {0xC7, 0x38, 9, 9})
             .attr(ATTR_PROTO_DST_PORT, {0x01, 0xBB, 9})
             .build(),
         {TCP_NEW}},
        // The zone, top level, big-endian, before or after the tuple; a zone inside a tuple
        // (a zone of one direction) or too short for its value leaves the default zone.
        {"ZoneAfterTheTuple",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .tuple(ATTR_TUPLE_ORIG, UDP_TUPLE)
             .attr(ATTR_ZONE, {0x01, 0x02})
             .build(),
         {in_zone(UDP_NEW, 0x0102)}},
        {"ZoneBeforeTheTuple",
         NlBuilder{}.ct(CT_MSG_NEW).be16(ATTR_ZONE, 2).tuple(ATTR_TUPLE_ORIG, TCP_TUPLE).build(),
         {in_zone(TCP_NEW, 2)}},
        {"ZoneOfOneDirectionInsideTheTuple",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .nest(ATTR_TUPLE_ORIG)
             .nest(ATTR_TUPLE_IP)
             .ipv4(ATTR_IP_V4_SRC, LAPTOP)
             .ipv4(ATTR_IP_V4_DST, RESOLVER)
             .end()
             .nest(ATTR_TUPLE_PROTO)
             .u8(ATTR_PROTO_NUM, netlink::PROTO_UDP)
             .be16(ATTR_PROTO_SRC_PORT, 40000)
             .be16(ATTR_PROTO_DST_PORT, 53)
             .end()
             .be16(CTA_TUPLE_ZONE, 2)
             .build(),
         {UDP_NEW}},
        {"ZoneTooShort",
         NlBuilder{}
             .ct(CT_MSG_NEW)
             .tuple(ATTR_TUPLE_ORIG, UDP_TUPLE)
             .attr(ATTR_ZONE, {0x02})
             .build(),
         {UDP_NEW}},
    };
}

// Joins the groups into one list for the parameterized test. Case names must therefore be unique
// across all groups, not just within one.
std::vector<DatagramCase> all_cases() {
    std::vector<DatagramCase> cases;
    // The braces form an initializer list, whose elements are const, so the cases are copied out
    // of it and not moved.
    for (auto&& group :
         {walk_cases(), tuple_choice_cases(), attribute_level_cases(), fill_cases()}) {
        cases.insert(cases.end(), group.begin(), group.end());
    }
    return cases;
}

// Adds nothing of its own; TEST_P needs a fixture class that carries the parameter type.
class DecodeDatagramTest : public testing::TestWithParam<DatagramCase> {};

// Comparing whole vectors checks the number of events and their order along with their contents.
TEST_P(DecodeDatagramTest, YieldsExpectedEvents) {
    EXPECT_EQ(decode_all(GetParam().datagram), GetParam().expected);
}

// The last argument names each test after its case instead of its index, so a failure or a filter
// can refer to the case by name and adding a case does not rename the others.
INSTANTIATE_TEST_SUITE_P(Datagrams, DecodeDatagramTest, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<DatagramCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The handler runs before the next message is looked at: a handler that turns the next
// message into NLMSG_DONE stops the walk there.
TEST(DecodeDatagram, HandlerReturnsBeforeNextMessageIsRead) {
    // Kept as a named object because it is asked afterwards where each message begins.
    NlBuilder builder;
    builder.ct_event(CT_MSG_NEW, TCP_TUPLE)
        .ct_event(CT_MSG_NEW, UDP_TUPLE)
        .ct_event(CT_MSG_DELETE, TCP_TUPLE);
    // Must be neither const nor resized from here on: the handler writes into these bytes through
    // a pointer taken below.
    Bytes datagram = builder.build();
    struct Context {
        // Points at the 16-bit type field of the second message, inside `datagram`.
        std::byte* next_type{nullptr};
        std::vector<FlowEvent> events;
    } context{&datagram.at(builder.messages().at(1).begin + netlink::MSG_TYPE_OFFSET), {}};
    // Captures nothing and reaches its state through the opaque pointer, as the decoder passes
    // that pointer back with each event.
    const EventHandler handler = [](const FlowEvent& event, void* opaque) {
        auto& seen = *static_cast<Context*>(opaque);
        seen.events.push_back(event);
        // Overwrites only the two type bytes and leaves the length valid, so it is the type alone
        // that can stop the walk.
        std::memcpy(seen.next_type, &netlink::MSG_TYPE_DONE, sizeof netlink::MSG_TYPE_DONE);
    };
    // Called directly and not through decode_all, which decodes a copy: the handler's write would
    // then change bytes that nobody reads.
    decode_datagram(datagram.data(), static_cast<std::int32_t>(datagram.size()), handler, &context);
    // A decoder that looked at the second header before calling the handler would report UDP_NEW
    // as well.
    EXPECT_EQ(context.events, std::vector<FlowEvent>{TCP_NEW});
}

// Cut anywhere, a datagram yields the events of the messages that lie wholly before the cut.
TEST(DecodeDatagram, EveryTruncationKeepsCompleteMessagesOnly) {
    // Mixes what matters to a cut: messages that give events, one that gives none, and an
    // unaligned length both between messages and at the very end.
    NlBuilder builder;
    builder.ct_event(CT_MSG_NEW, TCP_TUPLE)
        .ct_event(CT_MSG_NEW, UDP_TUPLE)
        .raw({0xAA})
        .msg(netlink::MSG_TYPE_NOOP)
        .ct_event(CT_MSG_NEW, ICMP_TUPLE)
        .ct_event(CT_MSG_DELETE, TCP_TUPLE)
        .raw({0xAA});
    const Bytes datagram = builder.build();
    // Entry i belongs to message i of the builder. The NOOP has an empty entry, so that the two
    // lists keep the same positions.
    const std::vector<std::optional<FlowEvent>> yields{TCP_NEW, UDP_NEW, std::nullopt, ICMP_NEW,
                                                       destroyed(TCP_NEW)};
    // Guards the loop below, which uses an index into `yields` for messages() too. A message added
    // to the builder without its entry here stops the test.
    ASSERT_EQ(builder.messages().size(), yields.size());
    // Runs from the empty datagram up to and including the full size, so the uncut datagram is
    // checked as well.
    for (std::size_t cut = 0; cut <= datagram.size(); ++cut) {
        std::vector<FlowEvent> expected;
        for (std::size_t i = 0; i < yields.size(); ++i) {
            // `end` is one past the message's last byte. A message with an end of 72 is whole at a
            // cut of 72 and must give its event there, but not at 71.
            if (builder.messages()[i].end <= cut && yields[i]) {
                expected.push_back(*yields[i]);
            }
        }
        // A fatal check, so the test stops at the first wrong cut and does not report every cut
        // after it.
        ASSERT_EQ(decode_all(first_bytes(datagram, cut)), expected) << "cut at " << cut;
    }
}

// What the fill rules promise of every event, whatever the input.
bool plausible(const FlowEvent& event) {
    // Only TCP and UDP may carry ports, and only ICMP a type and code.
    const bool ports = event.protocol == netlink::PROTO_TCP || event.protocol == netlink::PROTO_UDP;
    const bool icmp = event.protocol == netlink::PROTO_ICMP;
    // Each "or" reads as "if not the first, then the second". An event of protocol 132 with any
    // port set fails the second line. A TCP event without has_ports may still have a destination
    // port, as in "TcpDstPortWithoutSrcPort", but a source port there fails the third. The last
    // two lines say the same of the ICMP type and code.
    return (event.src_addr != 0 || event.dst_addr != 0) &&
           (ports || (!event.has_ports && event.src_port == 0 && event.dst_port == 0)) &&
           (event.has_ports || event.src_port == 0) &&
           (icmp || (!event.has_icmp_type && event.icmp_type == 0 && event.icmp_code == 0)) &&
           (event.has_icmp_type || event.icmp_type == 0);
}

// Random bytes, and valid datagrams with random bytes or lengths overwritten and random cuts,
// stay inside their buffers (the sanitizer builds see to that) and give only plausible events.
TEST(DecodeDatagram, RandomAndMutatedBytesStayInBounds) {
    // The extra byte makes the second message's length unaligned, so the mutated datagrams also
    // pass through the padding between messages.
    const Bytes valid = NlBuilder{}
                            .ct_event(CT_MSG_NEW, TCP_TUPLE)
                            .ct_event(CT_MSG_NEW, ICMP_TUPLE)
                            .raw({0xAA})
                            .ct_event(CT_MSG_DELETE, UDP_TUPLE)
                            .build();
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible.
    std::mt19937 random(20240611U);
    // A number from 0 to bound - 1. `bound` must be at least 1, because 0 would wrap round to the
    // largest size. The engine's sequence is fixed by the standard but the distribution's is not,
    // so a case number repeats only with the same standard library.
    const auto below = [&random](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    const auto any_byte = [&below] { return static_cast<std::byte>(below(256)); };
    // Divided evenly by the switch below, 2000 for each kind of input.
    constexpr int CASES = 6000;
    for (int i = 0; i < CASES; ++i) {
        Bytes bytes;
        switch (i % 3) {
            case 0:
                // From 0 to 159 bytes, so empty datagrams and ones shorter than a header occur as
                // well.
                bytes.resize(below(160));
                for (std::byte& byte : bytes) {
                    byte = any_byte();
                }
                // Often a plausible first length, so that the walk gets past the first test.
                if (bytes.size() >= 4 && below(2) == 0) {
                    // From 0 to 7 above the size. For 100 bytes that is 0 to 107, which covers
                    // lengths below a header, lengths that fit and lengths just past the end.
                    const auto length = static_cast<std::uint32_t>(below(bytes.size() + 8));
                    std::memcpy(bytes.data(), &length, sizeof length);
                }
                break;
            case 1:
                bytes = valid;
                // Changes one to eight bytes. The same place may be picked twice, so fewer may
                // differ in the end.
                for (std::size_t n = 1 + below(8); n > 0; --n) {
                    bytes[below(bytes.size())] = any_byte();
                }
                break;
            default: {
                bytes = valid;
                // Small values at even offsets hit the length fields of headers and attributes.
                const auto value = static_cast<std::uint16_t>(below(72));
                // An even offset of at most size - 2, so both bytes fall inside the buffer: for 10
                // bytes the index is 0 to 4 and the offset 0 to 8.
                std::memcpy(&bytes[2 * below(bytes.size() / 2)], &value, sizeof value);
                // Cuts off less than a quarter: from 200 bytes between 0 and 49 go, and at least
                // 151 stay. The last message then often claims more than is left.
                bytes.resize(bytes.size() - below(bytes.size() / 4));
                break;
            }
        }
        const std::vector<FlowEvent> events = decode_all(bytes);
        // Each event needs a message of its own with at least the 20 bytes before the attributes,
        // so 159 bytes can give 7 events at most. More would mean that the walk read some bytes
        // twice.
        ASSERT_LE(events.size() * MSG_ATTRS_OFFSET, bytes.size()) << "case " << i;
        for (const FlowEvent& event : events) {
            ASSERT_TRUE(plausible(event)) << "case " << i;
        }
    }
}

// Where one filled slot must point: the attribute `number` is the slot's index, and offset and
// size are in bytes.
struct SlotExpectation {
    std::size_t number;
    std::size_t offset;  // of the attribute's header within the sequence
    std::size_t size;    // its nla_len
};

// One attribute sequence and the table it is read into. The highest number taken is slots - 1, so
// with 3 slots the numbers 0, 1 and 2 are kept and 3 is ignored.
struct CollectCase {
    const char* name;
    Bytes sequence;
    std::size_t slots;
    std::vector<SlotExpectation> filled;
};

// Slots are whole attributes viewed in place; everything not listed is empty afterwards, even
// when the table held something before.
TEST(CollectAttributes, FillsSlotsWithViewsOfTheLastAttributeOfEachNumber) {
    // Attributes start at multiples of 4, while a slot's size is the unpadded length. In the first
    // case {7, 7} takes 4 + 2 = 6 bytes and is padded to 8, so the next attribute starts at offset
    // 8. The raw bytes {5, 0, 1, 0, 9} are a length of 5, number 1 and one byte of value, as a
    // little-endian host lays them out.
    const std::vector<CollectCase> cases{
        {"WholeAttributesInPlace",
         NlBuilder{}.attr(1, {7, 7}).attr(2, {1, 2, 3, 4}).build(),
         3,
         {{1, 0, 6}, {2, 8, 8}}},
        {"LaterOfSameNumberWinsFlagsCleared",
         NlBuilder{}.u8(1, 1).u8(2, 2).attr(1 | netlink::ATTR_FLAG_NESTED, {3, 3}).build(),
         3,
         {{1, 16, 6}, {2, 8, 5}}},
        {"NumbersAboveHighestIgnored",
         NlBuilder{}.u8(3, 1).u8(2 | netlink::ATTR_FLAG_NET_BYTEORDER, 2).u8(0x0101, 3).build(),
         3,
         {{2, 8, 5}}},
        {"LengthBeyondRemainingKeepsEarlier",
         NlBuilder{}.u8(1, 1).attr_len(2, 100, {1, 2, 3, 4}).u8(0, 0).build(),
         3,
         {{1, 0, 5}}},
        {"LengthBelowHeaderStops",
         NlBuilder{}.u8(1, 1).attr_len(0, 3, {}).u8(2, 2).build(),
         3,
         {{1, 0, 5}}},
        {"UnpaddedLastAttribute",
         NlBuilder{}.u8(0, 1).u8(2, 2).raw({5, 0, 1, 0, 9}).build(),
         3,
         {{0, 0, 5}, {1, 16, 5}, {2, 8, 5}}},
        {"HeaderOnlyLastAttribute",
         NlBuilder{}.u8(1, 1).attr(2, {}).build(),
         3,
         {{1, 0, 5}, {2, 8, 4}}},
        {"ShorterThanHeaderYieldsNothing", NlBuilder{}.raw({3, 0, 1}).build(), 3, {}},
        {"EmptyTableTakesNothing", NlBuilder{}.u8(0, 1).build(), 0, {}},
    };
    static constexpr std::array<std::byte, 8> STALE{};
    for (const CollectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every slot starts out pointing at STALE, so one that collect_attributes does not clear
        // is seen as neither empty nor a view of the sequence.
        std::vector<netlink::AttrSlot> table(c.slots, netlink::AttrSlot{STALE});
        netlink::collect_attributes(c.sequence, table);
        // Slots start as empty spans with a null pointer, which is what each number not listed in
        // the case must end as.
        std::vector<netlink::AttrSlot> expected(c.slots);
        for (const SlotExpectation& slot : c.filled) {
            // A view into the same buffer that was collected from, so the pointers can be
            // compared. at() throws if a case lists a number beyond its own table.
            expected.at(slot.number) = std::span(c.sequence).subspan(slot.offset, slot.size);
        }
        for (std::size_t number = 0; number < c.slots; ++number) {
            // Compares addresses and not bytes: a slot holding an equal copy, or an earlier
            // attribute with the same content, would fail.
            EXPECT_EQ(table[number].data(), expected[number].data()) << "slot " << number;
            EXPECT_EQ(table[number].size(), expected[number].size()) << "slot " << number;
        }
    }
}

}  // namespace
}  // namespace flowscribe::conntrack
