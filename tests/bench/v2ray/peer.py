"""The VLESS peer and the local servers of the core's round-trip tests and benchmark.

Debian's v2ray runs as the VLESS server (TCP, and TLS with a test CA made here with the openssl
command), with a freedom outbound towards an echo or a sink server on 127.0.0.1. Our core runs in a
process of its own, kelpa_core_host, natively or under Wine.
"""
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_NAME = "node.test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def make_test_ca(folder):
    """A CA and a server certificate for node.test and 127.0.0.1; returns (ca, cert, key) paths."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("node.key", "node.csr", "node.pem"))
    ext = os.path.join(folder, "ext.cnf")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Kelpa Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + NODE_NAME)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                % NODE_NAME)
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


def fill(template_name, values):
    with open(os.path.join(HERE, template_name)) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace("@%s@" % k, str(v))
    json.loads(text)  # a template that no longer parses is a bench fault
    return text


class Process:
    def __init__(self, argv, log_path, stdin=subprocess.DEVNULL, env=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def cpu_seconds(self):
        """User and system time of the running process, from /proc."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def v2ray_binary():
    path = shutil.which("v2ray")
    if path is None:
        raise RuntimeError("Debian's v2ray is missing: run scripts/setup (apt-get install v2ray)")
    return path


class V2rayServer:
    """v2ray as the VLESS node: one TCP and one TLS inbound for one user id."""

    def __init__(self, folder, uuid, cert, key):
        self.tcp_port = free_port()
        self.tls_port = free_port()
        self.uuid = uuid
        config = os.path.join(folder, "v2ray-server.json")
        with open(config, "w") as f:
            f.write(fill("vless-server.json", {"TCP_PORT": self.tcp_port, "TLS_PORT": self.tls_port,
                                               "UUID": uuid, "CERT": cert, "KEY": key}))
        self.process = Process([v2ray_binary(), "-config", config], os.path.join(folder, "v2ray-server.log"))
        if not (wait_port(self.tcp_port) and wait_port(self.tls_port)):
            self.process.stop()
            raise RuntimeError("v2ray server did not start: " + self.process.log_text())

    def stop(self):
        self.process.stop()


class V2rayClient:
    """v2ray as the client side of the benchmark: a SOCKS inbound and a VLESS outbound."""

    def __init__(self, folder, uuid, node_port, ca=None):
        """With `ca`, the node is reached over TLS as node.test, verified against that CA."""
        self.socks_port = free_port()
        stream = {"network": "tcp"}
        if ca is not None:
            stream.update({"security": "tls", "tlsSettings": {
                "serverName": NODE_NAME, "certificates": [{"usage": "verify", "certificateFile": ca}]}})
        config = os.path.join(folder, "v2ray-client.json")
        with open(config, "w") as f:
            f.write(fill("vless-client.json", {"SOCKS_PORT": self.socks_port, "NODE_PORT": node_port, "UUID": uuid,
                                               "STREAM": json.dumps(stream)}))
        self.process = Process([v2ray_binary(), "-config", config], os.path.join(folder, "v2ray-client.log"))
        if not wait_port(self.socks_port):
            self.process.stop()
            raise RuntimeError("v2ray client did not start: " + self.process.log_text())

    def stop(self):
        self.process.stop()


class TcpServer:
    """A threaded TCP server on 127.0.0.1; `handle(sock)` serves one client."""

    def __init__(self, handle):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._handle = handle
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            self._handle(c)
        except OSError:
            pass
        finally:
            c.close()

    def stop(self):
        self._stop = True
        self.sock.close()


def echo_handler(c):
    buf = bytearray(1 << 16)
    while True:
        n = c.recv_into(buf)
        if n == 0:
            break
        c.sendall(memoryview(buf)[:n])
    c.shutdown(socket.SHUT_WR)


def _read_length(c):
    head = recv_exact(c, 8)
    return None if head is None else struct.unpack(">Q", head)[0]


def sink_handler(c):
    """Takes an 8-byte length and that many bytes, then answers with the count and SHA-256. The
    length comes first because a VLESS node does not pass a client's half-close on to the
    destination."""
    want = _read_length(c)
    h = hashlib.sha256()
    total = 0
    buf = bytearray(1 << 18)
    while want is not None and total < want:
        n = c.recv_into(buf, min(len(buf), want - total))
        if n == 0:
            break
        total += n
        h.update(memoryview(buf)[:n])
    c.sendall(("%d %s\n" % (total, h.hexdigest())).encode())


