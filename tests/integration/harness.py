"""Helpers for running the daemon against the kernel inside a private network namespace.

Every case runs in a process started under `unshare -n`: loopback is brought up here, an nft
ruleset that uses conntrack is loaded, and all traffic stays on addresses of that namespace.
"""

import hashlib
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

NETLINK_NETFILTER = 12
AF_INET = 2
GROUP_CT_NEW = 1
GROUP_CT_DESTROY = 4
# A netlink port id that no socket holds: a send to it reaches the group members, then fails.
UNUSED_PORT_ID = 0x7FFFFFF0

CT_NEW = (1 << 8) | 0
CT_DELETE = (1 << 8) | 2
NLM_F_REQUEST = 1
NLM_F_ACK = 4

BANNER = "flowscribe: listening for conntrack NEW/DESTROY events (Ctrl+C to stop)"
SHUTDOWN = "flowscribe: shutting down"
ROOT_WARNING = (
    "Warning: not running as root - conntrack netlink events and /proc/[pid]/fd access "
    "likely require root.\n"
)
STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] "

TIMEOUT = 10.0

# The published parser for event lines: every event line a case reads must parse with it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                       "line-format.regex"), encoding="utf-8") as _expression:
    LINE_FORMAT = re.compile(_expression.read().strip())

# Every process a case starts; whatever is still running when the case ends is killed.
STARTED = []

# Only the kinds of traffic the tests make are tracked: an interface that is up also sends
# IGMP reports, which would otherwise become events too.
RULESET = """
table ip flowscribe_test {
    chain raw_out {
        type filter hook output priority -300; policy accept;
        ip protocol != { tcp, udp, icmp } notrack
    }
    chain raw_pre {
        type filter hook prerouting priority -300; policy accept;
        ip protocol != { tcp, udp, icmp } notrack
    }
    chain out {
        type filter hook output priority 0; policy accept;
        ct state new accept
    }
}
"""


class CaseFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def enter_namespace(ruleset=RULESET):
    """Sets up the namespace this process runs in: loopback up, conntrack rules loaded."""
    if os.geteuid() != 0:
        print("needs root and a private network namespace", file=sys.stderr)
        sys.exit(77 if not os.environ.get("CI") else 1)
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True)
    # A fresh namespace has loopback alone; anything else means this is not one of ours.
    if [line.split(":")[1].strip() for line in links.stdout.splitlines()] != ["lo"]:
        print("refusing to run outside a private network namespace", file=sys.stderr)
        sys.exit(1)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if ruleset:
        subprocess.run(["nft", "-f", "-"], input=ruleset, text=True, check=True)


# --- netlink datagrams -------------------------------------------------------------------------


def attr(number, payload, nested=False):
    flags = 0x8000 if nested else 0
    body = struct.pack("=HH", 4 + len(payload), number | flags) + payload
    return body + b"\0" * (-len(body) % 4)


def ip4(text):
    return socket.inet_aton(text)


def ct_message(kind, src, dst, protocol, sport=None, dport=None, icmp=None):
    """One ctnetlink message for the IPv4 family with an original-direction tuple."""
    addresses = attr(1, ip4(src)) + attr(2, ip4(dst))
    proto = attr(1, bytes([protocol]))
    if sport is not None:
        proto += attr(2, struct.pack(">H", sport))
    if dport is not None:
        proto += attr(3, struct.pack(">H", dport))
    if icmp is not None:
        proto += attr(5, bytes([icmp[0]])) + attr(6, bytes([icmp[1]]))
    tuple_ = attr(1, addresses, nested=True) + attr(2, proto, nested=True)
    body = struct.pack("=BBH", AF_INET, 0, 0) + attr(1, tuple_, nested=True)
    msg_type = CT_NEW if kind == "NEW" else CT_DELETE
    return struct.pack("=IHHII", 16 + len(body), msg_type, 0, 0, 0) + body


def open_injector():
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    sock.bind((0, 0))
    return sock


