// libFuzzer entry point: the input is decoded twice, once as a whole received datagram and once
// as the attributes of an IPv4 ctnetlink NEW message, so that the fuzzer reaches the tuple
// levels quickly. The sanitizers judge the reads; the handler checks the promise every event
// keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "conntrack/decoder.hpp"
#include "conntrack/wire.hpp"

namespace {

namespace ct = flowscribe::conntrack;

constexpr std::size_t LARGEST_DATAGRAM = 65536;

void check_event(const ct::FlowEvent& event, void* /*context*/) {
    if (event.src_addr == 0 && event.dst_addr == 0) {
        std::abort();
    }
}

// Decodes `size` bytes from `bytes` out of a heap block of exactly that size.
void decode_exact(const std::byte* bytes, std::size_t size) {
    const auto copy = std::make_unique<std::byte[]>(size);
    std::memcpy(copy.get(), bytes, size);
    ct::decode_datagram(copy.get(), static_cast<std::int32_t>(size), check_event, nullptr);
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > LARGEST_DATAGRAM - ct::MSG_ATTRS_OFFSET) {
        return 0;
    }
    const auto* input = reinterpret_cast<const std::byte*>(data);
    decode_exact(input, size);

    const auto message_size = ct::MSG_ATTRS_OFFSET + size;
    const auto message = std::make_unique<std::byte[]>(message_size);
    const auto length = static_cast<std::uint32_t>(message_size);
    const auto type = static_cast<std::uint16_t>(ct::SUBSYS_CTNETLINK << 8U | ct::CT_MSG_NEW);
    std::memcpy(&message[ct::MSG_LEN_OFFSET], &length, sizeof length);
    std::memcpy(&message[ct::MSG_TYPE_OFFSET], &type, sizeof type);
    message[ct::FAMILY_OFFSET] = std::byte{ct::FAMILY_INET};
    if (size > 0) {
        std::memcpy(&message[ct::MSG_ATTRS_OFFSET], input, size);
    }
    decode_exact(message.get(), message_size);
    return 0;
}
