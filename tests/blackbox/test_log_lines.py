"""Log lines under hostile text: what a caller puts in a request path and what a server puts in
an error reach the log only escaped (control, C1, bidirectional and separator characters, bytes
that are not UTF-8), and no credential value reaches it whatever a server sends back. The
servers here are small fakes on loopback that quote what they were sent, as real services do in
their errors; the log is checked byte by byte."""

import html
import json
import os
import re
import secrets
import shlex
import socket
import time
import urllib.parse

import pytest
import requests

from conftest import as_a_reader_undoes, errors, post_and_log, wait_for_log
from fakes import FakeEndpoint

S3_ERROR = "Failed to upload to S3: "
DYNAMODB_ERROR = "Failed to insert to dynamodb: "
ALL_TRUE = {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}
# Characters that must never be in a log line raw: they move a terminal's cursor, reverse the
# text after them, break the line for a log viewer, or are invisible format characters.
FORBIDDEN = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069"
                       "\u00ad\u200b-\u200d\u2060-\u2064\ufeff\U000e0001\U000e0020-\U000e007f]")


def clean_log_lines(s):
    """The service's log as text, once every line of it is UTF-8 without a forbidden character."""
    s.stop()
    data = s.log_path.read_bytes()
    text = data.decode("utf-8")  # raises on a byte that is not UTF-8
    for line in text.split("\n"):
        assert not FORBIDDEN.search(line), ascii(line)
    return text.split("\n")


class HostileStore(FakeEndpoint):
    """An S3 and DynamoDB endpoint on 127.0.0.1 that refuses every call with the error `answer`
    builds from what it was sent: answer(kind, sent) -> (status, reason or None, body bytes),
    kind "s3" (sent: the object key as bytes) or "dynamodb" (sent: the item's name)."""

    def __init__(self, answer):
        def reply(req):
            if req.headers.get("x-amz-target"):
                status, reason, data = answer("dynamodb", json.loads(req.body)["Item"]["name"]["S"])
            else:
                path = urllib.parse.unquote_to_bytes(req.path.split("?", 1)[0])
                sent = path[len(b"/unicorns/"):] if path.startswith(b"/unicorns/") else path[1:]
                status, reason, data = answer("s3", sent)
            return status, data, reason

        super().__init__(reply)

    @property
    def headers(self):
        """The headers of every request so far, names in lower case."""
        return [req.headers for req in self.requests]

    def env(self, **more):
        return {"AWS_ENDPOINT_URL_S3": self.url, "AWS_ENDPOINT_URL_DYNAMODB": self.url, **more}


@pytest.fixture
def hostile_store():
    started = []

    def start(answer):
        started.append(HostileStore(answer))
        return started[-1]

    yield start
    for store in started:
        store.close()


def s3_error(code, message):
    return b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + b"</Code><Message>" + message + \
        b"</Message></Error>"


def dynamodb_error(kind, message):
    return json.dumps({"__type": "com.amazonaws.dynamodb.v20120810#" + kind, "message": message}).encode()


# ---------------------------------------------------------------- escaping


# (case, name, the name as the log shows it)
HOSTILE_NAMES = [
    ("right-to-left override", "abc\u202efed", "abc\\u{202E}fed"),
    ("line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"),
    ("C1 CSI and NEL", "x\u009b2J\u0085y", "x\\u{009B}2J\\u{0085}y"),
    ("bidi isolates and marks", "\u2066\u200f\u061cz\u2069", "\\u{2066}\\u{200F}\\u{061C}z\\u{2069}"),
    ("ANSI escape and line break", "\x1b[31mred\nfake line", "\\x1b[31mred\\nfake line"),
    ("an escape's look-alike", "\\x9b \\u{202E}", "\\\\x9b \\\\u{202E}"),
    ("letters and emoji kept", "Zürich 日本語 🦄", "Zürich 日本語 🦄"),
    ("zero-width and format characters", "a\u200bb\ufeffc\u00add\u2060e\u200df",
     "a\\u{200B}b\\u{FEFF}c\\u{00AD}d\\u{2060}e\\u{200D}f"),
    ("tag characters", "flag\U000e0067\U000e0062\U000e007f!\U000e0001", "flag\\u{E0067}\\u{E0062}\\u{E007F}!\\u{E0001}"),
]
# What the fake S3 adds to its message: raw bytes that are not UTF-8 (an 8-bit CSI, 0xff),
# an entity for a lone surrogate, and one for NEL.
S3_TAIL = b" \x9b[2J\xff&#xD800;&#x85;"
S3_TAIL_LOGGED = " \\x9b[2J\\xff\\xed\\xa0\\x80\\u{0085}"


