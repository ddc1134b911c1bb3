#!/usr/bin/env python3
"""The tun inbound's packet path against the SOCKS path through the same core and against the bare
veth link, side by side in one run (a benchmark, not a test).

Two network namespaces joined by a veth pair. The far side holds Debian's v2ray as the VLESS node
(freedom outbound) and this script's servers (sink, source, echo) on its veth address and on a
far address of its loopback. The client side holds our core (kelpa_core_host of an optimised native
build without sanitizers, KELPA_CORE_LINUX_TUN=1 so the tun inbound gets a Linux TUN device) with a
SOCKS inbound and a tun inbound; the far address is routed into the TUN device. Three paths:

  direct  the client connects over the veth link straight to the servers;
  socks   SOCKS5 into our core, VLESS over the veth to v2ray, freedom to the servers;
  tun     a plain connection to the far address, which only the TUN device routes: our stack,
          then VLESS like the SOCKS path.

For each: one connection carrying N MiB up (client to sink) and N MiB down (source to client),
the core's CPU seconds per GiB moved (and of that, on the TUN path, the device's reader and writer
threads per packet), and the round trip of 64-byte messages on one connection (median, p90) with
what the path adds to the direct one.

    tun_throughput.py [--build DIR] [--mib N] [--mtu 1500[,9000]] [--pings N]

Needs root (namespaces, TUN). With no --build it configures and builds build/bench first. Exits 77
with the reason when it cannot run here.
"""
import argparse
import ctypes
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import time
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "v2ray"))
import peer  # noqa: E402
import throughput  # noqa: E402

SKIP = 77
CLIENT_ADDRESS = "10.232.0.1"
NODE_ADDRESS = "10.232.0.2"
FAR_ADDRESS = "198.51.100.30"  # on the far side's loopback; the client reaches it only through the TUN device
DEVICE = "kelpa0"
ADAPTER = "172.19.0.1/30"  # the client's side of the adapter network; the stack takes .2
SERVER_PORT = 5201
NODE_PORT = 18443
SOCKS_PORT = 10800
USER_ID = "6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162"
CHUNK = memoryview(os.urandom(1 << 20))
PING = b"p" * 64
CLONE_NEWNET = 0x40000000


# --- the far side's servers (run with --serve inside the far namespace) -----------------------------
# One port; each connection speaks the load protocol of peer.serve_load.

