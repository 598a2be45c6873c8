"""The HTTP layer seen from a client: routes, redirects and errors, body decoding of
POST /unicorn, connection handling, limits, the access log and shutdown."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import base_config, wait_for_log

HOST, PORT = "127.0.0.1", 8080
MIB = 1024 * 1024
ANSWER_RE = re.compile(rb'^\{"mysql":(true|false),"mongodb":(true|false),"s3":(true|false),"dynamodb":(true|false)\}$')


class Response:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        return json.loads(self.body)


class Conn:
    """One raw HTTP/1.1 connection, so that what travels on it stays visible."""

    opened = []

    def __init__(self, timeout=10):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.buf = b""
        Conn.opened.append(self)

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, body=None, headers=None):
        head = f"{method} {target} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        if body is not None and not any(k.lower() in ("content-length", "transfer-encoding") for k in headers or {}):
            head += f"Content-Length: {len(body)}\r\n"
        self.send(head.encode() + b"\r\n" + (body or b""))
        return self.read_response()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the server")
        self.buf += chunk

    def read_response(self, head_only=False):
        """The next answer; with head_only (an answer to HEAD) no body is read, whatever
        Content-Length says."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        assert version == "HTTP/1.1", lines[0]
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        length = 0 if head_only else int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return Response(int(status), reason, headers, body)

    def closed_by_peer(self, timeout=3):
        """True when the server closes the connection within `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


@pytest.fixture(autouse=True)
def _close_connections(service):
    """Closes the test's raw connections before its service is stopped, so that the
    server isn't left waiting for clients to hang up."""
    yield
    while Conn.opened:
        Conn.opened.pop().close()


def store_counts(mysql_conn, mongo):
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns")
        rows = cur.fetchone()[0]
    return rows, mongo.test.unicorns.count_documents({})


# ---------------------------------------------------------------- routes


@pytest.mark.parametrize("target,body", [("/", b'"Hello World!"'), ("/healthz", b'"OK"'),
                                         ("/?x=1", b'"Hello World!"'), ("/healthz?probe=1&x", b'"OK"')])
def test_fixed_answers(service, target, body):
    service()
    c = Conn()
    r = c.request("GET", target)
    assert r.status == 200
    assert r.body == body
    assert r.header("content-type") == "application/json"
    assert r.header("content-length") == str(len(body))


def test_healthz_answers_while_recordings_hang_on_paused_back_ends(backends, service):
    # Every back end is paused and every recording blocks on them; liveness and the
    # greeting must not queue behind them, however many there are.
    s = service()
    names = ["mysql", "mysql2", "mongo", "s3", "dynamodb", "s3proxy", "dynamodbproxy"]
    paused = []
    results = []

    def post(i):
        try:
            results.append(requests.post(s.url + "/unicorn", json={"name": f"frozen-{i}"}, timeout=30).status_code)
        except requests.RequestException as e:
            results.append(repr(e))

    threads = [threading.Thread(target=post, args=(i,)) for i in range(100)]
    try:
        for n in names:
            backends.pause(n)
            paused.append(n)
        for t in threads:
            t.start()
        time.sleep(0.5)
        for target, body in (("/healthz", b'"OK"'), ("/", b'"Hello World!"')):
            r = requests.get(s.url + target, timeout=3)
            assert (r.status_code, r.content) == (200, body)
    finally:
        for n in paused:
            backends.resume(n)
        for t in threads:
            t.join(30)
    assert results == [200] * len(threads)


@pytest.mark.parametrize(
    "method,target,location",
    [
        ("GET", "/healthz/", "/healthz"),
        ("GET", "/healthz/?a=1&b=%2F", "/healthz?a=1&b=%2F"),
        ("POST", "/unicorn/", "/unicorn"),
        ("POST", "/unicorn/?x", "/unicorn?x"),
        ("DELETE", "/unicorn/", "/unicorn"),
    ],
)
def test_trailing_slash_redirects(service, mysql_conn, mongo, method, target, location):
    service()
    before = store_counts(mysql_conn, mongo)
    r = Conn().request(method, target, body=b'{"name":"redirected"}' if method == "POST" else None,
                       headers={"Content-Type": "application/json"} if method == "POST" else None)
    assert r.status == 307
    assert r.header("location") == location
    assert store_counts(mysql_conn, mongo) == before


