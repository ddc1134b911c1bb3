"""Local servers for the subscription download tests, Python standard library only.

One JSON scenario describes them all:
  {"servers": [
     {"name": "sub", "kind": "https", "bind": "127.0.0.1", "port": 0,
      "cert": {"ips": ["127.0.0.1"], "dns": ["sub.test"], "ca": "test" | "rogue", "expired": false},
      "routes": {"/path": ROUTE, ...}},
     {"name": "plain", "kind": "http", ...},
     {"name": "dns", "kind": "udp", "bind": "127.0.0.1", "port": 0, "zone": ZONE, "noise": true},
     {"name": "proxy", "kind": "socks5", "user": "u", "password": "p"}]}
ROUTE: {"status": 200, "headers": [["Name", "value"], ...], "body": "text", "pad_to": N,
        "repeat": [text, count], "no_length": true, "content_length": "text", "stall": seconds,
        "stall_after_head": seconds, "doh": ZONE, "file": PATH}
("file" streams the bytes of a file from disk, so a body of hundreds of megabytes needs no memory.)
ZONE:  {"name.test": {"a": "1.2.3.4"} | {"cname": "other.test"} | {"rcode": 3} | {"a": ..., "cname_first": "x"}
        | {"oversize": true} | {"drop": true}}
Texts in headers and bodies may name another server's port as {port:NAME}.

The certificates come from a CA made at start with the openssl command line ("test"), and from a
second CA that nothing trusts ("rogue"). Every request is appended to STATE/requests.jsonl with its
header lines in arrival order; STATE/ready.json names the ports and the CA file once all listen.

Run as a program: kelpa_servers.py SCENARIO.json STATE_DIR. It ends on SIGTERM, when its parent
process goes away, or after ten minutes.
"""
import base64
import http.server
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class CertificateAuthority:
    """A CA made with the openssl command line; it signs leaf certificates for IPs and names."""

    def __init__(self, folder, name):
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder, exist_ok=True)
        self.key = os.path.join(self.folder, "ca.key")
        self.pem = os.path.join(self.folder, "ca.pem")
        with open(os.path.join(self.folder, "ca.cnf"), "w") as f:
            f.write("[req]\ndistinguished_name=dn\n[dn]\n[ca_ext]\n"
                    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\n")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Kelpa " + name + " CA",
                 "-config", "ca.cnf", "-extensions", "ca_ext", cwd=self.folder)
        open(os.path.join(self.folder, "index.txt"), "w").close()
        with open(os.path.join(self.folder, "serial"), "w") as f:
            f.write("1000\n")
        self.count = 0

    def issue(self, ips=(), dns=(), expired=False):
        """Returns (certificate file, key file) of a new leaf certificate."""
        self.count += 1
        base = "leaf%d" % self.count
        sans = ["IP:" + ip for ip in ips] + ["DNS:" + d for d in dns]
        with open(os.path.join(self.folder, base + ".cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=own\n[own]\ndir=.\ndatabase=index.txt\nserial=serial\n"
                    "new_certs_dir=.\ncertificate=ca.pem\nprivate_key=ca.key\ndefault_md=sha256\n"
                    "policy=any\nunique_subject=no\ncopy_extensions=none\n[any]\ncommonName=supplied\n"
                    "[leaf_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(sans) + "\n"
                    "[req]\ndistinguished_name=dn\n[dn]\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + (list(dns) + list(ips))[0],
                 "-config", base + ".cnf", cwd=self.folder)
        if expired:
            dates = ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"]
        else:
            dates = ["-days", "30"]
        _openssl("ca", "-batch", "-config", base + ".cnf", "-extensions", "leaf_ext", "-notext",
                 "-in", base + ".csr", "-out", base + ".pem", *dates, cwd=self.folder)
        return os.path.join(self.folder, base + ".pem"), os.path.join(self.folder, base + ".key")


# ---- DNS messages

def parse_query(data):
    """(id, question bytes, lower-case name) of a query, or None."""
    if len(data) < 12:
        return None
    qid = struct.unpack("!H", data[:2])[0]
    pos, labels = 12, []
    while pos < len(data) and data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode("utf-8", "replace"))
        pos += 1 + n
    question = data[12:pos + 5]
    return qid, question, ".".join(labels).lower()


def encode_name(name):
    out = b""
    for label in name.split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def answer_message(qid, question, entry):
    """The answer to one query by a ZONE entry, or None to stay silent."""
    if entry is None:
        entry = {"rcode": 3}
    if entry.get("drop"):
        return None
    rcode = entry.get("rcode", 0)
    records = b""
    count = 0
    if "cname_first" in entry or "cname" in entry:
        target = entry.get("cname_first", entry.get("cname"))
        data = encode_name(target)
        records += b"\xc0\x0c" + struct.pack("!HHIH", 5, 1, 60, len(data)) + data
        count += 1
    if "a" in entry:
        records += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(entry["a"])
        count += 1
    if entry.get("oversize"):
        # Many A records of another address: far beyond the 512 bytes a plain answer may have.
        for _ in range(40):
            records += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("10.9.9.9")
            count += 1
    header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, count, 0, 0)
    return header + question + records


