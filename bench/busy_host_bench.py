#!/usr/bin/env python3
"""The busy-host benchmark: whom flowscribe builds name, and how late their lines come, on an
idle and on a loaded host, side by side in one run.

Run as root through bench/run_busy_host_bench.sh, which builds the release preset first. Each
case of each scenario runs in a private network namespace of its own (so no TIME_WAIT row or
conntrack entry of one case is left for the next): the loaded host's processes are started
first where the case wants them, then every build, each pinned to a core of its own, in a
working directory of its own, its standard output a pipe that a reader process (on a core of
its own too) drains at once, stamping each line with the monotonic clock as it arrives. Then
the server, then the generator, which records when it made each flow on the same clock. Lines
are matched to flows by their endpoints; the figures say who was named and how late.
"""

import argparse
import collections
import dataclasses
import fcntl
import json
import os
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from bench_host import (REPO, Listener, binaries_of, conntrack_limit, core_plan, die_with_parent,
                        enter_namespace, flows_counter, hold_lock, log, percent, run_in_namespace,
                        socket_state, start_fillers, stop_fillers, stop_listeners, stop_on_signals,
                        stop_process, wait_until)
from bench_host import harness

PROGRAM = "busy_host_bench"
BUSY_GENERATOR = os.path.join(REPO, "build/release/bench/busy_generator")
FLOW_GENERATOR = os.path.join(REPO, "build/release/bench/flow_generator")
SERVER_PORT = 18000
SERVER_PORTS = 256
# UDP flows go to these ports, one each, which the ruleset drops on input: no socket receives
# them and no port-unreachable comes back.
UDP_PORT = 20000
UDP_PORTS = 45000
# The local port range of the port-reuse cases: 1000 ports, below the usual range (from 32768),
# from which the loaded host's sockets took theirs.
NARROW_PORTS = "31000 31999"
# The deaf listener's client binds each connection to a source port of its own from here: the
# kernel's choice would take a port again at once (an unanswered SYN leaves no TIME_WAIT), and
# the same endpoints again would be the same conntrack entry, no new flow.
DEAF_SOURCE_PORT = 20000
# The other host of the inbound scenario: a peer namespace over a veth pair.
HOST_ADDRESS = "10.77.0.1"
PEER_ADDRESS = "10.77.0.2"
PREFIX = 24
HOST_LINK = "bbhost"
PEER_LINK = "bbpeer"
# The loaded host: processes x descriptors each.
DEFAULT_LOAD = (300, 50)
FLOW_GENERATOR_THREADS = 4
LATE_S = 0.1
VERY_LATE_S = 1.0
# A build whose kernel queue is empty and whose CPU time and matched lines have not moved for
# this long writes no more lines for the case.
QUIET_S = 5.0
F_SETPIPE_SZ = 1031
PIPE_BYTES = 1 << 20
# The reader's record of what it read: monotonic ns at the read, then the bytes read.
STAMP = struct.Struct("<qI")
NEW_MARK = b"] [NEW   ] ["
# A loop that keeps a core busy until it is stopped.
BUSY_LOOP = ["sh", "-c", "while :; do :; done"]
CURL = "curl"
PROFILE_LINES = 60
STDERR_LINES = 3


@dataclasses.dataclass(frozen=True)
class Case:
    """One measured case. `maker` says who makes the flows: the busy generator's "client" (one
    long-lived process), "programs" (new programs, each a TCP connection), "senders" (new
    programs, each a UDP datagram), "residents" (long-lived processes holding many
    descriptors), "inbound" (a client in the peer namespace to a server here) or "deaf" (the
    same client to a listener here that never accepts); the flow generator's "udp" (its local
    mode) and "tcp" modes; or "curl" (the curl program, to python3's HTTP server)."""
    scenario: str
    label: str
    loaded: bool
    maker: str
    rate: int
    seconds: float
    hold_ms: int = 10
    threads: int = 1
    listen: str = "127.0.0.1"
    busy_loops: int = 0  # busy loops on each build's core, started after the builds
    port_range: str = ""  # the namespace's local port range, when narrowed
    processes: int = 0  # residents: how many, and the descriptors each holds
    descriptors: int = 0
    backlog: int = 0  # deaf: the listener's queue
    unrelated: int = 0  # UDP flows a second meanwhile from a long-lived local process
    columns: tuple = ()  # figures of this case beside the common ones (EXTRA_COLUMNS)


