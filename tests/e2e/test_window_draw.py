"""The main window's owner-drawn controls as a person sees them: the anti-aliased "+", refresh and connect
pictures, hover and pressed looks, the node list with its flags, the node line, and the mode switch
used by mouse and keyboard. Kelpa-TUN.exe runs under Wine on an Xvfb display of its own; everything is
read back from screenshots and the saved preferences."""
import json
import os
import struct
import time
import unittest
import zlib

import bench
import window_bench as wb
from window_bench import scale, vless

CLASS = "KelpaTunWnd"
BM_SETSTATE = 0x00F3

BACKGROUND = (250, 250, 252)
WHITE = (255, 255, 255)
BLUE = (0, 122, 255)
SELECTED_ROW = (200, 228, 252)
GREEN = (52, 199, 89)
ACTIVE_HALF = (230, 242, 255)
TRACK = (242, 242, 244)

ID_CONNECT, ID_IMPORT, ID_REFRESH, ID_TEST, ID_SETTINGS = 1002, 1003, 1004, 1005, 1006
ID_LIST, ID_MODE, ID_NODE_LINE, ID_AUTO, ID_WHATSAPP, ID_MAC = 1001, 1007, 1010, 1015, 1016, 1018

US = "\U0001F1FA\U0001F1F8 US-1"
FR = "\U0001F1EB\U0001F1F7 Paris"
PLAIN = "Plain node"
US_KEY = "1f1fa-1f1f8"


def png_colours(path):
    """The set of RGB colours of an 8-bit RGB or RGBA PNG (the built-in flags are such files)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height, kind = 8, b"", 0, 0, 0
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        tag, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if tag == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and kind in (2, 6), (depth, kind)
        elif tag == b"IDAT":
            idat += body
        pos += 12 + n
    bpp = 3 if kind == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    prev, colours = bytearray(stride), set()
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        f, cur = line[0], bytearray(line[1:])
        for i in range(stride):
            a = cur[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                cur[i] = (cur[i] + a) & 255
            elif f == 2:
                cur[i] = (cur[i] + b) & 255
            elif f == 3:
                cur[i] = (cur[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                cur[i] = (cur[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        colours.update(tuple(cur[x * bpp:x * bpp + 3]) for x in range(width))
        prev = cur
    return colours


def coloured(c):
    """Neither grey nor near it: text and its smoothing are grey, the flag's red and blue are not."""
    return max(c) - min(c) > 40


