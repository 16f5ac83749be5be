"""The fleet's records in one PostgreSQL store: the packaged RELP sender and receiver snippets,
the packaged schema and the store's recipe, with the real programs.

Run as `store_test.py BINARY BUILD_DIR CASE` under `unshare -n` (the fleet under `unshare -n -m`).
This namespace is the receiver's host, with PostgreSQL started here on a socket in the case's
directory (and on loopback where a case logs in with a password); each sender host of the fleet
is a network namespace of its own joined to this one by a veth pair, running the daemon and its
own rsyslog. The certificates come from an authority each case makes with the recipe's commands.
"""

import codecs
import collections
import contextlib
import ctypes
import datetime
import gzip
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import packaging_test as p
from packaging_test import check, h

PG_BIN = "/usr/lib/postgresql/15/bin"
SCHEMA = os.path.join(p.PACKAGING, "flowscribe.sql")
UPGRADE = os.path.join(p.PACKAGING, "flowscribe-upgrade.sql")
# The store's schema as it was before its rows were typed: what the upgrade starts from.
FIRST_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_first_schema.sql")
# And as it was when its rows were typed into columns of text, beside their lines.
SECOND_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_typed_schema.sql")
EXPRESSION = os.path.join(p.PACKAGING, "line-format.regex")
LOADER = os.path.join(p.PACKAGING, "flowscribe-store-load")
LOADER_UNIT = os.path.join(p.PACKAGING, "flowscribe-store-load.service")
RECEIVER_SNIPPET = os.path.join(p.PACKAGING, "rsyslog-flowscribe-store.conf")
SENDER_SNIPPET = os.path.join(p.PACKAGING, "rsyslog-flowscribe-relp.conf")
RECIPE = os.path.join(p.PACKAGING, "STORE.md")
LOG_NAME = "network_connections.log"
PACKAGED_LOG = "/var/log/flowscribe/" + LOG_NAME
# Where the store's recipe and the snippets keep things on a real host; a case puts each in a
# directory of its own.
EXAMPLES = "/usr/share/doc/flowscribe-store/examples"
RSYSLOG_D = "/etc/rsyslog.d"
SYSTEMD = "/etc/systemd/system"
CERTIFICATES = "/etc/ssl/flowscribe"
STORE_CONFIG = "/etc/flowscribe"
PASSWORD_FILE = STORE_CONFIG + "/store.pgpass"
SPOOL = "/var/spool/flowscribe-store"
INSTALLED_LOADER = "/usr/lib/flowscribe/flowscribe-store-load"
# The loader unit's server, as its connection URI names it.
SHIPPED_SERVER = "@localhost:5432/"
LOADER_ROLE = "flowscribe_load"
# The names the recipe's certificates are made for: the receiver's, and a host's from its name.
RECEIVER_NAME = "logs.example.net"
DOMAIN = ".example.net"

# How long the lines may take to reach the table once nothing stands in their way. The outages
# themselves last the faults' five seconds; everything else waits for a condition.
DELIVERY_TIMEOUT = 120.0
OUTAGE = 5.0
BURST = 10000  # lines at once: more than the table takes in a second
# A sender's rsyslog stopped while the receiver is away loses the line its suspended omrelp
# worker holds (rsyslog 8.2302; the sender's one-line batches keep that to one) and the lines
# the RELP session had sent unacknowledged when the receiver went, which are kept for resending
# in that session only: at most librelp's window of 128.
RESTARTED_IN_OUTAGE = "a sender's rsyslog restarted in the outage"
BOUNDED_LOSS = 1 + 128
CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def inside(holder):
    """Runs the body in the network namespace `holder` keeps: what it starts or opens is there.

    Only the calling thread moves; a process it starts is born in that namespace.
    """
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open(f"/proc/{holder.pid}/ns/net", os.O_RDONLY)
    try:
        check(LIBC.setns(there, CLONE_NEWNET) == 0, f"setns: errno {ctypes.get_errno()}")
        yield
    finally:
        check(LIBC.setns(own, CLONE_NEWNET) == 0, f"setns back: errno {ctypes.get_errno()}")
        os.close(own)
        os.close(there)


# --- PostgreSQL ----------------------------------------------------------------------------------


def need_postgres():
    p.need_tools("psql", "rsyslogd")
    if not os.path.exists(os.path.join(PG_BIN, "postgres")):
        print("PostgreSQL 15 is missing (scripts/install-deps installs it)", file=sys.stderr)
        sys.exit(77 if not os.environ.get("CI") else 1)


def as_user(uid, gid):
    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return drop


def init_postgres(top, port="5432", like_debian=False):
    """A new database cluster in `top`, owned by an unprivileged user, reached by a socket.

    Like Debian's cluster, it takes logins on the socket from the system user of the role's name
    and password logins on loopback; otherwise every login on the socket, and nothing by TCP.
    """
    entry = pwd.getpwnam("postgres")  # made by Debian's postgresql package
    pg = {"top": top, "data": os.path.join(top, "pg-data"), "socket": os.path.join(top, "pg"),
          "port": port, "uid": entry.pw_uid, "gid": entry.pw_gid, "proc": None,
          "log": os.path.join(top, "postgres.log"), "tcp": like_debian,
          # The receiver's password file; a cluster that asks for no password has none.
          "password_file": os.path.join(top, "no-password-file")}
    for path in (pg["socket"], pg["data"]):
        os.mkdir(path, 0o700)
        os.chown(path, pg["uid"], pg["gid"])
    logins = (["--auth-local=peer", "--auth-host=scram-sha-256"] if like_debian
              else ["--auth=trust"])
    result = p.run([os.path.join(PG_BIN, "initdb"), "-D", pg["data"], "-U", "postgres",
                    *logins, "-E", "UTF8", "--no-locale", "--no-sync"],
                   preexec_fn=as_user(pg["uid"], pg["gid"]), cwd=top)
    check(result.returncode == 0, f"initdb: {result.stdout}{result.stderr}")
    return pg


def server(pg):
    """The receiver snippet's server as a case's cluster is reached: by TCP where it takes
    passwords, by its socket otherwise."""
    host = "localhost" if pg["tcp"] else urllib.parse.quote(pg["socket"], safe="")
    return f"@{host}:{pg['port']}/"


def start_postgres(pg):
    """Starts the server (on loopback too if it takes passwords) and waits until it takes
    connections."""
    log = open(pg["log"], "ab")
    proc = subprocess.Popen(
        [os.path.join(PG_BIN, "postgres"), "-D", pg["data"], "-p", pg["port"],
         "-c", f"listen_addresses={'localhost' if pg['tcp'] else ''}",
         "-c", f"unix_socket_directories={pg['socket']}"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=as_user(pg["uid"], pg["gid"]))
    log.close()
    h.STARTED.append(proc)
    pg["proc"] = proc

    def ready():
        check(proc.poll() is None, f"postgres ended: {tail(pg['log'])}")
        return p.run([os.path.join(PG_BIN, "pg_isready"), "-q", "-h", pg["socket"],
                      "-p", pg["port"]]).returncode == 0

    p.wait_for(ready, 60, "PostgreSQL to take connections")


def stop_postgres(pg):
    """A fast shutdown, as `pg_ctl stop` makes one: sessions are ended, then the server."""
    pg["proc"].send_signal(signal.SIGINT)
    try:
        pg["proc"].wait(timeout=60)
    except subprocess.TimeoutExpired:
        h.kill_quietly(pg["proc"])
        raise h.CaseFailure("postgres did not stop")


def psql_command(pg, db="flowscribe", user="postgres"):
    return ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg["socket"], "-p", pg["port"],
            "-U", user, "-d", db]


def run_psql(pg, arguments, **options):
    """psql as the superuser, run by the system user postgres (whom a cluster like Debian's
    lets in on the socket), with `arguments` after the connection's."""
    return p.run(psql_command(pg) + arguments, preexec_fn=as_user(pg["uid"], pg["gid"]), cwd="/",
                 **options)


def psql(pg, sql, db="flowscribe"):
    result = p.run(psql_command(pg, db) + ["-c", sql], preexec_fn=as_user(pg["uid"], pg["gid"]),
                   cwd="/")
    check(result.returncode == 0, f"psql {sql[:60]!r}: {result.stderr}")


def query_rows(pg, sql):
    """The rows of `sql` as lists of strings, None for NULL.

    Fields are parted by the unit separator and NULL is shown as the record separator: control
    characters, which no stored line holds (the daemon writes them as '?').
    """
    result = run_psql(pg, ["-A", "-t", "-F", "\x1f", "-P", "null=\x1e", "-c", sql], text=False)
    check(result.returncode == 0, f"psql {sql[:60]!r}: {result.stderr}")
    # Read as bytes: a text stream would take a carriage return in a line for a line's end.
    return [[None if field == "\x1e" else field for field in row.split("\x1f")]
            for row in result.stdout.decode("utf-8").split("\n")[:-1]]


def create_store(pg):
    """The database as the store's recipe makes it: the schema, a loader role that may only
    store."""
    psql(pg, "CREATE DATABASE flowscribe", db="postgres")
    with open(SCHEMA, encoding="utf-8") as schema:
        result = run_psql(pg, ["-f", "-"], input=schema.read())
    check(result.returncode == 0 and result.stderr == "", f"schema: {result.stderr}")
    psql(pg, f"CREATE ROLE {LOADER_ROLE} LOGIN IN ROLE flowscribe_writer")


# What the roles may do to the store, each statement tried in a transaction that is undone.
STATEMENTS = {
    "copy a batch": "SELECT flowscribe_batch(); INSERT INTO pg_temp.flowscribe_batch "
                    "(received_at, host, file_offset, line_bytes) VALUES (now(), 'h', 1, 'x'); "
                    "SELECT flowscribe_store()",
    # The caller's own table in the batch's place, which would run as the schema's owner.
    "store a table of its own": "CREATE TEMP TABLE flowscribe_batch "
                                "(received_at timestamptz, host text, line text); "
                                "SELECT flowscribe_store()",
    "make the partitions": "SELECT flowscribe_maintain()",
    "insert a row": "INSERT INTO flowscribe_line (received_at, host_id, line) "
                    "VALUES (now(), 1, 'x')",
    "read the table": "SELECT count(*) FROM flowscribe_line",
    "read the view": "SELECT count(*) FROM flowscribe_event",
    "read its batch": "SELECT flowscribe_batch(); SELECT count(*) FROM pg_temp.flowscribe_batch",
    "read a day": "SELECT count(*) FROM flowscribe_line_" + time.strftime("%Y%m%d", time.gmtime()),
    "update": "UPDATE flowscribe_line SET line = ''",
    "delete": "DELETE FROM flowscribe_line",
    "truncate": "TRUNCATE flowscribe_line",
    "drop a day": "DROP TABLE flowscribe_line_" + time.strftime("%Y%m%d", time.gmtime()),
    "change the retention": "UPDATE flowscribe_settings SET keep_days = 1",
    "parse a line": "SELECT flowscribe_fields('x')",
    "create a table": "CREATE TABLE flowscribe_other (line text)",
}
WRITER_MAY = {"copy a batch", "make the partitions", "parse a line"}
READER_MAY = {"read the table", "read the view", "parse a line"}


