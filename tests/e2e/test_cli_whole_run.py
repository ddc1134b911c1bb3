"""The first whole run through the command line under Wine: import, latency, connect, status beside
the connection, disconnect from another process.

Everything runs in a network namespace of its own: the https subscription server (test CA), Debian's
v2ray as the VLESS node the subscription points at, a generate_204 server that the latency probes
reach only through that node, and Kelpa-TUN.exe with our core (libXray.dll) and the bench's stand-in
wintun.dll beside it, which makes the adapter "Kelpa" as a Linux TUN interface. The wineserver is
started inside the namespace, since it answers for the namespace it started in.

Wine keeps listing an adapter it has once seen until its server ends, so the adapter's coming and
going is checked on the Linux side, and the server is restarted before a second connect.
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

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "servers"))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "v2ray"))
import kelpa_servers  # noqa: E402

VERIFY = "5eed1e55"
TOKEN = "WH0LERUNTOKEN"
SUB = "https://127.0.0.1:8443/sub/" + TOKEN
USER = str(uuid.uuid4())
# The probe target: an address outside the ranges the core always sends direct, so a probe reaches
# it only through its node. It lives on this namespace's loopback device.
PROBE_IP = "203.0.113.204"
PROBE_URL = "https://%s:9443/generate_204" % PROBE_IP
CORE_FILES = ("core/libXray.dll", "tests/bench/wintun/wintun.dll")
LATENCY_BUILT = os.path.exists(os.path.join(SOURCE, "src", "engine", "latency.h"))


def vless(tag, port, user):
    return {"protocol": "vless", "tag": tag,
            "settings": {"vnext": [{"address": "127.0.0.1", "port": port,
                                    "users": [{"id": user, "encryption": "none"}]}]},
            "streamSettings": {"network": "tcp"}}


class WholeRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = bench.build_dir()
        missing = [f for f in CORE_FILES if not os.path.exists(os.path.join(cls.build, f))]
        if missing:
            raise unittest.SkipTest("the proxy core is not in this build: " + ", ".join(missing))
        import peer  # the core's bench module, beside its stand-in wintun.dll
        cls.peer = peer
        cls.prefix = bench.Prefix(cls.build)
        cls.closers = [cls.prefix.close]
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        work = os.path.join(cls.prefix.tmp, "node")
        os.makedirs(work)
        _, cert, key = cls.peer.make_test_ca(work)
        cls.node = cls.peer.V2rayServer(work, USER, cert, key)
        cls.closers.insert(0, cls.node.stop)
        # Two nodes on the peer; it refuses the second one's id.
        body = json.dumps({"outbounds": [vless("good", cls.node.tcp_port, USER),
                                         {"protocol": "freedom", "tag": "direct"},
                                         vless("refused", cls.node.tcp_port, str(uuid.uuid4()))]})
        scenario = {"servers": [
            {"name": "sub", "kind": "https", "bind": "127.0.0.1", "port": 8443, "cert": {"ips": ["127.0.0.1"]},
             "routes": {"/sub/" + TOKEN: {"status": 200, "body": body,
                                          "headers": [["X-Subscription-Verify", VERIFY]]}}},
            {"name": "probe", "kind": "https", "bind": PROBE_IP, "port": 9443, "cert": {"ips": [PROBE_IP]},
             "routes": {"/generate_204": {"status": 204}}},
        ]}
        cls.servers = kelpa_servers.Bench(scenario, os.path.join(cls.prefix.tmp, "servers"))
        cls.closers.insert(0, cls.servers.stop)
        ready = cls.servers.start()

        os.makedirs(cls.prefix.c_drive("bench"))
        shutil.copy(ready["ca"], cls.prefix.c_drive("bench", "ca.pem"))
        settings = {"maker_doh_ip": "127.0.0.1", "resolver_public_doh_ip": "127.0.0.2",
                    "resolver_plain_dns_ip": "127.0.0.3", "subscription_verify": VERIFY,
                    "extra_ca_pem_files": ["C:\\bench\\ca.pem"]}
        if LATENCY_BUILT:
            settings.update({"probe_url_first": PROBE_URL, "probe_url_second": PROBE_URL})
        with open(cls.prefix.c_drive("bench", "settings.json"), "w") as f:
            json.dump(settings, f)
        cls.prefix.env["KELPA_TEST_SETTINGS"] = "C:\\bench\\settings.json"
        cls.prefix.env["LC_ALL"] = "en_US.UTF-8"

        program = cls.prefix.c_drive("Kelpa")
        os.makedirs(program)
        for f in ("Kelpa-TUN.exe",) + CORE_FILES:
            shutil.copy(os.path.join(cls.build, f), program)
        cls.peer.geo_files(os.path.join(program, "geo"))
        cls.exe = "C:\\Kelpa\\Kelpa-TUN.exe"

    @classmethod
    def tearDownClass(cls):
        for close in cls.closers:
            try:
                close()
            except Exception:  # noqa: BLE001 - every closer runs
                pass

    # ---- helpers ----

    def cli(self, *words, timeout=120):
        return self.prefix.run([self.exe, "--cli"] + list(words), timeout=timeout)[0]

    def status(self):
        path = self.prefix.program_data("KelpaTun", "logs", "cli-status.txt")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def intent(self):
        with open(self.prefix.program_data("nr-svc", "xray_session_intent.json"), encoding="utf-8") as f:
            return json.load(f)

    def fresh_wineserver(self):
        """Wine lists an adapter it has seen until its server ends; the core would take that stale
        entry for an adapter left over from an earlier run and refuse to start."""
        env = dict(os.environ, WINEPREFIX=self.prefix.path)
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def adapter_present(self):
        return subprocess.run(["ip", "link", "show", "dev", "Kelpa"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def requests(self, server):
        path = os.path.join(self.servers.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r for r in rows if r["server"] == server]

    # ---- the run, in order ----

    def test_1_import(self):
        before = len(self.prefix.log_text())
        self.assertEqual(self.cli("import", SUB), 0, self.prefix.log_text()[before:])
        self.assertEqual(self.status(), "imported nodes=2")
        with open(self.prefix.program_data("nr-svc", "xray_prefs.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["node"], "good")

    @unittest.skipUnless(LATENCY_BUILT, "the latency probes are not in this tree")
    def test_2_latency(self):
        self.fresh_wineserver()
        before = len(self.prefix.log_text())
        code = self.cli("latency")
        log = self.prefix.log_text()[before:]
        self.assertEqual(code, 0, log)
        self.assertRegex(self.status(), r"^latency ms=\d+ good=\d+ refused=超时$", log)
        self.assertRegex(log, r" INFO latency good raw_ms=\d+ show=\d+\n")
        self.assertRegex(log, r" INFO latency refused timeout [^\n]+\n")
        # Each probe went through its own node: the peer carried the good one to the target and
        # refused the other one's id.
        peer_log = self.node.process.log_text()
        self.assertIn("accepted tcp:%s:9443" % PROBE_IP, peer_log)
        self.assertIn("invalid request user id", peer_log)
        self.assertTrue(self.requests("probe"))
        # The tunnel came down again.
        self.assertIn(" INFO disconnected\n", log)
        self.assertFalse(self.adapter_present())

    def test_3_connect_status_disconnect(self):
        self.fresh_wineserver()
        before = len(self.prefix.log_text())
        connect = self.prefix.start([self.exe, "--cli", "connect"])
        try:
            came = bench.wait_for(lambda: self.status() == "connected" or connect.poll() is not None, timeout=60)
            self.assertTrue(came and self.status() == "connected", self.prefix.log_text()[before:])
            self.assertTrue(self.adapter_present())
            self.assertEqual(self.intent(), {"want_connected": True})
            # Beside the connection the other commands (but remote and disconnect) do nothing.
            for words in (["status"], ["connect"]):
                self.assertEqual(self.cli(*words), 0, words)
                self.assertEqual(self.status(), "connected", words)
            self.assertIsNone(connect.poll())

            self.assertEqual(self.cli("disconnect"), 0)
            self.assertEqual(connect.wait(timeout=30), 0)
        finally:
            if connect.poll() is None:
                connect.kill()
        log = self.prefix.log_text()[before:]
        self.assertEqual(log.count(" INFO another Kelpa-TUN is already running\n"), 2, log)
        # The request, the connect process's own end, then the disconnect command's end.
        events = [line.split(" INFO ", 1)[1] for line in log.splitlines()
                  if " INFO cli " in line or line.endswith(" INFO disconnected")]
        self.assertEqual(events, ["cli connected", "cli disconnect-requested", "disconnected",
                                  "cli disconnected", "cli disconnected"], log)
        self.assertEqual(self.status(), "disconnected")
        self.assertFalse(self.adapter_present())
        self.assertEqual(self.intent(), {"want_connected": False})
        self.assertFalse(os.path.exists(self.prefix.program_data("KelpaTun", "logs", "cli-stop")))
        self.assertNotIn(TOKEN, self.prefix.log_text())


def in_own_network_namespace():
    """Runs this file again inside `unshare -n` with loopback up, unless it already is there."""
    if os.environ.get("KELPA_E2E_NETNS") == "1":
        ip = shutil.which("ip") or "/usr/sbin/ip"
        subprocess.run([ip, "link", "set", "lo", "up"], check=True)
        subprocess.run([ip, "addr", "add", PROBE_IP + "/32", "dev", "lo"], check=True)
        return True
    # A wineserver answers for the namespace it started in: the build's base prefix is made out here.
    build = bench.build_dir()
    bench.pristine_prefix(build, os.path.join(build, "wine-run"))
    env = dict(os.environ, KELPA_E2E_NETNS="1")
    # Without root, a user namespace maps this user to root inside, which may then own the network.
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]
    code = subprocess.call(unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)
    sys.exit(code)


if __name__ == "__main__":
    in_own_network_namespace()
    bench.main()
