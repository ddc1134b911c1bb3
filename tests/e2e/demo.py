"""The demonstration behind `scripts/run`: the client's main job on this machine, step by step.

A local world is started first: a client network namespace (this process's own, through
`unshare -n`) whose only way out is the tunnel, holding Wine, Kelpa-TUN.exe and the https
subscription server (the test CA trusted through the test-hooks settings); and a far namespace
behind a veth pair (tunnel_world.py) with two real VLESS nodes (Debian's v2ray), a small web server
and the DNS-over-HTTPS resolver the core asks. The subscription has three nodes: Far-A, Far-B and
Refusing, whose user id Far-A's v2ray does not know.

Then the window is driven as a user would, with the window bench's tools (window_bench.py): import
through the "+" dialog, pick a node, connect, test the nodes' latency, fetch a file from the far web
server by name through the tunnel, switch node while connected, disconnect, quit from the tray.
Every step prints one line (what, result, how long); screenshots of the window and the logs of the
client and of every server are kept under the output folder (build/run).

Run as a program (root): demo.py [--out DIR]; KELPA_BUILD_DIR names the Windows build tree. The
step machinery (`run_steps`, `World`, `leftovers`) is importable by a test.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402
import tunnel_world as tw  # noqa: E402
import whole_bench as wb  # noqa: E402
import window_bench  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

NODE_A_PORT, NODE_B_PORT = 18443, 18444
USER_A, USER_B, STRANGER = (str(uuid.uuid4()) for _ in range(3))
NODES = ("Far-A", "Far-B", "Refusing")
PROBE_PORT = 9443
PROBE_URL = "https://%s:%d/generate_204" % (tw.WEB_ADDRESS, PROBE_PORT)
FILE_PATH = "/kelpa-demo.bin"
FILE_SIZE = 8 * 1024 * 1024
FILE_URL = "http://%s:%d%s" % (tw.WEB_NAME, tw.WEB_PORT, FILE_PATH)

MAIN = "KelpaTunWnd"
IMPORT = "KelpaTunImport"
MENU = "#32768"
ID_LIST, ID_CONNECT, ID_IMPORT, ID_TEST = 1001, 1002, 1003, 1005
ID_STATUS, ID_NODE_LINE, ID_COUNT, ID_TOAST = 1008, 1010, 1013, 1014
ID_FIELD, ID_DO_IMPORT = 2001, 2004
ID_EXIT = 4002
WM_APP = 0x8000
WM_RBUTTONUP = 0x0205
LB_GETCOUNT = 0x018B
ROW = 22  # the node list's row height at 96 DPI
TRAY_ICON = (12, 31)  # the first icon of Wine's tray box


class StepFailed(Exception):
    """A step that did not do what it should; the text says why."""


# ---- the step runner ----

def run_steps(steps, out=None):
    """Runs (what, function) pairs in order until one fails. Each function returns its result text
    or raises (StepFailed with the reason, or anything else). Prints one line per step: number, what,
    result and time. Returns None when all passed, else (number, what, why) of the failed step."""
    out = out or sys.stdout
    width = max(len(what) for what, _ in steps) if steps else 0
    for n, (what, run) in enumerate(steps, 1):
        out.write("[%2d/%d] %s " % (n, len(steps), what.ljust(width)))
        out.flush()
        start = time.monotonic()
        try:
            result = run()
        except StepFailed as e:
            why = str(e)
        except KeyboardInterrupt:
            why = "interrupted"
        except Exception as e:  # noqa: BLE001 - a bench fault is a failed step too
            why = "%s: %s\n%s" % (type(e).__name__, e, traceback.format_exc())
        else:
            took = "%.1fs" % (time.monotonic() - start)
            out.write((" ok   %-6s %s" % (took, result or "")).rstrip() + "\n")
            out.flush()
            continue
        took = "%.1fs" % (time.monotonic() - start)
        out.write(" FAIL %-6s %s\n" % (took, why.splitlines()[0] if why else ""))
        out.flush()
        return n, what, why
    return None


def wait(predicate, timeout, what, step=0.2):
    """Waits for `predicate`; a timeout fails the step with `what` (a text, or a callable giving one)."""
    if not bench.wait_for(predicate, timeout=timeout, step=step):
        raise StepFailed(what() if callable(what) else what)


# ---- the local world ----

class Display:
    """The caller's X display, when it answers from inside this namespace, else an Xvfb of our own."""

    def __init__(self, wanted):
        self.xvfb = None
        self.note = ""
        if wanted and self._answers(wanted):
            self.display = wanted
            self.note = "window on the caller's display %s" % wanted
            return
        if wanted:
            self.note = "the display %s does not answer from the client namespace; " % wanted
        self.xvfb = window_bench.Xvfb()
        self.display = self.xvfb.display
        self.note += "window on an Xvfb of its own (%s)" % self.display

    @staticmethod
    def _answers(display):
        """A display reachable here: only a local one (a socket file; abstract sockets and TCP belong
        to the caller's network namespace), and one that lets us take a screenshot."""
        m = re.fullmatch(r":(\d+)(\.\d+)?", display)
        if not m or not os.path.exists("/tmp/.X11-unix/X" + m.group(1)):
            return False
        try:
            code = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:/dev/null"],
                                  env=dict(os.environ, DISPLAY=display), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20).returncode
        except subprocess.TimeoutExpired:
            return False
        return code == 0

    def stop(self):
        if self.xvfb is not None:
            self.xvfb.stop()


