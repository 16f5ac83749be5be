#!/usr/bin/env python3
"""The event benchmark: flowscribe builds and the conntrack tool, side by side, under bursts.

Run as root through bench/run_event_bench.sh, which builds the release preset first. This
program raises the host's conntrack table limit for the run (and puts it back), then runs
itself again inside a private network namespace, where it starts every listener at once, each
pinned to a core of its own, offers paced bursts of fresh flows from bench/flow_generator on
other cores, and prints per rate and per listener what was offered, written, dropped and lost,
the CPU time per event, and the peak resident memory.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_host import (REPO, UDP_TIMEOUT, Listener, binaries_of, conntrack_limit, core_plan,
                        die_with_parent, enter_namespace, flows_counter, fmt_mb, hold_lock, log,
                        netlink_rows, percent, run_in_namespace, socket_state, start_fillers,
                        stop_fillers, stop_listeners, stop_on_signals, table_drops)

PEER_COMMAND = ["conntrack", "-E", "-e", "NEW,DESTROY", "-o", "timestamp"]
DEFAULT_RATES = [25_000, 50_000, 100_000, 150_000, 200_000, 300_000]
SMALL_RATES = [10_000, 25_000, 50_000, 100_000]
MILLION = 1_000_000
FIRST_PORT = 1024
LAST_SOURCE_PORT = 19999
PORTS_PER_SOCKET = 40_000  # of the 45536 destination ports, with room to spare


# --- command line ----------------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="flowscribe event benchmark (run as root via bench/run_event_bench.sh)",
        epilog="modes: fwd, UDP from 127.0.0.2 to 127.0.0.3, every line FWD and no owner "
               "lookup; local, 128 long-lived UDP sockets on 127.0.0.1, every line LOOP with "
               "its owner; tcp, new TCP connections to a server child on 127.0.0.1, held about "
               "10 ms and reset, LOOP with owners and DESTROY events 10 s later")
    parser.add_argument("--binary", action="append", default=[], metavar="NAME=PATH",
                        help="a flowscribe binary to run; give it several times to run builds "
                             "side by side in the same run (default: "
                             "release=build/release/src/flowscribe)")
    parser.add_argument("--receivers", action="append", default=[], metavar="NAME=N",
                        help="run the build NAME with --receivers=N (N event sockets and "
                             "threads), on N cores of its own")
    parser.add_argument("--no-peer", action="store_true", help="leave `conntrack -E` out")
    parser.add_argument("--mode", choices=["fwd", "local", "tcp"], default="fwd",
                        help="the kind of flows (default fwd; below)")
    parser.add_argument("--rates", metavar="25k,50k,...",
                        help="the rates in new flows a second (default 25k,50k,100k,150k,200k,"
                             "300k; 10k,25k,50k,100k on a machine with too few cores)")
    parser.add_argument("--duration", type=float, default=5.0, metavar="S",
                        help="seconds per rate (default 5: long enough that the 8 MiB queue "
                             "alone cannot absorb a burst)")
    parser.add_argument("--repeats", type=int, default=1, metavar="N",
                        help="runs of each rate; the summary gives medians (default 1)")
    parser.add_argument("--long", action="store_true", help="one 30 s run at 100k/s")
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="generator threads (default: enough for the rate and the number "
                             "of listeners)")
    parser.add_argument("--load", type=int, default=0, metavar="N",
                        help="a loaded host: N processes holding 40 UDP sockets each, started "
                             "before the generator, so that every owner scan that misses passes "
                             "their descriptors first and /proc/net/udp holds their rows")
    parser.add_argument("--generator",
                        default=os.path.join(REPO, "build/release/bench/flow_generator"),
                        help="the flow generator (default: the release build's)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.long:
        args.rates = args.rates or "100k"
        args.duration = 30.0
    return args


def parse_rate(text):
    text = text.strip().lower()
    scale = 1000 if text.endswith("k") else 1
    return int(float(text.rstrip("k")) * scale)


def listeners_of(args):
    return binaries_of("event_bench", args.binary, reserved=("conntrack",))


def receivers_of(args):
    """The event sockets each build is asked to receive with (--receivers NAME=N), 1 unless
    asked; exits on a name that is no build's or a count that is not 1 to 4."""
    names = {name for name, _ in listeners_of(args)}
    asked = {}
    for item in args.receivers:
        name, _, count = item.partition("=")
        if name not in names or count not in ("1", "2", "3", "4"):
            sys.exit(f"event_bench: --receivers {item}: give NAME=N, N from 1 to 4, for a "
                     "--binary NAME")
        asked[name] = int(count)
    return asked


