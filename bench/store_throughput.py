#!/usr/bin/env python3
"""The central store's ingest: how many lines a second one receiver puts into one PostgreSQL,
and what each program spends on a thousand of them.

Run as root through bench/run_store_bench.sh. This program runs itself again under
`unshare -n -m` and sets up what tests/packaging/store_test.py sets up: PostgreSQL 15 in a
temporary directory (as the postgres user, on a socket), the receiver's rsyslog, and sender
hosts, each a network namespace of its own with its rsyslog and the packaged RELP snippet in
TLS, reading a log file that this program appends event lines to. For each design of the
receiver and each rate, it offers that many lines a second, spread over the senders, for a
while, waits until every line is in the table, and prints the rate the table took them at and
the CPU time of the receiver's rsyslog, of the loader (with its psql) and of PostgreSQL.

The designs: `spool` is the shipped one (rsyslog-flowscribe-store.conf writes the spool,
flowscribe-store-load loads it); `spool-queued` puts an in-memory queue, saved at a stop, on the
receiver's ruleset, and `spool-openssl` takes librelp's OpenSSL driver on the receiver;
`first` and `first-workers8` are the receiver that inserted each line through ompgsql into the
first schema (bench/store_first_receiver.conf and tests/packaging/store_first_schema.sql), as
shipped and with eight workers, 1024-line batches and asynchronous commits.
`spread2`, `spread4` and on are that many receivers, each an rsyslog of its own with the
packaged rsyslog-flowscribe-store-instance.conf, its spool and its loader, as
flowscribe-store-receiver@.service and flowscribe-store-load@.service run them, behind port
2514 spread by the packaged flowscribe-store-spread.nft (its map cut to their count).
`--plain` runs RELP without TLS at both ends.
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "packaging"))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

import harness as h  # noqa: E402
import packaging_test as p  # noqa: E402
import store_test as s  # noqa: E402

FIRST_RECEIVER = os.path.join(REPO, "bench", "store_first_receiver.conf")
INSTANCE_RECEIVER = os.path.join(s.p.PACKAGING, "rsyslog-flowscribe-store-instance.conf")
SPREAD = os.path.join(s.p.PACKAGING, "flowscribe-store-spread.nft")
# The port the senders send to, which the spread designs spread; the single receivers listen
# on it themselves.
PORT = 2514
FIRST_SPREAD_PORT = 2521
FIRST_PASSWORD_FILE = "/etc/rsyslog.d/flowscribe-store.pgpass"
FIRST_QUEUE_END = '           queue.saveOnShutdown="on")\n}'
DESIGNS = {
    "spool": "",
    "spool-queued": 'queue.type="LinkedList" queue.filename="flowscribe-store" queue.size="100000" '
                    'queue.dequeueBatchSize="1024" queue.saveOnShutdown="on"',
    "spool-openssl": "openssl",
    "first": "",
    "first-workers8": 'queue.dequeueBatchSize="1024" queue.workerThreads="8"',
}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
STAMP = "[2026-12-24 10:15:02] "


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description=" ".join(__doc__.split("\n\n")[0].split()),
        epilog="designs: spool, the shipped receiver and loader; spool-queued, the same with a "
               "disk-assisted in-memory queue on the receiver's ruleset; spool-openssl, with "
               "librelp's OpenSSL driver on the receiver; first, the receiver that inserted each "
               "line through ompgsql into the first schema (bench/store_first_receiver.conf, "
               "tests/packaging/store_first_schema.sql), as it shipped; first-workers8, the same "
               "with eight workers, 1024-line batches and asynchronous commits")
    parser.add_argument("--rates", default="10k,50k,70k", metavar="10k,50k,...",
                        help="lines a second, spread over the senders (default %(default)s)")
    parser.add_argument("--seconds", type=float, default=20.0, metavar="S",
                        help="seconds of lines per run (default 20)")
    parser.add_argument("--senders", type=int, default=6, metavar="N",
                        help="sender hosts (default 6)")
    parser.add_argument("--designs", default=",".join(DESIGNS), metavar="a,b,...",
                        help=f"receivers to try, of {','.join(DESIGNS)} and spreadN, N receivers "
                             "(default: all but spreadN; below)")
    parser.add_argument("--plain", action="store_true",
                        help="plain RELP, without TLS, at both ends")
    parser.add_argument("--drain", type=float, default=300.0, metavar="S",
                        help="longest wait for the table to take a run's lines (default 300)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.rates = [int(float(r[:-1]) * 1000) if r.endswith("k") else int(r)
                  for r in args.rates.split(",")]
    args.designs = args.designs.split(",")
    for name in args.designs:
        if name not in DESIGNS and not re.fullmatch(r"spread([2-9]|1[0-6])", name):
            parser.error(f"unknown design {name}")
    return args


def thread_seconds(pid):
    """User and system time of each thread of process `pid`, by thread id and name."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii", errors="replace") as st:
                text = st.read()
        except OSError:
            continue
        fields = text.rsplit(")", 1)[1].split()
        threads[(tid, text[text.index("(") + 1:text.rindex(")")])] = (
            int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return threads


def cpu_seconds(pid):
    """User and system time of process `pid`, of its children that ended and of those that
    run (the loader's psql, PostgreSQL's backends), in seconds."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as st:
            fields = st.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as children:
            running = [int(child) for child in children.read().split()]
    except OSError:
        return 0.0
    own = sum(int(value) for value in fields[11:15]) / CLOCK_TICKS  # utime stime cutime cstime
    return own + sum(cpu_seconds(child) for child in running)


# --- the offer -----------------------------------------------------------------------------------


def sender_hosts(count):
    """name: (the receiver's end of its link, the sender's end), for `count` senders."""
    return {f"web-{n + 1}": (f"10.93.{n + 1}.1", f"10.93.{n + 1}.2") for n in range(count)}


def start_senders(top, hosts, port, plain):
    senders = []
    for name, (hub_end, own_end) in hosts.items():
        holder = h.start_remote_host(hub_end, own_end, near=f"fs-{name}", far="fs-hub",
                                     hold="infinity")
        workdir = os.path.join(top, name)
        os.mkdir(workdir, 0o755)
        log = os.path.join(workdir, s.LOG_NAME)
        open(log, "w", encoding="ascii").close()
        # The store recipe's authority makes pairs for web-1 and web-2; it signs the others' too.
        pair = s.other_pair(top, name + s.DOMAIN, s.SIGNED_PAIR)
        config = s.sender_config(log, hub_end, port, name, pair)
        if plain:
            config = s.without_tls(config)
        with s.inside(holder):
            proc = p.start_rsyslog(config, workdir, "rsyslog")
        senders.append({"name": name, "log": log, "proc": proc, "next": 0})
    return senders


def event_line(seq):
    """An event line of flow `seq`: mostly TCP out with its program, some DNS, some pings."""
    a, b, c = seq % 251, seq // 251 % 251, seq // 63001 % 251
    kind = seq % 10
    if kind < 6:
        return (f"{STAMP}[NEW   ] [OUT ] TCP 10.{c}.{b}.{a}:{1024 + seq % 60000} ==> "
                f"203.0.113.{a}:443 [app:curl pid:{1000 + seq % 30000}]")
    if kind < 9:
        return f"{STAMP}[DESTROY] [OUT ] UDP 10.{c}.{b}.{a}:{1024 + seq % 60000} ==> 10.0.0.53:53"
    return f"{STAMP}[NEW   ] [FWD ] ICMP 10.{c}.{b}.{a} --> 198.51.100.{b} [type=8 code=0]"


def offer(senders, rate, seconds):
    """Appends `rate` lines a second, spread over the senders' logs, for `seconds`, in slices of
    10 ms; returns the count."""
    period = 0.01
    start = time.monotonic()
    sent = 0
    streams = [open(sender["log"], "a", encoding="ascii") for sender in senders]
    try:
        while True:
            elapsed = time.monotonic() - start
            if elapsed >= seconds:
                return sent
            owed = int(rate * min(elapsed + period, seconds)) - sent
            for n in range(owed):
                sender = senders[(sent + n) % len(senders)]
                streams[(sent + n) % len(senders)].write(event_line(sender["next"]) + "\n")
                sender["next"] += 1
            for stream in streams:
                stream.flush()
            sent += max(owed, 0)
            time.sleep(max(0.0, start + elapsed + period - time.monotonic()))
    finally:
        for stream in streams:
            stream.close()


# --- the receivers -------------------------------------------------------------------------------


def first_store(pg, asynchronous):
    """The first schema, and its receiver's role that may only insert (and commits without
    waiting for the disk if `asynchronous`)."""
    s.psql(pg, "CREATE DATABASE flowscribe", db="postgres")
    result = s.run_psql(pg, ["-f", s.FIRST_SCHEMA])
    s.check(result.returncode == 0, f"the first schema: {result.stderr}")
    s.psql(pg, "DROP ROLE IF EXISTS rsyslog", db="postgres")
    s.psql(pg, "CREATE ROLE rsyslog LOGIN; GRANT INSERT ON flowscribe_line TO rsyslog")
    if asynchronous:
        s.psql(pg, "ALTER ROLE rsyslog SET synchronous_commit = off")


def first_receiver_config(pg, port, certificates, extra):
    with open(FIRST_RECEIVER, encoding="utf-8") as source:
        snippet = source.read()
    snippet = s.edited(snippet, {'port="2514"': f'port="{port}"', s.SHIPPED_SERVER: s.server(pg),
                                 FIRST_PASSWORD_FILE: pg["password_file"]}, "first receiver")
    if extra:
        snippet = s.edited(snippet, {FIRST_QUEUE_END: '           queue.saveOnShutdown="on"\n'
                                     f'           {extra})\n}}'}, "first receiver")
    return 'global(workDirectory="{work}")\n' + s.with_certificates(snippet, certificates)


def spool_receiver_config(port, certificates, spool, queue):
    with open(s.RECEIVER_SNIPPET, encoding="utf-8") as source:
        snippet = source.read()
    if queue == "openssl":
        snippet = s.edited(snippet, {'module(load="imrelp")': 'module(load="imrelp" '
                                     'tls.tlslib="openssl")'}, "receiver")
    elif queue:
        snippet = s.edited(snippet, {'ruleset(name="flowscribe-store" queue.type="Direct")':
                                     f'ruleset(name="flowscribe-store" {queue})'}, "receiver")
    snippet = s.with_spool(s.edited(snippet, {'port="2514"': f'port="{port}"'}, "receiver"),
                           spool)
    return 'global(workDirectory="{work}")\n' + s.with_certificates(snippet, certificates)


def instance_config(certificates):
    """The packaged configuration of one of several receivers, its certificates in
    `certificates`."""
    with open(INSTANCE_RECEIVER, encoding="utf-8") as source:
        config = source.read()
    return s.with_certificates(config, certificates)


def start_instances(top, certificates, design, plain):
    """The receivers of a spread design, as their units run them, and the packaged spread over
    their ports; returns their processes and spools."""
    count = int(design[len("spread"):])
    ports = [FIRST_SPREAD_PORT + n for n in range(count)]
    with open(SPREAD, encoding="utf-8") as source:
        ruleset = source.read()
    ruleset = s.edited(ruleset, {"numgen inc mod 4 map { 0 : 2521, 1 : 2522, 2 : 2523, 3 : 2524 }":
                                 f"numgen inc mod {count} map {{ "
                                 + ", ".join(f"{n} : {port}" for n, port in enumerate(ports))
                                 + " }"}, "spread")
    result = p.run(["nft", "-f", "-"], input=ruleset)
    s.check(result.returncode == 0, f"the spread: {result.stderr}")
    procs, spools = [], []
    config = instance_config(certificates)
    if plain:
        config = s.without_tls(config)
    path = os.path.join(top, f"{design}.conf")
    with open(path, "w", encoding="utf-8") as out:
        out.write(config)
    s.check(p.run(["rsyslogd", "-N1", "-f", path], env=dict(
        os.environ, STATE_DIRECTORY=top, FLOWSCRIBE_STORE_PORT=str(ports[0]),
        FLOWSCRIBE_STORE_SPOOL=top + "/")).returncode == 0, "the instance config is invalid")
    for port in ports:
        spool = os.path.join(top, f"spool-{design}", str(port))
        state = os.path.join(top, f"state-{design}-{port}")
        os.makedirs(state, 0o700)
        err = open(os.path.join(top, f"receiver-{design}-{port}.err"), "ab")
        proc = subprocess.Popen(["rsyslogd", "-n", "-iNONE", "-f", path], stdin=subprocess.DEVNULL,
                                stdout=err, stderr=err, env=dict(
                                    os.environ, STATE_DIRECTORY=state,
                                    FLOWSCRIBE_STORE_PORT=str(port),
                                    FLOWSCRIBE_STORE_SPOOL=spool + "/"))
        err.close()
        h.STARTED.append(proc)
        procs.append(proc)
        spools.append(spool)
    p.wait_for(lambda: all(p.listening(port) for port in ports), h.TIMEOUT,
               "the receivers to listen")
    return procs, spools


def inserted(pg):
    """Rows inserted into the table and its partitions (a day's, and its shares of the hosts)
    since the server started, from the statistics: cheap enough to ask twice a second, where a count would cost PostgreSQL more
    than it measures."""
    return int(s.query_rows(pg, "SELECT coalesce(sum(n_tup_ins), 0) FROM pg_stat_user_tables "
                                "WHERE relname ~ '^flowscribe_line(_\\d{8}(_\\d{2})?)?$'")[0][0])


def count_rows(pg):
    """The rows of the table, and the lines among them (a host's offset once each)."""
    row = s.query_rows(pg, "SELECT count(*), count(DISTINCT (host_id, file_offset)) "
                           "FROM flowscribe_line")[0]
    return int(row[0]), int(row[1])


def all_threads(receiver):
    """thread_seconds over the receiver's processes, each thread by process, id and name."""
    return {(proc.pid, *key): value for proc in receiver["procs"]
            for key, value in thread_seconds(proc.pid).items()}


def one_run(args, pg, senders, receiver, rate):
    """Offers `rate` lines a second and follows the table until it holds them all."""
    s.psql(pg, "TRUNCATE flowscribe_line")
    base = inserted(pg)
    programs = {"receiver rsyslog": [proc.pid for proc in receiver["procs"]],
                "postgres": [pg["proc"].pid]}
    if receiver.get("loaders"):
        programs["loader"] = [loader.pid for loader in receiver["loaders"]]
    senders_cpu = sum(cpu_seconds(sender["proc"].pid) for sender in senders)
    cpu_before = {name: sum(map(cpu_seconds, pids)) for name, pids in programs.items()}
    threads_before = all_threads(receiver)
    offered = {}
    start = time.monotonic()
    writer = threading.Thread(target=lambda: offered.update(n=offer(senders, rate, args.seconds)))
    writer.start()
    samples = []
    waiting = 0  # the most spool files at once that had ended and waited for the loader
    while writer.is_alive() or not samples or samples[-1][1] < offered.get("n", 0):
        now = time.monotonic()
        samples.append((now, inserted(pg) - base))
        ended = [name for spool in receiver.get("spools", []) if os.path.isdir(spool)
                 for name in os.listdir(spool)
                 if name.endswith(".load") or int(name.split(".")[0]) * 10 + 10 <= time.time()]
        waiting = max(waiting, len(ended))
        if not writer.is_alive() and now - start > args.seconds + args.drain:
            break
        if (not writer.is_alive() and now - start > args.seconds + 30
                and samples[-1][1] == next(r for t, r in samples if t >= now - 30)):
            break
        time.sleep(0.5)
    writer.join()
    done = samples[-1][0]
    cpu = {name: sum(map(cpu_seconds, pids)) - cpu_before[name] for name, pids in programs.items()}
    threads = all_threads(receiver)
    busiest = max(threads, key=lambda key: threads[key] - threads_before.get(key, 0.0))
    busiest = (busiest[2], (threads[busiest] - threads_before.get(busiest, 0.0))
               / max(done - start, 1e-9))
    rows, distinct = count_rows(pg)
    # How far the table fell behind the offer while it ran, in seconds of the offer: the most
    # lines offered and not yet stored, over the rate.
    behind = max(max(0, min(rate * (t - start), offered.get("n", rate * args.seconds)) - n)
                 for t, n in samples) / rate
    cpu["senders"] = sum(cpu_seconds(sender["proc"].pid) for sender in senders) - senders_cpu
    return {"rate": rate, "offered": offered["n"], "rows": rows, "distinct": distinct,
            "behind": behind, "start": start, "done": done,
            "offer_end": start + args.seconds, "cpu": cpu, "waiting": waiting,
            "busiest": busiest}


def report(design, run):
    lag = run["done"] - run["offer_end"]
    per_thousand = "  ".join(f"{name} {1000 * 1000 * seconds / max(run['rows'], 1):5.0f}"
                             for name, seconds in run["cpu"].items())
    lost = (f"; {run['offered'] - run['distinct']} not stored after 30 s without a new row"
            if run["distinct"] < run["offered"] else "")
    doubled = (f"; {run['rows'] - run['distinct']} stored twice"
               if run["rows"] > run["distinct"] else "")
    span = run["rows"] / max(run["done"] - run["start"], 1e-9)
    waiting = run["waiting"] if design.startswith(("spool", "spread")) else "-"
    print(f"{design:15} {run['rate'] / 1000:5.0f}k/s {run['offered']:8} {run['rows']:8} "
          f"{span:9.0f} {lag:7.1f} {run['behind']:6.1f} {waiting:>7}  {per_thousand}; busiest "
          f"receiver thread {run['busiest'][0]} {100 * run['busiest'][1]:.0f}%{lost}{doubled}",
          flush=True)


def inside(args):
    h.enter_namespace()
    import tempfile

    with tempfile.TemporaryDirectory(dir="/var/tmp") as top:
        os.chmod(top, 0o755)
        hosts = sender_hosts(args.senders)
        s.HOSTS.clear()
        s.HOSTS.update(hosts)
        s.name_senders(top)
        pg = s.init_postgres(top)
        s.start_postgres(pg)
        port = PORT
        certificates = s.install_pair(top, s.RECEIVER_NAME)
        senders = None
        print(f"{'design':15} {'offered':>7} {'lines':>8} {'rows':>8} {'rows/s':>9} "
              f"{'lag s':>7} {'behind':>6} {'waiting':>7}  CPU ms per 1000 lines", flush=True)
        for design in args.designs:
            s.psql(pg, "DROP DATABASE IF EXISTS flowscribe WITH (FORCE)", db="postgres")
            # The loader's role outlives its database; create_store makes it again.
            s.psql(pg, f"DROP ROLE IF EXISTS {s.LOADER_ROLE}", db="postgres")
            receiver = {}
            spool = os.path.join(top, f"spool-{design}")
            if design.startswith("spread"):
                s.create_store(pg)
                receiver["procs"], receiver["spools"] = start_instances(top, certificates, design,
                                                                        args.plain)
                receiver["loaders"] = [s.start_loader(pg, path, f"loader-{design}-{n}")
                                       for n, path in enumerate(receiver["spools"])]
                config = None
            elif design.startswith("spool"):
                s.create_store(pg)
                config = spool_receiver_config(port, certificates, spool, DESIGNS[design])
            else:
                first_store(pg, design == "first-workers8")
                config = first_receiver_config(pg, port, certificates, DESIGNS[design])
            if config is not None:
                if args.plain:
                    config = s.without_tls(config)
                receiver["procs"] = [p.start_rsyslog(config, top, f"receiver-{design}")]
            if design.startswith("spool"):
                receiver["loaders"] = [s.start_loader(pg, spool, f"loader-{design}")]
                receiver["spools"] = [spool]
            if config is not None:
                p.wait_for(lambda: p.listening(port), h.TIMEOUT, "the receiver to listen")
            if senders is None:
                senders = start_senders(top, hosts, port, args.plain)
            # The senders find the new receiver and send again what the last one had not
            # acknowledged: those lines are not this design's, and take the spool's 10 to 20 s
            # to reach the table, before the run empties it.
            time.sleep(30)
            for rate in args.rates:
                report(design, one_run(args, pg, senders, receiver, rate))
            for proc in receiver["procs"]:
                p.stop_process(proc)
            for loader in receiver.get("loaders", []):
                s.stop_loader(loader)
            if design.startswith("spread"):
                p.run(["nft", "delete", "table", "inet", "flowscribe_store"])
        for sender in senders:
            p.stop_process(sender["proc"])
        s.stop_postgres(pg)


def main():
    args = parse_args(sys.argv[1:])
    if args.inside:
        try:
            inside(args)
        finally:
            for proc in h.STARTED:
                h.kill_quietly(proc)
        return
    if os.geteuid() != 0:
        sys.exit("store_throughput.py needs root (namespaces, PostgreSQL as its own user)")
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; "
          f"{args.seconds:g} s of lines per run from {args.senders} senders", flush=True)
    os.execvp("unshare", ["unshare", "-n", "-m", sys.executable, os.path.abspath(__file__),
                          "--inside"] + sys.argv[1:])


if __name__ == "__main__":
    main()