def check_privileges(pg, allowed):
    """Each role of `allowed` ({role: what it may do}) may do that and nothing else of
    STATEMENTS; returns how many statements were tried."""
    for role, may in allowed.items():
        for what, statement in STATEMENTS.items():
            result = run_psql(pg, ["-c", "BEGIN", "-c", f"SET ROLE {role}", "-c", statement,
                                   "-c", "ROLLBACK"])
            if what in may:
                check(result.returncode == 0, f"{role} may not {what}: {result.stderr}")
            else:
                check(result.returncode != 0 and ("permission denied" in result.stderr
                                                  or "must be owner" in result.stderr),
                      f"{role} may {what}: {result.stdout}{result.stderr}")
    return len(allowed) * len(STATEMENTS)


# --- the loader ----------------------------------------------------------------------------------


def loader_arguments(unit=None):
    """The command line of the loader unit (the packaged one, or the text `unit`), split as
    systemd splits it (no quoting in it)."""
    if unit is None:
        with open(LOADER_UNIT, encoding="utf-8") as source:
            unit = source.read()
    rows = [row for row in unit.split("\n") if row.startswith("ExecStart=")]
    check(len(rows) == 1, f"the loader unit has {len(rows)} ExecStart lines")
    arguments = rows[0][len("ExecStart="):].split()
    check(arguments[0] == INSTALLED_LOADER, f"the unit runs {arguments[0]}")
    return arguments[1:]


def start_loader(pg, spool, name="loader", arguments=None):
    """The loader as the unit runs it (or with `arguments`), on the case's cluster and spool,
    with the published expression, passing over the spool twice a second."""
    arguments = loader_arguments() if arguments is None else arguments
    # The case's spool in place of the unit's.
    if "--spool" in arguments:
        at = arguments.index("--spool")
        arguments = arguments[:at] + arguments[at + 2:]
    conninfo = [a for a in arguments if a.startswith("postgresql://")]
    check(len(conninfo) == 1, f"the loader's connection: {arguments}")
    local = edited(conninfo[0], {SHIPPED_SERVER: server(pg), PASSWORD_FILE: pg["password_file"]},
                   "the loader's connection")
    arguments = [local if a == conninfo[0] else a for a in arguments]
    log = open(os.path.join(pg["top"], f"{name}.log"), "ab")
    proc = subprocess.Popen([sys.executable, LOADER, "--spool", spool, "--expression", EXPRESSION,
                             "--every", "0.5", *arguments], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=log, start_new_session=True)
    log.close()
    h.STARTED.append(proc)
    return proc


def stop_loader(proc, how=signal.SIGTERM):
    """Ends the loader and the psql it runs, as systemd stops its unit's processes."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, how)
    proc.wait(timeout=60)


@contextlib.contextmanager
def table_locked(pg):
    """Holds a lock on flowscribe_line that lets reads through and holds up every store, while
    the body runs."""
    proc = subprocess.Popen(psql_command(pg) + ["-A", "-t", "-c", "BEGIN", "-c",
                                                "LOCK TABLE flowscribe_line IN SHARE MODE",
                                                "-c", "SELECT 'locked'", "-c",
                                                "SELECT pg_sleep(3600)"],
                            stdout=subprocess.PIPE, text=True, cwd="/",
                            preexec_fn=as_user(pg["uid"], pg["gid"]),
                            env=dict(os.environ, PGAPPNAME="flowscribe-test-lock"))
    h.STARTED.append(proc)
    try:
        check("locked" in proc.stdout.readline(), "the lock on the table")
        yield
    finally:
        psql(pg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                 "WHERE application_name = 'flowscribe-test-lock'")
        proc.wait(timeout=60)


def load_once(pg, spool, options=()):
    """One pass of the loader over `spool` as the loader role, by the socket, with `options`;
    its status and output."""
    return p.run([sys.executable, LOADER, "--once", "--spool", spool, "--expression", EXPRESSION,
                  *options,
                  f"host={pg['socket']} port={pg['port']} dbname=flowscribe user={LOADER_ROLE}"])


def spool_file(spool, rows):
    """Writes `rows` ((received_at, host, offset or None, line)) into a spool file as the
    receiver writes them, of a slot long past and after those written before."""
    os.makedirs(spool, mode=0o700, exist_ok=True)
    slot = int(time.time()) // 10 - 1000
    while any(int(name.split(".")[0]) >= slot for name in os.listdir(spool)):
        slot += 1
    with open(os.path.join(spool, f"{slot}.csv"), "w", encoding="utf-8",
              errors="surrogateescape") as out:
        for received_at, host, offset, line in rows:
            out.write(f'"{received_at}","{host}",{"" if offset is None else offset},'
                      f'"{line.replace(chr(34), chr(34) * 2)}"\n')


def tail(path, size=2000):
    try:
        with open(path, "rb") as stream:
            return stream.read()[-size:].decode("utf-8", "replace")
    except OSError:
        return ""


def quote(text):
    return "'" + text.replace("'", "''") + "'"


def bytea_text(field):
    """A line as psql shows a `bytea` (hex or escape form), as text with each byte that is not
    UTF-8 a lone surrogate."""
    if field.startswith("\\x"):
        data = bytes.fromhex(field[2:])
    else:
        data = re.sub(r"\\(\\|[0-7]{3})",
                      lambda m: "\\" if m.group(1) == "\\" else chr(int(m.group(1), 8)),
                      field).encode("latin-1")
    return data.decode("utf-8", "surrogateescape")


def with_lines(rows, column=1):
    """`rows` with the field `column`, a line's bytes, as text (bytea_text)."""
    return [row[:column] + [bytea_text(row[column])] + row[column + 1:] for row in rows]


# --- the typed columns ---------------------------------------------------------------------------


def schema_expression():
    with open(SCHEMA, encoding="utf-8") as sql:
        literals = re.findall(r"regexp_match\(line, '((?:[^']|'')*)'\)", sql.read())
    check(len(literals) == 1, f"expressions in the schema: {len(literals)}")
    return literals[0].replace("''", "'")


def published_expression():
    """line-format.regex with its named groups written as plain ones."""
    with open(EXPRESSION, encoding="utf-8") as source:
        return re.sub(r"\?P<[a-z_]+>", "", source.read().strip())


def as_time(text):
    """A time of the calendar, as PostgreSQL shows it, or None."""
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").strftime("%Y-%m-%d %H:%M:%S")
    except ValueError:
        return None


def as_address(text):
    octets = [int(octet) for octet in text.split(".")]
    return ".".join(map(str, octets)) if max(octets) <= 255 else None


def as_int32(text):
    return int(text) if -2**31 <= int(text) < 2**31 else None


# The table's typed columns, named as the expression's groups, and how a group's text becomes
# the column's value as PostgreSQL shows it (None where no value of the type holds it).
VIEW_COLUMNS = [("time", as_time), ("kind", str), ("direction", str), ("protocol", str),
                ("protocol_number", int), ("src", as_address), ("src_port", int),
                ("dst", as_address), ("dst_port", int), ("icmp_type", int), ("icmp_code", int),
                ("app", str), ("pid", as_int32)]
VIEW_SELECT = ("host, line, to_char(time, 'YYYY-MM-DD HH24:MI:SS'), kind, direction, protocol, "
               "protocol_number, host(src), src_port, host(dst), dst_port, icmp_type, icmp_code, "
               "app, pid")
FIELDS_SELECT = VIEW_SELECT.replace("host, line, ", "")


def name_text(text):
    """A program's name as the store's column holds it: each byte that is not UTF-8 (a lone
    surrogate in `text`) is '?'."""
    return as_stored(text.encode("utf-8", "surrogateescape"), errors="flowscribe-store")


def line_fields(line):
    """The published expression's groups in `line`, the program's name as the store's column
    holds it; None for a line it does not take."""
    match = h.LINE_FORMAT.fullmatch(line)
    if match is None:
        return None
    fields = match.groupdict()
    if fields["app"] is not None:
        fields["app"] = name_text(fields["app"])
    return fields


def expected_columns(line):
    """The typed columns for `line` as the published expression parses it; all None for a line
    it does not take."""
    fields = line_fields(line)
    if fields is None:
        return [None] * len(VIEW_COLUMNS)
    return [None if fields[name] is None else kind(fields[name]) for name, kind in VIEW_COLUMNS]


def view_columns(row):
    """The typed columns of one row of VIEW_SELECT, past host and line, as VIEW_COLUMNS has
    them."""
    return [None if value is None else (int(value) if kind in (int, as_int32) else value)
            for value, (_, kind) in zip(row[2:], VIEW_COLUMNS)]


# Lines the expression takes with fields that no value of their column's type holds, or that
# sit at a type's edge; and lines whose text CSV and COPY have to carry as it is.
EDGE_LINES = [
    "[2026-02-29 10:15:02] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2",  # not a leap year
    "[2024-02-29 24:00:00] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2",
    "[2024-02-29 23:59:60] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2",
    "[0000-01-01 00:00:00] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2",
    "[2024-02-29 23:59:59] [NEW] [IN      ] UDP 300.1.2.3:99999 <== 010.001.000.255:0",
    "[2026-12-24 10:15:02] [DESTROY] [FWD ] OTHER(999) 255.255.255.255 --> 0.0.0.0",
    "[2026-12-24 10:15:02] [NEW   ] [FWD ] ICMP 10.0.0.7 --> 10.0.0.9 [type=255 code=999]",
    "[2026-12-24 10:15:02] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2 [app:x pid:99999999999]",
    "[2026-12-24 10:15:02] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2 [app:x pid:-2147483648]",
    "[2026-12-24 10:15:02] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2 [app:x pid:2147483648]",
    '[2026-12-24 10:15:02] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2 [app:a,"b"\\c, pid:1]',
    '"quoted", with commas, and \\N, not an event line',
    "\\.",
]
# Lines with bytes that are not UTF-8 (each a lone surrogate here), which another writer than
# the daemon may leave in its log.
NOT_UTF8_LINES = [
    "[2026-12-24 10:15:02] [NEW   ] [OUT ] TCP 10.0.0.5:1 ==> 10.0.0.9:2 [app:\u00e9\udcc3 pid:1]",
    "\udcff\udcfe not an event line",
]


def utc_day(days_from_today=0):
    return datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(
        days=days_from_today)


def partitions(pg):
    return {row[0] for row in query_rows(
        pg, "SELECT c.relname FROM pg_inherits AS i JOIN pg_class AS c ON c.oid = i.inhrelid "
            "WHERE i.inhparent = 'flowscribe_line'::regclass")}


def partition_name(day):
    return "flowscribe_line_" + day.strftime("%Y%m%d")


def stamp(delta=0.0):
    """A receive time as the receiver writes it, `delta` seconds from now."""
    return (datetime.datetime.now(datetime.timezone.utc)
            + datetime.timedelta(seconds=delta)).isoformat()


