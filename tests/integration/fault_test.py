"""The daemon under faults: a full or replaced log, standard streams that fail or are closed,
hostile process names, process and socket churn, and stop signals at awkward moments.

Run as `unshare -n -m python3 fault_test.py BINARY CASE`: a private network namespace, and a
private mount namespace for the file systems a case mounts. The cases that attribute many events
also run in a process namespace of their own (`unshare -n -m -p -f --mount-proc`), which keeps
each scan of /proc short.
"""

import errno
import os
import platform
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import harness as h
from harness import check

LOG_NAME = "network_connections.log"
PAGE = 4096

# One whole event line of any of the three formats, the owner's suffix included.
ADDRESS = r"\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}"
ARROW = r"(?:<=>|==>|<==|-->)"
GRAMMAR = re.compile(
    h.STAMP + r"\[(?:NEW   |DESTROY)\] \[(?:LOOP|OUT |IN  |FWD )\] (?:"
    rf"(?:TCP|UDP) {ADDRESS}:\d+ {ARROW} {ADDRESS}:\d+(?: \[app:[^\x00-\x1f\x7f]* pid:\d+\])?"
    rf"|ICMP {ADDRESS} {ARROW} {ADDRESS} \[type=\d+ code=\d+\]"
    rf"|(?:TCP|UDP|ICMP|OTHER)\(\d+\) {ADDRESS} {ARROW} {ADDRESS})$"
)


def forwarded(i, dport=2000):
    """The i-th of a series of distinct UDP events between two remote hosts, and its text."""
    sport = 10000 + i
    return (h.ct_message("NEW", "192.0.2.1", "192.0.2.2", 17, sport, dport),
            f"[NEW   ] [FWD ] UDP 192.0.2.1:{sport} --> 192.0.2.2:{dport}")


def strip_stamp(line):
    match = re.match(h.STAMP + "(.*)$", line)
    return match.group(1) if match else None


def log_path(workdir):
    return os.path.join(workdir, LOG_NAME)


def read_log_bytes(workdir):
    with open(log_path(workdir), "rb") as log:
        return log.read()


def check_whole_lines(data, expected, what):
    """`data` (bytes of a log) is exactly the lines of `expected` texts, each with a stamp."""
    check(b"\0" not in data, f"{what}: NUL bytes in the log")
    lines = data.decode("utf-8", "replace").split("\n")
    check(lines[-1] == "", f"{what}: the log ends inside a line: {lines[-1]!r}")
    texts = [strip_stamp(line) for line in lines[:-1]]
    for i, (text, wanted) in enumerate(zip(texts, expected)):
        check(text == wanted, f"{what}: log line {i} is {lines[i]!r}, expected {wanted!r}")
    check(len(texts) == len(expected), f"{what}: {len(texts)} lines in the log, "
                                       f"expected {len(expected)}")


def wait_until(condition, what, timeout=h.TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        check(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.01)


def subscribed():
    """Whether a socket of this namespace has joined the conntrack NEW and DESTROY groups."""
    return bool(h.netlink_queues())


def queue_empty():
    return all(queued == 0 for queued, _ in h.netlink_queues())


def descriptor_targets(pid):
    targets = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:
            pass
    return targets


# The receive calls and ppoll by number; the daemon waits in one of them between datagrams.
RECEIVE_CALLS = {"x86_64": {"45", "47", "299", "271"},
                 "aarch64": {"207", "212", "243", "73"}}[platform.machine()]


def waiting_to_receive(pid):
    try:
        with open(f"/proc/{pid}/syscall") as call:
            return call.read().split()[0] in RECEIVE_CALLS
    except (FileNotFoundError, IndexError):
        return False


def wait_written(daemon):
    """Waits until the daemon is back in its receive call. A line reaches standard output
    before the log: seeing it there does not mean the log has it yet."""
    pid = daemon["proc"].pid
    wait_until(lambda: waiting_to_receive(pid), "the daemon to finish its writes")


def start_plain(binary, workdir, **streams):
    """Starts the daemon with the standard streams given (Popen arguments), without readers."""
    proc = subprocess.Popen([binary], cwd=workdir, **streams)
    h.STARTED.append(proc)
    return proc


def wait_exit(proc):
    try:
        return proc.wait(timeout=h.TIMEOUT)
    except subprocess.TimeoutExpired:
        raise h.CaseFailure("the daemon did not end")


def stop_and_check(daemon, sig=signal.SIGTERM):
    status, rest, errors = h.stop_daemon(daemon, sig)
    check(status == 0, f"exit status {status}")
    check(rest[-1:] == [h.SHUTDOWN], f"after the events: {rest[-3:]}")
    check(errors == [], f"standard error: {errors}")


def event_lines(daemon):
    """The event lines seen so far on standard output: everything after the banner."""
    return [line for line in daemon["seen"][1:] if line != h.SHUTDOWN]


# --- the log ------------------------------------------------------------------------------------


def fill_file_system(path):
    """Writes a filler file until the file system refuses more."""
    with open(path, "wb", buffering=0) as filler:
        chunk = b"\0" * PAGE
        while True:
            try:
                filler.write(chunk)
            except OSError as error:
                check(error.errno == errno.ENOSPC, f"filling: {error}")
                return


def case_log_on_full_file_system(binary, workdir):
    # Lines written one at a time, and many lines taken together and written with one write.
    for per_datagram in (1, 40):
        # The working directory is a small file system of the case's own.
        fs = os.path.join(workdir, f"small{per_datagram}")
        os.mkdir(fs)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs", fs],
                       check=True)
        try:
            full_file_system_round(binary, fs, per_datagram)
        finally:
            subprocess.run(["umount", "-l", fs], check=False)


