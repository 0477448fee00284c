"""Helpers for running the Windows programs for real under Wine: the prefix of the test session,
the installation folder, the service control manager, the event log as Wine traces it, the trusted
test DNS API and a hold on a file's reads.

The tests run inside the Wine session of scripts/wine-session.sh (scripts/test-all.sh uses it):
one persistent wineserver for the prefix, whose services.exe was started with the event-log debug
channel and its standard error going to the file named by VT_WINE_SERVICES_LOG.
"""

import ctypes
import itertools
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vantorel25"))
from programs import FakeDnsApi, Running  # noqa: E402  (shared with the Linux runs)

WINE = "/usr/lib/wine/wine64"
WAIT = 30  # seconds; a bound on every wait, never a measurement
INSTALL_DIR = "C:\\Program Files\\Orrelane"
SKIP_CODE = 77  # the test runner's exit code when no Wine session is there


def session_problem():
    """Why these tests cannot run here, or None."""
    for name in ("WINEPREFIX", "VT_WINE_SERVICES_LOG"):
        if not os.environ.get(name):
            return f"{name} is not set: run under scripts/wine-session.sh"
    if not os.path.exists(WINE):
        return f"{WINE} is missing"
    return None


def required(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} must be set")
    return value


def wine_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VANTOREL25_") and not k.startswith("DnsApi")}
    env["WINEDEBUG"] = "-all"
    env.update(extra)
    return env


def run(*args, stdin=b"", cwd=None, timeout=WAIT):
    """Runs a Windows program to its end: (exit code, standard output, standard error)."""
    result = subprocess.run([WINE, *args], input=stdin, capture_output=True, cwd=cwd,
                            env=wine_env(), timeout=timeout)
    return (result.returncode, result.stdout.decode("utf-8", "replace"),
            result.stderr.decode("utf-8", "replace"))


def start(*args, cwd=None):
    """A Windows program that keeps running; its output is collected as it arrives."""
    return Running([WINE, *args], cwd=cwd, env=wine_env())


