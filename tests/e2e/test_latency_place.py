"""Identical nodes read the same latency wherever they stand in the list, end to end under Wine: 60
nodes reach one v2ray peer, each through its own port of a delay relay with the same delay, and
`--cli latency` probes them all over HTTPS (20 at a time, in three waves). What every probe shares
(the root store, OpenSSL's TLS method, the core's start) must be ready before any probe's clock
starts, or the first wave reads slower than the rest.

The reference is curl through Debian's v2ray as the VLESS client on the same relay path; its figures
and the probes' are printed for the record.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import unittest
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import whole_bench as wb  # noqa: E402
import delay_relay  # noqa: E402  (tests/bench, on the path through whole_bench)
import peer  # noqa: E402

NODES = 60
WAVE = 20  # the batch's workers
DELAY_MS = 100  # each way: a round trip through the relay costs 200 ms
TOLERANCE = 0.10
# What a loaded machine adds to single probes alike, wherever they stand (Wine, a busy host).
NOISE = 0.25


class LatencyPlace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = wb.WholeBench()
        try:
            cls.user = str(uuid.uuid4())
            node = cls.b.start_node([cls.user])
            cls.relay = delay_relay.DelayRelay()
            cls.b.closing(cls.relay.stop)
            cls.names = ["n%02d" % i for i in range(NODES)]
            cls.ports = [cls.relay.add(("127.0.0.1", node.port), DELAY_MS) for _ in cls.names]
            outbounds = [wb.vless(name, port, cls.user) for name, port in zip(cls.names, cls.ports)]
            cls.b.serve(json.dumps({"outbounds": outbounds}))
            cls.b.install()
            if cls.b.cli("import", wb.SUB) != 0 or cls.b.status() != "imported nodes=%d" % NODES:
                raise RuntimeError("import failed: " + cls.b.log_text())
        except BaseException:
            cls.b.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def reference_ms(self, rounds=7):
        """curl's time to the first answer byte through v2ray on the first node's relay path."""
        client = peer.V2rayClient(self.b.work, self.user, self.ports[0])
        try:
            times = []
            for _ in range(rounds):
                out = subprocess.run(
                    [shutil.which("curl"), "-s", "-o", "/dev/null", "-w", "%{time_starttransfer}",
                     "--cacert", self.b.ready["ca"], "-x", "socks5h://127.0.0.1:%d" % client.socks_port,
                     wb.PROBE_URL], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                self.assertEqual(out.returncode, 0, out.stderr)
                times.append(float(out.stdout) * 1000)
            return statistics.median(times)
        finally:
            client.stop()

    def test_identical_nodes_read_alike_wherever_they_stand(self):
        before = len(self.b.log_text())
        code = self.b.cli("latency", timeout=300)
        log = self.b.log_text()[before:]
        self.assertEqual(code, 0, log)
        measured = {m[0]: int(m[1]) for m in re.findall(r" INFO latency (\w+) raw_ms=(\d+) show=\d+\n", log)}
        self.assertEqual(sorted(measured), self.names, log)
        values = [measured[n] for n in self.names]
        median = statistics.median(values)
        first = statistics.median(values[:WAVE])
        rest = statistics.median(values[WAVE:])
        reference = self.reference_ms()
        waves = [statistics.median(values[i:i + WAVE]) for i in range(0, NODES, WAVE)]
        print("\nlatency of %d identical nodes (%d ms round trip, HTTPS): median %d ms, first %d: median %d ms,"
              " nodes %d-%d: median %d ms, waves %s, min %d, max %d; curl through v2ray: %.0f ms;"
              " excess over it %.0f ms"
              % (NODES, 2 * DELAY_MS, median, WAVE, first, WAVE + 1, NODES, rest, waves, min(values), max(values),
                 reference, median - reference), file=sys.stderr)
        self.assertGreaterEqual(min(values), 2 * DELAY_MS, values)
        # Place in the list: each wave of the batch reads as the others do.
        waves = [statistics.median(values[i:i + WAVE]) for i in range(0, NODES, WAVE)]
        for i, wave in enumerate(waves):
            self.assertLessEqual(abs(wave - median), TOLERANCE * median, (i, waves, values))
        for name, value in zip(self.names, values):
            self.assertLessEqual(abs(value - median), NOISE * median, (name, values))

if __name__ == "__main__":
    wb.main(__file__)
