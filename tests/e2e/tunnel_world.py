"""The far side of the tunnel suites: a named network namespace joined to this one (the client
namespace, which runs Wine and the client) by a veth pair. Debian's v2ray listens as the VLESS node
on the veth's far address; the far servers (a web server, a DNS-over-HTTPS resolver and whatever a
suite adds) listen on public addresses of the far side's loopback. This namespace's default route
points at a gateway that never answers, so nothing but the tunnel reaches those addresses.

Everything started here is registered with the WholeBench's `closing`, so its `close` takes the far
side down with the rest, in reverse order.
"""
import json
import os
import socket
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "v2ray"))
import peer  # noqa: E402

CLIENT_ADDRESS = "10.231.0.1"
NODE_ADDRESS = "10.231.0.2"
NO_GATEWAY = "10.231.0.254"  # on the link, but nobody answers for it
WEB_ADDRESS = "198.51.100.20"
WEB_PORT = 8080
DOH_ADDRESS = "198.51.100.53"
WEB_NAME = "web.tunnel.test"
ADAPTER_DNS = "172.19.0.2"
CLIENT_LINK, FAR_LINK = "kt-client", "kt-far"
SERVERS = os.path.join(HERE, "..", "bench", "servers", "kelpa_servers.py")


def ip(*args, netns=None, check=True):
    argv = ["ip"] + (["netns", "exec", netns, "ip"] if netns else []) + list(args)
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=check)


class FarSide:
    """The far namespace of one WholeBench `b`; `addresses` go on its loopback."""

    def __init__(self, b, addresses=(WEB_ADDRESS, DOH_ADDRESS)):
        self.b = b
        far = bench.Namespace("far")
        b.closing(far.close)
        self.namespace = far
        self.name = far.name
        self.work = os.path.join(b.work, "far")
        os.makedirs(self.work)
        self.logs = {}  # what each far process printed: name -> file
        ip("link", "add", CLIENT_LINK, "type", "veth", "peer", "name", FAR_LINK, "netns", self.name)
        ip("addr", "add", CLIENT_ADDRESS + "/24", "dev", CLIENT_LINK)
        ip("link", "set", CLIENT_LINK, "up")
        ip("route", "add", "default", "via", NO_GATEWAY, "dev", CLIENT_LINK)
        ip("addr", "add", NODE_ADDRESS + "/24", "dev", FAR_LINK, netns=self.name)
        ip("link", "set", FAR_LINK, "up", netns=self.name)
        for a in addresses:
            ip("addr", "add", a + "/32", "dev", "lo", netns=self.name)

    def start(self, argv, name):
        """Runs `argv` in the far namespace until the bench closes; returns the file of its output."""
        path = os.path.join(self.work, name + ".log")
        log = open(path, "wb")
        proc = subprocess.Popen(["ip", "netns", "exec", self.name] + argv, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT)
        self.b.closing(lambda: (proc.terminate(), proc.wait(timeout=10), log.close()))
        self.logs[name] = path
        return path

    def start_servers(self, servers, web_name=WEB_NAME):
        """The far servers of kelpa_servers.py: `servers` (scenario entries) and the DoH resolver on
        DOH_ADDRESS, which answers `web_name` with WEB_ADDRESS. Returns their ready.json."""
        scenario = {"servers": list(servers) + [
            {"name": "doh", "kind": "https", "bind": DOH_ADDRESS, "port": 443, "cert": {"ips": [DOH_ADDRESS]},
             "routes": {"/dns-query": {"status": 200, "doh": {web_name: {"a": WEB_ADDRESS}}}}}]}
        with open(os.path.join(self.work, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        self.state = os.path.join(self.work, "state")
        os.makedirs(self.state)
        self.start(["python3", SERVERS, os.path.join(self.work, "scenario.json"), self.state], "servers")
        ready = os.path.join(self.state, "ready.json")
        if not bench.wait_for(lambda: os.path.exists(ready), timeout=30):
            raise RuntimeError("the far side's servers did not start")
        with open(ready) as f:
            self.ready = json.load(f)
        return self.ready

    def start_node(self, port, users, name="v2ray", loglevel="info"):
        """Debian's v2ray as a VLESS node on NODE_ADDRESS:port for the user ids; returns its log file.
        Its log holds the access lines ("accepted tcp:HOST:PORT") and the refusals ("invalid request
        user id")."""
        config = os.path.join(self.work, name + ".json")
        with open(config, "w") as f:
            json.dump({"log": {"loglevel": loglevel},
                       "inbounds": [{"listen": NODE_ADDRESS, "port": port, "protocol": "vless",
                                     "settings": {"clients": [{"id": u} for u in users],
                                                  "decryption": "none"},
                                     "streamSettings": {"network": "tcp"}}],
                       "outbounds": [{"protocol": "freedom"}]}, f)
        log = self.start([peer.v2ray_binary(), "-config", config], name)
        up = bench.wait_for(lambda: subprocess.run(
            ["python3", "-c", "import socket; socket.create_connection((%r, %d), 1)" % (NODE_ADDRESS, port)],
            stderr=subprocess.DEVNULL).returncode == 0, timeout=20)
        if not up:
            raise RuntimeError("v2ray did not start on %s:%d" % (NODE_ADDRESS, port))
        return log

    def trust(self):
        """The client's settings: the far side's DoH as the core's resolver, its CA trusted."""
        far_ca = self.b.prefix.c_drive("bench", "far-ca.pem")
        with open(self.ready["ca"], "rb") as src, open(far_ca, "wb") as dst:
            dst.write(src.read())
        path = self.b.prefix.c_drive("bench", "settings.json")
        with open(path) as f:
            settings = json.load(f)
        settings["public_doh_ip"] = DOH_ADDRESS
        settings["extra_ca_pem_files"].append("C:\\bench\\far-ca.pem")
        with open(path, "w") as f:
            json.dump(settings, f)


def dns_query(name, server=ADAPTER_DNS, timeout=5.0):
    """The A records of `name` as one UDP query to `server` answers them."""
    qid = os.getpid() & 0xFFFF
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    question = labels + b"\0" + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question, (server, 53))
        data, _ = s.recvfrom(4096)
    got_id, _flags, qd, an = struct.unpack(">HHHH", data[:8])
    if got_id != qid or qd != 1:
        raise AssertionError("not the answer to our query")
    at = 12 + len(question)
    out = []
    for _ in range(an):
        if data[at] & 0xC0 == 0xC0:
            at += 2
        else:
            while data[at]:
                at += data[at] + 1
            at += 1
        rtype, _cls, _ttl, length = struct.unpack(">HHIH", data[at:at + 10])
        at += 10
        if rtype == 1 and length == 4:
            out.append(socket.inet_ntoa(data[at:at + 4]))
        at += length
    return out


def vless_node(tag, port, user):
    """A subscription's outbound for a node on the far side."""
    return {"protocol": "vless", "tag": tag,
            "settings": {"vnext": [{"address": NODE_ADDRESS, "port": port,
                                    "users": [{"id": user, "encryption": "none"}]}]},
            "streamSettings": {"network": "tcp"}}