def inject(datagram, group=GROUP_CT_NEW, sock=None):
    """Delivers `datagram` to every socket that joined `group` in this namespace."""
    own = sock is None
    sock = sock or open_injector()
    try:
        sock.sendto(datagram, (UNUSED_PORT_ID, group))
    except ConnectionRefusedError:
        pass
    finally:
        if own:
            sock.close()


def flush_conntrack():
    """Deletes every IPv4 conntrack entry of this namespace, which makes DESTROY events."""
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    try:
        sock.bind((0, 0))
        body = struct.pack("=BBH", AF_INET, 0, 0)
        sock.send(struct.pack("=IHHII", 16 + len(body), CT_DELETE, NLM_F_REQUEST | NLM_F_ACK, 1, 0) + body)
        reply = sock.recv(4096)
        error = struct.unpack_from("=i", reply, 16)[0]
        check(error == 0, f"conntrack flush failed: {error}")
    finally:
        sock.close()


def netlink_queues(groups_hex="00000005"):
    """(bytes queued, drops) of each netfilter netlink socket that joined the given groups."""
    queues = []
    with open("/proc/net/netlink") as table:
        next(table)
        for row in table:
            fields = row.split()
            if fields[1] == str(NETLINK_NETFILTER) and fields[3] == groups_hex:
                queues.append((int(fields[4]), int(fields[8])))
    return queues


# --- the daemon ----------------------------------------------------------------------------------


def _pump(stream, lines):
    for raw in iter(stream.readline, b""):
        lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
    lines.put(None)


# The warning of a daemon that cannot load its BPF program, which names owners after the fact.
NO_KERNEL_RECORDS = ("Warning: no owner records from the kernel ("
                     + "; ".join(f"{way}: loading the BPF program: Operation not permitted"
                                 for way in ("the netfilter hook",
                                             "fentry at conntrack's confirmation",
                                             "kprobe at conntrack's confirmation"))
                     + "); owners are looked up in /proc instead.")

# Runs a command without the capabilities that loading a BPF program needs, as root otherwise.
WITHOUT_BPF = ["setpriv", "--bounding-set=-bpf,-perfmon,-sys_admin",
               "--inh-caps=-bpf,-perfmon,-sys_admin", "--"]


# Whether the daemons of this run take the kernel's records of who starts each flow: the cases
# of tests/integration/attribution_test.py run both ways, the second with
# FLOWSCRIBE_WITHOUT_BPF=1, which starts every daemon without its BPF program's capabilities.
KERNEL_RECORDS = os.environ.get("FLOWSCRIBE_WITHOUT_BPF") != "1"

# Where a kernel cannot load the BPF program (an older kernel, another verifier), a daemon with
# every capability warns once and names owners through /proc alone. RECORDS_MISSING is that
# warning when it is so on this kernel, else "" (set by run_cases, from records_missing). Then a
# case that needs the records is skipped, and the warning is taken out of what the cases read
# of standard error. FLOWSCRIBE_KERNEL_RECORDS=required makes a missing record a failure: on a
# kernel known to load them, a skip would hide a fault.
NO_RECORDS_PREFIX = "Warning: no owner records from the kernel ("
RECORDS_MISSING = ""


def records_missing(binary):
    """The warning a daemon with every capability gives when this kernel takes none of its BPF
    program, or "" when it does not warn. Found once per boot, binary and bounding set by starting
    the daemon in this namespace; the answer is kept in the temporary directory for later cases."""
    with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as boot:
        identity = boot.read().strip()
    with open("/proc/self/status", encoding="ascii") as status:
        identity += "".join(row.split()[1] for row in status if row.startswith("CapBnd:"))
    info = os.stat(binary)
    identity += f" {os.path.realpath(binary)} {info.st_size} {info.st_mtime_ns}"
    kept = os.path.join(tempfile.gettempdir(), "flowscribe-kernel-records-"
                        + hashlib.sha256(identity.encode()).hexdigest()[:16])
    try:
        with open(kept, encoding="utf-8") as answer:
            return answer.read()
    except FileNotFoundError:
        pass
    with tempfile.TemporaryDirectory() as workdir:
        daemon = start_daemon(binary, workdir, kernel_records=True)
        # The warning, if any, comes before the banner; loading may take long in a slow guest.
        line = next_line(daemon, timeout=PROBE_TIMEOUT)
        check(line == BANNER, f"probing for the kernel's records: no banner but {line!r}")
        proc = daemon["proc"]
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=PROBE_TIMEOUT)
        errors = drain(daemon, "err")
        STARTED.remove(proc)
    warning = next((line for line in errors if line.startswith(NO_RECORDS_PREFIX)), "")
    with tempfile.NamedTemporaryFile("w", dir=os.path.dirname(kept), delete=False) as answer:
        answer.write(warning)
    os.replace(answer.name, kept)
    return warning


