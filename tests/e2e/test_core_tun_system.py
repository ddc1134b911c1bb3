"""The system around the adapter, set up and taken down by our core under Wine: the adapter's
address and MTU, the two /1 routes through it, and the core's own sockets bound to the physical
interface so they stay out of those routes.

The client namespace has a veth with a default route to the far namespace, like a machine on its
home network. Nothing but the core routes into Kelpa: a program there reaches the far web server
by name and by address only through the adapter, the node (Debian's v2ray) and its freedom
outbound; the core's own DNS query goes to a server beyond the default gateway that only the
physical interface reaches, so it arrives only when the core's socket is bound and not looped. A
host route through the physical gateway, as the client adds for a remote-desktop peer before the
core starts, keeps that address out of the tunnel beside the core's routes and outlives its stop.

Wine has none of the IP Helper and filtering calls for the address, MTU, routes and filters; the
bench's stand-in wintun.dll has the core make those on the Linux side with `ip` (KELPA_TUN_SYSTEM,
tests/bench/wintun), so what this shows of them is the core's order and values, not Windows' calls.
Wine's TCP ignores IP_UNICAST_IF (Linux applies it to datagrams only), so the node is kept on the
veth's own network; the DNS query is the bound traffic seen here. The stand-in's packet session
needs its Linux helper from the native tree (KELPA_WINTUN_RELAY, or build/native beside this build).
"""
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

CLIENT_ADDRESS = "10.232.0.1"
NODE_ADDRESS = "10.232.0.2"       # the far end of the veth, where the node listens
WEB_ADDRESS = "198.51.100.30"     # beyond the default gateway
PEER_ADDRESS = "198.51.100.31"    # the same server as a remote-desktop peer the client keeps out
DNS_ADDRESS = "203.0.113.53"      # beyond the default gateway too
WEB_PORT = 8080
WEB_NAME = "web.test"
USER_ID = "0b6f1c2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e"
MTU = 1400

# A DNS server that answers WEB_NAME and writes down who asked.
DNS_SERVER = r"""
import socket, struct, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((%r, 53))
log = open(sys.argv[1], "a", buffering=1)
while True:
    q, who = sock.recvfrom(2048)
    if len(q) < 12:
        continue
    end = 12
    labels = []
    while end < len(q) and q[end] != 0:
        labels.append(q[end + 1:end + 1 + q[end]].decode("ascii", "replace"))
        end += 1 + q[end]
    question = q[12:end + 5]
    name = ".".join(labels)
    log.write("%%s %%s\n" %% (who[0], name))
    answer = b""
    count = 0
    if name == %r and q[end + 1:end + 3] == b"\x00\x01":
        answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(%r)
        count = 1
    sock.sendto(q[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, count, 0, 0) + question + answer, who)
""" % (DNS_ADDRESS, WEB_NAME, WEB_ADDRESS)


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

    def text(self, argv):
        return self.run(argv).stdout.decode("utf-8", "replace")

    def close(self):
        subprocess.run(["ip", "netns", "delete", self.name], stderr=subprocess.DEVNULL)


