"""Kelpa-TUN-Setup.exe as real processes under Wine: silent install, failure log, install over a
running client, silent update, silent uninstall and the delayed clean-up through cmd.exe."""
import hashlib
import json
import os
import re
import shutil
import sys
import time

import bench

D = "C:\\Program Files\\Kelpa TUN"
KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KelpaTUN"
START_MENU = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Kelpa TUN.lnk"
DESKTOP = "C:\\users\\Public\\Desktop\\Kelpa TUN.lnk"
PAYLOAD = [("client", "Kelpa-TUN.exe"), ("core", "libXray.dll"), ("wintun", "wintun.dll"),
           ("geoip", "geo\\geoip.dat"), ("geosite", "geo\\geosite.dat")]
INSTALLER = "C:\\Downloads\\Kelpa-TUN-Setup.exe"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Setup(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        with open(os.path.join(cls.build, "setup", "payload-inputs.json")) as f:
            cls.inputs = json.load(f)
        os.makedirs(cls.prefix.c_drive("Downloads"))
        shutil.copy(cls.inputs["installer"], cls.prefix.c_drive("Downloads"))
        cls.tool_linux = os.path.join(cls.build, "setup", "kelpa_setup_bench.exe")
        code, out = cls.prefix.run([cls.tool_linux, "temp"])
        assert code == 0, "the bench tool could not read the temporary folder"
        cls.temp = out.strip()

    def linux(self, win_path):
        assert win_path[:3].upper() == "C:\\", win_path
        return self.prefix.c_drive(*[p for p in win_path[3:].split("\\") if p])

    def setup_log(self):
        return self.linux(self.temp + "Kelpa-TUN-Setup.log")

    def reg_query(self):
        code, out = self.prefix.run(["reg", "query", KEY])
        values = {}
        for line in out.splitlines():
            m = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return code, values

    def shortcut(self, win_path):
        code, out = self.prefix.run([self.tool_linux, "shortcut", win_path])
        self.assertEqual(code, 0, "cannot read " + win_path)
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def install(self, *switches):
        start = time.monotonic()
        code, _ = self.prefix.run([INSTALLER] + list(switches), timeout=120)
        return code, time.monotonic() - start

    def assert_payload_installed(self, names=None):
        for key, name in PAYLOAD:
            if names is None or name in names:
                self.assertEqual(sha256(self.linux(D + "\\" + name)), sha256(self.inputs[key]), name)

    def assert_removed(self):
        self.assertFalse(os.path.exists(self.linux(D)))
        self.assertFalse(os.path.exists(self.linux(START_MENU)))
        self.assertFalse(os.path.exists(self.linux(DESKTOP)))
        code, values = self.reg_query()
        self.assertNotEqual(code, 0)
        self.assertEqual(values, {})

    def test_1_failed_silent_install_writes_the_setup_log(self):
        # A folder where wintun.dll belongs makes the third file fail.
        os.makedirs(self.linux(D + "\\wintun.dll"))
        try:
            code, _ = self.install("/S")
            self.assertEqual(code, 1)
            with open(self.setup_log(), encoding="utf-8") as f:
                text = f.read()
            self.assertRegex(text, r"^无法写入 wintun\.dll: .+ \(os error \d+\)$")
            self.assert_payload_installed({"Kelpa-TUN.exe", "libXray.dll"})
            for name in ("geo\\geoip.dat", "geo\\geosite.dat", "Uninstall.exe"):
                self.assertFalse(os.path.exists(self.linux(D + "\\" + name)), name)
            self.assertFalse(os.path.exists(self.linux(START_MENU)))
            self.assertFalse(os.path.exists(self.linux(DESKTOP)))
            self.assertNotEqual(self.reg_query()[0], 0)
        finally:
            shutil.rmtree(self.linux(D), ignore_errors=True)
            if os.path.exists(self.setup_log()):
                os.remove(self.setup_log())

    def test_2_silent_install(self):
        code, took = self.install("/S")
        sys.stderr.write("silent install: %.2f s, installer %d bytes\n"
                         % (took, os.path.getsize(self.inputs["installer"])))
        self.assertEqual(code, 0)
        self.assert_payload_installed()
        self.assertEqual(sha256(self.linux(D + "\\Uninstall.exe")), sha256(self.inputs["installer"]))
        for link in (START_MENU, DESKTOP):
            self.assertEqual(self.shortcut(link),
                             {"target": D + "\\Kelpa-TUN.exe", "workdir": D, "args": ""}, link)
        code, values = self.reg_query()
        self.assertEqual(code, 0)
        self.assertEqual(values, {
            "DisplayName": ("REG_SZ", "Kelpa TUN"),
            "DisplayVersion": ("REG_SZ", "5.0.1"),
            "Publisher": ("REG_SZ", "Kelpa"),
            "InstallLocation": ("REG_SZ", D),
            "DisplayIcon": ("REG_SZ", D + "\\Kelpa-TUN.exe"),
            "UninstallString": ("REG_SZ", '"' + D + '\\Uninstall.exe" /UNINSTALL'),
            "QuietUninstallString": ("REG_SZ", '"' + D + '\\Uninstall.exe" /S'),
        })
        self.assertFalse(os.path.exists(self.setup_log()))
        # Nothing started the client: it would have made its log folder.
        self.assertFalse(os.path.exists(self.prefix.program_data("KelpaTun")))

    def test_3_install_over_a_running_client_stops_it_first(self):
        client = self.linux(D + "\\Kelpa-TUN.exe")
        # The bench tool plays the running client under the client's name.
        shutil.copy(self.tool_linux, client)
        ready, stop = self.prefix.c_drive("client-ready"), self.prefix.c_drive("client-stop")
        running = self.prefix.start([D + "\\Kelpa-TUN.exe", "linger", "C:\\client-ready", "C:\\client-stop"])
        try:
            self.assertTrue(bench.wait_for(lambda: os.path.exists(ready)), "the stand-in client did not start")
            code, _ = self.install("/S")
            self.assertEqual(code, 0)
            # Asked to disconnect first, then ended by taskkill, then overwritten.
            with open(self.linux(D + "\\fake-client-calls.txt")) as f:
                self.assertEqual(f.read(), "--cli disconnect\n")
            self.assertTrue(bench.wait_for(lambda: running.poll() is not None, timeout=10),
                            "the running client was not ended")
            self.assert_payload_installed({"Kelpa-TUN.exe"})
        finally:
            open(stop, "w").close()
            running.wait(timeout=60)
            os.remove(self.linux(D + "\\fake-client-calls.txt"))

    def test_4_silent_update_waits_for_the_old_process_and_starts_the_client(self):
        os.makedirs(self.prefix.c_drive("old"))
        shutil.copy(self.tool_linux, self.prefix.c_drive("old", "old-client.exe"))
        ready, stop = self.prefix.c_drive("old-ready"), self.prefix.c_drive("old-stop")
        old = self.prefix.start(["C:\\old\\old-client.exe", "linger", "C:\\old-ready", "C:\\old-stop"])
        try:
            self.assertTrue(bench.wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0))
            with open(ready) as f:
                pid = f.read().strip()
            update = self.prefix.start([INSTALLER, "/S", "/UPDATE", "/WAITPID", pid, "/LAUNCH"])
            time.sleep(3)
            self.assertIsNone(update.poll(), "the update did not wait for the old process")
            open(stop, "w").close()
            self.assertEqual(update.wait(timeout=120), 0)
            # The installed client was started: it logs its start in its own log folder.
            self.assertTrue(bench.wait_for(lambda: "Kelpa-TUN starting" in self.prefix.log_text()),
                            "the client was not started")
        finally:
            open(stop, "w").close()
            old.wait(timeout=60)

    def test_5_silent_uninstall(self):
        store = self.prefix.program_data("nr-svc", "xray_store.json")
        os.makedirs(os.path.dirname(store), exist_ok=True)
        with open(store, "w") as f:
            f.write('{"expire":"","raw":"kept","url":"https://127.0.0.1/sub"}')
        start = time.monotonic()
        code, _ = self.prefix.run([D + "\\Uninstall.exe", "/S"], timeout=120)
        self.assertEqual(code, 0)
        copy = self.linux(self.temp + "Kelpa-TUN-Uninstall.exe")
        # The temporary copy does the work, then deletes itself about two seconds after it ends.
        self.assertTrue(bench.wait_for(lambda: not os.path.exists(self.linux(D)), timeout=60),
                        "the install folder stayed")
        removed = time.monotonic() - start
        self.assertTrue(bench.wait_for(lambda: not os.path.exists(copy), timeout=60),
                        "the temporary uninstaller stayed")
        sys.stderr.write("silent uninstall: folder gone after %.2f s, temporary copy after %.2f s\n"
                         % (removed, time.monotonic() - start))
        self.assert_removed()
        with open(store) as f:
            self.assertIn('"raw":"kept"', f.read())
        self.assertTrue(os.path.isdir(self.prefix.program_data("KelpaTun", "logs")))

    def test_6_uninstaller_running_in_the_folder_is_removed_by_cmd_afterwards(self):
        code, _ = self.install("/S")
        self.assertEqual(code, 0)
        # No hand-over: this process cannot delete its own file, so cmd.exe's loop removes the
        # folder once the process has ended.
        code, _ = self.prefix.run([D + "\\Uninstall.exe", "/UNINSTALL", "/FROMTEMP", "/S"], timeout=120)
        self.assertEqual(code, 0)
        self.assertTrue(bench.wait_for(lambda: not os.path.exists(self.linux(D)), timeout=60),
                        "the delayed clean-up did not remove the folder")
        self.assert_removed()


if __name__ == "__main__":
    bench.main()
