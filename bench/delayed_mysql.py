"""Driver of bench/delayed_mysql.sh (run inside its network namespace, MySQL and the document store up).

MySQL one network hop away: bench/delay_relay (built with -DUNICORN_BENCH=ON) listens on
127.0.0.3:3306 and holds every chunk half the round trip in each direction on its way to and
from MariaDB on 127.0.0.1:3306; the service and the ceiling driver are configured with host
127.0.0.3. S3 and DynamoDB are stand-ins that answer 200 at once (nginx on their emulators'
ports), so with enough connections waiting, the one MySQL connection each process holds is what
bounds it: recordings/s = 1 / (the time that connection is held per recording).

Per round trip and round, the service binaries (DELAY_BINS, label=path,...) and the ceiling
driver's direct mode (INSERT + COMMIT on one shared connection, as it always does) take turns in
an order that turns each round. Reports recordings/s and the hold per recording: 1/throughput for
all, and the mean of the service's unicorn_mysql_hold_seconds histogram where the binary has it.
"""

import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pymysql

import benchlib

REPO = Path(__file__).resolve().parents[1]
WORK = Path(os.environ["BENCH_WORK_DIR"])
STATE = Path(os.environ["UNICORN_STATE_DIR"])
BINS = [tuple(item.split("=", 1)) for item in os.environ["DELAY_BINS"].split(",")]
CEILING = os.environ["DELAY_CEILING"]
RELAY = os.environ["DELAY_RELAY"]
RTTS_MS = [float(x) for x in os.environ.get("DELAY_RTTS", "0.25,0.5,1").split(",")]
ROUNDS = int(os.environ.get("DELAY_ROUNDS", "3"))
SECONDS = float(os.environ.get("DELAY_SECONDS", "4"))
CONNECTIONS = int(os.environ.get("DELAY_CONNECTIONS", "32"))
RELAY_HOST = "127.0.0.3"
METRICS = "127.0.0.1:9464"
URL = "http://127.0.0.1:8080"

