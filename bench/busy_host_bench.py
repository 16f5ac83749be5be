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


@dataclasses.dataclass(frozen=True)
class Case:
    """One measured case. `maker` says who makes the flows: the busy generator's "client" (one
    long-lived process), "programs" (new programs) or "inbound" (a client in the peer namespace
    to a server here); or the flow generator's "udp" (its local mode) and "tcp" modes."""
    scenario: str
    label: str
    loaded: bool
    maker: str
    rate: int
    seconds: float
    hold_ms: int = 10
    threads: int = 1
    listen: str = "127.0.0.1"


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
)
SCENARIOS = list(dict.fromkeys(case.scenario for case in CASES))


# --- command line ------------------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="flowscribe busy-host benchmark (run as root via "
                    "bench/run_busy_host_bench.sh)")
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
                        help="the loaded host's sockets all UDP, as the event benchmark's")
    parser.add_argument("--seconds", type=float, help="seconds of traffic in every case "
                        "(default: each case's own, 5 to 20)")
    parser.add_argument("--repeats", type=int, default=1, help="runs of each case (1)")
    parser.add_argument("--wait", type=float, default=120.0,
                        help="seconds to wait after the generator ends for lines to come (120)")
    parser.add_argument("--tcp-hash", type=int, metavar="BUCKETS",
                        help="give each case's namespace a TCP connection hash of its own of "
                             "this size, as a machine with less memory has, instead of the "
                             "host's (whose whole walk is the cost of a read of /proc/net/tcp)")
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
    binaries_of(PROGRAM, args.binary)
    cases = selected_cases(args)
    largest = max(case_of(args, index).rate * case_of(args, index).seconds for index in cases)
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
    """What the generator made: one record each, and the records by endpoints (in the order
    made, for a pair of endpoints used again)."""
    made_ns: list
    owner: list  # (pid, name) of the process that made it
    by_key: dict


def read_flows(path):
    flows = Flows([], [], collections.defaultdict(list))
    with open(path, encoding="utf-8") as records:
        for line in records:
            when, protocol, src, sport, dst, dport, pid, name = line.split()
            flows.by_key[(protocol, src, sport, dst, dport)].append(len(flows.made_ns))
            flows.made_ns.append(int(when))
            flows.owner.append((int(pid), name))
    return flows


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


def figures(daemon, flows, right_of, other_of, generator_end_ns, before, after):
    """The figures of one build for one case."""
    matcher = daemon.matcher
    shares = collections.Counter()
    wrong_names = collections.Counter()
    for index, named in enumerate(matcher.named):
        if matcher.arrival[index] is None:
            continue
        if named is None:
            shares["unnamed"] += 1
        elif named == right_of(index):
            shares["right"] += 1
        elif named == other_of(index):
            shares["other"] += 1
        else:
            shares["wrong"] += 1
            wrong_names[named[1]] += 1
    late = sorted((arrival - made) / 1e9 for arrival, made in zip(matcher.arrival, flows.made_ns)
                  if arrival is not None)
    arrivals = [arrival for arrival in matcher.arrival if arrival is not None]
    made = len(flows.made_ns)
    return {
        "name": daemon.name, "pid": daemon.proc.pid, "core": daemon.core,
        "reader_core": daemon.reader_core,
        "lines": matcher.matched, "missing": made - matcher.matched, "others": matcher.others,
        "wrong names": wrong_names.most_common(3),
        **{f"{kind} %": percent(shares[kind], made)
           for kind in ("right", "other", "wrong", "unnamed")},
        "p50 s": quantile(late, 0.50), "p99 s": quantile(late, 0.99),
        "max s": late[-1] if late else None,
        "late": sum(1 for value in late if value > LATE_S),
        "very late": sum(1 for value in late if value > VERY_LATE_S),
        "last after end s": (max(arrivals) - generator_end_ns) / 1e9 if arrivals else None,
        "cpu s": after["cpu"] - before["cpu"], "waited s": after["waited"] - before["waited"],
        "dropped": after["drops"] - before["drops"],
        "queued at stop": socket_state(daemon.inode)["rmem"],
        "VmHWM kB": daemon.status_kb().get("VmHWM"),
    }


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


