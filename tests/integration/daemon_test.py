"""The daemon against the kernel: subscription, event lines, the log, signals and failures.

Run as `unshare -n python3 daemon_test.py BINARY CASE`; each case gets its own namespace and
working directory.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

import harness as h
from harness import check

# Injected events. Only 127.0.0.1 is local in the namespace; 192.0.2.x never leaves the datagram.
INJECTED = [
    (h.ct_message("NEW", "127.0.0.1", "192.0.2.7", 6, 40000, 443),
     "[NEW   ] [OUT ] TCP 127.0.0.1:40000 ==> 192.0.2.7:443"),
    (h.ct_message("NEW", "192.0.2.7", "127.0.0.1", 17, 53, 5353),
     "[NEW   ] [IN  ] UDP 192.0.2.7:53 <== 127.0.0.1:5353"),
    (h.ct_message("DESTROY", "192.0.2.7", "192.0.2.8", 1, icmp=(8, 0)),
     "[DESTROY] [FWD ] ICMP 192.0.2.7 --> 192.0.2.8 [type=8 code=0]"),
    (h.ct_message("NEW", "127.0.0.1", "127.0.0.1", 47),
     "[NEW   ] [LOOP] OTHER(47) 127.0.0.1 <=> 127.0.0.1"),
]


def case_injected_events(binary, workdir):
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    # Three messages in one datagram, then one alone, then input that must be passed over.
    h.inject(b"".join(m for m, _ in INJECTED[:3]))
    h.inject(INJECTED[3][0], group=h.GROUP_CT_DESTROY)
    h.inject(b"\xff" * 15)
    h.inject(struct.pack("=IHHII", 0xFFFF, h.CT_NEW, 0, 0, 0) + b"\0" * 16)
    h.inject(INJECTED[0][0])
    h.expect_exact_events(daemon, [text for _, text in INJECTED] + [INJECTED[0][1]])
    status, rest, errors = h.stop_daemon(daemon, signal.SIGINT)
    check(status == 0, f"exit status {status}")
    check(rest == [h.SHUTDOWN], f"after the events: {rest}")
    check(errors == [], f"standard error: {errors}")
    events = daemon["seen"][1:-1]
    check(h.read_log(workdir) == "".join(line + "\n" for line in events),
          "the log differs from standard output")


def case_real_traffic(binary, workdir):
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    server = socket.create_server(("127.0.0.1", 0))
    sport = server.getsockname()[1]
    client = socket.create_connection(("127.0.0.1", sport))
    cport = client.getsockname()[1]
    tcp = re.escape(f"TCP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}")
    h.expect_event(daemon, re.escape("[NEW   ] [LOOP] ") + tcp + r"( \[app:[^\]]* pid:\d+\])?")

    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    echo = struct.pack(">BBHHH", 8, 0, 0, 0x1234, 1)
    checksum = ~sum(struct.unpack(">4H", echo)) & 0xFFFF
    icmp.sendto(struct.pack(">BBHHH", 8, 0, checksum, 0x1234, 1), ("127.0.0.1", 0))
    h.expect_event(daemon, re.escape("[NEW   ] [LOOP] ICMP 127.0.0.1 <=> 127.0.0.1 [type=8 code=0]"))

    h.flush_conntrack()
    h.expect_event(daemon, re.escape("[DESTROY] [LOOP] ") + tcp)
    for s in (client, server, icmp):
        s.close()
    status, _, errors = h.stop_daemon(daemon)
    check(status == 0 and errors == [], f"status {status}, errors {errors}")


def case_stop_signals(binary, workdir):
    for sig in (signal.SIGINT, signal.SIGTERM):
        daemon = h.start_daemon(binary, workdir)
        h.wait_banner(daemon)
        status, rest, errors = h.stop_daemon(daemon, sig)
        check((status, rest, errors) == (0, [h.SHUTDOWN], []),
              f"{sig.name}: status {status}, out {rest}, err {errors}")


def case_unprivileged(binary, workdir):
    # A copy in the working directory, so no directory above the build tree must be searchable.
    copy = os.path.join(workdir, "flowscribe")
    shutil.copy(binary, copy)
    os.chmod(copy, 0o755)
    daemon = h.start_daemon(copy, workdir, user=65534)
    status = daemon["proc"].wait(timeout=h.TIMEOUT)
    out, err = h.drain(daemon, "out"), h.drain(daemon, "err")
    check(status == 1, f"exit status {status}")
    check(out == [], f"standard output: {out}")
    expected = h.ROOT_WARNING + "bind(NETLINK_NETFILTER): Operation not permitted"
    check(err == expected.split("\n"), f"standard error: {err}")
    check(len(h.ROOT_WARNING) == 103, "warning length")
    # The log is opened before the socket, so it is left behind, empty.
    check(h.read_log(workdir) == "", "log not created empty")


# How often the daemon tries a log it cannot open again, and says so; and the most a try may
# come after that, on a busy machine.
LOG_RETRY_S = 60
RETRY_SLACK_S = 30


def case_log_unopenable(binary, workdir):
    """A log the daemon cannot open is reported, and the daemon goes on writing to standard
    output; it tries again every minute and says so again, and once the log can be made it is
    written from then on."""
    blocker = os.path.join(workdir, "network_connections.log")
    os.mkdir(blocker)
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    error = h.next_line(daemon, stream="err")
    check(error == "fopen(network_connections.log): Is a directory; event lines go to standard "
          "output alone until it opens", f"standard error: {error!r}")
    h.inject(INJECTED[2][0])
    h.expect_exact_events(daemon, [INJECTED[2][1]])
    # A minute on, still no log: said again. The tries come as events come, at least once a
    # second here.
    began = time.monotonic()
    again = None
    while again is None:
        h.inject(INJECTED[3][0])
        h.expect_exact_events(daemon, [INJECTED[3][1]])
        try:
            again = h.next_line(daemon, timeout=1, stream="err")
        except h.CaseFailure:
            check(time.monotonic() - began < LOG_RETRY_S + RETRY_SLACK_S, "not said again")
    check(again == error, f"standard error: {again!r}")
    check(time.monotonic() - began > LOG_RETRY_S / 2, "said again too soon")
    os.rmdir(blocker)
    while not os.path.exists(blocker):
        check(time.monotonic() - began < 2 * LOG_RETRY_S + RETRY_SLACK_S, "the log never made")
        h.inject(INJECTED[3][0])
        h.expect_exact_events(daemon, [INJECTED[3][1]])
        time.sleep(0.5)
    h.inject(INJECTED[1][0])
    h.expect_exact_events(daemon, [INJECTED[1][1]])
    status, rest, errors = h.stop_daemon(daemon)
    # Once it opens, the log says how many lines did not reach it meanwhile: every line shown
    # that it does not hold.
    logged = h.read_log(workdir).splitlines()
    missed = len([line for line in daemon["seen"] if line.startswith("[")]) - len(logged)
    check(status == 0 and rest == [h.SHUTDOWN] and errors == [
        f"fopen(network_connections.log): works again; {missed} lines did not reach it"],
          f"status {status}, out {rest}, errors {errors}, {missed} lines missed")
    check(missed > 2 and daemon["counters"]["not_logged"] == missed,
          f"{missed} lines missed, counters {daemon['counters']}")
    check(logged[-1].endswith(INJECTED[1][1]), "the line is not logged")


def case_second_daemon(binary, workdir):
    """A second daemon on the same log says another one writes it and ends with status 1,
    before it subscribes; the first goes on alone."""
    first = h.start_daemon(binary, workdir)
    h.wait_banner(first)
    second = h.start_daemon(binary, workdir)
    status = second["proc"].wait(timeout=h.TIMEOUT)
    out, err = h.drain(second, "out"), h.drain(second, "err")
    holder = f"another flowscribe (pid {first['proc'].pid}) is writing"
    check(status == 1 and out == [] and err == [
        f"{holder} {os.path.realpath(workdir)}/network_connections.log"],
          f"second daemon: status {status}, out {out}, err {err}")
    h.inject(INJECTED[0][0])
    h.expect_exact_events(first, [INJECTED[0][1]])
    status, _, errors = h.stop_daemon(first)
    check(status == 0 and errors == [], f"status {status}, errors {errors}")
    check(h.read_log(workdir).count("\n") == 1, "the log has the line once")


def case_events_setting_off(binary, workdir):
    """With net.netfilter.nf_conntrack_events at 0 the kernel sends no events: said at start-up,
    in one line that names the setting."""
    setting = "/proc/sys/net/netfilter/nf_conntrack_events"
    with open(setting, "w", encoding="ascii") as events:
        events.write("0")
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    status, _, errors = h.stop_daemon(daemon)
    check(status == 0 and errors == [
        "Warning: net.netfilter.nf_conntrack_events is 0: the kernel sends no connection "
        "tracking events (set it to 1 or 2)."], f"status {status}, errors {errors}")


def case_counters(binary, workdir):
    """On SIGUSR1 the daemon tells its counters in one line on standard error, and again when
    it stops: events received, lines written, events lost, lines not written to the log, and
    new local flows named, unnamed, and left unnamed while behind."""
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    # A local UDP socket of this test names the flow from it; another flow's socket is nowhere.
    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.bind(("127.0.0.1", 0))
    port = held.getsockname()[1]
    named = h.ct_message("NEW", "127.0.0.1", "192.0.2.7", 17, port, 53)
    h.inject(b"".join(m for m, _ in INJECTED) + named)
    h.expect_exact_events(daemon, [text for _, text in INJECTED] + [
        f"[NEW   ] [OUT ] UDP 127.0.0.1:{port} ==> 192.0.2.7:53 [app:python3 pid:{os.getpid()}]"])
    daemon["proc"].send_signal(signal.SIGUSR1)
    line = h.next_line(daemon, stream="err")
    match = h.COUNTERS.fullmatch(line)
    check(match, f"standard error: {line!r}")
    counts = {name: int(value) for name, value in match.groupdict().items()}
    # The first two injected events are local TCP and UDP flows whose sockets are nowhere.
    check(counts == {"events": 5, "written": 5, "lost": 0, "not_logged": 0, "named": 1,
                     "unnamed": 2, "behind": 0}, f"counters: {counts}")
    status, _, errors = h.stop_daemon(daemon)
    check(status == 0 and errors == [], f"status {status}, errors {errors}")
    check(daemon["counters"] == counts, f"at the end: {daemon['counters']}")
    held.close()


def case_log_appended(binary, workdir):
    earlier = "an earlier run's line\n"
    with open(os.path.join(workdir, "network_connections.log"), "w") as log:
        log.write(earlier)
    for _ in range(2):
        daemon = h.start_daemon(binary, workdir)
        h.wait_banner(daemon)
        h.inject(INJECTED[1][0])
        h.expect_exact_events(daemon, [INJECTED[1][1]])
        status, _, _ = h.stop_daemon(daemon)
        check(status == 0, f"exit status {status}")
    lines = h.read_log(workdir).splitlines(keepends=True)
    check(lines[0] == earlier and len(lines) == 3, f"log: {lines}")
    check(all(re.match(h.STAMP + re.escape(INJECTED[1][1]) + "\n$", line) for line in lines[1:]),
          f"log: {lines}")


def case_queue_overflow(binary, workdir):
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    proc = daemon["proc"]
    os.kill(proc.pid, signal.SIGSTOP)
    sender = h.open_injector()
    try:
        datagram = INJECTED[2][0]
        deadline = time.monotonic() + 60
        while not any(drops for _, drops in h.netlink_queues()):
            check(time.monotonic() < deadline, "the queue never overflowed")
            for _ in range(2000):
                h.inject(datagram, sock=sender)
    finally:
        os.kill(proc.pid, signal.SIGCONT)
        sender.close()
    # The overflow is told with the count of the events the kernel dropped, which is all of
    # them: no more are offered.
    error = h.next_line(daemon, timeout=60, stream="err")
    dropped = sum(drops for _, drops in h.netlink_queues())
    check(error == f"recv: No buffer space available ({dropped} events lost)",
          f"standard error: {error!r}, {dropped} dropped")
    # Events after the overflow are recorded once the daemon has worked through its queue.
    deadline = time.monotonic() + 60
    while any(queued for queued, _ in h.netlink_queues()):
        check(time.monotonic() < deadline, "the daemon never emptied its queue")
        time.sleep(0.05)
    marker = h.ct_message("NEW", "192.0.2.99", "192.0.2.100", 17, 1, 2)
    h.inject(marker)
    h.expect_event(daemon, re.escape("[NEW   ] [FWD ] UDP 192.0.2.99:1 --> 192.0.2.100:2"),
                   timeout=60)
    check(proc.poll() is None, "the daemon stopped after the overflow")
    status, _, errors = h.stop_daemon(daemon)
    check(status == 0 and errors == [], f"status {status}, errors {errors}")
    check(daemon["counters"]["lost"] == dropped, f"counters: {daemon['counters']}")


# --- what an operator of the unit sees ---------------------------------------------------------

def case_arguments(binary, workdir):
    """-h and -V answer and exit 0, anything else gives the usage on standard error and exit
    status 2; none of them opens the log or subscribes."""
    version = None
    for arguments, status, stream, starts in (
            (["-h"], 0, "out", "Usage: flowscribe "), (["--help"], 0, "out", "Usage: flowscribe "),
            (["-V"], 0, "out", "flowscribe "), (["--version"], 0, "out", "flowscribe "),
            (["--bogus"], 2, "err", "flowscribe: unknown argument '--bogus'\nUsage: flowscribe "),
            (["-h", "extra"], 2, "err", "flowscribe: unknown argument 'extra'\nUsage: ")):
        done = subprocess.run([binary] + arguments, cwd=workdir, capture_output=True, text=True,
                              timeout=h.TIMEOUT, check=False)
        shown, other = (done.stdout, done.stderr) if stream == "out" else (done.stderr,
                                                                          done.stdout)
        check(done.returncode == status and shown.startswith(starts) and other == "",
              f"{arguments}: status {done.returncode}, out {done.stdout!r}, err {done.stderr!r}")
        if arguments == ["-V"]:
            version = done.stdout
        check(os.listdir(workdir) == [], f"{arguments}: the working directory: {os.listdir(workdir)}")
    check(re.fullmatch(r"flowscribe \d+\.\d+\.\d+\n", version), f"version {version!r}")


def version_of(binary):
    return subprocess.run([binary, "-V"], capture_output=True, text=True, timeout=h.TIMEOUT,
                          check=True).stdout.split()[1]


def case_journal_priorities(binary, workdir):
    """With JOURNAL_STREAM naming its standard error, every line there carries its priority:
    an error for the log that cannot be opened, info for the start with the version and for
    the counters; standard output keeps its text."""
    os.mkdir(os.path.join(workdir, "network_connections.log"))
    daemon = h.start_daemon(binary, workdir, journal=True)
    h.wait_banner(daemon)
    h.inject(INJECTED[0][0])
    h.expect_exact_events(daemon, [INJECTED[0][1]])
    proc = daemon["proc"]
    proc.send_signal(signal.SIGTERM)
    check(proc.wait(timeout=h.TIMEOUT) == 0, "exit status")
    errors, rest = h.drain(daemon, "err"), h.drain(daemon, "out")
    check(rest == [h.SHUTDOWN], f"standard output: {rest}")
    if not h.KERNEL_RECORDS or any("no owner records" in line for line in errors):
        errors = [line for line in errors if line != "<4>" + h.NO_KERNEL_RECORDS]
    check(errors[:2] == [
        "<3>fopen(network_connections.log): Is a directory; event lines go to standard output "
        "alone until it opens",
        f"<6>flowscribe {version_of(binary)}: listening for conntrack NEW/DESTROY events"],
          f"standard error: {errors}")
    check(len(errors) == 3 and errors[2].startswith("<6>")
          and h.COUNTERS.fullmatch(errors[2][3:]), f"standard error: {errors}")
    # Not root: the warning, the log's error again, then the fatal one; no start line, since it
    # never listened.
    copy = os.path.join(workdir, "flowscribe")
    shutil.copy(binary, copy)
    os.chmod(copy, 0o755)
    unprivileged = h.start_daemon(copy, workdir, user=65534, journal=True)
    check(unprivileged["proc"].wait(timeout=h.TIMEOUT) == 1, "the unprivileged daemon ran")
    errors = h.drain(unprivileged, "err")
    check(errors == ["<4>" + h.ROOT_WARNING.rstrip("\n"),
                     "<3>fopen(network_connections.log): Is a directory; event lines go to "
                     "standard output alone until it opens",
                     "<3>bind(NETLINK_NETFILTER): Operation not permitted"],
          f"standard error: {errors}")


def notify_socket(workdir):
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = os.path.join(workdir, "notify")
    manager.bind(path)
    manager.settimeout(h.TIMEOUT)
    return manager, path


def case_readiness(binary, workdir):
    """The daemon tells the socket NOTIFY_SOCKET names that it is ready once it listens, its
    counters as its status on SIGUSR1, and that it stops; one that cannot start tells nothing."""
    manager, path = notify_socket(workdir)
    daemon = h.start_daemon(binary, workdir, env={"NOTIFY_SOCKET": path})
    h.wait_banner(daemon)
    ready = manager.recv(4096).decode()
    check(ready == "READY=1\nSTATUS=listening for conntrack NEW/DESTROY events", f"{ready!r}")
    h.inject(INJECTED[0][0])
    h.expect_exact_events(daemon, [INJECTED[0][1]])
    daemon["proc"].send_signal(signal.SIGUSR1)
    counters = h.next_line(daemon, stream="err")
    status = manager.recv(4096).decode()
    check(status == "STATUS=" + counters[len("flowscribe: "):] and h.COUNTERS.fullmatch(counters),
          f"status {status!r}, counters {counters!r}")
    code, _, errors = h.stop_daemon(daemon)
    check(code == 0 and errors == [], f"status {code}, errors {errors}")
    check(manager.recv(4096) == b"STOPPING=1", "no STOPPING=1")
    # A daemon whose bind is refused ends before it is ready.
    copy = os.path.join(workdir, "flowscribe")
    shutil.copy(binary, copy)
    os.chmod(copy, 0o755)
    os.chmod(path, 0o777)
    failed = h.start_daemon(copy, workdir, user=65534, env={"NOTIFY_SOCKET": path})
    check(failed["proc"].wait(timeout=h.TIMEOUT) == 1, "the unprivileged daemon did not fail")
    manager.settimeout(0.5)
    try:
        check(False, f"a failed daemon notified {manager.recv(4096)!r}")
    except socket.timeout:
        pass
    manager.close()


# How long the daemon gives the tracker to follow a flow before it names a host that tracks
# nothing, and the most a busy machine may add to it.
TRACKING_CHECK_S = 60
TRACKING_SLACK_S = 30


def make_flows(count=3):
    """UDP datagrams between two sockets of this namespace: flows for a tracker that follows."""
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    for _ in range(count):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(b"x", receiver.getsockname())
    return receiver


def case_untracked_namespace(binary, workdir):
    """No ruleset in the namespace uses conntrack: the flows made here are never tracked, and
    within a minute the daemon says so once, with the nft commands that would fix it."""
    subprocess.run(["nft", "flush", "ruleset"], check=True)
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    receiver = make_flows()
    with open("/proc/sys/net/netfilter/nf_conntrack_count", encoding="ascii") as count:
        check(count.read().strip() == "0", "flows are tracked without a ruleset")
    warning = h.next_line(daemon, timeout=TRACKING_CHECK_S + TRACKING_SLACK_S, stream="err")
    check(warning.startswith("Warning: the connection tracker has followed no flow in this "
                             "network namespace") and warning.endswith(
                                 "nft add rule ip t c ct state new accept"), f"{warning!r}")
    status, rest, errors = h.stop_daemon(daemon)
    check(status == 0 and rest == [h.SHUTDOWN] and errors == [],
          f"status {status}, out {rest}, errors {errors}")
    receiver.close()


def case_tracked_namespace(binary, workdir):
    """A ruleset that uses conntrack: a held connection stays in the tracker's table, and the
    daemon does not name the host, even with no event to see (events switched off)."""
    with open("/proc/sys/net/netfilter/nf_conntrack_events", "w", encoding="ascii") as events:
        events.write("0")
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    server = socket.create_server(("127.0.0.1", 0))
    client = socket.create_connection(server.getsockname())
    time.sleep(TRACKING_CHECK_S + 5)
    status, rest, errors = h.stop_daemon(daemon)
    check(status == 0 and rest == [h.SHUTDOWN] and errors == [
        "Warning: net.netfilter.nf_conntrack_events is 0: the kernel sends no connection "
        "tracking events (set it to 1 or 2)."], f"status {status}, out {rest}, errors {errors}")
    client.close()
    server.close()


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    h.run_cases(CASES)
