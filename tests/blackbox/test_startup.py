"""Start-up: where config.json is read from, what it must hold, and the connections
opened before the port is. Every refused start must say why on stderr, exit non-zero and
leave port 8080 closed, without ever printing a password."""

import copy
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest
import requests

from conftest import ServiceFactory, base_config, private_mount_launcher, unicorn_bin, wait_for_log

PORT = 8080
ALL_TRUE = {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}


def without(cfg, section, key=None):
    cfg = copy.deepcopy(cfg)
    if key is None:
        del cfg[section]
    else:
        del cfg[section][key]
    return cfg


def with_value(cfg, section, key, value):
    cfg = copy.deepcopy(cfg)
    if key is None:
        cfg[section] = value
    else:
        cfg[section][key] = value
    return cfg


def port_closed():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=0.5).close()
    except OSError:
        return True
    return False


def assert_refused(rc, out, *words, secrets=()):
    assert rc != 0, out
    assert port_closed(), out
    assert out.strip(), "a refused start must say why"
    for w in words:
        assert w in out, (w, out)
    for s in secrets:
        assert s not in out, out


UNPARSABLE = [
    ("empty file", b""),
    ("not JSON", b"mysql = localhost"),
    ("truncated", b'{"mysql": {"host": "127.0.0.1"'),
    ("trailing comma", b'{"mysql": {},}'),
    ("comment", b"// settings\n{}"),
    ("top level is an array", b"[]"),
    ("top level is a string", b'"config"'),
    ("invalid UTF-8", b'{"mysql": {"host": "\xff"}}'),
]


@pytest.mark.parametrize("text", [t for _, t in UNPARSABLE], ids=[n for n, _ in UNPARSABLE])
def test_unparsable_config_is_refused(service, text):
    rc, out = service(config=text, expect_fail=True)
    assert_refused(rc, out)


def with_key_renamed(cfg, section, key, new_key):
    cfg = copy.deepcopy(cfg)
    if key is None:
        cfg[new_key] = cfg.pop(section)
    else:
        cfg[section][new_key] = cfg[section].pop(key)
    return cfg


# What a refused config.json says: where a JSON fault is, and the probable misspelling
# beside a missing key. Each: (case, change of the working config or text, expected, not expected).
CONFIG_TEXTS = [
    ("syntax error", b'{"mysql": {"host": "127.0.0.1",\n  "user": "x",}}',
     "config.json: not valid JSON: syntax error at line 2, column 15", None),
    ("truncated", b'{\n  "mysql": {"host": "127.0.0.1"',
     "config.json: not valid JSON: incomplete JSON at line 2, column 32", None),
    ("column counts characters", '{"h\u00f6st": x}'.encode(),
     "config.json: not valid JSON: syntax error at line 1, column 10", None),
    ("misspelt key", lambda cfg: with_key_renamed(cfg, "mysql", "password", "pasword"),
     'config.json: key "password" of section "mysql" is missing (is "pasword" a misspelling of it?)', None),
    ("swapped letters", lambda cfg: with_key_renamed(cfg, "dynamodb", "table", "tabel"),
     'config.json: key "table" of section "dynamodb" is missing (is "tabel" a misspelling of it?)', None),
    ("misspelt section", lambda cfg: with_key_renamed(cfg, "docdb", None, "docbd"),
     'config.json: section "docdb" is missing (is "docbd" a misspelling of it?)', None),
    ("other key is no misspelling", lambda cfg: with_key_renamed(cfg, "mysql", "host", "port"),
     'config.json: key "host" of section "mysql" is missing', "misspelling"),
    ("key of another section is no misspelling", lambda cfg: with_key_renamed(cfg, "s3", "bucket", "uri"),
     'config.json: key "bucket" of section "s3" is missing', "misspelling"),
]


@pytest.mark.parametrize("change,expected,unexpected", [c[1:] for c in CONFIG_TEXTS],
                         ids=[c[0] for c in CONFIG_TEXTS])
def test_refused_config_says_where(backends, service, change, expected, unexpected):
    config = change(base_config(backends)) if callable(change) else change
    rc, out = service(config=config, expect_fail=True)
    assert_refused(rc, out, expected, secrets=[backends.passwords["unicorn"]])
    assert unexpected is None or unexpected not in out, out


def test_missing_config_is_refused(service):
    rc, out = service(config=ServiceFactory.NO_CONFIG, expect_fail=True)
    assert_refused(rc, out, "config.json")


