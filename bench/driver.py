"""The benchmark proper; bench/run.sh runs it inside a private network namespace.

Everything it starts (back ends, the service, nginx, wrk, the ceiling driver) runs on the
namespace's own loopback, pinned to one of three core sets: the service's (shared by nginx and
the ceiling driver, which stand in for it), the load generator's, and the stores'. Progress goes
to stderr; the figures, as a markdown table, to stdout.
"""

import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

import boto3
import botocore.config
import botocore.exceptions
import pymongo
import pymysql

import benchlib
from benchlib import client_env, cpu_s, switches, write_config

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ["BENCH_BUILD"])
WORK = Path(os.environ["BENCH_WORK"])
STATE = Path(os.environ["UNICORN_STATE_DIR"])
SERVICE_BIN = BUILD / "unicorn-service"
CEILING_BIN = BUILD / "ceiling"
WRK_LUA = REPO / "bench" / "wrk.lua"
SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
WARMUP_SECONDS = 1.0
STARTS = int(os.environ.get("BENCH_STARTS", "10"))
# Rounds: each round runs the service and its baseline next to each other (nginx for /healthz,
# the ceiling driver for recording), so a ratio is taken from runs seconds apart; the report
# gives every ratio's median and its spread (min-max) over the rounds.
ROUNDS = max(1, int(os.environ.get("BENCH_ROUNDS", "3")))
CONCURRENCY = [int(c) for c in os.environ.get("BENCH_CONCURRENCY", "1,16,64").split(",") if c.strip()]
PERF = os.environ.get("BENCH_PERF", "") not in ("", "0")
BACKENDS = ("mysql", "mongo", "s3", "dynamodb")
URL = "http://127.0.0.1:8080"
ALL_TRUE = '{"mysql":true,"mongodb":true,"s3":true,"dynamodb":true}'
SPOT_CHECKS = 20
RUN_TAG = "b" + os.urandom(3).hex()  # names of this run: RUN_TAG-WHAT-T-N


