"""The daemon names the local programs behind new TCP and UDP flows.

Run as `unshare -n python3 attribution_test.py BINARY CASE`; thread_given_an_owners_pid and
pid_used_again as `unshare -n -p -f --mount-proc python3 ...`, since they set which pid their
pid namespace gives next. Every case runs with the kernel's records of who starts each flow,
and with FLOWSCRIBE_WITHOUT_BPF=1 without them (h.KERNEL_RECORDS), where the daemon names owners
through /proc alone: the cases say what each way names. A case marked needs_kernel_records
skips its first way on a kernel that takes no records, whose daemons name owners through /proc
too. The programs at both ends are started by the test with command names of its choosing, so
the expected suffix is exact.
"""

import os
import re
import select
import signal
import struct
import subprocess
import sys
import time

import harness as h


def line(kind, direction, text):
    return re.escape(f"[{kind}] [{direction}] {text}")


def suffix(name, proc):
    return re.escape(f" [app:{name} pid:{proc.pid}]")


def with_daemon(binary, workdir, body):
    """Starts the daemon, runs `body(daemon)`, then stops the daemon and checks its exit."""
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    body(daemon)
    status, _, errors = h.stop_daemon(daemon)
    h.check(status == 0 and errors == [], f"status {status}, errors {errors}")


def run_flow(binary, workdir, server_args, client_args, expect):
    """Starts the daemon, a server and a client, then calls `expect`.

    `client_args` ends with the address the client binds to before it sends, or "-" for none.
    """

    def body(daemon):
        server, sport = h.start_peer(*server_args)
        client, cport = h.start_peer(*client_args[:4], port=sport, bind_host=client_args[4])
        expect(daemon, server, sport, client, cport)

    with_daemon(binary, workdir, body)


def case_tcp_between_local_programs(binary, workdir):
    def expect(daemon, server, sport, client, cport):
        flow = f"TCP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        # A loop flow is named after its source, the connecting side.
        h.expect_event(daemon, line("NEW   ", "LOOP", flow) + suffix("fs-client", client))
        h.flush_conntrack()
        h.expect_event(daemon, line("DESTROY", "LOOP", flow))

    run_flow(binary, workdir, ("fs-server", "server", "tcp", "127.0.0.1"),
             ("fs-client", "client", "tcp", "127.0.0.1", "-"), expect)


def case_connected_udp_bound_to_address(binary, workdir):
    def expect(daemon, server, sport, client, cport):
        flow = f"UDP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        h.expect_event(daemon, line("NEW   ", "LOOP", flow) + suffix("fs-udp-client", client))

    run_flow(binary, workdir, ("fs-udp-server", "server", "udp", "0.0.0.0"),
             ("fs-udp-client", "client", "udp", "127.0.0.1", "127.0.0.1"), expect)


@h.needs_kernel_records
def case_wildcard_udp_pair(binary, workdir):
    """Both sockets are bound to every address. The kernel's record names the sender; after the
    fact a socket bound to every address is never taken for a specific one, so nobody."""

    def expect(daemon, server, sport, client, cport):
        flow = f"UDP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        named = suffix("fs-any-client", client) if h.KERNEL_RECORDS else ""
        h.expect_event(daemon, line("NEW   ", "LOOP", flow) + named)

    run_flow(binary, workdir, ("fs-any-server", "server", "udp", "0.0.0.0"),
             ("fs-any-client", "client", "udp", "127.0.0.1", "-"), expect)


@h.needs_kernel_records
def case_server_of_a_wildcard_client(binary, workdir):
    """The sender is bound to every address, the server to 127.0.0.1: the kernel's record names
    the sender; after the fact the source is not found, and the destination names the server."""

    def expect(daemon, server, sport, client, cport):
        flow = f"UDP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        named = suffix("fs-any-client", client) if h.KERNEL_RECORDS else suffix("fs-bound-server",
                                                                                 server)
        h.expect_event(daemon, line("NEW   ", "LOOP", flow) + named)

    run_flow(binary, workdir, ("fs-bound-server", "server", "udp", "127.0.0.1"),
             ("fs-any-client", "client", "udp", "127.0.0.1", "-"), expect)


# One UDP socket bound to 127.0.0.1, unconnected, that sends one datagram with sendto.
UNCONNECTED_SENDER = r"""
import ctypes, socket, sys, time
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.sendto(b"x", ("127.0.0.1", int(sys.argv[2])))
print(s.getsockname()[1], flush=True)
sys.stdin.read()
"""


def case_unconnected_udp_sender(binary, workdir):
    """An unconnected socket bound to 127.0.0.1 sends with sendto: named after its program both
    ways (after the fact, the kernel's answer for the flow is the only socket on its port)."""

    def body(daemon):
        server, sport = h.start_peer("fs-udp-server", "server", "udp", "127.0.0.1")
        sender, cport = start_program(UNCONNECTED_SENDER, "fs-sendto", sport)
        flow = f"UDP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        h.expect_event(daemon, line("NEW   ", "LOOP", flow) + suffix("fs-sendto", sender))

    with_daemon(binary, workdir, body)


