"""Vantorel25.exe started from a console under Wine (standard output a pipe): the start messages, a
pass, and Ctrl+C (kill -INT arrives as CTRL_C_EVENT) ending it with exit code 0."""

import re
import signal
import unittest

import wine

STARTED = "Application started. Press Ctrl+C to shut down."


class ConsoleRun(wine.WithInstalledService):
    def test_start_messages_a_pass_and_ctrl_c_ending_with_exit_code_zero(self):
        self.install.write("hostname.txt", b"myhost")
        self.install.remove("UpdateLog.txt")
        self.api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "203.0.113.7"})
        self.api.route("GET", "/api/Dns/myhost", {"status": 404})
        self.api.route("POST", "/api/Dns", {"status": 200, "body": "created"})
        run = wine.start(self.exe, f"--DnsApi:BaseAddress={self.api.base}",
                         cwd=self.install.folder)
        try:
            run.wait_for("Update sent: myhost \u2192 203.0.113.7, server responded: created",
                         timeout=wine.WAIT)
            wine.eventually(lambda: b"Updated myhost" in self.install.read_if_there("UpdateLog.txt"),
                            what="the update-log line")
            run.send(signal.SIGINT)
            code = run.finish(timeout=wine.WAIT)
        finally:
            if run.process.poll() is None:
                run.process.kill()
                run.process.wait()
        out = run.output.replace("\r\n", "\n")  # the C runtime's text mode on a pipe
        self.assertEqual(code, 0, run.output + run.errors)
        self.assertLess(out.index("VantorelClient service starting up."), out.index(STARTED))
        self.assertIn("info: Hosting.Lifetime[0]\n      " + STARTED + "\n", out)
        self.assertIn("      Hosting environment: Production\n", out)
        self.assertIn("      Content root path: C:\\Program Files\\Orrelane\n", out)
        self.assertEqual(out.count("Application is shutting down..."), 1)
        self.assertIn("info: Vantorel25.Worker[0]\n      VantorelClient service stopping.\n", out)
        self.assertNotIn("Error during IP fetch/update loop", out)
        self.assertRegex(self.install.read("UpdateLog.txt"),
                         re.compile(rb"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: Updated myhost: <none> "
                                    rb"\xe2\x86\x92 203\.0\.113\.7\r\n$"))
        self.assertEqual([(r["method"], r["path"]) for r in self.api.requests()],
                         [("GET", "/api/Dns/current-ip"), ("GET", "/api/Dns/myhost"),
                          ("POST", "/api/Dns")])


if __name__ == "__main__":
    unittest.main()