CASES = (
    Case("client", "2k/s, held 10 ms", True, "client", 2000, 10),
    Case("client", "5k/s, held 10 ms", True, "client", 5000, 10),
    Case("programs", "20/s, held 100 ms", True, "programs", 20, 10, hold_ms=100),
    Case("programs", "50/s, held 100 ms", True, "programs", 50, 10, hold_ms=100),
    Case("programs", "200/s, held 100 ms", True, "programs", 200, 10, hold_ms=100),
    Case("inbound", "1k/s, wildcard listener, idle", False, "inbound", 1000, 10, hold_ms=100,
         listen="0.0.0.0"),
    Case("inbound", "1k/s, bound listener, idle", False, "inbound", 1000, 10, hold_ms=100,
         listen=HOST_ADDRESS),
    Case("inbound", "1k/s, wildcard listener, loaded", True, "inbound", 1000, 10, hold_ms=100,
         listen="0.0.0.0"),
    Case("inbound", "1k/s, bound listener, loaded", True, "inbound", 1000, 10, hold_ms=100,
         listen=HOST_ADDRESS),
    Case("holding", "500/s, held 10 s (up to 5000 open)", False, "client", 500, 20,
         hold_ms=10_000),
    Case("burst", "TCP 20k/s from 4 threads, held 10 ms", True, "client", 20_000, 5, threads=4),
    Case("idle", "UDP 50k/s (flow_generator local)", False, "udp", 50_000, 5),
    Case("idle", "TCP 5k/s (flow_generator tcp)", False, "tcp", 5000, 5),
    Case("busy-cpu", "100 curl runs at 20/s, 2 busy loops a core", False, "curl", 20, 5,
         busy_loops=2),
    Case("closed-at-once", "50 programs/s, each closes at once", True, "programs", 50, 5,
         hold_ms=0),
    Case("port-reuse", "200 programs/s, exit at once, loaded", True, "senders", 200, 10,
         hold_ms=0, port_range=NARROW_PORTS, columns=("wrong",)),
    Case("port-reuse", "200 programs/s, exit at once, idle", False, "senders", 200, 10,
         hold_ms=0, port_range=NARROW_PORTS, columns=("wrong",)),
    Case("port-reuse", "1000 programs/s, held 100 ms, loaded", True, "senders", 1000, 5,
         hold_ms=100, port_range=NARROW_PORTS, columns=("wrong",)),
    Case("port-reuse", "1000 programs/s, held 100 ms, idle", False, "senders", 1000, 5,
         hold_ms=100, port_range=NARROW_PORTS, columns=("wrong",)),
    Case("long-lived", "300 x 200 descriptors, 100/s, held 2 s", False, "residents", 100, 15,
         hold_ms=2000, processes=300, descriptors=200),
    Case("long-lived", "300 x 2000 descriptors, 100/s, held 2 s", False, "residents", 100, 15,
         hold_ms=2000, processes=300, descriptors=2000),
    Case("deaf-listener", "1k/s to a listener that never accepts", False, "deaf", 1000, 10,
         hold_ms=100, listen=HOST_ADDRESS, backlog=8, unrelated=20,
         columns=("µs/conn", "unrelated")),
)
SCENARIOS = list(dict.fromkeys(case.scenario for case in CASES))