def count_handler(c):
    """Like the sink, without the digest, for the benchmark: only the count comes back."""
    want = _read_length(c)
    total = 0
    buf = bytearray(1 << 20)
    while want is not None and total < want:
        n = c.recv_into(buf, min(len(buf), want - total))
        if n == 0:
            break
        total += n
    c.sendall(("%d\n" % total).encode())


def sink_message(payload):
    """What a client sends to the sink or the counter: the length, then the bytes."""
    return struct.pack(">Q", len(payload)) + payload


class FakeDns:
    """Answers A queries over UDP on 127.0.0.1 from a table; counts the queries."""

    def __init__(self, table):
        self.table = table
        self.queries = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                q, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            self.queries += 1
            self.sock.sendto(self._answer(q), peer)

    def _answer(self, q):
        qid = q[:2]
        pos = 12
        labels = []
        while q[pos] != 0:
            labels.append(q[pos + 1:pos + 1 + q[pos]].decode())
            pos += 1 + q[pos]
        question = q[12:pos + 5]
        qtype = struct.unpack(">H", q[pos + 1:pos + 3])[0]
        addr = self.table.get(".".join(labels).lower())
        if addr is None:
            return qid + b"\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00" + question
        if qtype != 1:
            return qid + b"\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00" + question
        answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04" + socket.inet_aton(addr)
        return qid + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question + answer

    def stop(self):
        self.sock.close()


class FakeDoh:
    """DNS over HTTPS (RFC 8484 POST) on 127.0.0.1 with the test CA's server certificate."""

    def __init__(self, table, cert, key):
        import http.server
        import ssl
        answers = FakeDns.__new__(FakeDns)
        answers.table = table
        self.queries = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                ok = self.path == "/dns-query" and self.headers.get("Content-Type") == "application/dns-message"
                outer.queries += 1
                reply = answers._answer(body) if ok else b""
                self.send_response(200 if ok else 400)
                self.send_header("Content-Type", "application/dns-message")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class FakeVlessNode:
    """A VLESS node over TLS written here, for what v2ray does not do: it issues TLS session tickets,
    so resumption can be seen. It takes any user id, answers with an empty VLESS header and echoes."""

    def __init__(self, cert, key):
        import ssl
        self.resumed = 0
        self.handshakes = 0
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        outer = self

        def handle(raw):
            with ctx.wrap_socket(raw, server_side=True) as c:
                serve(c)

        def serve(c):
            outer.handshakes += 1
            outer.resumed += 1 if c.session_reused else 0
            head = recv_exact(c, 1 + 16 + 1)
            if head is None:
                return
            recv_exact(c, head[17])  # add-ons
            cmd_port_type = recv_exact(c, 4)
            kind = cmd_port_type[3]
            recv_exact(c, 4 if kind == 1 else 16 if kind == 3 else recv_exact(c, 1)[0])
            c.sendall(b"\x00\x00")
            while True:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(data)
        self.server = TcpServer(handle)
        self.port = self.server.port

    def stop(self):
        self.server.stop()


