"""The black-box fixtures (tests/blackbox/conftest.py) for the MySQL failover suite, the
topologies it fails over (scripts/backends.sh's `repl` pair and `galera` cluster, started fresh
for each test and stopped after it, by PID), haproxy in front of them, and the table of events
printed at the end of the session (and written to $UNICORN_HA_REPORT).

Whatever this machine lacks for a topology (a server program, the Galera library, a user the
nodes can run as, free addresses) skips that topology's tests with the reason."""

import json
import os
import shutil
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from reuse import blackbox_fixtures  # noqa: E402

# Run in a pytest session of its own (see tests/blackbox/reuse.py).
blackbox = blackbox_fixtures(globals())

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "faults"))
import halib  # noqa: E402
from faultlib import table  # noqa: E402

SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/usr/bin", "/sbin", "/bin"])
PROGRAMS = {"mariadbd": "mariadb-server", "mariadb-install-db": "mariadb-server", "mariadb-admin": "mariadb-client",
            "haproxy": "haproxy", "node": "nodejs"}
EMULATORS = ("s3rver", "dynalite", "@push.rocks/smartmongo")  # in node_modules (npm ci)
GALERA_NEEDS = {"/usr/lib/galera/libgalera_smm.so": "galera-4", "rsync": "rsync", "wsrep_sst_rsync": "mariadb-server"}


def missing(needs):
    """The Debian packages of what NEEDS names (a program, or an absolute path) that is absent."""
    return sorted({pkg for what, pkg in needs.items()
                   if not (Path(what).exists() if what.startswith("/") else shutil.which(what, path=SEARCH_PATH))})


def taken(addresses):
    """The HOST:PORTs among ADDRESSES that something already listens on."""
    busy = []
    for host, port in addresses:
        with socket.socket() as s:
            s.settimeout(0.5)
            if s.connect_ex((host, port)) == 0:
                busy.append(f"{host}:{port}")
    return busy


@pytest.fixture(scope="session", autouse=True)
def _room():
    """Skips the session when addresses it needs are held by processes not started from its state
    directory: the black-box back ends' (unless they run from it) and the failover servers'; and
    when the servers' programs or the emulators are not installed."""
    if missing(PROGRAMS):
        pytest.skip(f"Debian packages missing: {', '.join(missing(PROGRAMS))} (scripts/install-deps.sh)")
    absent = [m for m in EMULATORS if not (blackbox.REPO / "node_modules" / m).is_dir()]
    if absent:
        pytest.skip(f"emulators missing from node_modules: {', '.join(absent)} (scripts/install-deps.sh)")
    groups = (halib.Pair, halib.Galera)
    ours = blackbox.running_backends(blackbox.STATE_DIR) | blackbox.running_backends(
        blackbox.STATE_DIR, *(c.group for c in groups))
    needed = [addr for name, addr in blackbox.ADDRESSES.items() if name not in ours]
    needed += [blackbox.BACKENDS_TABLE[n][:2] for c in groups for n in c.nodes if n not in ours]
    needed += [(halib.PROXY_ADDRESS, halib.MYSQL_PORT)]
    busy = taken(needed)
    if busy:
        pytest.skip(f"addresses already in use by processes not started from {blackbox.STATE_DIR}: "
                    f"{', '.join(busy)} (run the suite in a network namespace of its own, as scripts/test.sh does)")


def start_topology(cls, backends):
    """CLS's servers started fresh (scripts/backends.sh start GROUP), or the test skipped with why
    they cannot be; set up as the topology wants them."""
    if cls is halib.Galera and missing(GALERA_NEEDS):
        pytest.skip(f"{cls.group}: Debian packages missing: {', '.join(missing(GALERA_NEEDS))}")
    topo = cls(backends, blackbox.BACKENDS_TABLE)
    # Fresh servers: whatever an interrupted run left of this group is stopped first.
    blackbox.run_backends_script(backends.state_dir, "stop", cls.group, check=False)
    try:
        blackbox.run_backends_script(backends.state_dir, "start", cls.group)
    except RuntimeError as e:
        blackbox.run_backends_script(backends.state_dir, "stop", cls.group, check=False)
        if "cannot reach" in str(e):
            pytest.skip(str(e).strip().splitlines()[-1])
        raise
    return topo


def topology_fixture(cls):
    @pytest.fixture
    def fixture(backends):
        topo = start_topology(cls, backends)
        try:
            topo.setup()
            yield topo
        finally:
            blackbox.run_backends_script(backends.state_dir, "stop", cls.group, check=False)

    return fixture


pair = topology_fixture(halib.Pair)
galera = topology_fixture(halib.Galera)


@pytest.fixture
def haproxy(tmp_path):
    """Factory: haproxy(topology) started with the topology's primary as its one server; stopped
    at the end of the test (master and workers, by PID)."""
    started = []

    def start(topo):
        proxy = halib.Haproxy(tmp_path, topo.servers, shutil.which("haproxy", path=SEARCH_PATH))
        started.append(proxy)
        proxy.start(topo.primary)
        return proxy

    yield start
    for proxy in started:
        proxy.stop()


def pytest_terminal_summary(terminalreporter):
    if not halib.RESULTS:
        return
    rows = [r.row() for r in halib.RESULTS]
    terminalreporter.write_sep("=", "MySQL failover events")
    terminalreporter.write_line(table(rows))
    report = os.environ.get("UNICORN_HA_REPORT")
    if report:
        with open(report, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)
        terminalreporter.write_line(f"(written to {report})")
