"""The service program run in a console: start messages, stop on the console signals, exit codes."""

import ctypes
import os
import shutil
import signal
import subprocess
import time
import unittest

from programs import Sandbox

STARTED = "Application started. Press Ctrl+C to shut down."
SHUTTING_DOWN = "Application is shutting down..."
WORKER_START = "VantorelClient service starting up."
WORKER_STOP = "VantorelClient service stopping."


class ConsoleRun(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()

    def tearDown(self):
        self.sandbox.close()

    def test_start_messages_follow_the_worker_start_record(self):
        run = self.sandbox.start()
        run.wait_for("Content root path:")
        run.send(signal.SIGINT)
        self.assertEqual(run.finish(), 0)
        out = run.output
        self.assertLess(out.index(WORKER_START), out.index(STARTED))
        self.assertIn("      Hosting environment: Production\n", out)
        self.assertIn(f"      Content root path: {self.sandbox.cwd}\n", out)
        self.assertIn("info: Vantorel25.Worker[0]\n      " + WORKER_START, out)

    def test_each_console_stop_signal_stops_the_host_with_exit_code_zero(self):
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                run = self.sandbox.start()
                run.wait_for(STARTED)
                run.send(sig)
                self.assertEqual(run.finish(), 0, run.output + run.errors)
                self.assertIn(SHUTTING_DOWN, run.output)
                self.assertIn(WORKER_STOP, run.output)
                self.assertLess(run.output.index(SHUTTING_DOWN), len(run.output))

    def test_a_second_interrupt_during_the_stop_changes_nothing(self):
        run = self.sandbox.start()
        run.wait_for(STARTED)
        run.send(signal.SIGINT)
        run.send(signal.SIGINT)
        self.assertEqual(run.finish(), 0)
        self.assertEqual(run.output.count(SHUTTING_DOWN), 1)
        self.assertEqual(run.output.count(WORKER_STOP), 1)

    def test_a_second_stop_signal_at_any_moment_of_the_stop_changes_nothing(self):
        # Swept over the first 50 ms of the stop, up to the end of the process: the host gives
        # the signals back before the process has ended.
        for first, second in ((signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGTERM),
                              (signal.SIGINT, signal.SIGTERM)):
            for delay_ms in range(0, 51, 3):
                with self.subTest(first=first.name, second=second.name, delay_ms=delay_ms):
                    run = self.sandbox.start()
                    run.wait_for(STARTED)
                    run.send(first)
                    time.sleep(delay_ms / 1000)
                    if run.process.poll() is None:
                        run.send(second)
                    self.assertEqual(run.finish(), 0, run.output + run.errors)
                    self.assertEqual(run.output.count(WORKER_STOP), 1)

    def test_the_terminal_closing_starts_no_stop(self):
        run = self.sandbox.start()
        run.wait_for(STARTED)
        run.send(signal.SIGHUP)
        self.assertEqual(run.finish(), -signal.SIGHUP)
        self.assertNotIn(SHUTTING_DOWN, run.output)
        self.assertNotIn(WORKER_STOP, run.output)

    def test_a_failing_build_is_reported_with_exit_code_one(self):
        run = self.sandbox.start("-x=1")
        self.assertEqual(run.finish(), 1)
        self.assertIn("The short switch '-x=1' is not defined in the switch mappings.", run.errors)
        with open(os.path.join(self.sandbox.cwd, "appsettings.json"), "w") as f:
            f.write("{ not json")
        run = self.sandbox.start()
        self.assertEqual(run.finish(), 1)
        self.assertIn("Failed to load configuration from file", run.errors)

    def test_a_settings_file_nested_too_deep_fails_the_start_and_is_kept_out_on_reload(self):
        deep = '{"a":' * 100000 + "1" + "}" * 100000
        settings = os.path.join(self.sandbox.cwd, "appsettings.json")
        with open(settings, "w") as f:
            f.write(deep)
        run = self.sandbox.start()
        self.assertEqual(run.finish(), 1)
        self.assertIn(f"Failed to load configuration from file '{settings}'.", run.errors)
        self.assertIn("the settings file is nested deeper than 256 levels", run.errors)

        with open(settings, "w") as f:
            f.write('{"Logging": {"LogLevel": {"Default": "Information"}}}')
        run = self.sandbox.start()
        run.wait_for(STARTED)
        with open(settings, "w") as f:
            f.write(deep)
        run.wait_for("warn: Hosting.Host[12]")
        run.send(signal.SIGINT)
        self.assertEqual(run.finish(), 0, run.errors)
        self.assertIn(WORKER_STOP, run.output)

    def test_time_outs_beyond_the_clocks_range_bound_nothing(self):
        for value in ("9999999999", "999999999999"):
            with self.subTest(value=value):
                run = self.sandbox.start(f"--startupTimeoutSeconds={value}",
                                         f"--shutdownTimeoutSeconds={value}")
                run.wait_for(STARTED)
                run.send(signal.SIGINT)
                self.assertEqual(run.finish(), 0, run.errors)
                # The stop waited for the worker.
                self.assertLess(run.output.index(SHUTTING_DOWN), run.output.index(WORKER_STOP))
                self.assertEqual(run.errors, "")

    def test_a_start_up_time_out_fails_the_start(self):
        run = self.sandbox.start("--startupTimeoutSeconds=0")
        self.assertEqual(run.finish(), 1)
        self.assertIn("start-up time-out", run.errors)
        self.assertNotIn(WORKER_START, run.output)


class ServiceDecision(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()

    def tearDown(self):
        self.sandbox.close()

    def launcher(self, name):
        # A shell under another name: it stays the program's parent for its whole run.
        path = os.path.join(self.sandbox.root, name)
        shutil.copy2("/bin/sh", path)
        return path

    def test_a_parent_named_systemd_in_capitals_makes_it_a_service(self):
        sh = self.launcher("SYSTEMD")
        run = self.sandbox.start(argv_prefix=(sh, "-c", '"$0"; status=$?; exit $status'))
        # The service lifetime's start message, not the console's; SIGTERM is the service's stop.
        run.wait_for("Application started. Hosting environment: Production; Content root path: ")
        subprocess.run(["pkill", "-TERM", "-P", str(run.process.pid)])  # the program, not its shell
        self.assertEqual(run.finish(), 0, run.output + run.errors)
        self.assertNotIn(STARTED, run.output)
        self.assertIn(WORKER_STOP, run.output)

    def test_a_parent_with_another_name_leaves_it_a_console_program(self):
        sh = self.launcher("systemd-like")
        run = self.sandbox.start(argv_prefix=(sh, "-c", '"$0"; status=$?; exit $status'))
        run.wait_for(STARTED)
        run.process.send_signal(signal.SIGINT)  # reaches the shell only; stop the program too
        subprocess.run(["pkill", "-INT", "-f", self.sandbox.exe])
        run.finish()
        self.assertIn(WORKER_STOP, run.output)

    def test_a_parent_that_has_exited_leaves_it_a_console_program(self):
        # The launcher named SYSTEMD forks a subshell and exits; the subshell waits until the
        # launcher is gone, then becomes the program. The orphan is adopted by this test process.
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_CHILD_SUBREAPER = 36
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        out_path = os.path.join(self.sandbox.root, "out.txt")
        try:
            sh = self.launcher("SYSTEMD")
            subprocess.run([sh, "-c", f'(sleep 0.3; exec "$0" > {out_path} 2>&1) & exit 0', self.sandbox.exe],
                           cwd=self.sandbox.cwd, env=self.sandbox.env(), check=True)
            text = ""
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and STARTED not in text and "failed" not in text:
                time.sleep(0.05)
                with open(out_path, "a+") as f:
                    f.seek(0)
                    text = f.read()
            subprocess.run(["pkill", "-INT", "-f", self.sandbox.exe])
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    pid, _ = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    break
                if pid == 0:
                    time.sleep(0.05)
        finally:
            libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        self.assertIn(STARTED, text)
        self.assertNotIn("Stopped without starting", text)


if __name__ == "__main__":
    unittest.main()
