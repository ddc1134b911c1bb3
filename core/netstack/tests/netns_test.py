#!/usr/bin/env python3
"""The stack on a real TUN device: inside a network namespace of its own, the device kt0 takes the
two /1 routes, netstack_tun_relay runs the stack on it and relays every TCP flow to the same port on
127.0.0.1 and every UDP datagram to a UDP socket there. curl and Python sockets then talk to far
addresses that only the stack answers, and the bytes are checked; one 256 MiB flow gives the
throughput beside the same transfer straight over loopback.

    netns_test.py RELAY_PROGRAM      (as root; exits 77 when namespaces or /dev/net/tun are missing)
"""
import hashlib
import http.server
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
DEVICE = "kt0"
ADAPTER = "172.19.0.1/30"
STACK = "172.19.0.2"
MTU = 1500
ECHO_PORT = 7007
HTTP_PORT = 8080
BULK_PORT = 9009
BULK_BYTES = 256 * 1024 * 1024
BLOCK = random.Random(7).randbytes(1 << 20)

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(*args):
    subprocess.run(args, check=True)


# --- local servers on 127.0.0.1 -----------------------------------------------------------------

def serve_forever(server_socket, handler):
    def loop():
        while True:
            try:
                conn, _ = server_socket.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(128)
    return s


def echo_handler(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                conn.shutdown(socket.SHUT_WR)
                return
            conn.sendall(data)


def bulk_handler(conn):
    # Sends BULK_BYTES of the pattern, then closes.
    with conn:
        view = memoryview(BLOCK)
        for _ in range(BULK_BYTES // len(BLOCK)):
            conn.sendall(view)


def udp_echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))

    def loop():
        while True:
            data, peer = s.recvfrom(65535)
            s.sendto(data, peer)
    threading.Thread(target=loop, daemon=True).start()


def start_servers(web_root):
    serve_forever(listener(ECHO_PORT), echo_handler)
    serve_forever(listener(BULK_PORT), bulk_handler)
    udp_echo(ECHO_PORT)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=web_root, **kw)

        def log_message(self, *a):
            pass
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", HTTP_PORT), Quiet)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()


# --- checks through the tunnel --------------------------------------------------------------------

def bulk_download(address):
    """Reads the whole bulk stream, comparing each byte with the pattern; returns (ok, seconds)."""
    s = socket.create_connection((address, BULK_PORT), timeout=60)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    got = 0
    ok = True
    t0 = time.monotonic()
    with s:
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            at = got % len(BLOCK)
            if at + n <= len(BLOCK):
                ok = ok and view[:n] == BLOCK[at:at + n]
            else:
                first = len(BLOCK) - at
                ok = ok and view[:first] == BLOCK[at:] and view[first:n] == BLOCK[:n - first]
            got += n
    return ok and got == BULK_BYTES, time.monotonic() - t0


def echo_exchange(address, payload):
    s = socket.create_connection((address, ECHO_PORT), timeout=30)
    received = bytearray()

    def reader():
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return
            received.extend(chunk)
    t = threading.Thread(target=reader)
    t.start()
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    t.join(60)
    s.close()
    return bytes(received)


