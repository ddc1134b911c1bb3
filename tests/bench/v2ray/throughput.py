#!/usr/bin/env python3
"""Our core's client side against v2ray's, side by side in one run (a benchmark, not a test).

The same path for both: SOCKS5 into the client, VLESS to Debian's v2ray as the node (over TCP and
over TLS with a test CA made here), its freedom outbound, a load server on 127.0.0.1. The client is
once our core (kelpa_core_host of an optimised native build without sanitizers), once v2ray itself
(its SOCKS inbound and VLESS outbound). Each client runs in a process of its own, so its CPU time and
memory are its own. Rows, for TCP and TLS:

  - one connection carrying N MiB down (the server sends) and up (the client sends);
  - 8 connections at once carrying N/8 MiB each, down and up;
  - connection set-up: connect, SOCKS handshake and the first echoed byte, one after another;
  - the client's resident memory after the 8-connection rows.

Throughput is MiB/s (median over the rounds), with the client's CPU seconds per GiB moved. Rounds
are interleaved (every row of every client once per round), so a machine whose load changes during
the run shifts both columns alike; the load average is printed with the table.

    throughput.py [--build DIR] [--base DIR] [--mib N] [--rounds N] [--setups N] [--only tcp|tls]

--base adds a column for another build of ours (an earlier commit), for before/after figures in the
same run. With no --build it configures and builds build/bench (Release, no sanitizers) first. Everything it
opens is on 127.0.0.1; every socket has a time limit.
"""
import argparse
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
UUID = "6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162"
CHUNK = memoryview(os.urandom(1 << 20))
TIMEOUT = 120  # seconds any one socket call may take
PARALLEL = 8


def build_host(build):
    """The host program of an optimised build without sanitizers (the bench build)."""
    if build is None:
        build = os.path.join(ROOT, "build", "bench")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DKELPA_SANITIZE=OFF", "-DKELPA_TEST_HOOKS=ON"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "kelpa_core_host"], check=True,
                       stdout=subprocess.DEVNULL)
    return os.path.join(build, "core", "kelpa_core_host")


# --- the load server (its own process: --serve) -------------------------------------------------
# One port; each connection speaks the load protocol of peer.serve_load.

def serve_one(c):
    c.settimeout(TIMEOUT)
    peer.serve_load(c, CHUNK)


def serve():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    print(s.getsockname()[1], flush=True)

    peer.serve_forever([s], serve_one)
    sys.stdin.read()  # until the benchmark ends


# --- the client's side --------------------------------------------------------------------------

def open_through(socks_port, server_port):
    s, _, reply = peer.socks_connect(socks_port, None, None, "127.0.0.1", server_port, timeout=TIMEOUT)
    if s is None or reply != 0:
        raise RuntimeError("SOCKS connect failed (reply %r)" % reply)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def upload(socks_port, server_port, nbytes):
    s = open_through(socks_port, server_port)
    try:
        s.sendall(b"U" + struct.pack(">Q", nbytes))
        left = nbytes
        while left > 0:
            n = min(left, len(CHUNK))
            s.sendall(CHUNK[:n])
            left -= n
        answer = peer.recv_exact(s, len(b"%d\n" % nbytes))
    finally:
        s.close()
    if answer != b"%d\n" % nbytes:
        raise RuntimeError("the server counted %r of %d bytes" % (answer, nbytes))


def download(socks_port, server_port, nbytes):
    s = open_through(socks_port, server_port)
    buf = bytearray(1 << 20)
    got = 0
    try:
        s.sendall(b"D" + struct.pack(">Q", nbytes))
        while got < nbytes:
            n = s.recv_into(buf)
            if n == 0:
                break
            got += n
    finally:
        s.close()
    if got != nbytes:
        raise RuntimeError("%d of %d bytes came down" % (got, nbytes))


def transfer(client, server_port, direction, connections, nbytes):
    """Moves `nbytes` over `connections` connections at once; (MiB/s, client CPU seconds per GiB)."""
    each = nbytes // connections
    move = download if direction == "down" else upload
    errors = []

    def one():
        try:
            move(client.socks_port, server_port, each)
        except (OSError, RuntimeError) as e:
            errors.append(e)
    threads = [threading.Thread(target=one) for _ in range(connections)]
    cpu0, t0 = client.cpu_seconds(), time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall, cpu = time.perf_counter() - t0, client.cpu_seconds() - cpu0
    if errors:
        raise RuntimeError("%s, %s %d: %s" % (client.name, direction, connections, errors[0]))
    moved = each * connections
    return moved / (1 << 20) / wall, cpu / (moved / (1 << 30))


def setup_median(client, server_port, count):
    """Median milliseconds from connect to the first echoed byte, one connection after another."""
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        s = open_through(client.socks_port, server_port)
        try:
            s.sendall(b"Ex")
            if peer.recv_exact(s, 1) != b"x":
                raise RuntimeError(client.name + ": no echo")
        finally:
            s.close()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