def test_names_quoted_in_server_errors_are_escaped(service, hostile_store, unique_name):
    store = hostile_store(lambda kind, sent: (400, None, s3_error(b"InvalidArgument", b"Refused key: " + sent + S3_TAIL))
                          if kind == "s3" else
                          (400, None, dynamodb_error("ValidationException", "Refused name: " + sent)))
    s = service(env=store.env())
    expected = []
    for case, name, logged in HOSTILE_NAMES:
        prefix = unique_name()
        answer, _ = post_and_log(s, prefix + name)
        assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}, case
        expected.append((case, prefix + logged))
    lines = clean_log_lines(s)
    s3_texts, ddb_texts = errors(lines, S3_ERROR), errors(lines, DYNAMODB_ERROR)
    assert len(s3_texts) == len(ddb_texts) == len(HOSTILE_NAMES)
    for (case, logged), s3_text, ddb_text in zip(expected, s3_texts, ddb_texts):
        assert s3_text == ("An error occurred (InvalidArgument) when calling the PutObject operation: Refused key: "
                           f"{logged}.txt{S3_TAIL_LOGGED}"), case
        assert ddb_text == ("An error occurred (ValidationException) when calling the PutItem operation: Refused "
                            f"name: {logged}"), case


# (case, raw request-target, the path as the access line shows it)
HOSTILE_PATHS = [
    ("raw 8-bit CSI", b"/a\x9b2Jb", "/a\\x9b2Jb"),
    ("bytes that are not UTF-8", b"/\xff\xfe\xc0\xaf\xed\xa0\x80", "/\\xff\\xfe\\xc0\\xaf\\xed\\xa0\\x80"),
    ("truncated sequence", b"/ok\xe2\x80", "/ok\\xe2\\x80"),
    ("C1 CSI as UTF-8", b"/\xc2\x9b2J", "/\\u{009B}2J"),
    ("right-to-left override", b"/abc\xe2\x80\xaefed", "/abc\\u{202E}fed"),
    ("line separator", b"/a\xe2\x80\xa8b", "/a\\u{2028}b"),
    ("zero-width space and tag", "/a\u200bb\U000e0041".encode(), "/a\\u{200B}b\\u{E0041}"),
    ("backslash", b"/a\\x41", "/a\\\\x41"),
    ("UTF-8 letters kept", "/zürich/🦄".encode(), "/zürich/🦄"),
    ("userinfo of an http target", b"http://user:hunter2@a/x", "/x"),
    ("userinfo of another scheme", b"ftp://user:hunter2@a/x", "ftp://a/x"),
    # bytes RFC 3986 refuses (Beast takes them): the userinfo goes all the same
    ("userinfo of an http target, 8-bit path", b"http://user:hunter2@a/z\xc3\xbcrich|", "/zürich|"),
    ("userinfo of another scheme, '{' in the path", b"ftp://user:hunter2@a/x{y}", "ftp://a/x{y}"),
]


def test_request_paths_are_escaped_in_the_access_line(service):
    s = service()
    for case, target, logged in HOSTILE_PATHS:
        start = len(s.log())
        with socket.create_connection(("127.0.0.1", 8080), timeout=5) as c:
            c.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            head = c.recv(65536)
        status = int(head.split(b" ", 2)[1])
        assert status in (400, 404), (case, head)
        line = f'"GET {logged}" {status} '
        wait_for_log(s, re.escape(line), start)
    lines = clean_log_lines(s)
    for case, _, logged in HOSTILE_PATHS:
        assert any(f'"GET {logged}" ' in l for l in lines), (case, [l for l in lines if '"GET ' in l])
    assert not [l for l in lines if "hunter2" in l]


