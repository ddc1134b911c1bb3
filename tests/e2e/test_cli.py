"""Command-line mode of Kelpa-TUN.exe as real processes under Wine: import, status, remote, disconnect,
the errors and the single instance.

The suite runs in a network namespace of its own, with a local https subscription server whose
certificate comes from a test CA made at start; the test-hooks build trusts it through
KELPA_TEST_SETTINGS. The subscription address names the server by its IP literal, so no name
resolution is involved.
"""
import json
import os
import shutil
import sys
import time
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "servers"))
import kelpa_servers  # noqa: E402

MUTEX = "Local\\KelpaTun_SingleInstance"
VERIFY = "5eed1e55"
TOKEN = "S3CR3TTOKEN"
SUB = "https://127.0.0.1:8443/sub/" + TOKEN
BROKEN = "https://127.0.0.1:8443/sub/broken"
BAD_NODE = "https://127.0.0.1:8443/sub/badnode"
OTHER = "https://127.0.0.1:8443/sub/other"


def vless(tag, address):
    return {"protocol": "vless", "tag": tag,
            "settings": {"vnext": [{"address": address, "port": 443, "users": [{"id": str(uuid.uuid5(uuid.NAMESPACE_DNS, tag))}]}]}}


BODY = json.dumps({"outbounds": [vless("east", "192.0.2.1"), {"protocol": "freedom", "tag": "direct"},
                                 vless("west", "192.0.2.2")]})
# The core would refuse the whole document for its second node: the import must refuse it too.
BAD_NODE_BODY = json.dumps({"outbounds": [vless("north", "192.0.2.3"),
                                          dict(vless("south", "192.0.2.4"), streamSettings={"network": "ws"})]})
OTHER_BODY = json.dumps({"outbounds": [vless("north", "192.0.2.3"), vless("south", "192.0.2.4")]})

SCENARIO = {"servers": [
    {"name": "sub", "kind": "https", "bind": "127.0.0.1", "port": 8443, "cert": {"ips": ["127.0.0.1"]},
     "routes": {
         "/sub/" + TOKEN: {"status": 200, "body": BODY,
                           "headers": [["X-Subscription-Verify", VERIFY], ["X-Account-Expire", " 2030-01-01 "]]},
         "/sub/broken": {"status": 500, "body": "server trouble",
                         "headers": [["X-Subscription-Verify", VERIFY]]},
         "/sub/badnode": {"status": 200, "body": BAD_NODE_BODY, "headers": [["X-Subscription-Verify", VERIFY]]},
         "/sub/other": {"status": 200, "body": OTHER_BODY,
                        "headers": [["X-Subscription-Verify", VERIFY], ["X-Account-Expire", "2031-02-03"]]},
     }},
]}


