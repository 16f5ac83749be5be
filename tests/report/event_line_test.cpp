// Event line texts: labels, names, the time stamp and the three line formats.
#include "report/event_line.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipv4_text.hpp"
#include "time_zone.hpp"

namespace flowscribe::report {
namespace {

using conntrack::EventKind;
using conntrack::FlowEvent;

using test::ipv4;

// Pins the exact text of event lines and of the pieces they are made of. Three small builders make
// events with ports, with an ICMP type or with neither, and a table of cases pairs such events
// with a direction, an owner suffix and the full expected line. The time stamp is passed to the
// formatter as text, so the line tests do not depend on the clock or the time zone. The stamp
// functions have tests of their own, which set the zone first.
FlowEvent ports_event(EventKind kind, std::uint8_t protocol, const char* src,
                      std::uint16_t src_port, const char* dst, std::uint16_t dst_port) {
    FlowEvent event{};
    event.kind = kind;
    event.protocol = protocol;
    event.src_addr = ipv4(src);
    event.dst_addr = ipv4(dst);
    event.has_ports = true;
    event.src_port = src_port;
    event.dst_port = dst_port;
    return event;
}

// The kind is left at its default, which the expected lines show to be NEW; plain_event relies on
// the same default.
FlowEvent icmp_event(const char* src, const char* dst, std::uint8_t type, std::uint8_t code) {
    FlowEvent event{};
    event.protocol = 1;
    event.src_addr = ipv4(src);
    event.dst_addr = ipv4(dst);
    event.has_icmp_type = true;
    event.icmp_type = type;
    event.icmp_code = code;
    return event;
}

// With neither has_ports nor has_icmp_type set, the line falls back to the generic form, the
// protocol's name with its number, as in OTHER(47).
FlowEvent plain_event(std::uint8_t protocol, const char* src, const char* dst) {
    FlowEvent event{};
    event.protocol = protocol;
    event.src_addr = ipv4(src);
    event.dst_addr = ipv4(dst);
    return event;
}

constexpr const char* STAMP = "2024-01-02 03:04:05";

struct LineCase {
    std::string name;
    FlowEvent event;
    Direction direction;
    // Brings its own leading blank, since it is appended directly to the line; empty when there is
    // no owner to show.
    std::string suffix;
    std::string expected;  // after the bracketed time stamp and its blank
};

std::vector<LineCase> line_cases() {
    FlowEvent icmp_without_type = plain_event(1, "10.0.0.7", "10.0.0.9");
    icmp_without_type.icmp_code = 3;  // filled even without a type, and never shown then
    // The destination port is filled but has_ports stays false, so the line must read TCP(6) and
    // leave 443 out.
    FlowEvent tcp_without_src_port = plain_event(6, "10.0.0.5", "10.0.0.9");
    tcp_without_src_port.dst_port = 443;
    // Ports are present, yet protocol 132 is neither TCP nor UDP: the ports form needs both the
    // flag and one of those protocols.
    FlowEvent sctp_with_ports = ports_event(EventKind::NEW, 132, "10.0.0.5", 5000, "10.0.0.9", 80);
    // Carries ports and an ICMP type at once; the protocol decides, so the ports are shown and the
    // type is ignored.
    FlowEvent tcp_with_icmp_type = ports_event(EventKind::NEW, 6, "10.0.0.5", 1, "10.0.0.9", 2);
    tcp_with_icmp_type.has_icmp_type = true;
    tcp_with_icmp_type.icmp_type = 8;
    // The reverse case: ports on an ICMP event without a type neither appear nor select the ports
    // form, which leaves ICMP(1).
    FlowEvent icmp_with_ports = plain_event(1, "10.0.0.7", "10.0.0.9");
    icmp_with_ports.has_ports = true;
    icmp_with_ports.src_port = 7;

    return {
        // The examples of the line grammar, reproduced exactly.
        {"NewTcpOutWithOwner", ports_event(EventKind::NEW, 6, "10.0.0.5", 123, "10.0.0.9", 443),
         Direction::OUT, " [app:browser pid:812]",
         "[NEW   ] [OUT ] TCP 10.0.0.5:123 ==> 10.0.0.9:443 [app:browser pid:812]"},
        {"DestroyTcpOut", ports_event(EventKind::DESTROY, 6, "10.0.0.5", 123, "10.0.0.9", 443),
         Direction::OUT, "", "[DESTROY] [OUT ] TCP 10.0.0.5:123 ==> 10.0.0.9:443"},
        {"IcmpEchoForward", icmp_event("10.0.0.7", "10.0.0.9", 8, 0), Direction::FORWARD, "",
         "[NEW   ] [FWD ] ICMP 10.0.0.7 --> 10.0.0.9 [type=8 code=0]"},
        {"OtherProtocolIn", plain_event(47, "10.0.0.9", "10.0.0.5"), Direction::IN, "",
         "[NEW   ] [IN  ] OTHER(47) 10.0.0.9 <== 10.0.0.5"},

        {"LoopUdp", ports_event(EventKind::NEW, 17, "127.0.0.1", 40000, "127.0.0.1", 53),
         Direction::LOOP, "", "[NEW   ] [LOOP] UDP 127.0.0.1:40000 <=> 127.0.0.1:53"},
        {"UdpDestroyHasPortsFormat",
         ports_event(EventKind::DESTROY, 17, "10.0.0.5", 5353, "10.0.0.9", 53), Direction::OUT, "",
         "[DESTROY] [OUT ] UDP 10.0.0.5:5353 ==> 10.0.0.9:53"},
        {"IcmpTypeWithoutCodeShowsCodeZero", icmp_event("10.0.0.9", "10.0.0.5", 3, 0),
         Direction::IN, "", "[NEW   ] [IN  ] ICMP 10.0.0.9 <== 10.0.0.5 [type=3 code=0]"},
        {"IcmpWithoutTypeIsGeneric", icmp_without_type, Direction::FORWARD, "",
         "[NEW   ] [FWD ] ICMP(1) 10.0.0.7 --> 10.0.0.9"},
        {"IcmpPortsAreNotUsed", icmp_with_ports, Direction::FORWARD, "",
         "[NEW   ] [FWD ] ICMP(1) 10.0.0.7 --> 10.0.0.9"},
        {"TcpWithoutSourcePortIsGeneric", tcp_without_src_port, Direction::OUT, "",
         "[NEW   ] [OUT ] TCP(6) 10.0.0.5 ==> 10.0.0.9"},
        {"TcpIcmpTypeIsNotUsed", tcp_with_icmp_type, Direction::OUT, "",
         "[NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2"},
        {"SourcePortWithoutDestinationPort",
         ports_event(EventKind::NEW, 17, "10.0.0.5", 5353, "10.0.0.9", 0), Direction::OUT, "",
         "[NEW   ] [OUT ] UDP 10.0.0.5:5353 ==> 10.0.0.9:0"},
        {"ProtocolZero", plain_event(0, "10.0.0.5", "10.0.0.9"), Direction::FORWARD, "",
         "[NEW   ] [FWD ] OTHER(0) 10.0.0.5 --> 10.0.0.9"},
        {"Protocol132IgnoresPorts", sctp_with_ports, Direction::FORWARD, "",
         "[NEW   ] [FWD ] OTHER(132) 10.0.0.5 --> 10.0.0.9"},
        {"ZeroSource", plain_event(47, "0.0.0.0", "10.0.0.9"), Direction::FORWARD, "",
         "[NEW   ] [FWD ] OTHER(47) 0.0.0.0 --> 10.0.0.9"},
        {"LargestNumbers",
         ports_event(EventKind::NEW, 6, "255.255.255.255", 65535, "255.255.255.254", 65535),
         Direction::IN, "", "[NEW   ] [IN  ] TCP 255.255.255.255:65535 <== 255.255.255.254:65535"},
        {"LargestIcmpValues", icmp_event("10.0.0.7", "10.0.0.9", 255, 255), Direction::FORWARD, "",
         "[NEW   ] [FWD ] ICMP 10.0.0.7 --> 10.0.0.9 [type=255 code=255]"},
        {"OwnerWithoutName", ports_event(EventKind::NEW, 6, "10.0.0.5", 123, "10.0.0.9", 443),
         Direction::OUT, " [app: pid:812]",
         "[NEW   ] [OUT ] TCP 10.0.0.5:123 ==> 10.0.0.9:443 [app: pid:812]"},
    };
}

TEST(FormatEventLine, ChoosesAndFillsTheFormat) {
    for (const LineCase& c : line_cases()) {
        SCOPED_TRACE(c.name);
        Classification classification{};
        // Only the direction is set, and the two local flags keep their defaults, so the expected
        // text must follow from the direction alone, also for LOOP.
        classification.direction = c.direction;
        std::array<char, EVENT_LINE_SIZE> line{};
        // Old content in the buffer makes a missing terminator visible, as the text would run on
        // into the x characters.
        line.fill('x');
        format_event_line(c.event, classification, STAMP, c.suffix.c_str(), line);
        EXPECT_EQ(std::string(line.data()), std::string("[") + STAMP + "] " + c.expected);
    }
}

TEST(ProtocolName, NamesThreeProtocolsAndOtherForTheRest) {
    // The counter is wider than the protocol number on purpose: a uint8_t would wrap from 255 to 0
    // and the loop would not end.
    for (unsigned number = 0; number <= 255; ++number) {
        SCOPED_TRACE(number);
        const std::string name = protocol_name(static_cast<std::uint8_t>(number));
        switch (number) {
            case 1:
                EXPECT_EQ(name, "ICMP");
                break;
            case 6:
                EXPECT_EQ(name, "TCP");
                break;
            case 17:
                EXPECT_EQ(name, "UDP");
                break;
            default:
                EXPECT_EQ(name, "OTHER");
        }
    }
}

// DESTROY is one character longer than the padded NEW, so the columns after it sit one place
// further right in destroy lines.
TEST(KindLabel, NewIsPaddedToSixAndDestroyIsSeven) {
    EXPECT_EQ(std::string(kind_label(EventKind::NEW)), "NEW   ");
    EXPECT_EQ(std::string(kind_label(EventKind::DESTROY)), "DESTROY");
}

TEST(FormatTimeStamp, WritesLocalTime) {
    constexpr std::time_t WHEN = 1700000000;  // 2023-11-14 22:13:20 UTC
    std::array<char, TIME_STAMP_SIZE> out{};
    {
        // Each zone object lives in its own block, so the first is gone before the second is made.
        const TimeZone utc("UTC");
        format_time_stamp(WHEN, out);
        EXPECT_EQ(std::string(out.data()), "2023-11-14 22:13:20");
    }
    {
        // POSIX zone texts count hours west of UTC as positive, so -9 means nine hours ahead:
        // 22:13:20 becomes 07:13:20 on the next day.
        const TimeZone nine_ahead("XYZ-9");
        format_time_stamp(WHEN, out);
        EXPECT_EQ(std::string(out.data()), "2023-11-15 07:13:20");
    }
}

TEST(CurrentTimeStamp, FollowsTheSecondAndTheTimeZone) {
    constexpr std::time_t WHEN = 1700000000;  // 2023-11-14 22:13:20 UTC
    const TimeZone utc("UTC");
    EXPECT_EQ(std::string(current_time_stamp(WHEN)), "2023-11-14 22:13:20");
    // The order of these calls matters: the same second again, the next one, then a step back. A
    // stamp kept from an earlier call must not be returned for a different second.
    EXPECT_EQ(std::string(current_time_stamp(WHEN)), "2023-11-14 22:13:20");
    EXPECT_EQ(std::string(current_time_stamp(WHEN + 1)), "2023-11-14 22:13:21");
    EXPECT_EQ(std::string(current_time_stamp(WHEN)), "2023-11-14 22:13:20");
    // The zone changes while the second stays the same as in the call before, so a text remembered
    // by its second alone would be wrong here.
    TimeZone::set("XYZ-9");
    EXPECT_EQ(std::string(current_time_stamp(WHEN)), "2023-11-15 07:13:20");
}

TEST(FormatTimeStamp, TimeWithoutLocalFormGivesZeroStamp) {
    const TimeZone utc("UTC");
    std::array<char, TIME_STAMP_SIZE> out{};
    out.fill('x');
    // With a 64-bit time_t this lies so many billions of years ahead that the year does not fit
    // the int in struct tm, and the conversion to local time fails. The result must then be a zero
    // stamp of the usual 19 characters, not the old buffer content.
    format_time_stamp(std::numeric_limits<std::time_t>::max(), out);
    EXPECT_EQ(std::string(out.data()), "0000-00-00 00:00:00");
}

}  // namespace
}  // namespace flowscribe::report
