#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/NAME/.

Run once when seeds change (`python3 tests/fuzz/make_seeds.py`); the files are kept in the
repository beside the inputs that findings added, which this script never touches.
"""

import os
import socket
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

CT_NEW = (1 << 8) | 0
CT_GET = (1 << 8) | 1
CT_DELETE = (1 << 8) | 2
AF_INET, AF_INET6 = 2, 10
NESTED = 0x8000


def attr(number, payload, nested=False, length=None):
    body = struct.pack("=HH", 4 + len(payload) if length is None else length,
                       number | (NESTED if nested else 0)) + payload
    return body + b"\0" * (-len(body) % 4)


def ip4(text):
    return socket.inet_aton(text)


def tuple_attrs(src=None, dst=None, protocol=None, sport=None, dport=None, itype=None,
                icode=None, icmp_id=None):
    addresses = b""
    if src is not None:
        addresses += attr(1, ip4(src))
    if dst is not None:
        addresses += attr(2, ip4(dst))
    proto = b""
    if protocol is not None:
        proto += attr(1, bytes([protocol]))
    if sport is not None:
        proto += attr(2, struct.pack(">H", sport))
    if dport is not None:
        proto += attr(3, struct.pack(">H", dport))
    if icmp_id is not None:
        proto += attr(4, struct.pack(">H", icmp_id))
    if itype is not None:
        proto += attr(5, bytes([itype]))
    if icode is not None:
        proto += attr(6, bytes([icode]))
    return attr(1, addresses, nested=True) + attr(2, proto, nested=True)


def message(body_attrs, msg_type=CT_NEW, family=AF_INET, length=None, pad=True):
    body = struct.pack("=BBH", family, 0, 0) + body_attrs
    size = 16 + len(body) if length is None else length
    raw = struct.pack("=IHHII", size, msg_type, 0, 0, 0) + body
    return raw + (b"\0" * (-len(raw) % 4) if pad else b"")


def orig(**fields):
    return attr(1, tuple_attrs(**fields), nested=True)


def reply(**fields):
    return attr(2, tuple_attrs(**fields), nested=True)


TCP = dict(src="10.0.0.5", dst="10.0.0.9", protocol=6, sport=40312, dport=443)
UDP = dict(src="127.0.0.1", dst="127.0.0.53", protocol=17, sport=51202, dport=53)
ICMP = dict(src="10.0.0.7", dst="10.0.0.9", protocol=1, itype=8, icode=0, icmp_id=0x1234)

# The kernel's own messages carry status, timeout and id attributes beside the tuples.
KERNEL_EXTRAS = attr(3, struct.pack(">I", 8)) + attr(7, struct.pack(">I", 120)) + \
    attr(12, struct.pack(">I", 0xABCDEF))

DECODER = {
    "new_tcp": message(orig(**TCP) + reply(src="10.0.0.9", dst="10.0.0.5", protocol=6,
                                           sport=443, dport=40312) + KERNEL_EXTRAS),
    "destroy_udp": message(orig(**UDP) + KERNEL_EXTRAS, CT_DELETE),
    "new_icmp": message(orig(**ICMP)),
    "new_gre": message(orig(src="10.0.0.9", dst="10.0.0.5", protocol=47)),
    "sctp_with_ports": message(orig(src="10.0.0.1", dst="10.0.0.2", protocol=132, sport=1,
                                    dport=2)),
    "reply_tuple_only": message(reply(**TCP)),
    "orig_without_address": message(orig(protocol=6, sport=1, dport=2) + reply(**TCP)),
    "both_addresses_zero": message(orig(src="0.0.0.0", dst="0.0.0.0", protocol=6, sport=1,
                                        dport=2)),
    "destination_only": message(orig(dst="10.0.0.9", protocol=17, sport=5, dport=6)),
    "tcp_without_source_port": message(orig(src="10.0.0.5", dst="10.0.0.9", protocol=6,
                                            dport=443)),
    "icmp_code_without_type": message(orig(src="10.0.0.7", dst="10.0.0.9", protocol=1,
                                           icode=3)),
    "ports_without_protocol": message(orig(src="10.0.0.5", dst="10.0.0.9", sport=1, dport=2)),
    "three_messages": message(orig(**TCP)) + message(orig(**UDP)) +
    message(orig(**ICMP), CT_DELETE),
    "done_then_event": struct.pack("=IHHII", 16, 3, 0, 0, 0) + message(orig(**TCP)),
    "error_then_event": struct.pack("=IHHII", 20, 2, 0, 0, 0) + b"\0" * 4 + message(orig(**TCP)),
    "noop_then_event": struct.pack("=IHHII", 16, 1, 0, 0, 0) + message(orig(**TCP)),
    "get_then_event": message(orig(**TCP), CT_GET) + message(orig(**UDP)),
    "other_subsystem": message(orig(**TCP), (2 << 8) | 0) + message(orig(**UDP)),
    "ipv6_family": message(orig(**TCP), family=AF_INET6) + message(orig(**UDP)),
    "length_beyond_end": message(orig(**TCP), length=4096),
    "length_below_header": struct.pack("=IHHII", 8, CT_NEW, 0, 0, 0) + message(orig(**TCP)),
    "length_19": struct.pack("=IHHII", 19, CT_NEW, 0, 0, 0) + b"\2\0\0\0" + message(orig(**UDP)),
    "unaligned_last": message(orig(**TCP) + attr(9, b"\1"), pad=False),
    "short_tail": message(orig(**TCP)) + b"\0" * 12,
    "bare_header": message(b""),
    "not_nested_flag": message(attr(1, attr(1, attr(1, ip4("10.1.1.1")) + attr(2, ip4("10.1.1.2")))
                                    + attr(2, attr(1, b"\x06") + attr(2, b"\x00\x50")))),
    "duplicate_attributes": message(orig(**TCP) + orig(**UDP)),
    "numbers_above_highest": message(attr(13, b"\0" * 8) + attr(0x3fff, b"") + orig(**ICMP)),
    "malformed_after_tuple": message(orig(**TCP) + struct.pack("=HH", 2, 5)),
    "attribute_too_long": message(attr(1, tuple_attrs(**TCP), nested=True, length=500)),
    "short_payloads": message(attr(1, attr(1, attr(1, b"\x0a\x00") + attr(2, b"\x0a"), nested=True)
                                   + attr(2, attr(1, b"") + attr(2, b"\x01"), nested=True),
                                   nested=True)),
    "net_byteorder_flag": message(attr(1, attr(1, attr(1 | 0x4000, ip4("10.2.2.2")), nested=True)
                                       + attr(2, attr(1, b"\x11") + attr(2 | 0x4000, b"\x01\xbb"),
                                              nested=True), nested=True)),
    "max_values": message(orig(src="255.255.255.255", dst="255.255.255.255", protocol=17,
                               sport=65535, dport=65535)),
    "icmp_max": message(orig(src="255.255.255.255", dst="1.2.3.4", protocol=1, itype=255,
                             icode=255)),
    # Bare attribute sequences: the target also decodes its input as a message's attributes.
    "attrs_tcp": orig(**TCP),
    "attrs_icmp": orig(**ICMP) + reply(**UDP),
    "attrs_reply": reply(**UDP),
    "tiny": b"\x00" * 15,
}

# One kernel row per state of interest and the odd rows the unit test keeps.
SOCKET_ROW = {
    "tcp_listen": b"   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 "
                  b"00000000     0        0 31337 1 0000000000000000 100 0 0 10 0\n",
    "tcp_established": b"  12: 0A01A8C0:D431 22D8B85D:01BB 01 00000000:00000000 02:0000062E "
                       b"00000000  1000        0 4242424 2 0000000000000000 20 4 30 10 -1\n",
    "udp": b" 255: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0"
           b"        0 18021 2 0000000000000000 0\n",
    "header": b"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
              b"   uid  timeout inode\n",
    "signs_and_prefixes": b"+1: 0100007F:+50 00000000:-1 +0A -0:+0 -0:-0 +0 -1 +2 -3",
    "hex_prefixes": b"-1: 0x0100007F:0x50 00000000:0X0 0x 0x:0x 0X:0x0 0 0 0 5",
    "overflow": b"4294967297: 0100007F:1FFFFFFFF 00000000:0000 0A 0:0 0:0 0 0 "
                b"99999999999 18446744073709551616",
    "long_address": b"1: 0123456789abcdefABCDEF0123456789:0050 0:0 0 0:0 0:0 0 0 0 5",
    "white_space": b"1:\t\v\f\r\n0100007F:\n0050\t00000000:\r0000 0A\f0:0 0:0 0 0 0 5",
    "nul_inside": b"1: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5\0 9",
    "high_bytes": b"1:\xa0" + b"0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 5\xff",
    "empty": b"",
}


def event_line_input(kind, src, dst, protocol, has_ports, sport, dport, has_type, itype, icode,
                     direction, stamp, suffix):
    """The bytes fuzz_event_line reads for one event line (its first byte odd)."""
    def text(value):
        return struct.pack(">H", len(value)) + value
    return (b"\1" + bytes([kind]) + ip4(src) + ip4(dst) + b"\0" + bytes([protocol]) +
            bytes([has_ports]) + struct.pack(">HH", sport, dport) + bytes([has_type, itype, icode]) +
            struct.pack(">H", direction) + text(stamp) + text(suffix))


def appends_input(size, pieces):
    """The bytes fuzz_event_line reads for a run of appends (its first byte even)."""
    out = b"\0" + struct.pack(">HH", size, len(pieces))
    for op, value in pieces:
        out += struct.pack(">H", op)
        out += struct.pack(">H", len(value)) + value if op < 2 else struct.pack(">I", value)
    return out


def table_input(repeat, tcp, rows, address=0, port=0, pick=0):
    """The bytes fuzz_socket_table reads: repeat units, protocol, table text, key, row pick."""
    text = b"".join(rows)
    return (bytes([repeat, 1 if tcp else 0]) + struct.pack(">H", len(text)) + text +
            struct.pack(">IHB", address, port, pick))


HEADER = SOCKET_ROW["header"]
SOCKET_TABLE = {
    "listener_found": table_input(0, True, [HEADER, SOCKET_ROW["tcp_listen"]], pick=1),
    "second_row_found": table_input(0, True, [HEADER, SOCKET_ROW["tcp_listen"],
                                              SOCKET_ROW["tcp_established"]], pick=2),
    "key_given": table_input(0, False, [HEADER, SOCKET_ROW["udp"]], 0, 0x44),
    "no_header": table_input(0, True, [SOCKET_ROW["tcp_listen"]], pick=1),
    "longer_than_a_chunk": table_input(20, True, [SOCKET_ROW["tcp_established"],
                                                  SOCKET_ROW["udp"]], pick=3),
    "line_of_600": table_input(0, True, [HEADER, b"1: " + b"0" * 600 + b"\n",
                                         SOCKET_ROW["tcp_listen"]], pick=2),
    "lowercase_key": table_input(0, True, [HEADER, SOCKET_ROW["tcp_listen"].replace(
        b"0100007F", b"0100007f")], 0x0100007F, 0x0CEA),
    "empty": table_input(0, False, []),
}

def diag_input(sequence, message, trailing=b""):
    """The bytes fuzz_socket_diag reads: the request's sequence number, then the datagram."""
    return struct.pack("=I", sequence) + message + trailing


