#!/usr/bin/env python3
"""The central store over a fleet's day: loads a day of lines of a fleet into the shipped
schema, as the loader stores them, and times the store recipe's four queries on it, and the same
queries on the first schema's view over the same rows; prints the bytes a row takes.

Run as root through bench/run_store_queries.sh. PostgreSQL 15 runs in a directory under
/var/tmp (as the postgres user, on a socket), which is removed at the end. The day: HOSTS
hosts, web-1 to web-N, each with its programs, its clients and the servers it talks to, some
of them shared by all (203.0.113.9, the recipe's address, among them), writing a NEW line when
a flow starts and a DESTROY line when it ends (most flows last seconds, a few hours); the
receive times spread over the 24 hours before the load, ten seconds to a batch. Each batch's
lines are typed by the loader's own code and stored by flowscribe_store(), as the loader does.
"""

import argparse
import heapq
import importlib.machinery
import importlib.util
import os
import pwd
import random
import re
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "packaging"))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

import harness as h  # noqa: E402
import store_test as s  # noqa: E402

SLOT = 10  # seconds of a batch, as the receiver's spool files
PROGRAMS = ["nginx", "curl", "python3", "java", "node", "postgres", "redis-server", "sshd",
            "systemd-resolve", "chronyd", "apt-get", "prometheus", "containerd", "dockerd",
            "haproxy", "rsyslogd", "sidekiq", "gunicorn", "envoy", "consul"]
SHARED = ["203.0.113.9", "203.0.113.10", "203.0.113.53", "198.51.100.7", "198.51.100.80"]


def parse_args(argv):
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("--rows", type=float, default=100e6, metavar="N",
                        help="lines in the day (default 100e6: about 45 GB in /var/tmp)")
    parser.add_argument("--hosts", type=int, default=50, metavar="N",
                        help="hosts of the fleet, web-1 to web-N (default 50)")
    parser.add_argument("--workers", type=int, default=4, metavar="N",
                        help="processes that make and copy the batches (default 4)")
    parser.add_argument("--repeats", type=int, default=5, metavar="N",
                        help="runs of each query after one to warm the cache; the best and the "
                             "worst are printed (default 5)")
    parser.add_argument("--first-rows", type=float, default=1e6, metavar="N",
                        help="rows of the first schema's view to time the queries on too, one "
                             "run each (default 1e6)")
    parser.add_argument("--keep", action="store_true", help="leave the cluster in /var/tmp")
    parser.add_argument("--cluster", metavar="DIR",
                        help="time the queries again on the cluster a run with --keep left in DIR")
    parser.add_argument("--queries", metavar="FILE",
                        help="time the queries of the ```sql blocks of this Markdown file in "
                             "place of the recipe's")
    args = parser.parse_args(argv)
    args.rows = int(args.rows)
    args.first_rows = int(args.first_rows)
    return args


def loader_module():
    path = os.path.join(REPO, "packaging", "flowscribe-store-load")
    loader = importlib.machinery.SourceFileLoader("flowscribe_store_load", path)
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class Host:
    """One host of the fleet: its address, its programs and peers, its log's offset, its flows
    in progress."""

    def __init__(self, number, rng):
        self.name = f"web-{number}"
        self.address = f"10.20.{number // 250}.{number % 250 + 1}"
        self.rng = rng
        self.offset = 0
        self.servers = rng.sample(PROGRAMS[:8], 2)  # what it serves, on 443 and 5432
        self.clients = [f"198.18.{rng.randrange(256)}.{rng.randrange(1, 255)}"
                        for _ in range(400)]
        self.peers = [f"10.20.0.{rng.randrange(1, 250)}" for _ in range(30)] + SHARED
        self.ending = []  # (end time, destroy text)

    def flow(self, at):
        """A new flow at `at`: its NEW text, and its DESTROY text with its end time."""
        rng = self.rng
        pick = rng.random()
        port = rng.randrange(32768, 61000)
        if pick < 0.35:  # a client of this host's service
            client = rng.choice(self.clients)
            new = (f"[NEW   ] [IN  ] TCP {client}:{port} <== {self.address}:443 "
                   f"[app:{self.servers[0]} pid:{1000 + PROGRAMS.index(self.servers[0])}]")
            end = f"[DESTROY] [IN  ] TCP {client}:{port} <== {self.address}:443"
            lasts = rng.expovariate(1 / 20)
        elif pick < 0.65:  # this host calls another
            peer = rng.choice(self.peers)
            app = rng.choice(PROGRAMS)
            service = rng.choice((443, 5432, 6379, 8080))
            suffix = "" if rng.random() < 0.04 else f" [app:{app} pid:{rng.randrange(300, 60000)}]"
            new = f"[NEW   ] [OUT ] TCP {self.address}:{port} ==> {peer}:{service}{suffix}"
            end = f"[DESTROY] [OUT ] TCP {self.address}:{port} ==> {peer}:{service}"
            lasts = rng.expovariate(1 / 60) if rng.random() < 0.98 else rng.uniform(3600, 7200)
        elif pick < 0.92:  # name lookups and time
            server = "10.20.0.53" if rng.random() < 0.9 else "203.0.113.53"
            service, app = (53, "systemd-resolve") if rng.random() < 0.95 else (123, "chronyd")
            new = (f"[NEW   ] [OUT ] UDP {self.address}:{port} ==> {server}:{service} "
                   f"[app:{app} pid:{400 + service}]")
            end = f"[DESTROY] [OUT ] UDP {self.address}:{port} ==> {server}:{service}"
            lasts = 30 + rng.random()
        elif pick < 0.97:  # on the host itself
            service = rng.choice((5432, 6379, 9090))
            new = (f"[NEW   ] [LOOP] TCP 127.0.0.1:{port} <=> 127.0.0.1:{service} "
                   f"[app:{rng.choice(PROGRAMS)} pid:{rng.randrange(300, 60000)}]")
            end = f"[DESTROY] [LOOP] TCP 127.0.0.1:{port} <=> 127.0.0.1:{service}"
            lasts = rng.expovariate(1 / 5)
        elif pick < 0.995:  # pings through and to it
            peer = rng.choice(self.peers)
            new = f"[NEW   ] [FWD ] ICMP {rng.choice(self.clients)} --> {peer} [type=8 code=0]"
            end = new.replace("[NEW   ]", "[DESTROY]")
            lasts = 30
        else:  # tunnels
            peer = rng.choice(self.peers)
            new = f"[NEW   ] [OUT ] OTHER(47) {self.address} ==> {peer}"
            end = f"[DESTROY] [OUT ] OTHER(47) {self.address} ==> {peer}"
            lasts = rng.uniform(600, 3600)
        return new, end, at + lasts