def lookup(zone, name):
    return zone.get(name)


# ---- The servers

class Recorder:
    def __init__(self, state):
        self.path = os.path.join(state, "requests.jsonl")
        self.lock = threading.Lock()

    def add(self, record):
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


class Bench:
    def __init__(self, scenario, state):
        self.scenario = scenario
        self.state = state
        os.makedirs(state, exist_ok=True)
        self.recorder = Recorder(state)
        self.ports = {}
        self.closers = []
        self.cas = {}

    def ca(self, name):
        if name not in self.cas:
            self.cas[name] = CertificateAuthority(os.path.join(self.state, "pki"), name)
        return self.cas[name]

    def fill(self, text):
        return re.sub(r"\{port:([\w-]+)\}", lambda m: str(self.ports[m.group(1)]), text)

    def start(self):
        self.ca("test")
        made = []
        for spec in self.scenario["servers"]:
            if spec["kind"] in ("http", "https"):
                made.append(self._http(spec))
            elif spec["kind"] == "udp":
                made.append(self._udp(spec))
            elif spec["kind"] == "socks5":
                made.append(self._socks5(spec))
            else:
                raise ValueError("unknown server kind " + spec["kind"])
        for run in made:
            threading.Thread(target=run, daemon=True).start()
        ready = {"ports": self.ports, "ca": self.ca("test").pem}
        tmp = os.path.join(self.state, "ready.json.tmp")
        with open(tmp, "w") as f:
            json.dump(ready, f)
        os.replace(tmp, os.path.join(self.state, "ready.json"))
        return ready

    def stop(self):
        for close in self.closers:
            try:
                close()
            except OSError:
                pass

    def _http(self, spec):
        bench = self
        name = spec["name"]
        routes = spec.get("routes", {})

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                bench.recorder.add({"server": name, "method": self.command, "path": self.path,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body_b64": base64.b64encode(body).decode()})
                route = routes.get(self.path) or routes.get(self.path.split("?")[0])
                if route is None:
                    route = {"status": 404, "body": "no route"}
                if route.get("stall"):
                    time.sleep(route["stall"])
                if "doh" in route:
                    parsed = parse_query(body)
                    message = b""
                    if parsed:
                        qid, question, qname = parsed
                        message = answer_message(qid, question, lookup(route["doh"], qname)) or b""
                    payload = message
                    headers = [["Content-Type", "application/dns-message"]] + route.get("headers", [])
                else:
                    if "file" in route:
                        payload = None
                    elif "repeat" in route:
                        text, count = route["repeat"]
                        payload = (bench.fill(text) * count).encode()
                    elif "body_b64" in route:
                        payload = base64.b64decode(route["body_b64"])
                    else:
                        payload = bench.fill(route.get("body", "")).encode()
                    headers = [[k, bench.fill(v)] for k, v in route.get("headers", [])]
                if "pad_to" in route and payload is not None:
                    payload = payload + b" " * (route["pad_to"] - len(payload))
                length = os.path.getsize(route["file"]) if payload is None else len(payload)
                status = route.get("status", 200)
                lines = ["HTTP/1.1 %d %s" % (status, http.server.BaseHTTPRequestHandler.responses.get(
                    status, ("Other",))[0])]
                lines += ["%s: %s" % (k, v) for k, v in headers]
                if "content_length" in route:
                    lines.append("Content-Length: " + route["content_length"])
                elif not route.get("no_length"):
                    lines.append("Content-Length: %d" % length)
                lines.append("Connection: close")
                head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
                self.close_connection = True
                try:
                    self.wfile.write(head)
                    self.wfile.flush()
                    if route.get("stall_after_head"):
                        time.sleep(route["stall_after_head"])
                    if self.command != "HEAD" and payload is None:
                        with open(route["file"], "rb") as f:
                            while True:
                                piece = f.read(1 << 20)
                                if not piece:
                                    break
                                self.wfile.write(piece)
                    elif self.command != "HEAD":
                        self.wfile.write(payload)
                    self.wfile.flush()
                except OSError:
                    pass

            do_GET = do_POST = do_HEAD = _serve

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass  # refused handshakes and dropped clients are part of the tests

        server = Server((spec.get("bind", "127.0.0.1"), spec.get("port", 0)), Handler)
        if spec["kind"] == "https":
            cert = spec.get("cert", {})
            ca = self.ca(cert.get("ca", "test"))
            cert_file, key_file = ca.issue(cert.get("ips", []), cert.get("dns", []), cert.get("expired", False))
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert_file, key_file)
            # The handshake runs in the request's own thread, so a client that refuses it blocks nothing.
            server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        self.ports[spec["name"]] = server.server_address[1]
        self.closers.append(server.shutdown)
        self.closers.append(server.server_close)
        return lambda: server.serve_forever(poll_interval=0.05)

    def _udp(self, spec):
        bind = spec.get("bind", "127.0.0.1")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((bind, spec.get("port", 0)))
        self.ports[spec["name"]] = sock.getsockname()[1]
        self.closers.append(sock.close)
        zone = spec.get("zone", {})
        name = spec["name"]
        bench = self

        def run():
            while True:
                try:
                    data, peer = sock.recvfrom(4096)
                except OSError:
                    return
                parsed = parse_query(data)
                if not parsed:
                    continue
                qid, question, qname = parsed
                bench.recorder.add({"server": name, "method": "UDP", "path": qname, "headers": [],
                                    "body_b64": base64.b64encode(data).decode()})
                if spec.get("noise"):
                    # Datagrams an attacker could send: from another address, from another port,
                    # and with another id. Each names an address the test would notice.
                    decoy = answer_message(qid, question, {"a": "10.66.66.66"})
                    for source in (("127.0.0.2", 0), (bind, 0)):
                        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                            other.bind(source)
                            other.sendto(decoy, peer)
                    sock.sendto(answer_message(qid ^ 0x0100, question, {"a": "10.66.66.67"}), peer)
                    time.sleep(0.1)
                reply = answer_message(qid, question, lookup(zone, qname))
                if reply is not None:
                    sock.sendto(reply, peer)

        return run

    def _socks5(self, spec):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((spec.get("bind", "127.0.0.1"), spec.get("port", 0)))
        listener.listen(16)
        self.ports[spec["name"]] = listener.getsockname()[1]
        self.closers.append(listener.close)
        bench = self

        def run():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=lambda c=conn: _safe(_socks5_session, c, spec, bench.recorder,
                                                             spec["name"]), daemon=True).start()

        return run