# How long the probe waits for the daemon to start and to stop.
PROBE_TIMEOUT = 120.0


def needs_kernel_records(case):
    """Marks a case whose expectations with the kernel's records hold only where the records
    load: its run with them is skipped on a kernel that takes none (its run without them,
    attribution_test.without_bpf.CASE, still runs)."""
    case.needs_kernel_records = True
    return case


def without_records_warning(errors):
    """`errors` (lines of a daemon's standard error) without the warning that this kernel takes
    no records, where that is known to be so."""
    if not RECORDS_MISSING:
        return errors
    return [line for line in errors if line != RECORDS_MISSING]


def start_daemon(binary, workdir, user=None, kernel_records=None, journal=False, env=None,
                 arguments=()):
    """Starts the daemon in `workdir`, with `arguments` on its command line; returns a record
    with the process and its output queues.
    With `kernel_records` false it runs without the capabilities its BPF program needs, so that
    it names owners through /proc alone (and says so once on standard error). With `journal`,
    JOURNAL_STREAM names its standard error, as systemd names the journal's stream; `env` adds
    to its environment."""

    def drop_privileges():
        if user is not None:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)

    if kernel_records is None:
        kernel_records = KERNEL_RECORDS
    prefix = [] if kernel_records else WITHOUT_BPF
    # What a service manager would set is the case's choice alone.
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("JOURNAL_STREAM", "NOTIFY_SOCKET")}
    environment.update(env or {})
    stderr = subprocess.PIPE
    if journal:
        reader, stderr = os.pipe()
        stream = os.fstat(stderr)
        environment["JOURNAL_STREAM"] = f"{stream.st_dev}:{stream.st_ino}"
    proc = subprocess.Popen(
        prefix + [binary] + list(arguments),
        cwd=workdir,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=stderr,
        preexec_fn=drop_privileges,
        env=environment,
    )
    STARTED.append(proc)
    errors = proc.stderr
    if journal:
        os.close(stderr)
        errors = os.fdopen(reader, "rb")
    daemon = {"proc": proc, "out": queue.Queue(), "err": queue.Queue(), "seen": [], "errors": [],
              "kernel_records": kernel_records}
    threading.Thread(target=_pump, args=(proc.stdout, daemon["out"]), daemon=True).start()
    threading.Thread(target=_pump, args=(errors, daemon["err"]), daemon=True).start()
    return daemon


def next_line(daemon, timeout=TIMEOUT, stream="out"):
    """The next line of standard output (or error), or None when the stream has ended. On a
    kernel that takes no records, their warning is passed over on standard error."""
    try:
        line = daemon[stream].get(timeout=timeout)
        if stream == "err" and daemon.get("kernel_records") and RECORDS_MISSING \
                and line == RECORDS_MISSING:
            daemon["errors"].append(line)
            line = daemon[stream].get(timeout=timeout)
    except queue.Empty:
        raise CaseFailure(f"no {stream} line within {timeout}s; seen so far: {daemon['seen']}")
    if line is not None:
        daemon["seen" if stream == "out" else "errors"].append(line)
        check(stream != "out" or not line.startswith("[") or LINE_FORMAT.fullmatch(line),
              f"line does not parse with packaging/line-format.regex: {line!r}")
    return line


