"""Driver of bench/recording_timeline.sh (inside its network namespace, the four back ends up).

Where a recording's time goes across threads, at one connection: the service under wrk (one
connection, every request a new name) and the ceiling driver at one thread (direct cloud calls,
the COMMIT only when needed, as the service does), in alternating rounds. For the service,
/proc/PID/task/*/schedstat before and after each run gives, per thread, how often it was put on
a CPU (a wake-up, mostly), how long it ran and how long it waited on a run queue once woken.
Prints per recording: latency p50, CPU and wake-ups of both (the ceiling's from its own
count of context switches), and the service's busiest threads.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

import benchlib

WORK = Path(os.environ["BENCH_WORK_DIR"])
STATE = Path(os.environ["UNICORN_STATE_DIR"])
BIN = os.environ["TIMELINE_BIN"]
CEILING = os.environ["TIMELINE_CEILING"]
ROUNDS = int(os.environ.get("TIMELINE_ROUNDS", "3"))
SECONDS = float(os.environ.get("TIMELINE_SECONDS", "4"))
CONNECTIONS = int(os.environ.get("TIMELINE_CONNECTIONS", "1"))
SERVICE_CORES, REST = benchlib.split_cores()
LOAD_CORES = REST[:max(1, len(REST) // 3)]
STORE_CORES = REST[len(LOAD_CORES):] or REST
WRK_LUA = benchlib.write_post_lua(WORK / "post.lua")
URL = "http://127.0.0.1:8080"
TAG = "t" + os.urandom(3).hex()


def say(text):
    print(f"recording_timeline: {text}", file=sys.stderr, flush=True)


def pinned(cores):
    return lambda: os.sched_setaffinity(0, cores)


def schedstat(pid):
    """{thread id: (run ns, runnable-but-waiting ns, times it ran)} of PID's threads, from
    /proc/PID/task/TID/schedstat: what each thread ran, how long it waited on a run queue after
    being woken (or preempted) before it ran, and how many times it was put on a CPU."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            out[int(task.name)] = tuple(int(x) for x in (task / "schedstat").read_text().split())
        except (OSError, ValueError):
            pass
    return out


SYSCALLS = {"0": "read", "7": "poll", "35": "nanosleep", "202": "futex", "230": "clock_nanosleep",
            "232": "epoll_wait", "271": "ppoll", "281": "epoll_pwait", "441": "epoll_pwait2"}  # x86-64


