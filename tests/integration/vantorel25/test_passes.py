"""The service program doing real passes against the fake HTTPS DNS API."""

import fcntl
import os
import re
import signal
import struct
import subprocess
import time
import unittest

from programs import FakeDnsApi, Sandbox

STOP = "VantorelClient service stopping."


class Passes(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.api = FakeDnsApi()
        with open(os.path.join(self.sandbox.bin, "hostname.txt"), "w") as f:
            f.write("myhost")

    def tearDown(self):
        self.api.close()
        self.sandbox.close()

    def start(self, *args):
        return self.sandbox.start(f"--DnsApi:BaseAddress={self.api.base}", *args,
                                  env=self.sandbox.env(SSL_CERT_FILE=self.api.ca))

    def update_log_path(self):
        return os.path.join(self.sandbox.bin, "UpdateLog.txt")

    def update_log(self):
        with open(self.update_log_path(), "rb") as f:
            return f.read().decode("utf-8")

    def test_a_first_pass_creates_the_record_and_a_stop_ends_the_closing_wait(self):
        self.api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "203.0.113.7\r\n"})
        self.api.route("GET", "/api/Dns/myhost", {"status": 404})
        self.api.route("POST", "/api/Dns", {"status": 200, "body": "created"})
        run = self.start()
        run.wait_for("Update sent: myhost \u2192 203.0.113.7, server responded: created")
        time.sleep(0.2)  # the update log line follows the record; then the closing wait
        run.send(signal.SIGINT)
        self.assertEqual(run.finish(), 0)
        self.assertIn(STOP, run.output)
        self.assertNotIn("Error during IP fetch/update loop", run.output)
        # Beside the executable, not in the current directory.
        self.assertRegex(self.update_log(),
                         r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: Updated myhost: <none> \u2192 203\.0\.113\.7\r\n$")
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.cwd, "UpdateLog.txt")))
        requests = self.api.requests()
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("GET", "/api/Dns/current-ip"), ("GET", "/api/Dns/myhost"), ("POST", "/api/Dns")])
        self.assertEqual(len({r["connection"] for r in requests}), 1)  # one connection serves the pass
        post = requests[2]
        self.assertEqual(bytes.fromhex(post["body_hex"]), b'{ "name": "myhost" }')
        headers = {name.lower(): value for name, value in post["headers"]}
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(headers["content-length"], "20")

    def test_a_console_whose_reader_has_gone_loses_only_its_own_lines(self):
        # The reader of standard output goes before the pass logs anything (the current-IP
        # answer comes late); the pass still updates, and Ctrl+C still stops with exit code 0.
        self.api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "203.0.113.7", "delay": 1})
        self.api.route("GET", "/api/Dns/myhost", {"status": 404})
        self.api.route("POST", "/api/Dns", {"status": 200, "body": "created"})
        process = subprocess.Popen(
            [self.sandbox.exe, f"--DnsApi:BaseAddress={self.api.base}"], cwd=self.sandbox.cwd,
            env=self.sandbox.env(SSL_CERT_FILE=self.api.ca), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            seen = b""
            while b"Application started." not in seen:
                line = process.stdout.readline()
                self.assertTrue(line, seen)
                seen += line
            process.stdout.close()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and process.poll() is None and (
                    not os.path.exists(self.update_log_path()) or "\r\n" not in self.update_log()):
                time.sleep(0.05)
            self.assertIsNone(process.poll())  # not ended by the closed pipe
            self.assertRegex(self.update_log(), r": Updated myhost: <none> \u2192 203\.0\.113\.7\r\n$")
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(20), 0)
            self.assertEqual(process.stderr.read(), b"")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stderr.close()

    def test_a_stop_during_a_hanging_request_ends_it_at_once(self):
        self.api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "1.2.3.4", "delay": 90})
        run = self.start()
        self.api.wait_requests(1)
        time.sleep(0.2)
        started = time.monotonic()
        run.send(signal.SIGINT)
        self.assertEqual(run.finish(timeout=20), 0)
        self.assertLess(time.monotonic() - started, 10)
        out = run.output
        self.assertIn("Exception fetching current IP", out)
        self.assertIn("Error during IP fetch/update loop", out)
        self.assertIn(STOP, out)
        self.assertRegex(self.update_log(), r": Error: A task was canceled\.\r\n$")

    def test_an_update_whose_connection_is_reset_is_sent_once(self):
        self.api.route("GET", "/api/Dns/current-ip", {"body": "203.0.113.7"})
        self.api.route("GET", "/api/Dns/myhost", {"body": "198.51.100.1"})
        self.api.route("POST", "/api/Dns", {"reset": True}, {"body": "sent twice"})
        run = self.start()
        # A repetition would have been answered, and the pass would have succeeded.
        run.wait_for("Error during IP fetch/update loop")
        run.send(signal.SIGINT)
        self.assertEqual(run.finish(), 0)
        requests = self.api.requests()
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("GET", "/api/Dns/current-ip"), ("GET", "/api/Dns/myhost"),
                          ("POST", "/api/Dns")])
        message = (f"The connection to 127.0.0.1:{self.api.port} ended before the whole answer "
                   "arrived.")
        self.assertIn("fail: Vantorel25.Worker[0]\n      Error during IP fetch/update loop\n"
                      f"      Http::HttpRequestError: {message}", run.output)
        self.assertNotIn("Update sent", run.output)
        self.assertRegex(self.update_log(), r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: Error: " +
                         re.escape(message) + r"\r\n$")

    def test_an_update_succeeds_against_a_server_that_closes_after_every_answer(self):
        # Each answer ends with a TLS close alert and the connection's end, announced by no
        # header: every request needs a new connection, and the update goes out once.
        self.api.close()
        self.api = FakeDnsApi("--close-every-answer")
        self.api.route("GET", "/api/Dns/current-ip", {"body": "203.0.113.7"})
        self.api.route("GET", "/api/Dns/myhost", {"body": "198.51.100.1"})
        self.api.route("POST", "/api/Dns", {"body": "updated"})
        run = self.start()
        run.wait_for("Update sent: myhost \u2192 203.0.113.7, server responded: updated")
        run.send(signal.SIGINT)
        self.assertEqual(run.finish(), 0)
        self.assertNotIn("Error during IP fetch/update loop", run.output)
        requests = self.api.requests()
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("GET", "/api/Dns/current-ip"), ("GET", "/api/Dns/myhost"),
                          ("POST", "/api/Dns")])
        self.assertEqual(len({r["connection"] for r in requests}), 3)

    def test_the_base_address_is_a_prefix_or_refused_by_name(self):
        api = self.api.base
        cases = [
            # base address, the prefix of the paths sent (None: refused, nothing sent)
            (api + "#dns", None),
            (api + "?v=1", None),
            (api.replace("https://", "https://user:secret@"), None),
            (api + "/", ""),
            (api + "/dyn", "/dyn"),
            (api + "/dyn/", "/dyn"),
        ]
        for base, prefix in cases:
            with self.subTest(base=base):
                self.api.command(cmd="clear")
                # The site root answers like a web site; only the API's paths answer as the API.
                self.api.route("GET", "/", {"status": 200, "body": "<html>site</html>"})
                if prefix is not None:
                    self.api.route("GET", prefix + "/api/Dns/current-ip", {"body": "203.0.113.7"})
                    self.api.route("GET", prefix + "/api/Dns/myhost", {"status": 404})
                    self.api.route("POST", prefix + "/api/Dns", {"body": "created"})
                run = self.sandbox.start(f"--DnsApi:BaseAddress={base}",
                                         env=self.sandbox.env(SSL_CERT_FILE=self.api.ca))
                mark = ("Update sent: myhost \u2192 203.0.113.7, server responded: created"
                        if prefix is not None else "Exception fetching current IP")
                run.wait_for(mark)
                time.sleep(0.2)
                run.send(signal.SIGINT)
                self.assertEqual(run.finish(), 0)
                sent = [(r["method"], r["path"]) for r in self.api.requests()]
                if prefix is None:
                    self.assertEqual(sent, [])
                    self.assertIn("The setting 'DnsApi:BaseAddress' must be", run.output)
                    self.assertNotIn("secret", run.output)
                    self.assertNotIn("IP unchanged", run.output)
                else:
                    self.assertEqual(sent, [("GET", prefix + "/api/Dns/current-ip"),
                                            ("GET", prefix + "/api/Dns/myhost"),
                                            ("POST", prefix + "/api/Dns")])
                update_log = os.path.join(self.sandbox.bin, "UpdateLog.txt")
                if os.path.exists(update_log):
                    os.remove(update_log)

    def test_an_update_log_held_by_another_writer_stops_the_host_after_reporting_it(self):
        self.api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "1.2.3.4"})
        self.api.route("GET", "/api/Dns/myhost", {"status": 404})
        self.api.route("POST", "/api/Dns", {"status": 200, "body": "ok"})
        path = os.path.join(self.sandbox.bin, "UpdateLog.txt")
        holder = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            # An open-file-description write lock over the whole file, as our own writers take.
            fcntl.fcntl(holder, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
            run = self.start()
            # A failure ends with a failure, so that a supervisor restarts the service.
            self.assertEqual(run.finish(timeout=30), 1)
        finally:
            os.close(holder)
        out = run.output
        self.assertIn("Update sent: myhost", out)
        self.assertIn("Error during IP fetch/update loop", out)
        self.assertIn("fail: Hosting.Host[9]", out)
        self.assertIn("crit: Hosting.Host[10]", out)
        self.assertIn("because it is being used by another process", out)
        self.assertIn("Application is shutting down...", out)
        self.assertNotIn(STOP, out)

    def test_a_worker_that_fails_in_its_first_pass_fails_the_same_way_every_time(self):
        # The pass fails at once (the label is held by a writer), and so does its update-log
        # line (the log is a directory): the worker ends while the host is still starting.
        path = os.path.join(self.sandbox.bin, "hostname.txt")
        os.mkdir(os.path.join(self.sandbox.bin, "UpdateLog.txt"))
        holder = os.open(path, os.O_WRONLY)
        try:
            fcntl.fcntl(holder, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
            for attempt in range(8):
                with self.subTest(attempt=attempt):
                    run = self.start()
                    self.assertEqual(run.finish(timeout=30), 1, run.output + run.errors)
                    self.assertIn("fail: Hosting.Host[9]", run.output)
                    self.assertIn("crit: Hosting.Host[10]", run.output)
                    self.assertNotIn("Hosting.Host[11]", run.output)
                    self.assertEqual(run.errors, "")
        finally:
            os.close(holder)


if __name__ == "__main__":
    unittest.main()
