"""The soak run's driver (scripts/soak.sh): the service at a steady rate of recordings while the events of a long
life happen to it on a schedule, compressed into --minutes. Run inside the network namespace soak.sh makes, with
the back ends (the verifying proxies included) already started in UNICORN_STATE_DIR.

Every recording has a name of its own. After each event the driver reports how long until an answer is all four
stores true again, how many answers were not, how many trues were false (every true is checked against its store
at the end: MySQL, the document store, S3 and DynamoDB, each with its own client), and the service's RSS and
descriptor count before the event and at the end of its slot. The cloud credentials are temporary ones that a
credential_process helper fetches from an endpoint on loopback, so that they can expire in the middle of the run and
the helper can misbehave once (hang; print and leave a child holding its stdout).
"""

import argparse
import datetime
import http.client
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import boto3
import botocore.config
import pymongo
import pymysql

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "blackbox"))
import benchlib  # noqa: E402
from fakes import FakeEndpoint  # noqa: E402  (the black-box tests' loopback fake)

REPO = Path(__file__).resolve().parents[1]
STATE = Path(os.environ.get("UNICORN_STATE_DIR", "."))
STORES = ("mysql", "mongodb", "s3", "dynamodb")
WAIT_TIMEOUT_S = 5  # MySQL's wait_timeout for the run: idle that long, a session is closed
RECOVERED_AFTER = 5  # consecutive all-true answers that count as recovered
REFRESH_WINDOW = datetime.timedelta(minutes=15)  # the service refreshes credentials this long before expiry
REFRESH_DELAY_S = 5  # a credentials event's refresh is due this long after the event's start


def say(text):
    print(f"soak: {text}", file=sys.stderr, flush=True)


def backends(action, *names):
    subprocess.run([str(REPO / "scripts" / "backends.sh"), action, *names], check=True, stdout=subprocess.DEVNULL)


def mysql_root():
    return pymysql.connect(host="127.0.0.1", port=3306, user="root", password=benchlib.secrets(STATE)[
        "MYSQL_PASSWORD_root"], database="unicorns", autocommit=True, connect_timeout=5, read_timeout=60,
        init_command="SET SESSION wait_timeout = 28800")


