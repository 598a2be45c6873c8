"""MySQL failover under paced load: haproxy in front of one MySQL server at a time, a paced
recording load whose every answer is kept, the probe that tells when the route reached a
writable server, and the topologies' own operations (a GTID primary/replica pair, a Galera
cluster) done the way an operator does them, each wait with its deadline.

An EventResult is one failover: its answers, when the event began, when the route reached the
writable server, and the audit of every true answer against the server that is primary after it.
"""

import itertools
import json
import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pymysql
import requests

RESULTS = []  # EventResult per test of the session, in run order; printed by conftest.py

PROXY_ADDRESS = "127.0.0.10"  # the service's MySQL host: haproxy, port 3306 like every server
MYSQL_PORT = 3306


def wait_until(what, check, timeout_s, interval_s=0.02):
    """check()'s first true value, trying until TIMEOUT_S from now; RuntimeError naming WHAT and
    the last failure after that."""
    deadline = time.monotonic() + timeout_s
    last = None
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 -- kept for the message; tried again
            last = e
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not within {timeout_s} s" + (f" (last: {last!r})" if last else ""))
        time.sleep(interval_s)


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            state = next((l.split()[1] for l in f if l.startswith("State:")), "X")
    except OSError:
        return False
    return state not in ("Z", "X")


def children(pid):
    """The PIDs of PID's child processes (from /proc/PID/task/*/children)."""
    found = []
    try:
        for task in Path(f"/proc/{pid}/task").iterdir():
            found += [int(c) for c in (task / "children").read_text().split()]
    except OSError:
        pass
    return found


