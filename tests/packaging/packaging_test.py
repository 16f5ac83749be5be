"""The files around the daemon: install tree, unit, manual page, package, rotation, forwarding.

Run as `packaging_test.py BINARY BUILD_DIR CASE`; the cases that start the daemon run under
`unshare -n`, each in a namespace and a working directory of its own.
"""

import gzip
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))

import harness as h  # noqa: E402
from harness import check  # noqa: E402

PACKAGING = os.path.join(SOURCE, "packaging")
UNIT_CAPABILITIES = ["net_admin", "dac_read_search", "sys_ptrace", "bpf", "perfmon"]
NOBODY = 65534


def run(command, **options):
    """Runs `command` to its end (bounded); returns the completed process."""
    options.setdefault("capture_output", True)
    options.setdefault("text", True)
    options.setdefault("timeout", 120)
    if "input" not in options:
        options["stdin"] = subprocess.DEVNULL
    return subprocess.run(command, check=False, **options)


def need_tools(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        print(f"missing tools: {missing} (scripts/install-deps installs them)", file=sys.stderr)
        sys.exit(77 if not os.environ.get("CI") else 1)


def read_lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as stream:
        text = stream.read()
    check(text == "" or text.endswith("\n"), f"{path} ends inside a line")
    return text.splitlines()


def event(seq, kind="NEW"):
    """An injected event numbered `seq` (below 2**24) and the text of its line after the stamp."""
    dst = f"192.0.{2 + seq // 65536 % 254}.{seq // 256 % 256}"
    port = seq % 65536
    datagram = h.ct_message(kind, "127.0.0.1", dst, 17, port, 53)
    return datagram, f"[{kind:<6}] [OUT ] UDP 127.0.0.1:{port} ==> {dst}:53"


def inject_range(first, last, sock=None, pause_every=0, pause=0.0):
    for seq in range(first, last):
        h.inject(event(seq)[0], sock=sock)
        if pause_every and seq % pause_every == 0:
            time.sleep(pause)


def wait_for(condition, timeout, what):
    """Waits until `condition()` holds; a file it reads that is not there yet (a log between
    its rotation and the daemon's new one) means it does not hold yet."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if condition():
                return
        except FileNotFoundError:
            pass
        check(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.05)


def wait_lines(daemon, count, timeout=h.TIMEOUT):
    """Reads standard output until `count` event lines have been seen."""
    deadline = time.monotonic() + timeout
    while sum(1 for line in daemon["seen"] if line.startswith("[")) < count:
        left = deadline - time.monotonic()
        check(left > 0, f"only {len(daemon['seen'])} lines of {count}")
        check(h.next_line(daemon, left) is not None, "output ended early")


def events_seen(daemon):
    return [line for line in daemon["seen"] if line.startswith("[")]


# --- the line-format expression ------------------------------------------------------------------

STAMP_TEXT = "[2026-12-24 10:15:02] "
PARSED = [
    ("[NEW   ] [OUT ] TCP 10.0.0.5:40312 ==> 10.0.0.9:443 [app:curl pid:812]",
     dict(kind="NEW", direction="OUT", protocol="TCP", src="10.0.0.5", src_port="40312",
          arrow="==>", dst="10.0.0.9", dst_port="443", app="curl", pid="812")),
    ("[DESTROY] [LOOP] UDP 127.0.0.1:0 <=> 127.0.0.1:65535",
     dict(kind="DESTROY", direction="LOOP", protocol="UDP", src_port="0", dst_port="65535",
          app=None, pid=None)),
    ("[NEW   ] [FWD ] ICMP 10.0.0.7 --> 10.0.0.9 [type=8 code=0]",
     dict(direction="FWD", protocol="ICMP", src="10.0.0.7", dst="10.0.0.9", icmp_type="8",
          icmp_code="0", src_port=None)),
    ("[NEW   ] [IN  ] OTHER(47) 10.0.0.9 <== 10.0.0.5",
     dict(direction="IN", protocol="OTHER", protocol_number="47", arrow="<==")),
    ("[NEW   ] [OUT ] TCP(6) 10.0.0.5 ==> 10.0.0.9",
     dict(protocol="TCP", protocol_number="6", src_port=None, app=None)),
    ("[NEW   ] [LOOP] TCP 127.0.0.1:1 <=> 127.0.0.1:2 [app: pid:7]", dict(app="", pid="7")),
    ("[NEW   ] [LOOP] TCP 127.0.0.1:1 <=> 127.0.0.1:2 [app:x] pid:3] [y pid:9]",
     dict(app="x] pid:3] [y", pid="9")),
]
REJECTED = [
    "[NEW   ] [OUT ] TCP 10.0.0.5:40312 ==> 10.0.0.9:443 [app:curl pid:812",
    "[NEW   ] [OUT ] TCP 10.0.0.5:40312 ==> 10.0.0.9:443\r",
    "[NEW] [OUT ] TCP 10.0.0.5:40312 ==> 10.0.0.9:443 trailing",
    "[NEW   ] [OUT ] SCTP 10.0.0.5:1 ==> 10.0.0.9:2",
    "[NEW   ] [OUT ] TCP 10.0.0.5:40312 ==>",
]


def case_line_format(_binary, _build):
    for text, fields in PARSED:
        match = h.LINE_FORMAT.fullmatch(STAMP_TEXT + text)
        check(match is not None, f"not parsed: {text!r}")
        got = match.groupdict()
        check(got["time"] == "2026-12-24 10:15:02", f"time of {text!r}: {got['time']!r}")
        for name, value in fields.items():
            check(got[name] == value, f"{name} of {text!r}: {got[name]!r}, expected {value!r}")
    for text in REJECTED:
        check(h.LINE_FORMAT.fullmatch(STAMP_TEXT + text) is None, f"parsed: {text!r}")
    check(h.LINE_FORMAT.fullmatch(text) is None, "parsed a line without its stamp")
    # grep -P and other PCRE users read the same file.
    if shutil.which("grep"):
        lines = "".join(STAMP_TEXT + text + "\n" for text, _ in PARSED)
        result = run(["grep", "-cP", "-f", os.path.join(PACKAGING, "line-format.regex")],
                     input=lines)
        check(result.stdout.strip() == str(len(PARSED)), f"grep -P: {result.stdout}{result.stderr}")


# --- the install tree ----------------------------------------------------------------------------


def install_into(build, destdir):
    result = run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=destdir))
    check(result.returncode == 0, f"cmake --install: {result.stdout}{result.stderr}")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for row in cache:
            if row.startswith(name + ":"):
                return row.split("=", 1)[1].strip()
    raise h.CaseFailure(f"{name} not in the cache")


def case_install_tree(_binary, build):
    prefix = cache_value(build, "CMAKE_INSTALL_PREFIX").lstrip("/")
    unit_dir = cache_value(build, "FLOWSCRIBE_SYSTEMD_UNIT_DIR")
    unit_dir = unit_dir.lstrip("/") if unit_dir.startswith("/") else os.path.join(prefix, unit_dir)
    etc = "etc" if prefix == "usr" else os.path.join(prefix, "etc")
    doc = os.path.join(prefix, "share", "doc", "flowscribe")
    expected = {
        os.path.join(prefix, "sbin", "flowscribe"),
        os.path.join(prefix, "share", "man", "man8", "flowscribe.8"),
        os.path.join(prefix, "share", "man", "man7", "flowscribe-store.7"),
        os.path.join(unit_dir, "flowscribe.service"),
        os.path.join(etc, "logrotate.d", "flowscribe"),
        os.path.join(doc, "README.md"),
        os.path.join(doc, "STORE.md"),
        os.path.join(doc, "copyright"),
        os.path.join(doc, "examples", "rsyslog-flowscribe.conf"),
        os.path.join(doc, "examples", "rsyslog-flowscribe-relp.conf"),
        os.path.join(doc, "examples", "rsyslog-flowscribe-store.conf"),
        os.path.join(doc, "examples", "flowscribe.sql"),
        os.path.join(doc, "examples", "flowscribe-upgrade.sql"),
        os.path.join(doc, "examples", "flowscribe-store-load.service"),
        os.path.join(doc, "examples", "line-format.regex"),
        os.path.join(doc, "examples", "rsyslog-flowscribe-store-instance.conf"),
        os.path.join(doc, "examples", "flowscribe-store-receiver@.service"),
        os.path.join(doc, "examples", "flowscribe-store-spread.nft"),
        os.path.join(doc, "examples", "flowscribe-store-spread.service"),
        os.path.join(prefix, "lib", "flowscribe", "flowscribe-store-load"),
        os.path.join(prefix, "share", "flowscribe", "line-format.regex"),
    }
    with tempfile.TemporaryDirectory() as destdir:
        install_into(build, destdir)
        found = set()
        for top, _, files in os.walk(destdir):
            found.update(os.path.relpath(os.path.join(top, name), destdir) for name in files)
        check(found == expected, f"installed {sorted(found)}, expected {sorted(expected)}")
        for program in (("sbin", "flowscribe"), ("lib", "flowscribe", "flowscribe-store-load")):
            mode = os.stat(os.path.join(destdir, prefix, *program)).st_mode
            check(mode & stat.S_IXOTH, f"{program[-1]} is not executable")
        # The loader parses with the published expression, which it finds installed.
        with open(os.path.join(PACKAGING, "line-format.regex"), "rb") as source, \
                open(os.path.join(destdir, prefix, "share", "flowscribe", "line-format.regex"),
                     "rb") as installed:
            check(source.read() == installed.read(), "the loader's expression changed on the way")
        with open(os.path.join(destdir, unit_dir, "flowscribe.service"), encoding="utf-8") as u:
            unit = u.read()
        check(f"ExecStart=/{prefix}/sbin/flowscribe\n" in unit, "ExecStart names another path")
        with open(os.path.join(SOURCE, "packaging", "flowscribe.logrotate"), "rb") as source, \
                open(os.path.join(destdir, etc, "logrotate.d", "flowscribe"), "rb") as installed:
            check(source.read() == installed.read(), "the logrotate file changed on the way")


# --- unit and manual page ------------------------------------------------------------------------

REQUIRED_SETTINGS = """
Type=notify
NotifyAccess=main
StartLimitIntervalSec=60
StartLimitBurst=5
WorkingDirectory=/var/log/flowscribe
LogsDirectory=flowscribe
UMask=0027
StandardOutput=null
StandardError=journal
CapabilityBoundingSet=CAP_NET_ADMIN CAP_DAC_READ_SEARCH CAP_SYS_PTRACE CAP_BPF CAP_PERFMON
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictAddressFamilies=AF_NETLINK AF_UNIX
RestrictNamespaces=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
Restart=on-failure
Group=adm
ProtectProc=invisible
""".split("\n")
# Each of these would blind the daemon: no events of the host, no /proc/net.
FORBIDDEN_SETTINGS = ("PrivateNetwork=", "ProcSubset=")


def case_static_checks(binary, _build):
    need_tools("groff", "mandoc", "systemd-analyze")
    with open(os.path.join(PACKAGING, "flowscribe.service.in"), encoding="utf-8") as u:
        unit = u.read().splitlines()
    for setting in filter(None, REQUIRED_SETTINGS):
        check(setting in unit, f"the unit lacks {setting}")
    for setting in FORBIDDEN_SETTINGS:
        check(not any(line.startswith(setting) for line in unit), f"the unit sets {setting}")
    result = run(["bash", os.path.join(PACKAGING, "check"), binary])
    print(result.stdout, end="")
    check(result.returncode == 0, f"packaging/check: {result.stdout}{result.stderr}")


# --- the Debian package --------------------------------------------------------------------------

# What each package holds: the daemon's for every host that records, the store's for the
# central receiver alone.
STORE_EXAMPLES = "./usr/share/doc/flowscribe-store/examples/"
PACKAGE_FILES = {
    "flowscribe": {
        "./usr/sbin/flowscribe",
        "./lib/systemd/system/flowscribe.service",
        "./etc/logrotate.d/flowscribe",
        "./usr/share/man/man8/flowscribe.8.gz",
        "./usr/share/doc/flowscribe/copyright",
        "./usr/share/doc/flowscribe/changelog.gz",
        "./usr/share/doc/flowscribe/README.md.gz",
    },
    "flowscribe-store": {
        "./usr/lib/flowscribe/flowscribe-store-load",
        "./usr/share/flowscribe/line-format.regex",
        "./usr/share/man/man7/flowscribe-store.7.gz",
        "./usr/share/doc/flowscribe-store/copyright",
        "./usr/share/doc/flowscribe-store/changelog.gz",
        "./usr/share/doc/flowscribe-store/README.md.gz",
        "./usr/share/doc/flowscribe-store/STORE.md.gz",
    } | {STORE_EXAMPLES + name for name in (
        "rsyslog-flowscribe.conf", "rsyslog-flowscribe-relp.conf", "rsyslog-flowscribe-store.conf",
        "flowscribe.sql", "flowscribe-upgrade.sql", "flowscribe-store-load.service",
        "line-format.regex", "rsyslog-flowscribe-store-instance.conf",
        "flowscribe-store-receiver@.service", "flowscribe-store-spread.nft",
        "flowscribe-store-spread.service")},
}
# Lintian tags that are expected, each for its reason (see README, "Debian package").
EXPLAINED_TAGS = {
    # systemd is the only init system the package supports.
    "package-supports-alternative-init-but-no-init.d-script",
}


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as lists:
        return re.search(r"project\(flowscribe VERSION ([0-9.]+)", lists.read()).group(1)


def copyright_licence(text):
    """The Expat licence text of a machine-readable copyright file, unfolded."""
    check("\nLicense: Expat\n" in text, "the copyright file names no Expat licence")
    paragraph = text.split("\nLicense: Expat\n", 2)[-1].split("\n\n", 1)[0]
    return [row[1:] if row != " ." else "" for row in paragraph.splitlines()]


def licence_terms():
    """LICENSE from its permission notice on: the text every copy must carry."""
    with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as licence:
        text = licence.read()
    check(text.startswith("MIT License\n"), "LICENSE is not the MIT licence")
    return text[text.index("Permission is hereby granted"):].splitlines()


def host_traces():
    """What installing the package would leave on this host."""
    status = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "flowscribe"])
    paths = ("/usr/sbin/flowscribe", "/lib/systemd/system/flowscribe.service",
             "/etc/systemd/system/multi-user.target.wants/flowscribe.service",
             "/var/log/flowscribe")
    return status.stdout, [path for path in paths if os.path.lexists(path)]


def check_package_files(deb, package):
    """The files of `deb` are those of `package`, all root's, the programs executable."""
    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = {row.split()[-1] for row in listing if not row.startswith("d")}
    check(files == PACKAGE_FILES[package], f"{package} holds {sorted(files)}")
    for row in listing:
        check(" root/root " in row, f"not owned by root: {row}")
        if row.endswith(("./usr/sbin/flowscribe", "./usr/lib/flowscribe/flowscribe-store-load")):
            check(row.startswith("-rwxr-xr-x"), f"program mode: {row}")


def check_licence(root, package):
    with open(os.path.join(root, "usr", "share", "doc", package, "copyright"),
              encoding="utf-8") as c:
        check(copyright_licence(c.read()) == licence_terms(),
              f"the licence text of {package} is not the one in LICENSE")


def check_lintian_clean(deb):
    lint = run(["lintian", "--tag-display-limit", "0", deb], timeout=300)
    tags = [row for row in lint.stdout.splitlines() if re.match(r"^[EWIXP]: ", row)]
    print("\n".join(tags) or f"lintian: no tags for {os.path.basename(deb)}")
    errors = [row for row in tags if row.startswith("E: ")]
    check(not errors, f"lintian errors: {errors}")
    unexplained = [row for row in tags if row.split()[2] not in EXPLAINED_TAGS]
    check(not unexplained, f"lintian tags without a reason: {unexplained}")


def case_debian_package(_binary, build):
    need_tools("dpkg-deb", "lintian")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    with tempfile.TemporaryDirectory() as dist:
        built = run([os.path.join(PACKAGING, "build-deb")],
                    env=dict(os.environ, FLOWSCRIBE_DIST=dist), timeout=600)
        check(built.returncode == 0, f"build-deb: {built.stdout}{built.stderr}")
        deb = os.path.join(dist, f"flowscribe_{project_version()}_{arch}.deb")
        store = os.path.join(dist, f"flowscribe-store_{project_version()}_all.deb")
        check(built.stdout.split()[-2:] == [deb, store]
              and os.path.exists(deb) and os.path.exists(store), f"no {deb} and {store}")
        check_package_files(deb, "flowscribe")
        check_package_files(store, "flowscribe-store")

        def field(package, name):
            return run(["dpkg-deb", "-f", package, name]).stdout.strip()

        for package, name, architecture in ((deb, "flowscribe", arch),
                                            (store, "flowscribe-store", "all")):
            check(field(package, "Package") == name, f"package name {field(package, 'Package')}")
            check(field(package, "Version") == project_version(),
                  f"version {field(package, 'Version')}")
            check(field(package, "Architecture") == architecture,
                  f"architecture {field(package, 'Architecture')}")
        depends = [item.split()[0] for item in field(deb, "Depends").split(", ")]
        # The unit's reload command is procps's kill; the store's loader, python3's, is not here.
        check("libc6" in depends and "procps" in depends and "python3" not in depends,
              f"depends: {depends}")
        store_depends = [item.split()[0] for item in field(store, "Depends").split(", ")]
        check("python3" in store_depends and "postgresql-client" in store_depends,
              f"the store depends on {store_depends}")
        info = run(["dpkg-deb", "-I", deb, "conffiles"]).stdout.split()
        check(info == ["/etc/logrotate.d/flowscribe"], f"conffiles: {info}")
        postinst = run(["dpkg-deb", "-I", deb, "postinst"]).stdout
        check("deb-systemd-helper" in postinst and "flowscribe.service" in postinst,
              "postinst does not enable the unit")

        # Unpacked into a throw-away root, the installed unit still passes the unit checks.
        with tempfile.TemporaryDirectory() as root:
            check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb -x failed")
            score = run(["systemd-analyze", "security", "--offline=yes", "--threshold=30",
                         f"--root={root}", "flowscribe.service"], cwd=root)
            check(score.returncode == 0, f"exposure: {score.stdout[-300:]}{score.stderr}")
            with open(os.path.join(root, "lib", "systemd", "system", "flowscribe.service"),
                      encoding="utf-8") as u:
                check("ExecStart=/usr/sbin/flowscribe\n" in u.read(), "packaged ExecStart")
            check_licence(root, "flowscribe")
        with tempfile.TemporaryDirectory() as root:
            check(run(["dpkg-deb", "-x", store, root]).returncode == 0, "dpkg-deb -x failed")
            check_licence(root, "flowscribe-store")
            # The loader finds the expression where the store package puts it.
            with open(os.path.join(root, "usr", "lib", "flowscribe", "flowscribe-store-load"),
                      encoding="utf-8") as loader:
                check('"/usr/share/flowscribe/line-format.regex"' in loader.read(),
                      "the loader looks for its expression elsewhere")
        # Installed by dpkg in a booted system, the package gives a unit that systemd starts and
        # that does its job; removed it stops, purged it takes its logs. The host is not touched.
        if os.path.exists("/lib/systemd/systemd") and cgroup2_root() is not None:
            before = host_traces()
            boot_unit(build, deb=deb)
            check(host_traces() == before, f"the host changed: {before} -> {host_traces()}")

        check_lintian_clean(deb)
        check_lintian_clean(store)


# --- the daemon as the unit runs it --------------------------------------------------------------


def unit_command(binary):
    """The daemon with only the unit's capabilities and no way to gain others."""
    caps = ",".join("+" + cap for cap in UNIT_CAPABILITIES)
    return ["setpriv", f"--bounding-set=-all,{caps}", f"--inh-caps=-all,{caps}",
            f"--ambient-caps=-all,{caps}", "--no-new-privs", "--", binary]


def start_as_unit(binary, workdir):
    proc = subprocess.Popen(unit_command(binary), cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: os.umask(0o027))
    h.STARTED.append(proc)
    daemon = {"proc": proc, "out": h.queue.Queue(), "err": h.queue.Queue(), "seen": [],
              "errors": []}
    for stream, lines in ((proc.stdout, daemon["out"]), (proc.stderr, daemon["err"])):
        threading.Thread(target=h._pump, args=(stream, lines), daemon=True).start()
    return daemon


def capability_mask(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for row in status:
            if row.startswith(field + ":"):
                return int(row.split()[1], 16)
    raise h.CaseFailure(f"no {field}")


def syscall_groups():
    """Every name of each systemd system call group, nested groups expanded."""
    listing = run(["systemd-analyze", "syscall-filter", "--no-pager"]).stdout
    groups, current = {}, None
    for row in listing.splitlines():
        if row.startswith("@"):  # a group's name stands unindented, its members indented
            current = groups.setdefault(row.split()[0], [])
        elif row.strip() and not row.strip().startswith("#") and current is not None:
            current.append(row.strip())

    def expand(name, seen=()):
        names = set()
        for item in groups.get(name, []):
            names |= expand(item, seen + (name,)) if item.startswith("@") else {item}
        return names

    return {name: expand(name) for name in groups}


def case_service_by_hand(binary, _build):
    """The binary as the unit starts it: its capabilities, working directory and umask.

    The owner of a flow is a program of another user, so naming it needs the unit's
    CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE; joining the groups needs CAP_NET_ADMIN, and loading
    the BPF program CAP_BPF and CAP_PERFMON.
    """
    need_tools("setpriv")
    h.enter_namespace()
    with tempfile.TemporaryDirectory() as top:
        workdir = os.path.join(top, "var", "log", "flowscribe")
        os.makedirs(workdir, mode=0o750)
        daemon = start_as_unit(binary, workdir)
        h.wait_banner(daemon)
        pid = daemon["proc"].pid
        # NET_ADMIN, DAC_READ_SEARCH, SYS_PTRACE, PERFMON, BPF
        wanted = sum(1 << bit for bit in (12, 2, 19, 38, 39))
        check(capability_mask(pid, "CapEff") == wanted, "effective capabilities differ")
        check(capability_mask(pid, "CapBnd") == wanted, "bounding set differs")

        peer = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
             sys.executable, "-c", h.PEER_PROGRAM, "otheruser", "server", "tcp", "127.0.0.1",
             "0", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        h.STARTED.append(peer)
        port = int(peer.stdout.readline())
        h.wait_seen_started(peer.pid)
        # Events from the kernel arrive: a real connection to that program.
        client = socket.create_connection(("127.0.0.1", port), timeout=h.TIMEOUT)
        cport = client.getsockname()[1]
        h.expect_event(daemon, re.escape(f"[NEW   ] [LOOP] TCP 127.0.0.1:{cport} <=> "
                                         f"127.0.0.1:{port}") + r"( \[app:.* pid:\d+\])?")
        # A flow whose only local end is the other user's listening socket names that user's
        # program, which takes reading its /proc/PID/fd.
        h.inject(h.ct_message("NEW", "192.0.2.9", "127.0.0.1", 6, 40000, port))
        h.expect_event(daemon, re.escape(f"[NEW   ] [IN  ] TCP 192.0.2.9:40000 <== 127.0.0.1:"
                                         f"{port} [app:otheruser pid:{peer.pid}]"))
        client.close()
        status, _, errors = h.stop_daemon(daemon)
        check(status == 0 and errors == [], f"status {status}, errors {errors}")
        mode = stat.S_IMODE(os.stat(os.path.join(workdir, "network_connections.log")).st_mode)
        check(mode == 0o640, f"log mode {oct(mode)} under UMask=0027")
        log = h.read_log(workdir).splitlines()
        check(log == events_seen(daemon), "log and standard output differ")

        # Every system call the daemon makes passes the unit's filter.
        if shutil.which("strace") and not os.environ.get("FLOWSCRIBE_SANITIZED"):
            trace = os.path.join(top, "trace")
            traced = subprocess.Popen(["strace", "-f", "-qq", "-c", "-o", trace]
                                      + unit_command(binary), cwd=workdir,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
            h.STARTED.append(traced)
            check(traced.stdout.readline().decode().rstrip("\n") == h.BANNER, "no banner")
            h.inject(h.ct_message("NEW", "192.0.2.9", "127.0.0.1", 6, 40001, port))
            traced.stdout.readline()
            # The daemon is strace's child; strace ends with it.
            with open(f"/proc/{traced.pid}/task/{traced.pid}/children", encoding="ascii") as c:
                os.kill(int(c.read().split()[0]), signal.SIGTERM)
            check(traced.wait(timeout=h.TIMEOUT) == 0, "traced daemon failed")
            with open(trace, encoding="ascii") as summary:
                called = {row.split()[-1] for row in summary
                          if re.match(r"^\s*[\d.]+\s+[\d.]+\s+\d+", row)}
            called.discard("total")
            groups = syscall_groups()
            # setpriv's own calls before it executes the daemon are excluded.
            allowed = (groups["@system-service"] - groups["@privileged"] - groups["@resources"]
                       | {"bpf"})
            setpriv_own = {"capset", "prctl", "setgroups", "setresuid", "setresgid"}
            denied = sorted(called - allowed - setpriv_own)
            check(not denied, f"system calls the unit's filter refuses: {denied}")
        peer.stdin.close()


# --- the unit under a real systemd -----------------------------------------------------------

# Run as the init of new PID, mount, UTS, network and cgroup namespaces: a private view of the
# file system (/run, /tmp, /var/log, /var/lib/systemd and /var/tmp on tmpfs, /etc, /usr and
# /proc/sys read-only, a /dev of its own), so the system manager touches nothing of the host's. The boot
# target wants the unit; sysinit.target and basic.target are emptied and every unit the host's
# early targets would pull in (kernel modules, sysctl, clocks, ...) is masked, journald aside.
# With a package in the stage, /etc, /usr and /var (and /lib unless it links into /usr) are
# overlays whose upper halves lie on a tmpfs instead: dpkg installs and purges the package
# there, and the host's package database and files stay as they are.
BOOT_SCRIPT = r"""
set -e
stage=$1
mount --make-rprivate /
mount -t proc proc /proc
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
# The stage may lie under /tmp, which gets a tmpfs of its own below: it is reached through /run.
mount -t tmpfs tmpfs /run
mkdir /run/flowscribe-stage
mount --bind "$stage" /run/flowscribe-stage
stage=/run/flowscribe-stage
if [ -e "$stage/flowscribe.deb" ]; then
    mkdir "$stage/system"
    mount -t tmpfs tmpfs "$stage/system"
    for dir in /etc /usr /var /lib; do
        [ -L "$dir" ] && continue
        layer=$stage/system$dir
        mkdir -p "$layer/upper" "$layer/work"
        mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
    done
    # Container images keep maintainer scripts from starting services; this system lets them.
    rm -f /usr/sbin/policy-rc.d
else
    for dir in /etc /usr; do
        mount --bind "$dir" "$dir"
        mount -o remount,bind,ro "$dir"
    done
fi
for dir in /tmp /var/log /var/lib/systemd /var/tmp; do mount -t tmpfs tmpfs "$dir"; done
mkdir "$stage/dev"
mount -t tmpfs -o mode=755 tmpfs "$stage/dev"
for node in null zero full random urandom tty; do
    touch "$stage/dev/$node"
    mount --bind "/dev/$node" "$stage/dev/$node"
done
mkdir "$stage/dev/pts" "$stage/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$stage/dev/pts"
ln -s pts/ptmx "$stage/dev/ptmx"
ln -s /proc/self/fd "$stage/dev/fd"
touch "$stage/dev/console"
mount --bind "$stage/console" "$stage/dev/console"
mount --move "$stage/dev" /dev
mkdir -p /run/systemd/system
cp "$stage"/units/* /run/systemd/system/
# Whatever the host's early targets pull in is masked, the journal aside.
for wants in /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system \
        /usr/local/lib/systemd/system; do
    for unit in "$wants"/{sysinit,basic,sockets,timers,paths,local-fs}.target.wants/*; do
        name=${unit##*/}
        case $name in
            '*' | systemd-journald*) ;;
            *) ln -sf /dev/null "/run/systemd/system/$name" ;;
        esac
    done
done
if [ -d "$stage/sbin" ]; then
    mkdir "$stage/overlay"
    mount -t tmpfs tmpfs "$stage/overlay"
    mkdir "$stage/overlay/upper" "$stage/overlay/work"
    cp -a "$stage/sbin/." "$stage/overlay/upper/"
    mount -t overlay overlay \
        -o "lowerdir=/usr/sbin,upperdir=$stage/overlay/upper,workdir=$stage/overlay/work" /usr/sbin
fi
ip link set lo up
nft -f "$stage/ruleset"
export container=flowscribe-test
exec /lib/systemd/systemd --unit=flowscribe-boot.target --log-target=journal --show-status=no
"""
EMPTY_TARGET = "[Unit]\nDescription=Emptied for the boot test\n"
BOOT_TARGET = "[Unit]\nDescription=Boot test of flowscribe.service\nWants=flowscribe.service\n"


def cgroup2_root():
    with open("/proc/self/mounts", encoding="ascii") as mounts:
        for row in mounts:
            fields = row.split()
            if fields[2] == "cgroup2":
                return fields[1]
    return None


def remove_cgroup(path):
    for top, dirs, _ in sorted(os.walk(path), key=lambda entry: -len(entry[0])):
        del dirs
        try:
            os.rmdir(top)
        except OSError:
            pass


def can_boot():
    if not os.path.exists("/lib/systemd/systemd") or cgroup2_root() is None:
        print("systemd or a cgroup2 hierarchy is missing", file=sys.stderr)
        sys.exit(77)
    need_tools("nsenter", "unshare", "nft")


def case_unit_boot(binary, build):
    """The unit as the build configured it, started by systemd itself, does its job."""
    can_boot()
    with open(os.path.join(build, "packaging", "flowscribe.service"), encoding="utf-8") as u:
        unit = u.read()
    installed = re.search(r"^ExecStart=(\S+)$", unit, re.M).group(1)
    # The binary under test stands in for the installed one, laid over /usr/sbin: the unit
    # hides /tmp and /home, where the build may lie. The rest is as shipped.
    programs = tempfile.mkdtemp(dir=build, prefix="unit-sbin-")
    try:
        shutil.copy2(binary, os.path.join(programs, "flowscribe"))
        boot_unit(build, unit=unit.replace(f"ExecStart={installed}",
                                           "ExecStart=/usr/sbin/flowscribe"), sbin=programs)
    finally:
        shutil.rmtree(programs, ignore_errors=True)


# A condition the booted system meets in well under a second when idle; a loaded host is slower.
BOOT_WAIT = 30
LOG = "/var/log/flowscribe/network_connections.log"
# Holds the lock of the file it is given until its standard input closes; prints its pid.
LOCK_HOLDER = """
import fcntl, os, sys
log = open(sys.argv[1], "a")
fcntl.flock(log, fcntl.LOCK_EX)
print(os.getpid(), flush=True)
sys.stdin.read()
"""


def boot_unit(build, unit=None, sbin=None, deb=None):
    """Boots systemd with `unit` as flowscribe.service and checks the service it runs.

    With `sbin`, a directory of programs, those programs are laid over /usr/sbin first. With
    `deb`, a package file, dpkg installs it in the booted system instead, which gives the unit
    and the binary, and at the end removes and purges it.
    """
    stage = tempfile.mkdtemp(dir=build, prefix="unit-boot-")
    cgroup = os.path.join(cgroup2_root(), f"flowscribe-boot-{os.getpid()}")
    init = None
    try:
        os.makedirs(os.path.join(stage, "units"))
        if sbin is not None:
            shutil.copytree(sbin, os.path.join(stage, "sbin"))
        if deb is not None:
            shutil.copy(deb, os.path.join(stage, "flowscribe.deb"))
        files = {"sysinit.target": EMPTY_TARGET, "basic.target": EMPTY_TARGET,
                 "flowscribe-boot.target": BOOT_TARGET}
        if unit is not None:
            files["flowscribe.service"] = unit
        for name, text in files.items():
            with open(os.path.join(stage, "units", name), "w", encoding="utf-8") as out:
                out.write(text)
        for name, text in (("ruleset", h.RULESET), ("boot.sh", BOOT_SCRIPT), ("console", "")):
            with open(os.path.join(stage, name), "w", encoding="utf-8") as out:
                out.write(text)
        os.mkdir(cgroup)

        def enter_cgroup():
            with open(os.path.join(cgroup, "cgroup.procs"), "w", encoding="ascii") as procs:
                procs.write(str(os.getpid()))

        boot_errors = os.path.join(stage, "boot.err")
        with open(boot_errors, "wb") as err:
            init = subprocess.Popen(["unshare", "--cgroup", "--pid", "--fork", "--mount",
                                     "--uts", "--net", "bash", os.path.join(stage, "boot.sh"),
                                     stage], stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                    preexec_fn=enter_cgroup)
        children = f"/proc/{init.pid}/task/{init.pid}/children"

        def started():
            if init.poll() is not None:
                return True
            with open(children, encoding="ascii") as c:
                return c.read().strip() != ""

        wait_for(started, h.TIMEOUT, "the namespace's init")
        if init.poll() is not None:
            with open(boot_errors, encoding="utf-8", errors="replace") as err:
                raise h.CaseFailure(f"boot script failed: {err.read()}")
        with open(children, encoding="ascii") as c:
            manager = int(c.read().split()[0])
        inside = ["nsenter", "-t", str(manager), "-m", "-p", "-n", "-u", "--"]

        def systemctl(*args):
            return run(inside + ["systemctl", "--no-pager"] + list(args), timeout=60)

        def service(name):
            return systemctl("show", "-P", name, "flowscribe.service").stdout.strip()

        def inside_file(path):
            return run(inside + ["cat", path]).stdout

        def dpkg(*args):
            return run(inside + ["env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                 "DEBIAN_FRONTEND=noninteractive", "dpkg"] + list(args))

        wait_for(lambda: systemctl("is-system-running").stdout.strip()
                 in ("running", "degraded"), 60, "systemd to finish starting")
        if deb is not None:
            # The package's own scripts enable and start the unit.
            installed = dpkg("-i", "/run/flowscribe-stage/flowscribe.deb")
            check(installed.returncode == 0, f"dpkg -i: {installed.stdout}{installed.stderr}")
            check(systemctl("is-enabled", "flowscribe.service").stdout.strip() == "enabled",
                  "the package did not enable the unit")
        wait_for(lambda: service("ActiveState") == "active", BOOT_WAIT, "the unit to be active")
        check(service("Result") == "success", f"result {service('Result')}")
        main_pid = service("MainPID")

        status = inside_file(f"/proc/{main_pid}/status")
        # NET_ADMIN, DAC_READ_SEARCH, SYS_PTRACE, PERFMON, BPF
        wanted = sum(1 << bit for bit in (12, 2, 19, 38, 39))
        for field in ("CapEff", "CapBnd"):
            value = int(re.search(rf"^{field}:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
            check(value == wanted, f"{field} {value:x}")
        check(re.search(r"^NoNewPrivs:\s*1$", status, re.M), "NoNewPrivs not set")
        check(re.search(r"^Seccomp:\s*2$", status, re.M), "no system call filter")
        # The daemon's /proc shows other users' processes only to what may trace them.
        proc_mounts = [row.split(" - ", 1)[1].split() for row in
                       inside_file(f"/proc/{main_pid}/mountinfo").splitlines()
                       if row.split()[4] == "/proc"]
        check(proc_mounts and proc_mounts[-1][0] == "proc"
              and "hidepid=invisible" in proc_mounts[-1][2].split(","),
              f"the daemon's /proc: {proc_mounts[-1:]}")

        def owners_and_modes(*paths):
            return run(inside + ["stat", "-c", "%a %U:%G %n"] + list(paths)).stdout.splitlines()

        modes = owners_and_modes(os.path.dirname(LOG), LOG)
        check(modes == [f"750 root:adm {os.path.dirname(LOG)}", f"640 root:adm {LOG}"],
              f"{modes}")

        # Connections inside the namespaces: each line names the program that made it, also
        # when that program is another user's.
        peer = subprocess.Popen(inside + [sys.executable, "-c", h.PEER_PROGRAM, "bootpeer",
                                          "server", "tcp", "127.0.0.1", "0", "-"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        h.STARTED.append(peer)
        port = int(peer.stdout.readline())

        def connect(name, uid=None):
            """A connection to the peer by a program named `name`; returns its line's pattern."""
            as_user = [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}",
                                              "--clear-groups", "--"]
            client = subprocess.Popen(inside + as_user + [
                sys.executable, "-c", h.PEER_PROGRAM, name, "client", "tcp", "127.0.0.1",
                str(port), "-"], cwd="/", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                text=True)
            h.STARTED.append(client)
            cport = client.stdout.readline().strip()
            check(cport.isdigit(), f"client {name} failed to start")
            return re.compile(re.escape(f"[NEW   ] [LOOP] TCP 127.0.0.1:{cport} <=> 127.0.0.1:"
                                        f"{port} [app:{name} pid:") + r"\d+\]$")

        def logged(pattern, path=LOG):
            return any(pattern.search(line) for line in inside_file(path).splitlines())

        first = connect("bootclient")
        wait_for(lambda: logged(first), BOOT_WAIT, "the connection's line in the log")
        other = connect("bootnobody", uid=NOBODY)
        wait_for(lambda: logged(other), BOOT_WAIT, "the line of another user's connection")
        for line in inside_file(LOG).splitlines():
            check(h.LINE_FORMAT.fullmatch(line), f"log line {line!r}")
        journal = run(inside + ["journalctl", "--no-pager", "-o", "cat", "-u", "flowscribe"])
        check(h.BANNER not in journal.stdout, "standard output reached the journal")

        def journal_at(priorities, *match):
            return run(inside + ["journalctl", "--no-pager", "-o", "cat", "-u", "flowscribe",
                                 "-p", priorities] + list(match)).stdout

        # Each line the daemon writes reaches the journal with its priority: the start, with the
        # version, as info; the unit's status says that it listens, then its counters.
        start = f"flowscribe {project_version()}: listening for conntrack NEW/DESTROY events"
        check(start in journal_at("info..info") and start not in journal_at("notice"),
              f"the start line at info: {journal.stdout[-500:]}")
        check(service("StatusText") == "listening for conntrack NEW/DESTROY events",
              f"status {service('StatusText')!r}")
        systemctl("kill", "-s", "SIGUSR1", "flowscribe.service")
        wait_for(lambda: h.COUNTERS.fullmatch("flowscribe: " + service("StatusText")), BOOT_WAIT,
                 "the counters in the unit's status")
        # The README's recipe for the counters finds them, whatever systemd logged after.
        recipe = run(inside + ["journalctl", "--no-pager", "-u", "flowscribe", "-o", "cat",
                               "-g", "events received", "-n", "1"]).stdout.strip()
        check(h.COUNTERS.fullmatch(recipe), f"the counters' recipe gives {recipe!r}")

        def still_recording(after, name):
            """A flow made now is recorded by the same daemon, which the signal left running."""
            pattern = connect(name)
            wait_for(lambda: logged(pattern) or service("MainPID") != main_pid, BOOT_WAIT,
                     f"the line of a connection after {after}")
            state = [service(key) for key in ("MainPID", "ActiveState", "NRestarts")]
            check(state == [main_pid, "active", "0"],
                  f"after {after}: MainPID, ActiveState, NRestarts {state} (was {main_pid})")
            return pattern

        # A reload, and SIGHUP sent by hand, reopen the log; neither ends the daemon.
        reload = systemctl("reload", "flowscribe.service")
        check(reload.returncode == 0, f"systemctl reload: {reload.stdout}{reload.stderr}")
        still_recording("systemctl reload", "afterreload")
        systemctl("kill", "-s", "SIGHUP", "flowscribe.service")
        still_recording("SIGHUP", "afterhup")
        # Renamed, as logrotate does, and reloaded: the next line starts a new log.
        moved = run(inside + ["mv", LOG, LOG + ".1"])
        check(moved.returncode == 0, f"mv: {moved.stderr}")
        reload = systemctl("reload", "flowscribe.service")
        check(reload.returncode == 0, f"systemctl reload: {reload.stdout}{reload.stderr}")
        # With no event since, only the reload can have made it.
        wait_for(lambda: run(inside + ["test", "-e", LOG]).returncode == 0, BOOT_WAIT,
                 "a new log after the reload")
        fresh = still_recording("a rename and a reload", "afterrename")
        rotated = inside_file(LOG + ".1")
        check(rotated.endswith("\n") and logged(first, LOG + ".1")
              and not logged(fresh, LOG + ".1"), f"the renamed log: {rotated[-300:]!r}")
        check(not logged(first), "the new log holds lines of the renamed one")
        modes = owners_and_modes(LOG)
        check(modes == [f"640 root:adm {LOG}"], f"the new log: {modes}")

        # A daemon that cannot start fails `systemctl start`: here another process holds the
        # log's lock. After five tries in a minute the unit stays failed, and the journal says
        # why, as an error, with the holder and the log.
        systemctl("stop", "flowscribe.service")
        holder = subprocess.Popen(inside + [sys.executable, "-c", LOCK_HOLDER, LOG],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        h.STARTED.append(holder)
        holder_pid = holder.stdout.readline().strip()
        check(holder_pid.isdigit(), "the lock holder did not start")
        started = systemctl("start", "flowscribe.service")
        check(started.returncode != 0, f"systemctl start with the log held: {started.stdout}")
        wait_for(lambda: service("ActiveState") == "failed", 2 * BOOT_WAIT, "the start limit")
        check("Start request repeated too quickly" in journal_at("debug"),
              f"the journal: {journal_at('debug')[-800:]}")
        refusal = (f"another flowscribe (pid {holder_pid}) is writing "
                   f"/var/log/flowscribe/network_connections.log")
        check(refusal in journal_at("err"), f"the journal's errors: {journal_at('err')[-500:]}")
        holder.stdin.close()
        holder.wait(timeout=h.TIMEOUT)
        systemctl("reset-failed", "flowscribe.service")
        started = systemctl("start", "flowscribe.service")
        check(started.returncode == 0, f"systemctl start: {started.stdout}{started.stderr}")
        check(service("ActiveState") == "active", f"after the start: {service('ActiveState')}")
        main_pid = service("MainPID")

        # Killed, it is restarted; stopped, it ends cleanly.
        systemctl("kill", "-s", "SIGKILL", "flowscribe.service")
        wait_for(lambda: service("MainPID") not in ("0", main_pid)
                 and service("ActiveState") == "active", BOOT_WAIT, "the restart")
        restarted_pid = service("MainPID")
        lines = len(inside_file(LOG).splitlines()) + len(inside_file(LOG + ".1").splitlines())
        if deb is None:
            systemctl("stop", "flowscribe.service")
        else:
            # Removed, the package stops the unit and keeps the logs; purged, it takes them.
            removed = dpkg("--remove", "flowscribe")
            check(removed.returncode == 0, f"dpkg --remove: {removed.stdout}{removed.stderr}")
        check(service("ActiveState") == "inactive" and service("Result") == "success",
              f"after stop: {service('ActiveState')} {service('Result')}")
        check(run(inside + ["test", "-e", f"/proc/{restarted_pid}"]).returncode != 0,
              "the daemon still runs after the stop")
        if deb is not None:
            kept = run(inside + ["ls", os.path.dirname(LOG)]).stdout.split()
            check(kept == ["network_connections.log", "network_connections.log.1"],
                  f"the logs after dpkg --remove: {kept}")
            purged = dpkg("--purge", "flowscribe")
            check(purged.returncode == 0, f"dpkg --purge: {purged.stdout}{purged.stderr}")
            gone = run(inside + ["stat", os.path.dirname(LOG)])
            check(gone.returncode != 0, f"after dpkg --purge: {gone.stdout}")
            left = dpkg("-L", "flowscribe")
            check(left.returncode != 0, f"dpkg still lists the package: {left.stdout}")
            check(service("LoadState") == "not-found",
                  f"the unit after dpkg --purge: {service('LoadState')}")
        print(f"unit booted under systemd{' from the package' if deb else ''}; reloaded, "
              f"signalled and rotated without a restart; restarted after SIGKILL; "
              f"log: {lines} lines" + ("; removed, then purged with its logs" if deb else ""))
    finally:
        if init is not None:
            try:
                with open(f"/proc/{init.pid}/task/{init.pid}/children", encoding="ascii") as c:
                    for pid in c.read().split():
                        os.kill(int(pid), signal.SIGKILL)  # ends the whole PID namespace
            except OSError:
                pass
            h.kill_quietly(init)
        for proc in h.STARTED:
            h.kill_quietly(proc)
        if os.path.isdir(cgroup):
            deadline = time.monotonic() + h.TIMEOUT
            while os.path.isdir(cgroup) and time.monotonic() < deadline:
                remove_cgroup(cgroup)
                time.sleep(0.1)
        shutil.rmtree(stage, ignore_errors=True)


# --- rotation ------------------------------------------------------------------------------------


def logrotate_config(log_path):
    with open(os.path.join(PACKAGING, "flowscribe.logrotate"), encoding="utf-8") as source:
        text = source.read()
    check("/var/log/flowscribe/network_connections.log {" in text, "logrotate path changed")
    return text.replace("/var/log/flowscribe/network_connections.log", log_path)


def rotate(config, state):
    result = run(["logrotate", "-f", "-s", state, config])
    check(result.returncode == 0, f"logrotate: {result.stdout}{result.stderr}")


def log_files(log):
    """The log and its rotated copies, oldest first: NAME.N.gz ... NAME.2.gz, NAME.1, NAME."""
    top, name = os.path.split(log)
    numbered = []
    for entry in os.listdir(top):
        match = re.fullmatch(re.escape(name) + r"\.(\d+)(\.gz)?", entry)
        if match:
            numbered.append((int(match.group(1)), entry))
    return [os.path.join(top, entry) for _, entry in sorted(numbered, reverse=True)] + [log]


def inject_paced(rate, first, stop):
    """Injects events numbered from `first` at `rate` a second until `stop` is set; returns the
    number after the last one sent."""
    sock = h.open_injector()
    began = time.monotonic()
    seq = first
    try:
        while not stop.is_set():
            owed = first + int((time.monotonic() - began) * rate)
            while seq < owed:
                h.inject(event(seq)[0], sock=sock)
                seq += 1
            time.sleep(0.001)
    finally:
        sock.close()
    return seq


ROTATION_RATE = 30000
ROTATIONS = 10
# A busy machine or a sanitizer build may leave the daemon behind the injection for a while;
# it catches up once the injection stops.
DRAIN_TIMEOUT = 180


def case_log_rotation(binary, _build):
    """The packaged logrotate file against the daemon at 30000 events a second: ten rotations in
    a row, then the log removed. Every line the daemon wrote is in exactly one file, whole and in
    order, and after the removal a new log is made within about a second. The lines written to
    the removed file meanwhile are read through a descriptor the test keeps."""
    need_tools("logrotate")
    h.enter_namespace()
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)  # logrotate refuses a directory others may write to
        log = os.path.join(top, "network_connections.log")
        config = os.path.join(top, "flowscribe.logrotate")
        text = logrotate_config(log)
        check("    rotate 8\n" in text, "logrotate retention changed")
        with open(config, "w", encoding="utf-8") as out:
            # Every file of the run is kept, so that every line can be found.
            out.write(text.replace("    rotate 8\n", f"    rotate {ROTATIONS + 2}\n"))
        state = os.path.join(top, "logrotate.state")
        console = os.path.join(top, "console.out")
        with open(console, "wb") as out, open(os.path.join(top, "console.err"), "wb") as err:
            daemon = subprocess.Popen([binary], cwd=top, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=err)
        h.STARTED.append(daemon)
        wait_for(lambda: h.netlink_queues() != [], h.TIMEOUT, "the daemon to subscribe")

        stop = threading.Event()
        sent = []
        injector = threading.Thread(target=lambda: sent.append(
            inject_paced(ROTATION_RATE, 0, stop)))
        injector.start()
        try:
            for _ in range(ROTATIONS):
                wait_for(lambda: os.path.getsize(log) > 0, 30, "lines in the new log")
                rotate(config, state)
                time.sleep(0.25)
            # Removed: kept open here, so that the lines written to it can still be read.
            wait_for(lambda: os.path.getsize(log) > 0, 30, "lines in the new log")
            removed = open(log, "rb")  # noqa: SIM115, closed below
            os.unlink(log)
            removed_at = time.monotonic()
            wait_for(lambda: os.path.exists(log), 30, "a new log after the removal")
            remade = time.monotonic() - removed_at
            wait_for(lambda: os.path.getsize(log) > 0, 30, "lines in the remade log")
        finally:
            stop.set()
            injector.join(timeout=60)
        wait_for(lambda: all(queued == 0 for queued, _ in h.netlink_queues()), DRAIN_TIMEOUT,
                 "the daemon to take every event")
        time.sleep(0.2)
        daemon.send_signal(signal.SIGTERM)
        check(daemon.wait(timeout=h.TIMEOUT) == 0, "exit status")
        with open(os.path.join(top, "console.err"), encoding="utf-8") as err:
            errors = [row for row in h.without_counters(err.read().splitlines())
                      if not row.startswith("recv: No buffer space available")]
        check(errors == [], f"standard error: {errors}")

        with open(console, encoding="utf-8") as out:
            written = [row for row in out.read().splitlines() if row.startswith("[")]
        files = log_files(log)
        check(len(files) == ROTATIONS + 1, f"files after {ROTATIONS} rotations: {files}")
        found = []
        for path in files[:-1]:
            found += read_lines(path)
        with removed:
            text = removed.read().decode("utf-8")
        check(text.endswith("\n"), "the removed log ends inside a line")
        in_removed = text.splitlines()
        found += in_removed
        found += read_lines(log)
        for line in found:
            check(h.LINE_FORMAT.fullmatch(line), f"a torn line: {line!r}")
        check(found == written, f"{len(found)} lines in the files for {len(written)} written: "
              f"first difference at {next((i for i, (a, b) in enumerate(zip(found, written)) if a != b), min(len(found), len(written)))}")
        print(f"rotation: {sent[0]} events at {ROTATION_RATE}/s, {len(written)} lines in "
              f"{len(files)} files, {ROTATIONS} rotations; after the removal a new log in "
              f"{remade * 1000:.0f} ms, {len(in_removed)} lines written to the removed one")


# --- forwarding with rsyslog ---------------------------------------------------------------------

RECEIVER = """
global(workDirectory="{work}")
module(load="imtcp")
template(name="eventline" type="string" string="%msg%\\n")
input(type="imtcp" address="127.0.0.1" port="{port}" ruleset="store")
ruleset(name="store") {{
    action(type="omfile" file="{store}" template="eventline")
}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_rsyslog(config_text, top, name):
    config = os.path.join(top, f"{name}.conf")
    work = os.path.join(top, f"{name}-spool")
    os.makedirs(work, exist_ok=True)
    with open(config, "w", encoding="utf-8") as out:
        out.write(config_text.replace("{work}", work))
    check(run(["rsyslogd", "-N1", "-f", config]).returncode == 0, f"{name} config invalid")
    stderr = open(os.path.join(top, f"{name}.err"), "ab")
    proc = subprocess.Popen(["rsyslogd", "-n", "-f", config, "-i", os.path.join(top, f"{name}.pid")],
                            stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
    stderr.close()
    h.STARTED.append(proc)
    return proc


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def stop_process(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=h.TIMEOUT)
    except subprocess.TimeoutExpired:
        h.kill_quietly(proc)
        raise h.CaseFailure("rsyslogd did not stop")


# The most lines that plain TCP forwarding may lose when the receiver goes away (see
# case_forwarding): those the forwarder writes into the closed connection before it notices.
PLAIN_TCP_LOSS_BOUND = 32


def case_forwarding(binary, _build):
    """The packaged imfile snippet forwards every line to a receiver, also across its absence."""
    need_tools("rsyslogd")
    h.enter_namespace()
    with tempfile.TemporaryDirectory() as top:
        daemon = h.start_daemon(binary, top)
        h.wait_banner(daemon)
        log = os.path.join(top, "network_connections.log")
        store = os.path.join(top, "received.log")
        port = free_port()
        receiver_conf = RECEIVER.format(work="{work}", port=port, store=store)
        with open(os.path.join(PACKAGING, "rsyslog-flowscribe.conf"), encoding="utf-8") as src:
            snippet = src.read()
        for placeholder in ("/var/log/flowscribe/network_connections.log",
                            'Target="logs.example.net"', 'Port="514"'):
            check(placeholder in snippet, f"snippet lacks {placeholder}")
        snippet = (snippet.replace("/var/log/flowscribe/network_connections.log", log)
                   .replace('Target="logs.example.net"', 'Target="127.0.0.1"')
                   .replace('Port="514"', f'Port="{port}"'))
        forwarder_conf = 'global(workDirectory="{work}")\n' + snippet

        receiver = start_rsyslog(receiver_conf, top, "receiver")
        wait_for(lambda: listening(port), h.TIMEOUT, "the receiver to listen")
        forwarder = start_rsyslog(forwarder_conf, top, "forwarder")

        def received():
            if not os.path.exists(store):
                return []
            with open(store, encoding="utf-8") as stream:
                text = stream.read()
            return text[:text.rfind("\n") + 1].splitlines()

        # Injected lines, and real ones with owners, reach the store byte for byte.
        inject_range(0, 300)
        server = socket.create_server(("127.0.0.1", 0))
        client = socket.create_connection(("127.0.0.1", server.getsockname()[1]))
        wait_lines(daemon, 301)
        # Standard output is written before the log: wait for the log to hold the lines too.
        wait_for(lambda: len(h.read_log(top).splitlines()) >= 301, h.TIMEOUT, "the log")
        wait_for(lambda: received() == h.read_log(top).splitlines(), 30,
                 "every line at the receiver")

        # The receiver goes away; what is written meanwhile waits in the forwarder's queue.
        # (rsyslog's own connections are flows too, and have their lines in the log.)
        stop_process(receiver)
        before = len(received())
        inject_range(300, 500)
        wait_lines(daemon, 501)
        wait_for(lambda: len(h.read_log(top).splitlines()) >= 501, h.TIMEOUT, "the log")
        time.sleep(1.0)
        check(len(received()) == before, "lines arrived with the receiver down")
        receiver = start_rsyslog(receiver_conf, top, "receiver")

        # Plain TCP has no acknowledgements: the lines the forwarder sends into the connection
        # that the receiver's end closed are gone, a few lines at the start of the outage (the
        # ones sent before the reset came back), and a batch sent again after a failed send can
        # arrive twice. Every other line arrives, once. RELP makes the stronger promise.
        outage = h.read_log(top).splitlines()[before:]

        def settled():
            stored, logged = received(), h.read_log(top).splitlines()
            missing = [line for line in logged if line not in set(stored)]
            return missing == outage[:len(missing)] and len(missing) <= PLAIN_TCP_LOSS_BOUND

        wait_for(settled, 60, "every line written after the first of the outage")
        time.sleep(0.5)
        stored, logged = received(), h.read_log(top).splitlines()
        check(len(set(logged)) == len(logged), "the test's lines are not all different")
        missing = [line for line in logged if line not in set(stored)]
        check(missing == outage[:len(missing)] and len(missing) <= PLAIN_TCP_LOSS_BOUND,
              f"after the restart {len(stored)} lines at the receiver for {len(logged)}; "
              f"missing {len(missing)}: {missing[:3]}, the outage began with {outage[:3]}")
        repeated = [line for line in set(stored) if stored.count(line) > 1]
        early = set(logged[:before])
        check(not [line for line in repeated if line in early],
              "lines delivered before the outage arrived twice")
        print(f"forwarding: {len(logged)} lines, {len(missing)} lost at the start of the outage, "
              f"{len(stored) + len(missing) - len(logged)} repeated copies")
        check(any("[app:rsyslogd pid:" in line for line in stored), "no owner suffix forwarded")

        for proc in (forwarder, receiver):
            stop_process(proc)
        client.close()
        server.close()
        status, _, errors = h.stop_daemon(daemon)
        check(status == 0 and errors == [], f"status {status}, errors {errors}")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def run_case(cases):
    """Runs the case `sys.argv` names with its binary and build directory; ends the process."""
    binary, build, name = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    try:
        cases[name](binary, build)
    except h.CaseFailure as failure:
        print(f"FAIL {name}: {failure}", file=sys.stderr)
        sys.exit(1)
    finally:
        for proc in h.STARTED:
            h.kill_quietly(proc)
    print(f"ok {name}")


if __name__ == "__main__":
    run_case(CASES)
