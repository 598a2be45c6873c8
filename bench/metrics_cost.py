"""Driver of bench/metrics_cost.sh (run inside its network namespace, back ends up)."""

import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import benchlib
from benchlib import cpu_s

REPO = Path(__file__).resolve().parents[1]
BIN = os.environ["COST_BIN"]
WORK = Path(os.environ["COST_WORK"])
STATE = Path(os.environ["UNICORN_STATE_DIR"])
ROUNDS = int(os.environ.get("COST_ROUNDS", "5"))
SECONDS = int(os.environ.get("COST_SECONDS", "5"))
URL = "http://127.0.0.1:8080"
METRICS = "127.0.0.1:9464"

SERVICE_CORES, LOAD_CORES = benchlib.split_cores()
WRK_LUA = benchlib.write_post_lua(WORK / "post.lua")


def say(text):
    print(f"metrics_cost: {text}", file=sys.stderr, flush=True)


def get(url, timeout=1):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def start(metrics):
    env = {"UNICORN_METRICS_ADDRESS": METRICS} if metrics else {}
    return benchlib.start_service(BIN, WORK / "run", STATE, WORK / "service.log", SERVICE_CORES, "ab", **env)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)


def wrk(args, env=None):
    out = subprocess.run(["wrk", "--latency", "-d", f"{SECONDS}s", *args], capture_output=True, text=True,
                         check=True, env=dict(os.environ, **(env or {})),
                         preexec_fn=lambda: os.sched_setaffinity(0, LOAD_CORES))
    return benchlib.wrk_figures(out.stdout)


def scraper(stop_event, seen):
    while not stop_event.wait(1.0):
        try:
            status, body = get(f"http://{METRICS}/metrics")
            seen.append(len(body) if status == 200 else -1)
        except OSError:
            seen.append(-1)


def measure(metrics, rnd):
    proc = start(metrics)
    stop_event, seen = threading.Event(), []
    t = threading.Thread(target=scraper, args=(stop_event, seen)) if metrics else None
    if t:
        t.start()
    result = {}
    try:
        for label, args, env in (
                ("healthz", ["-t", str(min(8, len(LOAD_CORES))), "-c", "64", URL + "/healthz"], None),
                ("record c=16", ["-t", "16", "-c", "16", "-s", str(WRK_LUA), URL + "/unicorn"],
                 {benchlib.POST_PREFIX_VAR: f"cost-{rnd}-{int(metrics)}-{time.time_ns()}"})):
            before = cpu_s(proc.pid)
            rps, n = wrk(args, env)
            result[label] = {"rps": rps, "cpu_us": (cpu_s(proc.pid) - before) / max(1, n) * 1e6}
    finally:
        stop_event.set()
        if t:
            t.join()
        stop(proc)
    if metrics:
        assert seen and all(n > 0 for n in seen), f"scrapes failed: {seen}"
        result["scrapes"] = len(seen)
        result["exposition_bytes"] = seen[-1]
    return result


def scrape_cost():
    """Scrapes back to back on one connection: what one costs the service."""
    proc = start(True)
    try:
        before = cpu_s(proc.pid)
        rps, n = wrk(["-t", "1", "-c", "1", f"http://{METRICS}/metrics"])
        return {"rps": rps, "cpu_us": (cpu_s(proc.pid) - before) / max(1, n) * 1e6}
    finally:
        stop(proc)


def main():
    say(f"service on cores {SERVICE_CORES}, wrk on {LOAD_CORES}; {ROUNDS} rounds of {SECONDS} s runs")
    runs = {False: [], True: []}
    for rnd in range(ROUNDS):
        order = (False, True) if rnd % 2 == 0 else (True, False)
        for metrics in order:
            r = measure(metrics, rnd)
            runs[metrics].append(r)
            say(f"round {rnd + 1} metrics {'on ' if metrics else 'off'}: " +
                ", ".join(f"{k} {v['rps']:.0f} req/s {v['cpu_us']:.1f} µs" for k, v in r.items()
                          if isinstance(v, dict)))
    print(f"| Measure | metrics off (median of {ROUNDS}) | metrics on | on/off |")
    print("|---|---|---|---|")
    for label in ("healthz", "record c=16"):
        for key, unit in (("rps", "req/s"), ("cpu_us", "µs CPU/request")):
            off = statistics.median(r[label][key] for r in runs[False])
            on = statistics.median(r[label][key] for r in runs[True])
            print(f"| {label} {unit} | {off:,.1f} | {on:,.1f} | {on / off:.3f} |")
    scrape = scrape_cost()
    print(f"\nexposition: {runs[True][-1]['exposition_bytes']} bytes; scraped once a second during the 'on' runs;"
          f" back to back: {scrape['rps']:,.0f} scrapes/s, {scrape['cpu_us']:,.0f} µs CPU per scrape")
    (WORK / "results.json").write_text(json.dumps({"off": runs[False], "on": runs[True], "scrape": scrape},
                                                  indent=1))


if __name__ == "__main__":
    main()