class Window(window_bench.WindowBench):
    """The window bench's tools on the world's prefix and display (no prefix or Xvfb of its own)."""

    def __init__(self, whole, display):
        self.build = whole.build
        self.name = "demo"
        self.prefix = whole.prefix
        self.xvfb = display
        self.processes = []
        self.shots = 0
        self.tool = os.path.join(self.build, "tests", "bench", "kelpa_bench.exe")
        if not os.path.exists(self.tool):
            raise RuntimeError("not in this build: tests/bench/kelpa_bench.exe")
        self.prefix.env["KELPA_DISPLAY"] = display.display

    def stop_programs(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    pass


class World:
    """Everything the demonstration runs against; `up` starts it, `down` takes all of it down again
    (also after a failed `up`) and keeps the logs under `out`/logs."""

    def __init__(self, out, display=None):
        self.out = out
        self.wanted_display = display
        self.whole = None
        self.window = None
        self.far = None
        self.display = None
        self.node_logs = {}

    def up(self):
        self.whole = wb.WholeBench()
        self.record()
        self.whole.prefix.env["KELPA_WINTUN_RELAY"] = bench.wintun_relay(self.whole.build)
        self.far = tw.FarSide(self.whole)
        self.record()
        self.file = os.path.join(self.far.work, "kelpa-demo.bin")
        with open(self.file, "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        self.far.start_servers([
            {"name": "web", "kind": "http", "bind": tw.WEB_ADDRESS, "port": tw.WEB_PORT,
             "routes": {FILE_PATH: {"status": 200, "file": self.file}}},
            {"name": "probe", "kind": "https", "bind": tw.WEB_ADDRESS, "port": PROBE_PORT,
             "cert": {"ips": [tw.WEB_ADDRESS]}, "routes": {"/generate_204": {"status": 204}}}])
        self.node_logs["Far-A"] = self.far.start_node(NODE_A_PORT, [USER_A], name="v2ray-far-a")
        self.node_logs["Far-B"] = self.far.start_node(NODE_B_PORT, [USER_B], name="v2ray-far-b")
        self.subscription = {"outbounds": [tw.vless_node("Far-A", NODE_A_PORT, USER_A),
                                           tw.vless_node("Far-B", NODE_B_PORT, USER_B),
                                           tw.vless_node("Refusing", NODE_A_PORT, STRANGER),
                                           {"protocol": "freedom", "tag": "direct"}]}
        self.whole.serve(json.dumps(self.subscription), probe_kind=None)
        self.whole.install(probe_url=PROBE_URL)
        self.far.trust()
        self.display = Display(self.wanted_display)
        self.whole.closing(self.display.stop)
        self.window = Window(self.whole, self.display)
        self.window._registry(96)  # the font for Chinese texts, the bench's DPI
        self.record()
        return "subscription %s, nodes %s; %s" % (wb.SUB.replace(wb.TOKEN, "…"), ", ".join(NODES),
                                                  self.display.note)

    def record(self):
        """What `leftovers` looks for once the world is down: the temporary folder, the far namespace
        and our own Xvfb, as far as they exist yet."""
        os.makedirs(self.out, exist_ok=True)
        xvfb = self.display.xvfb if self.display is not None else None
        with open(os.path.join(self.out, "world.json"), "w") as f:
            json.dump({"tmp": self.whole.prefix.tmp, "namespace": self.far.name if self.far else None,
                       "xvfb": xvfb.process.pid if xvfb is not None else None}, f)

    def logs(self):
        """name -> file of every log the world keeps, copied under out/logs by `down`."""
        found = {}
        if self.whole is None:
            return found
        client = self.whole.prefix.program_data("KelpaTun", "logs")
        if os.path.isdir(client):
            for name in sorted(os.listdir(client)):
                if name.startswith("app-"):
                    found["client " + name] = os.path.join(client, name)
        servers = getattr(self.whole, "servers", None)
        if servers is not None:
            found["subscription server"] = os.path.join(servers.state, "requests.jsonl")
        if self.far is not None:
            for name, path in self.far.logs.items():
                found["far " + name] = path
            state = getattr(self.far, "state", None)
            if state:
                found["far requests"] = os.path.join(state, "requests.jsonl")
        return {k: v for k, v in found.items() if os.path.exists(v)}

    def keep_logs(self):
        """Copies the logs under out/logs; returns name -> kept file."""
        folder = os.path.join(self.out, "logs")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        kept = {}
        for name, path in self.logs().items():
            stem = re.sub(r"[^\w-]+", "-", os.path.splitext(name)[0])
            target = os.path.join(folder, stem + (os.path.splitext(path)[1] or ".log"))
            shutil.copyfile(path, target)
            kept[name] = target
        return kept

    def down(self):
        if self.window is not None:
            self.window.stop_programs()
        kept = self.keep_logs()
        if self.whole is not None:
            self.whole.close()
        return kept


