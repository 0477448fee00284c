#!/usr/bin/env python3
"""Measures the built Vantorel25 with its fixed 60-second passes against the local fake DNS API,
side by side with bench/PlainClient.cpp (plain_client: the same requests on one kept libcurl
handle), and prints each figure of the service beside the plain program's and as a ratio to it.
Reports only; asserts nothing, builds nothing (build the default preset first).

The scenarios run at the same time, each with a service, a plain program and a fake DNS API for
each of the two (so each one's connections are counted apart):
  kept                one connection kept across passes, the test CA as trust store, unchanged
                      passes (2 GETs)
  new                 the stand-in closes the connection after every answer, so every request
                      makes a new connection and TLS handshake; test CA
  kept-bundle         as kept, with the system CA bundle (the test CA appended) as trust store
  idle-bundle         the stand-in closes connections idle for 10 s, as many servers do, so each
                      pass opens one connection and keeps it for its requests; system bundle
  kept-bundle-update, idle-bundle-update, new-bundle-update
                      with the system bundle and a record that always differs, so every pass
                      posts an update (3 requests): over a connection kept across passes, over
                      one new connection per pass, over a new connection per request
Per client: CPU of the start-up and first pass, then CPU per pass over the following passes
(start-up excluded), connections and TLS handshakes per pass, threads, private and resident
memory, and resident growth after the first pass. Meanwhile, one by one: the time from SIGINT to
exit while idle between passes (service with the settings watch on and off) and during a request
that hangs, each the median of --stops trials.

Usage: bench/service_bench.py [--passes 3] [--stops 5] [--scenarios kept,new,...]
                              [--exe PATH] [--plain PATH]
A run takes about --passes minutes and some seconds.
"""

import argparse
import ctypes
import os
import select
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "vantorel25"))
os.environ.setdefault("VT_TEST_EXE", os.path.join(ROOT, "build", "default", "Vantorel25", "Vantorel25"))
from programs import FakeDnsApi, Running, Sandbox  # noqa: E402

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CURRENT_IP = "203.0.113.7"
OTHER_IP = "198.51.100.4"
LABEL = "benchhost"

# connection: "kept" (the stand-in keeps connections open), "idle" (it closes a connection idle
# for IDLE_TIMEOUT seconds, so each pass opens one and keeps it for its requests) or "new" (it
# closes the connection after every answer).
SCENARIOS = {
    "kept": dict(connection="kept", bundle=False, update=False,
                 title="one connection kept across passes, test CA, unchanged passes (2 GETs)"),
    "new": dict(connection="new", bundle=False, update=False,
                title="a new connection per request, test CA, unchanged passes (2 GETs)"),
    "kept-bundle": dict(connection="kept", bundle=True, update=False,
                        title="one connection kept across passes, system CA bundle, unchanged passes (2 GETs)"),
    "idle-bundle": dict(connection="idle", bundle=True, update=False,
                        title="a new connection per pass (idle ones closed), system CA bundle, "
                              "unchanged passes (2 GETs)"),
    "kept-bundle-update": dict(connection="kept", bundle=True, update=True,
                               title="one connection kept across passes, system CA bundle, "
                                     "update passes (3 requests)"),
    "idle-bundle-update": dict(connection="idle", bundle=True, update=True,
                               title="a new connection per pass (idle ones closed), system CA bundle, "
                                     "update passes (3 requests)"),
    "new-bundle-update": dict(connection="new", bundle=True, update=True,
                              title="a new connection per request, system CA bundle, update passes (3 requests)"),
}
IDLE_TIMEOUT = 10

_libc = ctypes.CDLL(None, use_errno=True)


def cpu_ns(pid):
    """The process's CPU time in ns: the scheduler's run time (as in /proc/PID/schedstat) summed
    over all its threads, those that ended included."""
    clock = ctypes.c_int()
    if _libc.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        raise OSError("clock_getcpuclockid failed")
    return time.clock_gettime_ns(clock.value)


def proc_kb(path, *names):
    total = 0
    with open(path) as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in names:
                total += int(line.split()[1])
    return total


def memory_sample(pid):
    return {"cpu_ns": cpu_ns(pid),
            "resident": proc_kb(f"/proc/{pid}/status", "VmRSS"),
            "threads": proc_kb(f"/proc/{pid}/status", "Threads"),
            "private": proc_kb(f"/proc/{pid}/smaps_rollup", "Private_Clean", "Private_Dirty")}


