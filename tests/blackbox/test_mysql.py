"""The MySQL step, checked with pymysql: names stored verbatim as one row each, the
privileged-account warning, concurrent requests on the one connection, a session whose
settings the server cannot change, and a connection re-opened after it was lost."""

import contextlib
import itertools
import json
import re
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import (base_config, errors, post_and_log, post_concurrently, private_hosts_launcher, unicorn_bin,
                      wait_for_log)
from proxies.tcp_relay import TcpRelay
from test_metrics import METRICS_URL, samples, with_metrics

WARNING = "You are using root user to connect to MySQL"
MYSQL_ERROR = "Failed to insert to mysql: "


def rows_named(conn, prefix):
    """Every stored name starting with `prefix` (a unique token without LIKE wildcards),
    compared byte for byte rather than by the column's collation."""
    with conn.cursor() as cur:
        cur.execute("SELECT name FROM unicorns WHERE LEFT(name, %s) = %s ORDER BY id",
                    (len(prefix), prefix))
        return [r[0] for r in cur.fetchall()]


AWKWARD = [
    ("apostrophes", "O'Brien's 'unicorn'"),
    ("double quotes", 'say "neigh"'),
    ("backslashes", "back\\slash \\' \\\\ \\0 \\n"),
    ("statement break", "x'); DROP TABLE unicorns; --"),
    ("semicolons", ";;;"),
    ("NUL inside", "nul\x00inside\x00"),
    ("control characters", "tab\tnew\nline\rbell\x07esc\x1b"),
    ("emoji", "🦄 unicorn 🌈✨"),
    ("astral and combining", "𝔲𝔫𝔦 e\u0301 \u200d 漢字"),
    ("trailing spaces", "pad   "),
    ("percent and underscore", "100% _wild_"),
    ("placeholder text", "%s ? :name $1"),
]


@pytest.mark.parametrize("text", [t for _, t in AWKWARD], ids=[n for n, _ in AWKWARD])
def test_name_is_stored_verbatim_as_one_row(service, mysql_conn, unique_name, text):
    s = service()
    prefix = unique_name()
    name = prefix + text
    answer, _ = post_and_log(s, name)
    assert answer["mysql"] is True
    assert rows_named(mysql_conn(), prefix) == [name]


def test_empty_name_is_stored(service, mysql_conn):
    s = service()
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = '' AND LENGTH(name) = 0")
        before = cur.fetchone()[0]
        assert s.post("").json()["mysql"] is True
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = '' AND LENGTH(name) = 0")
        assert cur.fetchone()[0] == before + 1


def test_same_name_twice_is_two_rows(service, mysql_conn, unique_name):
    s = service()
    name = unique_name()
    assert s.post(name).json()["mysql"] is True
    assert s.post(name).json()["mysql"] is True
    assert rows_named(mysql_conn(), name) == [name, name]