def say(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- cores

def split_cores():
    """(service, load, stores, all but the service): disjoint where the machine allows."""
    service, rest = benchlib.split_cores()
    load = rest[:max(1, len(rest) // 3)]
    stores = rest[len(load):] or rest
    return service, load, stores, rest


SERVICE_CORES, LOAD_CORES, STORE_CORES, OTHER_CORES = split_cores()
USABLE_CORES = len(set(SERVICE_CORES) | set(OTHER_CORES))


def cores_text(cores):
    """0-3,8 style."""
    out, start, prev = [], None, None
    for c in cores + [None]:
        if start is None:
            start = prev = c
        elif c is not None and c == prev + 1:
            prev = c
        else:
            out.append(str(start) if start == prev else f"{start}-{prev}")
            start = prev = c
    return ",".join(out)


def pinned(cores):
    return lambda: os.sched_setaffinity(0, cores)


def power_of_two_at_most(n):
    p = 1
    while p * 2 <= n:
        p *= 2
    return p


# ---------------------------------------------------------------- processes

def backends(action):
    subprocess.run([str(REPO / "scripts" / "backends.sh"), action, *BACKENDS], check=True,
                   stdin=subprocess.DEVNULL, preexec_fn=pinned(STORE_CORES))


def get_healthz():
    """(status line, headers, body) of one GET /healthz, or None when nothing answers."""
    try:
        s = socket.create_connection(("127.0.0.1", 8080), timeout=2)
    except OSError:
        return None
    with s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        try:
            while chunk := s.recv(4096):
                data += chunk
        except OSError:
            pass
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return lines[0], headers, body


def wait_port_closed(timeout_s=10):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 8080), timeout=0.2).close()
        except OSError:
            return
        time.sleep(0.02)
    raise RuntimeError("something still listens on 127.0.0.1:8080")


def tree_cpu_s(pid):
    """utime + stime of a process and its live descendants (nginx's master and workers)."""
    total = cpu_s(pid)
    for task in Path(f"/proc/{pid}/task").iterdir():
        for child in (task / "children").read_text().split():
            total += tree_cpu_s(int(child))
    return total


class Service:
    """The service, started from WORK/run with its stderr in `log` (a path or None for /dev/null)."""

    def __init__(self, log):
        wait_port_closed()
        self.log = log
        out = open(log, "ab") if log else subprocess.DEVNULL
        run_dir = WORK / "run"
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([str(SERVICE_BIN)], cwd=run_dir, env=client_env(run_dir),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                     preexec_fn=pinned(SERVICE_CORES))
        if log:
            out.close()
        # From exec to the first answered GET /healthz.
        deadline = self.started + 15
        while True:
            answer = get_healthz()
            if answer and answer[0].startswith("HTTP/1.1 200"):
                self.startup_s = time.perf_counter() - self.started
                break
            if self.proc.poll() is not None or time.perf_counter() > deadline:
                self.stop()
                raise RuntimeError(f"the service did not start (log: {log})")
            time.sleep(0.0005)
        self.pid = self.proc.pid

    def cpu_s(self):
        return benchlib.cpu_s(self.pid)

    def memory_kb(self):
        values = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                    values[key] = int(value.split()[0])
        return values

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        wait_port_closed()


class Nginx:
    """nginx from Debian answering GET /healthz like the service, worker_processes = service cores."""

    def __init__(self, access_log):
        wait_port_closed()
        home = WORK / "nginx"
        home.mkdir(parents=True, exist_ok=True)
        log_line = f"access_log {home / 'access.log'};" if access_log else "access_log off;"
        (home / "nginx.conf").write_text(f"""
worker_processes {len(SERVICE_CORES)};
daemon off;
pid {home / 'nginx.pid'};
error_log {home / 'error.log'} warn;
events {{ worker_connections 4096; }}
http {{
  {log_line}
  keepalive_requests 1000000000;
  keepalive_timeout 75s;
  server_tokens off;
  server {{
    listen 127.0.0.1:8080 backlog=4096;
    location = /healthz {{ default_type application/json; return 200 '"OK"'; }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", str(home), "-e", str(home / "error.log"),
                                      "-c", str(home / "nginx.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(home / "stderr.log", "ab"), preexec_fn=pinned(SERVICE_CORES))
        deadline = time.monotonic() + 10
        while True:
            answer = get_healthz()
            if answer:
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"nginx did not start (see {home})")
            time.sleep(0.01)
        status, headers, body = answer
        if not status.startswith("HTTP/1.1 200") or body != b'"OK"' or \
                headers.get("content-type") != "application/json":
            raise RuntimeError(f"nginx answers differently from the service: {answer}")
        self.pid = self.proc.pid

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        wait_port_closed()


def wrk(path, connections, threads, seconds, prefix=None):
    out = WORK / f"wrk-{time.monotonic_ns()}.json"
    env = dict(os.environ, BENCH_OUT=str(out))
    if prefix:
        env["BENCH_PREFIX"] = prefix
    cores = OTHER_CORES if prefix is None else LOAD_CORES
    subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{max(1, round(seconds))}s", "--timeout", "10s",
                    "-s", str(WRK_LUA), URL + path], check=True, env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, preexec_fn=pinned(cores))
    result = json.loads(out.read_text())
    result["rps"] = result["requests"] / (result["duration_us"] / 1e6)
    if prefix:
        result["ok_names"] = (Path(str(out) + ".names")).read_text().split()
    return result


def healthz_run(label, pid, perf=False):
    threads = power_of_two_at_most(min(64, len(OTHER_CORES)))
    wrk("/healthz", 64, threads, WARMUP_SECONDS)
    perf_pid = pid if perf else None
    perf = None
    if perf_pid and PERF:
        data = WORK / f"perf-{label}.data"
        perf = subprocess.Popen(["perf", "record", "-g", "-o", str(data), "-p", str(perf_pid), "--",
                                 "sleep", str(max(1.0, SECONDS - 2))],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pinned(STORE_CORES))
    cpu0 = tree_cpu_s(pid)
    r = wrk("/healthz", 64, threads, SECONDS)
    r["cpu_us_per_request"] = (tree_cpu_s(pid) - cpu0) / max(1, r["requests"]) * 1e6
    if perf:
        perf.wait()
        say(f"perf profile of {label}: perf report -i {WORK}/perf-{label}.data")
    say(f"healthz {label}: {r['rps']:,.0f} req/s, p50 {r['p50_us'] / 1000:.3f} ms, "
        f"p99 {r['p99_us'] / 1000:.3f} ms, CPU {r['cpu_us_per_request']:.1f} us/request, errors {r['errors']}")
    return r


PERF_STAT_EVENTS = "task-clock,context-switches,cpu-migrations,page-faults,instructions,cache-misses"


def profile(label, pid, seconds):
    """perf record -g and perf stat of PID for SECONDS, on the stores' cores; returns both."""
    data, stat = WORK / f"perf-{label}.data", WORK / f"perf-{label}.stat"
    opts = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pinned(STORE_CORES))
    return [subprocess.Popen(["perf", "record", "-g", "-o", str(data), "-p", str(pid), "--", "sleep", f"{seconds:g}"], **opts),
            subprocess.Popen(["perf", "stat", "-e", PERF_STAT_EVENTS, "-o", str(stat), "-p", str(pid), "--",
                              "sleep", f"{seconds:g}"], **opts)]


def end_profile(label, procs):
    for p in procs:
        p.wait()
    say(f"perf profile of {label}: perf report -i {WORK}/perf-{label}.data; counts in {WORK}/perf-{label}.stat")


def ceiling_run(threads, cloud, tag, perf=False):
    """The ceiling driver at THREADS threads, its cloud calls through the library or direct."""
    run_dir = WORK / "ceiling"
    # "when-needed": the COMMIT only when the INSERT's answer does not report the row committed, as the
    # service decides it, so both make the same MySQL round trips.
    proc = subprocess.Popen([str(CEILING_BIN), "run", str(threads), str(SECONDS), "0.5", f"{RUN_TAG}-{tag}", cloud,
                             "when-needed"],
                            cwd=run_dir, env=client_env(run_dir), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=pinned(SERVICE_CORES))
    # Past the driver's half-second warm-up, for most of its measured run.
    procs = None
    if perf and PERF:
        time.sleep(1.0)
        procs = profile(f"ceiling-{cloud}-c{threads}", proc.pid, max(1.0, SECONDS - 2))
    stdout, stderr = proc.communicate()
    if procs:
        end_profile(f"ceiling-{cloud}-c{threads}", procs)
    if proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, proc.args, stdout, stderr)
    r = json.loads(stdout)
    steps = ", ".join(f"{k} {v['p50_ms']:.2f}" for k, v in r["steps"].items())
    say(f"ceiling ({cloud}) c={threads}: {r['names_per_s']:.0f} names/s, CPU {r['cpu_us_per_name']:.0f} us/name, "
        f"{r['switches_per_name']:.1f} context switches/name, "
        f"{r['failures']} failures; p50 ms: {steps}")
    if r["failures"]:
        say(f"ceiling c={threads}: first error: {r.get('first_error')}")
    return r


