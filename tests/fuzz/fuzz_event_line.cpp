// libFuzzer target for the line writers. The first input byte picks what the rest drives:
// - an event line: an event, a direction, a time stamp text and a suffix text, formatted by
//   format_event_line and compared byte for byte with the line snprintf makes from the formats;
// - a run of appends (literal text, C text, decimal numbers, IPv4 addresses) into a buffer of a
//   size the input chooses, held in a heap block of exactly that size, compared with the same
//   pieces written by snprintf and inet_ntop and cut as snprintf cuts: never past the buffer,
//   always terminated.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "conntrack/flow_event.hpp"
#include "fuzz/input_reader.hpp"
#include "report/direction.hpp"
#include "report/event_line.hpp"
#include "report/line_writer.hpp"
#include "support/reference_line.hpp"

namespace {

namespace ct = flowscribe::conntrack;
namespace report = flowscribe::report;
using flowscribe::fuzz::InputReader;
using flowscribe::fuzz::take_bool;
using flowscribe::fuzz::take_byte;
using flowscribe::fuzz::take_text;
using flowscribe::fuzz::take_unsigned;
using flowscribe::fuzz::take_up_to;

constexpr std::size_t LARGEST_WRITER_BUFFER = 1024;
constexpr std::size_t LARGEST_APPEND_COUNT = 64;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Text up to `limit` bytes that ends at its first NUL, as the C texts handed to the line do.
std::string c_text(InputReader& input, std::size_t limit) {
    std::string text = take_text(input, limit);
    return text.substr(0, text.find('\0'));
}

void check_event_line(InputReader& input) {
    ct::FlowEvent event;
    event.kind = take_bool(input) ? ct::EventKind::DESTROY : ct::EventKind::NEW;
    event.src_addr = take_unsigned(input, 4);
    event.dst_addr = take_unsigned(input, 4);
    // Mostly the three protocols that have formats of their own.
    const std::array<std::uint8_t, 4> common{1, 6, 17, 0};
    event.protocol = take_bool(input) ? common[take_up_to(input, 3)] : take_byte(input);
    event.has_ports = take_bool(input);
    event.src_port = static_cast<std::uint16_t>(take_unsigned(input, 2));
    event.dst_port = static_cast<std::uint16_t>(take_unsigned(input, 2));
    event.has_icmp_type = take_bool(input);
    event.icmp_type = take_byte(input);
    event.icmp_code = take_byte(input);
    report::Classification classification;
    classification.direction = static_cast<report::Direction>(take_up_to(input, 3));
    // The largest texts their buffers can hold.
    const std::string stamp = c_text(input, report::TIME_STAMP_SIZE - 1);
    const std::string suffix = c_text(input, report::APP_SUFFIX_SIZE - 1);

    std::array<char, report::EVENT_LINE_SIZE> line{};
    const std::size_t length =
        report::format_event_line(event, classification, stamp.c_str(), suffix.c_str(), line);
    const std::string expected = flowscribe::test_support::reference_line(
        event, classification.direction, stamp.c_str(), suffix.c_str());
    require(length == expected.size() && std::string(line.data()) == expected);
}

void check_appends(InputReader& input) {
    const std::size_t size = take_up_to(input, LARGEST_WRITER_BUFFER);
    const auto block = std::make_unique<char[]>(size);
    report::LineWriter writer = report::start_line(std::span<char>(block.get(), size));
    std::string whole;
    const std::size_t count = take_up_to(input, LARGEST_APPEND_COUNT);
    for (std::size_t i = 0; i < count && flowscribe::fuzz::input_left(input); ++i) {
        switch (take_up_to(input, 3)) {
            case 0: {
                const std::string text = take_text(input, LARGEST_WRITER_BUFFER);
                report::append_text(writer, text);
                whole += text;
                break;
            }
            case 1: {
                const std::string text = c_text(input, LARGEST_WRITER_BUFFER);
                report::append_c_text(writer, text.c_str());
                whole += text;
                break;
            }
            case 2: {
                const auto value = take_unsigned(input, 4);
                report::append_decimal(writer, value);
                std::array<char, 16> text{};
                std::snprintf(text.data(), text.size(), "%u", value);
                whole += text.data();
                break;
            }
            default: {
                const auto address = take_unsigned(input, 4);
                report::append_ipv4(writer, address);
                whole += flowscribe::test_support::address_text(address);
                break;
            }
        }
    }
    if (size == 0) {
        require(writer.length == 0);
        return;
    }
    // snprintf into `size` bytes keeps the first size - 1 characters and a terminator.
    const std::size_t kept = std::min(whole.size(), size - 1);
    require(writer.length == kept);
    require(std::memcmp(block.get(), whole.data(), kept) == 0 && block[kept] == '\0');
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader input{data, size};
    if (take_bool(input)) {
        check_event_line(input);
    } else {
        check_appends(input);
    }
    return 0;
}
