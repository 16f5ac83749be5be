#!/usr/bin/env python3
"""The central store's throughput: how many lines a second one receiver puts into PostgreSQL.

Run as root through bench/run_store_bench.sh, which builds the release preset first. This
program runs itself again under `unshare -n -m` and sets up what tests/packaging/store_test.py
sets up, with one sender: PostgreSQL in a temporary directory (as the postgres user, on a
socket), the receiver's rsyslog with the packaged store snippet, and a sender namespace with
the daemon and its rsyslog with the packaged RELP snippet. For each variant of the receiver's
settings and each rate it injects conntrack events into the sender's namespace at that rate
for a while, waits until every line is in the table, and prints the rate the table took them
at, the transactions it took, the rsyslog queues' peaks and each program's CPU time.
"""

import argparse
import json
import os
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "packaging"))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

import harness as h  # noqa: E402
import packaging_test as p  # noqa: E402
import store_test as s  # noqa: E402

QUEUE_PARAMETER = '           queue.saveOnShutdown="on")\n}'
# The receiver's settings tried: extra parameters of the ompgsql action, and SQL run first.
VARIANTS = {
    "shipped": ("", ""),
    "batch1024": ('queue.dequeueBatchSize="1024"', ""),
    "async": ("", "ALTER ROLE rsyslog SET synchronous_commit = off"),
    "workers4": ('queue.workerThreads="4"', ""),
    "nokey": ("", "DROP INDEX flowscribe_line_once"),
    "workers8": ('queue.workerThreads="8"', ""),
    "best": ('queue.dequeueBatchSize="1024" queue.workerThreads="8"',
             "ALTER ROLE rsyslog SET synchronous_commit = off"),
}
SENDER_NAME = "web-1"
DESTINATION = "198.51.100.53"  # of every injected flow
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/src/flowscribe"))
    parser.add_argument("--rates", default="1k,10k,30k", help="events a second, e.g. 1k,10k,30k")
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds of events per run")
    parser.add_argument("--variants", default=",".join(VARIANTS),
                        help=f"receiver settings to try, of {','.join(VARIANTS)}")
    parser.add_argument("--drain", type=float, default=300.0,
                        help="longest wait for the table to take a run's lines")
    parser.add_argument("--end-sessions", type=int, default=0, metavar="N",
                        help="end the receiver's PostgreSQL sessions N times during each run "
                             "(pg_terminate_backend), and count the lines lost")
    parser.add_argument("--fault", choices=["receiver", "sender"],
                        help="receiver: stop the receiver's rsyslog for a second right after "
                             "the events, with its backlog; sender: keep the receiver stopped "
                             "during the events, then restart the sender's rsyslog and start "
                             "the receiver; then count the lines lost")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.rates = [int(float(r[:-1]) * 1000) if r.endswith("k") else int(r)
                  for r in args.rates.split(",")]
    args.variants = args.variants.split(",")
    for name in args.variants:
        if name not in VARIANTS:
            parser.error(f"unknown variant {name}")
    return args


def cpu_seconds(pid):
    """User and system time of process `pid` and, by thread name, of its threads."""
    threads = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii", errors="replace") as st:
                text = st.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text[text.rindex(")") + 2:].split()
            used = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime
            threads[name] = threads.get(name, 0.0) + used
    except (OSError, ValueError):
        pass
    return sum(threads.values()), threads


def postgres_pids(pg):
    """The postmaster and its children: the backends, the WAL writer, the checkpointer."""
    master = pg["proc"].pid
    found = [master]
    try:
        with open(f"/proc/{master}/task/{master}/children", encoding="ascii") as children:
            found += [int(pid) for pid in children.read().split()]
    except OSError:
        pass
    return found


def queue_peaks(stats_file, start, label):
    """Highest queue sizes in impstats' records written since offset `start`, by `label` and
    queue name."""
    peaks = {}
    try:
        with open(stats_file, "rb") as stream:
            stream.seek(start)
            data = stream.read()
    except OSError:
        return peaks
    for row in data.decode("utf-8", "replace").splitlines():
        brace = row.find("{")
        if brace < 0:
            continue
        try:
            record = json.loads(row[brace:])
        except ValueError:
            continue
        if "size" in record and "maxqsize" in record:
            name = f"{label} {record['name']}"
            peaks[name] = max(peaks.get(name, 0), int(record["size"]))
    return peaks


def with_stats(config, stats_file):
    return (f'module(load="impstats" interval="1" format="json" log.syslog="off" '
            f'log.file="{stats_file}")\n' + config)


def count_rows(pg):
    """The rows of injected events (the sender's own flows, its RELP connection, are left out)."""
    return int(s.query_rows(pg, f"SELECT count(*) FROM flowscribe_line "
                                f"WHERE line LIKE '%{DESTINATION}:53'")[0][0])


