"""The connect switch as a person sees it while a real connection comes and goes: Kelpa-TUN.exe under
Wine connects through Debian's v2ray as the VLESS node (the workers suite's bench, in a network
namespace of its own), and the switch's picture is read back from screenshots."""
import json
import time
import unittest
import uuid

import bench
import test_window_workers as workers
import whole_bench as wb

USER = str(uuid.uuid4())
STRANGER = str(uuid.uuid4())  # an id the node does not know: its probes fail
ID_LIST, ID_CONNECT, ID_TEST, ID_STATUS = 1001, 1002, 1005, 1008
RED = (255, 59, 48)
GREEN = (52, 199, 89)
DARK_BLUE = (0, 84, 200)
WHITE = (255, 255, 255)


class ConnectSwitchLooks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = workers.WorkersBench()
        cls.b.name = "draw-connected"
        try:
            cls.node = cls.b.whole.start_node([USER])
            raw = json.dumps({"outbounds": [wb.vless("Alpha", cls.node.port, USER),
                                            wb.vless("Beta", cls.node.port, STRANGER)]})
            cls.b.serve(raw)
            cls.b.install()
            cls.b.write_state("xray_store.json", {"expire": "", "raw": raw, "url": wb.SUB})
            cls.b.write_state("xray_prefs.json", workers.settings(node="Alpha", last_subscription_url=wb.SUB))
            cls.process = cls.b.start()
            row = cls.b.wait_window("KelpaTunWnd")
            if row is None:
                raise RuntimeError("no main window: " + cls.b.log_text())
            cls.main = row["hwnd"]
            cls.b.move(cls.main, 300, 150)
            bench.wait_for(lambda: cls.b.info(cls.main)["rect"][:2] == [300, 150], timeout=10)
            cls.b.cursor(1200, 1000)
        except BaseException:
            cls.b.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def switch(self):
        return self.b.child(self.main, ID_CONNECT)

    def samples(self, img):
        """The track right of the off knob, the track left of the on knob, and the on knob's middle."""
        left, top, right, bottom = self.switch()["rect"]
        w, h = right - left, bottom - top
        y = top + h // 2
        return img.pixel(left + w * 3 // 4, y), img.pixel(left + h // 2 - 2, y), img.pixel(right - h // 2, y)

    def wait_status(self, text, timeout=90):
        self.assertTrue(bench.wait_for(lambda: self.b.texts(self.main).get(ID_STATUS) == text, timeout=timeout),
                        "status %r, log:\n%s" % (self.b.texts(self.main).get(ID_STATUS), self.b.log_text()[-3000:]))

    def test_1_connected_is_green_and_on(self):
        self.assertTrue(self.b.click_control(self.switch()))
        self.b.cursor(1200, 1000)
        self.wait_status("Connected")
        time.sleep(0.8)
        img = self.b.screenshot("connected")
        _, on_track, knob = self.samples(img)
        self.assertEqual(on_track, GREEN, img.path)
        self.assertEqual(knob, WHITE, img.path)
        # Test works now: its text is blue, no longer the disabled grey.
        left, top, right, bottom = self.b.child(self.main, ID_TEST)["rect"]
        self.assertIn((0, 122, 255), img.colours((left, top, right, bottom)))

    def test_2_hovered_while_connected_is_dark_blue(self):
        left, top, right, bottom = self.switch()["rect"]
        self.assertTrue(self.b.cursor(left + 4, (top + bottom) // 2))
        time.sleep(0.8)
        img = self.b.screenshot("connected-hover")
        _, on_track, _ = self.samples(img)
        self.assertEqual(on_track, DARK_BLUE, img.path)

    def test_3_latency_texts_green_and_red(self):
        self.b.cursor(1200, 1000)
        self.assertTrue(self.b.click_control(self.b.child(self.main, ID_TEST)))
        self.b.cursor(1200, 1000)
        left, top, right, _ = self.b.child(self.main, ID_LIST)["rect"]
        # The latency column of each row: from right - (52 + 6) to right - 6.
        alpha = (right - 58, top, right - 6, top + 22)
        beta = (right - 58, top + 22, right - 6, top + 44)
        # A one-digit text is too thin for its exact colour to survive the font's smoothing: green and
        # red by their hue.
        greenish = lambda c: c[1] > c[0] + 60 and c[1] > c[2] + 40  # noqa: E731
        reddish = lambda c: c[0] > c[1] + 100 and c[0] > c[2] + 100  # noqa: E731
        seen = {}

        def shown():
            img = self.b.screenshot("latency")
            seen["img"] = img
            return any(map(greenish, img.colours(alpha))) and any(map(reddish, img.colours(beta)))

        self.assertTrue(bench.wait_for(shown, timeout=90, step=1.0), seen["img"].path)
        img = seen["img"]
        self.assertIn(RED, img.colours(beta))  # "Timeout" has full-colour strokes
        self.assertFalse(any(map(reddish, img.colours(alpha))))
        self.assertFalse(any(map(greenish, img.colours(beta))))

    def test_4_disconnected_is_off_again(self):
        self.assertTrue(self.b.click_control(self.switch()))
        self.wait_status("Disconnected")
        # The switch was disabled while busy, which ended its hover; the next move over it brings the
        # idle track's hover grey, with the knob back at the left.
        left, top, right, bottom = self.switch()["rect"]
        self.assertTrue(self.b.cursor(left + 6, (top + bottom) // 2))
        time.sleep(0.8)
        img = self.b.screenshot("disconnected-hover")
        off_track, left_side, _ = self.samples(img)
        self.assertEqual(off_track, (198, 198, 204), img.path)
        self.assertEqual(left_side, WHITE, img.path)
        self.b.cursor(1200, 1000)
        time.sleep(0.8)
        img = self.b.screenshot("disconnected")
        self.assertEqual(self.samples(img)[0], (229, 229, 234), img.path)


if __name__ == "__main__":
    wb.main(__file__)