def full_file_system_round(binary, fs, per_datagram):
    events = [forwarded(i) for i in range(300)]
    texts = [text for _, text in events]
    line_size = len("[2026-12-24 10:15:02] ") + len(texts[0]) + 1
    daemon = h.start_daemon(binary, fs)
    h.wait_banner(daemon)
    before, during, after = range(0, 5), range(5, 205), range(205, 300)

    def send(indices):
        indices = list(indices)
        for start in range(0, len(indices), per_datagram):
            chunk = indices[start:start + per_datagram]
            h.inject(b"".join(events[i][0] for i in chunk))
            h.expect_exact_events(daemon, [texts[i] for i in chunk])
            wait_written(daemon)

    send(before)
    fill_file_system(os.path.join(fs, "filler"))
    # Only the rest of the log's last page is left; one line meets its end part of the way.
    room = -os.path.getsize(os.path.join(fs, LOG_NAME)) % PAGE
    check(room % line_size != 0 and room // line_size < len(during),
          f"{room} bytes left: no line would be cut")
    send(during)
    os.unlink(os.path.join(fs, "filler"))
    send(after)
    fitted = list(during)[: room // line_size]
    lost = len(during) - len(fitted)
    # The failure is told once when it begins and once when writing works again, with the
    # count of lines the log missed; the counters say the same.
    status, rest, errors = h.stop_daemon(daemon)
    check(status == 0 and rest[-1:] == [h.SHUTDOWN], f"status {status}, after the events {rest[-3:]}")
    check(errors == ["write(network_connections.log): No space left on device",
                     f"write(network_connections.log): works again; {lost} lines did not reach it"],
          f"standard error: {errors}")
    check(daemon["counters"]["not_logged"] == lost, f"counters: {daemon['counters']}")
    # Every line that fitted whole is kept, the one cut is taken back, the later ones follow.
    check_whole_lines(read_log_bytes(fs), [texts[i] for i in [*before, *fitted, *after]],
                      f"full file system, {per_datagram} lines a datagram")


def case_log_replaced_under_the_daemon(binary, workdir):
    # How the log is replaced, and what a reader finds afterwards: the lines left by the change,
    # then the lines written after it. A removed log is made again at the next check, once a
    # second: the lines after it are written a second later, so that none falls in that window.
    for how in ("deleted", "truncated_to_zero", "truncated_to_one_line"):
        where = os.path.join(workdir, how)
        os.mkdir(where)
        events = [forwarded(i) for i in range(6)]
        texts = [text for _, text in events]
        daemon = h.start_daemon(binary, where)
        h.wait_banner(daemon)
        for message, text in events[:3]:
            h.inject(message)
            h.expect_exact_events(daemon, [text])
        wait_written(daemon)
        path = log_path(where)
        first_line = read_log_bytes(where).split(b"\n")[0] + b"\n"
        if how == "deleted":
            os.unlink(path)
            kept = []
            time.sleep(1.1)
        else:
            # Another program shortens the file through a descriptor of its own.
            size = 0 if how == "truncated_to_zero" else len(first_line)
            subprocess.run(["truncate", "-s", str(size), path], check=True)
            kept = [] if size == 0 else texts[:1]
        for message, text in events[3:]:
            h.inject(message)
            h.expect_exact_events(daemon, [text])
        wait_written(daemon)
        pid = daemon["proc"].pid
        held = [fd for fd, target in descriptor_targets(pid).items()
                if target.endswith(f"/{LOG_NAME} (deleted)")]
        check(held == [], f"descriptors of the deleted log: {held}")
        stop_and_check(daemon)
        check_whole_lines(read_log_bytes(where), kept + texts[3:], how)


def case_log_reopened_on_sighup(binary, workdir):
    """SIGHUP opens the log afresh at once (the name may be another file by then) and does not
    stop the daemon; lines written before it stay where they were written."""
    events = [forwarded(i) for i in range(4)]
    texts = [text for _, text in events]
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    h.inject(events[0][0])
    h.expect_exact_events(daemon, texts[:1])
    wait_written(daemon)
    # A SIGHUP while waiting for events: the daemon stays, and the log is the same file.
    daemon["proc"].send_signal(signal.SIGHUP)
    h.inject(events[1][0])
    h.expect_exact_events(daemon, texts[1:2])
    wait_written(daemon)
    os.rename(log_path(workdir), log_path(workdir) + ".1")
    daemon["proc"].send_signal(signal.SIGHUP)
    # The signal is acted on before the next receive, so an event after it finds the new log.
    wait_until(lambda: os.path.exists(log_path(workdir)), "the log opened again")
    for message, text in events[2:]:
        h.inject(message)
        h.expect_exact_events(daemon, [text])
    wait_written(daemon)
    check(daemon["proc"].poll() is None, "SIGHUP stopped the daemon")
    stop_and_check(daemon)
    with open(log_path(workdir) + ".1", "rb") as rotated:
        check_whole_lines(rotated.read(), texts[:2], "the renamed log")
    check_whole_lines(read_log_bytes(workdir), texts[2:], "the new log")


# --- standard streams ---------------------------------------------------------------------------


def read_line_within(stream, timeout=h.TIMEOUT):
    ready, _, _ = select.select([stream], [], [], timeout)
    check(ready, "no line on standard output")
    return stream.readline().decode().rstrip("\n")


def case_stdout_reader_gone(binary, workdir):
    proc = start_plain(binary, workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    check(read_line_within(proc.stdout) == h.BANNER, "no banner")
    events = [forwarded(i) for i in range(4)]
    for message, text in events[:3]:
        h.inject(message)
        check(strip_stamp(read_line_within(proc.stdout)) == text, f"expected {text}")
    proc.stdout.close()
    h.inject(events[3][0])
    status = wait_exit(proc)
    check(status == -signal.SIGPIPE, f"exit status {status}, not the end by SIGPIPE")
    errors = h.without_records_warning(proc.stderr.read().decode().splitlines())
    check(errors == [], "standard error not empty")
    # Standard output comes first: the line that met the closed pipe never reached the log.
    check_whole_lines(read_log_bytes(workdir), [text for _, text in events[:3]], "reader gone")


def case_stdout_dev_full(binary, workdir):
    with open("/dev/full", "wb") as full:
        proc = start_plain(binary, workdir, stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE)
    wait_until(subscribed, "the subscription")
    events = [forwarded(i) for i in range(3)]
    for message, _ in events:
        h.inject(message)
    wait_until(lambda: read_log_bytes(workdir).count(b"\n") == len(events), "the lines")
    proc.send_signal(signal.SIGTERM)
    check(wait_exit(proc) == 0, "exit status")
    # The failing standard output is told once, not for every line; the log has them all.
    errors = h.without_counters(
        h.without_records_warning(proc.stderr.read().decode().splitlines()))
    check(errors == ["write(standard output): No space left on device"],
          f"standard error: {errors}")
    check_whole_lines(read_log_bytes(workdir), [text for _, text in events], "/dev/full")


def case_standard_streams_closed(binary, workdir):
    for closed in (0, 1, 2):
        where = os.path.join(workdir, f"fd{closed}")
        os.mkdir(where)
        out_path = os.path.join(where, "stdout")
        with open(out_path, "wb") as out:
            proc = start_plain(binary, where, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.DEVNULL, preexec_fn=lambda: os.close(closed))
        wait_until(subscribed, "the subscription")
        targets = descriptor_targets(proc.pid)
        check(targets.get(closed) == "/dev/null",
              f"descriptor {closed} closed at start is {targets.get(closed)!r}, not /dev/null")
        for fd in (0, 1, 2):
            target = targets.get(fd, "")
            check(not target.startswith("socket:") and not target.endswith(LOG_NAME),
                  f"descriptor {fd} is {target!r}")
        message, text = forwarded(closed)
        h.inject(message)
        wait_until(lambda: read_log_bytes(where).count(b"\n") == 1, "the line in the log")
        proc.send_signal(signal.SIGTERM)
        check(wait_exit(proc) == 0, f"descriptor {closed} closed: exit status")
        check_whole_lines(read_log_bytes(where), [text], f"descriptor {closed} closed")
        with open(out_path, encoding="utf-8") as out:
            lines = out.read().splitlines()
        if closed != 1:
            check([lines[0], strip_stamp(lines[1]), lines[2]] == [h.BANNER, text, h.SHUTDOWN],
                  f"standard output: {lines}")


# --- hostile names ------------------------------------------------------------------------------

# A line read as an operator's parser would: the ports format from the start, then the suffix
# anchored at the end, so the name is whatever stands between " [app:" and the last " pid:".
ANCHORED = re.compile(
    h.STAMP + r"\[NEW   \] \[LOOP\] (?P<flow>TCP [0-9.]+:\d+ <=> [0-9.]+:\d+)"
    r" \[app:(?P<name>.*) pid:(?P<pid>\d+)\]$")


def case_hostile_process_names(binary, workdir):
    # Names of at most 15 bytes, as the kernel keeps them; the name shown is the first line of
    # the command name, each control (C0, DEL, C1 raw or in UTF-8, bidirectional) a "?", and
    # each byte of malformed UTF-8 a "?".
    names = [
        ("\x01[x]\u00e9\x7f pid:7 ]", "?[x]\u00e9? pid:7 ]"),
        ("] pid:1\n[app:y", "] pid:1"),
        ("\t\x1b[1m\u00ff\u00e9\u4e2d", "??[1m\u00ff\u00e9\u4e2d"),
        ("a [app:b pid:2]", "a [app:b pid:2]"),
        (b"b\x9b2Jc", "b?2Jc"),
        ("a\u0085z\u009b1m", "a?z?1m"),
        ("x\u202egnp.exe", "x?gnp.exe"),
        ("\u2066rtl\u2069\u202a", "?rtl??"),
        (b"bad\xff\xc3(\xe4\xb8", "bad??(??"),
    ]
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    for name, shown in names:
        check(len(os.fsencode(name)) <= 15, f"name {name!r} too long for the kernel")
        server, sport = h.start_peer("fs-server", "server", "tcp", "127.0.0.1")
        client, cport = h.start_peer(name, "client", "tcp", "127.0.0.1", port=sport)
        flow = f"[NEW   ] [LOOP] TCP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        line = h.expect_event(daemon, re.escape(flow) + r" \[app:.*")
        match = ANCHORED.match(line)
        check(match is not None, f"no suffix in {line!r}")
        check(match["name"] == shown and int(match["pid"]) == client.pid,
              f"read back {match['name']!r} pid {match['pid']}, expected {shown!r} {client.pid}")
        check(match["flow"] == flow[len("[NEW   ] [LOOP] "):], f"flow {match['flow']!r}")
        for proc in (server, client):
            proc.stdin.close()
            proc.wait(timeout=h.TIMEOUT)
    stop_and_check(daemon)
    seen = event_lines(daemon)
    check(all(GRAMMAR.match(line) for line in seen), f"a line outside the grammar: {seen}")
    # The log holds the same lines byte for byte: non-ASCII kept, nothing split.
    check(read_log_bytes(workdir) == "".join(line + "\n" for line in seen).encode(),
          "the log differs from standard output")


# --- churn ---------------------------------------------------------------------------------------

CHURN_PROGRAM = r"""
import os, random, socket, struct, sys, threading, time
port, count, seconds, least = (int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]),
                               int(sys.argv[4]))
deadline = time.monotonic() + seconds

def sockets_opened_and_closed():
    # Short-lived UDP flows whose sockets are gone by the time the daemon looks for them.
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(b"x", ("127.0.0.1", port + 1))
        s.close()
        # Each of these costs the daemon a read of the kernel's table: a few hundred in all.
        time.sleep(0.01)

threading.Thread(target=sockets_opened_and_closed, daemon=True).start()
started = running = 0
# At least `least` processes however slow the machine: the deadline only ends the churn early.
while started < count and (started < least or time.monotonic() < deadline):
    pid = os.fork()
    if pid == 0:
        # Connects and exits within a few milliseconds: between the table lookup and the scan,
        # or during the scan, when it can.
        s = socket.socket()
        # Closed with a reset: no TIME_WAIT rows pile up in the kernel's table.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            s.connect(("127.0.0.1", port))
            time.sleep(random.uniform(0, 0.003))
        finally:
            os._exit(0)
    started += 1
    running += 1
    # Reaps the children that have ended, waiting only while more than 32 are left.
    while running:
        reaped, _ = os.waitpid(-1, 0 if running > 32 else os.WNOHANG)
        if reaped == 0:
            break
        running -= 1
while running:
    os.waitpid(-1, 0)
    running -= 1
print(started, flush=True)
"""


# Descriptors the daemon keeps for the processes it named last: a comm file and a pidfd each.
KEPT_FOR_NAMED = 16


def case_churn_under_attribution(binary, workdir):
    server = socket.create_server(("127.0.0.1", 0), backlog=4096)
    port = server.getsockname()[1]
    stop = threading.Event()

    def accept_and_close():
        server.settimeout(0.1)
        while not stop.is_set():
            try:
                conn, _ = server.accept()
                conn.close()
            except OSError:
                pass

    acceptor = threading.Thread(target=accept_and_close)
    acceptor.start()
    try:
        daemon = h.start_daemon(binary, workdir)
        h.wait_banner(daemon)
        pid = daemon["proc"].pid
        pattern = re.compile(h.STAMP + re.escape("[NEW   ] [LOOP] TCP 127.0.0.1:") + r"\d+ <=> "
                             + re.escape(f"127.0.0.1:{port}"))
        # One flow first: the daemon keeps what its first owner lookup opens (its socket for
        # the kernel's lookup), so the count is taken after it.
        with socket.create_connection(("127.0.0.1", port)):
            h.expect_event(daemon, pattern.pattern[len(h.STAMP):] + ".*")
        wait_written(daemon)
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
        churn = subprocess.run([sys.executable, "-c", CHURN_PROGRAM, str(port), "2000", "4",
                                "500"], capture_output=True, text=True, timeout=300, check=True)
        started = int(churn.stdout)
        check(started >= 500, f"only {started} processes started")
        # Every connection is one NEW TCP line; wait until all are out and the queue is empty.
        connections = 0
        while connections < started:
            line = h.next_line(daemon, timeout=30)
            check(line is not None, "output ended")
            connections += bool(pattern.match(line))
        wait_until(queue_empty, "the daemon to empty its queue", timeout=30)
        time.sleep(0.5)
        # Beside its socket for the kernel's lookup, the daemon keeps a comm file and a pidfd of
        # each of the last processes it named: a bounded number, whatever the churn.
        after = os.listdir(f"/proc/{pid}/fd")
        check(len(after) <= descriptors + KEPT_FOR_NAMED,
              f"descriptors: {descriptors} before, {after} after")
        stop_and_check(daemon)
    finally:
        stop.set()
        acceptor.join()
        server.close()
    seen = event_lines(daemon)
    bad = [line for line in seen if not GRAMMAR.match(line)]
    check(not bad, f"lines outside the grammar: {bad[:5]}")
    count = sum(bool(pattern.match(line)) for line in seen)
    check(count == started + 1, f"{started} connections and one first, {count} lines for them")
    check(h.read_log(workdir) == "".join(line + "\n" for line in seen),
          "the log differs from standard output")
    named = sum(" [app:" in line for line in seen)
    print(f"churn: {started} processes, {len(seen)} lines ({named} with an owner), "
          f"{descriptors} descriptors before and after")


# --- stop signals --------------------------------------------------------------------------------

SIGNALS = (signal.SIGINT, signal.SIGTERM)


def in_blocking_open(pid):
    """Whether `pid` sleeps in openat (257), as it does waiting for a FIFO's reader."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/syscall") as call:
            return state == "S" and call.read().split()[0] == "257"
    except (FileNotFoundError, IndexError):
        return False


def case_stop_before_first_receive(binary, workdir):
    # A FIFO in place of the log holds start-up in its open, after the stop handler is in place
    # and before the socket exists: the stop ends that open, start-up goes on, and the loop
    # ends at its first test.
    for sig in SIGNALS:
        where = os.path.join(workdir, sig.name)
        os.mkdir(where)
        os.mkfifo(log_path(where))
        daemon = h.start_daemon(binary, where)
        pid = daemon["proc"].pid
        # Twice, a little apart: a passing openat of the loader never sleeps that long.
        wait_until(lambda: in_blocking_open(pid) and time.sleep(0.05) is None
                   and in_blocking_open(pid), "start-up to wait on the log")
        status, rest, errors = h.stop_daemon(daemon, sig)
        check(status == 0, f"{sig.name}: exit status {status}")
        check(daemon["seen"] == [h.BANNER, h.SHUTDOWN], f"{sig.name}: output {daemon['seen']}")
        check(errors == ["fopen(network_connections.log): Interrupted system call; event lines go "
                          "to standard output alone until it opens"],
              f"{sig.name}: standard error {errors}")


def burst_then_stop(binary, workdir, sig, datagrams, events_of, expect_line):
    """Queues `datagrams` datagrams while the daemon is stopped, lets it go, and sends `sig`
    once the first line is out. Checks that the lines are a prefix of what was sent made of
    whole datagrams, in order, and the same in the log. Returns the number of lines."""
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    proc = daemon["proc"]
    expected = []
    proc.send_signal(signal.SIGSTOP)
    sender = h.open_injector()
    for d in range(datagrams):
        messages, texts = events_of(d)
        expected += texts
        h.inject(b"".join(messages), sock=sender)
    sender.close()
    per_datagram = len(texts)
    proc.send_signal(signal.SIGCONT)
    # Lines taken together are written together: the first waits for its whole batch, which
    # may take long when each of its events takes a scan of /proc on a busy machine.
    h.next_line(daemon, timeout=60)
    stop_and_check(daemon, sig)
    seen = event_lines(daemon)
    texts = [strip_stamp(line) for line in seen]
    check(len(seen) % per_datagram == 0, f"{len(seen)} lines: a datagram reported in part")
    check(all(expect_line(t, e) for t, e in zip(texts, expected)),
          "lines differ from the events sent")
    check(h.read_log(workdir) == "".join(line + "\n" for line in seen),
          "the log differs from standard output")
    return len(seen), len(expected)


def case_stop_during_burst(binary, workdir):
    def events_of(d):
        pairs = [forwarded(d * 50 + i, dport=3000 + d) for i in range(50)]
        return [m for m, _ in pairs], [t for _, t in pairs]

    for sig in SIGNALS:
        where = os.path.join(workdir, sig.name)
        os.mkdir(where)
        written, sent = burst_then_stop(binary, where, sig, 400, events_of, str.__eq__)
        print(f"{sig.name} during a burst: {written} of {sent} lines written")


def case_stop_during_attribution(binary, workdir):
    # Every event names the owner of a socket this test holds, so each takes a read of the socket
    # table; once the daemon is far enough behind, lines come without the owner instead.
    holder = socket.create_server(("127.0.0.1", 0))
    port = holder.getsockname()[1]
    with open("/proc/self/comm") as comm:
        suffix = f" [app:{comm.read().rstrip(chr(10))} pid:{os.getpid()}]"

    def events_of(d):
        messages, texts = [], []
        for i in range(2):
            dport = 20000 + d * 2 + i
            messages.append(h.ct_message("NEW", "127.0.0.1", "192.0.2.9", 6, port, dport))
            texts.append(f"[NEW   ] [OUT ] TCP 127.0.0.1:{port} ==> 192.0.2.9:{dport}{suffix}")
        return messages, texts

    try:
        for sig in SIGNALS:
            where = os.path.join(workdir, sig.name)
            os.mkdir(where)
            written, sent = burst_then_stop(
                binary, where, sig, 100, events_of,
                lambda text, wanted: text in (wanted, wanted[:-len(suffix)]))
            print(f"{sig.name} during attribution: {written} of {sent} lines written")
    finally:
        holder.close()


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    h.run_cases(CASES)