# The request line an access line quotes is cut to 1 KiB of what was sent, then escaped: so
# an access line takes at most ~4.2 KiB (4 bytes for each byte kept, the marker, the rest), under
# the 8 KiB record of a syslog relay, whatever the caller sends within the 16 KiB head.
ACCESS_LINE_BOUND = 4400
# (case, request line and further fields sent, the start of the quoted request line, bytes sent in it)
LONG_REQUEST_PARTS = [
    # (a 0x9b is cut as a UTF-8 continuation byte would be: up to 3 fewer are kept)
    ("path of 15,000 0x9b bytes", b"GET /" + b"\x9b" * 15000 + b" HTTP/1.1\r\n", '"GET /' + "\\x9b" * 1016 + " ... (cut", 15005),
    ("method of 15,000 letters", b"M" * 15000 + b" / HTTP/1.1\r\n", '"' + "M" * 1024, 15002),
    ("long method and long path", b"P" * 7000 + b" /" + b"p" * 7000 + b" HTTP/1.1\r\n", '"' + "P" * 1024, 14002),
    ("path of 5,000 C1 controls as UTF-8", b"GET /" + b"\xc2\x9b" * 5000 + b" HTTP/1.1\r\n",
     '"GET /' + "\\u{009B}" * 509 + " ... (cut", 10005),
    ("path of 3,000 4-byte characters", b"GET /" + "\U000e0041".encode() * 3000 + b" HTTP/1.1\r\n",
     '"GET /' + "\\u{E0041}" * 254 + " ... (cut", 12005),
    ("long other fields, short request line", b"GET /long-fields HTTP/1.1\r\nUser-Agent: " + b"\x9b" * 7000 +
     b"\r\nX-Other: " + b"o" * 7000 + b"\r\n", '"GET /long-fields"', None),
]


@pytest.mark.parametrize("case,sent,quoted,length", LONG_REQUEST_PARTS, ids=[c[0] for c in LONG_REQUEST_PARTS])
def test_access_lines_are_bounded_and_show_the_cut(service, case, sent, quoted, length):
    s = service()
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as c:
        c.sendall(sent + b"Host: x\r\nConnection: close\r\n\r\n")
        head = c.recv(65536)
    status = int(head.split(b" ", 2)[1])
    marker = f" ... (cut: {length} bytes in all)\" {status} " if length else f" {status} "
    wait_for_log(s, re.escape(marker), 0)
    lines = clean_log_lines(s)
    [line] = [l for l in lines if marker in l]
    assert quoted in line, (case, line[:300])
    assert line.index(quoted) < 80 and line.endswith("ms"), (case, line[:300])
    assert len(line.encode()) + 1 <= ACCESS_LINE_BOUND, (case, len(line.encode()))
    assert "ooooo" not in line and "\\x9b\\x9b" not in line or length, case  # no other field is quoted
    assert max(len(l.encode()) + 1 for l in lines) <= ACCESS_LINE_BOUND


