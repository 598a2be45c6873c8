"""Driver of bench/log_sink.sh (run inside its network namespace, back ends up).

Builds of the service that differ only in their log sink take turns round by round. Per
build and round: GET /healthz throughput and CPU per request (wrk, 64 connections); POST
/unicorn at one connection, CPU and context switches (all threads) per recording; and the
access lines lost when the process is ended under load, by SIGKILL and by SIGTERM.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import benchlib
from benchlib import cpu_s, switches

BINS = [b.split("=", 1) for b in os.environ["LOG_SINK_BINS"].split(",")]
WORK = Path(os.environ["LOG_SINK_WORK"])
STATE = Path(os.environ["UNICORN_STATE_DIR"])
ROUNDS = int(os.environ.get("LOG_SINK_ROUNDS", "3"))
SECONDS = int(os.environ.get("LOG_SINK_SECONDS", "5"))
URL = "http://127.0.0.1:8080"

SERVICE_CORES, LOAD_CORES = benchlib.split_cores()
WRK_LUA = benchlib.write_post_lua(WORK / "post.lua")


def say(text):
    print(f"log_sink: {text}", file=sys.stderr, flush=True)


def start(binary, log_path):
    return benchlib.start_service(binary, WORK / "run", STATE, log_path, SERVICE_CORES)


def wrk(args, env=None):
    out = subprocess.run(["wrk", "-d", f"{SECONDS}s", *args], capture_output=True, text=True, check=True,
                         env=dict(os.environ, **(env or {})),
                         preexec_fn=lambda: os.sched_setaffinity(0, LOAD_CORES))
    return benchlib.wrk_figures(out.stdout)


def access_lines(log_path):
    return sum(1 for line in log_path.read_text(errors="replace").splitlines() if '"GET /healthz"' in line)


def end_after(binary, sig, tag):
    """wrk at full load (64 connections); after 1 s of it the process gets SIG, and wrk goes on
    for another second. Returns (answers wrk received, access lines written), the readiness
    probe's answer and line included."""
    log_path = WORK / f"end-{tag}.log"
    proc = start(binary, log_path)
    timer = threading.Timer(1.0, lambda: proc.send_signal(sig))
    timer.start()
    out = subprocess.run(["wrk", "-d", "2s", "-t", str(min(8, len(LOAD_CORES))), "-c", "64", URL + "/healthz"],
                         capture_output=True, text=True, check=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, LOAD_CORES))
    timer.join()
    proc.wait(timeout=30)
    answers = next(int(line.split()[0]) for line in out.stdout.splitlines() if "requests in" in line)
    return answers + 1, access_lines(log_path)


def measure(binary, name, rnd):
    log_path = WORK / f"{name}-{rnd}.log"
    proc = start(binary, log_path)
    result = {}
    try:
        before_cpu = cpu_s(proc.pid)
        rps, n = wrk(["-t", str(min(8, len(LOAD_CORES))), "-c", "64", URL + "/healthz"])
        result["healthz"] = {"rps": rps, "cpu_us": (cpu_s(proc.pid) - before_cpu) / max(1, n) * 1e6}
        before_cpu, before_sw = cpu_s(proc.pid), switches(proc.pid)
        rps, n = wrk(["-t", "1", "-c", "1", "-s", str(WRK_LUA), URL + "/unicorn"],
                     {benchlib.POST_PREFIX_VAR: f"logsink-{name}-{rnd}-{time.time_ns()}"})
        result["record c=1"] = {"rps": rps, "cpu_us": (cpu_s(proc.pid) - before_cpu) / max(1, n) * 1e6,
                                "switches": (switches(proc.pid) - before_sw) / max(1, n)}
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    for label, sig in (("SIGKILL", signal.SIGKILL), ("SIGTERM", signal.SIGTERM)):
        answers, lines = end_after(binary, sig, f"{name}-{rnd}-{label}")
        result[label] = {"answers": answers, "lines": lines, "lost": answers - lines}
    result["SIGKILL"]["lost share"] = result["SIGKILL"]["lost"] / result["SIGKILL"]["answers"]
    return result


def spread(values, fmt):
    values = sorted(values)
    return f"{fmt.format(statistics.median(values))} ({fmt.format(values[0])}–{fmt.format(values[-1])})"


def main():
    say(f"service on cores {SERVICE_CORES}, load on {LOAD_CORES}; {ROUNDS} rounds of {SECONDS} s runs; "
        f"builds: {', '.join(n for n, _ in BINS)}")
    runs = {name: [] for name, _ in BINS}
    for rnd in range(ROUNDS):
        order = BINS if rnd % 2 == 0 else BINS[::-1]
        for name, binary in order:
            r = measure(binary, name, rnd)
            runs[name].append(r)
            say(f"round {rnd + 1} {name}: {json.dumps(r)}")
    names = [n for n, _ in BINS]
    print(f"| Measure (median, min–max of {ROUNDS} rounds) | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    rows = (("healthz", "rps", "/healthz req/s (64 connections)", "{:,.0f}"),
            ("healthz", "cpu_us", "/healthz µs CPU per request", "{:.1f}"),
            ("record c=1", "rps", "recordings/s (1 connection)", "{:,.0f}"),
            ("record c=1", "cpu_us", "µs CPU per recording", "{:.0f}"),
            ("record c=1", "switches", "context switches per recording", "{:.2f}"),
            ("SIGKILL", "lost", "access lines lost (answers − lines), SIGKILL under load", "{:.0f}"),
            ("SIGKILL", "answers", "answers in those 2 s (SIGKILL at 1 s)", "{:,.0f}"),
            ("SIGTERM", "lost", "access lines lost (answers − lines), SIGTERM under load", "{:.0f}"))
    for label, key, text, fmt in rows:
        print(f"| {text} | " + " | ".join(spread([r[label][key] for r in runs[n]], fmt) for n in names) + " |")
    (WORK / "results.json").write_text(json.dumps(runs, indent=1))


if __name__ == "__main__":
    main()
