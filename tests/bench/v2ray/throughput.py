#!/usr/bin/env python3
"""Throughput benchmark of the core's client side against v2ray's (a benchmark, not a test).

The same path twice: SOCKS5 in, VLESS out to Debian's v2ray as the node, its freedom outbound, a
counting sink on 127.0.0.1. Once with our core (kelpa_core_host of an optimised native build without
sanitizers), once with v2ray itself as the client (its SOCKS inbound and VLESS outbound). Measures:

  - one connection carrying 1 GiB up to the sink: throughput and the client side's CPU seconds per GiB;
  - 200 concurrent connections of 1 MiB each: wall time and CPU seconds;
  - connection set-up: connect, SOCKS handshake and the first echoed byte, sequentially, median and p90.

    throughput.py [--build DIR] [--gib N] [--tls]

With no --build it configures and builds build/bench (Release, no sanitizers) first.
"""
import argparse
import concurrent.futures
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
UUID = "6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162"
CHUNK = memoryview(os.urandom(1 << 20))


def build_host(build):
    if build is None:
        build = os.path.join(ROOT, "build", "bench")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DKELPA_SANITIZE=OFF", "-DKELPA_TEST_HOOKS=ON", "-DCMAKE_CXX_FLAGS=-Wno-error=restrict"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "kelpa_core_host"], check=True,
                       stdout=subprocess.DEVNULL)
    return os.path.join(build, "core", "kelpa_core_host")


def send_to_sink(socks_port, sink_port, nbytes, auth):
    s, _, reply = peer.socks_connect(socks_port, auth[0] if auth else None, auth[1] if auth else None,
                                     "127.0.0.1", sink_port, timeout=600)
    if reply != 0:
        raise RuntimeError("SOCKS reply %r" % reply)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(nbytes.to_bytes(8, "big"))
    left = nbytes
    while left > 0:
        n = min(left, len(CHUNK))
        s.sendall(CHUNK[:n])
        left -= n
    answer = peer.recv_all(s).decode()
    s.close()
    if answer.strip() != str(nbytes):
        raise RuntimeError("the sink counted %r of %d bytes" % (answer, nbytes))


def setup_times(socks_port, echo_port, auth, count=100):
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        s, _, reply = peer.socks_connect(socks_port, auth[0] if auth else None, auth[1] if auth else None,
                                         "127.0.0.1", echo_port)
        if reply != 0:
            raise RuntimeError("SOCKS reply %r" % reply)
        s.sendall(b"x")
        if peer.recv_exact(s, 1) != b"x":
            raise RuntimeError("no echo")
        times.append(time.perf_counter() - t0)
        s.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)]


def measure(name, socks_port, process, sink, echo, auth, gib):
    result = {"name": name}
    send_to_sink(socks_port, sink.port, 1 << 20, auth)  # warm up
    cpu0, t0 = process.cpu_seconds(), time.perf_counter()
    send_to_sink(socks_port, sink.port, gib << 30, auth)
    wall, cpu = time.perf_counter() - t0, process.cpu_seconds() - cpu0
    result["single_mib_s"] = (gib << 10) / wall
    result["single_cpu_per_gib"] = cpu / gib
    cpu0, t0 = process.cpu_seconds(), time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(200) as pool:
        list(pool.map(lambda _: send_to_sink(socks_port, sink.port, 1 << 20, auth), range(200)))
    wall, cpu = time.perf_counter() - t0, process.cpu_seconds() - cpu0
    result["many_wall_s"] = wall
    result["many_mib_s"] = 200 / wall
    result["many_cpu_per_gib"] = cpu / (200 / 1024)
    result["setup_median_ms"], result["setup_p90_ms"] = (v * 1000 for v in setup_times(socks_port, echo.port, auth))
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", help="a native build folder with core/kelpa_core_host (optimised, no sanitizers)")
    p.add_argument("--gib", type=int, default=1)
    p.add_argument("--tls", action="store_true", help="VLESS over TLS instead of plain TCP")
    a = p.parse_args()
    host_path = build_host(a.build)
    os.environ["KELPA_CORE_HOST"] = host_path
    tmp = peer.temp_folder("bench")
    ca, cert, key = peer.make_test_ca(tmp)
    server = peer.V2rayServer(tmp, UUID, cert, key)
    sink = peer.TcpServer(peer.count_handler)
    echo = peer.TcpServer(peer.echo_handler)
    results = []
    try:
        node_port = server.tls_port if a.tls else server.tcp_port
        stream = {"network": "tcp"}
        if a.tls:
            stream.update({"security": "tls", "tlsSettings": {"serverName": peer.NODE_NAME}})
        port = peer.free_port()
        doc = {"inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "tag": "probe-in",
                             "settings": {"auth": "password", "accounts": [{"user": "probe0", "pass": "pw"}]}}],
               "outbounds": [{"protocol": "vless", "tag": "node", "streamSettings": stream,
                              "settings": {"vnext": [{"address": "127.0.0.1", "port": node_port,
                                                      "users": [{"id": UUID, "encryption": "none"}]}]}}]}
        host = peer.CoreHost(tmp)
        reply = host.start(doc, settings={"extra_ca_pem_files": [ca]})
        if reply.get("success") is not True:
            raise RuntimeError("runXray: %r" % reply)
        try:
            results.append(measure("our core", port, host, sink, echo, ("probe0", "pw"), a.gib))
        finally:
            host.stop()
        client = peer.V2rayClient(tmp, UUID, node_port, ca if a.tls else None)
        try:
            results.append(measure("v2ray", client.socks_port, client.process, sink, echo, None, a.gib))
        finally:
            client.stop()
    finally:
        server.stop()
        sink.stop()
        echo.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    rows = [("1 GiB, one connection (MiB/s)", "single_mib_s", "%.0f"),
            ("  CPU seconds per GiB", "single_cpu_per_gib", "%.2f"),
            ("200 x 1 MiB, concurrent (MiB/s)", "many_mib_s", "%.0f"),
            ("  wall seconds", "many_wall_s", "%.2f"),
            ("  CPU seconds per GiB", "many_cpu_per_gib", "%.2f"),
            ("set-up to first echo, median (ms)", "setup_median_ms", "%.2f"),
            ("set-up to first echo, p90 (ms)", "setup_p90_ms", "%.2f")]
    print("%-36s" % ("VLESS over " + ("TLS" if a.tls else "TCP")) + "".join("%14s" % r["name"] for r in results))
    for label, key, fmt in rows:
        print("%-36s" % label + "".join("%14s" % (fmt % r[key]) for r in results))
    if len(results) == 2:
        print("throughput ratio (ours / v2ray): one connection %.2f, concurrent %.2f" %
              (results[0]["single_mib_s"] / results[1]["single_mib_s"],
               results[0]["many_mib_s"] / results[1]["many_mib_s"]))


if __name__ == "__main__":
    main()
