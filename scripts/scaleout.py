#!/usr/bin/python3
"""Scale-out harness: N replicas of the service behind haproxy, all writing the same four stores.

    scripts/scaleout.py rolling [--replicas 3] [--rate 80] [--mode health|drain|both]
    scripts/scaleout.py crash   [--replicas 2] [--rate 150]
    scripts/scaleout.py scale   [--replicas 1,2,4] [--connections 32,64] [--seconds 6] [--rounds 3]
                                [--json FILE]

Needs root (it creates network namespaces) and a built service (build/unicorn-service, or
$UNICORN_BIN). Everything runs inside namespaces this script creates with `ip netns add` and
removes on exit, on error and on SIGINT/SIGTERM:

    uso<PID>-lb      haproxy on 127.0.0.1:8000, the load client and the audit; a bridge
                     with 198.18.0.1/24 to which every other namespace has a veth pair
    uso<PID>-st      the back ends (scripts/backends.sh, a state directory of its own) on
                     198.18.0.2: MariaDB, CongoDB, s3rver, dynalite
    uso<PID>-rI      replica I: the service on its own :8080 (198.18.0.1I), its own working
                     directory and config.json pointing at 198.18.0.2

198.18.0.0/15 is the range set aside for benchmarking test hosts: none of it is routed, and the
namespaces have no other interface, so nothing leaves them. haproxy checks `GET /healthz`, keeps
connections to the servers alive (http-reuse), retries connection failures with redispatch, and
has its runtime API on a Unix socket in the work directory (level admin).

`rolling` replaces every replica in turn under paced load, as Kubernetes does (SIGTERM, wait for
the exit, start the new one, wait until it is healthy), once with haproxy learning only from its
health checks and once draining the server through the runtime API first; then audits with
independent clients (pymysql, pymongo, boto3) that every all-true answer has its four records.
`crash` SIGKILLs a replica under load and counts what was lost and what was half-written.
`scale` measures throughput and latency through haproxy with wrk (bench/wrk.lua), N replicas
and C connections per run, alternating the configurations round by round, with the CPU of
every store process, replica and haproxy sampled from /proc/PID/stat.
"""

import argparse
import ctypes
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BACKENDS_SH = REPO / "scripts" / "backends.sh"
WRK_LUA = REPO / "bench" / "wrk.lua"
PYTHON = "/usr/bin/python3"
STORES = ("mysql", "mongo", "s3", "dynamodb")
SUBNET = "198.18.0"
LB_ADDR = f"{SUBNET}.1"
STORES_ADDR = f"{SUBNET}.2"
FRONT = ("127.0.0.1", 8000)
ALL_TRUE = {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}
CLONE_NEWNET = 0x40000000
START_TIMEOUT_S = 15
STOP_TIMEOUT_S = 20
# haproxy's health checks: a server is down after 2 failed checks 250 ms apart, up after 2 good.
CHECK_INTER_MS = 250


def say(text):
    print(f"scaleout: {text}", file=sys.stderr, flush=True)


def replica_addr(i):
    return f"{SUBNET}.{10 + i}"


def run(cmd, **kw):
    kw.setdefault("check", True)
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(cmd, **kw)