def case_schema(_binary, _build):
    """The loader and the schema's function type each line as the published expression parses
    it, and keep every line, typed or not, byte for byte; a line that comes again is stored
    once; the partitions are made ahead and dropped after the retention the settings give; each
    role may do what it is for and nothing else."""
    need_postgres()
    check(schema_expression() == published_expression(),
          "the schema's expression differs from line-format.regex")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        pg = init_postgres(top)
        start_postgres(pg)
        create_store(pg)
        spool = os.path.join(top, "spool")
        lines = ([p.STAMP_TEXT + text for text, _ in p.PARSED]
                 + [p.STAMP_TEXT + text for text in p.REJECTED] + [p.PARSED[0][0]] + EDGE_LINES
                 + NOT_UTF8_LINES)
        spool_file(spool, [(stamp(), "h", number, line) for number, line in enumerate(lines)])
        result = load_once(pg, spool)
        check(result.returncode == 0 and not os.listdir(spool),
              f"the load: {result.stdout}{result.stderr}{os.listdir(spool)}")
        rows = with_lines(query_rows(pg, f"SELECT {VIEW_SELECT} FROM flowscribe_event"))
        check(sorted(row[1] for row in rows) == sorted(lines), "the view's lines")
        for row in rows:
            check(view_columns(row) == expected_columns(row[1]),
                  f"columns of {row[1]!r}: {row[2:]}")
            # The schema's own parse, which the upgrade uses on the text of earlier forms' lines,
            # gives the same.
            if row[1] in NOT_UTF8_LINES:
                continue
            fields = query_rows(pg, f"SELECT {FIELDS_SELECT} FROM flowscribe_fields({quote(row[1])})")
            check(view_columns(["", ""] + fields[0]) == expected_columns(row[1]),
                  f"flowscribe_fields of {row[1]!r}: {fields[0]}")
        typed = sum(1 for row in rows if row[3] is not None)
        print(f"schema: {len(lines)} lines stored byte for byte, {typed} typed as the published "
              f"expression parses them, by the loader and by flowscribe_fields")

        # Repeats: in one batch, in a later one, and after the window that says how long a line
        # may come again.
        psql(pg, "TRUNCATE flowscribe_line")
        psql(pg, "UPDATE flowscribe_settings SET repeat_window = '1 hour'")
        once, other, plain = (p.STAMP_TEXT + p.PARSED[n][0] for n in (2, 3, 4))
        spool_file(spool, [(stamp(-10), "h", 7, once), (stamp(-9), "h", 7, once),
                           (stamp(-9), "h", None, plain), (stamp(-9), "h", None, plain),
                           (stamp(-9), "h2", 7, once)])
        spool_file(spool, [(stamp(-5), "h", 7, once), (stamp(-5), "h", 7, other),
                           (stamp(-5), "h", None, plain)])
        check(load_once(pg, spool).returncode == 0, "the repeats' load")
        spool_file(spool, [(stamp(7200), "h", 7, once)])
        check(load_once(pg, spool).returncode == 0, "the late copy's load")
        kept = collections.Counter((row[0], row[1], row[2]) for row in with_lines(query_rows(
            pg, "SELECT host, file_offset, line FROM flowscribe_event"), 2))
        want = {("h", "7", once): 2, ("h", None, plain): 3, ("h2", "7", once): 1,
                ("h", "7", other): 1}
        check(kept == want, f"repeats: {kept}")

        # Partitions: today's and ahead_days after it are made; those past keep_days dropped, at
        # the loader's pass; a batch of a day that has none waits, and holds up no other.
        psql(pg, "UPDATE flowscribe_settings SET keep_days = 3, ahead_days = 2")
        for days in (-3, -2, -400):
            day = utc_day(days)
            psql(pg, f"CREATE TABLE {partition_name(day)} PARTITION OF flowscribe_line FOR VALUES "
                     f"FROM ('{day}T00:00:00Z') TO ('{day + datetime.timedelta(days=1)}T00:00:00Z')")
        spool_file(spool, [("1999-01-01T00:00:00Z", "h", 1, once)])
        spool_file(spool, [(stamp(), "h", 8, once)])
        result = load_once(pg, spool)
        check(result.returncode == 1 and "no partition" in result.stderr
              and len(os.listdir(spool)) == 1, f"a batch without its day: {result.stderr}")
        check(partitions(pg) == {partition_name(utc_day(days)) for days in (-2, 0, 1, 2, 3)},
              f"partitions: {sorted(partitions(pg))}")
        check(query_rows(pg, "SELECT count(*) FROM flowscribe_line WHERE file_offset = 8")
              == [["1"]], "the batch after the one that waits")

        # The loader's role may store and nothing else; the readers' may only read.
        tried = check_privileges(pg, {LOADER_ROLE: WRITER_MAY, "flowscribe_reader": READER_MAY})
        stop_postgres(pg)
        print(f"schema: repeats left out in one batch, in the next and within the window; "
              f"partitions made and dropped as set; {tried} statements of two roles as granted")


# The sender's name as the receiver spools it: what the store keeps of it with short names, with
# full names.
HOST_NAMES = [
    ("web-1.example.net", "web-1", "web-1.example.net"),
    ("web-1", "web-1", "web-1"),
    ("db.eu.example.org", "db", "db.eu.example.org"),
    ("192.0.2.7", "192.0.2.7", "192.0.2.7"),
    ("2001:db8::7", "2001:db8::7", "2001:db8::7"),
    ("::ffff:192.0.2.8", "::ffff:192.0.2.8", "::ffff:192.0.2.8"),
]


def case_host_names(_binary, _build):
    """The loader keeps the senders' names short (their first label) as the unit runs it, or in
    full; an address is kept whole either way."""
    need_postgres()
    unit = loader_arguments()
    check(unit[unit.index("--host-names") + 1] == "short", f"the unit's host names: {unit}")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        pg = init_postgres(top)
        start_postgres(pg)
        create_store(pg)
        spool = os.path.join(top, "spool")
        line = p.STAMP_TEXT + p.PARSED[0][0]
        for column, names in ((1, ["--host-names", "short"]), (2, ["--host-names", "full"])):
            psql(pg, "TRUNCATE flowscribe_line")
            spool_file(spool, [(stamp(), case[0], number, line)
                               for number, case in enumerate(HOST_NAMES)])
            result = load_once(pg, spool, names)
            check(result.returncode == 0, f"the load {names}: {result.stdout}{result.stderr}")
            kept = dict((int(offset), host) for host, offset in query_rows(
                pg, "SELECT host, file_offset FROM flowscribe_event"))
            for number, case in enumerate(HOST_NAMES):
                check(kept.get(number) == case[column],
                      f"{names}: {case[0]!r} kept as {kept.get(number)!r}, not {case[column]!r}")
        stop_postgres(pg)
        print(f"host_names: {len(HOST_NAMES)} names kept short and in full as set")


# The DESTROY question's cases, each a flow of its own port: the lines of web-1 (or of another
# host) as (batch, seconds from now it is received, seconds from the DESTROY line's time it
# says, kind); whether the question names its DESTROY line.
DAY = 86400
FLOW_CASES = {
    "NEW and DESTROY in one batch": (1001, [(1, -60, -30, "NEW"), (1, -10, 0, "DESTROY")], False),
    "NEW in the batch before": (1002, [(1, -60, -30, "NEW"), (2, -10, 0, "DESTROY")], False),
    "no NEW line": (1003, [(1, -10, 0, "DESTROY")], True),
    "NEW stored after its DESTROY": (1004, [(2, -60, -30, "NEW"), (1, -10, 0, "DESTROY")], False),
    "NEW later than the DESTROY": (1005, [(1, -60, 30, "NEW"), (2, -10, 0, "DESTROY")], True),
    "NEW more than a day before": (1006, [(1, -1.3 * DAY, -1.3 * DAY, "NEW"),
                                          (2, -10, 0, "DESTROY")], False),
    "NEW before the window": (1007, [(1, -3 * DAY, -3 * DAY, "NEW"), (2, -10, 0, "DESTROY")],
                              True),
    "NEW on another host": (1008, [(1, -60, -30, "NEW web-2"), (2, -10, 0, "DESTROY")], True),
    "an earlier flow's NEW": (1009, [(1, -90, -80, "NEW"), (1, -70, -60, "DESTROY"),
                                     (2, -10, 0, "DESTROY")], False),
}


def case_destroy_question(_binary, _build):
    """The recipe's DESTROY question names the DESTROY lines whose flow has no NEW line at or
    before them in the window, whichever batch and order their lines were stored in; a DESTROY
    row that finds its NEW row as it is stored is marked, and the question trusts the mark."""
    need_postgres()
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        pg = init_postgres(top)
        start_postgres(pg)
        create_store(pg)
        psql(pg, "UPDATE flowscribe_settings SET keep_days = 7")
        for days in (1, 2, 3):
            psql(pg, f"SELECT flowscribe_make_day('{utc_day(-days)}')")
        now = time.time()
        batches = collections.defaultdict(list)
        offset = 0
        for port, lines, _ in FLOW_CASES.values():
            for icmp in (False, True):
                flow = (f"ICMP 10.1.0.{port % 250} ==> 10.2.0.1 [type=8 code={port % 100}]"
                        if icmp else f"UDP 10.1.0.1:{port} ==> 10.2.0.1:53")
                for batch, received, said, kind in lines:
                    kind, _, host = kind.partition(" ")
                    said_at = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(now + said))
                    offset += 100
                    batches[batch].append((stamp(received), host or "web-1", offset,
                                           f"[{said_at}] [{kind:<6}] [OUT ] {flow}"))
        spool = os.path.join(top, "spool")
        for batch in sorted(batches):
            spool_file(spool, batches[batch])
            result = load_once(pg, spool)
            check(result.returncode == 0, f"batch {batch}: {result.stdout}{result.stderr}")
        named = {line for _, line in with_lines(query_rows(
            pg, "SELECT time, line FROM flowscribe_destroy_without_new('web-1', "
                "interval '1 day', interval '2 days')"))}
        # the flow's port, for ICMP its code plus 1000
        marked = collections.Counter(row[0] for row in query_rows(
            pg, "SELECT coalesce(src_port, 1000 + icmp_code) FROM flowscribe_line "
                "WHERE kind = 'D' AND new_within_day"))
        for title, (port, _, want) in FLOW_CASES.items():
            for flow in (f"UDP 10.1.0.1:{port} ==>", f"ICMP 10.1.0.{port % 250} ==>"):
                got = any(flow in line for line in named)
                check(got == want, f"{title} ({flow}): named {got}")
        check(marked == {"1001": 2, "1002": 2, "1009": 4}, f"marked DESTROY rows: {marked}")
        stop_postgres(pg)
        print(f"destroy question: {len(FLOW_CASES)} cases of order, batch and window, for UDP "
              f"and ICMP flows; {len(named)} lines named")


def fill_first(pg, rows):
    """Stores `rows` ((received_at, host, offset, line), SQL texts) as the first schema's
    receiver did, with its writer's role."""
    psql(pg, "CREATE ROLE rsyslog LOGIN; GRANT INSERT ON flowscribe_line TO rsyslog")
    psql(pg, "INSERT INTO flowscribe_line VALUES " + ", ".join(
        f"({at}, '{host}', {offset}, {quote(line)})" for at, host, offset, line in rows))


