"""Round trips through our core against Debian's v2ray as the VLESS node.

SOCKS5 in (with the probe accounts), our VLESS outbound (TCP, and TLS verified with the test CA), v2ray,
its freedom outbound, and an echo or sink server on 127.0.0.1. Runs natively when KELPA_CORE_HOST names
the host program, else with the Windows build under Wine.
"""
import hashlib
import os
import shutil
import socket
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "v2ray"))
import peer  # noqa: E402

UUID = "6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162"
WRONG_UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"


def vless(tag, address, port, uuid, tls=None, use_ip=False):
    stream = {"network": "tcp", "security": "none"}
    if tls is not None:
        stream["security"] = "tls"
        stream["tlsSettings"] = tls
    if use_ip:
        stream["sockopt"] = {"domainStrategy": "UseIP"}
    return {"tag": tag, "protocol": "vless", "streamSettings": stream,
            "settings": {"vnext": [{"address": address, "port": port,
                                    "users": [{"id": uuid, "encryption": "none", "flow": ""}]}]}}


class CoreAgainstV2ray(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = peer.temp_folder("core-v2ray")
        cls.prefix = None
        build = os.environ.get("KELPA_BUILD_DIR")
        if not os.environ.get("KELPA_CORE_HOST"):
            import bench
            cls.prefix = bench.Prefix(build)
        cls.ca, cert, key = peer.make_test_ca(cls.tmp)
        cls.doh = peer.FakeDoh({"doh.test": "127.0.0.1"}, cert, key)
        cls.ticketing = peer.FakeVlessNode(cert, key)
        cls.server = peer.V2rayServer(cls.tmp, UUID, cert, key)
        cls.echo = peer.TcpServer(peer.echo_handler)
        cls.sink = peer.TcpServer(peer.sink_handler)
        cls.dns = peer.FakeDns({peer.NODE_NAME: "127.0.0.1"})
        geo = os.path.join(cls.tmp, "geo")
        peer.geo_files(geo)
        cls.host = peer.CoreHost(cls.tmp, cls.prefix, build)
        cls.probe_port = peer.free_port()
        node_tls = {"serverName": peer.NODE_NAME, "alpn": ["http/1.1"]}
        nodes = [
            vless("tcp-node", "127.0.0.1", cls.server.tcp_port, UUID),
            vless("tls-node", "127.0.0.1", cls.server.tls_port, UUID, node_tls),
            vless("named-node", peer.NODE_NAME, cls.server.tls_port, UUID, {"serverName": peer.NODE_NAME}, True),
            vless("wrong-id", "127.0.0.1", cls.server.tcp_port, WRONG_UUID),
            vless("wrong-name", "127.0.0.1", cls.server.tls_port, UUID, {"serverName": "other.test"}),
            vless("doh-node", "doh.test", cls.server.tls_port, UUID, {"serverName": peer.NODE_NAME}, True),
            vless("ticketing", "127.0.0.1", cls.ticketing.port, UUID, {"serverName": peer.NODE_NAME}),
        ]
        cls.accounts = [{"user": "probe%d" % i, "pass": "pw-%d-x" % i} for i in range(len(nodes))]
        document = {
            "dns": {"queryStrategy": "UseIPv4", "tag": "dns-client", "servers": [
                {"address": "https://127.0.0.1:%d/dns-query" % cls.doh.port, "domains": ["full:doh.test"],
                 "port": 53, "skipFallback": True, "timeoutMs": 3000},
                {"address": "127.0.0.1", "port": cls.dns.port, "domains": ["full:" + peer.NODE_NAME],
                 "finalQuery": True, "skipFallback": True, "timeoutMs": 1500}]},
            "env": {"xray.location.asset": cls.host.path(geo)},
            "inbounds": [
                {"protocol": "tun", "tag": "tun-in", "settings": {"name": "Kelpa", "mtu": 1500}},
                {"listen": "127.0.0.1", "port": cls.probe_port, "protocol": "socks", "tag": "probe-in",
                 "settings": {"accounts": cls.accounts, "auth": "password", "udp": False}}],
            "log": {"access": "none", "logLevel": "warning"},
            "outbounds": nodes + [{"protocol": "freedom", "tag": "direct"}, {"protocol": "blackhole", "tag": "block"},
                                  {"protocol": "dns", "tag": "dns-out"}],
            "policy": {"levels": {"0": {"connIdle": 60}}},
            "routing": {"domainStrategy": "AsIs", "rules": [
                {"inboundTag": ["dns-client"], "ip": ["127.0.0.1/32"], "outboundTag": "direct"}]
                + [{"user": [a["user"]], "outboundTag": n["tag"]} for a, n in zip(cls.accounts, nodes)]
                + [{"network": "tcp,udp", "outboundTag": "tcp-node"}]},
        }
        # The adapter is another test's business; this one needs no wintun.dll.
        reply = cls.host.start(document, settings={"extra_ca_pem_files": [cls.host.path(cls.ca)]},
                               faults={"faults": [{"method": "runXray", "action": "adapter_never"}]})
        if reply.get("success") is not True:
            cls.tearDownClass()
            raise AssertionError("runXray failed: %r" % reply)
        assert peer.wait_port(cls.probe_port), "the probe inbound does not listen"

    @classmethod
    def tearDownClass(cls):
        out = cls.host.stop()
        if out:
            assert out.count('{"success":true}') == 2, out
        for s in (cls.server, cls.echo, cls.sink, cls.dns, cls.doh, cls.ticketing):
            s.stop()
        if cls.prefix is not None:
            cls.prefix.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def connect(self, index, host="127.0.0.1", port=None):
        a = self.accounts[index]
        return peer.socks_connect(self.probe_port, a["user"], a["pass"], host, port or self.echo.port)

    def test_bytes_come_back_through_tcp_and_tls_nodes(self):
        data = os.urandom(1 << 20)
        for index in (0, 1):
            s, status, reply = self.connect(index)
            self.assertEqual((status, reply), (0, 0), index)
            self.assertEqual(peer.echo_through(s, data), data, index)
        # Eight mebibytes up to the sink, whose count and digest come back.
        payload = os.urandom(8 << 20)
        s, _, reply = self.connect(1, port=self.sink.port)
        self.assertEqual(reply, 0)
        answer = peer.echo_through(s, peer.sink_message(payload)).decode()
        self.assertEqual(answer, "%d %s\n" % (len(payload), hashlib.sha256(payload).hexdigest()))

    def test_destination_by_name_and_node_by_name(self):
        before = self.dns.queries
        s, _, reply = self.connect(2, host="localhost")
        self.assertEqual(reply, 0)
        self.assertEqual(peer.echo_through(s, b"named node"), b"named node")
        self.assertGreater(self.dns.queries, before, "the node's name went through the document's DNS")

    def test_node_name_through_dns_over_https(self):
        before = self.doh.queries
        s, _, reply = self.connect(5)
        self.assertEqual(reply, 0)
        self.assertEqual(peer.echo_through(s, b"via doh"), b"via doh")
        self.assertGreater(self.doh.queries, before)

    def test_tls_sessions_are_resumed(self):
        # v2ray issues no session tickets; this node does, and the second connection resumes.
        for _ in range(3):
            s, _, reply = self.connect(6)
            self.assertEqual(reply, 0)
            self.assertEqual(peer.echo_through(s, b"again"), b"again")
        self.assertEqual(self.ticketing.handshakes, 3)
        self.assertGreaterEqual(self.ticketing.resumed, 1)

    def test_wrong_password_is_refused(self):
        s, status, reply = peer.socks_connect(self.probe_port, "probe0", "pw-1-x", "127.0.0.1", self.echo.port)
        self.assertIsNone(s)
        self.assertEqual(status, 1)
        s, status, _ = peer.socks_connect(self.probe_port, "nobody", "pw-0-x", "127.0.0.1", self.echo.port)
        self.assertEqual(status, 1)

    def test_each_probe_account_is_pinned_to_its_node(self):
        # Same destination, two accounts: one node has a user id the peer does not know.
        accepted = self.echo.accepted
        s, _, reply = self.connect(3)
        self.assertEqual(reply, 0)
        self.assertEqual(peer.echo_through(s, b"x" * 1000), b"", "the peer refuses a wrong user id")
        self.assertEqual(self.echo.accepted, accepted, "nothing reached the destination")
        s, _, reply = self.connect(0)
        self.assertEqual(peer.echo_through(s, b"x" * 1000), b"x" * 1000)

    def test_certificate_for_another_name_fails_the_request(self):
        s, _, reply = self.connect(4)
        self.assertIsNone(s)
        self.assertEqual(reply, 1)

    def test_many_connections_at_once(self):
        import concurrent.futures
        data = os.urandom(64 << 10)

        def one(i):
            s, _, reply = self.connect(i % 2)
            return reply == 0 and peer.echo_through(s, data) == data
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            self.assertTrue(all(pool.map(one, range(64))))


if __name__ == "__main__":
    unittest.main(verbosity=2)