def alive(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            state = next((l.split()[1] for l in f if l.startswith("State:")), "X")
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def cpu_ticks(pid):
    """utime + stime of PID in clock ticks (fields 14 and 15 of /proc/PID/stat), or None."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    """{tid: utime + stime} of every thread of PID."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        t = cpu_ticks(f"{pid}/task/{tid}")
        if t is not None:
            out[tid] = t
    return out


TICK = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- namespaces

def mount_point(path):
    """True when PATH is a mount point in this process's view (/proc/self/mountinfo)."""
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return any(line.split()[4] == path for line in f)


class Net:
    """The namespaces and the bridge between them. This process moves itself into the lb
    namespace (setns), so every client it runs and every child it starts without exec_in(ns)
    is there; close() moves it back and removes the namespaces."""

    def __init__(self, replicas):
        self.tag = f"uso{os.getpid()}"
        self.lb = f"{self.tag}-lb"
        self.st = f"{self.tag}-st"
        self.rs = [f"{self.tag}-r{i}" for i in range(1, replicas + 1)]
        self.created = []
        self._netns_was_mounted = True
        self._home = None
        self._libc = ctypes.CDLL(None, use_errno=True)

    def all(self):
        return [self.lb, self.st, *self.rs]

    # `ip netns exec` and `ip -n` also give the command a mount namespace of its own with
    # `mount --make-rslave /`, which fails where / is not a mount point (a chroot): commands
    # enter a namespace with nsenter, which changes the network namespace only.
    def ip(self, ns, *args):
        run(self.exec_in(ns) + ["ip", *args])

    def up(self):
        # `ip netns add` makes /run/netns a mount point (a bind mount onto itself) when it is not
        # one: undone in close() once the namespaces are gone.
        self._netns_was_mounted = mount_point("/run/netns")
        for ns in self.all():
            run(["ip", "netns", "add", ns])
            self.created.append(ns)
            self.ip(ns, "link", "set", "lo", "up")
        self.ip(self.lb, "link", "add", "br0", "type", "bridge")
        self.ip(self.lb, "addr", "add", f"{LB_ADDR}/24", "dev", "br0")
        self.ip(self.lb, "link", "set", "br0", "up")
        for k, (ns, addr) in enumerate([(self.st, STORES_ADDR)] +
                                       [(r, replica_addr(i)) for i, r in enumerate(self.rs, 1)]):
            port = f"v{k}"
            self.ip(self.lb, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                    "netns", ns)
            self.ip(self.lb, "link", "set", port, "master", "br0", "up")
            self.ip(ns, "addr", "add", f"{addr}/24", "dev", "eth0")
            self.ip(ns, "link", "set", "eth0", "up")
        self._setns(f"/run/netns/{self.lb}", remember=True)

    def _setns(self, path, remember=False):
        if remember:
            self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open(path, os.O_RDONLY)
        try:
            if self._libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns {path}")
        finally:
            os.close(fd)

    def exec_in(self, ns):
        return ["nsenter", f"--net=/run/netns/{ns}", "--"]

    def close(self):
        if self._home is not None:
            try:
                if self._libc.setns(self._home, CLONE_NEWNET) != 0:
                    say("could not move back to the original namespace")
            finally:
                os.close(self._home)
                self._home = None
        # Whatever still runs in our namespaces was started by this script: end it by PID.
        for ns in reversed(self.created):
            out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
            for pid in out.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        if self.created and not self._netns_was_mounted and mount_point("/run/netns") \
                and not os.listdir("/run/netns"):
            subprocess.run(["umount", "/run/netns"], stderr=subprocess.DEVNULL)
        self.created.clear()


# ---------------------------------------------------------------- stores

class Stores:
    """The back ends in the stores namespace, and independent clients straight to them."""

    def __init__(self, net, work, s3="s3rver"):
        self.net = net
        self.state = work / "stores"
        self.env = dict(os.environ, UNICORN_STATE_DIR=str(self.state), UNICORN_BIND_ADDRESS=STORES_ADDR)
        self.started = False
        self.password = None
        # S3: s3rver (one JavaScript thread), or the RADOS Gateway of a one-host Ceph cluster.
        self.s3_engine = s3
        self.names_ = STORES if s3 == "s3rver" else ("mysql", "mongo", "dynamodb", "rgw")
        self.s3_endpoint = f"http://{STORES_ADDR}:{4569 if s3 == 's3rver' else 7480}"
        self.aws_keys = ("S3RVER", "S3RVER")

    def _script(self, action):
        return run(self.net.exec_in(self.net.st) + [str(BACKENDS_SH), action, *self.names_], env=self.env,
                   capture_output=True, text=True)

    def start(self):
        self.started = True
        try:
            self._script("start")
        except subprocess.CalledProcessError as e:
            raise RuntimeError(f"backends.sh start failed:\n{e.stderr}") from None
        secrets = dict(line.split("=", 1) for line in (self.state / "secrets.env").read_text().splitlines()
                       if "=" in line and not line.startswith("#"))
        self.password = secrets["MYSQL_PASSWORD_unicorn"]
        if self.s3_engine == "radosgw":
            # dynalite takes any signature, so the gateway's pair serves both cloud stores.
            self.aws_keys = (secrets["RGW_ACCESS_KEY_ID"], secrets["RGW_SECRET_ACCESS_KEY"])

    def stop(self):
        if self.started:
            self.started = False
            subprocess.run(self.net.exec_in(self.net.st) + [str(BACKENDS_SH), "stop", *self.names_],
                           env=self.env, stdin=subprocess.DEVNULL, capture_output=True)

    def pids(self):
        out = {}
        for name in ("mysql", "mongo", "s3", "dynamodb", "radosgw", "cephosd"):
            try:
                out["s3" if name == "radosgw" else name] = int((self.state / f"{name}.pid").read_text())
            except (OSError, ValueError):
                pass
        return out

    def clients(self):
        import boto3
        import botocore.config
        import pymongo
        import pymysql
        mysql = pymysql.connect(host=STORES_ADDR, port=3306, user="unicorn", password=self.password,
                                database="unicorns", autocommit=True, charset="utf8mb4")
        mongo = pymongo.MongoClient(STORES_ADDR, 27017, serverSelectionTimeoutMS=3000)
        cfg = botocore.config.Config(retries={"max_attempts": 3}, s3={"addressing_style": "path"})
        kw = dict(region_name="us-east-1", aws_access_key_id=self.aws_keys[0], aws_secret_access_key=self.aws_keys[1],
                  config=cfg)
        s3 = boto3.client("s3", endpoint_url=self.s3_endpoint, **kw)
        dynamodb = boto3.client("dynamodb", endpoint_url=f"http://{STORES_ADDR}:4567", **kw)
        return mysql, mongo, s3, dynamodb

    def names(self, prefix):
        """{store: set of names starting with prefix}, read by independent clients."""
        mysql, mongo, s3, dynamodb = self.clients()
        try:
            with mysql.cursor() as c:
                c.execute("SELECT name FROM unicorns WHERE name LIKE %s", (prefix + "%",))
                in_mysql = {row[0] for row in c.fetchall()}
            in_mongo = {d["name"] for d in mongo.test.unicorns.find({"name": {"$regex": "^" + prefix}},
                                                                    {"name": 1, "_id": 0})}
            in_s3 = set()
            # ListObjects (v1): s3rver's v2 continuation tokens use a cipher Node 20's OpenSSL refuses.
            for page in s3.get_paginator("list_objects").paginate(Bucket="unicorns", Prefix=prefix):
                in_s3.update(o["Key"][:-len(".txt")] for o in page.get("Contents", []) if o["Key"].endswith(".txt"))
            in_ddb = set()
            for page in dynamodb.get_paginator("scan").paginate(
                    TableName="unicorns", FilterExpression="begins_with(#n, :p)",
                    ExpressionAttributeNames={"#n": "name"}, ExpressionAttributeValues={":p": {"S": prefix}}):
                in_ddb.update(item["name"]["S"] for item in page["Items"])
        finally:
            mysql.close()
            mongo.close()
        return {"mysql": in_mysql, "mongodb": in_mongo, "s3": in_s3, "dynamodb": in_ddb}

    def content_ok(self, names):
        """How many of names have exactly one row and one document, the object body = name, and the item."""
        mysql, mongo, s3, dynamodb = self.clients()
        good = 0
        try:
            for name in names:
                with mysql.cursor() as c:
                    c.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
                    if c.fetchone()[0] != 1:
                        continue
                if mongo.test.unicorns.count_documents({"name": name}) != 1:
                    continue
                if s3.get_object(Bucket="unicorns", Key=name + ".txt")["Body"].read() != name.encode():
                    continue
                item = dynamodb.get_item(TableName="unicorns", Key={"name": {"S": name}}, ConsistentRead=True)
                good += item.get("Item", {}).get("name", {}).get("S") == name
        finally:
            mysql.close()
            mongo.close()
        return good


# ---------------------------------------------------------------- replicas

class Replica:
    """One replica namespace; each start is a new instance with a fresh working directory."""

    def __init__(self, net, index, work, stores, binary):
        self.net, self.index, self.work, self.stores, self.binary = net, index, work, stores, binary
        self.ns = net.rs[index - 1]
        self.addr = replica_addr(index)
        self.name = f"r{index}"
        self.proc = None
        self.generation = 0
        self.workdir = None
        self.log = None
        self.cores = None  # CPU affinity of the instances started from now on (None: inherited)

    def start(self):
        self.generation += 1
        self.workdir = self.work / f"{self.name}.{self.generation}"
        self.workdir.mkdir(parents=True)
        config = {
            "mysql": {"host": STORES_ADDR, "user": "unicorn", "password": self.stores.password,
                      "database": "unicorns"},
            "docdb": {"uri": f"mongodb://{STORES_ADDR}:27017/?serverSelectionTimeoutMS=2000"},
            "s3": {"bucket": "unicorns"},
            "dynamodb": {"table": "unicorns"},
        }
        (self.workdir / "config.json").write_text(json.dumps(config))
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": str(self.workdir),
            "AWS_ACCESS_KEY_ID": self.stores.aws_keys[0],
            "AWS_SECRET_ACCESS_KEY": self.stores.aws_keys[1],
            "AWS_REGION": "us-east-1",
            "AWS_ENDPOINT_URL_S3": self.stores.s3_endpoint,
            "AWS_ENDPOINT_URL_DYNAMODB": f"http://{STORES_ADDR}:4567",
            "AWS_EC2_METADATA_DISABLED": "true",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        self.log = self.workdir / "service.log"
        started = time.monotonic()
        with open(self.log, "wb") as log:
            cores = self.cores
            self.proc = subprocess.Popen(self.net.exec_in(self.ns) + [str(self.binary)], cwd=self.workdir, env=env,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None)
        self.wait_healthy(started)
        return time.monotonic() - started

    def healthy(self):
        try:
            c = http.client.HTTPConnection(self.addr, 8080, timeout=1)
            c.request("GET", "/healthz")
            ok = c.getresponse().status == 200
            c.close()
            return ok
        except OSError:
            return False

    def wait_healthy(self, started):
        while not self.healthy():
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}:\n{self.log.read_text()}")
            if time.monotonic() - started > START_TIMEOUT_S:
                raise RuntimeError(f"{self.name} not healthy after {START_TIMEOUT_S} s:\n{self.log.read_text()}")
            time.sleep(0.01)

    def stop(self, sig=signal.SIGTERM):
        """Sends sig and waits for the exit; returns (seconds to exit, exit status)."""
        if self.proc is None or self.proc.poll() is not None:
            return 0.0, None
        started = time.monotonic()
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        return time.monotonic() - started, rc

    @property
    def pid(self):
        return self.proc.pid if self.proc and self.proc.poll() is None else None