# ---------------------------------------------------------------- audit

class Stores:
    """Independent clients straight to the emulators and MariaDB."""

    def __init__(self, password):
        self.mysql = pymysql.connect(host="127.0.0.1", port=3306, user="unicorn", password=password,
                                     database="unicorns", autocommit=True, charset="utf8mb4")
        self.mongo = pymongo.MongoClient("127.0.0.1", 27017, serverSelectionTimeoutMS=2000)
        cfg = botocore.config.Config(retries={"max_attempts": 2}, s3={"addressing_style": "path"})
        kw = dict(region_name="us-east-1", aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER", config=cfg)
        self.s3 = boto3.client("s3", endpoint_url="http://127.0.0.1:4569", **kw)
        self.dynamodb = boto3.client("dynamodb", endpoint_url="http://127.0.0.1:4567", **kw)

    def names(self, prefix):
        """{store: set of names starting with prefix}."""
        with self.mysql.cursor() as c:
            c.execute("SELECT name FROM unicorns WHERE name LIKE %s", (prefix + "%",))
            mysql = {row[0] for row in c.fetchall()}
        mongo = {d["name"] for d in self.mongo.test.unicorns.find({}, {"name": 1, "_id": 0})
                 if isinstance(d.get("name"), str) and d["name"].startswith(prefix)}
        def list_s3():
            # ListObjects (v1): s3rver's v2 continuation tokens use a cipher Node 20's OpenSSL refuses.
            keys = set()
            for page in self.s3.get_paginator("list_objects").paginate(Bucket="unicorns", Prefix=prefix):
                keys.update(o["Key"][:-len(".txt")] for o in page.get("Contents", []) if o["Key"].endswith(".txt"))
            return keys
        s3 = retried(list_s3)
        dynamodb = set()
        for page in self.dynamodb.get_paginator("scan").paginate(
                TableName="unicorns", FilterExpression="begins_with(#n, :p)",
                ExpressionAttributeNames={"#n": "name"}, ExpressionAttributeValues={":p": {"S": prefix}}):
            dynamodb.update(item["name"]["S"] for item in page["Items"])
        return {"mysql": mysql, "mongodb": mongo, "s3": s3, "dynamodb": dynamodb}

    def spot_check(self, name):
        """True when each store holds exactly this name, once, with the right content."""
        with self.mysql.cursor() as c:
            c.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
            if c.fetchone()[0] != 1:
                return False
        if self.mongo.test.unicorns.count_documents({"name": name}) != 1:
            return False
        if self.s3.get_object(Bucket="unicorns", Key=name + ".txt")["Body"].read() != name.encode():
            return False
        item = self.dynamodb.get_item(TableName="unicorns", Key={"name": {"S": name}}, ConsistentRead=True)
        return item.get("Item", {}).get("name", {}).get("S") == name


def audit(stores, prefix, result):
    ok = set(result["ok_names"])
    found = stores.names(prefix + "-")
    missing = {store: len(ok - names) for store, names in found.items()}
    everywhere = set.intersection(*found.values())
    sample = random.sample(sorted(ok), min(SPOT_CHECKS, len(ok)))
    spot_ok = sum(stores.spot_check(n) for n in sample)
    a = {
        "ok_answers": len(ok),
        "ok_count_matches": len(ok) == result["ok"],
        "missing": missing,
        "in_all_four": len(everywhere),
        "extra": len(everywhere - ok),  # recorded, but its answer was cut off or not all-true
        "spot_checked": len(sample),
        "spot_ok": spot_ok,
    }
    a["passed"] = a["ok_count_matches"] and not any(missing.values()) and spot_ok == len(sample)
    say(f"audit {prefix}: {len(ok)} all-true answers; missing per store {missing}; "
        f"{len(everywhere)} names in all four; spot-check {spot_ok}/{len(sample)}")
    return a


def settle(service, timeout_s=15):
    """Waits until the service has finished what wrk sent (its CPU time stops moving)."""
    deadline = time.monotonic() + timeout_s
    last = service.cpu_s()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = service.cpu_s()
        if now == last:
            return
        last = now


def retried(call, attempts=5):
    """Retries a listing that an emulator under load answered with an error."""
    for i in range(attempts):
        try:
            return call()
        except botocore.exceptions.ClientError:
            if i == attempts - 1:
                raise
            time.sleep(0.5)


def post_run(service, stores, connections, rnd, perf=False):
    prefix = f"{RUN_TAG}-r{rnd}c{connections}"
    cpu0, switches0 = service.cpu_s(), switches(service.pid)
    procs = profile(f"service-c{connections}", service.pid, max(1.0, SECONDS - 2)) if perf and PERF else None
    r = wrk("/unicorn", connections, connections, SECONDS, prefix=prefix)
    if procs:
        end_profile(f"service-c{connections}", procs)
    settle(service)
    # Requests whose answers wrk's stop cut off were still served: count every request sent.
    r["cpu_us_per_request"] = (service.cpu_s() - cpu0) / max(1, r["sent"]) * 1e6
    r["switches_per_request"] = (switches(service.pid) - switches0) / max(1, r["sent"])
    r["memory_kb"] = service.memory_kb()
    say(f"POST c={connections}: {r['rps']:,.0f} req/s, p50 {r['p50_us'] / 1000:.2f} ms, "
        f"p99 {r['p99_us'] / 1000:.2f} ms, {r['ok']} all-true / {r['not_ok']} other answers, "
        f"errors {r['errors']}, CPU {r['cpu_us_per_request']:.0f} us/request, "
        f"{r['switches_per_request']:.1f} context switches/request, "
        f"VmRSS {r['memory_kb']['VmRSS'] / 1024:.1f} MB, VmHWM {r['memory_kb']['VmHWM'] / 1024:.1f} MB")
    r["audit"] = audit(stores, prefix, r)
    del r["ok_names"]
    return r


# ---------------------------------------------------------------- report

def machine():
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    mem_kb = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal"))
    return (f"{os.cpu_count()} cores ({USABLE_CORES} usable), {model}, "
            f"{mem_kb / 1024 / 1024:.1f} GiB, Linux {os.uname().release}")


def load_average():
    return os.getloadavg()[0]


def verdict(ok):
    return "yes" if ok else "**no**"


def spread(values):
    """{median, min, max, all} of a list of figures."""
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "all": values}