def fill_second(pg, rows):
    """Stores `rows` as the second schema's loader did, typed by its own flowscribe_fields(), with
    the days' partitions and settings an operator keeping a year would have."""
    psql(pg, f"CREATE ROLE {LOADER_ROLE} LOGIN IN ROLE flowscribe_writer")
    psql(pg, "UPDATE flowscribe_settings SET keep_days = 400, ahead_days = 5, "
             "repeat_window = '2 hours'")
    for days in sorted({int(at.split("'")[1].split()[0]) for at, _, _, _ in rows}):
        day = utc_day(-days)
        if partition_name(day) not in partitions(pg):
            end = day + datetime.timedelta(days=1)
            psql(pg, f"CREATE TABLE {partition_name(day)} PARTITION OF flowscribe_line FOR VALUES "
                     f"FROM ('{day}T00:00:00Z') TO ('{end}T00:00:00Z')")
    psql(pg, "INSERT INTO flowscribe_line SELECT r.received_at, f.time, r.file_offset, f.src_port, "
             "f.dst_port, f.pid, f.protocol_number, f.icmp_type, f.icmp_code, r.host, f.kind, "
             "f.direction, f.protocol, f.src, f.dst, f.app, r.line FROM (VALUES " + ", ".join(
                 f"({at}, '{host}', {offset}::bigint, {quote(line)})"
                 for at, host, offset, line in rows)
             + ") AS r (received_at, host, file_offset, line) "
               "CROSS JOIN LATERAL flowscribe_fields(r.line) AS f")


# The schemas the store has had, each with how its rows were stored.
EARLIER_SCHEMAS = [("first", FIRST_SCHEMA, fill_first), ("second", SECOND_SCHEMA, fill_second)]


def case_upgrade(_binary, _build):
    """The recipe's upgrade turns a store of each earlier schema into this one: every row typed,
    its line byte for byte, in its day's partition, none dropped by the retention, the second
    schema's settings kept; a line that comes again after it is still known for a repeat; the
    first schema's writer is left with no right, and goes."""
    need_postgres()
    for form, schema, fill in EARLIER_SCHEMAS:
        with tempfile.TemporaryDirectory() as top:
            os.chmod(top, 0o755)
            pg = init_postgres(top)
            start_postgres(pg)
            psql(pg, "CREATE DATABASE flowscribe", db="postgres")
            with open(schema, encoding="utf-8") as source:
                result = run_psql(pg, ["-f", "-"], input=source.read())
            check(result.returncode == 0, f"the {form} schema: {result.stderr}")
            lines = ([p.STAMP_TEXT + text for text, _ in p.PARSED]
                     + [p.STAMP_TEXT + text for text in p.REJECTED] + EDGE_LINES)
            # Rows of today, of a day forty days ago and of one a year ago; some without an
            # offset.
            fill(pg, [(f"now() - interval '{days} days'", "web-1" if n % 2 else "web-2",
                       "NULL" if n % 5 == 0 else str(100 * n), line)
                      for n, (days, line) in enumerate((days, line) for days in (0, 40, 365)
                                                       for line in lines)])
            before = sorted(query_rows(pg, "SELECT received_at, host, file_offset, line "
                                           "FROM flowscribe_line"), key=repr)
            # The package's examples where postgres can read them.
            examples = os.path.join(top, "examples")
            shutil.copytree(p.PACKAGING, examples)
            if form == "first":
                # The recipe's commands.
                commands = recipe_commands("A store of the first schema")
                check(os.path.basename(UPGRADE) in commands, "the recipe runs no upgrade script")
                run_commands(commands, {EXAMPLES: examples}, top, {"PGHOST": pg["socket"]})
                psql(pg, f"CREATE ROLE {LOADER_ROLE} LOGIN IN ROLE flowscribe_writer")
            else:
                result = run_psql(pg, ["-f", os.path.join(examples, os.path.basename(UPGRADE))])
                check(result.returncode == 0, f"the upgrade: {result.stderr}")
                check(query_rows(pg, "SELECT keep_days, ahead_days, repeat_window "
                                     "FROM flowscribe_settings") == [["400", "5", "02:00:00"]],
                      "the settings after the upgrade")
            after = sorted(with_lines(query_rows(
                pg, "SELECT received_at, host, file_offset, line FROM flowscribe_event"), 3),
                key=repr)
            check(after == before, f"{form}: rows changed: {len(before)} before, {len(after)} "
                  f"after, such as {[row for row in after if row not in before][:2]}")
            for row in with_lines(query_rows(pg, f"SELECT {VIEW_SELECT} FROM flowscribe_event")):
                check(view_columns(row) == expected_columns(row[1]),
                      f"columns of {row[1]!r}: {row[2:]}")
            days = {row[0] for row in query_rows(
                pg, "SELECT DISTINCT (received_at AT TIME ZONE 'UTC')::date FROM flowscribe_line")}
            check({partition_name(datetime.date.fromisoformat(day)) for day in days}
                  <= partitions(pg), f"partitions {sorted(partitions(pg))} for days {sorted(days)}")
            # The loader keeps them: the retention covers the oldest row.
            spool = os.path.join(top, "spool")
            spool_file(spool, [(stamp(), "web-1", 100, lines[1]), (stamp(), "web-1", 100, "new")])
            result = load_once(pg, spool)
            check(result.returncode == 0, f"the load after the upgrade: {result.stderr}")
            check(len(query_rows(pg, "SELECT 1 FROM flowscribe_line")) == len(before) + 1,
                  "the loader's rows after the upgrade (one new, one a repeat)")
            # The first schema's writer could be dropped: it had no right left.
            check(query_rows(pg, "SELECT count(*) FROM pg_roles WHERE rolname = 'rsyslog'")
                  == [["0"]], "the first schema's writer is still there")
            tried = check_privileges(pg, {LOADER_ROLE: WRITER_MAY,
                                          "flowscribe_reader": READER_MAY})
            stop_postgres(pg)
            print(f"upgrade from the {form} schema: {len(before)} rows of {len(days)} days typed "
                  f"and kept; {tried} statements of two roles as granted")


# --- the hosts -----------------------------------------------------------------------------------

HOSTS = {  # name: (the receiver's end of its link, the sender's end)
    "web-1": ("10.91.1.1", "10.91.1.2"),
    "web-2": ("10.91.2.1", "10.91.2.2"),
}
# The names the receiver's resolver gives the senders, and what the store keeps of them with the
# loader unit's short names.
STORED_NAME = {name + ".example.net": name for name in HOSTS}
# What each sender calls itself in its messages; the store must not believe the second one.
CLAIMED = {"web-1": "web-1", "web-2": "web-1"}
# A server every sender talks to, on the receiver's host (the recipe's example address).
SHARED = "203.0.113.9"


def name_senders(top):
    """The receiver's /etc/hosts names the senders' addresses in full, as DNS would for a
    fleet; the store keeps them short (STORED_NAME)."""
    check(os.readlink("/proc/self/ns/mnt") != os.readlink(f"/proc/{os.getppid()}/ns/mnt"),
          "not in a mount namespace of its own (run under unshare -m)")
    hosts = os.path.join(top, "hosts")
    with open(hosts, "w", encoding="ascii") as out:
        out.write("127.0.0.1 localhost\n")
        for name, (_, address) in HOSTS.items():
            out.write(f"{address} {name}{DOMAIN}\n")
    check(p.run(["mount", "--bind", hosts, "/etc/hosts"]).returncode == 0, "mount /etc/hosts")


def edited(snippet, replacements, what):
    """`snippet` with each text of `replacements` replaced; each is there once."""
    for old, new in replacements.items():
        check(snippet.count(old) == 1, f"{what} lacks {old}")
        snippet = snippet.replace(old, new)
    return snippet


def with_certificates(snippet, certificates):
    """`snippet` with its three certificate files taken from the directory `certificates`."""
    named = snippet.count(CERTIFICATES + "/")
    check(named == 3, f"the snippet names {named} files in {CERTIFICATES}, not 3")
    return snippet.replace(CERTIFICATES + "/", certificates + "/")


def without_tls(snippet):
    """The plain RELP form of a snippet, as its comment makes it: without the six lines that
    begin with "tls"."""
    rows = snippet.split("\n")
    kept = [row for row in rows if not row.lstrip().startswith("tls")]
    check(len(rows) - len(kept) == 6, f"{len(rows) - len(kept)} lines begin with tls")
    return "\n".join(kept)


def with_arrivals(snippet, arrivals):
    """The receiver `snippet` writing all that arrives to the file `arrivals` too."""
    snippet = edited(snippet, {'    action(type="omfile"':
                               f'    action(type="omfile" file="{arrivals}" template="arrival")\n'
                               '    action(type="omfile"'}, "receiver snippet")
    return ('template(name="arrival" type="string" '
            'string="%fromhost%\\t%structured-data%\\t%msg%\\n")\n' + snippet)


def with_spool(snippet, spool):
    """The receiver `snippet` writing its spool into the directory `spool`."""
    return edited(snippet, {f'constant(value="{SPOOL}/")': f'constant(value="{spool}/")'},
                  "receiver snippet")


def receiver_config(pg, port, arrivals, spool, certificates=None, snippet=None):
    """The packaged receiver snippet (or `snippet`) spooling into `spool`, with the certificates
    of the receiver's name (or those in `certificates`), plus a file of everything that arrives
    (to count)."""
    if snippet is None:
        with open(RECEIVER_SNIPPET, encoding="utf-8") as source:
            snippet = source.read()
    if certificates is None:
        certificates = install_pair(pg["top"], RECEIVER_NAME)
    snippet = with_spool(edited(snippet, {'port="2514"': f'port="{port}"'}, "receiver snippet"),
                         spool)
    return ('global(workDirectory="{work}")\n'
            + with_arrivals(with_certificates(snippet, certificates), arrivals))


def sender_config(log, target, port, claimed, certificates, snippet=None):
    """The packaged RELP snippet (or `snippet`) reading `log`, to the receiver at `target` and
    `port`, with the certificates in `certificates` (None for a plain RELP snippet)."""
    if snippet is None:
        with open(SENDER_SNIPPET, encoding="utf-8") as source:
            snippet = source.read()
    snippet = edited(snippet, {PACKAGED_LOG: log, 'Target="logs.example.net"': f'Target="{target}"',
                               'Port="2514"': f'Port="{port}"'}, "sender snippet")
    if certificates is not None:
        snippet = with_certificates(snippet, certificates)
    return f'global(workDirectory="{{work}}" localHostname="{claimed}")\n' + snippet


