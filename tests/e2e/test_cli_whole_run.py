"""The first whole run through the command line under Wine: import, latency, connect, status beside
the connection, disconnect from another process. The bench (whole_bench.py) runs it all in a network
namespace of its own.
"""
import json
import os
import sys
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402
import whole_bench as wb  # noqa: E402
from whole_bench import adapter_present  # noqa: E402

USER = str(uuid.uuid4())


class WholeRun(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.b = wb.WholeBench()
        cls.closing(cls.b.close)
        cls.node = cls.b.start_node([USER])
        # Two nodes on the peer; it refuses the second one's id.
        cls.b.serve(json.dumps({"outbounds": [wb.vless("good", cls.node.port, USER),
                                              {"protocol": "freedom", "tag": "direct"},
                                              wb.vless("refused", cls.node.port, str(uuid.uuid4()))]}))
        cls.b.install()

    # ---- the run, in order ----

    def test_1_import(self):
        before = len(self.b.log_text())
        self.assertEqual(self.b.cli("import", wb.SUB), 0, self.b.log_text()[before:])
        self.assertEqual(self.b.status(), "imported nodes=2")
        self.assertEqual(self.b.prefs()["node"], "good")

    def test_2_latency(self):
        self.b.fresh_wineserver()
        before = len(self.b.log_text())
        code = self.b.cli("latency")
        log = self.b.log_text()[before:]
        self.assertEqual(code, 0, log)
        self.assertRegex(self.b.status(), r"^latency ms=\d+ good=\d+ refused=超时$", log)
        self.assertRegex(log, r" INFO latency good raw_ms=\d+ show=\d+\n")
        self.assertRegex(log, r" INFO latency refused timeout [^\n]+\n")
        # Each probe went through its own node: the peer carried the good one to the target and
        # refused the other one's id.
        peer_log = self.node.log_text()
        self.assertIn("accepted tcp:%s:%d" % (wb.PROBE_IP, wb.PROBE_PORT), peer_log)
        self.assertIn("invalid request user id", peer_log)
        self.assertTrue(self.b.requests("probe"))
        # The tunnel came down again.
        self.assertIn(" INFO disconnected\n", log)
        self.assertFalse(adapter_present())

    def test_3_connect_status_disconnect(self):
        self.b.fresh_wineserver()
        before = len(self.b.log_text())
        connect = self.b.start_cli("connect")
        try:
            came = bench.wait_for(lambda: self.b.status() == "connected" or connect.poll() is not None, timeout=60)
            self.assertTrue(came and self.b.status() == "connected", self.b.log_text()[before:])
            self.assertTrue(adapter_present())
            self.assertEqual(self.b.intent(), {"want_connected": True})
            # Beside the connection the other commands (but remote and disconnect) do nothing.
            for words in (["status"], ["connect"]):
                self.assertEqual(self.b.cli(*words), 0, words)
                self.assertEqual(self.b.status(), "connected", words)
            self.assertIsNone(connect.poll())

            self.assertEqual(self.b.cli("disconnect"), 0)
            self.assertEqual(connect.wait(timeout=30), 0)
        finally:
            if connect.poll() is None:
                connect.kill()
        log = self.b.log_text()[before:]
        self.assertEqual(log.count(" INFO another Kelpa-TUN is already running\n"), 2, log)
        # The request, the connect process's own end, then the disconnect command's end.
        events = [line.split(" INFO ", 1)[1] for line in log.splitlines()
                  if " INFO cli " in line or line.endswith(" INFO disconnected")]
        self.assertEqual(events, ["cli connected", "cli disconnect-requested", "disconnected",
                                  "cli disconnected", "cli disconnected"], log)
        self.assertEqual(self.b.status(), "disconnected")
        self.assertFalse(adapter_present())
        self.assertEqual(self.b.intent(), {"want_connected": False})
        self.assertFalse(os.path.exists(self.b.prefix.program_data("KelpaTun", "logs", "cli-stop")))
        self.assertNotIn(wb.TOKEN, self.b.log_text())


if __name__ == "__main__":
    wb.main(__file__)
