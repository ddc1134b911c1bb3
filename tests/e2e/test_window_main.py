"""The main window as a person sees it: Kelpa-TUN.exe started without arguments under Wine on an Xvfb
display of its own, read back with window messages and screenshots."""
import json
import time
import unittest

import bench
import window_bench as wb
from window_bench import scale, vless

CLASS = "KelpaTunWnd"
LB_GETCOUNT = 0x018B
BACKGROUND = (250, 250, 252)
LINE = (230, 230, 232)
WHITE = (255, 255, 255)
GREY = (110, 110, 115)
EXPIRED = (230, 56, 54)

ID_LIST, ID_STATUS, ID_SUBSCRIPTION, ID_NODE_LINE, ID_EXPIRY, ID_HINT, ID_COUNT = 1001, 1008, 1009, 1010, 1011, 1012, 1013
ID_REFRESH = 1004
# The nineteen controls in the order they are made.
CONTROL_ORDER = [1013, 1006, 1005, 1001, 1012, 1009, 1003, 1004, 1011, 1010, 1008, 1002, 1014, 1016, 1017, 1015,
                 1007, 1018, 1019]


class WindowCase(unittest.TestCase):
    dpi = 96
    chinese = False
    name = "main"

    @classmethod
    def prepare(cls, b):
        """State files written before the client starts."""

    @classmethod
    def setUpClass(cls):
        cls.b = wb.WindowBench(dpi=cls.dpi, chinese=cls.chinese, name=cls.name)
        try:
            cls.prepare(cls.b)
            cls.process = cls.b.start()
            cls.main = cls.b.wait_window(CLASS, timeout=90)
            if cls.main is None:
                raise RuntimeError("no visible main window; log:\n" + cls.b.log_text())
            cls.hwnd = cls.main["hwnd"]
        except Exception:
            cls.b.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def controls(self):
        return {r["id"]: r for r in self.b.children(self.hwnd) if r["parent"] == self.hwnd}

    def moved_shot(self, label):
        """A screenshot with the window moved clear of Wine's tray box; (image, client origin)."""
        self.assertTrue(self.b.move(self.hwnd, 300, 200))
        self.assertTrue(bench.wait_for(lambda: self.b.info(self.hwnd)["rect"][:2] == [300, 200], timeout=10))
        time.sleep(1.0)  # the repaint after the move
        origin = self.b.info(self.hwnd)["origin"]
        return self.b.screenshot(label), origin

    def check_frame_and_separator(self, img, origin):
        s = lambda v: scale(v, self.dpi)  # noqa: E731
        ox, oy = origin
        mid = oy + s(300)
        # Background of the right column between the links and the mode switch.
        self.assertEqual(img.pixel(ox + s(400), oy + s(350)), BACKGROUND)
        self.assertEqual(img.pixel(ox + s(470), oy + s(300)), BACKGROUND)
        # The list's frame one pixel outside it, on all four sides.
        self.assertEqual(img.pixel(ox + s(12) - 1, mid), LINE)
        self.assertEqual(img.pixel(ox + s(12) + s(280), mid), LINE)
        self.assertEqual(img.pixel(ox + s(150), oy + s(34) - 1), LINE)
        # The list keeps whole rows of s(22) (no LBS_NOINTEGRALHEIGHT), so its bottom is at most one row
        # above s(34) + s(464); the frame follows the list's real rectangle.
        bottom = self.controls()[ID_LIST]["rect"][3]
        self.assertGreater(bottom - oy, s(34) + s(464) - s(22))
        self.assertLessEqual(bottom - oy, s(34) + s(464))
        self.assertEqual(img.pixel(ox + s(150), bottom), LINE)
        # The separator at s(296), from s(12) down to s(12) above the client's bottom.
        self.assertEqual(img.pixel(ox + s(296), mid), LINE)
        self.assertEqual(img.pixel(ox + s(296), oy + s(13)), LINE)
        self.assertEqual(img.pixel(ox + s(296), oy + s(510) - s(12) - 1), LINE)
        self.assertEqual(img.pixel(ox + s(296), oy + s(5)), BACKGROUND)
        self.assertEqual(img.pixel(ox + s(296) + 2, mid), BACKGROUND)