def start_sender(binary, top, name, port):
    """A sender host: its namespace, its daemon, its rsyslog with the packaged RELP snippet."""
    hub_end, own_end = HOSTS[name]
    holder = h.start_remote_host(hub_end, own_end, near=f"fs-{name}", far="fs-hub")
    workdir = os.path.join(top, name)
    os.mkdir(workdir, 0o755)  # logrotate refuses a directory others may write to
    log = os.path.join(workdir, LOG_NAME)
    certificates = install_pair(top, name + DOMAIN)
    host = {"name": name, "holder": holder, "dir": workdir, "log": log, "hub_end": hub_end,
            "address": own_end,
            "config": sender_config(log, hub_end, port, CLAIMED[name], certificates),
            "next_seq": 0, "peers": []}
    with inside(holder):
        for command in (["nft", "-f", "-"], ["ip", "route", "add", SHARED, "via", hub_end]):
            result = p.run(command, input=h.RULESET if command[0] == "nft" else None)
            check(result.returncode == 0, f"{command}: {result.stderr}")
        host["daemon"] = h.start_daemon(binary, workdir)
        h.wait_banner(host["daemon"])
        host["injector"] = h.open_injector()
    start_sender_rsyslog(host)
    return host


def start_sender_rsyslog(host):
    with inside(host["holder"]):
        host["rsyslog"] = p.start_rsyslog(host["config"], host["dir"], "rsyslog")


def log_lines(host):
    """(offset, line) of every line the host's daemon wrote, the rotated files' too, oldest
    first; the line as bytes, the offset where it starts in its file."""
    files = []
    for name in os.listdir(host["dir"]):
        match = re.fullmatch(re.escape(LOG_NAME) + r"(?:\.(\d+))?(\.gz)?", name)
        if match:
            files.append((-int(match.group(1) or 0), name))
    lines = []
    for _, name in sorted(files):
        opener = gzip.open if name.endswith(".gz") else open
        with opener(os.path.join(host["dir"], name), "rb") as stream:
            data = stream.read()
        offset = 0
        for line in data[:data.rfind(b"\n") + 1].splitlines(keepends=True):
            lines.append((offset, line[:-1]))
            offset += len(line)
    return lines


def _as_question_marks(error):
    return "?" * (error.end - error.start), error.end


codecs.register_error("flowscribe-store", _as_question_marks)


def as_stored(line, errors="surrogateescape"):
    """A line's bytes as text, each byte that is not UTF-8 a lone surrogate: the store keeps
    them all."""
    return line.decode("utf-8", errors=errors)


# --- traffic -------------------------------------------------------------------------------------


def inject(host, count, kind="NEW"):
    """`count` events of fresh flows, made up in the sender's namespace."""
    for seq in range(host["next_seq"], host["next_seq"] + count):
        h.inject(p.event(seq, kind)[0], sock=host["injector"])
    host["next_seq"] += count


def paced_injection(hosts, stop, rate=400):
    """Injects events into every sender, about `rate` a second each, until `stop` is set."""
    period = 0.05
    while not stop.is_set():
        for host in hosts:
            inject(host, int(rate * period))
        stop.wait(period)


@contextlib.contextmanager
def traffic(hosts):
    """Events flow on every sender while the body runs, and a little before and after."""
    stop = threading.Event()
    worker = threading.Thread(target=paced_injection, args=(hosts, stop), daemon=True)
    worker.start()
    try:
        time.sleep(0.5)
        yield
        time.sleep(1.0)
    finally:
        stop.set()
        worker.join(timeout=30)
        check(not worker.is_alive(), "the injection did not stop")


def real_flows(host, server_port):
    """Connections that programs in the sender make: to the shared server, and on loopback.

    One program's name has a quote and a backslash; the kernel cuts another's inside a two-byte
    character, and the daemon writes the stray byte as '?'.
    """
    pid = host["holder"].pid
    client, _ = h.start_peer("it's\\q\"", "client", "tcp", SHARED, server_port, netns_pid=pid)
    server, port = h.start_peer("db", "server", "tcp", "127.0.0.1", 0, netns_pid=pid)
    local, _ = h.start_peer("\u00e9" * 9, "client", "tcp", "127.0.0.1", port, netns_pid=pid)
    host["peers"].extend([client, server, local])


def equal_lines(host):
    """Two pings of one address in one second: two equal lines, both of which must be kept."""
    ping = h.ct_message("NEW", host["address"], SHARED, 1, icmp=(8, 0))

    def pings():
        return [line for _, line in log_lines(host) if b"] ICMP " in line]

    for _ in range(10):
        before = len(pings())
        h.inject(ping, sock=host["injector"])
        h.inject(ping, sock=host["injector"])
        p.wait_for(lambda: len(pings()) >= before + 2, h.TIMEOUT, "the pings' lines")
        first, second = pings()[before:before + 2]
        if first == second:
            return
    raise h.CaseFailure("the pings' lines never fell in one second")


# --- what is where -------------------------------------------------------------------------------


def logged(hosts):
    """Counter of (host, offset, text as stored) over the senders' logs."""
    return collections.Counter((host["name"], offset, as_stored(line))
                               for host in hosts for offset, line in log_lines(host))


def stored(pg):
    rows = with_lines(query_rows(pg, "SELECT host, file_offset, line FROM flowscribe_event"), 2)
    return collections.Counter((row[0], int(row[1]), row[2]) for row in rows)


def arrived(path):
    """Counter of (host, offset, text) over what reached the receiver, repeats included, each
    host by the name the store keeps."""
    found = collections.Counter()
    with open(path, "rb") as stream:
        data = stream.read()
    for row in as_stored(data[:data.rfind(b"\n") + 1]).split("\n")[:-1]:
        host, structured, line = row.split("\t", 2)
        host = STORED_NAME.get(host, host)
        offset = re.fullmatch(r'\[flowscribe@32473 offset="(\d+)"\]', structured).group(1)
        found[(host, int(offset), line)] += 1
    return found


def wait_delivered(pg, hosts, may_miss=lambda missing: False):
    """Waits until every line of the logs is in the table, but for what `may_miss` excuses (or
    until the time is up)."""
    deadline = time.monotonic() + DELIVERY_TIMEOUT
    while True:
        want = logged(hosts)
        rows = query_rows(pg, "SELECT count(*) FROM flowscribe_line")
        if int(rows[0][0]) >= sum(want.values()) - BOUNDED_LOSS:
            missing = want - stored(pg)
            if not missing or may_miss(missing):
                return
        if time.monotonic() > deadline:
            # The checks that follow fail on what is missing; this says when it went missing.
            missing = want - stored(pg)
            print(f"after {DELIVERY_TIMEOUT:.0f} s, {sum(missing.values())} lines not in the "
                  f"table, such as {list(missing)[:2]}", file=sys.stderr, flush=True)
            return
        time.sleep(0.2)


def phase_namer(phases, hosts):
    """A function naming the phase in which the line of a (host, offset, text) was written."""
    positions = {}
    for host in hosts:
        for number, (offset, line) in enumerate(log_lines(host)):
            positions[(host["name"], offset, as_stored(line))] = number

    def phase_of(key):
        number = positions.get(key, -1)
        for name, marks in reversed(phases):
            if number >= marks[key[0]]:
                return name
        return phases[0][0]

    return phase_of


def account(phases, hosts, want, table, came):
    """Per phase: lines lost, stored twice and arrived twice, each put down to the phase in
    which its line was written."""
    phase_of = phase_namer(phases, hosts)
    figures = {name: [0, 0, 0] for name, _ in phases}
    for column, extra in enumerate((want - table, table - want, came - want)):
        for key, count in extra.items():
            figures[phase_of(key)][column] += count
    return figures


# --- the store's recipe --------------------------------------------------------------------------


def recipe_text():
    with open(RECIPE, encoding="utf-8") as recipe:
        return recipe.read()


def recipe_commands(lead):
    """The commands of the store's recipe shown after the paragraph that begins with `lead`."""
    chunks = recipe_text().split("\n\n")
    for before, block in zip(chunks, chunks[1:]):
        if before.startswith(lead) and block.startswith("    "):
            return "\n".join(row[4:] for row in block.split("\n"))
    raise h.CaseFailure(f"no commands after the recipe's paragraph {lead!r}")


# The recipes' lines that install packages and restart the system's rsyslog: a case has the
# packages, and starts rsyslog itself.
NOT_RUN = ("apt-get ", "systemctl ")


def run_commands(commands, places, cwd, env=None):
    """Runs the recipe's `commands` in bash as root, up to the first that fails, with each path
    of `places` replaced by the case's own, but for the lines of NOT_RUN."""
    script = "\n".join(row for row in commands.split("\n") if not row.startswith(NOT_RUN))
    for old, new in places.items():
        script = script.replace(old, new)
    result = p.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=cwd,
                   env=dict(os.environ, **(env or {})))
    check(result.returncode == 0, f"the recipe's commands: {result.stderr}in\n{script}")


def authority(top):
    """The recipe's certificate authority and its certificates, made in `top` by its commands
    the first time a case asks; returns their directory."""
    where = os.path.join(top, "authority")
    if not os.path.isdir(where):
        os.mkdir(where, 0o700)
        run_commands(recipe_commands("The certificates come from"), {}, where)
    return where


def install_pair(top, name):
    """The authority's certificate and the pair of `name`, installed as the recipe installs
    web-1's, in a directory of the case in place of /etc/ssl/flowscribe; returns it."""
    certificates = os.path.join(top, "certificates-" + name)
    commands = recipe_commands("`ca.key` signs")
    check("web-1.example.net." in commands, "the recipe installs no pair of web-1")
    run_commands(commands.replace("web-1.example.net.", name + "."),
                 {CERTIFICATES: certificates}, authority(top))
    return certificates


# --- the recipe's queries ------------------------------------------------------------------------


def recipe_queries():
    """The example queries of the store's recipe: {first comment line: statement}."""
    section = recipe_text()
    queries = {}
    for block in re.findall(r"```sql\n(.*?)```", section, re.S):
        for statement in block.split(";\n"):
            statement = statement.strip()
            if statement.startswith("-- ") and "SELECT" in statement:
                queries[statement.split("\n", 1)[0][3:]] = statement
    return queries


def reference_events(table):
    """The stored lines (the logs' lines, checked before) as the published expression parses
    them: host, line, fields."""
    return [(host, line, line_fields(line)) for host, _, line in table.elements()]


def talked_to(events, address):
    flows = collections.defaultdict(list)
    for host, _, f in events:
        if f["kind"] == "NEW" and address in (f["src"], f["dst"]):
            flows[(host, f["app"])].append(f["time"])
    return {(host, app, str(len(times)), min(times), max(times))
            for (host, app), times in flows.items()}


def per_hour(events, name):
    counts = collections.Counter((f["time"][:13] + ":00:00", f["app"])
                                 for host, _, f in events if host == name and f["kind"] == "NEW")
    return {key + (str(count),) for key, count in counts.items()}


def programs_on(events, name):
    flows = collections.defaultdict(list)
    for host, _, f in events:
        if host == name and f["kind"] == "NEW" and f["app"] is not None:
            flows[f["app"]].append(f["time"])
    return {(app, str(len(times)), min(times), max(times)) for app, times in flows.items()}


def unmatched_destroys(events, name):
    def flow(f):
        return tuple(f[name] for name in ("protocol", "protocol_number", "src", "src_port",
                                          "dst", "dst_port", "icmp_type", "icmp_code"))
    news = collections.defaultdict(list)
    for host, _, f in events:
        if host == name and f["kind"] == "NEW":
            news[flow(f)].append(f["time"])
    return {(f["time"], line) for host, line, f in events
            if host == name and f["kind"] == "DESTROY"
            and not any(t <= f["time"] for t in news[flow(f)])}