class DrawCase(unittest.TestCase):
    dpi = 96
    chinese = False
    name = "draw"

    @classmethod
    def setUpClass(cls):
        cls.b = wb.WindowBench(dpi=cls.dpi, chinese=cls.chinese, name=cls.name)
        try:
            raw = json.dumps({"outbounds": [vless(US), vless(FR), vless(PLAIN)]})
            cls.b.write_state("xray_store.json", {"expire": "", "raw": raw, "url": "https://127.0.0.1:9/sub/DRAW"})
            cls.b.write_state("xray_prefs.json", {"mode": "rule", "node": US, "last_subscription_url": "",
                                                  "account_expire": "", "auto_connect_on_launch": False,
                                                  "mtu_9000": False, "custom_direct": [], "custom_proxy": []})
            cls.process = cls.b.start()
            main = cls.b.wait_window(CLASS, timeout=90)
            if main is None:
                raise RuntimeError("no visible main window; log:\n" + cls.b.log_text())
            cls.hwnd = main["hwnd"]
            # Clear of Wine's tray box, which covers (0, 0)-(166, 45).
            if not cls.b.move(cls.hwnd, 300, 150):
                raise RuntimeError("cannot move the window")
            bench.wait_for(lambda: cls.b.info(cls.hwnd)["rect"][:2] == [300, 150], timeout=10)
            cls.park_cursor()
            time.sleep(1.0)
            flags = os.path.join(bench.build_dir(), "generated", "flags")
            cls.us_colours = {c for c in png_colours(os.path.join(flags, US_KEY + ".png")) if coloured(c)}
        except Exception:
            cls.b.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    @classmethod
    def park_cursor(cls):
        cls.b.cursor(1200, 1000)

    def s(self, v):
        return scale(v, self.dpi)

    def controls(self):
        return {r["id"]: r for r in self.b.children(self.hwnd) if r["parent"] == self.hwnd}

    def shot(self, label, settle=0.6):
        time.sleep(settle)
        return self.b.screenshot(label)

    def assertPixel(self, img, x, y, want, what):
        self.assertEqual(img.pixel(x, y), want, "%s at (%d, %d) in %s" % (what, x, y, img.path))

    def rows(self):
        """Row rectangles of the node list, top-down, in screen pixels."""
        left, top, right, _ = self.controls()[ID_LIST]["rect"]
        h = self.s(22)
        return [(left, top + i * h, right, top + (i + 1) * h) for i in range(3)]

    def flag_area(self, row):
        left, top, _, _ = row
        y = top + max(0, (self.s(22) - self.s(12)) // 2)
        return (left + self.s(22), y, left + self.s(22) + self.s(18), y + self.s(12))

    # ---- what the window shows at rest ----

    def test_1_pictures_rows_and_flags(self):
        c = self.controls()
        img = self.shot("rest")
        # "+": a blue disc with a white centre.
        l, t, r, btm = c[ID_IMPORT]["rect"]
        w, h = r - l, btm - t
        self.assertEqual(w, self.s(31))
        self.assertPixel(img, l + w // 2, t + h // 2, WHITE, "the + bar crossing")
        self.assertPixel(img, l + w * 3 // 4, t + h // 4, BLUE, "the + disc")
        self.assertPixel(img, l, t, BACKGROUND, "the + corner")
        # Refresh: its light disc beside the glyph.
        l, t, r, btm = c[ID_REFRESH]["rect"]
        self.assertPixel(img, l + (r - l) * 18 // 100, t + (btm - t) // 2, (232, 232, 238), "the refresh disc")
        self.assertTrue(any(max(col) < 60 for col in img.colours((l, t, r, btm))), "no refresh glyph")
        # The idle connect switch: grey track, white knob at the left.
        l, t, r, btm = c[ID_CONNECT]["rect"]
        self.assertEqual((r - l, btm - t), (self.s(52), self.s(28)))
        self.assertPixel(img, l + (r - l) * 3 // 4, t + (btm - t) // 2, (229, 229, 234), "the idle track")
        self.assertPixel(img, l + self.s(14), t + (btm - t) // 2, WHITE, "the knob")
        # The node list: the saved node's row highlighted with its check mark, the others white.
        us_row, fr_row, plain_row = self.rows()
        x = us_row[0] + self.s(200)
        self.assertPixel(img, x, us_row[1] + 1, SELECTED_ROW, "the selected row")
        self.assertPixel(img, x, fr_row[1] + 1, WHITE, "the second row")
        self.assertPixel(img, x, plain_row[1] + 1, WHITE, "the third row")
        check = (us_row[0] + self.s(2), us_row[1], us_row[0] + self.s(22), us_row[3])
        self.assertIn(GREEN, img.colours(check), "no check mark")
        self.assertNotIn(GREEN, img.colours((fr_row[0], fr_row[1], fr_row[0] + self.s(22), fr_row[3])))
        # The US picture in the US row's flag area, and only there: the FR key has no picture, so its
        # name starts where the flag would be; the plain name has none.
        us_area = img.colours(self.flag_area(us_row))
        self.assertGreaterEqual(len(us_area & self.us_colours), 2, "US flag colours: %r" % (us_area,))
        self.assertTrue({col for col in us_area if coloured(col)} <= self.us_colours, us_area)
        for row, what in ((fr_row, "FR"), (plain_row, "plain")):
            area = img.colours(self.flag_area(row))
            self.assertFalse(area & self.us_colours, "%s row shows US colours" % what)
            self.assertTrue(any(max(col) < 120 for col in area), "%s row: no name text there" % what)
        # The names are drawn: dark text right of the flag in the US row.
        name_box = (us_row[0] + self.s(44), us_row[1], us_row[0] + self.s(120), us_row[3])
        self.assertTrue(any(max(col) < 100 for col in img.colours(name_box)), "no US name")
        # The node line shows the US flag too, flush right.
        nl = c[ID_NODE_LINE]["rect"]
        self.assertTrue(img.colours(tuple(nl)) & self.us_colours, "no flag in the node line")
        # The mode switch: the rule half active, the global half on the track.
        m = c[ID_MODE]["rect"]
        half = (m[2] - m[0]) // 2
        self.assertPixel(img, m[0] + self.s(12), m[1] + self.s(4), ACTIVE_HALF, "the active rule half")
        self.assertPixel(img, m[0] + half + self.s(12), m[1] + self.s(4), TRACK, "the global half")
        # Pills, the address pill and the auto-connect toggle (off: white box, grey border).
        for control, what in ((ID_WHATSAPP, "the WhatsApp pill"), (ID_MAC, "the address pill")):
            l, t, r, btm = c[control]["rect"]
            self.assertPixel(img, l + self.s(4), t + self.s(3), TRACK, what)
            self.assertPixel(img, l, t, BACKGROUND, what + "'s rounded corner")
        # Test is disabled while disconnected: grey text, and it never takes the hover look.
        l, t, r, btm = c[ID_TEST]["rect"]
        self.assertFalse(c[ID_TEST]["enabled"])
        self.assertIn((110, 110, 115), img.colours((l, t, r, btm)))
        l, t, r, btm = c[ID_AUTO]["rect"]
        box_top = t + max(0, (btm - t - self.s(16)) // 2)
        self.assertPixel(img, l + self.s(10), box_top + self.s(8), WHITE, "the toggle box")
        self.assertPixel(img, l + self.s(2), box_top + self.s(8), (200, 200, 204), "the toggle border")

    # ---- hover and press ----

    def test_2_hover_and_pressed(self):
        c = self.controls()
        # The connect switch under the cursor: a darker grey track.
        l, t, r, btm = c[ID_CONNECT]["rect"]
        self.assertTrue(self.b.cursor(l + (r - l) * 3 // 4, t + (btm - t) // 2))
        img = self.shot("switch-hover")
        self.assertPixel(img, l + (r - l) * 3 // 4, t + (btm - t) // 2, (198, 198, 204), "the hovered track")
        # Straight onto "+": the switch loses its hover look, the disc darkens.
        pl, pt, pr, pb = c[ID_IMPORT]["rect"]
        self.assertTrue(self.b.cursor(pl + (pr - pl) * 3 // 4, pt + (pb - pt) * 3 // 4))
        img = self.shot("plus-hover")
        self.assertPixel(img, pl + (pr - pl) * 3 // 4, pt + (pb - pt) // 4, (0, 105, 220), "the hovered + disc")
        self.assertPixel(img, l + (r - l) * 3 // 4, t + (btm - t) // 2, (229, 229, 234), "the switch left behind")
        # Pressed: the button's own pressed state, as while the mouse button is held.
        self.b.send(c[ID_IMPORT]["hwnd"], BM_SETSTATE, 1, 0)
        img = self.shot("plus-pressed")
        self.assertPixel(img, pl + (pr - pl) * 3 // 4, pt + (pb - pt) // 4, (0, 84, 200), "the pressed + disc")
        self.b.send(c[ID_IMPORT]["hwnd"], BM_SETSTATE, 0, 0)
        # The Settings text button: hover fill over the whole item, pressed fill 1 pixel inside.
        tl, tt, tr, tb = c[ID_SETTINGS]["rect"]
        self.assertTrue(self.b.cursor(tl + 2, tb - 3))
        img = self.shot("settings-hover")
        self.assertPixel(img, tl, tt, (190, 210, 235), "the hovered Settings button")
        self.assertIn((0, 84, 200), img.colours((tl, tt, tr, tb)), "the hovered text is not dark blue")
        self.b.send(c[ID_SETTINGS]["hwnd"], BM_SETSTATE, 1, 0)
        img = self.shot("settings-pressed")
        self.assertPixel(img, tl, tt, BACKGROUND, "the pressed Settings button's edge")
        self.assertPixel(img, tl + 1, tt + 1, (165, 192, 228), "the pressed Settings button")
        self.b.send(c[ID_SETTINGS]["hwnd"], BM_SETSTATE, 0, 0)
        # The disabled Test button beside it never shows the hover look.
        el, et, er, eb = c[ID_TEST]["rect"]
        self.assertTrue(self.b.cursor(el + 2, eb - 3))
        img = self.shot("test-hover")
        self.assertPixel(img, el, et, BACKGROUND, "the disabled Test button under the mouse")
        self.assertPixel(img, tl, tt, BACKGROUND, "the Settings button after the mouse left")
        self.park_cursor()
        img = self.shot("parked")
        self.assertPixel(img, pl + (pr - pl) * 3 // 4, pt + (pb - pt) // 4, BLUE, "the + disc after the mouse left")

    # ---- the mode switch ----

    def mode(self):
        return self.b.read_state("xray_prefs.json")["mode"]

    def test_3_mode_switch_by_mouse_and_by_enter(self):
        m = self.controls()[ID_MODE]
        l, t, r, btm = m["rect"]
        half = (r - l) // 2
        rule_probe = (l + self.s(12), t + self.s(4))
        global_probe = (l + half + self.s(12), t + self.s(4))
        # Hovering the inactive global half shows the hover fill there.
        self.assertTrue(self.b.cursor(l + half + half // 2, t + (btm - t) // 2))
        img = self.shot("mode-hover")
        self.assertPixel(img, *global_probe, (190, 210, 235), "the hovered global half")
        # A click on it selects global: saved, and the highlight moves.
        self.assertTrue(self.b.click(l + half + half // 2, t + (btm - t) // 2))
        self.assertTrue(bench.wait_for(lambda: self.mode() == "global", timeout=10), self.mode())
        self.park_cursor()
        img = self.shot("mode-global")
        self.assertPixel(img, *global_probe, ACTIVE_HALF, "the active global half")
        self.assertPixel(img, *rule_probe, TRACK, "the rule half after the click")
        # With the switch focused, Enter sent as real key input toggles back to rule.
        for _ in range(16):
            if self.b.focus(self.hwnd)["focus_id"] == ID_MODE:
                break
            self.assertTrue(self.b.keys(wb.VK_TAB))
            time.sleep(0.2)
        self.assertEqual(self.b.focus(self.hwnd)["focus_id"], ID_MODE)
        self.assertEqual(self.mode(), "global")
        self.assertTrue(self.b.keys(wb.VK_RETURN))
        self.assertTrue(bench.wait_for(lambda: self.mode() == "rule", timeout=10), self.mode())
        img = self.shot("mode-enter")
        self.assertPixel(img, *rule_probe, ACTIVE_HALF, "the rule half after Enter")
        # Space toggles too, and the arrows select a side.
        self.assertTrue(self.b.keys(wb.VK_SPACE))
        self.assertTrue(bench.wait_for(lambda: self.mode() == "global", timeout=10), self.mode())
        self.assertTrue(self.b.keys(0x25))  # left
        self.assertTrue(bench.wait_for(lambda: self.mode() == "rule", timeout=10), self.mode())
        # The window is still there and the focus stayed on the switch: Enter was not a dialog command.
        self.assertEqual(self.b.focus(self.hwnd)["focus_id"], ID_MODE)
        self.assertIsNone(self.process.poll())


class Draw144(DrawCase):
    dpi = 144
    name = "draw-144"


class DrawChinese(DrawCase):
    chinese = True
    name = "draw-zh"

    def test_4_chinese_labels_render(self):
        img = self.shot("zh")
        l, t, r, btm = self.controls()[ID_MODE]["rect"]
        half = (r - l) // 2
        # "规则" in blue on the active half, "全局" in grey on the other: glyph pixels in both.
        rule_box, global_box = (l, t, l + half, btm), (l + half, t, r, btm)
        self.assertTrue(any(col[2] > 200 and col[0] < 100 for col in img.colours(rule_box)), "no blue 规则")
        self.assertTrue(any(max(col) < 160 and max(col) - min(col) < 12 for col in img.colours(global_box)),
                        "no grey 全局")


if __name__ == "__main__":
    bench.main()
