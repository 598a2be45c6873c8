"""The S3 step, checked with boto3 straight against s3rver: the staging file NAME.txt in the
working directory, the object NAME.txt with exactly the name's bytes, signatures verified by
the botocore-based proxy in front of s3rver, and the error texts of refused, unreachable and
silent endpoints. The standard AWS configuration (variables, shared files) is covered here too,
for both cloud steps."""

import os
import socket
import stat
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from botocore.exceptions import ClientError

from conftest import base_config, errors, post_and_log, post_concurrently

S3_ERROR = "Failed to upload to S3: "
DYNAMODB_ERROR = "Failed to insert to dynamodb: "
BUCKET = "unicorns"


def object_bytes(s3, key):
    return s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()


def object_exists(s3, key):
    try:
        s3.head_object(Bucket=BUCKET, Key=key)
        return True
    except ClientError as e:
        if e.response["Error"]["Code"] in ("404", "NoSuchKey", "NotFound"):
            return False
        raise


NAMES = [
    ("plain", ""),
    ("spaces and quotes", ' say "neigh" '),
    ("reserved characters", "+ % ~ * ' ( ) = & ? ! , ; : @ # $ [ ]"),
    ("percent escapes", "%20%2F%00"),
    ("non-ASCII and emoji", "Zürich 日本語 🦄 e\u0301"),
    ("dots", ".."),
    ("backslash and control characters", "back\\slash\ttab\nnewline"),
]


@pytest.mark.parametrize("text", [t for _, t in NAMES], ids=[n for n, _ in NAMES])
def test_object_and_staging_file_hold_the_name(service, s3, unique_name, text):
    s = service()
    name = unique_name() + text
    answer, lines = post_and_log(s, name)
    assert answer["s3"] is True, lines
    assert errors(lines, S3_ERROR) == []
    assert object_bytes(s3, name + ".txt") == name.encode("utf-8")
    staging = s.cwd / (name + ".txt")
    assert staging.read_bytes() == name.encode("utf-8")
    assert staging.stat().st_mode & 0o777 == 0o644


def test_empty_name_is_object_dot_txt(service, s3):
    s = service()
    (s.cwd / ".txt").write_bytes(b"left over from before")
    answer, _ = post_and_log(s, "")
    assert answer["s3"] is True
    assert (s.cwd / ".txt").read_bytes() == b""
    assert object_bytes(s3, ".txt") == b""


def test_same_name_twice_overwrites_one_object(service, s3, unique_name):
    s = service()
    name = unique_name()
    assert s.post(name).json()["s3"] is True
    assert s.post(name).json()["s3"] is True
    listed = s3.list_objects_v2(Bucket=BUCKET, Prefix=name)["Contents"]
    assert [o["Key"] for o in listed] == [name + ".txt"]
    assert object_bytes(s3, name + ".txt") == name.encode()


@pytest.mark.parametrize("suffix,dynamodb_ok", [("/slash", True), ("/", True), ("\x00nul", True)],
                         ids=["slash", "only slash", "NUL"])
def test_name_that_cannot_be_a_file_fails_only_s3(service, s3, unique_name, suffix, dynamodb_ok):
    s = service()
    name = unique_name() + suffix
    answer, lines = post_and_log(s, name)
    assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": dynamodb_ok}
    assert len(errors(lines, S3_ERROR)) == 1
    assert list(s.cwd.glob("*.txt")) == []
    assert s3.list_objects_v2(Bucket=BUCKET, Prefix=name.split("/")[0].split("\x00")[0]).get("KeyCount", 0) == 0


def test_unwritable_staging_file_fails_without_upload(service, s3, unique_name):
    s = service()
    name = unique_name()
    (s.cwd / (name + ".txt")).mkdir()
    answer, lines = post_and_log(s, name)
    assert answer["s3"] is False
    assert answer["dynamodb"] is True
    assert errors(lines, S3_ERROR) == [f"staging file {name}.txt is a directory, not a regular file; refusing to write it"]
    assert not object_exists(s3, name + ".txt")


# --- the staging file: only a regular file that is the working directory's own entry --------


def _unix_socket(entry, _outside):
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(entry))
    return sock  # kept open until the test ends


def _outside_file(entry, outside):
    outside.write_bytes(b"not the service's")
    entry.symlink_to(outside)


def _hard_link(entry, outside):
    outside.write_bytes(b"not the service's")
    os.link(outside, entry)


def _not_regular(kind):
    return lambda name: f"staging file {name}.txt is {kind}, not a regular file; refusing to write it"


