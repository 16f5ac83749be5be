"""What standard output into the journal does to the event path, against /dev/null.

Run as root: `unshare -m -n python3 bench/journal_stdout.py BINARY`. In a private mount and
network namespace a journald of its own is started (its sockets and files on tmpfs mounts of
this namespace only), and the daemon records numbered events injected at a steady rate with
its standard output sent to /dev/null, into that journald (as StandardOutput=journal does, by
systemd-cat), into that journald while it is stopped for one or five seconds (a journal that
cannot keep up), and into a pipe nobody reads. Prints per case and rate: events offered, lines in the log,
lines lost, the overflow reports, and the lines the journal kept.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
import harness as h  # noqa: E402

RATES = (25000, 50000, 100000)
SECONDS = 2.0


def start_journald():
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for path in ("/run/systemd", "/run/log", "/var/log/journal"):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", path], check=True)
    os.makedirs("/run/systemd/journal")
    journald = subprocess.Popen(["/lib/systemd/systemd-journald"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists("/run/systemd/journal/stdout"):
        if time.monotonic() > deadline:
            raise SystemExit("journald did not start")
        time.sleep(0.05)
    return journald


def journal_lines(tag):
    result = subprocess.run(["journalctl", "--no-pager", "-q", "-o", "cat", "-t", tag],
                            capture_output=True, text=True, timeout=60, check=False)
    return sum(1 for line in result.stdout.splitlines() if line.startswith("["))


def one_run(binary, top, case, rate, journald):
    tag = f"fs-{case}-{rate}"
    log = os.path.join(top, "network_connections.log")
    if os.path.exists(log):
        os.unlink(log)
    reader = None
    if case == "null":
        command, stdout = [binary], subprocess.DEVNULL
    elif case == "blocked-pipe":
        reader, writer = os.pipe()  # never read
        command, stdout = [binary], writer
    else:
        command, stdout = ["systemd-cat", "-t", tag, "--level-prefix=false", binary], None
    errors = os.path.join(top, "stderr")
    with open(errors, "w", encoding="utf-8") as err:
        daemon = subprocess.Popen(command, cwd=top, stdin=subprocess.DEVNULL, stdout=stdout,
                                  stderr=None if case.startswith("journal") else err)
    if case == "blocked-pipe":
        os.close(writer)
    time.sleep(0.5)
    sock = h.open_injector()
    stall = 5.0 if case == "journal-stalled-5s" else 1.0
    total = int(rate * (SECONDS + (stall if case.startswith("journal-stalled") else 0)))
    start = time.monotonic()
    stalled = False
    for seq in range(total):
        h.inject(h.ct_message("NEW", "127.0.0.1", f"198.18.{(seq >> 16) & 255}.1", 17,
                              seq & 0xFFFF, 53), sock=sock)
        if seq % 200 == 0:
            ahead = seq / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        if case.startswith("journal-stalled") and seq == total // 4:
            journald.send_signal(signal.SIGSTOP)
            stalled_at = time.monotonic()
            stalled = True
        if stalled and time.monotonic() - stalled_at > stall:
            journald.send_signal(signal.SIGCONT)
            stalled = False
    took = time.monotonic() - start
    if stalled:
        journald.send_signal(signal.SIGCONT)
    sock.close()
    time.sleep(1.0)
    daemon.send_signal(signal.SIGTERM)
    try:
        daemon.wait(timeout=10)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()
    if reader is not None:
        os.close(reader)
    with open(log, encoding="utf-8") as stream:
        logged = sum(1 for _ in stream)
    if case.startswith("journal"):
        time.sleep(0.5)
        kept = journal_lines(tag)
        overflows = subprocess.run(["journalctl", "--no-pager", "-q", "-o", "cat", "-t", tag],
                                   capture_output=True, text=True, timeout=60,
                                   check=False).stdout.count("recv:")
    else:
        kept = "-"
        with open(errors, encoding="utf-8") as err:
            overflows = err.read().count("recv:")
    return total / took, total, logged, total - logged, overflows, kept


def main():
    binary = os.path.abspath(sys.argv[1])
    h.enter_namespace()
    journald = start_journald()
    try:
        with tempfile.TemporaryDirectory() as top:
            print("case                offered/s  offered  logged   lost  overflows  journal_kept")
            for case in ("null", "journal", "journal-stalled-1s", "journal-stalled-5s",
                         "blocked-pipe"):
                for rate in RATES:
                    got, total, logged, lost, overflows, kept = one_run(binary, top, case, rate,
                                                                        journald)
                    print(f"{case:18s}  {got:9.0f}  {total:7d}  {logged:6d}  "
                          f"{lost:6d}  {overflows:9d}  {kept:>12}", flush=True)
    finally:
        journald.send_signal(signal.SIGCONT)
        journald.terminate()
        journald.wait(timeout=10)


if __name__ == "__main__":
    main()
