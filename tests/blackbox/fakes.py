"""Small HTTP fakes on loopback for the black-box tests: servers that answer what a test
says and record what they were sent."""

import http.server
import threading

SILENT = object()


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body


class FakeEndpoint:
    """An HTTP server on 127.0.0.1 answering with answer(request) -> (status, body), (status,
    body, reason phrase) or SILENT.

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
                status, data, *reason = reply
                data = data.encode() if isinstance(data, str) else data
                self.send_response(status, *reason)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_PUT = do_POST = _handle

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()
