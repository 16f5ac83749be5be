#!/usr/bin/env python3
"""The container benchmark: how many forwarded flows of a container the daemon names, and its CPU
time per flow, beside the host's own (local) flows.

Run as root through bench/run_container_bench.sh, which builds the release preset first. The
runner runs itself again under `unshare -n`: that namespace is the host, with a bridge, a
container namespace behind a veth in it, and a remote host behind a veth pair, to which the
container's flows are forwarded and masqueraded. The daemon runs pinned to a core; a generator,
pinned to another, sends fresh UDP flows (each datagram to a new destination port) at each
rate, from the container (FWD) or from the host itself (OUT). It counts the lines of the
generator's flows, those named after the generator, those named after anything else (wrong),
and the daemon's CPU time (its schedstat) from the first flow until its lines stop growing.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_host import (REPO, die_with_parent, enter_namespace, log, run_in_namespace,
                        stop_process, wait_until)
import harness
import container_test as ct

RATES = (1000, 10000)
SECONDS = 3.0
NAME = "fs-gen"

# Fresh UDP flows at a paced rate from `sockets` sockets bound to `bind_host`, each datagram to a
# destination port its socket has not sent to; prints the flows sent when done.
GENERATOR = r"""
import ctypes, socket, sys, time
host, bind_host, rate, seconds, count = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
ctypes.CDLL(None).prctl(15, b"fs-gen", 0, 0, 0)
socks = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind_host, 0))
    socks.append(s)