class FirstStart(WindowCase):
    """A new user's first start: no subscription, English, 96 DPI; a session intent left true."""

    @classmethod
    def prepare(cls, b):
        b.write_state("xray_session_intent.json", {"want_connected": True})

    def test_1_window_title_size_and_texts(self):
        self.assertTrue(self.main["visible"])
        self.assertEqual(self.main["text"], "Kelpa TUN 5.0.1")
        self.assertEqual(self.main["client"], [492, 510])
        self.assertEqual(self.main["origin"], [3, 22])
        rows = [r for r in self.b.children(self.hwnd) if r["parent"] == self.hwnd]
        self.assertEqual([r["id"] for r in rows], CONTROL_ORDER)
        c = {r["id"]: r for r in rows}
        self.assertEqual(c[ID_COUNT]["text"], "0 nodes")
        self.assertEqual(c[ID_SUBSCRIPTION]["text"], "No subscription")
        self.assertEqual(c[ID_STATUS]["text"], "Disconnected")
        self.assertEqual(c[ID_EXPIRY]["text"], "")
        self.assertEqual(c[ID_NODE_LINE]["text"], "")
        self.assertEqual(c[1007]["class"], "KelpaTunMode")
        self.assertEqual(c[ID_LIST]["class"], "ListBox")
        self.assertTrue(c[ID_HINT]["visible"])
        self.assertFalse(c[1014]["visible"])
        self.assertEqual(self.b.send(c[ID_LIST]["hwnd"], LB_GETCOUNT), 0)
        # The Test button's right edge is the list's right edge; the empty expiry row puts the refresh
        # button at the column's right edge.
        ox, oy = self.main["origin"]
        self.assertEqual(c[1005]["rect"][2] - ox, 292)
        self.assertEqual(c[ID_REFRESH]["rect"][2] - ox, 480)
        self.assertIn(" INFO dpi 96\n", self.b.log_text())
        # The node list has the keyboard focus.
        self.assertEqual(self.b.focus(self.hwnd)["focus_id"], ID_LIST)

    def test_1a_tab_moves_through_the_controls(self):
        # The window is offered to IsDialogMessageW while no dialog is open, so Tab goes from the
        # list to the next control that takes it (the import button); a click on the list takes it back.
        self.assertEqual(self.b.focus(self.hwnd)["focus_id"], ID_LIST)
        self.assertTrue(self.b.keys(wb.VK_TAB))
        self.assertTrue(bench.wait_for(lambda: self.b.focus(self.hwnd)["focus_id"] == 1003, timeout=5),
                        self.b.focus(self.hwnd))
        self.assertTrue(self.b.click_control(self.controls()[ID_LIST]))
        self.assertTrue(bench.wait_for(lambda: self.b.focus(self.hwnd)["focus_id"] == ID_LIST, timeout=5),
                        self.b.focus(self.hwnd))

    def test_2_what_the_screen_shows(self):
        img, origin = self.moved_shot("first-start")
        self.check_frame_and_separator(img, origin)
        ox, oy = origin
        # The hint: a white box with grey text over the empty list.
        box = (ox + 24, oy + 50, ox + 24 + 256, oy + 50 + 72)
        colours = img.colours(box)
        self.assertIn(WHITE, colours)
        self.assertGreater(img.count(WHITE, box), 256 * 72 // 2)
        dark = [c for c in colours if max(c) < 160]
        self.assertTrue(dark, "no text in the hint box")
        self.assertIn(GREY, colours)
        # Label colours, seen at the cores of the glyphs: the idle status and the subscription label
        # grey, the node count black.
        self.assertIn(GREY, img.colours((ox + 304, oy + 108, ox + 480, oy + 130)))
        self.assertIn(GREY, img.colours((ox + 304, oy + 14, ox + 445, oy + 45)))
        self.assertIn((0, 0, 0), img.colours((ox + 12, oy + 10, ox + 112, oy + 34)))

    def test_3_close_box_and_minimise_hide_the_window(self):
        self.assertTrue(self.b.post(self.hwnd, wb.WM_CLOSE))
        self.assertTrue(bench.wait_for(lambda: not self.b.info(self.hwnd)["visible"], timeout=10))
        time.sleep(0.5)
        self.assertIsNone(self.process.poll(), "the process ended on the close box")
        # A second start shows the hidden window again and ends with 0.
        self.assertEqual(self.b.run(timeout=60), 0)
        self.assertTrue(bench.wait_for(lambda: self.b.info(self.hwnd)["visible"], timeout=10))
        self.assertTrue(self.b.post(self.hwnd, wb.WM_SYSCOMMAND, wb.SC_MINIMIZE | 0x3))
        self.assertTrue(bench.wait_for(lambda: not self.b.info(self.hwnd)["visible"], timeout=10))
        self.assertIsNone(self.process.poll())
        self.assertEqual(self.b.run(timeout=60), 0)
        self.assertTrue(bench.wait_for(lambda: self.b.info(self.hwnd)["visible"], timeout=10))
        # Still one window of the class.
        self.assertEqual(len([r for r in self.b.top() if r["class"] == CLASS]), 1)

    def test_4_end_of_session_only_when_windows_really_ends(self):
        self.assertEqual(self.b.send(self.hwnd, wb.WM_QUERYENDSESSION), 1)
        self.assertTrue(self.b.post(self.hwnd, wb.WM_ENDSESSION, 0))
        time.sleep(1.5)
        self.assertEqual(self.b.read_state("xray_session_intent.json"), {"want_connected": True})
        self.assertTrue(self.b.post(self.hwnd, wb.WM_ENDSESSION, 1))
        self.assertTrue(bench.wait_for(
            lambda: self.b.read_state("xray_session_intent.json") == {"want_connected": False}, timeout=10))
        self.assertIsNone(self.process.poll())
        self.assertEqual(self.controls()[ID_STATUS]["text"], "Disconnected")

    def test_5_dpi_change_lays_the_window_out_again(self):
        self.assertTrue(self.b.post(self.hwnd, wb.WM_DPICHANGED, (144 << 16) | 144))
        self.assertTrue(bench.wait_for(lambda: self.b.info(self.hwnd)["client"] == [738, 765], timeout=10))
        self.assertIn(" INFO dpi 144\n", self.b.log_text())
        c = self.controls()
        ox, oy = self.b.info(self.hwnd)["origin"]
        self.assertEqual([c[ID_LIST]["rect"][0] - ox, c[ID_LIST]["rect"][1] - oy], [18, 51])
        self.assertEqual(c[1005]["rect"][2] - ox, 438)
        self.assertTrue(self.b.post(self.hwnd, wb.WM_DPICHANGED, (72 << 16) | 72))
        self.assertTrue(bench.wait_for(lambda: self.b.info(self.hwnd)["client"] == [492, 510], timeout=10))
        self.assertIn(" INFO dpi 96\n", self.b.log_text().split(" INFO dpi 144\n", 1)[1])


class Subscribed144(WindowCase):
    """A stored subscription of two nodes at 144 DPI; the stored node is not among them."""
    dpi = 144
    name = "subscribed-144"

    @classmethod
    def prepare(cls, b):
        raw = json.dumps({"outbounds": [vless("node-a"), vless("\U0001F1EF\U0001F1F5 Tokyo-2"),
                                        {"protocol": "freedom", "tag": "direct"}]})
        b.write_state("xray_store.json", {"expire": "2020-01-02", "raw": raw,
                                          "url": "https://127.0.0.1:9/sub/TOKEN2NODES"})
        b.write_state("xray_prefs.json", {"mode": "RULE", "node": "gone", "last_subscription_url": "",
                                          "account_expire": "", "auto_connect_on_launch": False,
                                          "mtu_9000": False, "custom_direct": [], "custom_proxy": []})

    def test_1_size_texts_and_no_hint(self):
        self.assertEqual(self.main["client"], [738, 765])
        self.assertEqual(self.main["origin"], [3, 31])
        c = self.controls()
        self.assertEqual(c[ID_COUNT]["text"], "2 nodes")
        self.assertEqual(c[ID_SUBSCRIPTION]["text"], "TOKEN2NODES")
        self.assertEqual(c[ID_EXPIRY]["text"], "Expires: 2020-01-02")
        # The first node stands in for a stored node that is gone; start-up settles the preferences
        # as an import would have (an import killed between its two saves leaves exactly this).
        self.assertEqual(c[ID_NODE_LINE]["text"], "node-a \u00B7 Rule")
        self.assertEqual(self.b.read_state("xray_prefs.json")["node"], "node-a")
        self.assertFalse(c[ID_HINT]["visible"])
        self.assertEqual(self.b.send(c[ID_LIST]["hwnd"], LB_GETCOUNT), 2)
        self.assertEqual(self.b.send(c[ID_LIST]["hwnd"], 0x0188), 0)  # LB_GETCURSEL
        ox, oy = self.main["origin"]
        # The expiry text is right-aligned at the column's edge and the refresh button just left of it.
        expiry, refresh = c[ID_EXPIRY]["rect"], c[ID_REFRESH]["rect"]
        self.assertEqual(expiry[2] - ox, 720)
        self.assertEqual(refresh[2], expiry[0] - 3)
        self.assertEqual(refresh[2] - refresh[0], 42)
        self.assertIn(" INFO dpi 144\n", self.b.log_text())

    def test_2_what_the_screen_shows(self):
        img, origin = self.moved_shot("subscribed")
        self.check_frame_and_separator(img, origin)
        ox, oy = origin
        # A date in the past: the expiry label is red.
        self.assertIn(EXPIRED, img.colours((ox + 456, oy + 75, ox + 720, oy + 117)))


class Chinese(WindowCase):
    chinese = True
    name = "chinese"

    def test_texts(self):
        c = self.controls()
        self.assertEqual(c[ID_COUNT]["text"], "0 个节点")
        self.assertEqual(c[ID_SUBSCRIPTION]["text"], "无订阅")
        self.assertEqual(c[ID_STATUS]["text"], "未连接")
        self.assertEqual(c[1006]["text"], "设置")
        self.assertEqual(c[1005]["text"], "测试延迟")
        self.assertTrue(c[ID_HINT]["text"].startswith("暂无节点。"))
        self.assertEqual(c[1005]["rect"][2] - self.main["origin"][0], 292)
        img, origin = self.moved_shot("chinese")
        self.check_frame_and_separator(img, origin)
        ox, oy = origin
        # The CJK font renders: the count label holds dark pixels of its glyphs.
        count = (ox + 12, oy + 10, ox + 112, oy + 34)
        self.assertTrue([col for col in img.colours(count) if max(col) < 100])


if __name__ == "__main__":
    bench.main()
