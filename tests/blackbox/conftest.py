"""Fixtures for black-box tests: the built service run against real local back ends.

The back ends (scripts/backends.sh) are started once per session and left as they were found;
stores are checked through independent clients (pymysql, pymongo, boto3) that talk to the
servers directly, never through the service or the verifying proxies.
"""

import html
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid
from pathlib import Path
from typing import NamedTuple

import boto3
import botocore.config
import pymongo
import pymysql
import pytest
import requests

REPO = Path(__file__).resolve().parents[2]
BACKENDS_SH = REPO / "scripts" / "backends.sh"
STATE_DIR = Path(os.environ.get("UNICORN_STATE_DIR") or REPO / ".local" / "state")
SERVICE_BIN = (REPO / os.environ.get("UNICORN_BIN", "build/unicorn-service")).resolve()



def read_backends_table(path=REPO / "scripts" / "backends.table"):
    """scripts/backends.table, the back ends' names, hosts and ports backends.sh starts them
    with: {name: (host, port, list)}, in its order; "bind" hosts are 127.0.0.1 (the tests do
    not set UNICORN_BIND_ADDRESS), list is None for another listener of a back end."""
    table = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        name, kind, host, port = fields[:4]
        table[name] = ("127.0.0.1" if host == "bind" else host, int(port),
                       None if kind == "-" else fields[5])
    return table


BACKENDS_TABLE = read_backends_table()
# The default list (what `backends.sh start` starts) and its addresses.
NAMES = tuple(name for name, (_, _, group) in BACKENDS_TABLE.items() if group == "default")
ADDRESSES = {name: BACKENDS_TABLE[name][:2] for name in NAMES}
SERVICE_URL = "http://127.0.0.1:8080"
SERVICE_START_TIMEOUT_S = 10
SERVICE_STOP_TIMEOUT_S = 15
# No line the service writes is longer than one record of the smallest common collector
# (syslog relays: 8 KiB); every test's log is held to it at teardown.
MAX_LOG_LINE = 8192
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "ERROR: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer")
# Variables the service inherits from the test run: the sanitizers' settings.
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")

_active_backends = None


def unicorn_bin():
    """Path of the service binary under test: $UNICORN_BIN (relative to the repository) or build/."""
    return str(SERVICE_BIN)


def base_config(backends):
    """A fresh copy of the working config.json contents (real password, short server selection)."""
    return {
        "mysql": {"host": "127.0.0.1", "user": "unicorn", "password": backends.mysql_password("unicorn"),
                  "database": "unicorns"},
        "docdb": {"uri": "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=500"},
        "s3": {"bucket": "unicorns"},
        "dynamodb": {"table": "unicorns"},
    }


def make_unique_name(prefix="unicorn"):
    """A name no other test (or earlier run) uses: prefix plus 12 hex digits of a uuid4."""
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def wait_for_log(s, pattern, start=0, timeout=3):
    """The service's log text after offset `start` once the regex `pattern` appears in it
    (log lines are written just after the event, so they may trail the client's read)."""
    deadline = time.monotonic() + timeout
    while True:
        text = s.log()[start:]
        if re.search(pattern, text):
            return text
        assert time.monotonic() < deadline, f"no {pattern!r} in log:\n{text}"
        time.sleep(0.02)