# --- command line ------------------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="flowscribe busy-host benchmark (run as root via "
                    "bench/run_busy_host_bench.sh)",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="A build that should run without some capabilities is given as a script that "
               "drops them\nand execs the daemon, so that the pid the bench pins and measures "
               "is the daemon's. For\nthe fall-back alone (no BPF):\n\n"
               "    #!/bin/sh\n"
               "    exec setpriv --bounding-set=-bpf,-perfmon,-sys_admin "
               "--inh-caps=-bpf,-perfmon,-sys_admin \\\n"
               "        -- /path/to/flowscribe \"$@\"")
    parser.add_argument("--binary", action="append", default=[], metavar="NAME=PATH",
                        help="a flowscribe build to run (repeatable; all run side by side); "
                             "default: release=build/release/src/flowscribe")
    parser.add_argument("--scenario", action="append", choices=SCENARIOS, default=[],
                        help="a scenario to run (repeatable); default: all")
    parser.add_argument("--load", default=f"{DEFAULT_LOAD[0]}x{DEFAULT_LOAD[1]}",
                        metavar="N[xM]",
                        help="the loaded host of the loaded cases: N processes holding M "
                             "sockets each (default %(default)s; M defaults to 50; 0: no load): "
                             "half of them UDP sockets, the rest a TCP listener and both ends "
                             "of connections to it")
    parser.add_argument("--udp-load", action="store_true",
                        help="the loaded host's sockets all UDP, as the event benchmark's --load "
                             "(the TCP table then holds only the cases' own rows)")
    parser.add_argument("--seconds", type=float, help="seconds of traffic in every case "
                        "(default: each case's own, 5 to 20)")
    parser.add_argument("--repeats", type=int, default=1,
                        help="runs of each case; the summary gives medians (1)")
    parser.add_argument("--wait", type=float, default=120.0,
                        help="seconds to wait after the generator ends for lines to come (120)")
    parser.add_argument("--tcp-hash", type=int, metavar="BUCKETS",
                        help="give each case's namespace a TCP connection hash of its own of "
                             "this size, as a machine with less memory has, instead of the "
                             "host's (whose whole walk is the cost of a read of /proc/net/tcp)")
    parser.add_argument("--profile", metavar="NAME",
                        help="record the build NAME with `perf record -g` from the start of "
                             "each case's traffic to the end of its wait, and print the top of "
                             "its profile, flat and then the call graph of its hottest symbols "
                             "(its CPU figures then include perf's own cost: profile in a run "
                             "of its own)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--case", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    parser.add_argument("--reader", help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def load_of(args):
    """(processes, UDP sockets each, TCP connections each) of the loaded host, or None. Of M
    sockets a process holds half are UDP; the rest are a listener and both ends of connections
    to it, so that the TCP table holds rows too (unless --udp-load)."""
    count, _, per = args.load.lower().partition("x")
    count, per = int(count), int(per or DEFAULT_LOAD[1])
    if count <= 0 or per <= 0:
        return None
    pairs = 0 if args.udp_load else (per - 1) // 4
    return count, per - 1 - 2 * pairs if pairs else per, pairs


def selected_cases(args):
    """The indices in CASES of the cases of the scenarios asked for."""
    chosen = set(args.scenario or SCENARIOS)
    return [index for index, case in enumerate(CASES) if case.scenario in chosen]


def case_of(args, index):
    case = CASES[index]
    return dataclasses.replace(case, seconds=args.seconds) if args.seconds else case


# --- outside the namespace ---------------------------------------------------------------------


def outside(args, argv):
    lock = hold_lock(PROGRAM)
    binaries = binaries_of(PROGRAM, args.binary)
    if args.profile and args.profile not in [name for name, _ in binaries]:
        sys.exit(f"{PROGRAM}: --profile {args.profile}: no --binary of that name")
    cases = selected_cases(args)
    largest = max((case_of(args, index).rate + case_of(args, index).unrelated) *
                  case_of(args, index).seconds for index in cases)
    results = []
    started = time.monotonic()
    with lock, conntrack_limit(int(largest * 1.2) + 65536):
        log(f"machine: {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable), kernel "
            f"{os.uname().release}, load average {load_average()} at the start; TCP connection "
            f"hash: {tcp_hash_of(args)}")
        for index in cases:
            for run in range(args.repeats):
                with tempfile.NamedTemporaryFile(prefix="busy-host-bench.", suffix=".json") as out:
                    status = run_in_namespace(PROGRAM, __file__, [
                        "--inside", "--case", str(index), "--result", out.name] + argv,
                        tcp_hash_buckets=args.tcp_hash)
                    if status == 130:
                        return 130
                    if status != 0:
                        log(f"{PROGRAM}: case {index} failed (status {status})")
                        continue
                    result = json.load(out)
                result["run"] = run
                report_case(result)
                results.append(result)
    report_summary(results)
    log(f"\nthe whole run took {(time.monotonic() - started) / 60:.1f} min; load average "
        f"{load_average()} at the end")
    if any(CASES[index].scenario == "idle" for index in cases):
        log("the lossless event path (300k new flows/s) is measured by "
            "`bash bench/run_event_bench.sh`, not here")
    return 0


def tcp_hash_of(args):
    if args.tcp_hash:
        return f"{args.tcp_hash} buckets of each case's own (--tcp-hash)"
    with open("/proc/sys/net/ipv4/tcp_child_ehash_entries", encoding="ascii") as own:
        if int(own.read()) == 0:
            return "the host's, shared by every namespace (its size is in the kernel's boot log)"
    return "of the host's tcp_child_ehash_entries"


def load_average():
    return " ".join(f"{value:.1f}" for value in os.getloadavg())


# --- the reader --------------------------------------------------------------------------------


def read_stamped(path):
    """The reader process: drains its standard input (a build's standard output) as fast as it
    comes, and writes each read to `path` behind the monotonic time of the read."""
    with open(path, "wb", buffering=0) as out:
        while True:
            data = os.read(0, PIPE_BYTES)
            if not data:
                return 0
            out.write(STAMP.pack(time.monotonic_ns(), len(data)) + data)


class StampedLines:
    """The lines of a reader's file, each with the time its last byte was read."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def read_new(self):
        """[(arrival ns, line)] for the lines completed since the last call."""
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        lines = []
        position = 0
        while position + STAMP.size <= len(data):
            stamp, length = STAMP.unpack_from(data, position)
            body = position + STAMP.size
            if body + length > len(data):
                break  # the reader is still writing this read
            parts = (self.partial + data[body:body + length]).split(b"\n")
            self.partial = parts.pop()
            lines.extend((stamp, line) for line in parts)
            position = body + length
        self.offset += position
        return lines


# --- flows and lines ---------------------------------------------------------------------------


@dataclasses.dataclass
class Flows:
    """What the generators made: one record each, and the records by endpoints (in the order
    made, for a pair of endpoints used again). The unrelated flows are those a case makes
    beside its own, to see how late their lines come meanwhile."""
    made_ns: list
    owner: list  # (pid, name) of the process that made it
    unrelated: list  # True for a flow of the unrelated traffic
    by_key: dict


def read_flows(path, flows=None, unrelated=False):
    """The records at `path`, added to `flows` (new if None)."""
    if flows is None:
        flows = Flows([], [], [], collections.defaultdict(list))
    with open(path, encoding="utf-8") as records:
        for line in records:
            when, protocol, src, sport, dst, dport, pid, name = line.split()
            flows.by_key[(protocol, src, sport, dst, dport)].append(len(flows.made_ns))
            flows.made_ns.append(int(when))
            flows.owner.append((int(pid), name))
            flows.unrelated.append(unrelated)
    return flows


def source_ports_used_again(flows):
    """Flows from a source address and port that an earlier flow of the case had."""
    seen = collections.Counter((key[0], key[1], key[2]) for key, indices in flows.by_key.items()
                               for _ in indices)
    return sum(count - 1 for count in seen.values())


class Matcher:
    """A build's NEW lines matched to the flows: when each arrived and whom it named."""

    def __init__(self, flows):
        self.pending = {key: collections.deque(indices) for key, indices in flows.by_key.items()}
        self.arrival = [None] * len(flows.made_ns)
        self.named = [None] * len(flows.made_ns)
        self.matched = 0
        self.others = 0  # NEW lines of flows the generator did not make

    def feed(self, lines):
        for stamp, raw in lines:
            if NEW_MARK not in raw:
                continue
            line = harness.LINE_FORMAT.match(raw.decode("utf-8", "replace"))
            if line is None or line["src_port"] is None:
                self.others += 1
                continue
            key = (line["protocol"], line["src"], line["src_port"], line["dst"], line["dst_port"])
            waiting = self.pending.get(key)
            if not waiting:
                self.others += 1
                continue
            index = waiting.popleft()
            self.arrival[index] = stamp
            self.named[index] = (int(line["pid"]), line["app"]) if line["app"] is not None else None
            self.matched += 1


class Daemon(Listener):
    """A flowscribe build whose standard output is a pipe that a reader process of its own
    drains at once, stamping each line as it arrives."""

    def __init__(self, name, path, core, reader_core, workdir):
        os.mkdir(workdir)
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, PIPE_BYTES)
        self.stamped = StampedLines(os.path.join(workdir, "stamped"))
        self.reader_core = reader_core
        self.reader = subprocess.Popen(
            ["taskset", "-c", str(reader_core), sys.executable, os.path.abspath(__file__),
             "--reader", self.stamped.path], stdin=read_end, preexec_fn=die_with_parent)
        super().__init__(name, [path], core, workdir, write_end)
        os.close(read_end)
        os.close(write_end)
        self.matcher = None
        self.progress = None  # (matched, cpu seconds) when they last moved, and when

    def catch_up(self):
        self.matcher.feed(self.stamped.read_new())

    def quiet(self, now):
        """True once the kernel queue is empty and nothing has moved for QUIET_S."""
        state = (self.matcher.matched, self.cpu_seconds())
        if self.progress is None or self.progress[0] != state:
            self.progress = (state, now)
            return False
        return now - self.progress[1] >= QUIET_S and socket_state(self.inode)["rmem"] == 0

    def counters(self):
        return {"cpu": self.cpu_seconds(), "waited": self.waited_seconds(),
                "drops": socket_state(self.inode)["drops"]}


def wait_for_lines(daemons, flow_count, generator_end_ns, limit_s):
    """Waits until every build has a line for every flow, or has gone quiet, or `limit_s` has
    passed since the generator ended."""
    while True:
        for daemon in daemons:
            daemon.catch_up()
        now = time.monotonic()
        behind = [d for d in daemons if d.matcher.matched < flow_count]
        if not behind or now - generator_end_ns / 1e9 > limit_s:
            return
        if all(daemon.quiet(now) for daemon in behind):
            return
        time.sleep(0.25)


def quantile(ordered, share):
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else None


def shares_of(matcher, indices, right_of, other_of):
    """Of the flows `indices` that have a line: how many name the right process, the other
    end's, another or none; and the names of the others."""
    shares = collections.Counter()
    wrong_names = collections.Counter()
    for index in indices:
        if matcher.arrival[index] is None:
            continue
        named = matcher.named[index]
        if named is None:
            shares["unnamed"] += 1
        elif named == right_of(index):
            shares["right"] += 1
        elif named == other_of(index):
            shares["other"] += 1
        else:
            shares["wrong"] += 1
            wrong_names[named[1]] += 1
    return shares, wrong_names


def lateness(matcher, flows, indices):
    """How late the lines of the flows `indices` came, in seconds, in order."""
    return sorted((matcher.arrival[index] - flows.made_ns[index]) / 1e9 for index in indices
                  if matcher.arrival[index] is not None)


def figures(daemon, flows, right_of, other_of, generator_end_ns, before, after):
    """The figures of one build for one case: of the case's own flows, and apart those of the
    unrelated flows."""
    matcher = daemon.matcher
    own = [index for index, unrelated in enumerate(flows.unrelated) if not unrelated]
    side = [index for index, unrelated in enumerate(flows.unrelated) if unrelated]
    shares, wrong_names = shares_of(matcher, own, right_of, other_of)
    late = lateness(matcher, flows, own)
    arrivals = [matcher.arrival[index] for index in own if matcher.arrival[index] is not None]
    made = len(own)
    cpu = after["cpu"] - before["cpu"]
    result = {
        "name": daemon.name, "pid": daemon.proc.pid, "core": daemon.core,
        "reader_core": daemon.reader_core,
        "lines": len(arrivals), "missing": made - len(arrivals), "others": matcher.others,
        "wrong names": wrong_names.most_common(3), "wrong n": shares["wrong"],
        **{f"{kind} %": percent(shares[kind], made)
           for kind in ("right", "other", "wrong", "unnamed")},
        "p50 s": quantile(late, 0.50), "p99 s": quantile(late, 0.99),
        "max s": late[-1] if late else None,
        "late": sum(1 for value in late if value > LATE_S),
        "very late": sum(1 for value in late if value > VERY_LATE_S),
        "last after end s": (max(arrivals) - generator_end_ns) / 1e9 if arrivals else None,
        "cpu s": cpu, "cpu us/flow": cpu / made * 1e6 if made else None,
        "waited s": after["waited"] - before["waited"],
        "dropped": after["drops"] - before["drops"],
        "queued at stop": socket_state(daemon.inode)["rmem"],
        "VmHWM kB": daemon.status_kb().get("VmHWM"),
        "unrelated": len(side), "unrel right %": None, "unrel p99 s": None,
        "unrel max s": None, "unrel missing": None,
    }
    if side:
        side_shares, _ = shares_of(matcher, side, right_of, other_of)
        side_late = lateness(matcher, flows, side)
        result.update({"unrel right %": percent(side_shares["right"], len(side)),
                       "unrel p99 s": quantile(side_late, 0.99),
                       "unrel max s": side_late[-1] if side_late else None,
                       "unrel missing": len(side) - len(side_late)})
    return result


# --- inside the namespace ----------------------------------------------------------------------


def make_peer():
    """The other host: a namespace held by a sleeping process, joined to this one by a veth
    pair, HOST_ADDRESS here and PEER_ADDRESS there. Returns the holder."""
    holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"], preexec_fn=die_with_parent)
    own = os.readlink("/proc/self/ns/net")
    if not wait_until(lambda: os.readlink(f"/proc/{holder.pid}/ns/net") != own, 5):
        raise RuntimeError("the peer namespace did not come up")
    in_peer = ["nsenter", f"--net=/proc/{holder.pid}/ns/net"]
    for command in (
            ["ip", "link", "add", HOST_LINK, "type", "veth", "peer", "name", PEER_LINK,
             "netns", str(holder.pid)],
            ["ip", "addr", "add", f"{HOST_ADDRESS}/{PREFIX}", "dev", HOST_LINK],
            ["ip", "link", "set", HOST_LINK, "up"],
            in_peer + ["ip", "addr", "add", f"{PEER_ADDRESS}/{PREFIX}", "dev", PEER_LINK],
            in_peer + ["ip", "link", "set", PEER_LINK, "up"]):
        subprocess.run(command, check=True)
    return holder


def ports_of(case):
    """How many listening ports the server of the case has: one for the deaf listener."""
    return 1 if case.maker == "deaf" else SERVER_PORTS


def start_server(case, core):
    """The busy generator's server (the deaf one for the deaf listener), pinned; returns it and
    its (pid, name)."""
    if case.maker == "deaf":
        mode = ["deaf", case.listen, str(SERVER_PORT), str(ports_of(case)), str(case.backlog)]
    else:
        mode = ["server", case.listen, str(SERVER_PORT), str(ports_of(case))]
    server = subprocess.Popen(["taskset", "-c", str(core), BUSY_GENERATOR] + mode,
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                              preexec_fn=die_with_parent)
    fields = dict(item.split("=") for item in server.stdout.readline().split()[1:])
    return server, (int(fields["pid"]), fields["name"])


def start_http_server(core, root):
    """python3's HTTP server on 127.0.0.1, pinned, serving a small page from a directory of
    its own; returns it and its (pid, name) once it listens."""
    site = os.path.join(root, "site")
    os.mkdir(site)
    with open(os.path.join(site, "index.html"), "w", encoding="ascii") as page:
        page.write("<html><body>busy-host bench</body></html>\n")
    server = subprocess.Popen(
        ["taskset", "-c", str(core), sys.executable, "-u", "-m", "http.server", str(SERVER_PORT),
         "--bind", "127.0.0.1", "--directory", site], stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
        preexec_fn=die_with_parent)
    # It says "Serving HTTP on ..." once it listens.
    if not server.stdout.readline().startswith("Serving"):
        stop_process(server)
        raise RuntimeError("python3 -m http.server did not start")
    with open(f"/proc/{server.pid}/comm", encoding="utf-8") as comm:
        return server, (server.pid, comm.read().strip())


def start_busy_loops(cores, count):
    """`count` busy loops pinned to each of `cores`."""
    return [subprocess.Popen(["taskset", "-c", str(core)] + BUSY_LOOP, stdin=subprocess.DEVNULL,
                             preexec_fn=die_with_parent) for core in cores for _ in range(count)]


def generator_command(case, records, cores, peer):
    pinned = ["taskset", "-c", ",".join(map(str, cores))]
    paced = [str(case.rate), f"{case.seconds:g}"]
    if case.maker in ("udp", "tcp"):
        mode = "local" if case.maker == "udp" else "tcp"
        return pinned + [FLOW_GENERATOR, mode] + paced + [
            "--threads", str(FLOW_GENERATOR_THREADS), "--records", records]
    if case.maker in ("senders", "residents"):
        command = pinned + [BUSY_GENERATOR, case.maker, "127.0.0.1", str(UDP_PORT),
                            str(UDP_PORTS)] + paced
        if case.maker == "residents":
            command += ["--processes", str(case.processes), "--descriptors",
                        str(case.descriptors)]
        return command + ["--hold-ms", str(case.hold_ms), "--records", records]
    target = HOST_ADDRESS if case.maker in ("inbound", "deaf") else "127.0.0.1"
    mode = "programs" if case.maker == "programs" else "client"
    command = pinned + [BUSY_GENERATOR, mode, target, str(SERVER_PORT), str(ports_of(case))]
    command += paced + ["--hold-ms", str(case.hold_ms), "--records", records]
    if mode == "client":
        command += ["--threads", str(case.threads)]
    if case.maker == "deaf":
        command += ["--source-ports", str(DEAF_SOURCE_PORT)]
    if peer is not None:
        command = ["nsenter", f"--net=/proc/{peer.pid}/ns/net"] + command
    return command


def unrelated_command(case, records, cores):
    """The unrelated flows: the flow generator's local mode, one thread, at the case's rate."""
    return ["taskset", "-c", ",".join(map(str, cores)), FLOW_GENERATOR, "local",
            str(case.unrelated), f"{case.seconds:g}", "--threads", "1", "--records", records]


def run_generator(case, records, cores, peer, on_start):
    """Runs the generator, and the unrelated flows' beside it if the case has them; calls
    `on_start` just before they start (for the residents, once all hold their descriptors).
    Returns the generator's fields (sent, rate, pid, ...) and when the last of them ended."""
    if case.maker == "curl":
        on_start()
        return run_curls(case, records, cores)
    announces = case.maker == "residents"
    generator = subprocess.Popen(
        generator_command(case, records, cores, peer), text=True, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, stdin=subprocess.PIPE if announces else subprocess.DEVNULL,
        preexec_fn=die_with_parent)
    side = None
    try:
        if announces and not generator.stdout.readline().startswith("ready"):
            raise RuntimeError(f"generator did not start: {generator.stderr.read().strip()}")
        on_start()
        if announces:
            generator.stdin.write("go\n")
            generator.stdin.flush()
        if case.unrelated:
            side = subprocess.Popen(unrelated_command(case, records + ".unrelated", cores),
                                    text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        out, err = generator.communicate(timeout=case.seconds + 120)
        if generator.returncode != 0:
            raise RuntimeError(f"generator failed: {err.strip()}")
        if side is not None:
            _, side_err = side.communicate(timeout=case.seconds + 120)
            if side.returncode != 0:
                raise RuntimeError(f"unrelated flows' generator failed: {side_err.strip()}")
    finally:
        for process in (generator, side):
            if process is not None and process.poll() is None:
                stop_process(process)
    return dict(item.split("=") for item in out.split()), time.monotonic_ns()


def run_curls(case, records, cores):
    """The curl case's flows: `rate` requests a second to the HTTP server, each from a new curl
    process pinned to the generator's cores, which writes the local address and port it had.
    A flow's time is taken just before its curl is started, so that its lateness includes
    curl's own start (a few milliseconds). Writes the records; returns what run_generator
    returns."""
    count = round(case.rate * case.seconds)
    command = [CURL, "-q", "--silent", "--noproxy", "*", "--max-time", "10", "--output",
               "/dev/null", "--write-out", "%{local_ip} %{local_port}",
               f"http://127.0.0.1:{SERVER_PORT}/"]
    environment = {key: value for key, value in os.environ.items() if "proxy" not in key.lower()}

    def pinned():
        os.sched_setaffinity(0, cores)
        die_with_parent()

    started = []
    start = time.monotonic() + 0.02
    for number in range(count):
        delay = start + number / case.rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        started.append((time.monotonic_ns(), subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, env=environment, preexec_fn=pinned)))
    last = time.monotonic()
    lines, errors = [], 0
    for when, curl in started:
        fields = curl.communicate(timeout=30)[0].split()
        if curl.returncode != 0 or len(fields) != 2:
            errors += 1
            continue
        lines.append(f"{when} TCP {fields[0]} {fields[1]} 127.0.0.1 {SERVER_PORT} {curl.pid} "
                     f"{CURL}\n")
    with open(records, "w", encoding="utf-8") as out:
        out.writelines(lines)
    seconds = max(last - start, 1e-9)
    return {"sent": len(lines), "errors": errors, "seconds": f"{seconds:.3f}",
            "rate": len(lines) / seconds, "pid": os.getpid()}, time.monotonic_ns()


def owners(case, flows, generator, server):
    """Who is right and who is the other end, for each flow, as functions of its index. An
    unrelated flow's right owner is the process that made it, and it has no other end."""
    if case.maker in ("inbound", "deaf"):
        return ((lambda index: flows.owner[index] if flows.unrelated[index] else server),
                (lambda index: None))
    if case.maker == "tcp":
        other = (int(generator["server_pid"]), "flow_generator")
    else:
        other = server
    return (lambda index: flows.owner[index]), (lambda index: other)


class Profiler:
    """`perf record -g` of one build from start() to stop(); top() is the top of its report."""

    def __init__(self, daemon, path):
        self.daemon = daemon
        self.path = path
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["perf", "record", "-g", "-q", "-o", self.path, "-p",
                                      str(self.daemon.proc.pid)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=die_with_parent)

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc, signal.SIGINT, timeout=60)

    def top(self):
        """The flat profile and the call graph of the hottest symbols, without the comments."""
        texts = []
        for options in (["-g", "none", "--percent-limit", "0.5"], ["--percent-limit", "3"]):
            report = subprocess.run(["perf", "report", "--stdio", "--no-children", "-i",
                                     self.path] + options, capture_output=True, text=True)
            lines = [line for line in report.stdout.splitlines()
                     if line.strip() and not line.startswith("#")]
            texts.append("\n".join(lines[:PROFILE_LINES]))
        return texts


