#!/usr/bin/python3
"""A reverse proxy that checks the SigV4 signature of every request before an emulator sees it.

s3rver and dynalite accept any signature of the right shape, so on their own they cannot show
that a client signs correctly. This proxy recomputes each request's signature with botocore's
signer (the reference implementation), using the secret it knows for the request's access key
id, and refuses a mismatch with the error the real service sends (S3: 403 XML
SignatureDoesNotMatch; DynamoDB: 400 JSON InvalidSignatureException), and, like the real
services, a signature mismatch quotes the canonical request and string to sign it computed
(S3 in <CanonicalRequest> and <StringToSign>, DynamoDB at the end of the message), session
token included. Requests that pass are forwarded unchanged and the answer is relayed.

    sigv4_proxy.py --mode s3 --listen 127.0.0.1:4568 --upstream 127.0.0.1:4569 [--keys-file F]
                   [--keys-dir D]

Known key pairs: S3RVER/S3RVER always; more from --keys-file (lines "ACCESS_KEY_ID SECRET
[SESSION_TOKEN]", '#' comments) and from $SIGV4_PROXY_KEYS ("ID:SECRET[:TOKEN],..."). A pair
registered with a session token also requires that token in X-Amz-Security-Token, and that
header among the signed ones.

--keys-dir names a directory of such files (*.keys) that tests change while the proxy runs:
temporary credentials handed out by a fake credentials source. It is re-read whenever a file in
it appears, changes or goes, so a pair removed there is refused from the next request on. A
request signed with one of those pairs is forwarded as the emulator's own account (its
Authorization names S3RVER): s3rver knows no other key id, and checks only the id of a V4
request, never its signature.

The signer is given exactly the headers named in the Authorization header's SignedHeaders, the
X-Amz-Date as the timestamp, and the body as received. For S3 the canonical URI is the path
exactly as sent (botocore's S3 signer does not re-encode it); a path that is not itself in
S3's canonical single encoding (everything but A-Za-z0-9-_.~/ percent-encoded, upper-case hex)
is refused as well, since S3 canonicalises the decoded key and such a signature cannot match.
"""

import argparse
import datetime
import hashlib
import http.client
import http.server
import json
import os
import re
import socket
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape as xml_escape

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.compat import HTTPHeaders
from botocore.credentials import Credentials

BUILTIN_KEYS = {"S3RVER": ("S3RVER", None)}
MAX_SKEW = datetime.timedelta(minutes=15)
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer",
              "transfer-encoding", "upgrade", "expect"}
AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256\s+Credential=([^,\s]+)\s*,\s*SignedHeaders=([^,\s]+)\s*,\s*Signature=([0-9a-f]{64})\s*$")
S3_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~/")


class Refusal(Exception):
    """A request the real service would refuse: carries the error code and message."""

    def __init__(self, code, message, detail=""):
        super().__init__(code)
        self.code = code
        self.message = message
        self.detail = detail
        # For a signature mismatch: what the service computed, which AWS quotes back (S3 in
        # elements of their own, DynamoDB inside the message), session token included.
        self.canonical = None
        self.string_to_sign = None


S3_ERRORS = {
    "SignatureDoesNotMatch": (403, "The request signature we calculated does not match the signature you provided. "
                                   "Check your key and signing method."),
    "InvalidAccessKeyId": (403, "The AWS Access Key Id you provided does not exist in our records."),
    "AccessDenied": (403, "Access Denied"),
    "AuthorizationHeaderMalformed": (400, "The authorization header is malformed."),
    "RequestTimeTooSkewed": (403, "The difference between the request time and the current time is too large."),
    "InvalidToken": (400, "The provided token is malformed or otherwise invalid."),
    "XAmzContentSHA256Mismatch": (400, "The provided 'x-amz-content-sha256' header does not match what was computed."),
}
DYNAMODB_ERRORS = {
    "SignatureDoesNotMatch": ("InvalidSignatureException",
                              "The request signature we calculated does not match the signature you provided."),
    "InvalidAccessKeyId": ("UnrecognizedClientException", "The security token included in the request is invalid."),
    "AccessDenied": ("MissingAuthenticationTokenException", "Request is missing Authentication Token"),
    "AuthorizationHeaderMalformed": ("IncompleteSignatureException", "The authorization header is malformed."),
    "RequestTimeTooSkewed": ("InvalidSignatureException", "Signature expired."),
    "InvalidToken": ("UnrecognizedClientException", "The security token included in the request is invalid."),
    "XAmzContentSHA256Mismatch": ("InvalidSignatureException",
                                  "The request signature we calculated does not match the signature you provided."),
}