def test_concurrent_requests_each_insert_their_row(service, mysql_conn, unique_name):
    s = service()
    prefix = unique_name()
    names = [f"{prefix}-{i}" for i in range(8)]
    answers = {}
    barrier = threading.Barrier(len(names))

    def post(n):
        barrier.wait()
        answers[n] = requests.post(s.url + "/unicorn", json={"name": n}, timeout=30)

    threads = [threading.Thread(target=post, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(answers[n].status_code == 200 and answers[n].json()["mysql"] is True for n in names)
    assert sorted(rows_named(mysql_conn(), prefix)) == sorted(names)


PRIVILEGED = [("root", True), ("admin", True), ("Root", False), ("administrator", False), ("unicorn", False)]


@pytest.mark.parametrize("user,warned", PRIVILEGED, ids=[u for u, _ in PRIVILEGED])
def test_privileged_account_warns_and_clears_mysql(backends, service, mysql_conn, unique_name, user, warned):
    cfg = base_config(backends)
    cfg["mysql"].update(user=user, password=backends.passwords[user])
    s = service(config=cfg)
    name = unique_name()
    answer, lines = post_and_log(s, name)
    assert answer["mysql"] is (not warned)
    assert answer["mongodb"] is True
    # The row is written either way; the warning is no failure.
    assert rows_named(mysql_conn(), name) == [name]
    assert sum(WARNING in l for l in lines) == (1 if warned else 0), lines
    assert not any(MYSQL_ERROR in l for l in lines), lines
    assert backends.passwords[user] not in s.log()


# On a server whose sql_mode is not strict, against a narrow latin1 column: a name the column
# cannot hold exactly is a failure carrying the server's own text, never a true.
NARROW = [
    ("fits", "abc", None),
    ("latin1 letters", "Zürich", None),
    ("too long", "abcdefghij", "Data too long for column 'name' at row 1"),
    ("a character latin1 lacks", "uni🦄", "Incorrect string value: "),
    ("excess trailing spaces", "abcdefgh   ",
     "the row was stored with a warning: Note 1265: Data truncated for column 'name' at row 1"),
]


@contextlib.contextmanager
def narrow_table_on_mysql2(mysql_conn):
    """Database unicorns_narrow on mysql2 with a table unicorns of a VARCHAR(8) latin1 name,
    writable by the service's account; yields a root connection, drops the database after."""
    admin = mysql_conn(server="mysql2", user="root", database=None)
    with admin.cursor() as cur:
        cur.execute("DROP DATABASE IF EXISTS unicorns_narrow")
        cur.execute("CREATE DATABASE unicorns_narrow")
        cur.execute("CREATE TABLE unicorns_narrow.unicorns (id BIGINT AUTO_INCREMENT PRIMARY KEY,"
                    " name VARCHAR(8) CHARACTER SET latin1 NOT NULL)")
        cur.execute("GRANT INSERT, SELECT ON unicorns_narrow.* TO 'unicorn'@'%'")
    try:
        yield admin
    finally:
        with admin.cursor() as cur:
            cur.execute("DROP DATABASE unicorns_narrow")


def narrow_rows(admin):
    with admin.cursor() as cur:
        cur.execute("SELECT CAST(name AS BINARY) FROM unicorns_narrow.unicorns")
        return [r[0].decode("latin1") for r in cur.fetchall()]


def test_name_the_column_cannot_hold_fails_even_without_strict_mode(backends, service, mysql_conn):
    with narrow_table_on_mysql2(mysql_conn) as admin:
        with admin.cursor() as cur:
            cur.execute("SELECT @@GLOBAL.sql_mode")
            [mode] = cur.fetchone()
            cur.execute("SET GLOBAL sql_mode = ''")
        try:
            cfg = base_config(backends)
            cfg["mysql"].update(host=backends.host("mysql2"), database="unicorns_narrow")
            s = service(config=cfg)
            for case, name, error in NARROW:
                with admin.cursor() as cur:
                    cur.execute("DELETE FROM unicorns_narrow.unicorns")
                answer, lines = post_and_log(s, name)
                assert answer == {"mysql": error is None, "mongodb": True, "s3": True, "dynamodb": True}, \
                    (case, lines)
                texts = [l.split(MYSQL_ERROR, 1)[1] for l in lines if MYSQL_ERROR in l]
                if error is None:
                    assert texts == [], (case, lines)
                else:
                    assert len(texts) == 1 and texts[0].startswith(error), (case, lines)
                stored = narrow_rows(admin)
                if error is None:
                    assert stored == [name], case
                else:
                    # Refused, or (the note's case) stored altered: never the name under a true.
                    assert name not in stored, case
        finally:
            with admin.cursor() as cur:
                cur.execute("SET GLOBAL sql_mode = %s", (mode,))


# A server that hides notes, by its global setting or its init_connect, had a name cut short
# (excess trailing spaces) answered true: the service's session reports notes all the same.
# With max_error_count 0 the note is still counted, though SHOW WARNINGS lists nothing.
HIDDEN_NOTES = [
    ("global sql_notes 0", "sql_notes", 0, "Note 1265: Data truncated for column 'name' at row 1"),
    ("init_connect sql_notes 0", "init_connect", "SET sql_notes = 0",
     "Note 1265: Data truncated for column 'name' at row 1"),
    ("init_connect max_error_count 0", "init_connect", "SET max_error_count = 0", ""),
]


@pytest.mark.parametrize("variable,value,note", [c[1:] for c in HIDDEN_NOTES], ids=[c[0] for c in HIDDEN_NOTES])
def test_name_cut_short_fails_when_the_server_hides_notes(backends, service, mysql_conn, variable, value, note):
    with narrow_table_on_mysql2(mysql_conn) as admin:
        s = service_on_mysql2_with(backends, service, mysql_conn, variable, value, database="unicorns_narrow")
        for name, fits in (("abcdefgh   ", False), ("abcdefgh", True), ("ab  ", True)):
            with admin.cursor() as cur:
                cur.execute("DELETE FROM unicorns_narrow.unicorns")
            answer, lines = post_and_log(s, name)
            assert answer["mysql"] is fits, (name, lines)
            if fits:
                assert narrow_rows(admin) == [name]
            else:
                assert errors(lines, MYSQL_ERROR) == ["the row was stored with a warning: " + note]
                assert narrow_rows(admin) == ["abcdefgh"]


def service_on_mysql2_with(backends, service, mysql_conn, variable, value, database="unicorns", env=None):
    """The service started against mysql2 while the server's global VARIABLE is VALUE; the old
    value is back once the service has connected (its session keeps VALUE)."""
    admin = mysql_conn(server="mysql2", user="root")
    with admin.cursor() as cur:
        cur.execute(f"SELECT @@GLOBAL.{variable}")
        [old] = cur.fetchone()
        cur.execute(f"SET GLOBAL {variable} = %s", (value,))
    try:
        cfg = base_config(backends)
        cfg["mysql"].update(host=backends.host("mysql2"), database=database)
        return service(config=cfg, env=env)
    finally:
        with admin.cursor() as cur:
            cur.execute(f"SET GLOBAL {variable} = %s", (old,))


def empty_names(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = '' AND LENGTH(name) = 0")
        return cur.fetchone()[0]


# A server's init_connect runs before the service's own session set-up, and may set anything a
# session can. One that changes the connection's character set had UTF-8 names stored as other
# text under a true; EMPTY_STRING_IS_NULL had the empty name refused by the NOT NULL column
# (stored as NULL, under a true, in a nullable one); completion_type RELEASE had the server close
# the connection after every commit, so that every request re-opened it.
INIT_CONNECT = ["SET NAMES latin1", "SET character_set_client = latin1", "SET SESSION sql_mode = ''",
                "SET sql_mode = 'EMPTY_STRING_IS_NULL'", "SET completion_type = 'RELEASE'",
                "SET autocommit = 0"]


@pytest.mark.parametrize("init_connect", INIT_CONNECT)
def test_server_init_connect_does_not_alter_the_session(backends, service, mysql_conn, unique_name, init_connect):
    s = service_on_mysql2_with(backends, service, mysql_conn, "init_connect", init_connect)
    check = mysql_conn(server="mysql2")
    empty_before = empty_names(check)
    prefix = unique_name()
    names = [prefix + "-Zürich", prefix + "-\U0001F984", prefix + "-plain"]
    for name in names + [""]:
        answer, lines = post_and_log(s, name)
        assert answer["mysql"] is True, lines
    assert rows_named(check, prefix) == names
    assert empty_names(check) == empty_before + 1
    assert REOPENED not in s.log()


def commits_counted(admin):
    with admin.cursor() as cur:
        cur.execute("SHOW GLOBAL STATUS LIKE 'Com_commit'")
        return int(cur.fetchone()[1])


# The INSERT's answer says whether its row is committed: in an autocommit session with no
# transaction open it is, and no COMMIT is sent (one round trip per recording); a transaction
# left open by the server's init_connect is committed by a COMMIT, and every row is seen from
# another connection either way. `commits`: the COMMIT statements the server counts for each of
# three recordings (the service's session is the only one on the server that commits).
COMMITS = [
    ("autocommit session", "", [0, 0, 0]),
    ("init_connect autocommit 0", "SET autocommit = 0", [0, 0, 0]),
    ("init_connect leaves a transaction open", "START TRANSACTION", [1, 0, 0]),
]


@pytest.mark.parametrize("init_connect,commits", [c[1:] for c in COMMITS], ids=[c[0] for c in COMMITS])
def test_commit_is_sent_only_when_the_row_is_not_yet_committed(backends, service, mysql_conn, unique_name,
                                                               init_connect, commits):
    s = service_on_mysql2_with(backends, service, mysql_conn, "init_connect", init_connect)
    admin = mysql_conn(server="mysql2", user="root")
    check = mysql_conn(server="mysql2")
    prefix = unique_name()
    names, counted = [], []
    for i in range(len(commits)):
        before = commits_counted(admin)
        names.append(f"{prefix}-{i}")
        answer, lines = post_and_log(s, names[-1])
        assert answer["mysql"] is True, lines
        counted.append(commits_counted(admin) - before)
        assert rows_named(check, prefix) == names
    assert counted == commits


def test_name_longer_than_max_allowed_packet_fails_alone(backends, service, mysql_conn, unique_name):
    """A server whose max_allowed_packet is below the request body limit closes the connection
    on a longer statement; such a name is not sent, and fails alone."""
    s = service_on_mysql2_with(backends, service, mysql_conn, "max_allowed_packet", 65536)
    prefix = unique_name()
    long_name = prefix + "x" * 100_000
    answer, lines = post_and_log(s, long_name)
    assert answer["mysql"] is False and answer["mongodb"] is True, lines
    texts = [l.split(MYSQL_ERROR, 1)[1] for l in lines if MYSQL_ERROR in l]
    assert texts == [f"a name of {len(long_name)} bytes does not fit the server's max_allowed_packet (65536 bytes); "
                     "not sent, so that the server keeps the connection"]
    for name in (prefix + "x" * (65536 - 64 - len(prefix)), prefix + "-after"):
        assert s.post(name).json()["mysql"] is True
    assert rows_named(mysql_conn(server="mysql2"), prefix) == [prefix + "x" * (65536 - 64 - len(prefix)),
                                                                  prefix + "-after"]


@pytest.mark.parametrize("user", ["root", "unicorn"])
def test_missing_table_is_an_error_without_warning(backends, service, mysql_conn, unique_name, user):
    admin = mysql_conn(server="mysql2", user="root")
    with admin.cursor() as cur:
        cur.execute("RENAME TABLE unicorns TO unicorns_aside")
    try:
        cfg = base_config(backends)
        cfg["mysql"].update(host=backends.host("mysql2"), user=user, password=backends.passwords[user])
        s = service(config=cfg)
        answer, lines = post_and_log(s, unique_name())
        assert answer["mysql"] is False
        assert answer["mongodb"] is True
        errors = [l for l in lines if MYSQL_ERROR in l]
        assert len(errors) == 1, lines
        assert errors[0].split(MYSQL_ERROR, 1)[1].strip(), "the error line carries the client's text"
        assert not any(WARNING in l for l in lines), lines
    finally:
        with admin.cursor() as cur:
            cur.execute("RENAME TABLE unicorns_aside TO unicorns")


def test_mysql2_is_a_separate_server(backends, service, mysql_conn, unique_name):
    cfg = base_config(backends)
    cfg["mysql"]["host"] = backends.host("mysql2")
    s = service(config=cfg)
    name = unique_name()
    assert s.post(name).json()["mysql"] is True
    assert rows_named(mysql_conn(server="mysql2"), name) == [name]
    assert rows_named(mysql_conn(server="mysql"), name) == []


REOPENED = "Re-opened the MySQL connection, which was lost: "


def service_sessions(admin):
    """Ids of the service account's sessions on the server of `admin`."""
    with admin.cursor() as cur:
        cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'unicorn'")
        return [r[0] for r in cur.fetchall()]


def kill_sessions(admin, ids):
    with admin.cursor() as cur:
        for i in ids:
            cur.execute(f"KILL CONNECTION {int(i)}")


def connection_up():
    return samples(requests.get(METRICS_URL, timeout=5).text, "unicorn_mysql_connection_up")[""]


def lose_idle(backends, mysql_conn, s, new_name):
    time.sleep(3)  # the session's wait_timeout is 2 s
    return []


def lose_kill(backends, mysql_conn, s, new_name):
    admin = mysql_conn(server="mysql2")
    ids = service_sessions(admin)
    assert len(ids) == 1, ids
    kill_sessions(admin, ids)
    return []


def lose_kill_mid_insert(backends, mysql_conn, s, new_name):
    """KILL CONNECTION while the service's insert waits for a table another session locked:
    that request answers false, and no row of it is stored."""
    admin, locker = mysql_conn(server="mysql2"), mysql_conn(server="mysql2")
    [session] = service_sessions(admin)
    name = new_name()
    answer = {}
    with locker.cursor() as cur:
        cur.execute("LOCK TABLES unicorns WRITE")
        poster = threading.Thread(target=lambda: answer.update(r=s.post(name)))
        poster.start()
        try:
            deadline = time.monotonic() + 10
            while True:
                with admin.cursor() as look:
                    look.execute("SELECT INFO FROM information_schema.PROCESSLIST WHERE ID = %s", (session,))
                    info = (look.fetchone() or [None])[0]
                if info and info.startswith("INSERT"):
                    break
                assert time.monotonic() < deadline, "the insert never reached the server"
                time.sleep(0.05)
            kill_sessions(admin, [session])
        finally:
            cur.execute("UNLOCK TABLES")
            poster.join(30)
    assert answer["r"].json()["mysql"] is False
    return [(name, answer["r"].json())]


def lose_restart(backends, mysql_conn, s, new_name):
    backends.restart("mysql2")
    return []


def lose_down_a_while(backends, mysql_conn, s, new_name):
    """The server stopped: requests fail (the connection gone, then the re-open refused) until
    it is back."""
    backends.stop("mysql2")
    posted = []
    for _ in range(2):
        name = new_name()
        answer, lines = post_and_log(s, name)
        assert answer["mysql"] is False and len(errors(lines, MYSQL_ERROR)) == 1, lines
        posted.append((name, answer))
    assert errors(lines, MYSQL_ERROR)[0].startswith("Cannot connect to MySQL: 127.0.0.2:3306: "), lines
    assert connection_up() == 0
    backends.start("mysql2")
    return posted


STEP_BOUND_S = 3.0  # the MySQL step's whole bound per request (MysqlStore::STEP_BOUND)
STEP_SLACK_S = 1.0  # the answer's way back, and a loaded machine
# A request queued behind one that holds the connection until the bound: out of time while
# waiting, or its turn came with too little of its bound left to start.
QUEUED_TEXTS = ("the connection was in use by other requests for the whole bound of 3 s; not sent",
                "not sent: the wait for the connection left ")


def lose_then_freeze(backends, mysql_conn, s, new_name):
    """The connection killed and the server frozen before the next request: its re-open ends at
    the step's 3 s bound, and the requests queued behind it fail by their own bounds (with its
    text, or for want of their turn) instead of each trying in turn."""
    admin = mysql_conn(server="mysql2")
    kill_sessions(admin, service_sessions(admin))
    time.sleep(0.2)  # the server's close reaches the service's socket
    backends.pause("mysql2")
    ended = []

    def post(name):
        t0 = time.monotonic()
        ended.append((name, s.post(name, timeout=120).json(), time.monotonic() - t0))

    threads = [threading.Thread(target=post, args=(new_name(),)) for _ in range(3)]
    for t in threads:
        t.start()
        time.sleep(0.05)
    for t in threads:
        t.join(60)
    backends.resume("mysql2")
    assert [a["mysql"] for _, a, _ in ended] == [False] * 3
    assert max(took for _, _, took in ended) < STEP_BOUND_S + STEP_SLACK_S, ended
    texts = errors(wait_for_log(s, f"({MYSQL_ERROR}(.|\n)*){{3}}").splitlines(), MYSQL_ERROR)
    open_cut = "Cannot connect to MySQL: 127.0.0.2:3306: the open did not finish within its bound of 3 s (Lost " \
               "connection to server at 'handshake"
    assert texts[0].startswith(open_cut), texts
    # A request behind it fails with its text, or for want of its turn, or (its turn come with
    # time left, on a slow build) by its own open cut at its own bound: never later than that.
    for text in texts[1:]:
        assert text.endswith("(the re-open tried while this request waited)") or text.startswith(QUEUED_TEXTS) \
            or text.startswith(open_cut), texts
    return [(name, answer) for name, answer, _ in ended]


# The ways the one connection is lost; after each, recording comes back within two requests
# (the request that finds the connection broken mid-insert answers false; one closed while idle
# is seen before the insert and re-opened for it), and every true has its row.
LOST = [
    ("idle past wait_timeout", 2, lose_idle),
    ("KILL CONNECTION", None, lose_kill),
    ("KILL CONNECTION mid-insert", None, lose_kill_mid_insert),
    ("server restart", None, lose_restart),
    ("server down a while", None, lose_down_a_while),
    ("server frozen during the re-open", None, lose_then_freeze),
]


@pytest.mark.parametrize("wait_timeout,lose", [c[1:] for c in LOST], ids=[c[0] for c in LOST])
def test_recording_comes_back_after_the_connection_is_lost(backends, service, mysql_conn, unique_name,
                                                           wait_timeout, lose):
    if wait_timeout:
        s = service_on_mysql2_with(backends, service, mysql_conn, "wait_timeout", wait_timeout, env=with_metrics())
    else:
        cfg = base_config(backends)
        cfg["mysql"]["host"] = backends.host("mysql2")
        s = service(config=cfg, env=with_metrics())
    prefix = unique_name()
    names = (f"{prefix}-{i}" for i in itertools.count())
    first = next(names)
    assert s.post(first).json() == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}
    assert connection_up() == 1

    posted = lose(backends, mysql_conn, s, lambda: next(names))
    after = []
    for _ in range(2):
        name = next(names)
        answer, lines = post_and_log(s, name)
        assert {k: v for k, v in answer.items() if k != "mysql"} == {"mongodb": True, "s3": True, "dynamodb": True}
        assert len(errors(lines, MYSQL_ERROR)) == (0 if answer["mysql"] else 1), lines
        after.append((name, answer))
    assert after[-1][1]["mysql"] is True, after
    wait_for_log(s, REOPENED)
    assert s.log().count(REOPENED) == 1, s.log()
    assert connection_up() == 1
    # Every true has its row, and no false has one (no insert of those reached a live session).
    stored = rows_named(mysql_conn(server="mysql2"), prefix)
    for name, answer in [(first, {"mysql": True})] + posted + after:
        assert stored.count(name) == (1 if answer["mysql"] else 0), (name, answer)


RELAY_HOST = "127.0.0.3"  # the relay's address in the tests' namespace; the service always dials port 3306
REFUSED = "MySQL refuses writes on this connection (1290: "
READ_ONLY_TEXT = "The MariaDB server is running with the --read-only option so it cannot execute this statement"
NOT_SENT = "not sent: the server refused writes "
REFUSED_REOPEN_INTERVAL_S = 1.0  # MysqlStore::REFUSED_REOPEN_INTERVAL


def writable():
    return samples(requests.get(METRICS_URL, timeout=5).text, "unicorn_mysql_writable")[""]


@contextlib.contextmanager
def relay_to(server_host):
    relay = TcpRelay(RELAY_HOST, 3306, (server_host, 3306))
    try:
        yield relay
    finally:
        relay.close()


def set_read_only(admin, on):
    with admin.cursor() as cur:
        cur.execute(f"SET GLOBAL read_only = {1 if on else 0}")


def writable_again_on_the_same_server(backends, admin2, relay):
    set_read_only(admin2, False)
    return "mysql2"


def route_moved_to_a_writable_server(backends, admin2, relay):
    relay.target = (backends.host("mysql"), 3306)  # the open session stays on the read-only server
    return "mysql"


# A server that refuses writes (here read_only=1, as a planned switchover leaves the old primary)
# is the wrong server: the connection is closed, re-opened at most once per interval, and the
# route's writable server is written again within 2 s of the change.
REFUSING = [
    ("read_only lifted on the same server", writable_again_on_the_same_server),
    ("route moved to a writable server", route_moved_to_a_writable_server),
]


@pytest.mark.parametrize("recover", [c[1] for c in REFUSING], ids=[c[0] for c in REFUSING])
def test_server_refusing_writes_is_left_for_the_current_route(backends, service, mysql_conn, unique_name, recover):
    admin2 = mysql_conn(server="mysql2", user="root")
    prefix = unique_name()
    names = (f"{prefix}-{i}" for i in itertools.count())
    with relay_to(backends.host("mysql2")) as relay:
        cfg = base_config(backends)
        cfg["mysql"]["host"] = RELAY_HOST
        s = service(config=cfg, env=with_metrics())
        first = next(names)
        posted = [(first, s.post(first).json())]
        assert posted[0][1] == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}
        assert writable() == 1
        opened = relay.accepted
        set_read_only(admin2, True)
        try:
            refused_for = 2.5
            start = len(s.log())
            t0 = time.monotonic()
            while time.monotonic() - t0 < refused_for:
                name = next(names)
                posted.append((name, s.post(name).json()))
                time.sleep(0.05)
            refused_for = time.monotonic() - t0
            during = posted[1:]
            assert all(a["mysql"] is False and a["mongodb"] is True for _, a in during), during
            texts = errors(wait_for_log(s, re.escape(REFUSED), start).splitlines(), MYSQL_ERROR)
            assert len(texts) == len(during), texts
            assert texts[0].startswith(READ_ONLY_TEXT), texts
            assert all(t.startswith(READ_ONLY_TEXT) or t.startswith(NOT_SENT) for t in texts), texts
            assert sum(t.startswith(NOT_SENT) for t in texts) >= len(texts) // 2, texts
            assert writable() == 0
            assert connection_up() == 1  # the server answers: not broken, and not that alert
            # One refusal, so one re-open, per interval at most: not one per request.
            most = int(refused_for / REFUSED_REOPEN_INTERVAL_S) + 1
            refusals = s.log()[start:].count(REFUSED)
            assert 1 <= refusals <= most, s.log()[start:]
            assert relay.accepted - opened <= most
            assert s.log()[start:].count(REOPENED) <= refusals

            primary = recover(backends, admin2, relay)
            moved = time.monotonic()
            while True:
                name = next(names)
                answer = s.post(name).json()
                posted.append((name, answer))
                if answer["mysql"]:
                    break
                assert time.monotonic() - moved < 2.0, s.log()[start:]
                time.sleep(0.05)
            assert time.monotonic() - moved < 2.0
        finally:
            set_read_only(admin2, False)
    assert writable() == 1
    assert REOPENED + "closed because the server refused writes (1290: " + READ_ONLY_TEXT in s.log()
    # The first name went to mysql2 before the refusal; every later true to the server the route
    # ended at; no false has a row anywhere.
    on = {"mysql2": rows_named(mysql_conn(server="mysql2"), prefix),
          "mysql": rows_named(mysql_conn(server="mysql"), prefix)}
    for i, (name, answer) in enumerate(posted):
        where = "mysql2" if i == 0 else primary
        for server, rows in on.items():
            assert rows.count(name) == (1 if answer["mysql"] and server == where else 0), (name, answer, server)


TRICKLE_S = 2.5  # per chunk the server sends; an open takes about 8 of them
OPEN_BOUND_S = 10.0  # start-up's open as a whole (MysqlStore::OPEN_BOUND)


def test_open_through_a_trickling_route_ends_by_its_bound(backends, service, tmp_path, unique_name):
    """Each answer of the server held 2.5 s on its way: the round trips of an open (greeting,
    login, each session setting, max_allowed_packet) share one bound, at start-up (10 s) and in
    a request's re-open (the step's 3 s)."""
    cfg = base_config(backends)
    cfg["mysql"]["host"] = RELAY_HOST
    with relay_to(backends.host("mysql2")) as relay:
        relay.delay = TRICKLE_S
        (tmp_path / "config.json").write_text(json.dumps(cfg))
        t0 = time.monotonic()
        proc = subprocess.run([unicorn_bin()], cwd=tmp_path, capture_output=True, text=True, timeout=60)
        took = time.monotonic() - t0
        assert proc.returncode != 0, proc.stdout + proc.stderr
        # Slack for the process's own start too (a second or more under a sanitizer); the open's
        # round trips one by one took about 20 s.
        assert took < OPEN_BOUND_S + 3 * STEP_SLACK_S, (took, proc.stderr)
        assert "Cannot connect to MySQL: 127.0.0.3:3306: the open did not finish within its bound of 10 s (Lost " \
            "connection to server " in proc.stderr, proc.stderr

        relay.delay = 0
        s = service(config=cfg)
        prefix = unique_name()
        assert s.post(prefix + "-0").json()["mysql"] is True
        relay.delay = TRICKLE_S
        relay.cut()
        time.sleep(0.2)  # the close reaches the service's socket
        t0 = time.monotonic()
        answer, lines = post_and_log(s, prefix + "-1")
        assert time.monotonic() - t0 < STEP_BOUND_S + STEP_SLACK_S
        assert answer == {"mysql": False, "mongodb": True, "s3": True, "dynamodb": True}, lines
        assert errors(lines, MYSQL_ERROR)[0].startswith(
            "Cannot connect to MySQL: 127.0.0.3:3306: the open did not finish within its bound of 3 s (Lost "
            "connection to server "), lines
        relay.delay = 0
        assert s.post(prefix + "-2").json()["mysql"] is True


FROZEN_TEXTS = ("no answer from MySQL within the step's bound of 3 s (",
                "Cannot connect to MySQL: 127.0.0.2:3306: the open did not finish within its bound of 3 s",
                *QUEUED_TEXTS)


def test_frozen_server_costs_each_request_at_most_the_step_bound(backends, service, mysql_conn, unique_name):
    """A server frozen with the connection open (SIGSTOP; no proxy cuts it): requests that
    arrive together each answer within the step's bound, mysql false, the other stores true;
    recording comes back once the server runs again."""
    cfg = base_config(backends)
    cfg["mysql"]["host"] = backends.host("mysql2")
    s = service(config=cfg, env=with_metrics())
    prefix = unique_name()
    assert s.post(prefix + "-first").json()["mysql"] is True
    start = len(s.log())
    backends.pause("mysql2")
    try:
        waves = [post_concurrently(s, [f"{prefix}-{w}-{i}" for i in range(6)]) for w in range(2)]
    finally:
        backends.resume("mysql2")
    for ended in waves:
        assert len(ended) == 6
        for took, answer in ended:
            assert took < STEP_BOUND_S + STEP_SLACK_S, ended
            assert answer == {"mysql": False, "mongodb": True, "s3": True, "dynamodb": True}, ended
    texts = errors(s.log()[start:].splitlines(), MYSQL_ERROR)
    assert len(texts) == 12 and all(t.startswith(FROZEN_TEXTS) or t.endswith("while this request waited)")
                                    for t in texts), texts
    assert connection_up() == 0
    after = [s.post(f"{prefix}-after-{i}").json()["mysql"] for i in range(2)]
    assert after[-1] is True, s.log()[start:]
    assert connection_up() == 1
    stored = rows_named(mysql_conn(server="mysql2"), prefix)
    # Every true has its row. A false cut at the bound may have its row all the same: the
    # server, resumed, reads the insert sent before it froze (never a true without its row).
    assert stored.count(prefix + "-first") == 1
    for i, ok in enumerate(after):
        assert stored.count(f"{prefix}-after-{i}") == (1 if ok else 0)


@contextlib.contextmanager
def silent_resolver(address="127.0.0.53"):
    """A name server on ADDRESS:53 that reads every query and answers none."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((address, 53))
    except OSError as e:
        sock.close()
        pytest.skip(f"cannot listen on {address}:53 for a silent name server: {e}")
    done = threading.Event()

    def swallow():
        sock.settimeout(0.2)
        while not done.is_set():
            try:
                sock.recvfrom(4096)
            except OSError:
                pass

    thread = threading.Thread(target=swallow, daemon=True)
    thread.start()
    try:
        yield address
    finally:
        done.set()
        thread.join(5)
        sock.close()


def test_re_open_ends_by_the_step_bound_when_the_resolver_stays_silent(backends, service, mysql_conn, unique_name,
                                                                       tmp_path):
    """The host is a name (a private /etc/hosts maps it to mysql2); once the name is gone from
    it and the only name server answers nothing, a re-open fails by the step's bound, not after
    the resolver's retries (5 s, twice) or the client library's own (16.8 s at start-up)."""
    with silent_resolver() as resolver:
        hosts = tmp_path / "hosts"
        resolv = tmp_path / "resolv.conf"
        resolv.write_text(f"nameserver {resolver}\noptions timeout:5 attempts:2\n")
        way = private_hosts_launcher(tmp_path, names=())  # skips where no mount namespace can be had
        words, back = way[:way.index("sh")], way[way.index("sh") + 4:]
        launcher = [*words, "sh", "-c",
                    'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && shift && exec "$@"',
                    str(hosts), str(resolv), *back]
        hosts.write_text(f"127.0.0.1 localhost\n{backends.host('mysql2')} db.test\n")
        cfg = base_config(backends)
        cfg["mysql"]["host"] = "db.test"
        s = service(config=cfg, launcher=launcher)
        prefix = unique_name()
        assert s.post(prefix + "-0").json()["mysql"] is True
        hosts.write_text("127.0.0.1 localhost\n")  # the same file: the namespace's /etc/hosts
        admin = mysql_conn(server="mysql2")
        kill_sessions(admin, service_sessions(admin))
        time.sleep(0.2)
        t0 = time.monotonic()
        answer, lines = post_and_log(s, prefix + "-1")
        assert time.monotonic() - t0 < STEP_BOUND_S + STEP_SLACK_S, lines
        assert answer["mysql"] is False and answer["mongodb"] is True, lines
        assert errors(lines, MYSQL_ERROR) == ["Cannot connect to MySQL: db.test:3306: cannot resolve the host name: "
                                              "no answer from the resolver within the bound of 3 s"], lines
        hosts.write_text(f"127.0.0.1 localhost\n{backends.host('mysql2')} db.test\n")
        assert s.post(prefix + "-2").json()["mysql"] is True
    assert rows_named(mysql_conn(server="mysql2"), prefix) == [prefix + "-0", prefix + "-2"]
