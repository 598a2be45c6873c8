"""Fault rounds against a running service: steady recording load from a few client threads,
a /healthz prober, one fault applied to one or more back ends and undone, and an audit of
every answer through independent clients.

A round's numbers (answers, false trues, latencies, recovery, RSS) come back as a RoundResult;
FaultSummary folds rounds of one fault into a table row.
"""

import json
import threading
import time
import uuid
from dataclasses import dataclass, field

import requests

STORES = ("mysql", "mongo", "s3", "dynamodb")
MEMBER = {"mysql": "mysql", "mongo": "mongodb", "s3": "s3", "dynamodb": "dynamodb"}
# Emulators that keep their data in memory: what they acknowledged before a stop, kill or
# restart is gone with the process, so only answers given after it came back are audited.
IN_MEMORY = {"mongo", "dynamodb"}
FAULTS = ("stop", "kill", "stall", "restart")

SUMMARIES = []  # FaultSummary per test of the session, in run order; printed by conftest.py


@dataclass
class Answer:
    name: str
    start: float
    end: float
    status: object  # HTTP status, or the exception's text
    body: dict | None


@dataclass
class RoundResult:
    answers: int = 0
    not_200: list = field(default_factory=list)
    audited: int = 0
    false_trues: dict = field(default_factory=dict)  # store -> [names]
    healthz_max_s: float = 0.0
    healthz_failures: list = field(default_factory=list)
    fault_answer_max_s: float = 0.0  # slowest answer to a request started while faulted
    recovery_s: dict = field(default_factory=dict)  # store -> seconds, None = not recovered
    rss_kib: int = 0
    alive: bool = True


class Load:
    """THREADS clients posting fresh names in a loop, PAUSE seconds apart, until stopped."""

    def __init__(self, url, prefix, threads=3, pause=0.02, timeout=60):
        self.url, self.prefix, self.pause, self.timeout = url, prefix, pause, timeout
        self.answers = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(i,), daemon=True) for i in range(threads)]

    def _run(self, i):
        n = 0
        while not self._stop.is_set():
            name = f"{self.prefix}{i}-{n}"
            n += 1
            start = time.monotonic()
            try:
                r = requests.post(f"{self.url}/unicorn", json={"name": name}, timeout=self.timeout)
                status, body = r.status_code, (r.json() if r.status_code == 200 else None)
            except Exception as e:  # noqa: BLE001 -- every failure is an answer to report
                status, body = repr(e), None
            with self._lock:
                self.answers.append(Answer(name, start, time.monotonic(), status, body))
            self._stop.wait(self.pause)

    def snapshot(self):
        with self._lock:
            return list(self.answers)

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(self.timeout + 5)


class Prober:
    """GET /healthz on a fresh connection every INTERVAL seconds; latencies and failures."""

    def __init__(self, url, interval=0.1, timeout=5):
        self.url, self.interval, self.timeout = url, interval, timeout
        self.latencies, self.failures = [], []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            start = time.monotonic()
            try:
                r = requests.get(f"{self.url}/healthz", timeout=self.timeout)
                if r.status_code != 200 or r.content != b'"OK"':
                    self.failures.append(f"{r.status_code} {r.content[:100]!r}")
            except Exception as e:  # noqa: BLE001
                self.failures.append(repr(e))
            self.latencies.append(time.monotonic() - start)
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(self.timeout + 5)


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def apply_fault(backends, stores, fault):
    for name in stores:
        if fault in ("stop", "restart"):
            backends.stop(name)
        elif fault == "kill":
            backends.kill(name)
        elif fault == "stall":
            backends.pause(name)


def undo_fault(backends, stores, fault):
    for name in stores:
        if fault == "stall":
            backends.resume(name)
        else:
            backends.start(name)


class Auditor:
    """Looks names up in each store with the independent clients (pymysql, pymongo, boto3)."""

    def __init__(self, mysql_conn, mongo, s3, dynamodb, bucket="unicorns", table="unicorns"):
        self.mysql_conn, self.mongo, self.s3, self.dynamodb = mysql_conn, mongo, s3, dynamodb
        self.bucket, self.table = bucket, table

    def present(self, store, prefix, names):
        """The subset of NAMES (all starting with PREFIX) that STORE holds."""
        names = list(names)
        if not names:
            return set()
        if store == "mysql":
            conn = self.mysql_conn()
            with conn.cursor() as cur:
                cur.execute("SELECT name FROM unicorns WHERE name LIKE %s", (prefix.replace("_", r"\_") + "%",))
                return {row[0] for row in cur.fetchall()} & set(names)
        if store == "mongo":
            found = set()
            for i in range(0, len(names), 500):
                chunk = names[i:i + 500]
                found |= {d["name"] for d in self.mongo.test.unicorns.find({"name": {"$in": chunk}}, {"name": 1})}
            return found
        if store == "s3":
            found = set()
            for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=self.bucket, Prefix=prefix):
                found |= {o["Key"][:-len(".txt")] for o in page.get("Contents", [])}
            return found & set(names)
        if store == "dynamodb":
            found = set()
            for i in range(0, len(names), 100):
                keys = [{"name": {"S": n}} for n in names[i:i + 100]]
                request = {self.table: {"Keys": keys, "ProjectionExpression": "#n",
                                        "ExpressionAttributeNames": {"#n": "name"}}}
                while request:
                    out = self.dynamodb.batch_get_item(RequestItems=request)
                    found |= {item["name"]["S"] for item in out["Responses"].get(self.table, [])}
                    request = out.get("UnprocessedKeys") or None
            return found
        raise ValueError(store)


