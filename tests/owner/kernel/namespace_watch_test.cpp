// The host's other network namespaces: their addresses read from a routing table's text, and a
// scan over a proc tree that watches the namespaces owning a source, follows them as they go,
// and marks the addresses two namespaces own.
#include "owner/kernel/namespace_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipv4_text.hpp"
#include "support/proc_tree.hpp"

namespace flowscribe::owner {
namespace {

// A namespace's table as the kernel writes it: a bridge's gateway and a second address on one
// device, loopback, broadcast and subnet routes, each address in both tables.
constexpr const char* TABLE = R"(Main:
  +-- 0.0.0.0/0 3 0 5
     |-- 0.0.0.0
        /0 universe UNICAST
     +-- 127.0.0.0/8 2 0 2
        +-- 127.0.0.0/31 1 0 0
           |-- 127.0.0.0
              /8 host LOCAL
           |-- 127.0.0.1
              /32 host LOCAL
        |-- 127.255.255.255
           /32 link BROADCAST
     +-- 172.17.0.0/16 2 0 2
        |-- 172.17.0.0
           /16 link UNICAST
        |-- 172.17.0.2
           /32 host LOCAL
        |-- 172.17.0.9
           /32 host LOCAL
        |-- 172.17.255.255
           /32 link BROADCAST
Local:
  +-- 0.0.0.0/0 3 0 5
     +-- 172.17.0.0/16 2 0 2
        |-- 172.17.0.2
           /32 host LOCAL
        |-- 172.17.0.9
           /32 host LOCAL
)";

std::vector<std::uint32_t> addresses_of(const std::string& text) {
    const NamespaceAddresses owned =
        local_addresses_in(std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    return {owned.addresses.begin(), owned.addresses.begin() + owned.count};
}

TEST(NamespaceAddresses, LocalHostRoutesOnceEachWithoutLoopback) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::uint32_t> expected;
    };
    std::string many;
    for (int host = 1; host <= 20; ++host) {
        many += "  |-- 10.0.0." + std::to_string(host) + "\n     /32 host LOCAL\n";
    }
    std::vector<std::uint32_t> first_sixteen;
    for (int host = 1; host <= 16; ++host) {
        first_sixteen.push_back(test::ipv4(("10.0.0." + std::to_string(host)).c_str()));
    }
    const std::vector<Case> cases = {
        {"a container's table", TABLE, {test::ipv4("172.17.0.2"), test::ipv4("172.17.0.9")}},
        {"empty", "", {}},
        {"a route line before any leaf", "   /32 host LOCAL\n", {}},
        {"a leaf that is no address", "  |-- 10.0.0.x\n    /32 host LOCAL\n", {}},
        {"a subnet's own route is no address", "  |-- 10.1.0.0\n    /16 link UNICAST\n", {}},
        {"no newline at the end", "  |-- 10.2.0.1\n    /32 host LOCAL", {test::ipv4("10.2.0.1")}},
        {"more than there is room for", many, first_sixteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(addresses_of(c.text), c.expected);
    }
}

std::string table_with(const std::vector<const char*>& addresses) {
    std::string text = "Local:\n  +-- 0.0.0.0/0 3 0 5\n";
    for (const char* address : addresses) {
        text += std::string("     |-- ") + address + "\n        /32 host LOCAL\n";
    }
    return text;
}

// What the fake attachment was asked: the namespaces' inodes, read back from the files opened.
struct Attachments {
    std::vector<std::string> opened;
};

int fake_attach(int netns_fd, void* context) {
    std::array<char, 32> text{};
    const ssize_t got = pread(netns_fd, text.data(), text.size() - 1, 0);
    static_cast<Attachments*>(context)->opened.emplace_back(text.data(),
                                                            got > 0 ? static_cast<size_t>(got) : 0);
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

class NamespaceScan : public test::ProcTreeTest {
protected:
    // Process `pid` in namespace `inode` (a link "net:[N]" to a file that holds N), owning
    // `addresses`.
    void add_process(long pid, std::uint32_t inode, const std::vector<const char*>& addresses) {
        const std::string base = std::to_string(pid);
        const std::string name = "net:[" + std::to_string(inode) + "]";
        write_file(base + "/ns/" + name, std::to_string(inode));
        add_link(base + "/ns/net", name);
        write_file(base + "/net/fib_trie", table_with(addresses));
    }

    void scan(std::uint32_t wanted) {
        scan_namespaces(*kept_watch, root(), OWN, wanted, fake_attach, &asked);
    }

    [[nodiscard]] const NamespaceWatch& watch() const {
        return *kept_watch;
    }

    [[nodiscard]] const std::vector<std::string>& opened() const {
        return asked.opened;
    }

    void TearDown() override {
        close_namespace_watch(*kept_watch);
        test::ProcTreeTest::TearDown();
    }

    static constexpr std::uint32_t OWN = 4026531840U;

private:
    std::unique_ptr<NamespaceWatch> kept_watch = std::make_unique<NamespaceWatch>();
    Attachments asked;
};

TEST_F(NamespaceScan, WatchesOnlyNamespacesOwningTheSourceEachOnce) {
    add_process(10, OWN, {"192.0.2.2"});
    add_process(20, 111, {"172.17.0.2"});
    add_process(21, 111, {"172.17.0.2"});  // a second process in the same namespace
    add_process(30, 222, {"172.18.0.2"});
    scan(test::ipv4("172.17.0.2"));
    EXPECT_EQ(opened(), std::vector<std::string>{"111"});
    EXPECT_TRUE(owns_alone(watch(), 111, test::ipv4("172.17.0.2")));
    EXPECT_FALSE(owns_alone(watch(), 111, test::ipv4("172.18.0.2")));
    EXPECT_FALSE(owns_alone(watch(), 222, test::ipv4("172.18.0.2")));  // not watched
    EXPECT_FALSE(owns_alone(watch(), OWN, test::ipv4("192.0.2.2")));
    scan(test::ipv4("192.0.2.2"));  // the daemon's own namespace is never watched
    EXPECT_EQ(opened().size(), 1U);
}

TEST_F(NamespaceScan, AnAddressTwoNamespacesOwnNamesNeither) {
    add_process(20, 111, {"172.17.0.2", "10.9.0.1"});
    add_process(30, 222, {"172.17.0.2"});
    scan(test::ipv4("172.17.0.2"));
    EXPECT_EQ(opened().size(), 2U);
    EXPECT_FALSE(owns_alone(watch(), 111, test::ipv4("172.17.0.2")));
    EXPECT_FALSE(owns_alone(watch(), 222, test::ipv4("172.17.0.2")));
    EXPECT_TRUE(owns_alone(watch(), 111, test::ipv4("10.9.0.1")));
}

TEST_F(NamespaceScan, FollowsAddressesAndNamespacesThatGo) {
    add_process(20, 111, {"172.17.0.2"});
    scan(test::ipv4("172.17.0.2"));
    ASSERT_TRUE(owns_alone(watch(), 111, test::ipv4("172.17.0.2")));
    // A namespace that another comes to share the address with, unwatched, is told of it.
    add_process(30, 222, {"172.17.0.2"});
    scan(0);
    EXPECT_FALSE(owns_alone(watch(), 111, test::ipv4("172.17.0.2")));
    // The address moves to another; then the namespace's last process goes.
    write_file("20/net/fib_trie", table_with({"172.17.0.3"}));
    write_file("30/net/fib_trie", table_with({}));
    scan(0);
    EXPECT_FALSE(owns_alone(watch(), 111, test::ipv4("172.17.0.2")));
    EXPECT_TRUE(owns_alone(watch(), 111, test::ipv4("172.17.0.3")));
    std::filesystem::remove_all(std::string(root()) + "/20");
    scan(0);
    EXPECT_EQ(watch().count, 0U);
    EXPECT_FALSE(owns_alone(watch(), 111, test::ipv4("172.17.0.3")));
}

TEST_F(NamespaceScan, ReadsTheTableInChunksWithLinesAcrossTheirEnds) {
    // Filler routes, then an address, over and over, shifted a byte at a time so that every
    // part of a leaf and its route line falls across a read's end somewhere.
    for (std::size_t shift = 0; shift < 48; ++shift) {
        SCOPED_TRACE(shift);
        std::string text = "Main:\n" + std::string(shift, ' ') + "\n";
        std::vector<std::uint32_t> expected;
        for (int block = 0; expected.size() < NAMESPACE_ADDRESSES; ++block) {
            for (int filler = 0; filler < 120; ++filler) {
                text += "     |-- 10.1.0.0\n        /16 link UNICAST\n";
            }
            const std::string address = "10.3.0." + std::to_string(block + 1);
            text += "     |-- " + address + "\n        /32 host LOCAL\n";
            expected.push_back(test::ipv4(address.c_str()));
        }
        write_file("40/net/fib_trie", text);
        const NamespaceAddresses owned = namespace_addresses(root(), 40);
        EXPECT_EQ(std::vector<std::uint32_t>(owned.addresses.begin(),
                                             owned.addresses.begin() + owned.count),
                  expected);
    }
}

}  // namespace
}  // namespace flowscribe::owner