class Cli(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        cls.servers = kelpa_servers.Bench(SCENARIO, os.path.join(cls.prefix.tmp, "servers"))
        cls.closing(cls.servers.stop)
        ready = cls.servers.start()
        os.makedirs(cls.prefix.c_drive("bench"))
        shutil.copy(ready["ca"], cls.prefix.c_drive("bench", "ca.pem"))
        with open(cls.prefix.c_drive("bench", "settings.json"), "w") as f:
            json.dump({"maker_doh_ip": "127.0.0.1", "resolver_public_doh_ip": "127.0.0.2",
                       "resolver_plain_dns_ip": "127.0.0.3", "subscription_verify": VERIFY,
                       "extra_ca_pem_files": ["C:\\bench\\ca.pem"]}, f)
        cls.prefix.env["KELPA_TEST_SETTINGS"] = "C:\\bench\\settings.json"
        cls.prefix.env["LC_ALL"] = "en_US.UTF-8"
        os.makedirs(cls.prefix.c_drive("Kelpa"))
        shutil.copy(os.path.join(cls.build, "Kelpa-TUN.exe"), cls.prefix.c_drive("Kelpa"))
        cls.exe = "C:\\Kelpa\\Kelpa-TUN.exe"
        # A stand-in for a running instance: the bench tool holds the single-instance mutex; under
        # the client's image name it is also another Kelpa-TUN in the process list.
        cls.tool = os.path.join(cls.build, "tests", "bench", "kelpa_bench.exe")
        os.makedirs(cls.prefix.c_drive("other"))
        shutil.copy(cls.tool, cls.prefix.c_drive("other", "Kelpa-TUN.exe"))
        cls.other_instance = "C:\\other\\Kelpa-TUN.exe"

    # ---- helpers ----

    def cli(self, *words, timeout=60):
        return self.prefix.run([self.exe, "--cli"] + list(words), timeout=timeout)[0]

    def log_file(self, name):
        return self.prefix.program_data("KelpaTun", "logs", name)

    def data_file(self, name):
        return self.prefix.program_data("nr-svc", name)

    def read_bytes(self, path):
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def status(self):
        data = self.read_bytes(self.log_file("cli-status.txt"))
        return None if data is None else data.decode("utf-8")

    def stored(self):
        return {name: self.read_bytes(self.data_file(name))
                for name in ("xray_store.json", "xray_prefs.json", "xray_session_intent.json")}

    def new_log(self, before):
        return self.prefix.log_text()[len(before):]

    def hold_instance(self, program, stop_file):
        """Starts a stand-in instance that holds the mutex until stop_file (a C: path) exists."""
        ready = "C:\\ready-%d" % time.monotonic_ns()
        proc = self.prefix.start([program, "hold-mutex", MUTEX, ready, stop_file])
        self.assertTrue(bench.wait_for(lambda: os.path.exists(self.prefix.c_drive(ready[3:]))),
                        "the stand-in instance did not start")
        return proc

    def release(self, proc, stop_file):
        path = self.prefix.c_drive(stop_file[3:])
        open(path, "w").close()
        proc.wait(timeout=30)
        os.remove(path)

    # ---- the suite; numbered, since the import of test 2 is the stored data of the later ones ----

    def test_1_without_a_subscription(self):
        cases = [(["latency"], "no subscription"), (["connect"], "no subscription"),
                 (["connect", "remote"], "no subscription"),
                 (["import"], "Subscription URL must be http or https"),
                 (["import", "HTTPS://127.0.0.1:8443/sub/" + TOKEN], "Subscription URL must be http or https")]
        for words, error in cases:
            before = self.prefix.log_text()
            self.assertEqual(self.cli(*words), 1, words)
            log = self.new_log(before)
            self.assertIn(" ERROR fatal: " + error + "\n", log, words)
            self.assertNotIn(" INFO cli ", log, words)
            self.assertIsNone(self.status(), words)
            self.assertEqual(self.stored(), {"xray_store.json": None, "xray_prefs.json": None,
                                             "xray_session_intent.json": None}, words)

    def test_2_import_stores_the_subscription_and_the_settings(self):
        before = self.prefix.log_text()
        self.assertEqual(self.cli("import", "  " + SUB + "  "), 0)
        self.assertEqual(self.read_bytes(self.log_file("cli-status.txt")), b"imported nodes=2")
        with open(self.data_file("xray_store.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"expire": "2030-01-01", "raw": BODY, "url": SUB})
        with open(self.data_file("xray_prefs.json"), encoding="utf-8") as f:
            prefs = json.load(f)
        self.assertEqual((prefs["last_subscription_url"], prefs["account_expire"], prefs["node"], prefs["mode"]),
                         (SUB, "2030-01-01", "east", "rule"))
        gets = [r for r in self.requests() if r["method"] == "GET"]
        self.assertEqual(gets[-1]["path"], "/sub/" + TOKEN)
        log = self.new_log(before)
        self.assertIn(" INFO cli imported nodes=2\n", log)
        self.assertNotIn(TOKEN, log)  # the address is a credential

        # A second import keeps a node the user picked when the new subscription still has it.
        prefs["node"] = "west"
        with open(self.data_file("xray_prefs.json"), "w", encoding="utf-8") as f:
            json.dump(prefs, f)
        self.assertEqual(self.cli("import", SUB), 0)
        with open(self.data_file("xray_prefs.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["node"], "west")

    def test_3_bad_input_leaves_the_stored_data(self):
        kept = self.stored()
        self.assertIsNotNone(kept["xray_store.json"])
        status = self.status()
        cases = [(["frobnicate"], "unknown cli command: frobnicate"),
                 (["Import", SUB], "unknown cli command: Import"),
                 ([], "cli command missing"),
                 (["import", BROKEN], None),
                 (["import", BAD_NODE],
                  'Invalid subscription node "south": outbound "south".streamSettings: unsupported transport "ws"')]
        for words, error in cases:
            before = self.prefix.log_text()
            self.assertEqual(self.cli(*words), 1, words)
            log = self.new_log(before)
            if error is not None:
                self.assertIn(" ERROR fatal: " + error + "\n", log, words)
            else:
                self.assertRegex(log, r" ERROR fatal: [^\n]*HTTP 500", words)
            self.assertEqual(self.stored(), kept, words)
            self.assertEqual(self.status(), status, words)
        self.assertEqual(self.requests()[-1]["path"], "/sub/badnode")

    def test_4_status_and_remote(self):
        self.assertEqual(self.cli("status"), 0)
        self.assertEqual(self.status(), "Idle")
        self.assertEqual(self.cli("remote"), 0)
        self.assertEqual(self.status(), "remote ")

        # Beside a running instance "status" does nothing at all; "remote" still runs.
        os.remove(self.log_file("cli-status.txt"))
        holder = self.hold_instance(self.tool, "C:\\stop-status")
        try:
            before = self.prefix.log_text()
            self.assertEqual(self.cli("status"), 0)
            self.assertIsNone(self.status())
            self.assertIn(" INFO another Kelpa-TUN is already running\n", self.new_log(before))
            self.assertEqual(self.cli("remote"), 0)
            self.assertEqual(self.status(), "remote ")
        finally:
            self.release(holder, "C:\\stop-status")

    def test_5_disconnect(self):
        stop = self.log_file("cli-stop")
        # No other instance: no wait, the intent is saved as not connected and the request removed.
        with open(self.data_file("xray_session_intent.json"), "w") as f:
            f.write('{"want_connected":true}')
        start = time.monotonic()
        self.assertEqual(self.cli("disconnect"), 0)
        self.assertEqual(self.status(), "disconnected")
        self.assertEqual(self.read_bytes(self.data_file("xray_session_intent.json")), b'{"want_connected":false}')
        self.assertFalse(os.path.exists(stop))
        quick = time.monotonic() - start

        # Another Kelpa-TUN that ends when it sees the request, as a connect process does: the
        # disconnect returns once it has gone.
        holder = self.hold_instance(self.other_instance, "C:\\ProgramData\\KelpaTun\\logs\\cli-stop")
        before = self.prefix.log_text()
        self.assertEqual(self.cli("disconnect"), 0)
        self.assertEqual(holder.wait(timeout=30), 0)
        self.assertEqual(self.status(), "disconnected")
        self.assertFalse(os.path.exists(stop))
        log = self.new_log(before)
        self.assertLess(log.index(" INFO cli disconnect-requested\n"), log.index(" INFO cli disconnected\n"))

        # Another Kelpa-TUN that never takes the request up: the request stands for 8 s, then the
        # command ends anyway.
        holder = self.hold_instance(self.other_instance, "C:\\stop-stubborn")
        try:
            start = time.monotonic()
            proc = self.prefix.start([self.exe, "--cli", "disconnect"])
            self.assertTrue(bench.wait_for(lambda: self.status() == "disconnect-requested", timeout=20))
            self.assertTrue(os.path.exists(stop))
            self.assertEqual(proc.wait(timeout=60), 0)
            waited = time.monotonic() - start
            self.assertEqual(self.status(), "disconnected")
            self.assertFalse(os.path.exists(stop))
            self.assertGreaterEqual(waited, 8.0)
            self.assertLess(waited, 8.0 + quick + 10.0)
        finally:
            self.release(holder, "C:\\stop-stubborn")

    def test_6_import_killed_at_every_write(self):
        """A kill before each state write of an import in turn; the next start settles the preferences."""
        kept = self.stored()
        prefs_before = json.loads(kept["xray_prefs.json"])
        self.assertNotIn(prefs_before["node"], ("north", "south"))
        finished = False
        for at in range(1, 10):
            self.prefix.env["KELPA_TEST_EXIT_AT_STATE_WRITE"] = str(at)
            try:
                code = self.cli("import", OTHER)
            finally:
                del self.prefix.env["KELPA_TEST_EXIT_AT_STATE_WRITE"]
            # The next start (any first-instance command) reads what the kill left.
            self.assertEqual(self.cli("status"), 0, at)
            store = json.loads(self.read_bytes(self.data_file("xray_store.json")))
            prefs = json.loads(self.read_bytes(self.data_file("xray_prefs.json")))
            nodes = [o["tag"] for o in json.loads(store["raw"])["outbounds"]]
            self.assertIn(prefs["node"], nodes, at)
            self.assertEqual((prefs["last_subscription_url"], prefs["account_expire"]),
                             (store["url"], store["expire"]), at)
            self.assertEqual(prefs["mode"], prefs_before["mode"], at)
            if code == 0:
                self.assertEqual(store["url"], OTHER, at)
                finished = True
                break
            self.assertEqual(code, 86, at)
            for name, data in kept.items():  # the next round starts from the old state again
                path = self.data_file(name)
                if data is None:
                    if os.path.exists(path):
                        os.remove(path)
                else:
                    with open(path, "wb") as f:
                        f.write(data)
        self.assertTrue(finished, "the import never ran to its end")
        # Writes 1 and 2 (the store, the preferences) were each killed once before the import ran through.
        self.assertGreaterEqual(at, 3)

    def requests(self):
        path = os.path.join(self.servers.state, "requests.jsonl")
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


if __name__ == "__main__":
    bench.run_in_own_network_namespace(__file__)
    bench.main()