# (case, S3 answer body, DynamoDB answer body, what the error texts end with). The transport
# refuses a body over 1 MiB; a message under that is cut to 1 KiB once escaped and masked.
MIB = 1 << 20
HUGE_ANSWERS = [
    ("8 MiB message", s3_error(b"InternalError", b"\x9b" * (8 * MIB)),
     dynamodb_error("InternalServerError", "\u202e" * (8 * MIB // 3)),
     "refused: response body larger than 1048576 bytes"),
    ("900 KiB message", s3_error(b"InternalError", b"m" * (900 << 10)),
     dynamodb_error("InternalServerError", "m" * (900 << 10)),
     " bytes in all)"),
]


@pytest.mark.parametrize("case,s3_body,ddb_body,ending", HUGE_ANSWERS, ids=[c[0] for c in HUGE_ANSWERS])
def test_huge_error_answers_make_bounded_log_lines(service, hostile_store, unique_name, case, s3_body, ddb_body,
                                                   ending):
    store = hostile_store(lambda kind, sent: (500, None, s3_body if kind == "s3" else ddb_body))
    s = service(env=store.env())
    answer, _ = post_and_log(s, unique_name())
    assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}
    lines = clean_log_lines(s)
    texts = errors(lines, S3_ERROR) + errors(lines, DYNAMODB_ERROR)
    assert len(texts) == 2
    for text in texts:
        assert text.endswith(ending) and len(text.encode()) < 5000, text[:200] + " ... " + text[-200:]
    assert max(len(l.encode()) for l in lines) < 6000


def test_start_up_error_quoting_the_environment_is_escaped(service):
    rc, out = service(env={"AWS_REGION": "eu-west-1\x1b[2J\u202e\u2028x"}, expect_fail=True)
    assert rc != 0
    assert 'Invalid region "eu-west-1\\x1b[2J\\u{202E}\\u{2028}x" from AWS_REGION' in out
    assert not FORBIDDEN.search(out.replace("\n", "")), ascii(out)


# ---------------------------------------------------------------- secrets


def session_credentials():
    """(access key id, secret access key, session token), with characters that percent-encode."""
    return ("ASIA" + secrets.token_hex(8).upper(), secrets.token_urlsafe(24) + "/+=",
            "IQoJb3JpZ2lu" + secrets.token_urlsafe(48) + "/+")


def refusal(kind, said):
    """The refusal of each cloud step whose message, once its format is decoded, reads `said`."""
    if kind == "s3":
        return 403, None, s3_error(b"SignatureDoesNotMatch", html.escape(said, quote=False).encode())
    return 400, None, dynamodb_error("InvalidSignatureException", said)


# How a hostile (or merely verbose) server quotes what it knows: kind, sent, credentials, the
# headers it was sent -> (status, reason, body).
def quoted_in_message(kind, sent, creds, headers):
    key_id, secret, token = creds
    token_sent = headers["x-amz-security-token"]
    said = f"Key {key_id} with secret {secret} and token {token_sent} (encoded: " \
           f"{urllib.parse.quote(token_sent, safe='')}) is refused."
    if kind == "s3":
        return 403, None, s3_error(b"SignatureDoesNotMatch", said.encode())
    return 400, None, dynamodb_error("InvalidSignatureException", said)


def canonical_request_in_message(kind, sent, creds, headers):
    said = ("The request signature we calculated does not match the signature you provided.\n\nThe Canonical "
            "String for this request should have been\n'POST\n/\n\nhost:127.0.0.1\nx-amz-date:20240501T120000Z\n"
            f"x-amz-security-token:{headers['x-amz-security-token']}\n\nhost;x-amz-date;x-amz-security-token\nabc'\n\n"
            "The String-to-Sign should have been\n'AWS4-HMAC-SHA256\n20240501T120000Z\nabc'\n")
    if kind == "s3":
        return 403, None, s3_error(b"SignatureDoesNotMatch", said.encode())
    return 400, None, dynamodb_error("InvalidSignatureException", said)


def reason_phrase(kind, sent, creds, headers):
    return 599, f"token {headers['x-amz-security-token']} secret {creds[1]}", b""


def lower_case_percent(value):
    return re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), urllib.parse.quote(value, safe=""))


def json_escaped(value):
    return "".join(c if c.isalnum() else "\\/" if c == "/" else f"\\u{ord(c):04x}" for c in value)


def character_references(value):
    return "".join(c if c.isalnum() else f"&#x{ord(c):X};" if i % 2 else f"&#{ord(c)};" for i, c in enumerate(value))


def wrapped(value, columns):
    return "\n".join(value[i:i + columns] for i in range(0, len(value), columns))


def quoted_as(form):
    """A server that quotes the secret key and the session token in form(value)."""
    def echo(kind, sent, creds, headers):
        return refusal(kind, f"Refused: token {form(headers['x-amz-security-token'])} secret {form(creds[1])}.")
    return echo


def authorization_quoted(kind, sent, creds, headers):
    return refusal(kind, f"Refused: Authorization: {headers['authorization']}.")


SECRET_ECHOES = [
    ("message quotes them", quoted_in_message),
    ("canonical request in the message", canonical_request_in_message),
    ("status line quotes them", reason_phrase),
    ("lower-case percent-encoding", quoted_as(lower_case_percent)),
    ("percent-encoding that leaves / raw", quoted_as(lambda v: urllib.parse.quote(v, safe="/"))),
    ("wrapped at 76 columns", quoted_as(lambda v: wrapped(v, 76))),
    ("wrapped at 16 columns with CRLF", quoted_as(lambda v: wrapped(v, 16).replace("\n", "\r\n"))),
    ("JSON escapes", quoted_as(json_escaped)),
    ("character references", quoted_as(character_references)),
    ("JSON-escaped percent-encoding", quoted_as(lambda v: json_escaped(urllib.parse.quote(v, safe="")))),
    ("request's Authorization header", authorization_quoted),
]


