"""The document-store step, checked with pymongo: one {name: NAME} document per
recording in test.unicorns, and a database that may be down at start-up or go away and
come back while the service runs."""

import re
import time
import urllib.parse

import pytest

from conftest import as_a_reader_undoes, base_config, post_and_log
from fakes import FakeDocumentServer

MONGO_ERROR = "Failed to insert to mongodb: "
# Short selection time-out so a stopped database fails a step quickly, and a short
# heartbeat so a restarted one is found again soon.
QUICK_URI = "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=300&heartbeatFrequencyMS=500"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z? +\[?(info|warning|warn|error)\]? ")


def quick_config(backends, uri=QUICK_URI):
    cfg = base_config(backends)
    cfg["docdb"]["uri"] = uri
    return cfg


def docs_named(mongo, name):
    return list(mongo.test.unicorns.find({"name": name}))


NAMES = [
    ("plain", ""),
    ("NUL inside", "nul\x00inside\x00"),
    ("unicode", "🦄 ünïcødé 漢字 𝔲 e\u0301"),
    ("dollar and dots", "$set.a.b"),
    ("JSON-looking", '{"$gt": ""}'),
    ("control characters", "tab\tnew\nline\x1b"),
]


@pytest.mark.parametrize("text", [t for _, t in NAMES], ids=[n for n, _ in NAMES])
def test_recording_stores_one_name_document(backends, service, mongo, unique_name, text):
    s = service(config=quick_config(backends))
    name = unique_name() + text
    answer, lines = post_and_log(s, name)
    assert answer["mongodb"] is True
    docs = docs_named(mongo, name)
    assert len(docs) == 1
    assert set(docs[0]) == {"_id", "name"}
    assert docs[0]["name"] == name
    assert not any(MONGO_ERROR in l for l in lines)


def test_same_name_twice_is_two_documents(backends, service, mongo, unique_name):
    s = service(config=quick_config(backends))
    name = unique_name()
    assert s.post(name).json()["mongodb"] is True
    assert s.post(name).json()["mongodb"] is True
    docs = docs_named(mongo, name)
    assert len(docs) == 2
    assert docs[0]["_id"] != docs[1]["_id"]


def test_database_down_at_start_up(backends, service, mongo, mysql_conn, unique_name):
    backends.stop("mongo")
    s = service(config=quick_config(backends))
    name = unique_name()
    answer, lines = post_and_log(s, name)
    assert answer["mongodb"] is False
    assert answer["mysql"] is True
    assert sum(l.count(MONGO_ERROR) for l in lines) == 1, lines

    # Once it is up, the same process writes to it.
    backends.start("mongo")
    name = unique_name()
    deadline = time.monotonic() + 15
    while not s.post(name).json()["mongodb"]:
        assert time.monotonic() < deadline, "document store never came back"
        time.sleep(0.2)
    assert len(docs_named(mongo, name)) == 1


def test_database_stopped_and_restarted_while_running(backends, service, mongo, unique_name):
    s = service(config=quick_config(backends))
    baseline = s.post(unique_name()).json()
    assert baseline["mongodb"] is True

    backends.stop("mongo")
    t0 = time.monotonic()
    answer, lines = post_and_log(s, unique_name())
    assert time.monotonic() - t0 < 5, "the step must give up after the selection time-out"
    assert answer["mongodb"] is False
    assert {k: v for k, v in answer.items() if k != "mongodb"} == \
        {k: v for k, v in baseline.items() if k != "mongodb"}
    errors = [l for l in lines if MONGO_ERROR in l]
    assert len(errors) == 1, lines
    assert errors[0].split(MONGO_ERROR, 1)[1].strip()
    # Nothing but the access line and the steps' own error lines.
    assert all("Failed to " in l or re.search(r"POST /unicorn\b", l) for l in lines), lines

    backends.start("mongo")
    name = unique_name()
    deadline = time.monotonic() + 15
    while True:
        answer = s.post(name).json()
        if answer["mongodb"]:
            break
        assert time.monotonic() < deadline, "document store never came back"
        time.sleep(0.2)
    assert answer == baseline
    assert len(docs_named(mongo, name)) == 1