def said(daemon):
    """The lines a build wrote on its standard error, but its start and stop notes."""
    with open(daemon.err_path, encoding="utf-8", errors="replace") as err:
        lines = [line.strip() for line in err]
    return [line for line in lines if line and not any(
        note in line for note in ("listening for conntrack", "shutting down"))][-STDERR_LINES:]


def inside(args):
    stop_on_signals()
    enter_namespace()
    case = case_of(args, args.case)
    binaries = binaries_of(PROGRAM, args.binary)
    load = load_of(args) if case.loaded else None
    listen_cores, generator_cores, shared = core_plan(2 * len(binaries) + 1)
    root = tempfile.mkdtemp(prefix="flowscribe-busy-bench.")
    daemons, peer, filler, server, busy, profiler = [], None, None, None, [], None
    try:
        if case.maker in ("inbound", "deaf"):
            peer = make_peer()
        if load is not None:
            filler = start_fillers(*load)
        if case.port_range:
            # After the loaded host's sockets, which took theirs from the usual range.
            with open("/proc/sys/net/ipv4/ip_local_port_range", "w", encoding="ascii") as ports:
                ports.write(case.port_range + "\n")
        for number, (name, path) in enumerate(binaries):
            daemons.append(Daemon(name, path, listen_cores[number],
                                  listen_cores[len(binaries) + number],
                                  os.path.join(root, name)))
        for daemon in daemons:
            daemon.wait_joined()
        busy = start_busy_loops([daemon.core for daemon in daemons], case.busy_loops)
        server_owner = None
        if case.maker == "curl":
            server, server_owner = start_http_server(listen_cores[-1], root)
        elif case.maker not in ("udp", "tcp", "senders", "residents"):
            server, server_owner = start_server(case, listen_cores[-1])
        if args.profile:
            profiler = Profiler(next(d for d in daemons if d.name == args.profile),
                                os.path.join(root, "perf.data"))
        time.sleep(0.5)
        started = {}

        def on_start():
            started["processes"] = sum(1 for entry in os.listdir("/proc") if entry.isdigit())
            started["load"] = os.getloadavg()
            started["counters"] = {daemon.name: daemon.counters() for daemon in daemons}
            started["flows"] = flows_counter()
            if profiler is not None:
                profiler.start()

        records = os.path.join(root, "flows")
        generator, generator_end = run_generator(case, records, generator_cores, peer, on_start)
        flows = read_flows(records)
        if case.unrelated:
            read_flows(records + ".unrelated", flows, unrelated=True)
        for daemon in daemons:
            daemon.matcher = Matcher(flows)
        wait_for_lines(daemons, len(flows.made_ns), generator_end, args.wait)
        after = {daemon.name: daemon.counters() for daemon in daemons}
        profile = None
        if profiler is not None:
            profiler.stop()
            profile = {"name": profiler.daemon.name, "reports": profiler.top()}
        right_of, other_of = owners(case, flows, generator, server_owner)
        before = started["counters"]
        result = {
            "case": dataclasses.asdict(case), "load": load,
            "flows": sum(1 for unrelated in flows.unrelated if not unrelated),
            "unrelated": sum(flows.unrelated),
            "counted": flows_counter() - started["flows"], "generator": generator,
            "load average": [started["load"][0], os.getloadavg()[0]],
            "processes": started["processes"], "shared cores": shared,
            "ports used again": source_ports_used_again(flows) if case.port_range else None,
            "waited for lines s": time.monotonic() - generator_end / 1e9,
            "daemons": [figures(daemon, flows, right_of, other_of, generator_end,
                                before[daemon.name], after[daemon.name]) for daemon in daemons],
            "profile": profile,
        }
        # What each build says on its standard error, its counts when it stops among them.
        stop_listeners(daemons)
        for daemon, figure in zip(daemons, result["daemons"]):
            figure["stderr"] = said(daemon)
        with open(args.result, "w", encoding="utf-8") as out:
            json.dump(result, out)
    finally:
        if profiler is not None:
            profiler.stop()
        for process in busy:
            stop_process(process)
        stop_listeners(daemons)
        for process in [daemon.reader for daemon in daemons] + [server, peer]:
            if process is not None:
                stop_process(process)
        if filler is not None:
            stop_fillers(filler)
        subprocess.run(["rm", "-rf", root], check=False)
    return 0