STAGING_ENTRIES = [
    ("symlink to a file outside", _outside_file, _not_regular("a symbolic link")),
    ("dangling symlink", lambda entry, outside: entry.symlink_to(outside), _not_regular("a symbolic link")),
    ("symlink to a directory outside", lambda entry, outside: outside.mkdir() or entry.symlink_to(outside),
     _not_regular("a symbolic link")),
    ("directory", lambda entry, _: entry.mkdir(), _not_regular("a directory")),
    ("FIFO", lambda entry, _: os.mkfifo(entry), _not_regular("a FIFO")),
    ("socket", _unix_socket, _not_regular("a socket")),
    ("character device", lambda entry, _: os.mknod(entry, stat.S_IFCHR | 0o666, os.makedev(1, 3)),
     _not_regular("a character device")),
    ("hard link to a file outside", _hard_link,
     lambda name: f"staging file {name}.txt has 2 hard links; refusing to write it, since another of its "
                  "names may lie outside the working directory"),
]


def _tree(root):
    """Every entry under `root`: its type and, for a regular file, its bytes."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            found[p] = (stat.S_IFMT(st.st_mode), st.st_size, st.st_mtime_ns,
                        open(p, "rb").read() if stat.S_ISREG(st.st_mode) else None)
    return found


@pytest.mark.parametrize("make,text", [(m, t) for _, m, t in STAGING_ENTRIES], ids=[i for i, _, _ in STAGING_ENTRIES])
def test_staging_entry_that_is_not_a_plain_file_is_refused(service, s3, unique_name, tmp_path, make, text):
    if "device" in text("") and os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    s = service()
    name = unique_name()
    entry = s.cwd / (name + ".txt")
    outside = tmp_path / "outside" / "target.txt"
    outside.parent.mkdir()
    kept = make(entry, outside)
    before_outside, before_entry = _tree(outside.parent), os.lstat(entry)
    t0 = time.monotonic()
    answer, lines = post_and_log(s, name)
    assert time.monotonic() - t0 < 2
    assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": True}, lines
    assert errors(lines, S3_ERROR) == [text(name)]
    # Nothing outside was created, truncated or written; the entry itself is as it was.
    assert _tree(outside.parent) == before_outside
    after_entry = os.lstat(entry)
    assert (after_entry.st_ino, after_entry.st_mode, after_entry.st_size) == \
        (before_entry.st_ino, before_entry.st_mode, before_entry.st_size)
    assert not object_exists(s3, name + ".txt")
    if kept is not None:
        kept.close()


def test_entry_swapped_between_a_link_and_a_file_never_reaches_outside(service, s3, unique_name, tmp_path):
    s = service()
    name = unique_name()
    entry = s.cwd / (name + ".txt")
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"not the service's")
    stop = threading.Event()

    def swap():  # the entry turns into a link to `outside` and back, as fast as it can
        link, plain = s.cwd / "swap-link", s.cwd / "swap-plain"
        while not stop.is_set():
            os.symlink(outside, link)
            os.replace(link, entry)
            plain.write_bytes(b"")
            os.replace(plain, entry)

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        answers = []
        for _ in range(60):
            answers.append(s.post(name).json()["s3"])
            if answers[-1]:
                assert object_bytes(s3, name + ".txt") == name.encode()
    finally:
        stop.set()
        swapper.join()
    assert outside.read_bytes() == b"not the service's"
    assert sorted(os.listdir(tmp_path)) == ["outside.txt"]


def test_burst_on_a_fifo_answers_promptly_and_sigterm_drains(service, unique_name):
    s = service()
    fifo = unique_name("fifo")
    os.mkfifo(s.cwd / (fifo + ".txt"))
    with ThreadPoolExecutor(100) as pool:  # more than the service's worker threads
        answers = list(pool.map(lambda _: s.post(fifo, timeout=10), range(100)))
    assert all(a.status_code == 200 and a.json()["s3"] is False for a in answers)
    assert s.post(unique_name(), timeout=10).json()["s3"] is True
    assert s.stop() == 0


def _lock_holder(path, hold_s=None):
    """A process that holds flock(LOCK_EX) on `path` until its stdin closes (or for hold_s)."""
    hold = f"time.sleep({hold_s})" if hold_s is not None else "sys.stdin.read()"
    proc = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys, time\nf = open(sys.argv[1], 'rb+')\n"
         f"fcntl.flock(f, fcntl.LOCK_EX)\nprint('locked', flush=True)\n{hold}\n", str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert proc.stdout.readline() == b"locked\n"
    return proc


def test_staging_file_locked_by_another_process(service, s3, unique_name):
    s = service()
    name = unique_name()
    path = s.cwd / (name + ".txt")
    path.write_bytes(b"another process's bytes")
    holder = _lock_holder(path)
    try:
        t0 = time.monotonic()
        answer, lines = post_and_log(s, name)
        took = time.monotonic() - t0
        # Ten at once: each waits for the name at most the one bound, its turn behind the
        # others included (they ended at 3, 6, ... 30 s).
        start = len(s.log())
        ended = post_concurrently(s, [name] * 10)
    finally:
        holder.stdin.close()
        holder.wait()
    assert 2.9 <= took < 5, took
    assert answer["s3"] is False
    assert errors(lines, S3_ERROR) == [
        f"staging file {name}.txt is locked by another process; gave up after 3000 ms"]
    assert len(ended) == 10 and all(a["s3"] is False and a["mysql"] is True for _, a in ended), ended
    assert max(t for t, _ in ended) < 5, sorted(t for t, _ in ended)
    assert set(errors(s.log()[start:].splitlines(), S3_ERROR)) <= {
        f"staging file {name}.txt is in use by another request; gave up after 3000 ms",
        f"staging file {name}.txt is locked by another process; gave up after 3000 ms"}
    assert path.read_bytes() == b"another process's bytes"
    assert not object_exists(s3, name + ".txt")

    # A lock given up within the wait: the request goes on once it is free.
    holder = _lock_holder(path, hold_s=0.5)
    t0 = time.monotonic()
    answer = s.post(name).json()
    assert time.monotonic() - t0 >= 0.3
    holder.wait()
    assert answer["s3"] is True
    assert path.read_bytes() == name.encode()
    assert object_bytes(s3, name + ".txt") == name.encode()


def test_another_writer_of_the_staging_file_never_changes_the_object(service, s3, unique_name):
    s = service()
    name = unique_name()
    path = s.cwd / (name + ".txt")
    stop = threading.Event()

    def scribble():  # knows nothing of locks: truncates and writes other bytes, over and over
        junk = b"x" * 3
        while not stop.is_set():
            with open(path, "wb") as f:
                f.write(junk)

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        bodies = []
        for _ in range(40):
            if s.post(name).json()["s3"] is True:
                bodies.append(object_bytes(s3, name + ".txt"))
    finally:
        stop.set()
        writer.join()
    assert len(bodies) == 40
    assert set(bodies) == {name.encode()}
    assert s.post(name).json()["s3"] is True
    assert path.read_bytes() == name.encode()


def test_missing_bucket_is_the_service_error(backends, service, unique_name):
    cfg = base_config(backends)
    cfg["s3"]["bucket"] = "no-such-bucket-" + unique_name("b")[2:]
    s = service(config=cfg)
    answer, lines = post_and_log(s, unique_name())
    assert answer["s3"] is False
    assert errors(lines, S3_ERROR) == [
        "An error occurred (NoSuchBucket) when calling the PutObject operation: The specified bucket does not exist"]


def test_endpoint_down_is_could_not_connect(backends, service, unique_name):
    s = service()
    backends.stop("s3proxy")
    t0 = time.monotonic()
    answer, lines = post_and_log(s, unique_name())
    assert time.monotonic() - t0 < 3
    assert answer["s3"] is False
    assert answer["dynamodb"] is True
    [text] = errors(lines, S3_ERROR)
    assert text.startswith(f'Could not connect to the endpoint URL: "{backends.endpoint("s3proxy")}/{BUCKET}/')


def test_silent_endpoint_is_a_read_timeout_after_about_a_second(backends, service, unique_name):
    s = service()
    assert s.post(unique_name()).json()["s3"] is True  # a kept-alive connection exists now
    backends.pause("s3proxy")
    name = unique_name()
    t0 = time.monotonic()
    answer, lines = post_and_log(s, name)
    took = time.monotonic() - t0
    assert 0.9 <= took < 4, took
    assert answer["s3"] is False
    assert errors(lines, S3_ERROR) == [
        f'Read timeout on endpoint URL: "{backends.endpoint("s3proxy")}/{BUCKET}/{name}.txt"']
    backends.resume("s3proxy")
    assert s.post(unique_name()).json()["s3"] is True


def test_wrong_secret_is_refused_and_never_logged(service, unique_name):
    s = service(env={"AWS_SECRET_ACCESS_KEY": "not-the-real-secret"})
    answer, lines = post_and_log(s, unique_name())
    assert answer["s3"] is False
    assert answer["dynamodb"] is False
    [s3_text] = errors(lines, S3_ERROR)
    assert s3_text.startswith("An error occurred (SignatureDoesNotMatch) when calling the PutObject operation: ")
    [ddb_text] = errors(lines, DYNAMODB_ERROR)
    assert ddb_text.startswith("An error occurred (InvalidSignatureException) when calling the PutItem operation: ")
    s.stop()
    assert "not-the-real-secret" not in s.log()


@pytest.mark.parametrize("token_ok", [True, False], ids=["right token", "wrong token"])
def test_session_token_is_sent_and_signed(backends, service, dynamodb, unique_name, token_ok):
    secrets = backends.secrets
    token = secrets["TEST_AWS_SESSION_TOKEN"] if token_ok else "wrong-token"
    s = service(env={"AWS_ACCESS_KEY_ID": secrets["TEST_AWS_SESSION_ACCESS_KEY_ID"],
                     "AWS_SECRET_ACCESS_KEY": secrets["TEST_AWS_SESSION_SECRET_ACCESS_KEY"],
                     "AWS_SESSION_TOKEN": token})
    name = unique_name()
    answer, lines = post_and_log(s, name)
    [s3_text] = errors(lines, S3_ERROR)
    if token_ok:
        # Past the verifying proxy; s3rver itself knows no key but its own.
        assert s3_text.startswith("An error occurred (InvalidAccessKeyId) when calling the PutObject operation")
        assert answer["dynamodb"] is True
        assert dynamodb.get_item(TableName="unicorns", Key={"name": {"S": name}})["Item"] == {"name": {"S": name}}
    else:
        assert s3_text.startswith("An error occurred (InvalidToken) when calling the PutObject operation")
        assert answer["dynamodb"] is False
    s.stop()
    assert token not in s.log()
    assert secrets["TEST_AWS_SESSION_SECRET_ACCESS_KEY"] not in s.log()


def test_concurrent_names_distinct_and_repeated(service, s3, unique_name):
    s = service()
    distinct = [unique_name() for _ in range(12)]
    repeated = unique_name("twin")
    names = distinct + [repeated] * 12
    barrier = threading.Barrier(len(names))
    answers = {}

    def post(i, n):
        barrier.wait()
        answers[i] = s.post(n).json()

    threads = [threading.Thread(target=post, args=(i, n)) for i, n in enumerate(names)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(a["s3"] for a in answers.values()), answers
    for n in distinct + [repeated]:
        assert object_bytes(s3, n + ".txt") == n.encode()
        assert (s.cwd / (n + ".txt")).read_bytes() == n.encode()


# --- the standard AWS configuration, for both cloud steps -----------------------------------


def test_credentials_region_and_endpoints_from_shared_files(backends, service, s3, dynamodb, tmp_path,
                                                            unique_name):
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    (home / ".aws" / "credentials").write_text(
        "[local]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n")
    (home / ".aws" / "config").write_text(
        "[profile local]\nregion = us-east-1\nservices = emulators\n"
        f"[services emulators]\ns3 =\n  endpoint_url = {backends.endpoint('s3proxy')}\n"
        f"dynamodb =\n  endpoint_url = {backends.endpoint('dynamodbproxy')}\n")
    s = service(env={"HOME": str(home), "AWS_PROFILE": "local", "AWS_ACCESS_KEY_ID": None,
                     "AWS_SECRET_ACCESS_KEY": None, "AWS_REGION": None, "AWS_ENDPOINT_URL_S3": None,
                     "AWS_ENDPOINT_URL_DYNAMODB": None})
    name = unique_name()
    answer, lines = post_and_log(s, name)
    assert answer == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}, lines
    assert object_bytes(s3, name + ".txt") == name.encode()
    assert dynamodb.get_item(TableName="unicorns", Key={"name": {"S": name}})["Item"] == {"name": {"S": name}}


@pytest.mark.parametrize("removed,text", [
    (("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"),
     "Unable to locate credentials (tried: environment, web identity, profile default, container; "
     "instance metadata is disabled by AWS_EC2_METADATA_DISABLED)"),
    (("AWS_REGION",), "You must specify a region. Set AWS_REGION, or region in [default] of ~/.aws/config "
                      "(AWS_CONFIG_FILE)."),
], ids=["no credentials", "no region"])
def test_missing_credentials_or_region_fail_each_request(service, unique_name, removed, text):
    s = service(env={k: None for k in removed})
    for _ in range(2):
        answer, lines = post_and_log(s, unique_name())
        assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}
        assert errors(lines, S3_ERROR) == [text]
        assert errors(lines, DYNAMODB_ERROR) == [text]


@pytest.mark.parametrize("env,files,needle", [
    ({"AWS_ENDPOINT_URL_S3": "localhost:4568"}, {}, "AWS_ENDPOINT_URL_S3"),
    ({"AWS_ENDPOINT_URL_DYNAMODB": "ftp://127.0.0.1:4566"}, {}, "AWS_ENDPOINT_URL_DYNAMODB"),
    ({}, {"config": "[default]\nregion\n"}, "config"),
    ({}, {"credentials": "[default]\naws_secret_access_key SUPERSECRETVALUE\n"}, "credentials"),
], ids=["endpoint without scheme", "endpoint with another scheme", "unparsable config", "unparsable credentials"])
def test_start_up_fails_on_bad_configuration(service, tmp_path, env, files, needle):
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    for name, text in files.items():
        (home / ".aws" / name).write_text(text)
    rc, out = service(env={"HOME": str(home), **env}, expect_fail=True)
    assert rc != 0
    assert needle in out
    assert "SUPERSECRETVALUE" not in out
