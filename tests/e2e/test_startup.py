"""Start-up of Kelpa-TUN.exe as real processes: folders, geo seeding, the single instance, the fatal path."""
import os
import shutil

import bench

MUTEX = "Local\\KelpaTun_SingleInstance"
FILE_ATTRIBUTE_HIDDEN = 0x2


class Startup(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        # The client runs from its own folder inside the prefix, with the seed geo files beside it.
        cls.prog_dir = cls.prefix.c_drive("Kelpa")
        os.makedirs(os.path.join(cls.prog_dir, "geo"))
        shutil.copy(os.path.join(cls.build, "Kelpa-TUN.exe"), cls.prog_dir)
        for name in ("geoip.dat", "geosite.dat"):
            with open(os.path.join(cls.prog_dir, "geo", name), "w") as f:
                f.write("seed " + name)
        cls.exe = "C:\\Kelpa\\Kelpa-TUN.exe"
        cls.tool = os.path.join(cls.build, "tests", "bench", "kelpa_bench.exe")

    def test_1_cli_alone_is_fatal_without_a_box(self):
        geo = self.prefix.program_data("nr-svc", "geo")
        os.makedirs(geo)
        with open(os.path.join(geo, "geosite.dat"), "w") as f:
            f.write("newer data")
        # A box would block the process until the time-out: returning at all shows there was none.
        code, _ = self.prefix.run([self.exe, "--cli"], timeout=60)
        self.assertEqual(code, 1)
        log = self.prefix.log_text()
        self.assertIn(" INFO Kelpa-TUN starting\n", log)
        self.assertRegex(log, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR fatal: cli command missing\n")
        # Folders exist, the data folder is hidden, and seeding copied only the missing file.
        self.assertTrue(os.path.isdir(self.prefix.program_data("KelpaTun", "logs")))
        code, out = self.prefix.run([self.tool, "attrs", "C:\\ProgramData\\nr-svc"])
        self.assertEqual(code, 0)
        attrs = int(out.strip())
        self.assertTrue(attrs & FILE_ATTRIBUTE_HIDDEN, attrs)
        # Wine keeps only the hidden bit of the two; real Windows also shows not-content-indexed.
        with open(os.path.join(geo, "geoip.dat")) as f:
            self.assertEqual(f.read(), "seed geoip.dat")
        with open(os.path.join(geo, "geosite.dat")) as f:
            self.assertEqual(f.read(), "newer data")

    def test_2_second_instance_ends_with_zero(self):
        ready = self.prefix.c_drive("mutex-ready")
        stop = self.prefix.c_drive("mutex-stop")
        holder = self.prefix.start([self.tool, "hold-mutex", MUTEX, "C:\\mutex-ready", "C:\\mutex-stop"])
        try:
            self.assertTrue(bench.wait_for(lambda: os.path.exists(ready)), "the mutex holder did not start")
            before = self.prefix.log_text().count("another Kelpa-TUN is already running")
            for args in (["--cli", "status"], [], ["--cli", "REMOTE"]):
                code, _ = self.prefix.run([self.exe] + args)
                self.assertEqual(code, 0, args)
            log = self.prefix.log_text()
            self.assertEqual(log.count("another Kelpa-TUN is already running"), before + 3)
            self.assertNotIn("cli-status.txt", os.listdir(self.prefix.program_data("KelpaTun", "logs")))
        finally:
            open(stop, "w").close()
            holder.wait(timeout=30)

    def test_3_immediate_command_skips_the_instance_check(self):
        # "--cli disconnect" runs even beside a running instance: its status file proves it got past
        # the single-instance check.
        ready = self.prefix.c_drive("mutex-ready2")
        stop = self.prefix.c_drive("mutex-stop2")
        holder = self.prefix.start([self.tool, "hold-mutex", MUTEX, "C:\\mutex-ready2", "C:\\mutex-stop2"])
        try:
            self.assertTrue(bench.wait_for(lambda: os.path.exists(ready)))
            code, _ = self.prefix.run([self.exe, "--cli", "disconnect"])
            self.assertEqual(code, 0)
            with open(self.prefix.program_data("KelpaTun", "logs", "cli-status.txt"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "disconnected")
        finally:
            open(stop, "w").close()
            holder.wait(timeout=30)


if __name__ == "__main__":
    bench.main()
