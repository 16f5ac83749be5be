"""What the kernel benchmarks share: the run outside and inside a private network namespace,
its ruleset and counters, listeners pinned to cores of their own, their CPU time and memory,
and the processes of a loaded host.

bench/event_bench.py and bench/busy_host_bench.py import it; it is not run by itself.
"""

import contextlib
import ctypes
import fcntl
import json
import os
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import harness  # noqa: E402  (the kernel tests' namespace set-up and the published line format)

CT_MAX = "/proc/sys/net/netfilter/nf_conntrack_max"
# Two benchmark runs at once would disturb each other's figures: the second waits.
LOCK = "/run/flowscribe-event-bench.lock"
# Long enough that no flow of a run times out (and makes a DESTROY event) while it runs.
UDP_TIMEOUT = 3600
TABLE = "flowscribe_bench"
# Flows are counted where they start: local ones on output, others as they come in from an
# interface other than loopback (loopback traffic passes both hooks). UDP to the high ports is
# dropped on input after it was tracked: no socket receives it and no port-unreachable comes
# back. The generators' UDP destination ports lie in that range.
RULESET = f"""
table ip {TABLE} {{
    counter flows_new {{}}
    chain raw_out {{
        type filter hook output priority -300; policy accept;
        ip protocol != {{ tcp, udp, icmp }} notrack
    }}
    chain raw_pre {{
        type filter hook prerouting priority -300; policy accept;
        ip protocol != {{ tcp, udp, icmp }} notrack
    }}
    chain out {{
        type filter hook output priority 0; policy accept;
        ct state new counter name flows_new
    }}
    chain pre {{
        type filter hook prerouting priority 0; policy accept;
        iifname != "lo" ct state new counter name flows_new
    }}
    chain in {{
        type filter hook input priority 0; policy accept;
        udp dport 20000-65535 drop
    }}
}}
"""
PR_SET_PDEATHSIG = 1


def log(text):
    print(text, flush=True)


def die_with_parent():
    """In a child before exec: a SIGTERM reaches it if this runner goes away, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop_on_signals():
    def stop(signum, _frame):
        raise KeyboardInterrupt(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


def percent(part, whole):
    return 100.0 * part / whole if whole else 0.0


def fmt_mb(kb):
    return f"{kb / 1024:.2f} MB" if kb is not None else "-"


def binaries_of(program, items, reserved=()):
    """(name, absolute path) of each `--binary NAME=PATH` (a bare PATH is named flowscribeN);
    exits if two share a name, a name is `reserved`, or a path is not an executable."""
    binaries = []
    for number, item in enumerate(items or [f"release={REPO}/build/release/src/flowscribe"]):
        name, _, path = item.partition("=")
        if not path:
            name, path = f"flowscribe{number + 1}", item
        binaries.append((name[:12], os.path.abspath(path)))
    names = {name for name, _ in binaries}
    if len(names) != len(binaries) or names & set(reserved):
        taken = "".join(f", not '{name}'" for name in reserved)
        sys.exit(f"{program}: give every --binary a name of its own (NAME=PATH){taken}")
    for _, path in binaries:
        if not os.access(path, os.X_OK):
            sys.exit(f"{program}: {path} is not an executable")
    return binaries


def stop_process(process, signum=signal.SIGTERM, timeout=10):
    """Sends `signum` (unless None) to `process` if it still runs, and kills it if it has not
    ended in `timeout` seconds."""
    if signum is not None and process.poll() is None:
        process.send_signal(signum)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def core_plan(listener_count):
    """(listener cores, generator cores, shared?) for this machine: core 0 is left to the
    system, each listener gets one of the next, the generator up to twelve of the rest."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) >= listener_count + 3:
        listen = cores[1:1 + listener_count]
        return listen, cores[1 + listener_count:][:12], False
    # Too few cores for one each: listeners share them round robin, the generator uses all.
    return [cores[i % len(cores)] for i in range(listener_count)], cores, True


# --- outside the namespace ---------------------------------------------------------------------


def read_int(path):
    with open(path) as f:
        return int(f.read().split()[0])