def serve_one(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    peer.serve_load(c, CHUNK)


def serve(addresses):
    listeners = []
    for a in addresses:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((a, SERVER_PORT))
        s.listen(64)
        listeners.append(s)

    peer.serve_forever(listeners, serve_one)
    print("ready", flush=True)
    sys.stdin.read()  # until the benchmark ends


# --- namespaces ---------------------------------------------------------------------------------

class Namespace:
    def __init__(self, role):
        self.name = "kelpa-%s-%s" % (role, uuid.uuid4().hex[:6])
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run("ip", "link", "set", "lo", "up")

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def run(self, *argv, check=True):
        return subprocess.run(self.argv(argv), check=check, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def enter(self):
        """Moves this (main) thread into the namespace: the sockets it opens from now on are there."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + self.name)
        finally:
            os.close(fd)

    def close(self):
        subprocess.run(["ip", "netns", "delete", self.name], stderr=subprocess.DEVNULL)


def can_run():
    """None, or why this machine cannot run the benchmark."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and the TUN device"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing"
    if shutil.which("v2ray") is None:
        return "Debian's v2ray is missing (scripts/setup installs it)"
    probe = "kelpa-probe-" + uuid.uuid4().hex[:6]
    if subprocess.run(["ip", "netns", "add", probe], stderr=subprocess.DEVNULL).returncode != 0:
        return "cannot create network namespaces"
    subprocess.run(["ip", "netns", "delete", probe], stderr=subprocess.DEVNULL)
    return None


# --- measurements (client side) -----------------------------------------------------------------

def open_path(path):
    """A connection to the far servers by the path's way."""
    if path == "direct":
        s = socket.create_connection((NODE_ADDRESS, SERVER_PORT), timeout=60)
    elif path == "socks":
        s, _, reply = peer.socks_connect(SOCKS_PORT, None, None, NODE_ADDRESS, SERVER_PORT, timeout=60)
        if s is None or reply != 0:
            raise RuntimeError("SOCKS connect failed (reply %r)" % reply)
    else:
        s = socket.create_connection((FAR_ADDRESS, SERVER_PORT), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def upload(path, nbytes):
    s = open_path(path)
    try:
        t0 = time.perf_counter()
        s.sendall(b"U" + struct.pack(">Q", nbytes))
        left = nbytes
        while left > 0:
            n = min(left, len(CHUNK))
            s.sendall(CHUNK[:n])
            left -= n
        answer = peer.recv_exact(s, len(b"%d\n" % nbytes))
        wall = time.perf_counter() - t0
    finally:
        s.close()
    if answer != b"%d\n" % nbytes:
        raise RuntimeError("%s: the sink counted %r of %d bytes" % (path, answer, nbytes))
    return wall


def download(path, nbytes):
    s = open_path(path)
    buf = bytearray(1 << 20)
    try:
        t0 = time.perf_counter()
        s.sendall(b"D" + struct.pack(">Q", nbytes))
        got = 0
        while got < nbytes:
            n = s.recv_into(buf)
            if n == 0:
                break
            got += n
        wall = time.perf_counter() - t0
    finally:
        s.close()
    if got != nbytes:
        raise RuntimeError("%s: %d of %d bytes came down" % (path, got, nbytes))
    return wall


def round_trips(path, count):
    s = open_path(path)
    times = []
    try:
        s.sendall(b"E")
        for _ in range(count + 20):
            t0 = time.perf_counter()
            s.sendall(PING)
            if peer.recv_exact(s, len(PING)) != PING:
                raise RuntimeError("%s: no echo" % path)
            times.append(time.perf_counter() - t0)
    finally:
        s.close()
    times = sorted(times[20:])  # the first ones warm the path up
    return statistics.median(times) * 1e3, times[int(len(times) * 0.9)] * 1e3


def device_packets():
    """(packets the core wrote to the TUN device, packets it read from it), from this namespace's
    counters: the device receives what the core writes."""
    with open("/proc/thread-self/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == DEVICE:
                fields = rest.split()
                return int(fields[1]), int(fields[9])
    return 0, 0


def measure(path, core, mib, pings):
    nbytes = mib << 20
    upload(path, 1 << 20)  # warm up
    cpu = (lambda: core.cpu_seconds()) if core is not None else (lambda: 0.0)
    r = {}
    threads0, packets0 = core.thread_seconds() if core else {}, device_packets()
    counting = SyscallCount(core.proc.pid) if core is not None else None
    c0 = cpu()
    r["up_s"] = upload(path, nbytes)
    c1 = cpu()
    up_calls = counting.stop() if counting is not None else {}
    counting = SyscallCount(core.proc.pid) if core is not None else None
    c1b = cpu()
    r["down_s"] = download(path, nbytes)
    c2 = cpu() - (c1b - c1)
    down_calls = counting.stop() if counting is not None else {}
    futex_calls = None
    if "futex" in up_calls and "futex" in down_calls:
        futex_calls = up_calls["futex"] + down_calls["futex"]
    # The relay's writes to the node while the upload runs: their mean size.
    r["send_kib"] = nbytes / up_calls["sendto"] / 1024 if up_calls.get("sendto") else None
    threads1, packets1 = core.thread_seconds() if core else {}, device_packets()
    gib = nbytes / (1 << 30)
    r["up"] = mib / r["up_s"]
    r["down"] = mib / r["down_s"]
    r["cpu_up"] = (c1 - c0) / gib if core is not None else None
    r["cpu_down"] = (c2 - c1) / gib if core is not None else None
    # Where the core's time goes: the TUN device's reader and writer threads per packet, the rest
    # (the stack, VLESS, the relay) per GiB carried either way.
    r["write_us"] = r["read_us"] = r["rest_cpu"] = r["futex"] = None
    if core is not None:
        spent = {name: threads1.get(name, 0.0) - threads0.get(name, 0.0) for name in threads1}
        written, read = packets1[0] - packets0[0], packets1[1] - packets0[1]
        if path == "tun" and futex_calls is not None and written + read > 0:
            r["futex"] = futex_calls / (written + read) * 32
        if path == "tun" and written > 0 and read > 0:
            if "tun-write" in spent:
                r["write_us"] = spent["tun-write"] / written * 1e6
            if "tun-read" in spent:
                r["read_us"] = spent["tun-read"] / read * 1e6
        rest = sum(v for k, v in spent.items() if k not in ("tun-write", "tun-read"))
        r["rest_cpu"] = rest / (2 * gib)
    r["rtt_median"], r["rtt_p90"] = round_trips(path, pings)
    return r


class SyscallCount:
    """The core's futex calls (its threads' hand-offs and wake-ups) and sendto calls (its writes to
    sockets) while it runs, by perf's syscall tracepoints; empty where perf or they are missing."""

    EVENTS = ("futex", "sendto")

    def __init__(self, pid):
        self.proc = None
        if shutil.which("perf") is None:
            return
        events = ",".join("syscalls:sys_enter_" + e for e in self.EVENTS)
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", events, "-p", str(pid)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.3)  # attached before the transfer starts

    def stop(self):
        if self.proc is None:
            return {}
        self.proc.send_signal(2)
        try:
            _, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return {}
        out = {}
        for line in err.decode("utf-8", "replace").splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_") and fields[0].isdigit():
                out[fields[2][len("syscalls:sys_enter_"):]] = int(fields[0])
        return out


# --- the run ------------------------------------------------------------------------------------

class Bench:
    def __init__(self, host_path, work):
        self.host_path = host_path
        self.work = work
        self.procs = []
        self.client = Namespace("bc")
        self.far = Namespace("bf")
        veth = "kb" + uuid.uuid4().hex[:6]
        subprocess.run(["ip", "link", "add", veth + "a", "netns", self.client.name, "type", "veth", "peer", "name",
                        veth + "b", "netns", self.far.name], check=True)
        self.client.run("ip", "addr", "add", CLIENT_ADDRESS + "/24", "dev", veth + "a")
        self.client.run("ip", "link", "set", veth + "a", "up")
        self.far.run("ip", "addr", "add", NODE_ADDRESS + "/24", "dev", veth + "b")
        self.far.run("ip", "link", "set", veth + "b", "up")
        self.far.run("ip", "addr", "add", FAR_ADDRESS + "/32", "dev", "lo")

        servers = self.start(self.far, [sys.executable, os.path.abspath(__file__), "--serve"], "servers",
                             stdout=subprocess.PIPE)
        if servers.stdout.readline().strip() != b"ready":
            raise RuntimeError("the far servers did not start")
        config = {"log": {"loglevel": "none"},
                  "inbounds": [{"listen": NODE_ADDRESS, "port": NODE_PORT, "protocol": "vless",
                                "settings": {"clients": [{"id": USER_ID}], "decryption": "none"},
                                "streamSettings": {"network": "tcp"}}],
                  "outbounds": [{"protocol": "freedom"}]}
        with open(os.path.join(work, "v2ray.json"), "w") as f:
            json.dump(config, f)
        self.start(self.far, [peer.v2ray_binary(), "-config", os.path.join(work, "v2ray.json")], "v2ray")
        if not self.wait(lambda: self.far.run("python3", "-c", "import socket; socket.create_connection(('%s', %d), 1)"
                                              % (NODE_ADDRESS, NODE_PORT), check=False).returncode == 0):
            raise RuntimeError("v2ray did not start: " + self.log("v2ray"))

    def start(self, ns, argv, name, stdout=None, env=None):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        proc = subprocess.Popen(ns.argv(argv), stdin=subprocess.PIPE, stdout=stdout or log, stderr=log, env=env)
        self.procs.append((proc, log))
        return proc

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-2000:]

    @staticmethod
    def wait(cond, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.05)
        return False

    def start_core(self, mtu):
        """Our core with both inbounds, its TUN device addressed and the far address routed into it."""
        doc = {"inbounds": [{"listen": "127.0.0.1", "port": SOCKS_PORT, "protocol": "socks", "tag": "socks-in"},
                            {"protocol": "tun", "tag": "tun-in",
                             "settings": {"name": DEVICE, "gateway": [ADAPTER], "mtu": mtu}}],
               "outbounds": [{"protocol": "vless", "tag": "node",
                              "settings": {"vnext": [{"address": NODE_ADDRESS, "port": NODE_PORT,
                                                      "users": [{"id": USER_ID, "encryption": "none"}]}]}}]}
        doc_path = os.path.join(self.work, "core-%d.json" % mtu)
        ready = os.path.join(self.work, "ready-%d" % mtu)
        with open(doc_path, "w") as f:
            json.dump(doc, f)
        env = dict(os.environ, KELPA_CORE_LINUX_TUN="1")
        proc = self.start(self.client, [self.host_path, "run", doc_path, ready], "core-%d" % mtu, env=env)
        if not self.wait(lambda: os.path.exists(ready) or proc.poll() is not None, 60) or not os.path.exists(ready):
            raise RuntimeError("the core did not start: " + self.log("core-%d" % mtu))
        self.client.run("ip", "addr", "add", ADAPTER, "dev", DEVICE)
        self.client.run("ip", "link", "set", "dev", DEVICE, "mtu", str(mtu), "up")
        self.client.run("ip", "route", "add", FAR_ADDRESS + "/32", "dev", DEVICE)
        return CoreProcess(proc)

    def stop_core(self, core):
        core.proc.stdin.close()
        try:
            core.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            core.proc.kill()
            core.proc.wait()

    def close(self):
        for proc, log in reversed(self.procs):
            if proc.poll() is None:
                try:
                    proc.stdin.close()
                except OSError:
                    pass
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            log.close()
        self.client.close()
        self.far.close()


class CoreProcess:
    def __init__(self, proc):
        self.proc = proc  # `ip netns exec` becomes the host program itself, so this is its pid

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            return self._seconds(f.read())

    def thread_seconds(self):
        """CPU seconds by thread name, threads of one name added up."""
        out = {}
        folder = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(folder):
            try:
                with open(os.path.join(folder, tid, "stat")) as f:
                    stat = f.read()
            except OSError:
                continue  # ended meanwhile
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            out[name] = out.get(name, 0.0) + self._seconds(stat)
        return out

    @staticmethod
    def _seconds(stat):
        fields = stat.rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def print_table(mib, columns):
    names = [c[0] for c in columns]
    direct = columns[0][1]
    rows = [("%d MiB up, one connection (MiB/s)" % mib, "up", "%.0f"),
            ("%d MiB down, one connection (MiB/s)" % mib, "down", "%.0f"),
            ("core CPU seconds per GiB up", "cpu_up", "%.2f"),
            ("core CPU seconds per GiB down", "cpu_down", "%.2f"),
            ("  TUN writes, CPU us per packet", "write_us", "%.2f"),
            ("  TUN reads, CPU us per packet", "read_us", "%.2f"),
            ("  the rest, CPU seconds per GiB", "rest_cpu", "%.2f"),
            ("  futex calls per 32 packets", "futex", "%.2f"),
            ("writes to sockets while up, KiB each", "send_kib", "%.1f"),
            ("round trip, 64 bytes, median (ms)", "rtt_median", "%.3f"),
            ("round trip, 64 bytes, p90 (ms)", "rtt_p90", "%.3f")]
    width = 40
    print("%-*s" % (width, "path") + "".join("%14s" % n for n in names))
    for label, key, fmt in rows:
        cells = ["-" if r[key] is None else fmt % r[key] for _, r in columns]
        print("%-*s" % (width, label) + "".join("%14s" % c for c in cells))
    print("%-*s" % (width, "added round trip vs direct, median (ms)") +
          "".join("%14s" % ("-" if n == "direct" else "%.3f" % (r["rtt_median"] - direct["rtt_median"]))
                  for n, r in columns))
    socks = dict(columns).get("socks")
    if socks is not None:
        for n, r in columns:
            if n.startswith("tun"):
                print("%s / socks throughput: up %.2f, down %.2f" % (n, r["up"] / socks["up"], r["down"] / socks["down"]))
    up, down = direct["up"] / socks["up"], direct["down"] / socks["down"]
    # The client and the servers are Python: only a direct path far faster than the others shows
    # that they are not what limits them.
    verdict = ("Python's ends are not the limit" if min(up, down) >= 1.5 else
               "direct is not far faster: Python's ends may limit these numbers")
    print("direct / socks throughput: up %.2f, down %.2f (%s)" % (up, down, verdict))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--build", help="a native build folder with core/kelpa_core_host (optimised, no sanitizers)")
    p.add_argument("--mib", type=int, default=1024, help="MiB each way per path (default 1024)")
    p.add_argument("--mtu", default="1500,9000", help="the TUN MTUs to run, comma-separated (default 1500,9000)")
    p.add_argument("--pings", type=int, default=2000, help="round trips per path (default 2000)")
    a = p.parse_args()
    if a.serve:
        serve([NODE_ADDRESS, FAR_ADDRESS])
        return 0
    why = can_run()
    if why is not None:
        print("tun_throughput: not run: " + why)
        return SKIP
    mtus = [int(m) for m in a.mtu.split(",") if m]
    host_path = throughput.build_host(a.build)
    work = peer.temp_folder("tunbench")
    bench = None
    columns = []
    try:
        bench = Bench(host_path, work)
        bench.client.enter()
        for i, mtu in enumerate(mtus):
            core = bench.start_core(mtu)
            try:
                if i == 0:
                    columns.append(("direct", measure("direct", None, a.mib, a.pings)))
                    columns.append(("socks", measure("socks", core, a.mib, a.pings)))
                columns.append(("tun %d" % mtu, measure("tun", core, a.mib, a.pings)))
            finally:
                bench.stop_core(core)
    finally:
        if bench is not None:
            bench.close()
        shutil.rmtree(work, ignore_errors=True)
    print_table(a.mib, columns)
    return 0


if __name__ == "__main__":
    sys.exit(main())