# ---------------------------------------------------------------- haproxy

class Haproxy:
    def __init__(self, work, replicas, nbthread=4):
        self.work = work
        self.socket = work / "haproxy.sock"
        self.cfg = work / "haproxy.cfg"
        servers = "\n".join(f"    server {r.name} {r.addr}:8080" for r in replicas)
        self.cfg.write_text(f"""\
global
    maxconn 4096
    nbthread {nbthread}
    stats socket {self.socket} mode 600 level admin
    pidfile {work}/haproxy.pid
    log stderr format raw local0 info

defaults
    mode http
    log global
    option httplog
    option dontlog-normal
    timeout connect 2s
    timeout client 30s
    timeout server 60s
    timeout http-keep-alive 10s
    # A connection refused or reset before the request was sent is tried again, on another
    # server (redispatch); a request the server may have started is not (POST is not idempotent).
    retries 3
    option redispatch 1
    retry-on conn-failure

frontend front
    bind {FRONT[0]}:{FRONT[1]}
    default_backend replicas

backend replicas
    balance roundrobin
    http-reuse always
    option httpchk GET /healthz
    http-check expect status 200
    default-server check inter {CHECK_INTER_MS}ms fall 2 rise 2 maxconn 256
{servers}
""")
        self.proc = None

    def start(self):
        run(["haproxy", "-c", "-q", "-f", str(self.cfg)])
        self.log = open(self.work / "haproxy.log", "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", str(self.cfg)], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not self.socket.exists() or not self._answers():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("haproxy did not start: " + (self.work / "haproxy.log").read_text())
            time.sleep(0.05)

    def _answers(self):
        try:
            self.command("show info")
            return True
        except OSError:
            return False

    def command(self, text):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(str(self.socket))
            s.sendall(text.encode() + b"\n")
            chunks = []
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
        return b"".join(chunks).decode()

    def stats(self):
        """{server name: row of `show stat` as a dict} for the backend's servers."""
        lines = self.command("show stat").splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = {}
        for line in lines[1:]:
            if not line:
                continue
            row = dict(zip(header, line.split(",")))
            if row.get("pxname") == "replicas" and row.get("svname") not in ("BACKEND", "FRONTEND"):
                rows[row["svname"]] = row
        return rows

    def wait_status(self, server, prefix, timeout_s=15):
        deadline = time.monotonic() + timeout_s
        while True:
            status = self.stats()[server]["status"]
            if status.startswith(prefix):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"haproxy: {server} is {status}, not {prefix} after {timeout_s} s")
            time.sleep(0.02)

    def set_state(self, server, state):
        out = self.command(f"set server replicas/{server} state {state}").strip()
        if out:
            raise RuntimeError(f"haproxy: set server {server} state {state}: {out}")

    def wait_idle(self, server, timeout_s=10):
        """Waits until haproxy has no request in progress on server (scur = 0)."""
        deadline = time.monotonic() + timeout_s
        while int(self.stats()[server]["scur"] or 0) > 0:
            if time.monotonic() > deadline:
                raise RuntimeError(f"haproxy: {server} still busy after {timeout_s} s")
            time.sleep(0.01)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)  # soft stop: finish what is in progress
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()