def cores_needed(args):
    """Cores for the listeners: one each, and N for a build asked for N receivers."""
    asked = receivers_of(args)
    return sum(asked.get(name, 1) for name, _ in listeners_of(args)) + (0 if args.no_peer else 1)


def rates_of(args, shared):
    if args.rates:
        return [parse_rate(r) for r in args.rates.split(",") if r.strip()]
    return SMALL_RATES if shared else DEFAULT_RATES


# --- outside the namespace: the table limit ----------------------------------------------------


def outside(args, argv):
    lock = hold_lock("event_bench")
    rates = rates_of(args, core_plan(cores_needed(args))[2])
    # The table is emptied between rates, so it must hold the largest single burst.
    needed = int(max(rates) * args.duration * 1.1) + 65536
    with lock, conntrack_limit(needed):
        return run_in_namespace("event_bench", __file__, ["--inside"] + argv)


# --- inside the namespace --------------------------------------------------------------------


class OutputFile:
    """Counts the lines of a listener's output as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.new = 0
        self.destroy = 0
        self.owned = 0
        self.partial = b""

    def update(self, is_peer):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        data = self.partial + data
        cut = data.rfind(b"\n") + 1
        self.partial = data[cut:]
        data = data[:cut]
        if is_peer:
            self.new += data.count(b"[NEW]")
            self.destroy += data.count(b"[DESTROY]")
        else:
            self.new += data.count(b"] [NEW   ] [")
            self.destroy += data.count(b"] [DESTROY] [")
            self.owned += data.count(b" [app:")

    def truncate(self):
        os.truncate(self.path, 0)
        self.offset = 0


class EventListener(Listener):
    """A listener whose standard output goes to a file, counted as it grows, on the cores
    `core` (a taskset list) with `receivers` event sockets."""

    def __init__(self, name, command, core, workdir, is_peer, receivers=1):
        self.is_peer = is_peer
        self.receivers = receivers
        self.inodes = []
        self.out = OutputFile(os.path.join(workdir, "stdout"))
        with open(self.out.path, "ab") as out:
            super().__init__(name, command, core, workdir, out)

    def find_sockets(self):
        """The inodes of every conntrack event socket of this process."""
        try:
            inodes = {int(os.readlink(f"/proc/{self.proc.pid}/fd/{fd}")[8:-1])
                      for fd in os.listdir(f"/proc/{self.proc.pid}/fd")
                      if os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith("socket:[")}
        except OSError:
            return []
        return [row["inode"] for row in netlink_rows()
                if row["inode"] in inodes and row["groups"] != 0]

    def wait_joined(self, timeout=10):
        super().wait_joined(timeout)
        deadline = time.monotonic() + timeout
        while len(self.find_sockets()) < self.receivers:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} joined {len(self.find_sockets())} of "
                                   f"{self.receivers} event sockets (see {self.err_path})")
            time.sleep(0.05)
        self.inodes = self.find_sockets()

    def socket_state(self):
        """Bytes queued and events dropped, summed over the listener's event sockets."""
        states = [socket_state(inode) for inode in self.inodes]
        return {"rmem": sum(s["rmem"] for s in states), "drops": sum(s["drops"] for s in states)}


def flush_table():
    """Empties this namespace's table between rates (the listeners see DESTROY events)."""
    subprocess.run(["conntrack", "-F"], capture_output=True, check=False)


def drain(listeners, timeout=120.0):
    """Waits until every listener's queue is empty and its output has stopped growing."""
    deadline = time.monotonic() + timeout
    stable_since = None
    last = None
    while time.monotonic() < deadline:
        for item in listeners:
            item.out.update(item.is_peer)
        now = tuple((i.out.offset, i.socket_state()["rmem"]) for i in listeners)
        idle = all(rmem == 0 for _, rmem in now)
        if idle and now == last:
            stable_since = stable_since or time.monotonic()
            if time.monotonic() - stable_since >= 0.3:
                return True
        else:
            stable_since = None
        last = now
        time.sleep(0.05)
    log("event_bench: listeners still busy after the drain timeout")
    return False


