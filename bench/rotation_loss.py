"""Lines lost and torn when logrotate rotates the log while events arrive.

Run as root: `unshare -n python3 bench/rotation_loss.py [--dir DIR] NAME=BINARY=LOGROTATE ...`,
each NAME a build of the daemon with the logrotate file to rotate its log with (for example
today's build with packaging/flowscribe.logrotate beside an older build with the copytruncate
file it shipped). In a private network namespace each build in turn records numbered events
injected at a steady rate into a log filled beforehand to a given size (in DIR, default a new
directory under /var/tmp, so on a disk rather than in memory), and logrotate rotates it while
they arrive. Standard output, a file, is the record of what the daemon wrote: a line there that
is in none of the log files is lost, and a log file that ends inside a line, or a line that is
not an event line, is torn. Prints one row per rotation and a summary per build.
"""

import argparse
import gzip
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
import harness as h  # noqa: E402

RATES = (10000, 30000)
SIZES_MIB = (1, 64)
ROUNDS = 3
SECONDS = 3.0
FILLER = "[2026-12-24 00:00:00] [NEW   ] [FWD ] ICMP 10.0.0.7 --> 10.0.0.9 [type=8 code=0]\n"


def datagram(seq):
    return h.ct_message("NEW", "127.0.0.1", f"198.18.{(seq >> 16) & 255}.1", 17, seq & 0xFFFF, 53)


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as stream:
        return stream.read().decode("utf-8", "replace")


def one_rotation(binary, config_source, top, rate, size_mib):
    log = os.path.join(top, "network_connections.log")
    with open(log, "w", encoding="utf-8") as out:
        out.write(FILLER * (size_mib * 1024 * 1024 // len(FILLER)))
    config = os.path.join(top, "rotate.conf")
    with open(config_source, encoding="utf-8") as source:
        text = source.read().replace("/var/log/flowscribe/network_connections.log", log)
    with open(config, "w", encoding="utf-8") as out:
        out.write(text)
    console = os.path.join(top, "console.out")
    with open(console, "wb") as out:
        daemon = subprocess.Popen([binary], cwd=top, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE)
    while not h.netlink_queues():
        time.sleep(0.01)
    sock = h.open_injector()
    total = int(rate * SECONDS)
    start = time.monotonic()
    rotator = None
    for seq in range(total):
        h.inject(datagram(seq), sock=sock)
        if seq % 100 == 0:
            ahead = seq / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        if seq == total // 3:
            rotator = subprocess.Popen(["logrotate", "-f", "-s", os.path.join(top, "state"),
                                        config])
    rotator.wait(timeout=60)
    sock.close()
    while any(queued for queued, _ in h.netlink_queues()):
        time.sleep(0.05)
    time.sleep(0.3)
    daemon.terminate()
    errors = daemon.communicate(timeout=10)[1].decode()

    written = [row for row in read_text(console).splitlines() if row.startswith("[")]
    kept, torn = set(), 0
    for name in os.listdir(top):
        if name.startswith("network_connections.log"):
            text = read_text(os.path.join(top, name))
            torn += 0 if text == "" or text.endswith("\n") else 1
            for row in text.splitlines():
                if row == FILLER.rstrip("\n"):
                    continue
                if h.LINE_FORMAT.fullmatch(row):
                    kept.add(row)
                else:
                    torn += 1
    for name in os.listdir(top):
        os.unlink(os.path.join(top, name))
    lost = sum(1 for row in written if row not in kept)
    return lost, torn, total - len(written), errors.count("recv:")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("runs", nargs="+", metavar="NAME=BINARY=LOGROTATE",
                        help="a build of the daemon and the logrotate file to rotate its log "
                             "with; the runner's default: this release build with "
                             "packaging/flowscribe.logrotate")
    parser.add_argument("--dir", default="/var/tmp",
                        help="where the logs are made, in a new directory (default /var/tmp: "
                             "on a disk rather than in memory)")
    parser.add_argument("--rounds", type=int, default=ROUNDS, metavar="N",
                        help=f"rotations of each rate and log size (default {ROUNDS})")
    args = parser.parse_args()
    runs = [run.split("=", 2) for run in args.runs]
    h.enter_namespace()
    totals = {name: [0, 0, 0] for name, _, _ in runs}
    with tempfile.TemporaryDirectory(dir=args.dir) as top:
        os.chmod(top, 0o755)
        print("build       rate/s  size_MiB  lost  torn  not_written  overflows")
        for rate in RATES:
            for size in SIZES_MIB:
                for _ in range(args.rounds):
                    for name, binary, config in runs:
                        lost, torn, unwritten, overflows = one_rotation(
                            os.path.abspath(binary), os.path.abspath(config), top, rate, size)
                        totals[name][0] += lost
                        totals[name][1] += torn
                        totals[name][2] += 1
                        print(f"{name:10s}  {rate:6d}  {size:8d}  {lost:4d}  {torn:4d}  "
                              f"{unwritten:11d}  {overflows:9d}", flush=True)
    for name, (lost, torn, rotations) in totals.items():
        print(f"{name}: {lost} lines lost and {torn} torn in {rotations} rotations "
              f"({lost / rotations:.1f} lost per rotation)")


if __name__ == "__main__":
    main()
