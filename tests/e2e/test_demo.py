"""The machinery of the demonstration (scripts/run, tests/e2e/demo.py) without its window steps: the
local world comes up as the steps need it and goes down without leaving anything behind, also after
a start that failed halfway; the step runner prints one line per step and stops at the first failure.
Runs in a network namespace of its own (whole_bench)."""
import io
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import demo  # noqa: E402
import tunnel_world as tw  # noqa: E402
import whole_bench as wb  # noqa: E402


def can_connect(address, port):
    probe = "import socket; socket.create_connection((%r, %d), 2)" % (address, port)
    return subprocess.run([sys.executable, "-c", probe], stderr=subprocess.DEVNULL).returncode == 0


class WorldUpAndDown(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="kelpa-demo-test-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def record(self):
        with open(os.path.join(self.out, "world.json")) as f:
            return json.load(f)

    def test_up_gives_what_the_steps_need_and_down_leaves_nothing(self):
        world = demo.World(self.out)
        try:
            world.up()
            record = self.record()
            names = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True).stdout
            self.assertIn(record["namespace"], names)
            self.assertTrue(os.path.isdir(record["tmp"]))
            # The subscription: three nodes over https, its certificate signed by the CA the client trusts.
            ctx = ssl.create_default_context(cafile=world.whole.ready["ca"])
            with urllib.request.urlopen(wb.SUB, context=ctx, timeout=10) as r:
                self.assertEqual(r.headers["X-Subscription-Verify"], wb.VERIFY)
                tags = [o["tag"] for o in json.load(r)["outbounds"] if o["protocol"] == "vless"]
            self.assertEqual(tags, list(demo.NODES))
            with open(world.whole.prefix.c_drive("bench", "settings.json")) as f:
                settings = json.load(f)
            self.assertEqual(settings["extra_ca_pem_files"], ["C:\\bench\\ca.pem", "C:\\bench\\far-ca.pem"])
            self.assertEqual(settings["public_doh_ip"], tw.DOH_ADDRESS)
            self.assertEqual(settings["probe_url_first"], demo.PROBE_URL)
            # Both nodes listen across the veth; the web server, the probe target and the resolver
            # are out of reach without the tunnel.
            self.assertTrue(can_connect(tw.NODE_ADDRESS, demo.NODE_A_PORT))
            self.assertTrue(can_connect(tw.NODE_ADDRESS, demo.NODE_B_PORT))
            for address, port in ((tw.WEB_ADDRESS, tw.WEB_PORT), (tw.WEB_ADDRESS, demo.PROBE_PORT),
                                  (tw.DOH_ADDRESS, 443)):
                self.assertFalse(can_connect(address, port), (address, port))
            # ... but they run, on the far side.
            self.assertEqual(world.far.namespace.run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                 "http://%s:%d%s" % (tw.WEB_ADDRESS, tw.WEB_PORT, demo.FILE_PATH)]).stdout.decode(),
                "200 %d" % demo.FILE_SIZE)
            self.assertEqual(world.far.namespace.run(
                ["curl", "-s", "--cacert", world.far.ready["ca"], "-o", "/dev/null", "-w", "%{http_code}",
                 demo.PROBE_URL]).stdout.decode(), "204")
            # The display takes screenshots.
            shot = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:/dev/null"],
                                  env=dict(os.environ, DISPLAY=world.display.display))
            self.assertEqual(shot.returncode, 0)
            # While it runs, each kind of piece counts as left behind.
            running = demo.leftovers(record)
            for kind in ("the namespace ", "the folder ", "process ", "Xvfb process "):
                self.assertTrue([x for x in running if x.startswith(kind)], (kind, running))
        finally:
            kept = world.down()
        self.assertEqual(demo.leftovers(record), [])
        # The logs outlive the world: both nodes' and the far servers' output.
        for name in ("far v2ray-far-a", "far v2ray-far-b", "far servers"):
            self.assertIn(name, kept)
            self.assertTrue(os.path.isfile(kept[name]), kept[name])
        with open(kept["far v2ray-far-a"], encoding="utf-8", errors="replace") as f:
            self.assertIn("V2Ray", f.read())

    def test_a_start_that_fails_halfway_leaves_nothing(self):
        world = demo.World(self.out)

        def broken(*_args, **_kw):
            raise RuntimeError("v2ray did not start")

        original = tw.FarSide.start_node
        tw.FarSide.start_node = broken
        try:
            with self.assertRaisesRegex(RuntimeError, "v2ray did not start"):
                world.up()
        finally:
            tw.FarSide.start_node = original
            world.down()
        record = self.record()
        self.assertTrue(record["namespace"])
        self.assertEqual(demo.leftovers(record), [])


class StepRunner(unittest.TestCase):
    def run_steps(self, steps):
        out = io.StringIO()
        failed = demo.run_steps(steps, out)
        return failed, out.getvalue().splitlines()

    def test_one_line_per_step_and_a_stop_at_the_first_failure(self):
        ran = []

        def fails():
            ran.append("second")
            raise demo.StepFailed("the status never showed 'Connected'")

        failed, lines = self.run_steps([("Start", lambda: ran.append("first") or "up in 0.1 s"),
                                        ("Connect", fails),
                                        ("Disconnect", lambda: ran.append("third"))])
        self.assertEqual(ran, ["first", "second"])
        self.assertEqual(failed, (2, "Connect", "the status never showed 'Connected'"))
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^\[ 1/3\] Start +ok +\d+\.\ds +up in 0\.1 s$")
        self.assertRegex(lines[1], r"^\[ 2/3\] Connect +FAIL +\d+\.\ds +the status never showed 'Connected'$")

    def test_a_fault_of_the_bench_fails_its_step_with_its_kind(self):
        failed, lines = self.run_steps([("Fetch", lambda: {}["size"])])
        self.assertEqual(failed[:2], (1, "Fetch"))
        self.assertTrue(failed[2].startswith("KeyError: 'size'\n"), failed[2])
        self.assertIn("Traceback", failed[2])  # where it came from, for the report
        self.assertRegex(lines[0], r"FAIL +\d+\.\ds +KeyError: 'size'$")

    def test_all_passing(self):
        failed, lines = self.run_steps([("A", lambda: "one"), ("Longer name", lambda: None)])
        self.assertIsNone(failed)
        self.assertEqual([re.sub(r"\d+\.\ds", "T", line) for line in lines],
                         ["[ 1/2] A            ok   T   one", "[ 2/2] Longer name  ok   T"])

    def test_the_summary_names_the_failed_step_why_and_every_log(self):
        out = io.StringIO()
        kept = {"client app-2026-12-31.log": "/x/logs/client-app.log", "far v2ray-far-a": "/x/logs/far-a.log",
                "subscription server": "/x/logs/subscription-server.jsonl"}
        code = demo.summary((5, "Connect", "never connected (it showed 'Connecting', 'Failed')\n"), kept,
                            ["/x/1-empty.png"], "/x/logs", out)
        self.assertEqual(code, 1)
        text = out.getvalue()
        self.assertIn("screenshots: /x/1-empty.png\n", text)
        self.assertIn("FAILED at step 5 (Connect): never connected (it showed 'Connecting', 'Failed')\n",
                      text)
        for name, path in kept.items():
            self.assertRegex(text, r"\n  %s +%s\n" % (re.escape(name), re.escape(path)))

        out = io.StringIO()
        self.assertEqual(demo.summary(None, kept, [], "/x/logs", out), 0)
        self.assertEqual(out.getvalue(), "logs: /x/logs/\n")


if __name__ == "__main__":
    wb.main(__file__)