def inside(relay):
    run("ip", "link", "set", "lo", "up")
    run("ip", "tuntap", "add", "dev", DEVICE, "mode", "tun")
    run("ip", "addr", "add", ADAPTER, "dev", DEVICE)
    run("ip", "link", "set", DEVICE, "mtu", str(MTU), "up")
    run("ip", "route", "add", "0.0.0.0/1", "dev", DEVICE)
    run("ip", "route", "add", "128.0.0.0/1", "dev", DEVICE)

    web_root = tempfile.mkdtemp(prefix="netstack-web-")
    page = random.Random(3).randbytes(5 * 1024 * 1024 + 123)
    with open(os.path.join(web_root, "file.bin"), "wb") as f:
        f.write(page)
    start_servers(web_root)

    proc = subprocess.Popen([relay, DEVICE, STACK, str(MTU)], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        if line != "ready":
            check(False, "relay started (said %r)" % line)
            return
        run_checks()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out = ""
            check(False, "relay stopped on SIGTERM")
        shutil.rmtree(web_root, ignore_errors=True)
    last = out.strip().splitlines()[-1] if out.strip() else ""
    print("relay: " + last, flush=True)
    check(proc.returncode == 0, "relay exited with 0 (got %s)" % proc.returncode)
    check("connections=0 flows=0" in last, "no connection or flow left after stop")


def run_checks():
    far = "93.184.216.34"
    # HTTP through curl: a 5 MiB file, byte for byte.
    with open(os.path.join(os.environ.get("TMPDIR", "/tmp"), "netstack-curl-%d" % os.getpid()), "w+b") as out:
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "-o", out.name,
                            "http://%s:%d/file.bin" % (far, HTTP_PORT)], capture_output=True, text=True)
        out.seek(0)
        body = out.read()
        os.unlink(out.name)
    expected = random.Random(3).randbytes(5 * 1024 * 1024 + 123)
    check(r.returncode == 0 and hashlib.sha256(body).digest() == hashlib.sha256(expected).digest(),
          "curl fetched 5 MiB over HTTP through the stack (%s)" % (r.stderr.strip() or "identical"))

    # Echo both ways at once, 8 MiB, with a half-close at the end.
    payload = random.Random(5).randbytes(8 * 1024 * 1024)
    check(echo_exchange("10.20.30.40", payload) == payload, "8 MiB echoed through one flow, half-closed")

    # Twenty flows at once to different addresses.
    results = [None] * 20

    def one(i):
        data = random.Random(100 + i).randbytes(200000 + i)
        results[i] = echo_exchange("198.51.100.%d" % (i + 1), data) == data
    threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    check(all(results), "20 parallel flows echoed")

    # A refused connection (nothing listens on that port on 127.0.0.1) comes back as a reset.
    try:
        s = socket.create_connection((far, 1), timeout=10)
        s.settimeout(10)
        data = s.recv(1)
        check(data == b"", "connection to a closed port ends (got %r)" % data)
    except (ConnectionResetError, ConnectionRefusedError):
        check(True, "connection to a closed port is reset")
    except OSError as e:
        check(False, "connection to a closed port: %s" % e)

    # UDP: small datagrams and one that is fragmented on both legs.
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    ok = True
    for size in (1, 100, 1472, 4000, 30000):
        data = random.Random(size).randbytes(size)
        u.sendto(data, (far, ECHO_PORT))
        try:
            answer, peer = u.recvfrom(65535)
        except socket.timeout:
            answer, peer = None, None
        ok = ok and answer == data and peer == (far, ECHO_PORT)
        if not ok:
            print("  UDP %d bytes: answer %s from %s" % (size, None if answer is None else len(answer), peer))
            break
    check(ok, "UDP datagrams of 1 to 30000 bytes echoed from the address they were sent to")
    u.close()

    # One 256 MiB flow through the stack, then the same straight over loopback.
    ok, tun_seconds = bulk_download("203.0.113.9")
    check(ok, "256 MiB flow through the stack, every byte checked")
    ok_direct, direct_seconds = bulk_download("127.0.0.1")
    mib = BULK_BYTES / (1 << 20)
    print("throughput: through the stack %.0f MiB/s (%.2f s), loopback %.0f MiB/s (%.2f s)"
          % (mib / tun_seconds, tun_seconds, mib / direct_seconds, direct_seconds), flush=True)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        sys.exit(1 if failures else 0)
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or shutil.which("unshare") is None \
            or shutil.which("curl") is None or shutil.which("ip") is None:
        print("skipped: needs root, /dev/net/tun, unshare, ip and curl")
        sys.exit(SKIP)
    if subprocess.run(["unshare", "-n", "true"]).returncode != 0:
        print("skipped: cannot create a network namespace")
        sys.exit(SKIP)
    r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside",
                        os.path.abspath(sys.argv[1])])
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