def commits(pg):
    return int(s.query_rows(pg, "SELECT xact_commit FROM pg_stat_database "
                                "WHERE datname = 'flowscribe'")[0][0])


def forwarded(seq):
    """A NEW event of a forwarded UDP flow, numbered `seq`: neither end is the sender's, so the
    daemon looks up no owner and the sender's side costs what it costs on a router."""
    return h.ct_message("NEW", f"10.{seq // 65536 % 256}.{seq // 256 % 256}.{seq % 256}",
                        DESTINATION, 17, 1024 + seq % 60000, 53)


def inject(host, count):
    for seq in range(host["next_seq"], host["next_seq"] + count):
        h.inject(forwarded(seq), sock=host["injector"])
    host["next_seq"] += count


def paced(host, rate, seconds):
    """Injects `rate` events a second for `seconds`, in slices of 10 ms; returns the count."""
    period = 0.01
    start = time.monotonic()
    sent = 0
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            return sent
        owed = int(rate * min(elapsed + period, seconds)) - sent
        if owed > 0:
            inject(host, owed)
            sent += owed
        time.sleep(max(0.0, start + elapsed + period - time.monotonic()))


def end_sessions(pg, times, seconds):
    """Ends the receiver's sessions `times` times, evenly over the offer's `seconds`."""
    for _ in range(times):
        time.sleep(seconds / (times + 1))
        s.psql(pg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                   "WHERE usename = 'rsyslog'")


def one_run(args, pg, host, receiver, rate, stats):
    """Offers `rate` events a second and follows the table until it holds them all."""
    s.psql(pg, "TRUNCATE flowscribe_line")
    before_rows = count_rows(pg)
    before_commits = commits(pg)
    programs = {"daemon": [host["daemon"]["proc"].pid], "sender rsyslog": [host["rsyslog"].pid],
                "receiver rsyslog": [receiver["proc"].pid], "postgres": postgres_pids(pg)}
    pids_before = {name: list(pids) for name, pids in programs.items()}
    cpu_before = {name: [cpu_seconds(pid) for pid in pids] for name, pids in programs.items()}
    stats_start = {path: os.path.getsize(path) if os.path.exists(path) else 0
                   for path in stats.values()}
    offered = {}
    start = time.monotonic()
    injector = threading.Thread(target=lambda: offered.update(n=paced(host, rate, args.seconds)))
    if args.fault == "sender":
        p.stop_process(receiver["proc"])
    injector.start()
    ender = threading.Thread(target=end_sessions, args=(pg, args.end_sessions, args.seconds))
    ender.start()
    if args.fault:
        injector.join()
        if args.fault == "receiver":
            p.stop_process(receiver["proc"])
            time.sleep(1.0)
        else:
            p.stop_process(host["rsyslog"])
            s.start_sender_rsyslog(host)
        receiver["proc"] = p.start_rsyslog(*receiver["start"])
    samples = []
    while injector.is_alive() or not samples or samples[-1][1] < offered.get("n", 0):
        now = time.monotonic()
        rows = count_rows(pg) - before_rows
        samples.append((now, rows))
        if not injector.is_alive() and now - start > args.seconds + args.drain:
            break
        # Nothing new for a while since the offer ended: what is missing now is reported.
        if (not injector.is_alive() and now - start > args.seconds + 15
                and samples[-1][1] == next(r for t, r in samples if t >= now - 15)):
            break
        time.sleep(0.2)
    injector.join()
    ender.join()
    done, rows = samples[-1]
    cpu = {}
    programs["postgres"] = postgres_pids(pg)  # backends that connected during the run too
    for name, pids in programs.items():
        total, threads = 0.0, {}
        before = dict(zip(pids_before[name], cpu_before[name]))
        for pid in pids:
            was_total, was_threads = before.get(pid, (0.0, {}))
            now_total, now_threads = cpu_seconds(pid)
            total += now_total - was_total
            for thread, value in now_threads.items():
                threads[thread] = threads.get(thread, 0.0) + value - was_threads.get(thread, 0.0)
        cpu[name] = (total, threads)
    peaks = {}
    for label, path in stats.items():
        peaks.update(queue_peaks(path, stats_start[path], label))
    return {"rate": rate, "offered": offered["n"], "rows": rows, "start": start,
            "slope": slope(samples), "done": done, "offer_end": start + args.seconds,
            "commits": commits(pg) - before_commits, "cpu": cpu, "peaks": peaks}


def slope(samples):
    """Rows a second between the samples at a fifth and at four fifths of the final count."""
    total = samples[-1][1]
    low = next(sample for sample in samples if sample[1] >= total / 5)
    high = next(sample for sample in samples if sample[1] >= total * 4 / 5)
    return (high[1] - low[1]) / max(high[0] - low[0], 1e-9)


