"""The core's virtual adapter under Wine, with the bench's stand-in wintun.dll.

The stand-in makes a Linux TUN interface of the adapter's name, so this suite runs in a network
namespace of its own, with its own prefix copy and a wineserver started inside it (a wineserver
answers for the namespace it was started in).

Wine 8 never drops an interface from its adapter list once it has seen it: a removed interface stays
listed, with the operational status "unknown", until the wineserver restarts. So removal is checked
on the Linux side and in the view of a fresh wineserver.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

import bench  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "v2ray"))
import peer  # noqa: E402


class Namespace:
    def __init__(self):
        self.name = "kelpa-core-" + uuid.uuid4().hex[:8]
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run(["ip", "link", "set", "lo", "up"], check=True)

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name] + argv

    def run(self, argv, **kw):
        return subprocess.run(self.argv(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, **kw)

    def close(self):
        subprocess.run(["ip", "netns", "delete", self.name], stderr=subprocess.DEVNULL)


class CoreAdapter(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        cls.ns = Namespace()
        cls.closing(cls.ns.close)
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        cls.dir = cls.prefix.c_drive("Kelpa")
        os.makedirs(cls.dir)
        for f in ("core/libXray.dll", "core/kelpa_core_host.exe", "tests/bench/wintun/wintun.dll"):
            shutil.copy(os.path.join(cls.build, f), cls.dir)
        cls.geo = os.path.join(cls.dir, "geo")
        peer.geo_files(cls.geo)

    def wine(self, args, timeout=60):
        """Runs the host program in the namespace; returns its output (sent to a file, not a pipe)."""
        out = os.path.join(self.prefix.tmp, "out-%s.txt" % uuid.uuid4().hex[:6])
        with open(out, "wb") as f:
            subprocess.run(self.ns.argv([self.prefix.wine_run, "C:\\Kelpa\\kelpa_core_host.exe"] + args),
                           env=self.prefix.env, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.DEVNULL,
                           timeout=timeout)
        with open(out, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def adapters(self):
        """Adapter friendly name -> operational status, as Wine's GetAdaptersAddresses reports them."""
        out = {}
        for line in self.wine(["adapters"]).splitlines():
            if "\t" in line:
                name, status = line.rsplit("\t", 1)
                out[name] = int(status)
        return out

    def fresh_wine_view(self):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=self.prefix.path),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        return self.adapters()

    def setUp(self):
        self.assertNotIn("Kelpa", self.fresh_wine_view())

    def linux_has(self, name):
        return self.ns.run(["ip", "link", "show", "dev", name]).returncode == 0

    def start_core(self, name, port, faults=None):
        doc = {
            "env": {"xray.location.asset": "C:\\Kelpa\\geo"},
            "inbounds": [
                {"protocol": "tun", "tag": "tun-in", "settings": {"name": name, "mtu": 1500}},
                {"listen": "127.0.0.1", "port": port, "protocol": "socks", "tag": "probe-in",
                 "settings": {"auth": "password", "accounts": [{"user": "probe0", "pass": "x"}], "udp": False}}],
            "outbounds": [{"protocol": "freedom", "tag": "direct"}],
        }
        tag = uuid.uuid4().hex[:6]
        with open(os.path.join(self.dir, "doc-%s.json" % tag), "w") as f:
            json.dump(doc, f)
        env = dict(self.prefix.env)
        if faults is not None:
            with open(os.path.join(self.dir, "faults-%s.json" % tag), "w") as f:
                json.dump(faults, f)
            env["KELPA_CORE_FAULTS"] = "C:\\Kelpa\\faults-%s.json" % tag
        ready = os.path.join(self.dir, "ready-%s" % tag)
        out = open(os.path.join(self.prefix.tmp, "core-%s.txt" % tag), "wb")
        proc = subprocess.Popen(
            self.ns.argv([self.prefix.wine_run, "C:\\Kelpa\\kelpa_core_host.exe", "run", "C:\\Kelpa\\doc-%s.json" % tag,
                          "C:\\Kelpa\\ready-%s" % tag]),
            env=env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        bench.wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, timeout=60)
        return proc, out, ready

    def stop_core(self, proc, out):
        proc.stdin.close()
        proc.wait(timeout=60)
        out.close()
        with open(out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_1_adapter_comes_and_goes(self):
        proc, out, ready = self.start_core("Kelpa", peer.free_port())
        try:
            self.assertTrue(os.path.exists(ready), "runXray did not succeed")
            # Created before runXray returned: no waiting needed.
            self.assertTrue(self.linux_has("Kelpa"))
            self.assertIn("Kelpa", self.adapters())
            # A second core finds the adapter there and says so in words the client retries on.
            proc2, out2, ready2 = self.start_core("Kelpa", peer.free_port())
            text2 = self.stop_core(proc2, out2)
            self.assertFalse(os.path.exists(ready2))
            self.assertIn("already exists", text2.lower())
            self.assertIn("Kelpa", self.adapters(), "the refused start left the first adapter alone")
        finally:
            text = self.stop_core(proc, out)
        self.assertEqual(text.count('{"success":true}'), 2, text)
        self.assertFalse(self.linux_has("Kelpa"))
        IF_OPER_STATUS_UNKNOWN = 4
        self.assertIn(self.adapters().get("Kelpa", IF_OPER_STATUS_UNKNOWN), (IF_OPER_STATUS_UNKNOWN,))
        self.assertNotIn("Kelpa", self.fresh_wine_view())

    def test_2_late_and_missing_adapter(self):
        proc, out, ready = self.start_core("Kelpa", peer.free_port(),
                                           {"faults": [{"method": "runXray", "action": "adapter_delay", "ms": 3000}]})
        try:
            self.assertTrue(os.path.exists(ready))
            t0 = time.monotonic()
            self.assertNotIn("Kelpa", self.adapters())
            self.assertTrue(bench.wait_for(lambda: self.linux_has("Kelpa"), timeout=20))
            self.assertGreater(time.monotonic() - t0, 1.0)
        finally:
            self.stop_core(proc, out)
        self.assertFalse(self.linux_has("Kelpa"))

        proc, out, ready = self.start_core("Kelpa", peer.free_port(),
                                           {"faults": [{"method": "runXray", "action": "adapter_never"}]})
        try:
            self.assertTrue(os.path.exists(ready))
            time.sleep(1.0)
            self.assertFalse(self.linux_has("Kelpa"))
        finally:
            self.stop_core(proc, out)

    def test_3_stop_during_a_delay_creates_nothing(self):
        proc, out, ready = self.start_core("Kelpa", peer.free_port(),
                                           {"faults": [{"method": "runXray", "action": "adapter_delay", "ms": 4000}]})
        self.assertTrue(os.path.exists(ready))
        self.stop_core(proc, out)
        time.sleep(4.5)
        self.assertFalse(self.linux_has("Kelpa"))


if __name__ == "__main__":
    bench.main()
