"""Hostile clients on raw sockets: idle hordes, slow trickles, connection floods up to the
descriptor limit, recordings piling up behind a stalled store, oversized and malformed requests,
broken chunked encodings, pipelined floods, bad UTF-8 and deep JSON. Each gets a 4xx answer or a closed connection, the process never dies,
and other callers keep getting /healthz answered. The long variants live in scripts/faults.sh."""

import json
import os
import resource
import selectors
import socket
import threading
import time

import pytest
import requests

from conftest import NoMemoryCgroup, base_config, unicorn_bin
from fakes import FakeEndpoint, Trickle

HOST, PORT = "127.0.0.1", 8080
MIB = 1024 * 1024
HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
METRICS_PORT = 9464


def connect(timeout=5):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Reader:
    """Answers read off one socket in order; bytes of later answers are kept for the next."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def answer(self, timeout=5):
        """The status code of the next answer (its body read and dropped), or None when the
        server closed (or reset) the connection without one."""
        self.sock.settimeout(timeout)
        try:
            while b"\r\n\r\n" not in self.buf:
                self._fill()
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            lines = head.split(b"\r\n")
            status = int(lines[0].split(b" ")[1])
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(self.buf) < length:
                self._fill()
            self.buf = self.buf[length:]
            return status
        except (EOFError, ConnectionResetError, BrokenPipeError):
            return None


def read_answer(sock, timeout=5):
    """The status of the one answer expected on SOCK, or None when it was closed instead."""
    return Reader(sock).answer(timeout)


def closed_by_peer(sock, timeout=3):
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def send_quietly(sock, data):
    """Sends what the server takes; a server that answers and closes early is fine."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def healthz_latency(timeout=3):
    """Seconds a fresh connection takes to get /healthz answered 200; fails otherwise."""
    start = time.monotonic()
    with connect(timeout) as s:
        s.sendall(HEALTHZ)
        assert read_answer(s, timeout) == 200
    return time.monotonic() - start


def assert_serving(svc):
    assert svc.proc.poll() is None, f"service died:\n{svc.log()[-4000:]}"
    healthz_latency()


def raise_nofile(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, max(hard, n)))
        except (ValueError, OSError):
            pytest.skip(f"cannot raise RLIMIT_NOFILE to {n} (hard limit {hard})")
    return soft, hard


@pytest.fixture
def nofile():
    """Restores the test process's descriptor limit afterwards."""
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, saved)


class Watchdog:
    """Polls /healthz on fresh connections from a thread while a test misbehaves; records
    every latency and every failure."""

    def __init__(self, interval=0.1):
        self.interval, self.latencies, self.failures = interval, [], []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.latencies.append(healthz_latency())
            except Exception as e:  # noqa: BLE001 -- any failure is what we record
                self.failures.append(repr(e))
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)


# ---------------------------------------------------------------- many connections


def test_two_thousand_idle_connections(service, nofile):
    raise_nofile(4096)
    svc = service()
    idle = []
    try:
        with Watchdog() as dog:
            for _ in range(2000):
                idle.append(connect())
            time.sleep(0.5)
        assert not dog.failures
        assert_serving(svc)
        # Idle connections are kept (the idle time-out is 75 s) and still serve.
        for s in idle[::100]:
            s.sendall(HEALTHZ)
            assert read_answer(s) == 200
    finally:
        for s in idle:
            s.close()
    assert_serving(svc)