class CoreTunSystem(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = bench.build_dir()
        cls.relay = relay_program(cls.build)
        if not os.access(cls.relay, os.X_OK):
            raise RuntimeError("the stand-in's helper is missing at %s: build the native tree" % cls.relay)
        cls.client = Namespace("client")
        cls.far = Namespace("far")
        cls.procs = []
        veth = "ks" + uuid.uuid4().hex[:6]
        cls.veth = veth + "a"
        subprocess.run(["ip", "link", "add", cls.veth, "netns", cls.client.name, "type", "veth", "peer", "name",
                        veth + "b", "netns", cls.far.name], check=True)
        cls.client.run(["ip", "addr", "add", CLIENT_ADDRESS + "/24", "dev", cls.veth], check=True)
        cls.client.run(["ip", "link", "set", cls.veth, "up"], check=True)
        cls.client.run(["ip", "route", "add", "default", "via", NODE_ADDRESS], check=True)
        cls.far.run(["ip", "addr", "add", NODE_ADDRESS + "/24", "dev", veth + "b"], check=True)
        cls.far.run(["ip", "link", "set", veth + "b", "up"], check=True)
        for a in (WEB_ADDRESS, PEER_ADDRESS, DNS_ADDRESS):
            cls.far.run(["ip", "addr", "add", a + "/32", "dev", "lo"], check=True)

        cls.prefix = bench.Prefix(cls.build)
        cls.work = cls.prefix.tmp
        site = os.path.join(cls.work, "site")
        os.makedirs(site)
        cls.page = os.urandom(200000)
        with open(os.path.join(site, "page.bin"), "wb") as f:
            f.write(cls.page)
        cls.web_log = cls.start_far(["python3", "-m", "http.server", "--bind", "0.0.0.0", "--directory", site,
                                     str(WEB_PORT)], "web")
        cls.dns_log = os.path.join(cls.work, "dns-queries.txt")
        cls.start_far(["python3", "-c", DNS_SERVER, cls.dns_log], "dns")
        # What the adapter's DNS setting gives Windows programs; Wine's and Linux's resolver read this.
        cls.made_netns_dir = not os.path.isdir("/etc/netns")
        cls.resolv_dir = os.path.join("/etc/netns", cls.client.name)
        os.makedirs(cls.resolv_dir)
        with open(os.path.join(cls.resolv_dir, "resolv.conf"), "w") as f:
            f.write("nameserver 172.19.0.2\n")
        cls.node_port = 18453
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
        for addr, port in ((WEB_ADDRESS, WEB_PORT), (NODE_ADDRESS, cls.node_port)):
            ok = bench.wait_for(lambda: cls.far.run(["python3", "-c", "import socket;socket.create_connection(('%s',%d),1)"
                                                     % (addr, port)]).returncode == 0, timeout=20)
            if not ok:
                raise RuntimeError("far side did not start on port %d" % port)

        cls.dir = cls.prefix.c_drive("Kelpa")
        os.makedirs(cls.dir)
        for f in ("core/libXray.dll", "core/kelpa_core_host.exe", "tests/bench/wintun/wintun.dll"):
            shutil.copy(os.path.join(cls.build, f), cls.dir)
        peer.geo_files(os.path.join(cls.dir, "geo"))

    @classmethod
    def start_far(cls, argv, name):
        path = os.path.join(cls.work, name + ".log")
        log = open(path, "wb")
        cls.procs.append((subprocess.Popen(cls.far.argv(argv), stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=subprocess.STDOUT), log))
        return path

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
            "inbounds": [{"protocol": "tun", "tag": "tun-in", "settings": {
                "autoOutboundsInterface": "auto", "autoSystemRoutingTable": ["0.0.0.0/1", "128.0.0.0/1"],
                "autoSystemWfpBlockLeak": ["dns", "misconfigtun"], "dns": ["172.19.0.2"],
                "gateway": ["172.19.0.1/30"], "mtu": MTU, "name": "Kelpa"}}],
            "outbounds": [{"protocol": "vless", "tag": "node",
                           "settings": {"vnext": [{"address": NODE_ADDRESS, "port": self.node_port,
                                                   "users": [{"id": USER_ID, "encryption": "none"}]}]}},
                          {"protocol": "freedom", "tag": "direct"}, {"protocol": "dns", "tag": "dns-out"}],
            "dns": {"tag": "dns-client", "servers": [{"address": DNS_ADDRESS, "port": 53,
                                                      "domains": ["full:" + WEB_NAME]}]},
            "routing": {"rules": [
                {"inboundTag": ["tun-in"], "network": "udp,tcp", "port": "53", "outboundTag": "dns-out"},
                {"inboundTag": ["dns-client"], "outboundTag": "direct"}]},
        }
        with open(os.path.join(self.dir, "doc.json"), "w") as f:
            json.dump(doc, f)
        ready = os.path.join(self.dir, "ready")
        env = dict(self.prefix.env, KELPA_WINTUN_RELAY=self.relay)
        out = open(os.path.join(self.work, "core.txt"), "wb")
        proc = subprocess.Popen(
            self.client.argv([self.prefix.wine_run, "C:\\Kelpa\\kelpa_core_host.exe", "run", "C:\\Kelpa\\doc.json",
                              "C:\\Kelpa\\ready"]),
            env=env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        bench.wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, timeout=90)
        return proc, out, ready

    def stop_core(self, proc, out):
        proc.stdin.close()
        proc.wait(timeout=60)
        out.close()
        with open(out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def curl(self, host, query="", seconds=15):
        got = self.client.run(["curl", "-sS", "--max-time", str(seconds), "-o", "-",
                               "http://%s:%d/page.bin%s" % (host, WEB_PORT, query)], timeout=seconds + 10)
        self.assertEqual(got.returncode, 0, got.stderr.decode("utf-8", "replace"))
        self.assertEqual(got.stdout, self.page)

    def web_clients(self, query=""):
        with open(self.web_log, encoding="utf-8", errors="replace") as f:
            return [line.split(" ", 1)[0] for line in f if "GET /page.bin%s " % query in line]

    def ours(self):
        """Everything of the tunnel the client namespace still holds."""
        return {
            "device": self.client.run(["ip", "link", "show", "dev", "Kelpa"]).returncode == 0,
            "routes": [r for r in self.client.text(["ip", "-4", "route", "show"]).splitlines()
                       if "Kelpa" in r or r.startswith(("0.0.0.0/1", "128.0.0.0/1", PEER_ADDRESS))],
            "address": "172.19.0.1" in self.client.text(["ip", "-4", "addr", "show"]),
        }

    def test_the_core_routes_the_namespace_through_the_adapter_and_takes_it_all_back(self):
        nothing = {"device": False, "routes": [], "address": False}
        self.assertEqual(self.ours(), nothing)
        peer_route = ["ip", "route", "add", PEER_ADDRESS + "/32", "via", NODE_ADDRESS, "metric", "1"]
        self.client.run(peer_route, check=True)
        peer = dict(nothing, routes=[PEER_ADDRESS + " via " + NODE_ADDRESS + " dev " + self.veth + " metric 1 "])
        proc, out, ready = self.start_core()
        try:
            self.assertTrue(os.path.exists(ready), "runXray did not succeed")
            link = self.client.text(["ip", "link", "show", "dev", "Kelpa"])
            self.assertIn("mtu %d " % MTU, link)
            self.assertIn("inet 172.19.0.1/30 ", self.client.text(["ip", "-4", "addr", "show", "dev", "Kelpa"]))
            routes = self.client.text(["ip", "-4", "route", "show"])
            for prefix in ("0.0.0.0/1", "128.0.0.0/1"):
                self.assertRegex(routes, r"(?m)^%s dev Kelpa\b" % prefix.replace(".", r"\."))
            # The physical default route is left as it was, for the core's own sockets.
            self.assertRegex(routes, r"(?m)^default via %s dev %s\b" % (NODE_ADDRESS.replace(".", r"\."), self.veth))

            # By name: the program asks 172.19.0.2 through the adapter; the core's own query then
            # leaves by the veth from its address, bound, instead of falling into its own routes.
            self.curl(WEB_NAME)
            with open(self.dns_log, encoding="utf-8") as f:
                queries = f.read().split()
            self.assertIn(WEB_NAME, queries)
            self.assertEqual(set(queries[0::2]), {CLIENT_ADDRESS}, queries)
            # By address, with no route of the test's own through the adapter.
            self.curl(WEB_ADDRESS)
            # Both reached the web server from the node's side, never straight from the client.
            clients = self.web_clients()
            self.assertEqual(len(clients), 2, clients)
            self.assertNotIn(CLIENT_ADDRESS, clients)
            # The excluded peer is reached straight from the client, around the tunnel.
            self.curl(PEER_ADDRESS, "?peer")
            self.assertEqual(self.web_clients("?peer"), [CLIENT_ADDRESS])
        finally:
            text = self.stop_core(proc, out)
        self.assertEqual(text.count('{"success":true}'), 2, text)
        self.assertEqual(self.ours(), peer, "only the client's own host route is left")
        self.client.run(["ip", "route", "del", PEER_ADDRESS + "/32"], check=True)
        self.assertEqual(self.ours(), nothing)


if __name__ == "__main__":
    bench.main()
