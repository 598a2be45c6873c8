#!/usr/bin/python3
"""Idle keep-alive connections after big heads: what each holds, on both listeners.

A measurement, not a test: prints a table. Run it through bench/idle_connections.sh, which
gives it a network namespace and back ends of its own; by hand it needs the back ends running
(scripts/backends.sh start, UNICORN_STATE_DIR as for them) and ports 8080 and 9464 free.

    bench/idle_connections.py [--bin build/unicorn-service] [--connections 12000]
                              [--cgroup-mib 256]

For each listener (the service's GET /healthz, the metrics listener's GET /nope, a 404) a fresh
service gets --connections keep-alive connections one after the other, each sending one
request with a 15.5 KiB head (500 small fields) and reading its answer, then left idle. With
--cgroup-mib (0: none) the service runs in a memory cgroup of that limit (cgroup v2, or v1's
memory controller; as root), as in the Deployment. Peak RSS is the service's VmHWM; the
cgroup's peak counts kernel memory (sockets) too.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import benchlib

REPO = Path(__file__).resolve().parents[1]
STATE_DIR = Path(os.environ.get("UNICORN_STATE_DIR") or REPO / ".local" / "state")
HOST, PORT, METRICS_PORT = "127.0.0.1", 8080, 9464
FIELDS = b"".join(b"X-Field-%03d: %s\r\n" % (i, b"v" * 16) for i in range(500))
# /metrics itself is not asked: a scrape lists the service's descriptors, which takes long
# with thousands of connections open. Its 404 is read like any request.
LISTENERS = [("service listener", PORT, b"GET /healthz HTTP/1.1"),
             ("metrics listener", METRICS_PORT, b"GET /nope HTTP/1.1")]


def make_cgroup(limit_mib):
    """(directory, v2) of a fresh memory cgroup of limit_mib, or None."""
    for mount in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        control = Path(mount, "cgroup.subtree_control")
        if control.exists() and "memory" in control.read_text().split():
            group = Path(mount, f"unicorn-bench-{uuid.uuid4().hex[:8]}")
            group.mkdir()
            (group / "memory.max").write_text(str(limit_mib << 20))
            return group, True
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if "memory" in controllers.split(","):
            group = Path("/sys/fs/cgroup/memory", path.lstrip("/"), f"unicorn-bench-{uuid.uuid4().hex[:8]}")
            group.mkdir()
            (group / "memory.limit_in_bytes").write_text(str(limit_mib << 20))
            return group, False
    return None


def cgroup_figures(group):
    directory, v2 = group
    peak = directory / ("memory.peak" if v2 else "memory.max_usage_in_bytes")
    events = (directory / ("memory.events" if v2 else "memory.oom_control")).read_text()
    kills = sum(int(l.split()[1]) for l in events.splitlines() if l.startswith("oom_kill "))
    return (int(peak.read_text()) / (1 << 20) if peak.exists() else None), kills


def remove_cgroup(group):
    directory, _ = group
    for pid in (directory / "cgroup.procs").read_text().split():
        (directory.parent / "cgroup.procs").write_text(pid)
    directory.rmdir()


def start_service(binary, workdir, group):
    benchlib.write_config(workdir, benchlib.password(STATE_DIR))
    procs = str(group[0] / "cgroup.procs") if group else None

    def enter():
        if procs:
            Path(procs).write_text(str(os.getpid()))

    env = {**benchlib.client_env(workdir), "UNICORN_METRICS_ADDRESS": f"127.0.0.1:{METRICS_PORT}"}
    log = open(workdir / "service.log", "wb")
    proc = subprocess.Popen([binary], cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            preexec_fn=enter)
    deadline = time.monotonic() + 15
    while True:
        try:
            with socket.create_connection((HOST, PORT), timeout=1) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                if s.recv(100).startswith(b"HTTP/1.1 200"):
                    return proc
        except OSError:
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"service did not start (log: {workdir / 'service.log'})")
        time.sleep(0.05)


def exchange(s, request):
    """True when the one answer to REQUEST came whole on S (any status)."""
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            return False
        got += chunk
    head, body = got.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 ")


def connect(i, port):
    """A connection from 127.0.X.Y: spread over source addresses, connect() never searches
    long for a free local port."""
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
    s.bind((f"127.0.{1 + i // 250}.{1 + i % 250}", 0))
    s.settimeout(30)
    s.connect((HOST, port))
    return s


def measure(binary, case, port, line, n, cgroup_mib):
    group = make_cgroup(cgroup_mib) if cgroup_mib else None
    workdir = Path(tempfile.mkdtemp(prefix="unicorn-idle-"))
    proc = start_service(binary, workdir, group)
    request = line + b"\r\nHost: x\r\n" + FIELDS + b"\r\n"
    for _ in range(3):
        with socket.create_connection((HOST, port), timeout=10) as s:
            exchange(s, request)
    idle = benchlib.status_kib(proc.pid, "VmRSS")
    socks, answered, start = [], 0, time.monotonic()
    for i in range(n):
        try:
            s = connect(i, port)
            socks.append(s)
            answered += exchange(s, request)
        except OSError:
            if proc.poll() is not None:
                break
    took = time.monotonic() - start
    time.sleep(1.0)
    alive = proc.poll() is None
    held = benchlib.status_kib(proc.pid, "VmRSS") if alive else None
    peak = benchlib.status_kib(proc.pid, "VmHWM") if alive else None
    group_peak, kills = cgroup_figures(group) if group else (None, 0)
    for s in socks:
        s.close()
    if alive:
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)
    if group:
        remove_cgroup(group)
    shutil.rmtree(workdir, ignore_errors=True)
    mib = lambda kib: "-" if kib is None else f"{kib / 1024:.1f} MiB"
    per = "-" if held is None else f"{(held - idle) / max(answered, 1):.1f} KiB"
    fate = "served on" if alive else f"killed ({kills} OOM kill{'s' * (kills != 1)}) after {answered}"
    limit = f"{cgroup_mib} MiB" if group else "none"
    print(f"| {case} | {limit} | {answered} of {n} in {took:.1f} s | {mib(idle)} | {mib(held)} | {per} "
          f"| {mib(peak)} | {'-' if group_peak is None else f'{group_peak:.1f} MiB'} | {fate} |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "unicorn-service"))
    ap.add_argument("--connections", type=int, default=12000)
    ap.add_argument("--cgroup-mib", type=int, default=256)
    args = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    n = min(args.connections, hard - 500)
    print(f"\n{n} idle keep-alive connections after a 15.5 KiB head each ({args.bin})\n")
    print("| listener | memory limit | answered | RSS idle | RSS with them idle | per idle connection "
          "| peak RSS (VmHWM) | cgroup peak | service |")
    print("|---|---|---|---|---|---|---|---|---|")
    for case, port, line in LISTENERS:
        measure(args.bin, case, port, line, n, args.cgroup_mib)


if __name__ == "__main__":
    main()