def waits(pid):
    """{thread id: the system call it sleeps in}, from /proc/PID/task/TID/syscall of the idle
    process: an I/O thread waits in epoll, a worker or the log writer on a futex."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            nr = (task / "syscall").read_text().split()[0]
        except (OSError, IndexError):
            nr = "?"
        out[int(task.name)] = SYSCALLS.get(nr, f"system call {nr}")
    return out


def deltas(before, after, recordings):
    """{thread id: [runs, run µs, run-queue wait µs] per recording} of the threads that ran."""
    per = max(1, recordings)
    out = {}
    for tid, (run, wait, slices) in after.items():
        r0, w0, s0 = before.get(tid, (0, 0, 0))
        if slices > s0:
            out[tid] = [(slices - s0) / per, (run - r0) / 1e3 / per, (wait - w0) / 1e3 / per]
    return out


def service_run(rnd):
    run = WORK / "run"
    proc = benchlib.start_service(BIN, run, STATE, WORK / "service.log", SERVICE_CORES, "ab")
    try:
        subprocess.run(["wrk", "-t", "1", "-c", "1", "-d", "1s", "-s", str(WRK_LUA), URL + "/unicorn"], check=True,
                       capture_output=True, env=dict(os.environ, **{benchlib.POST_PREFIX_VAR: f"{TAG}-w{rnd}"}),
                       preexec_fn=pinned(LOAD_CORES))
        time.sleep(0.3)
        where = waits(proc.pid)
        cpu0, st0 = benchlib.cpu_s(proc.pid), schedstat(proc.pid)
        out = subprocess.run(["wrk", "-t", str(CONNECTIONS), "-c", str(CONNECTIONS), "-d", f"{SECONDS:g}s", "--latency", "-s", str(WRK_LUA),
                              URL + "/unicorn"], capture_output=True, text=True, check=True,
                             env=dict(os.environ, **{benchlib.POST_PREFIX_VAR: f"{TAG}-s{rnd}"}),
                             preexec_fn=pinned(LOAD_CORES))
        time.sleep(0.2)  # the last answer's tail
        cpu, st1 = benchlib.cpu_s(proc.pid) - cpu0, schedstat(proc.pid)
        rps, n = benchlib.wrk_figures(out.stdout)
        p50 = next(float(l.split()[1][:-2]) * (1000 if l.split()[1].endswith("ms") else 1)
                   for l in out.stdout.splitlines() if l.strip().startswith("50%"))
        threads = deltas(st0, st1, n)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    groups = {}
    for tid, v in threads.items():
        name = "main thread (I/O)" if tid == proc.pid else f"sleeping in {where.get(tid, '?')}"
        g = groups.setdefault(name, [0, 0.0, 0.0, 0])
        for i in range(3):
            g[i] += v[i]
        g[3] += 1
    return {"p50_us": p50, "rps": rps, "cpu_us": cpu / max(1, n) * 1e6, "threads": threads, "groups": groups}


def ceiling_run(rnd):
    run = WORK / "ceiling"
    benchlib.write_config(run, benchlib.password(STATE))
    proc = subprocess.Popen([CEILING, "run", str(CONNECTIONS), f"{SECONDS:g}", "0.5", f"{TAG}-c{rnd}", "direct", "when-needed"],
                            cwd=run, env=benchlib.client_env(run), stdout=subprocess.PIPE, text=True,
                            preexec_fn=pinned(SERVICE_CORES))
    time.sleep(0.6)  # past the warm-up, whose names are not counted
    st0, n0 = schedstat(proc.pid), None
    stdout, _ = proc.communicate()
    r = json.loads(stdout)
    # The process is gone: its threads' last figures are not readable, so the thread's own
    # counters come from the driver's report instead (it has one recording thread).
    return {"p50_us": r["steps"]["all_four"]["p50_ms"] * 1000, "rps": r["names_per_s"], "cpu_us": r["cpu_us_per_name"],
            "steps": r["steps"], "switches": r["switches_per_name"], "threads": {}}


def med(values):
    return statistics.median(values) if values else 0.0


def main():
    say(f"service and ceiling on cores {SERVICE_CORES}, wrk on {LOAD_CORES}, stores on {STORE_CORES}; "
        f"{ROUNDS} rounds of {SECONDS:g} s")
    runs = {"service": [], "ceiling": []}
    for rnd in range(ROUNDS):
        for kind in (("service", "ceiling") if rnd % 2 == 0 else ("ceiling", "service")):
            r = service_run(rnd) if kind == "service" else ceiling_run(rnd)
            runs[kind].append(r)
            total = [sum(v[i] for v in r["threads"].values()) for i in range(3)]
            say(f"round {rnd + 1} {kind}: p50 {r['p50_us']:.0f} µs, CPU {r['cpu_us']:.0f} µs, "
                f"{total[0]:.1f} thread runs, {total[2]:.0f} µs run-queue wait per recording")
    print(f"\n{CONNECTIONS} connection(s), {ROUNDS} alternating rounds of {SECONDS:g} s; per recording, medians over the rounds\n")
    print("| | p50 latency | CPU | times a thread was put on a CPU | run-queue wait, summed |")
    print("|---|---|---|---|---|")
    for kind, rs in runs.items():
        if kind == "ceiling":
            print(f"| {kind} | {med([r['p50_us'] for r in rs]):.0f} µs | {med([r['cpu_us'] for r in rs]):.0f} µs | "
                  f"{med([r['switches'] for r in rs]):.1f} (its context switches) | |")
            continue
        totals = [[sum(v[i] for v in r["threads"].values()) for r in rs] for i in range(3)]
        print(f"| {kind} | {med([r['p50_us'] for r in rs]):.0f} µs | {med([r['cpu_us'] for r in rs]):.0f} µs | "
              f"{med(totals[0]):.1f} | {med(totals[2]):.0f} µs |")
    # Threads ranked by how often they ran (the service's threads all have the process's name:
    # at one connection the busiest are the connection's I/O thread and the workers that took
    # its recordings; the rest are idle threads and timers).
    print("\n| process: threads, busiest first | runs per recording | run time µs | scheduling delay µs |\n|---|---|---|---|")
    for kind, rs in [("service", runs["service"])]:
        ranked = [sorted(r["threads"].values(), key=lambda v: -v[0]) for r in rs]
        for i in range(min(4, max(len(x) for x in ranked))):
            vals = [x[i] if i < len(x) else [0, 0, 0] for x in ranked]
            print(f"| {kind}: #{i + 1} | {med([v[0] for v in vals]):.2f} | {med([v[1] for v in vals]):.0f} | "
                  f"{med([v[2] for v in vals]):.0f} |")
        rest = [sum(v[0] for v in x[4:]) for x in ranked]
        print(f"| {kind}: all others ({med([max(0, len(x) - 4) for x in ranked]):.0f} threads) | {med(rest):.2f} | | |")
    print("\n| service threads, by where they sleep when idle | threads that ran | runs per recording | run time µs "
          "| run-queue wait µs |\n|---|---|---|---|---|")
    for name in sorted({g for r in runs["service"] for g in r["groups"]}):
        vals = [r["groups"].get(name, [0, 0, 0, 0]) for r in runs["service"]]
        print(f"| {name} | {med([v[3] for v in vals]):.0f} | {med([v[0] for v in vals]):.2f} | "
              f"{med([v[1] for v in vals]):.0f} | {med([v[2] for v in vals]):.0f} |")
    own = [s["p50_us"] - c["p50_us"] for s, c in zip(runs["service"], runs["ceiling"])]
    print(f"\nown share (service p50 - ceiling p50, per round): {med(own):.0f} µs [{min(own):.0f}–{max(own):.0f}]")
    (WORK / "results.json").write_text(json.dumps(runs, indent=1))


if __name__ == "__main__":
    main()
