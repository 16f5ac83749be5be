"""A long run of injected events through the real daemon: every well-formed event written, in
order, to standard output and the log, and the daemon's resident memory flat throughout.

Run as `unshare -n python3 soak_test.py BINARY injected_events`. FLOWSCRIBE_SOAK_EVENTS sets how
many events are sent (default 1000000); the figures are printed.
"""

import ctypes
import os
import random
import signal
import struct
import subprocess
import time

import harness as h
from harness import check

EVENTS = int(os.environ.get("FLOWSCRIBE_SOAK_EVENTS", "1000000"))
PER_DATAGRAM = 200
POOL_SIZE = 4999  # prime, so that datagrams draw ever new runs from it
# The daemon's queue is 16 MiB (8 MiB asked, doubled by the kernel); the sender waits while more
# than a quarter of it is taken.
QUEUE_LIMIT = 4 << 20
STAMP_LENGTH = len("[2026-12-24 10:15:02] ")
WARM_UP_DATAGRAMS = 40  # more than one receive takes
# Memory is measured once this many events are through, and again at the end.
EARLY_MARK = min(100_000, EVENTS // 2)


def pool_event(i, rng):
    """One of the pool's events: its message and its line after the stamp."""
    a, b = f"192.0.2.{1 + i % 250}", f"198.51.100.{1 + i // 250 % 250}"
    sport, dport = 1024 + rng.randrange(64000), 1 + rng.randrange(65535)
    kind = i % 7
    if kind == 0:
        return (h.ct_message("NEW", a, b, 17, sport, dport),
                f"[NEW   ] [FWD ] UDP {a}:{sport} --> {b}:{dport}")
    if kind == 1:
        return (h.ct_message("DESTROY", a, b, 6, sport, dport),
                f"[DESTROY] [FWD ] TCP {a}:{sport} --> {b}:{dport}")
    if kind == 2:
        itype, icode = rng.randrange(256), rng.randrange(256)
        return (h.ct_message("NEW", b, a, 1, icmp=(itype, icode)),
                f"[NEW   ] [FWD ] ICMP {b} --> {a} [type={itype} code={icode}]")
    if kind == 3:
        return (h.ct_message("NEW", a, b, 47), f"[NEW   ] [FWD ] OTHER(47) {a} --> {b}")
    if kind == 4:
        # Local at both ends, but DESTROY: no owner is looked for.
        return (h.ct_message("DESTROY", "127.0.0.1", "127.0.0.1", 17, sport, dport),
                f"[DESTROY] [LOOP] UDP 127.0.0.1:{sport} <=> 127.0.0.1:{dport}")
    if kind == 5:
        # A malformed attribute after the tuple ends only the walk of the top level.
        message = h.ct_message("DESTROY", b, "127.0.0.1", 6, sport, dport)
        bad = struct.pack("=HH", 2, 9)
        message = struct.pack("=I", len(message) + len(bad)) + message[4:] + bad
        return message, f"[DESTROY] [IN  ] TCP {b}:{sport} <== 127.0.0.1:{dport}"
    # A tuple with ports but no source port: the generic format.
    message = h.ct_message("NEW", a, b, 6, dport=dport)
    return message, f"[NEW   ] [FWD ] TCP(6) {a} --> {b}"


def passed_over():
    """Messages the decoder passes over: each yields no line, and the walk goes on."""
    ipv6 = bytearray(h.ct_message("NEW", "192.0.2.1", "192.0.2.2", 6, 1, 2))
    ipv6[16] = 10
    other_subsystem = bytearray(h.ct_message("NEW", "192.0.2.1", "192.0.2.2", 6, 1, 2))
    other_subsystem[5] = 2
    get = bytearray(h.ct_message("NEW", "192.0.2.1", "192.0.2.2", 6, 1, 2))
    get[4] = 1
    return [bytes(ipv6), bytes(other_subsystem), bytes(get),
            h.ct_message("NEW", "0.0.0.0", "0.0.0.0", 6, 1, 2),
            struct.pack("=IHHII", 16, 1, 0, 0, 0)]


def marker(d):
    """The first event of datagram d, unique to it, so that lines out of order show."""
    sport, dport = 1 + d % 65000, 1 + d // 65000
    return (h.ct_message("NEW", "203.0.113.1", "203.0.113.2", 17, sport, dport),
            f"[NEW   ] [FWD ] UDP 203.0.113.1:{sport} --> 203.0.113.2:{dport}")


def build_datagram(d, pool, skipped):
    """Datagram d and the lines it must give. Every 50th datagram is malformed as a whole."""
    message, text = marker(d)
    messages, texts = [message], [text]
    start = d * PER_DATAGRAM
    for j in range(PER_DATAGRAM - 1):
        message, text = pool[(start + j) % POOL_SIZE]
        messages.append(message)
        texts.append(text)
        if j % 40 == 0:
            messages.append(skipped[j // 40 % len(skipped)])
    if d % 50 == 25:
        # An NLMSG_ERROR ends the walk: nothing after it is read.
        return struct.pack("=IHHII", 20, 2, 0, 0, 0) + b"\0" * 4 + b"".join(messages), []
    if d % 50 == 35:
        # Cut inside its fifth event, as a receive cuts a datagram too long for its buffer.
        whole = messages[0] + b"".join(pool[(start + j) % POOL_SIZE][0] for j in range(4))
        return whole[: len(whole) - 10], texts[:4]
    if d % 50 == 45:
        return b"\xff" * 15, []
    return b"".join(messages), texts


def memory(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for row in status:
            key, _, value = row.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0])
    return figures


PR_SET_THP_DISABLE = 41


def without_huge_pages():
    """Keeps the daemon on small pages. Where transparent huge pages are always on (Debian's
    kernels), the kernel's background collapse of a region the daemon has only partly touched
    adds up to 2 MiB to its resident memory at a moment of the kernel's choosing."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0)


def wait_drained(proc, timeout=120):
    deadline = time.monotonic() + timeout
    while any(queued for queued, _ in h.netlink_queues()):
        check(proc.poll() is None, "the daemon ended")
        check(time.monotonic() < deadline, "the daemon never emptied its queue")
        time.sleep(0.01)


def case_injected_events(binary, workdir):
    rng = random.Random(20261224)
    pool = [pool_event(i, rng) for i in range(POOL_SIZE)]
    skipped = passed_over()
    out_path = os.path.join(workdir, "stdout")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([binary], cwd=workdir, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.PIPE, preexec_fn=without_huge_pages)
    h.STARTED.append(proc)
    deadline = time.monotonic() + h.TIMEOUT
    while not h.netlink_queues():
        check(time.monotonic() < deadline, "the daemon never subscribed")
        time.sleep(0.01)

    expected = []
    sent = 0
    early = None
    sender = h.open_injector()
    began = time.monotonic()
    d = 0
    # The first datagrams wait while the daemon is stopped, so that its first receive takes a
    # whole batch and every receive buffer is in use before anything is measured.
    proc.send_signal(signal.SIGSTOP)
    while sent < EVENTS:
        if d == WARM_UP_DATAGRAMS:
            proc.send_signal(signal.SIGCONT)
        datagram, texts = build_datagram(d, pool, skipped)
        while sum(queued for queued, _ in h.netlink_queues()) > QUEUE_LIMIT:
            time.sleep(0.001)
        h.inject(datagram, sock=sender)
        expected += texts
        sent += PER_DATAGRAM
        d += 1
        if early is None and sent >= EARLY_MARK:
            wait_drained(proc)
            early = memory(proc.pid)
    sender.close()
    proc.send_signal(signal.SIGCONT)
    wait_drained(proc)
    elapsed = time.monotonic() - began
    late = memory(proc.pid)
    drops = sum(dropped for _, dropped in h.netlink_queues())
    proc.terminate()
    status = proc.wait(timeout=h.TIMEOUT)
    errors = h.without_counters(
        h.without_records_warning(proc.stderr.read().decode().splitlines()))
    check(status == 0 and errors == [], f"status {status}, standard error {errors!r}")
    check(drops == 0, f"{drops} datagrams dropped by the kernel")

    with open(os.path.join(workdir, "network_connections.log"), "rb") as log:
        data = log.read()
    with open(out_path, "rb") as out:
        console = out.read()
    check(console == (h.BANNER + "\n").encode() + data + (h.SHUTDOWN + "\n").encode(),
          "standard output differs from the log")
    lines = data.decode().split("\n")
    check(lines[-1] == "", "the log ends inside a line")
    lines.pop()
    check(len(lines) == len(expected), f"{len(lines)} lines written, {len(expected)} expected")
    for i, (line, text) in enumerate(zip(lines, expected)):
        if line[STAMP_LENGTH:] != text or line[0] != "[" or line[STAMP_LENGTH - 2:STAMP_LENGTH] != "] ":
            raise h.CaseFailure(f"line {i} is {line!r}, expected {text!r}")
    growth = late["VmRSS"] - early["VmRSS"]
    print(f"soak: {sent} events in {d} datagrams, {len(lines)} lines, {elapsed:.1f} s "
          f"({sent / elapsed:.0f} events/s); VmRSS {early['VmRSS']} kB after {EARLY_MARK}, "
          f"{late['VmRSS']} kB at the end; VmHWM {early['VmHWM']} kB, {late['VmHWM']} kB")
    # Nothing is kept per event: what the first hundred thousand needed serves every later one.
    check(growth <= 256 and late["VmHWM"] - early["VmHWM"] <= 256,
          f"resident memory grew by {growth} kB")


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    h.run_cases(CASES)
