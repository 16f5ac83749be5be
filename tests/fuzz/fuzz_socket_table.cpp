// libFuzzer target for the socket table lookup, which reads the table in large chunks and cuts
// it into lines itself: over a table made from the input, it must find what fgets with 512
// bytes and sscanf with the row format find, row for row. The input's text is repeated when
// it asks, so that tables longer than one chunk cut lines at every place.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/input_reader.hpp"
#include "owner/table/table_read.hpp"
#include "support/sscanf_row.hpp"

namespace {

namespace owner = flowscribe::owner;
using flowscribe::fuzz::InputReader;

using flowscribe::test_support::sscanf_row;

constexpr std::size_t REPEAT_UNIT = 4096;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The lookup as stdio does it: the header line discarded, then the first whole row whose local
// end is the key.
bool reference_lookup(const char* path, std::uint32_t address, std::uint16_t port,
                      std::uint64_t& inode) {
    // The stdio reading itself is the reference, so the stream is held as stdio hands it out.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
    std::FILE* table = std::fopen(path, "r");
    if (table == nullptr) {
        return false;
    }
    std::array<char, 16> key{};
    std::snprintf(key.data(), key.size(), "%08X", static_cast<unsigned>(address));
    std::array<char, owner::TABLE_LINE_SIZE> line{};
    bool matched = false;
    if (std::fgets(line.data(), static_cast<int>(line.size()), table) != nullptr) {
        while (!matched &&
               std::fgets(line.data(), static_cast<int>(line.size()), table) != nullptr) {
            owner::SocketRow row;
            if (sscanf_row(line.data(), row) == 14 && row.local_port == port &&
                strcasecmp(row.local_address.data(), key.data()) == 0) {
                inode = row.inode;
                matched = true;
            }
        }
    }
    std::fclose(table);  // NOLINT(cppcoreguidelines-owning-memory)
    return matched;
}

// A directory standing for /proc, made on first use and removed at exit; the table in it is
// rewritten for every input.
struct FakeProc {
    std::string root;
    std::string tcp;
    std::string udp;
};

FakeProc fake_proc;

void remove_fake_proc() {
    unlink(fake_proc.tcp.c_str());
    unlink(fake_proc.udp.c_str());
    rmdir((fake_proc.root + "/net").c_str());
    rmdir(fake_proc.root.c_str());
}

const FakeProc& fake_proc_once() {
    if (fake_proc.root.empty()) {
        std::array<char, 64> root{};
        std::snprintf(root.data(), root.size(), "/tmp/fuzz-socket-table-XXXXXX");
        require(mkdtemp(root.data()) != nullptr);
        fake_proc.root = root.data();
        fake_proc.tcp = fake_proc.root + "/net/tcp";
        fake_proc.udp = fake_proc.root + "/net/udp";
        require(mkdir((fake_proc.root + "/net").c_str(), 0700) == 0 || errno == EEXIST);
        std::atexit(remove_fake_proc);
    }
    return fake_proc;
}

void write_table(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        require(n > 0);
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

// The key to look up: given by the input, or the local end of one of the table's own rows, so
// that lookups also find something.
void choose_key(InputReader& input, const std::string& text, std::uint32_t& address,
                std::uint16_t& port) {
    address = flowscribe::fuzz::take_unsigned(input, 4);
    port = static_cast<std::uint16_t>(flowscribe::fuzz::take_unsigned(input, 2));
    const std::size_t pick = flowscribe::fuzz::take_byte(input);
    if (pick == 0) {
        return;
    }
    std::size_t begin = 0;
    for (std::size_t row = 0; row < pick && begin < text.size(); ++row) {
        const std::size_t newline = text.find('\n', begin);
        begin = newline == std::string::npos ? text.size() : newline + 1;
    }
    const std::string line = text.substr(begin, text.find('\n', begin) - begin);
    owner::SocketRow row;
    if (sscanf_row(line.c_str(), row) >= 3) {
        address = static_cast<std::uint32_t>(std::strtoul(row.local_address.data(), nullptr, 16));
        port = static_cast<std::uint16_t>(row.local_port);
    }
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FakeProc& proc = fake_proc_once();
    InputReader input{data, size};
    const std::size_t repeat_units = flowscribe::fuzz::take_byte(input) % 40;
    const std::uint8_t protocol = flowscribe::fuzz::take_bool(input) ? 6 : 17;
    const std::string rows = flowscribe::fuzz::take_text(input, 4096);
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    choose_key(input, rows, address, port);

    std::string text = rows;
    while (!rows.empty() && text.size() < repeat_units * REPEAT_UNIT) {
        text += rows;
    }
    // The lookup reads net/tcp for TCP and net/udp otherwise: the table stands under both.
    const std::string& path = protocol == 6 ? proc.tcp : proc.udp;
    write_table(path, text);

    std::uint64_t found = 0xfeedfacecafef00dULL;
    std::uint64_t expected = found;
    const bool matched = owner::find_socket_inode(proc.root.c_str(), protocol, address, port,
                                                  flowscribe::clock::Deadline{}, found);
    require(matched == reference_lookup(path.c_str(), address, port, expected));
    require(found == expected);
    return 0;
}
