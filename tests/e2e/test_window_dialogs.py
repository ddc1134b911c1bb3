"""The dialogs as a new user meets them, under Wine on an Xvfb display of their own: the import dialog
(a long pasted address, a QR picture from the clipboard and from the system's "Open" dialog), the
settings window, custom routing and add rule (the owner chain, rules in the list and in the saved
preferences, a reconnect after a rule change while connected in rule mode), the program update
against a local update server, and what the screen shows at 96 and 144 DPI in both languages.

The whole suite runs in a network namespace of its own (whole_bench), with WholeBench's servers: the
subscription server, Debian's v2ray as the node, and an https update server.
"""
import hashlib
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
import window_bench as wnd  # noqa: E402

USER = str(uuid.uuid4())
# Long enough that a field without sideways scrolling would keep only a part of it (Wine kept 53
# characters of a 95-character address).
LONG_SUB = wb.SUB + "?client=kelpa&device=windows-desktop&note=" + "a-rather-long-subscription-address-" * 3
QR_CLIP_TEXT = "https://clip.example.com/api/v1/client/subscribe?token=c1ip"
QR_FILE_TEXT = "ftp://not-checked-until-import.example/feed"  # any payload fills the field

WM_SETTEXT = 0x000C
WM_PASTE = 0x0302
EM_SETSEL = 0x00B1
LB_GETCOUNT = 0x018B
LB_SETCURSEL = 0x0186
LB_GETCURSEL = 0x0188
IDOK, IDCANCEL, IDYES, IDNO = 1, 2, 6, 7

MAIN = "KelpaTunWnd"
IMPORT = "KelpaTunImport"
SETTINGS = "KelpaTunSettings"
ROUTE = "KelpaTunRoute"
RULE = "KelpaTunRule"
BOX = "#32770"

FIELD = (242, 242, 244)
PRIMARY = (0, 122, 255)
BACKGROUND = (250, 250, 252)

# The update: a program file of 1 MiB and a bit, offered as version 9.0.0.
UPDATE_BYTES = b"MZ" + b"k" * (1048576 + 100)
UPDATE_SHA = hashlib.sha256(UPDATE_BYTES).hexdigest()
UPDATE_ROUTES = {}


def s(v, dpi):
    return v if dpi < 97 else (v * min(dpi, 480) + 48) // 96


