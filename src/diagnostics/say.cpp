// Messages on standard error, framed for the journal when it is the journal.
#include "diagnostics/say.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace flowscribe::diagnostics {

namespace {

bool journal = false;

using MessageText = std::array<char, MESSAGE_SIZE>;

// Says the first `length` characters of `text`, as snprintf made them (a negative length: it
// failed, and nothing is said; more than the buffer holds: the text was cut).
void say_text(Priority priority, const MessageText& text, int length) {
    if (length < 0) {
        return;
    }
    const std::span<const char> made(text.data(),
                                     std::min(static_cast<std::size_t>(length), text.size() - 1));
    MessageText framed{};
    // The caller's errno is kept: a message is said on the way to somewhere else.
    const int saved = errno;
    // A message that cannot be written is dropped: there is nowhere else to say so.
    write_fully(STDERR_FILENO, framed.data(), frame_message(framed, priority, journal, made));
    errno = saved;
}

}  // namespace

std::size_t write_fully(int fd, const char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, data + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) {
                errno = ENOSPC;  // a device that takes nothing and says no more
            }
            break;
        }
    }
    return done;
}

void find_journal(const char* journal_stream) {
    journal = false;
    if (journal_stream == nullptr) {
        return;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(journal_stream, &end, 10);
    if (end == journal_stream || *end != ':' || errno != 0) {
        return;
    }
    const char* inode_text = end + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0' || errno != 0) {
        return;
    }
    struct stat error_stream {};
    journal = fstat(STDERR_FILENO, &error_stream) == 0 && error_stream.st_dev == device &&
              error_stream.st_ino == inode;
}

bool stderr_is_journal() {
    return journal;
}

std::size_t frame_message(std::span<char> out, Priority priority, bool journal_prefix,
                          std::span<const char> text) {
    const std::array<char, 3> prefix{'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    std::size_t length = 0;
    std::size_t start = 0;
    // Each line its own record in the journal, so each gets the prefix.
    while (start <= text.size() && length < out.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\n') {
            ++end;
        }
        if (journal_prefix && length + prefix.size() < out.size()) {
            std::memcpy(out.data() + length, prefix.data(), prefix.size());
            length += prefix.size();
        }
        // One byte always stays for the newline.
        const std::size_t count = std::min(end - start, out.size() - 1 - length);
        std::memcpy(out.data() + length, text.data() + start, count);
        length += count;
        out[length++] = '\n';
        start = end + 1;
    }
    return length;
}

// A C variadic, not a parameter pack, so that the compiler checks every format against its
// arguments.
void say(Priority priority, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    MessageText text{};
    va_list arguments;
    va_start(arguments, format);
    // The analyser loses va_start when it checks several files in one run, as the lint does.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    say_text(priority, text, length);
}

void say_failure(Priority priority, const char* what, int error) {
    // Formatted here rather than through say, whose arguments the analyser cannot follow.
    MessageText text{};
    say_text(priority, text,
             std::snprintf(text.data(), text.size(), "%s: %s", what, std::strerror(error)));
}

}  // namespace flowscribe::diagnostics
