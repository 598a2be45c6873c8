"""The benchmark proper; bench/run.sh runs it inside a private network namespace.

Everything it starts (back ends, the service, nginx, wrk, the ceiling driver) runs on the
namespace's own loopback, pinned to one of three core sets: the service's (shared by nginx and
the ceiling driver, which stand in for it), the load generator's, and the stores'. Progress goes
to stderr; the figures, as a markdown table, to stdout.
"""

import json
import os
import random
import re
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

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ["BENCH_BUILD"])
WORK = Path(os.environ["BENCH_WORK"])
STATE = Path(os.environ["UNICORN_STATE_DIR"])
SERVICE_BIN = BUILD / "unicorn-service"
CEILING_BIN = BUILD / "ceiling"
WRK_LUA = REPO / "bench" / "wrk.lua"
SECONDS = float(os.environ.get("BENCH_SECONDS", "8"))
WARMUP_SECONDS = 1.0
STARTS = int(os.environ.get("BENCH_STARTS", "10"))
ROUNDS = max(1, int(os.environ.get("BENCH_ROUNDS", "2")))  # /healthz runs of each kind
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
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) == 1:
        return cores, cores, cores, cores
    k = max(1, len(cores) // 4)
    service, rest = cores[:k], cores[k:]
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


def secrets():
    values = {}
    for line in (STATE / "secrets.env").read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            values[key] = value
    return values


def write_config(directory, password):
    directory.mkdir(parents=True, exist_ok=True)
    config = {
        "mysql": {"host": "127.0.0.1", "user": "unicorn", "password": password, "database": "unicorns"},
        "docdb": {"uri": "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=2000"},
        "s3": {"bucket": "unicorns"},
        "dynamodb": {"table": "unicorns"},
    }
    (directory / "config.json").write_text(json.dumps(config))


def client_env(home):
    """The service's (and the ceiling driver's) environment: straight to the emulators."""
    return {
        "PATH": "/usr/bin:/bin",
        "HOME": str(home),  # no ~/.aws of whoever runs the benchmark
        "AWS_ACCESS_KEY_ID": "S3RVER",
        "AWS_SECRET_ACCESS_KEY": "S3RVER",
        "AWS_REGION": "us-east-1",
        "AWS_ENDPOINT_URL_S3": "http://127.0.0.1:4569",
        "AWS_ENDPOINT_URL_DYNAMODB": "http://127.0.0.1:4567",
        "AWS_EC2_METADATA_DISABLED": "true",  # never the instance metadata address
    }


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


def process_cpu_s(pid):
    """utime + stime of one process (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_s(pid):
    """utime + stime of a process and its live descendants (nginx's master and workers)."""
    total = process_cpu_s(pid)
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
        return process_cpu_s(self.pid)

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


def ceiling_run(threads):
    run_dir = WORK / "ceiling"
    out = subprocess.run([str(CEILING_BIN), "run", str(threads), str(SECONDS), "0.5", f"{RUN_TAG}-ceil{threads}"],
                         cwd=run_dir, env=client_env(run_dir), check=True, capture_output=True, text=True,
                         preexec_fn=pinned(SERVICE_CORES))
    r = json.loads(out.stdout)
    steps = ", ".join(f"{k} {v['p50_ms']:.2f}" for k, v in r["steps"].items())
    say(f"ceiling c={threads}: {r['names_per_s']:.0f} names/s, CPU {r['cpu_us_per_name']:.0f} us/name, "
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


def post_run(service, stores, connections):
    prefix = f"{RUN_TAG}-c{connections}"
    cpu0 = service.cpu_s()
    r = wrk("/unicorn", connections, connections, SECONDS, prefix=prefix)
    settle(service)
    # Requests whose answers wrk's stop cut off were still served: count every request sent.
    r["cpu_us_per_request"] = (service.cpu_s() - cpu0) / max(1, r["sent"]) * 1e6
    r["memory_kb"] = service.memory_kb()
    say(f"POST c={connections}: {r['rps']:,.0f} req/s, p50 {r['p50_us'] / 1000:.2f} ms, "
        f"p99 {r['p99_us'] / 1000:.2f} ms, {r['ok']} all-true / {r['not_ok']} other answers, "
        f"errors {r['errors']}, CPU {r['cpu_us_per_request']:.0f} us/request, "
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


def ms(us):
    return f"{us / 1000:.2f} ms"


def verdict(ok):
    return "yes" if ok else "**no**"


def table(res):
    rows = []

    def row(measure, figure, target="", met=""):
        rows.append(f"| {measure} | {figure} | {target} | {met} |")

    h = res["healthz"]
    for label, key in (("service, stderr to a file", "service_file"), ("nginx, access_log to a file", "nginx_file"),
                       ("service, stderr to /dev/null", "service_null"), ("nginx, access_log off", "nginx_off")):
        r = h[key]
        row(f"GET /healthz, 64 conns: {label} (best of {len(res['healthz_all_rps'][key])})", f"{r['rps']:,.0f} req/s, p50 {ms(r['p50_us'])}, p99 {ms(r['p99_us'])}, "
            f"CPU {r['cpu_us_per_request']:.1f} µs/request")
    for label, a, b in (("both logging to a file", "service_file", "nginx_file"),
                        ("service to /dev/null vs nginx access_log off", "service_null", "nginx_off")):
        ratio = h[a]["rps"] / h[b]["rps"]
        row(f"healthz service/nginx, {label}", f"{ratio:.2f}×", "≥ 0.7×", verdict(ratio >= 0.7))
    cpu_max = 0.0
    for c in (1, 16, 64):
        p = res["post"][c]
        cpu_max = max(cpu_max, p["cpu_us_per_request"])
        row(f"POST /unicorn c={c}", f"{p['rps']:,.0f} req/s, p50 {ms(p['p50_us'])}, p99 {ms(p['p99_us'])}, "
            f"{p['not_ok']} not all-true, CPU {p['cpu_us_per_request']:.0f} µs/request")
        if c in res["ceiling"]:
            ceil = res["ceiling"][c]
            row(f"ceiling c={c} (direct clients, no HTTP)",
                f"{ceil['names_per_s']:,.0f} names/s, p50 {ceil['steps']['all_four']['p50_ms']:.2f} ms, "
                f"p99 {ceil['steps']['all_four']['p99_ms']:.2f} ms, {ceil['failures']} failures, "
                f"CPU {ceil['cpu_us_per_name']:.0f} µs/name")
            ratio = p["rps"] / ceil["names_per_s"]
            row(f"recording c={c}: service/ceiling", f"{ratio:.2f}×", "≥ 0.9×", verdict(ratio >= 0.9))
    for c in (1, 16, 64):
        a = res["post"][c]["audit"]
        missing = sum(a["missing"].values())
        row(f"audit c={c}: all-true answers recorded in all four stores",
            f"{a['ok_answers'] - max(a['missing'].values(), default=0)}/{a['ok_answers']} "
            f"({missing} missing records), spot-check {a['spot_ok']}/{a['spot_checked']}, "
            f"{a['extra']} more names recorded than answered all-true",
            "every one", verdict(a["passed"]))
    ceiling_cpu = " / ".join(f"{res['ceiling'][c]['cpu_us_per_name']:.0f}" for c in sorted(res["ceiling"]))
    row("service CPU per recording request (worst of c=1/16/64)",
        f"{cpu_max:.0f} µs (the ceiling driver's own, c=1 / c=16: {ceiling_cpu} µs per name)", "≤ 100 µs",
        verdict(cpu_max <= 100))
    idle = res["idle_rss_kb"] / 1024
    peak = res["post"][64]["memory_kb"]["VmHWM"] / 1024
    im = res["idle_memory_kb"]
    row("RSS idle (VmRSS after start-up)",
        f"{idle:.1f} MB ({im['RssAnon'] / 1024:.1f} MB anonymous, {im['RssFile'] / 1024:.1f} MB mapped libraries)",
        "≤ 16 MB", verdict(idle <= 16))
    row("RSS peak (VmHWM after c=64)", f"{peak:.1f} MB", "≤ 64 MB", verdict(peak <= 64))
    s = res["startup"]
    m = res["mysql_connect"]
    row(f"start-up, exec to first answered /healthz (median of {len(s['all_ms'])})",
        f"{s['median_ms']:.1f} ms (min {min(s['all_ms']):.1f}, max {max(s['all_ms']):.1f})",
        f"≤ 50 ms + MySQL connect = {50 + m['median_ms']:.1f} ms", verdict(s["median_ms"] <= 50 + m["median_ms"]))
    row("MySQL connect alone (libmariadb, median of 10)", f"{m['median_ms']:.2f} ms")
    steps = res["ceiling"][1]["steps"]
    slowest = max(("mysql", "mongodb", "staging_file", "s3", "dynamodb"), key=lambda k: steps[k]["p50_ms"])
    for key, label in (("mysql", "MySQL insert + commit"), ("mongodb", "document insert"),
                       ("staging_file", "staging file write"), ("s3", "S3 PutObject"),
                       ("dynamodb", "DynamoDB PutItem")):
        note = " (slowest)" if key == slowest else ""
        row(f"store call alone, c=1 p50: {label}", f"{steps[key]['p50_ms']:.2f} ms{note}")
    c16 = res["ceiling"][16]["steps"]
    row("store call at c=16 p50 (ceiling): MySQL / document / file / S3 / DynamoDB",
        " / ".join(f"{c16[k]['p50_ms']:.2f}" for k in ("mysql", "mongodb", "staging_file", "s3", "dynamodb"))
        + " ms")
    return "\n".join(["| Measure | Figure | Target | Met |", "|---|---|---|---|", *rows])


# ---------------------------------------------------------------- main

def main():
    os.sched_setaffinity(0, OTHER_CORES)
    for d in ("run", "ceiling", "nginx"):
        (WORK / d).mkdir(parents=True, exist_ok=True)
    split = (f"service (and nginx, ceiling) on cores {cores_text(SERVICE_CORES)}; "
             f"wrk on {cores_text(OTHER_CORES)} for /healthz, on {cores_text(LOAD_CORES)} for POST; "
             f"stores on {cores_text(STORE_CORES)}")
    say(f"machine: {machine()}")
    say(f"core split: {split}")
    if USABLE_CORES <= 2:
        say("note: with 2 cores or fewer the load generator and the stores share cores with each other "
            "(or with the service); the figures are then less meaningful")
    res = {"machine": machine(), "split": split, "seconds": SECONDS}

    backends("start")
    try:
        password = secrets()["MYSQL_PASSWORD_unicorn"]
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

        # GET /healthz: nginx and the service taking turns, ROUNDS times; the best of each counts,
        # since other load on the machine only ever slows a run down.
        runs = {k: [] for k in ("nginx_off", "nginx_file", "service_null", "service_file")}
        access_log = WORK / "service.log"
        for rnd in range(ROUNDS):
            for key, logging in (("nginx_off", False), ("nginx_file", True)):
                ng = Nginx(logging)
                try:
                    runs[key].append(healthz_run(key, ng.pid))
                finally:
                    ng.stop()
            for key, log in (("service_null", None), ("service_file", access_log)):
                if rnd == ROUNDS - 1 and key == "service_file":
                    break  # the last one runs on the instance that records below
                svc = Service(log)
                try:
                    runs[key].append(healthz_run(key, svc.pid, perf=rnd == 0))
                finally:
                    svc.stop()

        svc = Service(access_log)
        try:
            time.sleep(1)
            res["idle_memory_kb"] = svc.memory_kb()
            res["idle_rss_kb"] = res["idle_memory_kb"]["VmRSS"]
            say(f"idle RSS: {res['idle_rss_kb'] / 1024:.1f} MB ({res['idle_memory_kb']['RssAnon'] / 1024:.1f} MB "
                f"anonymous, {res['idle_memory_kb']['RssFile'] / 1024:.1f} MB mapped files)")
            runs["service_file"].append(healthz_run("service_file", svc.pid, perf=ROUNDS == 1))
            res["healthz"] = {k: max(v, key=lambda r: r["rps"]) for k, v in runs.items()}
            res["healthz_all_rps"] = {k: [round(r["rps"]) for r in v] for k, v in runs.items()}

            # Recording: every worker thread opens its connections before anything is measured.
            wrk("/unicorn", 64, 64, 2, prefix=f"{RUN_TAG}-warm")
            res["post"], res["ceiling"] = {}, {}
            for c in (1, 16, 64):
                if c in (1, 16):
                    res["ceiling"][c] = ceiling_run(c)
                res["post"][c] = post_run(svc, stores, c)
            res["after_rss_kb"] = svc.memory_kb()["VmRSS"]
        finally:
            svc.stop()
    finally:
        backends("stop")

    (WORK / "results.json").write_text(json.dumps(res, indent=2, default=str))
    print(f"\n## unicorn-service benchmark\n\nMachine: {res['machine']}  \nCore split: {split}  \n"
          f"Each measured run: {SECONDS:g} s (wrk, keep-alive)\n"
          + ("\n**Only 2 usable cores: the load generator and the stores share one, so these figures are much "
             "less meaningful.**\n" if USABLE_CORES <= 2 else ""))
    print(table(res))
    return 0


if __name__ == "__main__":
    sys.exit(main())
