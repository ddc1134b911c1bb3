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
import struct
import subprocess
import sys
import unittest
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402
import whole_bench as wb  # noqa: E402
from whole_bench import adapter_present  # noqa: E402

USER = str(uuid.uuid4())
CLIENT_ADDRESS = "10.231.0.1"
NODE_ADDRESS = "10.231.0.2"
NO_GATEWAY = "10.231.0.254"  # on the link, but nobody answers for it
WEB_ADDRESS = "198.51.100.20"
WEB_PORT = 8080
ECHO_PORT = 7777
DOH_ADDRESS = "198.51.100.53"
WEB_NAME = "web.tunnel.test"
ADAPTER_DNS = "172.19.0.2"
SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "servers", "kelpa_servers.py")
UDP_ECHO = (
    "import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((%r, %d))\n"
    "while True:\n"
    "    data, peer = s.recvfrom(65535); s.sendto(data, peer)\n"
) % (WEB_ADDRESS, ECHO_PORT)


def ip(*args, netns=None, check=True):
    argv = ["ip"] + (["netns", "exec", netns, "ip"] if netns else []) + list(args)
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=check)


def dns_query(name, server=ADAPTER_DNS, timeout=5.0):
    """The A records of `name` as one UDP query to `server` answers them."""
    qid = os.getpid() & 0xFFFF
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question, (server, 53))
        data, _ = s.recvfrom(4096)
    got_id, _flags, qd, an = struct.unpack(">HHHH", data[:8])
    if got_id != qid or qd != 1:
        raise AssertionError("not the answer to our query")
    at = 12 + len(question)
    out = []
    for _ in range(an):
        if data[at] & 0xC0 == 0xC0:
            at += 2
        else:
            while data[at]:
                at += data[at] + 1
            at += 1
        rtype, _cls, _ttl, length = struct.unpack(">HHIH", data[at:at + 10])
        at += 10
        if rtype == 1 and length == 4:
            out.append(socket.inet_ntoa(data[at:at + 4]))
        at += length
    return out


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
            far = bench.Namespace("far")
            cls.b.closing(far.close)
            cls.far = far.name
            ip("link", "add", "kt-client", "type", "veth", "peer", "name", "kt-far", "netns", cls.far)
            ip("addr", "add", CLIENT_ADDRESS + "/24", "dev", "kt-client")
            ip("link", "set", "kt-client", "up")
            ip("route", "add", "default", "via", NO_GATEWAY, "dev", "kt-client")
            ip("addr", "add", NODE_ADDRESS + "/24", "dev", "kt-far", netns=cls.far)
            ip("link", "set", "kt-far", "up", netns=cls.far)
            for a in (WEB_ADDRESS, DOH_ADDRESS):
                ip("addr", "add", a + "/32", "dev", "lo", netns=cls.far)
            cls.start_far_servers()
            cls.node = cls.start_far_node()
            sub = {"outbounds": [{"protocol": "vless", "tag": "far",
                                  "settings": {"vnext": [{"address": NODE_ADDRESS, "port": cls.node_port,
                                                          "users": [{"id": USER, "encryption": "none"}]}]},
                                  "streamSettings": {"network": "tcp"}}]}
            cls.b.serve(json.dumps(sub))
            cls.b.install()
            # The core's DNS-over-HTTPS resolver is the far side's, whose certificate another CA signed.
            far_ca = cls.b.prefix.c_drive("bench", "far-ca.pem")
            with open(cls.far_ready["ca"], "rb") as src, open(far_ca, "wb") as dst:
                dst.write(src.read())
            path = cls.b.prefix.c_drive("bench", "settings.json")
            with open(path) as f:
                settings = json.load(f)
            settings["public_doh_ip"] = DOH_ADDRESS
            settings["extra_ca_pem_files"].append("C:\\bench\\far-ca.pem")
            with open(path, "w") as f:
                json.dump(settings, f)
        except BaseException:
            cls.b.close()
            raise

    @classmethod
    def start_far_servers(cls):
        cls.page = os.urandom(400000)
        work = os.path.join(cls.b.work, "far")
        os.makedirs(work)
        page = os.path.join(work, "page.bin")
        with open(page, "wb") as f:
            f.write(cls.page)
        scenario = {"servers": [
            {"name": "web", "kind": "http", "bind": WEB_ADDRESS, "port": WEB_PORT,
             "routes": {"/page.bin": {"status": 200, "file": page}}},
            {"name": "doh", "kind": "https", "bind": DOH_ADDRESS, "port": 443, "cert": {"ips": [DOH_ADDRESS]},
             "routes": {"/dns-query": {"status": 200, "doh": {WEB_NAME: {"a": WEB_ADDRESS}}}}}]}
        with open(os.path.join(work, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        state = os.path.join(work, "state")
        os.makedirs(state)
        for argv, name in ((["python3", SERVERS, os.path.join(work, "scenario.json"), state], "servers"),
                           (["python3", "-c", UDP_ECHO], "echo")):
            log = open(os.path.join(work, name + ".log"), "wb")
            proc = subprocess.Popen(["ip", "netns", "exec", cls.far] + argv, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT)
            cls.b.closing(lambda p=proc, lg=log: (p.terminate(), p.wait(timeout=10), lg.close()))
        ready = os.path.join(state, "ready.json")
        if not bench.wait_for(lambda: os.path.exists(ready), timeout=30):
            raise RuntimeError("the far side's servers did not start")
        with open(ready) as f:
            cls.far_ready = json.load(f)

    @classmethod
    def start_far_node(cls):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "v2ray"))
        import peer  # noqa: PLC0415
        cls.node_port = 18443
        work = os.path.join(cls.b.work, "far")
        config = os.path.join(work, "v2ray.json")
        with open(config, "w") as f:
            json.dump({"log": {"loglevel": "info"},
                       "inbounds": [{"listen": NODE_ADDRESS, "port": cls.node_port, "protocol": "vless",
                                     "settings": {"clients": [{"id": USER}], "decryption": "none"},
                                     "streamSettings": {"network": "tcp"}}],
                       "outbounds": [{"protocol": "freedom"}]}, f)
        log_path = os.path.join(work, "v2ray.log")
        log = open(log_path, "wb")
        proc = subprocess.Popen(["ip", "netns", "exec", cls.far, peer.v2ray_binary(), "-config", config],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        cls.b.closing(lambda: (proc.terminate(), proc.wait(timeout=10), log.close()))
        up = bench.wait_for(lambda: subprocess.run(
            ["python3", "-c", "import socket; socket.create_connection((%r, %d), 1)" % (NODE_ADDRESS, cls.node_port)],
            stderr=subprocess.DEVNULL).returncode == 0, timeout=20)
        if not up:
            raise RuntimeError("v2ray did not start")
        return log_path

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
