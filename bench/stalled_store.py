#!/usr/bin/python3
"""Memory under a stalled store: many large recordings while MySQL is frozen (SIGSTOP).

A measurement, not a test: prints the service's RSS before, at its peak and after such a burst,
and how every request was answered. Run it through bench/stalled_store.sh, which gives it a
network namespace and back ends of its own; by hand it needs the back ends running
(scripts/backends.sh start, UNICORN_STATE_DIR as for them) and port 8080 free.

    bench/stalled_store.py [--bin build/unicorn-service] [--connections 1500] [--body 1048576]
                           [--stall 12] [--after 60]

Each connection sends one POST /unicorn of exactly --body bytes: a short fresh name plus an
ignored padding member, so the service buffers and parses a full-size body while the stores
receive small records. MySQL is frozen before the first request and resumed --stall seconds
later (below the service's 30 s MySQL read time-out); every answer is then collected, the
sockets closed, and RSS read again --after seconds later. /healthz is asked on a fresh
connection every 100 ms throughout.
"""

import argparse
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid
from pathlib import Path

import benchlib

REPO = Path(__file__).resolve().parents[1]
STATE_DIR = Path(os.environ.get("UNICORN_STATE_DIR") or REPO / ".local" / "state")
HOST, PORT = "127.0.0.1", 8080


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def start_service(binary, workdir):
    # glibc's malloc settings pass through, for experiments (docs/reliability.md).
    tunables = {k: os.environ[k] for k in ("GLIBC_TUNABLES", "MALLOC_ARENA_MAX") if k in os.environ}
    return benchlib.start_service(binary, workdir, STATE_DIR, workdir / "service.log",
                                  sorted(os.sched_getaffinity(0)), **tunables)


def healthz(timeout=3):
    """Seconds a fresh connection takes to get /healthz answered 200, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, PORT), timeout=timeout) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while b'"OK"' not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                data += chunk
            return time.monotonic() - start if data.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


class Client:
    """One connection posting one body; collects the answer's status, headers and body."""

    def __init__(self, body_size, run):
        self.name = f"stall-{run}-{uuid.uuid4().hex[:10]}"
        frame = json.dumps({"name": self.name, "pad": ""}).encode()
        body = json.dumps({"name": self.name, "pad": "p" * (body_size - len(frame))}).encode()
        assert len(body) == body_size
        self.out = (b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body)) + body
        self.sent = 0
        self.inbuf = b""
        self.status = None
        self.headers = {}
        self.body = b""
        self.done = False
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.connect_ex((HOST, PORT))

    def parse(self):
        if b"\r\n\r\n" not in self.inbuf:
            return False
        head, rest = self.inbuf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        length = int(headers.get("content-length", "0"))
        if len(rest) < length:
            return False
        self.status, self.headers, self.body = int(lines[0].split()[1]), headers, rest[:length]
        return True