def case_control_bytes_in_name(binary, workdir):
    def expect(daemon, server, sport, client, cport):
        flow = f"TCP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        h.expect_event(daemon, line("NEW   ", "LOOP", flow) + suffix("fs?[2J\u00e9?x", client))

    run_flow(binary, workdir, ("fs-server", "server", "tcp", "127.0.0.1"),
             ("fs\x1b[2J\u00e9\rx", "client", "tcp", "127.0.0.1", "-"), expect)


def case_flows_to_and_from_another_host(binary, workdir):
    # The second host is a namespace of this test's own, reached over a veth pair.
    holder = h.start_remote_host("10.213.0.1", "10.213.0.2")

    def body(daemon):
        _, far_port = h.start_peer("fs-far-server", "server", "tcp", "10.213.0.2",
                                   netns_pid=holder.pid)
        near_client, near_port = h.start_peer("fs-near-client", "client", "tcp", "10.213.0.2",
                                              port=far_port)
        h.expect_event(daemon, line("NEW   ", "OUT ",
                                    f"TCP 10.213.0.1:{near_port} ==> 10.213.0.2:{far_port}")
                       + suffix("fs-near-client", near_client))

        near_server, server_port = h.start_peer("fs-near-server", "server", "tcp", "10.213.0.1")
        _, far_client_port = h.start_peer("fs-far-client", "client", "tcp", "10.213.0.1",
                                          port=server_port, netns_pid=holder.pid)
        h.expect_event(daemon, line("NEW   ", "IN  ",
                                    f"TCP 10.213.0.2:{far_client_port} <== 10.213.0.1:{server_port}")
                       + suffix("fs-near-server", near_server))

    with_daemon(binary, workdir, body)


def padded_new_udp(src_port, dst_port, padding):
    """A NEW UDP message on loopback carrying `padding` bytes of an attribute nobody reads."""
    message = h.ct_message("NEW", "127.0.0.1", "127.0.0.1", 17, src_port, dst_port)
    pad = h.attr(99, b"\0" * padding)
    return struct.pack("=I", len(message) + len(pad)) + message[4:] + pad


def case_overload_keeps_lines_and_drops_owners(binary, workdir):
    # Each datagram takes 32 KiB of the 16 MiB queue; 400 of them fill it to four fifths.
    count = 400
    holder, port = h.start_peer("fs-holder", "server", "udp", "127.0.0.1")
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    daemon["proc"].send_signal(signal.SIGSTOP)
    injector = h.open_injector()
    for i in range(count):
        h.inject(padded_new_udp(port, 10000 + i, 16000), sock=injector)
    injector.close()
    queued, drops = h.netlink_queues()[0]
    h.check(drops == 0 and queued > 8 << 20, f"queued {queued} bytes, {drops} dropped")
    daemon["proc"].send_signal(signal.SIGCONT)

    named = re.escape(f" [app:fs-holder pid:{holder.pid}]")
    suffixes = []
    for i in range(count):
        # Every line comes, in order; one that names a process names the holder.
        found = h.expect_event(daemon, line("NEW   ", "LOOP",
                                            f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{10000 + i}")
                               + f"({named})?", timeout=60)
        suffixes.append(found.endswith("]"))
    # Lines taken while the queue was more than half full carry no owner. How many of the rest
    # do depends on how far behind the daemon fell, which is the scheduler's to say.
    h.check(not any(suffixes[:50]), f"lines named with the queue more than half full: {suffixes[:50]}")
    # Once it has caught up, a flow is named again.
    injector = h.open_injector()
    for i in range(CAUGHT_UP_ATTEMPTS):
        h.inject(padded_new_udp(port, 20000 + i, 0), sock=injector)
        found = h.expect_event(daemon, line("NEW   ", "LOOP",
                                            f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{20000 + i}")
                               + f"({named})?", timeout=60)
        if found.endswith("]"):
            break
    else:
        h.check(False, f"no flow named in {CAUGHT_UP_ATTEMPTS} after the queue drained")
    injector.close()
    status, _, errors = h.stop_daemon(daemon)
    h.check(status == 0 and errors == [], f"status {status}, errors {errors}")


# --- programs the test drives, and the literal answer of the socket table --------------------

# One UDP socket bound with SO_REUSEPORT or SO_REUSEADDR, optionally connected, driven by lines
# on standard input: "send HOST PORT" (sendto), "steer" (a classic BPF program on its reuseport
# group that hands every datagram to the group's first member), "received" (how many datagrams
# it has taken). It echoes each datagram it takes, which tells the sender it arrived.
MEMBER_PROGRAM = r"""
import ctypes, os, select, socket, struct, sys
name, host, port, option, connect_port = sys.argv[1:6]
ctypes.CDLL(None).prctl(15, name.encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, getattr(socket, option), 1)
s.bind((host, int(port)))
if connect_port != "-":
    s.connect((host, int(connect_port)))
print(s.getsockname()[1], flush=True)
received, pending = 0, b""
while True:
    ready, _, _ = select.select([0, s], [], [])
    if s in ready:
        data, sender = s.recvfrom(2048)
        received += 1
        s.sendto(data, sender)
    if 0 in ready:
        chunk = os.read(0, 4096)
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            command = line.decode().split()
            if command[0] == "send":
                s.sendto(b"x", (command[1], int(command[2])))
                print("sent", flush=True)
            elif command[0] == "steer":
                # BPF_RET | BPF_K 2: the group's member at index 2, the third one bound.
                code = ctypes.create_string_buffer(struct.pack("=HBBI", 0x06, 0, 0, 2))
                program = struct.pack("@HP", 1, ctypes.addressof(code))
                s.setsockopt(socket.SOL_SOCKET, 51, program)   # SO_ATTACH_REUSEPORT_CBPF
                print("steered", flush=True)
            elif command[0] == "received":
                print(received, flush=True)
"""

# A program named `name` holding `count` UDP sockets bound to `host`, which only receive.
PEERS_PROGRAM = r"""
import ctypes, socket, sys
name, host, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
ctypes.CDLL(None).prctl(15, name.encode(), 0, 0, 0)   # PR_SET_NAME
peers = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
for peer in peers:
    peer.bind((host, 0))
print(" ".join(str(peer.getsockname()[1]) for peer in peers), flush=True)
sys.stdin.read()
"""

# `count` datagrams to TARGET:PORT, each from a socket of its own bound to `host` (all kept
# open, so no source port comes twice), each sent again until its echo comes back; prints the
# source ports.
SENDERS_PROGRAM = r"""
import select, socket, sys, time
host, target, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
senders = []
for _ in range(count):
    senders.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    senders[-1].bind((host, 0))
    deadline = time.monotonic() + 20
    while True:
        if time.monotonic() > deadline:
            sys.exit(f"no echo from {target}:{port}")
        senders[-1].sendto(b"x", (target, port))
        if select.select([senders[-1]], [], [], 0.2)[0]:
            senders[-1].recv(64)
            break
print(" ".join(str(s.getsockname()[1]) for s in senders), flush=True)
"""

# How long a program the test drives may take to answer a command, and the daemon to write the
# lines of a case's flows: bounds for a busy machine, not expectations.
ANSWER_TIMEOUT = 20.0
FLOWS_TIMEOUT = 60.0

# A daemon that has caught up names a lone new flow; on a busy machine it may still be held off
# its CPU past its lateness limits now and then, so a case offers a few flows, one at a time.
CAUGHT_UP_ATTEMPTS = 10


def start_program(program, *args):
    """Starts `program` (Python source) with `args`; returns it with its first line of output."""
    proc = subprocess.Popen([sys.executable, "-c", program, *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    h.STARTED.append(proc)
    first = answer(proc)
    h.wait_seen_started(proc.pid)
    return proc, first


def answer(proc, timeout=ANSWER_TIMEOUT):
    """The next line `proc` writes, waited for at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    text = b""
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([proc.stdout], [], [], max(left, 0))
        h.check(ready, f"program {proc.args[3:]} gave no answer within {timeout}s")
        byte = os.read(proc.stdout.fileno(), 1)
        h.check(byte, f"program {proc.args[3:]} ended (status {proc.poll()})")
        text += byte
    return text.decode().strip()


def tell(proc, command):
    """Sends `command` to a program the test drives and returns its answer."""
    proc.stdin.write(command.encode() + b"\n")
    return answer(proc)


def start_member(name, host, port, option, connect_port="-"):
    """A member program (MEMBER_PROGRAM) and the local port it bound."""
    proc, port = start_program(MEMBER_PROGRAM, name, host, port, option, connect_port)
    return proc, int(port)


def start_peers(name, host, count):
    """A peers program (PEERS_PROGRAM) and the ports of its sockets."""
    proc, ports = start_program(PEERS_PROGRAM, name, host, count)
    return proc, [int(port) for port in ports.split()]


def udp_rows(address, port):
    """The inodes of /proc/net/udp's rows with local end `address`:`port`, in the table's order."""
    key = f"{int.from_bytes(h.ip4(address), 'little'):08X}:{port:04X}"
    with open("/proc/net/udp") as table:
        next(table)
        return [int(fields[9]) for fields in map(str.split, table) if fields[1] == key]


def holders(inode):
    """The pids whose descriptor links under /proc name socket `inode`."""
    target = f"socket:[{inode}]"
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    found.add(int(pid))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return found


def owner_suffix(pid):
    """The suffix that names process `pid`, its command name read from /proc."""
    with open(f"/proc/{pid}/comm") as comm:
        return f" [app:{comm.read().rstrip(chr(10))} pid:{pid}]"


def first_row_owner(address, port):
    """The suffix naming the one holder of the first row of /proc/net/udp for `address`:`port`:
    the literal answer for a flow of that local end. Returns it with the row's inode."""
    rows = udp_rows(address, port)
    h.check(rows, f"no row for {address}:{port} in /proc/net/udp")
    pids = holders(rows[0])
    h.check(len(pids) == 1, f"first row {rows[0]} for {address}:{port} held by {pids}")
    return owner_suffix(pids.pop()), rows[0]


FLOW_LINE = re.compile(h.STAMP + r"\[NEW   \] \[(?:LOOP|OUT |IN  )\] "
                       r"(?P<flow>(?:TCP|UDP) \S+ \S+ \S+)(?P<suffix>(?: \[app:.* pid:-?\d+\])?)$")


def owners_of(daemon, flows, timeout=FLOWS_TIMEOUT):
    """The suffix the daemon gave each of `flows` ("UDP a:p <=> b:q" texts), "" for none, read
    from its next lines in whatever order they come."""
    deadline = time.monotonic() + timeout
    found = {}
    while len(found) < len(set(flows)):
        left = deadline - time.monotonic()
        missing = sorted(set(flows) - found.keys())
        h.check(left > 0, f"no line for {len(missing)} flows, e.g. {missing[:2]}")
        text = h.next_line(daemon, left)
        h.check(text is not None, f"output ended before the lines for {missing[:2]}")
        match = FLOW_LINE.match(text)
        if match and match["flow"] in flows:
            found[match["flow"]] = match["suffix"]
    return found


def named_otherwise(answers, expected):
    """The flows of `answers` (flow -> suffix) named after another process than `expected`, as
    text; a flow named after nobody is not counted."""
    wrong = sorted((flow, got) for flow, got in answers.items() if got not in ("", expected))
    shown = "; ".join(f"{flow} named {got!r}" for flow, got in wrong[:3])
    return f"{len(wrong)} of {len(answers)} flows named otherwise than {expected!r}: {shown}"


def check_burst_named(daemon, answers, expected, send_one):
    """A burst's flows: none named after another process than `expected` (a flow may go unnamed
    while the daemon is behind); then, one at a time, flows made by `send_one()` (which returns
    the flow's text) until the daemon, caught up, names one after `expected`."""
    h.check(all(got in ("", expected) for got in answers.values()),
            named_otherwise(answers, expected))
    made = set(answers)
    for _ in range(CAUGHT_UP_ATTEMPTS):
        flow = send_one()
        # A sender given the source port of an earlier flow still tracked makes no new entry,
        # so no line comes for it.
        if flow in made:
            continue
        made.add(flow)
        got = owners_of(daemon, [flow])[flow]
        h.check(got in ("", expected), named_otherwise({flow: got}, expected))
        if got == expected:
            return
    h.check(False, f"no lone flow named {expected!r} in {CAUGHT_UP_ATTEMPTS}")


# --- sockets that share a local address and port ---------------------------------------------


def reuseport_group(host, count, port=0):
    """`count` member programs bound to `host`:`port` with SO_REUSEPORT, the first one bound
    first; returns them with the group's port."""
    members = []
    for i in range(count):
        member, port = start_member(f"fs-member-{i}", host, port, "SO_REUSEPORT")
        members.append(member)
    return members, port


@h.needs_kernel_records
def case_reuseport_senders(binary, workdir):
    """Three processes bind 127.0.0.1:P with SO_REUSEPORT and each sends to ten peers of its
    own. The kernel's records name each flow after the member that sent it. After the fact,
    the kernel's lookup by four ends answers with the member its reuseport hash would hand a
    reply to, which need not be the member that sent, so it is not used where sockets share
    the local end: each of the 30 flows that is named (a flow may go unnamed while the daemon is
    behind) is named after the holder of the first row of /proc/net/udp for 127.0.0.1:P, read
    by the test before and after the flows, and so is a lone flow once the daemon has caught
    up. Against the hash, each named flow agrees with that row by chance once in three."""
    members, port = reuseport_group("127.0.0.1", 3)
    _, peer_ports = start_peers("fs-peers", "127.0.0.1", 10 * len(members) + CAUGHT_UP_ATTEMPTS)
    spare_ports = iter(peer_ports[10 * len(members):])

    def body(daemon):
        expected, row = first_row_owner("127.0.0.1", port)
        flows = []
        for i, member in enumerate(members):
            for peer_port in peer_ports[10 * i:10 * i + 10]:
                tell(member, f"send 127.0.0.1 {peer_port}")
                flows.append(f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{peer_port}")
        answers = owners_of(daemon, flows)
        if h.KERNEL_RECORDS:
            for i, member in enumerate(members):
                senders = {f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{peer_port}": member
                           for peer_port in peer_ports[10 * i:10 * i + 10]}
                wrong = [f"{flow} named {answers[flow] or 'after nobody'!r}"
                         for flow, sender in senders.items()
                         if answers[flow] != owner_suffix(sender.pid)]
                h.check(not wrong, f"member {i}: {'; '.join(wrong[:3])}")
            return

        def send_one():
            peer_port = next(spare_ports)
            tell(members[len(flows) % len(members)], f"send 127.0.0.1 {peer_port}")
            return f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{peer_port}"

        check_burst_named(daemon, answers, expected, send_one)
        h.check(first_row_owner("127.0.0.1", port) == (expected, row),
                "the table's first row changed during the flows")

    with_daemon(binary, workdir, body)


def case_steered_reuseport_group_named_after_first_row(binary, workdir):
    """Three processes bind 10.213.0.1:P with SO_REUSEPORT and a classic BPF program on the
    group hands every datagram to its third member, the one bound last; 30 datagrams come in
    from another host, each from a port of its own, and the test checks that the third member
    took them all. The kernel's lookup by four ends is given no packet, so it skips the program
    and answers with the member its hash picks; sockets share the local end, so the answer is
    the literal one: each flow that is named is named after the holder of the first row of
    /proc/net/udp for 10.213.0.1:P, which the kernel lists newest first: the steered member, and
    so is a lone flow once the daemon has caught up. The burst's flows share one read of the
    table. By the hash, each named flow agrees with it by chance once in three."""
    holder = h.start_remote_host("10.213.0.1", "10.213.0.2")
    members, port = reuseport_group("10.213.0.1", 3)
    h.check(tell(members[0], "steer") == "steered", "steering program not attached")
    count = 30

    def send(how_many):
        senders = subprocess.run(
            ["nsenter", "-t", str(holder.pid), "-n", "--", sys.executable, "-c", SENDERS_PROGRAM,
             "10.213.0.2", "10.213.0.1", str(port), str(how_many)],
            capture_output=True, text=True, timeout=FLOWS_TIMEOUT)
        h.check(senders.returncode == 0, f"senders: {senders.stderr.strip()}")
        return [f"UDP 10.213.0.2:{source} <== 10.213.0.1:{port}"
                for source in senders.stdout.split()]

    def body(daemon):
        expected, row = first_row_owner("10.213.0.1", port)
        flows = send(count)
        received = [int(tell(member, "received")) for member in members]
        h.check(received[2] >= count and not any(received[:2]),
                f"datagrams taken by the members: {received}; steering failed")
        answers = owners_of(daemon, flows)
        check_burst_named(daemon, answers, expected, lambda: send(1)[0])
        h.check(first_row_owner("10.213.0.1", port) == (expected, row),
                "the table's first row changed during the flows")

    with_daemon(binary, workdir, body)


# Two sockets sharing 127.0.0.1:P by SO_REUSEADDR, bound in this order: whether each is
# connected to peer A, and which peer it sends to (None: it sends nothing). The kernel puts the
# socket bound last first in /proc/net/udp, so the sender is bound last.
SHARED_PORT_ARRANGEMENTS = {
    "connected idle, unconnected sends": (("connected", None), ("unconnected", "A")),
    "unconnected idle, connected sends elsewhere": (("unconnected", None), ("connected", "B")),
}


def case_shared_udp_port_named_after_sender(binary, workdir):
    """Two processes bind 127.0.0.1:P with SO_REUSEADDR; one of them sends with sendto, the
    other never does. In the first arrangement the idle socket is connected to the peer the
    sender sends to; in the second the sender is connected to one peer and sends to another
    while the idle socket is unconnected. Either way the kernel's lookup by four ends answers
    with the idle socket (the one a reply would reach), but the flow is the sender's. For each
    arrangement the test checks that the sender holds the first row of /proc/net/udp for
    127.0.0.1:P, so that the literal answer is the truth, and expects the flow named after it."""
    _, (peer_a, peer_b) = start_peers("fs-peers", "127.0.0.1", 2)
    peers = {"A": peer_a, "B": peer_b}
    failures = []

    def body(daemon):
        for arrangement, sockets in SHARED_PORT_ARRANGEMENTS.items():
            port, procs = 0, []
            for i, (kind, _) in enumerate(sockets):
                proc, port = start_member(f"fs-shared-{i}", "127.0.0.1", port, "SO_REUSEADDR",
                                          peer_a if kind == "connected" else "-")
                procs.append(proc)
            sender = next(i for i, (_, target) in enumerate(sockets) if target)
            expected = owner_suffix(procs[sender].pid)
            literal, _ = first_row_owner("127.0.0.1", port)
            h.check(literal == expected,
                    f"{arrangement}: the first row is {literal!r}, not the sender's {expected!r}")
            target = peers[sockets[sender][1]]
            tell(procs[sender], f"send 127.0.0.1 {target}")
            flow = f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{target}"
            got = owners_of(daemon, [flow])[flow]
            if got != expected:
                failures.append(f"{arrangement}: {flow} named {got or 'after nobody'!r}, "
                                f"expected the sender {expected!r}")

    with_daemon(binary, workdir, body)
    h.check(not failures, "; ".join(failures))


# --- a process's pid passed on to a thread of another ------------------------------------------

# A process named PARENT holding a UDP socket bound to 127.0.0.1, driven by lines on standard
# input: "send PORT" (a datagram to 127.0.0.1:PORT from that socket; answers its local port),
# "fork" (a child named CHILD, which inherits the socket and takes over the commands; the parent
# waits to be killed; answers the child's pid), "thread TID" (the next pid of this pid namespace
# set to TID, then a thread named THREAD started; answers the thread's id) and "new PORT" (a new
# socket bound to 127.0.0.1 sends to 127.0.0.1:PORT; answers its local port).
FAMILY_PROGRAM = r"""
import ctypes, os, signal, socket, sys, threading
libc = ctypes.CDLL(None)
parent_name, child_name, thread_name = sys.argv[1:4]
libc.prctl(15, parent_name.encode(), 0, 0, 0)   # PR_SET_NAME

def command():
    # Read a byte at a time: nothing of the child's commands stays in the parent's buffers.
    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(0, 1)
        if not byte:
            os._exit(0)
        line += byte
    return line.decode().split()

def send(s, port):
    s.sendto(b"x", ("127.0.0.1", int(port)))
    print(s.getsockname()[1], flush=True)

inherited = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
inherited.bind(("127.0.0.1", 0))
print("ready", flush=True)
kept, threads = [], []
while True:
    what = command()
    if what[0] == "send":
        send(inherited, what[1])
    elif what[0] == "new":
        kept.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        kept[-1].bind(("127.0.0.1", 0))
        send(kept[-1], what[1])
    elif what[0] == "fork":
        if os.fork():
            while True:
                signal.pause()
        libc.prctl(15, child_name.encode(), 0, 0, 0)
        print(os.getpid(), flush=True)
    elif what[0] == "thread":
        started = threading.Event()

        def run():
            libc.prctl(15, thread_name.encode(), 0, 0, 0)
            threads.append(threading.get_native_id())
            started.set()
            threading.Event().wait()

        # Nothing else in this pid namespace starts a process or thread in between.
        with open("/proc/sys/kernel/ns_last_pid", "w") as last:
            last.write(str(int(what[1]) - 1))
        threading.Thread(target=run, daemon=True).start()
        started.wait()
        print(threads[-1], flush=True)
"""

# The daemon looks first at the processes that owned the latest sockets it found, eight of
# them; as many other owners found after a process push it out of that list.
RECENT_OWNERS = 8


def case_thread_given_an_owners_pid(binary, workdir):
    """Process A (pid P) sends from a UDP socket and is found as its holder; it forks B, which
    inherits the socket; eight other programs send and are found after A, which pushes A out
    of the owners looked at first; A exits, and a thread of B is given tid P (the case runs in
    a pid namespace of its own and sets ns_last_pid). /proc/P/fd resolves for a thread id too,
    so a holder remembered as P still seems to hold the socket. B's next flow from the
    inherited socket, and the flow of a socket B opens after it, must both be named after B as
    a process (its command name and pid), never after the thread (its name, pid P)."""
    # The case sets which pid comes next: only ever in a pid namespace of its own.
    h.check(os.getpid() == 1, "needs a pid namespace of its own (unshare -n -p -f --mount-proc)")
    _, peer_ports = start_peers("fs-peers", "127.0.0.1", 4)
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    family, ready = start_program(FAMILY_PROGRAM, "fs-parent", "fs-child", "fs-thread")
    h.check(ready == "ready", f"family program: {ready!r}")
    child = None
    try:
        port = tell(family, f"send {peer_ports[0]}")
        flow = f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{peer_ports[0]}"
        parent = owner_suffix(family.pid)
        got = owners_of(daemon, [flow])[flow]
        h.check(got == parent, f"{flow} named {got!r}, expected the parent {parent!r}")
        child = int(tell(family, "fork"))
        for i in range(RECENT_OWNERS):
            other, other_port = h.start_peer(f"fs-other-{i}", "client", "udp", "127.0.0.1",
                                             port=peer_ports[1], bind_host="127.0.0.1")
            flow = f"UDP 127.0.0.1:{other_port} <=> 127.0.0.1:{peer_ports[1]}"
            got = owners_of(daemon, [flow])[flow]
            h.check(got == owner_suffix(other.pid), f"{flow} named {got!r}")
        # A leads no process group or session (it was started without a new session), so
        # once it is reaped its pid is free for the thread.
        family.kill()
        family.wait(timeout=h.TIMEOUT)
        tid = int(tell(family, f"thread {family.pid}"))
        h.check(tid == family.pid, f"the thread got tid {tid}, not the parent's {family.pid}")
        expected = owner_suffix(child)
        answers = []
        for command, peer_port in (("send", peer_ports[2]), ("new", peer_ports[3])):
            port = tell(family, f"{command} {peer_port}")
            flow = f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{peer_port}"
            answers.append((command, flow, owners_of(daemon, [flow])[flow]))
        h.check(all(got == expected for _, _, got in answers),
                "; ".join(f"{'inherited' if command == 'send' else 'new'} socket: {flow} named "
                          f"{got or 'after nobody'!r}" for command, flow, got in answers)
                + f"; expected the child {expected!r}")
    finally:
        if child is not None:
            os.kill(child, signal.SIGKILL)
    status, _, errors = h.stop_daemon(daemon)
    h.check(status == 0 and errors == [], f"status {status}, errors {errors}")


# --- flows whose socket is gone, or whose port or pid is another's, when they are looked up ---

# A new program named `name` that connects to 127.0.0.1:PORT and closes at once, then prints its
# local port and exits.
CLOSING_CLIENT = r"""
import ctypes, socket, sys
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
port = s.getsockname()[1]
s.close()
print(port, flush=True)
"""


def run_to_end(program, *args):
    """Runs `program` (Python source) with `args` to its end; returns it with its output."""
    done = subprocess.run([sys.executable, "-c", program, *map(str, args)], capture_output=True,
                          text=True, timeout=ANSWER_TIMEOUT)
    h.check(done.returncode == 0, f"program {args}: {done.stderr.strip()}")
    return done


@h.needs_kernel_records
def case_socket_closed_at_once(binary, workdir):
    """Ten new programs, one after another, each connect to a local server and close at once,
    and are gone before the daemon looks. The kernel's records name each program (its name and
    pid) whatever the daemon does meanwhile. After the fact their sockets are gone: a line names
    the server (the flow's other end, its listener) or nobody, never another program."""
    server, port = h.start_peer("fs-closed-server", "server", "tcp", "127.0.0.1")
    # The server accepts one connection and then nothing: the others wait in its backlog.

    def body(daemon):
        # Held off its CPU, the daemon finds every socket gone.
        daemon["proc"].send_signal(signal.SIGSTOP)
        programs = []
        for i in range(10):
            name = f"fs-closer-{i}"
            done = subprocess.Popen([sys.executable, "-c", CLOSING_CLIENT, name, str(port)],
                                    stdout=subprocess.PIPE, text=True)
            local = int(done.stdout.readline())
            done.wait(timeout=ANSWER_TIMEOUT)
            programs.append((f"TCP 127.0.0.1:{local} <=> 127.0.0.1:{port}",
                             re.escape(f" [app:{name} pid:{done.pid}]")))
        daemon["proc"].send_signal(signal.SIGCONT)
        answers = owners_of(daemon, [flow for flow, _ in programs])
        server_suffix = owner_suffix(server.pid)
        for flow, expected in programs:
            got = answers[flow]
            if h.KERNEL_RECORDS:
                h.check(re.fullmatch(expected, got), f"{flow} named {got or 'after nobody'!r}")
            else:
                h.check(got in ("", server_suffix), f"{flow} named {got!r}")

    with_daemon(binary, workdir, body)


# A program named ARGV1 that binds 127.0.0.1:ARGV2 (0: any) with UDP, sends one datagram to
# 127.0.0.1:ARGV3 unless that is "-", prints its port and then waits for its standard input to
# close, or exits at once when ARGV4 is "exit".
PORT_HOLDER = r"""
import ctypes, socket, sys
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[2])))
if sys.argv[3] != "-":
    s.sendto(b"x", ("127.0.0.1", int(sys.argv[3])))
print(s.getsockname()[1], flush=True)
if sys.argv[4] != "exit":
    sys.stdin.read()
"""


def used_again(binary, workdir, same_pid):
    """The first program binds 127.0.0.1:P, sends one datagram and exits; a second one then
    binds 127.0.0.1:P and holds it (given the first one's pid too, with `same_pid`), all while
    the daemon is held off its CPU. The kernel's record names the first program, by the name and
    pid it had. After the fact the second holds the port, but it started after the flow: nobody
    is named, never the second."""
    _, peer = h.start_peer("fs-reuse-peer", "server", "udp", "127.0.0.1")

    def body(daemon):
        daemon["proc"].send_signal(signal.SIGSTOP)
        first = subprocess.Popen([sys.executable, "-c", PORT_HOLDER, "fs-first", "0", str(peer),
                                  "exit"], stdout=subprocess.PIPE, text=True)
        port = int(first.stdout.readline())
        first.wait(timeout=ANSWER_TIMEOUT)
        if same_pid:
            # Nothing else in this pid namespace starts a process in between.
            with open("/proc/sys/kernel/ns_last_pid", "w", encoding="ascii") as last:
                last.write(str(first.pid - 1))
        second, _ = start_program(PORT_HOLDER, "fs-second", port, "-", "stay")
        h.check(not same_pid or second.pid == first.pid,
                f"pid {second.pid} given, not {first.pid}")
        daemon["proc"].send_signal(signal.SIGCONT)
        flow = f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{peer}"
        got = owners_of(daemon, [flow])[flow]
        expected = f" [app:fs-first pid:{first.pid}]" if h.KERNEL_RECORDS else ""
        h.check(got == expected, f"{flow} named {got or 'after nobody'!r}, expected "
                                 f"{expected or 'nobody'!r} (the second is "
                                 f"{owner_suffix(second.pid)!r})")

    with_daemon(binary, workdir, body)


@h.needs_kernel_records
def case_port_used_again(binary, workdir):
    """A local port used again by a later program (see used_again)."""
    used_again(binary, workdir, same_pid=False)


@h.needs_kernel_records
def case_pid_used_again(binary, workdir):
    """A local port used again by a later process given the same pid (see used_again); the
    case runs in a pid namespace of its own, to choose the pid."""
    h.check(os.getpid() == 1, "needs a pid namespace of its own (unshare -n -p -f --mount-proc)")
    used_again(binary, workdir, same_pid=True)


def case_listener_that_never_accepts(binary, workdir):
    """A server listens on 10.213.0.1 and never accepts; a host beside this one opens 30
    connections to it. Each inbound flow is the server's, by its listener: the daemon does not
    wait for an accept that never comes, and names every one."""
    holder = h.start_remote_host("10.213.0.1", "10.213.0.2")
    listener = subprocess.Popen(
        [sys.executable, "-c", NEVER_ACCEPTS, "fs-deaf-server", "10.213.0.1"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    h.STARTED.append(listener)
    port = int(listener.stdout.readline())

    def connect(count):
        clients = subprocess.run(
            ["nsenter", "-t", str(holder.pid), "-n", "--", sys.executable, "-c", DEAF_CLIENTS,
             "10.213.0.1", str(port), str(count)], capture_output=True, text=True,
            timeout=FLOWS_TIMEOUT)
        h.check(clients.returncode == 0, f"clients: {clients.stderr.strip()}")
        return [f"TCP 10.213.0.2:{source} <== 10.213.0.1:{port}"
                for source in clients.stdout.split()]

    def body(daemon):
        answers = owners_of(daemon, connect(30))
        check_burst_named(daemon, answers, owner_suffix(listener.pid), lambda: connect(1)[0])

    with_daemon(binary, workdir, body)


# A program named ARGV1 listening on ARGV2 with a backlog of one, which never accepts.
NEVER_ACCEPTS = r"""
import ctypes, socket, sys
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.socket()
s.bind((sys.argv[2], 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
sys.stdin.read()
"""

# ARGV3 connections to ARGV1:ARGV2 that do not wait for their handshake; prints their ports.
DEAF_CLIENTS = r"""
import socket, sys, time
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
clients = []
for _ in range(count):
    c = socket.socket()
    c.setblocking(False)
    try:
        c.connect((host, port))
    except BlockingIOError:
        pass
    clients.append(c)
time.sleep(0.5)
print(" ".join(str(c.getsockname()[1]) for c in clients), flush=True)
"""

# --- packets that no program's own system call sends, and one tuple in two zones ---------------

# A program named ARGV1 that binds 127.0.0.1:ARGV2 (0: any), starts a TCP connection to
# 127.0.0.1:ARGV3 without waiting for it, prints its port, and then exits at once when ARGV4 is
# "exit", or else holds the socket until its standard input closes.
SYN_SENDER = r"""
import ctypes, socket, sys
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[2])))
s.setblocking(False)
try:
    s.connect(("127.0.0.1", int(sys.argv[3])))
except BlockingIOError:
    pass
print(s.getsockname()[1], flush=True)
if sys.argv[4] != "exit":
    sys.stdin.read()
"""


def nft(ruleset):
    subprocess.run(["nft", "-f", "-"], input=ruleset, text=True, check=True)


def output_chain(table, priority, rule):
    """An nft table of its own with one output chain at `priority` holding `rule`."""
    return (f"table ip {table} {{\n    chain out {{\n        type filter hook output priority "
            f"{priority}; policy accept;\n        {rule}\n    }}\n}}\n")


def case_record_of_a_dropped_first_packet(binary, workdir):
    """fs-dropped connects from 127.0.0.1:S while an output rule after conntrack drops every
    SYN to the server: its first packet is recorded, then dropped, and makes no event; it exits.
    fs-later connects from the same port while a rule before conntrack drops its SYN; once that
    rule is gone the kernel sends the SYN again from a timer, not in a system call, and that
    makes the flow's NEW event. The line names fs-later (the holder of the socket, after the
    fact) or nobody, never fs-dropped, whose record the timer's packet took the place of."""
    _, port = h.start_peer("fs-syn-server", "server", "tcp", "127.0.0.1")
    syn = f"tcp dport {port} tcp flags syn"

    def body(daemon):
        nft(output_chain("fs_late", 10, f"{syn} drop"))
        dropped = subprocess.run([sys.executable, "-c", SYN_SENDER, "fs-dropped", "0", str(port),
                                  "exit"], capture_output=True, text=True, timeout=ANSWER_TIMEOUT)
        source = int(dropped.stdout)
        nft("delete table ip fs_late\n" + output_chain("fs_early", -300, f"{syn} drop"))
        later, _ = start_program(SYN_SENDER, "fs-later", source, port, "stay")
        time.sleep(0.2)
        nft("delete table ip fs_early")
        flow = f"TCP 127.0.0.1:{source} <=> 127.0.0.1:{port}"
        # The kernel sends the SYN again after a second.
        got = owners_of(daemon, [flow])[flow]
        h.check(got in ("", owner_suffix(later.pid)),
                f"{flow} named {got!r}, not after fs-later {owner_suffix(later.pid)!r} or nobody")

    with_daemon(binary, workdir, body)


def case_kernel_tunnel_packet_unnamed(binary, workdir):
    """A program sends to a host behind a vxlan device, whose outer UDP packets go over a veth
    pair from the kernel's own socket, within that program's system call (the device's address
    resolution, sent at once). The outer flow has no owner: its line names nobody."""
    holder = h.start_remote_host("10.78.0.1", "10.78.0.2", near="fs-vx-near", far="fs-vx-far")
    there = ["nsenter", "-t", str(holder.pid), "-n", "--"]
    for prefix, local, remote, inner in (([], "10.78.0.1", "10.78.0.2", "10.79.0.1"),
                                         (there, "10.78.0.2", "10.78.0.1", "10.79.0.2")):
        near = "fs-vx-near" if not prefix else "fs-vx-far"
        for command in (["ip", "link", "add", "fs-vx", "type", "vxlan", "id", "42", "local", local,
                         "remote", remote, "dstport", "4789", "dev", near],
                        ["ip", "addr", "add", f"{inner}/24", "dev", "fs-vx"],
                        ["ip", "link", "set", "fs-vx", "up"]):
            subprocess.run(prefix + command, check=True)

    def body(daemon):
        _, far_port = h.start_peer("fs-vx-server", "server", "udp", "10.79.0.2",
                                   netns_pid=holder.pid)
        h.start_peer("fs-vx-client", "client", "udp", "10.79.0.2", port=far_port)
        found = h.expect_event(daemon, line("NEW   ", "OUT ", "UDP 10.78.0.1:") + r"\d+"
                               + re.escape(" ==> 10.78.0.2:4789") + ".*")
        h.check(found.endswith(":4789"), f"the tunnel's own flow named: {found!r}")

    with_daemon(binary, workdir, body)

# A program named ARGV1 that binds a UDP socket to 127.0.0.1:ARGV2, connects it to
# 127.0.0.1:ARGV3 and sends one datagram through io_uring with IOSQE_ASYNC, so that a worker
# thread of the kernel's, not the program's own system call, sends it; prints its port, then holds
# the socket until its standard input closes.
URING_SENDER = r"""
import ctypes, mmap, socket, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
libc.prctl(15, sys.argv[1].encode(), 0, 0, 0)   # PR_SET_NAME
SETUP, ENTER = 425, 426                         # io_uring_setup, io_uring_enter
OP_SEND, SQE_ASYNC, ENTER_GETEVENTS = 26, 1 << 4, 1
OFF_SQES = 0x10000000
params = ctypes.create_string_buffer(120)       # struct io_uring_params
ring = libc.syscall(SETUP, 4, params)
if ring < 0:
    sys.exit(f"io_uring_setup: {ctypes.get_errno()}")
sq_entries = struct.unpack_from("=I", params, 0)[0]
# struct io_sqring_offsets, after the params' ten words: head, tail, ring_mask, ..., array.
head, tail, mask, _, _, _, array = struct.unpack_from("=7I", params, 40)
sq = mmap.mmap(ring, array + 4 * sq_entries, offset=0)
sqes = mmap.mmap(ring, 64 * sq_entries, offset=OFF_SQES)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[2])))
s.connect(("127.0.0.1", int(sys.argv[3])))
payload = ctypes.create_string_buffer(b"x", 1)
struct.pack_into("=BBHiQQIIQ24x", sqes, 0, OP_SEND, SQE_ASYNC, 0, s.fileno(), 0,
                 ctypes.addressof(payload), 1, 0, 1)
at = struct.unpack_from("=I", sq, tail)[0]
struct.pack_into("=I", sq, array + 4 * (at & struct.unpack_from("=I", sq, mask)[0]), 0)
struct.pack_into("=I", sq, tail, at + 1)
if libc.syscall(ENTER, ring, 1, 1, ENTER_GETEVENTS, None, 0) != 1:
    sys.exit(f"io_uring_enter: {ctypes.get_errno()}")
print(s.getsockname()[1], flush=True)
sys.stdin.read()
"""


# A program named ARGV1 that sends one UDP datagram from 127.0.0.1 to 127.0.0.1:ARGV2, which an
# output rule drops (the send then fails with EPERM), prints its port and exits.
DROPPED_SENDER = r"""
import ctypes, socket, sys
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
try:
    s.sendto(b"x", ("127.0.0.1", int(sys.argv[2])))
except PermissionError:
    pass
print(s.getsockname()[1], flush=True)
"""


def case_record_of_a_dropped_send_then_an_io_uring_send(binary, workdir):
    """fs-dropped sends one datagram from 127.0.0.1:S while an output rule after conntrack drops
    it: on a kernel that records at LOCAL_OUT, its first packet is recorded, then dropped, and
    makes no event; it exits. fs-uring binds the same port and sends to the same peer through
    io_uring in a worker thread, which is no program's own system call. The line names fs-uring
    (the holder of the socket, after the fact) or nobody, never fs-dropped."""
    _, peer = h.start_peer("fs-uring-peer", "server", "udp", "127.0.0.1")

    def body(daemon):
        nft(output_chain("fs_late", 10, f"udp dport {peer} drop"))
        dropped = run_to_end(DROPPED_SENDER, "fs-dropped", peer)
        source = int(dropped.stdout)
        nft("delete table ip fs_late")
        uring, _ = start_program(URING_SENDER, "fs-uring", source, peer)
        flow = f"UDP 127.0.0.1:{source} <=> 127.0.0.1:{peer}"
        got = owners_of(daemon, [flow])[flow]
        h.check(got in ("", owner_suffix(uring.pid)),
                f"{flow} named {got!r}, not after fs-uring {owner_suffix(uring.pid)!r} or nobody")

    with_daemon(binary, workdir, body)


# A program named ARGV1 that binds 127.0.0.1:ARGV2 (0: any) with SO_REUSEADDR, marks its socket
# ARGV3 (SO_MARK), sends one datagram to 127.0.0.1:ARGV4, prints its port, and then exits at
# once when ARGV5 is "exit", or else holds the socket until its standard input closes.
MARKED_SENDER = r"""
import ctypes, socket, sys
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, 36, int(sys.argv[3]))   # SO_MARK
s.bind(("127.0.0.1", int(sys.argv[2])))
s.sendto(b"x", ("127.0.0.1", int(sys.argv[4])))
print(s.getsockname()[1], flush=True)
if sys.argv[5] != "exit":
    sys.stdin.read()
"""


def case_one_tuple_in_two_zones(binary, workdir):
    """While the daemon is held off its CPU, fs-zone-two sends from 127.0.0.1:S to a peer in
    conntrack zone 2 (an nft `ct zone set` rule for its socket's mark) and exits; fs-zone-zero
    then sends from the same port to the same peer in the default zone, and stays. Two entries,
    one tuple: each line is named after the program of its own zone or after nobody (after the
    fact, fs-zone-zero started after both flows were made, so it is no answer), never after the
    other's; with the kernel's records, each after its own."""
    _, peer = h.start_peer("fs-zone-peer", "server", "udp", "127.0.0.1")
    nft(output_chain("fs_zone", -300, "meta mark 2 ct zone set 2"))

    def body(daemon):
        daemon["proc"].send_signal(signal.SIGSTOP)
        two = subprocess.Popen([sys.executable, "-c", MARKED_SENDER, "fs-zone-two", "0", "2",
                                str(peer), "exit"], stdout=subprocess.PIPE, text=True)
        source = int(two.stdout.readline())
        two.wait(timeout=ANSWER_TIMEOUT)
        zero, _ = start_program(MARKED_SENDER, "fs-zone-zero", source, 0, peer, "stay")
        daemon["proc"].send_signal(signal.SIGCONT)
        flow = f"UDP 127.0.0.1:{source} <=> 127.0.0.1:{peer}"
        suffixes = []
        deadline = time.monotonic() + FLOWS_TIMEOUT
        while len(suffixes) < 2:
            text = h.next_line(daemon, max(deadline - time.monotonic(), 0.1))
            h.check(text is not None, f"output ended before both lines of {flow}")
            match = FLOW_LINE.match(text)
            if match and match["flow"] == flow:
                suffixes.append(match["suffix"])
        # The zone-2 entry was made first, and its event comes first.
        expected = [f" [app:fs-zone-two pid:{two.pid}]", owner_suffix(zero.pid)]
        allowed = [(e,) if h.KERNEL_RECORDS else ("", e) for e in expected]
        h.check(all(got in choices for got, choices in zip(suffixes, allowed)),
                f"{flow} in zones 2 and 0 named {suffixes}, expected {expected}")

    with_daemon(binary, workdir, body)



CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    h.run_cases(CASES)