SECTION_KEYS = [
    ("mysql", "host"),
    ("mysql", "user"),
    ("mysql", "password"),
    ("mysql", "database"),
    ("docdb", "uri"),
    ("s3", "bucket"),
    ("dynamodb", "table"),
]


@pytest.mark.parametrize("section,key", SECTION_KEYS, ids=lambda v: v)
def test_missing_key_is_refused(backends, service, section, key):
    rc, out = service(config=without(base_config(backends), section, key), expect_fail=True)
    assert_refused(rc, out, section, key, secrets=[backends.passwords["unicorn"]])


@pytest.mark.parametrize("section", ["mysql", "docdb", "s3", "dynamodb"])
def test_missing_section_is_refused(backends, service, section):
    rc, out = service(config=without(base_config(backends), section), expect_fail=True)
    assert_refused(rc, out, section, secrets=[backends.passwords["unicorn"]])


NOT_OBJECTS = [("mysql", []), ("docdb", "mongodb://127.0.0.1:27017"), ("s3", None), ("dynamodb", 1),
               ("mysql", True), ("mysql", "unicorns")]


@pytest.mark.parametrize("section,value", NOT_OBJECTS, ids=repr)
def test_section_not_an_object_is_refused(backends, service, section, value):
    rc, out = service(config=with_value(base_config(backends), section, None, value), expect_fail=True)
    assert_refused(rc, out, section)


# Every key with a number, and every other JSON type on a key of each kind of section.
NON_STRINGS = [(section, key, 3306) for section, key in SECTION_KEYS] + [
    (section, key, value)
    for section, key in (("mysql", "host"), ("docdb", "uri"), ("dynamodb", "table"))
    for value in (1.5, None, True, ["x"], {"value": "x"})
]


@pytest.mark.parametrize("section,key,value", NON_STRINGS, ids=repr)
def test_non_string_value_is_refused(backends, service, section, key, value):
    rc, out = service(config=with_value(base_config(backends), section, key, value), expect_fail=True)
    assert_refused(rc, out, section, key, secrets=[backends.passwords["unicorn"]])


def test_non_string_password_is_not_echoed(backends, service):
    secret = "hunter2-" + os.urandom(6).hex()
    for value in ([secret], {"pw": secret}):
        rc, out = service(config=with_value(base_config(backends), "mysql", "password", value), expect_fail=True)
        assert_refused(rc, out, "mysql", "password", secrets=[secret])


def test_extra_sections_and_keys_are_ignored(backends, service):
    cfg = base_config(backends)
    cfg["mysql"]["port"] = 9999
    cfg["mysql"]["comment"] = None
    cfg["docdb"]["tls"] = True
    cfg["s3"]["region"] = ["nowhere"]
    cfg["dynamodb"]["extra"] = {"nested": 1}
    cfg["logging"] = {"level": "debug"}
    cfg["version"] = 2
    s = service(config=cfg)
    assert requests.get(s.url + "/healthz", timeout=5).status_code == 200


class ClearTextMysql:
    """A MySQL server on HOST:3306 that asks for the password in clear text (the
    mysql_clear_password plugin, as PAM or LDAP accounts do) and refuses the login with an
    error quoting what it was sent."""

    HOST = "127.0.0.9"

    def __init__(self):
        self.sock = socket.create_server((self.HOST, 3306))
        self.sent = []
        threading.Thread(target=self._serve, daemon=True).start()

    @staticmethod
    def _packet(seq, payload):
        return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload

    @staticmethod
    def _read_packet(c):
        head = c.recv(4, socket.MSG_WAITALL)
        body = c.recv(int.from_bytes(head[:3], "little"), socket.MSG_WAITALL) if len(head) == 4 else b""
        return (head[3] if len(head) == 4 else 0), body

    def _serve(self):
        # protocol 41, secure connection, plugin auth (with length-encoded data), transactions
        caps = 0x1 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x80000 | 0x200000
        greeting = (b"\x0a5.5.5-10.11.6-MariaDB\0" + struct.pack("<I", 7) + b"abcdefgh\0" +
                    struct.pack("<HBHH", caps & 0xffff, 0x21, 2, caps >> 16) + b"\x15" + b"\0" * 10 +
                    b"ijklmnopqrst\0mysql_native_password\0")
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                c.settimeout(5)
                try:
                    c.sendall(self._packet(0, greeting))
                    seq, _ = self._read_packet(c)
                    c.sendall(self._packet(seq + 1, b"\xfemysql_clear_password\0"))
                    seq, password = self._read_packet(c)
                    self.sent.append(password.rstrip(b"\0").decode())
                    c.sendall(self._packet(seq + 1, b"\xff" + struct.pack("<H", 1045) + b"#28000Access denied for " +
                                           password.rstrip(b"\0") + b" (you said so)"))
                except OSError:
                    pass

    def close(self):
        self.sock.close()


