#!/usr/bin/env python3
"""Memory of the core across a flood of connections (a measurement, not a test).

Rounds of N concurrent connections through the core's SOCKS inbound and freedom outbound to an
echo server, all on 127.0.0.1: each sends K KiB and reads them back, and all stay open until every
one is through; then they close together. Prints the core's resident memory (VmRSS of
kelpa_core_host) idle, at its peak and every few seconds after the close, and its open descriptors;
exits 1 when, --settle seconds after the last round, it is more than --slack MB above idle.

    socks_flood.py [--build DIR] [--conns 2000] [--kib 64] [--rounds 2] [--settle 30] [--slack 32]

With no --build it configures and builds build/bench (Release, no sanitizers) first.
"""
import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "v2ray"))
import peer  # noqa: E402
import throughput  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Sampler:
    """The host's highest VmRSS while running."""

    def __init__(self, pid):
        self.pid, self.peak, self.peak_fds, self.stop = pid, 0, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(self.pid))
            self.peak_fds = max(self.peak_fds, fds(self.pid))
            time.sleep(0.05)

    def end(self):
        self.stop = True
        self.thread.join()
        return self.peak, self.peak_fds


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


class Round:
    def __init__(self):
        self.through = 0
        self.all_through = asyncio.Event()


async def one(socks_port, echo_port, payload, rnd):
    reader, writer = await asyncio.open_connection("127.0.0.1", socks_port)
    writer.write(b"\x05\x01\x00")
    if await reader.readexactly(2) != b"\x05\x00":
        raise RuntimeError("SOCKS method refused")
    writer.write(b"\x05\x01\x00\x01" + bytes([127, 0, 0, 1]) + echo_port.to_bytes(2, "big"))
    head = await reader.readexactly(10)
    if head[1] != 0:
        raise RuntimeError("SOCKS reply %d" % head[1])
    writer.write(payload)
    await writer.drain()
    if await reader.readexactly(len(payload)) != payload:
        raise RuntimeError("echo differs")
    rnd.through += 1
    await rnd.all_through.wait()
    writer.close()
    await writer.wait_closed()


async def round_of(socks_port, echo_port, conns, payload):
    rnd = Round()
    tasks = [asyncio.create_task(one(socks_port, echo_port, payload, rnd)) for _ in range(conns)]
    # All stay open until every one has its echo back; then all close together.
    while rnd.through < conns:
        await asyncio.sleep(0.05)
        failed = [t for t in tasks if t.done() and t.exception() is not None]
        if failed:
            raise failed[0].exception()
    rnd.all_through.set()
    await asyncio.gather(*tasks)


async def main_async(args, host_pid, socks_port, echo_port):
    payload = os.urandom(args.kib * 1024)
    idle = rss_kib(host_pid)
    print("idle: rss %.1f MB, fds %d" % (idle / 1024, fds(host_pid)))
    for r in range(1, args.rounds + 1):
        sampler = Sampler(host_pid)
        t0 = time.monotonic()
        await round_of(socks_port, echo_port, args.conns, payload)
        peak, peak_fds = sampler.end()
        print("round %d: %d connections of %d KiB in %.1f s, peak rss %.1f MB, peak fds %d"
              % (r, args.conns, args.kib, time.monotonic() - t0, peak / 1024, peak_fds))
        closed = time.monotonic()
        marks = []
        for at in (1, 5, 10, 20, 30, 50):
            if at > args.settle:
                break
            await asyncio.sleep(max(0.0, closed + at - time.monotonic()))
            marks.append("%ds %.1f MB" % (at, rss_kib(host_pid) / 1024))
        print("  after close: " + ", ".join(marks) + "; fds %d" % fds(host_pid))
    final = rss_kib(host_pid)
    above = (final - idle) / 1024
    print("end: rss %.1f MB, %.1f MB above idle (at most %d wanted)" % (final / 1024, above, args.slack))
    return 0 if above <= args.slack else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--kib", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--settle", type=int, default=30)
    ap.add_argument("--slack", type=int, default=32)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 3 * args.conns + 100
    if hard < need:
        print("socks_flood: the descriptor limit %d is below the %d needed" % (hard, need))
        return 77
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    host = throughput.build_host(args.build)
    socks_port = peer.free_port()
    doc = {
        "inbounds": [{"tag": "in", "protocol": "socks", "listen": "127.0.0.1", "port": socks_port,
                      "settings": {"auth": "noauth", "udp": False}}],
        "outbounds": [{"tag": "direct", "protocol": "freedom"}],
    }
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        proc = subprocess.Popen([host, "run", path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            peer.wait_port(socks_port)

            async def run():
                server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
                echo_port = server.sockets[0].getsockname()[1]
                async with server:
                    return await main_async(args, proc.pid, socks_port, echo_port)
            return asyncio.run(run())
        finally:
            proc.stdin.close()
            proc.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