@pytest.mark.parametrize("target", ["/nope", "//", "/healthz//", "/HEALTHZ", "/healthzz", "/unicorns",
                                    "/unicorn/x", "/nope/", "/nope?x=/", "/index.html"])
def test_unknown_path_is_404_json(service, target):
    service()
    for method in ("GET", "POST"):
        r = Conn().request(method, target, body=b"{}" if method == "POST" else None)
        assert r.status == 404, (method, target)
        assert r.header("content-type") == "application/json"
        assert isinstance(r.json(), dict)


@pytest.mark.parametrize(
    "method,target,allow",
    [
        ("POST", "/", "GET, HEAD"),
        ("PUT", "/", "GET, HEAD"),
        ("DELETE", "/healthz", "GET, HEAD"),
        ("POST", "/healthz?x=1", "GET, HEAD"),
        ("GET", "/unicorn", "POST"),
        ("PUT", "/unicorn", "POST"),
        ("PATCH", "/unicorn?name=x", "POST"),
    ],
)
def test_other_method_is_405_with_allow(service, mysql_conn, mongo, method, target, allow):
    service()
    before = store_counts(mysql_conn, mongo)
    body = b'{"name":"wrong-method"}' if method != "GET" else None
    r = Conn().request(method, target, body=body)
    assert r.status == 405
    assert r.header("allow") == allow
    assert r.header("content-type") == "application/json"
    assert isinstance(r.json(), dict)
    assert store_counts(mysql_conn, mongo) == before


# HEAD answers as GET would, head only: the same status and fields, Content-Length of the GET
# body, and no body, so the next answer on the connection is read from its first byte.
HEAD_CASES = [
    ("/", 200, None),
    ("/healthz", 200, None),
    ("/healthz?probe=1", 200, None),
    ("/openapi.json", 200, None),
    ("/healthz/", 307, None),
    ("/unicorn", 405, "POST"),
    ("/nope", 404, None),
]


