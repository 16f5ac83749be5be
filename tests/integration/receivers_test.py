"""The daemon receiving with several event sockets, each a share of the flows.

Run as `unshare -n python3 receivers_test.py BINARY CASE`; each case gets its own namespace and
working directory.
"""

import collections
import os
import re
import signal
import socket
import time

import harness as h
from harness import check

RECEIVERS = 4
LINE = re.compile(h.STAMP + r"\[(?P<kind>NEW   |DESTROY)\] \[[A-Z ]{4}\] (?P<flow>.*?)"
                  r"( \[app:.*\])?$")


def joined(count):
    """Waits until `count` event sockets have joined the NEW and DESTROY groups."""
    deadline = time.monotonic() + h.TIMEOUT
    while len(h.netlink_queues()) != count:
        check(time.monotonic() < deadline, f"event sockets: {h.netlink_queues()}")
        time.sleep(0.05)


def real_flows(count):
    """`count` UDP flows on loopback, each from a port of its own; the receiver and the senders'
    ports. The senders stay open until all have sent, so that no port serves two of them."""
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
    for sender in senders:
        sender.sendto(b"x", receiver.getsockname())
    ends = [sender.getsockname()[1] for sender in senders]
    for sender in senders:
        sender.close()
    return receiver, ends


def case_shares_keep_each_flow_in_order(binary, workdir):
    """Real flows are spread over every socket by the kernel's own layout of its events; flows
    injected as a NEW right followed by its DESTROY, at the injector's full rate, come out with
    every line whole, in the log as on standard output, and each flow's NEW before its DESTROY."""
    daemon = h.start_daemon(binary, workdir, arguments=[f"--receivers={RECEIVERS}"])
    h.wait_banner(daemon)
    joined(RECEIVERS)
    # Stopped, the daemon leaves the events in its sockets, where the split can be seen.
    os.kill(daemon["proc"].pid, signal.SIGSTOP)
    try:
        receiver, ends = real_flows(200)
        deadline = time.monotonic() + h.TIMEOUT
        while sum(1 for queued, _ in h.netlink_queues() if queued) < RECEIVERS:
            check(time.monotonic() < deadline, f"not every socket has events: "
                                               f"{h.netlink_queues()}")
            time.sleep(0.05)
    finally:
        os.kill(daemon["proc"].pid, signal.SIGCONT)
    injected = 6000
    sender = h.open_injector()
    try:
        for i in range(injected):
            src, sport = f"192.0.2.{i % 250 + 1}", 10000 + i
            h.inject(h.ct_message("NEW", src, "198.51.100.9", 17, sport, 53), sock=sender)
            h.inject(h.ct_message("DESTROY", src, "198.51.100.9", 17, sport, 53),
                     group=h.GROUP_CT_DESTROY, sock=sender)
    finally:
        sender.close()
    h.flush_conntrack()
    expected = 2 * (len(ends) + injected)
    kinds = collections.defaultdict(list)
    events = []
    while len(events) < expected:
        line = h.next_line(daemon, timeout=60)
        check(line is not None, f"output ended after {len(events)} of {expected} lines")
        match = LINE.fullmatch(line)
        check(match is not None, f"not an event line: {line!r}")
        events.append(line)
        kinds[match["flow"]].append(match["kind"].strip())
    status, rest, errors = h.stop_daemon(daemon)
    check(status == 0 and rest == [h.SHUTDOWN] and errors == [],
          f"status {status}, out {rest}, errors {errors}")
    check(daemon["counters"]["events"] == expected and daemon["counters"]["lost"] == 0,
          f"counters: {daemon['counters']}")
    out_of_order = {flow: seen for flow, seen in kinds.items() if seen != ["NEW", "DESTROY"]}
    check(len(kinds) == expected // 2 and not out_of_order,
          f"{len(kinds)} flows; not NEW then DESTROY: {list(out_of_order.items())[:5]}")
    for port in ends:
        check(f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{receiver.getsockname()[1]}" in kinds,
              f"no lines of the flow from port {port}")
    log = h.read_log(workdir)
    check(log.endswith("\n") and sorted(log.splitlines()) == sorted(events),
          "the log's lines differ from standard output's")
    receiver.close()


def case_stop_and_reopen(binary, workdir):
    """With every socket waiting, SIGHUP reopens the log and SIGTERM stops the daemon at once,
    its threads with it; SIGUSR1 counts the events of every socket."""
    daemon = h.start_daemon(binary, workdir, arguments=[f"--receivers={RECEIVERS}"])
    h.wait_banner(daemon)
    joined(RECEIVERS)
    receiver, ends = real_flows(20)
    for _ in ends:
        h.expect_event(daemon, re.escape("[NEW   ] [LOOP] UDP 127.0.0.1:") + r"\d+ <=> .*")
    os.rename(os.path.join(workdir, "network_connections.log"),
              os.path.join(workdir, "rotated.log"))
    daemon["proc"].send_signal(signal.SIGHUP)
    deadline = time.monotonic() + h.TIMEOUT
    while not os.path.exists(os.path.join(workdir, "network_connections.log")):
        check(time.monotonic() < deadline, "SIGHUP made no new log")
        time.sleep(0.05)
    h.flush_conntrack()
    for _ in ends:
        h.expect_event(daemon, re.escape("[DESTROY] [LOOP] UDP 127.0.0.1:") + r"\d+ <=> .*")
    daemon["proc"].send_signal(signal.SIGUSR1)
    counters = h.next_line(daemon, stream="err")
    check(h.COUNTERS.fullmatch(counters) and
          int(h.COUNTERS.fullmatch(counters)["events"]) == 2 * len(ends), f"{counters!r}")
    started = time.monotonic()
    status, rest, errors = h.stop_daemon(daemon)
    check(status == 0 and rest == [h.SHUTDOWN] and errors == [],
          f"status {status}, out {rest}, errors {errors}")
    check(time.monotonic() - started < h.TIMEOUT, "the daemon took long to stop")
    check(len(h.read_log(workdir).splitlines()) == len(ends),
          "the new log does not hold the DESTROY lines alone")
    receiver.close()


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    h.run_cases(CASES)