class Haproxy:
    """haproxy (master-worker) on PROXY_ADDRESS:3306 with one MySQL server in its backend, checked
    with `option mysql-check` and its sessions shut down when it is marked down.

    route(server) moves the backend to another server by a reload: the configuration file is
    rewritten and the master re-executes (SIGUSR2); the new worker takes new connections while
    the old one keeps its established sessions until they end, as a graceful reload does.
    stop() ends the master and every worker it started (old ones included), by PID.
    """

    CHECK_INTER_MS = 300

    def __init__(self, work, servers, program="haproxy"):
        self.program = program
        self.work = Path(work)
        self.servers = servers  # name -> (host, port)
        self.cfg = self.work / "haproxy.cfg"
        self.log_path = self.work / "haproxy.log"
        self.proc = None
        self.workers = set()
        self.server = None

    def _write(self, server):
        host, port = self.servers[server]
        text = f"""\
global
    maxconn 512
    log stderr format raw local0 info

defaults
    mode tcp
    log global
    option tcplog
    # A connection to a server that is gone is tried 3 more times, min(timeout connect, 1 s)
    # apart: a connect time-out of 500 ms, generous for servers on the same network, has a
    # re-open begun just before the route moved fail within about 1.5 s.
    timeout connect 500ms
    # The service keeps its one connection open between requests: no idle cut here.
    timeout client 1h
    timeout server 1h
    timeout check 1s

frontend mysql
    bind {PROXY_ADDRESS}:{MYSQL_PORT}
    default_backend db

backend db
    option mysql-check user haproxy_check post-41
    default-server inter {self.CHECK_INTER_MS}ms fall 2 rise 2 on-marked-down shutdown-sessions
    server {server} {host}:{port} check
"""
        tmp = self.cfg.with_suffix(".tmp")
        tmp.write_text(text, encoding="ascii")
        subprocess.run([self.program, "-c", "-q", "-f", str(tmp)], check=True, timeout=10,
                       stdin=subprocess.DEVNULL, capture_output=True)
        os.replace(tmp, self.cfg)
        self.server = server

    def start(self, server):
        self._write(server)
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.program, "-W", "-db", "-f", str(self.cfg)], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_until("haproxy's first worker", self._new_worker, 10)

    def _new_worker(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"haproxy exited with {self.proc.returncode}: {self.log_text()[-2000:]}")
        new = set(children(self.proc.pid)) - self.workers
        self.workers |= new
        return new

    def route(self, server):
        """Reloads with SERVER as the backend; returns once the new worker runs."""
        self._write(server)
        self.proc.send_signal(signal.SIGUSR2)
        wait_until("haproxy's worker after the reload", self._new_worker, 10)

    def reached(self, password, server_id):
        return route_reached(password, server_id)

    def log_text(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def stop(self):
        if self.proc is None:
            return
        self.workers |= set(children(self.proc.pid))
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        for pid in self.workers:
            if pid_alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.log.close()
        self.proc = None


class HostsRoute:
    """The service's MySQL host as a name, NAME, in a hosts file of the test's own that the service
    sees as /etc/hosts (hosts_file_launcher: a mount namespace of its own), with no proxy between
    the service and the server: what a DNS name re-pointed at a new primary is to a client that
    looks the name up at each connect. route(server) rewrites the file in place with one write of
    the same length (the servers' addresses differ in one digit), so no look-up sees it half
    written."""

    NAME = "db.test"

    def __init__(self, work, servers):
        self.path = Path(work) / "hosts"
        self.servers = servers
        self.server = None

    def _text(self, server):
        return f"127.0.0.1 localhost\n{self.servers[server][0]} {self.NAME}\n".encode("ascii")

    def start(self, server):
        self.path.write_bytes(self._text(server))
        self.server = server

    def route(self, server):
        text = self._text(server)
        fd = os.open(self.path, os.O_WRONLY)
        try:
            if os.fstat(fd).st_size != len(text) or os.pwrite(fd, text, 0) != len(text):
                raise RuntimeError(f"{self.path}: not rewritten in place")
        finally:
            os.close(fd)
        self.server = server

    def reached(self, password, server_id):
        """The name points at the server from the write on (looked up again at each connect)."""
        return time.monotonic()

    def stop(self):
        pass


def connect(host, password, user="root", port=MYSQL_PORT, timeout_s=2, database="unicorns"):
    """An autocommit pymysql connection, every wait of it bounded by TIMEOUT_S."""
    return pymysql.connect(host=host, port=port, user=user, password=password, database=database,
                           autocommit=True, charset="utf8mb4", connect_timeout=timeout_s,
                           read_timeout=timeout_s, write_timeout=timeout_s)


def query(conn, sql, args=None):
    with conn.cursor() as cur:
        cur.execute(sql, args)
        return cur.fetchall()


def status(conn, variable):
    rows = query(conn, "SHOW GLOBAL STATUS LIKE %s", (variable,))
    return rows[0][1] if rows else None


def route_reached(password, server_id, timeout_s=10):
    """The monotonic time at which a new connection through haproxy first lands on the server with
    SERVER_ID and finds it writable (read_only off; on a Galera node, wsrep_ready too)."""

    def landed():
        with connect(PROXY_ADDRESS, password, timeout_s=1) as c:
            sid, read_only, wsrep_on = query(c, "SELECT @@server_id, @@read_only, @@wsrep_on")[0]
            ready = not wsrep_on or status(c, "wsrep_ready") == "ON"
            return sid == server_id and not read_only and ready and time.monotonic()

    return wait_until(f"the route to server id {server_id}", landed, timeout_s, interval_s=0.01)


@dataclass
class Answer:
    name: str
    due: float
    start: float
    end: float
    status: object  # HTTP status, or the exception's text
    body: dict | None

    @property
    def mysql(self):
        return bool(self.body) and self.body.get("mysql") is True


class PacedLoad:
    """Recordings of fresh names (PREFIX + number) at RATE per second, spread over THREADS
    keep-alive clients; a request whose time has come waits for a free client. Every answer is
    kept, and written as a JSON line to LOG_PATH."""

    def __init__(self, url, prefix, log_path, rate=50, threads=8, timeout_s=40):
        self.url, self.prefix, self.rate, self.timeout_s = url, prefix, rate, timeout_s
        self.answers = []
        self.log = open(log_path, "w", encoding="utf-8")
        self._numbers = itertools.count()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]

    def _run(self):
        session = requests.Session()
        while not self._stop.is_set():
            with self._lock:
                n = next(self._numbers)
            due = self.t0 + n / self.rate
            if self._stop.wait(max(0.0, due - time.monotonic())):
                break
            name = f"{self.prefix}{n}"
            start = time.monotonic()
            try:
                r = session.post(f"{self.url}/unicorn", json={"name": name}, timeout=self.timeout_s)
                status, body = r.status_code, (r.json() if r.status_code == 200 else None)
            except Exception as e:  # noqa: BLE001 -- every failure is an answer to report
                status, body = repr(e), None
            a = Answer(name, due, start, time.monotonic(), status, body)
            with self._lock:
                self.answers.append(a)
                self.log.write(json.dumps({"name": name, "start": round(start - self.t0, 4),
                                           "seconds": round(a.end - start, 4), "status": status,
                                           "answer": body}) + "\n")
        session.close()

    def snapshot(self):
        with self._lock:
            return list(self.answers)

    def __enter__(self):
        self.t0 = time.monotonic()
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(self.timeout_s + 5)
        self.log.close()


