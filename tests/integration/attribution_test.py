"""The daemon names the local programs behind new TCP and UDP flows.

Run as `unshare -n python3 attribution_test.py BINARY CASE`. The programs at both ends are
started by the test with command names of its choosing, so the expected suffix is exact.
"""

import re
import signal
import struct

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


def case_wildcard_udp_pair_not_named(binary, workdir):
    def expect(daemon, server, sport, client, cport):
        flow = f"UDP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        h.expect_event(daemon, line("NEW   ", "LOOP", flow))

    run_flow(binary, workdir, ("fs-any-server", "server", "udp", "0.0.0.0"),
             ("fs-any-client", "client", "udp", "127.0.0.1", "-"), expect)


def case_server_named_when_client_not_found(binary, workdir):
    def expect(daemon, server, sport, client, cport):
        flow = f"UDP 127.0.0.1:{cport} <=> 127.0.0.1:{sport}"
        h.expect_event(daemon, line("NEW   ", "LOOP", flow) + suffix("fs-bound-server", server))

    run_flow(binary, workdir, ("fs-bound-server", "server", "udp", "127.0.0.1"),
             ("fs-any-client", "client", "udp", "127.0.0.1", "-"), expect)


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
        found = h.expect_event(daemon, line("NEW   ", "LOOP",
                                            f"UDP 127.0.0.1:{port} <=> 127.0.0.1:{10000 + i}")
                               + f"({named})?", timeout=60)
        suffixes.append(found.endswith("]"))
    # Lines taken while the queue was more than half full carry no owner; all later ones do.
    first_named = suffixes.index(True) if True in suffixes else count
    h.check(first_named >= 50 and count - first_named >= 100,
            f"{first_named} lines without an owner, then {count - first_named}")
    h.check(all(suffixes[first_named:]), "a line without its owner after the queue drained")
    status, _, errors = h.stop_daemon(daemon)
    h.check(status == 0 and errors == [], f"status {status}, errors {errors}")


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    h.run_cases(CASES)
