"""Geo data updater of the Windows build under Wine.

Our core (libXray.dll) counts the codes of the staged files; the HTTP client (curl, OpenSSL, Windows
Sockets) fetches them from local https servers that stand in for the release downloads, trusted
through KELPA_TEST_SETTINGS. The bench program kelpa_geo runs the check as the geo thread does after a
successful connect, and the apply as a connect does before the core starts.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import base64

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "servers"))
import kelpa_servers  # noqa: E402

SITE_PATH = "/v2fly/domain-list-community/releases/latest/download/dlc.dat"
IP_PATH = "/v2fly/geoip/releases/latest/download/cn.dat"
REQUIRED_SITE = ["GOOGLE", "TIKTOK", "ALIBABA", "NAVER", "COUPANG", "WHATSAPP", "FACEBOOK", "TWITTER",
                 "INSTAGRAM", "YOUTUBE", "NETFLIX", "TELEGRAM", "ZOOM", "LINKEDIN", "CN"]
BACKDATE_MS = 583200000


# The bench's synthetic data files: every code the client's document and the updater name.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import geodat  # noqa: E402

SITE = geodat.geosite_bytes(600000)
IP = geodat.geoip_bytes(70000)
SITE_LACKING = b"".join(geodat.site_entry(c, geodat.site_members(c)) for c in REQUIRED_SITE
                        if c not in ("ZOOM", "CN")) + geodat.geosite_bytes(600000)[len(geodat.geosite_bytes()):]


def serve(payload, etag):
    return {"body_b64": base64.b64encode(payload).decode(), "headers": [["ETag", etag]]}


SCENARIO = {"servers": [
    # The site file goes through a redirect, as release downloads do; the ETag is the final answer's.
    {"name": "dl", "kind": "https", "cert": {"ips": ["127.0.0.1"]}, "routes": {
        SITE_PATH: {"status": 302, "headers": [["Location", "/objects/dlc-1.dat"], ["ETag", "\"hop\""]]},
        "/objects/dlc-1.dat": serve(SITE, "\"site-1\""),
        IP_PATH: serve(IP, "\"ip-1\""),
    }},
    {"name": "dl-lacking", "kind": "https", "cert": {"ips": ["127.0.0.1"]}, "routes": {
        SITE_PATH: serve(SITE_LACKING, "\"site-2\""),
        IP_PATH: serve(IP, "\"ip-1\""),
    }},
]}


def now_ms():
    return int(time.time() * 1000)


class Geo(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        if not os.path.exists(os.path.join(cls.build, "core", "libXray.dll")):
            raise unittest.SkipTest("the core library is not in this build")
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        cls.servers = kelpa_servers.Bench(SCENARIO, os.path.join(cls.prefix.tmp, "servers"))
        cls.closing(cls.servers.stop)
        cls.ready = cls.servers.start()
        prog = cls.prefix.c_drive("bench", "prog")
        os.makedirs(prog)
        # The program folder of the bench program holds the core, as the client's does.
        shutil.copy2(os.path.join(cls.build, "tests", "bench", "kelpa_geo.exe"), prog)
        shutil.copy2(os.path.join(cls.build, "core", "libXray.dll"), prog)
        shutil.copy2(cls.ready["ca"], cls.prefix.c_drive("bench", "ca.pem"))
        cls.tool = os.path.join(prog, "kelpa_geo.exe")
        cls.prefix.env["KELPA_TEST_SETTINGS"] = "C:\\bench\\settings.json"
        cls.use_server("dl")

    @classmethod
    def use_server(cls, name):
        with open(cls.prefix.c_drive("bench", "settings.json"), "w") as f:
            json.dump({"geo_download_host": "127.0.0.1:%d" % cls.ready["ports"][name],
                       "extra_ca_pem_files": ["C:\\bench\\ca.pem"]}, f)

    def run_tool(self, *args):
        code, _ = self.prefix.run([self.tool, *args], timeout=120)
        self.assertEqual(code, 0, "kelpa_geo %s ended with %d" % (args[0], code))

    def requests(self):
        path = os.path.join(self.servers.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def data(self, *parts):
        return self.prefix.program_data("nr-svc", *parts)

    def read(self, *parts):
        with open(self.data(*parts), "rb") as f:
            return f.read()

    def write(self, content, *parts):
        os.makedirs(os.path.dirname(self.data(*parts)), exist_ok=True)
        with open(self.data(*parts), "wb") as f:
            f.write(content)

    def meta(self):
        return self.read("xray_geo_meta.json").decode()

    def assert_meta(self, low, high, site_etag, ip_etag):
        text = self.meta()
        m = re.fullmatch(r'\{"last_check_ms":(\d+),"geosite_etag":(.*),"geoip_etag":(.*)\}', text)
        self.assertIsNotNone(m, text)
        self.assertTrue(low <= int(m.group(1)) <= high, (low, text, high))
        self.assertEqual((json.loads(m.group(2)), json.loads(m.group(3))), (site_etag, ip_etag), text)

    def geo_names(self):
        return sorted(os.listdir(self.data("geo")))

    def test_1_fresh_check_stages_both_and_a_second_sends_nothing(self):
        before = len(self.requests())
        start = now_ms()
        self.run_tool("check")
        end = now_ms()

        self.assertEqual(self.read("geo-staging", "geosite.dat"), SITE)
        self.assertEqual(self.read("geo-staging", "geoip.dat"), IP)
        self.assertEqual(self.read("geo-staging", "ready.json"), b"{}")
        self.assertEqual(sorted(os.listdir(self.data("geo-staging"))), ["geoip.dat", "geosite.dat", "ready.json"])
        self.assert_meta(start, end, "\"site-1\"", "\"ip-1\"")
        self.assertIn(" INFO geo update staged\n", self.prefix.log_text())

        made = self.requests()[before:]
        self.assertEqual([(r["method"], r["path"]) for r in made],
                         [("HEAD", SITE_PATH), ("HEAD", "/objects/dlc-1.dat"), ("HEAD", IP_PATH),
                          ("GET", SITE_PATH), ("GET", "/objects/dlc-1.dat"), ("GET", IP_PATH)])
        for r in made:
            headers = dict(r["headers"])
            self.assertEqual(headers.get("User-Agent"), "kelpx/win5.0.1", r)
            self.assertEqual(headers.get("Accept-Encoding"), "identity", r)

        # A staged set waits for the next connect: the next check asks nothing.
        self.run_tool("check")
        self.assertEqual(len(self.requests()), before + 6)

    def test_2_next_connect_applies_the_set(self):
        self.run_tool("apply")
        self.assertIn(" INFO geo update applied\n", self.prefix.log_text())
        self.assertEqual(self.read("geo", "geosite.dat"), SITE)
        self.assertEqual(self.read("geo", "geoip.dat"), IP)
        self.assertEqual(self.geo_names(), ["geoip.dat", "geosite.dat"])
        self.assertFalse(os.path.exists(self.data("geo-staging")))
        # Checked a moment ago: not due for a week.
        before = len(self.requests())
        self.run_tool("check")
        self.assertEqual(len(self.requests()), before)

    def test_3_missing_codes_skip_and_retry_in_six_hours(self):
        self.use_server("dl-lacking")
        try:
            self.write(b'{"last_check_ms":0,"geosite_etag":"\\"site-1\\"","geoip_etag":"\\"ip-1\\""}',
                       "xray_geo_meta.json")
            start = now_ms()
            self.run_tool("check")
            end = now_ms()
        finally:
            self.use_server("dl")
        self.assertIn(" INFO geo update skipped: geosite missing ZOOM,CN\n", self.prefix.log_text())
        self.assert_meta(start - BACKDATE_MS, end - BACKDATE_MS, "\"site-1\"", "\"ip-1\"")
        self.assertFalse(os.path.exists(self.data("geo-staging")))
        self.assertEqual(self.read("geo", "geosite.dat"), SITE)

    def test_4_a_file_held_open_rolls_back_and_keeps_the_staged_set(self):
        old_site, old_ip = b"old site " * 10, b"old ip " * 10
        self.write(old_site, "geo", "geosite.dat")
        self.write(old_ip, "geo", "geoip.dat")
        self.write(b'{"last_check_ms":0,"geosite_etag":"","geoip_etag":""}', "xray_geo_meta.json")
        self.run_tool("check")
        self.assertTrue(os.path.exists(self.data("geo-staging", "ready.json")))

        ready = self.prefix.c_drive("bench", "held")
        stop = self.prefix.c_drive("bench", "release")
        holder = self.prefix.start([self.tool, "hold", "C:\\ProgramData\\nr-svc\\geo\\geoip.dat",
                                    "C:\\bench\\held", "C:\\bench\\release"])
        try:
            self.assertTrue(bench.wait_for(lambda: os.path.exists(ready), timeout=60))
            self.run_tool("apply")
        finally:
            open(stop, "w").close()
            holder.wait(timeout=60)
        log = self.prefix.log_text()
        applied = log.count(" INFO geo update applied\n")
        self.assertRegex(log, r" ERROR geo apply: backup C:\\ProgramData\\nr-svc\\geo\\geoip\.dat: .+\n")
        self.assertEqual(self.read("geo", "geosite.dat"), old_site)
        self.assertEqual(self.read("geo", "geoip.dat"), old_ip)
        self.assertEqual(self.geo_names(), ["geoip.dat", "geosite.dat"])
        self.assertEqual(self.read("geo-staging", "ready.json"), b"{}")

        # Released, the next connect's apply goes through.
        self.run_tool("apply")
        self.assertEqual(self.prefix.log_text().count(" INFO geo update applied\n"), applied + 1)
        self.assertEqual(self.read("geo", "geosite.dat"), SITE)
        self.assertEqual(self.read("geo", "geoip.dat"), IP)
        self.assertFalse(os.path.exists(self.data("geo-staging")))


if __name__ == "__main__":
    bench.main()