def start_server(case, core):
    """The busy generator's server, pinned; returns it and its (pid, name)."""
    server = subprocess.Popen(["taskset", "-c", str(core), BUSY_GENERATOR, "server", case.listen,
                               str(SERVER_PORT), str(SERVER_PORTS)], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, text=True, preexec_fn=die_with_parent)
    fields = dict(item.split("=") for item in server.stdout.readline().split()[1:])
    return server, (int(fields["pid"]), fields["name"])


def generator_command(case, records, cores, peer):
    pinned = ["taskset", "-c", ",".join(map(str, cores))]
    paced = [str(case.rate), f"{case.seconds:g}"]
    if case.maker in ("udp", "tcp"):
        mode = "local" if case.maker == "udp" else "tcp"
        return pinned + [FLOW_GENERATOR, mode] + paced + [
            "--threads", str(FLOW_GENERATOR_THREADS), "--records", records]
    target = HOST_ADDRESS if case.maker == "inbound" else "127.0.0.1"
    mode = "programs" if case.maker == "programs" else "client"
    command = pinned + [BUSY_GENERATOR, mode, target, str(SERVER_PORT), str(SERVER_PORTS)] + paced
    command += ["--hold-ms", str(case.hold_ms), "--records", records]
    if mode == "client":
        command += ["--threads", str(case.threads)]
    if peer is not None:
        command = ["nsenter", f"--net=/proc/{peer.pid}/ns/net"] + command
    return command


def run_generator(case, records, cores, peer):
    """Runs the generator; its fields (sent, rate, pid, ...) and when it ended."""
    result = subprocess.run(generator_command(case, records, cores, peer), capture_output=True,
                            text=True, timeout=case.seconds + 120, preexec_fn=die_with_parent)
    ended = time.monotonic_ns()
    if result.returncode != 0:
        raise RuntimeError(f"generator failed: {result.stderr.strip()}")
    return dict(item.split("=") for item in result.stdout.split()), ended


def owners(case, flows, generator, server):
    """Who is right and who is the other end, for each flow, as functions of its index."""
    if case.maker == "inbound":
        return (lambda index: server), (lambda index: None)
    if case.maker == "tcp":
        other = (int(generator["server_pid"]), "flow_generator")
    else:
        other = server
    return (lambda index: flows.owner[index]), (lambda index: other)


def inside(args):
    stop_on_signals()
    enter_namespace()
    case = case_of(args, args.case)
    binaries = binaries_of(PROGRAM, args.binary)
    load = load_of(args) if case.loaded else None
    listen_cores, generator_cores, shared = core_plan(2 * len(binaries) + 1)
    root = tempfile.mkdtemp(prefix="flowscribe-busy-bench.")
    daemons, peer, filler, server = [], None, None, None
    try:
        if case.maker == "inbound":
            peer = make_peer()
        if load is not None:
            filler = start_fillers(*load)
        for number, (name, path) in enumerate(binaries):
            daemons.append(Daemon(name, path, listen_cores[number],
                                  listen_cores[len(binaries) + number],
                                  os.path.join(root, name)))
        for daemon in daemons:
            daemon.wait_joined()
        if case.maker not in ("udp", "tcp"):
            server, server_owner = start_server(case, listen_cores[-1])
        else:
            server_owner = None
        time.sleep(0.5)
        processes = sum(1 for entry in os.listdir("/proc") if entry.isdigit())
        load_before = os.getloadavg()
        before = {daemon.name: daemon.counters() for daemon in daemons}
        counted = flows_counter()
        records = os.path.join(root, "flows")
        generator, generator_end = run_generator(case, records, generator_cores, peer)
        flows = read_flows(records)
        for daemon in daemons:
            daemon.matcher = Matcher(flows)
        wait_for_lines(daemons, len(flows.made_ns), generator_end, args.wait)
        after = {daemon.name: daemon.counters() for daemon in daemons}
        right_of, other_of = owners(case, flows, generator, server_owner)
        result = {
            "case": dataclasses.asdict(case), "load": load, "flows": len(flows.made_ns),
            "counted": flows_counter() - counted, "generator": generator,
            "load average": [load_before[0], os.getloadavg()[0]], "processes": processes,
            "shared cores": shared,
            "waited for lines s": time.monotonic() - generator_end / 1e9,
            "daemons": [figures(daemon, flows, right_of, other_of, generator_end,
                                before[daemon.name], after[daemon.name]) for daemon in daemons],
        }
        with open(args.result, "w", encoding="utf-8") as out:
            json.dump(result, out)
    finally:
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
SUMMARY_COLUMNS = ("right %", "other %", "missing", "p99 ms", "max ms", ">1s", "CPU s")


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


