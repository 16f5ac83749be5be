// Showing a process's command name in a line: what any local user may put in a name reaches
// root's terminal and every reader of the log, so only printable UTF-8 is shown as it is.
#include "report/app_suffix.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace flowscribe::report {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point, or 0
// when the bytes there are not one: a stray continuation byte, a lead byte without its
// continuations, an overlong form, a surrogate or a value past U+10FFFF.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80;  // the range the second byte must lie in
    unsigned high = 0xbf;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0fU;
        low = lead == 0xe0 ? 0xa0 : low;    // overlong below U+0800
        high = lead == 0xed ? 0x9f : high;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07U;
        low = lead == 0xf0 ? 0x90 : low;    // overlong below U+10000
        high = lead == 0xf4 ? 0x8f : high;  // past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0U) != 0x80) {
            return 0;
        }
        code_point = code_point << 6U | (byte(i) & 0x3fU);
    }
    return length;
}

// Whether a code point may reach a terminal or a reader as it is: not a C0 or C1 control, not
// DEL, and not one of the bidirectional controls that make text read in another order.
bool printable(char32_t code_point) {
    const bool control = code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
    const bool bidi = (code_point >= 0x202a && code_point <= 0x202e) ||
                      (code_point >= 0x2066 && code_point <= 0x2069);
    return !control && !bidi;
}

}  // namespace

std::array<char, SHOWN_NAME_SIZE> shown_name(const char* name) {
    // A code point that is not printable becomes one '?', each byte of a malformed sequence one
    // '?'; the rest, printable UTF-8, stays as it is. Never longer than the name.
    std::array<char, SHOWN_NAME_SIZE> shown{};
    const std::string_view text(name, strnlen(name, SHOWN_NAME_SIZE - 1));
    std::size_t out = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text.substr(at), code_point);
        if (length == 0 || !printable(code_point)) {
            shown[out++] = '?';
            at += length == 0 ? 1 : length;
            continue;
        }
        text.copy(shown.data() + out, length, at);
        out += length;
        at += length;
    }
    return shown;
}

void format_app_suffix(const char* name, std::int32_t pid, std::span<char> suffix) {
    if (suffix.empty()) {
        return;
    }
    const std::array<char, SHOWN_NAME_SIZE> shown = shown_name(name);
    std::snprintf(suffix.data(), suffix.size(), " [app:%s pid:%d]", shown.data(), pid);
}

}  // namespace flowscribe::report