def check_queries(pg, table):
    """Each of the recipe's example queries returns what the logs say."""
    events = reference_events(table)
    references = {
        f"Which programs on which hosts talked to {SHARED} this week":
            talked_to(events, SHARED),
        "New connections per hour and program on web-1 in the last day":
            per_hour(events, "web-1"),
        "Programs that made connections on web-1 in the last day": programs_on(events, "web-1"),
        "DESTROY lines on web-1 in the last day without a NEW line in the two days before":
            unmatched_destroys(events, "web-1"),
    }
    queries = recipe_queries()
    check(sorted(queries) == sorted(references), f"the recipe's queries: {sorted(queries)}")
    for title, statement in queries.items():
        rows = query_rows(pg, statement)
        if title.startswith("DESTROY lines"):
            rows = with_lines(rows)
        got = {tuple(row) for row in rows}
        want = references[title]
        check(want and got == want, f"{title}: {sorted(got - want)[:3]} more, "
              f"{sorted(want - got)[:3]} missing")


# --- the case ------------------------------------------------------------------------------------

# Accepts connections and holds them until its standard input ends.
SERVER = r"""
import socket, sys, threading
s = socket.create_server(("0.0.0.0", 0))
print(s.getsockname()[1], flush=True)
held = []
def serve():
    while True:
        held.append(s.accept()[0])
threading.Thread(target=serve, daemon=True).start()
sys.stdin.read()
"""


def case_fleet(binary, _build):
    """Two senders' logs reach the table exactly once, byte for byte, across a fleet's faults."""
    need_postgres()
    p.need_tools("logrotate", "nft", "mount")
    h.enter_namespace()
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        name_senders(top)
        check(p.run(["ip", "addr", "add", f"{SHARED}/32", "dev", "lo"]).returncode == 0,
              "the shared server's address")
        pg = init_postgres(top)
        start_postgres(pg)
        create_store(pg)
        port = p.free_port()
        arrivals = os.path.join(top, "arrivals")
        spool = os.path.join(top, "spool")
        receiver_conf = receiver_config(pg, port, arrivals, spool)
        receiver = p.start_rsyslog(receiver_conf, top, "receiver")
        p.wait_for(lambda: p.listening(port), h.TIMEOUT, "the receiver to listen")
        loader = start_loader(pg, spool)
        server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        h.STARTED.append(server)
        server_port = int(server.stdout.readline())
        hosts = [start_sender(binary, top, name, port) for name in HOSTS]
        phases = []

        def phase(name):
            phases.append((name, {host["name"]: len(log_lines(host)) for host in hosts}))

        phase("no fault")
        for host in hosts:
            inject(host, 500)
            inject(host, 20, kind="DESTROY")
            real_flows(host, server_port)
            equal_lines(host)
        wait_delivered(pg, hosts)

        phase("receiver stopped 5 s")
        with traffic(hosts):
            p.stop_process(receiver)
            time.sleep(OUTAGE)
            receiver = p.start_rsyslog(receiver_conf, top, "receiver")
        wait_delivered(pg, hosts)

        phase("PostgreSQL stopped 5 s")
        with traffic(hosts):
            stop_postgres(pg)
            time.sleep(OUTAGE)
            start_postgres(pg)
        wait_delivered(pg, hosts)

        # What the receiver took while PostgreSQL was away is in its spool, which a stop of
        # rsyslog leaves as it is.
        phase("the receiver restarted, PostgreSQL away")
        with traffic(hosts):
            stop_postgres(pg)
            time.sleep(1.0)
            p.stop_process(receiver)
            receiver = p.start_rsyslog(receiver_conf, top, "receiver")
            time.sleep(OUTAGE)
            start_postgres(pg)
        wait_delivered(pg, hosts)

        # A load cut short: the loader killed, and its session ended by the server, each in the
        # middle of a load that a lock on the table holds up.
        phase("the loader killed in a load")
        with traffic(hosts), table_locked(pg):
            p.wait_for(lambda: any(name.endswith(".load") for name in os.listdir(spool)),
                       DELIVERY_TIMEOUT, "a load to begin")
            stop_loader(loader, signal.SIGKILL)
        loader = start_loader(pg, spool)
        wait_delivered(pg, hosts)

        phase("the loader's session ended in a load")
        with traffic(hosts), table_locked(pg):
            p.wait_for(lambda: any(name.endswith(".load") for name in os.listdir(spool)),
                       DELIVERY_TIMEOUT, "a load to begin")
            p.wait_for(lambda: query_rows(pg, "SELECT count(*) FROM pg_stat_activity WHERE "
                                              f"usename = '{LOADER_ROLE}'") != [["0"]],
                       DELIVERY_TIMEOUT, "the loader's session")
            psql(pg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                     f"WHERE usename = '{LOADER_ROLE}'")
        wait_delivered(pg, hosts)

        phase("a sender's rsyslog restarted")
        with traffic(hosts):
            p.stop_process(hosts[0]["rsyslog"])
            start_sender_rsyslog(hosts[0])
        wait_delivered(pg, hosts)

        # A burst faster than the table takes lines: the receiver is stopped while most of it
        # is still on the way, acknowledged or not.
        phase("the receiver stopped with a backlog")
        before = int(query_rows(pg, "SELECT count(*) FROM flowscribe_line")[0][0])
        inject(hosts[0], BURST)
        p.wait_for(lambda: int(query_rows(pg, "SELECT count(*) FROM flowscribe_line")[0][0])
                   > before + BURST // 20, DELIVERY_TIMEOUT, "the burst's first rows")
        p.stop_process(receiver)
        receiver = p.start_rsyslog(receiver_conf, top, "receiver")
        wait_delivered(pg, hosts)

        phase(RESTARTED_IN_OUTAGE)
        with traffic(hosts):
            p.stop_process(receiver)
            time.sleep(1.0)  # the sender's lines wait for the receiver
            p.stop_process(hosts[0]["rsyslog"])
            start_sender_rsyslog(hosts[0])
            time.sleep(1.0)
            receiver = p.start_rsyslog(receiver_conf, top, "receiver")

        def bounded(missing):
            phase_of = phase_namer(phases, hosts)
            return (sum(missing.values()) <= BOUNDED_LOSS
                    and all(phase_of(key) == RESTARTED_IN_OUTAGE for key in missing))

        wait_delivered(pg, hosts, bounded)

        phase("a rotation on a sender during the outage")
        rotated = hosts[1]
        config = os.path.join(rotated["dir"], "flowscribe.logrotate")
        with open(config, "w", encoding="utf-8") as out:
            out.write(p.logrotate_config(rotated["log"]))
        with traffic(hosts):
            p.stop_process(receiver)
            began = time.monotonic()
            written = len(log_lines(rotated))
            p.wait_for(lambda: len(log_lines(rotated)) > written + 100, h.TIMEOUT,
                       "lines written in the outage")
            p.rotate(config, os.path.join(rotated["dir"], "logrotate.state"))
            renamed = os.path.getsize(rotated["log"] + ".1")
            # The daemon goes on at the end of the renamed file until it makes the new one.
            p.wait_for(lambda: os.path.getsize(rotated["log"]) > 0, 60, "the new log's lines")
            time.sleep(max(0.0, OUTAGE - (time.monotonic() - began)))
            receiver = p.start_rsyslog(receiver_conf, top, "receiver")
        check(os.path.getsize(rotated["log"] + ".1") > renamed,
              "no line was written to the renamed log")
        wait_delivered(pg, hosts, bounded)

        # The end: the programs' flows end (DESTROY lines), the daemons stop, the lines arrive.
        phase("the end")
        for host in hosts:
            for peer in host["peers"]:
                peer.stdin.close()
                peer.wait(timeout=h.TIMEOUT)
            with inside(host["holder"]):
                h.flush_conntrack()
            h.expect_event(host["daemon"], re.escape("[DESTROY] [LOOP] TCP 127.0.0.1:") + ".*")
            status, _, errors = h.stop_daemon(host["daemon"])
            check(status == 0 and errors == [], f"{host['name']}: status {status}, {errors}")
        wait_delivered(pg, hosts, bounded)
        for host in hosts:
            p.stop_process(host["rsyslog"])
        p.stop_process(receiver)
        p.wait_for(lambda: not os.listdir(spool), DELIVERY_TIMEOUT, "the spool to be loaded")
        stop_loader(loader)

        want, table, came = logged(hosts), stored(pg), arrived(arrivals)
        figures = account(phases, hosts, want, table, came)
        print(f"{'fault':42} {'lost':>5} {'stored twice':>13} {'arrived twice':>14}")
        for name, (lost, twice, came_twice) in figures.items():
            print(f"{name:42} {lost:5} {twice:13} {came_twice:14}")
        print(f"{sum(want.values())} lines logged, {sum(table.values())} stored, "
              f"{sum(came.values())} arrived")
        phase_of = phase_namer(phases, hosts)
        for name, (lost, _, _) in figures.items():
            missing = [key for key in want - table if phase_of(key) == name]
            check(lost <= (BOUNDED_LOSS if name == RESTARTED_IN_OUTAGE else 0),
                  f"{name}: {lost} lines not in the store: {missing[:3]}")
        check(not table - want, f"lines stored twice or never logged: "
              f"{list((table - want).elements())[:3]}")

        rows = with_lines(query_rows(pg, f"SELECT {VIEW_SELECT} FROM flowscribe_event"))
        check(collections.Counter((row[0], row[1]) for row in rows) == collections.Counter(
            (name, line) for name, _, line in table.elements()), "the view's rows")
        for row in rows:
            check(view_columns(row) == expected_columns(row[1]),
                  f"view columns of {row[1]!r}: {row[2:]}")
        for name in ("it's\\q\"", "\u00e9" * 7 + "?"):
            for host in hosts:
                check(any(f"[app:{name} pid:" in line for (host_, _, line) in table
                          if host_ == host["name"]), f"no line of {name!r} from {host['name']}")
        check_queries(pg, table)
        server.stdin.close()
        stop_postgres(pg)


# --- the recipes on one host -------------------------------------------------------------------

# How long a stop of rsyslog may take: systemd's stop timeout is 90 s by default, past which it
# kills rsyslog and what its queues hold in memory is lost. A bound, not a speed.
STOP_BOUND = 30.0
FED = 300  # lines at each step


def stop_rsyslog(proc):
    """Stops an rsyslogd as systemd does (SIGTERM) and waits for its end, longer than systemd
    would; returns the seconds it took."""
    began = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=4 * STOP_BOUND)
    except subprocess.TimeoutExpired:
        h.kill_quietly(proc)
        raise h.CaseFailure(f"rsyslogd did not stop in {4 * STOP_BOUND:.0f} s")
    return time.monotonic() - began


def append_lines(host, count):
    """Appends `count` event lines, all different, to the host's log; returns the last one as
    the table would hold it: (offset, text)."""
    with open(host["log"], "a", encoding="utf-8") as out:
        for seq in range(host["next_seq"], host["next_seq"] + count):
            offset = out.tell()
            line = p.STAMP_TEXT + p.event(seq)[1]
            out.write(line + "\n")
    host["next_seq"] += count
    return offset, line