def _safe(fn, *args):
    try:
        fn(*args)
    except OSError:
        pass


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise OSError("closed")
        data += piece
    return data


def _socks5_session(conn, spec, recorder, name):
    """One SOCKS5 CONNECT with user and password (RFC 1928, RFC 1929), then a plain relay."""
    with conn:
        version, count = _read_exact(conn, 2)
        methods = _read_exact(conn, count)
        if version != 5 or 2 not in methods:
            conn.sendall(b"\x05\xff")
            return
        conn.sendall(b"\x05\x02")
        _, ulen = _read_exact(conn, 2)
        user = _read_exact(conn, ulen).decode("utf-8", "replace")
        plen = _read_exact(conn, 1)[0]
        password = _read_exact(conn, plen).decode("utf-8", "replace")
        good = user == spec.get("user") and password == spec.get("password")
        conn.sendall(b"\x01\x00" if good else b"\x01\x01")
        if not good:
            recorder.add({"server": name, "method": "SOCKS5", "path": "", "headers": [["user", user]],
                          "body_b64": ""})
            return
        _, cmd, _, atyp = _read_exact(conn, 4)
        if atyp == 1:
            host = socket.inet_ntoa(_read_exact(conn, 4))
        elif atyp == 3:
            host = _read_exact(conn, _read_exact(conn, 1)[0]).decode()
        else:
            conn.sendall(b"\x05\x08\x00\x01" + b"\0" * 6)
            return
        port = struct.unpack("!H", _read_exact(conn, 2))[0]
        recorder.add({"server": name, "method": "SOCKS5", "path": "%s:%d" % (host, port),
                      "headers": [["user", user]], "body_b64": ""})
        # Only loopback targets: the bench never reaches beyond this machine.
        if cmd != 1 or not host.startswith("127."):
            conn.sendall(b"\x05\x02\x00\x01" + b"\0" * 6)
            return
        try:
            upstream = socket.create_connection((host, port), timeout=10)
        except OSError:
            conn.sendall(b"\x05\x05\x00\x01" + b"\0" * 6)
            return
        conn.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", 0))
        with upstream:
            def pump(src, dst):
                try:
                    while True:
                        data = src.recv(65536)
                        if not data:
                            break
                        dst.sendall(data)
                except OSError:
                    pass
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
            back.start()
            pump(conn, upstream)
            back.join(timeout=30)


def main():
    scenario_file, state = sys.argv[1], sys.argv[2]
    with open(scenario_file, encoding="utf-8") as f:
        scenario = json.load(f)
    parent = os.getppid()
    bench = Bench(scenario, state)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    bench.start()
    deadline = time.monotonic() + 600
    while not done.is_set() and time.monotonic() < deadline and os.getppid() == parent:
        done.wait(0.2)
    bench.stop()


if __name__ == "__main__":
    main()
