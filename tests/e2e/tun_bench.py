"""The bench of the core's packet path under Wine: a client namespace (Wine, kelpa_core_host with
our core, the Kelpa device the stand-in wintun.dll makes) and a far namespace (Debian's v2ray as the
VLESS node on the veth's far end, the suite's servers on public addresses of its loopback), joined
by a veth pair. A suite subclasses TunBench, sets the class constants and starts its servers in
`start_far_servers`.

The stand-in's packet session needs its Linux helper from the native tree (KELPA_WINTUN_RELAY, or
build/native beside this build).
"""
import json
import os
import shutil
import subprocess
import sys
import unittest
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree

import bench  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "v2ray"))
import peer  # noqa: E402

CORE_FILES = ("core/libXray.dll", "core/kelpa_core_host.exe", "tests/bench/wintun/wintun.dll")


class TunBench(unittest.TestCase):
    CLIENT_ADDRESS = "10.231.0.1"
    NODE_ADDRESS = "10.231.0.2"   # the far end of the veth, where the node listens
    NODE_PORT = 18443
    USER_ID = "6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162"
    FAR_ADDRESSES = ()            # on the far side's loopback
    DEFAULT_ROUTE = False         # the client's default route through the node's address

    @classmethod
    def setUpClass(cls):
        cls.build = bench.build_dir()
        cls.relay = bench.wintun_relay(cls.build)
        cls._closers = []
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        cls.client = bench.Namespace("client")
        cls._closers.append(cls.client.close)
        cls.far = bench.Namespace("far")
        cls._closers.append(cls.far.close)
        veth = "kv" + uuid.uuid4().hex[:6]
        cls.veth = veth + "a"
        subprocess.run(["ip", "link", "add", cls.veth, "netns", cls.client.name, "type", "veth", "peer", "name",
                        veth + "b", "netns", cls.far.name], check=True)
        cls.client.run(["ip", "addr", "add", cls.CLIENT_ADDRESS + "/24", "dev", cls.veth], check=True)
        cls.client.run(["ip", "link", "set", cls.veth, "up"], check=True)
        if cls.DEFAULT_ROUTE:
            cls.client.run(["ip", "route", "add", "default", "via", cls.NODE_ADDRESS], check=True)
        cls.far.run(["ip", "addr", "add", cls.NODE_ADDRESS + "/24", "dev", veth + "b"], check=True)
        cls.far.run(["ip", "link", "set", veth + "b", "up"], check=True)
        for a in cls.FAR_ADDRESSES:
            cls.far.run(["ip", "addr", "add", a + "/32", "dev", "lo"], check=True)

        cls.prefix = bench.Prefix(cls.build)
        cls._closers.insert(0, cls.prefix.close)
        cls.work = cls.prefix.tmp
        # What `ip netns exec` gives the client namespace's programs as their resolver: the
        # adapter's DNS address, as the adapter's DNS setting gives Windows programs.
        made_netns_dir = not os.path.isdir("/etc/netns")
        resolv_dir = os.path.join("/etc/netns", cls.client.name)
        os.makedirs(resolv_dir)
        cls._closers.insert(0, lambda: cls._remove_resolv_dir(resolv_dir, made_netns_dir))
        with open(os.path.join(resolv_dir, "resolv.conf"), "w") as f:
            f.write("nameserver 172.19.0.2\n")

        cls.start_far_servers()
        config = {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": cls.NODE_ADDRESS, "port": cls.NODE_PORT, "protocol": "vless",
                          "settings": {"clients": [{"id": cls.USER_ID}], "decryption": "none"},
                          "streamSettings": {"network": "tcp"}}],
            "outbounds": [{"protocol": "freedom"}],
        }
        with open(os.path.join(cls.work, "v2ray.json"), "w") as f:
            json.dump(config, f)
        cls.start_far([peer.v2ray_binary(), "-config", os.path.join(cls.work, "v2ray.json")], "v2ray")
        cls.wait_far_tcp(cls.NODE_ADDRESS, cls.NODE_PORT)

        cls.dir = cls.prefix.c_drive("Kelpa")
        os.makedirs(cls.dir)
        for f in CORE_FILES:
            shutil.copy(os.path.join(cls.build, f), cls.dir)
        peer.geo_files(os.path.join(cls.dir, "geo"))

    @staticmethod
    def _remove_resolv_dir(resolv_dir, made_netns_dir):
        shutil.rmtree(resolv_dir, ignore_errors=True)
        if made_netns_dir:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass  # another suite's namespace uses it now

    @classmethod
    def start_far_servers(cls):
        """The suite's servers on the far side (start_far), started before the node."""

    @classmethod
    def start_far(cls, argv, name):
        """Runs `argv` in the far namespace until the suite ends; returns the path of its output."""
        path = os.path.join(cls.work, name + ".log")
        log = open(path, "wb")
        proc = subprocess.Popen(cls.far.argv(argv), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def stop():
            proc.terminate()
            proc.wait(timeout=10)
            log.close()
        cls._closers.insert(0, stop)
        return path

    @classmethod
    def wait_far_tcp(cls, addr, port):
        probe = "import socket; socket.create_connection((%r, %d), 1)" % (addr, port)
        if not bench.wait_for(lambda: cls.far.run(["python3", "-c", probe]).returncode == 0, timeout=20):
            raise RuntimeError("far side did not start on %s:%d" % (addr, port))

    @classmethod
    def tearDownClass(cls):
        for close in cls._closers:
            try:
                close()
            except Exception:  # noqa: BLE001 - every closer runs
                pass

    def start_core(self, doc):
        """Runs `doc` in kelpa_core_host in the client namespace; returns (process, output file,
        ready file), the ready file there once runXray succeeded."""
        with open(os.path.join(self.dir, "doc.json"), "w") as f:
            json.dump(doc, f)
        ready = os.path.join(self.dir, "ready")
        if os.path.exists(ready):
            os.remove(ready)  # an earlier start's
        env = dict(self.prefix.env, KELPA_WINTUN_RELAY=self.relay)
        out = open(os.path.join(self.work, "core.txt"), "wb")
        proc = subprocess.Popen(
            self.client.argv([self.prefix.wine_run, "C:\\Kelpa\\kelpa_core_host.exe", "run", "C:\\Kelpa\\doc.json",
                              "C:\\Kelpa\\ready"]),
            env=env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        bench.wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, timeout=90)
        if not os.path.exists(ready):
            out.flush()
            with open(out.name, "rb") as f:
                sys.stderr.write("core host: %s\n" % f.read().decode("utf-8", "replace"))
        return proc, out, ready

    def stop_core(self, proc, out):
        """Ends the core host; returns what it printed."""
        proc.stdin.close()
        proc.wait(timeout=60)
        out.close()
        # The next start gets a wineserver of its own: this one's list of adapters would still hold
        # the device that is gone now.
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=dict(os.environ, WINEPREFIX=self.prefix.path),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def document(self, tun_settings, dns_servers):
        """The core document of these suites: the tun inbound with `tun_settings` added to its
        name, gateway and MTU, the node, freedom and dns outbounds, and the DNS section's servers
        sent direct."""
        settings = dict({"name": "Kelpa", "gateway": ["172.19.0.1/30"], "mtu": 1500}, **tun_settings)
        return {
            "env": {"xray.location.asset": "C:\\Kelpa\\geo"},
            "inbounds": [{"protocol": "tun", "tag": "tun-in", "settings": settings}],
            "outbounds": [{"protocol": "vless", "tag": "node",
                           "settings": {"vnext": [{"address": self.NODE_ADDRESS, "port": self.NODE_PORT,
                                                   "users": [{"id": self.USER_ID, "encryption": "none"}]}]}},
                          {"protocol": "freedom", "tag": "direct"}, {"protocol": "dns", "tag": "dns-out"}],
            "dns": {"tag": "dns-client", "servers": dns_servers},
            "routing": {"rules": [
                {"inboundTag": ["tun-in"], "network": "udp,tcp", "port": "53", "outboundTag": "dns-out"},
                {"inboundTag": ["dns-client"], "outboundTag": "direct"}]},
        }