def day_batches(args, first_slot, worker):
    """The batches of this worker's hosts, slot by slot: (slot, [(received_at, host, offset,
    line)])."""
    rng = random.Random(worker)
    hosts = [Host(n, rng) for n in range(1, args.hosts + 1) if n % args.workers == worker]
    slots = 86400 // SLOT
    per_host_slot = args.rows / 2 / args.hosts / slots  # new flows of one host in a slot
    stamps = [None, ""]  # the last second and its text
    for number in range(slots):
        begin = (first_slot + number) * SLOT
        rows = []
        for host in hosts:
            due = []
            for _ in range(int(per_host_slot) + (rng.random() < per_host_slot % 1)):
                at = begin + rng.random() * SLOT
                new, end, ends = host.flow(at)
                due.append((at, new))
                heapq.heappush(host.ending, (ends, end))
            while host.ending and host.ending[0][0] < begin + SLOT:
                ends, end = heapq.heappop(host.ending)
                due.append((max(ends, begin), end))
            # Flows that began the day before: DESTROY lines without their NEW ones.
            if number < 360 and rng.random() < 0.3:
                _, end, _ = host.flow(begin)
                due.append((begin + rng.random() * SLOT, end))
            for at, text in sorted(due):
                second = int(at)
                if second != stamps[0]:
                    stamps[:] = [second, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(second))]
                line = f"[{stamps[1]}] {text}"
                received = f"{stamps[1]}.{int(at * 1e6) % 1000000:06d}+00:00"
                rows.append((received, host.name, host.offset, line))
                host.offset += len(line) + 1
        yield rows


def load_worker(args, conninfo, first_slot, worker):
    """Makes this worker's batches and stores each as the loader does, in one psql session."""
    loader = loader_module()
    expression = re.compile(open(os.path.join(REPO, "packaging", "line-format.regex"),
                                 encoding="utf-8").read().strip())
    # Its results are empty rows; only what goes wrong is shown.
    proc = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo,
                             "-f", "-"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            text=True)
    columns = ", ".join(loader.COLUMNS)
    for rows in day_batches(args, first_slot, worker):
        proc.stdin.write(f"BEGIN;\nSELECT FROM flowscribe_batch();\n"
                         f"COPY pg_temp.flowscribe_batch ({columns}) FROM STDIN (FORMAT csv);\n")
        for received_at, host, offset, line in rows:
            proc.stdin.write(loader.batch_row(expression, received_at, host, str(offset), line))
        proc.stdin.write("\\.\nSELECT FROM flowscribe_store();\nCOMMIT;\n")
    proc.stdin.close()
    sys.exit(proc.wait())


