"""The driver of bench/event_memory.sh: one kind of event over and over under a light steady load, the service's
RSS after each checkpoint's number of events. Run inside the network namespace event_memory.sh makes, with the
four back ends already started in UNICORN_STATE_DIR."""

import argparse
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pymysql

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
STATE = Path(os.environ.get("UNICORN_STATE_DIR", "."))
STORES = ("mysql", "mongodb", "s3", "dynamodb")


def backends(action, *names):
    subprocess.run([str(REPO / "scripts" / "backends.sh"), action, *names], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def mysql_kill():
    with pymysql.connect(host="127.0.0.1", port=3306, user="root",
                         password=benchlib.secrets(STATE)["MYSQL_PASSWORD_root"], autocommit=True,
                         connect_timeout=5) as db, db.cursor() as cur:
        cur.execute("SELECT id FROM information_schema.processlist WHERE user = 'unicorn'")
        for (i,) in cur.fetchall():
            cur.execute(f"KILL CONNECTION {int(i)}")


def restart(backend):
    def event():
        backends("stop", backend)
        backends("start", backend)
    return event


EVENTS = {"none": lambda: time.sleep(1),  # the control: the load alone, as long as a quick event takes
          "mysql_restart": restart("mysql"), "mysql_kill": mysql_kill, "docdb_restart": restart("mongo"),
          "s3_restart": restart("s3"), "dynamodb_restart": restart("dynamodb")}


class Load:
    """POST /unicorn at about `rate` a second from 4 threads with keep-alive connections; `last` is the latest
    answer (a dict, or None)."""

    def __init__(self, rate):
        self.rate, self.stopping, self.last, self.seq = rate, False, None, 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._work, daemon=True) for _ in range(4)]
        for t in self.threads:
            t.start()

    def _work(self):
        conn = None
        while not self.stopping:
            with self.lock:
                self.seq += 1
                name = f"event-memory-{os.getpid()}-{self.seq}"
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
                conn.request("POST", "/unicorn", json.dumps({"name": name}), {"Content-Type": "application/json"})
                r = conn.getresponse()
                body = r.read()
                self.last = json.loads(body) if r.status == 200 else None
            except (OSError, http.client.HTTPException, ValueError):
                self.last = None
                if conn is not None:
                    conn.close()
                conn = None
            time.sleep(4 / self.rate)

    def wait_all_true(self, timeout=60):
        deadline = time.monotonic() + timeout
        self.last = None
        while time.monotonic() < deadline:
            a = self.last
            if a is not None and all(a.get(s) is True for s in STORES):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join()


def service_pid(proc, binary):
    """The service's own pid: PROC itself, or under heaptrack its descendant running BINARY (never another
    process that runs the same binary)."""
    target = os.path.realpath(binary)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        todo = [proc.pid]
        while todo:
            pid = todo.pop()
            try:
                if os.readlink(f"/proc/{pid}/exe") == target:
                    return pid
                for task in os.listdir(f"/proc/{pid}/task"):
                    todo += [int(c) for c in Path(f"/proc/{pid}/task/{task}/children").read_text().split()]
            except OSError:
                pass
        time.sleep(0.1)
    raise SystemExit("cannot find the service's process")


def rss_mib(pid):
    return benchlib.status_kib(pid, "VmRSS") / 1024


def main():
    p = argparse.ArgumentParser(prog="event_memory.sh")
    p.add_argument("--bin", default=str(REPO / "build" / "unicorn-service"))
    p.add_argument("--event", default="mysql_restart", choices=sorted(EVENTS))
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--checkpoints", default="0,10,25,50,100")
    p.add_argument("--rate", type=float, default=20)
    p.add_argument("--warm", type=float, default=60, help="seconds of the load alone before the first figure")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="more environment for the service (e.g. MALLOC_ARENA_MAX=1)")
    p.add_argument("--heaptrack", help="run the service under heaptrack, its data to this file (no .zst)")
    args = p.parse_args()
    checkpoints = sorted({int(c) for c in args.checkpoints.split(",") if int(c) <= args.count} | {args.count})
    work = Path(os.environ["BENCH_WORK_DIR"])
    run = work / "run"
    run.mkdir(parents=True, exist_ok=True)
    binary = args.bin
    if args.heaptrack:
        wrapper = work / "under-heaptrack"
        wrapper.write_text(f"#!/bin/sh\nexec heaptrack -o {args.heaptrack} {os.path.realpath(args.bin)}\n")
        wrapper.chmod(0o755)
        binary = str(wrapper)
    cores, _ = benchlib.split_cores()
    extra = dict(e.split("=", 1) for e in args.env)
    proc = benchlib.start_service(binary, run, STATE, work / "service.log", cores, **extra)
    pid = service_pid(proc, args.bin)
    load = Load(args.rate)
    event = EVENTS[args.event]
    rows = []
    try:
        if not load.wait_all_true():
            raise SystemExit("the service never answered all true")
        time.sleep(args.warm)  # every client connected, the pools filled, the load's own growth mostly done
        started = time.monotonic()
        for n in range(args.count + 1):
            if n in checkpoints:
                time.sleep(1)
                rows.append((n, rss_mib(pid), len(os.listdir(f"/proc/{pid}/fd")), time.monotonic() - started))
                print(f"event_memory: {n:4d} {args.event}: RSS {rows[-1][1]:.1f} MiB, {rows[-1][2]} fds",
                      file=sys.stderr, flush=True)
            if n == args.count:
                break
            event()
            if not load.wait_all_true():
                print(f"event_memory: not all true 60 s after event {n + 1}", file=sys.stderr, flush=True)
    finally:
        load.stop()
        os.kill(pid, signal.SIGTERM)
        proc.wait(timeout=120)
    base = rows[0][1]
    print(f"\n{args.event}, {args.rate:g} recordings/s, {os.path.basename(args.bin)}"
          f"{' under heaptrack' if args.heaptrack else ''}{''.join(' ' + e for e in args.env)}\n")
    print("| events | RSS MiB | since 0 | per event since the previous row | fds | minutes |")
    print("|---|---|---|---|---|---|")
    prev = rows[0]
    for n, rss, fds, t in rows:
        step = "–" if n == prev[0] else f"{(rss - prev[1]) / (n - prev[0]) * 1024:+.0f} KiB"
        print(f"| {n} | {rss:.1f} | {rss - base:+.1f} | {step} | {fds} | {t / 60:.1f} |")
        prev = (n, rss, fds, t)
    if args.heaptrack:
        data = sorted(Path(args.heaptrack).parent.glob(Path(args.heaptrack).name + ".*"))
        if data:
            summary = subprocess.run(["heaptrack_print", "-f", str(data[-1]), "--print-leaks", "0", "--print-peaks",
                                      "0", "--print-allocators", "0", "--print-temporary", "0"],
                                     capture_output=True, text=True).stdout
            print(f"\nheaptrack ({data[-1]}):")
            for line in summary.splitlines():
                if line.startswith(("calls to allocation", "peak heap memory", "total memory leaked")):
                    print("  " + line)


if __name__ == "__main__":
    main()