class DialogBench:
    """A WindowBench (display, prefix, fonts, DPI) with WholeBench's servers, node and program folder
    in the same prefix."""

    def __init__(self, dpi=96, chinese=False, name="dialogs", node=True):
        self.dpi = dpi
        self.w = wnd.WindowBench(dpi=dpi, chinese=chinese, name=name)
        self.closers = [self.w.close]
        try:
            self.whole = wb.WholeBench.__new__(wb.WholeBench)
            self.whole.build = self.w.build
            self.whole.prefix = self.w.prefix
            self.whole._closers = []
            self.closers.insert(0, self.whole.close)
            self.whole.work = os.path.join(self.w.prefix.tmp, "bench")
            os.makedirs(self.whole.work)
            self.node = self.whole.start_node([USER]) if node else None
            port = self.node.port if self.node else 9
            self.whole.serve(json.dumps({"outbounds": [wb.vless("node-a", port, USER)]}))
            # The update server beside the subscription server, with the same test CA.
            import kelpa_servers
            update = {"servers": [{"name": "upd", "kind": "https", "bind": "127.0.0.1", "port": 0,
                                   "cert": {"ips": ["127.0.0.1"]}, "routes": UPDATE_ROUTES}]}
            self.updates = kelpa_servers.Bench(update, os.path.join(self.w.prefix.tmp, "upd"))
            self.closers.insert(0, self.updates.stop)
            ready = self.updates.start()
            shutil.rmtree(self.w.prefix.c_drive("Kelpa"))
            os.makedirs(self.w.prefix.c_drive("bench"), exist_ok=True)
            shutil.move(self.w.prefix.c_drive("bench"), os.path.join(self.w.prefix.tmp, "window-bench"))
            self.whole.install()
            shutil.copy(ready["ca"], self.w.prefix.c_drive("bench", "update-ca.pem"))
            settings_file = self.w.prefix.c_drive("bench", "settings.json")
            with open(settings_file) as f:
                settings = json.load(f)
            settings["update_host"] = "127.0.0.1:%d" % ready["ports"]["upd"]
            settings["extra_ca_pem_files"].append("C:\\bench\\update-ca.pem")
            with open(settings_file, "w") as f:
                json.dump(settings, f)
            self.w.prefix.env["LC_ALL"] = "zh_CN.UTF-8" if chinese else "en_US.UTF-8"
        except BaseException:
            self.close()
            raise

    def close(self):
        for close in self.closers:
            try:
                close()
            except Exception:  # noqa: BLE001 - every closer runs
                pass

    # ---- the client ----

    def start(self, prefs=None):
        if prefs is not None:
            self.w.write_state("xray_prefs.json", prefs)
        self.process = self.w.start()
        self.main = self.w.wait_window(MAIN, timeout=90)
        if self.main is None:
            raise AssertionError("no main window; log:\n" + self.w.log_text())
        # Clear of Wine's tray box, with room on every side for its dialogs.
        self.w.move(self.main["hwnd"], 300, 120)
        bench.wait_for(lambda: self.w.info(self.main["hwnd"])["rect"][0] == 300, timeout=10)
        self.main = self.w.info(self.main["hwnd"])

    def prefs(self):
        return self.w.read_state("xray_prefs.json")

    def control(self, hwnd, control_id):
        row = self.w.child(hwnd, control_id)
        if row is None:
            raise AssertionError("no control %d in %s" % (control_id, hwnd))
        return row

    def press(self, hwnd, control_id):
        """Clicks a control as a person would; a hidden one cannot be clicked."""
        row = self.control(hwnd, control_id)
        if not row["visible"]:
            raise AssertionError("control %d is hidden" % control_id)
        self.w.click_control(row)

    def dialog(self, cls, timeout=30):
        row = self.w.wait_window(cls, timeout=timeout)
        if row is None:
            raise AssertionError("no %s window; log:\n%s" % (cls, self.w.log_text()[-3000:]))
        return row

    def gone(self, cls, timeout=20):
        return bench.wait_for(lambda: self.w.find(cls) is None, timeout=timeout, step=0.1)

    def box(self, timeout=20):
        """The visible message box of the client: its row and the text it shows."""
        found = {}

        def seen():
            for row in self.w.top():
                if row["class"] == BOX and row["visible"] and row["pid"] == self.main["pid"] and \
                        row["text"] != "Open":
                    texts = [c["text"] for c in self.w.children(row["hwnd"]) if c["class"] == "Static" and c["text"]]
                    found["box"] = (row, "\n".join(texts))
                    return True
            return False

        if not bench.wait_for(seen, timeout=timeout, step=0.2):
            raise AssertionError("no message box")
        return found["box"]

    def answer(self, box_row, button):
        self.w.post(box_row["hwnd"], wnd.WM_COMMAND, button, 0)

        def closed():
            row = self.w.info(box_row["hwnd"])
            return row is None or not row["visible"]

        if not bench.wait_for(closed, timeout=10):
            raise AssertionError("the box stays")

    def enabled(self, hwnd):
        return self.w.info(hwnd)["enabled"]

    def focus_id(self, hwnd):
        return (self.w.focus(hwnd) or {}).get("focus_id")

    def clip(self, *args):
        tool = os.path.join(self.w.build, "tests", "bench", "kelpa_clip.exe")
        code, _ = self.w.prefix.run([tool] + list(args))
        return code

    def clip_text(self, text):
        with open(self.w.prefix.c_drive("bench", "clip.txt"), "w", encoding="utf-8") as f:
            f.write(text)
        return self.clip("text", "C:\\bench\\clip.txt")

    def shot(self, label):
        return self.w.screenshot(label)


