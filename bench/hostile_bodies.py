#!/usr/bin/python3
"""Bodies from hostile clients: what large bodies to routes that read none cost, and whether
slow bodies delay a complete recording.

A measurement, not a test: prints tables. Run it through bench/hostile_bodies.sh, which gives
it a network namespace and back ends of its own; by hand it needs the back ends running
(scripts/backends.sh start, UNICORN_STATE_DIR as for them) and ports 8080 and 9464 free.

    bench/hostile_bodies.py [--bin build/unicorn-service] [--connections 1500] [--slow 1000]
                            [--interval 0.5] [--seconds 20]

bodiless: for each route that reads no body (an unknown path, GET /healthz, the 307 of
/unicorn/, POST /metrics on the metrics port), a fresh service gets --connections connections
at once, each sending a 1 MiB body less its last byte; once every byte is sent, the last bytes
follow and every answer is collected. Peak RSS is the service's VmHWM.

slow: --slow connections each send a POST /unicorn head and its body one byte every
--interval seconds (renewed when cut), for --seconds; meanwhile a complete recording is
posted on a fresh connection every 100 ms. The same recordings are timed with no slow
clients first.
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
HOST, PORT, METRICS_PORT = "127.0.0.1", 8080, 9464
MIB = 1024 * 1024


def start_service(binary, workdir):
    return benchlib.start_service(binary, workdir, STATE_DIR, workdir / "service.log", sorted(os.sched_getaffinity(0)),
                                  UNICORN_METRICS_ADDRESS=f"127.0.0.1:{METRICS_PORT}")


def stop_service(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        return "killed after 30 s"


def status_of(data):
    try:
        return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None
    except (IndexError, ValueError):
        return None


def send_all(conns, sel_events=selectors.EVENT_WRITE, deadline_s=120):
    """Sends each connection's pending bytes without blocking; returns when all are sent
    (or their connection is gone)."""
    sel = selectors.DefaultSelector()
    for c in conns:
        if c["sent"] < len(c["out"]):
            sel.register(c["sock"], sel_events, c)
    deadline = time.monotonic() + deadline_s
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(1):
            c = key.data
            try:
                c["sent"] += c["sock"].send(c["out"][c["sent"]:c["sent"] + 262144])
            except BlockingIOError:
                continue
            except OSError:
                c["sent"] = len(c["out"])
            if c["sent"] >= len(c["out"]):
                sel.unregister(c["sock"])
    sel.close()


def collect(conns, deadline_s=60):
    sel = selectors.DefaultSelector()
    for c in conns:
        c["in"] = b""
        sel.register(c["sock"], selectors.EVENT_READ, c)
    deadline = time.monotonic() + deadline_s
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(1):
            c = key.data
            try:
                chunk = c["sock"].recv(65536)
            except OSError:
                chunk = b""
            c["in"] += chunk
            if not chunk or b"\r\n\r\n" in c["in"]:
                sel.unregister(c["sock"])
    sel.close()
    return [status_of(c["in"]) for c in conns]


BODILESS = [
    ("POST /nope", PORT, b"POST /nope HTTP/1.1"),
    ("GET /healthz with a body", PORT, b"GET /healthz HTTP/1.1"),
    ("POST /unicorn/ (307)", PORT, b"POST /unicorn/ HTTP/1.1"),
    ("POST /metrics (metrics port)", METRICS_PORT, b"POST /metrics HTTP/1.1"),
]


def bodiless(binary, n):
    print(f"\nbodiless: {n} connections at once, each a 1 MiB body less its last byte, then that byte\n")
    print("| route | RSS idle | peak RSS (VmHWM) | RSS with every body but a byte sent | answers |")
    print("|---|---|---|---|---|")
    body = b"a" * MIB
    for case, port, line in BODILESS:
        workdir = Path(tempfile.mkdtemp(prefix="unicorn-bodies-"))
        proc = start_service(binary, workdir)
        time.sleep(0.5)
        idle = benchlib.status_kib(proc.pid, "VmRSS")
        conns = []
        for _ in range(n):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((HOST, port))
            conns.append({"sock": s, "sent": 0,
                          "out": line + b"\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % MIB + body[:-1]})
        send_all(conns)
        time.sleep(1.0)
        held = benchlib.status_kib(proc.pid, "VmRSS")
        for c in conns:
            c["out"], c["sent"] = body[-1:], 0
        send_all(conns)
        statuses = collect(conns)
        peak = benchlib.status_kib(proc.pid, "VmHWM")
        for c in conns:
            c["sock"].close()
        stop_service(proc)
        shutil.rmtree(workdir, ignore_errors=True)
        counts = {}
        for st in statuses:
            counts[st] = counts.get(st, 0) + 1
        answers = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=str))
        print(f"| {case} | {idle / 1024:.1f} MiB | {peak / 1024:.1f} MiB | {held / 1024:.1f} MiB | {answers} |")


def record_loop(stop, results):
    """A complete recording on a fresh connection every 100 ms: (seconds, status)."""
    while not stop.is_set():
        name = f"bodies-{uuid.uuid4().hex[:12]}"
        body = json.dumps({"name": name}).encode()
        start = time.monotonic()
        status = None
        try:
            with socket.create_connection((HOST, PORT), timeout=10) as s:
                s.sendall(b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(body) + body)
                data = b""
                while b"}" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                status = status_of(data)
        except OSError:
            pass
        results.append((time.monotonic() - start, status))
        stop.wait(0.1)


def slow_head():
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex((HOST, PORT))
    return {"sock": s, "opened": time.monotonic(), "head_sent": False}


def slow_clients(n, interval, seconds, counts):
    """N connections trickling a body a byte every INTERVAL s for SECONDS; a cut one is
    replaced at once. COUNTS gets the statuses the slow ones were answered with."""
    head = (b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1000\r\n\r\n{")
    conns = [slow_head() for _ in range(n)]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        for i, c in enumerate(conns):
            try:
                c["sock"].send(b" " if c["head_sent"] else head)
                c["head_sent"] = True
            except BlockingIOError:
                continue
            except OSError:
                # Cut: note its answer, open another.
                try:
                    data = c["sock"].recv(4096)
                except OSError:
                    data = b""
                st = status_of(data)
                counts[st] = counts.get(st, 0) + 1
                c["sock"].close()
                conns[i] = slow_head()
        # A cut connection shows as readable: read its answer now, so it is counted.
        for i, c in enumerate(conns):
            try:
                data = c["sock"].recv(4096, socket.MSG_PEEK)
            except (BlockingIOError, OSError):
                continue
            if data:
                counts[status_of(data)] = counts.get(status_of(data), 0) + 1
                c["sock"].close()
                conns[i] = slow_head()
        time.sleep(max(0.0, interval - (time.monotonic() - tick)))
    for c in conns:
        c["sock"].close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")


def slow(binary, n, interval, seconds):
    workdir = Path(tempfile.mkdtemp(prefix="unicorn-bodies-"))
    proc = start_service(binary, workdir)
    rows = []
    for label, clients in (("no slow clients", 0), (f"{n} slow bodies, 1 byte / {interval:g} s each", n)):
        stop, results, counts = threading.Event(), [], {}
        t = threading.Thread(target=record_loop, args=(stop, results), daemon=True)
        t.start()
        if clients:
            slow_clients(clients, interval, seconds, counts)
        else:
            time.sleep(seconds)
        stop.set()
        t.join(15)
        ok = [d for d, st in results if st == 200]
        statuses = {}
        for _, st in results:
            statuses[st] = statuses.get(st, 0) + 1
        rows.append((label, len(results), statuses, ok, counts))
    rss = benchlib.status_kib(proc.pid, "VmHWM")
    stop_service(proc)
    shutil.rmtree(workdir, ignore_errors=True)
    print(f"\nslow: complete recordings every 100 ms for {seconds:g} s, alone and beside slow bodies"
          f" (peak RSS {rss / 1024:.1f} MiB)\n")
    print("| load | recordings | their answers | median | p99 | slowest | slow bodies answered |")
    print("|---|---|---|---|---|---|---|")
    for label, total, statuses, ok, counts in rows:
        fmt = ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items(), key=str))
        cut = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=str)) or "-"
        print(f"| {label} | {total} | {fmt} | {percentile(ok, 50) * 1000:.1f} ms | {percentile(ok, 99) * 1000:.1f} ms"
              f" | {max(ok, default=float('nan')) * 1000:.1f} ms | {cut} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "unicorn-service"))
    ap.add_argument("--connections", type=int, default=1500)
    ap.add_argument("--slow", type=int, default=1000)
    ap.add_argument("--interval", type=float, default=0.5)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--only", choices=("bodiless", "slow"))
    args = ap.parse_args()
    binary = str(Path(args.bin).resolve())
    print(f"service: {args.bin}")
    if args.only != "slow":
        bodiless(binary, args.connections)
    if args.only != "bodiless":
        slow(binary, args.slow, args.interval, args.seconds)


if __name__ == "__main__":
    main()
