#!/usr/bin/env python3
"""The sender benchmark: what a sending program pays in CPU for the daemon's kernel records.

Run as root through bench/run_sender_bench.sh, which builds the release preset first. Each run
is a private network namespace of its own (loopback up, the benchmarks' ruleset) in which one
daemon runs pinned to a core, and bench/sender_cost, pinned to another, sends: new UDP flows to
new destinations, then a connected socket's datagrams, then new flows again, paced so that
every daemon waits for each event (as fast as it can, a daemon that keeps up waits and is woken
by each event, one that falls behind is not, and the sender pays for the wake-ups). The daemons are each --binary with its
BPF program, the first one again without it (the base: what the records cost is the
difference), and none at all. Runs of every daemon take turns, and the summary gives medians
of the CPU time per datagram, the sender thread's own and on the clock; then one more run of
each --binary with the kernel's BPF statistics on gives its programs' own time.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_host import (REPO, binaries_of, die_with_parent, enter_namespace, hold_lock, log,
                        run_in_namespace, stop_process, wait_until)
import harness

FLOWS = 20_000
PACKETS = 200_000
# The paced new flows: few enough a second that every daemon waits for each one's event.
PACED_FLOWS = 5000
PACED_GAP_US = 200
BASE = "base"


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="flowscribe sender benchmark (run as root via bench/run_sender_bench.sh)")
    parser.add_argument("--binary", action="append", default=[], metavar="NAME=PATH",
                        help="a flowscribe binary to run with its BPF program (repeatable); "
                        "default: release=build/release/src/flowscribe")
    parser.add_argument("--repeats", type=int, default=5, help="runs of each daemon (5)")
    parser.add_argument("--flows", type=int, default=FLOWS, help=f"new flows a run ({FLOWS})")
    parser.add_argument("--packets", type=int, default=PACKETS,
                        help=f"ordinary packets a run ({PACKETS})")
    parser.add_argument("--sender", default=os.path.join(REPO, "build/release/bench/sender_cost"))
    parser.add_argument("--inside", nargs=2, metavar=("NAME", "PATH"), help=argparse.SUPPRESS)
    parser.add_argument("--program-time", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args(argv)


# The kernel's own count of the records' programs' runs and of their time, where its BPF
# statistics are on (each run then also reads the clock twice, so they are on for a pass of
# their own).
STATS_SWITCH = "/proc/sys/kernel/bpf_stats_enabled"
PROGRAM_PREFIX = "record_"


def program_time():
    """(ns, runs) of the loaded programs whose names start with PROGRAM_PREFIX, summed."""
    done = subprocess.run(["bpftool", "prog", "show", "--json"], capture_output=True, text=True,
                          check=True)
    ns = runs = 0
    for program in json.loads(done.stdout):
        if program.get("name", "").startswith(PROGRAM_PREFIX):
            ns += program.get("run_time_ns", 0)
            runs += program.get("run_cnt", 0)
    return ns, runs


def cores():
    """(the daemon's core, the sender's core): two of this machine's, core 0 left alone."""
    available = sorted(os.sched_getaffinity(0))
    return (available[1], available[2]) if len(available) >= 3 else (available[0], available[-1])


# --- inside the namespace: one daemon, both kinds of sends -------------------------------------


def start_listener(name, path, workdir, core):
    """The daemon `path` pinned to `core`, its output in `workdir`; None for no daemon."""
    if path == "-":
        return None
    prefix = harness.WITHOUT_BPF if name == BASE else []
    with open(os.path.join(workdir, "out"), "wb") as out, \
            open(os.path.join(workdir, "err"), "wb") as err:
        daemon = subprocess.Popen(["taskset", "-c", str(core)] + prefix + [path], cwd=workdir,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                  preexec_fn=die_with_parent)

    def ready():
        with open(os.path.join(workdir, "out"), "rb") as out:
            return harness.BANNER.encode() in out.read()

    if not wait_until(ready, 10):
        stop_process(daemon)
        sys.exit(f"sender_bench: {name} did not start")
    return daemon


def inside(args):
    enter_namespace()
    name, path = args.inside
    listen_core, send_core = cores()
    with tempfile.TemporaryDirectory() as workdir:
        daemon = start_listener(name, path, workdir, listen_core)
        try:
            for mode, extra in (("flows", [str(args.flows)]), ("packets", [str(args.packets)]),
                                ("paced", [str(PACED_FLOWS), str(PACED_GAP_US)])):
                before = program_time() if args.program_time else None
                done = subprocess.run(["taskset", "-c", str(send_core), args.sender, mode] + extra,
                                      capture_output=True, text=True, check=True)
                print(done.stdout.strip(), flush=True)
                if before is not None:
                    ns, runs = (now - then for now, then in zip(program_time(), before))
                    print(f"program {mode} ns={ns} runs={runs}", flush=True)
                time.sleep(0.2)  # let the daemon catch up before the next kind
        finally:
            if daemon is not None:
                stop_process(daemon)
                with open(os.path.join(workdir, "err"), encoding="utf-8",
                          errors="replace") as err:
                    warnings = [line for line in err.read().splitlines()
                                if line.startswith("Warning")]
                for line in warnings:
                    print(f"warning {line}", flush=True)
    return 0


