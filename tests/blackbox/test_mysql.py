"""The MySQL step, checked with pymysql: names stored verbatim as one row each, the
privileged-account warning, concurrent requests on the one connection, and a connection
that stays broken once the server has gone away."""

import threading

import pytest
import requests

from conftest import base_config, post_and_log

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


def test_name_the_column_cannot_hold_fails_even_without_strict_mode(backends, service, mysql_conn):
    admin = mysql_conn(server="mysql2", user="root", database=None)
    with admin.cursor() as cur:
        cur.execute("SELECT @@GLOBAL.sql_mode")
        [mode] = cur.fetchone()
        cur.execute("DROP DATABASE IF EXISTS unicorns_narrow")
        cur.execute("CREATE DATABASE unicorns_narrow")
        cur.execute("CREATE TABLE unicorns_narrow.unicorns (id BIGINT AUTO_INCREMENT PRIMARY KEY,"
                    " name VARCHAR(8) CHARACTER SET latin1 NOT NULL)")
        cur.execute("GRANT INSERT, SELECT ON unicorns_narrow.* TO 'unicorn'@'%'")
        cur.execute("SET GLOBAL sql_mode = ''")
    try:
        cfg = base_config(backends)
        cfg["mysql"].update(host=backends.host("mysql2"), database="unicorns_narrow")
        s = service(config=cfg)
        for case, name, error in NARROW:
            with admin.cursor() as cur:
                cur.execute("DELETE FROM unicorns_narrow.unicorns")
            answer, lines = post_and_log(s, name)
            assert answer == {"mysql": error is None, "mongodb": True, "s3": True, "dynamodb": True}, (case, lines)
            texts = [l.split(MYSQL_ERROR, 1)[1] for l in lines if MYSQL_ERROR in l]
            if error is None:
                assert texts == [], (case, lines)
            else:
                assert len(texts) == 1 and texts[0].startswith(error), (case, lines)
            with admin.cursor() as cur:
                cur.execute("SELECT CAST(name AS BINARY) FROM unicorns_narrow.unicorns")
                stored = [r[0].decode("latin1") for r in cur.fetchall()]
            if error is None:
                assert stored == [name], case
            else:
                # Refused, or (the note's case) stored altered: never the name under a true.
                assert name not in stored, case
    finally:
        with admin.cursor() as cur:
            cur.execute("SET GLOBAL sql_mode = %s", (mode,))
            cur.execute("DROP DATABASE unicorns_narrow")


def service_on_mysql2_with(backends, service, mysql_conn, variable, value):
    """The service started against mysql2 while the server's global VARIABLE is VALUE; the old
    value is back once the service has connected (its session keeps VALUE)."""
    admin = mysql_conn(server="mysql2", user="root")
    with admin.cursor() as cur:
        cur.execute(f"SELECT @@GLOBAL.{variable}")
        [old] = cur.fetchone()
        cur.execute(f"SET GLOBAL {variable} = %s", (value,))
    try:
        cfg = base_config(backends)
        cfg["mysql"]["host"] = backends.host("mysql2")
        return service(config=cfg)
    finally:
        with admin.cursor() as cur:
            cur.execute(f"SET GLOBAL {variable} = %s", (old,))


# A server's init_connect runs before the service's own session set-up; one that changes the
# connection's character set had UTF-8 names stored as other text under a true.
@pytest.mark.parametrize("init_connect", ["SET NAMES latin1", "SET character_set_client = latin1",
                                          "SET SESSION sql_mode = ''"])
def test_server_init_connect_does_not_alter_the_session(backends, service, mysql_conn, unique_name, init_connect):
    s = service_on_mysql2_with(backends, service, mysql_conn, "init_connect", init_connect)
    prefix = unique_name()
    names = [prefix + "-Zürich", prefix + "-\U0001F984"]
    for name in names:
        assert s.post(name).json()["mysql"] is True
    assert rows_named(mysql_conn(server="mysql2"), prefix) == names


def test_name_longer_than_max_allowed_packet_fails_alone(backends, service, mysql_conn, unique_name):
    """A server whose max_allowed_packet is below the request body limit closes the connection
    on a longer statement, and the connection is never re-opened; such a name fails alone."""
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


def test_connection_is_not_reopened_after_server_restart(backends, service, mysql_conn, unique_name):
    s = service()
    baseline = s.post(unique_name()).json()
    assert baseline["mysql"] is True
    backends.stop("mysql")
    backends.start("mysql")

    for _ in range(2):
        name = unique_name()
        answer, lines = post_and_log(s, name)
        assert answer["mysql"] is False
        assert {k: v for k, v in answer.items() if k != "mysql"} == \
            {k: v for k, v in baseline.items() if k != "mysql"}
        assert sum(MYSQL_ERROR in l for l in lines) == 1, lines
        assert rows_named(mysql_conn(), name) == []

    # A fresh process connects again.
    s.stop()
    s = service()
    name = unique_name()
    assert s.post(name).json()["mysql"] is True
    assert rows_named(mysql_conn(), name) == [name]