def one_host_lines(host):
    """Counter of (offset, text as stored) over one host's log."""
    return collections.Counter((offset, as_stored(line)) for offset, line in log_lines(host))


def wait_stored_once(pg, host, may_miss=frozenset()):
    """Waits until the table holds each line of the host's log once and nothing else, but for
    the lines (offset, text) of `may_miss` and those lost before; the lines it lacks then are
    added to the host's lost ones."""
    lacking = set()

    def once():
        want = one_host_lines(host)
        table = collections.Counter((offset, line) for _, offset, line in stored(pg).elements())
        lacking.clear()
        lacking.update(set(want) - set(table))
        return (all(count == 1 for count in table.values()) and set(table) <= set(want)
                and lacking <= may_miss | host["lost"])

    p.wait_for(once, DELIVERY_TIMEOUT, "each line of the log in the table once")
    host["lost"] |= lacking


def wait_arrived(host, arrivals):
    """Waits until each line of the host's log has reached the receiver."""
    def all_there():
        came = {(offset, line) for _, offset, line in arrived(arrivals)}
        return not set(one_host_lines(host)) - came
    p.wait_for(lambda: os.path.exists(arrivals) and all_there(), DELIVERY_TIMEOUT,
               "each line of the log at the receiver")


def case_recipe(_binary, _build):
    """The store's recipe, run as written on a host that is its own receiver, with a cluster
    made like Debian's: the loader logs in with the password they set; in TLS and in plain RELP
    each line reaches the table once across stops of rsyslog and of PostgreSQL, a stop of the
    receiver while PostgreSQL is away included, and rsyslog stops well within systemd's time;
    the roles may do what the recipe says and nothing else."""
    need_postgres()
    p.need_tools("openssl", "runuser")
    h.enter_namespace(ruleset="")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        pg = init_postgres(top, like_debian=True)
        start_postgres(pg)
        # The package's examples where the system user postgres can read them.
        examples = os.path.join(top, "examples")
        shutil.copytree(p.PACKAGING, examples)
        places = {EXAMPLES: examples, CERTIFICATES: install_pair(top, RECEIVER_NAME)}
        for where in (RSYSLOG_D, SYSTEMD, STORE_CONFIG):
            places[where] = os.path.join(top, os.path.basename(where))
        for where in (RSYSLOG_D, SYSTEMD):
            os.mkdir(places[where])
        # The commands find the case's cluster by PGHOST, as they find Debian's by its socket.
        env = {"PGHOST": pg["socket"]}
        run_commands(recipe_commands("On the receiver"), places, top, env)
        run_commands(recipe_commands("On each host"), places, top, env)
        reader = re.search(r"`(runuser -u postgres -- createuser --role=flowscribe_reader "
                           r"(\w+))`", recipe_text())
        check(reader is not None, "the recipe makes no reader")
        run_commands(reader.group(1), places, top, env)

        rsyslog_d = places[RSYSLOG_D]
        store_conf = os.path.join(rsyslog_d, "60-flowscribe-store.conf")
        relp_conf = os.path.join(rsyslog_d, "60-flowscribe.conf")
        check(sorted(os.listdir(rsyslog_d)) == sorted(
            os.path.basename(path) for path in (store_conf, relp_conf)),
            f"{RSYSLOG_D} holds {sorted(os.listdir(rsyslog_d))}")
        unit = os.path.join(places[SYSTEMD], os.path.basename(LOADER_UNIT))
        check(os.listdir(places[SYSTEMD]) == [os.path.basename(unit)],
              f"{SYSTEMD} holds {os.listdir(places[SYSTEMD])}")
        pg["password_file"] = PASSWORD_FILE.replace(STORE_CONFIG, places[STORE_CONFIG])
        for path, mode in ((places[STORE_CONFIG], 0o700), (pg["password_file"], 0o600)):
            info = os.stat(path)
            check(info.st_uid == 0 and stat.S_IMODE(info.st_mode) == mode,
                  f"{path} is {info.st_uid}, {stat.S_IMODE(info.st_mode):o}")
        for path in (store_conf, relp_conf, unit):
            with open(path, encoding="utf-8") as snippet:
                check(not re.search(r"\b(pass|pwd|password)=", snippet.read()),
                      f"{path} holds a password")

        # The snippets as the recipe says to set them: the receiver is this host. The lines
        # that arrive go to a file too, so that the case knows what waits in the receiver.
        host = {"dir": os.path.join(top, "host"), "next_seq": 0, "lost": set()}
        os.mkdir(host["dir"], 0o755)
        host["log"] = os.path.join(host["dir"], LOG_NAME)
        arrivals = os.path.join(top, "arrivals")
        spool = os.path.join(top, "spool")

        def rewrite(path, change):
            with open(path, encoding="utf-8") as source:
                snippet = change(source.read())
            with open(path, "w", encoding="utf-8") as out:
                out.write(snippet)

        # And the case's directories in place of the host's.
        rewrite(store_conf, lambda snippet: with_arrivals(with_certificates(with_spool(
            snippet, spool), places[CERTIFICATES]), arrivals))
        rewrite(relp_conf, lambda snippet: with_certificates(edited(
            snippet, {'Target="logs.example.net"': 'Target="127.0.0.1"', PACKAGED_LOG: host["log"]},
            "sender snippet"), places[CERTIFICATES]))
        config = f'global(workDirectory="{{work}}")\ninclude(file="{rsyslog_d}/*.conf")\n'
        with open(unit, encoding="utf-8") as source:
            arguments = loader_arguments(source.read())
        loader = start_loader(pg, spool, arguments=arguments)

        stops = []

        def stop(rsyslog, form, state):
            took = stop_rsyslog(rsyslog)
            stops.append(took)
            print(f"{form:11} {state:27} {took:5.1f} s to stop", flush=True)
            check(took < STOP_BOUND, f"{form}, {state}: rsyslog took {took:.1f} s to stop")

        for form in ("TLS", "plain RELP"):
            if form == "plain RELP":
                for path in (store_conf, relp_conf):
                    rewrite(path, without_tls)
            # The host's sessions idle when rsyslog stops: its own receiver's input has stopped
            # first and does not answer the closing of the session.
            rsyslog = p.start_rsyslog(config, top, "rsyslog")
            append_lines(host, FED)
            wait_stored_once(pg, host)
            stop(rsyslog, form, "all lines stored")
            # PostgreSQL away: what the receiver takes waits in its spool, across a stop.
            stop_postgres(pg)
            rsyslog = p.start_rsyslog(config, top, "rsyslog")
            append_lines(host, FED)
            wait_arrived(host, arrivals)
            stop(rsyslog, form, "PostgreSQL away")
            # Lines written while rsyslog is stopped are read when it starts again, and the
            # spool's lines go to the table.
            append_lines(host, FED)
            start_postgres(pg)
            rsyslog = p.start_rsyslog(config, top, "rsyslog")
            wait_stored_once(pg, host)
            stop(rsyslog, form, "the spool's lines stored")
        stop_loader(loader)

        tried = check_privileges(pg, {LOADER_ROLE: WRITER_MAY, "flowscribe_reader": READER_MAY,
                                      reader.group(2): READER_MAY})
        stop_postgres(pg)
        check(not host["lost"], f"lines lost: {sorted(host['lost'])[:3]}")
        print(f"recipe: {host['next_seq']} lines stored once, none lost; rsyslog stopped in at "
              f"most {max(stops):.1f} s; {tried} statements of three roles as granted")


# --- who may talk to whom ------------------------------------------------------------------------

# librelp's TLS drivers in Debian 12: (name, the module parameter that picks it).
DRIVERS = [("GnuTLS", ""), ("OpenSSL", ' tls.tlslib="openssl"')]
# The driver whose receiver names the senders it refuses (librelp's OpenSSL driver refuses them
# without a message), and the first of the senders' loopback addresses.
NAMING_DRIVER = "GnuTLS"
SENDERS_FROM = 20
# A self-signed pair for a name the receiver permits, and a pair the authority signs for one it
# does not.
OWN_PAIR = ("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 30 "
            "-subj /CN={name} -addext subjectAltName=DNS:{name} -keyout key.pem -out cert.pem")
SIGNED_PAIR = ("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -subj /CN={name} "
               "-addext subjectAltName=DNS:{name} -keyout key.pem -out cert.csr && "
               "openssl x509 -req -in cert.csr -CA {authority}/ca.pem -CAkey {authority}/ca.key "
               "-days 30 -copy_extensions copy -out cert.pem")


def other_pair(top, name, command):
    """A directory with the authority's ca.pem and a pair for `name` that `command` makes."""
    where = os.path.join(top, "certificates-other-" + name)
    os.mkdir(where, 0o700)
    shutil.copy(os.path.join(authority(top), "ca.pem"), where)
    result = p.run(["bash", "-c", command.format(name=name, authority=authority(top))], cwd=where)
    check(result.returncode == 0, f"the pair of {name}: {result.stderr}")
    return where


def refused(err):
    """Whether a sender's rsyslog has been refused two sessions, or has given up forwarding
    (after a receiver whose name it does not permit)."""
    text = tail(err, 1 << 20)
    return text.count("error opening connection to remote peer") >= 2 or "DISABLING" in text


