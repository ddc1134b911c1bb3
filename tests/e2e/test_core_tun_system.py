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
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

import bench  # noqa: E402
from tun_bench import TunBench  # noqa: E402

CLIENT_ADDRESS = "10.232.0.1"
NODE_ADDRESS = "10.232.0.2"
WEB_ADDRESS = "198.51.100.30"     # beyond the default gateway
PEER_ADDRESS = "198.51.100.31"    # the same server as a remote-desktop peer the client keeps out
DNS_ADDRESS = "203.0.113.53"      # beyond the default gateway too
WEB_PORT = 8080
WEB_NAME = "web.test"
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


class CoreTunSystem(TunBench):
    CLIENT_ADDRESS = CLIENT_ADDRESS
    NODE_ADDRESS = NODE_ADDRESS
    NODE_PORT = 18453
    FAR_ADDRESSES = (WEB_ADDRESS, PEER_ADDRESS, DNS_ADDRESS)
    DEFAULT_ROUTE = True  # like a machine on its home network

    @classmethod
    def start_far_servers(cls):
        site = os.path.join(cls.work, "site")
        os.makedirs(site)
        cls.page = os.urandom(200000)
        with open(os.path.join(site, "page.bin"), "wb") as f:
            f.write(cls.page)
        cls.web_log = cls.start_far(["python3", "-m", "http.server", "--bind", "0.0.0.0", "--directory", site,
                                     str(WEB_PORT)], "web")
        cls.dns_log = os.path.join(cls.work, "dns-queries.txt")
        cls.start_far(["python3", "-c", DNS_SERVER, cls.dns_log], "dns")
        cls.wait_far_tcp(WEB_ADDRESS, WEB_PORT)

    def start_core(self):
        return super().start_core(self.document(
            {"autoOutboundsInterface": "auto", "autoSystemRoutingTable": ["0.0.0.0/1", "128.0.0.0/1"],
             "autoSystemWfpBlockLeak": ["dns", "misconfigtun"], "dns": ["172.19.0.2"], "mtu": MTU},
            [{"address": DNS_ADDRESS, "port": 53, "domains": ["full:" + WEB_NAME]}]))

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
