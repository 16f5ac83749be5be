"""How many lines logrotate's copytruncate loses between its copy and its truncation.

Run as root: `unshare -n python3 bench/rotation_loss.py BINARY [DIR]`. In a private network
namespace the daemon records numbered events injected at a steady rate; the packaged logrotate
file rotates its log (in DIR, default a new directory under /var/tmp, so on a disk rather than
in memory) while they arrive. The numbers missing between the rotated file's last line and the
fresh file's first are the lines written after the copy was read and before the truncation.
Prints one row per rotation: rate, log size at the rotation, lines lost, the window in ms.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
import harness as h  # noqa: E402

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging")
LINE = re.compile(r".* UDP 127\.0\.0\.1:(\d+) ==> 198\.18\.(\d+)\.1:53$")
RATES = (10000, 30000)
SIZES_MIB = (1, 64)
ROUNDS = 3


def datagram(seq):
    return h.ct_message("NEW", "127.0.0.1", f"198.18.{(seq >> 16) & 255}.1", 17, seq & 0xFFFF, 53)


def number(line):
    match = LINE.match(line)
    return (int(match.group(2)) << 16) | int(match.group(1)) if match else None


def one_rotation(binary, top, rate, size_mib):
    log = os.path.join(top, "network_connections.log")
    filler = "[2026-12-24 00:00:00] [NEW   ] [FWD ] ICMP 10.0.0.7 --> 10.0.0.9 [type=8 code=0]\n"
    with open(log, "w", encoding="utf-8") as out:
        out.write(filler * (size_mib * 1024 * 1024 // len(filler)))
    config = os.path.join(top, "rotate.conf")
    with open(os.path.join(PACKAGING, "flowscribe.logrotate"), encoding="utf-8") as source:
        text = source.read().replace("/var/log/flowscribe/network_connections.log", log)
    with open(config, "w", encoding="utf-8") as out:
        out.write(text)
    daemon = subprocess.Popen([binary], cwd=top, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.3)
    sock = h.open_injector()
    total = rate * 2
    start = time.monotonic()
    rotator = None
    rotation_took = 0.0
    for seq in range(total):
        h.inject(datagram(seq), sock=sock)
        if seq % 100 == 0:
            ahead = seq / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        if seq == total // 2:
            began = time.monotonic()
            rotator = subprocess.Popen(["logrotate", "-f", "-s", os.path.join(top, "state"),
                                        config])
        if rotator is not None and rotation_took == 0.0 and rotator.poll() is not None:
            rotation_took = time.monotonic() - began
    rotator.wait(timeout=60)
    time.sleep(0.5)
    daemon.terminate()
    errors = daemon.communicate(timeout=10)[1].decode()
    sock.close()

    with open(log + ".1", encoding="utf-8") as rotated:
        before = [n for n in map(number, rotated.read().splitlines()) if n is not None]
    with open(log, encoding="utf-8") as fresh:
        after = [n for n in map(number, fresh.read().splitlines()) if n is not None]
    for name in os.listdir(top):
        os.unlink(os.path.join(top, name))
    lost = after[0] - before[-1] - 1 if before and after else -1
    overflowed = total - len(before) - len(after) - lost
    return lost, lost / rate * 1000, rotation_took * 1000, overflowed, errors.count("recv:")


def main():
    binary = os.path.abspath(sys.argv[1])
    h.enter_namespace()
    base = sys.argv[2] if len(sys.argv) > 2 else "/var/tmp"
    with tempfile.TemporaryDirectory(dir=base) as top:
        os.chmod(top, 0o755)
        print("rate/s  size_MiB  lost  window_ms  logrotate_ms  other_missing  overflows")
        for rate in RATES:
            for size in SIZES_MIB:
                for _ in range(ROUNDS):
                    lost, window, took, other, overflows = one_rotation(binary, top, rate, size)
                    print(f"{rate:6d}  {size:8d}  {lost:4d}  {window:9.1f}  {took:12.0f}  "
                          f"{other:13d}  {overflows:9d}", flush=True)


if __name__ == "__main__":
    main()
