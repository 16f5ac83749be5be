// The share filter: a classic BPF program over the first conntrack message of a datagram.
//
// The kernel writes an IPv4 conntrack event as below (offsets from the datagram's start); the
// filter hashes the addresses, the protocol and, where they stand there, the ports, after
// checking every header it reads them by.
//
//    0  nlmsghdr (16)        len | type (subsystem << 8 | message) | flags | seq | pid
//   16  nfgenmsg (4)         family (AF_INET) | version | res_id
//   20  ORIG tuple nest      len | TUPLE_ORIG
//   24    IP nest (20)       len | TUPLE_IP
//   28      V4_SRC (8)       len | IP_V4_SRC | address at 32
//   36      V4_DST (8)       len | IP_V4_DST | address at 40
//   44    PROTO nest         len | TUPLE_PROTO
//   48      PROTO_NUM (5+3)  len | PROTO_NUM | protocol at 52
//   56      SRC_PORT (6+2)   len | PROTO_SRC_PORT | port at 60   (TCP, UDP and their like)
//   64      DST_PORT (6+2)   len | PROTO_DST_PORT | port at 68
#include "app/event_shares.hpp"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "conntrack/wire.hpp"
#include "netlink/wire.hpp"

namespace flowscribe::app {

namespace {

using netlink::ATTR_HEADER_SIZE;

// Where the kernel puts each header and value the filter reads (see the layout above).
constexpr std::uint32_t ORIG_OFFSET = conntrack::MSG_ATTRS_OFFSET;
constexpr std::uint32_t ADDRESS_NEST_OFFSET = ORIG_OFFSET + ATTR_HEADER_SIZE;
constexpr std::uint16_t ADDRESS_ATTR_SIZE = ATTR_HEADER_SIZE + 4;
constexpr std::uint32_t SRC_ATTR_OFFSET = ADDRESS_NEST_OFFSET + ATTR_HEADER_SIZE;
constexpr std::uint32_t DST_ATTR_OFFSET = SRC_ATTR_OFFSET + ADDRESS_ATTR_SIZE;
constexpr std::uint16_t ADDRESS_NEST_SIZE =
    ATTR_HEADER_SIZE + ADDRESS_ATTR_SIZE + ADDRESS_ATTR_SIZE;
constexpr std::uint32_t PROTO_NEST_OFFSET = ADDRESS_NEST_OFFSET + ADDRESS_NEST_SIZE;
constexpr std::uint32_t PROTO_NUM_ATTR_OFFSET = PROTO_NEST_OFFSET + ATTR_HEADER_SIZE;
constexpr std::uint16_t PROTO_NUM_ATTR_SIZE = ATTR_HEADER_SIZE + 1;
constexpr std::uint32_t SRC_PORT_ATTR_OFFSET = PROTO_NUM_ATTR_OFFSET + 8;
constexpr std::uint16_t PORT_ATTR_SIZE = ATTR_HEADER_SIZE + 2;
constexpr std::uint32_t DST_PORT_ATTR_OFFSET = SRC_PORT_ATTR_OFFSET + 8;

// The bytes the two parts of the hash read up to: the tuple's addresses and protocol, then its
// ports.
constexpr std::uint32_t TUPLE_END = PROTO_NUM_ATTR_OFFSET + PROTO_NUM_ATTR_SIZE;
constexpr std::uint32_t PORTS_END = DST_PORT_ATTR_OFFSET + PORT_ATTR_SIZE;

static_assert(SRC_ATTR_OFFSET + ATTR_HEADER_SIZE == 32 && DST_ATTR_OFFSET == 36 &&
              PROTO_NUM_ATTR_OFFSET + ATTR_HEADER_SIZE == 52 && PORTS_END == 70);

// A filter's verdicts: the bytes of the datagram to keep (all of them), or none.
constexpr std::uint32_t KEEP_WHOLE = 0xffffffff;
constexpr std::uint32_t DROP = 0;

// Spreads the folded tuple over the shares (Knuth's multiplicative hash; its high half is the
// well-mixed one).
constexpr std::uint32_t HASH_MULTIPLIER = 0x9e3779b1;
constexpr std::uint32_t HASH_SHIFT = 16;

// Where a failed check goes: on to the next instruction, to the share-0 verdict (the datagram
// is not laid out as expected), or to the hash without the ports.
enum class Target : std::uint8_t { NEXT, FALLBACK, MIX };

struct Writer {
    ShareFilter filter{};
    std::array<Target, SHARE_FILTER_SIZE> on_false{};
};

void put(Writer& writer, std::uint16_t code, std::uint32_t k, Target on_false = Target::NEXT) {
    writer.on_false[writer.filter.length] = on_false;
    writer.filter.code[writer.filter.length++] = sock_filter{code, 0, 0, k};
}

// The value a BPF word load gives for two host-order 16-bit fields (an attribute header's
// length and type): the loads read the bytes as big-endian, whatever the host's order.
std::uint32_t wire_word(std::uint16_t first, std::uint16_t second) {
    const std::array<std::uint16_t, 2> fields{first, second};
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), fields.data(), bytes.size());
    return std::uint32_t{bytes[0]} << 24U | std::uint32_t{bytes[1]} << 16U |
           std::uint32_t{bytes[2]} << 8U | bytes[3];
}

