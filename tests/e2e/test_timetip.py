"""Clock-skew hint of the Windows build under Wine.

Local plain-HTTP servers stand in for the three clock probe addresses and answer with a Date header
that is off by a known amount; an https server with an expired certificate gives the HTTP client's
own certificate error. The bench program kelpa_geo runs the hint thread with a message-only window
and reports the hint the thread left in the tip slot and whether WM_APP + 5 arrived.
"""
import email.utils
import json
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "servers"))
import kelpa_servers  # noqa: E402

FIX = {"zh": "，请到「设置 → 时间和语言 → 日期和时间」校正后再试。",
       "en": " Fix date & time in Windows Settings and try again."}


def behind(language, duration):
    if language == "zh":
        return "本机时间慢了约 " + duration + FIX["zh"]
    return "System time is about " + duration + " behind." + FIX["en"]


def ahead(language, duration):
    if language == "zh":
        return "本机时间快了约 " + duration + FIX["zh"]
    return "System time is about " + duration + " ahead." + FIX["en"]


CERTIFICATE = {"zh": "本机时间不对，证书校验失败。请到「设置 → 时间和语言 → 日期和时间」校正后再试。",
               "en": "System time is wrong and certificate validation failed. Fix date & time in Windows "
                     "Settings and try again."}


def date_route(offset_s):
    # Ten and a half minutes: the run reads the sample a few seconds after the scenario was made,
    # and the hint's whole minutes stay at ten for half a minute.
    return {"status": 200, "headers": [["Date", email.utils.formatdate(time.time() + offset_s, usegmt=True)]]}


def probe_server(name, offset_s, kind="http"):
    route = date_route(offset_s)
    return {"name": name, "kind": kind, "routes": {"/": route, "/generate_204": dict(route, status=204)}}


def scenario():
    return {"servers": [
        probe_server("ahead-1", 630), probe_server("ahead-2", 632), probe_server("ahead-3", 630),
        probe_server("behind-1", -5430), probe_server("behind-2", -5400),
        dict(probe_server("expired", 0, "https"), cert={"ips": ["127.0.0.1"], "expired": True}),
    ]}


class TimeTip(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        prog = cls.prefix.c_drive("bench", "prog")
        os.makedirs(prog)
        shutil.copy2(os.path.join(cls.build, "tests", "bench", "kelpa_geo.exe"), prog)
        cls.tool = os.path.join(prog, "kelpa_geo.exe")
        cls.prefix.env["KELPA_TEST_SETTINGS"] = "C:\\bench\\settings.json"
        cls.runs = 0

    def setUp(self):
        tip = self.tip_file()
        if os.path.exists(tip):
            os.remove(tip)
        # The servers of each test are made right before it, so their Date values are fresh.
        TimeTip.runs += 1
        self.servers = kelpa_servers.Bench(scenario(), os.path.join(self.prefix.tmp, "servers%d" % self.runs))
        self.ready = self.servers.start()
        self.addCleanup(self.servers.stop)
        shutil.copy2(self.ready["ca"], self.prefix.c_drive("bench", "ca.pem"))

    def tip_file(self):
        return self.prefix.program_data("nr-svc", "xray_time_tip.json")

    def use_probes(self, *names):
        with open(self.prefix.c_drive("bench", "settings.json"), "w") as f:
            json.dump({"time_probe_portal_host_1": "127.0.0.1:%d" % self.ready["ports"][names[0]],
                       "time_probe_portal_host_2": "127.0.0.1:%d" % self.ready["ports"][names[1]],
                       "time_probe_check_host": "127.0.0.1:%d" % self.ready["ports"][names[2]],
                       "extra_ca_pem_files": ["C:\\bench\\ca.pem"]}, f)

    def requests(self):
        path = os.path.join(self.servers.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def run_tip(self, command, argument, env=None):
        out = self.prefix.c_drive("bench", "out.json")
        if os.path.exists(out):
            os.remove(out)
        saved = dict(self.prefix.env)
        self.prefix.env.update(env or {})
        try:
            code, _ = self.prefix.run([self.tool, command, argument, "C:\\bench\\out.json"], timeout=120)
        finally:
            self.prefix.env = saved
        self.assertEqual(code, 0, "kelpa_geo %s ended with %d" % (command, code))
        with open(out, encoding="utf-8") as f:
            return json.load(f)

    def test_1_server_ten_minutes_ahead_and_the_throttle(self):
        self.use_probes("ahead-1", "ahead-2", "ahead-3")
        before = len(self.requests())
        start = int(time.time() * 1000)
        got = self.run_tip("tip", "-")
        end = int(time.time() * 1000)
        self.assertEqual(got["hint"], behind(got["language"], "10 分钟"), got)
        self.assertTrue(got["posted"], got)
        # The first two samples agree, so the third address is not asked.
        made = self.requests()[before:]
        self.assertEqual([(r["server"], r["method"], r["path"]) for r in made],
                         [("ahead-1", "HEAD", "/"), ("ahead-2", "HEAD", "/")])
        self.assertFalse(any(h[0].lower() == "user-agent" for r in made for h in r["headers"]), made)
        with open(self.tip_file(), encoding="utf-8") as f:
            written = f.read()
        last = json.loads(written)["last_ms"]
        self.assertEqual(written, '{"last_ms":%d}' % last)
        self.assertTrue(start <= last <= end)

        # Another failure within ten minutes: nothing is sent, the file stays, no hint.
        got = self.run_tip("tip", "connect failed")
        self.assertEqual(got["hint"], None)
        self.assertFalse(got["posted"])
        self.assertEqual(len(self.requests()), before + 2)
        with open(self.tip_file(), encoding="utf-8") as f:
            self.assertEqual(f.read(), written)

    def test_2_clock_ahead_in_chinese(self):
        self.use_probes("behind-1", "behind-2", "ahead-3")
        got = self.run_tip("tip", "-", env={"LC_ALL": "zh_CN.UTF-8"})
        self.assertEqual(got["language"], "zh")
        self.assertEqual(got["hint"], ahead("zh", "1 小时 30 分钟"))
        self.assertTrue(got["posted"])

    def test_3_expired_certificate_of_our_own_client(self):
        self.use_probes("ahead-1", "ahead-2", "ahead-3")
        before = len(self.requests())
        got = self.run_tip("tip-fetch", "https://127.0.0.1:%d/" % self.ready["ports"]["expired"])
        self.assertIn("certificate has expired", got["error"])
        self.assertEqual(got["hint"], CERTIFICATE[got["language"]])
        self.assertTrue(got["posted"])
        # Decided on the text alone: no clock probe was sent (the fetch itself ended in the handshake).
        self.assertEqual(self.requests()[before:], [])


if __name__ == "__main__":
    bench.main()