def wait_banner(daemon):
    line = next_line(daemon)
    check(line == BANNER, f"expected the banner, got {line!r}")


def expect_event(daemon, pattern, timeout=TIMEOUT):
    """Skips lines until one matches STAMP + `pattern` (a regular expression); returns it."""
    deadline = time.monotonic() + timeout
    regex = re.compile(STAMP + pattern + "$")
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise CaseFailure(f"no line matching {pattern!r}; last seen: {daemon['seen'][-5:]}")
        line = next_line(daemon, left)
        if line is None:
            raise CaseFailure(f"output ended before {pattern!r}; last seen: {daemon['seen'][-5:]}")
        if regex.match(line):
            return line


def expect_exact_events(daemon, expected):
    """The next lines are exactly `expected` after their time stamps."""
    for text in expected:
        line = next_line(daemon)
        check(line is not None and re.match(STAMP + re.escape(text) + "$", line),
              f"expected {text!r}, got {line!r}")


def stop_daemon(daemon, sig=signal.SIGTERM):
    """Sends `sig` and returns (exit status, remaining stdout lines, all of standard error but the
    warning of a daemon started without its BPF program's capabilities, which must be there)."""
    proc = daemon["proc"]
    proc.send_signal(sig)
    try:
        status = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise CaseFailure(f"daemon did not stop on signal {sig}")
    out, errors = drain(daemon, "out"), drain(daemon, "err")
    if proc.args[:len(WITHOUT_BPF)] == WITHOUT_BPF:
        check(NO_KERNEL_RECORDS in errors, f"no warning of the missing records: {errors}")
        errors = [line for line in errors if line != NO_KERNEL_RECORDS]
    if status == 0:
        errors = take_counters(daemon, errors)
    return status, out, errors


# The counters a daemon tells on SIGUSR1 and when it stops.
COUNTERS = re.compile(
    r"flowscribe: (?P<events>\d+) events received, (?P<written>\d+) lines written, "
    r"(?P<lost>\d+) events lost, (?P<not_logged>\d+) lines not written to the log, "
    r"(?P<named>\d+) new local flows named, (?P<unnamed>\d+) unnamed, "
    r"(?P<behind>\d+) left unnamed while behind")


def without_counters(errors):
    """`errors` (lines of a daemon's standard error) without the counters' line at their end,
    which must be there."""
    check(errors and COUNTERS.fullmatch(errors[-1]), f"no counters at the end: {errors}")
    return errors[:-1]


def take_counters(daemon, errors):
    """Checks that the last of `errors` (standard error of a daemon that stopped in order) is the
    counters' line, keeps them in daemon["counters"], and returns the other lines."""
    check(errors and COUNTERS.fullmatch(errors[-1]), f"no counters at the end: {errors}")
    daemon["counters"] = {name: int(value)
                          for name, value in COUNTERS.fullmatch(errors[-1]).groupdict().items()}
    return errors[:-1]


def drain(daemon, stream):
    rest = []
    while True:
        line = next_line(daemon, stream=stream)
        if line is None:
            return rest
        rest.append(line)