class Client:
    def __init__(self, name, socks_port, process, stop):
        self.name, self.socks_port, self._process, self._stop = name, socks_port, process, stop

    def cpu_seconds(self):
        return self._process.cpu_seconds()

    def rss_mib(self):
        with open("/proc/%d/status" % self._process.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        self._stop()


def start_ours(tmp, name, node_port, tls, ca, host_path):
    stream = {"network": "tcp"}
    if tls:
        stream.update({"security": "tls", "tlsSettings": {"serverName": peer.NODE_NAME}})
    port = peer.free_port()
    doc = {"inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "tag": "socks-in"}],
           "outbounds": [{"protocol": "vless", "tag": "node", "streamSettings": stream,
                          "settings": {"vnext": [{"address": "127.0.0.1", "port": node_port,
                                                  "users": [{"id": UUID, "encryption": "none"}]}]}}]}
    folder = os.path.join(tmp, name.replace(" ", "-"))
    os.mkdir(folder)
    os.environ["KELPA_CORE_HOST"] = host_path
    host = peer.CoreHost(folder)
    reply = host.start(doc, settings={"extra_ca_pem_files": [ca]})
    if reply.get("success") is not True:
        raise RuntimeError("runXray: %r" % reply)
    return Client(name, port, host.process, host.stop)


def start_v2ray(tmp, name, node_port, tls, ca):
    folder = os.path.join(tmp, name.replace(" ", "-"))
    os.mkdir(folder)
    c = peer.V2rayClient(folder, UUID, node_port, ca if tls else None)
    return Client(name, c.socks_port, c.process, c.stop)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--build",
                   help="a native build folder with core/kelpa_core_host (optimised, no sanitizers)")
    p.add_argument("--base", help="another build folder of ours, measured as a column of its own")
    p.add_argument("--mib", type=int, default=1024, help="MiB per row and direction (default 1024)")
    p.add_argument("--rounds", type=int, default=3, help="interleaved rounds, medians reported (default 3)")
    p.add_argument("--setups", type=int, default=100, help="connections per set-up measurement (default 100)")
    p.add_argument("--only", choices=("tcp", "tls"), help="run only one security")
    a = p.parse_args()
    if a.serve:
        serve()
        return 0
    host_path = build_host(a.build)
    base_path = None if a.base is None else os.path.join(a.base, "core", "kelpa_core_host")
    names = ["v2ray", "ours"] + ([] if base_path is None else ["base"])
    tmp = peer.temp_folder("bench")
    ca, cert, key = peer.make_test_ca(tmp)
    node = peer.V2rayServer(tmp, UUID, cert, key)
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    securities = [a.only] if a.only else ["tcp", "tls"]
    clients = {}
    nbytes = a.mib << 20
    cells = {}  # (security, row, client) -> list of values
    load_before = loadavg()
    try:
        server_port = int(server.stdout.readline())
        for sec in securities:
            port = node.tls_port if sec == "tls" else node.tcp_port
            clients[sec] = [start_ours(tmp, "ours " + sec, port, sec == "tls", ca, host_path),
                            start_v2ray(tmp, "v2ray " + sec, port, sec == "tls", ca)]
            if base_path is not None:
                clients[sec].append(start_ours(tmp, "base " + sec, port, sec == "tls", ca, base_path))
        for c in (c for cs in clients.values() for c in cs):
            upload(c.socks_port, server_port, 1 << 20)  # warm up
        for rnd in range(a.rounds):
            for sec in securities:
                for conns in (1, PARALLEL):
                    for direction in ("down", "up"):
                        order = clients[sec] if rnd % 2 == 0 else clients[sec][::-1]
                        for c in order:
                            mib_s, cpu = transfer(c, server_port, direction, conns, nbytes)
                            key = (sec, "%d %s" % (conns, direction), c.name.split()[0])
                            cells.setdefault(key, []).append((mib_s, cpu))
                    if conns == PARALLEL:
                        for c in clients[sec]:
                            cells.setdefault((sec, "rss", c.name.split()[0]), []).append((c.rss_mib(), 0))
                for c in clients[sec]:
                    cells.setdefault((sec, "setup", c.name.split()[0]), []).append(
                        (setup_median(c, server_port, a.setups), 0))
    finally:
        for c in (c for cs in clients.values() for c in cs):
            c.stop()
        server.stdin.close()
        server.wait(timeout=10)
        node.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    def med(sec, row, who, i=0):
        return statistics.median(v[i] for v in cells[(sec, row, who)])

    print("client side, SOCKS5 -> client -> VLESS -> v2ray node -> freedom -> 127.0.0.1; %d MiB per row, "
          "median of %d interleaved rounds; load average %s before, %s after" %
          (a.mib, a.rounds, load_before, loadavg()))
    width = 20

    def line(label, cells, ratios):
        print("%-28s" % label + "".join("%*s" % (width, c) for c in cells) +
              "".join("%*s" % (width, r) for r in ratios))
    others = [n for n in names if n != "v2ray"]
    line("row", [n + " MiB/s, s/GiB" for n in names], [n + " / v2ray" for n in others])
    for sec in securities:
        for conns in (1, PARALLEL):
            for direction in ("down", "up"):
                row = "%d %s" % (conns, direction)
                speed = {n: med(sec, row, n) for n in names}
                cpu = {n: med(sec, row, n, 1) for n in names}
                line("%s %d x %d MiB %s" % (sec.upper(), conns, a.mib // conns, direction),
                     ["%.0f, %.2f" % (speed[n], cpu[n]) for n in names],
                     ["%.2f, CPU %.2f" % (speed[n] / speed["v2ray"], cpu[n] / cpu["v2ray"]) for n in others])
        setup = {n: med(sec, "setup", n) for n in names}
        line("%s set-up median (ms)" % sec.upper(), ["%.2f" % setup[n] for n in names],
             ["%.2f" % (setup[n] / setup["v2ray"]) for n in others])
        rss = {n: med(sec, "rss", n) for n in names}
        line("%s RSS after %d conns (MiB)" % (sec.upper(), PARALLEL), ["%.0f" % rss[n] for n in names],
             ["%.2f" % (rss[n] / rss["v2ray"]) for n in others])
    return 0


if __name__ == "__main__":
    sys.exit(main())