def names_in(conn, prefix):
    """Every name starting with PREFIX in the server's table (byte for byte, not by collation)."""
    rows = query(conn, "SELECT name FROM unicorns WHERE LEFT(name, %s) = %s", (len(prefix), prefix))
    return {r[0] for r in rows}


@dataclass
class EventResult:
    event: str
    route_move: str
    answers: list = field(default_factory=list)
    t_event: float = 0.0  # the event's start (monotonic)
    t_route: float | None = None  # the route reached the writable server
    false_trues: list = field(default_factory=list)  # true answers whose name the new primary lacks
    log_path: str = ""

    @property
    def recovery_s(self):
        """From the route reaching the writable server to the first true MySQL answer to a request
        sent after it (one sent before may have been written on the old primary before the event)."""
        if self.t_route is None:
            return None
        ends = [a.end for a in self.answers if a.mysql and a.start >= self.t_route]
        return min(ends) - self.t_route if ends else None

    def after(self, t):
        return [a for a in self.answers if a.start >= t]

    def row(self):
        trues = sum(a.mysql for a in self.answers)
        rec = self.recovery_s
        span = max((a.end for a in self.answers), default=0) - min((a.start for a in self.answers), default=0)
        return {
            "event": self.event,
            "route move": self.route_move,
            "first true after the route": "NOT RECOVERED" if rec is None else f"{rec:.2f} s",
            "false trues": len(self.false_trues),
            "answers (mysql true/false)": f"{len(self.answers)} ({trues}/{len(self.answers) - trues})",
            "event to route": "-" if self.t_route is None else f"{self.t_route - self.t_event:.2f} s",
            "slowest answer": f"{max((a.end - a.start for a in self.answers), default=0):.2f} s",
            "rate": f"{len(self.answers) / span:.0f}/s" if span > 0 else "-",
        }



def slave_status(conn):
    with conn.cursor() as cur:
        cur.execute("SHOW SLAVE STATUS")
        row = cur.fetchone()
        return dict(zip((d[0] for d in cur.description), row)) if row else {}


class Topology:
    """MySQL servers started by scripts/backends.sh (GROUP), reached as root over TCP."""

    group = ""
    nodes = ()

    def __init__(self, backends, table):
        self.backends = backends
        self.servers = {n: table[n][:2] for n in self.nodes}
        self.password = backends.mysql_password("root")
        self.primary = self.nodes[0]

    def conn(self, name, timeout_s=5):
        host, port = self.servers[name]
        return connect(host, self.password, port=port, timeout_s=timeout_s)

    def server_id(self, name):
        return int(self.servers[name][0].rsplit(".", 1)[1])

    def pid(self, name):
        return self.backends.pid(name)


