"""The latency probes against nodes at known distances, end to end under Wine: each node of the
subscription reaches the v2ray peer through its own port of a delay relay (tests/bench/delay_relay.py)
that holds every byte back by that node's delay in each direction, and `--cli latency` probes them
all through our core. The bench (whole_bench.py) runs in a network namespace of its own.
"""
import json
import re
import sys
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402
import whole_bench as wb  # noqa: E402
from whole_bench import adapter_present  # noqa: E402
import delay_relay  # noqa: E402  (tests/bench, on the path through whole_bench)

# One-way delays in milliseconds, in subscription order: not sorted, so that node order cannot pass
# for delay order. A plain-HTTP probe costs one round trip through the relay, twice the delay.
DELAYS = {"mid": 120, "slow": 300, "fast": 30}
# What the machine may add on top of the injected round trip: Wine, the core, a loaded host.
SLACK_MS = 600
PROBE_URL = "http://%s:%d/generate_204" % (wb.PROBE_IP, wb.PROBE_PORT)


class LatencyDelays(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.b = wb.WholeBench()
        cls.closing(cls.b.close)
        cls.users = {name: str(uuid.uuid4()) for name in DELAYS}
        node = cls.b.start_node(list(cls.users.values()))
        cls.relay = delay_relay.DelayRelay()
        cls.b.closing(cls.relay.stop)
        cls.ports = {name: cls.relay.add(("127.0.0.1", node.port), delay) for name, delay in DELAYS.items()}
        outbounds = [wb.vless(name, cls.ports[name], cls.users[name]) for name in DELAYS]
        cls.b.serve(json.dumps({"outbounds": outbounds + [{"protocol": "freedom", "tag": "direct"}]}),
                    probe_kind="http")
        cls.b.install(probe_url=PROBE_URL)
        if cls.b.cli("import", wb.SUB) != 0 or cls.b.status() != "imported nodes=%d" % len(DELAYS):
            raise RuntimeError("import failed: " + cls.b.log_text())

    def test_each_node_measured_through_its_own_delay(self):
        before = len(self.b.log_text())
        code = self.b.cli("latency")
        log = self.b.log_text()[before:]
        self.assertEqual(code, 0, log)

        measured = {m[0]: int(m[1]) for m in re.findall(r" INFO latency (\w+) raw_ms=(\d+) show=\d+\n", log)}
        self.assertEqual(set(measured), set(DELAYS), log)
        for name, delay in DELAYS.items():
            self.assertGreaterEqual(measured[name], 2 * delay, (name, measured))
            self.assertLessEqual(measured[name], 2 * delay + SLACK_MS, (name, measured))
        self.assertEqual(sorted(DELAYS, key=measured.get), sorted(DELAYS, key=DELAYS.get), measured)
        # The gaps follow the injected ones, whatever the machine adds to every probe alike.
        for a, b in (("fast", "mid"), ("mid", "slow")):
            gap = measured[b] - measured[a]
            self.assertAlmostEqual(gap, 2 * (DELAYS[b] - DELAYS[a]), delta=SLACK_MS / 2, msg=(a, b, measured))
        status = self.b.status()
        self.assertRegex(status, r"^latency ms=\d+ " + " ".join(
            "%s=%d" % (name, measured[name] // 10) for name in DELAYS) + "$")

        # Each probe reached only its own node: every connection on a node's relay port carried that
        # node's user id (a VLESS request: one version byte, then the 16-byte id), one probe each.
        seen = {}
        for c in self.relay.connections():
            seen.setdefault(c.port, []).append(str(uuid.UUID(bytes=c.head[1:17])))
        self.assertEqual(seen, {self.ports[n]: [self.users[n]] for n in DELAYS}, measured)
        self.assertEqual(len(self.b.requests("probe")), len(DELAYS))
        self.assertIn(" INFO disconnected\n", log)
        self.assertFalse(adapter_present())


if __name__ == "__main__":
    wb.main(__file__)