def without_proxies(env):
    # Both clients talk to 127.0.0.1 directly, whatever proxy the caller's environment names.
    return {k: v for k, v in env.items() if not k.lower().endswith("_proxy")}


class Client:
    """One measured program: the service or the plain one, with its own fake DNS API."""

    def __init__(self, kind, api, running, ca_file):
        self.kind = kind
        self.api = api
        self.running = running
        self.ca_file = ca_file
        self.samples = []  # one after each pass, taken between passes

    def passes(self):
        out = self.running.output
        if self.kind == "service":
            return out.count("IP unchanged") + out.count("Update sent")
        return out.count("pass ")

    def failures(self):
        """Lines that report a warning or a failure, each with the line after it (the message)."""
        lines = (self.running.output + self.running.errors).splitlines() + [""]
        marker = ("fail:", "warn:", "crit:") if self.kind == "service" else (": failed",)
        return [(line + " " + lines[i + 1]).strip() for i, line in enumerate(lines[:-1])
                if any(m in line for m in marker)]

    def sample(self):
        entry = memory_sample(self.running.process.pid)
        stats = self.api.command(cmd="stats")
        entry["connections"] = stats["connections"]
        entry["handshakes"] = stats["handshakes"]
        entry["resumed"] = stats["resumed_handshakes"]
        self.samples.append(entry)


def make_api(scenario, ca_dir):
    options = {"kept": [], "idle": ["--idle-timeout", str(IDLE_TIMEOUT)], "new": ["--close-every-answer"]}
    api = FakeDnsApi(*options[scenario["connection"]])
    api.route("GET", "/api/Dns/current-ip", {"status": 200, "body": CURRENT_IP})
    api.route("GET", f"/api/Dns/{LABEL}", {"status": 200, "body": OTHER_IP if scenario["update"] else CURRENT_IP})
    api.route("POST", "/api/Dns", {"status": 200, "body": "ok"})
    ca = api.ca
    if scenario["bundle"]:
        ca = os.path.join(ca_dir, f"bundle-{api.port}.pem")
        with open(ca, "wb") as out:
            for source in (SYSTEM_BUNDLE, api.ca):
                with open(source, "rb") as f:
                    out.write(f.read() + b"\n")
    return api, ca


def start_service(sandbox, api, ca, *args):
    return sandbox.start(f"--DnsApi:BaseAddress={api.base}", *args,
                         env=without_proxies(sandbox.env(SSL_CERT_FILE=ca)))


def start_plain(plain, api, ca, cwd):
    return Running([plain, api.base, LABEL, "60000"], cwd=cwd,
                   env=without_proxies({**os.environ, "SSL_CERT_FILE": ca}))


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def end(running):
    if running.process.poll() is None:
        running.process.send_signal(signal.SIGINT)
    running.finish(20)


class Sampler(threading.Thread):
    """Samples each client a second after each of its passes ends, until it has ended `passes`."""

    def __init__(self, clients, passes):
        super().__init__(daemon=True)
        self.clients = clients
        self.passes = passes
        self.error = None

    def run(self):
        try:
            pending = {id(c): None for c in self.clients}  # when the next sample is due
            while any(len(c.samples) < self.passes for c in self.clients):
                now = time.monotonic()
                for c in self.clients:
                    if len(c.samples) >= self.passes or c.running.process.poll() is not None:
                        continue
                    due = pending[id(c)]
                    if due is None and c.passes() > len(c.samples):
                        pending[id(c)] = now + 1.0
                    elif due is not None and now >= due:
                        c.sample()
                        pending[id(c)] = None
                if all(c.running.process.poll() is not None for c in self.clients
                       if len(c.samples) < self.passes):
                    break
                time.sleep(0.05)
        except Exception as error:  # reported by the main thread
            self.error = error


def timed_sigint(running, ready, timeout=30):
    """Milliseconds from SIGINT to the process's end (its pidfd turning readable) and the exit code."""
    pid = running.process.pid
    pidfd = os.pidfd_open(pid)
    try:
        if not ready():
            raise RuntimeError("the program did not reach the point to stop it at; output:\n"
                               + running.output + running.errors)
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        started = time.monotonic_ns()
        os.kill(pid, signal.SIGINT)
        if not poller.poll(timeout * 1000):
            raise RuntimeError("no exit within %d s of SIGINT" % timeout)
        elapsed = (time.monotonic_ns() - started) / 1e6
    finally:
        os.close(pidfd)
    code = running.finish(10)
    return elapsed, code