def windows_path(unix_path):
    """The path of a Linux file as Windows programs under Wine see it (drive Z: is /)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def eventually(condition, timeout=WAIT, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Installation:
    """C:\\Program Files\\Orrelane\\ in the prefix: the programs and the files they use there.
    Everything it put there is removed again by clean()."""

    def __init__(self):
        self.folder = os.path.join(required("WINEPREFIX"), "drive_c", "Program Files", "Orrelane")
        os.makedirs(self.folder, exist_ok=True)

    def install(self, executable):
        shutil.copy2(executable, self.folder)
        return INSTALL_DIR + "\\" + os.path.basename(executable)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def read_if_there(self, name):
        try:
            return self.read(name)
        except FileNotFoundError:
            return b""

    def remove(self, name):
        path = self.path(name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)

    def clean(self):
        shutil.rmtree(self.folder, ignore_errors=True)


_names = itertools.count(1)


class Service:
    """A service registered with Wine's service control manager through sc; delete() stops it if
    it still runs and removes it."""

    STATES = {1: "STOPPED", 2: "START_PENDING", 3: "STOP_PENDING", 4: "RUNNING"}

    def __init__(self, bin_path):
        self.name = f"VtWine{os.getpid()}x{next(_names)}"
        code, out, err = run("sc", "create", self.name, "binPath=", bin_path)
        if code != 0:
            raise AssertionError(f"sc create failed ({code}): {out}{err}")
        self.deleted = False

    def sc(self, command):
        return run("sc", command, self.name)

    def query(self):
        """STATE, WIN32_EXIT_CODE and SERVICE_EXIT_CODE as numbers."""
        code, out, err = self.sc("query")
        if code != 0:
            raise AssertionError(f"sc query failed ({code}): {out}{err}")
        fields = dict(re.findall(r"^\s*([A-Z0-9_]+)\s*:\s*(\d+)", out, re.MULTILINE))
        return {key: int(fields[key]) for key in ("STATE", "WIN32_EXIT_CODE", "SERVICE_EXIT_CODE")}

    def wait_state(self, state, timeout=WAIT):
        seen = []

        def reached():
            status = self.query()
            seen.append(status["STATE"])
            return status if status["STATE"] == state else None

        try:
            return eventually(reached, timeout, f"{self.name} to reach state {state}")
        except AssertionError:
            raise AssertionError(f"{self.name} never reached {self.STATES[state]}; states seen: "
                                 f"{sorted(set(seen))}") from None

    def start(self):
        code, out, err = self.sc("start")
        if code != 0:
            raise AssertionError(f"sc start failed ({code}): {out}{err}")

    def stop(self):
        code, out, err = self.sc("stop")
        if code != 0:
            raise AssertionError(f"sc stop failed ({code}): {out}{err}")

    def delete(self):
        if self.deleted:
            return
        try:
            state = self.query()["STATE"]
            if state == 2:
                self.wait_state(4)  # a stop fails while the start is pending
                state = 4
            if state == 4:
                self.sc("stop")
            if state != 1:
                self.wait_state(1)
        finally:
            self.sc("delete")
            self.deleted = True


class ServicesLog:
    """What the services of the session wrote to the event log, as Wine's event-log channel traces
    it on the standard error of services.exe (Wine stores no entry): the lines written after this
    object was made. Services run one at a time in these tests, so those lines are ours."""

    REGISTER = re.compile(r'RegisterEventSourceW \(\(null\),L"(.*)"\)')
    # fixme:advapi:ReportEventW (handle,type,category,event id,...)
    REPORT = re.compile(r"fixme:advapi:ReportEventW \((\w+),0x(\w+),0x(\w+),0x(\w+),")
    TEXT = re.compile(r'(?:trace|warn|err):eventlog:ReportEventW L"(.*)"$')
    TYPES = {0x1: "error", 0x2: "warning", 0x4: "information"}

    def __init__(self):
        self.path = required("VT_WINE_SERVICES_LOG")
        self.offset = os.path.getsize(self.path)

    def lines(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return f.read().decode("utf-8", "replace").splitlines()

    def entries(self):
        """(source, type, event id, text) of each entry, in order."""
        entries = []
        source = None
        kind = None
        event_id = None
        for line in self.lines():
            if m := self.REGISTER.search(line):
                source = m.group(1)
            elif m := self.REPORT.search(line):
                kind = self.TYPES.get(int(m.group(2), 16), m.group(2))
                event_id = int(m.group(4), 16)
            elif m := self.TEXT.search(line):
                entries.append((source, kind, event_id, m.group(1)))
        return entries

    def wait_for(self, text, timeout=WAIT):
        return eventually(lambda: [e for e in self.entries() if text in e[3]], timeout,
                          f"an event-log entry with {text!r}; entries: {self.entries()}")


class TrustedDnsApi(FakeDnsApi):
    """The fake DNS API of tests/support, reached as https://localhost:PORT, whose CA the prefix's
    Root stores trust (the CA is kept in the build folder, so the stores do not grow per run)."""

    def __init__(self):
        cert_dir = os.path.join(required("VT_WINE_E2E_STATE"), "certs")
        os.makedirs(cert_dir, exist_ok=True)
        super().__init__("--cert-dir", cert_dir)
        code, out, err = run(required("VT_TRUST_TEST_CA_EXE"), windows_path(self.ca))
        if code != 0:
            self.close()
            raise AssertionError(f"trust_test_ca failed ({code}): {out}{err}")
        # Wine ignores address names in certificates: the name is what it checks.
        self.base = f"https://localhost:{self.port}"


class WithInstalledService(unittest.TestCase):
    """Vantorel25.exe installed in C:\\Program Files\\Orrelane\\ and a trusted test DNS API, for
    the tests of a class; both are gone again after them."""

    @classmethod
    def setUpClass(cls):
        cls.api = TrustedDnsApi()
        cls.install = Installation()
        cls.exe = cls.install.install(required("VT_VANTOREL25_EXE"))

    @classmethod
    def tearDownClass(cls):
        cls.api.close()
        cls.install.clean()


class ReadHold:
    """Holds the first read of a file by another process until release(), through fanotify's
    permission events (root only). Every other read goes through at once. Reads only: an open
    would be held inside the wineserver, which would stop all of Wine."""

    FAN_CLOEXEC = 0x1
    FAN_CLASS_CONTENT = 0x4
    FAN_MARK_ADD = 0x1
    FAN_ACCESS_PERM = 0x20000
    FAN_ALLOW = 0x1
    AT_FDCWD = -100
    EVENT = struct.Struct("IBBHQii")  # struct fanotify_event_metadata
    RESPONSE = struct.Struct("iI")  # struct fanotify_response

    @classmethod
    def unavailable_reason(cls):
        if os.geteuid() != 0:
            return "holding a read needs root (fanotify)"
        libc = ctypes.CDLL(None, use_errno=True)
        fd = libc.fanotify_init(cls.FAN_CLASS_CONTENT | cls.FAN_CLOEXEC, os.O_RDONLY)
        if fd < 0:
            return f"fanotify is not available here: {os.strerror(ctypes.get_errno())}"
        os.close(fd)
        return None

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                       ctypes.c_char_p]
        self.fd = libc.fanotify_init(self.FAN_CLASS_CONTENT | self.FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, self.FAN_ACCESS_PERM, self.AT_FDCWD,
                              os.fsencode(path)) != 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "fanotify_mark", path)
        self.held_pid = None
        self._held_fd = None
        self._changed = threading.Condition()
        self._released = False
        self._closing = False
        self._thread = threading.Thread(target=self._answer, daemon=True)
        self._thread.start()

    def _allow(self, event_fd):
        os.write(self.fd, self.RESPONSE.pack(event_fd, self.FAN_ALLOW))
        os.close(event_fd)

    def _answer(self):
        while True:
            with self._changed:
                if self._closing:
                    return
                if self._released and self._held_fd is not None:
                    self._allow(self._held_fd)
                    self._held_fd = None
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            data = os.read(self.fd, 4096)
            offset = 0
            while offset < len(data):
                length, _, _, _, _, event_fd, pid = self.EVENT.unpack_from(data, offset)
                offset += length
                with self._changed:
                    if self.held_pid is None and pid != os.getpid() and not self._released:
                        self.held_pid = pid
                        self._held_fd = event_fd
                        self._changed.notify_all()
                        continue
                self._allow(event_fd)

    def wait_held(self, timeout=WAIT):
        """The process whose read is held, once one is."""
        with self._changed:
            if not self._changed.wait_for(lambda: self.held_pid is not None, timeout):
                raise AssertionError("no process read the file")
            return self.held_pid

    def release(self):
        with self._changed:
            self._released = True

    def close(self):
        self.release()
        try:
            eventually(lambda: self._held_fd is None, what="the held read to go on")
        finally:
            with self._changed:
                self._closing = True
            self._thread.join(WAIT)
            os.close(self.fd)  # lets every read that is still waiting go on