def fig(s, fmt="{:,.0f}", unit=""):
    """'median [min–max]' of a spread."""
    f = lambda v: fmt.format(v)
    return f"{f(s['median'])}{unit} [{f(s['min'])}–{f(s['max'])}]"


def summarise(res):
    """Medians and spreads over the rounds, of every figure and every ratio."""
    sm = {"healthz": {}, "healthz_ratio": {}, "post": {}, "ceiling": {}, "ratio": {}}
    h = res["rounds"]["healthz"]
    for key in ("nginx_off", "service_null", "nginx_file", "service_file"):
        sm["healthz"][key] = {m: spread([r[m] for r in h[key]]) for m in ("rps", "p50_us", "p99_us", "cpu_us_per_request")}
    for name, a, b in (("file", "service_file", "nginx_file"), ("null", "service_null", "nginx_off")):
        sm["healthz_ratio"][name] = {
            "rps": spread([x["rps"] / y["rps"] for x, y in zip(h[a], h[b])]),
            "cpu": spread([x["cpu_us_per_request"] / y["cpu_us_per_request"] for x, y in zip(h[a], h[b])]),
        }
    if res["rounds"]["healthz_c1"]:
        sm["healthz_c1"] = {m: spread([r[m] for r in res["rounds"]["healthz_c1"]]) for m in ("p50_us", "p99_us")}
    for c in CONCURRENCY:
        post = res["rounds"]["post"][str(c)]
        sm["post"][c] = {"rps": spread([r["rps"] for r in post]), "p50_us": spread([r["p50_us"] for r in post]),
                         "p99_us": spread([r["p99_us"] for r in post]),
                         "cpu_us": spread([r["cpu_us_per_request"] for r in post]),
                         "switches": spread([r["switches_per_request"] for r in post])}
        sm["ceiling"][c], sm["ratio"][c] = {}, {}
        for cloud in ("direct", "library"):
            ceil = res["rounds"]["ceiling"][cloud][str(c)]
            sm["ceiling"][c][cloud] = {
                "rps": spread([r["names_per_s"] for r in ceil]),
                "p50_us": spread([r["steps"]["all_four"]["p50_ms"] * 1000 for r in ceil]),
                "p99_us": spread([r["steps"]["all_four"]["p99_ms"] * 1000 for r in ceil]),
                "cpu_us": spread([r["cpu_us_per_name"] for r in ceil]),
                "switches": spread([r["switches_per_name"] for r in ceil]),
                "steps_p50_ms": {k: spread([r["steps"][k]["p50_ms"] for r in ceil])
                                 for k in ("mysql", "mongodb", "staging_file", "s3", "dynamodb")},
            }
            sm["ratio"][c][cloud] = {
                "rps": spread([p["rps"] / q["names_per_s"] for p, q in zip(post, ceil)]),
                "p50": spread([p["p50_us"] / (q["steps"]["all_four"]["p50_ms"] * 1000) for p, q in zip(post, ceil)]),
                "p99": spread([p["p99_us"] / (q["steps"]["all_four"]["p99_ms"] * 1000) for p, q in zip(post, ceil)]),
                "cpu": spread([p["cpu_us_per_request"] / q["cpu_us_per_name"] for p, q in zip(post, ceil)]),
            }
    return sm