def leftovers(record):
    """What a world described by `record` (World.record) left behind: a list of texts, empty when
    nothing is left."""
    found = []
    names = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True).stdout
    if record.get("namespace") and re.search(r"^%s\b" % re.escape(record["namespace"]), names, re.M):
        found.append("the namespace " + record["namespace"])
    if record.get("namespace") and os.path.exists(os.path.join("/etc/netns", record["namespace"])):
        found.append("/etc/netns/" + record["namespace"])
    tmp = record.get("tmp")
    if tmp and os.path.exists(tmp):
        found.append("the folder " + tmp)
    marks = [m.encode() for m in (tmp, record.get("namespace")) if m]
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if any(m in cmdline or m in environ for m in marks):
            command = cmdline.replace(b"\0", b" ").decode("utf-8", "replace").strip()
            found.append("process %s (%s)" % (pid, command))
    if record.get("xvfb") and os.path.exists("/proc/%d" % record["xvfb"]):
        found.append("Xvfb process %d" % record["xvfb"])
    return found


# ---- the demonstration's steps ----

class Demo:
    """The window-driving steps, in order, against an `up` World."""

    def __init__(self, world):
        self.world = world
        self.shots = []
        self.process = None
        self.main = None

    @property
    def w(self):
        return self.world.window

    def steps(self):
        return [("Start the local world", self.world.up),
                ("Start Kelpa-TUN.exe and show its window", self.start),
                ("Import the subscription through the \"+\" dialog", self.import_subscription),
                ("Pick the node Far-B", lambda: self.pick("Far-B")),
                ("Connect", self.connect),
                ("Test the nodes' latency", self.latency_test),
                ("Fetch a file from the far web server by name", lambda: self.fetch("Far-B")),
                ("Switch to Far-A while connected", self.switch),
                ("Disconnect", self.disconnect),
                ("Quit from the tray", self.quit)]

    # ---- helpers ----

    def texts(self):
        return self.w.texts(self.main)

    def text(self, control):
        return self.texts().get(control)

    def wait_text(self, control, text, timeout, what):
        seen = []

        def shows():
            now = self.text(control)
            if not seen or seen[-1] != now:
                seen.append(now)
            return now == text

        wait(shows, timeout, lambda: "%s (it showed %s)" % (what, ", ".join(repr(s) for s in seen)), step=0.1)

    def click(self, control):
        row = self.w.child(self.main, control)
        if row is None or not row["visible"] or not row["enabled"]:
            raise StepFailed("control %d cannot be clicked: %s" % (control, row))
        self.w.click_control(row)

    def click_row(self, name):
        left, top, right, _ = self.w.child(self.main, ID_LIST)["rect"]
        self.w.click((left + right) // 2, top + NODES.index(name) * ROW + ROW // 2)

    def log_since(self, offset):
        return self.w.log_text()[offset:]

    def screenshot(self, label):
        """The window's picture as out/N-label.png; returns the full screen Image for sampling."""
        self.w.cursor(5, 1000)  # no hover look in the picture
        time.sleep(0.8)  # the repaint
        img = self.w.screenshot(label)
        left, top, right, bottom = self.w.info(self.main)["rect"]
        path = os.path.join(self.world.out, "%d-%s.png" % (len(self.shots) + 1, label))
        subprocess.run(["convert", img.path, "-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top),
                        "+repage", path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=60)
        self.shots.append(path)
        return img

    def node_log(self, name, since=0):
        with open(self.world.node_logs[name], "rb") as f:
            f.seek(since)
            return f.read().decode("utf-8", "replace")

    def node_log_sizes(self):
        return {name: os.path.getsize(path) for name, path in self.world.node_logs.items()}

    # ---- the steps ----

    def start(self):
        began = time.monotonic()
        self.process = self.w.start()
        row = self.w.wait_window(MAIN, timeout=90)
        if row is None:
            raise StepFailed("no visible main window after 90 s")
        self.main = row["hwnd"]
        # Clear of Wine's tray box in the top-left corner, with room for the import dialog.
        self.w.move(self.main, 300, 120)
        wait(lambda: self.w.info(self.main)["rect"][:2] == [300, 120], 10, "the window did not move")
        texts = self.texts()
        if texts.get(ID_COUNT) != "0 nodes" or texts.get(ID_STATUS) != "Disconnected":
            raise StepFailed("not a first start: %r, %r" % (texts.get(ID_COUNT), texts.get(ID_STATUS)))
        self.screenshot("empty")
        return "\"%s\" up in %.1f s: 0 nodes, Disconnected" % (row["text"], time.monotonic() - began)

    def import_subscription(self):
        self.click(ID_IMPORT)
        dialog = self.w.wait_window(IMPORT, timeout=30)
        if dialog is None:
            raise StepFailed("the \"+\" button opened no import dialog")
        wait(lambda: (self.w.focus(dialog["hwnd"]) or {}).get("focus_id") == ID_FIELD, 10,
             "the address field never took the keyboard focus")
        self.w.type_text(wb.SUB)
        wait(lambda: (self.w.child(dialog["hwnd"], ID_FIELD) or {}).get("text") == wb.SUB, 10,
             "the address field does not hold the typed address")
        self.w.click_control(self.w.child(dialog["hwnd"], ID_DO_IMPORT))
        wait(lambda: self.w.find(IMPORT) is None, 20, "the import dialog stayed open")
        self.wait_text(ID_TOAST, "Imported", 60, "no \"Imported\" toast")
        count = self.text(ID_COUNT)
        if count != "%d nodes" % len(NODES) or self.w.send(self.w.child(self.main, ID_LIST)["hwnd"],
                                                            LB_GETCOUNT) != len(NODES):
            raise StepFailed("the window shows %r" % count)
        self.screenshot("imported")
        return "%s: %s; node line %r" % (count, ", ".join(NODES), self.text(ID_NODE_LINE))

    def pick(self, name):
        self.click_row(name)
        wait(lambda: self.w.read_state("xray_prefs.json")["node"] == name, 10,
             "the saved node is not %s" % name)
        self.wait_text(ID_NODE_LINE, "%s \u00b7 Rule" % name, 10, "the node line does not name %s" % name)
        return "node line %r" % self.text(ID_NODE_LINE)

    def connect(self):
        began = time.monotonic()
        self.click(ID_CONNECT)
        self.wait_text(ID_STATUS, "Connected", 90, "never connected")
        if not wb.adapter_present():
            raise StepFailed("connected, but there is no Kelpa adapter")
        took = time.monotonic() - began
        routes = tw.ip("route", "show", "dev", "Kelpa").stdout.decode()
        self.screenshot("connected")
        return "Connected through %s in %.1f s; adapter Kelpa, routes %s" % (
            self.w.read_state("xray_prefs.json")["node"], took,
            " ".join(line.split()[0] for line in routes.splitlines() if line.strip()))

    def latency_test(self):
        before = len(self.w.log_text())
        self.click(ID_TEST)
        wait(lambda: " INFO latency batch nodes=" in self.log_since(before), 90,
             "the latency test never ended")
        self.wait_text(ID_STATUS, "Connected", 30, "the window did not come back from the test")
        log = self.log_since(before)
        shown = []
        for name in NODES:
            m = re.search(r" INFO latency %s (raw_ms=(\d+)|timeout)" % re.escape(name), log)
            if m is None:
                raise StepFailed("no latency for %s in the log" % name)
            shown.append("%s %s" % (name, "%s ms" % m.group(2) if m.group(2) else "Timeout"))
            if (m.group(2) is None) != (name == "Refusing"):
                raise StepFailed("unexpected latencies: %s" % ", ".join(shown))
        if "invalid request user id" not in self.node_log("Far-A"):
            raise StepFailed("Far-A's v2ray did not refuse the Refusing node's id")
        img = self.screenshot("tested")
        # The Timeout word is drawn red in the latency column of its row.
        left, top, right, _ = self.w.child(self.main, ID_LIST)["rect"]
        row = NODES.index("Refusing")
        box = (right - 58, top + row * ROW, right - 6, top + (row + 1) * ROW)
        if (255, 59, 48) not in img.colours(box):
            raise StepFailed("no red Timeout in the Refusing row of the picture %s"
                             % shown(self.shots[-1]))
        return ", ".join(shown)

    def fetch(self, node):
        """The far web server's file by name: the name through the core's DNS (the adapter's DNS
        address, answered through the node by the far side's DoH), the bytes through the tunnel."""
        sizes = self.node_log_sizes()
        began = time.monotonic()
        try:
            answer = tw.dns_query(tw.WEB_NAME)
        except OSError as e:
            raise StepFailed("no answer for %s from %s: %s" % (tw.WEB_NAME, tw.ADAPTER_DNS, e)) from e
        resolved = time.monotonic() - began
        if answer != [tw.WEB_ADDRESS]:
            raise StepFailed("%s resolved to %s" % (tw.WEB_NAME, answer))
        target = os.path.join(self.world.whole.work, "fetched.bin")
        got = subprocess.run(["curl", "-sS", "--max-time", "120", "--resolve",
                              "%s:%d:%s" % (tw.WEB_NAME, tw.WEB_PORT, answer[0]), "-o", target, "-w",
                              "%{http_code} %{size_download} %{speed_download} %{time_pretransfer} "
                              "%{time_starttransfer}", FILE_URL],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, timeout=150)
        if got.returncode != 0:
            raise StepFailed("curl: %s" % got.stderr.strip())
        code, size, speed, pre, first = got.stdout.split()
        with open(target, "rb") as f, open(self.world.file, "rb") as g:
            same = f.read() == g.read()
        os.remove(target)
        if code != "200" or int(size) != FILE_SIZE or not same:
            raise StepFailed("got HTTP %s, %s bytes, %s" % (code, size,
                                                            "the same bytes" if same else "other bytes"))
        # The node in use carried it, and only that one.
        carried = [n for n in self.world.node_logs
                   if "accepted tcp:%s:%d" % (tw.WEB_ADDRESS, tw.WEB_PORT) in self.node_log(n, sizes[n])]
        if carried != [node]:
            raise StepFailed("the fetch went through %s, not %s" % (", ".join(carried) or "no node", node))
        return "%s (%s in %.0f ms) %s: %.1f MiB at %.1f MiB/s, round trip %.1f ms, through %s" % (
            tw.WEB_NAME, answer[0], resolved * 1000, FILE_PATH, int(size) / 1048576, float(speed) / 1048576,
            (float(first) - float(pre)) * 1000, node)

    def switch(self):
        before = len(self.w.log_text())
        began = time.monotonic()
        self.click_row("Far-A")
        wait(lambda: " INFO runXray node=Far-A " in self.log_since(before), 60,
             lambda: "no reconnect to Far-A; log:\n" + self.log_since(before)[-2000:])
        self.wait_text(ID_STATUS, "Connected", 90, "never connected again")
        took = time.monotonic() - began
        fetched = self.fetch("Far-A")
        return "Connected through Far-A in %.1f s; fetched %s" % (took, fetched.split(": ", 1)[1])

    def disconnect(self):
        began = time.monotonic()
        self.click(ID_CONNECT)
        self.wait_text(ID_STATUS, "Disconnected", 60, "never disconnected")
        wait(lambda: not wb.adapter_present(), 20, "the Kelpa adapter stayed")
        took = time.monotonic() - began
        direct = subprocess.run(["curl", "-sS", "--max-time", "3", "-o", "/dev/null",
                                 "http://%s:%d%s" % (tw.WEB_ADDRESS, tw.WEB_PORT, FILE_PATH)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if direct.returncode == 0:
            raise StepFailed("the far web server answers without the tunnel")
        return "Disconnected in %.1f s; adapter gone, the far side unreachable again" % took

    def tray_box(self):
        """Wine's own tray box while it is shown (no window manager): the visible top-level window of
        another process over (0,0)-(166,45)."""
        pid = self.w.info(self.main)["pid"]
        for row in self.w.top():
            if row["visible"] and row["rect"][:2] == [0, 0] and row["pid"] != pid:
                return row
        return None

    def quit(self):
        if self.world.display.xvfb is not None and self.tray_box() is not None:
            # Our icon is the only one in Wine's tray box, in its first place.
            self.w.tool_run("rclick", *TRAY_ICON)
            how = "right click on the tray icon"
        else:
            # A desktop's own tray holds the icon somewhere else: the shell's message of that click.
            self.w.post(self.main, WM_APP + 1, 0, WM_RBUTTONUP)
            how = "the tray icon's right-click message"
        menu = {}

        def opened():
            for row in self.w.top():
                if row["class"] == MENU and row["visible"]:
                    menu["row"] = row
                    return True
            return False

        wait(opened, 10, "no tray menu")
        left, top, right, bottom = menu["row"]["rect"]
        # Show / Hide, then Exit: two items of one height.
        self.w.click((left + right) // 2, top + (bottom - top) * 3 // 4)
        try:
            code = self.process.wait(60)
        except subprocess.TimeoutExpired as e:
            raise StepFailed("the program did not end") from e
        if code != 0:
            raise StepFailed("exit code %d" % code)
        intent = self.w.read_state("xray_session_intent.json")
        if intent != {"want_connected": False}:
            raise StepFailed("the intent is %s" % intent)
        return "%s, then Exit: exit code 0, intent saved as not connected" % how


# ---- the program ----

def shown(path):
    """A path as printed: relative to the repository when it lies inside."""
    rel = os.path.relpath(path, ROOT)
    return path if rel.startswith("..") else rel


def inner(out):
    """In the client namespace: the steps, then the world down, whatever happened."""
    world = World(out, os.environ.get("DISPLAY"))
    demo = Demo(world)
    failed = run_steps(demo.steps())
    began = time.monotonic()
    kept = {}
    try:
        kept = world.down()
        sys.stdout.write("       world down in %.1fs\n" % (time.monotonic() - began))
    except Exception as e:  # noqa: BLE001
        sys.stdout.write("       taking the world down failed: %s\n" % e)
        failed = failed or (0, "Take the world down", str(e))
    return summary(failed, kept, demo.shots, os.path.join(out, "logs"))


def summary(failed, kept, shots, logs, out=None):
    """The closing lines: where the screenshots are, and either where the logs are or, after a
    failure, which step failed, why, and every kept log (name -> file). Returns the exit code."""
    out = out or sys.stdout
    if shots:
        out.write("screenshots: %s\n" % " ".join(shown(p) for p in shots))
    if not failed:
        out.write("logs: %s/\n" % shown(logs))
        return 0
    n, what, why = failed
    out.write("\nFAILED at step %d (%s): %s\n" % (n, what, why.rstrip()))
    if kept:
        out.write("logs:\n" + "".join("  %-28s %s\n" % (k, shown(v)) for k, v in sorted(kept.items())))
    return 1


def outer(out):
    """Outside: the client namespace for the steps, then a look for anything left behind."""
    if os.geteuid() != 0:
        sys.stderr.write("the demonstration needs root (network namespaces, a TUN device): "
                         "run scripts/run as root or with sudo\n")
        return 2
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    sys.stdout.write("Kelpa TUN at work: Kelpa-TUN.exe under Wine against a local world of two VLESS nodes "
                     "(v2ray), one refusing node and a web server reachable only through the tunnel.\n")
    sys.stdout.flush()
    # Ctrl-C reaches the steps in the namespace, which then take the world down; here it only must
    # not kill them halfway.
    signal.signal(signal.SIGINT, lambda *_: None)
    try:
        bench.run_in_own_network_namespace(os.path.abspath(__file__))
        code = 1  # not reached: the call ends with the namespace's exit code
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else 1
    record = {}
    if os.path.exists(os.path.join(out, "world.json")):
        with open(os.path.join(out, "world.json")) as f:
            record = json.load(f)
    left = leftovers(record)
    if left:
        sys.stdout.write("LEFT BEHIND: %s\n" % "; ".join(left))
        return 1
    sys.stdout.write("nothing left behind (namespaces, processes, routes, files)\n")
    sys.stdout.write("PASSED: every step did what it should\n" if code == 0 else "")
    return code


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "run"),
                        help="screenshots and logs (default build/run)")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    if os.environ.get("KELPA_E2E_NETNS") == "1":
        bench.run_in_own_network_namespace(os.path.abspath(__file__))  # the namespace's own set-up
        return inner(out)
    return outer(out)


if __name__ == "__main__":
    sys.exit(main())
