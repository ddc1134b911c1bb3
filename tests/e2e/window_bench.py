"""Windows of the client as a person sees them: Kelpa-TUN.exe under Wine on an Xvfb display of the
suite's own, read back with window messages (tests/bench/kelpa_bench.exe) and screenshots.

Each WindowBench has its own Xvfb (ctest runs suites in parallel) and its own prefix copy, in which
"Microsoft YaHei" is replaced by "WenQuanYi Micro Hei" (so Chinese texts render) and LogPixels set
to the asked DPI. There is no window manager: a window opens at (0, 0) without a frame, and Wine's
tray box covers (0, 0)-(166, 45) once an icon is added, so move a window clear of it before
sampling pixels. A message box blocks its owner: find it with `top()` and close it.

Screenshots are plain P6 files from ImageMagick's `import`, read here without an imaging module.
With KELPA_SHOTS_DIR set, every screenshot is also kept there as a PNG (for looking at it).
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

WM_CLOSE = 0x0010
WM_QUERYENDSESSION = 0x0011
WM_ENDSESSION = 0x0016
WM_SYSCOMMAND = 0x0112
WM_COMMAND = 0x0111
WM_DPICHANGED = 0x02E0
WM_APP = 0x8000
SC_MINIMIZE = 0xF020
VK_RETURN = 0x0D
VK_ESCAPE = 0x1B
VK_TAB = 0x09
VK_SPACE = 0x20

EXE = "C:\\Kelpa\\Kelpa-TUN.exe"


def scale(v, dpi):
    """The window's rule for a 96-DPI length at that DPI."""
    return v if dpi < 97 else (v * min(dpi, 480) + 48) // 96


def vless(tag):
    """A node the core accepts, pointing at a port where nothing listens."""
    return {"protocol": "vless", "tag": tag,
            "settings": {"vnext": [{"address": "127.0.0.1", "port": 9,
                                    "users": [{"id": "6f1c1d5e-1111-4222-8333-944455556666", "encryption": "none"}]}]},
            "streamSettings": {"network": "tcp"}}