def recipe_queries(path):
    """The store recipe's queries, or those of the ```sql blocks of the Markdown file `path`
    (another form of them to time): {first comment line: statement}."""
    if path is None:
        return s.recipe_queries()
    with open(path, encoding="utf-8") as source:
        text = source.read()
    queries = {}
    for block in re.findall(r"```sql\n(.*?)```", text, re.S):
        for statement in block.split(";\n"):
            statement = statement.strip()
            if statement.startswith("-- ") and "SELECT" in statement:
                queries[statement.split("\n", 1)[0][3:]] = statement
    return queries


def timed(pg, sql, repeats):
    """The shortest and the longest of `repeats` runs of `sql`, after one to warm up; and the
    number of rows it returns."""
    rows = len(s.query_rows(pg, sql))
    took = []
    for _ in range(repeats):
        began = time.monotonic()
        s.query_rows(pg, sql)
        took.append(time.monotonic() - began)
    return min(took), max(took), rows


def sizes(pg):
    rows = int(s.query_rows(pg, "SELECT count(*) FROM flowscribe_line")[0][0])
    parts = s.query_rows(pg, """
        SELECT sum(pg_relation_size(relid)), sum(pg_total_relation_size(relid))
        FROM pg_partition_tree('flowscribe_line') WHERE isleaf""")[0]
    indexes = s.query_rows(pg, """
        SELECT c.relname, (SELECT sum(pg_relation_size(relid)) FROM pg_partition_tree(c.oid))
        FROM pg_index AS i JOIN pg_class AS c ON c.oid = i.indexrelid
        WHERE i.indrelid = 'flowscribe_line'::regclass ORDER BY 1""")
    kept = int(s.query_rows(pg, "SELECT count(*) FROM flowscribe_line "
                                "WHERE line IS NOT NULL")[0][0])
    heap, total = (int(value) for value in parts)
    names = int(s.query_rows(pg, "SELECT pg_total_relation_size('flowscribe_host') "
                                 "+ pg_total_relation_size('flowscribe_app')")[0][0])
    print(f"size: {rows} rows, {total / rows:.0f} bytes a row with its indexes: table "
          f"{heap / rows:.0f} ({kept} lines kept as bytes), indexes {(total - heap) / rows:.0f} "
          f"({', '.join(f'{name} {int(size) / rows:.1f}' for name, size in indexes)}); "
          f"the names {names} bytes in all", flush=True)


def kept_cluster(top):
    """The cluster a run with --keep left in `top`, as init_postgres describes one."""
    entry = pwd.getpwnam("postgres")
    return {"top": top, "data": os.path.join(top, "pg-data"), "socket": os.path.join(top, "pg"),
            "port": "5432", "uid": entry.pw_uid, "gid": entry.pw_gid, "proc": None,
            "log": os.path.join(top, "postgres.log"), "tcp": False,
            "password_file": os.path.join(top, "no-password-file")}


def time_queries(args, pg):
    print(f"{'query':78} {'best s':>7} {'worst s':>7} {'rows':>7}", flush=True)
    for title, sql in recipe_queries(args.queries).items():
        best, worst, count = timed(pg, sql, args.repeats)
        print(f"{title:78} {best:7.3f} {worst:7.3f} {count:7}", flush=True)


