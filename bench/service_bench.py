#!/usr/bin/env python3
"""Runs the built Vantorel25 against the local fake DNS API and reports, for the real program
with its 60-second passes: resident memory and CPU time after the given number of passes, TCP
connections and TLS handshakes per pass, and the time from SIGINT to exit during the closing
wait and during a request that hangs. Reports only; asserts nothing.

Usage: bench/service_bench.py [--exe build/default/Vantorel25/Vantorel25] [--passes 1]
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration", "vantorel25"))
os.environ.setdefault("VT_TEST_EXE", os.path.join(os.path.dirname(__file__), "..", "build", "default",
                                                  "Vantorel25", "Vantorel25"))
from programs import FakeDnsApi, Sandbox  # noqa: E402


def proc_stats(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    return rss, cpu


def run(passes):
    sandbox = Sandbox()
    api = FakeDnsApi()
    try:
        with open(os.path.join(sandbox.bin, "hostname.txt"), "w") as f:
            f.write("benchhost")
        api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "203.0.113.7"})
        api.route("GET", "/api/Dns/benchhost", {"status": 200, "body": "203.0.113.7"})
        env = sandbox.env(SSL_CERT_FILE=api.ca)
        program = sandbox.start(f"--DnsApi:BaseAddress={api.base}", env=env)
        for n in range(1, passes + 1):
            deadline = time.monotonic() + 70
            while program.output.count("IP unchanged") < n and time.monotonic() < deadline:
                time.sleep(0.05)
        time.sleep(0.2)
        rss, cpu = proc_stats(program.process.pid)
        stats = api.command(cmd="stats")
        print(f"after {passes} pass(es): resident {rss} kB, CPU {cpu * 1000 / passes:.1f} ms per pass, "
              f"{stats['connections'] / passes:.2f} connections and {stats['handshakes'] / passes:.2f} "
              f"TLS handshakes per pass")
        started = time.monotonic()
        program.send(signal.SIGINT)
        code = program.finish()
        print(f"SIGINT during the closing wait: exit code {code} after {(time.monotonic() - started) * 1000:.0f} ms")

        api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": "203.0.113.7", "delay": 90})
        before = len(api.requests())
        program = sandbox.start(f"--DnsApi:BaseAddress={api.base}", env=env)
        api.wait_requests(before + 1)
        time.sleep(0.2)
        started = time.monotonic()
        program.send(signal.SIGINT)
        code = program.finish()
        print(f"SIGINT during a hanging request: exit code {code} after {(time.monotonic() - started) * 1000:.0f} ms")
    finally:
        api.close()
        sandbox.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", help="the built Vantorel25")
    parser.add_argument("--passes", type=int, default=1)
    args = parser.parse_args()
    if args.exe:
        os.environ["VT_TEST_EXE"] = args.exe
    run(args.passes)
