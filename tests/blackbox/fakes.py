"""Small fakes on loopback for the black-box tests: servers that answer what a test says and
record what they were sent. FakeEndpoint speaks HTTP; FakeDocumentServer speaks the document
database's wire protocol just far enough for a client to log in."""

import base64
import datetime
import http.server
import socket
import struct
import threading

import bson

SILENT = object()


class Trickle:
    """An answer sent a byte at a time: the status line and headers, then `length` bytes of body,
    one every `gap` seconds, until the server is closed or the client hangs up."""

    def __init__(self, status, length, gap):
        self.status, self.length, self.gap = status, length, gap


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body


class _Server(http.server.ThreadingHTTPServer):
    # The service's 64 workers may connect at once: with the default backlog of 5 some of
    # their connects are dropped and time out (1 s).
    request_queue_size = 128


class FakeEndpoint:
    """An HTTP server on 127.0.0.1 answering with answer(request) -> (status, body), (status,
    body, reason phrase), a Trickle or SILENT.

    Every request is recorded in .requests; SILENT keeps the connection open without a word
    until the server is closed.
    """

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self.closing = threading.Event()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                fake.requests.append(req)
                reply = fake.answer(req)
                if reply is SILENT:
                    fake.closing.wait(10)
                    self.close_connection = True
                    return
                if isinstance(reply, Trickle):
                    self.close_connection = True
                    self.send_response(reply.status)
                    self.send_header("Content-Length", str(reply.length))
                    self.end_headers()
                    try:
                        self.wfile.flush()
                        for _ in range(reply.length):
                            if fake.closing.wait(reply.gap):
                                return
                            self.wfile.write(b"x")
                            self.wfile.flush()
                    except OSError:  # the client hung up
                        pass
                    return
                status, data, *reason = reply
                data = data.encode() if isinstance(data, str) else data
                self.send_response(status, *reason)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_PUT = do_POST = _handle

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013


class FakeDocumentServer:
    """A document database on 127.0.0.1 that answers the handshake (hello, legacy isMaster) as
    a standalone primary and refuses every SASL login: saslStart is answered {ok: 0, errmsg:
    refusal(user, password)}, with the user and password taken from the PLAIN payload
    (authzid NUL user NUL password, as bytes or base64 text). Each (user, password) it was sent is in .logins.
    Speaks OP_QUERY (the first handshake) and OP_MSG; no compression, no TLS."""

    HELLO = {"ok": 1.0, "ismaster": True, "isWritablePrimary": True, "helloOk": True, "minWireVersion": 0,
             "maxWireVersion": 13, "maxBsonObjectSize": 16 * 1024 * 1024, "maxMessageSizeBytes": 48_000_000,
             "maxWriteBatchSize": 100_000, "logicalSessionTimeoutMinutes": 30}

    def __init__(self, refusal):
        self.refusal = refusal
        self.logins = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closing = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError
            data += chunk
        return data

    def _answer(self, command):
        name = next(iter(command), "").lower()
        if name in ("hello", "ismaster"):
            return {**self.HELLO, "localTime": datetime.datetime.now(datetime.timezone.utc)}
        if name == "saslstart":
            payload = command.get("payload", b"")  # some clients send it base64 text
            payload = base64.b64decode(payload) if isinstance(payload, str) else bytes(payload)
            _, user, password = payload.split(b"\0", 2)
            user, password = user.decode(), password.decode()
            self.logins.append((user, password))
            return {"ok": 0.0, "errmsg": self.refusal(user, password), "code": 18,
                    "codeName": "AuthenticationFailed"}
        return {"ok": 1.0}

    def _serve(self, conn):
        with conn:
            try:
                while True:
                    length, request_id, _, opcode = struct.unpack("<iiii", self._read(conn, 16))
                    body = self._read(conn, length - 16)
                    if opcode == OP_QUERY:
                        at = body.index(b"\0", 4) + 1 + 8  # flags, collection name, skip and count
                        command = bson.decode(body[at:at + struct.unpack_from("<i", body, at)[0]])
                        doc = bson.encode(self._answer(command))
                        reply = struct.pack("<iqii", 0, 0, 0, 1) + doc
                        reply_op = OP_REPLY
                    elif opcode == OP_MSG:
                        assert body[4] == 0, "the command is the first section"
                        command = bson.decode(body[5:5 + struct.unpack_from("<i", body, 5)[0]])
                        reply = struct.pack("<I", 0) + b"\0" + bson.encode(self._answer(command))
                        reply_op = OP_MSG
                    else:
                        return
                    conn.sendall(struct.pack("<iiii", 16 + len(reply), request_id + 1, request_id, reply_op) + reply)
            except (ConnectionError, OSError):
                return

    def close(self):
        self.closing = True
        self.listener.close()
