"""A TCP relay for the tests, run on threads of the test's own process: a route to a server
that the test moves, slows or cuts.

    relay = TcpRelay("127.0.0.3", 3306, ("127.0.0.2", 3306))
    relay.target = ("127.0.0.1", 3306)   # new connections go there; open ones stay where they are
    relay.delay = 2.5                    # new connections: each chunk from the server held 2.5 s
    relay.cut()                          # closes every open connection
    relay.close()

Each accepted connection is forwarded to the target, with the delay, current when it was
accepted: moving the route leaves the sessions already open on the old server, as a DNS
change or a proxy reload without cutting sessions does.
"""

import socket
import threading
import time


class TcpRelay:
    def __init__(self, host, port, target):
        self.target = target
        self.delay = 0.0
        self.accepted = 0
        self._lock = threading.Lock()
        self._open = set()
        self._sock = socket.create_server((host, port))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(client, self.target, self.delay), daemon=True).start()

    def _serve(self, client, target, delay):
        try:
            server = socket.create_connection(target, timeout=5)
        except OSError:
            client.close()
            return
        server.settimeout(None)
        with self._lock:
            self._open.update((client, server))
        up = threading.Thread(target=self._pump, args=(client, server, 0.0), daemon=True)
        up.start()
        self._pump(server, client, delay)
        up.join()
        with self._lock:
            self._open.difference_update((client, server))
        client.close()
        server.close()

    @staticmethod
    def _pump(src, dst, delay):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if delay:
                    time.sleep(delay)
                dst.sendall(data)
        except OSError:
            pass
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        """Resets every connection open through the relay."""
        with self._lock:
            for s in self._open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        # shutdown() wakes the accepting thread, which holds the socket until accept() returns.
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self.cut()