def stop_trials(trials, plain, work):
    """Medians of SIGINT-to-exit in ms, by case: (service ms, service codes, plain ms)."""
    results = {}
    scenario = SCENARIOS["kept"]
    api, ca = make_api(scenario, work)
    hanging, hanging_ca = make_api(scenario, work)
    hanging.route("GET", "/api/Dns/current-ip", {"status": 200, "body": CURRENT_IP, "delay": 90})
    sandbox = Sandbox()
    try:
        with open(os.path.join(sandbox.bin, "hostname.txt"), "w") as f:
            f.write(LABEL)

        def idle(run, count):
            # Half a second into the pause after the first pass.
            def ready():
                if not wait_until(lambda: count(run) >= 1, 30):
                    return False
                time.sleep(0.5)
                return True
            return ready

        def hangs(before):
            # The first request has arrived and gets no answer.
            def ready():
                hanging.wait_requests(before + 1, 30)
                time.sleep(0.2)
                return True
            return ready

        def service_passes(run):
            return run.output.count("IP unchanged")

        def plain_passes(run):
            return run.output.count("pass ")

        cases = [
            ("idle, between passes", lambda: start_service(sandbox, api, ca), service_passes,
             lambda: start_plain(plain, api, ca, sandbox.cwd)),
            ("idle, settings watch off",
             lambda: start_service(sandbox, api, ca, "--hostBuilder:reloadConfigOnChange=false"),
             service_passes, None),
        ]
        for name, start, count, start_other in cases:
            service, codes, other = [], [], []
            for _ in range(trials):
                run = start()
                ms, code = timed_sigint(run, idle(run, count))
                service.append(ms)
                codes.append(code)
                if start_other:
                    run = start_other()
                    other.append(timed_sigint(run, idle(run, plain_passes))[0])
            results[name] = (service, codes, other)

        service, codes, other = [], [], []
        for _ in range(trials):
            before = len(hanging.requests())
            run = start_service(sandbox, hanging, hanging_ca)
            ms, code = timed_sigint(run, hangs(before))
            service.append(ms)
            codes.append(code)
            before = len(hanging.requests())
            run = start_plain(plain, hanging, hanging_ca, sandbox.cwd)
            other.append(timed_sigint(run, hangs(before))[0])
        results["during a hanging request"] = (service, codes, other)
    finally:
        api.close()
        hanging.close()
        sandbox.close()
    return results


def ratio(a, b):
    return "%.2f" % (a / b) if b else "n/a"


def row(label, service, plain, fmt="%.2f"):
    print("  %-40s %12s %12s %8s" % (label, fmt % service, fmt % plain, ratio(service, plain)))


def report_scenario(name, scenario, service, plain, passes):
    print(f"{name}: {scenario['title']}")
    for c in (service, plain):
        if len(c.samples) < passes:
            print(f"  {c.kind}: only {len(c.samples)} of {passes} passes measured")
        for line in c.failures()[:3]:
            print(f"  {c.kind} reported a failure: {line.strip()}")
    if min(len(service.samples), len(plain.samples)) < 2:
        return None
    n = min(len(service.samples), len(plain.samples)) - 1
    print("  %-40s %12s %12s %8s" % ("", "service", "plain", "ratio"))

    def per_pass(c, key):
        return (c.samples[n][key] - c.samples[0][key]) / n

    row("start-up and first pass, CPU ms", service.samples[0]["cpu_ns"] / 1e6, plain.samples[0]["cpu_ns"] / 1e6)
    row(f"CPU per pass, ms (passes 2 to {n + 1})", per_pass(service, "cpu_ns") / 1e6, per_pass(plain, "cpu_ns") / 1e6,
        "%.3f")
    for c in (service, plain):
        each = [(c.samples[i]["cpu_ns"] - c.samples[i - 1]["cpu_ns"]) / 1e6 for i in range(1, n + 1)]
        print("    %s, each pass: %s" % (c.kind, " ".join("%.3f" % v for v in each)))
    row("connections per pass", per_pass(service, "connections"), per_pass(plain, "connections"))
    row("TLS handshakes per pass", per_pass(service, "handshakes"), per_pass(plain, "handshakes"))
    row("  of them resumed sessions", per_pass(service, "resumed"), per_pass(plain, "resumed"))
    last_s, last_p = service.samples[n], plain.samples[n]
    row("threads", last_s["threads"], last_p["threads"], "%d")
    row("private memory, kB", last_s["private"], last_p["private"], "%d")
    row("resident memory, kB", last_s["resident"], last_p["resident"], "%d")
    row(f"resident growth, passes 2 to {n + 1}, kB", last_s["resident"] - service.samples[0]["resident"],
        last_p["resident"] - plain.samples[0]["resident"], "%+d")
    print()
    return per_pass(service, "cpu_ns") / 1e6, per_pass(plain, "cpu_ns") / 1e6


