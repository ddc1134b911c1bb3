"""The geo updater inside real connects of Kelpa-TUN.exe under Wine: the check that a successful
connect starts stages a new set, and the next connect moves it in before the core starts.

As in the whole command-line run, everything runs in a network namespace of its own: the https
subscription server and the release-download stand-in (test CA), Debian's v2ray as the node, and
Kelpa-TUN.exe with our core and the bench's stand-in wintun.dll beside it.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "servers"))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "v2ray"))
import kelpa_servers  # noqa: E402
from test_geo import IP, IP_PATH, SITE, SITE_PATH, serve  # noqa: E402

VERIFY = "5eed1e55"
SUB = "https://127.0.0.1:8443/sub/GEOCONNECT"
USER = str(uuid.uuid4())
CORE_FILES = ("core/libXray.dll", "tests/bench/wintun/wintun.dll")


class GeoConnect(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        missing = [f for f in CORE_FILES if not os.path.exists(os.path.join(cls.build, f))]
        if missing:
            raise unittest.SkipTest("the proxy core is not in this build: " + ", ".join(missing))
        import peer  # the core's bench module, beside its stand-in wintun.dll
        cls.peer = peer
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        cls._start()

    @classmethod
    def _start(cls):
        work = os.path.join(cls.prefix.tmp, "node")
        os.makedirs(work)
        _, cert, key = cls.peer.make_test_ca(work)
        cls.node = cls.peer.V2rayServer(work, USER, cert, key)
        cls.closing(cls.node.stop)
        body = json.dumps({"outbounds": [{
            "protocol": "vless", "tag": "good",
            "settings": {"vnext": [{"address": "127.0.0.1", "port": cls.node.tcp_port,
                                    "users": [{"id": USER, "encryption": "none"}]}]},
            "streamSettings": {"network": "tcp"}}]})
        scenario = {"servers": [
            {"name": "sub", "kind": "https", "bind": "127.0.0.1", "port": 8443, "cert": {"ips": ["127.0.0.1"]},
             "routes": {"/sub/GEOCONNECT": {"status": 200, "body": body,
                                             "headers": [["X-Subscription-Verify", VERIFY]]}}},
            {"name": "dl", "kind": "https", "cert": {"ips": ["127.0.0.1"]},
             "routes": {SITE_PATH: serve(SITE, "\"site-1\""), IP_PATH: serve(IP, "\"ip-1\"")}},
        ]}
        cls.servers = kelpa_servers.Bench(scenario, os.path.join(cls.prefix.tmp, "servers"))
        cls.closing(cls.servers.stop)
        ready = cls.servers.start()

        os.makedirs(cls.prefix.c_drive("bench"))
        shutil.copy(ready["ca"], cls.prefix.c_drive("bench", "ca.pem"))
        with open(cls.prefix.c_drive("bench", "settings.json"), "w") as f:
            json.dump({"subscription_verify": VERIFY, "geo_download_host": "127.0.0.1:%d" % ready["ports"]["dl"],
                       "extra_ca_pem_files": ["C:\\bench\\ca.pem"]}, f)
        cls.prefix.env["KELPA_TEST_SETTINGS"] = "C:\\bench\\settings.json"
        cls.prefix.env["LC_ALL"] = "en_US.UTF-8"

        program = cls.prefix.c_drive("Kelpa")
        os.makedirs(program)
        for f in ("Kelpa-TUN.exe",) + CORE_FILES:
            shutil.copy(os.path.join(cls.build, f), program)
        # The files the client starts with: the bench's data at its plain size.
        cls.peer.geo_files(os.path.join(program, "geo"))
        cls.exe = "C:\\Kelpa\\Kelpa-TUN.exe"

    # ---- helpers ----

    def cli(self, *words, timeout=120):
        return self.prefix.run([self.exe, "--cli"] + list(words), timeout=timeout)[0]

    def status(self):
        path = self.prefix.program_data("KelpaTun", "logs", "cli-status.txt")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def fresh_wineserver(self):
        # Wine lists an adapter it has seen until its server ends; see the whole command-line run.
        env = dict(os.environ, WINEPREFIX=self.prefix.path)
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def downloads(self):
        path = os.path.join(self.servers.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [(r["method"], r["path"]) for r in rows if r["server"] == "dl"]

    def data(self, *parts):
        return self.prefix.program_data("nr-svc", *parts)

    def read(self, *parts):
        with open(self.data(*parts), "rb") as f:
            return f.read()

    def connected(self, then, before):
        """Runs `then` while a `--cli connect` holds the tunnel up, then disconnects."""
        self.fresh_wineserver()
        connect = self.prefix.start([self.exe, "--cli", "connect"])
        try:
            came = bench.wait_for(lambda: self.status() == "connected" or connect.poll() is not None, timeout=60)
            self.assertTrue(came and self.status() == "connected", self.prefix.log_text()[before:])
            then()
            self.assertEqual(self.cli("disconnect"), 0)
            self.assertEqual(connect.wait(timeout=30), 0)
        finally:
            if connect.poll() is None:
                connect.kill()

    # ---- the run, in order ----

    def test_1_import(self):
        self.assertEqual(self.cli("import", SUB), 0, self.prefix.log_text())
        self.assertEqual(self.status(), "imported nodes=1")

    def test_2_a_successful_connect_stages_a_new_set(self):
        before = len(self.prefix.log_text())
        seeded = self.read("geo", "geosite.dat")

        def staged():
            self.assertTrue(bench.wait_for(lambda: " INFO geo update staged\n" in self.prefix.log_text()[before:],
                                           timeout=60), self.prefix.log_text()[before:])

        self.connected(staged, before)
        self.assertEqual(self.downloads(), [("HEAD", SITE_PATH), ("HEAD", IP_PATH), ("GET", SITE_PATH),
                                            ("GET", IP_PATH)])
        self.assertEqual(self.read("geo-staging", "geosite.dat"), SITE)
        self.assertEqual(self.read("geo-staging", "geoip.dat"), IP)
        self.assertEqual(self.read("geo-staging", "ready.json"), b"{}")
        meta = json.loads(self.read("xray_geo_meta.json"))
        self.assertEqual((meta["geosite_etag"], meta["geoip_etag"]), ("\"site-1\"", "\"ip-1\""))
        # The running core kept the files it started with.
        self.assertEqual(self.read("geo", "geosite.dat"), seeded)

    def test_3_the_next_connect_applies_it_before_the_core_starts(self):
        before = len(self.prefix.log_text())
        asked = len(self.downloads())

        def applied():
            log = self.prefix.log_text()[before:]
            self.assertIn(" INFO geo update applied\n", log)
            self.assertLess(log.index(" INFO geo update applied\n"), log.index(" INFO runXray node=good"), log)
            # This connect's own check is not due for a week: it asks nothing.
            time.sleep(3)
            self.assertEqual(len(self.downloads()), asked)

        self.connected(applied, before)
        self.assertEqual(self.read("geo", "geosite.dat"), SITE)
        self.assertEqual(self.read("geo", "geoip.dat"), IP)
        self.assertEqual(sorted(os.listdir(self.data("geo"))), ["geoip.dat", "geosite.dat"])
        self.assertFalse(os.path.exists(self.data("geo-staging")))


if __name__ == "__main__":
    bench.run_in_own_network_namespace(__file__)
    bench.main()