# --- the report --------------------------------------------------------------------------------

COLUMNS = (
    # (heading, width, key, format)
    ("NEW lines", 9, "lines", "{:d}"),
    ("missing", 7, "missing", "{:d}"),
    ("right %", 7, "right %", "{:.1f}"),
    ("other %", 7, "other %", "{:.1f}"),
    ("wrong %", 7, "wrong %", "{:.1f}"),
    ("unnamed %", 9, "unnamed %", "{:.1f}"),
    ("p50 ms", 8, "p50 s", "ms"),
    ("p99 ms", 8, "p99 s", "ms"),
    ("max ms", 8, "max s", "ms"),
    (">100ms", 6, "late", "{:d}"),
    (">1s", 6, "very late", "{:d}"),
    ("last s", 6, "last after end s", "{:.1f}"),
    ("CPU s", 6, "cpu s", "{:.1f}"),
    ("VmHWM", 7, "VmHWM kB", "mb"),
    ("waited", 7, "waited s", "ms"),
    ("dropped", 7, "dropped", "{:d}"),
)
# The figures that only some cases print, after the common ones: by the names in Case.columns.
EXTRA_COLUMNS = {
    "wrong": (("wrong", 6, "wrong n", "{:d}"),),
    "µs/conn": (("µs/conn", 8, "cpu us/flow", "{:.1f}"),),
    "unrelated": (("unrel right %", 13, "unrel right %", "{:.1f}"),
                  ("unrel p99 ms", 12, "unrel p99 s", "ms"),
                  ("unrel max ms", 12, "unrel max s", "ms")),
}
# (heading, key, format) of the summary's columns.
SUMMARY_COLUMNS = (
    ("right %", "right %", "{:.1f}"),
    ("other %", "other %", "{:.1f}"),
    ("wrong", "wrong n", "{:.0f}"),
    ("missing", "missing", "{:.0f}"),
    ("p99 ms", "p99 s", "ms"),
    ("max ms", "max s", "ms"),
    (">1s", "very late", "{:.0f}"),
    ("CPU s", "cpu s", "{:.1f}"),
    ("µs/flow", "cpu us/flow", "{:.1f}"),
    ("unrel p99", "unrel p99 s", "ms"),
)


