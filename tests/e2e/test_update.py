"""Program updates of the Windows build under Wine: the manifest and the download through its curl and
OpenSSL against a local https server with a test CA, the held-open verified file, the hand-over to
the installer or to the apply step, and `Kelpa-TUN.exe --apply-update` swapping program files.

The check and download run in tests/bench/kelpa_update.exe (the settings window that starts them
comes later). A copy of the same program is the stand-in that an update starts: it records how it
was started. The update host points at the local server through KELPA_TEST_SETTINGS.
"""
import hashlib
import json
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ folders in the source tree
import bench  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "servers"))
import kelpa_servers  # noqa: E402

# The server looks routes up at every request, so each test puts its own manifest here.
ROUTES = {}
SCENARIO = {"servers": [
    {"name": "upd", "kind": "https", "bind": "127.0.0.1", "port": 0, "cert": {"ips": ["127.0.0.1"]},
     "routes": ROUTES},
]}

MANIFEST = "/apps/latest-win.json"
TEMP = "C:\\bench\\temp dir"
SETUP_IN_TEMP = TEMP + "\\Kelpa-TUN-Setup.exe"


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Update(bench.Suite):
    @classmethod
    def set_up_suite(cls):
        cls.build = bench.build_dir()
        cls.prefix = bench.Prefix(cls.build)
        cls.closing(cls.prefix.close)
        cls.servers = kelpa_servers.Bench(SCENARIO, os.path.join(cls.prefix.tmp, "servers"))
        cls.closing(cls.servers.stop)
        ready = cls.servers.start()
        os.makedirs(cls.prefix.c_drive("bench", "temp dir"))
        shutil.copyfile(ready["ca"], cls.prefix.c_drive("bench", "ca.pem"))
        with open(cls.prefix.c_drive("bench", "settings.json"), "w") as f:
            json.dump({"update_host": "127.0.0.1:%d" % ready["ports"]["upd"],
                       "extra_ca_pem_files": ["C:\\bench\\ca.pem"]}, f)
        cls.prefix.env.update({"KELPA_TEST_SETTINGS": "C:\\bench\\settings.json",
                               "KELPA_RECORD": "C:\\bench\\record.jsonl", "KELPA_BENCH_TEMP": TEMP})
        cls.tool = os.path.join(cls.build, "tests", "bench", "kelpa_update.exe")
        cls.client = os.path.join(cls.build, "Kelpa-TUN.exe")
        # Files the server offers: the stand-in as an installer (at least 8 MiB), a program file
        # of 1 MiB, a small one and one byte over 200 MiB (sparse, so it costs no disk).
        files = os.path.join(cls.prefix.tmp, "files")
        os.makedirs(files)
        cls.setup_file = os.path.join(files, "setup.exe")
        shutil.copyfile(cls.tool, cls.setup_file)
        with open(cls.setup_file, "ab") as f:
            f.write(b"\0" * max(0, 8388608 + 4096 - os.path.getsize(cls.setup_file)))
        cls.program_file = os.path.join(files, "program.exe")
        with open(cls.program_file, "wb") as f:
            f.write(b"k" * 1048576)
        cls.small_file = os.path.join(files, "small.exe")
        with open(cls.small_file, "wb") as f:
            f.write(b"MZ" * 50)
        cls.huge_file = os.path.join(files, "huge.exe")
        with open(cls.huge_file, "wb") as f:
            f.truncate(209715201)
        ROUTES.update({
            "/apps/Kelpa-TUN-Setup.exe": {"file": cls.setup_file},
            "/apps/small.exe": {"file": cls.small_file},
            "/apps/huge.exe": {"file": cls.huge_file},
            "/apps/Kelpa-TUN.exe": {"file": cls.program_file},
        })

    def setUp(self):
        for path in (self.prefix.c_drive("bench", "record.jsonl"), self.prefix.c_drive("bench", "out.json")):
            if os.path.exists(path):
                os.remove(path)

    # ---- helpers

    def manifest(self, **fields):
        ROUTES[MANIFEST] = {"body": json.dumps(fields)}

    def run_update(self, program=None, schedule=False, env=None):
        saved = dict(self.prefix.env)
        self.prefix.env.update(env or {})
        try:
            argv = [program or self.tool, "update", "C:\\bench\\out.json"] + (["schedule"] if schedule else [])
            code, _ = self.prefix.run(argv, timeout=180)
        finally:
            self.prefix.env = saved
        self.assertEqual(code, 0, "kelpa_update ended with %d" % code)
        with open(self.prefix.c_drive("bench", "out.json"), encoding="utf-8") as f:
            return json.load(f)

    def records(self):
        path = self.prefix.c_drive("bench", "record.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def servers_requests(self):
        with open(os.path.join(self.servers.state, "requests.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def host_path(self, windows_path):
        assert windows_path.startswith("C:\\")
        return self.prefix.c_drive(*windows_path[3:].split("\\"))

    def install(self, folder):
        """A program folder under C:\\Program Files with the real client as Kelpa-TUN.exe and the
        stand-in as Kelpa-TUN.exe.new; returns the client's Windows path."""
        exe = "C:\\Program Files\\%s\\Kelpa-TUN.exe" % folder
        os.makedirs(os.path.dirname(self.host_path(exe)), exist_ok=True)
        shutil.copyfile(self.client, self.host_path(exe))
        shutil.copyfile(self.tool, self.host_path(exe + ".new"))
        return exe

    def hold(self, path, share):
        ready, stop = "C:\\bench\\held.ready", "C:\\bench\\held.stop"
        for p in (ready, stop):
            if os.path.exists(self.host_path(p)):
                os.remove(self.host_path(p))
        proc = self.prefix.start([self.tool, "hold", path, share, ready, stop])
        self.assertTrue(bench.wait_for(lambda: os.path.exists(self.host_path(ready)), 60), "holder not ready")
        return proc, stop

    def apply(self, exe, pid, target=None):
        return self.prefix.start([exe, "--apply-update", str(pid), exe + ".new", target or exe])

    # ---- the check and the download

    def test_1_up_to_date_and_no_version(self):
        self.manifest(tunVersion="V5.0.1", tunSetup="Kelpa-TUN-Setup.exe")
        self.assertEqual(self.run_update()["events"], [{"kind": "uptodate", "version": "5.0.1"}])
        self.manifest(tunVersion=6)
        self.assertEqual(self.run_update()["events"], [{"kind": "failed", "text": "更新清单没有版本号"}])
        request = [r for r in self.servers_requests() if r["path"] == MANIFEST][-1]
        headers = dict(request["headers"])
        self.assertEqual((headers["User-Agent"], headers["Cache-Control"]), ("kelpx/win5.0.1", "no-cache"))

    def test_2_refused_downloads_leave_no_file(self):
        setup = self.host_path(SETUP_IN_TEMP)
        cases = [
            ("Kelpa-TUN-Setup.exe", None, "更新文件校验失败"),  # no hash in the manifest
            ("small.exe", sha256_of(self.small_file), "下载的文件太小"),
            ("huge.exe", sha256_of(self.setup_file), "更新文件过大"),
            ("gone.exe", sha256_of(self.setup_file), "下载失败：HTTP status 404"),
        ]
        for name, digest, error in cases:
            fields = {"tunVersion": "5.1.0", "tunSetup": name}
            if digest:
                fields["tunSetupSha256"] = digest
            self.manifest(**fields)
            with open(setup, "wb") as f:
                f.write(b"an earlier download")
            got = self.run_update()
            self.assertEqual([e["kind"] for e in got["events"]], ["progress", "failed"], name)
            self.assertEqual(got["events"][1]["text"], error, name)
            self.assertFalse(os.path.exists(setup), name)

    # ---- hand-over

    def test_3_installer_upper_case_hash_held_then_handed_over(self):
        self.manifest(tunVersion="5.0.10", tunSetup=" Kelpa-TUN-Setup.exe ",
                      tunSetupSha256=" %s " % sha256_of(self.setup_file).upper())
        got = self.run_update(schedule=True, env={"LC_ALL": "zh_CN.UTF-8"})
        self.assertEqual(got["events"], [
            {"kind": "progress", "text": "正在下载…"},
            {"kind": "ready", "version": "5.0.10", "path": SETUP_IN_TEMP, "held": True}])
        self.assertFalse(got["writable_while_held"])
        self.assertFalse(got["deletable_while_held"])
        self.assertEqual(got["scheduled"], "ok")
        self.assertFalse(got["held_after_schedule"])
        self.assertTrue(bench.wait_for(lambda: self.records(), 60), "the installer was not started")
        record = self.records()[0]
        self.assertEqual(record["args"], [SETUP_IN_TEMP, "/S", "/UPDATE", "/WAITPID", str(got["pid"]), "/LAUNCH"])
        self.assertEqual(record["program"], SETUP_IN_TEMP)
        self.assertEqual(read_bytes(self.host_path(SETUP_IN_TEMP)), read_bytes(self.setup_file))
        self.assertIn(" INFO update scheduled\n", self.prefix.log_text())

    def test_4_program_file_handed_over_to_the_apply_step(self):
        exe = "C:\\Program Files\\Kelpa TUN\\Kelpa-TUN.exe"
        os.makedirs(os.path.dirname(self.host_path(exe)), exist_ok=True)
        shutil.copyfile(self.tool, self.host_path(exe))
        self.manifest(tunVersion="5.1", tunExe="Kelpa-TUN.exe", tunSha256=sha256_of(self.program_file))
        got = self.run_update(program=exe, schedule=True, env={"LC_ALL": "en_US.UTF-8"})
        self.assertEqual(got["events"], [
            {"kind": "progress", "text": "Downloading…"},
            {"kind": "ready", "version": "5.1", "path": exe + ".new", "held": True}])
        self.assertEqual(got["scheduled"], "ok")
        self.assertTrue(bench.wait_for(lambda: self.records(), 60), "the apply step was not started")
        self.assertEqual(self.records()[0]["args"], [exe, "--apply-update", str(got["pid"]), exe + ".new", exe])
        self.assertEqual(read_bytes(self.host_path(exe + ".new")), read_bytes(self.program_file))

    # ---- the apply step of the real client

    def test_5_apply_waits_swaps_and_starts_the_new_program_in_its_folder(self):
        exe = self.install("Kelpa Apply")
        with open(self.host_path(exe + ".old"), "wb") as f:
            f.write(b"left by an earlier run")
        ready, stop = "C:\\bench\\wait.ready", "C:\\bench\\wait.stop"
        waiter = self.prefix.start([self.tool, "wait", ready, stop])
        self.assertTrue(bench.wait_for(lambda: os.path.exists(self.host_path(ready)), 60))
        with open(self.host_path(ready)) as f:
            pid = int(f.read())
        applier = self.apply(exe, pid, target=exe.upper() + "\\")
        time.sleep(2)
        self.assertEqual(read_bytes(self.host_path(exe)), read_bytes(self.client))  # still waiting
        self.assertEqual(self.records(), [])
        with open(self.host_path(stop), "w"):
            pass
        waiter.wait(timeout=60)
        self.assertTrue(bench.wait_for(lambda: self.records(), 60), "the new program was not started")
        applier.wait(timeout=60)
        record = self.records()[0]
        self.assertEqual(record["args"], [exe])
        self.assertEqual(record["cwd"].lower(), "c:\\program files\\kelpa apply")
        self.assertEqual(read_bytes(self.host_path(exe)), read_bytes(self.tool))
        self.assertFalse(os.path.exists(self.host_path(exe + ".new")))
        old = self.host_path(exe + ".old")
        self.assertFalse(os.path.exists(old) and read_bytes(old) == b"left by an earlier run")
        self.assertIn(" INFO update applied\n", self.prefix.log_text())

    def test_6_held_target_keeps_the_old_program(self):
        exe = self.install("Kelpa Held")
        failures = self.prefix.log_text().count(" ERROR apply-update replace failed\n")
        holder, stop = self.hold(exe, "read")
        try:
            start = time.monotonic()
            self.apply(exe, 4294967295).wait(timeout=120)  # no such process: no wait
            self.assertGreater(time.monotonic() - start, 9)  # 40 attempts, 250 ms apart
        finally:
            with open(self.host_path(stop), "w"):
                pass
            holder.wait(timeout=60)
        self.assertEqual(self.prefix.log_text().count(" ERROR apply-update replace failed\n"), failures + 1)
        self.assertEqual(read_bytes(self.host_path(exe)), read_bytes(self.client))
        self.assertEqual(read_bytes(self.host_path(exe + ".new")), read_bytes(self.tool))
        self.assertEqual(self.records(), [])

    def test_7_new_file_that_cannot_be_placed_brings_the_old_program_back(self):
        exe = self.install("Kelpa Back")
        failures = self.prefix.log_text().count(" ERROR apply-update replace failed\n")
        holder, stop = self.hold(exe + ".new", "none")
        try:
            applier = self.apply(exe, 4294967295)
            set_aside = bench.wait_for(lambda: os.path.exists(self.host_path(exe + ".old")), 8, step=0.02)
            applier.wait(timeout=120)
        finally:
            with open(self.host_path(stop), "w"):
                pass
            holder.wait(timeout=60)
        self.assertEqual(self.prefix.log_text().count(" ERROR apply-update replace failed\n"), failures + 1)
        self.assertNotIn("apply-update restore failed", self.prefix.log_text())
        # The client was set aside as Kelpa-TUN.exe.old during the attempts and is back at its name.
        self.assertTrue(set_aside)
        self.assertEqual(read_bytes(self.host_path(exe)), read_bytes(self.client))
        self.assertFalse(os.path.exists(self.host_path(exe + ".old")))
        self.assertEqual(read_bytes(self.host_path(exe + ".new")), read_bytes(self.tool))
        self.assertEqual(self.records(), [])


if __name__ == "__main__":
    bench.main()