def test_ten_thousand_connections_at_once(service, nofile):
    """Opened as fast as the kernel lets us, with the service's limit as inherited (raised
    here so that it can hold them all): every one is accepted and answered."""
    raise_nofile(12000)
    svc = service()
    socks = []
    sel = selectors.DefaultSelector()
    try:
        for _ in range(10000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((HOST, PORT))
            socks.append(s)
            sel.register(s, selectors.EVENT_WRITE)
        deadline = time.monotonic() + 30
        pending = len(socks)
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(1):
                sel.unregister(key.fileobj)
                pending -= 1
        assert pending == 0, f"{pending} connects did not complete"
        assert_serving(svc)
        # Every connection is live: one request on each, answered.
        for s in socks:
            s.setblocking(True)
            s.sendall(HEALTHZ)
        answered = sum(read_answer(s, 20) == 200 for s in socks)
        assert answered == len(socks)
    finally:
        for s in socks:
            s.close()
        sel.close()
    assert_serving(svc)


# A head of 15.5 KiB (500 small fields), just under the 16 KiB limit.
BIG_HEAD_FIELDS = b"".join(b"X-Field-%03d: %s\r\n" % (i, b"v" * 16) for i in range(500))
IDLE_AFTER_BIG_HEADS = [
    # (case, port, request line, its status, the listener's connection ceiling when below
    # 12 000, its budget for read buffers in MiB). /metrics itself is not asked: a scrape
    # lists the service's descriptors, which takes long with thousands open.
    ("service listener", PORT, b"GET /healthz HTTP/1.1", 200, None, 32),
    ("metrics listener", METRICS_PORT, b"GET /nope HTTP/1.1", 404, 1024, 4),
]
# What an idle connection may hold in the service's own memory (measured 2.4-2.5 KiB; it held
# 58-65 KiB after a big head before).
IDLE_CONNECTION_KIB = 6


def connect_from(i, port, timeout=30):
    """A connection from 127.0.X.Y: spread over source addresses, connect() never searches
    long for a free local port among thousands in use."""
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
    s.bind((f"127.0.{1 + i // 250}.{1 + i % 250}", 0))
    s.settimeout(timeout)
    s.connect((HOST, port))
    return s


@pytest.mark.parametrize("case,port,line,status,ceiling,budget_mib", IDLE_AFTER_BIG_HEADS,
                         ids=[c[0] for c in IDLE_AFTER_BIG_HEADS])
def test_idle_connections_after_big_heads_hold_little(service, nofile, memory_cgroup, case, port, line, status,
                                                      ceiling, budget_mib):
    """Up to 12 000 keep-alive connections (as many as the descriptor limit allows), each
    answered one request with a 15.5 KiB head, then idle: what the head took is given back,
    so each idle connection holds a few KiB, and inside a memory cgroup of the Deployment's
    limit the service survives them all. Past a listener's connection ceiling a connection is
    closed at once. Before, 2 000 of them held 100 MiB more, 12 000 705 MiB, and 6 000 got the
    service killed in such a cgroup."""
    # Under AddressSanitizer (a quarantine of 256 MiB, padded blocks) or ThreadSanitizer
    # (shadow memory) the service's memory says nothing of its own: only the behaviour is
    # checked, on fewer connections (a sanitized build reads a big head slowly: 12 000 would
    # outlast the 75 s idle time-out of the first).
    measured = not has_memory_sanitizer()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    count = min(12000 if measured else 3000, hard - 500)
    if count < 2000:
        pytest.skip(f"the descriptor limit ({hard}) allows fewer than 2 000 connections")
    raise_nofile(count + 400)
    # Inside the Deployment's memory limit where the machine allows it, else RSS alone.
    group = memory_cgroup(DEPLOYMENT_MEMORY // MIB, optional=True) if measured else NoMemoryCgroup()
    svc = service(env={"UNICORN_METRICS_ADDRESS": f"127.0.0.1:{METRICS_PORT}"}, launcher=group.launcher)
    request = line + b"\r\nHost: x\r\n" + BIG_HEAD_FIELDS + b"\r\n"
    assert len(request) < 16 * 1024
    # Warmed up: the threads and buffers one exchange brings to life are there already.
    for _ in range(3):
        with socket.create_connection((HOST, port), timeout=10) as s:
            s.sendall(request)
            assert read_answer(s, 10) == status
    before = vm_rss_mib(svc.proc.pid)
    socks, answers = [], []
    try:
        for i in range(count):
            s = connect_from(i, port)
            socks.append(s)
            send_quietly(s, request)
            answers.append(read_answer(s, 30))
        time.sleep(0.5)
        assert svc.proc.poll() is None, f"service died:\n{svc.log()[-4000:]}"
        assert not group or group.oom_kills() == 0
        kept = min(count, ceiling or count)
        assert answers[:kept] == [status] * kept, case
        assert answers[kept:] == [None] * (count - kept), case  # closed at once
        grown_kib = (vm_rss_mib(svc.proc.pid) - before) * 1024 / kept
        assert grown_kib < IDLE_CONNECTION_KIB or not measured, f"{case}: {grown_kib:.1f} KiB per idle connection"
        # Idle, not dropped: they still serve.
        for s in socks[:kept:max(1, kept // 20)]:
            s.sendall(request)
            assert read_answer(s, 10) == status, case
    finally:
        for s in socks:
            s.close()
    assert_serving(svc)


@pytest.mark.parametrize("case,port,line,status,ceiling,budget_mib", IDLE_AFTER_BIG_HEADS,
                         ids=[c[0] for c in IDLE_AFTER_BIG_HEADS])
def test_unfinished_big_heads_share_one_read_budget(service, nofile, case, port, line, status, ceiling,
                                                      budget_mib):
    """Thousands of connections each send a 15.5 KiB head without its end and wait: what
    reading them takes (parsed fields, read buffers) shares one budget (32 MiB; the metrics
    listener's 4 MiB), past which a head gets 503 with Retry-After and a close; the service's
    memory stays within the budget and the connections' fixed parts (was 34 KiB per
    connection: 428 MiB for 12 000), and it serves again once they are gone."""
    measured = not has_memory_sanitizer()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    count = min(6000, hard - 500, ceiling or 6000)
    raise_nofile(count + 400)
    svc = service(env={"UNICORN_METRICS_ADDRESS": f"127.0.0.1:{METRICS_PORT}"})
    unfinished = line + b"\r\nHost: x\r\n" + BIG_HEAD_FIELDS
    before = vm_rss_mib(svc.proc.pid)
    socks = []
    try:
        for i in range(count):
            s = connect_from(i, port)
            socks.append(s)
            send_quietly(s, unfinished)
        time.sleep(1.0)
        assert svc.proc.poll() is None, f"service died:\n{svc.log()[-4000:]}"
        grown = vm_rss_mib(svc.proc.pid) - before
        # The heap's own share beside the budget: blocks freed and not all taken again.
        bound = 2 * budget_mib + count * IDLE_CONNECTION_KIB / 1024
        assert grown < bound or not measured, f"{case}: RSS grew by {grown:.0f} MiB (bound {bound:.0f})"
        # Each of these heads takes more than 16 KiB of the budget (its parsed fields), so at
        # most this many are held; the rest are refused as the service reads them (a sanitized
        # build reads them slowly: the refusals are collected until then, 20 s at most).
        most_held = budget_mib * 1024 // 16
        refused = []
        sel = selectors.DefaultSelector()
        for s in socks:
            sel.register(s, selectors.EVENT_READ)
        deadline = time.monotonic() + 20
        while count - len(refused) > most_held and time.monotonic() < deadline:
            for key, _ in sel.select(0.5):
                sel.unregister(key.fileobj)
                refused.append(read_full(key.fileobj, 5))
        sel.close()
        assert count - len(refused) <= most_held, case
        assert refused, f"{case}: no head refused"
        assert_refused_for_now(refused)
    finally:
        for s in socks:
            s.close()
    time.sleep(0.5)
    assert_serving(svc)


def has_memory_sanitizer():
    """True when the service binary is built with AddressSanitizer or ThreadSanitizer, whose
    shadow memory, padding and quarantine make its memory say nothing of its own."""
    with open(unicorn_bin(), "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def has_vptr_check():
    """True when the service binary carries UBSan's dynamic-type (vptr) check."""
    with open(unicorn_bin(), "rb") as f:
        return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()


def test_descriptor_limit_is_survived(service, nofile):
    """The service inherits a small descriptor limit; a flood exhausts it. Accept failures
    must not spin the process or kill it; connections it holds keep working, and it accepts
    again once descriptors are free."""
    if has_vptr_check():
        pytest.skip("UBSan's vptr check probes memory through a pipe: with no descriptor left the "
                    "probe fails and it reports 'invalid vptr' for a sound object")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        svc = service()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    raise_nofile(4096)
    keeper = connect()
    flood = []
    try:
        for _ in range(1000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((HOST, PORT))
            flood.append(s)
        time.sleep(1.0)
        ticks = os.sysconf("SC_CLK_TCK")

        def cpu_s():
            with open(f"/proc/{svc.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / ticks

        before = cpu_s()
        time.sleep(2.0)
        busy = (cpu_s() - before) / 2.0
        assert svc.proc.poll() is None
        assert busy < 0.5, f"service used {busy:.0%} of a core while out of descriptors"
        # A connection accepted before the flood is still served.
        keeper.sendall(HEALTHZ)
        assert read_answer(keeper) == 200
        log = svc.log()
        assert "accept failed" in log
        # Retries are paced (one every 50 ms), not a tight loop of error lines.
        assert log.count("accept failed") < 200
    finally:
        for s in flood:
            s.close()
        keeper.close()
    deadline = time.monotonic() + 10
    while True:
        try:
            healthz_latency(1)
            break
        except (AssertionError, OSError):
            assert time.monotonic() < deadline, "service does not accept again after the flood"
    assert_serving(svc)


def test_file_size_limit_does_not_end_the_process(service, mysql_conn, unique_name):
    """The log on disk reaches the service's RLIMIT_FSIZE: the write fails (EFBIG) and the line is
    lost, but the process goes on serving. SIGXFSZ's default action would end it in the middle
    of whatever it was doing, with a recording's writes done and answered to nobody."""
    svc = service()
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE, (svc.log_path.stat().st_size + 16, hard))
    name = unique_name("fsize")
    for _ in range(3):
        with connect(10) as s:
            s.sendall(post(json.dumps({"name": name}).encode()))
            got = read_full(s, 30)
        assert got is not None and got[0] == 200
        time.sleep(0.1)  # the log writer's turn
    assert svc.proc.poll() is None, f"service ended with {svc.proc.returncode}"
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 3
    assert_serving(svc)


# ---------------------------------------------------------------- a stalled store


# Recordings the service admits at once: 64 on its workers and 64 waiting (README, Limits).
ADMITTED = 64 + 64


def assert_refused_for_now(answers):
    """Every answer of ANSWERS (read_full's) is 503 with Retry-After: 1 and a close."""
    for got in answers:
        assert got is not None and got[0] == 503 and got[1].get("retry-after") == "1", got
        assert got[1].get("connection") == "close"


def read_full(sock, timeout=5):
    """(status, lower-case header dict, body) of the next answer on SOCK, or None when it was
    closed without one."""
    sock.settimeout(timeout)
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            buf += chunk
        head, body = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        while len(body) < int(headers.get("content-length", "0")):
            chunk = sock.recv(65536)
            if not chunk:
                return None
            body += chunk
        return int(lines[0].split()[1]), headers, body
    except (ConnectionResetError, BrokenPipeError):
        return None


def test_recordings_beyond_the_bound_get_503_while_a_store_stalls(backends, service, mysql_conn, mongo,
                                                                   unique_name):
    """With the document store frozen, every recording admitted waits; those beyond the bound get
    a fast 503 with Retry-After (their bodies never read, no store touched), /healthz keeps
    answering, and every 200 given once the store is back is a real recording. (The document
    store holds an insert for as long as its time-outs, here a minute, allow; a frozen MySQL
    would answer each recording within its step's 3 s bound.)"""
    cfg = base_config(backends)
    cfg["docdb"]["uri"] = ("mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=60000&connectTimeoutMS=60000"
                           "&socketTimeoutMS=60000")
    svc = service(config=cfg)
    assert svc.post(unique_name("bound-warm")).json()["mongodb"] is True  # the pool knows the server
    n = ADMITTED + 24
    names = [unique_name("bound") for _ in range(n)]
    socks = {}
    sel = selectors.DefaultSelector()
    backends.pause("mongo")
    try:
        for name in names:
            s = connect(30)
            s.sendall(post(json.dumps({"name": name}).encode()))
            socks[s] = name
            sel.register(s, selectors.EVENT_READ)
        answered = {}
        deadline = time.monotonic() + 10
        while len(answered) < n - ADMITTED and time.monotonic() < deadline:
            for key, _ in sel.select(0.5):
                sel.unregister(key.fileobj)
                answered[key.fileobj] = read_full(key.fileobj)
        time.sleep(0.5)  # nothing else is answered while the store is frozen
        for key, _ in sel.select(0):
            answered[key.fileobj] = read_full(key.fileobj)
        assert len(answered) == n - ADMITTED, f"{len(answered)} answered during the stall"
        for s, got in answered.items():
            assert got is not None, "closed without an answer"
            status, headers, body = got
            assert status == 503, body
            assert headers.get("retry-after") == "1"
            assert headers.get("content-type") == "application/json"
            assert json.loads(body) == {"error": "Service Unavailable"}
            if headers.get("connection") == "close":
                assert closed_by_peer(s)  # refused at its head: its body was never read
            else:
                # Refused once its body was whole: the connection is still framed right.
                s.sendall(HEALTHZ)
                assert read_full(s)[0] == 200
        # Beyond the bound, a client waiting for 100 Continue gets the 503 instead.
        with connect() as s:
            s.sendall(b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            assert read_full(s)[0] == 503
        # A refused request without a body leaves the connection usable.
        with connect() as s:
            s.sendall(b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + HEALTHZ)
            reader = Reader(s)
            assert [reader.answer(), reader.answer()] == [503, 200]
        assert healthz_latency() < 1.0
    finally:
        backends.resume("mongo")
    waiting = {s: name for s, name in socks.items() if s not in answered}
    ok = []
    for s, name in waiting.items():
        got = read_full(s, 30)
        assert got is not None and got[0] == 200, got
        assert json.loads(got[2])["mysql"] is True and json.loads(got[2])["mongodb"] is True
        ok.append(name)
    for s in socks:
        s.close()
    refused = [name for s, name in socks.items() if s in answered]
    with mysql_conn().cursor() as cur:
        for name in ok:
            cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
            assert cur.fetchone()[0] == 1, name
        for name in refused:
            cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
            assert cur.fetchone()[0] == 0, name
    assert mongo.test.unicorns.count_documents({"name": {"$in": refused}}) == 0
    assert mongo.test.unicorns.count_documents({"name": {"$in": ok}}) == len(ok)
    assert_serving(svc)


def vm_rss_mib(pid):
    for line in open(f"/proc/{pid}/status", encoding="ascii"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


# Routes that read no body, on both listeners: a body sent to them is dropped as it arrives.
BODILESS_ROUTES = [
    # (case, port, request line, status once the body is whole)
    ("POST to an unknown path", PORT, b"POST /nope HTTP/1.1", 404),
    ("GET /healthz with a body", PORT, b"GET /healthz HTTP/1.1", 200),
    ("POST /unicorn/ (307)", PORT, b"POST /unicorn/ HTTP/1.1", 307),
    ("GET /unicorn (405)", PORT, b"GET /unicorn HTTP/1.1", 405),
    ("POST /metrics on the metrics port", METRICS_PORT, b"POST /metrics HTTP/1.1", 405),
]


@pytest.mark.parametrize("case,port,line,status", BODILESS_ROUTES, ids=[c[0] for c in BODILESS_ROUTES])
def test_bodies_of_routes_that_read_none_are_not_held(service, nofile, case, port, line, status):
    """300 connections each sending 1 MiB less one byte: the service holds none of it (was
    300 MiB more), and each is answered once its body is whole."""
    raise_nofile(4096)
    svc = service(env={"UNICORN_METRICS_ADDRESS": f"127.0.0.1:{METRICS_PORT}"})
    before = vm_rss_mib(svc.proc.pid)
    body = b"a" * MIB
    socks = []
    try:
        for _ in range(300):
            s = socket.create_connection((HOST, port), timeout=10)
            s.sendall(line + b"\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % MIB + body[:-1])
            socks.append(s)
        time.sleep(1)  # what was sent is read
        grown = vm_rss_mib(svc.proc.pid) - before
        assert grown < 64, f"{case}: RSS grew by {grown:.0f} MiB"
        for s in socks:
            s.sendall(body[-1:])
        for s in socks:
            assert read_answer(s, 10) == status, case
    finally:
        for s in socks:
            s.close()
    assert_serving(svc)


# ---------------------------------------------------------------- slow clients


def test_slow_bodies_hold_no_place_and_are_cut_with_408(service, mysql_conn, unique_name):
    """More recordings than there are places send their head and trickle their body a byte
    every 0.5 s: a complete recording is still taken in at once (was 503), and each slow body
    is cut with 408 once it falls behind the minimum rate (1 KiB/s after 2 s)."""
    svc = service()
    slow = []
    for _ in range(ADMITTED + 32):
        s = connect(15)
        s.sendall(b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100\r\n\r\n{")
        slow.append(s)
    start = time.monotonic()
    time.sleep(0.5)
    for s in slow:
        send_quietly(s, b" ")
    name = unique_name("past-slow-bodies")
    r = svc.post(name, timeout=10)
    assert r.status_code == 200, r.text
    assert r.json()["mysql"] is True
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 1
    cut = {}
    sel = selectors.DefaultSelector()
    for s in slow:
        sel.register(s, selectors.EVENT_READ)
    while len(cut) < len(slow) and time.monotonic() - start < 10:
        for key, _ in sel.select(0.5):
            sel.unregister(key.fileobj)
            cut[key.fileobj] = (read_full(key.fileobj), time.monotonic() - start)
        for s in slow:
            if s not in cut:
                send_quietly(s, b" ")
    for s in slow:
        s.close()
    assert len(cut) == len(slow), f"{len(slow) - len(cut)} slow bodies never cut"
    for got, at in cut.values():
        assert got is not None and got[0] == 408, got
        assert got[1].get("connection") == "close"
        assert json.loads(got[2]) == {"error": "Request Timeout"}
        assert 1.5 < at < 8, at
    assert_serving(svc)


def test_bodies_being_read_share_one_byte_budget(service, unique_name):
    """Bodies the service holds, being read or waiting, have one ceiling (128 MiB): beyond it
    a body gets 503 and a close, and once the holders are gone recording is taken in again."""
    svc = service()
    holders = []
    try:
        for _ in range(140):
            s = connect(15)
            send_quietly(s, b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % MIB
                         + b" " * (MIB - 1))
            holders.append(s)
        sel = selectors.DefaultSelector()
        for s in holders:
            sel.register(s, selectors.EVENT_READ)
        # Until what the service holds is within the ceiling and no refusal came for 1 s
        # (before the holders' 10 s request time-out).
        refused, quiet_since, deadline = [], time.monotonic(), time.monotonic() + 7
        while time.monotonic() < deadline:
            ready = sel.select(0.2)
            for key, _ in ready:
                sel.unregister(key.fileobj)
                refused.append(read_full(key.fileobj))
            if ready:
                quiet_since = time.monotonic()
            elif len(holders) - len(refused) <= 128 and time.monotonic() - quiet_since > 1:
                break
        # 128 MiB holds at most 128 of these bodies less a byte each (fewer when those that
        # crossed the ceiling held a share of it at that moment); the others are refused.
        held = len(holders) - len(refused)
        assert 96 <= held <= 128, held
        assert_refused_for_now(refused)
    finally:
        for s in holders:
            s.close()
    time.sleep(0.5)
    padded = json.dumps({"name": unique_name("budget"), "pad": " " * (MIB - 100)})
    r = requests.post(f"{svc.url}/unicorn", data=padded, headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 200 and r.json()["mysql"] is True
    assert_serving(svc)


def test_slowloris_header_trickle_is_cut_by_the_request_timeout(service):
    svc = service()
    trickles = [connect() for _ in range(20)]
    start = time.monotonic()
    for s in trickles:
        s.sendall(b"POST /unicorn HTTP/1.1\r\nHost: x\r\n")
    closed_at = {}
    with Watchdog(0.5) as dog:
        while len(closed_at) < len(trickles) and time.monotonic() - start < 20:
            for i, s in enumerate(trickles):
                if i in closed_at:
                    continue
                try:
                    s.sendall(b"X")  # one header byte at a time, never a full line
                    s.settimeout(0.01)
                    if s.recv(1) == b"":
                        closed_at[i] = time.monotonic() - start
                except socket.timeout:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    closed_at[i] = time.monotonic() - start
            time.sleep(0.25)
    for s in trickles:
        s.close()
    assert len(closed_at) == len(trickles), "a trickling client was never cut off"
    # 10 s from the first byte; a generous margin for a loaded machine.
    assert max(closed_at.values()) < 15
    assert min(closed_at.values()) > 8
    assert not dog.failures
    assert_serving(svc)


# ---------------------------------------------------------------- oversized and malformed


def chunked(*chunks):
    return b"".join(chunks)


BAD_REQUESTS = [
    # (case, bytes sent, statuses accepted; None means "closed without an answer")
    ("request line of 64 KiB", b"GET /" + b"a" * (64 * 1024) + b" HTTP/1.1\r\nHost: x\r\n\r\n", {431, 400}),
    ("header of 1 MiB", b"GET / HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * MIB + b"\r\n\r\n", {431}),
    ("10000 tiny headers", b"GET / HTTP/1.1\r\n" + b"a: b\r\n" * 10000 + b"\r\n", {431}),
    ("body of 8 MiB declared and sent",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n" + b"a" * (8 * MIB), {413}),
    ("Content-Length beyond 2^64",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", {400, 413}),
    ("negative Content-Length", b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", {400}),
    ("two different Content-Lengths",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", {400}),
    ("Content-Length and chunked",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     {400}),
    ("chunk size not hex",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", {400}),
    ("chunk size of 2^64",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", {400, 413}),
    ("chunk larger than the body limit",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + b"a" * (2 * MIB),
     {413}),
    ("chunk without its CRLF",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n", {400}),
    ("chunk extension garbage",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;\x01\x02\r\n{}\r\n0\r\n\r\n", {400}),
    ("trailer without colon",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad trailer\r\n\r\n", {400}),
    # What follows the head here would be read as a second request (smuggled past a proxy
    # that takes the body as gzip data); RFC 9112 6.3 wants 400 and a close.
    ("chunked not last",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
     b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", {400, 501}),
    ("NUL in a header value", b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", {400}),
    ("bare CR in the request line", b"GET /\r HTTP/1.1\r\nHost: x\r\n\r\n", {400}),
    ("space before the colon", b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", {400}),
    ("obsolete line folding", b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", {400, 200}),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {400, 404, 405}),
    ("version 9.9", b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", {400, 505}),
    ("method of 1000 letters", b"A" * 1000 + b" / HTTP/1.1\r\nHost: x\r\n\r\n", {400, 405}),
    ("binary garbage", bytes(range(256)) * 16, {400}),
    # Framing a proxy may read another way: each refused and closed.
    ("bare LF line ends", b"GET / HTTP/1.1\nHost: x\n\n", {400}),
    ("obs-fold in Content-Length",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n 0\r\n\r\n{}", {400}),
    ("obs-fold in Transfer-Encoding",
     b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\n chunked\r\n\r\n0\r\n\r\n", {400}),
    ("chunked twice", b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}),
    ("Content-Length with a sign", b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\n{}", {400}),
    ("tab before the colon", b"GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", {400}),
    ("no Host", b"GET / HTTP/1.1\r\nX-A: a\r\n\r\n", {400}),
    ("two Hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}),
    ("HTTP version in lower case", b"GET / http/1.1\r\nHost: x\r\n\r\n", {400}),
]


@pytest.mark.parametrize("case,data,statuses", BAD_REQUESTS,
                         ids=[c.values[0] if hasattr(c, "values") else c[0] for c in BAD_REQUESTS])
def test_bad_request_gets_4xx_or_close(service, case, data, statuses):
    svc = service()
    s = connect()
    try:
        send_quietly(s, data)
        status = read_answer(s)
        assert status in statuses | {None}, f"{case}: answered {status}"
        if status in (400, 413, 431):
            # A request the server could not read to its end: what follows can't be trusted.
            assert closed_by_peer(s), f"{case}: connection kept open after {status}"
    finally:
        s.close()
    assert_serving(svc)


# ---------------------------------------------------------------- pipelining


def test_pipelined_flood_is_answered_in_order(service):
    svc = service()
    n = 2000
    with connect(10) as s:
        reqs = []
        for i in range(n):
            target = b"/healthz" if i % 3 else b"/nope"
            reqs.append(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        sender = threading.Thread(target=send_quietly, args=(s, b"".join(reqs)))
        sender.start()
        reader = Reader(s)
        statuses = [reader.answer(10) for _ in range(n)]
        sender.join(10)
    assert statuses == [200 if i % 3 else 404 for i in range(n)]
    assert_serving(svc)


def test_pipelined_flood_never_read_does_not_stall_others(service):
    """A client that pipelines without reading fills its own socket buffers; the server's
    write time-out deals with it, and other callers are not held up meanwhile."""
    svc = service()
    s = connect()
    s.setblocking(False)
    sent = 0
    data = HEALTHZ * 1000
    deadline = time.monotonic() + 3
    with Watchdog() as dog:
        while time.monotonic() < deadline:
            try:
                sent += s.send(data)
            except BlockingIOError:
                time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                break
    s.close()
    assert sent > 0
    assert not dog.failures
    assert max(dog.latencies) < 1.0
    assert_serving(svc)


# ---------------------------------------------------------------- bodies


def post(body, content_type=b"application/json"):
    return (b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


BAD_BODIES = [
    ("invalid UTF-8 in the name", b'{"name":"\xc3\x28"}'),
    ("UTF-16 surrogate bytes", b'{"name":"\xed\xa0\x80"}'),
    ("overlong encoding", b'{"name":"\xc0\xaf"}'),
    ("lone surrogate escape", b'{"name":"\\ud800"}'),
    ("array nested 100000 deep", b"[" * 100000 + b"]" * 100000),
    ("object nested 50000 deep", b'{"a":' * 50000 + b"1" + b"}" * 50000),
    ("name nested 10000 deep", b'{"name":' + b"[" * 10000 + b"]" * 10000 + b"}"),
    ("unterminated nesting", b"[" * 900000),
    ("number with 500000 digits", b'{"name":1' + b"0" * 500000 + b"}"),
    ("truncated escape", b'{"name":"\\u12'),
    ("NUL byte outside a string", b'{"name":"a"\x00}'),
]


@pytest.mark.parametrize("case,body", BAD_BODIES, ids=[c[0] for c in BAD_BODIES])
def test_hostile_body_is_422_and_records_nothing(service, mysql_conn, case, body):
    svc = service()
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns")
        before = cur.fetchone()[0]
    with connect() as s:
        send_quietly(s, post(body))
        assert read_answer(s) == 422
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns")
        assert cur.fetchone()[0] == before
    assert_serving(svc)


# ---------------------------------------------------------------- memory of decoded bodies

DEPLOYMENT_MEMORY = 256 * MIB  # the Deployment's memory limit


@pytest.fixture
def deployment_memory(memory_cgroup):
    """The Deployment's memory limit as a cgroup (conftest's memory_cgroup), swap included;
    a NoMemoryCgroup where the machine gives none, or where a sanitizer's shadow memory and
    quarantine make the service's memory say nothing of its own (then only the answers are
    checked)."""
    if has_memory_sanitizer():
        return NoMemoryCgroup()
    return memory_cgroup(DEPLOYMENT_MEMORY // MIB, optional=True)


def assert_memory_given_back(svc, idle, label, group):
    """The burst's peak stayed inside the Deployment's memory and what is held afterwards is
    near idle; not asserted under a sanitizer (see deployment_memory)."""
    peak, held = vm_hwm_mib(svc.proc.pid), vm_rss_mib(svc.proc.pid)
    print(f"{label}: RSS idle {idle:.0f} MiB, peak {peak:.0f} MiB, held after {held:.0f} MiB, "
          f"cgroup peak {group.peak_mib()} MiB")
    if has_memory_sanitizer():
        return
    assert peak < DEPLOYMENT_MEMORY / MIB
    assert held < idle + 64, f"{held:.0f} MiB held after the burst (idle: {idle:.0f} MiB)"


def vm_hwm_mib(pid):
    for line in open(f"/proc/{pid}/status", encoding="ascii"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def padded_body(name, unit, size=1_000_000):
    """{"name": NAME, "pad": [UNIT UNIT ... 0]} of about SIZE bytes."""
    head = b'{"name":' + json.dumps(name).encode() + b',"pad":['
    return head + unit * ((size - len(head)) // len(unit)) + b"0]}"


def post_from_clients(bodies_of, clients=64, per_client=2):
    """Each of CLIENTS threads posts its PER_CLIENT bodies (bodies_of(client, i)) on one
    keep-alive connection, all at once; returns every (status, answer) by client."""
    got = [[] for _ in range(clients)]
    start = threading.Barrier(clients)

    def client(k):
        bodies = [bodies_of(k, i) for i in range(per_client)]
        start.wait()
        try:
            with connect(60) as s:
                for body in bodies:
                    send_quietly(s, post(body))
                    answer = read_full(s, 60)
                    got[k].append(None if answer is None else (answer[0], answer[2]))
        except OSError:  # refused: the service is gone
            got[k].append(None)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return got


# (case, the unit repeated ~250,000 times (a quarter of a million tiny values) in an ignored member)
TINY_VALUES = [
    ("arrays", b"[0],"),
    ("objects", b'{"a":0},'),
]


@pytest.mark.parametrize("case,unit", TINY_VALUES, ids=[c[0] for c in TINY_VALUES])
def test_bodies_of_tiny_values_fit_the_deployment_memory(service, mysql_conn, deployment_memory, unique_name, case,
                                                         unit):
    """64 clients each post two 1 MiB bodies that hold a name and ~250,000 tiny values to ignore
    (a tree of them took 15 times the body: 980 MiB). In a cgroup of the Deployment's 256 MiB
    (else by VmHWM): every recording is answered and recorded, nothing is killed, and the memory
    is given back afterwards."""
    svc = service(launcher=deployment_memory.launcher)
    idle = vm_rss_mib(svc.proc.pid)
    names = [[unique_name(f"tiny-{case}-{k}-{i}") for i in range(2)] for k in range(64)]
    got = post_from_clients(lambda k, i: padded_body(names[k][i], unit))
    assert svc.proc.poll() is None, f"service died (in a {DEPLOYMENT_MEMORY // MIB} MiB cgroup: " \
                                    f"{bool(deployment_memory.path)}):\n{svc.log()[-2000:]}"
    for answers in got:
        assert [a and (a[0], json.loads(a[1])) for a in answers] == [(200, {"mysql": True, "mongodb": True,
                                                                            "s3": True, "dynamodb": True})] * 2
    flat = [n for pair in names for n in pair]
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name IN (" + ",".join(["%s"] * len(flat)) + ")", flat)
        assert cur.fetchone()[0] == len(flat)
    assert_memory_given_back(svc, idle, case, deployment_memory)
    assert_serving(svc)


def test_error_bodies_of_tiny_values_fit_the_deployment_memory(service, deployment_memory, unique_name):
    """A DynamoDB endpoint answers each PutItem with a 1 MiB error body of tiny arrays (a tree
    of each took 15 MiB: 1,042 MiB for 128 at once). In the Deployment's 256 MiB: each answer
    is dynamodb false with the error's own code and message, and nothing is killed."""
    pad = b"[0]," * 250_000
    error = b'{"__type":"com.amazonaws.dynamodb.v20120810#ValidationException","pad":[' + pad + \
        b'0],"message":"refused after the padding"}'
    store = FakeEndpoint(lambda req: (400, error))
    try:
        svc = service(env={"AWS_ENDPOINT_URL_DYNAMODB": store.url}, launcher=deployment_memory.launcher)
        idle = vm_rss_mib(svc.proc.pid)
        got = post_from_clients(lambda k, i: json.dumps({"name": unique_name(f"error-body-{k}-{i}")}).encode())
        assert svc.proc.poll() is None, f"service died:\n{svc.log()[-2000:]}"
        for answers in got:
            assert [a and (a[0], json.loads(a[1])) for a in answers] == [(200, {"mysql": True, "mongodb": True,
                                                                                "s3": True, "dynamodb": False})] * 2
        assert len(store.requests) == 128
        assert_memory_given_back(svc, idle, "error bodies", deployment_memory)
        line = "Failed to insert to dynamodb: An error occurred (ValidationException) when calling the PutItem " \
               "operation: refused after the padding"
        deadline = time.monotonic() + 10
        while svc.log().count(line) < 128 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert svc.log().count(line) == 128
        assert_serving(svc)
    finally:
        store.close()


def test_cloud_answers_trickling_in_cost_a_recording_the_call_bound(service, mysql_conn, unique_name):
    """S3 and DynamoDB endpoints that answer a byte every 0.5 s, each gap under the 1 s read
    time-out, for a minute each: both cloud steps fail at their 10 s bound for the whole call,
    with a read time-out, and the answer comes with the other two stores' members true."""
    store = FakeEndpoint(lambda req: Trickle(200, 120, 0.5))
    try:
        svc = service(env={"AWS_ENDPOINT_URL_S3": store.url, "AWS_ENDPOINT_URL_DYNAMODB": store.url})
        name = unique_name("trickled")
        r = svc.post(name, timeout=45)
        assert (r.status_code, r.json()) == (200, {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False})
        assert len(store.requests) == 2, "one attempt each"
        log = svc.log()
        for prefix in ("Failed to upload to S3: ", "Failed to insert to dynamodb: "):
            lines = [line for line in log.splitlines() if prefix in line]
            assert len(lines) == 1 and f'Read timeout on endpoint URL: "{store.url}' in lines[0], log[-2000:]
        with mysql_conn().cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
            assert cur.fetchone()[0] == 1
        assert_serving(svc)
    finally:
        store.close()