@pytest.mark.parametrize("echo", [e[1] for e in SECRET_ECHOES], ids=[e[0] for e in SECRET_ECHOES])
def test_no_credential_value_reaches_the_log_whatever_the_server_says(service, hostile_store, unique_name, echo):
    creds = session_credentials()
    store = hostile_store(lambda kind, sent: echo(kind, sent, creds, store.headers[-1]))
    s = service(env=store.env(AWS_ACCESS_KEY_ID=creds[0], AWS_SECRET_ACCESS_KEY=creds[1],
                              AWS_SESSION_TOKEN=creds[2]))
    answer, _ = post_and_log(s, unique_name())
    assert answer["s3"] is False and answer["dynamodb"] is False
    assert store.headers[-1]["x-amz-security-token"] == creds[2]
    signatures = [re.search(r"Signature=([0-9a-f]{64})$", h["authorization"]).group(1) for h in store.headers]
    assert len(signatures) == 2
    lines = clean_log_lines(s)
    log = "\n".join(lines)
    readable = as_a_reader_undoes(log)
    for value in creds[1:]:
        for form in (value, urllib.parse.quote(value, safe="")):
            assert form not in log
        assert value not in readable
    for signature in signatures:
        assert signature not in readable.lower()
    [s3_text], [ddb_text] = errors(lines, S3_ERROR), errors(lines, DYNAMODB_ERROR)
    if echo is quoted_in_message:
        # The key id is not a secret: it stays, the rest is masked.
        assert s3_text.endswith(f"Key {creds[0]} with secret **** and token **** (encoded: ****) is refused."), s3_text
        assert ddb_text.endswith(f"Key {creds[0]} with secret **** and token **** (encoded: ****) is refused.")
    elif echo is canonical_request_in_message:
        assert s3_text.endswith("operation: The request signature we calculated does not match the signature you "
                                "provided."), s3_text
        assert ddb_text.endswith("operation: The request signature we calculated does not match the signature you "
                                 "provided."), ddb_text
    elif echo is reason_phrase:
        assert s3_text == "An error occurred (599) when calling the PutObject operation: token **** secret ****"
        assert ddb_text == "An error occurred (599) when calling the PutItem operation: token **** secret ****"
    elif echo is authorization_quoted:
        # The key id, scope and signed headers stay; the signature is masked.
        for text in (s3_text, ddb_text):
            assert text.endswith(", Signature=****."), text
            assert f"Credential={creds[0]}/" in text, text
    else:
        for text, operation in ((s3_text, "PutObject"), (ddb_text, "PutItem")):
            assert text.endswith(f" when calling the {operation} operation: Refused: token **** secret ****."), text


def test_a_log_reader_that_stops_reading_never_stops_the_service(service, tmp_path, unique_name):
    # Standard output and error are a pipe whose reader stops reading (a stalled journald, a
    # full container log pipe). Requests go on being answered; the lines the log cannot take
    # are dropped and counted, and once the reader is back one line says how many.
    fifo = tmp_path / "log"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        s = service(launcher=["sh", "-c", f'exec "$0" >{shlex.quote(str(fifo))} 2>&1'],
                    env={"UNICORN_METRICS_ADDRESS": "127.0.0.1:9464"}, quiet=True)
        # Access lines of 4 KiB (paths of 0x9b bytes, cut to 1 KiB and escaped): the pipe and
        # the log's buffer are full after about 1,000.
        request = b"GET /" + b"\x9b" * 2000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        with socket.create_connection(("127.0.0.1", 8080), timeout=5) as c:
            for _ in range(30):
                c.sendall(request * 100)
                answers = b""
                while answers.count(b"HTTP/1.1 404 ") < 100:
                    answers += c.recv(1 << 16)
        assert requests.get(f"{s.url}/healthz", timeout=5).status_code == 200
        assert s.post(unique_name(), timeout=5).json() == ALL_TRUE
        metrics = requests.get("http://127.0.0.1:9464/metrics", timeout=5).text
        dropped = int(float(re.search(r"^unicorn_log_lines_dropped_total (\S+)$", metrics, re.M).group(1)))
        assert 500 < dropped < 2500, metrics
        # The reader is back: what the log held comes out, then the count of what it dropped.
        got = b""
        deadline = time.monotonic() + 10
        while b"log lines dropped" not in got and time.monotonic() < deadline:
            try:
                got += os.read(reader, 1 << 20)
            except BlockingIOError:
                time.sleep(0.01)
                requests.get(f"{s.url}/healthz", timeout=5)
        lines = got.decode("utf-8", "replace").splitlines()
        assert [l for l in lines if " warning " in l and "log lines dropped" in l] \
            and re.search(r"Z warning (\d+) log lines dropped: the log was not being read$", "\n".join(lines), re.M)
        counted = int(re.search(r"Z warning (\d+) log lines dropped", "\n".join(lines)).group(1))
        assert counted >= dropped
    finally:
        os.close(reader)


