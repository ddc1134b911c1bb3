"""The engine's start retry and its failures, end to end under Wine: `--cli connect` with our core,
whose fault controls refuse the first start (or both), or never make the adapter. The bench
(whole_bench.py) runs in a network namespace of its own.
"""
import json
import sys
import time
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402
import whole_bench as wb  # noqa: E402
from whole_bench import adapter_present, log_events  # noqa: E402

USER = str(uuid.uuid4())
START_LINE = "INFO Kelpa-TUN starting"
RUN_LINE = "INFO runXray node=good mode=rule mtu=1500"
ROUTING_LINE = "INFO custom routing direct=0 proxy=0"


def fail_runs(*texts):
    """Fault controls that refuse the first runXray calls, the n-th with texts[n]. Every entry that
    matches a call counts it and the last one's text wins, so the entry of texts[k] lasts k+1 calls
    and the entries stand in reverse order."""
    return [{"method": "runXray", "action": "fail", "error": texts[k], "count": k + 1}
            for k in reversed(range(len(texts)))]


class EngineFaults(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.b = wb.WholeBench()
        cls.closing(cls.b.close)
        node = cls.b.start_node([USER])
        cls.b.serve(json.dumps({"outbounds": [wb.vless("good", node.port, USER)]}))
        cls.b.install()
        if cls.b.cli("import", wb.SUB) != 0 or cls.b.status() != "imported nodes=1":
            raise RuntimeError("import failed: " + cls.b.log_text())

    def setUp(self):
        self.b.fresh_wineserver()
        self.assertFalse(adapter_present())

    def tearDown(self):
        self.b.set_core_faults(None)

    def connect_failing(self, faults):
        """Runs `--cli connect` under `faults` to its end; returns (exit code, its log, seconds from
        the runXray line to the end)."""
        self.b.set_core_faults(faults)
        before = len(self.b.log_text())
        status = self.b.status()
        proc = self.b.start_cli("connect")
        try:
            started = wb.wait_for_log(self.b, RUN_LINE, before)
            code = proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
        ended = time.monotonic()
        log = self.b.log_text()[before:]
        self.assertIsNotNone(started, log)
        # A failed connect leaves the last status, writes no intent and leaves no adapter.
        self.assertEqual(self.b.status(), status)
        self.assertEqual(self.b.intent(), {"want_connected": False})
        self.assertFalse(adapter_present())
        return code, log, ended - started

    # ---- in order: the retries connect (and leave the intent false on disconnect), then failures ----

    def test_1_refused_first_start_is_tried_again(self):
        for text in ("core instance already exists; stop it first",
                     "The Adapter Is Not Functioning (0x8007001f)"):
            with self.subTest(text=text):
                self.b.fresh_wineserver()
                self.b.set_core_faults(fail_runs(text))
                before = len(self.b.log_text())
                proc = self.b.start_cli("connect")
                try:
                    started = wb.wait_for_log(self.b, RUN_LINE, before)
                    came = bench.wait_for(lambda: self.b.status() == "connected" or proc.poll() is not None,
                                          timeout=60)
                    connected = time.monotonic()
                    log = self.b.log_text()[before:]
                    self.assertTrue(came and self.b.status() == "connected", log)
                    self.assertIsNotNone(started, log)
                    # The second start waits 2 s after the first one failed; without the wait the
                    # whole start takes well under a second.
                    self.assertGreaterEqual(connected - started, 2.0, log)
                    self.assertLess(connected - started, 10.0, log)
                    self.assertTrue(adapter_present())
                    self.assertEqual(self.b.intent(), {"want_connected": True})
                    self.assertEqual(self.b.cli("disconnect"), 0)
                    self.assertEqual(proc.wait(timeout=30), 0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                log = self.b.log_text()[before:]
                # The connect process's own lines come first; the disconnect command's follow.
                self.assertEqual(log_events(log)[:4], [START_LINE, ROUTING_LINE, RUN_LINE, "INFO cli connected"],
                                 log)
                self.assertIn(" INFO disconnected\n", log)
                self.assertNotIn(" ERROR ", log)
                self.assertNotIn(text, log)  # the refused first start is not logged
                self.assertFalse(adapter_present())
                self.assertEqual(self.b.intent(), {"want_connected": False})

    def test_2_refused_both_starts(self):
        code, log, took = self.connect_failing(fail_runs("core instance Already Exists (first)",
                                                         "still not functioning (second)"))
        self.assertEqual(code, 1, log)
        # The second refusal is the cause; the first one is not in the log.
        self.assertEqual(log_events(log), [START_LINE, ROUTING_LINE, RUN_LINE,
                                           "ERROR fatal: Xray 启动失败: still not functioning (second)"], log)
        self.assertGreaterEqual(took, 2.0, log)

    def test_3_other_refusal_is_not_tried_again(self):
        code, log, took = self.connect_failing(fail_runs("tun inbound: bad name", "never asked"))
        self.assertEqual(code, 1, log)
        self.assertEqual(log_events(log), [START_LINE, ROUTING_LINE, RUN_LINE,
                                           "ERROR fatal: Xray 启动失败: tun inbound: bad name"], log)
        self.assertLess(took, 2.0, log)

    def test_4_adapter_never_appears(self):
        code, log, took = self.connect_failing([{"method": "runXray", "action": "adapter_never"}])
        self.assertEqual(code, 1, log)
        self.assertEqual(log_events(log), [START_LINE, ROUTING_LINE, RUN_LINE, "ERROR fatal: TUN 网卡没有出现"], log)
        self.assertGreaterEqual(took, 8.0, log)
        self.assertLess(took, 14.0, log)


if __name__ == "__main__":
    wb.main(__file__)