def post_and_log(s, name):
    """POSTs `name`; returns (the JSON answer, the non-empty log lines the request produced).

    The request goes on a connection of its own, and the lines run up to the access line of
    that connection's port: an earlier request's access line, written just after its answer,
    may land after `start` and must not end the lines before this request's own are in."""
    start = len(s.log())
    url = urllib.parse.urlsplit(s.url)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    try:
        conn.connect()
        port = conn.sock.getsockname()[1]
        conn.request("POST", "/unicorn", body=json.dumps({"name": name}),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        status, body = r.status, r.read()
    finally:
        conn.close()
    assert status == 200, body
    text = wait_for_log(s, rf':{port} "POST /unicorn" 200 ', start)
    return json.loads(body), [l for l in text.splitlines() if l.strip()]


def errors(lines, prefix):
    """The error texts that follow `prefix` in `lines`."""
    return [l.split(prefix, 1)[1] for l in lines if prefix in l]


def post_concurrently(s, names, timeout=60):
    """POSTs each of `names` from a thread of its own, all at once; returns (seconds from the
    start to its answer, the JSON answer) per name, in the order the answers came."""
    ended = []
    t0 = time.monotonic()

    def post(name):
        answer = s.post(name, timeout=timeout).json()
        ended.append((time.monotonic() - t0, answer))

    threads = [threading.Thread(target=post, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return ended


def read_env_file(path):
    values = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            key, _, value = line.partition("=")
            values[key] = value
    return values


def wait_gone(pid, timeout_s):
    """True once PID has exited (gone or a zombie not yet reaped by PID 1)."""
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            with open(f"/proc/{pid}/status", encoding="ascii") as f:
                state = next((l.split()[1] for l in f if l.startswith("State:")), "X")
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state in ("Z", "X"):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)


def run_backends_script(state_dir, action, *names, check=True):
    env = dict(os.environ, UNICORN_STATE_DIR=str(state_dir))
    result = subprocess.run([str(BACKENDS_SH), action, *names], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=180)
    if check and result.returncode != 0:
        raise RuntimeError(f"backends.sh {action} {' '.join(names)} failed:\n{result.stderr}")
    return result.stdout


def running_backends(state_dir, *names):
    """Names of the back ends running from STATE_DIR (from `backends.sh status [NAMES]`; without
    names, those of the default list)."""
    out = run_backends_script(state_dir, "status", *names, check=False)
    return {line.split()[0] for line in out.splitlines() if " running " in line}


class Backends:
    """The running back ends: addresses, generated secrets, and ways to disturb them.

    stop/kill/pause are undone after each test (autouse fixture `_restore_backends`), so a
    test can take a back end down without restoring it itself. Not thread-safe.
    """

    def __init__(self, state_dir):
        self.state_dir = Path(state_dir)
        self.secrets = read_env_file(self.state_dir / "secrets.env")
        # MySQL password of each account, by user name: passwords["unicorn"], passwords["root"], ...
        self.passwords = {key[len("MYSQL_PASSWORD_"):]: value for key, value in self.secrets.items()
                          if key.startswith("MYSQL_PASSWORD_")}
        self.addresses = dict(ADDRESSES)
        self._disturbed = set()
        self._paused = set()

    def host(self, name):
        return self.addresses[name][0]

    def port(self, name):
        return self.addresses[name][1]

    def endpoint(self, name):
        """http://HOST:PORT of an HTTP back end (s3, dynamodb, s3proxy, dynamodbproxy)."""
        host, port = self.addresses[name]
        return f"http://{host}:{port}"

    def mysql_password(self, user="unicorn"):
        return self.passwords[user]

    def pid(self, name):
        return int((self.state_dir / f"{name}.pid").read_text().strip())

    def _script(self, action, *names):
        return run_backends_script(self.state_dir, action, *names)

    def start(self, name):
        """Starts NAME if it is not running and waits until it answers."""
        self._script("start", name)

    def stop(self, name):
        """Stops NAME (SIGTERM, then waits until it has exited)."""
        self._disturbed.add(name)
        self.resume(name)
        self._script("stop", name)

    def restart(self, name):
        """Stops and starts NAME; a MySQL server gets its database, table and accounts back."""
        self.stop(name)
        self.start(name)

    def kill(self, name):
        """Kills NAME with SIGKILL and waits until it has exited."""
        self._disturbed.add(name)
        pid = self.pid(name)
        os.kill(pid, signal.SIGKILL)
        self._paused.discard(name)
        if not wait_gone(pid, 10):
            raise RuntimeError(f"{name} (pid {pid}) survived SIGKILL")

    def pause(self, name):
        """Freezes NAME with SIGSTOP: it keeps its sockets but answers nothing. Returns once every
        thread of it has stopped (a thread inside a system call, an fsync say, stops only when
        that returns, and could still answer a request sent right after the signal)."""
        self._disturbed.add(name)
        pid = self.pid(name)
        os.kill(pid, signal.SIGSTOP)
        self._paused.add(name)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                states = [Path(t, "stat").read_text().rsplit(")", 1)[1].split()[0]
                          for t in Path(f"/proc/{pid}/task").iterdir()]
            except OSError:
                states = []
            if states and all(st in "Tt" for st in states):
                return
            time.sleep(0.01)
        raise RuntimeError(f"{name} (pid {pid}) did not stop within 10 s of SIGSTOP")

    def resume(self, name):
        """Lets a paused NAME run again (SIGCONT)."""
        if name in self._paused:
            os.kill(self.pid(name), signal.SIGCONT)
            self._paused.discard(name)

    def restore(self):
        """Resumes paused back ends and starts stopped or killed ones."""
        for name in list(self._paused):
            self.resume(name)
        if self._disturbed:
            names = [n for n in NAMES if n in self._disturbed]
            self._disturbed.clear()
            self._script("start", *names)

@pytest.fixture(scope="session")
def backends():
    """All back ends running for the session; those this session started are stopped at its end."""
    global _active_backends
    already = running_backends(STATE_DIR)
    run_backends_script(STATE_DIR, "start")
    b = Backends(STATE_DIR)
    _active_backends = b
    yield b
    _active_backends = None
    b.restore()
    started = [n for n in NAMES if n not in already]
    if started:
        b._script("stop", *started)


class RealEngines:
    """The RADOS Gateway and the TLS terminators (`scripts/backends.sh start rgw tls`).

    rgw_* are the gateway's endpoints; tls_* the stunnel ports with the good certificate in front
    of dynamodbproxy, mongo and the gateway, other_host_tls/expired_tls the ones with a
    certificate for another host name and an expired one (both in front of the gateway). ca is
    the test CA's certificate (PEM). keys: the gateway user's pair from secrets.env.
    """

    rgw_http = "http://127.0.0.1:%d" % BACKENDS_TABLE["radosgw"][1]
    rgw_https = "https://127.0.0.1:%d" % BACKENDS_TABLE["radosgw.https"][1]
    tls_dynamodb = "https://127.0.0.1:%d" % BACKENDS_TABLE["stunnel"][1]
    tls_s3 = "https://127.0.0.1:%d" % BACKENDS_TABLE["stunnel.s3"][1]
    tls_mongo = ("127.0.0.1", BACKENDS_TABLE["stunnel.mongo"][1])
    other_host_tls = "https://127.0.0.1:%d" % BACKENDS_TABLE["stunnel.otherhost"][1]
    expired_tls = "https://127.0.0.1:%d" % BACKENDS_TABLE["stunnel.expired"][1]

    def __init__(self, state_dir):
        self.state_dir = Path(state_dir)
        secrets = read_env_file(self.state_dir / "secrets.env")
        self.key_id = secrets["RGW_ACCESS_KEY_ID"]
        self.secret = secrets["RGW_SECRET_ACCESS_KEY"]
        self.ca = self.state_dir / "tls" / "ca.pem"
        self.stunnel_log = self.state_dir / "stunnel.log"
        self.rgw_log = self.state_dir / "rgw" / "client.rgw.unicorns.log"

    def s3(self):
        """A boto3 S3 client for the gateway: path-style on its IP endpoint, the user's keys."""
        return boto3.client(
            "s3", endpoint_url=self.rgw_http, region_name="us-east-1", aws_access_key_id=self.key_id,
            aws_secret_access_key=self.secret,
            config=botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=2, read_timeout=10,
                                          s3={"addressing_style": "path"}))


# What `backends.sh start rgw tls` starts.
REAL_ENGINE_NAMES = tuple(name for name, (_, _, group) in BACKENDS_TABLE.items() if group in ("rgw", "tls"))
# What the service resolves in virtual-hosted tests: the gateway's DNS name and bucket host names.
TEST_HOSTS = ("s3.test", "unicorns.s3.test", "no-such-bucket.s3.test")


# How this process starts a command in a mount namespace of its own, found once by trying:
# (command words, True when they run the command as root for a user who is not), or the reasons
# it cannot. Root does it itself where it may (not in a container without CAP_SYS_ADMIN); anyone
# does it in a user namespace where the kernel allows one (not in a chroot); a user also through
# passwordless sudo, the service then running as the user again (setpriv). Where / is not a
# mount point (a chroot) the namespace's mounts cannot be made private, so they keep the
# propagation they have; a probe bind mount shows whether it stays inside. scripts/image.sh
# probes the same ways for buildah and podman.
_MOUNT_NAMESPACE = []


def _mount_namespace():
    if _MOUNT_NAMESPACE:
        return _MOUNT_NAMESPACE[0]
    ways = [("as root", ["unshare", "--mount"], False)] if os.geteuid() == 0 else []
    ways.append(("in a user namespace", ["unshare", "--user", "--map-root-user", "--mount"], False))
    if os.geteuid() != 0:
        ways.append(("through sudo", ["sudo", "-n", "--preserve-env", "unshare", "--mount"], True))
    reasons = []
    probe = Path(tempfile.mkdtemp(prefix="unicorn-mount-probe-"))
    try:
        for label, words, sudo in ways:
            if not shutil.which(words[0]) or (sudo and not shutil.which("setpriv")):
                reasons.append(f"{label}: {words[0] if not shutil.which(words[0]) else 'setpriv'} not found")
                continue
            for propagation in ("private", "unchanged"):
                inside, outside = probe / f"inside-{propagation}", probe / f"outside-{propagation}"
                inside.write_text("inside\n")
                outside.write_text("outside\n")
                cmd = [*words, "--propagation", propagation, "--", "sh", "-c", 'mount --bind "$0" "$1" && cat "$1"',
                       str(inside), str(outside)]
                r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                if outside.read_text() != "outside\n":
                    # The mount showed outside its namespace: undone here, by path, and not used.
                    subprocess.run([*(["sudo", "-n"] if sudo else []), "umount", str(outside)],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                    reasons.append(f"{label}: a bind mount in a new mount namespace shows outside it "
                                   f"(propagation {propagation})")
                    continue
                if r.returncode == 0 and r.stdout == "inside\n":
                    _MOUNT_NAMESPACE.append((words + ["--propagation", propagation], sudo))
                    return _MOUNT_NAMESPACE[0]
                reasons.append(f"{label} (propagation {propagation}): "
                               f"{(r.stderr.strip().splitlines() or ['exit %d' % r.returncode])[-1]}")
    finally:
        shutil.rmtree(probe, ignore_errors=True)
    _MOUNT_NAMESPACE.append("; ".join(reasons))
    return _MOUNT_NAMESPACE[0]


def private_mount_launcher(setup, arg0, needs):
    """A launcher (words before the command): runs the command in a mount namespace of its own
    after the shell command `setup` (given `arg0` as $0) made its mounts there; nothing else sees
    them. Skips the test, saying it `needs` one and each way's reason, where no mount namespace
    can be had (_mount_namespace)."""
    way = _mount_namespace()
    if isinstance(way, str):
        pytest.skip(f"needs a mount namespace of its own for {needs}: {way}")
    words, sudo = way
    back = ["setpriv", f"--reuid={os.getuid()}", f"--regid={os.getgid()}", "--init-groups", "--"] if sudo else []
    return [*words, "--", "sh", "-c", f'{setup} && exec "$@"', arg0, *back]


def private_hosts_launcher(directory, names=TEST_HOSTS):
    """A ServiceFactory launcher: runs the service in a mount namespace of its own where
    /etc/hosts is a file mapping `names` (and localhost) to 127.0.0.1 (hosts_file_launcher)."""
    hosts = Path(directory) / "hosts"
    launcher = hosts_file_launcher(hosts)
    hosts.write_text("127.0.0.1 localhost\n" + "".join(f"127.0.0.1 {n}\n" for n in names), encoding="ascii")
    return launcher


def hosts_file_launcher(hosts):
    """A ServiceFactory launcher: runs the service in a mount namespace of its own where the file
    HOSTS is bind-mounted over /etc/hosts (what is written into it later, in place, the service
    sees at its next look-up); private_mount_launcher."""
    return private_mount_launcher('mount --bind "$0" /etc/hosts', str(hosts), "a private /etc/hosts")


@pytest.fixture(scope="session")
def real_engines(backends):
    """The gateway and the TLS terminators, started for the first test that asks (about 17 s);
    those this session started are stopped at its end."""
    already = running_backends(STATE_DIR, *REAL_ENGINE_NAMES)
    run_backends_script(STATE_DIR, "start", "rgw", "tls")
    yield RealEngines(STATE_DIR)
    started = [n for n in REAL_ENGINE_NAMES if n not in already]
    if started:
        run_backends_script(STATE_DIR, "stop", *started)


@pytest.fixture(autouse=True)
def _restore_backends():
    """After each test, undoes whatever the test did to the back ends with stop/kill/pause."""
    yield
    if _active_backends is not None:
        _active_backends.restore()


@pytest.fixture
def mysql_conn(backends):
    """Factory: mysql_conn(server="mysql"|"mysql2", user="root", password=None, database="unicorns").

    Returns an autocommit pymysql connection over TCP (password from secrets.env by default),
    closed at the end of the test.
    """
    opened = []

    def connect(server="mysql", user="root", password=None, database="unicorns"):
        conn = pymysql.connect(host=backends.host(server), port=backends.port(server), user=user,
                               password=backends.mysql_password(user) if password is None else password,
                               database=database, autocommit=True, charset="utf8mb4",
                               connect_timeout=5, read_timeout=30, write_timeout=30)
        opened.append(conn)
        return conn

    yield connect
    for conn in opened:
        try:
            conn.close()
        except Exception:
            pass


@pytest.fixture(scope="session")
def mongo(backends):
    """A pymongo client for the document store (127.0.0.1:27017); use mongo.test.unicorns."""
    client = pymongo.MongoClient(backends.host("mongo"), backends.port("mongo"),
                                 serverSelectionTimeoutMS=2000, connectTimeoutMS=2000)
    yield client
    client.close()


def _aws_client(service, endpoint):
    return boto3.client(
        service, endpoint_url=endpoint, region_name="us-east-1",
        aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
        config=botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=2, read_timeout=10,
                                      s3={"addressing_style": "path"}))


@pytest.fixture(scope="session")
def s3(backends):
    """A boto3 S3 client talking straight to s3rver (not through the verifying proxy)."""
    return _aws_client("s3", backends.endpoint("s3"))


@pytest.fixture(scope="session")
def dynamodb(backends):
    """A boto3 DynamoDB client talking straight to dynalite (not through the verifying proxy)."""
    return _aws_client("dynamodb", backends.endpoint("dynamodb"))


@pytest.fixture
def unique_name():
    """unique_name(prefix="unicorn") -> a fresh name, so tests never see each other's records."""
    return make_unique_name


def check_metadata_is_loopback(env):
    """Fails the test unless instance metadata is off or pointed at a loopback fake."""
    if env.get("AWS_EC2_METADATA_DISABLED", "").lower() == "true":
        return
    endpoint = urllib.parse.urlsplit(env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT", ""))
    if endpoint.scheme != "http" or not (endpoint.hostname or "").startswith("127."):
        pytest.fail("instance metadata enabled without AWS_EC2_METADATA_SERVICE_ENDPOINT on 127.0.0.0/8: "
                    f"{env.get('AWS_EC2_METADATA_SERVICE_ENDPOINT')!r}")


class ProxyKeys:
    """Key pairs the verifying proxies accept besides their fixed ones, set per test.

    set(name, [(key_id, secret, token), ...]) replaces the pairs under NAME (atomically: the
    proxies re-read STATE/aws-keys.d/ when it changes); pairs of a name no longer set are
    refused from the next request on. Once verified, a request signed with such a pair reaches
    the emulators as the emulators' own account. Everything set is removed after the test.
    """

    def __init__(self, state_dir):
        self.dir = Path(state_dir) / "aws-keys.d"
        self.names = set()

    def set(self, name, pairs):
        self.dir.mkdir(parents=True, exist_ok=True)
        tmp = self.dir / f".{name}.tmp"
        tmp.write_text("".join(" ".join(p for p in pair if p) + "\n" for pair in pairs), encoding="utf-8")
        os.replace(tmp, self.dir / f"{name}.keys")
        self.names.add(name)

    def clear(self):
        for name in self.names:
            (self.dir / f"{name}.keys").unlink(missing_ok=True)
        self.names.clear()


@pytest.fixture
def proxy_keys(backends):
    """A ProxyKeys for this test; its pairs are withdrawn at the end."""
    keys = ProxyKeys(backends.state_dir)
    yield keys
    keys.clear()


class RunningService:
    """One started unicorn-service process: its URL, working directory, process and log."""

    url = SERVICE_URL

    def __init__(self, proc, cwd, log_path):
        self.proc = proc
        self.cwd = Path(cwd)
        self.log_path = Path(log_path)

    def log(self):
        """Everything the process wrote to stdout and stderr so far."""
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def post(self, name, timeout=30):
        """POST /unicorn with {"name": name}; returns the requests response."""
        return requests.post(f"{self.url}/unicorn", json={"name": name}, timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=SERVICE_STOP_TIMEOUT_S):
        """Sends SIG and waits for the exit code (SIGKILL after TIMEOUT seconds, then fails)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                pytest.fail(f"service did not exit within {timeout}s of signal {sig}:\n{self.log()}")
        return self.proc.returncode


class FailedStart(NamedTuple):
    """A service start that was expected to fail: exit code and everything it printed.

    Unpacks as `rc, out = service(..., expect_fail=True)`.
    """

    returncode: int
    output: str


def _answers_health():
    try:
        return requests.get(f"{SERVICE_URL}/healthz", timeout=0.5).status_code == 200
    except requests.RequestException:
        return False


def _port_8080_taken():
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", 8080)) == 0


# Values a service was given that must never reach its log: AWS secrets and tokens (also
# those in token files, read at the end since tests may rewrite them) and the MySQL
# password. Short values are left out: the test suite's "S3RVER" pair is also the access
# key id, which is no secret and is logged by design.
SECRET_VARIABLES = ("AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN")
SECRET_FILE_VARIABLES = ("AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")
# Proxy URLs (libcurl's), whose passwords are secrets too.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")


_LOG_ESCAPE = re.compile(r"\\(\\|n|r|t|x[0-9a-f]{2}|u\{[0-9A-F]{4,6}\})")


def _undo_log_escape(m):
    e = m.group(1)
    if e[0] in "xu":
        return chr(int(e.strip("xu{}"), 16))
    return {"\\": "\\", "n": "\n", "r": "\r", "t": "\t"}[e]


def as_a_reader_undoes(text, rounds=4):
    """`text` (a log) as a reader can read it back: the log's own escapes undone, then, round
    after round, blanks and line breaks dropped and JSON escapes, character references and
    percent-encoding (either case) decoded. A credential found in this is readable in the log."""
    text = _LOG_ESCAPE.sub(_undo_log_escape, text)
    for _ in range(rounds):
        t = re.sub(r"\s+|\\[nrt]", "", text)
        t = re.sub(r"\\u([0-9A-Fa-f]{4})", lambda m: chr(int(m.group(1), 16)), t).replace("\\/", "/")
        t = urllib.parse.unquote(html.unescape(t))
        if t == text:
            break
        text = t
    return text


def _secrets_of(env, config):
    found = [(k, env.get(k)) for k in SECRET_VARIABLES]
    for k in SECRET_FILE_VARIABLES:
        try:
            found.append((k, Path(env[k]).read_text(encoding="utf-8").strip()))
        except (KeyError, OSError, UnicodeDecodeError):
            pass
    if isinstance(config, dict) and isinstance(config.get("mysql"), dict):
        found.append(("mysql password", config["mysql"].get("password")))
    for k in PROXY_VARIABLES:
        userinfo = env.get(k, "").partition("://")[2].partition("/")[0].rpartition("@")[0]
        if ":" in userinfo:
            found.append((f"{k} password", urllib.parse.unquote(userinfo.split(":", 1)[1])))
    if isinstance(config, dict) and isinstance(config.get("docdb"), dict) and isinstance(config["docdb"].get("uri"), str):
        userinfo = config["docdb"]["uri"].partition("://")[2].rpartition("@")[0]
        if ":" in userinfo:
            found.append(("docdb password", urllib.parse.unquote(userinfo.split(":", 1)[1])))
    return [(k, v) for k, v in found if isinstance(v, str) and len(v) >= 8]


class ServiceFactory:
    """service(config=None, env=None, expect_fail=False, cwd=None, launcher=())
    -> RunningService | FailedStart.

    config: None for the working default, a dict (written as JSON), str/bytes (written as is),
    or ServiceFactory.NO_CONFIG for no config.json at all. env: overrides of the clean
    environment; a value of None removes that variable. cwd: working directory (default: a
    fresh temporary one). launcher: words put before the binary's path (a wrapper that execs
    it, so the process is still the service's). quiet: the launcher sends the service's log
    elsewhere, so start-up is not waited for in it. Only one service runs at a time; a
    previous one is stopped first.
    """

    class _NoConfig:
        """No config.json at all. Recognised by its marker attribute rather than by identity, so
        the value still works when this module is imported a second time under another name."""

        unicorn_no_config = True

        def __repr__(self):
            return "ServiceFactory.NO_CONFIG"

    NO_CONFIG = _NoConfig()

    def __init__(self, backends, tmp_path_factory):
        self.backends = backends
        self.tmp_path_factory = tmp_path_factory
        self.started = []

    def default_config(self):
        """The working configuration (same as base_config(backends))."""
        return base_config(self.backends)

    def default_env(self, home):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "AWS_ACCESS_KEY_ID": "S3RVER",
            "AWS_SECRET_ACCESS_KEY": "S3RVER",
            "AWS_REGION": "us-east-1",
            "AWS_ENDPOINT_URL_S3": self.backends.endpoint("s3proxy"),
            "AWS_ENDPOINT_URL_DYNAMODB": self.backends.endpoint("dynamodbproxy"),
            # Never fall through to the real instance metadata address; a test that wants
            # instance metadata removes this and names a loopback fake instead.
            "AWS_EC2_METADATA_DISABLED": "true",
        }
        for key in PASSED_THROUGH:
            if key in os.environ:
                env[key] = os.environ[key]
        return env

    def __call__(self, config=None, env=None, expect_fail=False, cwd=None, launcher=(), quiet=False):
        for previous in self.started:
            previous.stop()
        if not SERVICE_BIN.exists():
            pytest.fail(f"service binary {SERVICE_BIN} not found: build it first (or set UNICORN_BIN)")
        if _port_8080_taken():
            pytest.fail("127.0.0.1:8080 is already taken by another process; the service cannot start")
        workdir = Path(cwd) if cwd is not None else self.tmp_path_factory.mktemp("service")
        if not getattr(config, "unicorn_no_config", False):
            if config is None:
                config = self.default_config()
            data = config if isinstance(config, (str, bytes)) else json.dumps(config)
            mode = "wb" if isinstance(data, bytes) else "w"
            with open(workdir / "config.json", mode, **({} if mode == "wb" else {"encoding": "utf-8"})) as f:
                f.write(data)
        full_env = self.default_env(workdir)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        check_metadata_is_loopback(full_env)
        log_path = self.tmp_path_factory.mktemp("service-log") / "service.log"
        with open(log_path, "wb") as log:
            proc = subprocess.Popen([*launcher, str(SERVICE_BIN)], cwd=workdir, env=full_env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT)
        svc = RunningService(proc, workdir, log_path)
        svc.secret_sources = (full_env, config)
        self.started.append(svc)
        deadline = time.monotonic() + SERVICE_START_TIMEOUT_S
        if expect_fail:
            while proc.poll() is None and time.monotonic() < deadline:
                assert not _answers_health(), f"service answered on 8080 but was expected to fail:\n{svc.log()}"
                time.sleep(0.05)
            if proc.poll() is None:
                svc.stop(signal.SIGKILL)
                pytest.fail(f"service kept running for {SERVICE_START_TIMEOUT_S}s but was expected to fail:\n"
                            f"{svc.log()}")
            return FailedStart(proc.returncode, svc.log())
        while not _answers_health():
            if proc.poll() is not None:
                pytest.fail(f"service exited with {proc.returncode} during start-up:\n{svc.log()}")
            if time.monotonic() > deadline:
                svc.stop(signal.SIGKILL)
                pytest.fail(f"service did not answer /healthz within {SERVICE_START_TIMEOUT_S}s:\n{svc.log()}")
            time.sleep(0.05)
        # Log lines are written by the service's log writer shortly after the
        # event: wait for the readiness probe's access line, so a test that
        # notes the log's length now sees only its own requests after it.
        while not quiet and '"GET /healthz"' not in svc.log() and time.monotonic() < deadline:
            time.sleep(0.01)
        return svc

    def close(self):
        """Stops every service still running; returns sanitizer findings from their logs."""
        findings = []
        for svc in self.started:
            if svc.proc.poll() is None:
                svc.proc.send_signal(signal.SIGTERM)
                try:
                    svc.proc.wait(timeout=SERVICE_STOP_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    svc.proc.kill()
                    svc.proc.wait()
            text = svc.log()
            if any(marker in text for marker in SANITIZER_MARKERS):
                findings.append(text)
            readable = as_a_reader_undoes(text)
            leaked = [name for name, value in _secrets_of(*svc.secret_sources) if value in text or value in readable]
            if leaked:
                findings.append(f"credential values in the log ({', '.join(leaked)}):\n{text}")
            long_lines = [line for line in svc.log_path.read_bytes().split(b"\n") if len(line) > MAX_LOG_LINE]
            if long_lines:
                findings.append(f"{len(long_lines)} log line(s) over {MAX_LOG_LINE} bytes, the first: "
                                f"{long_lines[0][:300]!r}...")
        return findings


@pytest.fixture
def service(backends, tmp_path_factory):
    """Factory that starts the built service (see ServiceFactory); stops it at the end of the test.

    A test fails at teardown when a sanitizer reported anything in the service's output, when
    the output holds a secret, token or password the service was given, as it is or in a form a
    reader can undo (as_a_reader_undoes), or when one of its lines is over MAX_LOG_LINE bytes.
    """
    factory = ServiceFactory(backends, tmp_path_factory)
    yield factory
    findings = factory.close()
    if findings:
        pytest.fail("sanitizer findings or credential values in service output:\n" + "\n-----\n".join(findings))


class MemoryCgroup:
    """A memory cgroup of its own with a hard limit (cgroup v2, or v1's memory controller).
    Its launcher() words put the service into it before it starts, so everything the service
    takes is charged there, kernel memory (socket buffers, descriptors) included."""

    def __init__(self, path, v2):
        self.path, self.v2 = Path(path), v2

    @property
    def launcher(self):
        procs = self.path / "cgroup.procs"
        return ["/bin/sh", "-c", f'echo $$ > "{procs}" && exec "$0" "$@"']

    def _read(self, name):
        try:
            return (self.path / name).read_text(encoding="ascii")
        except OSError:
            return ""

    def oom_kills(self):
        text = self._read("memory.events" if self.v2 else "memory.oom_control")
        return sum(int(line.split()[1]) for line in text.splitlines() if line.startswith("oom_kill "))

    def peak_mib(self):
        """The most the group held (memory.peak, memory.max_usage_in_bytes), or None."""
        text = self._read("memory.peak" if self.v2 else "memory.max_usage_in_bytes").strip()
        return int(text) / (1024 * 1024) if text.isdigit() else None

    def remove(self):
        """Moves its processes back to the parent and removes it (retried for 5 s while a
        process is still on its way out)."""
        parent = self.path.parent / "cgroup.procs"
        for _ in range(50):
            try:
                for pid in self._read("cgroup.procs").split():
                    parent.write_text(pid, encoding="ascii")
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.1)


class NoMemoryCgroup:
    """Where the machine gives no memory cgroup: false, no launcher, no figures."""

    path = None
    launcher = ()

    def __bool__(self):
        return False

    def oom_kills(self):
        return 0

    def peak_mib(self):
        return None


def _memory_cgroup_parent():
    """(directory under which a memory cgroup can be made, whether it is v2), or a reason."""
    own = {}
    for line in Path("/proc/self/cgroup").read_text(encoding="ascii").splitlines():
        _, controllers, path = line.split(":", 2)
        own[controllers] = path
    for mount in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        control = Path(mount, "cgroup.subtree_control")
        if control.exists() and "memory" in control.read_text(encoding="ascii").split():
            return Path(mount), True
    for controllers, path in own.items():
        if "memory" in controllers.split(","):
            directory = Path("/sys/fs/cgroup/memory") / path.lstrip("/")
            if (directory / "memory.limit_in_bytes").exists():
                return directory, False
    return "no cgroup v2 with the memory controller and no v1 memory hierarchy here"


@pytest.fixture
def memory_cgroup():
    """memory_cgroup(limit_mib, optional=False) -> MemoryCgroup: a fresh cgroup holding at
    most limit_mib (no swap), removed at the end of the test (its processes moved back to the
    parent). When the machine lets no such group be made (no root, a read-only /sys/fs/cgroup,
    no memory controller) it skips the test with the reason, or with optional=True returns a
    NoMemoryCgroup (false, an empty launcher)."""
    made = []

    def make(limit_mib, optional=False):
        def unavailable(reason):
            if optional:
                return NoMemoryCgroup()
            pytest.skip(reason)

        parent = _memory_cgroup_parent()
        if isinstance(parent, str):
            return unavailable(f"no memory cgroup: {parent}")
        directory, v2 = parent
        group = MemoryCgroup(directory / f"unicorn-test-{uuid.uuid4().hex[:12]}", v2)
        limit = str(limit_mib * 1024 * 1024)
        try:
            group.path.mkdir()
            made.append(group)
            if v2:
                (group.path / "memory.max").write_text(limit, encoding="ascii")
                if (group.path / "memory.swap.max").exists():
                    (group.path / "memory.swap.max").write_text("0", encoding="ascii")
            else:
                (group.path / "memory.limit_in_bytes").write_text(limit, encoding="ascii")
                if (group.path / "memory.memsw.limit_in_bytes").exists():
                    (group.path / "memory.memsw.limit_in_bytes").write_text(limit, encoding="ascii")
        except OSError as e:
            return unavailable(f"cannot make a memory cgroup under {directory}: {e}")
        return group

    yield make
    for group in made:
        group.remove()