MYSQL_FAULTS = [
    ("unreachable host", {"host": "127.0.0.7"}, "Cannot connect to MySQL: 127.0.0.7:3306: Connection refused"),
    ("unreachable IPv6 host", {"host": "::1"}, "Cannot connect to MySQL: [::1]:3306: Connection refused"),
    ("wrong password", {"password": "wrong-" + os.urandom(6).hex()},
     "Cannot connect to MySQL: 127.0.0.1:3306: Access denied for user 'unicorn'@'127.0.0.1'"),
    ("unknown user", {"user": "nobody"}, "Cannot connect to MySQL: 127.0.0.1:3306: Access denied for user 'nobody'"),
    ("unknown database", {"database": "no_such_db"},
     "Cannot connect to MySQL: 127.0.0.1:3306: Access denied for user 'unicorn'@'%' to database 'no_such_db'"),
    # The client sends the password as it is to a server that asks so; it must not come back.
    ("server quoting the clear-text password", {"host": ClearTextMysql.HOST, "password": "pw-" + os.urandom(6).hex()},
     f"Cannot connect to MySQL: {ClearTextMysql.HOST}:3306: Access denied for **** (you said so)"),
]


@pytest.mark.parametrize("change,text", [c[1:] for c in MYSQL_FAULTS], ids=[c[0] for c in MYSQL_FAULTS])
def test_mysql_failure_is_refused(backends, service, change, text):
    cfg = base_config(backends)
    cfg["mysql"].update(change)
    fake = ClearTextMysql() if cfg["mysql"]["host"] == ClearTextMysql.HOST else None
    try:
        rc, out = service(config=cfg, expect_fail=True)
    finally:
        if fake:
            fake.close()
    assert_refused(rc, out, text, secrets=[backends.passwords["unicorn"], cfg["mysql"]["password"]])
    if fake:
        assert fake.sent == [cfg["mysql"]["password"]]


def project_version():
    for line in open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt"), encoding="utf-8"):
        if line.startswith("project("):
            return line.split("VERSION")[1].split()[0]
    raise AssertionError("no project() line in CMakeLists.txt")


# Answered without config.json (none is in the working directory) and without a back end.
ARGUMENTS = [
    (["--version"], 0, "unicorn-service {version}\n", ""),
    (["--help"], 0, "usage: unicorn-service [--help | --version]", ""),
    (["--verbose"], 2, "", "unicorn-service: unknown argument '--verbose'\nusage: unicorn-service"),
    (["--version", "extra"], 2, "", "unicorn-service: unknown argument 'extra'\nusage: unicorn-service"),
    (["config.json"], 2, "", "unicorn-service: unknown argument 'config.json'\n"),
]


# A /dev/shm the process cannot write (a read-only container root): libmongoc, set up when the
# binary is loaded, then warns that it keeps its counters in ordinary memory. The mount is made
# in a mount namespace of the service's own, whichever way this machine allows (skipped, with
# each way's reason, where none does).
def read_only_shm():
    return private_mount_launcher("mount -t tmpfs -o ro tmpfs /dev/shm", "sh", "a read-only /dev/shm")


SHM = [(lambda: [], "/dev/shm writable"), (read_only_shm, "/dev/shm read-only")]


