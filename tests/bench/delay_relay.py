"""A TCP relay that holds every byte back by a fixed time in each direction, one delay per listening
port: the bench's stand-in for a slow network path in front of a peer (no `tc netem` here).

Each direction of a connection has a reader and a writer thread: the reader stamps every chunk with
the time it may leave, the writer sends it then. So the delay is a latency, not a pause per chunk:
a stream keeps flowing at full speed, only later, and a round trip costs twice the delay.

Every accepted connection is recorded with its listening port and the first bytes the client sent
(enough for a VLESS request's version and user id), so a test can tell which client came by which
path.

As a library: `relay = DelayRelay(); port = relay.add(("127.0.0.1", 1234), delay_ms=100)`,
`relay.connections()`, `relay.stop()`. As a program: delay_relay.py UPSTREAM_PORT DELAY_MS [...],
one listening port printed per pair.
"""
import collections
import queue
import socket
import sys
import threading
import time

HEAD_BYTES = 32
_CHUNK = 65536

Connection = collections.namedtuple("Connection", "port head")


class DelayRelay:
    def __init__(self, bind="127.0.0.1"):
        self.bind = bind
        self._lock = threading.Lock()
        self._connections = []
        self._heads = {}  # id -> bytearray, filled while the connection's first bytes arrive
        self._listeners = []
        self._sockets = set()
        self._stopping = False

    def add(self, upstream, delay_ms):
        """Listens on a new port whose connections go to `upstream` (host, port) `delay_ms` later in
        each direction; returns the port."""
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.bind, 0))
        listener.listen(128)
        port = listener.getsockname()[1]
        self._listeners.append(listener)
        threading.Thread(target=self._accept, args=(listener, port, upstream, delay_ms / 1000.0),
                         daemon=True).start()
        return port

    def connections(self):
        """The connections so far, in accept order, each as (listening port, first bytes)."""
        with self._lock:
            return [Connection(port, bytes(self._heads[key])) for key, port in self._connections]

    def stop(self):
        self._stopping = True
        for s in self._listeners:
            s.close()
        with self._lock:
            live = list(self._sockets)
        for s in live:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    # ---- the work ----

    def _accept(self, listener, port, upstream, delay):
        while not self._stopping:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(upstream, timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            key = object()
            with self._lock:
                self._connections.append((key, port))
                self._heads[key] = bytearray()
                self._sockets.update((client, server))
            done = threading.Barrier(2, action=lambda c=client, s=server: self._close(c, s))
            self._pipe(client, server, delay, key, done)
            self._pipe(server, client, delay, None, done)

    def _pipe(self, src, dst, delay, head_key, done):
        """One direction: chunks leave `delay` seconds after they came, and the end follows the last
        chunk just as late."""
        pending = queue.Queue()

        def reader():
            while True:
                try:
                    data = src.recv(_CHUNK)
                except OSError:
                    data = b""
                if head_key is not None and data:
                    with self._lock:
                        head = self._heads[head_key]
                        head += data[:max(0, HEAD_BYTES - len(head))]
                pending.put((time.monotonic() + delay, data))
                if not data:
                    return

        def writer():
            try:
                while True:
                    due, data = pending.get()
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    done.wait(timeout=600)
                except threading.BrokenBarrierError:
                    pass

        threading.Thread(target=reader, daemon=True).start()
        threading.Thread(target=writer, daemon=True).start()

    def _close(self, *sockets):
        with self._lock:
            self._sockets.difference_update(sockets)
        for s in sockets:
            s.close()


def main(argv):
    if len(argv) < 2 or len(argv) % 2:
        sys.exit("usage: delay_relay.py UPSTREAM_PORT DELAY_MS [UPSTREAM_PORT DELAY_MS ...]")
    relay = DelayRelay()
    for i in range(0, len(argv), 2):
        print(relay.add(("127.0.0.1", int(argv[i])), int(argv[i + 1])), flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        relay.stop()


if __name__ == "__main__":
    main(sys.argv[1:])
