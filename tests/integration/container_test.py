"""The daemon names the process of another network namespace of this host (a container's,
behind a veth and a bridge, masqueraded by this one) on the forwarded flow it starts.

Run as `unshare -n python3 container_test.py BINARY CASE`. The case's own namespace is the host:
it routes between a bridge, with the containers' veths in it, and a veth pair to a namespace
that plays a remote host. The containers and the remote host are namespaces of the case's own.
With FLOWSCRIBE_WITHOUT_BPF=1 the daemon has no records and names no forwarded flow.
"""

import os
import random
import re
import subprocess
import sys
import time

import harness as h

# One datagram or connection attempt from a given address (with IP_TRANSPARENT, one the
# namespace need not own); the program then holds on, or with "once" ends at once.
SENDER = r"""
import ctypes, socket, sys
name, kind, host, port, bind_host, mode = sys.argv[1:7]
ctypes.CDLL(None).prctl(15, name.encode(), 0, 0, 0)   # PR_SET_NAME
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
if bind_host != "-":
    s.setsockopt(socket.IPPROTO_IP, 19, 1)   # IP_TRANSPARENT: any source
    s.bind((bind_host, 0))
if kind == "tcp":
    s.setblocking(False)
    try:
        s.connect((host, int(port)))
    except BlockingIOError:
        pass
else:
    s.sendto(b"x", (host, int(port)))
print(s.getsockname()[1], flush=True)
if mode != "once":
    sys.stdin.read()
"""

# A case's addresses: a /24 of 10.200.0.0/13 picked at random, so that cases running at once
# (and each case's run without records) do not share addresses; containers in its lower half,
# the remote host in its upper.
NET = f"10.{random.randint(200, 207)}.{random.randint(0, 255)}"
REMOTE_NEAR, REMOTE = f"{NET}.129", f"{NET}.130"
FLOWS = 5


def in_namespace(holder):
    return ["nsenter", "-t", str(holder.pid), "-n", "--"]


def run(*commands):
    for command in commands:
        subprocess.run(command, check=True)


def host_setup(bridges):
    """This namespace as the host: forwarding on, bridges `bridges` (name: gateway address) up,
    the remote host behind a veth pair, and the containers masqueraded towards it."""
    for setting in ("ip_forward", "conf/all/rp_filter", "conf/default/rp_filter"):
        with open(f"/proc/sys/net/ipv4/{setting}", "w", encoding="ascii") as knob:
            knob.write("1" if setting == "ip_forward" else "0")
    for bridge, gateway in bridges.items():
        run(["ip", "link", "add", bridge, "type", "bridge"],
            ["ip", "addr", "add", f"{gateway}/25", "dev", bridge],
            ["ip", "link", "set", bridge, "up"])
    remote = h.start_remote_host(REMOTE_NEAR, REMOTE, prefix=25)
    subprocess.run(["nft", "-f", "-"], check=True, text=True, input="""
table ip flowscribe_nat {
    chain post {
        type nat hook postrouting priority 100; policy accept;
        oifname "fs-near" masquerade
    }
}
""")
    return remote


def start_container(name, bridge, address, gateway):
    """A namespace of its own behind a veth pair whose host end is in `bridge`; returns the process
    that holds it."""
    holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
    h.STARTED.append(holder)
    deadline = time.monotonic() + h.TIMEOUT
    while os.readlink(f"/proc/{holder.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
        h.check(time.monotonic() < deadline, "the container's namespace never appeared")
        time.sleep(0.01)
    there = in_namespace(holder)
    run(["ip", "link", "add", name, "type", "veth", "peer", "name", "eth0", "netns",
         str(holder.pid)],
        ["ip", "link", "set", name, "master", bridge],
        ["ip", "link", "set", name, "up"],
        there + ["ip", "addr", "add", f"{address}/25", "dev", "eth0"],
        there + ["ip", "link", "set", "eth0", "up"],
        there + ["ip", "link", "set", "lo", "up"],
        there + ["ip", "route", "add", "default", "via", gateway])
    return holder


def send_from(container, name, kind, port, bind_host="-", once=False):
    """Runs SENDER in `container`; returns the process and its source port."""
    command = in_namespace(container) + [sys.executable, "-c", SENDER, name, kind, REMOTE,
                                         str(port), bind_host, "once" if once else "hold"]
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    h.STARTED.append(proc)
    line = proc.stdout.readline()
    h.check(line.strip().isdigit(), f"sender {name} failed to start")
    if once:
        h.check(proc.wait(timeout=h.TIMEOUT) == 0, f"sender {name} failed")
    return proc, int(line)


def forwarded(kind, src, sport, dport):
    return re.escape(f"[NEW   ] [FWD ] {kind.upper()} {src}:{sport} --> {REMOTE}:{dport}")


def suffix(name, pid):
    return re.escape(f" [app:{name} pid:{pid}]")


def expect_unnamed(daemon, kind, src, sport, dport):
    found = h.expect_event(daemon, forwarded(kind, src, sport, dport) + r".*")
    h.check(" [app:" not in found, f"a forwarded flow named wrongly: {found!r}")


def servers(remote):
    """A TCP listener and a UDP socket on the remote host; returns their ports."""
    _, tcp = h.start_peer("fs-remote-tcp", "server", "tcp", REMOTE, netns_pid=remote.pid)
    _, udp = h.start_peer("fs-remote-udp", "server", "udp", REMOTE, netns_pid=remote.pid)
    return {"tcp": tcp, "udp": udp}


def warm_up(daemon, container, address, ports):
    """A first flow from a container the daemon does not watch yet: unnamed, it makes the daemon
    look for the namespaces that own its source."""
    _, sport = send_from(container, "fs-first", "udp", ports["udp"])
    found = h.expect_event(daemon, forwarded("udp", address, sport, ports["udp"]) + r".*")
    return found


def with_daemon(binary, workdir, body):
    daemon = h.start_daemon(binary, workdir)
    h.wait_banner(daemon)
    body(daemon)
    status, _, errors = h.stop_daemon(daemon)
    h.check(status == 0 and h.without_records_warning(errors) == [],
            f"status {status}, errors {errors}")


def records_expected(daemon):
    """Whether this daemon is expected to name containers' flows: it has the kernel's records
    and loaded their program for other namespaces (a netfilter program, which older kernels
    and their ways in lack)."""
    return h.KERNEL_RECORDS and not h.RECORDS_MISSING and watches_namespaces(daemon)


# The program for other namespaces, as bpftool names it: in full from its BTF, or by the
# kernel's first 15 characters.
NAMESPACE_PROGRAM = re.compile(r" name record_namespac(e_flow_start)? ")


def watches_namespaces(daemon):
    """Whether the daemon holds the program it attaches in other namespaces."""
    pid = daemon["proc"].pid
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}", encoding="ascii") as info:
                found = re.search(r"^prog_id:\s*(\d+)$", info.read(), re.MULTILINE)
        except OSError:
            continue
        if found:
            shown = subprocess.run(["bpftool", "prog", "show", "id", found.group(1)],
                                   capture_output=True, text=True)
            if NAMESPACE_PROGRAM.search(shown.stdout):
                return True
    return False


def needs_netfilter_link(body):
    """Runs `body(daemon, named)`; with the records, skips where the daemon has no program for
    other namespaces: a kernel without netfilter links (before 6.4), or whose verifier refuses
    it, names no container's flow."""

    def run_body(daemon):
        if h.KERNEL_RECORDS and not watches_namespaces(daemon):
            print("skip: needs the kernel's records in other namespaces (a netfilter program), "
                  "which this kernel does not take")
            h.stop_daemon(daemon)
            sys.exit(77)
        body(daemon, records_expected(daemon))

    return run_body