def diag_reply(sequence, family=AF_INET, state=1, src="127.0.0.1", sport=40000, dst="127.0.0.1",
               dport=443, inode=31337, attributes=b"", msg_type=20):
    body = struct.pack("=BBBB", family, state, 0, 0)
    body += struct.pack(">HH", sport, dport) + ip4(src) + b"\0" * 12 + ip4(dst) + b"\0" * 12
    body += struct.pack("=III", 0, 0xFFFFFFFF, 0xFFFFFFFF)
    body += struct.pack("=IIIII", 0, 0, 0, 1000, inode) + attributes
    return struct.pack("=IHHII", 16 + len(body), msg_type, 2, sequence, 0) + body


def diag_error(sequence, code, length=None):
    body = struct.pack("=i", code) + struct.pack("=IHHII", 72, 20, 1, sequence, 0)
    return struct.pack("=IHHII", 16 + len(body) if length is None else length, 2, 0, sequence,
                       0) + body


SOCKET_DIAG = {
    "found": diag_input(7, diag_reply(7)),
    "found_with_attributes": diag_input(8, diag_reply(8, attributes=attr(1, b"\0" * 20))),
    "listener": diag_input(9, diag_reply(9, state=10, dst="0.0.0.0", dport=0)),
    "no_socket": diag_input(10, diag_error(10, -2)),
    "failed": diag_input(11, diag_error(11, -22)),
    "acknowledgement": diag_input(12, diag_error(12, 0)),
    "other_sequence": diag_input(13, diag_reply(14)),
    "ipv6": diag_input(15, diag_reply(15, family=AF_INET6)),
    "short_body": diag_input(16, diag_reply(16)[:60]),
    "trailing_message": diag_input(17, diag_reply(17), diag_reply(17)),
    "padding_only": diag_input(18, diag_error(18, -2, length=22)[:22], b"\0\0"),
    "error_cut": diag_input(19, diag_error(19, -2, length=18)[:18]),
}