SERVICE_CORES, REST = benchlib.split_cores()
LOAD_CORES = REST[:max(1, len(REST) // 3)]
STORE_CORES = REST[len(LOAD_CORES):] or REST
WRK_LUA = benchlib.write_post_lua(WORK / "post.lua")
TAG = "d" + os.urandom(3).hex()


def say(text):
    print(f"delayed_mysql: {text}", file=sys.stderr, flush=True)


def pinned(cores):
    return lambda: os.sched_setaffinity(0, cores)


def write_config(directory, password):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "config.json").write_text(json.dumps({
        "mysql": {"host": RELAY_HOST, "user": "unicorn", "password": password, "database": "unicorns"},
        "docdb": {"uri": "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=2000"},
        "s3": {"bucket": "unicorns"},
        "dynamodb": {"table": "unicorns"},
    }))


def start_standins():
    """nginx answering every request on the S3 (4569) and DynamoDB (4567) ports with 200 {}."""
    home = WORK / "nginx"
    home.mkdir(parents=True, exist_ok=True)
    servers = "".join(f"""
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    client_max_body_size 2m;
    location / {{ default_type application/x-amz-json-1.0; return 200 '{{}}'; }}
  }}""" for port in (4567, 4569))
    (home / "nginx.conf").write_text(f"""
worker_processes 2;
daemon off;
pid {home / 'nginx.pid'};
error_log {home / 'error.log'} warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 75s;
  client_body_buffer_size 64k;{servers}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(home), "-e", str(home / "error.log"), "-c", str(home / "nginx.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=pinned(STORE_CORES))
    return wait_until_answering(proc, "http://127.0.0.1:4569/", 10, f"the stand-ins did not start (see {home})")


def wait_until_answering(proc, url, seconds, failure):
    """PROC once URL answers 200, within SECONDS; exits with FAILURE if PROC ends or time runs out."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            with urllib.request.urlopen(url, timeout=1) as r:
                if r.status == 200:
                    return proc
        except OSError:
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(failure)
        time.sleep(0.02)


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def round_trip_ms(host, password, n=400):
    """Median time of one `DO 1` from a client to HOST:3306."""
    c = pymysql.connect(host=host, port=3306, user="unicorn", password=password, database="unicorns", autocommit=True)
    times = []
    with c.cursor() as cur:
        for _ in range(n):
            t0 = time.perf_counter()
            cur.execute("DO 1")
            times.append((time.perf_counter() - t0) * 1000)
    c.close()
    return statistics.median(times)


def hold_totals():
    """(sum seconds, count) of unicorn_mysql_hold_seconds, or None when the service has no such metric."""
    try:
        with urllib.request.urlopen(f"http://{METRICS}/metrics", timeout=2) as r:
            text = r.read().decode()
    except OSError:
        return None
    total = {"sum": 0.0, "count": 0.0}
    found = False
    for m in re.finditer(r"^unicorn_mysql_hold_seconds_(sum|count)(?:\{[^}]*\})? (\S+)$", text, re.M):
        total[m.group(1)] += float(m.group(2))
        found = True
    return (total["sum"], total["count"]) if found else None


def wrk(connections, seconds, prefix):
    out = subprocess.run(["wrk", "-t", str(min(8, connections)), "-c", str(connections), "-d", f"{seconds:g}s",
                          "--timeout", "10s", "-s", str(WRK_LUA), URL + "/unicorn"],
                         capture_output=True, text=True, check=True,
                         env=dict(os.environ, **{benchlib.POST_PREFIX_VAR: prefix}), preexec_fn=pinned(LOAD_CORES))
    return benchlib.wrk_figures(out.stdout)


def service_run(label, binary, rtt, rnd):
    run = WORK / "run"
    write_config(run, benchlib.password(STATE))
    proc = start_keep_config(binary, run, label)
    try:
        wrk(CONNECTIONS, 1, f"{TAG}-warm-{label}-{rnd}-{rtt}")
        h0, cpu0 = hold_totals(), benchlib.cpu_s(proc.pid)
        rps, n = wrk(CONNECTIONS, SECONDS, f"{TAG}-{label}-{rnd}-{rtt}")
        h1, cpu1 = hold_totals(), benchlib.cpu_s(proc.pid)
    finally:
        stop(proc)
    # Every answered request must have its row (a failed MySQL step would answer fast and
    # inflate the figure); requests cut off by wrk's stop may have one too.
    rows = mysql_rows(f"{TAG}-{label}-{rnd}-{rtt}-")
    if rows < n:
        say(f"{label}: only {rows} rows in MySQL for {n} answered requests: the figures overstate it")
    r = {"rps": rps, "requests": n, "mysql_rows": rows, "hold_ms_from_rps": 1000 / rps if rps else None,
         "cpu_us": (cpu1 - cpu0) / max(1, n) * 1e6}
    if h0 and h1 and h1[1] > h0[1]:
        r["hold_ms_metric"] = (h1[0] - h0[0]) / (h1[1] - h0[1]) * 1000
    return r


def mysql_rows(prefix):
    """Rows of the unicorns table whose name starts with PREFIX, read directly from MariaDB."""
    c = pymysql.connect(host="127.0.0.1", port=3306, user="unicorn", password=benchlib.password(STATE),
                        database="unicorns", autocommit=True)
    try:
        with c.cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM unicorns WHERE name LIKE %s", (prefix + "%",))
            return cur.fetchone()[0]
    finally:
        c.close()


def start_keep_config(binary, run, label):
    """The service started in RUN with the config.json already there (the relay's host)."""
    log = open(WORK / f"service-{label}.log", "ab")
    env = dict(benchlib.client_env(run), UNICORN_METRICS_ADDRESS=METRICS)
    proc = subprocess.Popen([binary], cwd=run, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            preexec_fn=pinned(SERVICE_CORES))
    log.close()
    return wait_until_answering(proc, URL + "/healthz", 15, f"service did not start (log: {WORK}/service-{label}.log)")


def ceiling_run(rtt, rnd):
    run = WORK / "ceiling"
    out = subprocess.run([CEILING, "run", str(CONNECTIONS), f"{SECONDS:g}", "0.5", f"{TAG}-c-{rnd}-{rtt}", "direct"],
                         cwd=run, env=benchlib.client_env(run), capture_output=True, text=True, check=True,
                         preexec_fn=pinned(SERVICE_CORES))
    r = json.loads(out.stdout)
    if r["failures"]:
        say(f"ceiling: {r['failures']} failures, first: {r.get('first_error')}")
    return {"rps": r["names_per_s"], "hold_ms_from_rps": 1000 / r["names_per_s"], "cpu_us": r["cpu_us_per_name"],
            "failures": r["failures"]}


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "–"
    fmt = (lambda v: f"{v:,.0f}") if max(values) >= 100 else (lambda v: f"{v:.2f}")
    return f"{fmt(statistics.median(values))} [{fmt(min(values))}–{fmt(max(values))}]"


def main():
    # A TERM (or INT) ends the run through the finally blocks: the relay and the stand-ins stop.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: sys.exit(1))
    password = benchlib.password(STATE)
    write_config(WORK / "ceiling", password)
    say(f"service and ceiling on cores {SERVICE_CORES}, wrk on {LOAD_CORES}, stores and relay on {STORE_CORES}; "
        f"{ROUNDS} rounds of {SECONDS:g} s runs at {CONNECTIONS} connections")
    standins = start_standins()
    results = {}
    kinds = [label for label, _ in BINS] + ["ceiling"]
    try:
        direct_ms = round_trip_ms("127.0.0.1", password)
        for rtt in RTTS_MS:
            relay = subprocess.Popen([RELAY, RELAY_HOST, "3306", "127.0.0.1", "3306", str(round(rtt * 500))],
                                     stdin=subprocess.DEVNULL, preexec_fn=pinned(STORE_CORES))
            try:
                time.sleep(0.2)
                added = round_trip_ms(RELAY_HOST, password) - direct_ms
                say(f"round trip {rtt:g} ms asked: {added:.3f} ms added (DO 1 through the relay vs direct)")
                runs = {k: [] for k in kinds}
                for rnd in range(ROUNDS):
                    order = kinds[rnd % len(kinds):] + kinds[:rnd % len(kinds)]
                    for kind in order:
                        if kind == "ceiling":
                            r = ceiling_run(rtt, rnd)
                        else:
                            r = service_run(kind, dict(BINS)[kind], rtt, rnd)
                        runs[kind].append(r)
                        say(f"rtt {rtt:g} round {rnd + 1} {kind}: {r['rps']:,.0f}/s"
                            + (f" ({r['mysql_rows']} rows for {r['requests']} answers)" if "mysql_rows" in r else "")
                            + ", hold "
                            f"{r['hold_ms_from_rps']:.3f} ms (1/throughput)"
                            + (f", {r['hold_ms_metric']:.3f} ms (metric)" if "hold_ms_metric" in r else "")
                            + f", CPU {r['cpu_us']:.0f} µs")
                results[str(rtt)] = {"added_rtt_ms": added, "runs": runs}
            finally:
                stop(relay, signal.SIGKILL)
    finally:
        stop(standins, signal.SIGQUIT)

    print(f"\nDelayed MySQL: {ROUNDS} alternating rounds, {SECONDS:g} s runs at {CONNECTIONS} connections; "
          f"direct DO 1 round trip {direct_ms:.3f} ms\n")
    print("| round trip (asked / added, measured) | run | recordings/s | MySQL hold per recording, ms: 1/throughput "
          "| from unicorn_mysql_hold_seconds | CPU µs/recording |")
    print("|---|---|---|---|---|---|")
    for rtt, res in results.items():
        for kind in kinds:
            rs = res["runs"][kind]
            print(f"| {float(rtt):g} / {res['added_rtt_ms']:.2f} ms | {kind} | {spread([r['rps'] for r in rs])} | "
                  f"{spread([r['hold_ms_from_rps'] for r in rs])} | {spread([r.get('hold_ms_metric') for r in rs])} | "
                  f"{spread([r['cpu_us'] for r in rs])} |")
    if BINS:
        print("\n| round trip | ratio (per round) | median [min–max] |\n|---|---|---|")
        for rtt, res in results.items():
            pairs = []
            if len(BINS) >= 2:
                pairs.append((BINS[-1][0], BINS[0][0]))
            pairs.append((BINS[-1][0], "ceiling"))
            if len(BINS) >= 2:
                pairs.append((BINS[0][0], "ceiling"))
            for a, b in pairs:
                ratios = [x["rps"] / y["rps"] for x, y in zip(res["runs"][a], res["runs"][b]) if y["rps"]]
                print(f"| {float(rtt):g} ms | {a} / {b} throughput | {spread(ratios)}× |")
    (WORK / "results.json").write_text(json.dumps({"direct_rtt_ms": direct_ms, "rtts": results}, indent=1))
    say(f"results: {WORK}/results.json")


if __name__ == "__main__":
    main()