def kill_quietly(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def read_log(workdir):
    with open(os.path.join(workdir, "network_connections.log"), encoding="utf-8") as log:
        return log.read()


# --- local programs with names of the test's choice ----------------------------------------------

PEER_PROGRAM = r"""
import ctypes, os, socket, sys
name, role, kind, host, port, bind_host = sys.argv[1:7]
ctypes.CDLL(None).prctl(15, os.fsencode(name), 0, 0, 0)   # PR_SET_NAME, any bytes
stype = socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, stype)
if role == "server":
    s.bind((host, int(port)))
    if kind == "tcp":
        s.listen()
    print(s.getsockname()[1], flush=True)
    if kind == "tcp":
        conn, _ = s.accept()
    sys.stdin.read()
else:
    if bind_host != "-":
        s.bind((bind_host, 0))
    if kind == "tcp":
        s.connect((host, int(port)))
    elif bind_host != "-":
        s.connect((host, int(port)))
        s.send(b"x")
    else:
        s.sendto(b"x", (host, int(port)))
    print(s.getsockname()[1], flush=True)
    sys.stdin.read()
"""


def wait_seen_started(pid):
    """Waits until process `pid` has surely started before now. The kernel counts start times
    in clock ticks, and through /proc the daemon names the holder of a listener or a UDP port
    only once its start is seen to be before the flow: a program that makes its flow within a
    tick of starting is named by the kernel's records alone."""
    with open(f"/proc/{pid}/stat", "rb") as stat:
        ticks = int(stat.read().rsplit(b")", 1)[1].split()[19])
    started_by = (ticks + 1) / os.sysconf("SC_CLK_TCK")
    while time.clock_gettime(time.CLOCK_BOOTTIME) < started_by:
        time.sleep(0.002)


def start_peer(name, role, kind, host, port=0, bind_host="-", netns_pid=None):
    """Starts a program named `name` (text, or bytes of any kind) that serves or connects;
    returns (process, its local port).

    The program holds its socket until its standard input is closed. With `netns_pid` it runs
    in that process's network namespace.
    """
    enter = [] if netns_pid is None else ["nsenter", "-t", str(netns_pid), "-n", "--"]
    proc = subprocess.Popen(
        enter + [sys.executable, "-c", PEER_PROGRAM, name, role, kind, host, str(port), bind_host],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    STARTED.append(proc)
    line = proc.stdout.readline()
    check(line.strip().isdigit(), f"peer {name} failed to start")
    wait_seen_started(proc.pid)
    return proc, int(line)


def start_remote_host(local, remote, prefix=30, near="fs-near", far="fs-far", hold="600"):
    """A second namespace joined to this one by a veth pair: `local` here, `remote` there.

    The pair's ends are named `near` (here) and `far` (there); give each host other names.
    Returns the process that holds the other namespace (`hold` seconds at most, as sleep(1)
    takes them); it ends with the case.
    """
    holder = subprocess.Popen(["unshare", "-n", "sleep", hold])
    STARTED.append(holder)
    deadline = time.monotonic() + TIMEOUT
    while os.readlink(f"/proc/{holder.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
        check(time.monotonic() < deadline, "the second namespace never appeared")
        time.sleep(0.01)
    there = ["nsenter", "-t", str(holder.pid), "-n", "--"]
    for command in (
        ["ip", "link", "add", near, "type", "veth", "peer", "name", far, "netns", str(holder.pid)],
        ["ip", "addr", "add", f"{local}/{prefix}", "dev", near],
        ["ip", "link", "set", near, "up"],
        there + ["ip", "addr", "add", f"{remote}/{prefix}", "dev", far],
        there + ["ip", "link", "set", far, "up"],
        there + ["ip", "link", "set", "lo", "up"],
    ):
        subprocess.run(command, check=True)
    return holder


def run_cases(cases):
    """Runs the case named on the command line: `harness.py BINARY CASE`."""
    global RECORDS_MISSING
    binary, name = sys.argv[1], sys.argv[2]
    enter_namespace()
    with tempfile.TemporaryDirectory() as workdir:
        os.chmod(workdir, 0o777)
        try:
            if KERNEL_RECORDS:
                RECORDS_MISSING = records_missing(os.path.abspath(binary))
            if RECORDS_MISSING:
                check(os.environ.get("FLOWSCRIBE_KERNEL_RECORDS") != "required",
                      f"the kernel's records are required, and {RECORDS_MISSING}")
                print(f"records: none from this kernel, so their warning is not checked: "
                      f"{RECORDS_MISSING}")
                if getattr(cases[name], "needs_kernel_records", False):
                    print(f"skip {name}: needs the kernel's records: {RECORDS_MISSING}")
                    sys.exit(77)
            cases[name](os.path.abspath(binary), workdir)
        except CaseFailure as failure:
            print(f"FAIL {name}: {failure}", file=sys.stderr)
            sys.exit(1)
        finally:
            for proc in STARTED:
                kill_quietly(proc)
    print(f"ok {name}")