def report(variant, run):
    span = max(run["done"] - run["start"], 1e-9)
    lag = run["done"] - run["offer_end"]
    busiest = max(run["cpu"]["receiver rsyslog"][1].items(), key=lambda item: item[1],
                  default=("-", 0.0))
    cpu = "  ".join(f"{name} {100 * total / span:3.0f}%" for name, (total, _) in run["cpu"].items())
    queues = ", ".join(f"{name} {size}" for name, size in sorted(run["peaks"].items())
                       if size and ("omrelp" in name or "ompgsql" in name or "main Q" in name))
    rows_per_commit = run["rows"] / max(run["commits"], 1)
    lost = (f"; {run['offered'] - run['rows']} not stored after 15 s without a new row"
            if run["rows"] < run["offered"] else "")
    print(f"{variant:10} {run['rate'] / 1000:5.0f}k/s {run['offered']:8} {run['rows']:8} "
          f"{run['slope']:9.0f} {lag:7.1f} {run['commits']:7} {rows_per_commit:7.0f}  "
          f"{cpu}; busiest receiver thread {busiest[0]} {100 * busiest[1] / span:.0f}%; "
          f"queue peaks: {queues or '-'}{lost}", flush=True)


def timed(pg, sql, repeats=3):
    """The shortest of a few runs of `sql`, in seconds."""
    best = None
    for _ in range(repeats):
        began = time.monotonic()
        s.query_rows(pg, sql)
        took = time.monotonic() - began
        best = took if best is None else min(best, took)
    return best


def view_cost(pg, sample=50000):
    """What reading the view costs a row over reading the table, and the table's bytes a row."""
    rows = count_rows(pg)
    sample = min(sample, rows)
    if sample == 0:
        return
    raw = timed(pg, f"SELECT count(line) FROM (SELECT line FROM flowscribe_line LIMIT {sample}) v")
    view = timed(pg, f"SELECT count(kind) FROM (SELECT kind FROM flowscribe_event "
                     f"LIMIT {sample}) v")
    size = int(s.query_rows(pg, "SELECT pg_total_relation_size('flowscribe_line')")[0][0])
    heap = int(s.query_rows(pg, "SELECT pg_relation_size('flowscribe_line')")[0][0])
    print(f"view: {1e6 * (view - raw) / sample:.0f} µs a row to parse ({sample} rows); table: "
          f"{size / rows:.0f} bytes a row with its indexes ({heap / rows:.0f} without), "
          f"{rows} rows", flush=True)


def inside(args):
    h.enter_namespace()
    import tempfile

    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        s.name_senders(top)
        pg = s.init_postgres(top)
        s.start_postgres(pg)
        port = p.free_port()
        print(f"{'variant':10} {'offered':>7} {'events':>8} {'rows':>8} {'rows/s':>9} "
              f"{'lag s':>7} {'commits':>7} {'rows/tx':>7}  CPU of the run's span", flush=True)
        host = None
        for variant in args.variants:
            extra, sql = VARIANTS[variant]
            s.psql(pg, "DROP DATABASE IF EXISTS flowscribe WITH (FORCE)", db="postgres")
            s.psql(pg, "DROP ROLE IF EXISTS rsyslog", db="postgres")
            s.create_store(pg)
            if sql:
                s.psql(pg, sql)
            config = s.receiver_config(pg, port, os.path.join(top, "arrivals"))
            # The arrivals file is for the test's counts; a benchmark has no use for it.
            config = "\n".join(row for row in config.split("\n")
                               if 'type="omfile"' not in row)
            if extra:
                check_once = config.count(QUEUE_PARAMETER)
                s.check(check_once == 1, "the receiver snippet's ompgsql queue changed")
                config = config.replace(QUEUE_PARAMETER, '           queue.saveOnShutdown="on"\n'
                                        f'           {extra})\n}}')
            receiver_stats = os.path.join(top, f"receiver-{variant}.stats")
            start = (with_stats(config, receiver_stats), top, f"receiver-{variant}")
            receiver = {"proc": p.start_rsyslog(*start), "start": start}
            p.wait_for(lambda: p.listening(port), h.TIMEOUT, "the receiver to listen")
            if host is None:
                host = s.start_sender(args.binary, top, SENDER_NAME, port)
                sender_stats = os.path.join(top, "sender.stats")
                host["config"] = with_stats(host["config"], sender_stats)
                p.stop_process(host["rsyslog"])
                s.start_sender_rsyslog(host)
            for rate in args.rates:
                report(variant, one_run(args, pg, host, receiver, rate,
                                        {"receiver": receiver_stats, "sender": sender_stats}))
            p.stop_process(receiver["proc"])
        view_cost(pg)
        h.stop_daemon(host["daemon"])
        p.stop_process(host["rsyslog"])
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
          f"{args.seconds:g} s of events per run; binary {args.binary}", flush=True)
    os.execvp("unshare", ["unshare", "-n", "-m", sys.executable, os.path.abspath(__file__),
                          "--inside"] + sys.argv[1:])


if __name__ == "__main__":
    main()