class Xvfb:
    """An X server of this suite's own; the display number comes back through -displayfd."""

    def __init__(self, size="1280x1024x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten",
                                         "tcp"],
                                        pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Image:
    """A screenshot: width, height and RGB bytes, row by row."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = []
        pos = 0
        # The header: magic, width, height, maximum, each separated by white space; comments run to
        # the end of their line.
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos) + 1
                continue
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(data[start:pos])
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("not an 8-bit P6 picture: %r" % fields)
        self.width = int(fields[1])
        self.height = int(fields[2])
        self.pixels = data[pos + 1:pos + 1 + self.width * self.height * 3]
        if len(self.pixels) != self.width * self.height * 3:
            raise ValueError("cut picture")
        self.path = path

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def count(self, rgb, box):
        """How many pixels of the box (left, top, right, bottom; right and bottom excluded) have the colour."""
        left, top, right, bottom = box
        n = 0
        for y in range(top, bottom):
            for x in range(left, right):
                if self.pixel(x, y) == rgb:
                    n += 1
        return n

    def colours(self, box):
        """The set of colours inside the box."""
        left, top, right, bottom = box
        return {self.pixel(x, y) for y in range(top, bottom) for x in range(left, right)}


class WindowBench:
    """One suite's display, prefix and client. `dpi` goes into the prefix's LogPixels; `chinese`
    gives the client a Chinese interface language (LC_ALL=zh_CN.UTF-8)."""

    def __init__(self, dpi=96, chinese=False, name="window"):
        self.build = bench.build_dir()
        self.name = name
        for f in ("Kelpa-TUN.exe", os.path.join("tests", "bench", "kelpa_bench.exe")):
            if not os.path.exists(os.path.join(self.build, f)):
                raise RuntimeError("not in this build: " + f)
        self.xvfb = Xvfb()
        self.prefix = None
        self.processes = []
        try:
            self.prefix = bench.Prefix(self.build)
            self.prefix.env["KELPA_DISPLAY"] = self.xvfb.display
            self.prefix.env["LC_ALL"] = "zh_CN.UTF-8" if chinese else "en_US.UTF-8"
            self.tool = os.path.join(self.build, "tests", "bench", "kelpa_bench.exe")
            program = self.prefix.c_drive("Kelpa")
            os.makedirs(program)
            shutil.copy(os.path.join(self.build, "Kelpa-TUN.exe"), program)
            self._registry(dpi)
        except Exception:
            self.close()
            raise
        self.shots = 0

    def _registry(self, dpi):
        os.makedirs(self.prefix.c_drive("bench"), exist_ok=True)
        lines = ["REGEDIT4", "",
                 "[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]",
                 '"Microsoft YaHei"="WenQuanYi Micro Hei"', ""]
        if dpi != 96:
            lines += ["[HKEY_CURRENT_USER\\Control Panel\\Desktop]", '"LogPixels"=dword:%08x' % dpi, "",
                      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts]",
                      '"LogPixels"=dword:%08x' % dpi, ""]
        with open(self.prefix.c_drive("bench", "window.reg"), "w", encoding="ascii", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        code, _ = self.prefix.run(["reg", "import", "C:\\bench\\window.reg"], timeout=120)
        if code != 0:
            raise RuntimeError("reg import failed with %d" % code)

    # ---- files of the client ----

    def data(self, *parts):
        return self.prefix.program_data("nr-svc", *parts)

    def write_state(self, name, value):
        """Writes a state file (xray_prefs.json, xray_store.json, ...) before the client starts."""
        os.makedirs(self.data(), exist_ok=True)
        with open(self.data(name), "w", encoding="utf-8") as f:
            json.dump(value, f, ensure_ascii=False)

    def read_state(self, name):
        with open(self.data(name), encoding="utf-8") as f:
            return json.load(f)

    def log_text(self):
        return self.prefix.log_text()

    # ---- the client ----

    def start(self, *args):
        """Starts Kelpa-TUN.exe (without arguments: the window) and returns its process."""
        p = self.prefix.start([EXE] + list(args))
        self.processes.append(p)
        return p

    def run(self, *args, timeout=60):
        """Runs Kelpa-TUN.exe to its end; its exit code."""
        return self.prefix.run([EXE] + list(args), timeout=timeout)[0]

    # ---- kelpa_bench ----

    def tool_run(self, *args, timeout=60):
        return self.prefix.run([self.tool] + [str(a) for a in args], timeout=timeout)

    def _rows(self, *args):
        code, out = self.tool_run(*args)
        if code != 0:
            return None
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def find(self, cls, title=None):
        """The first top-level window of the class as a row (hwnd, class, text, visible, enabled, rect,
        client size, client origin, pid, style), or None."""
        rows = self._rows("find", cls, *([title] if title is not None else []))
        return rows[0] if rows else None

    def wait_window(self, cls, timeout=60.0, visible=True):
        found = {}

        def seen():
            row = self.find(cls)
            if row is not None and (not visible or row["visible"]):
                found["row"] = row
                return True
            return False

        if not bench.wait_for(seen, timeout=timeout, step=0.2):
            return None
        return found["row"]

    def info(self, hwnd):
        rows = self._rows("info", hwnd)
        return rows[0] if rows else None

    def top(self):
        """Every top-level window."""
        return self._rows("top") or []

    def children(self, hwnd):
        """Every descendant of the window, in creation order."""
        return self._rows("children", hwnd) or []

    def child(self, hwnd, control_id):
        for row in self.children(hwnd):
            if row["id"] == control_id and row["parent"] == hwnd:
                return row
        return None

    def texts(self, hwnd):
        """Control id -> text of the window's direct children."""
        return {r["id"]: r["text"] for r in self.children(hwnd) if r["parent"] == hwnd}

    def post(self, hwnd, msg, wparam=0, lparam=0):
        return self.tool_run("post", hwnd, msg, wparam, lparam)[0] == 0

    def send(self, hwnd, msg, wparam=0, lparam=0):
        code, out = self.tool_run("send", hwnd, msg, wparam, lparam)
        return int(out.strip()) if code == 0 else None

    def move(self, hwnd, x, y, width=None, height=None):
        args = ["move", hwnd, x, y] + ([width, height] if width is not None else [])
        return self.tool_run(*args)[0] == 0

    def cursor(self, x, y):
        return self.tool_run("cursor", x, y)[0] == 0

    def click(self, x, y):
        return self.tool_run("click", x, y)[0] == 0

    def click_control(self, row):
        """Clicks the middle of a control row."""
        left, top, right, bottom = row["rect"]
        return self.click((left + right) // 2, (top + bottom) // 2)

    def keys(self, *vks):
        return self.tool_run("keys", *vks)[0] == 0

    def type_text(self, text):
        return self.tool_run("type", text)[0] == 0

    def focus(self, hwnd):
        """The keyboard focus of the window's thread: {"focus", "focus_id", "active"}."""
        rows = self._rows("focus", hwnd)
        return rows[0] if rows else None

    # ---- screenshots ----

    def screenshot(self, label="shot"):
        self.shots += 1
        path = os.path.join(self.prefix.tmp, "%s-%02d-%s.ppm" % (self.name, self.shots, label))
        subprocess.run(["import", "-window", "root", "-depth", "8", path], env=dict(os.environ, DISPLAY=self.xvfb.display),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=60)
        keep = os.environ.get("KELPA_SHOTS_DIR")
        if keep:
            os.makedirs(keep, exist_ok=True)
            subprocess.run(["convert", path, os.path.join(keep, os.path.basename(path)[:-4] + ".png")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return Image(path)

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    pass
        if self.prefix is not None:
            self.prefix.close()
        self.xvfb.stop()
