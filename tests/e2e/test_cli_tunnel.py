"""The tunnel as a user gets it: `Kelpa-TUN.exe --cli connect` under Wine, and then the namespace's
own programs reach servers on the far side of a veth pair by TCP, UDP and DNS only through the Kelpa
adapter, our core and Debian's v2ray as the node.

The client namespace (this suite's own, see whole_bench.py) holds Wine, the client, the subscription
server on its loopback and one end of the veth; its default route points at a gateway that never
answers, so nothing but the tunnel reaches the far side's public addresses. The far namespace holds
the node on its veth address, and a web server, a UDP echo server and a DNS-over-HTTPS resolver on
public addresses. Nothing here adds a route or an address to the adapter: the core does.
"""
import json
import os
import socket
import subprocess
import sys
import unittest
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402
import whole_bench as wb  # noqa: E402
import tunnel_world  # noqa: E402
from tunnel_world import DOH_ADDRESS, WEB_ADDRESS, WEB_NAME, WEB_PORT, dns_query, ip  # noqa: E402
from whole_bench import adapter_present  # noqa: E402

USER = str(uuid.uuid4())
ECHO_PORT = 7777
UDP_ECHO = (
    "import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((%r, %d))\n"
    "while True:\n"
    "    data, peer = s.recvfrom(65535); s.sendto(data, peer)\n"
) % (WEB_ADDRESS, ECHO_PORT)


def udp_round_trips(payloads, timeout=5.0):
    """What the echo server sent back for each payload, one datagram at a time."""
    got = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        for p in payloads:
            s.sendto(p, (WEB_ADDRESS, ECHO_PORT))
            try:
                got.append(s.recvfrom(65535)[0])
            except socket.timeout:
                got.append(None)
    return got


class Tunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = wb.WholeBench()
        try:
            cls.b.prefix.env["KELPA_WINTUN_RELAY"] = bench.wintun_relay(cls.b.build)
            cls.far_side = tunnel_world.FarSide(cls.b)
            cls.start_far_servers()
            cls.node_port = 18443
            cls.node = cls.far_side.start_node(cls.node_port, [USER])
            sub = {"outbounds": [tunnel_world.vless_node("far", cls.node_port, USER)]}
            cls.b.serve(json.dumps(sub))
            cls.b.install()
            # The core's DNS-over-HTTPS resolver is the far side's, whose certificate another CA signed.
            cls.far_side.trust()
        except BaseException:
            cls.b.close()
            raise

    @classmethod
    def start_far_servers(cls):
        cls.page = os.urandom(400000)
        page = os.path.join(cls.far_side.work, "page.bin")
        with open(page, "wb") as f:
            f.write(cls.page)
        cls.far_side.start_servers([{"name": "web", "kind": "http", "bind": WEB_ADDRESS, "port": WEB_PORT,
                                     "routes": {"/page.bin": {"status": 200, "file": page}}}])
        cls.far_side.start(["python3", "-c", UDP_ECHO], "echo")

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def curl(self, url, seconds=15):
        return subprocess.run(["curl", "-sS", "--max-time", str(seconds), "-o", "-", url], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=seconds + 10)

    def node_log(self):
        with open(self.node, encoding="utf-8", errors="replace") as f:
            return f.read()

    def diagnosis(self, since):
        """What the node and the client logged, for a failure's message."""
        return "\n--- node:\n%s\n--- client:\n%s\n--- routes:\n%s" % (
            self.node_log()[-3000:], self.b.log_text()[since:][-3000:], ip("route", "show", "table", "all").stdout.decode())

    def assert_far_side_unreachable(self):
        self.assertNotEqual(self.curl("http://%s:%d/page.bin" % (WEB_ADDRESS, WEB_PORT), 3).returncode, 0)
        self.assertEqual(udp_round_trips([b"x"], timeout=1.0), [None])

    def test_connect_carries_tcp_udp_and_dns_through_the_node(self):
        self.assert_far_side_unreachable()
        self.assertEqual(self.b.cli("import", wb.SUB), 0, self.b.log_text())
        self.b.fresh_wineserver()
        before = len(self.b.log_text())
        connect = self.b.start_cli("connect")
        try:
            came = bench.wait_for(lambda: self.b.status() == "connected" or connect.poll() is not None, timeout=90)
            self.assertTrue(came and self.b.status() == "connected", self.b.log_text()[before:])
            routes = ip("route", "show", "dev", "Kelpa").stdout.decode()
            self.assertIn("0.0.0.0/1", routes)
            self.assertIn("128.0.0.0/1", routes)

            got = self.curl("http://%s:%d/page.bin" % (WEB_ADDRESS, WEB_PORT))
            self.assertEqual(got.returncode, 0, got.stderr.decode("utf-8", "replace") + self.diagnosis(before))
            self.assertEqual(got.stdout, self.page)

            # Sizes around the adapter's MTU: the longest answer leaves the stack in fragments (and
            # stays within the 2,046 bytes that v2ray as the node carries whole).
            payloads = [b"a", os.urandom(1400), os.urandom(2000)]
            self.assertEqual(udp_round_trips(payloads), payloads)

            # The adapter's DNS address answers through the core's resolver, the far side's DoH.
            try:
                answer = dns_query(WEB_NAME)
            except OSError as e:
                self.fail("no DNS answer: %s%s" % (e, self.diagnosis(before)))
            self.assertEqual(answer, [WEB_ADDRESS])

            log = self.node_log()
            self.assertIn("accepted tcp:%s:%d" % (WEB_ADDRESS, WEB_PORT), log)
            self.assertIn("accepted udp:%s:%d" % (WEB_ADDRESS, ECHO_PORT), log)
            self.assertIn("accepted tcp:%s:443" % DOH_ADDRESS, log)

            self.assertEqual(self.b.cli("disconnect"), 0)
            self.assertEqual(connect.wait(timeout=60), 0)
        finally:
            if connect.poll() is None:
                connect.kill()
        self.assertEqual(self.b.status(), "disconnected")
        self.assertFalse(adapter_present())
        self.assertNotIn("/1", ip("route", "show").stdout.decode())
        self.assert_far_side_unreachable()


if __name__ == "__main__":
    wb.main(__file__)