def burst(n, body_size, run):
    """Opens N connections, sends every body, and waits for every answer (or close)."""
    sel = selectors.DefaultSelector()
    clients = [Client(body_size, run) for _ in range(n)]
    for c in clients:
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    pending = n
    deadline = time.monotonic() + 120
    while pending and time.monotonic() < deadline:
        for key, events in sel.select(1):
            c = key.data
            if events & selectors.EVENT_WRITE and c.sent < len(c.out):
                try:
                    c.sent += c.sock.send(c.out[c.sent:c.sent + 262144])
                except BlockingIOError:
                    pass
                except OSError:
                    c.sent = len(c.out)  # answered and closed early: nothing more to send
                if c.sent >= len(c.out):
                    sel.modify(c.sock, selectors.EVENT_READ, c)
            if events & selectors.EVENT_READ:
                try:
                    chunk = c.sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                c.inbuf += chunk
                if c.parse() or not chunk:
                    c.done = True
                    sel.unregister(c.sock)
                    pending -= 1
    sel.close()
    return clients


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "unicorn-service"))
    ap.add_argument("--connections", type=int, default=1500)
    ap.add_argument("--body", type=int, default=1024 * 1024)
    ap.add_argument("--stall", type=float, default=12.0)
    ap.add_argument("--after", type=float, default=60.0)
    args = ap.parse_args()

    mysql_pid = int((STATE_DIR / "mysql.pid").read_text())
    workdir = Path(tempfile.mkdtemp(prefix="unicorn-stall-"))
    proc = start_service(str(Path(args.bin).resolve()), workdir)
    pid = proc.pid
    time.sleep(1.0)
    idle = benchlib.status_kib(pid, "VmRSS")
    run = uuid.uuid4().hex[:6]

    samples, probes, stop = [], [], threading.Event()

    def sampler():
        while not stop.is_set():
            samples.append((time.monotonic(), benchlib.status_kib(pid, "VmRSS")))
            stop.wait(0.1)

    def prober():
        while not stop.is_set():
            probes.append(healthz())
            stop.wait(0.1)

    threads = [threading.Thread(target=sampler, daemon=True), threading.Thread(target=prober, daemon=True)]
    for t in threads:
        t.start()
    os.kill(mysql_pid, signal.SIGSTOP)
    t0 = time.monotonic()
    resumer = threading.Timer(args.stall, os.kill, (mysql_pid, signal.SIGCONT))
    resumer.start()
    try:
        clients = burst(args.connections, args.body, run)
    finally:
        resumer.cancel()
        os.kill(mysql_pid, signal.SIGCONT)
    answered_at = time.monotonic() - t0
    for c in clients:
        c.sock.close()
    stall_probes = list(probes)
    time.sleep(1.0)
    rss_1s = benchlib.status_kib(pid, "VmRSS")
    time.sleep(max(0.0, args.after - 1.0))
    stop.set()
    for t in threads:
        t.join(5)
    rss_after = benchlib.status_kib(pid, "VmRSS")
    peak = benchlib.status_kib(pid, "VmHWM")

    by_status = {}
    for c in clients:
        by_status[c.status] = by_status.get(c.status, 0) + 1
    ok = [c for c in clients if c.status == 200]
    mysql_true = sum(json.loads(c.body)["mysql"] is True for c in ok)
    unavailable = [c for c in clients if c.status == 503]
    retry_after = sorted({c.headers.get("retry-after") for c in unavailable}, key=str)
    failed_probes = sum(p is None for p in stall_probes)
    slowest = max((p for p in stall_probes if p is not None), default=float("nan"))

    proc.send_signal(signal.SIGTERM)
    try:
        rc = proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = "killed after 30 s"

    print(f"service: {args.bin}")
    print(f"burst: {args.connections} connections x {args.body} B bodies, MySQL frozen for {args.stall:g} s;"
          f" every answer in after {answered_at:.1f} s")
    print()
    print("| figure | value |")
    print("|---|---|")
    print(f"| RSS idle, before the burst | {mib(idle)} |")
    print(f"| peak RSS (VmHWM) | {mib(peak)} |")
    print(f"| RSS 1 s after the last answer | {mib(rss_1s)} |")
    print(f"| RSS {args.after:g} s after the last answer | {mib(rss_after)} |")
    print(f"| answers by status | {', '.join(f'{k}: {v}' for k, v in sorted(by_status.items(), key=str))} |")
    print(f"| 200 answers with mysql true | {mysql_true} of {len(ok)} |")
    print(f"| Retry-After on 503 | {', '.join(map(str, retry_after)) or '-'} |")
    print(f"| /healthz probes during the burst | {len(stall_probes)}, {failed_probes} failed,"
          f" slowest {slowest * 1000:.0f} ms |")
    print(f"| exit status on SIGTERM | {rc} |")
    top = max(samples, key=lambda s: s[1]) if samples else (t0, 0)
    print(f"\nhighest sampled RSS {mib(top[1])} at {top[0] - t0:.1f} s")
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