def iso8601(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class CredentialsEndpoint:
    """An endpoint on loopback handing out a fresh temporary pair at each call, in credential_process's format,
    each pair also given to the verifying proxies (STATE/aws-keys.d/soak.keys). A pair expires so that it enters
    the service's refresh window at the first of `refresh_at` (wall-clock times) still ahead of it, or an hour
    after it is issued when none is. withdraw_older() takes every pair but the newest from the proxies, as their
    expiry would."""

    def __init__(self, refresh_at):
        self.refresh_at = sorted(refresh_at)
        self.pairs = []
        self.lock = threading.Lock()
        self.keys = STATE / "aws-keys.d" / "soak.keys"
        self.keys.parent.mkdir(parents=True, exist_ok=True)
        self.fake = FakeEndpoint(lambda request: (200, json.dumps(self.issue())))
        self.url = self.fake.url + "/creds"

    def issue(self):
        with self.lock:
            pair = ("ASIASOAK" + secrets.token_hex(6).upper(), secrets.token_urlsafe(30), secrets.token_urlsafe(48))
            now = datetime.datetime.now(datetime.timezone.utc)
            due = [t for t in self.refresh_at if t > now + datetime.timedelta(seconds=2)]
            expiry = due[0] + REFRESH_WINDOW + datetime.timedelta(seconds=1) if due else now + datetime.timedelta(hours=1)
            self.pairs.append(pair)
            self._write(self.pairs)
            return {"Version": 1, "AccessKeyId": pair[0], "SecretAccessKey": pair[1], "SessionToken": pair[2],
                    "Expiration": iso8601(expiry)}

    def _write(self, pairs):
        tmp = self.keys.with_suffix(".tmp")
        tmp.write_text("".join(" ".join(p) + "\n" for p in pairs))
        os.replace(tmp, self.keys)

    def fetches(self):
        with self.lock:
            return len(self.pairs)

    def withdraw_older(self):
        with self.lock:
            self._write(self.pairs[-1:])

    def close(self):
        self.fake.close()
        self.keys.unlink(missing_ok=True)


class CredentialHelper:
    """The service's credential_process: a script that takes a pair from the CredentialsEndpoint, and misbehaves
    once when told to: "hang" (never exits), "child" (prints the pair and exits, leaving a child that holds its
    stdout open). It logs each run (time, pid, mode) and the pids of the children it leaves."""

    def __init__(self, work, url):
        self.dir = work / "credential-helper"
        self.dir.mkdir(parents=True, exist_ok=True)
        for f in ("mode", "runs", "children"):
            (self.dir / f).unlink(missing_ok=True)
        self.script = self.dir / "credential-process"
        d = self.dir
        self.script.write_text(f"""#!/bin/bash
mode=$(cat {d}/mode 2>/dev/null); rm -f {d}/mode
echo "$(date +%s.%N) $$ ${{mode:-normal}}" >> {d}/runs
case "$mode" in
  hang) exec sleep 3600 ;;
  child) sleep 3600 & echo $! >> {d}/children ;;
esac
exec curl -sf --max-time 2 {url}
""")
        self.script.chmod(0o755)

    def install(self, home):
        (home / ".aws").mkdir(parents=True, exist_ok=True)
        (home / ".aws" / "config").write_text(f"[default]\ncredential_process = {self.script}\n")

    def misbehave(self, mode):
        (self.dir / "mode").write_text(mode)

    def runs(self):
        try:
            return [(float(t), int(pid), mode) for t, pid, mode in
                    (line.split() for line in (self.dir / "runs").read_text().splitlines())]
        except FileNotFoundError:
            return []

    def leftovers(self):
        """The pids of the helper's processes still running: hung runs and the children it left."""
        pids = [pid for _, pid, _ in self.runs()]
        try:
            pids += [int(p) for p in (self.dir / "children").read_text().split()]
        except FileNotFoundError:
            pass
        alive = []
        for pid in pids:
            try:
                if b"sleep\x003600" in Path(f"/proc/{pid}/cmdline").read_bytes():
                    alive.append(pid)
            except OSError:
                pass
        return alive

    def clean_up(self):
        for pid in self.leftovers():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


class LogReader:
    """Reads the service's standard output and error (a FIFO) into a file; pause() stops reading, as a stalled
    journald or a full container log pipe would."""

    def __init__(self, fifo, out_path):
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.out = open(out_path, "ab")
        self.reading = threading.Event()
        self.reading.set()
        self.stopped = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stopped:
            self.reading.wait()
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            if data:
                self.out.write(data)
                self.out.flush()
            else:
                time.sleep(0.01)  # no writer at the moment (between two services)

    def pause(self):
        self.reading.clear()

    def resume(self):
        self.reading.set()


class Service:
    def __init__(self, args, run, fifo, creds):
        self.args, self.run, self.fifo, self.creds = args, run, fifo, creds
        self.proc = None

    def start(self):
        env = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None,
               "AWS_ENDPOINT_URL_S3": "http://127.0.0.1:4568", "AWS_ENDPOINT_URL_DYNAMODB": "http://127.0.0.1:4566",
               "UNICORN_METRICS_ADDRESS": "127.0.0.1:9464"}  # credentials: the helper in HOME's profile
        self.proc = benchlib.start_service(self.args.bin, self.run, STATE, self.fifo, self.args.cores, **env)

    def stop(self, sig):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "killed after 60 s"

    def figures(self):
        """(RSS MiB, open descriptors), or (None, None) between two services."""
        try:
            status = Path(f"/proc/{self.proc.pid}/status").read_text()
            rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1)) / 1024
            return rss, len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except (OSError, AttributeError):
            return None, None


