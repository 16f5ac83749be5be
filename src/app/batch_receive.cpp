// Batches of datagrams from the event socket, with the lateness clock the owner lookups go by.
#include "app/batch_receive.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "app/event_shares.hpp"
#include "clock/monotonic_clock.hpp"

namespace flowscribe::app {

namespace {

// The scheduler's account of the daemon's task: time on a CPU, time ready to run but waiting for
// one, in nanoseconds (the first two fields of /proc/self/schedstat).
constexpr const char* SCHEDSTAT_PATH = "/proc/self/schedstat";
constexpr std::size_t SCHEDSTAT_TEXT_SIZE = 96;

// How early a receive that waited may judge the moment its first datagram came. A reading of
// the scheduler's account this old stands for one taken as a wait begins (the time since adds
// at most that much to the busy time the wait is judged by), and a wait this short is judged by
// its start alone, with no reading after it. Small beside the lookups' shortest bound (1 ms)
// and the 10 ms ticks processes' start times are kept in, it spares most reads of the account
// for a daemon that keeps up.
constexpr std::int64_t SCHED_READING_KEPT_NS = 200'000;

// One buffer per datagram of a batch. Netlink headers are read in place, so each keeps their
// 4-byte alignment; page-aligned, so a buffer costs resident memory only for the pages that
// datagrams have filled. One batch for each event socket, which its own thread receives into.
using ReceiveBuffer = std::array<std::byte, RECEIVE_BUFFER_SIZE>;
struct ReceiveBatch {
    alignas(4096) std::array<ReceiveBuffer, RECEIVE_BATCH_SIZE> buffers;
    std::array<iovec, RECEIVE_BATCH_SIZE> vectors;
    std::array<mmsghdr, RECEIVE_BATCH_SIZE> headers;
};
std::array<ReceiveBatch, MAX_EVENT_SHARES> receive_batches;

void prepare_receive_batch(ReceiveBatch& batch) {
    for (std::size_t i = 0; i < RECEIVE_BATCH_SIZE; ++i) {
        batch.vectors[i].iov_base = batch.buffers[i].data();
        batch.vectors[i].iov_len = batch.buffers[i].size();
        batch.headers[i] = mmsghdr{};
        batch.headers[i].msg_hdr.msg_iov = &batch.vectors[i];
        batch.headers[i].msg_hdr.msg_iovlen = 1;
    }
}

// How long the daemon has run and waited to run, read at `now`, when that can be read.
SchedReading sched_times(int fd, std::int64_t now) {
    std::array<char, SCHEDSTAT_TEXT_SIZE> text{};
    if (fd < 0 || pread(fd, text.data(), text.size() - 1, 0) <= 0) {
        return {};
    }
    char* end = nullptr;
    const long long running = std::strtoll(text.data(), &end, 10);
    const long long ready = std::strtoll(end, nullptr, 10);
    return {true, now, running, ready};
}

}  // namespace

void start_receiving(Receiver& receiver) {
    prepare_receive_batch(receive_batches[receiver.share]);
    receiver.schedstat_fd = open(SCHEDSTAT_PATH, O_RDONLY | O_CLOEXEC);
    receiver.queue_empty_at = clock::monotonic_ns();
    receiver.caught_up_at = receiver.queue_empty_at;
    receiver.flows_after = receiver.queue_empty_at;
}

int receive_batch(Receiver& receiver, MayWait may_wait) {
    std::array<mmsghdr, RECEIVE_BATCH_SIZE>& headers = receive_batches[receiver.share].headers;
    const std::int64_t called_at = clock::monotonic_ns();
    int taken = recvmmsg(receiver.fd, headers.data(), static_cast<unsigned>(headers.size()),
                         MSG_DONTWAIT, nullptr);
    const bool waited = taken < 0 && errno == EAGAIN;
    std::int64_t returned_at = 0;
    std::int64_t woken_at = 0;
    if (waited) {
        receiver.queue_empty_at = called_at;
        // The scheduler's account is read only around a wait: a receive that did not wait
        // learns nothing from it. A reading taken just before, after the last wait, stands for
        // one taken now.
        if (!receiver.sched.read || called_at - receiver.sched.at > SCHED_READING_KEPT_NS) {
            receiver.sched = sched_times(receiver.schedstat_fd, called_at);
        }
        const SchedReading before = receiver.sched;
        if (!may_wait()) {
            errno = EINTR;
            return -1;
        }
        const std::int64_t wait_from = clock::monotonic_ns();
        // MSG_WAITFORONE: only the first datagram is waited for, and the receive is the wait.
        taken = recvmmsg(receiver.fd, headers.data(), static_cast<unsigned>(headers.size()),
                         MSG_WAITFORONE, nullptr);
        if (taken < 0 && (errno == EAGAIN || errno == EINTR)) {
            errno = EINTR;  // cut short
            return -1;
        }
        returned_at = clock::monotonic_ns();
        // The first datagram came between the start of the wait and the return. After a wait
        // that short, its start is near enough; after a longer one, the first datagram came no
        // later than the return less the time the daemon then ran or waited to run, which the
        // scheduler's account tells.
        woken_at = wait_from;
        if (returned_at - wait_from > SCHED_READING_KEPT_NS) {
            const SchedReading after = sched_times(receiver.schedstat_fd, returned_at);
            woken_at = returned_at;
            if (after.read) {
                receiver.sched = after;
            }
            if (before.read && after.read) {
                const std::int64_t busy =
                    after.running - before.running + after.ready - before.ready;
                woken_at = std::max(wait_from, returned_at - busy);
            }
        }
    } else {
        returned_at = clock::monotonic_ns();
    }
    if (taken <= 0) {
        // Interrupted (by a stop, say), nothing after all, or failed: nothing learnt of the
        // queue.
        return taken < 0 && errno == EAGAIN ? 0 : taken;
    }
    // A receive that waited found the queue empty and was woken by the first datagram it took,
    // and the others came after it, however many it then took; one that did not wait took what
    // had queued since the queue was last seen empty.
    receiver.caught_up_at = waited ? woken_at : receiver.queue_empty_at;
    receiver.flows_after = waited ? woken_at : receiver.queue_empty_at;
    if (waited || static_cast<std::size_t>(taken) < RECEIVE_BATCH_SIZE) {
        receiver.queue_empty_at = returned_at;
    }
    return taken;
}

std::span<const std::byte> batch_datagram(const Receiver& receiver, std::size_t index) {
    const ReceiveBatch& batch = receive_batches[receiver.share];
    return {batch.buffers[index].data(), batch.headers[index].msg_len};
}

void stop_receiving(Receiver& receiver) {
    close(receiver.fd);
    if (receiver.schedstat_fd >= 0) {
        close(receiver.schedstat_fd);
    }
}

}  // namespace flowscribe::app