// The same for one host-order 16-bit field.
std::uint32_t wire_half(std::uint16_t value) {
    return wire_word(value, 0) >> 16U;
}

// A = the host-order 16-bit field at `offset`, for a comparison of its size.
void load_host16(Writer& writer, std::uint32_t offset) {
    const bool little = std::endian::native == std::endian::little;
    put(writer, BPF_LD | BPF_B | BPF_ABS, offset + (little ? 1 : 0));
    put(writer, BPF_ALU | BPF_LSH | BPF_K, 8);
    put(writer, BPF_MISC | BPF_TAX, 0);
    put(writer, BPF_LD | BPF_B | BPF_ABS, offset + (little ? 0 : 1));
    put(writer, BPF_ALU | BPF_OR | BPF_X, 0);
}

// Goes on when the datagram holds at least `size` bytes, so that loads below it cannot fail
// (a failed load would drop the datagram for every share).
void require_length(Writer& writer, std::uint32_t size, Target otherwise) {
    put(writer, BPF_LD | BPF_W | BPF_LEN, 0);
    put(writer, BPF_JMP | BPF_JGE | BPF_K, size, otherwise);
}

// M[0] ^= A, the hash mixed so far with the accumulator.
void xor_into_hash(Writer& writer) {
    put(writer, BPF_MISC | BPF_TAX, 0);
    put(writer, BPF_LD | BPF_MEM, 0);
    put(writer, BPF_ALU | BPF_XOR | BPF_X, 0);
    put(writer, BPF_ST, 0);
}

// Goes on when the attribute at `offset` is `number` (flags aside) and `size` bytes long.
void require_attr(Writer& writer, std::uint32_t offset, std::uint16_t size, std::uint16_t number,
                  Target otherwise) {
    put(writer, BPF_LD | BPF_W | BPF_ABS, offset);
    put(writer, BPF_ALU | BPF_AND | BPF_K, wire_word(0xffff, netlink::ATTR_NUMBER_MASK));
    put(writer, BPF_JMP | BPF_JEQ | BPF_K, wire_word(size, number), otherwise);
}

// Goes on when the nest at `offset` is `number` (flags aside) and at least `size` bytes long.
void require_nest(Writer& writer, std::uint32_t offset, std::uint16_t size, std::uint16_t number,
                  Target otherwise) {
    put(writer, BPF_LD | BPF_W | BPF_ABS, offset);
    put(writer, BPF_ALU | BPF_AND | BPF_K, wire_word(0, netlink::ATTR_NUMBER_MASK));
    put(writer, BPF_JMP | BPF_JEQ | BPF_K, wire_word(0, number), otherwise);
    load_host16(writer, offset);
    put(writer, BPF_JMP | BPF_JGE | BPF_K, size, otherwise);
}

// Points every failed check at its target; every target is a forward jump of few instructions.
void resolve_jumps(Writer& writer, std::size_t fallback, std::size_t mix) {
    for (std::size_t i = 0; i < writer.filter.length; ++i) {
        if (writer.on_false[i] != Target::NEXT) {
            const std::size_t to = writer.on_false[i] == Target::FALLBACK ? fallback : mix;
            writer.filter.code[i].jf = static_cast<std::uint8_t>(to - i - 1);
        }
    }
}

}  // namespace

std::size_t event_share_count() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return 1;
    }
    const auto usable = static_cast<std::size_t>(CPU_COUNT(&cpus));
    return std::clamp<std::size_t>(usable, 1, MAX_EVENT_SHARES);
}