def cell(value, style):
    if value is None:
        return "-"
    if style == "ms":
        return f"{value * 1000:.0f}"
    if style == "mb":
        return f"{value / 1024:.2f}M"
    return style.format(value)


def case_title(case):
    return f"{case['scenario']}: {case['label']}"


def columns_of(case):
    return COLUMNS + tuple(column for name in case.get("columns", ())
                           for column in EXTRA_COLUMNS[name])


def report_case(result):
    case = result["case"]
    load = result["load"]
    host = (f"loaded host, {load[0]} x ({load[1]} UDP + {2 * load[2] + bool(load[2])} TCP) "
            "sockets" if load else "idle host")
    generator = result["generator"]
    log("")
    log(f"== {case_title(case)} ({host}; {case['seconds']:g} s; run {result['run'] + 1})")
    unrelated = (f" and {result['unrelated']} unrelated ones ({case['unrelated']}/s from a "
                 "long-lived local process)" if result.get("unrelated") else "")
    reused = (f"; local port range {case['port_range']}: {result['ports used again']} flows "
              "from a source port that an earlier flow had" if case.get("port_range") else "")
    log(f"   {result['flows']} flows made{unrelated} (ct state new counter: "
        f"{result['counted']}), generator kept {float(generator['rate']):.0f}/s{reused}; "
        f"load average "
        f"{result['load average'][0]:.1f} -> {result['load average'][1]:.1f}; "
        f"{result['processes']} processes on the machine; waited "
        f"{result['waited for lines s']:.1f} s for lines after the generator ended")
    if case.get("busy_loops"):
        log(f"   {case['busy_loops']} busy loops on each build's core, from after the builds "
            "started to the end of the case")
    columns = columns_of(case)
    header = f"   {'binary':<12} " + " ".join(f"{h:>{w}}" for h, w, _, _ in columns)
    log(header)
    log("   " + "-" * (len(header) - 3))
    for daemon in result["daemons"]:
        log(f"   {daemon['name']:<12} " + " ".join(
            f"{cell(daemon.get(key), style):>{width}}" for _, width, key, style in columns))
        notes = []
        if daemon["queued at stop"]:
            notes.append(f"{daemon['queued at stop']} bytes still queued at the stop")
        if daemon["others"]:
            notes.append(f"{daemon['others']} NEW lines of other flows")
        if daemon["wrong names"]:
            notes.append("named wrong: " + ", ".join(f"{count} {name}"
                                                     for name, count in daemon["wrong names"]))
        if daemon.get("unrel missing"):
            notes.append(f"{daemon['unrel missing']} unrelated flows without a line")
        if notes:
            log(f"   {'':<12} ({'; '.join(notes)})")
        for line in daemon.get("stderr", ()):
            log(f"   {'':<12} stderr: {line}")
    if result["shared cores"]:
        log("   (FEW CORES: builds, readers and generator share cores)")
    if result.get("profile"):
        flat, graph = result["profile"]["reports"]
        log(f"   profile of {result['profile']['name']} (perf record -g), flat:")
        log("\n".join("     " + line for line in flat.splitlines()))
        log("   and the call graph of its hottest symbols:")
        log("\n".join("     " + line for line in graph.splitlines()))