# ---------------------------------------------------------------- the cluster

class Cluster:
    """Namespaces, stores, N replicas and haproxy; a context manager that tears all of it down."""

    def __init__(self, replicas, binary=None, work=None, replica_cores=None, s3="s3rver"):
        self.n = replicas
        self.replica_cores = replica_cores  # {replica index: set of cores}, or None
        self.binary = Path(binary or os.environ.get("UNICORN_BIN") or REPO / "build" / "unicorn-service")
        if not self.binary.is_absolute():
            self.binary = (REPO / self.binary).resolve()
        self._tmp = None
        if work is None:
            work = self._tmp = tempfile.mkdtemp(prefix="unicorn-scaleout-")
        self.work = Path(work)
        self.net = Net(replicas)
        self.stores = Stores(self.net, self.work, s3)
        self.replicas = []
        self.haproxy = None
        self._old_handlers = {}

    def __enter__(self):
        if os.geteuid() != 0:
            raise RuntimeError("the scale-out harness needs root (network namespaces)")
        if not self.binary.exists():
            raise RuntimeError(f"service binary {self.binary} not found: build it first (or set UNICORN_BIN)")
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        try:
            self.net.up()
            self.stores.start()
            self.replicas = [Replica(self.net, i, self.work, self.stores, self.binary)
                             for i in range(1, self.n + 1)]
            for r in self.replicas:
                if self.replica_cores:
                    r.cores = self.replica_cores[r.index]
                r.start()
            self.haproxy = Haproxy(self.work, self.replicas)
            self.haproxy.start()
            for r in self.replicas:
                self.haproxy.wait_status(r.name, "UP")
        except BaseException:
            self.close()
            raise
        say(f"{self.n} replica(s) up behind haproxy on {FRONT[0]}:{FRONT[1]} (namespace {self.net.lb}); "
            f"work directory {self.work}")
        return self

    def _on_signal(self, signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            if self.haproxy:
                self.haproxy.stop()
            for r in self.replicas:
                r.stop()
            self.stores.stop()
        finally:
            self.net.close()
            for sig, handler in self._old_handlers.items():
                signal.signal(sig, handler)
            self._old_handlers.clear()
            if self._tmp and os.environ.get("UNICORN_SCALEOUT_KEEP") == "1":
                say(f"kept {self.work}")
            elif self._tmp:
                shutil.rmtree(self._tmp, ignore_errors=True)
                self._tmp = None

    def processes(self):
        """{label: pid} of every process whose CPU counts: stores, replicas, haproxy."""
        out = {f"store {k}": v for k, v in self.stores.pids().items()}
        for r in self.replicas:
            if r.pid:
                out[f"replica {r.name}"] = r.pid
        if self.haproxy and self.haproxy.proc:
            out["haproxy"] = self.haproxy.proc.pid
        return out


# ---------------------------------------------------------------- paced load

class Load:
    """Paced POST /unicorn through haproxy: `rate` requests/s spread over `workers` keep-alive
    connections, each request a new name PREFIX-W-N, until stop() or `max_s` seconds."""

    def __init__(self, prefix, rate, workers=8, max_s=60, timeout_s=30):
        self.prefix, self.rate, self.workers, self.max_s, self.timeout_s = prefix, rate, workers, max_s, timeout_s
        self.results = []  # (name, status or None, body or error text, latency s)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []

    def _worker(self, w):
        interval = self.workers / self.rate
        conn = None
        n = 0
        t0 = time.monotonic() + w * interval / self.workers
        deadline = time.monotonic() + self.max_s
        while not self._stop.is_set() and time.monotonic() < deadline:
            due = t0 + n * interval
            delay = due - time.monotonic()
            if delay > 0:
                if self._stop.wait(delay):
                    break
            n += 1
            name = f"{self.prefix}-{w}-{n}"
            body = json.dumps({"name": name})
            started = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(*FRONT, timeout=self.timeout_s)
                conn.request("POST", "/unicorn", body, {"Content-Type": "application/json"})
                r = conn.getresponse()
                text = r.read().decode(errors="replace")
                result = (name, r.status, text, time.monotonic() - started)
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                now = time.time()
                result = (name, None, f"{type(e).__name__}: {e} (at {time.strftime('%H:%M:%S', time.gmtime(now))}"
                          f".{int(now * 1000) % 1000:03d})", time.monotonic() - started)
                if conn is not None:
                    conn.close()
                conn = None
            with self._lock:
                self.results.append(result)
        if conn is not None:
            conn.close()

    def start(self):
        for w in range(self.workers):
            t = threading.Thread(target=self._worker, args=(w,), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(self.timeout_s + 5)

    def summary(self):
        statuses = {}
        for _, status, _, _ in self.results:
            statuses[status] = statuses.get(status, 0) + 1
        all_true = [n for n, s, b, _ in self.results if s == 200 and _json(b) == ALL_TRUE]
        lat = sorted(l for _, s, _, l in self.results if s == 200)
        return {
            "sent": len(self.results),
            "status_200": statuses.get(200, 0),
            "non_200": sum(v for k, v in statuses.items() if k not in (200, None)),
            "client_errors": statuses.get(None, 0),
            "all_true": len(all_true),
            "not_all_true_200": statuses.get(200, 0) - len(all_true),
            "p50_ms": round(1000 * lat[len(lat) // 2], 2) if lat else None,
            "p99_ms": round(1000 * lat[min(len(lat) - 1, int(len(lat) * 0.99))], 2) if lat else None,
            "max_ms": round(1000 * lat[-1], 2) if lat else None,
            "failures": [(n, s, b) for n, s, b, _ in self.results if s != 200 or _json(b) != ALL_TRUE][:10],
            "all_true_names": all_true,
        }


def _json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def audit(stores, prefix, all_true_names):
    """Every all-true answer's name in all four stores, and each one's content exactly right."""
    found = stores.names(prefix + "-")
    ok = set(all_true_names)
    missing = {store: sorted(ok - names)[:5] for store, names in found.items() if ok - names}
    good = stores.content_ok(sorted(ok))
    return {"all_true": len(ok), "missing": missing, "content_ok": good,
            "passed": not missing and good == len(ok), "found": found}


# ---------------------------------------------------------------- rolling update

def rolling_update(cluster, mode, rate=80, workers=8, settle_s=1.0):
    """Replaces every replica in turn under paced load. mode "health": SIGTERM and let haproxy
    learn from its checks; "drain": set the server to drain through the runtime API, wait until
    it has no request in progress, then SIGTERM. Returns the figures and the audit."""
    prefix = f"roll-{mode}-{os.urandom(3).hex()}"
    hap = cluster.haproxy
    load = Load(prefix, rate, workers=workers, max_s=120).start()
    steps = []
    try:
        time.sleep(settle_s)
        for r in cluster.replicas:
            step = {"replica": r.name}
            t = time.monotonic()
            if mode == "drain":
                hap.set_state(r.name, "drain")
                hap.wait_idle(r.name)
                step["drain_s"] = round(time.monotonic() - t, 3)
            step["exit_s"], step["exit_status"] = stop_result = r.stop(signal.SIGTERM)
            step["exit_s"] = round(stop_result[0], 3)
            step["start_to_healthy_s"] = round(r.start(), 3)
            if mode == "drain":
                hap.set_state(r.name, "ready")
            hap.wait_status(r.name, "UP")
            step["replaced_s"] = round(time.monotonic() - t, 3)
            steps.append(step)
            say(f"rolling ({mode}): {step}")
        time.sleep(settle_s)
    finally:
        load.stop()
    s = load.summary()
    a = audit(cluster.stores, prefix, s["all_true_names"])
    found = a.pop("found")
    # Where each failed request got to: the stores that hold its name.
    s["failures"] = [(n, st, b, [k for k in found if n in found[k]]) for n, st, b in s["failures"]]
    result = {"mode": mode, "replicas": cluster.n, "rate": rate, "steps": steps,
              **{k: v for k, v in s.items() if k != "all_true_names"}, "audit": a}
    result["passed"] = (s["non_200"] == 0 and s["client_errors"] == 0 and s["not_all_true_200"] == 0
                        and a["passed"])
    return result


# ---------------------------------------------------------------- crash

def crash(cluster, rate=150, workers=16, before_s=2.0, after_s=2.0):
    """SIGKILLs replica r1 under load, starts a new one, and classifies every name sent:
    answered all-true, and for every other one the stores it reached."""
    prefix = f"crash-{os.urandom(3).hex()}"
    victim = cluster.replicas[0]
    load = Load(prefix, rate, workers=workers, max_s=60).start()
    try:
        time.sleep(before_s)
        in_progress = int(cluster.haproxy.stats()[victim.name]["scur"] or 0)
        exit_s, status = victim.stop(signal.SIGKILL)
        staged = len(list(victim.workdir.glob("*.txt")))
        restart_s = victim.start()
        cluster.haproxy.wait_status(victim.name, "UP")
        time.sleep(after_s)
    finally:
        load.stop()
    s = load.summary()
    found = cluster.stores.names(prefix + "-")
    not_ok = [(n, st, b) for n, st, b, _ in load.results if not (st == 200 and _json(b) == ALL_TRUE)]
    classes = {}
    for name, st, body in not_ok:
        where = tuple(k for k in ("mysql", "mongodb", "s3", "dynamodb") if name in found[k])
        key = f"{st} in {'+'.join(where) or 'no store'}"
        classes.setdefault(key, []).append(name)
    return {"replicas": cluster.n, "rate": rate, "in_progress_at_kill": in_progress,
            "kill_to_exit_s": round(exit_s, 3), "restart_to_healthy_s": round(restart_s, 3),
            "staging_files_left": staged,
            **{k: v for k, v in s.items() if k not in ("all_true_names", "failures")},
            "not_all_true": {k: {"count": len(v), "names": v[:3]} for k, v in classes.items()},
            "failures": s["failures"]}


# ---------------------------------------------------------------- scaling

def wrk_run(connections, seconds, prefix):
    out = Path(tempfile.mkstemp(prefix="wrk-", suffix=".json")[1])
    env = dict(os.environ, BENCH_OUT=str(out), BENCH_PREFIX=prefix)
    run(["wrk", "-t", str(connections), "-c", str(connections), "-d", f"{max(1, round(seconds))}s",
         "--timeout", "10s", "-s", str(WRK_LUA), f"http://{FRONT[0]}:{FRONT[1]}/unicorn"], env=env,
        stdout=subprocess.DEVNULL)
    result = json.loads(out.read_text())
    names = Path(str(out) + ".names")
    result["ok_names"] = names.read_text().split()
    out.unlink()
    names.unlink()
    result["rps"] = result["requests"] / (result["duration_us"] / 1e6)
    return result


def scale(cluster, ns=(1, 2, 4), connections=(32, 64), seconds=6.0, rounds=3):
    """Every (N, C) once per round, in an order that alternates round by round; N replicas are the
    first N servers, the others set to maint through the runtime API. Medians over rounds."""
    hap = cluster.haproxy
    configs = [(n, c) for n in ns for c in connections]
    runs = {cfg: [] for cfg in configs}
    prefix = f"scale-{os.urandom(3).hex()}"
    for rnd in range(rounds):
        order = configs if rnd % 2 == 0 else list(reversed(configs))
        for n, c in order:
            for r in cluster.replicas:
                want = int(r.name[1:]) <= n
                hap.set_state(r.name, "ready" if want else "maint")
            for r in cluster.replicas[:n]:
                hap.wait_status(r.name, "UP")
            # A second to open the connections haproxy keeps to the servers.
            wrk_run(c, 1, f"{prefix}-warm-{rnd}-{n}-{c}")
            procs = cluster.processes()
            before = {k: cpu_ticks(p) for k, p in procs.items()}
            before_threads = {k: thread_ticks(p) for k, p in procs.items()}
            t = time.monotonic()
            res = wrk_run(c, seconds, f"{prefix}-{rnd}-{n}-{c}")
            elapsed = time.monotonic() - t
            after = {k: cpu_ticks(p) for k, p in procs.items()}
            after_threads = {k: thread_ticks(p) for k, p in procs.items()}
            counted = [k for k in procs if before[k] is not None and after[k] is not None
                       and (not k.startswith("replica") or int(k.split("r")[-1]) <= n)]
            cpu = {k: round(100 * (after[k] - before[k]) / TICK / elapsed, 1) for k in counted}
            # The busiest thread of each process: a single-threaded server is bound near 100.
            res["busiest_thread_percent"] = {
                k: round(100 * max([after_threads[k][tid] - before_threads[k].get(tid, 0)
                                    for tid in after_threads[k]] or [0]) / TICK / elapsed, 1)
                for k in counted}
            res["cpu_percent"] = cpu
            errors = sum(res["errors"].values())
            say(f"round {rnd + 1}: N={n} c={c}: {res['rps']:.0f} req/s, p50 {res['p50_us'] / 1000:.1f} ms, "
                f"p99 {res['p99_us'] / 1000:.1f} ms, not all-true {res['not_ok']}, errors {errors}; CPU % {cpu}; "
                f"busiest thread % {res['busiest_thread_percent']}")
            runs[(n, c)].append(res)
    for r in cluster.replicas:
        hap.set_state(r.name, "ready")
    rows = []
    for (n, c), rs in runs.items():
        cpu_keys = rs[0]["cpu_percent"].keys()
        rows.append({
            "replicas": n, "connections": c, "rounds": len(rs),
            "rps_median": round(statistics.median(r["rps"] for r in rs), 1),
            "rps_min": round(min(r["rps"] for r in rs), 1), "rps_max": round(max(r["rps"] for r in rs), 1),
            "p50_ms_median": round(statistics.median(r["p50_us"] for r in rs) / 1000, 2),
            "p99_ms_median": round(statistics.median(r["p99_us"] for r in rs) / 1000, 2),
            "not_all_true": sum(r["not_ok"] for r in rs),
            "errors": sum(sum(r["errors"].values()) for r in rs),
            "cpu_percent_median": {k: statistics.median(r["cpu_percent"].get(k, 0) for r in rs) for k in cpu_keys},
            "busiest_thread_percent_median": {k: statistics.median(r["busiest_thread_percent"].get(k, 0) for r in rs)
                                              for k in cpu_keys},
        })
    return rows


def scale_table(rows):
    lines = ["| N | conns | req/s (median; min–max) | p50 ms | p99 ms | not all-true / errors | "
             "CPU % median (busiest thread): stores | replicas | haproxy |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        cpu = r["cpu_percent_median"]
        busiest = r["busiest_thread_percent_median"]
        st = ", ".join(f"{k[len('store '):]} {v:.0f} ({busiest.get(k, 0):.0f})" for k, v in cpu.items()
                       if k.startswith("store "))
        reps = ", ".join(f"{v:.0f}" for k, v in sorted(cpu.items()) if k.startswith("replica"))
        lines.append(f"| {r['replicas']} | {r['connections']} | {r['rps_median']:.0f} ({r['rps_min']:.0f}–"
                     f"{r['rps_max']:.0f}) | {r['p50_ms_median']:.1f} | {r['p99_ms_median']:.1f} | "
                     f"{r['not_all_true']} / {r['errors']} | {st} | {reps} | {cpu.get('haproxy', 0):.0f} |")
    return "\n".join(lines)


# ---------------------------------------------------------------- command line

def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    pr = sub.add_parser("rolling")
    pr.add_argument("--replicas", type=int, default=3)
    pr.add_argument("--rate", type=float, default=80)
    pr.add_argument("--mode", choices=("health", "drain", "both"), default="both")
    pr.add_argument("--runs", type=int, default=1)
    pc = sub.add_parser("crash")
    pc.add_argument("--replicas", type=int, default=2)
    pc.add_argument("--rate", type=float, default=150)
    pc.add_argument("--runs", type=int, default=1)
    ps = sub.add_parser("scale")
    ps.add_argument("--replicas", default="1,2,4")
    ps.add_argument("--connections", default="32,64")
    ps.add_argument("--seconds", type=float, default=6)
    ps.add_argument("--rounds", type=int, default=3)
    ps.add_argument("--json")
    ps.add_argument("--s3", choices=("s3rver", "radosgw"), default="s3rver")
    ps.add_argument("--pin", action="store_true",
                    help="one core of its own for each replica (the Kubernetes manifest's CPU limit is 1)")
    args = p.parse_args()

    ok = True
    if args.cmd == "rolling":
        modes = ("health", "drain") if args.mode == "both" else (args.mode,)
        with Cluster(args.replicas) as cluster:
            for _ in range(args.runs):
                for mode in modes:
                    res = rolling_update(cluster, mode, rate=args.rate)
                    print(json.dumps(res), flush=True)
                    ok &= res["passed"]
    elif args.cmd == "crash":
        with Cluster(args.replicas) as cluster:
            for _ in range(args.runs):
                print(json.dumps(crash(cluster, rate=args.rate)), flush=True)
    else:
        ns = tuple(int(x) for x in args.replicas.split(","))
        conns = tuple(int(x) for x in args.connections.split(","))
        cores = sorted(os.sched_getaffinity(0))
        pin = {i: {cores[-i]} for i in range(1, max(ns) + 1)} if args.pin else None
        with Cluster(max(ns), replica_cores=pin, s3=args.s3) as cluster:
            rows = scale(cluster, ns, conns, args.seconds, args.rounds)
        if args.json:
            Path(args.json).write_text(json.dumps({"rows": rows}, indent=1) + "\n")
        print(scale_table(rows))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