def parse_key_line(line):
    parts = line.split("#", 1)[0].split()
    if len(parts) in (2, 3):
        return parts[0], (parts[1], parts[2] if len(parts) == 3 else None)
    return None


class KeyDirectory:
    """The pairs in DIR/*.keys, re-read when the directory's files change. Thread-safe."""

    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.stamp = None
        self.keys = {}

    def _stamp(self):
        try:
            entries = sorted(os.scandir(self.directory), key=lambda e: e.name)
        except FileNotFoundError:
            return ()
        stamp = []
        for e in entries:
            if e.name.endswith(".keys") and e.is_file():
                st = e.stat()
                stamp.append((e.name, st.st_mtime_ns, st.st_size, st.st_ino))
        return tuple(stamp)

    def get(self, access_key):
        with self.lock:
            stamp = self._stamp()
            if stamp != self.stamp:
                keys = {}
                for name, *_ in stamp:
                    try:
                        with open(os.path.join(self.directory, name), encoding="utf-8") as f:
                            for line in f:
                                parsed = parse_key_line(line)
                                if parsed:
                                    keys[parsed[0]] = parsed[1]
                    except FileNotFoundError:
                        continue
                self.keys, self.stamp = keys, stamp
            return self.keys.get(access_key)


def load_keys(keys_file):
    keys = dict(BUILTIN_KEYS)
    if keys_file:
        with open(keys_file, encoding="utf-8") as f:
            for line in f:
                parsed = parse_key_line(line)
                if parsed:
                    keys[parsed[0]] = parsed[1]
    for item in filter(None, os.environ.get("SIGV4_PROXY_KEYS", "").split(",")):
        parts = item.split(":")
        if len(parts) in (2, 3):
            keys[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else None)
    return keys


def s3_canonical_path(raw_path):
    """S3's canonical URI for a path: decode once, then percent-encode all but unreserved and '/'."""
    decoded = urllib.parse.unquote_to_bytes(raw_path)
    return "".join(chr(b) if b in S3_UNRESERVED else "%%%02X" % b for b in decoded)


class ExactHeadersMixin:
    """Signs exactly the headers the client said it signed, with every value it sent for each."""

    signed_names = ()
    raw_headers = ()

    def headers_to_sign(self, request):
        header_map = HTTPHeaders()
        for name in self.signed_names:
            values = [v for (k, v) in self.raw_headers if k.lower() == name]
            if not values:
                raise Refusal("SignatureDoesNotMatch", "", f"signed header {name!r} is not in the request")
            for v in values:
                header_map[name] = v
        return header_map


class ExactS3Signer(ExactHeadersMixin, S3SigV4Auth):
    pass


class ExactSigner(ExactHeadersMixin, SigV4Auth):
    pass