def write_int(path, value):
    with open(path, "w") as f:
        f.write(f"{value}\n")


def hold_lock(program):
    """Takes the benchmarks' lock, waiting for a run that holds it; returns the open file."""
    if os.geteuid() != 0:
        sys.exit(f"{program}: needs root (network namespace, nft, conntrack events)")
    lock = open(LOCK, "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log(f"{program}: another run holds {LOCK}; waiting for it")
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


@contextlib.contextmanager
def conntrack_limit(needed):
    """Raises the host's nf_conntrack_max to `needed` while the block runs, and puts the old
    value back however it ends. The limit is read-only inside a network namespace on this
    kernel; the count it limits is kept per namespace, so others see only the higher limit."""
    original = read_int(CT_MAX)
    raised = None
    if needed > original:
        try:
            write_int(CT_MAX, needed)
            raised = needed
            log(f"conntrack table: nf_conntrack_max raised from {original} to {needed} for the "
                "run (it is read-only inside a namespace on this kernel); put back afterwards")
        except OSError as error:
            log(f"conntrack table: cannot raise nf_conntrack_max ({error}); a burst of more than "
                f"{original} flows will overflow the table (see 'table drops')")
    else:
        log(f"conntrack table: nf_conntrack_max {original} holds the largest burst")
    try:
        yield
    finally:
        if raised is not None and read_int(CT_MAX) == raised:
            write_int(CT_MAX, original)
            log(f"conntrack table: nf_conntrack_max put back to {original}")


def run_in_namespace(program, script, argv, tcp_hash_buckets=None):
    """Runs `script` again with `argv` under `unshare -n`; its exit status, 130 if stopped.
    With `tcp_hash_buckets`, the namespace has a TCP connection hash of its own of that size
    (made in a namespace between, whose tcp_child_ehash_entries says so), instead of sharing
    the host's, whose size the kernel chose from the machine's memory."""
    stop_on_signals()
    command = ["unshare", "-n", sys.executable, os.path.abspath(script)] + argv
    if tcp_hash_buckets:
        command = ["unshare", "-n", "sh", "-c",
                   f"sysctl -qw net.ipv4.tcp_child_ehash_entries={tcp_hash_buckets} && "
                   'exec "$@"', "sh"] + command
    child = None
    try:
        child = subprocess.Popen(command, preexec_fn=die_with_parent)
        return child.wait()
    except KeyboardInterrupt:
        log(f"{program}: interrupted")
        if child is not None:
            stop_process(child, timeout=30)
        return 130


# --- inside the namespace ----------------------------------------------------------------------


def enter_namespace():
    """Loopback up, the ruleset with its counter, UDP flows that outlive any run."""
    harness.enter_namespace(RULESET)
    for name in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"):
        write_int(f"/proc/sys/net/netfilter/{name}", UDP_TIMEOUT)


def netlink_rows():
    rows = []
    with open("/proc/net/netlink") as f:
        next(f)
        for line in f:
            parts = line.split()
            if len(parts) < 10:
                continue
            rows.append({"protocol": int(parts[1]), "groups": int(parts[3], 16),
                         "rmem": int(parts[4]), "drops": int(parts[8]), "inode": int(parts[9])})
    return rows


def socket_state(inode):
    """Bytes queued (`rmem`) and events dropped (`drops`) for the netlink socket `inode`."""
    for row in netlink_rows():
        if row["inode"] == inode:
            return row
    return {"rmem": 0, "drops": 0}


def flows_counter():
    out = subprocess.run(["nft", "-j", "list", "counter", "ip", TABLE, "flows_new"],
                         capture_output=True, text=True, check=True).stdout
    for item in json.loads(out)["nftables"]:
        if "counter" in item:
            return item["counter"]["packets"]
    raise RuntimeError("no flows_new counter")


def table_drops():
    """Packets the conntrack table refused in this namespace (full table and the like)."""
    total = 0
    with open("/proc/net/stat/nf_conntrack") as f:
        names = f.readline().split()
        columns = [names.index(n) for n in ("drop", "early_drop", "insert_failed")]
        for line in f:
            values = line.split()
            total += sum(int(values[c], 16) for c in columns)
    return total


class Listener:
    """A listening process pinned with taskset to a core of its own, in a working directory of
    its own (where a flowscribe build writes its network_connections.log), its standard output
    to `stdout` (a file or a pipe) and its standard error to a file there."""

    def __init__(self, name, command, core, workdir, stdout):
        self.name = name
        self.core = core
        self.workdir = workdir
        self.err_path = os.path.join(workdir, "stderr")
        with open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen(["taskset", "-c", str(core)] + command, cwd=workdir,
                                         stdin=subprocess.DEVNULL, stdout=stdout, stderr=err,
                                         preexec_fn=die_with_parent)
        self.inode = None
        self.memory = {}

    def find_socket(self):
        """The inode of this process's conntrack event socket, once it has joined the groups."""
        inodes = set()
        try:
            for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
                target = os.readlink(f"/proc/{self.proc.pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(int(target[8:-1]))
        except OSError:
            return None
        for row in netlink_rows():
            if row["inode"] in inodes and row["groups"] != 0:
                return row["inode"]
        return None

    def wait_joined(self, timeout=10):
        """Waits until the listener has joined the conntrack groups; notes its socket."""
        if not wait_until(lambda: self.proc.poll() is None and self.find_socket(), timeout):
            raise RuntimeError(f"{self.name} did not join the conntrack groups "
                               f"(see {self.err_path})")
        self.inode = self.find_socket()

    def cpu_seconds(self):
        """User and system CPU time so far (utime+stime of /proc/PID/stat)."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def waited_seconds(self):
        """Time the listener was ready to run but its core ran something else (schedstat)."""
        try:
            with open(f"/proc/{self.proc.pid}/schedstat") as f:
                return int(f.read().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            return 0.0

    def status_kb(self):
        """VmHWM and VmRSS of /proc/PID/status, in kB."""
        values = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmHWM", "VmRSS"):
                    values[key] = int(rest.split()[0])
        return values

    def enobufs_reports(self):
        with open(self.err_path, "rb") as f:
            data = f.read()
        return data.count(b"No buffer space available") + data.count(b"ENOBUFS")


def stop_listeners(listeners):
    """SIGINT to each listener still running, then a kill for any that has not ended in 10 s."""
    for item in listeners:
        if item.proc.poll() is None:
            item.proc.send_signal(signal.SIGINT)
    for item in listeners:
        stop_process(item.proc, signum=None)


# --- a loaded host -----------------------------------------------------------------------------

# Processes that hold sockets and do nothing else until their standard input closes, so that
# every owner scan that misses walks their descriptors, and the socket tables hold their rows:
# UDP sockets bound to loopback, and TCP connections to a listener of their own (both ends held).
FILLER_PROGRAM = r"""
import os, socket, sys
count, udp, pairs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
for _ in range(count):
    if os.fork() == 0:
        held = []
        for _ in range(udp):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            held.append(s)
        if pairs:
            server = socket.socket()
            server.bind(("127.0.0.1", 0))
            server.listen(pairs)
            held.append(server)
            for _ in range(pairs):
                held.append(socket.create_connection(server.getsockname()))
                held.append(server.accept()[0])
        os.write(1, b".")
        os.read(0, 1)
        os._exit(0)
os.read(0, 1)
"""


def start_fillers(count, udp_sockets, tcp_pairs=0):
    """Starts `count` processes, each holding `udp_sockets` UDP sockets and, when `tcp_pairs`,
    a listener and both ends of that many TCP connections; returns the parent once all hold
    theirs. Stop them with stop_fillers."""
    filler = subprocess.Popen([sys.executable, "-c", FILLER_PROGRAM, str(count), str(udp_sockets),
                               str(tcp_pairs)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              preexec_fn=die_with_parent)
    ready = 0
    deadline = time.monotonic() + 120
    while ready < count and time.monotonic() < deadline:
        got = filler.stdout.read1(count)
        if not got:
            break
        ready += len(got)
    if ready < count:
        stop_fillers(filler)
        raise RuntimeError("the loaded host's processes did not start")
    return filler


def stop_fillers(filler):
    filler.stdin.close()
    filler.wait()