def case_tls_peers(_binary, _build):
    """In TLS the receiver stores the lines of a sender whose certificate the authority signed
    for a name it permits, and of no other, and names each sender it refuses in its messages; a
    sender sends nothing to a receiver that shows another name than the one it permits. With
    both of librelp's drivers, into a cluster on another port than 5432 that takes the loader's
    password."""
    need_postgres()
    p.need_tools("openssl")
    h.enter_namespace(ruleset="")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        pg_port = p.free_port()
        check(pg_port != 5432, "the free port is PostgreSQL's own")
        pg = init_postgres(top, port=str(pg_port), like_debian=True)
        start_postgres(pg)
        create_store(pg)
        password = os.urandom(18).hex()
        result = run_psql(pg, [], input=f"ALTER ROLE {LOADER_ROLE} PASSWORD '{password}'\n")
        check(result.returncode == 0, f"the password: {result.stderr}")
        pg["password_file"] = os.path.join(top, "pgpass")
        with open(os.open(pg["password_file"], os.O_WRONLY | os.O_CREAT, 0o600), "w",
                  encoding="ascii") as out:
            out.write(f"localhost:{pg_port}:flowscribe:{LOADER_ROLE}:{password}\n")

        receiver_pair = install_pair(top, RECEIVER_NAME)
        permitted = install_pair(top, "web-1" + DOMAIN)
        # Another host's pair, signed by the authority: a host that poses as the receiver.
        posing = install_pair(top, "web-2" + DOMAIN)
        # (what it shows, its certificates or None for plain RELP, the receiver it sends to);
        # the first alone is let in.
        senders = [
            ("a permitted name, signed", permitted, "receiver"),
            ("a name not permitted, signed", other_pair(top, "rogue.example.org", SIGNED_PAIR),
             "receiver"),
            ("a permitted name, self-signed", other_pair(top, "web-3" + DOMAIN, OWN_PAIR),
             "receiver"),
            ("no certificate, plain RELP", None, "receiver"),
            ("a permitted name, to a receiver that shows web-2's", permitted, "impostor"),
        ]
        with open(RECEIVER_SNIPPET, encoding="utf-8") as source:
            receiver_snippet = source.read()
        with open(SENDER_SNIPPET, encoding="utf-8") as source:
            sender_snippet = source.read()
        for driver, parameter in DRIVERS:
            psql(pg, "TRUNCATE flowscribe_line")
            where = os.path.join(top, driver)
            os.mkdir(where, 0o755)
            receivers = {}
            for name, pair in (("receiver", receiver_pair), ("impostor", posing)):
                snippet = edited(receiver_snippet, {'module(load="imrelp")':
                                                    f'module(load="imrelp"{parameter})'},
                                 "receiver snippet")
                port, arrivals = p.free_port(), os.path.join(where, f"{name}-arrivals")
                spool = os.path.join(where, f"{name}-spool")
                receivers[name] = {"port": port, "arrivals": arrivals, "proc": p.start_rsyslog(
                    receiver_config(pg, port, arrivals, spool, pair, snippet), where, name),
                    "loader": start_loader(pg, spool, f"{driver}-{name}-loader")}
            p.wait_for(lambda: all(p.listening(r["port"]) for r in receivers.values()),
                       h.TIMEOUT, "the receivers to listen")
            hosts = []
            for number, (what, pair, target) in enumerate(senders):
                host = {"what": what, "dir": os.path.join(where, f"sender-{number}"),
                        "err": os.path.join(where, f"sender-{number}.err"),
                        "next_seq": 1000 * number}
                os.mkdir(host["dir"], 0o755)
                host["log"] = os.path.join(host["dir"], LOG_NAME)
                append_lines(host, 20)
                # Each sender from an address of its own, by which the receiver names it.
                host["address"] = f"127.0.0.{SENDERS_FROM + number}"
                snippet = edited(sender_snippet, {'module(load="omrelp")':
                                                  f'module(load="omrelp"{parameter})',
                                                  'Port="2514"': 'Port="2514" localClientIp='
                                                  f'"{host["address"]}"'},
                                 "sender snippet")
                config = sender_config(host["log"], "127.0.0.1", receivers[target]["port"],
                                       "sender", pair, snippet if pair else without_tls(snippet))
                host["proc"] = p.start_rsyslog(config, where, f"sender-{number}")
                hosts.append(host)

            def table():
                return collections.Counter((offset, line)
                                           for _, offset, line in stored(pg).elements())

            def got_in(host):
                """The host's lines that are in the table or reached a receiver."""
                came = set(table())
                for receiver in receivers.values():
                    if os.path.exists(receiver["arrivals"]):
                        came |= {key[1:] for key in arrived(receiver["arrivals"])}
                return set(one_host_lines(host)) & came

            good = hosts[0]
            p.wait_for(lambda: set(one_host_lines(good)) <= set(table()), DELIVERY_TIMEOUT,
                       "the permitted sender's lines in the table")
            for host in hosts:
                if host is not good:
                    p.wait_for(lambda: refused(host["err"]) or got_in(host), 60,
                               f"{driver}: the sender with {host['what']} to be refused")
            if driver == NAMING_DRIVER:
                said = os.path.join(where, "receiver.err")
                for host, (_, _, target) in zip(hosts, senders):
                    if host is not good and target == "receiver":
                        p.wait_for(lambda: f"conn to clt {host['address']}/"
                                   in tail(said, 1 << 20), 60, f"{driver}: the receiver to name the sender with "
                                   f"{host['what']}")
                text = tail(said, 1 << 20)
                check("peer is 'DNSname: rogue.example.org;" in text,
                      f"{driver}: the refused certificate's name is not in the receiver's "
                      f"messages: {text[-2000:]}")
                check(good["address"] not in text,
                      f"{driver}: the receiver names the permitted sender: {text[-2000:]}")
            stored_once = table()
            for host in hosts:
                if host is good:
                    check(all(stored_once[key] == 1 for key in one_host_lines(good)),
                          f"{driver}, {host['what']}: not each line stored once")
                else:
                    check(not got_in(host), f"{driver}, {host['what']}: lines got in")
                stop_rsyslog(host["proc"])
            for receiver in receivers.values():
                stop_rsyslog(receiver["proc"])
                stop_loader(receiver["loader"])
            print(f"tls_peers: {driver}: the sender with {senders[0][0]} let in, "
                  f"{len(hosts) - 1} refused", flush=True)
        stop_postgres(pg)


INSTANCE_SNIPPET = os.path.join(p.PACKAGING, "rsyslog-flowscribe-store-instance.conf")
RECEIVER_UNIT = os.path.join(p.PACKAGING, "flowscribe-store-receiver@.service")
SPREAD = os.path.join(p.PACKAGING, "flowscribe-store-spread.nft")
INSTANCE_CONFIG = STORE_CONFIG + "/store-receiver.conf"
SPREAD_HOSTS = 6  # more senders than receivers: each receiver takes one or more


def receiver_unit_environment(port):
    """The environment the receivers' unit gives its rsyslog for the instance `port`."""
    with open(RECEIVER_UNIT, encoding="utf-8") as source:
        unit = source.read().replace("%i", str(port))
    check(f"ExecStart=/usr/sbin/rsyslogd -n -iNONE -f {INSTANCE_CONFIG}\n" in unit,
          "the receivers' unit runs another command")
    rows = [row for row in unit.split("\n") if row.startswith("Environment=")]
    check(len(rows) == 1, f"the receivers' unit has {len(rows)} Environment lines")
    return dict(item.split("=", 1) for item in rows[0][len("Environment="):].split())


def spread_ports():
    """The receivers' ports of the packaged spread, in the order it hands connections to them."""
    with open(SPREAD, encoding="utf-8") as source:
        found = re.search(r"tcp dport 2514 redirect to :numgen inc mod (\d+) map \{([^}]*)\}",
                          source.read())
    check(found is not None, "the spread has no map of port 2514")
    ports = [int(pair.split(":")[1]) for pair in found.group(2).split(",")]
    check(len(ports) == int(found.group(1)), "the spread's modulus is not its map's size")
    return ports


def case_receivers(_binary, _build):
    """Several receivers on one machine as the packaged units run them, behind port 2514 as the
    packaged spread hands them the senders' connections in TLS: each receiver takes some of the
    senders, and the store holds each line of every sender once, also after a receiver was
    stopped and started again while its senders wrote."""
    need_postgres()
    p.need_tools("openssl", "nft")
    h.enter_namespace(ruleset="")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        pg = init_postgres(top)
        start_postgres(pg)
        create_store(pg)
        with open(SPREAD, encoding="utf-8") as source:
            result = p.run(["nft", "-f", "-"], input=source.read())
        check(result.returncode == 0, f"the spread: {result.stderr}")
        with open(INSTANCE_SNIPPET, encoding="utf-8") as source:
            snippet = source.read()
        snippet = with_certificates(snippet, install_pair(top, RECEIVER_NAME))
        spools = os.path.join(top, "spool")
        receivers = []
        for port in spread_ports():
            environment = receiver_unit_environment(port)
            check(environment["FLOWSCRIBE_STORE_SPOOL"] == f"{SPOOL}/{port}/",
                  f"the spool of {port}: {environment}")
            spool = os.path.join(spools, str(port))
            state = os.path.join(top, f"state-{port}")
            os.mkdir(state, 0o700)
            receiver = {"port": port, "spool": spool, "err": os.path.join(top, f"{port}.err"),
                        "arrivals": os.path.join(top, f"{port}-arrivals"),
                        "config": os.path.join(top, f"{port}.conf"),
                        "env": dict(os.environ, **dict(environment, STATE_DIRECTORY=state,
                                                       FLOWSCRIBE_STORE_SPOOL=spool + "/"))}
            # The one configuration of all the receivers, each also writing what it takes to a
            # file of its own (to see which senders it took).
            with open(receiver["config"], "w", encoding="utf-8") as out:
                out.write(with_arrivals(snippet, receiver["arrivals"]))
            receiver["proc"] = start_instance(receiver)
            receiver["loader"] = start_loader(pg, spool, f"loader-{port}")
            receivers.append(receiver)
        p.wait_for(lambda: all(p.listening(r["port"]) for r in receivers), h.TIMEOUT,
                   "the receivers to listen")
        hosts = []
        for number in range(SPREAD_HOSTS):
            hub_end, own_end = f"10.92.{number + 1}.1", f"10.92.{number + 1}.2"
            name = f"web-{number + 1}"
            holder = h.start_remote_host(hub_end, own_end, near=f"fs-{name}", far="fs-hub")
            host = {"name": own_end, "dir": os.path.join(top, name), "next_seq": 0,
                    "lost": set()}
            os.mkdir(host["dir"], 0o755)
            host["log"] = os.path.join(host["dir"], LOG_NAME)
            append_lines(host, 50)
            with inside(holder):
                host["proc"] = p.start_rsyslog(sender_config(
                    host["log"], hub_end, 2514, name,
                    other_pair(top, name + DOMAIN, SIGNED_PAIR)),
                    host["dir"], "rsyslog")
            hosts.append(host)

        def each_once():
            table = stored(pg)
            return all(count == 1 for count in table.values()) and all(
                {(host["name"], offset, as_stored(line)) for offset, line in log_lines(host)}
                == {key for key in table if key[0] == host["name"]} for host in hosts)

        p.wait_for(each_once, DELIVERY_TIMEOUT, "each sender's lines in the table once")
        took = {r["port"]: {key[0] for key in arrived(r["arrivals"])} for r in receivers
                if os.path.exists(r["arrivals"])}
        check(len(took) == len(receivers) and all(took.values()),
              f"not every receiver took a sender: {took}")

        # One receiver away while its senders write: they find another, or it when it is back.
        stopped = receivers[0]
        stop_rsyslog(stopped["proc"])
        for host in hosts:
            append_lines(host, 50)
        time.sleep(OUTAGE)
        stopped["proc"] = start_instance(stopped)
        for host in hosts:
            append_lines(host, 50)
        p.wait_for(each_once, DELIVERY_TIMEOUT, "each line in the table once after the stop")
        lines = sum(stored(pg).values())
        for host in hosts:
            stop_rsyslog(host["proc"])
        for receiver in receivers:
            stop_rsyslog(receiver["proc"])
            stop_loader(receiver["loader"])
        stop_postgres(pg)
        print(f"receivers: {len(receivers)} behind port 2514, each took senders; {lines} lines "
              f"of {len(hosts)} senders stored once, also across a receiver's stop", flush=True)


def start_instance(receiver):
    """A receiver's rsyslog as its unit runs it, with the unit's environment."""
    err = open(receiver["err"], "ab")
    proc = subprocess.Popen(["rsyslogd", "-n", "-iNONE", "-f", receiver["config"]],
                            stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                            env=receiver["env"])
    err.close()
    h.STARTED.append(proc)
    return proc


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    p.run_case(CASES)
