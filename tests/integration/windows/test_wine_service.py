"""Vantorel25.exe installed in C:\\Program Files\\Orrelane\\ and run as a Windows service by Wine's
service control manager: a first pass over WinHTTP and TLS, the update log, the stop, and the
entries that the service wrote to the event log."""

import os
import re
import unittest

import wine

UPDATE_LINE = re.compile(
    rb"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: Updated myhost: <none> \xe2\x86\x92 203\.0\.113\.7\r\n$")
ERROR_SERVICE_SPECIFIC_ERROR = 1066


class ServiceRun(wine.WithInstalledService):
    def setUp(self):
        self.api.command(cmd="clear")
        for name in ("hostname.txt", "UpdateLog.txt"):
            self.install.remove(name)
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.delete()

    def register(self):
        self.service = wine.Service(
            f'"{self.exe}" --DnsApi:BaseAddress={self.api.base}')
        return self.service

    def test_a_first_pass_updates_the_record_and_sc_stop_ends_the_service(self):
        self.install.write("hostname.txt", b"myhost")
        self.api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "203.0.113.7\r\n"})
        self.api.route("GET", "/api/Dns/myhost", {"status": 404})
        self.api.route("POST", "/api/Dns", {"status": 200, "body": "created"})
        log = wine.ServicesLog()
        service = self.register()
        service.start()
        service.wait_state(4)
        requests = self.api.wait_requests(3)
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("GET", "/api/Dns/current-ip"), ("GET", "/api/Dns/myhost"),
                          ("POST", "/api/Dns")])
        post = requests[2]
        self.assertEqual(bytes.fromhex(post["body_hex"]), b'{ "name": "myhost" }')
        headers = {name.lower(): value for name, value in post["headers"]}
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(headers["content-length"], "20")
        self.assertEqual(headers["host"], f"localhost:{self.api.port}")
        self.assertTrue(all(r["tls"] for r in requests))
        # The update-log line follows the POST's answer.
        line = wine.eventually(lambda: self.install.read_if_there("UpdateLog.txt"),
                               what="the update-log line")
        self.assertRegex(line, UPDATE_LINE)

        service.stop()
        status = service.wait_state(1)
        self.assertEqual(status["WIN32_EXIT_CODE"], 0)
        self.assertRegex(self.install.read("UpdateLog.txt"), UPDATE_LINE)  # nothing more
        self.assertEqual(len(self.api.requests()), 3)

        entries = log.wait_for("Service stopped successfully.")
        entries = log.entries()
        self.assertEqual([e for e in entries if e[0] == service.name],
                         [(service.name, "information", 0, "Service started successfully."),
                          (service.name, "information", 0, "Service stopped successfully.")])
        # The worker's information records (start, update sent, stop) make no entry.
        self.assertEqual([e for e in entries if e[0] != service.name], [])

    def test_a_missing_hostname_file_is_a_warning_under_the_program_source(self):
        log = wine.ServicesLog()
        service = self.register()
        service.start()
        service.wait_state(4)
        # As Wine's trace shows it: CR, LF and backslashes escaped.
        entries = log.wait_for("hostname.txt not found at")
        self.assertEqual(entries[0][:3], ("Vantorel25", "warning", 0))
        self.assertEqual(entries[0][3],
                         "Category: Vantorel25.Worker\\r\\nEventId: 0\\r\\n\\r\\n"
                         "hostname.txt not found at C:\\\\Program Files\\\\Orrelane\\\\hostname.txt\\r\\n")
        service.stop()
        self.assertEqual(service.wait_state(1)["WIN32_EXIT_CODE"], 0)
        self.assertEqual(self.api.requests(), [])

    def test_a_worker_that_fails_for_good_leaves_the_service_stopped_with_an_error(self):
        # The update is refused, and the update log cannot take the error line: the worker ends.
        self.install.write("hostname.txt", b"myhost")
        os.mkdir(self.install.path("UpdateLog.txt"))
        self.api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "203.0.113.7"})
        self.api.route("GET", "/api/Dns/myhost", {"status": 404})
        self.api.route("POST", "/api/Dns", {"status": 500, "body": "no"})
        log = wine.ServicesLog()
        service = self.register()
        service.start()
        status = service.wait_state(1)
        self.assertNotEqual(status["WIN32_EXIT_CODE"], 0)
        self.assertEqual(status["WIN32_EXIT_CODE"], ERROR_SERVICE_SPECIFIC_ERROR)
        self.assertEqual(status["SERVICE_EXIT_CODE"], 1)
        failures = log.wait_for("A hosted service failed while running.")
        self.assertEqual(failures[0][:2], ("Vantorel25", "error"))


if __name__ == "__main__":
    unittest.main()
