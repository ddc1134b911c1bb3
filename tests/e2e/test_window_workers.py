"""The main window's workers, commands and tray icon under Wine, as a new user meets them: a connect
without a subscription, the refresh of a saved address, a connect through Debian's v2ray as the
VLESS node, the adapter watch that brings a lost tunnel back, and the tray icon that hides, shows and
ends the program. Texts are read back with WM_GETTEXT; screenshots are kept with KELPA_SHOTS_DIR.

The bench is the window bench (its own Xvfb and prefix settings) on WholeBench's prefix, servers and
node, in a network namespace of its own.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import uuid

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402
import whole_bench as wb  # noqa: E402
import window_bench  # noqa: E402
from whole_bench import adapter_present  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "servers"))
import kelpa_servers  # noqa: E402

USER = str(uuid.uuid4())
WM_APP = 0x8000
WM_COMMAND = 0x0111
WM_RBUTTONUP = 0x0205
IDOK = 1
ID_LIST, ID_CONNECT, ID_REFRESH, ID_TEST = 1001, 1002, 1004, 1005
ID_STATUS, ID_NODE_LINE, ID_NODE_COUNT, ID_TOAST, ID_COPY = 1008, 1010, 1013, 1014, 1019
ITEM_HEIGHT = 22  # the node list's rows at 96 DPI
BOX_TEXT = 0xFFFF  # the static text of a message box
# Wine's tray box (no window manager): our icon is the only one, in its first place.
TRAY_ICON = (12, 31)
# The subscription server waits before it answers, so the busy word can be read meanwhile.
IMPORT_STALL = 2.0
# The probe target too, so a latency test lasts long enough to read its busy word.
PROBE_STALL = 3.0


class WorkersBench(window_bench.WindowBench):
    """The window bench's display and window commands on WholeBench's prefix and program folder."""

    def __init__(self):
        self.whole = wb.WholeBench()
        self.build = self.whole.build
        self.name = "workers"
        self.processes = []
        self.shots = 0
        self.prefix = self.whole.prefix
        self.xvfb = window_bench.Xvfb()
        self.whole.closing(self.xvfb.stop)
        self.prefix.env["KELPA_DISPLAY"] = self.xvfb.display
        self.tool = os.path.join(self.build, "tests", "bench", "kelpa_bench.exe")

    def install(self, chinese=False):
        """WholeBench's program folder and test settings, then the display's registry settings."""
        self.whole.install()
        if chinese:
            self.prefix.env["LC_ALL"] = "zh_CN.UTF-8"
        self._registry(96)

    def serve(self, body):
        """The subscription server and the probe target, each answering after a stall."""
        scenario = {"servers": [
            {"name": "sub", "kind": "https", "bind": "127.0.0.1", "port": wb.SUB_PORT, "cert": {"ips": ["127.0.0.1"]},
             "routes": {"/sub/" + wb.TOKEN: {"status": 200, "body": body, "stall": IMPORT_STALL,
                                             "headers": [["X-Subscription-Verify", wb.VERIFY]]}}},
            {"name": "probe", "kind": "https", "bind": wb.PROBE_IP, "port": wb.PROBE_PORT,
             "cert": {"ips": [wb.PROBE_IP]}, "routes": {"/generate_204": {"status": 204, "stall": PROBE_STALL}}}]}
        self.whole.servers = kelpa_servers.Bench(scenario, os.path.join(self.prefix.tmp, "servers"))
        self.whole.closing(self.whole.servers.stop)
        self.whole.ready = self.whole.servers.start()

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    pass
        self.whole.close()


def settings(**changes):
    record = {"mode": "rule", "node": "", "last_subscription_url": "", "account_expire": "",
              "auto_connect_on_launch": False, "mtu_9000": False, "custom_direct": [], "custom_proxy": []}
    record.update(changes)
    return record


class WindowCase(unittest.TestCase):
    """A bench with the subscription of two nodes on the v2ray node, and the window started."""

    @classmethod
    def start_bench(cls, prepare, chinese=False):
        cls.b = WorkersBench()
        try:
            cls.node = cls.b.whole.start_node([USER])
            cls.b.serve(json.dumps({"outbounds": [wb.vless("Alpha", cls.node.port, USER),
                                                  {"protocol": "freedom", "tag": "direct"},
                                                  wb.vless("Beta", cls.node.port, USER)]}))
            cls.b.install(chinese)
            prepare()
            cls.process = cls.b.start()
            row = cls.b.wait_window("KelpaTunWnd")
            if row is None:
                raise RuntimeError("no main window: " + cls.b.log_text())
            cls.main = row["hwnd"]
            # Clear of Wine's tray box in the top-left corner.
            cls.b.move(cls.main, 300, 120)
        except BaseException:
            cls.b.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    # ---- helpers ----

    def texts(self):
        return self.b.texts(self.main)

    def wait_text(self, control, text, timeout=60.0, step=0.05):
        seen = []

        def shows():
            now = self.texts().get(control)
            if not seen or seen[-1] != now:
                seen.append(now)
            return now == text

        ok = bench.wait_for(shows, timeout=timeout, step=step)
        self.assertTrue(ok, "control %d never showed %r; it showed %r\n%s" % (control, text, seen,
                                                                              self.b.log_text()[-3000:]))

    def click(self, control):
        row = self.b.child(self.main, control)
        self.assertIsNotNone(row, control)
        self.assertTrue(row["visible"] and row["enabled"], row)
        self.assertTrue(self.b.click_control(row))

    def box(self, timeout=30.0):
        """The visible message box (class #32770) and its text."""
        found = {}

        def seen():
            for row in self.b.top():
                if row["class"] == "#32770" and row["visible"]:
                    found["row"] = row
                    return True
            return False

        self.assertTrue(bench.wait_for(seen, timeout=timeout, step=0.2), "no message box")
        row = found["row"]
        text = {r["id"]: r["text"] for r in self.b.children(row["hwnd"])}.get(BOX_TEXT)
        return row, text

    def close_box(self, row):
        self.assertTrue(self.b.post(row["hwnd"], WM_COMMAND, IDOK, 0))
        self.assertTrue(bench.wait_for(lambda: (self.b.info(row["hwnd"]) or {}).get("visible") is not True,
                                       timeout=30))

    def open_tray_menu(self):
        """The tray menu, opened by the tray's own message (the bench has no right button)."""
        self.assertTrue(self.b.post(self.main, WM_APP + 1, 0, WM_RBUTTONUP))
        menu = {}

        def opened():
            for row in self.b.top():
                if row["class"] == "#32768" and row["visible"]:
                    menu["row"] = row
                    return True
            return False

        self.assertTrue(bench.wait_for(opened, timeout=10, step=0.2), self.b.top())
        return menu["row"]

    def exit_from_tray_menu(self, menu):
        left, top, right, bottom = menu["rect"]
        # Two items of one height: Exit is the lower one.
        self.assertTrue(self.b.click((left + right) // 2, top + (bottom - top) * 3 // 4))
        try:
            code = self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end: " + self.b.log_text()[-3000:])
        self.assertEqual(code, 0)

    def visible(self):
        return self.b.info(self.main)["visible"]

    def tray_box(self):
        """Wine's tray box while it is shown: the visible top-level window over (0,0)-(166,45)."""
        for row in self.b.top():
            if row["visible"] and row["rect"][:2] == [0, 0] and row["pid"] != self.b.info(self.main)["pid"]:
                return row
        return None


class WindowWorkers(WindowCase):
    @classmethod
    def setUpClass(cls):
        # A new user who once typed an address: the preferences hold it, nothing is stored yet.
        cls.start_bench(lambda: cls.b.write_state("xray_prefs.json", settings(last_subscription_url=wb.SUB)))

    # ---- the run, in order ----

    def test_01_connect_without_a_subscription_shows_the_box(self):
        self.assertEqual(self.texts()[ID_STATUS], "Disconnected")
        self.click(ID_CONNECT)
        row, text = self.box()
        self.assertEqual(text, "Import a subscription first")
        self.assertEqual(row["text"], "Kelpa TUN")
        self.close_box(row)
        # Nothing started: the window is idle again.
        self.assertEqual(self.texts()[ID_STATUS], "Disconnected")
        self.assertTrue(self.b.child(self.main, ID_CONNECT)["enabled"])

    def test_02_refresh_imports_the_saved_address(self):
        self.click(ID_REFRESH)
        self.wait_text(ID_STATUS, "Importing", timeout=IMPORT_STALL, step=0.02)
        self.assertFalse(self.b.child(self.main, ID_CONNECT)["enabled"])
        self.b.screenshot("importing")
        self.wait_text(ID_TOAST, "Refreshed", timeout=60)
        self.assertTrue(self.b.child(self.main, ID_TOAST)["visible"])
        texts = self.texts()
        self.assertEqual(texts[ID_NODE_COUNT], "2 nodes")
        self.assertEqual(texts[ID_STATUS], "Disconnected")
        self.assertEqual(self.b.read_state("xray_store.json")["url"], wb.SUB)
        self.assertEqual(self.b.read_state("xray_prefs.json")["node"], "Alpha")
        self.assertTrue(self.b.child(self.main, ID_CONNECT)["enabled"])
        self.assertFalse(self.b.child(self.main, ID_TEST)["enabled"])  # not connected
        self.b.screenshot("imported")

    def test_03_pick_another_node(self):
        # While idle the choice is saved and shown; nothing connects. (A reconnect of a running
        # tunnel cannot be tried here: Wine keeps listing the old adapter, and the core refuses to
        # make a second one of that name while the same server runs.)
        left, top, right, _ = self.b.child(self.main, ID_LIST)["rect"]
        self.assertTrue(self.b.click((left + right) // 2, top + ITEM_HEIGHT + ITEM_HEIGHT // 2))
        self.assertTrue(bench.wait_for(lambda: self.b.read_state("xray_prefs.json")["node"] == "Beta", timeout=10))
        self.wait_text(ID_NODE_LINE, "Beta \u00b7 Rule", timeout=10)
        self.assertEqual(self.texts()[ID_STATUS], "Disconnected")
        self.assertNotIn("runXray", self.b.log_text())

    def test_04_connect(self):
        self.click(ID_CONNECT)
        self.wait_text(ID_STATUS, "Connecting", timeout=10, step=0.02)
        self.wait_text(ID_STATUS, "Connected", timeout=90)
        self.assertTrue(bench.wait_for(lambda: self.b.child(self.main, ID_TEST)["enabled"], timeout=10))
        self.assertTrue(self.b.child(self.main, ID_CONNECT)["enabled"])
        self.assertTrue(adapter_present())
        self.assertEqual(self.b.whole.intent(), {"want_connected": True})
        log = self.b.log_text()
        self.assertIn(" INFO connected\n", log)
        self.assertIn(" INFO runXray node=Beta mode=rule mtu=1500\n", log)
        self.b.screenshot("connected")

    def test_05_latency_test(self):
        before = len(self.b.log_text())
        self.click(ID_TEST)
        self.wait_text(ID_STATUS, "Testing", timeout=PROBE_STALL, step=0.02)
        self.assertFalse(self.b.child(self.main, ID_LIST)["enabled"])
        self.b.screenshot("testing")
        self.wait_text(ID_STATUS, "Connected", timeout=90)
        log = self.b.log_text()[before:]
        self.assertRegex(log, r" INFO latency Alpha raw_ms=\d+ show=\d+\n")
        self.assertRegex(log, r" INFO latency Beta raw_ms=\d+ show=\d+\n")
        self.assertTrue(self.b.child(self.main, ID_TEST)["enabled"])

    def test_06_copy_the_hardware_address(self):
        self.click(ID_COPY)
        self.wait_text(ID_TOAST, "Copied", timeout=10)
        self.assertTrue(self.b.child(self.main, ID_TOAST)["visible"])

    # Wine goes on listing an adapter it has once seen until its server ends (with OperStatus
    # Unknown once the Linux interface is gone), and the adapter check looks at names only, so the
    # client cannot see the loss here; the tick's decisions are tested natively.
    @unittest.skip("Wine keeps listing a deleted adapter while its server runs")
    def test_07_keep_alive_brings_a_lost_adapter_back(self):
        before = len(self.b.log_text())
        subprocess.run([shutil.which("ip") or "/usr/sbin/ip", "link", "del", "Kelpa"], check=True)
        self.assertFalse(adapter_present())
        self.assertIsNotNone(wb.wait_for_log(self.b.whole, " INFO keep-alive reconnect\n", before, timeout=60),
                             self.b.log_text()[before:])
        self.assertTrue(bench.wait_for(adapter_present, timeout=90), self.b.log_text()[before:])
        self.wait_text(ID_STATUS, "Connected", timeout=90)
        self.assertEqual(self.b.whole.intent(), {"want_connected": True})

    def test_08_tray_icon_click_hides_and_shows(self):
        self.assertIsNotNone(self.tray_box(), self.b.top())
        self.b.screenshot("tray")
        self.assertTrue(self.visible())
        self.assertTrue(self.b.click(*TRAY_ICON))
        self.assertTrue(bench.wait_for(lambda: not self.visible(), timeout=10))
        self.assertTrue(self.b.click(*TRAY_ICON))
        self.assertTrue(bench.wait_for(self.visible, timeout=10))
        # Hiding stopped nothing.
        self.assertEqual(self.texts()[ID_STATUS], "Connected")
        self.assertTrue(adapter_present())

    def test_09_tray_menu_exit_ends_the_program(self):
        menu = self.open_tray_menu()
        self.b.screenshot("menu")
        self.exit_from_tray_menu(menu)
        self.assertEqual(self.b.whole.intent(), {"want_connected": False})
        self.assertFalse(adapter_present())
        self.assertTrue(bench.wait_for(lambda: self.b.find("KelpaTunWnd") is None, timeout=10))
        self.assertIsNone(self.tray_box(), self.b.top())
        self.assertIn(" INFO disconnected\n", self.b.log_text())


class CliDisconnectBesideTheWindow(WindowCase):
    @classmethod
    def setUpClass(cls):
        def imported():
            if cls.b.whole.cli("import", wb.SUB) != 0:
                raise RuntimeError("import failed: " + cls.b.log_text())
            cls.b.write_state("xray_prefs.json", settings(last_subscription_url=wb.SUB, node="Alpha"))

        cls.start_bench(imported)

    def test_cli_disconnect_reaches_the_window(self):
        self.wait_text(ID_NODE_COUNT, "2 nodes", timeout=10)
        self.click(ID_CONNECT)
        self.wait_text(ID_STATUS, "Connected", timeout=90)
        self.assertTrue(adapter_present())
        before = len(self.b.log_text())
        self.assertEqual(self.b.whole.cli("disconnect", timeout=60), 0)
        self.wait_text(ID_STATUS, "Disconnected", timeout=30)
        self.assertFalse(adapter_present())
        self.assertEqual(self.b.whole.intent(), {"want_connected": False})
        self.assertEqual(self.b.whole.status(), "disconnected")
        self.assertFalse(os.path.exists(self.b.prefix.program_data("KelpaTun", "logs", "cli-stop")))
        self.assertIn(" INFO disconnected\n", self.b.log_text()[before:])
        # The window runs on, idle; the tray's Exit ends it.
        self.assertTrue(self.b.child(self.main, ID_CONNECT)["enabled"])
        self.assertTrue(self.b.post(self.main, WM_COMMAND, 4002, 0))
        self.assertEqual(self.process.wait(60), 0)


class Chinese(WindowCase):
    @classmethod
    def setUpClass(cls):
        cls.start_bench(lambda: None, chinese=True)

    def test_box_and_tray_menu_in_chinese(self):
        self.assertEqual(self.texts()[ID_STATUS], "未连接")
        self.click(ID_CONNECT)
        row, text = self.box()
        self.assertEqual(text, "请先导入订阅")
        self.close_box(row)
        menu = self.open_tray_menu()
        shot = self.b.screenshot("menu-chinese")
        left, top, right, bottom = menu["rect"]
        # Both items are drawn: text pixels inside each half of the menu, its frame left out.
        middle = (top + bottom) // 2
        for first, last in ((top + 3, middle), (middle, bottom - 3)):
            ink = sum(1 for y in range(first, last) for x in range(left + 3, right - 3)
                      if max(shot.pixel(x, y)) < 160)
            self.assertGreater(ink, 30, (first, last))
        self.exit_from_tray_menu(menu)
        self.assertEqual(self.b.whole.intent(), {"want_connected": False})


if __name__ == "__main__":
    wb.main(__file__)
