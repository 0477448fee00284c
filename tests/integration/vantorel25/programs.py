"""Helpers to run the built programs as child processes in tests."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def built_executable():
    path = os.environ.get("VT_TEST_EXE")
    if not path:
        raise RuntimeError("VT_TEST_EXE must name the built Vantorel25 executable")
    return path


class Running:
    """A started program whose standard output is collected as it arrives."""

    def __init__(self, argv, cwd, env=None):
        self.output = ""
        self.errors = ""
        self._lock = threading.Condition()
        self.process = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, "output"), daemon=True),
            threading.Thread(target=self._read, args=(self.process.stderr, "errors"), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, name):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self._lock:
                setattr(self, name, getattr(self, name) + chunk.decode("utf-8", "replace"))
                self._lock.notify_all()

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        with self._lock:
            while text not in self.output:
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None and text not in self.output:
                    if left <= 0:
                        raise AssertionError(f"timed out waiting for {text!r}; output so far:\n{self.output}\n{self.errors}")
                    self._lock.wait(0.05)
                    if self.process.poll() is not None and text not in self.output:
                        raise AssertionError(f"exited before {text!r}; output:\n{self.output}\n{self.errors}")
                self._lock.wait(min(left, 0.2))

    def send(self, sig):
        self.process.send_signal(sig)

    def finish(self, timeout=40):
        try:
            code = self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        for reader in self._readers:
            reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        return code


class Sandbox:
    """A private folder holding a copy of the executable, so files it writes beside itself stay
    in the test's own place."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vt-it-")
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        self.exe = os.path.join(self.bin, "Vantorel25")
        shutil.copy2(built_executable(), self.exe)
        self.cwd = os.path.join(self.root, "cwd")
        os.mkdir(self.cwd)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTOREL25_")
               and not k.startswith("DnsApi") and k not in ("NOTIFY_SOCKET",)}
        env.update(extra)
        return env

    def start(self, *args, env=None, argv_prefix=()):
        return Running(list(argv_prefix) + [self.exe, *args], cwd=self.cwd, env=env or self.env())

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class FakeDnsApi:
    """The scriptable HTTPS DNS API of tests/support, driven over its standard input."""

    SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "support", "fake_dns_api.py")

    def __init__(self, *options):
        """options: further command-line options of the server, such as "--close-every-answer"."""
        import json
        self._json = json
        self.process = subprocess.Popen(
            ["/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3", self.SCRIPT,
             "--port", "0", "--parent-pid", str(os.getpid()), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started = json.loads(self.process.stdout.readline())
        self.port = started["port"]
        self.ca = started["ca"]
        self.base = f"https://127.0.0.1:{self.port}"

    def command(self, **command):
        self.process.stdin.write(self._json.dumps(command) + "\n")
        self.process.stdin.flush()
        answer = self._json.loads(self.process.stdout.readline())
        if not answer.get("ok"):
            raise AssertionError(f"fake DNS API refused {command}: {answer}")
        return answer

    def route(self, method, path, *responses):
        self.command(cmd="route", method=method, path=path, responses=list(responses))

    def requests(self):
        return self.command(cmd="requests")["requests"]

    def wait_requests(self, count, timeout=20):
        return self.command(cmd="wait_requests", count=count, timeout=timeout)["requests"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()