def test_head_is_get_without_body(service, mysql_conn, mongo):
    service()
    before = store_counts(mysql_conn, mongo)
    c = Conn()
    for target, status, allow in HEAD_CASES:
        got = c.request("GET", target)
        c.send(f"HEAD {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head = c.read_response(head_only=True)
        assert head.status == status == got.status, target
        assert head.header("content-length") == str(len(got.body)), target
        assert head.header("content-type") == got.header("content-type"), target
        assert head.header("allow") == allow and head.header("location") == got.header("location"), target
        # Nothing after the head: the next answer on this connection starts right there.
        r = c.request("GET", "/healthz")
        assert (r.status, r.body) == (200, b'"OK"'), target
    assert store_counts(mysql_conn, mongo) == before


# HEAD requests refused before their head was read whole: still no body after the answer's head.
HEAD_REFUSED = [
    ("header over the limit", b"HEAD / HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * (64 * 1024) + b"\r\n\r\n", 431),
    ("request line over the limit", b"HEAD /" + b"a" * (64 * 1024) + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
    ("NUL in a header", b"HEAD / HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", 400),
    ("Host not host[:port]", b"HEAD / HTTP/1.1\r\nHost: x:1:2\r\n\r\n", 400),
    ("Transfer-Encoding not chunked", b"HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400),
    ("body over the limit", b"HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413),
]


@pytest.mark.parametrize("case,data,status", HEAD_REFUSED, ids=[c[0] for c in HEAD_REFUSED])
def test_head_refused_while_read_has_no_body(service, case, data, status):
    service()
    c = Conn()
    try:
        c.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    r = c.read_response(head_only=True)
    assert r.status == status
    assert int(r.header("content-length")) > 0
    # The connection closes right after the head: not one byte of body comes.
    c.sock.settimeout(3)
    rest = c.buf
    try:
        while chunk := c.sock.recv(65536):
            rest += chunk
    except ConnectionResetError:
        pass
    assert rest == b"", rest[:80]


# ---------------------------------------------------------------- POST /unicorn bodies


def post_raw(body, content_type="application/json"):
    headers = {} if content_type is None else {"Content-Type": content_type}
    return Conn().request("POST", "/unicorn", body=body, headers=headers)


UNPROCESSABLE = [
    ("no body", None, "body"),
    ("empty body", b"", "body"),
    ("not JSON", b"name=unicorn", "body"),
    ("truncated JSON", b'{"name": "unic', "body"),
    ("two documents", b'{"name":"a"} {"name":"b"}', "body"),
    ("invalid UTF-8", b'{"name": "uni\xffcorn"}', "body"),
    ("CESU-8 surrogate bytes", b'{"name": "\xed\xa0\x80"}', "body"),
    ("array", b'[{"name": "unicorn"}]', "body"),
    ("string", b'"unicorn"', "body"),
    ("number", b"42", "body"),
    ("null", b"null", "body"),
    ("no name", b"{}", "body.name"),
    ("name in other case", b'{"Name": "unicorn"}', "body.name"),
    ("name is a number", b'{"name": 1}', "body.name"),
    ("name is null", b'{"name": null}', "body.name"),
    ("name is true", b'{"name": true}', "body.name"),
    ("name is an array", b'{"name": ["unicorn"]}', "body.name"),
    ("name is an object", b'{"name": {"first": "uni"}}', "body.name"),
]


@pytest.mark.parametrize("case,body,location", UNPROCESSABLE, ids=[c[0] for c in UNPROCESSABLE])
def test_bad_body_is_422_and_stores_nothing(service, mysql_conn, mongo, case, body, location):
    s = service()
    before = store_counts(mysql_conn, mongo)
    start = len(s.log())
    r = post_raw(body)
    assert r.status == 422, r.body
    assert r.header("content-type") == "application/json"
    doc = r.json()
    assert set(doc) == {"error", "location", "reason"}
    assert doc["location"] == location
    assert isinstance(doc["error"], str) and isinstance(doc["reason"], str) and doc["reason"]
    assert store_counts(mysql_conn, mongo) == before
    text = wait_for_log(s, r'POST /unicorn\b.*\b422\b', start)
    lines = [l for l in text.splitlines() if l.strip()]
    assert len(lines) == 1, text


# The reasons a caller reads, as the service gives them: a JSON fault says where it is.
REASONS = [
    (b'{"name": "unicorn",}', "body", "not valid JSON: syntax error at line 1, column 20"),
    (b'{\n  "name": unicorn\n}', "body", "not valid JSON: syntax error at line 2, column 11"),
    ('{"n\u00e4me": 1 x}'.encode(), "body", "not valid JSON: syntax error at line 1, column 12"),
    (b'{"name": "unic', "body", "not valid JSON: incomplete JSON at line 1, column 15"),
    (b'{"name":"a"} {"name":"b"}', "body", "not valid JSON: extra data at line 1, column 14"),
    (b"[]", "body", "must be a JSON object"),
    (b"{}", "body.name", "member is required"),
    (b'{"name": 1}', "body.name", "must be a JSON string"),
]


@pytest.mark.parametrize("body,location,reason", REASONS, ids=[r[2] for r in REASONS])
def test_422_reason_says_what_and_where(service, body, location, reason):
    service()
    r = post_raw(body)
    assert r.status == 422, r.body
    assert r.json() == {"error": "Unprocessable Entity", "location": location, "reason": reason}


# The media types themselves are the route's table (unit routes_test); here one of each
# answer through the server.
def test_non_json_content_type_is_415(service, mysql_conn, mongo, unique_name):
    service()
    before = store_counts(mysql_conn, mongo)
    r = post_raw(json.dumps({"name": unique_name()}).encode(), "application/jsonx")
    assert r.status == 415
    assert r.header("content-type") == "application/json"
    assert isinstance(r.json(), dict)
    assert store_counts(mysql_conn, mongo) == before


def test_content_coding_is_415(service, mysql_conn, mongo, unique_name):
    # The body is not decoded: read as JSON it would be garbage (or, worse, plain JSON
    # that a gateway compressing it never meant to record).
    service()
    before = store_counts(mysql_conn, mongo)
    c = Conn()
    for codings in (["gzip"], ["deflate"], ["br"], ["identity, gzip"], ["identity", "gzip"], ["x-unknown"]):
        body = json.dumps({"name": unique_name()}).encode()
        fields = "".join(f"Content-Encoding: {v}\r\n" for v in codings)
        c.send(f"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n{fields}"
               f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        r = c.read_response()
        assert r.status == 415, codings
        assert r.header("accept-encoding") == "identity", codings
        assert r.json()["location"] == "body", codings
    assert store_counts(mysql_conn, mongo) == before
    assert c.request("GET", "/healthz").status == 200  # the connection stays usable


def test_identity_coding_is_recorded(service, mysql_conn, unique_name):
    service()
    name = unique_name()
    r = Conn().request("POST", "/unicorn", body=json.dumps({"name": name}).encode(),
                       headers={"Content-Encoding": "Identity"})
    assert r.status == 200 and r.json()["mysql"] is True
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 1


def test_json_content_type_with_parameters_is_parsed(service, mysql_conn, unique_name):
    service()
    name = unique_name()
    r = post_raw(json.dumps({"name": name}).encode(), "Application/Json ; charset=UTF-8")
    assert r.status == 200
    assert ANSWER_RE.match(r.body), r.body
    assert r.json()["mysql"] is True
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 1


def test_answer_shape_and_extra_members_ignored(service, mysql_conn, mongo, unique_name):
    service()
    name = unique_name()
    body = json.dumps({"id": 7, "name": name, "colour": "white", "nested": {"name": "other"}}).encode()
    r = post_raw(body)
    assert r.status == 200
    assert r.header("content-type") == "application/json"
    assert ANSWER_RE.match(r.body), r.body
    assert r.json()["mysql"] is True and r.json()["mongodb"] is True
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT name FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchall() == ((name,),)
    docs = list(mongo.test.unicorns.find({"name": name}, {"_id": 0}))
    assert docs == [{"name": name}]


# ---------------------------------------------------------------- connections


def test_keep_alive_serves_several_requests_on_one_connection(service, unique_name):
    service()
    c = Conn()
    port = c.sock.getsockname()[1]
    seen = [c.request("GET", "/").status, c.request("GET", "/healthz").status,
            c.request("POST", "/unicorn", body=json.dumps({"name": unique_name()}).encode()).status,
            c.request("GET", "/nope").status, c.request("POST", "/unicorn", body=b"[]").status,
            c.request("GET", "/healthz/").status, c.request("GET", "/").status]
    assert seen == [200, 200, 200, 404, 422, 307, 200]
    assert c.sock.getsockname()[1] == port
    c.close()


def test_pipelined_requests_are_answered_in_order(service):
    service()
    c = Conn()
    c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
           b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    got = [c.read_response() for _ in range(4)]
    assert [(r.status, r.body) for r in got][:2] == [(200, b'"Hello World!"'), (200, b'"OK"')]
    assert got[2].status == 405
    assert (got[3].status, got[3].body) == (200, b'"OK"')


def test_expect_100_continue_is_answered_at_once(service, unique_name):
    service()
    c = Conn()
    body = json.dumps({"name": unique_name()}).encode()
    c.send(f"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\n\r\n".encode())
    t0 = time.monotonic()
    c.sock.settimeout(3)
    interim = c.read_response()
    waited = time.monotonic() - t0
    assert interim.status == 100
    # curl gives up waiting after 1 s and sends the body anyway: before that.
    assert waited < 0.9, waited
    c.send(body)
    r = c.read_response()
    assert r.status == 200 and ANSWER_RE.match(r.body)


def test_expect_100_continue_with_oversized_body_is_refused_without_continue(service):
    service()
    c = Conn()
    c.send(f"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           f"Content-Length: {MIB + 1}\r\nExpect: 100-continue\r\n\r\n".encode())
    r = c.read_response()
    assert r.status == 413


def test_expect_100_continue_is_not_sent_to_http_1_0(service, unique_name):
    # HTTP/1.0 has no interim answers: the client sends its body at once, and a "100" line
    # would be taken for the final answer.
    service()
    c = Conn()
    body = json.dumps({"name": unique_name()}).encode()
    c.send(f"POST /unicorn HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
           f"Expect: 100-continue\r\n\r\n".encode())
    c.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        c._fill()
    c.sock.settimeout(10)
    c.send(body)
    r = c.read_response()
    assert r.status == 200 and ANSWER_RE.match(r.body)


HOST_CASES = [
    # (case, request head, status)
    ("HTTP/1.1 without Host", b"GET /healthz HTTP/1.1\r\n\r\n", 400),
    ("two Host fields", b"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    ("two Host fields in HTTP/1.0", b"GET /healthz HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400),
    ("Host with a space", b"GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n", 400),
    ("Host with a slash", b"GET /healthz HTTP/1.1\r\nHost: a/b\r\n\r\n", 400),
    ("Host with a port", b"GET /healthz HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", 200),
    ("IPv6 Host", b"GET /healthz HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200),
    ("empty Host", b"GET /healthz HTTP/1.1\r\nHost:\r\n\r\n", 200),
    ("HTTP/1.0 without Host", b"GET /healthz HTTP/1.0\r\n\r\n", 200),
    ("absolute form", b"GET http://a.example/healthz HTTP/1.1\r\nHost: a.example\r\n\r\n", 200),
    ("absolute form, https, port and query", b"GET HTTPS://a.example:443/healthz?x=1 HTTP/1.1\r\nHost: b\r\n\r\n",
     200),
    ("absolute form without Host", b"GET http://a.example/healthz HTTP/1.1\r\n\r\n", 400),
    ("absolute form with a trailing slash", b"GET http://a.example/healthz/?q HTTP/1.1\r\nHost: a\r\n\r\n", 307),
    # host[:port] and nothing else: a port of digits, an IP literal closed and valid.
    ("port not digits", b"GET /healthz HTTP/1.1\r\nHost: x:abc\r\n\r\n", 400),
    ("IPv6 literal not closed", b"GET /healthz HTTP/1.1\r\nHost: [::1\r\n\r\n", 400),
    ("two ports", b"GET /healthz HTTP/1.1\r\nHost: x:1:2\r\n\r\n", 400),
    ("bracket in a name", b"GET /healthz HTTP/1.1\r\nHost: a]b\r\n\r\n", 400),
    ("IPv6 literal of non-hex", b"GET /healthz HTTP/1.1\r\nHost: [zz::1]:80\r\n\r\n", 400),
    ("IPv6 literal unbracketed", b"GET /healthz HTTP/1.1\r\nHost: ::1\r\n\r\n", 400),
    ("IPv6 literal then junk", b"GET /healthz HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400),
    ("broken percent-encoding", b"GET /healthz HTTP/1.1\r\nHost: a%4\r\n\r\n", 400),
    ("IPv4 with a port", b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200),
    ("IPv6 literal without a port", b"GET /healthz HTTP/1.1\r\nHost: [::1]\r\n\r\n", 200),
    ("empty port", b"GET /healthz HTTP/1.1\r\nHost: a:\r\n\r\n", 200),
    ("percent-encoded name", b"GET /healthz HTTP/1.1\r\nHost: a%41b\r\n\r\n", 200),
]


def test_host_and_absolute_form(service):
    service()
    for case, head, status in HOST_CASES:
        c = Conn()
        c.send(head)
        r = c.read_response()
        assert r.status == status, case
        if status == 200:
            assert r.body == b'"OK"', case
        if status == 307:
            assert r.header("location") == "/healthz?q", case
        if status == 400:
            assert c.closed_by_peer(), case


def test_absolute_form_post_is_recorded(service, mysql_conn, unique_name):
    service()
    name = unique_name()
    r = Conn().request("POST", "http://unicorns.example/unicorn", body=json.dumps({"name": name}).encode(),
                       headers={"Content-Type": "application/json"})
    assert r.status == 200 and r.json()["mysql"] is True
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 1


@pytest.mark.parametrize("request_head", [
    b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n",
    b"GET / HTTP/1.0\r\n\r\n",
])
def test_connection_close_is_honoured(service, request_head):
    service()
    c = Conn()
    c.send(request_head)
    r = c.read_response()
    assert (r.status, r.body) == (200, b'"Hello World!"')
    if b"HTTP/1.1" in request_head:
        assert (r.header("connection") or "").lower() == "close"
    assert c.closed_by_peer()


def name_body(size):
    """A valid {"name": ...} body of exactly `size` bytes."""
    frame = len(b'{"name":""}')
    return b'{"name":"' + b"u" * (size - frame) + b'"}'


def test_body_of_exactly_one_mib_is_accepted(service, mysql_conn):
    service()
    body = name_body(MIB)
    assert len(body) == MIB
    r = Conn(timeout=30).request("POST", "/unicorn", body=body, headers={"Content-Type": "application/json"})
    assert r.status == 200
    assert r.json()["mysql"] is True


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_body_over_one_mib_is_413(service, mysql_conn, mongo, chunked):
    service()
    before = store_counts(mysql_conn, mongo)
    body = name_body(MIB + 1)
    c = Conn(timeout=30)
    if chunked:
        head = b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        piece = 64 * 1024
        data = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                        for i in range(0, len(body), piece)) + b"0\r\n\r\n"
    else:
        head = (b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        data = body
    try:
        c.send(head + data)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server may answer and stop reading before the body is all sent
    r = c.read_response()
    assert r.status == 413
    assert r.header("content-type") == "application/json"
    assert isinstance(r.json(), dict)
    assert store_counts(mysql_conn, mongo) == before


def test_chunked_body_within_limit_is_recorded(service, mysql_conn, unique_name):
    service()
    name = unique_name()
    body = json.dumps({"name": name}).encode()
    half = len(body) // 2
    c = Conn()
    c.send(b"POST /unicorn HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           + b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (half, body[:half], len(body) - half, body[half:]))
    r = c.read_response()
    assert r.status == 200 and r.json()["mysql"] is True
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 1


# Transfer-Encoding is taken only as exactly "chunked"; anything else is refused and closed,
# nothing recorded, and what followed the head is never read as a request of its own.
TRANSFER_CODINGS = [
    # (case, Transfer-Encoding field lines, status)
    ("chunked twice in one field", [b"chunked, chunked"], 400),
    ("chunked, gzip, chunked", [b"chunked, gzip, chunked"], 400),
    ("chunked not last", [b"chunked, gzip"], 400),
    ("gzip alone", [b"gzip"], 400),
    ("identity", [b"identity"], 400),
    ("chunked and an empty member", [b"chunked,"], 400),
    ("chunked then chunked in two fields", [b"chunked", b"chunked"], 400),
    ("gzip then chunked", [b"gzip, chunked"], 501),
    ("deflate then chunked", [b"deflate, chunked"], 501),
    ("gzip then chunked in two fields", [b"gzip", b"chunked"], 501),
    ("chunked", [b"chunked"], 200),
    ("Chunked in capitals", [b"CHUNKED"], 200),
]


@pytest.mark.parametrize("case,codings,status", TRANSFER_CODINGS, ids=[c[0] for c in TRANSFER_CODINGS])
def test_transfer_coding_other_than_chunked_is_refused_and_closed(service, mysql_conn, unique_name, case, codings,
                                                                   status):
    service()
    name = unique_name()
    body = json.dumps({"name": name}).encode()
    c = Conn()
    fields = b"".join(b"Transfer-Encoding: " + v + b"\r\n" for v in codings)
    # A smuggled request inside the chunk data: answered only if the framing was lost.
    c.send(b"POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + fields + b"\r\n"
           + b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) + b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n")
    r = c.read_response()
    assert r.status == status, r.body
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == (1 if status == 200 else 0)
    if status == 200:
        assert r.json()["mysql"] is True
        assert c.read_response().status == 404  # the pipelined request, in its place
    else:
        assert r.header("connection") == "close"
        assert c.closed_by_peer()
        assert c.buf == b"", "the chunk data was answered as a request"


def test_transfer_encoding_on_http_1_0_is_answered_then_closed(service, mysql_conn, unique_name):
    service()
    name = unique_name()
    body = json.dumps({"name": name}).encode()
    c = Conn()
    c.send(b"POST /unicorn HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
           + b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
    r = c.read_response()
    assert r.status == 200 and r.json()["mysql"] is True
    assert r.header("connection") == "close"
    assert c.closed_by_peer()


@pytest.mark.parametrize("shape", ["one long header", "many headers"])
def test_oversized_headers_are_431(service, shape):
    service()
    c = Conn()
    if shape == "one long header":
        extra = b"X-Filler: " + b"a" * (64 * 1024) + b"\r\n"
    else:
        extra = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"b" * 100) for i in range(600))
    try:
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass
    r = c.read_response()
    assert r.status == 431
    assert c.closed_by_peer()


@pytest.mark.parametrize("line", [
    b"GARBAGE\r\n\r\n",
    b"GET /\r\n\r\n",
    b"GET / FOO/1.1\r\n\r\n",
    b"G@T / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
])
def test_malformed_request_line_is_400_and_closed(service, line):
    service()
    c = Conn()
    c.send(line)
    r = c.read_response()
    assert r.status == 400
    assert c.closed_by_peer()
    # The server is still serving.
    assert Conn().request("GET", "/healthz").status == 200


def test_malformed_header_after_good_request_line_is_400(service):
    service()
    c = Conn()
    c.send(b"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n")
    assert c.read_response().status == 400
    assert c.closed_by_peer()


# ---------------------------------------------------------------- access log


def test_one_access_line_per_request(service):
    s = service()
    start = len(s.log())
    c = Conn()
    cases = [("GET", "/healthz?probe=1", 200, "/healthz"), ("GET", "/", 200, "/"),
             ("GET", "/nope", 404, "/nope"), ("PUT", "/", 405, "/"), ("GET", "/healthz/", 307, "/healthz/"),
             ("POST", "/unicorn", 422, "/unicorn")]
    for method, target, status, _ in cases:
        assert c.request(method, target, body=b"[]" if method != "GET" else None).status == status
    text = wait_for_log(s, r'POST /unicorn\b.*\b422\b', start)
    lines = [l for l in text.splitlines() if l.strip()]
    assert len(lines) == len(cases), text
    for line, (method, _, status, path) in zip(lines, cases):
        assert "127.0.0.1" in line, line
        assert re.search(rf"\b{method}\b", line), line
        assert re.search(rf"\s{re.escape(path)}(\?\S*)?[\s\"]", line), line
        assert re.search(rf"\b{status}\b", line), line
        assert re.search(r"\d+(\.\d+)?\s*(ms|µs|us|s)\b", line), line


# ---------------------------------------------------------------- shutdown


def test_sigterm_answers_a_request_that_comes_on_an_idle_connection(service):
    # A load balancer that has not yet seen the replica go down may send on a keep-alive
    # connection it holds: for a short grace after SIGTERM that request is answered (and the
    # connection closed after it), instead of the connection closing under it unanswered.
    # Once the grace is over, idle connections are closed.
    s = service()
    late, idle = Conn(), Conn()
    for c in (late, idle):
        assert c.request("GET", "/healthz").status == 200
    s.proc.send_signal(signal.SIGTERM)
    time.sleep(0.2)  # the service has begun to stop: it accepts no new connection
    with pytest.raises(OSError):
        socket.create_connection((HOST, PORT), timeout=1).close()
    r = late.request("GET", "/healthz")
    assert (r.status, r.headers.get("connection")) == (200, "close")
    assert late.closed_by_peer(timeout=2)
    assert idle.closed_by_peer(timeout=3), "an idle keep-alive connection stays open past the grace"
    assert s.proc.wait(10) == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_finishes_request_in_progress(backends, service, unique_name, sig):
    # SIGHUP (a closed terminal, kill -HUP) drains like SIGTERM: its default action would end
    # the process with the request's writes done and answered to nobody.
    cfg = base_config(backends)
    # With the document database stopped, its step waits for the whole selection time-out.
    cfg["docdb"]["uri"] = "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=2000&connectTimeoutMS=300"
    s = service(config=cfg)
    idle = Conn()
    assert idle.request("GET", "/healthz").status == 200
    backends.stop("mongo")
    try:
        result = {}

        def slow_post():
            try:
                result["r"] = requests.post(s.url + "/unicorn", json={"name": unique_name()}, timeout=30)
            except Exception as e:  # noqa: BLE001 - reported below
                result["e"] = e

        t = threading.Thread(target=slow_post)
        t.start()
        time.sleep(0.5)  # the request is inside its document-store step now
        assert "r" not in result and "e" not in result
        s.proc.send_signal(sig)
        assert idle.closed_by_peer(timeout=2), "an idle keep-alive connection stays open"
        time.sleep(0.2)
        with pytest.raises(OSError):
            socket.create_connection((HOST, PORT), timeout=1).close()
        t.join(30)
        assert "e" not in result, result.get("e")
        r = result["r"]
        assert r.status_code == 200
        assert r.json()["mongodb"] is False
        assert s.proc.wait(20) == 0
    finally:
        backends.start("mongo")


@pytest.mark.parametrize("kept", [0, 1], ids=["first", "second"])
def test_recording_in_the_grace_on_another_io_thread_is_answered(service, unique_name, kept):
    # Two I/O threads, given the connections in turn: of two connections one is on the thread
    # that accepts and one is not. Only one stays open: when it is on the other thread, the
    # accepting thread has nothing to drain and is done at once, and a recording that comes on
    # the open connection within the grace still needs the worker pool. It is answered, and the
    # process exits 0 (a pool let go with the accepting thread left it unanswered, the process
    # waiting for it).
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs in the affinity mask, for two I/O threads")
    s = service(launcher=("taskset", "-c", f"{cpus[0]},{cpus[1]}"))
    conns = [Conn(), Conn()]
    for c in conns:
        assert c.request("GET", "/healthz").status == 200
    conns[1 - kept].close()
    time.sleep(0.2)  # closed on the service's side too
    s.proc.send_signal(signal.SIGHUP)
    time.sleep(0.5)  # within the 1 s grace
    r = conns[kept].request("POST", "/unicorn", json.dumps({"name": unique_name()}).encode(),
                            {"Content-Type": "application/json"})
    assert (r.status, r.headers.get("connection")) == (200, "close")
    assert s.proc.wait(10) == 0

def test_exit_ends_within_its_bound_when_a_request_in_progress_does_not(backends, service, unique_name):
    # A recording held past the exit's bound (the document store frozen, its time-outs two minutes):
    # 45 s after SIGHUP the process says why and ends with status 1, rather than waiting for the
    # store, or for its supervisor's kill with nothing said.
    cfg = base_config(backends)
    cfg["docdb"]["uri"] = ("mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=120000&connectTimeoutMS=120000"
                           "&socketTimeoutMS=120000")
    s = service(config=cfg)
    assert s.post(unique_name("warm")).json()["mongodb"] is True  # the pool holds a connection
    backends.pause("mongo")
    try:
        def held_post():
            try:
                requests.post(s.url + "/unicorn", json={"name": unique_name()}, timeout=90)
            except requests.RequestException:
                pass  # closed unanswered when the process ends

        threading.Thread(target=held_post, daemon=True).start()
        time.sleep(0.5)  # the request is inside its document-store step now
        signalled = time.monotonic()
        s.proc.send_signal(signal.SIGHUP)
        try:
            rc = s.proc.wait(60)
        except subprocess.TimeoutExpired:
            s.proc.kill()
            s.proc.wait()
            pytest.fail(f"still running 60 s after SIGHUP:\n{s.log()[-2000:]}")
        lasted = time.monotonic() - signalled
    finally:
        backends.resume("mongo")
    assert rc == 1
    assert 44.5 < lasted < 49, lasted
    assert re.search(r" error Exit not complete 45 s after the stop signal "
                     r"\(recordings in progress: 1, waiting: 0\): ending now\n", s.log()), s.log()[-2000:]