# Opens the FIFO argv[1] for writing without blocking, makes it standard output and error,
# and runs argv[2:]: the service then writes its log to a descriptor that answers EAGAIN
# whenever the pipe is full.
NON_BLOCKING_STDOUT = """
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
os.dup2(fd, 1)
os.dup2(fd, 2)
os.close(fd)
os.execv(sys.argv[2], sys.argv[2:])
"""


def test_a_non_blocking_log_pipe_gets_every_line(service, tmp_path):
    # Standard output is a pipe set O_NONBLOCK (by whoever shares it) whose reader comes back
    # after the pipe was full: the log waits for it and every line arrives whole, none
    # dropped.
    fifo = tmp_path / "log"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        s = service(launcher=["/usr/bin/python3", "-c", NON_BLOCKING_STDOUT, str(fifo)],
                    env={"UNICORN_METRICS_ADDRESS": "127.0.0.1:9464"}, quiet=True)
        # 300 access lines of about 560 bytes: more than twice what the pipe holds.
        count, marker = 300, "q" * 500
        request = f"GET /{marker} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        with socket.create_connection(("127.0.0.1", 8080), timeout=5) as c:
            c.sendall(request * count)
            answers = b""
            while answers.count(b"HTTP/1.1 404 ") < count:
                answers += c.recv(1 << 16)
        got = b""
        deadline = time.monotonic() + 10
        while got.count(marker.encode()) < count and time.monotonic() < deadline:
            try:
                got += os.read(reader, 1 << 20)
            except BlockingIOError:
                time.sleep(0.01)
        lines = got.decode("utf-8", "replace").splitlines()
        access = [l for l in lines if marker in l]
        assert len(access) == count, f"{len(access)} of {count} access lines arrived"
        assert all(re.search(rf'Z info 127\.0\.0\.1:\d+ "GET /{marker}" 404 ', l) for l in access), access[:3]
        assert not [l for l in lines if "log lines dropped" in l]
        metrics = requests.get("http://127.0.0.1:9464/metrics", timeout=5).text
        assert re.search(r"^unicorn_log_lines_dropped_total 0$", metrics, re.M), metrics
    finally:
        os.close(reader)


def test_a_proxy_quoting_its_password_never_logs_it(service, unique_name):
    # The cloud calls go through an HTTP proxy named with a user and password (libcurl's
    # http_proxy); the proxy refuses each call with a status line quoting that password.
    password = "Pr0xy-" + secrets.token_hex(8)
    proxy = FakeEndpoint(lambda req: (599, "", f"proxy refused proxyuser {password}"))
    try:
        url = f"http://proxyuser:{urllib.parse.quote(password)}@127.0.0.1:{proxy.url.rsplit(':', 1)[1]}"
        s = service(env={"http_proxy": url})
        answer, lines = post_and_log(s, unique_name())
        s.stop()
    finally:
        proxy.close()
    assert answer == {**ALL_TRUE, "s3": False, "dynamodb": False}, answer
    assert {r.method for r in proxy.requests} == {"PUT", "POST"}, "both calls went through the proxy"
    for prefix in ("Failed to upload to S3: ", "Failed to insert to dynamodb: "):
        assert [t for t in errors(lines, prefix) if "proxy refused **** ****" in t], lines
    log = s.log()
    assert password not in log and password not in as_a_reader_undoes(log), log