def table(res):
    sm = res["summary"]
    rows = []

    def row(measure, figure, target="", met=""):
        rows.append(f"| {measure} | {figure} | {target} | {met} |")

    ms = lambda s: fig({k: (v / 1000 if k != "all" else v) for k, v in s.items()}, "{:.2f}", " ms")
    for label, key in (("nginx, access_log off", "nginx_off"), ("service, stderr to /dev/null", "service_null"),
                       ("nginx, access_log to a file", "nginx_file"), ("service, stderr to a file", "service_file")):
        r = sm["healthz"][key]
        row(f"GET /healthz, 64 conns: {label}", f"{fig(r['rps'])} req/s; p50 {ms(r['p50_us'])}; p99 {ms(r['p99_us'])}; "
            f"CPU {fig(r['cpu_us_per_request'], '{:.1f}')} µs/request")
    for label, key in (("both logging to a file", "file"), ("service to /dev/null vs nginx access_log off", "null")):
        r = sm["healthz_ratio"][key]
        row(f"healthz service/nginx, {label}: throughput", f"{fig(r['rps'], '{:.2f}', '×')}", "≥ 0.7×",
            verdict(r["rps"]["median"] >= 0.7))
        row(f"healthz service/nginx, {label}: CPU per request", f"{fig(r['cpu'], '{:.2f}', '×')}")
    if "healthz_c1" in sm:
        h1 = sm["healthz_c1"]
        row("GET /healthz, 1 connection, on the recording service (the HTTP floor)",
            f"p50 {ms(h1['p50_us'])}; p99 {ms(h1['p99_us'])}")
    for c in CONCURRENCY:
        p = sm["post"][c]
        row(f"POST /unicorn c={c}", f"{fig(p['rps'])} req/s; p50 {ms(p['p50_us'])}; p99 {ms(p['p99_us'])}; "
            f"CPU {fig(p['cpu_us'])} µs/request; {fig(p['switches'], '{:.1f}')} context switches/request")
        for cloud in ("direct", "library"):
            q = sm["ceiling"][c][cloud]
            row(f"ceiling c={c}, cloud calls {'direct (plain libcurl)' if cloud == 'direct' else 'through the cloud library'}",
                f"{fig(q['rps'])} names/s; p50 {ms(q['p50_us'])}; p99 {ms(q['p99_us'])}; CPU {fig(q['cpu_us'])} µs/name; "
                f"{fig(q['switches'], '{:.1f}')} context switches/name")
        r = sm["ratio"][c]["direct"]
        row(f"c={c} service/ceiling (direct): throughput", fig(r["rps"], "{:.2f}", "×"), "≥ 0.9×",
            verdict(r["rps"]["median"] >= 0.9))
        row(f"c={c} service/ceiling (direct): p50", fig(r["p50"], "{:.2f}", "×"), "≤ 1.1×" if c == 1 else "",
            verdict(r["p50"]["median"] <= 1.1) if c == 1 else "")
        row(f"c={c} service/ceiling (direct): p99", fig(r["p99"], "{:.2f}", "×"))
        row(f"c={c} service CPU per recording / ceiling CPU per name (direct)", fig(r["cpu"], "{:.2f}", "×"),
            "≤ 1.1×" if c == 16 else "", verdict(r["cpu"]["median"] <= 1.1) if c == 16 else "")
        r = sm["ratio"][c]["library"]
        row(f"c={c} service/ceiling (library): throughput; p50; CPU",
            f"{fig(r['rps'], '{:.2f}', '×')}; {fig(r['p50'], '{:.2f}', '×')}; {fig(r['cpu'], '{:.2f}', '×')}")
    audits = [(c, r["audit"]) for c in CONCURRENCY for r in res["rounds"]["post"][str(c)]]
    ok = sum(a["ok_answers"] for _, a in audits)
    missing = sum(sum(a["missing"].values()) for _, a in audits)
    spot = sum(a["spot_ok"] for _, a in audits), sum(a["spot_checked"] for _, a in audits)
    row(f"audit, all {len(audits)} recording runs: all-true answers with all four records",
        f"{ok:,} answers, {missing} records missing, spot-check {spot[0]}/{spot[1]}", "every one",
        verdict(all(a["passed"] for _, a in audits)))
    cpu_max = max(sm["post"][c]["cpu_us"]["median"] for c in CONCURRENCY)
    row("service CPU per recording request (worst median)", f"{cpu_max:,.0f} µs", "≤ 100 µs", verdict(cpu_max <= 100))
    idle = res["idle_rss_kb"] / 1024
    im = res["idle_memory_kb"]
    row("RSS idle (VmRSS after start-up)",
        f"{idle:.1f} MB ({im['RssAnon'] / 1024:.1f} MB anonymous, {im['RssFile'] / 1024:.1f} MB mapped libraries)",
        "≤ 16 MB", verdict(idle <= 16))
    peak = res["peak_rss_kb"] / 1024
    row("RSS peak (VmHWM after the last recording run)", f"{peak:.1f} MB", "≤ 64 MB", verdict(peak <= 64))
    s = res["startup"]
    m = res["mysql_connect"]
    row(f"start-up, exec to first answered /healthz (median of {len(s['all_ms'])})",
        f"{s['median_ms']:.1f} ms [{min(s['all_ms']):.1f}–{max(s['all_ms']):.1f}]",
        f"≤ 50 ms + MySQL connect = {50 + m['median_ms']:.1f} ms", verdict(s["median_ms"] <= 50 + m["median_ms"]))
    row("MySQL connect alone (libmariadb, median of 10)", f"{m['median_ms']:.2f} ms")
    for c in (CONCURRENCY[0], CONCURRENCY[-1]) if len(CONCURRENCY) > 1 else CONCURRENCY:
        st = sm["ceiling"][c]["direct"]["steps_p50_ms"]
        row(f"store call alone (ceiling, direct), c={c} p50: MySQL / document / file / S3 / DynamoDB",
            " / ".join(f"{st[k]['median']:.2f}" for k in ("mysql", "mongodb", "staging_file", "s3", "dynamodb")) + " ms")
    return "\n".join(["| Measure | Median [min–max] over the rounds | Target | Met |", "|---|---|---|---|", *rows])