class Verifier:
    def __init__(self, mode, keys, key_dir=None):
        self.mode = mode
        self.keys = keys
        self.key_dir = key_dir
        self.service = "s3" if mode == "s3" else "dynamodb"

    def lookup(self, access_key):
        """(secret, token, forward_as) for a known key id, else None."""
        if access_key in self.keys:
            return self.keys[access_key] + (None,)
        found = self.key_dir.get(access_key) if self.key_dir else None
        return found + ("S3RVER",) if found else None

    def check(self, method, raw_path, raw_headers, body):
        """Raises Refusal unless the request carries a valid signature for a known key.

        Returns the key id the request is to be forwarded as, when not its own.
        """
        headers = {}
        for k, v in raw_headers:
            headers.setdefault(k.lower(), v)
        auth = headers.get("authorization")
        if auth is None:
            raise Refusal("AccessDenied", "", "no Authorization header")
        m = AUTH_RE.match(auth.strip())
        if not m:
            raise Refusal("AuthorizationHeaderMalformed", "", f"cannot parse Authorization: {auth[:60]!r}")
        credential, signed_headers, signature = m.groups()
        scope = credential.split("/")
        if len(scope) != 5 or scope[4] != "aws4_request":
            raise Refusal("AuthorizationHeaderMalformed", "", f"bad credential scope {credential!r}")
        access_key, scope_date, region, service = scope[:4]
        known = self.lookup(access_key)
        if known is None:
            raise Refusal("InvalidAccessKeyId", "", f"unknown access key id {access_key!r}")
        secret, token, forward_as = known
        if service != self.service:
            raise Refusal("SignatureDoesNotMatch", "", f"scope names service {service!r}")
        amz_date = headers.get("x-amz-date", "")
        try:
            when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            raise Refusal("AccessDenied", "", f"missing or bad X-Amz-Date {amz_date!r}") from None
        if scope_date != amz_date[:8]:
            raise Refusal("SignatureDoesNotMatch", "", "scope date differs from X-Amz-Date")
        if abs(datetime.datetime.now(datetime.timezone.utc) - when) > MAX_SKEW:
            raise Refusal("RequestTimeTooSkewed", "", f"X-Amz-Date {amz_date} too far from now")
        if token is not None and headers.get("x-amz-security-token") != token:
            raise Refusal("InvalidToken", "", "missing or wrong X-Amz-Security-Token")
        names = signed_headers.split(";")
        if "host" not in names or names != sorted(set(names)):
            raise Refusal("SignatureDoesNotMatch", "", f"SignedHeaders {signed_headers!r} unsorted or without host")
        if token is not None and "x-amz-security-token" not in names:
            raise Refusal("SignatureDoesNotMatch", "", "X-Amz-Security-Token is not signed")

        if self.mode == "s3":
            path_only = raw_path.split("?", 1)[0]
            if s3_canonical_path(path_only) != path_only:
                raise Refusal("SignatureDoesNotMatch", "",
                              f"path {path_only!r} is not canonically encoded ({s3_canonical_path(path_only)!r})")
            content_sha = headers.get("x-amz-content-sha256")
            if content_sha is None:
                raise Refusal("AccessDenied", "", "no X-Amz-Content-SHA256 header")
            if re.fullmatch(r"[0-9a-f]{64}", content_sha) and hashlib.sha256(body).hexdigest() != content_sha:
                raise Refusal("XAmzContentSHA256Mismatch", "", "body does not hash to X-Amz-Content-SHA256")
            signer = ExactS3Signer(Credentials(access_key, secret, token), service, region)
        else:
            signer = ExactSigner(Credentials(access_key, secret, token), service, region)
        signer.signed_names = names
        signer.raw_headers = raw_headers

        request = AWSRequest(method=method, url="http://" + headers.get("host", "") + raw_path,
                             headers={}, data=body)
        if "x-amz-content-sha256" in headers:
            request.headers["X-Amz-Content-SHA256"] = headers["x-amz-content-sha256"]
        request.context["timestamp"] = amz_date
        canonical = signer.canonical_request(request)
        string_to_sign = signer.string_to_sign(request, canonical)
        expected = signer.signature(string_to_sign, request)
        if expected != signature:
            refusal = Refusal("SignatureDoesNotMatch", "", "canonical request was:\n" + canonical)
            refusal.canonical, refusal.string_to_sign = canonical, string_to_sign
            raise refusal
        return forward_as


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # TCP_NODELAY on accepted sockets
    verifier = None
    upstream = None

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, headers, body, head=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and not head:
            self.wfile.write(body)

    def _refuse(self, refusal):
        self.log_message("REFUSED %s %s: %s %s", self.command, self.path, refusal.code, refusal.detail)
        if self.verifier.mode == "s3":
            status, message = S3_ERRORS[refusal.code]
            details = ""
            if refusal.canonical is not None:
                details = "<StringToSign>%s</StringToSign><CanonicalRequest>%s</CanonicalRequest>" % (
                    xml_escape(refusal.string_to_sign), xml_escape(refusal.canonical))
            body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>"
                    "%s</Error>" % (refusal.code, message, details)).encode()
            self._send(status, [("Content-Type", "application/xml")], body, head=self.command == "HEAD")
        else:
            kind, message = DYNAMODB_ERRORS[refusal.code]
            if refusal.canonical is not None:
                message += (" Check your AWS Secret Access Key and signing method. Consult the service "
                            "documentation for details.\n\nThe Canonical String for this request should have "
                            "been\n'%s'\n\nThe String-to-Sign should have been\n'%s'\n"
                            % (refusal.canonical, refusal.string_to_sign))
            body = json.dumps({"__type": "com.amazon.coral.service#" + kind, "message": message}).encode()
            self._send(400, [("Content-Type", "application/x-amz-json-1.0")], body)

    def _upstream_connection(self, fresh=False):
        conn = getattr(self, "_conn", None)
        if conn is None or fresh:
            if conn is not None:
                conn.close()
            conn = http.client.HTTPConnection(*self.upstream, timeout=30)
            conn.connect()
            conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._conn = conn
        return conn

    def _forward(self, body, forward_as=None):
        headers = [(k, v) for (k, v) in self.headers.items() if k.lower() not in HOP_BY_HOP]
        if forward_as:
            headers = [(k, re.sub(r"Credential=[^/]+/", f"Credential={forward_as}/", v, count=1)
                        if k.lower() == "authorization" else v) for (k, v) in headers]
        if body or self.command not in ("GET", "HEAD", "DELETE"):
            headers = [(k, v) for (k, v) in headers if k.lower() != "content-length"]
            headers.append(("Content-Length", str(len(body))))
        for attempt in (0, 1):
            try:
                conn = self._upstream_connection(fresh=attempt == 1)
                conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
                for k, v in headers:
                    conn.putheader(k, v)
                conn.endheaders(body or None)
                response = conn.getresponse()
                data = response.read()
                break
            except (ConnectionError, http.client.HTTPException, OSError) as e:
                self._conn = None
                if attempt == 1 or isinstance(e, ConnectionRefusedError):
                    self.log_message("upstream %s:%d unreachable: %s", *self.upstream, e)
                    self._send(502, [("Content-Type", "text/plain")], b"upstream unreachable\n",
                               head=self.command == "HEAD")
                    return
        out = [(k, v) for (k, v) in response.getheaders() if k.lower() not in HOP_BY_HOP | {"content-length"}]
        if self.command == "HEAD":
            self.send_response(response.status, response.reason)
            for k, v in out:
                self.send_header(k, v)
            length = response.getheader("Content-Length")
            if length is not None:
                self.send_header("Content-Length", length)
            self.end_headers()
        else:
            self.send_response(response.status, response.reason)
            for k, v in out:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if data:
                self.wfile.write(data)
        if response.will_close:
            self._conn = None

    def _handle(self):
        try:
            body = self._read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        try:
            forward_as = self.verifier.check(self.command, self.path, self.headers.items(), body)
        except Refusal as refusal:
            self._refuse(refusal)
            return
        self._forward(body, forward_as)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = _handle

    def finish(self):
        conn = getattr(self, "_conn", None)
        if conn is not None:
            conn.close()
        super().finish()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--mode", choices=("s3", "dynamodb"), required=True)
    parser.add_argument("--listen", type=host_port, required=True, help="HOST:PORT")
    parser.add_argument("--upstream", type=host_port, required=True, help="HOST:PORT")
    parser.add_argument("--keys-file")
    parser.add_argument("--keys-dir")
    args = parser.parse_args()

    handler = type("Handler", (ProxyHandler,), {
        "verifier": Verifier(args.mode, load_keys(args.keys_file),
                             KeyDirectory(args.keys_dir) if args.keys_dir else None),
        "upstream": args.upstream,
    })
    server = Server(args.listen, handler)
    sys.stderr.write("sigv4-proxy (%s) on %s:%d -> %s:%d\n" % ((args.mode,) + args.listen + args.upstream))
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