def test_driver_chatter_never_reaches_the_log(backends, service, unique_name):
    # Up, down and up again: the driver has plenty to say at debug level; none of it
    # may reach the log, and every line there is one of the service's log lines.
    s = service(config=quick_config(backends))
    s.post(unique_name())
    backends.stop("mongo")
    s.post(unique_name())
    backends.start("mongo")
    s.post(unique_name())
    s.stop()
    lines = [l for l in s.log().splitlines() if l.strip()]
    assert lines
    for l in lines:
        assert LOG_LINE.match(l), l
        assert not re.search(r"\b(debug|trace)\b", l, re.IGNORECASE), l


@pytest.mark.parametrize("uri", [
    "mongodb://unicorn:secretpw@127.0.0.1:27017/?serverSelectionTimeoutMS=300&authSource=admin",
    "mongodb://unicorn:secretpw@127.0.0.1:27017/test?serverSelectionTimeoutMS=300&connectTimeoutMS=300",
])
def test_connection_string_never_reaches_the_log(backends, service, unique_name, uri):
    s = service(config=quick_config(backends, uri))
    s.post(unique_name())
    backends.stop("mongo")
    s.post(unique_name())
    s.stop()
    log = s.log()
    assert "secretpw" not in log
    assert "unicorn:secret" not in log


# Passwords as LDAP accounts have them, each spelled percent-encoded in the connection string
# (as it must be), quoted back by a server that refuses the PLAIN login, in the form it was
# sent or percent-encoded again.
PASSWORD_SHAPES = [
    ("letters and digits", "LdapSecret42"),
    ("@ (%40 in the string)", "pa@ss@Word1"),
    (": and /", "pa:ss/wo:rd9"),
    ("% itself", "100%pure%41x"),
    ("? # = &", "q?h#e=a&secret"),
    ("unicode", "pässwörd-🦄-Geheim"),
    ("blank and plus", "open sesame+42"),
]
QUOTED_AS = [
    ("as sent", lambda password: password),
    ("percent-encoded", lambda password: urllib.parse.quote(password, safe="")),
]


@pytest.mark.parametrize("quoted", [q for _, q in QUOTED_AS], ids=[n for n, _ in QUOTED_AS])
@pytest.mark.parametrize("password", [p for _, p in PASSWORD_SHAPES], ids=[n for n, _ in PASSWORD_SHAPES])
def test_login_refusal_quoting_the_password_never_logs_it(service, unique_name, password, quoted):
    user = "ldapuser"
    fake = FakeDocumentServer(lambda u, p: f"LDAP bind refused for {u} {quoted(p)}")
    try:
        uri = (f"mongodb://{user}:{urllib.parse.quote(password, safe='')}@127.0.0.1:{fake.port}/"
               "?authMechanism=PLAIN&serverSelectionTimeoutMS=1000&connectTimeoutMS=1000")
        cfg = service.default_config()
        cfg["docdb"]["uri"] = uri
        s = service(config=cfg)
        answer, lines = post_and_log(s, unique_name())
        s.stop()
    finally:
        fake.close()
    assert answer["mongodb"] is False
    assert answer["mysql"] is True
    assert (user, password) in fake.logins, "the server was sent the password, and quoted it"
    assert len([l for l in lines if MONGO_ERROR in l]) == 1, lines
    log = s.log()
    readable = as_a_reader_undoes(log)
    encoded = urllib.parse.quote(password, safe="")
    forms = {password, encoded, re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), encoded),
             urllib.parse.quote(password)}
    for form in forms:
        assert form not in log, f"{form!r} in the log:\n{log}"
        assert form not in readable, f"{form!r} readable in the log:\n{log}"