class Load:
    """POST /unicorn at `rate` a second, each with a name of its own, from a pool of threads with keep-alive
    connections. Every answer is kept: (sent at, name, answer dict or None, HTTP status or error)."""

    def __init__(self, rate, prefix, threads=32):
        self.rate, self.prefix = rate, prefix
        self.results = []
        self.paused = threading.Event()
        self.stopping = False
        self.tokens = []
        self.cv = threading.Condition()
        self.seq = 0
        self.workers = [threading.Thread(target=self._work, daemon=True) for _ in range(threads)]
        self.pacer = threading.Thread(target=self._pace, daemon=True)

    def start(self, t0):
        self.t0 = t0
        for w in self.workers:
            w.start()
        self.pacer.start()

    def _pace(self):
        next_at = time.monotonic()
        while not self.stopping:
            next_at += 1 / self.rate
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if self.paused.is_set():
                next_at = time.monotonic()
                continue
            with self.cv:
                self.seq += 1
                self.tokens.append(self.seq)
                self.cv.notify()

    def _work(self):
        conn = None
        while True:
            with self.cv:
                while not self.tokens and not self.stopping:
                    self.cv.wait()
                if self.stopping and not self.tokens:
                    return
                seq = self.tokens.pop(0)
            name = f"{self.prefix}-{seq}"
            sent = time.monotonic() - self.t0
            answer, status = None, None
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=40)
                conn.request("POST", "/unicorn", json.dumps({"name": name}), {"Content-Type": "application/json"})
                r = conn.getresponse()
                body = r.read()
                status = r.status
                if r.status == 200:
                    answer = json.loads(body)
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException, ValueError) as e:
                status = type(e).__name__
                if conn is not None:
                    conn.close()
                conn = None
            self.results.append((sent, name, answer, status, time.monotonic() - self.t0 - sent))

    def stop(self):
        with self.cv:
            self.stopping = True
            self.cv.notify_all()
        self.pacer.join()
        for w in self.workers:
            w.join()


def all_true(answer):
    return answer is not None and all(answer.get(s) is True for s in STORES)


# --- the events: each does its disturbance and returns (seconds it lasted, note) ------------------------------

def burst(ctx):
    """Many recordings at once, far past the admission bound (workers + 64 waiting): the rest get 503."""
    codes = []

    def one(i):
        name = f"{ctx.prefix}-burst-{i}"
        sent = time.monotonic() - ctx.load.t0
        try:
            c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=40)
            c.request("POST", "/unicorn", json.dumps({"name": name}), {"Content-Type": "application/json"})
            r = c.getresponse()
            body = r.read()
            codes.append(r.status)
            c.close()
            if r.status == 200:  # checked against the stores like the steady load's trues
                ctx.burst_trues.append((sent, name, json.loads(body), 200, time.monotonic() - ctx.load.t0 - sent))
        except (OSError, http.client.HTTPException, ValueError) as e:
            codes.append(type(e).__name__)

    started = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(ctx.args.burst)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    summary = ", ".join(f"{codes.count(c)}× {c}" for c in sorted(set(codes), key=str))
    return time.monotonic() - started, f"burst of {ctx.args.burst}: {summary}"