def client_box(row, left, top, right, bottom):
    ox, oy = row["origin"]
    return (ox + left, oy + top, ox + right, oy + bottom)


def share(image, rgb, box):
    left, top, right, bottom = box
    return image.count(rgb, box) / float(max(1, (right - left) * (bottom - top)))


class Dialogs(unittest.TestCase):
    """96 DPI, English, rule mode; the tests run in order and share one client."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.b = DialogBench(name="dialogs")
        try:
            cls.b.start({"mode": "rule", "node": "", "last_subscription_url": "", "account_expire": "",
                         "auto_connect_on_launch": False, "mtu_9000": False, "custom_direct": [],
                         "custom_proxy": []})
        except BaseException:
            cls.b.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def tearDown(self):
        # A test that failed half-way leaves no dialog or box open for the next one.
        for row in self.b.w.top():
            if row["pid"] == self.b.main["pid"] and row["class"] == BOX and row["visible"]:
                self.b.w.post(row["hwnd"], wnd.WM_COMMAND, IDCANCEL, 0)
        for cls in (RULE, ROUTE, SETTINGS, IMPORT):
            row = self.b.w.find(cls)
            if row is not None:
                self.b.w.post(row["hwnd"], wnd.WM_CLOSE)
                self.b.gone(cls)

    def open_import(self):
        self.b.press(self.b.main["hwnd"], 1003)
        return self.b.dialog(IMPORT)

    # ---- import ----

    def test_1_import_by_a_long_pasted_address(self):
        b = self.b
        d = self.open_import()
        self.assertEqual(d["text"], "Import subscription")
        self.assertFalse(b.enabled(b.main["hwnd"]), "the main window is disabled while the dialog is open")
        self.assertEqual(d["client"], [448, 170])
        self.assertTrue(bench.wait_for(lambda: b.focus_id(d["hwnd"]) == 2001, timeout=10), b.w.focus(d["hwnd"]))
        texts = b.w.texts(d["hwnd"])
        self.assertEqual(texts[2006], "Only one subscription is kept; a new import replaces nodes entirely.")
        self.assertEqual([texts[i] for i in (2002, 2003, 2004, 2005)],
                         ["Paste QR image", "Choose image", "Import", "Cancel"])
        # Centred on the main window.
        mr, dr = b.w.info(b.main["hwnd"])["rect"], d["rect"]
        self.assertEqual(dr[0], mr[0] + ((mr[2] - mr[0]) - (dr[2] - dr[0])) // 2)

        self.assertEqual(b.clip_text("  " + LONG_SUB + "\u3000"), 0)
        field = b.control(d["hwnd"], 2001)
        b.w.send(field["hwnd"], WM_PASTE)
        self.assertEqual(b.control(d["hwnd"], 2001)["text"], "  " + LONG_SUB + "\u3000")
        self.assertGreater(len(LONG_SUB), 150)

        # What the dialog looks like: the rounded field and the primary button.
        img = b.shot("import")
        self.assertGreater(share(img, FIELD, client_box(d, 13, 42, 19, 68)), 0.9)
        imp = b.control(d["hwnd"], 2004)["rect"]
        self.assertGreater(share(img, PRIMARY, (imp[0] + 2, imp[1] + 2, imp[2] - 2, imp[3] - 2)), 0.5)
        self.assertEqual(img.pixel(d["origin"][0] + 5, d["origin"][1] + 165), BACKGROUND)

        b.press(d["hwnd"], 2004)
        self.assertTrue(b.gone(IMPORT), "a valid address closes the dialog")
        self.assertTrue(bench.wait_for(lambda: b.enabled(b.main["hwnd"]), timeout=10))
        self.assertTrue(bench.wait_for(lambda: os.path.exists(b.w.data("xray_store.json")) and
                                       b.w.read_state("xray_store.json").get("url") == LONG_SUB, timeout=60),
                        b.w.log_text()[-3000:])
        self.assertEqual(bench.wait_for(lambda: b.prefs()["node"] == "node-a", timeout=20), True)

    def test_2_refused_addresses_keep_the_dialog(self):
        b = self.b
        d = self.open_import()
        field = b.control(d["hwnd"], 2001)
        for typed in ("HTTPS://127.0.0.1/sub", "ftp://127.0.0.1/sub", "\u3000"):
            b.clip_text(typed)
            b.w.send(field["hwnd"], EM_SETSEL, 0, -1)  # all of it, so the paste replaces it
            b.w.send(field["hwnd"], WM_PASTE)
            b.w.keys(wnd.VK_RETURN)  # Enter acts like Import
            box, text = b.box()
            self.assertEqual(text, "Enter a valid HTTP or HTTPS subscription URL")
            self.assertEqual(box["text"], "Kelpa TUN")
            b.answer(box, IDOK)
            self.assertIsNotNone(b.w.find(IMPORT), typed)
            self.assertTrue(bench.wait_for(lambda: b.focus_id(d["hwnd"]) == 2001, timeout=10))
        b.w.keys(wnd.VK_ESCAPE)  # Esc acts like Cancel
        self.assertTrue(b.gone(IMPORT))
        self.assertEqual(b.w.read_state("xray_store.json")["url"], LONG_SUB)

    def test_3_qr_from_the_clipboard(self):
        b = self.b
        pictures = b.w.prefix.c_drive("bench")
        subprocess.run(["qrencode", "-s", "6", "-o", os.path.join(pictures, "clip.png"), QR_CLIP_TEXT], check=True)
        d = self.open_import()
        self.assertEqual(b.clip("empty"), 0)
        b.press(d["hwnd"], 2002)
        box, text = b.box()
        self.assertEqual(text, "No QR image in the clipboard.")
        b.answer(box, IDOK)
        self.assertEqual(b.clip("png", "C:\\bench\\clip.png"), 0)
        b.press(d["hwnd"], 2002)
        self.assertTrue(bench.wait_for(lambda: b.control(d["hwnd"], 2001)["text"] == QR_CLIP_TEXT, timeout=15),
                        b.control(d["hwnd"], 2001))
        self.assertIsNotNone(b.w.find(IMPORT), "the field fills; the import waits for the user")

    def test_4_qr_from_the_open_dialog(self):
        b = self.b
        pictures = b.w.prefix.c_drive("bench")
        subprocess.run(["qrencode", "-s", "6", "-o", os.path.join(pictures, "chosen.png"), QR_FILE_TEXT], check=True)
        d = self.open_import()
        b.press(d["hwnd"], 2003)
        chooser = {}

        def open_dialog():
            for row in b.w.top():
                if row["class"] == BOX and row["visible"] and row["text"] == "Open":
                    chooser["row"] = row
                    return True
            return False

        self.assertTrue(bench.wait_for(open_dialog, timeout=30), "no Open dialog")
        name = None
        for row in b.w.children(chooser["row"]["hwnd"]):
            if row["id"] == 1148:
                name = row
        self.assertIsNotNone(name, "no file name field")
        b.w.click_control(name)
        b.w.type_text("C:\\bench\\chosen.png")
        b.w.keys(wnd.VK_RETURN)
        self.assertTrue(bench.wait_for(lambda: b.control(d["hwnd"], 2001)["text"] == QR_FILE_TEXT, timeout=20),
                        b.control(d["hwnd"], 2001))

    # ---- settings, custom routing, add rule ----

    def open_settings(self):
        self.b.press(self.b.main["hwnd"], 1006)
        return self.b.dialog(SETTINGS)

    def test_5_owner_chain_and_rules(self):
        b = self.b
        st = self.open_settings()
        self.assertEqual(st["text"], "Settings")
        self.assertEqual(st["client"], [336, 292])
        self.assertFalse(b.enabled(b.main["hwnd"]))
        self.assertTrue(bench.wait_for(lambda: b.focus_id(st["hwnd"]) == 3002, timeout=10), b.w.focus(st["hwnd"]))
        texts = b.w.texts(st["hwnd"])
        self.assertEqual(texts[3010], "Custom rules (0)")
        self.assertEqual(texts[3008], "Update")
        self.assertTrue(b.control(st["hwnd"], 3011)["visible"])
        b.shot("settings")

        b.press(st["hwnd"], 3011)
        route = b.dialog(ROUTE)
        self.assertEqual(route["text"], "Custom routing")
        self.assertEqual(route["client"], [392, 260])
        self.assertFalse(b.enabled(st["hwnd"]))
        self.assertFalse(b.enabled(b.main["hwnd"]))
        lst = b.control(route["hwnd"], 2101)["hwnd"]
        self.assertEqual(b.w.send(lst, LB_GETCOUNT), 0)

        def add(text, button):
            b.press(route["hwnd"], 2102)
            rule = b.dialog(RULE)
            self.assertEqual(rule["client"], [392, 128])
            self.assertFalse(b.enabled(route["hwnd"]))
            self.assertFalse(b.enabled(st["hwnd"]))
            self.assertFalse(b.enabled(b.main["hwnd"]))
            self.assertTrue(bench.wait_for(lambda: b.focus_id(rule["hwnd"]) == 2201, timeout=10))
            b.w.type_text(text)
            b.w.keys(wnd.VK_RETURN)  # Enter adds nothing
            time.sleep(0.5)
            self.assertIsNotNone(b.w.find(RULE))
            b.press(rule["hwnd"], button)
            return rule

        add("https://Video.Example.org:8443/watch?v=1", 2203)
        self.assertTrue(b.gone(RULE))
        # Closing add rule re-enables only custom routing.
        self.assertTrue(bench.wait_for(lambda: b.enabled(route["hwnd"]), timeout=10))
        self.assertFalse(b.enabled(st["hwnd"]))
        self.assertFalse(b.enabled(b.main["hwnd"]))
        self.assertEqual(b.w.send(lst, LB_GETCOUNT), 1)
        self.assertEqual(b.prefs()["custom_proxy"], ["video.example.org"])
        self.assertEqual(b.w.texts(st["hwnd"])[3010], "Custom rules (1)")

        add("*.Example.COM.", 2202)
        self.assertTrue(b.gone(RULE))
        add("video.example.org", 2202)  # moves it from proxy to direct
        self.assertTrue(b.gone(RULE))
        p = b.prefs()
        self.assertEqual(p["custom_direct"], ["example.com", "video.example.org"])
        self.assertEqual(p["custom_proxy"], [])
        self.assertEqual(b.w.send(lst, LB_GETCOUNT), 2)
        self.assertEqual(b.w.texts(st["hwnd"])[3010], "Custom rules (2)")
        b.shot("rules")

        # A refused rule keeps the add-rule dialog open with its text.
        rule = add("192.168.1.1", 2202)
        box, text = b.box()
        self.assertEqual(text, "Enter a domain (IP addresses are not supported).")
        b.answer(box, IDOK)
        self.assertEqual(b.control(rule["hwnd"], 2201)["text"], "192.168.1.1")
        b.press(rule["hwnd"], 2204)
        self.assertTrue(b.gone(RULE))

        # Remove without a selection, then the first line.
        b.w.send(lst, LB_SETCURSEL, 0xFFFFFFFF, 0)
        b.press(route["hwnd"], 2103)
        box, text = b.box()
        self.assertEqual(text, "Select a rule first.")
        b.answer(box, IDOK)
        b.w.send(lst, LB_SETCURSEL, 0, 0)
        b.press(route["hwnd"], 2103)
        self.assertTrue(bench.wait_for(lambda: b.prefs()["custom_direct"] == ["video.example.org"], timeout=10))
        self.assertEqual(b.w.send(lst, LB_GETCOUNT), 1)
        self.assertEqual(b.w.texts(st["hwnd"])[3010], "Custom rules (1)")

        b.press(route["hwnd"], 2104)
        self.assertTrue(b.gone(ROUTE))
        self.assertTrue(bench.wait_for(lambda: b.enabled(st["hwnd"]), timeout=10))
        self.assertFalse(b.enabled(b.main["hwnd"]))
        b.w.keys(wnd.VK_ESCAPE)
        self.assertTrue(b.gone(SETTINGS))
        self.assertTrue(bench.wait_for(lambda: b.enabled(b.main["hwnd"]), timeout=10))

    def test_6_opening_twice_brings_the_open_one_forward(self):
        b = self.b
        st = self.open_settings()
        # The main window is disabled, so its commands come as messages here.
        b.w.post(b.main["hwnd"], wnd.WM_COMMAND, 1003, 0)
        b.w.post(b.main["hwnd"], wnd.WM_COMMAND, 1006, 0)
        time.sleep(1.0)
        self.assertIsNone(b.w.find(IMPORT))
        self.assertEqual([r["hwnd"] for r in b.w.top() if r["class"] == SETTINGS], [st["hwnd"]])
        b.press(st["hwnd"], 3004)
        self.assertTrue(b.gone(SETTINGS))

    def connect(self):
        b = self.b
        b.press(b.main["hwnd"], 1002)
        ok = bench.wait_for(lambda: b.w.texts(b.main["hwnd"]).get(1008) == "Connected" and wb.adapter_present(),
                            timeout=90, step=0.3)
        self.assertTrue(ok, b.w.log_text()[-3000:])

    def add_rule(self, text, button):
        b = self.b
        st = self.open_settings()
        b.press(st["hwnd"], 3011)
        route = b.dialog(ROUTE)
        b.press(route["hwnd"], 2102)
        rule = b.dialog(RULE)
        self.assertTrue(bench.wait_for(lambda: b.focus_id(rule["hwnd"]) == 2201, timeout=10))
        b.w.type_text(text)
        b.press(rule["hwnd"], button)
        self.assertTrue(b.gone(RULE))
        b.press(route["hwnd"], 2104)
        self.assertTrue(b.gone(ROUTE))
        b.press(st["hwnd"], 3004)
        self.assertTrue(b.gone(SETTINGS))

    def test_7_rule_change_while_connected_in_rule_mode_reconnects(self):
        # (In global mode the settings window offers no Manage…, so the mode cannot change under
        # an open custom-routing dialog; that decision is tested natively.)
        b = self.b
        self.assertEqual(b.prefs()["mode"], "rule")
        self.connect()
        before = len(b.w.log_text())
        self.add_rule("rule-mode.example.net", 2203)
        self.assertIn("rule-mode.example.net", b.prefs()["custom_proxy"])
        self.assertTrue(bench.wait_for(lambda: "runXray node=node-a mode=rule" in b.w.log_text()[before:],
                                       timeout=60), b.w.log_text()[before:])
        log = b.w.log_text()[before:]
        self.assertIn("INFO disconnected", log)
        self.assertIn("custom routing direct=1 proxy=1", log)
        # Under Wine the new core then finds the old adapter still listed (Wine lists an adapter it
        # has seen until its server ends); on Windows it comes up again. Either way the connection
        # does not stay half-way.
        self.assertTrue(bench.wait_for(lambda: b.w.texts(b.main["hwnd"]).get(1008) != "Connecting", timeout=60))
        if wb.adapter_present():
            b.press(b.main["hwnd"], 1002)
            bench.wait_for(lambda: not wb.adapter_present(), timeout=60)

    # ---- the update ----

    def test_8_update_offered_refused_and_deleted(self):
        b = self.b
        files = os.path.join(b.w.prefix.tmp, "update-files")
        os.makedirs(files, exist_ok=True)
        program = os.path.join(files, "Kelpa-TUN.exe")
        with open(program, "wb") as f:
            f.write(UPDATE_BYTES)
        UPDATE_ROUTES.clear()
        UPDATE_ROUTES["/apps/latest-win.json"] = {"status": 200, "body": json.dumps(
            {"tunVersion": "9.0.0", "tunExe": "Kelpa-TUN.exe", "tunSha256": UPDATE_SHA.upper()})}
        UPDATE_ROUTES["/apps/Kelpa-TUN.exe"] = {"status": 200, "file": program, "stall": 2}
        new_file = b.w.prefix.c_drive("Kelpa", "Kelpa-TUN.exe.new")
        st = self.open_settings()
        b.press(st["hwnd"], 3008)
        self.assertTrue(bench.wait_for(lambda: b.w.texts(st["hwnd"])[3009] in ("Checking…", "Downloading…"),
                                       timeout=10))
        # Pressed again while the first run downloads.
        b.press(st["hwnd"], 3008)
        box, text = b.box()
        self.assertEqual(text, "Update in progress.")
        b.answer(box, IDOK)
        box, text = b.box(timeout=60)
        self.assertEqual(box["text"], "Restart to finish update")
        self.assertIn("9.0.0", text)
        self.assertTrue(os.path.exists(new_file))
        with open(new_file, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), UPDATE_SHA)
        b.answer(box, IDNO)
        self.assertTrue(bench.wait_for(lambda: not os.path.exists(new_file), timeout=10), "No deletes the file")
        self.assertEqual(b.w.texts(st["hwnd"])[3009], "")
        self.assertIsNotNone(b.w.find(SETTINGS))

        # Up to date, after a reopened window: a new run starts.
        UPDATE_ROUTES["/apps/latest-win.json"] = {"status": 200, "body": json.dumps({"version": "5.0.1"})}
        b.press(st["hwnd"], 3004)
        self.assertTrue(b.gone(SETTINGS))
        st = self.open_settings()
        b.press(st["hwnd"], 3008)
        box, text = b.box(timeout=60)
        self.assertIn("5.0.1", text)
        b.answer(box, IDOK)

    def test_9_closing_during_a_download_keeps_one_thread(self):
        b = self.b
        UPDATE_ROUTES["/apps/latest-win.json"] = {"status": 200, "body": json.dumps(
            {"tunVersion": "9.0.0", "tunExe": "Kelpa-TUN.exe", "tunSha256": UPDATE_SHA})}
        UPDATE_ROUTES["/apps/Kelpa-TUN.exe"]["stall"] = 4
        st = self.open_settings()
        b.press(st["hwnd"], 3008)
        b.press(st["hwnd"], 3004)
        self.assertTrue(b.gone(SETTINGS))
        st = self.open_settings()
        b.press(st["hwnd"], 3008)
        box, text = b.box()
        self.assertEqual(text, "Update in progress.")
        b.answer(box, IDOK)
        # Once the first thread has ended (its event went nowhere), Update starts again.
        time.sleep(6)
        b.press(st["hwnd"], 3008)
        box, text = b.box(timeout=60)
        self.assertEqual(box["text"], "Restart to finish update")
        b.answer(box, IDNO)


    def test_9b_yes_hands_over_and_quits(self):
        b = self.b
        UPDATE_ROUTES["/apps/Kelpa-TUN.exe"]["stall"] = 0
        st = self.open_settings()
        b.press(st["hwnd"], 3008)
        box, text = b.box(timeout=60)
        self.assertEqual(box["text"], "Restart to finish update")
        b.answer(box, IDYES)
        # The client ends; the apply step it started swaps the program file once it has.
        self.assertTrue(bench.wait_for(lambda: b.w.find(MAIN) is None, timeout=30), b.w.log_text()[-2000:])
        program = b.w.prefix.c_drive("Kelpa", "Kelpa-TUN.exe")

        def swapped():
            with open(program, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest() == UPDATE_SHA

        self.assertTrue(bench.wait_for(swapped, timeout=60), b.w.log_text()[-2000:])


class Dialogs144(unittest.TestCase):
    """144 DPI, Chinese, global mode: sizes and texts."""

    @classmethod
    def setUpClass(cls):
        cls.b = DialogBench(dpi=144, chinese=True, name="dialogs144", node=False)
        try:
            cls.b.start({"mode": "global", "node": "", "last_subscription_url": "", "account_expire": "",
                         "auto_connect_on_launch": False, "mtu_9000": True, "custom_direct": [],
                         "custom_proxy": []})
        except BaseException:
            cls.b.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def test_import_dialog(self):
        b = self.b
        b.press(b.main["hwnd"], 1003)
        d = b.dialog(IMPORT)
        self.assertEqual(d["text"], "导入订阅")
        self.assertEqual(d["client"], [672, 255])
        texts = b.w.texts(d["hwnd"])
        self.assertEqual(texts[2006], "只保留一份订阅；新导入会完整替换旧订阅和节点。")
        self.assertEqual([texts[i] for i in (2002, 2003, 2004, 2005)], ["粘贴二维码", "选图片", "导入", "取消"])
        b.clip_text(LONG_SUB)
        b.w.send(b.control(d["hwnd"], 2001)["hwnd"], WM_PASTE)
        self.assertEqual(b.control(d["hwnd"], 2001)["text"], LONG_SUB)
        img = b.shot("import-144")
        self.assertGreater(share(img, FIELD, client_box(d, s(13, 144), s(42, 144), s(19, 144), s(68, 144))), 0.9)
        imp = b.control(d["hwnd"], 2004)["rect"]
        self.assertGreater(share(img, PRIMARY, (imp[0] + 3, imp[1] + 3, imp[2] - 3, imp[3] - 3)), 0.5)
        b.press(d["hwnd"], 2005)
        self.assertTrue(b.gone(IMPORT))

    def test_settings_in_global_mode(self):
        b = self.b
        b.press(b.main["hwnd"], 1006)
        st = b.dialog(SETTINGS)
        self.assertEqual(st["text"], "设置")
        self.assertEqual(st["client"], [s(336, 144), s(252, 144)])
        self.assertFalse(b.control(st["hwnd"], 3010)["visible"])
        self.assertFalse(b.control(st["hwnd"], 3011)["visible"])
        # The rows below the hidden rule row moved up by s(40).
        mtu = b.control(st["hwnd"], 3002)
        self.assertEqual(mtu["rect"][1] - st["origin"][1], s(48, 144))
        self.assertEqual(mtu["text"], "MTU 9000（实验）")
        b.shot("settings-144")
        # A DPI change (Wine never sends one) re-lays the window out at the new scale, in place.
        before = b.w.info(st["hwnd"])["rect"]
        b.w.post(st["hwnd"], wnd.WM_DPICHANGED, 96 | (96 << 16), 0)
        self.assertTrue(bench.wait_for(lambda: b.w.info(st["hwnd"])["client"] == [336, 252], timeout=10),
                        b.w.info(st["hwnd"]))
        self.assertEqual(b.w.info(st["hwnd"])["rect"][:2], before[:2])
        b.w.post(st["hwnd"], wnd.WM_DPICHANGED, 144 | (144 << 16), 0)
        self.assertTrue(bench.wait_for(lambda: b.w.info(st["hwnd"])["client"] == [504, 378], timeout=10))
        b.press(st["hwnd"], 3006)
        box, text = b.box()
        self.assertEqual(len(text.encode("utf-8")), 486)
        b.answer(box, IDOK)
        b.w.keys(wnd.VK_ESCAPE)
        self.assertTrue(b.gone(SETTINGS))


if __name__ == "__main__":
    wb.main(__file__)
