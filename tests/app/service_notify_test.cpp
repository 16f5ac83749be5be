// Notifications to a service manager's socket of the test's own, by path and by abstract name.
#include "app/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace flowscribe::app {
namespace {

// A datagram socket bound to `name` (a path, or "@name" for the abstract namespace).
int bound_socket(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must not be empty, as its first byte is read next, and must fit in sun_path, 108
    // bytes on Linux. No terminator is copied, but the address was zeroed first.
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    // In the abstract namespace every byte counted here is part of the name, so passing the full
    // structure size would bind a different name, padded with zeros.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
    return fd;
}

// Takes one waiting datagram without blocking, so a lost notification shows as "(nothing)" and
// does not hang the test. Two states sent together in one datagram would come back as one string.
std::string received(int fd) {
    std::array<char, 512> datagram{};
    const ssize_t n = recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
    return n < 0 ? std::string("(nothing)")
                 : std::string(datagram.data(), static_cast<std::size_t>(n));
}

TEST(ServiceNotify, SendsEachStateAsOneDatagram) {
    const std::string path = testing::TempDir() + "notify_" + std::to_string(getpid());
    const std::string abstract = "@flowscribe-test-notify-" + std::to_string(getpid());
    for (const std::string& name : {path, abstract}) {
        SCOPED_TRACE(name);
        const int manager = bound_socket(name);
        ServiceNotifier notifier = open_service_notifier(name.c_str());
        ASSERT_GE(notifier.fd, 0);
        EXPECT_TRUE(notify_service(notifier, "READY=1\nSTATUS=listening"));
        EXPECT_TRUE(notify_service(notifier, "STOPPING=1"));
        EXPECT_EQ(received(manager), "READY=1\nSTATUS=listening");
        EXPECT_EQ(received(manager), "STOPPING=1");
        close_service_notifier(notifier);
        EXPECT_EQ(notifier.fd, -1);
        close(manager);
    }
    // Only the path leaves a file behind; an abstract name goes when its socket is closed.
    unlink(path.c_str());
}

TEST(ServiceNotify, WithoutAManagerThereIsNothingToTellAndAGoneOneRefuses) {
    for (const char* name : {static_cast<const char*>(nullptr), "", "relative/path"}) {
        ServiceNotifier notifier = open_service_notifier(name);
        EXPECT_EQ(notifier.fd, -1);
        // With no socket open, notifying counts as success, so a daemon run by hand sees no error.
        EXPECT_TRUE(notify_service(notifier, "READY=1"));
    }
    const std::string gone = testing::TempDir() + "notify_gone_" + std::to_string(getpid());
    // Nothing is bound at this path. Opening still succeeds, and the failure appears only on
    // sending.
    ServiceNotifier notifier = open_service_notifier(gone.c_str());
    ASSERT_GE(notifier.fd, 0);
    EXPECT_FALSE(notify_service(notifier, "READY=1"));
    close_service_notifier(notifier);
}

}  // namespace
}  // namespace flowscribe::app