# ---------------------------------------------------------------- main

def main():
    began = time.monotonic()
    os.sched_setaffinity(0, OTHER_CORES)
    for d in ("run", "ceiling", "nginx"):
        (WORK / d).mkdir(parents=True, exist_ok=True)
    split = (f"service (and nginx, ceiling) on cores {cores_text(SERVICE_CORES)}; "
             f"wrk on {cores_text(OTHER_CORES)} for /healthz, on {cores_text(LOAD_CORES)} for POST; "
             f"stores on {cores_text(STORE_CORES)}")
    say(f"machine: {machine()}")
    say(f"core split: {split}")
    say(f"{ROUNDS} rounds, {SECONDS:g} s per run, concurrency {CONCURRENCY}")
    if ROUNDS < 3:
        say("note: fewer than 3 rounds: the spreads say little")
    if USABLE_CORES <= 2:
        say("note: with 2 cores or fewer the load generator and the stores share cores with each other "
            "(or with the service); the figures are then less meaningful")
    res = {"machine": machine(), "split": split, "seconds": SECONDS, "rounds_n": ROUNDS, "concurrency": CONCURRENCY,
           "load_average": {"start": load_average()}}
    rounds = res["rounds"] = {"healthz": {k: [] for k in ("nginx_off", "service_null", "nginx_file", "service_file")},
                              "post": {str(c): [] for c in CONCURRENCY}, "healthz_c1": [],
                              "ceiling": {cloud: {str(c): [] for c in CONCURRENCY} for cloud in ("direct", "library")}}

    backends("start")
    try:
        password = benchlib.password(STATE)
        write_config(WORK / "run", password)
        write_config(WORK / "ceiling", password)
        stores = Stores(password)

        # Start-up, and the MySQL connect it contains.
        times = []
        for i in range(STARTS):
            svc = Service(WORK / "startup.log")
            times.append(svc.startup_s * 1000)
            svc.stop()
        res["startup"] = {"all_ms": times, "median_ms": statistics.median(times)}
        out = subprocess.run([str(CEILING_BIN), "connect", "10"], cwd=WORK / "ceiling",
                             env=client_env(WORK / "ceiling"), check=True, capture_output=True, text=True,
                             preexec_fn=pinned(SERVICE_CORES))
        res["mysql_connect"] = json.loads(out.stdout)
        say(f"start-up: median {res['startup']['median_ms']:.1f} ms over {STARTS} starts; "
            f"MySQL connect alone: median {res['mysql_connect']['median_ms']:.2f} ms")

        # GET /healthz: nginx, service, nginx, service, ... each pair one round.
        access_log = WORK / "service.log"
        for rnd in range(ROUNDS):
            for ng_key, ng_log, svc_key, svc_log in (("nginx_off", False, "service_null", None),
                                                     ("nginx_file", True, "service_file", access_log)):
                ng = Nginx(ng_log)
                try:
                    rounds["healthz"][ng_key].append(healthz_run(ng_key, ng.pid))
                finally:
                    ng.stop()
                svc = Service(svc_log)
                try:
                    rounds["healthz"][svc_key].append(healthz_run(svc_key, svc.pid, perf=rnd == 0))
                finally:
                    svc.stop()
                    if svc_log:
                        svc_log.unlink(missing_ok=True)  # hundreds of MB per run

        # Recording: one service for every run; in each round the ceiling driver (direct cloud calls,
        # then through the cloud library) and the service take turns at each concurrency.
        svc = Service(access_log)
        try:
            time.sleep(1)
            res["idle_memory_kb"] = svc.memory_kb()
            res["idle_rss_kb"] = res["idle_memory_kb"]["VmRSS"]
            say(f"idle RSS: {res['idle_rss_kb'] / 1024:.1f} MB ({res['idle_memory_kb']['RssAnon'] / 1024:.1f} MB "
                f"anonymous, {res['idle_memory_kb']['RssFile'] / 1024:.1f} MB mapped files)")
            # Every worker thread opens its connections before anything is measured.
            wrk("/unicorn", 64, 64, 2, prefix=f"{RUN_TAG}-warm")
            # The order turns each round (ABC, BCA, CAB, ...): a run that comes right after
            # another kind (the stores still busy with its tail, say) is not always the same kind.
            kinds = ["direct", "library", "service"]
            for c in CONCURRENCY:
                for rnd in range(ROUNDS):
                    for kind in kinds[rnd % 3:] + kinds[:rnd % 3]:
                        if kind == "service":
                            rounds["post"][str(c)].append(post_run(svc, stores, c, rnd, perf=rnd == 0 and c == 16))
                            if c == 1:
                                # The HTTP floor: one connection's GET /healthz on the same service.
                                h1 = wrk("/healthz", 1, 1, min(SECONDS, 3))
                                say(f"healthz c=1: p50 {h1['p50_us'] / 1000:.3f} ms, p99 {h1['p99_us'] / 1000:.3f} ms")
                                rounds["healthz_c1"].append(h1)
                        else:
                            rounds["ceiling"][kind][str(c)].append(
                                ceiling_run(c, kind, f"r{rnd}{kind[0]}{c}", perf=rnd == 0 and c == 16 and kind == "direct"))
            res["peak_rss_kb"] = svc.memory_kb()["VmHWM"]
            res["after_rss_kb"] = svc.memory_kb()["VmRSS"]
        finally:
            svc.stop()
    finally:
        backends("stop")

    res["load_average"]["end"] = load_average()
    res["summary"] = summarise(res)
    res["wall_s"] = time.monotonic() - began
    (WORK / "results.json").write_text(json.dumps(res, indent=2, default=str))
    print(f"\n## unicorn-service benchmark\n\nMachine: {res['machine']}  \nCore split: {split}  \n"
          f"{ROUNDS} alternating rounds, each measured run {SECONDS:g} s (wrk, keep-alive); "
          f"load average {res['load_average']['start']:.1f} at the start, {res['load_average']['end']:.1f} at the end; "
          f"{res['wall_s'] / 60:.1f} min\n"
          + ("\n**Only 2 usable cores: the load generator and the stores share one, so these figures are much "
             "less meaningful.**\n" if USABLE_CORES <= 2 else ""))
    print(table(res))
    return 0


if __name__ == "__main__":
    sys.exit(main())
