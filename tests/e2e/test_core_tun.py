"""The adapter's traffic through our core under Wine: curl in a client namespace reaches a web
server on the far side of a veth pair, by address and by name, and a UDP client there its echo
server, only through the Kelpa device, the stand-in wintun.dll's packet path, our stack, VLESS and
Debian's v2ray as the node.

The stand-in's packet session needs its Linux helper from the native tree (KELPA_WINTUN_RELAY, or
build/native beside this build)."""
import json
import os
import shutil
import subprocess
import sys
import unittest
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

import bench  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "v2ray"))
import peer  # noqa: E402

NODE_ADDRESS = "10.231.0.2"
CLIENT_ADDRESS = "10.231.0.1"
WEB_ADDRESS = "198.51.100.20"
WEB_PORT = 8080
USER_ID = "6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162"
WEB_NAME = "web.test"
PEER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "v2ray")
UDP_PORT = 9999
# The far side's UDP echo server.
UDP_ECHO = (
    "import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((%r, %d))\n"
    "while True:\n"
    "    d, a = s.recvfrom(65536); s.sendto(d, a)\n"
) % (WEB_ADDRESS, UDP_PORT)
# A UDP client: from each of two sockets, datagrams of the given sizes to the echo server, one at a
# time; prints for each whether the same bytes came back from the server's address and port.
UDP_CLIENT = (
    "import json, os, socket, sys\n"
    "server = (sys.argv[1], int(sys.argv[2])); sizes = [int(n) for n in sys.argv[3].split(',')]\n"
    "results = []\n"
    "for _ in range(2):\n"
    "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(float(sys.argv[4]))\n"
    "    for n in sizes:\n"
    "        d = os.urandom(n)\n"
    "        try:\n"
    "            s.sendto(d, server); got, peer = s.recvfrom(65536)\n"
    "        except OSError as e:\n"
    "            print(json.dumps({'error': '%d bytes: %s' % (n, e), 'results': results})); sys.exit(1)\n"
    "        results.append([n, len(got), got == d and peer == server])\n"
    "print(json.dumps({'results': results}))\n"
)
# Sizes: the smallest, one that fills a packet at the adapter's MTU, and one that the kernel and our
# stack split into fragments. v2ray 4.34's VLESS server answers with datagrams of at most 2046 bytes
# (it splits longer ones it is sent, and drops longer answers).
UDP_SIZES = [1, 1472, 2046]
# The bench's fake DNS server, on the far side's veth address.
DNS_SERVER = (
    "import socket, sys; sys.path.insert(0, %r); import peer\n"
    "d = peer.FakeDns.__new__(peer.FakeDns); d.table = {%r: %r}; d.queries = 0\n"
    "d.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); d.sock.bind((%r, 53)); d._run()\n"
) % (PEER_DIR, WEB_NAME, WEB_ADDRESS, NODE_ADDRESS)


def relay_program(build):
    path = os.environ.get("KELPA_WINTUN_RELAY") or os.path.join(
        build, "..", "native", "tests", "bench", "wintun", "kelpa_wintun_relay")
    return os.path.abspath(path)