# --- outside: the runs in turn and the summary ----------------------------------------------------


def one_run(args, name, path, timed_programs=False):
    """{mode: (cpu ns, wall ns)} per datagram of one run, and the daemon's warnings; with
    `timed_programs`, {mode: (ns, runs)} of the records' programs instead."""
    done = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside",
                           name, path, "--sender", args.sender, "--flows", str(args.flows),
                           "--packets", str(args.packets)]
                          + (["--program-time"] if timed_programs else []),
                          capture_output=True, text=True, preexec_fn=die_with_parent)
    if done.returncode != 0:
        sys.exit(f"sender_bench: the run of {name} failed: {done.stderr.strip()}")
    figures, programs, warnings = {}, {}, []
    for line in done.stdout.splitlines():
        if line.startswith("warning "):
            warnings.append(line[len("warning "):])
            continue
        if line.startswith("program "):
            _, mode, *fields = line.split()
            values = dict(field.split("=") for field in fields)
            programs[mode] = (int(values["ns"]), int(values["runs"]))
            continue
        mode, *fields = line.split()
        values = dict(field.split("=") for field in fields)
        figures[mode] = (float(values["cpu_ns"]), float(values["wall_ns"]))
    return (programs if timed_programs else figures), warnings


def main(argv):
    args = parse_args(argv)
    if args.inside:
        return inside(args)
    lock = hold_lock("sender_bench")
    binaries = binaries_of("sender_bench", args.binary, reserved=(BASE, "none"))
    if not os.access(args.sender, os.X_OK):
        sys.exit(f"sender_bench: {args.sender} is not an executable (bash bench/run_sender_bench.sh)")
    daemons = binaries + [(BASE, binaries[0][1]), ("none", "-")]
    modes = ("flows", "packets", "paced")
    samples = {name: {mode: [] for mode in modes} for name, _ in daemons}
    listen_core, send_core = cores()
    log(f"sender_bench: {args.repeats} runs of each daemon, {args.flows} new flows and "
        f"{args.packets} ordinary packets a run; daemon on core {listen_core}, sender on "
        f"core {send_core}; '{BASE}' is {binaries[0][0]} without its BPF program")
    for repeat in range(args.repeats):
        for name, path in daemons:
            figures, warnings = one_run(args, name, path)
            for mode, values in figures.items():
                samples[name][mode].append(values)
            for warning in warnings:
                if name != BASE:
                    log(f"  {name}: {warning}")
            log(f"  run {repeat + 1} {name:12}" + "".join(
                f"  {mode} {cpu:7.0f} ns cpu {wall:7.0f} ns wall"
                for mode, (cpu, wall) in figures.items()))
    lock.close()

    def med(name, mode, which):
        return statistics.median(values[which] for values in samples[name][mode])

    log("")
    log("medians, ns per datagram (the sender's thread CPU time / the time on the clock); "
        f"'+' against '{BASE}'")
    log(f"{'daemon':12}  {'new UDP flow':>28}  {'ordinary packet':>28}  "
        f"{f'new flow every {PACED_GAP_US} µs':>28}")
    for name, _ in daemons:
        row = f"{name:12}"
        for mode in modes:
            cpu, wall = med(name, mode, 0), med(name, mode, 1)
            plus = cpu - med(BASE, mode, 0)
            row += f"  {cpu:7.0f} / {wall:7.0f} ({plus:+6.0f})"
        log(row)
    report_program_time(args, binaries, modes)
    return 0


def report_program_time(args, binaries, modes):
    """One more run of each --binary with the kernel's BPF statistics on: the time its records'
    programs take in the sender's system calls, per run of them and per datagram."""
    with open(STATS_SWITCH, encoding="ascii") as switch:
        was = switch.read().strip()
    try:
        with open(STATS_SWITCH, "w", encoding="ascii") as switch:
            switch.write("1")
        timed = [(name, one_run(args, name, path, timed_programs=True)[0])
                 for name, path in binaries]
    finally:
        with open(STATS_SWITCH, "w", encoding="ascii") as switch:
            switch.write(was)
    log("")
    log("the records' programs' own time, ns per run of them / per datagram (a run of each with "
        "the kernel's BPF statistics on, which add two clock reads a run; not in the figures "
        "above)")
    for name, programs in timed:
        counts = {"flows": args.flows, "packets": args.packets, "paced": PACED_FLOWS}
        row = f"{name:12}"
        for mode in modes:
            ns, runs = programs.get(mode, (0, 0))
            row += f"  {ns / max(runs, 1):12.0f} / {ns / counts[mode]:12.0f}"
        log(row)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