def log_pause(ctx):
    """The log's reader stops reading; long request paths fill the pipe and the log's 4 MiB meanwhile, while
    /healthz is probed. Then it reads again."""
    pause_s = min(20.0, ctx.slot / 2)
    started = time.monotonic()
    ctx.log.pause()
    slowest, failed = 0.0, 0
    request = b"GET /" + b"p" * 8000 + b" HTTP/1.1\r\nHost: soak\r\n\r\n"
    try:
        with socket.create_connection(("127.0.0.1", 8080), timeout=10) as c:
            for _ in range(ctx.args.long_paths // 100):
                c.sendall(request * 100)
                answers = b""
                while answers.count(b"HTTP/1.1 404 ") < 100:
                    chunk = c.recv(1 << 16)
                    if not chunk:
                        raise OSError("closed")
                    answers += chunk
    except OSError:
        failed += 1
    while time.monotonic() - started < pause_s:
        t = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=5)
            c.request("GET", "/healthz")
            c.getresponse().read()
            c.close()
        except (OSError, http.client.HTTPException):
            failed += 1
        slowest = max(slowest, time.monotonic() - t)
        time.sleep(0.2)
    dropped = metric("unicorn_log_lines_dropped_total")
    ctx.log.resume()
    lasted = time.monotonic() - started
    deadline = time.monotonic() + 10
    while b"log lines dropped" not in ctx.log_path.read_bytes()[ctx.log_mark:] and time.monotonic() < deadline:
        time.sleep(0.1)
    line = re.search(rb"(\d+) log lines dropped", ctx.log_path.read_bytes()[ctx.log_mark:])
    return lasted, (f"paused {pause_s:.0f} s; /healthz slowest {slowest * 1000:.0f} ms, {failed} failed; "
                    f"dropped {dropped if dropped is not None else '?'} lines, log says "
                    f"{line.group(1).decode() if line else 'nothing'}")