ShareFilter share_filter(std::size_t share, std::size_t shares) {
    Writer writer;
    constexpr Target FALLBACK = Target::FALLBACK;
    // An IPv4 ctnetlink message whose original tuple comes first, addresses then protocol.
    require_length(writer, TUPLE_END, FALLBACK);
    put(writer, BPF_LD | BPF_B | BPF_ABS, conntrack::FAMILY_OFFSET);
    put(writer, BPF_JMP | BPF_JEQ | BPF_K, netlink::FAMILY_INET, FALLBACK);
    put(writer, BPF_LD | BPF_H | BPF_ABS, netlink::MSG_TYPE_OFFSET);
    put(writer, BPF_ALU | BPF_AND | BPF_K, wire_half(0xff00));
    put(writer, BPF_JMP | BPF_JEQ | BPF_K,
        wire_half(static_cast<std::uint16_t>(conntrack::SUBSYS_CTNETLINK << 8U)), FALLBACK);
    require_nest(writer, ORIG_OFFSET, TUPLE_END - ORIG_OFFSET, conntrack::ATTR_TUPLE_ORIG,
                 FALLBACK);
    require_attr(writer, ADDRESS_NEST_OFFSET, ADDRESS_NEST_SIZE, conntrack::ATTR_TUPLE_IP,
                 FALLBACK);
    require_attr(writer, SRC_ATTR_OFFSET, ADDRESS_ATTR_SIZE, conntrack::ATTR_IP_V4_SRC, FALLBACK);
    require_attr(writer, DST_ATTR_OFFSET, ADDRESS_ATTR_SIZE, conntrack::ATTR_IP_V4_DST, FALLBACK);
    require_nest(writer, PROTO_NEST_OFFSET, TUPLE_END - PROTO_NEST_OFFSET,
                 conntrack::ATTR_TUPLE_PROTO, FALLBACK);
    require_attr(writer, PROTO_NUM_ATTR_OFFSET, PROTO_NUM_ATTR_SIZE, conntrack::ATTR_PROTO_NUM,
                 FALLBACK);
    // M[0] = source ^ destination ^ protocol << 24.
    put(writer, BPF_LD | BPF_W | BPF_ABS, SRC_ATTR_OFFSET + ATTR_HEADER_SIZE);
    put(writer, BPF_MISC | BPF_TAX, 0);
    put(writer, BPF_LD | BPF_W | BPF_ABS, DST_ATTR_OFFSET + ATTR_HEADER_SIZE);
    put(writer, BPF_ALU | BPF_XOR | BPF_X, 0);
    put(writer, BPF_ST, 0);
    put(writer, BPF_LD | BPF_B | BPF_ABS, PROTO_NUM_ATTR_OFFSET + ATTR_HEADER_SIZE);
    put(writer, BPF_ALU | BPF_LSH | BPF_K, 24);
    xor_into_hash(writer);
    // The ports, where the protocol block holds them first: M[0] ^= source << 16 | destination.
    constexpr Target MIX = Target::MIX;
    require_length(writer, PORTS_END, MIX);
    require_nest(writer, ORIG_OFFSET, PORTS_END - ORIG_OFFSET, conntrack::ATTR_TUPLE_ORIG, MIX);
    require_nest(writer, PROTO_NEST_OFFSET, PORTS_END - PROTO_NEST_OFFSET,
                 conntrack::ATTR_TUPLE_PROTO, MIX);
    require_attr(writer, SRC_PORT_ATTR_OFFSET, PORT_ATTR_SIZE, conntrack::ATTR_PROTO_SRC_PORT, MIX);
    require_attr(writer, DST_PORT_ATTR_OFFSET, PORT_ATTR_SIZE, conntrack::ATTR_PROTO_DST_PORT, MIX);
    put(writer, BPF_LD | BPF_H | BPF_ABS, SRC_PORT_ATTR_OFFSET + ATTR_HEADER_SIZE);
    put(writer, BPF_ALU | BPF_LSH | BPF_K, 16);
    put(writer, BPF_MISC | BPF_TAX, 0);
    put(writer, BPF_LD | BPF_H | BPF_ABS, DST_PORT_ATTR_OFFSET + ATTR_HEADER_SIZE);
    put(writer, BPF_ALU | BPF_OR | BPF_X, 0);
    xor_into_hash(writer);
    // The share: the high half of the mixed hash, modulo the shares.
    const std::size_t mix = writer.filter.length;
    put(writer, BPF_LD | BPF_MEM, 0);
    put(writer, BPF_ALU | BPF_MUL | BPF_K, HASH_MULTIPLIER);
    put(writer, BPF_ALU | BPF_RSH | BPF_K, HASH_SHIFT);
    put(writer, BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(shares));
    put(writer, BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(share));
    writer.filter.code[writer.filter.length - 1].jf = 1;
    put(writer, BPF_RET | BPF_K, KEEP_WHOLE);
    put(writer, BPF_RET | BPF_K, DROP);
    const std::size_t fallback = writer.filter.length;
    put(writer, BPF_RET | BPF_K, share == 0 ? KEEP_WHOLE : DROP);
    resolve_jumps(writer, fallback, mix);
    return writer.filter;
}

}  // namespace flowscribe::app
