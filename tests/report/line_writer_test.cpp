// The exact text writers against the C library's formatting, and the event line against the
// formats it replaces, byte for byte.
#include "report/line_writer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "report/event_line.hpp"
#include "support/reference_line.hpp"

namespace flowscribe::report {
namespace {

using conntrack::EventKind;
using conntrack::FlowEvent;

// Turns the writer's output into a string the tests can compare with printf_decimal. The 16 bytes
// leave room for the ten digits of the largest 32-bit value and the terminator.
std::string decimal_text(std::uint32_t value) {
    std::array<char, 16> out{};
    LineWriter writer = start_line(out);
    append_decimal(writer, value);
    // The buffer starts as zeros, so the text ends at the first byte not written. The writer's own
    // count must agree with it: 65535 gives 5.
    EXPECT_EQ(writer.length, std::string(out.data()).size());
    return out.data();
}

std::string ipv4_text(std::uint32_t address) {
    std::array<char, 16> out{};
    LineWriter writer = start_line(out);
    append_ipv4(writer, address);
    return out.data();
}

std::string printf_decimal(std::uint32_t value) {
    std::array<char, 16> out{};
    std::snprintf(out.data(), out.size(), "%u", static_cast<unsigned>(value));
    return out.data();
}

std::string ntop_text(std::uint32_t address) {
    in_addr value{};
    // The value is taken as it lies in memory, with no byte swap, so ipv4_text must read it in
    // network order too.
    value.s_addr = address;
    std::array<char, INET_ADDRSTRLEN> out{};
    inet_ntop(AF_INET, &value, out.data(), out.size());
    return out.data();
}

TEST(AppendDecimal, EveryPortAndTheWidestNumbersAsPrintfWritesThem) {
    for (std::uint32_t port = 0; port <= 65535; ++port) {
        ASSERT_EQ(decimal_text(port), printf_decimal(port)) << port;
    }
    // Pairs on either side of a change in digit count, five to six and nine to ten, then the
    // largest 32-bit value.
    for (const std::uint32_t value : {99999U, 100000U, 999999999U, 1000000000U, 4294967295U}) {
        EXPECT_EQ(decimal_text(value), printf_decimal(value));
    }
}

TEST(AppendIpv4, EveryOctetInEveryPlaceAndRandomAddressesAsInetNtopWritesThem) {
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible.
    std::mt19937 random(7);
    for (unsigned octet = 0; octet <= 255; ++octet) {
        for (unsigned place = 0; place < 4; ++place) {
            // The other three places get random octets, so a digit spilling into a neighbour or a
            // misplaced dot shows up. The octet under test then overwrites its own place.
            std::array<unsigned char, 4> bytes{};
            for (unsigned char& byte : bytes) {
                byte = static_cast<unsigned char>(random());
            }
            bytes[place] = static_cast<unsigned char>(octet);
            std::uint32_t address = 0;
            // Copying the bytes keeps bytes[0] as the first octet whatever the host's byte order,
            // which shifting them together would not.
            std::memcpy(&address, bytes.data(), bytes.size());
            ASSERT_EQ(ipv4_text(address), ntop_text(address));
        }
    }
    for (int i = 0; i < 100000; ++i) {
        const auto address = static_cast<std::uint32_t>(random());
        ASSERT_EQ(ipv4_text(address), ntop_text(address));
    }
    EXPECT_EQ(ipv4_text(0), "0.0.0.0");
    EXPECT_EQ(ipv4_text(0xffffffffU), "255.255.255.255");
}

TEST(LineWriter, CutsWhatDoesNotFitAndKeepsTheTerminator) {
    std::array<char, 6> out{};
    // With no zeros left in the buffer, the text can end correctly only if the writer puts the
    // terminator there.
    out.fill('x');
    LineWriter writer = start_line(out);
    append_text(writer, "abc");
    // Six bytes hold five characters and the terminator. "abc" leaves room for two, so 12345 is
    // cut to "12".
    append_decimal(writer, 12345);
    EXPECT_EQ(writer.length, 5U);
    EXPECT_EQ(std::string(out.data()), "abc12");
    // The line is full now, so further appends, a null C string among them, must leave it as it
    // is.
    append_ipv4(writer, 0);
    append_c_text(writer, nullptr);
    EXPECT_EQ(std::string(out.data()), "abc12");
}

TEST(FormatEventLine, RandomEventsAsThePrintfFormatsWriteThem) {
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible.
    std::mt19937 random(11);
    constexpr std::array<std::uint8_t, 7> PROTOCOLS = {0, 1, 6, 17, 47, 132, 255};
    constexpr std::array<const char*, 4> SUFFIXES = {
        "", " [app:curl pid:812]", " [app: pid:1]",
        " [app:a-name-of-sixty-three-characters-that-fills-the-whole-buffer pid:2147483647]"};
    // The five-digit year with its sign makes the last stamp 21 characters instead of 19, so a
    // fixed stamp width would fail.
    constexpr std::array<const char*, 3> STAMPS = {"2024-01-02 03:04:05", "0000-00-00 00:00:00",
                                                   "+12345-12-31 23:59:59"};
    for (int i = 0; i < 200000; ++i) {
        FlowEvent event{};
        event.kind = random() % 2 == 0 ? EventKind::NEW : EventKind::DESTROY;
        // One event in eight draws its protocol from the whole byte range, the others from the
        // list.
        event.protocol = random() % 8 == 0 ? static_cast<std::uint8_t>(random())
                                           : PROTOCOLS[random() % PROTOCOLS.size()];
        event.src_addr = static_cast<std::uint32_t>(random());
        // A random 32-bit value is almost never zero, so a quarter of the events get a zero
        // destination on purpose.
        event.dst_addr = random() % 4 == 0 ? 0 : static_cast<std::uint32_t>(random());
        event.has_ports = random() % 4 != 0;
        // Ports and ICMP fields are filled whatever has_ports and has_icmp_type say, so the flags
        // also meet nonzero values when they are off.
        event.src_port = static_cast<std::uint16_t>(random());
        event.dst_port = static_cast<std::uint16_t>(random() % 3 == 0 ? 0 : random());
        event.has_icmp_type = random() % 4 != 0;
        event.icmp_type = static_cast<std::uint8_t>(random());
        event.icmp_code = static_cast<std::uint8_t>(random());
        Classification classification{};
        classification.direction = static_cast<Direction>(random() % 4);
        const char* stamp = STAMPS[random() % STAMPS.size()];
        const char* suffix = SUFFIXES[random() % SUFFIXES.size()];

        std::array<char, EVENT_LINE_SIZE> line{};
        line.fill('x');
        const std::size_t length = format_event_line(event, classification, stamp, suffix, line);
        const std::string expected =
            test_support::reference_line(event, classification.direction, stamp, suffix);
        ASSERT_EQ(std::string(line.data()), expected) << i;
        // The returned length leaves out the terminator.
        ASSERT_EQ(length, expected.size());
    }
}

}  // namespace
}  // namespace flowscribe::report