def report_stops(results, trials):
    print()
    print(f"SIGINT to exit, ms (median of {trials}; min to max in brackets)")
    print("  %-40s %20s %20s %8s" % ("", "service", "plain", "ratio"))
    for name, (service, codes, other) in results.items():
        def spread(values):
            return "%.1f [%.1f-%.1f]" % (statistics.median(values), min(values), max(values)) if values else "-"
        print("  %-40s %20s %20s %8s" % (name, spread(service), spread(other),
                                          ratio(statistics.median(service), statistics.median(other))
                                          if other else "-"))
        if any(code != 0 for code in codes):
            print(f"    service exit codes: {codes}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("--exe", help="the built Vantorel25 (default: build/default/Vantorel25/Vantorel25)")
    parser.add_argument("--plain", default=os.path.join(ROOT, "build", "default", "bench", "plain_client"),
                        help="the built plain_client (default: build/default/bench/plain_client)")
    parser.add_argument("--passes", type=int, default=3, help="passes measured after the first (default 3)")
    parser.add_argument("--stops", type=int, default=5, help="trials per stop case, 0 for none (default 5)")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS),
                        help="comma-separated, from: " + ", ".join(SCENARIOS))
    args = parser.parse_args()
    if args.exe:
        os.environ["VT_TEST_EXE"] = os.path.abspath(args.exe)
    names = [n for n in args.scenarios.split(",") if n]
    unknown = [n for n in names if n not in SCENARIOS]
    for path in (os.environ["VT_TEST_EXE"], args.plain):
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not built (cmake --build --preset default)")
    if unknown or args.passes < 1:
        parser.error("unknown scenarios: " + ", ".join(unknown) if unknown else "--passes must be at least 1")

    work = tempfile.mkdtemp(prefix="vt-service-bench-")
    apis, runs, sandboxes, pairs = [], [], [], []
    try:
        for name in names:
            scenario = SCENARIOS[name]
            sandbox = Sandbox()
            sandboxes.append(sandbox)
            with open(os.path.join(sandbox.bin, "hostname.txt"), "w") as f:
                f.write(LABEL)
            service_api, service_ca = make_api(scenario, work)
            plain_api, plain_ca = make_api(scenario, work)
            apis += [service_api, plain_api]
            pairs.append((name, scenario, Client("service", service_api, None, service_ca),
                          Client("plain", plain_api, None, plain_ca)))
        # Started together, so that every pass of every program meets the same machine.
        for (name, scenario, service, plain), sandbox in zip(pairs, sandboxes):
            service.running = start_service(sandbox, service.api, service.ca_file)
            plain.running = start_plain(args.plain, plain.api, plain.ca_file, sandbox.cwd)
            runs += [service.running, plain.running]
        clients = [c for pair in pairs for c in pair[2:]]
        sampler = Sampler(clients, args.passes + 1)
        sampler.start()
        print(f"service_bench: {len(names)} scenario(s), {args.passes} measured pass(es) after the first, "
              f"passes 60 s apart; about {args.passes} minute(s) and some seconds", flush=True)

        # The stops are timed one by one in the first pause, after every program's first pass.
        wait_until(lambda: all(c.samples or c.running.process.poll() is not None for c in clients), 60)
        stops = stop_trials(args.stops, args.plain, work) if args.stops > 0 else None
        sampler.join()
        if sampler.error:
            raise sampler.error

        cpu = {}
        print()
        for name, scenario, service, plain in pairs:
            cpu[name] = report_scenario(name, scenario, service, plain, args.passes + 1)
        new = cpu.get("new-bundle-update")
        for other, what in (("idle-bundle-update", "one new connection for the pass"),
                            ("kept-bundle-update", "one connection kept across passes")):
            if new and cpu.get(other):
                print("CPU of a pass over three new connections against a pass over %s (system bundle, "
                      "update passes): service %s, plain %s"
                      % (what, ratio(new[0], cpu[other][0]), ratio(new[1], cpu[other][1])))
        if stops:
            report_stops(stops, args.stops)
    finally:
        for running in runs:
            end(running)
        for api in apis:
            api.close()
        for sandbox in sandboxes:
            sandbox.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
