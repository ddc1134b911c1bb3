"""The whole client under Wine, driven through `Kelpa-TUN.exe --cli`, in a network namespace of its
own: an https subscription server (test CA), Debian's v2ray as the VLESS node, a generate_204 target
that the latency probes reach only through a node, and Kelpa-TUN.exe with our core (libXray.dll) and
the bench's stand-in wintun.dll beside it, which makes the adapter "Kelpa" as a Linux TUN interface.
The wineserver is started inside the namespace, since it answers for the namespace it started in.

Wine keeps listing an adapter it has once seen until its server ends, so the adapter's coming and
going is checked on the Linux side, and the server is restarted before each further connect.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "servers"))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "v2ray"))
import kelpa_servers  # noqa: E402
import peer  # noqa: E402  the core's bench module, beside its stand-in wintun.dll

VERIFY = "5eed1e55"
TOKEN = "WH0LERUNTOKEN"
SUB_PORT = 8443
SUB = "https://127.0.0.1:%d/sub/%s" % (SUB_PORT, TOKEN)
# The probe target: an address outside the ranges the core always sends direct, so a probe reaches
# it only through its node. It lives on this namespace's loopback device.
PROBE_IP = "203.0.113.204"
PROBE_PORT = 9443
PROBE_URL = "https://%s:%d/generate_204" % (PROBE_IP, PROBE_PORT)
CORE_FILES = ("core/libXray.dll", "tests/bench/wintun/wintun.dll")
EXE = "C:\\Kelpa\\Kelpa-TUN.exe"
FAULTS = "C:\\bench\\core-faults.json"


def vless(tag, port, user):
    return {"protocol": "vless", "tag": tag,
            "settings": {"vnext": [{"address": "127.0.0.1", "port": port,
                                    "users": [{"id": user, "encryption": "none"}]}]},
            "streamSettings": {"network": "tcp"}}


class V2rayNode:
    """Debian's v2ray as the VLESS node: one TCP inbound that takes every id of `users`. Its log holds
    the access lines ("accepted tcp:HOST:PORT") and the refusals ("invalid request user id")."""

    def __init__(self, folder, users):
        self.port = peer.free_port()
        config = os.path.join(folder, "v2ray-node.json")
        with open(config, "w") as f:
            json.dump({"log": {"loglevel": "warning"},
                       "inbounds": [{"listen": "127.0.0.1", "port": self.port, "protocol": "vless",
                                     "settings": {"clients": [{"id": u} for u in users], "decryption": "none"},
                                     "streamSettings": {"network": "tcp"}}],
                       "outbounds": [{"protocol": "freedom"}]}, f)
        self.process = peer.Process([peer.v2ray_binary(), "-config", config], os.path.join(folder, "v2ray-node.log"))
        if not peer.wait_port(self.port):
            self.process.stop()
            raise RuntimeError("v2ray did not start: " + self.process.log_text())

    def log_text(self):
        return self.process.log_text()

    def stop(self):
        self.process.stop()


class WholeBench:
    """One suite's prefix, servers and program folder. Call `serve` with the subscription's text, then
    `install`; `close` undoes everything that was started."""

    def __init__(self):
        self.build = bench.build_dir()
        # Both are always built: a missing one is a build fault, never a reason to skip.
        missing = [f for f in CORE_FILES + ("Kelpa-TUN.exe",) if not os.path.exists(os.path.join(self.build, f))]
        if missing:
            raise RuntimeError("not in this build: " + ", ".join(missing))
        self.prefix = bench.Prefix(self.build)
        self._closers = [self.prefix.close]
        self.work = os.path.join(self.prefix.tmp, "bench")
        os.makedirs(self.work)

    def closing(self, close):
        """Runs `close` at `close()`, before what was registered earlier."""
        self._closers.insert(0, close)

    def close(self):
        for close in self._closers:
            try:
                close()
            except Exception:  # noqa: BLE001 - every closer runs
                pass

    def start_node(self, users):
        node = V2rayNode(self.work, users)
        self.closing(node.stop)
        return node

    def serve(self, body, probe_kind="https"):
        """The subscription server (answering with `body`) and the probe target; with `probe_kind`
        None the probe target is somebody else's (see `install`)."""
        scenario = {"servers": [
            {"name": "sub", "kind": "https", "bind": "127.0.0.1", "port": SUB_PORT,
             "cert": {"ips": ["127.0.0.1"]},
             "routes": {"/sub/" + TOKEN: {"status": 200, "body": body,
                                          "headers": [["X-Subscription-Verify", VERIFY]]}}}]}
        if probe_kind is not None:
            probe = {"name": "probe", "kind": probe_kind, "bind": PROBE_IP, "port": PROBE_PORT,
                     "routes": {"/generate_204": {"status": 204}}}
            if probe_kind == "https":
                probe["cert"] = {"ips": [PROBE_IP]}
            scenario["servers"].append(probe)
        self.servers = kelpa_servers.Bench(scenario, os.path.join(self.prefix.tmp, "servers"))
        self.closing(self.servers.stop)
        self.ready = self.servers.start()

    def install(self, probe_url=PROBE_URL):
        """Test settings, the program folder with the core and the stand-in wintun.dll, geo data."""
        os.makedirs(self.prefix.c_drive("bench"))
        shutil.copy(self.ready["ca"], self.prefix.c_drive("bench", "ca.pem"))
        settings = {"maker_doh_ip": "127.0.0.1", "resolver_public_doh_ip": "127.0.0.2",
                    "resolver_plain_dns_ip": "127.0.0.3", "subscription_verify": VERIFY,
                    "extra_ca_pem_files": ["C:\\bench\\ca.pem"],
                    "probe_url_first": probe_url, "probe_url_second": probe_url,
                    # The geo check after a connect and the clock hint after a failed probe stay on
                    # this machine: a closed loopback port answers them at once.
                    "geo_download_host": "127.0.0.1:9", "time_probe_portal_host_1": "127.0.0.1:9",
                    "time_probe_portal_host_2": "127.0.0.1:9", "time_probe_check_host": "127.0.0.1:9"}
        with open(self.prefix.c_drive("bench", "settings.json"), "w") as f:
            json.dump(settings, f)
        self.prefix.env["KELPA_TEST_SETTINGS"] = "C:\\bench\\settings.json"
        self.prefix.env["KELPA_CORE_FAULTS"] = FAULTS
        self.prefix.env["LC_ALL"] = "en_US.UTF-8"
        program = self.prefix.c_drive("Kelpa")
        os.makedirs(program)
        for f in ("Kelpa-TUN.exe",) + CORE_FILES:
            shutil.copy(os.path.join(self.build, f), program)
        peer.geo_files(os.path.join(program, "geo"))

    def set_core_faults(self, faults):
        """The core's fault controls for the programs started from now on; None: no faults. Each
        process loads the core afresh, so every one counts the entries from the start."""
        path = self.prefix.c_drive("bench", "core-faults.json")
        if faults is None:
            if os.path.exists(path):
                os.remove(path)
            return
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"faults": faults}, f, ensure_ascii=False)

    # ---- the program ----

    def cli(self, *words, timeout=120):
        return self.prefix.run([EXE, "--cli"] + list(words), timeout=timeout)[0]

    def start_cli(self, *words):
        return self.prefix.start([EXE, "--cli"] + list(words))

    def log_text(self):
        return self.prefix.log_text()

    def status(self):
        path = self.prefix.program_data("KelpaTun", "logs", "cli-status.txt")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def intent(self):
        with open(self.prefix.program_data("nr-svc", "xray_session_intent.json"), encoding="utf-8") as f:
            return json.load(f)

    def prefs(self):
        with open(self.prefix.program_data("nr-svc", "xray_prefs.json"), encoding="utf-8") as f:
            return json.load(f)

    def fresh_wineserver(self):
        """Wine lists an adapter it has seen until its server ends; the core would take that stale
        entry for an adapter left over from an earlier run and refuse to start."""
        env = dict(os.environ, WINEPREFIX=self.prefix.path)
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def requests(self, server):
        path = os.path.join(self.servers.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r for r in rows if r["server"] == server]


def adapter_present():
    return subprocess.run(["ip", "link", "show", "dev", "Kelpa"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def log_events(log, marks=(" INFO ", " ERROR ")):
    """The log's messages with their level ("INFO text"), without the time stamps. The geo check
    that a successful connect starts writes from its own thread whenever its downloads end, so its
    lines are left out of the sequence."""
    out = []
    for line in log.splitlines():
        for mark in marks:
            if mark in line:
                message = line.split(mark, 1)[1]
                if not message.startswith("geo "):
                    out.append(mark.strip() + " " + message)
                break
    return out


def wait_for_log(b, text, since, timeout=60.0):
    """The monotonic time at which `text` first showed in the log after offset `since`, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in b.log_text()[since:]:
            return time.monotonic()
        time.sleep(0.02)
    return None


def main(script):
    bench.run_in_own_network_namespace(script)
    if os.environ.get("KELPA_E2E_NETNS") == "1":
        # The probe target lives on this namespace's loopback device.
        subprocess.run([shutil.which("ip") or "/usr/sbin/ip", "addr", "add", PROBE_IP + "/32", "dev", "lo"],
                       check=True)
    unittest.main(verbosity=2)
