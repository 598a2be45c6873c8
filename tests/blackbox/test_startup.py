"""Start-up: where config.json is read from, what it must hold, and the connections
opened before the port is. Every refused start must say why on stderr, exit non-zero and
leave port 8080 closed, without ever printing a password."""

import copy
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest
import requests

from conftest import ServiceFactory, base_config, unicorn_bin

PORT = 8080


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


MYSQL_FAULTS = [
    ("unreachable host", {"host": "127.0.0.7"}),
    ("wrong password", {"password": "wrong-" + os.urandom(6).hex()}),
    ("unknown user", {"user": "nobody"}),
    ("unknown database", {"database": "no_such_db"}),
]


@pytest.mark.parametrize("change", [c for _, c in MYSQL_FAULTS], ids=[n for n, _ in MYSQL_FAULTS])
def test_mysql_failure_is_refused(backends, service, change):
    cfg = base_config(backends)
    cfg["mysql"].update(change)
    rc, out = service(config=cfg, expect_fail=True)
    assert_refused(rc, out, secrets=[backends.passwords["unicorn"], cfg["mysql"]["password"]])


def test_mysql_host_localhost_reaches_tcp_3306(backends, service):
    cfg = base_config(backends)
    cfg["mysql"]["host"] = "localhost"
    s = service(config=cfg)
    assert s.post("unicorn-localhost-" + os.urandom(4).hex()).json()["mysql"] is True


@pytest.mark.parametrize(
    "uri",
    [
        "mongodb://",
        "notmongo://x",
        "",
        "mongodb://user:secretpw@",
        "mongodb://user:secretpw@127.0.0.1:notaport/",
        "mongodb://user:secretpw@127.0.0.1:27017/?serverSelectionTimeoutMS=soon",
    ],
)
def test_malformed_docdb_uri_is_refused(backends, service, uri):
    cfg = base_config(backends)
    cfg["docdb"]["uri"] = uri
    rc, out = service(config=cfg, expect_fail=True)
    assert_refused(rc, out, secrets=["secretpw", backends.passwords["unicorn"]])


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
