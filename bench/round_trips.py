"""A counting TCP proxy on 127.0.0.1 that stands between the store's client and
the PostgreSQL server and counts client round trips.

A round trip is a burst of bytes from the client that the server answers:
on each connection, the first server-to-client bytes that arrive after the
client sent something count one, however many packets either burst takes.
Statements sent together in one pipeline therefore count once, and a reply
that arrives in pieces counts once. Connection start-up (TLS probe, start-up
packet, parameter exchange) counts too; the bench subtracts it by measuring
a cycle without runs.

The proxy adds a hop to every exchange, so it is used only in the counting
pass, never while steps are timed.

Each connection gets two threads, one per direction, so that a large
message one way never waits on one the other way.

Thread-safe: `round_trips` may be read from any thread while the proxy runs.
"""

import socket
import threading

_CHUNK = 1 << 18


class CountingProxy:
    """Started on enter, stopped on exit; `port` is where clients connect."""

    def __init__(self, target_port, target_host="127.0.0.1"):
        self.target = (target_host, target_port)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        # Guarded by _lock.
        self._count = 0
        self._sockets = set()
        self._threads = []
        self._closed = False

    @property
    def round_trips(self):
        with self._lock:
            return self._count

    def __enter__(self):
        self._start(self._accept_loop)
        return self

    def __exit__(self, *exc):
        with self._lock:
            self._closed = True
            sockets = list(self._sockets)
            threads = list(self._threads)
        # shutdown() wakes a thread blocked in accept() or recv() on it.
        for s in [self._listener] + sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in threads:
            t.join()
        for s in [self._listener] + sockets:
            s.close()

    def _start(self, target, *args):
        t = threading.Thread(target=target, args=args, name="bench-proxy", daemon=True)
        with self._lock:
            self._threads.append(t)
        t.start()

    def _accept_loop(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                if self._closed:
                    client.close()
                    server.close()
                    return
                self._sockets.update((client, server))
            # One flag per connection, set by the client's direction and
            # cleared by the reply that it counts.
            spoke = [False]
            self._start(self._pump, client, server, spoke, True)
            self._start(self._pump, server, client, spoke, False)

    def _pump(self, source, sink, spoke, from_client):
        while True:
            try:
                data = source.recv(_CHUNK)
            except OSError:
                data = b""
            if not data:
                break
            with self._lock:
                if from_client:
                    spoke[0] = True
                elif spoke[0]:
                    spoke[0] = False
                    self._count += 1
            try:
                sink.sendall(data)
            except OSError:
                break
        # Pass the end on: the peer sees the close as the client or server did.
        for s, how in ((sink, socket.SHUT_WR), (source, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass
