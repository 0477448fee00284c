"""The service program run as a systemd service: the notification protocol, SIGTERM as the stop,
and the event-log entries that syslog receives."""

import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest

from programs import Sandbox

SERVICE_STARTED = "Application started. Hosting environment: Production; Content root path: "
CONSOLE_STARTED = "Application started. Press Ctrl+C to shut down."
SHUTTING_DOWN = "Application is shutting down..."
WORKER_START = "VantorelClient service starting up."
WORKER_STOP = "VantorelClient service stopping."
NOT_FOUND = "hostname.txt not found at "


class DatagramListener:
    """A datagram socket bound to a path, standing for systemd's notification socket or for the
    system log's /dev/log."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)

    def receive(self, timeout=20):
        self.socket.settimeout(timeout)
        try:
            return self.socket.recv(65536).decode("utf-8", "replace")
        except socket.timeout:
            return None

    def receive_until(self, predicate, timeout=20):
        """Datagrams until one satisfies the predicate (that one included)."""
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.receive(max(0.05, deadline - time.monotonic()))
            if message is None:
                break
            got.append(message)
            if predicate(message):
                return got
        raise AssertionError(f"no matching datagram; received {got!r}")

    def close(self):
        self.socket.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


def program_pid(run, exe, timeout=20):
    """The program's process: the child of the launcher shell that runs the executable."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid = run.process.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except FileNotFoundError:
            children = []
        for child in children:
            try:
                if os.readlink(f"/proc/{child}/exe") == exe:
                    return child
            except OSError:
                pass
        time.sleep(0.02)
    raise AssertionError("the program did not start under its launcher")


def can_use_private_dev():
    """Whether this test may give a program a /dev of its own (root, mount namespaces)."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs tmpfs /dev"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


class ServiceRun(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.launcher_path = os.path.join(self.sandbox.root, "systemd")
        shutil.copy2("/bin/sh", self.launcher_path)
        self.notify = DatagramListener(os.path.join(self.sandbox.root, "notify"))

    def tearDown(self):
        self.notify.close()
        self.sandbox.close()

    def start(self, *args, notify=True, script='"$0" "$@"; exit $?', prefix=(), launcher=None):
        # A shell named like the manager stays the program's parent for its whole run.
        env = self.sandbox.env(**({"NOTIFY_SOCKET": self.notify.path} if notify else {}))
        argv_prefix = (*prefix, launcher or self.launcher_path, "-c", script)
        return self.sandbox.start(*args, env=env, argv_prefix=argv_prefix)

    def test_ready_after_the_start_and_sigterm_stops_with_stopping_and_exit_code_zero(self):
        run = self.start()
        self.assertEqual(self.notify.receive(), "READY=1")
        run.wait_for(SERVICE_STARTED)
        run.wait_for(NOT_FOUND)
        os.kill(program_pid(run, self.sandbox.exe), signal.SIGTERM)
        self.assertEqual(self.notify.receive(), "STOPPING=1")
        self.assertEqual(run.finish(), 0, run.output + run.errors)
        out = run.output
        # The worker's records still reach the console (the journal, under systemd).
        self.assertIn("info: Vantorel25.Worker[0]\n      " + WORKER_START, out)
        self.assertIn("warn: Vantorel25.Worker[0]\n      " + NOT_FOUND, out)
        self.assertIn(f"      {SERVICE_STARTED}{self.sandbox.cwd}\n", out)
        self.assertNotIn(CONSOLE_STARTED, out)
        self.assertLess(out.index(WORKER_START), out.index(SERVICE_STARTED))
        self.assertEqual(out.count(SHUTTING_DOWN), 1)
        self.assertIn(WORKER_STOP, out)
        self.assertIsNone(self.notify.receive(timeout=0.2))  # nothing after STOPPING=1

    def test_without_a_notify_socket_it_runs_and_stops_on_sigterm(self):
        run = self.start(notify=False)
        run.wait_for(SERVICE_STARTED)
        os.kill(program_pid(run, self.sandbox.exe), signal.SIGTERM)
        self.assertEqual(run.finish(), 0, run.output + run.errors)
        self.assertIn(WORKER_STOP, run.output)
        self.assertIsNone(self.notify.receive(timeout=0.1))

    def test_interrupt_and_quit_are_no_console_events_in_a_service(self):
        for sig in (signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                run = self.start()
                self.assertEqual(self.notify.receive(), "READY=1")
                run.wait_for(SERVICE_STARTED)
                os.kill(program_pid(run, self.sandbox.exe), sig)
                # The signal's default action ends the program; the shell reports 128 + number.
                self.assertEqual(run.finish(), 128 + sig)
                self.assertNotIn(SHUTTING_DOWN, run.output)

    def test_a_worker_failure_ends_the_service_with_exit_code_one(self):
        # So that Restart=on-failure restarts it. The pass fails (the label is held by a writer),
        # and so does its update-log line (the log is a folder).
        label = os.path.join(self.sandbox.bin, "hostname.txt")
        os.mkdir(os.path.join(self.sandbox.bin, "UpdateLog.txt"))
        holder = os.open(label, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            fcntl.fcntl(holder, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
            run = self.start()
            self.assertEqual(run.finish(), 1, run.output + run.errors)
        finally:
            os.close(holder)
        self.assertIn("fail: Hosting.Host[9]", run.output)
        self.assertIn("crit: Hosting.Host[10]", run.output)

    def test_a_notify_socket_that_nobody_listens_on_fails_the_start(self):
        env = self.sandbox.env(NOTIFY_SOCKET=os.path.join(self.sandbox.root, "missing"))
        run = self.sandbox.start(env=env, argv_prefix=(self.launcher_path, "-c", '"$0"; exit $?'))
        self.assertEqual(run.finish(), 1)
        self.assertIn("Stopped without starting", run.errors)
        self.assertNotIn(WORKER_START, run.output)

    @unittest.skipUnless(can_use_private_dev(), "needs root and mount namespaces for a private /dev/log")
    def test_event_log_entries_reach_syslog(self):
        log = DatagramListener(os.path.join(self.sandbox.root, "log"))
        # The program gets a /dev of its own whose log is the test's socket.
        private_dev = f'mount -t tmpfs tmpfs /dev && ln -s {log.path} /dev/log && '
        prefix = ("unshare", "-m", "--propagation", "private")

        run = self.start("--applicationName=VtSyslogTest", script=private_dev + '"$0" "$@"; exit $?',
                         prefix=prefix)
        pid = program_pid(run, self.sandbox.exe)
        got = log.receive_until(lambda m: NOT_FOUND in m)
        os.kill(pid, signal.SIGTERM)
        got += log.receive_until(lambda m: "Service stopped successfully." in m)
        self.assertEqual(run.finish(), 0, run.output + run.errors)
        # info (6) and warning (4) of the daemon facility (3), under the application's name.
        self.assertTrue(any(m.startswith("<30>") and m.endswith(f" VtSyslogTest[{pid}]: Service started successfully.")
                            for m in got), got)
        warning = next(m for m in got if NOT_FOUND in m)
        self.assertTrue(warning.startswith("<28>"), warning)
        self.assertIn(f" VtSyslogTest[{pid}]: Category: Vantorel25.Worker\nEventId: 0\n\n{NOT_FOUND}", warning)
        self.assertNotIn("\r", warning)
        self.assertFalse(any(WORKER_START in m for m in got))  # information stays off the event log

        # Run in a console, the entries go under the logging facility's default source.
        console_launcher = os.path.join(self.sandbox.root, "plain-sh")
        shutil.copy2("/bin/sh", console_launcher)
        run = self.start(notify=False, script=private_dev + '"$0" "$@"; exit $?', prefix=prefix,
                         launcher=console_launcher)
        pid = program_pid(run, self.sandbox.exe)
        got = log.receive_until(lambda m: NOT_FOUND in m)
        run.wait_for(CONSOLE_STARTED)
        os.kill(pid, signal.SIGINT)
        self.assertEqual(run.finish(), 0, run.output + run.errors)
        self.assertIn(f" Vantorel25-Console[{pid}]: Category: Vantorel25.Worker\nEventId: 0\n", got[-1])
        self.assertFalse(any("Service started" in m for m in got))
        log.close()

    @unittest.skipUnless(can_use_private_dev(), "needs root and mount namespaces for a private /dev/log")
    def test_a_start_that_fails_as_a_service_reaches_syslog_too(self):
        log = DatagramListener(os.path.join(self.sandbox.root, "log"))
        private_dev = f'mount -t tmpfs tmpfs /dev && ln -s {log.path} /dev/log && '
        with open(os.path.join(self.sandbox.cwd, "appsettings.json"), "w") as f:
            f.write("{ not json")
        run = self.start("--applicationName=VtSyslogFail", script=private_dev + '"$0" "$@"; exit $?',
                         prefix=("unshare", "-m", "--propagation", "private"))
        self.assertEqual(run.finish(), 1, run.output + run.errors)
        self.assertIn("Failed to load configuration from file", run.errors)  # as before
        got = log.receive_until(lambda m: "Building the host failed." in m)
        log.close()
        # An error (3) of the daemon facility (3), under the application's name.
        entry = got[-1]
        self.assertTrue(entry.startswith("<27>"), entry)
        self.assertIn(" VtSyslogFail[", entry)
        self.assertIn("Category: Hosting.Host\nEventId: 15\n\nBuilding the host failed.\n", entry)
        self.assertIn("Failed to load configuration from file", entry)


if __name__ == "__main__":
    unittest.main()
