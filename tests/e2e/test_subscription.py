"""Subscription download of the Windows build (its curl, OpenSSL and Windows Sockets) under Wine.

The suite runs in a network namespace of its own, so the built-in resolver list can point at real
ports 443 and 53 on loopback addresses: the maker's DNS-over-HTTPS endpoint on 127.0.0.1:443 with a
certificate that names only that IP, a public one on 127.0.0.2:443 and plain DNS on 127.0.0.3:53.
The subscription servers use a test CA made at start; the test-hooks build trusts it through
KELPA_TEST_SETTINGS.
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "servers"))
import kelpa_servers  # noqa: E402

VERIFY = "5eed1e55"
BODY = json.dumps({"outbounds": [{"protocol": "vless", "tag": "n1",
                                  "settings": {"vnext": [{"address": "192.0.2.1", "port": 443,
                                                         "users": [{"id": "0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d"}]}]}}]})
ZONE = {"sub.test": {"a": "127.0.0.1"}, "other.test": {"a": "127.0.0.1"}, "public-only.test": {"rcode": 3}}
PUBLIC_ZONE = dict(ZONE, **{"public-only.test": {"a": "127.0.0.1"}})


def redirect(location):
    return {"status": 302, "headers": [["Location", location]]}


def answer(body=BODY, verify=VERIFY, status=200):
    headers = [["X-Subscription-Verify", verify]] if verify is not None else []
    return {"status": status, "body": body, "headers": headers + [["X-Account-Expire", " 2030-01-01 "]]}


SUB_ROUTES = {
    "/sub/TOKEN123": redirect("http://sub.test:8080/a/b?x=1"),
    "/hop": redirect("/final"),
    "/final": redirect("https://SUB.test:8443/done"),
    "/done": answer(),
    "/sub/upper": answer(verify=VERIFY.upper()),
    "/sub/noverify": answer(verify=None),
    "/sub/wrongverify": answer(verify="12345678"),
    "/sub/nonodes": answer(body='{"outbounds":[{"protocol":"freedom"}]}'),
    "/sub/announced-too-big": {"content_length": "4194305", "stall_after_head": 30},
    "/sub/exactly-limit": {"body": BODY, "pad_to": 4194304, "headers": [["X-Subscription-Verify", VERIFY]]},
}

SCENARIO = {"servers": [
    {"name": "maker", "kind": "https", "bind": "127.0.0.1", "port": 443, "cert": {"ips": ["127.0.0.1"]},
     "routes": {"/7e1fa2d5": {"doh": ZONE}}},
    {"name": "public", "kind": "https", "bind": "127.0.0.2", "port": 443, "cert": {"ips": ["127.0.0.2"]},
     "routes": {"/dns-query": {"doh": PUBLIC_ZONE}}},
    {"name": "plain-dns", "kind": "udp", "bind": "127.0.0.3", "port": 53, "zone": ZONE, "noise": True},
    {"name": "sub", "kind": "https", "bind": "127.0.0.1", "port": 8443,
     "cert": {"dns": ["sub.test", "other.test"]}, "routes": SUB_ROUTES},
    {"name": "sub-http", "kind": "http", "bind": "127.0.0.1", "port": 8080,
     "routes": {"/a/b": redirect("c"), "/a/c": redirect("https://other.test:8443/hop")}},
    {"name": "rogue", "kind": "https", "bind": "127.0.0.1", "port": 9443,
     "cert": {"dns": ["sub.test"], "ca": "rogue"}, "routes": SUB_ROUTES},
]}


class Subscription(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        cls.servers = kelpa_servers.Bench(SCENARIO, os.path.join(cls.prefix.tmp, "servers"))
        cls.closing(cls.servers.stop)
        ready = cls.servers.start()
        os.makedirs(cls.prefix.c_drive("bench"))
        with open(ready["ca"], "rb") as src, open(cls.prefix.c_drive("bench", "ca.pem"), "wb") as dst:
            dst.write(src.read())
        with open(cls.prefix.c_drive("bench", "settings.json"), "w") as f:
            json.dump({"maker_doh_ip": "127.0.0.1", "resolver_public_doh_ip": "127.0.0.2",
                       "resolver_plain_dns_ip": "127.0.0.3", "subscription_verify": VERIFY,
                       "extra_ca_pem_files": ["C:\\bench\\ca.pem"]}, f)
        cls.prefix.env["KELPA_TEST_SETTINGS"] = "C:\\bench\\settings.json"
        cls.tool = os.path.join(cls.build, "tests", "bench", "kelpa_fetch.exe")

    def setUp(self):
        store = self.prefix.program_data("nr-svc", "xray_store.json")
        if os.path.exists(store):
            os.remove(store)

    def run_tool(self, command, argument, env=None):
        out = self.prefix.c_drive("bench", "out.json")
        if os.path.exists(out):
            os.remove(out)
        saved = dict(self.prefix.env)
        self.prefix.env.update(env or {})
        try:
            code, _ = self.prefix.run([self.tool, command, argument, "C:\\bench\\out.json"], timeout=120)
        finally:
            self.prefix.env = saved
        self.assertEqual(code, 0, "kelpa_fetch ended with %d" % code)
        with open(out, encoding="utf-8") as f:
            return json.load(f)

    def requests(self, server=None):
        path = os.path.join(self.servers.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r for r in rows if server is None or r["server"] == server]

    def store(self, raw):
        folder = self.prefix.program_data("nr-svc")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "xray_store.json"), "w", encoding="utf-8") as f:
            json.dump({"expire": "", "raw": raw, "url": "https://old.example/sub/OLD"}, f)

    def test_1_redirects_across_origins_with_the_maker_doh(self):
        before = len(self.requests())
        got = self.run_tool("fetch", "  https://sub.test:8443/sub/TOKEN123  ")
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["url"], "https://sub.test:8443/sub/TOKEN123")
        self.assertEqual(got["raw"], BODY)
        self.assertEqual(got["expire"], "2030-01-01")
        with open(self.prefix.program_data("nr-svc", "device_id")) as f:
            device_id = f.read().strip()
        self.assertRegex(device_id, r"^[a-z0-9]{8}$")

        hops = [r for r in self.requests()[before:] if r["method"] == "GET"]
        self.assertEqual([(r["server"], r["path"]) for r in hops],
                         [("sub", "/sub/TOKEN123"), ("sub-http", "/a/b?x=1"), ("sub-http", "/a/c"),
                          ("sub", "/hop"), ("sub", "/final"), ("sub", "/done")])
        for hop in hops:
            names = [h[0] for h in hop["headers"]]
            self.assertEqual(names[:5], ["Host", "User-Agent", "Accept", "Accept-Encoding", "Connection"], hop)
            self.assertEqual(hop["headers"][1][1], "kelpx/win5.0.1")
            self.assertEqual(hop["headers"][3][1], "identity")
        # Home, other scheme twice, other host twice, home again.
        ids = [dict(h["headers"]).get("X-Device-Id") for h in hops]
        self.assertEqual(ids, [device_id, None, None, None, None, device_id])
        # Names resolved through the maker's DoH endpoint: POSTs on port 443 of an IP literal.
        doh = [r for r in self.requests("maker")]
        self.assertTrue(doh and all(r["method"] == "POST" for r in doh))
        self.assertEqual(dict(doh[0]["headers"])["Content-Type"], "application/dns-message")
        log = self.prefix.log_text()
        self.assertIn(" INFO bootstrap sub.test -> 127.0.0.1 via https://127.0.0.1/7e1fa2d5\n", log)
        self.assertIn(" INFO bootstrap other.test -> 127.0.0.1 via https://127.0.0.1/7e1fa2d5\n", log)
        self.assertIn(" INFO fetch resolved SUB.test -> 127.0.0.1 via bootstrap dns\n", log)
        self.assertNotIn("TOKEN123", log)
        self.assertNotIn("/a/b", log)

    def test_2_plain_dns_on_port_53_takes_only_the_servers_answer(self):
        # Before the answer come a datagram from 127.0.0.2, one from another port and one with
        # another id, each naming a 10.66.66.x address.
        self.store(json.dumps({"kelpa": {"dns": {"resolver": [" 127.0.0.3 "]}}}))
        got = self.run_tool("resolve", "sub.test")
        self.assertEqual(got, {"ok": True, "address": "127.0.0.1", "language": got["language"]})
        self.assertIn(" INFO bootstrap sub.test -> 127.0.0.1 via 127.0.0.3\n", self.prefix.log_text())
        self.assertTrue(self.requests("plain-dns"))
        # The built-in list walks on from the maker to the public resolver.
        os.remove(self.prefix.program_data("nr-svc", "xray_store.json"))
        got = self.run_tool("resolve", "public-only.test")
        self.assertEqual(got["address"], "127.0.0.1", got)
        self.assertIn(" INFO bootstrap public-only.test -> 127.0.0.1 via https://127.0.0.2/dns-query\n",
                      self.prefix.log_text())

    def test_3_body_limits(self):
        start = time.monotonic()
        got = self.run_tool("fetch", "https://sub.test:8443/sub/announced-too-big")
        self.assertEqual(got["error"], "订阅正文过大")
        self.assertLess(time.monotonic() - start, 15)  # the server holds the body back for 30 s
        got = self.run_tool("fetch", "https://sub.test:8443/sub/exactly-limit")
        self.assertTrue(got["ok"], got.get("error"))
        self.assertEqual(len(got["raw"]), 4194304)

    def test_4_untrusted_ca(self):
        got = self.run_tool("fetch", "https://sub.test:9443/sub/TOKEN123")
        self.assertFalse(got["ok"])
        self.assertEqual(got["outermost"], "订阅证书校验失败")
        self.assertEqual(got["error"], "订阅证书校验失败: tls: certificate verify failed: unable to get local "
                                       "issuer certificate (x509 error 20)")
        log = self.prefix.log_text()
        self.assertIn(" ERROR fetch https://sub.test: tls: certificate verify failed", log)
        self.assertNotIn("TOKEN123", log)

    def test_5_verify_header_and_nodes(self):
        got = self.run_tool("fetch", "https://sub.test:8443/sub/upper")
        self.assertTrue(got["ok"], got.get("error"))
        cases = [("/sub/noverify", "Subscription verify header missing", "订阅校验头缺失"),
                 ("/sub/wrongverify", "Subscription verify failed", "订阅校验失败"),
                 ("/sub/nonodes", "No VLESS nodes in subscription", "订阅里没有 VLESS 节点")]
        for path, english, chinese in cases:
            got = self.run_tool("fetch", "https://sub.test:8443" + path, env={"LC_ALL": "en_US.UTF-8"})
            self.assertEqual((got["language"], got["error"]), ("en", english))
            got = self.run_tool("fetch", "https://sub.test:8443" + path, env={"LC_ALL": "zh_CN.UTF-8"})
            self.assertEqual((got["language"], got["error"]), ("zh", chinese))
        got = self.run_tool("fetch", "HTTPS://sub.test:8443/sub/upper", env={"LC_ALL": "en_US.UTF-8"})
        self.assertEqual(got["error"], "Subscription URL must be http or https")


if __name__ == "__main__":
    bench.run_in_own_network_namespace(__file__)
    bench.main()