def report_case(result):
    case = result["case"]
    load = result["load"]
    host = (f"loaded host, {load[0]} x ({load[1]} UDP + {2 * load[2] + bool(load[2])} TCP) "
            "sockets" if load else "idle host")
    generator = result["generator"]
    log("")
    log(f"== {case_title(case)} ({host}; {case['seconds']:g} s; run {result['run'] + 1})")
    log(f"   {result['flows']} flows made (ct state new counter: {result['counted']}), "
        f"generator kept {float(generator['rate']):.0f}/s; load average "
        f"{result['load average'][0]:.1f} -> {result['load average'][1]:.1f}; "
        f"{result['processes']} processes on the machine; waited "
        f"{result['waited for lines s']:.1f} s for lines after the generator ended")
    header = f"   {'binary':<12} " + " ".join(f"{h:>{w}}" for h, w, _, _ in COLUMNS)
    log(header)
    log("   " + "-" * (len(header) - 3))
    for daemon in result["daemons"]:
        log(f"   {daemon['name']:<12} " + " ".join(
            f"{cell(daemon[key], style):>{width}}" for _, width, key, style in COLUMNS))
        notes = []
        if daemon["queued at stop"]:
            notes.append(f"{daemon['queued at stop']} bytes still queued at the stop")
        if daemon["others"]:
            notes.append(f"{daemon['others']} NEW lines of other flows")
        if daemon["wrong names"]:
            notes.append("named wrong: " + ", ".join(f"{count} {name}"
                                                     for name, count in daemon["wrong names"]))
        if notes:
            log(f"   {'':<12} ({'; '.join(notes)})")
    if result["shared cores"]:
        log("   (FEW CORES: builds, readers and generator share cores)")


def report_summary(results):
    if not results:
        return
    log("")
    log("Summary (medians over the runs of each case): named right, named after the other end, "
        "lines missing, lateness p99 and max, lines later than 1 s, CPU seconds")
    header = f"{'case':<52} {'binary':<12} " + " ".join(f"{h:>8}" for h in SUMMARY_COLUMNS)
    log(header)
    log("-" * len(header))
    rows = collections.OrderedDict()
    for result in results:
        for daemon in result["daemons"]:
            rows.setdefault((case_title(result["case"]), daemon["name"]), []).append(daemon)
    for (title, name), runs in rows.items():
        def middle(key, runs=runs):
            values = [run[key] for run in runs if run[key] is not None]
            return statistics.median(values) if values else None
        cells = [cell(middle("right %"), "{:.1f}"), cell(middle("other %"), "{:.1f}"),
                 cell(middle("missing"), "{:.0f}"), cell(middle("p99 s"), "ms"),
                 cell(middle("max s"), "ms"), cell(middle("very late"), "{:.0f}"),
                 cell(middle("cpu s"), "{:.1f}")]
        log(f"{title[:52]:<52} {name:<12} " + " ".join(f"{c:>8}" for c in cells))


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