class Pair(Topology):
    """repl1 and repl2 (`backends.sh start repl`): the primary replicates to the replica with
    GTIDs, semi-synchronously with AFTER_SYNC (a commit is acknowledged to its client only once
    the replica has it in its relay log), so no acknowledged row is lost with the primary."""

    group = "repl"
    nodes = ("repl1", "repl2")

    def setup(self):
        self.replica = self.nodes[1]
        with self.conn(self.primary) as p, self.conn(self.replica) as r:
            # The replica's own set-up (accounts, table) leaves GTIDs of its own: forgotten, so
            # that the primary's history is the only one (gtid_strict_mode).
            for sql in ("RESET MASTER", "SET GLOBAL gtid_slave_pos = ''", "SET GLOBAL read_only = 1",
                        "SET GLOBAL rpl_semi_sync_slave_enabled = ON"):
                query(r, sql)
            query(r, "CHANGE MASTER TO MASTER_HOST = %s, MASTER_PORT = %s, MASTER_USER = 'root', "
                     "MASTER_PASSWORD = %s, MASTER_USE_GTID = slave_pos, MASTER_CONNECT_RETRY = 1",
                  (self.servers[self.primary][0], self.servers[self.primary][1], self.password))
            query(r, "START SLAVE")
            for sql in ("SET GLOBAL rpl_semi_sync_master_wait_point = 'AFTER_SYNC'",
                        "SET GLOBAL rpl_semi_sync_master_enabled = ON"):
                query(p, sql)
            wait_until("the replica as a semi-synchronous client of the primary",
                       lambda: status(p, "Rpl_semi_sync_master_clients") == "1", 10)
            query(p, "CREATE USER IF NOT EXISTS 'haproxy_check'@'%'")
            self._wait_applied(r, query(p, "SELECT @@gtid_binlog_pos")[0][0])

    @staticmethod
    def _wait_applied(replica_conn, gtid_pos, timeout_s=10):
        with replica_conn.cursor() as cur:
            cur.execute("SELECT MASTER_GTID_WAIT(%s, %s)", (gtid_pos, timeout_s))
            if cur.fetchone()[0] != 0:
                raise RuntimeError(f"the replica did not apply {gtid_pos} within {timeout_s} s")

    def _promote(self, r):
        for sql in ("STOP SLAVE", "RESET SLAVE ALL", "SET GLOBAL read_only = 0"):
            query(r, sql)
        self.primary, self.replica = self.replica, self.primary
        return self.primary

    def planned_switchover(self):
        """The primary made read-only and left running; the replica promoted once it has applied
        everything. Returns the new primary."""
        with self.conn(self.primary) as p, self.conn(self.replica) as r:
            query(p, "SET GLOBAL read_only = 1")
            self._wait_applied(r, query(p, "SELECT @@gtid_binlog_pos")[0][0])
            return self._promote(r)

    def primary_killed(self):
        """SIGKILL to the primary; the replica promoted once it has applied all it received."""
        pid = self.pid(self.primary)
        os.kill(pid, signal.SIGKILL)
        wait_until(f"{self.primary} (pid {pid}) gone", lambda: not pid_alive(pid), 10)
        with self.conn(self.replica) as r:
            st = wait_until("the replica's I/O thread seeing the primary gone",
                            lambda: (s := slave_status(r)).get("Slave_IO_Running") != "Yes" and s, 10)
            self._wait_applied(r, st["Gtid_IO_Pos"])
            return self._promote(r)


class Galera(Topology):
    """galera1..3 (`backends.sh start galera`): a three-node cluster, every node writable."""

    group = "galera"
    nodes = ("galera1", "galera2", "galera3")

    def setup(self):
        self.primary = self.nodes[2]
        with self.conn(self.nodes[0]) as c:
            query(c, "CREATE USER IF NOT EXISTS 'haproxy_check'@'%'")
        for n in self.nodes:
            with self.conn(n) as c:
                wait_until(f"haproxy_check on {n}", lambda: query(
                    c, "SELECT 1 FROM mysql.user WHERE user = 'haproxy_check'"), 10)

    def partition(self):
        """The node behind the route cut off from the others (gmcast.isolate): it keeps answering
        but leaves the primary component, so it refuses writes with 1047. Returns the node the
        route should move to, once the other two are the primary component without it."""
        cut, to = self.primary, self.nodes[0]
        with self.conn(cut) as c:
            query(c, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'")
            wait_until(f"{cut} out of the primary component",
                       lambda: status(c, "wsrep_cluster_status") != "Primary", 15)
        with self.conn(to) as c:
            wait_until(f"{to} in a primary component of two",
                       lambda: status(c, "wsrep_cluster_status") == "Primary"
                       and status(c, "wsrep_cluster_size") == "2" and status(c, "wsrep_ready") == "ON", 15)
        self.primary = to
        return to