@pytest.mark.parametrize("shm", [s[0] for s in SHM], ids=[s[1] for s in SHM])
@pytest.mark.parametrize("args,rc,stdout,stderr", ARGUMENTS, ids=[" ".join(a[0]) for a in ARGUMENTS])
def test_arguments(tmp_path, args, rc, stdout, stderr, shm):
    launcher = shm()
    proc = subprocess.run([*launcher, unicorn_bin(), *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=10, env={"PATH": "/usr/bin:/bin"})
    assert proc.returncode == rc, proc
    assert proc.stdout.startswith(stdout.format(version=project_version())) and (stdout or not proc.stdout), proc
    assert proc.stderr.startswith(stderr) and (stderr or not proc.stderr), proc
    assert port_closed()


def test_mysql_host_localhost_reaches_tcp_3306(backends, service):
    cfg = base_config(backends)
    cfg["mysql"]["host"] = "localhost"
    s = service(config=cfg)
    assert s.post("unicorn-localhost-" + os.urandom(4).hex()).json()["mysql"] is True


# (connection string, what the refusal says, what it must not say besides the MySQL password)
MALFORMED_URIS = [
    ("mongodb://", (), ()),
    ("notmongo://x", (), ()),
    ("", (), ()),
    ("mongodb://user:secretpw@", (), ("secretpw",)),
    ("mongodb://user:secretpw@127.0.0.1:notaport/", (), ("secretpw",)),
    ("mongodb://user:secretpw@127.0.0.1:27017/?serverSelectionTimeoutMS=soon", (), ("secretpw",)),
    # The driver quotes a user name or password with an unescaped ":"; the refusal names the fix.
    ("mongodb://unicorn:pa:SECRETPW@127.0.0.1:27017/", ("password", "percent-encode", "%3A"), ("SECRETPW",)),
    ("mongodb://usr:nam:SECRETPW@127.0.0.1:27017/", ("percent-encode",), ("nam:", "SECRETPW")),
    ("mongodb://u:p:7q@127.0.0.1:27017/", ("percent-encode",), ("p:7q",)),
    # An unescaped "@" would make the rest of the password part of a host name.
    ("mongodb://unicorn:pa@SECRETPW@127.0.0.1:27017/", ("\"@\"", "percent-encode", "%40"), ("SECRETPW",)),
    ("mongodb://us%zzSECRETPW:pw@127.0.0.1:27017/", ("escapes in username",), ("SECRETPW",)),
]


@pytest.mark.parametrize("uri,words,secrets", MALFORMED_URIS, ids=[u[0] or "empty" for u in MALFORMED_URIS])
def test_malformed_docdb_uri_is_refused(backends, service, uri, words, secrets):
    cfg = base_config(backends)
    cfg["docdb"]["uri"] = uri
    rc, out = service(config=cfg, expect_fail=True)
    assert_refused(rc, out, "Invalid document database connection string", *words,
                   secrets=[*secrets, backends.passwords["unicorn"]])


def make_aws_file(tmp_path, kind):
    """A path for AWS_CONFIG_FILE or AWS_SHARED_CREDENTIALS_FILE that is KIND."""
    if kind.startswith("/"):
        return kind
    path = tmp_path / "aws-file"
    if kind == "fifo":
        os.mkfifo(path)
    else:  # "large": a valid file of comments one byte over the 1 MiB bound
        path.write_bytes(b"[default]\n" + b"#" * (1 << 20) + b"\n")
    return str(path)


# (case, what the file is, the end of the refusal). Each was read with no bound: /dev/zero
# until memory ran out, a FIFO waited for a writer for ever.
AWS_FILE_FAULTS = [
    ("/dev/zero", "/dev/zero", "it is a character device, not a regular file"),
    ("a FIFO", "fifo", "it is a FIFO, not a regular file"),
    ("over 1 MiB", "large", "it is larger than 1048576 bytes"),
]


@pytest.mark.parametrize("variable", ["AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"])
@pytest.mark.parametrize("case,kind,refusal", AWS_FILE_FAULTS, ids=[c[0] for c in AWS_FILE_FAULTS])
def test_aws_files_that_are_not_small_regular_files_stop_start_up(service, tmp_path, variable, case, kind, refusal):
    path = make_aws_file(tmp_path, kind)
    started = time.monotonic()
    rc, out = service(env={variable: path}, expect_fail=True)
    assert time.monotonic() - started < 5, "start-up took its time to refuse"
    assert_refused(rc, out, f"Unable to read config file: {path}: {refusal}")


def test_endpoint_url_is_quoted_without_its_query(service):
    url = "http://127.0.0.1:1/?X-Amz-Security-Token=SECRETVALUE1234"
    rc, out = service(env={"AWS_ENDPOINT_URL_S3": url}, expect_fail=True)
    assert_refused(rc, out, 'Invalid endpoint URL "http://127.0.0.1:1/" from AWS_ENDPOINT_URL_S3: it has a query',
                   secrets=["SECRETVALUE1234", "X-Amz"])


def test_config_is_read_from_the_working_directory(backends, tmp_path):
    # A copy of the binary with a broken config.json beside it starts from a working
    # directory holding a good one...
    exe_dir = tmp_path / "bin"
    exe_dir.mkdir()
    exe = exe_dir / "unicorn-service"
    shutil.copy2(unicorn_bin(), exe)
    (exe_dir / "config.json").write_text("{broken")
    work = tmp_path / "work"
    work.mkdir()
    (work / "config.json").write_text(json.dumps(base_config(backends)))
    proc = subprocess.Popen([str(exe)], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            assert proc.poll() is None, "refused to start with a good config.json in its working directory"
            try:
                if requests.get(f"http://127.0.0.1:{PORT}/healthz", timeout=1).status_code == 200:
                    break
            except requests.RequestException:
                pass
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(20) == 0

    # ...and a good config.json beside it is not read from an empty working directory.
    (exe_dir / "config.json").write_text(json.dumps(base_config(backends)))
    empty = tmp_path / "empty"
    empty.mkdir()
    proc = subprocess.run([str(exe)], cwd=empty, capture_output=True, timeout=30)
    assert proc.returncode != 0
    assert port_closed()


def test_editing_config_while_running_changes_nothing(backends, service, mysql_conn):
    s = service()
    first = s.post("unicorn-edit-before-" + os.urandom(4).hex())
    assert first.status_code == 200
    # A privileged account and a dead database host: either would show if re-read.
    cfg = base_config(backends)
    cfg["mysql"].update(user="root", password=backends.passwords["root"], host="127.0.0.7")
    with open(os.path.join(s.cwd, "config.json"), "w") as f:
        json.dump(cfg, f)
    os.utime(os.path.join(s.cwd, "config.json"))
    name = "unicorn-edit-after-" + os.urandom(4).hex()
    again = s.post(name)
    assert again.status_code == 200
    assert again.json() == first.json()
    assert "root user" not in s.log()
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 1


# A uid no other process runs as: RLIMIT_NPROC counts that user's tasks, and does not bind
# root, so the service is started as it (its working directory world-readable).
THROWAWAY_UID = 64123


def threads_of(pid):
    for line in open(f"/proc/{pid}/status", encoding="ascii"):
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no Threads: line")


def test_start_up_under_a_task_limit_fails_cleanly(backends, service, tmp_path_factory, request):
    """A thread that cannot be created ends start-up with a message naming the limit and a
    non-zero exit, before port 8080 opens: never a hang, never std::terminate."""
    if not shutil.which("setpriv") or not shutil.which("prlimit"):
        pytest.skip("setpriv or prlimit (util-linux) missing")
    if os.geteuid() != 0:
        pytest.skip("switching to a throwaway uid needs root")
    workdir = tmp_path_factory.mktemp("nproc")
    # Traversable and readable by the throwaway uid while the test runs (the temporary directory
    # is in the clone, perhaps in a home directory closed to others); the modes are put back.
    modes = [(d, os.stat(d).st_mode & 0o7777) for d in (workdir, *workdir.parents) if d != d.parent]
    request.addfinalizer(lambda: [os.chmod(d, mode) for d, mode in modes])
    for d, mode in modes:
        os.chmod(d, mode | 0o005)
    as_other = ["setpriv", f"--reuid={THROWAWAY_UID}", f"--regid={THROWAWAY_UID}", "--clear-groups", "--"]
    svc = service(cwd=workdir, launcher=as_other)
    needed = threads_of(svc.proc.pid)
    assert svc.stop() == 0
    for limit in (16, 40, needed - 1):
        launcher = ["prlimit", f"--nproc={limit}", "--", *as_other]
        rc, out = service(cwd=workdir, launcher=launcher, expect_fail=True)
        assert_refused(rc, out, "limit on tasks", "RLIMIT_NPROC")
        assert rc == 1, out
        assert "terminate called" not in out and "Listening on" not in out, out
    service(cwd=workdir, launcher=["prlimit", f"--nproc={needed}", "--", *as_other])


def test_driver_warning_at_load_is_a_line_of_the_service_log(service, unique_name):
    s = service(launcher=read_only_shm())
    assert s.post(unique_name()).json() == ALL_TRUE
    s.stop()
    log = s.log()
    assert re.search(r"^\S+Z warning mongoc mongoc: Falling back to malloc for counters\.$", log, re.M), log
    assert "WARNING:" not in log


# Started with one of its standard descriptors closed (a careless launcher or daemon manager),
# the service finds /dev/null there for its whole run: no connection is ever given that number,
# so every store records and log lines never end up in a socket.
CLOSED_DESCRIPTORS = [(0, "0<&-"), (1, ">&-"), (2, "2>&-")]


@pytest.mark.parametrize("fd,redirection", CLOSED_DESCRIPTORS, ids=["stdin", "stdout", "stderr"])
def test_started_with_a_standard_descriptor_closed(service, mysql_conn, unique_name, fd, redirection):
    s = service(launcher=["sh", "-c", f'exec "$0" {redirection}'], quiet=fd == 2)
    name = unique_name()
    assert s.post(name).json() == ALL_TRUE
    assert os.readlink(f"/proc/{s.proc.pid}/fd/{fd}") == "/dev/null"
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 1
    if fd != 2:
        wait_for_log(s, r"POST /unicorn\b.*\b200\b")


IO_THREADS = re.compile(r"Z info I/O threads: (\d+) \((.*)\)$", re.M)


def cpu_limited_group(tmp_name, quota_us, period_us=100000):
    """A new control group whose CPU quota is QUOTA_US per PERIOD_US: (its directory, None), or
    (None, the reason none could be made). cgroup v2 (`cpu.max`) where /sys/fs/cgroup is the
    unified hierarchy, else the v1 cpu controller's mount (`cpu.cfs_quota_us`)."""
    if os.geteuid() != 0:
        return None, "making a control group needs root"
    root = "/sys/fs/cgroup"
    try:
        fs = subprocess.run(["stat", "-fc", "%T", root], capture_output=True, text=True).stdout.strip()
        if fs == "cgroup2fs":
            if "cpu" not in open(f"{root}/cgroup.controllers").read().split():
                return None, "the cgroup v2 root offers no cpu controller"
            with open(f"{root}/cgroup.subtree_control", "w") as f:
                f.write("+cpu")
            group = f"{root}/{tmp_name}"
            os.mkdir(group)
            with open(f"{group}/cpu.max", "w") as f:
                f.write(f"{quota_us} {period_us}")
            return group, None
        for mount in (f"{root}/cpu,cpuacct", f"{root}/cpu"):
            if os.path.isfile(f"{mount}/cpu.cfs_quota_us"):
                group = f"{mount}/{tmp_name}"
                os.mkdir(group)
                with open(f"{group}/cpu.cfs_period_us", "w") as f:
                    f.write(str(period_us))
                with open(f"{group}/cpu.cfs_quota_us", "w") as f:
                    f.write(str(quota_us))
                return group, None
        return None, f"no cgroup v2 hierarchy or v1 cpu controller under {root} ({fs})"
    except OSError as e:
        return None, f"cannot make a control group with a CPU quota: {e}"


# Under a CPU quota the service runs one I/O thread per CPU of the quota (rounded up), not one
# per CPU of its affinity mask: QUOTA_US per 100 ms period.
CPU_QUOTAS = [("1 CPU", 100000, 1), ("1.5 CPUs", 150000, 2)]


@pytest.mark.parametrize("quota_us,cpus", [c[1:] for c in CPU_QUOTAS], ids=[c[0] for c in CPU_QUOTAS])
def test_io_threads_follow_the_cpu_quota(service, quota_us, cpus):
    affinity = len(os.sched_getaffinity(0))
    free = service()
    [(count, why)] = IO_THREADS.findall(free.log())
    assert int(count) <= affinity and f"{affinity} CPU" in why, why
    free_threads = threads_of(free.proc.pid)
    free_io = int(count)
    assert free.stop() == 0
    group, reason = cpu_limited_group(f"unicorn-test-{os.getpid()}-{quota_us}", quota_us)
    if group is None:
        pytest.skip(reason)
    try:
        # The launcher moves itself into the group, then becomes the service.
        launcher = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group]
        limited = service(launcher=launcher)
        expected = min(affinity, cpus)
        [(count, why)] = IO_THREADS.findall(limited.log())
        assert int(count) == expected, why
        assert f"a CPU quota of {cpus} CPU" in why, why
        assert threads_of(limited.proc.pid) == free_threads - (free_io - expected)
        assert limited.stop() == 0
    finally:
        for _ in range(50):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.1)