def metric(name, labels=""):
    """The value of NAME{LABELS} (LABELS as the exposition writes them, e.g. 'a="x",b="y"')."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", 9464, timeout=5)
        c.request("GET", "/metrics")
        text = c.getresponse().read().decode()
        c.close()
        m = re.search(rf"^{re.escape(name)}{re.escape('{' + labels + '}') if labels else ''} (\S+)$", text, re.M)
        return int(float(m.group(1))) if m else None
    except (OSError, http.client.HTTPException, ValueError):
        return None


def refreshes(outcome):
    return metric("unicorn_credentials_refreshes_total", f'outcome="{outcome}",source="process"') or 0


def credentials(ctx, mode=None):
    """The temporary pair in use enters its refresh window REFRESH_DELAY_S after the start, with the helper told
    to misbehave once (MODE) or not; once the service has refreshed (the metric says so), the older pairs are
    withdrawn from the proxies, as their expiry would."""
    started = time.monotonic()
    due = ctx.refresh_due[f"credential_{mode}" if mode else "credentials"].timestamp()
    if mode:
        ctx.helper.misbehave(mode)
    runs_before = len(ctx.helper.runs())
    ok0, failed0 = refreshes("ok"), refreshes("failed")
    deadline = started + ctx.slot / 2
    while refreshes("ok") == ok0 and time.monotonic() < deadline:
        time.sleep(0.05)
    refreshed = refreshes("ok") > ok0
    lasted = time.monotonic() - started
    ctx.creds.withdraw_older()
    runs = ctx.helper.runs()[runs_before:]
    note = (f"refreshed {time.time() - due:.1f} s after it was due" if refreshed
            else f"NOT refreshed within {ctx.slot / 2:.0f} s")
    note += f", {refreshes('failed') - failed0} failed refresh(es); helper runs at " + (
        ", ".join(f"+{t - due:.1f} s ({m})" for t, _, m in runs) or "none")
    if mode == "hang":
        hung = [pid for _, pid, m in runs if m == "hang"]
        left = [pid for pid in hung if pid in ctx.helper.leftovers()]
        note += f"; hung helper's group {'STILL RUNNING' if left else 'gone'}"
    if mode == "child":
        note += f"; its child {'still holds the pipe (left running)' if ctx.helper.leftovers() else 'gone'}"
    return lasted, note + "; older pairs withdrawn"


def credential_helper(mode):
    def event(ctx):
        return credentials(ctx, mode)
    event.__doc__ = f"A credentials refresh with the helper misbehaving once: {mode}."
    event.__name__ = f"credential_{mode}"
    return event


def down(name):
    def event(ctx):
        """The emulator behind the verifying proxy stopped for a while, then started again."""
        started = time.monotonic()
        if name == "dynamodb":
            forgetful_stop(ctx, "dynamodb", "dynamodb")
        else:
            backends("stop", name)
        time.sleep(min(10.0, ctx.slot / 3))
        backends("start", name)
        return time.monotonic() - started, f"{name} down {time.monotonic() - started:.1f} s"
    event.__name__ = f"{name}_down"
    return event


def docdb_restart(ctx):
    started = time.monotonic()
    forgetful_stop(ctx, "mongo", "mongodb")
    backends("start", "mongo")
    return time.monotonic() - started, f"mongo restarted in {time.monotonic() - started:.1f} s"


def mysql_idle(ctx):
    """No request for longer than MySQL's wait_timeout: the server closes the service's idle session."""
    started = time.monotonic()
    ctx.load.paused.set()
    time.sleep(WAIT_TIMEOUT_S + 2)
    ctx.load.paused.clear()
    return time.monotonic() - started, f"idle {WAIT_TIMEOUT_S + 2} s, wait_timeout {WAIT_TIMEOUT_S} s"


def mysql_kill(ctx):
    started = time.monotonic()
    with mysql_root() as db, db.cursor() as cur:
        cur.execute("SELECT id FROM information_schema.processlist WHERE user = 'unicorn'")
        ids = [row[0] for row in cur.fetchall()]
        for i in ids:
            cur.execute(f"KILL CONNECTION {int(i)}")
    return time.monotonic() - started, f"killed {len(ids)} connection(s)"


def mysql_restart(ctx):
    started = time.monotonic()
    backends("stop", "mysql")
    backends("start", "mysql")
    set_wait_timeout()
    return time.monotonic() - started, f"mysql restarted in {time.monotonic() - started:.1f} s"


def switchover(ctx):
    """A planned switchover as the old primary sees it: read_only set for a while (every insert refused with 1290,
    the session left open), then writable again, as the single test server can stage it."""
    started = time.monotonic()
    hold = min(10.0, ctx.slot / 3)
    with mysql_root() as db, db.cursor() as cur:
        cur.execute("SET GLOBAL read_only = 1")
        try:
            time.sleep(hold)
        finally:
            cur.execute("SET GLOBAL read_only = 0")
    return time.monotonic() - started, f"read_only for {hold:.0f} s, then writable"


def restart_on(sig):
    def event(ctx):
        """The signal, the drain, and the service started again."""
        started = time.monotonic()
        rc = ctx.service.stop(sig)
        ctx.service.start()
        return time.monotonic() - started, f"exit {rc}, serving again after {time.monotonic() - started:.1f} s"
    event.__name__ = f"{signal.Signals(sig).name.lower()}_restart"
    return event


EVENTS = [burst, log_pause, credentials, credential_helper("hang"), credential_helper("child"), down("s3"),
          down("dynamodb"), docdb_restart, mysql_idle, mysql_kill, mysql_restart, switchover,
          restart_on(signal.SIGHUP), restart_on(signal.SIGTERM)]
CREDENTIAL_EVENTS = ("credentials", "credential_hang", "credential_child")


def set_wait_timeout():
    with mysql_root() as db, db.cursor() as cur:
        cur.execute(f"SET GLOBAL wait_timeout = {WAIT_TIMEOUT_S}")


# --- checking every true against its store ------------------------------------------------------------------

def stored_names(prefix, trues):
    """{store: the names among TRUES[store] found in that store, or None when it could not be read}, each store
    read with its own client: MySQL and the document store by prefix, S3 and DynamoDB name by name."""
    found = {}

    def check(store, fn):
        try:
            found[store] = fn()
        except Exception as e:  # reported as unchecked, never as checked
            say(f"{store}: could not be checked: {type(e).__name__}: {e}")
            found[store] = None

    def mysql():
        with mysql_root() as db, db.cursor() as cur:
            cur.execute("SELECT name FROM unicorns WHERE name LIKE %s", (prefix + "-%",))
            return {r[0] for r in cur.fetchall()}

    def mongodb():
        client = pymongo.MongoClient("mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=5000")
        return {d["name"] for d in client.test.unicorns.find({"name": {"$regex": "^" + re.escape(prefix) + "-"}},
                                                            {"name": 1})}

    aws = dict(region_name="us-east-1", aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
               config=botocore.config.Config(retries={"max_attempts": 5}, s3={"addressing_style": "path"},
                                             max_pool_connections=16))

    def in_parallel(names, present):
        names = sorted(names)
        chunks = [names[i::16] for i in range(16)]
        out, errors = set(), []

        def run(chunk):
            try:
                out.update(present(chunk))
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=run, args=(c,)) for c in chunks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return out

    def s3():
        client = boto3.client("s3", endpoint_url="http://127.0.0.1:4569", **aws)

        def present(chunk):
            got = set()
            for name in chunk:
                try:
                    body = client.get_object(Bucket="unicorns", Key=name + ".txt")["Body"].read()
                    if body == name.encode():
                        got.add(name)
                except client.exceptions.NoSuchKey:
                    pass
            return got
        return in_parallel(trues["s3"], present)

    def dynamodb():
        client = boto3.client("dynamodb", endpoint_url="http://127.0.0.1:4567", **aws)

        def present(chunk):
            got = set()
            for i in range(0, len(chunk), 100):
                keys = [{"name": {"S": n}} for n in chunk[i:i + 100]]
                while keys:
                    answer = client.batch_get_item(RequestItems={"unicorns": {"Keys": keys}})
                    got |= {item["name"]["S"] for item in answer["Responses"].get("unicorns", [])}
                    keys = answer.get("UnprocessedKeys", {}).get("unicorns", {}).get("Keys", [])
            return got
        return in_parallel(trues["dynamodb"], present)

    for store, fn in (("mysql", mysql), ("mongodb", mongodb), ("s3", s3), ("dynamodb", dynamodb)):
        if store in trues:
            check(store, fn)
    return found


def answers(ctx):
    return ctx.load.results + ctx.burst_trues


def check_trues(ctx, stores):
    """Checks the trues of STORES not checked yet against the stores; a name not found is a false true."""
    todo = {}
    for st in stores:
        todo[st] = {r[1] for r in answers(ctx) if r[2] and r[2].get(st) is True} - ctx.checked[st]
    found = stored_names(ctx.prefix, todo)
    for st in stores:
        ctx.checked[st] |= todo[st]
        if found[st] is None:
            ctx.unchecked[st] |= todo[st]
        else:
            ctx.missing[st] |= todo[st] - found[st]


def forgetful_stop(ctx, backend, store):
    """Stops BACKEND, an emulator that keeps nothing across a restart: every true of STORE is checked first, while
    it still holds them (twice: the second takes only the few answered during the first); one answered between
    that and the stop cannot be checked and is counted as such."""
    check_trues(ctx, [store])
    check_trues(ctx, [store])
    backends("stop", backend)
    stopped = time.monotonic() - ctx.load.t0
    late = {r[1] for r in answers(ctx) if r[2] and r[2].get(store) is True and r[0] + r[4] < stopped} \
        - ctx.checked[store]
    ctx.checked[store] |= late
    ctx.unchecked[store] |= late


# --- the run -----------------------------------------------------------------------------------------------------

class Context:
    pass


def main():
    p = argparse.ArgumentParser(prog="soak.sh")
    p.add_argument("--bin", default=str(REPO / "build" / "unicorn-service"))
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--rate", type=float, default=50, help="recordings a second")
    p.add_argument("--burst", type=int, default=600, help="recordings sent at once in the burst")
    p.add_argument("--long-paths", type=int, default=1500, help="8 KiB-path requests while the log is paused")
    p.add_argument("--events", default=",".join(e.__name__ for e in EVENTS),
                   help="which events, in order (default: all)")
    p.add_argument("--json", help="write the figures there too (docs/data/soak.json for the chart)")
    args = p.parse_args()
    # Stopped early (SIGTERM): the service is stopped too, not left running.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    by_name = {e.__name__: e for e in EVENTS}
    unknown = [n for n in args.events.split(",") if n not in by_name]
    if unknown:
        p.error(f"unknown events {unknown}; known: {', '.join(by_name)}")
    events = [by_name[n] for n in args.events.split(",")]
    args.cores, _ = benchlib.split_cores()

    ctx = Context()
    ctx.args = args
    ctx.slot = args.minutes * 60 / (len(events) + 1)  # one slot of steady load first, as the baseline
    ctx.prefix = f"soak-{secrets.token_hex(4)}"
    ctx.burst_trues = []  # the burst's answers, kept apart from the steady load's rate
    ctx.checked = {st: set() for st in STORES}    # trues checked (or given up on)
    ctx.missing = {st: set() for st in STORES}    # trues whose store does not hold the name: false trues
    ctx.unchecked = {st: set() for st in STORES}  # trues that could not be checked
    work = Path(os.environ["BENCH_WORK_DIR"])  # bench/netns.bash's work directory
    run = work / "run"
    run.mkdir(parents=True, exist_ok=True)
    fifo = work / "service-log.fifo"
    if not fifo.exists():
        os.mkfifo(fifo)
    ctx.log_path = work / "service.log"
    ctx.log = LogReader(fifo, ctx.log_path)
    set_wait_timeout()
    t0 = time.monotonic()
    at = {e.__name__: (i + 1) * ctx.slot for i, e in enumerate(events)}
    # The pair in use enters the service's refresh window shortly after each credentials event starts.
    now = datetime.datetime.now(datetime.timezone.utc)
    ctx.refresh_due = {n: now + datetime.timedelta(seconds=at[n] + REFRESH_DELAY_S) for n in CREDENTIAL_EVENTS
                       if n in at}
    ctx.creds = CredentialsEndpoint(list(ctx.refresh_due.values()))
    ctx.helper = CredentialHelper(work, ctx.creds.url)
    ctx.helper.install(run)
    ctx.service = Service(args, run, fifo, ctx.creds)
    ctx.service.start()
    say(f"{len(events)} events, one every {ctx.slot:.0f} s, {args.rate:g} recordings/s, names {ctx.prefix}-N; "
        f"log {ctx.log_path}")
    ctx.load = Load(args.rate, ctx.prefix)
    ctx.load.start(t0)
    samples = []  # (t, rss, fds)
    sampling = True

    def sample():
        while sampling:
            rss, fds = ctx.service.figures()
            samples.append((time.monotonic() - t0, rss, fds))
            time.sleep(1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    rows = []
    try:
        for e in events:
            while time.monotonic() - t0 < at[e.__name__]:
                time.sleep(0.05)
            rss0, fds0 = ctx.service.figures()
            ctx.log_mark = ctx.log_path.stat().st_size
            start = time.monotonic() - t0
            say(f"{start:6.1f} s  {e.__name__}")
            try:
                lasted, note = e(ctx)
            except Exception as ex:  # an event that could not be done is reported, and the run goes on
                lasted, note = time.monotonic() - t0 - start, f"FAILED to run: {type(ex).__name__}: {ex}"
            end_at = at[e.__name__] + ctx.slot
            while time.monotonic() - t0 < end_at - 1:
                time.sleep(0.05)
            rss1, fds1 = ctx.service.figures()
            rows.append({"event": e.__name__, "at": start, "lasted": lasted, "end": start + lasted, "until": end_at,
                         "note": note, "rss": (rss0, rss1), "fds": (fds0, fds1)})
            say(f"{'':8} {note}")
        while time.monotonic() - t0 < (len(events) + 1) * ctx.slot:
            time.sleep(0.05)
    finally:
        ctx.load.stop()
        sampling = False
        sampler.join()
        ctx.service.stop(signal.SIGTERM)
        ctx.creds.close()
        ctx.helper.clean_up()
    say("checking every true against its store")
    check_trues(ctx, STORES)
    report(ctx, rows, samples, args)


def report(ctx, rows, samples, args):
    results = sorted(ctx.load.results, key=lambda r: r[0])
    missing = set().union(*ctx.missing.values())
    total_ft = sum(len(v) for v in ctx.missing.values())
    unchecked = {st: len(v) for st, v in ctx.unchecked.items() if v}
    baseline = [r for r in results if r[0] < ctx.slot]
    table = []
    for row in rows:
        window = [r for r in results if row["at"] <= r[0] < row["until"]]
        recovered = None
        streak = 0
        for k, r in enumerate(window):
            streak = streak + 1 if all_true(r[2]) else 0
            if streak == RECOVERED_AFTER:
                # From the event's start until the first of a run of all-true answers that lasts.
                recovered = max(0.0, window[k - RECOVERED_AFTER + 1][0] - row["at"])
                if not all(all_true(x[2]) for x in window[k:]):
                    recovered, streak = None, 0
                    continue
                break
        bad = [r for r in window if not all_true(r[2])]
        per_store = {s: sum(1 for r in window if r[2] is not None and r[2].get(s) is not True) for s in STORES}
        no_answer = sum(1 for r in window if r[2] is None)
        names = {r[1] for r in window}
        if row["event"] == "burst":
            names |= {r[1] for r in ctx.burst_trues}
        ft = sum(1 for st in STORES for n in ctx.missing[st] if n in names)
        table.append({**row, "answers": len(window), "not_all_true": len(bad), "false_by_store": per_store,
                      "no_answer": no_answer, "recovered_s": recovered, "false_trues": ft})
    del missing

    def mib(v):
        return "–" if v is None else f"{v:.1f}"

    print(f"\nSoak: {args.minutes:g} min, {args.rate:g} recordings/s, {len(results)} answers "
          f"({sum(1 for r in results if all_true(r[2]))} all true), false trues {total_ft}; baseline slot "
          f"{len(baseline)} answers, {sum(1 for r in baseline if not all_true(r[2]))} not all true; trues that "
          f"could not be checked: {', '.join(f'{st} {n}' for st, n in unchecked.items()) or 'none'}\n")
    print("| event | at | lasted | answers | not all true (mysql/mongodb/s3/dynamodb false, no 200) "
          "| all four true again, from the start | false trues | RSS MiB before → after | fds before → after "
          "| what happened |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for t in table:
        fb = t["false_by_store"]
        rec = "**not recovered**" if t["recovered_s"] is None else f"{t['recovered_s']:.1f} s"
        print(f"| {t['event']} | {t['at']:.0f} s | {t['lasted']:.1f} s | {t['answers']} | {t['not_all_true']} "
              f"({fb['mysql']}/{fb['mongodb']}/{fb['s3']}/{fb['dynamodb']}, {t['no_answer']}) | {rec} "
              f"| {t['false_trues']} | {mib(t['rss'][0])} → {mib(t['rss'][1])} | {t['fds'][0]} → {t['fds'][1]} "
              f"| {t['note']} |")
    for st, names in ctx.missing.items():
        if names:
            print(f"\nfalse trues in {st}: {len(names)}, e.g. {sorted(names)[:5]}")
    if args.json:
        per_second = {}
        for r in results:
            sec = int(r[0])
            ok, bad = per_second.get(sec, (0, 0))
            per_second[sec] = (ok + 1, bad) if all_true(r[2]) else (ok, bad + 1)
        Path(args.json).write_text(json.dumps({
            "minutes": args.minutes, "rate": args.rate, "false_trues": total_ft, "events": table,
            "per_second": sorted((s, ok, bad) for s, (ok, bad) in per_second.items()),
            "samples": samples}, indent=1))
        say(f"wrote {args.json}")


if __name__ == "__main__":
    main()