def socks_connect(port, user, password, host, dest_port, timeout=20.0):
    """Opens a SOCKS5 CONNECT; returns (socket or None, auth status, reply code)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    s.sendall(b"\x05\x01" + (b"\x02" if user is not None else b"\x00"))
    choice = recv_exact(s, 2)
    if choice is None or choice[1] == 0xFF:
        s.close()
        return None, None, None
    status = None
    if choice[1] == 2:
        s.sendall(b"\x01" + bytes([len(user)]) + user.encode() + bytes([len(password)]) + password.encode())
        st = recv_exact(s, 2)
        status = None if st is None else st[1]
        if status != 0:
            s.close()
            return None, status, None
    try:
        addr = b"\x01" + socket.inet_aton(host)
    except OSError:
        addr = b"\x03" + bytes([len(host)]) + host.encode()
    s.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", dest_port))
    head = recv_exact(s, 4)
    if head is None:
        s.close()
        return None, status, None
    rest = {1: 6, 4: 18}.get(head[3], 0)
    recv_exact(s, rest)
    if head[1] != 0:
        s.close()
        return None, status, head[1]
    return s, status, 0


def recv_exact(s, n):
    data = bytearray()
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def recv_all(s):
    chunks = []
    while True:
        try:
            chunk = s.recv(1 << 16)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def echo_through(s, data):
    """Sends data, half-closes, and returns everything that came back."""
    def writer():
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    t = threading.Thread(target=writer)
    t.start()
    got = recv_all(s)
    t.join()
    s.close()
    return got


class CoreHost:
    """Our core in a process of its own: natively when KELPA_CORE_HOST names the host program, else
    the Windows build's host under Wine in the given prefix (a bench.Prefix)."""

    def __init__(self, folder, prefix=None, build_dir=None):
        self.folder = folder
        self.prefix = prefix
        self.native = os.environ.get("KELPA_CORE_HOST")
        self.build_dir = build_dir
        self.process = None

    def path(self, p):
        """A path as the core sees it."""
        if self.native:
            return p
        return "Z:" + os.path.abspath(p).replace("/", "\\")

    def start(self, document, settings=None, faults=None, timeout=60):
        """Runs the document; returns the reply of runXray (a dict)."""
        doc_path = os.path.join(self.folder, "document.json")
        ready = os.path.join(self.folder, "ready")
        out = os.path.join(self.folder, "host.out")
        for p in (ready,):
            if os.path.exists(p):
                os.remove(p)
        with open(doc_path, "w") as f:
            json.dump(document, f)
        env = dict(os.environ)
        if settings is not None:
            sp = os.path.join(self.folder, "test-settings.json")
            with open(sp, "w") as f:
                json.dump(settings, f)
            env["KELPA_TEST_SETTINGS"] = self.path(sp)
        if faults is not None:
            fp = os.path.join(self.folder, "faults.json")
            with open(fp, "w") as f:
                json.dump(faults, f)
            env["KELPA_CORE_FAULTS"] = self.path(fp)
        if self.native:
            argv = [self.native, "run", doc_path, ready]
        else:
            host = os.path.join(self.build_dir, "core", "kelpa_core_host.exe")
            argv = [self.prefix.wine_run, self.path(host), "run", self.path(doc_path), self.path(ready)]
            env.update(self.prefix.env)
        self.process = Process(argv, out, stdin=subprocess.PIPE, env=env)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(ready):
                return {"success": True}
            if self.process.proc.poll() is not None:
                break
            time.sleep(0.05)
        text = self.process.log_text().strip()
        self.process.stop()
        self.process = None
        first = text.splitlines()[0] if text else ""
        try:
            return json.loads(first)
        except ValueError:
            return {"success": False, "error": "no reply: " + text}

    def stop(self, timeout=30):
        """Ends the core with stopXray; returns the host's output."""
        if self.process is None:
            return ""
        try:
            self.process.proc.stdin.close()
            self.process.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        text = self.process.log_text()
        self.process.stop()
        self.process = None
        return text

    def cpu_seconds(self):
        return self.process.cpu_seconds()


def geo_files(folder):
    """The synthetic geo data of the bench in `folder` (see tests/bench/geodat.py)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("geodat", os.path.join(HERE, "..", "geodat.py"))
    geodat = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(geodat)
    geodat.write_client_geo(folder)


def temp_folder(tag):
    return tempfile.mkdtemp(prefix="kelpa-%s-" % tag)


def serve_load(c, chunk):
    """One connection of the benchmarks' load server. The first byte says what the connection wants:
    "U" + 8-byte length (the server takes that many bytes and answers with their count), "D" + 8-byte
    length (the server sends that many bytes of `chunk`, repeated), "E" (echo until the end). A VLESS
    node does not pass a client's half-close on, hence the lengths."""
    kind = recv_exact(c, 1)
    if kind == b"E":
        buf = bytearray(1 << 16)
        while True:
            n = c.recv_into(buf)
            if n == 0:
                return
            c.sendall(memoryview(buf)[:n])
    head = recv_exact(c, 8)
    if head is None:
        return
    want = struct.unpack(">Q", head)[0]
    if kind == b"U":
        buf = bytearray(1 << 20)
        total = 0
        while total < want:
            n = c.recv_into(buf, min(len(buf), want - total))
            if n == 0:
                break
            total += n
        c.sendall(b"%d\n" % total)
    elif kind == b"D":
        left = want
        while left > 0:
            n = min(left, len(chunk))
            c.sendall(chunk[:n])
            left -= n


def serve_forever(listeners, handle):
    """Accepts on every listening socket, each connection on a thread of its own that runs `handle`
    and closes it; the threads are daemons, so they end with the benchmark's server process."""
    def run(c):
        try:
            handle(c)
        except OSError:
            pass
        finally:
            c.close()

    def loop(s):
        while True:
            c, _ = s.accept()
            threading.Thread(target=run, args=(c,), daemon=True).start()
    for s in listeners:
        threading.Thread(target=loop, args=(s,), daemon=True).start()