def case_container_tcp_and_udp(binary, workdir):
    """Connections and datagrams from a program in a container are named after it, pid as this
    pid namespace sees it; so is a one-shot sender, gone before its line is written."""
    remote = host_setup({"fs-br": f"{NET}.1"})
    address = f"{NET}.2"
    container = start_container("fs-c1", "fs-br", address, f"{NET}.1")
    ports = servers(remote)

    def body(daemon, named):
        warm_up(daemon, container, address, ports)
        for kind in ("tcp", "udp"):
            for index in range(FLOWS):
                name = f"fs-{kind}-{index}"
                proc, sport = send_from(container, name, kind, ports[kind])
                tail = suffix(name, proc.pid) if named else ""
                h.expect_event(daemon, forwarded(kind, address, sport, ports[kind]) + tail)
        # Gone before its line is looked for: only its record can name it.
        done, sport = send_from(container, "fs-one-shot", "udp", ports["udp"], once=True)
        tail = suffix("fs-one-shot", done.pid) if named else ""
        h.expect_event(daemon, forwarded("udp", address, sport, ports["udp"]) + tail)

    with_daemon(binary, workdir, needs_netfilter_link(body))


def case_container_source_it_does_not_own(binary, workdir):
    """A container sends from an address it does not own (IP_TRANSPARENT): its record names no flow,
    while its flows from its own address are named."""
    remote = host_setup({"fs-br": f"{NET}.1"})
    address = f"{NET}.2"
    container = start_container("fs-c1", "fs-br", address, f"{NET}.1")
    ports = servers(remote)

    def body(daemon, named):
        warm_up(daemon, container, address, ports)
        for kind in ("udp", "tcp"):
            _, sport = send_from(container, "fs-freebind", kind, ports[kind], bind_host=f"{NET}.99")
            expect_unnamed(daemon, kind, f"{NET}.99", sport, ports[kind])
            proc, sport = send_from(container, "fs-own", kind, ports[kind])
            tail = suffix("fs-own", proc.pid) if named else ""
            h.expect_event(daemon, forwarded(kind, address, sport, ports[kind]) + tail)

    with_daemon(binary, workdir, needs_netfilter_link(body))


def case_two_containers_with_one_address(binary, workdir):
    """Two containers on two bridges with the same address: neither is named, never one after the
    other; a third container on a third bridge, with an address of its own, is named all along."""
    gateway = f"{NET}.1"
    remote = host_setup({"fs-br1": gateway, "fs-br2": gateway, "fs-br3": f"{NET}.65"})
    twins = [start_container(f"fs-c{n}", f"fs-br{n}", f"{NET}.2", gateway) for n in (1, 2)]
    # The third bridge's subnet is the quarter above the twins' (the routes to .1/25 come first
    # for its neighbours, so it gets a /26 of its own).
    run(["ip", "addr", "del", f"{NET}.65/25", "dev", "fs-br3"],
        ["ip", "addr", "add", f"{NET}.65/26", "dev", "fs-br3"])
    single = start_container("fs-c3", "fs-br3", f"{NET}.66", f"{NET}.65")
    ports = servers(remote)

    def body(daemon, named):
        # The first unnamed flow from the twins' address has the daemon watch both; the
        # namespaces are looked for at most once a second, so the third container's first
        # flow comes after that.
        warm_up(daemon, twins[0], f"{NET}.2", ports)
        time.sleep(1.2)
        warm_up(daemon, single, f"{NET}.66", ports)
        for round_ in range(FLOWS):
            for kind in ("tcp", "udp"):
                for index, twin in enumerate(twins):
                    _, sport = send_from(twin, f"fs-twin{index}", kind, ports[kind])
                    expect_unnamed(daemon, kind, f"{NET}.2", sport, ports[kind])
                proc, sport = send_from(single, f"fs-single{round_}", kind, ports[kind])
                tail = suffix(f"fs-single{round_}", proc.pid) if named else ""
                h.expect_event(daemon, forwarded(kind, f"{NET}.66", sport, ports[kind]) + tail)

    with_daemon(binary, workdir, needs_netfilter_link(body))


CASES = {name[len("case_"):]: value for name, value in globals().items()
         if name.startswith("case_")}

if __name__ == "__main__":
    h.run_cases(CASES)
