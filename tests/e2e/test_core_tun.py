"""The adapter's traffic through our core under Wine: curl in a client namespace reaches a web
server on the far side of a veth pair, by address and by name, and a UDP client there its echo
server, only through the Kelpa device, the stand-in wintun.dll's packet path, our stack, VLESS and
Debian's v2ray as the node.

The stand-in's packet session needs its Linux helper from the native tree (KELPA_WINTUN_RELAY, or
build/native beside this build)."""
import json
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

import bench  # noqa: E402
from tun_bench import TunBench  # noqa: E402

NODE_ADDRESS = TunBench.NODE_ADDRESS
WEB_ADDRESS = "198.51.100.20"
WEB_PORT = 8080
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


class CoreTun(TunBench):
    FAR_ADDRESSES = (WEB_ADDRESS,)

    @classmethod
    def start_far_servers(cls):
        site = os.path.join(cls.work, "site")
        os.makedirs(site)
        cls.page = os.urandom(300000)
        with open(os.path.join(site, "page.bin"), "wb") as f:
            f.write(cls.page)
        cls.start_far(["python3", "-m", "http.server", "--bind", WEB_ADDRESS, "--directory", site, str(WEB_PORT)],
                      "web")
        cls.start_far(["python3", "-c", DNS_SERVER], "dns")
        cls.start_far(["python3", "-c", UDP_ECHO], "udp-echo")
        cls.wait_far_tcp(WEB_ADDRESS, WEB_PORT)
        probe = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1); "
                 "s.sendto(b'x', (%r, %d)); s.recvfrom(16)" % (WEB_ADDRESS, UDP_PORT))
        if not bench.wait_for(lambda: cls.far.run(["python3", "-c", probe]).returncode == 0, timeout=20):
            raise RuntimeError("far side's UDP echo server did not start")

    def start_core(self):
        # This document asks for no system changes beyond the adapter's address.
        return super().start_core(self.document({}, [{"address": NODE_ADDRESS, "port": 53,
                                                      "domains": ["full:" + WEB_NAME]}]))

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