def snapshot(listeners):
    result = {"offered": flows_counter(), "table_drops": table_drops(), "at": time.monotonic()}
    for item in listeners:
        result[item.name] = {
            "new": item.out.new, "destroy": item.out.destroy, "owned": item.out.owned,
            "drops": item.socket_state()["drops"], "cpu": item.cpu_seconds(), "at": time.monotonic(),
            "waited": item.waited_seconds(),
            "enobufs": item.enobufs_reports()}
    return result


def generator_threads(args, rate, cores, shared, listeners):
    """Threads enough that the generator, not the kernel, sets the pace. The kernel delivers
    each event to every listener from the sending thread: a thread keeps about 200k/s divided
    by one more than the number of listeners on a quiet machine; plan for half that."""
    if args.threads:
        return args.threads
    if shared:
        return len(cores)
    needed = -(-rate * (listeners + 1) // 100_000)
    return max(1, min(len(cores), max(4, needed)))


def run_generator(args, rate, port_base, cores, threads):
    flows = rate * args.duration
    sockets = max(256, int(flows / PORTS_PER_SOCKET) + 1)
    command = ["taskset", "-c", ",".join(map(str, cores)), args.generator, args.mode, str(rate),
               str(args.duration), "--threads", str(threads), "--port-base", str(port_base)]
    if args.mode == "fwd":
        command += ["--sockets", str(sockets)]
    used = sockets if args.mode == "fwd" else 128
    result = subprocess.run(command, capture_output=True, text=True,
                            timeout=args.duration + 60, preexec_fn=die_with_parent)
    if result.returncode != 0:
        raise RuntimeError(f"flow_generator failed: {result.stderr.strip()}")
    fields = dict(item.split("=") for item in result.stdout.split())
    return int(fields["sent"]), int(fields["errors"]), used, float(fields["rate"])


def fmt_rate(rate):
    return f"{rate // 1000}k" if rate % 1000 == 0 else str(rate)


def fmt_rate_k(rate):
    return f"{rate / 1000:.1f}k"


FILLER_SOCKETS = 40


def udp_rows():
    with open("/proc/net/udp", encoding="ascii") as table:
        return sum(1 for _ in table) - 1


def inside(args):
    stop_on_signals()
    enter_namespace()
    binaries = listeners_of(args)
    asked = receivers_of(args)
    listen_cores, gen_cores, shared = core_plan(cores_needed(args))
    rates = rates_of(args, shared)
    if args.mode == "local" and max(rates) * args.duration > 128 * PORTS_PER_SOCKET:
        sys.exit("event_bench: mode local has 128 sockets; lower the rate or the duration")
    root = tempfile.mkdtemp(prefix="flowscribe-event-bench.")
    log(f"machine: {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable), "
        f"kernel {os.uname().release}; " + ("FEW CORES: listeners and generator share cores, "
                                            "rates lowered" if shared else
                                            "each listener on a core of its own"))
    log(f"mode {args.mode}; {args.duration:g} s per rate, {args.repeats} run(s) each; "
        f"generator on cores {','.join(map(str, gen_cores))}, "
        f"{args.threads or ('one per core' if shared else 'at least 4')} sending threads "
        "(see 'thr')")
    log(f"conntrack table: UDP timeouts set to {UDP_TIMEOUT} s in the namespace (no DESTROY "
        "during a burst); the table is flushed between rates, and the DESTROY events of the "
        "flush are drained before the next rate and not counted")
    listeners = []
    filler = None
    try:
        if args.load > 0:
            filler = start_fillers(args.load, FILLER_SOCKETS)
            log(f"loaded host: {args.load} processes holding {FILLER_SOCKETS} UDP sockets each "
                f"({udp_rows()} rows in /proc/net/udp)")
        taken = 0
        for name, path in binaries:
            workdir = os.path.join(root, name)
            os.mkdir(workdir)
            count = asked.get(name, 1)
            cores = ",".join(map(str, listen_cores[taken:taken + count]))
            taken += count
            command = [path] + ([f"--receivers={count}"] if name in asked else [])
            listeners.append(EventListener(name, command, cores, workdir, False, count))
        if not args.no_peer:
            workdir = os.path.join(root, "conntrack")
            os.mkdir(workdir)
            listeners.append(EventListener("conntrack", PEER_COMMAND, listen_cores[-1], workdir, True))
        for item in listeners:
            item.wait_joined()
            log(f"listener {item.name}: pid {item.proc.pid}, cores {item.core}, "
                f"{' '.join(item.proc.args[3:])}")
        time.sleep(0.3)
        for item in listeners:
            item.out.update(item.is_peer)
            item.memory["idle"] = item.status_kb()
        results = run_rates(args, rates, listeners, gen_cores, shared)
        for item in listeners:
            item.memory["end"] = item.status_kb()
        report(args, rates, listeners, results)
    finally:
        stop_listeners(listeners)
        if filler is not None:
            stop_fillers(filler)
        subprocess.run(["rm", "-rf", root], check=False)
    return 0


def run_rates(args, rates, listeners, gen_cores, shared):
    results = []
    port_base = FIRST_PORT
    total_new = {item.name: 0 for item in listeners}
    for rate in rates:
        for run in range(args.repeats):
            flush_table()
            drain(listeners)
            before = snapshot(listeners)
            sockets = max(256, int(rate * args.duration / PORTS_PER_SOCKET) + 1)
            if port_base + sockets > LAST_SOURCE_PORT:
                port_base = FIRST_PORT  # the table was flushed: old source ports are fresh again
            threads = generator_threads(args, rate, gen_cores, shared, len(listeners))
            sent, errors, used, achieved = run_generator(args, rate, port_base, gen_cores,
                                                         threads)
            port_base += used
            drain(listeners)
            after = snapshot(listeners)
            row = {"rate": rate, "run": run, "sent": sent, "send_errors": errors,
                   "achieved": achieved, "threads": threads,
                   "offered": after["offered"] - before["offered"],
                   "table_drops": after["table_drops"] - before["table_drops"]}
            for item in listeners:
                b, a = before[item.name], after[item.name]
                got = {key: a[key] - b[key] for key in b}
                got["lost"] = max(0, row["offered"] - got["new"])
                got["events"] = got["new"] + got["destroy"]
                got["cores"] = got["cpu"] / got["at"] if got["at"] > 0 else 0.0
                row[item.name] = got
                total_new[item.name] += got["new"]
                if total_new[item.name] >= MILLION and "million" not in item.memory:
                    item.memory["million"] = item.status_kb()
            results.append(row)
            log(progress_line(row, listeners))
            for item in listeners:
                item.out.truncate()
                log_path = os.path.join(item.workdir, "network_connections.log")
                if os.path.exists(log_path):
                    os.truncate(log_path, 0)
    return results


def progress_line(row, listeners):
    parts = [f"{fmt_rate(row['rate'])}/s run {row['run'] + 1}: offered {row['offered']}"]
    for item in listeners:
        got = row[item.name]
        parts.append(f"{item.name} lost {percent(got['lost'], row['offered']):.1f}%")
    return "; ".join(parts)


def report(args, rates, listeners, results):
    owned = args.mode != "fwd"
    header = (f"{'offered':>8} {'run':>3} {'sent/s':>7} {'thr':>3} {'flows':>9} "
              f"{'listener':<12} {'NEW lines':>9} {'DESTROY':>8} "
              f"{'dropped':>8} {'lost':>8} {'lost %':>7} {'µs/event':>8} {'waited':>7}")
    if owned:
        header += f" {'[app:':>8} {'owned %':>7}"
    log("")
    log("Per rate and listener. sent/s: the rate the generator kept, with thr threads; flows: "
        "the ruleset's 'ct state new' counter; NEW lines: in the listener's standard output; "
        "dropped: the Drops column of /proc/net/netlink for its socket; lost: flows - NEW "
        "lines; DESTROY: lines of that kind, none in mode fwd; µs/event: utime+stime "
        "(/proc/PID/stat) over all lines written; waited: time the listener was ready to run "
        "while its core ran another task (/proc/PID/schedstat), a sign of a shared machine")
    log(header)
    log("-" * len(header))
    for row in results:
        first = True
        for item in listeners:
            got = row[item.name]
            cpu = 1e6 * got["cpu"] / got["events"] if got["events"] else 0.0
            line = (f"{fmt_rate(row['rate']) + '/s' if first else '':>8} "
                    f"{row['run'] + 1 if first else '':>3} "
                    f"{fmt_rate_k(row['achieved']) if first else '':>7} "
                    f"{row['threads'] if first else '':>3} {row['offered'] if first else '':>9} "
                    f"{item.name:<12} {got['new']:>9} {got['destroy']:>8} {got['drops']:>8} "
                    f"{got['lost']:>8} "
                    f"{percent(got['lost'], row['offered']):>6.2f}% {cpu:>8.2f} "
                    f"{1000 * got['waited']:>5.0f}ms")
            if owned:
                line += (f" {got['owned']:>8} {percent(got['owned'], got['new']):>6.1f}%"
                         if not item.is_peer else f" {'-':>8} {'-':>7}")
            log(line)
            first = False
        extra = []
        if row["table_drops"]:
            extra.append(f"table drops {row['table_drops']}")
        if row["send_errors"]:
            extra.append(f"send errors {row['send_errors']}")
        if row["achieved"] < 0.97 * row["rate"]:
            extra.append(f"GENERATOR FELL BEHIND: {row['achieved']:.0f}/s with "
                         f"{row['threads']} threads")
        if abs(row["sent"] - row["offered"]) > row["sent"] * 0.001:
            extra.append(f"generator sent {row['sent']}")
        if extra:
            log(f"{'':>25}({'; '.join(extra)})")
    log("")
    log("Summary (medians over the runs of each rate)")
    header = (f"{'listener':<12} {'no loss up to':>13} {'µs/event':>9} {'ENOBUFS':>8} "
              f"{'cores':>5} {'used':>5} "
              f"{'idle HWM':>10} {'HWM after 1M':>12} {'RSS after 1M':>12} {'end HWM':>10} "
              f"{'end RSS':>10}")
    log(header)
    log("-" * len(header))
    footnote = False
    for item in listeners:
        best = None
        behind = False
        for rate in rates:
            rows = [r for r in results if r["rate"] == rate]
            if any(r[item.name]["lost"] for r in rows):
                break
            best = rate
            behind = any(r["achieved"] < 0.97 * r["rate"] for r in rows)
        cpus = [1e6 * r[item.name]["cpu"] / r[item.name]["events"]
                for r in results if r[item.name]["events"]]
        enobufs = sum(r[item.name]["enobufs"] for r in results)
        million = item.memory.get("million", {})
        best_text = (fmt_rate(best) + "/s" + ("*" if behind else "")) if best else "none"
        footnote = footnote or behind
        used = max((r[item.name]["cores"] for r in results), default=0.0)
        log(f"{item.name:<12} {best_text:>13} "
            f"{statistics.median(cpus) if cpus else 0:>9.2f} {enobufs:>8} "
            f"{item.receivers:>5} {used:>5.2f} "
            f"{fmt_mb(item.memory['idle'].get('VmHWM')):>10} "
            f"{fmt_mb(million.get('VmHWM')):>12} {fmt_mb(million.get('VmRSS')):>12} "
            f"{fmt_mb(item.memory['end'].get('VmHWM')):>10} "
            f"{fmt_mb(item.memory['end'].get('VmRSS')):>10}")
    log("cores: the cores the listener was given, and its event sockets; used: its CPU time over "
        "the burst and drain divided by their length, at most over the rates")
    if footnote:
        log("* the generator fell behind at that rate: see sent/s above")
    if len(rates) > 1:
        log("")
        log("Median lost % per rate")
        header = f"{'offered':>8} " + " ".join(f"{item.name:>12}" for item in listeners)
        log(header)
        log("-" * len(header))
        for rate in rates:
            rows = [r for r in results if r["rate"] == rate]
            cells = [statistics.median(percent(r[item.name]["lost"], r["offered"]) for r in rows)
                     for item in listeners]
            log(f"{fmt_rate(rate) + '/s':>8} " + " ".join(f"{c:>11.2f}%" for c in cells))
    if not any("million" in item.memory for item in listeners):
        log("(no listener wrote a million lines in this run: no 'after 1M' figure)")


def main():
    argv = sys.argv[1:]
    args = parse_args(argv)
    if args.inside:
        try:
            return inside(args)
        except KeyboardInterrupt:
            log("event_bench: stopped; everything it started is stopped too")
            return 130
    return outside(args, [a for a in argv if a != "--inside"])


if __name__ == "__main__":
    sys.exit(main())