def run_round(svc, backends, auditor, stores, fault, *, hold_s=3.0, before_s=1.0, after_s=1.0,
              recover_timeout_s=30.0, threads=3):
    """One round of FAULT on STORES under load; returns a RoundResult."""
    prefix = f"fault-{fault}-{'+'.join(stores)}-{uuid.uuid4().hex[:8]}-"
    res = RoundResult()
    waiting = list(stores)
    with Prober(svc.url) as prober, Load(svc.url, prefix, threads=threads) as load:
        time.sleep(before_s)
        fault_start = time.monotonic()
        apply_fault(backends, stores, fault)
        if fault != "restart":
            time.sleep(hold_s)
        undo_fault(backends, stores, fault)
        restored = time.monotonic()
        deadline = restored + recover_timeout_s
        pending = set(waiting)
        while pending and time.monotonic() < deadline and svc.proc.poll() is None:
            for a in load.snapshot():
                if a.start >= restored and a.body:
                    for s in list(pending):
                        if a.body.get(MEMBER[s]) is True:
                            res.recovery_s[s] = a.end - restored
                            pending.discard(s)
            time.sleep(0.05)
        for s in pending:
            res.recovery_s[s] = None
        time.sleep(after_s)
    answers = load.snapshot()
    res.alive = svc.proc.poll() is None
    res.rss_kib = rss_kib(svc.proc.pid) if res.alive else 0
    res.answers = len(answers)
    res.not_200 = [a for a in answers if a.status != 200]
    res.healthz_max_s = max(prober.latencies, default=0.0)
    res.healthz_failures = prober.failures
    during = [a for a in answers if fault_start <= a.start < restored]
    res.fault_answer_max_s = max((a.end - a.start for a in during), default=0.0)

    # Zero false trues: every member reported true has its record.
    for s in STORES:
        lost_with_process = s in IN_MEMORY and s in stores and fault != "stall"
        claimed = [a.name for a in answers if a.body and a.body.get(MEMBER[s]) is True
                   and (not lost_with_process or a.start >= restored)]
        res.audited += len(claimed)
        missing = set(claimed) - auditor.present(s, prefix, claimed)
        if missing:
            res.false_trues[s] = sorted(missing)
    return res


@dataclass
class FaultSummary:
    """The rounds of one fault kind on one set of stores, as one table row."""

    label: str
    rounds: list = field(default_factory=list)

    def row(self):
        r = self.rounds
        recov = [v for x in r for v in x.recovery_s.values()]
        if any(v is None for v in recov):
            recovery = "NOT RECOVERED"
        elif recov:
            recovery = f"{max(recov):.2f} s"
        else:
            recovery = "-"
        first, last = r[0].rss_kib, r[-1].rss_kib
        growth = (last - first) / first * 100 if first else 0.0
        return {
            "fault": self.label,
            "rounds": len(r),
            "answers": sum(x.answers for x in r),
            "not 200": sum(len(x.not_200) for x in r),
            "audited trues": sum(x.audited for x in r),
            "false trues": sum(len(v) for x in r for v in x.false_trues.values()),
            "max healthz": f"{max(x.healthz_max_s for x in r) * 1000:.0f} ms",
            "max answer in fault": f"{max(x.fault_answer_max_s for x in r):.2f} s",
            "recovery": recovery,
            "RSS first/last": f"{first / 1024:.1f}/{last / 1024:.1f} MiB ({growth:+.1f} %)",
        }


def table(rows):
    """Rows (dicts with the same keys) as a Markdown table."""
    if not rows:
        return ""
    keys = list(rows[0])
    widths = {k: max(len(k), *(len(str(r[k])) for r in rows)) for k in keys}
    line = lambda vals: "| " + " | ".join(str(v).ljust(widths[k]) for k, v in zip(keys, vals)) + " |"  # noqa: E731
    out = [line(keys), "|" + "|".join("-" * (widths[k] + 2) for k in keys) + "|"]
    out += [line([r[k] for k in keys]) for r in rows]
    return "\n".join(out)


def dump(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(rows, f, indent=1)
