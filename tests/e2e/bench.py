"""Process-level test bench: real Windows programs of the test build under Wine.

Wine sets ProgramData, ProgramFiles and TEMP itself, so each suite gets its own copy of the build's
prefix and with it its own C:\\ProgramData and its own wineserver.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid


class Suite(unittest.TestCase):
    """The class fixture of the end-to-end suites. A suite builds what it needs in `set_up_suite` and
    registers how to undo each piece with `closing` as soon as it exists; the pieces are undone in
    reverse order when the suite ends, and also when `set_up_suite` fails halfway, so a failed start
    never leaves a wineserver, a server or a namespace behind."""

    @classmethod
    def setUpClass(cls):
        cls._closers = []
        try:
            cls.set_up_suite()
        except BaseException:
            cls.close_suite()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.close_suite()

    @classmethod
    def set_up_suite(cls):
        pass

    @classmethod
    def closing(cls, close):
        """Runs `close` when the suite ends, before what was registered earlier; returns it."""
        cls._closers.append(close)
        return close

    @classmethod
    def close_suite(cls):
        while cls._closers:
            close = cls._closers.pop()
            try:
                close()
            except Exception:  # noqa: BLE001 - every closer runs
                pass


def pristine_prefix(build_dir, wine_run):
    """The prefix every suite copies: made once per build, then never started again, so a copy never
    races with a running program (the unit tests use the build's own prefix)."""
    base = os.path.join(build_dir, "e2e-base-prefix")
    with open(base + ".e2e-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ready = os.path.join(base, ".kelpa-ready")
        if not os.path.exists(ready):
            env = dict(os.environ, KELPA_WINEPREFIX=base)
            subprocess.run([wine_run, "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            # The server writes the registry when it ends; wait for that before anyone copies.
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=base),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=base),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            open(ready, "w").close()
    return base


class Prefix:
    def __init__(self, build_dir):
        self.build_dir = build_dir
        self.wine_run = os.path.join(build_dir, "wine-run")
        self.base = pristine_prefix(build_dir, self.wine_run)
        self.tmp = tempfile.mkdtemp(prefix="kelpa-e2e-")
        self.path = os.path.join(self.tmp, "prefix")
        shutil.copytree(self.base, self.path, symlinks=True)
        self.env = dict(os.environ, KELPA_WINEPREFIX=self.path)
        # scripts/test gives the Windows unit tests a display; a suite gets one only when it asks
        # for its own (window_bench), so no box of a display-less suite can block it.
        self.env.pop("KELPA_DISPLAY", None)

    def run(self, argv, timeout=60):
        """Runs a program to its end; returns (exit code, stdout text). A hang fails the test."""
        out = os.path.join(self.tmp, "stdout.txt")
        with open(out, "wb") as f:
            proc = subprocess.run([self.wine_run] + argv, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=f, stderr=subprocess.DEVNULL, timeout=timeout)
        with open(out, "rb") as f:
            return proc.returncode, f.read().decode("utf-8", "replace")

    def start(self, argv):
        return subprocess.Popen([self.wine_run] + argv, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def c_drive(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def program_data(self, *parts):
        return self.c_drive("ProgramData", *parts)

    def log_text(self):
        logs = self.program_data("KelpaTun", "logs")
        text = ""
        if os.path.isdir(logs):
            for name in sorted(os.listdir(logs)):
                if name.startswith("app-"):
                    with open(os.path.join(logs, name), encoding="utf-8") as f:
                        text += f.read()
        return text

    def close(self):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=self.path),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)


def wait_for(predicate, timeout=30.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def build_dir():
    return os.environ["KELPA_BUILD_DIR"]


def wintun_relay(build):
    """The Linux helper of the stand-in wintun.dll's packet sessions, from the native tree
    (KELPA_WINTUN_RELAY, or build/native beside this build)."""
    path = os.path.abspath(os.environ.get("KELPA_WINTUN_RELAY") or os.path.join(
        build, "..", "native", "tests", "bench", "wintun", "kelpa_wintun_relay"))
    if not os.access(path, os.X_OK):
        raise RuntimeError("the stand-in's helper is missing at %s: build the native tree" % path)
    return path


class Namespace:
    """A named network namespace with its loopback up, for the far side of a veth pair."""

    def __init__(self, role):
        self.name = "kelpa-%s-%s" % (role, uuid.uuid4().hex[:6])
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run(["ip", "link", "set", "lo", "up"], check=True)

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name] + argv

    def run(self, argv, timeout=60, **kw):
        return subprocess.run(self.argv(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, **kw)

    def text(self, argv):
        return self.run(argv).stdout.decode("utf-8", "replace")

    def close(self):
        subprocess.run(["ip", "netns", "delete", self.name], stderr=subprocess.DEVNULL)


def run_in_own_network_namespace(script):
    """Runs `script` again inside `unshare -n` with loopback up, unless it already is there. A
    wineserver answers for the namespace it started in, so the pristine prefix is made out here."""
    if os.environ.get("KELPA_E2E_NETNS") == "1":
        ip = shutil.which("ip") or "/usr/sbin/ip"
        subprocess.run([ip, "link", "set", "lo", "up"], check=True)
        # A stand-in physical network: a default route on a veth, as a machine on a network has, for
        # the core to bind its own sockets to. The unreachable default before it keeps every far
        # address failing at once, as it did with no route at all.
        for args in (["link", "add", "kelpa-phys", "type", "veth", "peer", "name", "kelpa-gw"],
                     ["addr", "add", "10.200.0.1/30", "dev", "kelpa-phys"], ["link", "set", "kelpa-gw", "up"],
                     ["link", "set", "kelpa-phys", "up"], ["route", "add", "unreachable", "default", "metric", "1"],
                     ["route", "add", "default", "via", "10.200.0.2", "dev", "kelpa-phys", "metric", "100"]):
            subprocess.run([ip] + args, check=True)
        return
    build = build_dir()
    pristine_prefix(build, os.path.join(build, "wine-run"))
    env = dict(os.environ, KELPA_E2E_NETNS="1")
    # Without root, a user namespace maps this user to root inside, which may then own the network.
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]
    code = subprocess.call(unshare + [sys.executable, os.path.abspath(script)] + sys.argv[1:], env=env)
    sys.exit(code)


def main():
    unittest.main(verbosity=2)