def report_summary(results):
    if not results:
        return
    log("")
    log("Summary (medians over the runs of each case): named right, named after the other end, "
        "flows named after another process, lines missing, lateness p99 and max, lines later "
        "than 1 s, CPU seconds and µs per flow of the case, lateness p99 of the unrelated "
        "flows")
    header = f"{'case':<52} {'binary':<12} " + " ".join(f"{h:>9}" for h, _, _ in SUMMARY_COLUMNS)
    log(header)
    log("-" * len(header))
    rows = collections.OrderedDict()
    for result in results:
        for daemon in result["daemons"]:
            rows.setdefault((case_title(result["case"]), daemon["name"]), []).append(daemon)
    for (title, name), runs in rows.items():
        def middle(key, runs=runs):
            values = [run.get(key) for run in runs if run.get(key) is not None]
            return statistics.median(values) if values else None
        cells = [cell(middle(key), style) for _, key, style in SUMMARY_COLUMNS]
        log(f"{title[:52]:<52} {name:<12} " + " ".join(f"{c:>9}" for c in cells))


def main():
    argv = sys.argv[1:]
    args = parse_args(argv)
    if args.reader:
        return read_stamped(args.reader)
    if args.inside:
        try:
            return inside(args)
        except KeyboardInterrupt:
            log(f"{PROGRAM}: stopped; everything it started is stopped too")
            return 130
    return outside(args, argv)


if __name__ == "__main__":
    sys.exit(main())
