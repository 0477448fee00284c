"""Keskarin.exe under Wine with piped input: a refusal, then a label, and the exact bytes in
C:\\Program Files\\Orrelane\\hostname.txt; and its write refused while the running service reads
that file."""

import os
import unittest

import wine

PROMPT = "Enter the hostname (Letters and Numbers only):"
REFUSAL = "Invalid input. Please use only letters and numbers."
FILE = wine.INSTALL_DIR + "\\hostname.txt"


def confirmation(label):
    return f"{label}.{wine.required('VT_KESKARIN_ZONE')} is your Hostname/Dynamic DNS Record"


class KeskarinRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.install = wine.Installation()
        cls.keskarin = cls.install.install(wine.required("VT_KESKARIN_EXE"))

    @classmethod
    def tearDownClass(cls):
        cls.install.clean()

    def test_a_refused_line_then_a_label_writes_exactly_the_label(self):
        self.install.write("hostname.txt", b"an older and much longer label")
        code, out, err = wine.run(self.keskarin, stdin=b"bad label\r\nMyHost42\r\n")
        self.assertEqual(code, 0, out + err)
        # Without a console no key can come: the run ends as after a key.
        self.assertEqual(out, "\r\n".join([PROMPT, REFUSAL, confirmation("MyHost42"),
                                           "Press any key to continue...",
                                           "Key pressed. Program will now exit.", ""]))
        self.assertEqual(err, "")
        self.assertEqual(self.install.read("hostname.txt"), b"MyHost42")

    @unittest.skipIf(wine.ReadHold.unavailable_reason(), wine.ReadHold.unavailable_reason())
    def test_the_write_is_refused_while_the_running_service_reads_the_file(self):
        api = wine.TrustedDnsApi()
        service = None
        hold = None
        try:
            api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "203.0.113.7"})
            api.route("GET", "/api/Dns/myhost", {"status": 200, "body": "203.0.113.7"})
            exe = self.install.install(wine.required("VT_VANTOREL25_EXE"))
            self.install.write("hostname.txt", b"myhost")
            # The service's first read of the file waits until the tool has tried its write.
            hold = wine.ReadHold(self.install.path("hostname.txt"))
            service = wine.Service(f'"{exe}" --DnsApi:BaseAddress={api.base}')
            service.start()
            reader = hold.wait_held()
            with open(f"/proc/{reader}/cmdline", "rb") as f:
                self.assertIn(b"Vantorel25.exe", f.read())

            code, out, err = wine.run(self.keskarin, stdin=b"NewLabel\r\n")
            self.assertEqual(code, 1, out + err)
            self.assertEqual(out, PROMPT + "\r\n")
            self.assertEqual(err, f"The hostname could not be written to '{FILE}': The process "
                                  f"cannot access the file '{FILE}' because it is being used by "
                                  "another process.\r\n")
            hold.release()

            # The service read the label as it was, and its pass went on.
            requests = api.wait_requests(2)
            self.assertEqual([r["path"] for r in requests],
                             ["/api/Dns/current-ip", "/api/Dns/myhost"])
            self.assertEqual(self.install.read("hostname.txt"), b"myhost")
        finally:
            if hold:
                hold.close()
            if service:
                service.delete()
            api.close()


if __name__ == "__main__":
    unittest.main()