class Namespace:
    def __init__(self, role):
        self.name = "kelpa-%s-%s" % (role, uuid.uuid4().hex[:6])
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run(["ip", "link", "set", "lo", "up"], check=True)

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name] + argv

    def run(self, argv, timeout=60, **kw):
        return subprocess.run(self.argv(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, **kw)

    def close(self):
        subprocess.run(["ip", "netns", "delete", self.name], stderr=subprocess.DEVNULL)


class CoreTun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = bench.build_dir()
        cls.relay = relay_program(cls.build)
        if not os.access(cls.relay, os.X_OK):
            raise RuntimeError("the stand-in's helper is missing at %s: build the native tree" % cls.relay)
        cls.client = Namespace("client")
        cls.far = Namespace("far")
        cls.procs = []
        veth = "kv" + uuid.uuid4().hex[:6]
        subprocess.run(["ip", "link", "add", veth + "a", "netns", cls.client.name, "type", "veth", "peer", "name",
                        veth + "b", "netns", cls.far.name], check=True)
        cls.client.run(["ip", "addr", "add", CLIENT_ADDRESS + "/24", "dev", veth + "a"], check=True)
        cls.client.run(["ip", "link", "set", veth + "a", "up"], check=True)
        cls.far.run(["ip", "addr", "add", NODE_ADDRESS + "/24", "dev", veth + "b"], check=True)
        cls.far.run(["ip", "link", "set", veth + "b", "up"], check=True)
        cls.far.run(["ip", "addr", "add", WEB_ADDRESS + "/32", "dev", "lo"], check=True)

        cls.prefix = bench.Prefix(cls.build)
        cls.work = cls.prefix.tmp
        site = os.path.join(cls.work, "site")
        os.makedirs(site)
        cls.page = os.urandom(300000)
        with open(os.path.join(site, "page.bin"), "wb") as f:
            f.write(cls.page)
        cls.start_far(["python3", "-m", "http.server", "--bind", WEB_ADDRESS, "--directory", site, str(WEB_PORT)],
                      "web")
        cls.start_far(["python3", "-c", DNS_SERVER], "dns")
        cls.start_far(["python3", "-c", UDP_ECHO], "udp-echo")
        # What `ip netns exec` gives the client namespace's programs as their resolver.
        cls.made_netns_dir = not os.path.isdir("/etc/netns")
        cls.resolv_dir = os.path.join("/etc/netns", cls.client.name)
        os.makedirs(cls.resolv_dir)
        with open(os.path.join(cls.resolv_dir, "resolv.conf"), "w") as f:
            f.write("nameserver 172.19.0.2\n")
        cls.node_port = 18443
        config = {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": NODE_ADDRESS, "port": cls.node_port, "protocol": "vless",
                          "settings": {"clients": [{"id": USER_ID}], "decryption": "none"},
                          "streamSettings": {"network": "tcp"}}],
            "outbounds": [{"protocol": "freedom"}],
        }
        with open(os.path.join(cls.work, "v2ray.json"), "w") as f:
            json.dump(config, f)
        cls.start_far([peer.v2ray_binary(), "-config", os.path.join(cls.work, "v2ray.json")], "v2ray")
        for port in (WEB_PORT, cls.node_port):
            addr = WEB_ADDRESS if port == WEB_PORT else NODE_ADDRESS
            ok = bench.wait_for(lambda: cls.far.run(["python3", "-c", "import socket;socket.create_connection(('%s',%d),1)"
                                                     % (addr, port)]).returncode == 0, timeout=20)
            if not ok:
                raise RuntimeError("far side did not start on port %d" % port)
        probe = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1); "
                 "s.sendto(b'x', (%r, %d)); s.recvfrom(16)" % (WEB_ADDRESS, UDP_PORT))
        if not bench.wait_for(lambda: cls.far.run(["python3", "-c", probe]).returncode == 0, timeout=20):
            raise RuntimeError("far side's UDP echo server did not start")

        cls.dir = cls.prefix.c_drive("Kelpa")
        os.makedirs(cls.dir)
        for f in ("core/libXray.dll", "core/kelpa_core_host.exe", "tests/bench/wintun/wintun.dll"):
            shutil.copy(os.path.join(cls.build, f), cls.dir)
        peer.geo_files(os.path.join(cls.dir, "geo"))

    @classmethod
    def start_far(cls, argv, name):
        log = open(os.path.join(cls.work, name + ".log"), "wb")
        cls.procs.append((subprocess.Popen(cls.far.argv(argv), stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=subprocess.STDOUT), log))

    @classmethod
    def tearDownClass(cls):
        for proc, log in cls.procs:
            proc.terminate()
            proc.wait(timeout=10)
            log.close()
        cls.prefix.close()
        shutil.rmtree(cls.resolv_dir, ignore_errors=True)
        if cls.made_netns_dir:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass  # another suite's namespace uses it now
        cls.client.close()
        cls.far.close()

    def start_core(self):
        doc = {
            "env": {"xray.location.asset": "C:\\Kelpa\\geo"},
            "inbounds": [{"protocol": "tun", "tag": "tun-in",
                          "settings": {"name": "Kelpa", "gateway": ["172.19.0.1/30"], "mtu": 1500}}],
            "outbounds": [{"protocol": "vless", "tag": "node",
                           "settings": {"vnext": [{"address": NODE_ADDRESS, "port": self.node_port,
                                                   "users": [{"id": USER_ID, "encryption": "none"}]}]}},
                          {"protocol": "freedom", "tag": "direct"}, {"protocol": "dns", "tag": "dns-out"}],
            "dns": {"tag": "dns-client", "servers": [{"address": NODE_ADDRESS, "port": 53,
                                                      "domains": ["full:" + WEB_NAME]}]},
            "routing": {"rules": [
                {"inboundTag": ["tun-in"], "network": "udp,tcp", "port": "53", "outboundTag": "dns-out"},
                {"inboundTag": ["dns-client"], "outboundTag": "direct"}]},
        }
        with open(os.path.join(self.dir, "doc.json"), "w") as f:
            json.dump(doc, f)
        ready = os.path.join(self.dir, "ready")
        if os.path.exists(ready):
            os.remove(ready)  # an earlier start's
        env = dict(self.prefix.env, KELPA_WINTUN_RELAY=self.relay)
        out = open(os.path.join(self.work, "core.txt"), "wb")
        proc = subprocess.Popen(
            self.client.argv([self.prefix.wine_run, "C:\\Kelpa\\kelpa_core_host.exe", "run", "C:\\Kelpa\\doc.json",
                              "C:\\Kelpa\\ready"]),
            env=env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        bench.wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, timeout=90)
        if not os.path.exists(ready):
            out.flush()
            with open(out.name, "rb") as f:
                sys.stderr.write("core host: %s\n" % f.read().decode("utf-8", "replace"))
        return proc, out, ready

    def stop_core(self, proc, out):
        proc.stdin.close()
        proc.wait(timeout=60)
        out.close()
        # The next start gets a wineserver of its own: this one's list of adapters would still hold
        # the device that is gone now.
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=dict(os.environ, WINEPREFIX=self.prefix.path),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def route_through_adapter(self):
        """The far side's route through the adapter; the core gives the adapter its address. This
        document asks for no routes of its own, so the test adds the one it needs."""
        # The stand-in may still be making the device when runXray answers, and a route needs it up.
        self.assertTrue(bench.wait_for(lambda: self.client.run(["ip", "link", "show", "dev", "Kelpa"]).returncode == 0,
                                       timeout=10), "no Kelpa device")
        self.client.run(["ip", "link", "set", "Kelpa", "up"], check=True)
        self.assertTrue(bench.wait_for(lambda: self.client.run(
            ["ip", "route", "add", WEB_ADDRESS + "/32", "dev", "Kelpa"]).returncode == 0, timeout=10),
            "no route through the adapter")

    def udp_echo(self, seconds):
        """Runs the UDP client in the client namespace; returns (its exit code, its report)."""
        got = self.client.run(["python3", "-c", UDP_CLIENT, WEB_ADDRESS, str(UDP_PORT),
                               ",".join(str(n) for n in UDP_SIZES), str(seconds)], timeout=seconds * 10 + 20)
        text = got.stdout.decode("utf-8", "replace").strip()
        try:
            return got.returncode, json.loads(text.splitlines()[-1])
        except (ValueError, IndexError):
            return got.returncode, {"error": text + got.stderr.decode("utf-8", "replace")}

    def curl(self, path, seconds=15, host=WEB_ADDRESS):
        return self.client.run(["curl", "-sS", "--max-time", str(seconds), "-o", "-",
                                "http://%s:%d/%s" % (host, WEB_PORT, path)], timeout=seconds + 10)

    def test_curl_reaches_the_far_web_server_by_address_and_name_only_through_the_tunnel(self):
        self.assertNotEqual(self.curl("page.bin", 3).returncode, 0, "reachable without the tunnel")
        proc, out, ready = self.start_core()
        try:
            self.assertTrue(os.path.exists(ready), "runXray did not succeed")
            self.route_through_adapter()
            got = self.curl("page.bin")
            self.assertEqual(got.returncode, 0, got.stderr.decode("utf-8", "replace"))
            self.assertEqual(got.stdout, self.page)
            # By name: the resolver is the adapter's DNS address, answered through the dns outbound.
            got = self.curl("page.bin", host=WEB_NAME)
            self.assertEqual(got.returncode, 0, got.stderr.decode("utf-8", "replace"))
            self.assertEqual(got.stdout, self.page)
        finally:
            text = self.stop_core(proc, out)
        self.assertEqual(text.count('{"success":true}'), 2, text)
        self.assertNotEqual(self.client.run(["ip", "link", "show", "dev", "Kelpa"]).returncode, 0)
        self.assertNotEqual(self.curl("page.bin", 3).returncode, 0, "reachable after the tunnel is down")

    def test_udp_client_reaches_the_far_echo_server_only_through_the_tunnel(self):
        code, report = self.udp_echo(2)
        self.assertNotEqual(code, 0, "reachable without the tunnel: %s" % report)
        proc, out, ready = self.start_core()
        try:
            self.assertTrue(os.path.exists(ready), "runXray did not succeed")
            self.route_through_adapter()
            code, report = self.udp_echo(10)
            self.assertEqual(code, 0, report)
            want = [[n, n, True] for n in UDP_SIZES] * 2
            self.assertEqual(report.get("results"), want)
        finally:
            text = self.stop_core(proc, out)
        self.assertEqual(text.count('{"success":true}'), 2, text)
        self.assertNotEqual(self.client.run(["ip", "link", "show", "dev", "Kelpa"]).returncode, 0)
        code, report = self.udp_echo(2)
        self.assertNotEqual(code, 0, "reachable after the tunnel is down: %s" % report)


if __name__ == "__main__":
    bench.main()