STAMP = b"2026-12-24 10:15:02"
EVENT_LINE = {
    "tcp_named": event_line_input(0, "10.0.0.5", "10.0.0.9", 6, 1, 123, 443, 0, 0, 0, 1, STAMP,
                                  b" [app:browser pid:812]"),
    "udp_destroy": event_line_input(1, "192.0.2.7", "127.0.0.1", 17, 1, 53, 5353, 0, 0, 0, 2,
                                    STAMP, b""),
    "icmp": event_line_input(0, "10.0.0.7", "10.0.0.9", 1, 0, 0, 0, 1, 8, 0, 3, STAMP, b""),
    "other": event_line_input(0, "10.0.0.9", "10.0.0.5", 47, 1, 9, 9, 1, 9, 9, 0, STAMP, b""),
    "longest": event_line_input(1, "255.255.255.255", "255.255.255.255", 17, 1, 65535, 65535, 0,
                                0, 0, 0, b"9" * 31, b"x" * 127),
    "appends_cut": appends_input(12, [(0, b"[2026-12-24] "), (2, 4294967295), (3, 0xFFFFFFFF)]),
    "appends_fit": appends_input(64, [(1, b"TCP "), (3, 0x0100007F), (0, b":"), (2, 0),
                                      (1, b"a\0b")]),
    "appends_empty_buffer": appends_input(0, [(0, b"x"), (2, 7)]),
    "appends_one_byte": appends_input(1, [(2, 12345), (3, 0)]),
}


def write_all():
    for name, seeds in (("decoder", DECODER), ("socket_row", SOCKET_ROW),
                        ("socket_table", SOCKET_TABLE), ("socket_diag", SOCKET_DIAG),
                        ("event_line", EVENT_LINE)):
        folder = os.path.join(HERE, "corpus", name)
        os.makedirs(folder, exist_ok=True)
        for seed, data in seeds.items():
            with open(os.path.join(folder, "seed_" + seed), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    write_all()