def inside(args):
    import tempfile

    if args.cluster:
        args.keep = True
        pg = kept_cluster(args.cluster)
        s.start_postgres(pg)
        try:
            sizes(pg)
            time_queries(args, pg)
            s.stop_postgres(pg)
        finally:
            h.kill_quietly(pg["proc"])
        return
    top = tempfile.mkdtemp(prefix="flowscribe-store-queries-", dir="/var/tmp")
    os.chmod(top, 0o755)
    try:
        pg = s.init_postgres(top)
        settings = os.path.join(pg["data"], "postgresql.conf")
        with open(settings, "a", encoding="ascii") as out:
            out.write("shared_buffers = 4GB\nmax_wal_size = 16GB\ncheckpoint_timeout = 30min\n"
                      "synchronous_commit = off\nmaintenance_work_mem = 1GB\n"
                      "effective_cache_size = 16GB\nmax_parallel_workers_per_gather = 4\n")
        s.start_postgres(pg)
        s.create_store(pg)
        s.psql(pg, "UPDATE flowscribe_settings SET keep_days = 7")
        day = 86400 // SLOT
        first_slot = int(time.time()) // SLOT - day
        yesterday = time.strftime("%Y-%m-%d", time.gmtime(first_slot * SLOT))
        s.psql(pg, f"SELECT flowscribe_make_day('{yesterday}')")
        s.psql(pg, "SELECT flowscribe_maintain()")
        conninfo = f"host={pg['socket']} port={pg['port']} dbname=flowscribe user=postgres"
        began = time.monotonic()
        workers = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker",
                                     str(n), str(first_slot), conninfo, *sys.argv[1:]])
                   for n in range(args.workers)]
        statuses = [worker.wait() for worker in workers]
        s.check(statuses == [0] * args.workers, f"the loads: {statuses}")
        took = time.monotonic() - began
        s.psql(pg, "VACUUM (ANALYZE) flowscribe_line")
        rows = int(s.query_rows(pg, "SELECT count(*) FROM flowscribe_line")[0][0])
        print(f"load: {rows} rows of {args.hosts} hosts in {took:.0f} s, {rows / took:.0f} rows a "
              f"second with {args.workers} processes making and copying the batches (then "
              f"VACUUM ANALYZE)", flush=True)
        sizes(pg)
        time_queries(args, pg)
        # The same questions on the first schema's view, over the first rows of the day.
        s.psql(pg, f"""
            CREATE TABLE first_line AS
            SELECT received_at, host, file_offset, convert_from(line, 'UTF8') AS line
            FROM flowscribe_event ORDER BY received_at LIMIT {args.first_rows}""")
        with open(s.FIRST_SCHEMA, encoding="utf-8") as schema:
            first = schema.read().replace("flowscribe_line", "first_line_t").replace(
                "flowscribe_event", "first_event").replace("flowscribe_reader", "first_reader")
        result = s.run_psql(pg, ["-f", "-"], input=first)
        s.check(result.returncode == 0, f"the first schema: {result.stderr}")
        s.psql(pg, "INSERT INTO first_line_t SELECT * FROM first_line; DROP TABLE first_line")
        s.psql(pg, "VACUUM ANALYZE first_line_t")
        print(f"the first schema's view over {args.first_rows} of those rows (the first "
              f"README's forms of the queries, with the same host and address):", flush=True)
        for title, sql in FIRST_QUERIES.items():
            best, worst, count = timed(pg, sql, 1)
            print(f"{title:78} {best:7.3f} {worst:7.3f} {count:7}", flush=True)
        s.stop_postgres(pg)
    finally:
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)


# The first README's queries, through the view that parses each line as it reads it.
FIRST_QUERIES = {
    "Which programs on which hosts talked to 203.0.113.9 this week": """
        SELECT host, app, count(*) AS flows, min(time) AS first, max(time) AS last
        FROM first_event
        WHERE received_at > now() - interval '7 days'
          AND line LIKE '%203.0.113.9%'
          AND kind = 'NEW' AND '203.0.113.9' IN (src, dst)
        GROUP BY host, app ORDER BY flows DESC""",
    "New connections per hour and program on web-1 in the last day": """
        SELECT date_trunc('hour', time) AS hour, app, count(*) AS flows
        FROM first_event
        WHERE host = 'web-1' AND received_at > now() - interval '1 day' AND kind = 'NEW'
        GROUP BY 1, 2 ORDER BY 1, 3 DESC""",
    "Programs that made connections on web-1 in the last day": """
        SELECT app, count(*) AS flows, min(time) AS first, max(time) AS last
        FROM first_event
        WHERE host = 'web-1' AND received_at > now() - interval '1 day'
          AND kind = 'NEW' AND app IS NOT NULL
        GROUP BY app ORDER BY flows DESC""",
    "DESTROY lines on web-1 in the last day without a NEW line in the two days before": """
        WITH d AS MATERIALIZED (
            SELECT * FROM first_event
            WHERE host = 'web-1' AND received_at > now() - interval '1 day'
              AND line LIKE '%[DESTROY]%' AND kind = 'DESTROY'),
        n AS MATERIALIZED (
            SELECT * FROM first_event
            WHERE host = 'web-1' AND received_at > now() - interval '2 days'
              AND line LIKE '%[NEW %' AND kind = 'NEW')
        SELECT d.time, d.line FROM d
        WHERE NOT EXISTS (
            SELECT FROM n
            WHERE n.protocol = d.protocol AND n.src = d.src AND n.dst = d.dst
              AND n.time <= d.time
              AND coalesce(n.protocol_number, -1) = coalesce(d.protocol_number, -1)
              AND coalesce(n.src_port, -1) = coalesce(d.src_port, -1)
              AND coalesce(n.dst_port, -1) = coalesce(d.dst_port, -1)
              AND coalesce(n.icmp_type, -1) = coalesce(d.icmp_type, -1)
              AND coalesce(n.icmp_code, -1) = coalesce(d.icmp_code, -1))
        ORDER BY d.time""",
}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker, first_slot, conninfo = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
        load_worker(parse_args(sys.argv[5:]), conninfo, first_slot, worker)
        return
    args = parse_args(sys.argv[1:])
    if os.geteuid() != 0:
        sys.exit("store_queries.py needs root (PostgreSQL as its own user)")
    free = shutil.disk_usage("/var/tmp").free
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}, "
          f"{free / 2**30:.0f} GiB free in /var/tmp; {args.rows} lines of {args.hosts} hosts",
          flush=True)
    inside(args)


if __name__ == "__main__":
    main()