total, sent, start = int(rate * seconds), 0, time.monotonic()
while sent < total:
    owed = min(total, int((time.monotonic() - start) * rate) + 1)
    while sent < owed:
        socks[sent % count].sendto(b"x", (host, 20000 + (sent // count) % 45000))
        sent += 1
    time.sleep(0.001)
print(sent, flush=True)
"""


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="flowscribe container benchmark (run as root via bench/run_container_bench.sh)")
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/src/flowscribe"))
    parser.add_argument("--repeats", type=int, default=3, help="runs of each rate and kind (3)")
    parser.add_argument("--seconds", type=float, default=SECONDS, help=f"a run's length ({SECONDS})")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def cores():
    available = sorted(os.sched_getaffinity(0))
    return (available[1], available[2]) if len(available) >= 3 else (available[0], available[-1])


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat", encoding="ascii") as stat:
        return int(stat.read().split()[0])


def line_count(path):
    with open(path, "rb") as out:
        return out.read().count(b"\n")


def settle(path):
    """Waits until the daemon's output has not grown for half a second."""
    last, quiet_since = -1, time.monotonic()
    while time.monotonic() - quiet_since < 0.5:
        now = line_count(path)
        if now != last:
            last, quiet_since = now, time.monotonic()
        time.sleep(0.05)


def one_run(daemon, out_path, where, source, rate, seconds, send_core):
    """(flows sent, lines of them, named after the generator, named otherwise, daemon CPU ns)."""
    with open(out_path, "rb") as out:
        offset = len(out.read())
    before = cpu_ns(daemon.pid)
    enter = [] if where is None else ct.in_namespace(where)
    generator = subprocess.Popen(["taskset", "-c", str(send_core)] + enter
                                 + [sys.executable, "-c", GENERATOR, ct.REMOTE, source, str(rate),
                                    str(seconds), "64"], stdout=subprocess.PIPE, text=True)
    sent = int(generator.stdout.read())
    generator.wait()
    settle(out_path)
    spent = cpu_ns(daemon.pid) - before
    with open(out_path, "rb") as out:
        out.seek(offset)
        text = out.read().decode("utf-8", "replace")
    flow = re.compile(r"\[NEW   \] \[(?:FWD |OUT )\] UDP " + re.escape(source)
                      + r":\d+ (?:-->|==>) " + re.escape(ct.REMOTE) + r":(\d+)(.*)$")
    mine = f" [app:{NAME} pid:{generator.pid}]"
    lines = named = wrong = 0
    for line in text.splitlines():
        found = flow.search(line)
        if found and int(found.group(1)) >= 20000:
            lines += 1
            named += found.group(2) == mine
            wrong += found.group(2) not in ("", mine)
    harness.flush_conntrack()
    settle(out_path)
    return sent, lines, named, wrong, spent


# The remote host drops the generators' datagrams: no socket receives them and no
# port-unreachable comes back.
REMOTE_RULESET = """
table ip drop_high {
    chain in {
        type filter hook input priority 0; policy accept;
        udp dport 20000-65535 drop
    }
}
"""


def inside(args):
    enter_namespace()
    daemon = None
    try:
        remote = ct.host_setup({"fs-br": f"{ct.NET}.1"})
        subprocess.run(ct.in_namespace(remote) + ["nft", "-f", "-"], check=True, text=True,
                       input=REMOTE_RULESET)
        address = f"{ct.NET}.2"
        container = ct.start_container("fs-c1", "fs-br", address, f"{ct.NET}.1")
        listen_core, send_core = cores()
        workdir = tempfile.mkdtemp(prefix="container-bench-")
        out_path = os.path.join(workdir, "out")
        with open(out_path, "wb") as out, open(os.path.join(workdir, "err"), "wb") as err:
            daemon = subprocess.Popen(["taskset", "-c", str(listen_core), args.binary],
                                      cwd=workdir, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=err, preexec_fn=die_with_parent)
        if not wait_until(lambda: harness.BANNER.encode() in open(out_path, "rb").read(), 10):
            sys.exit("container_bench: the daemon did not start")
        # One flow first: unnamed, it has the daemon watch the container's namespace.
        one_run(daemon, out_path, container, address, 10, 0.1, send_core)
        time.sleep(1.1)
        for repeat in range(args.repeats):
            for rate in RATES:
                for kind, where, source in (("container", container, address),
                                            ("local", None, ct.REMOTE_NEAR)):
                    sent, lines, named, wrong, spent = one_run(daemon, out_path, where, source,
                                                               rate, args.seconds, send_core)
                    print(f"{kind} {rate} {sent} {lines} {named} {wrong} {spent}", flush=True)
    finally:
        if daemon is not None:
            stop_process(daemon)
        for proc in harness.STARTED:
            harness.kill_quietly(proc)
    with open(os.path.join(workdir, "err"), encoding="utf-8", errors="replace") as err:
        for line in err.read().splitlines():
            if line.startswith("Warning"):
                print(f"warning {line}", flush=True)
    shutil.rmtree(workdir)
    return 0


def main(argv):
    args = parse_args(argv)
    if args.inside:
        return inside(args)
    done = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside",
                           "--binary", args.binary, "--repeats", str(args.repeats),
                           "--seconds", str(args.seconds)],
                          capture_output=True, text=True, preexec_fn=die_with_parent)
    if done.returncode != 0:
        sys.exit(f"container_bench: the run failed: {done.stderr.strip()}")
    samples = {}
    for line in done.stdout.splitlines():
        if line.startswith("warning "):
            log(line)
            continue
        kind, rate, sent, lines, named, wrong, spent = line.split()
        samples.setdefault((kind, int(rate)), []).append(
            (int(sent), int(lines), int(named), int(wrong), int(spent)))
        log(f"  {kind:9} {int(rate):6}/s  sent {sent:>6}  lines {lines:>6}  named {named:>6}  "
            f"wrong {wrong}  daemon {int(spent) / max(int(lines), 1):7.0f} ns/flow")
    log("")
    log(f"medians of {args.repeats} runs of {args.seconds} s; the daemon's CPU time per flow line")
    log(f"{'flows':9} {'rate':>8}  {'lines/sent':>10}  {'named':>7}  {'wrong':>5}  {'CPU/flow':>9}")
    for (kind, rate), runs in sorted(samples.items(), key=lambda item: (item[0][1], item[0][0])):
        seen = statistics.median(r[1] / max(r[0], 1) for r in runs)
        named = statistics.median(r[2] / max(r[1], 1) for r in runs)
        wrong = sum(r[3] for r in runs)
        cpu = statistics.median(r[4] / max(r[1], 1) for r in runs)
        log(f"{kind:9} {rate:>6}/s  {100 * seen:9.1f}%  {100 * named:6.1f}%  {wrong:>5}  "
            f"{cpu / 1000:6.1f} µs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
