#!/usr/bin/env python3
"""A scriptable HTTPS server standing in for the DNS API in tests, and a tiny working DNS API for
local demos. Standard library only, plus the `openssl` command for certificates.

Control mode (default):
    fake_dns_api.py [--port 0] [--cert-dir DIR] [--remove-cert-dir] [--untrusted]
                    [--parent-pid PID] [--verbose] [--close-every-answer]
                    [--idle-timeout SECONDS]
  Prints one JSON line {"port": N, "ca": "/abs/ca.pem", "cert_dir": "/abs/dir"}, then reads one JSON
  command per line on stdin and answers each with one JSON line on stdout. EOF on stdin ends the
  server at once. Every answer holds "ok": true, or "ok": false with "error".

  Commands ("cmd" names the command):
    {"cmd": "route", "method": "GET" | "*" | null, "path": "/exact/path?and=query",
     "responses": [RESPONSE, ...]}            (or "response": RESPONSE for one)
        Answers the requests for that method (null or "*": any method) and exact request target
        with the responses in order; the last one repeats. A route for the exact method wins
        over an any-method route. Replaces an earlier route for the same method and path.
    {"cmd": "redirect_chain", "path": "/start", "count": N, "status": 302,
     "location": "absolute" | "absolute-path" | "relative", "target": "/final",
     "final": RESPONSE (optional), "method": null (optional)}
        N consecutive redirects: the first is served at "path", hop i (1..N-1) at
        "/_chain/<id>/<i>", the last one points at "target". "absolute" locations are
        https://127.0.0.1:<port>/..., "absolute-path" ones start with "/", "relative" ones are
        relative references such as "../_chain/3/2". With "final" a route for the target is set
        too, for the same method as the hops.
        Answer: {"ok": true, "paths": [hop paths in order], "locations": [Location of each hop]}.
    {"cmd": "requests"}
        Answer: {"ok": true, "requests": [REQUEST, ...], "connections": N, "handshakes": N,
                 "resumed_handshakes": N, "failed_handshakes": N}
        "resumed_handshakes" counts the handshakes (among "handshakes") that resumed an earlier
        TLS session instead of checking the certificate again.
        REQUEST: {"method", "path" (the raw request target), "version" ("HTTP/1.1"),
                  "headers": [[name, value], ...] (raw names, order received), "body_hex",
                  "connection": id, "port": local port of the listener, "tls": bool}
    {"cmd": "wait_requests", "count": N, "timeout": seconds}
        Like "requests" once at least N requests are recorded; "ok": false on time-out.
    {"cmd": "stats"}      counters only (as "requests" without the list).
    {"cmd": "clear"}      forgets routes, requests and counters.
    {"cmd": "listen", "kind": "trusted" | "untrusted" | "wrong-host" | "plain"}
        Opens one more listener on 127.0.0.1 sharing routes and records. "untrusted": a
        self-signed certificate for localhost/127.0.0.1; "wrong-host": signed by the CA but for
        the name wrong-host.invalid only; "plain": HTTP without TLS, which also serves CONNECT
        tunnels to 127.0.0.1 (a minimal proxy). Answer: {"ok": true, "port": N, "base": URL}.

  RESPONSE (every member optional):
    "status": 200
    "reason": "OK" (missing: the standard phrase; null: status line ends after the three digits;
              any string, blanks or "" included, is sent after one blank)
    "headers": [[name, value], ...]   sent in order, duplicates allowed
    "content_type": "text/plain; charset=utf-8"   shorthand for one more header
    "set_cookie": "a=1; Path=/" or a list of such strings: one Set-Cookie header each
    "body": text (UTF-8) or "body_hex": "efbbbf41"
    "content_length": missing -> the body's length (unless "headers" names Content-Length, or
              the status is 1xx, 204 or 304); null -> no Content-Length (the connection closes
              after the body); a number or string -> announced as given. When the announced length
              differs from the body the connection closes after the body.
    "delay": seconds before the status line (the request is already recorded)
    "body_pause": {"after": n, "seconds": s}   send n body bytes, wait, send the rest
    "close": true   close the connection after the answer (no header is added for it)
    "raw" / "raw_hex": bytes sent verbatim instead of a built answer, then the connection closes
    "reset": true   no answer: the connection is reset (TCP RST, no TLS close) once the request
              has arrived and been recorded, as a server does that drops a kept connection

  Unknown targets answer 404 "Not Found". Methods, targets, header names and values and reason
  phrases are text whose characters U+0000..U+00FF stand for one byte each (ISO-8859-1), both in
  commands and in recorded requests. "Expect: 100-continue" gets its interim answer; a request
  with "Connection: close" (or HTTP/1.0 without keep-alive) ends its connection after the answer.
  An answer after which the connection ends (unless paused) leaves in one TCP segment together
  with the TLS close alert and the FIN that follow it; no header announces the end.
  --parent-pid ends the server also when that parent ends; --remove-cert-dir removes the
  certificate directory on exit (without --cert-dir a temporary one is made and removed).
  --close-every-answer closes every connection after one answer, so each request needs a new one;
  --idle-timeout S closes a connection that waits longer than S seconds for its next request, as
  many servers do (benchmarks use both).

Demo mode:
    fake_dns_api.py --demo [--current-ip 203.0.113.7] [--port 8443] [--cert-dir DIR]
  A tiny working DNS API that logs each request to stderr:
    GET  /api/Dns/current-ip  -> the current IP (text/plain)
    GET  /api/Dns/<label>     -> the label's record (text/plain) or 404 "Not Found"
    POST /api/Dns  {"name": "<label>"} (application/json) -> sets the record to the current IP
"""

import argparse
import ctypes
import fcntl
import http
import json
import os
import posixpath
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

MAX_HEADER_BYTES = 1024 * 1024
MAX_BODY_BYTES = 64 * 1024 * 1024


# ---------------------------------------------------------------------------------------------
# Certificates


OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost, IP:127.0.0.1
[self_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = DNS:localhost, IP:127.0.0.1
[wrong_host_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:wrong-host.invalid
"""

EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


class Certificates:
    """Makes the test CA and the server certificates in one directory, on first need."""

    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.ca = os.path.join(self.dir, "ca.pem")
        self.ca_key = os.path.join(self.dir, "ca.key")
        self._config = os.path.join(self.dir, "openssl.cnf")

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    @staticmethod
    def _valid(pem):
        # Certificates last a year; a reused directory gets fresh ones well before that.
        try:
            return time.time() - os.path.getmtime(pem) < 300 * 86400
        except OSError:
            return False

    def _locked(self, action):
        # Several servers may share one directory; one of them makes the files.
        with open(os.path.join(self.dir, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(self._config, "w") as config:
                config.write(OPENSSL_CONFIG)
            return action()

    def _make_ca(self):
        if self._valid(self.ca) and os.path.exists(self.ca_key):
            return
        self._openssl("req", "-x509", "-config", self._config, *EC_KEY, "-keyout", self.ca_key,
                      "-out", self.ca, "-days", "3650", "-sha256", "-subj",
                      "/CN=Vantorel25 Test CA", "-extensions", "ca_ext")

    def pair(self, kind):
        """Certificate and key paths for a listener kind: trusted, untrusted or wrong-host."""
        names = {"trusted": "server", "untrusted": "untrusted", "wrong-host": "wrong-host"}
        base = os.path.join(self.dir, names[kind])
        pem, key = base + ".pem", base + ".key"

        def make():
            self._make_ca()
            if self._valid(pem) and os.path.exists(key):
                return
            if kind == "untrusted":
                self._openssl("req", "-x509", "-config", self._config, *EC_KEY, "-keyout", key,
                              "-out", pem, "-days", "365", "-sha256", "-subj",
                              "/CN=localhost", "-extensions", "self_ext")
                return
            csr = base + ".csr"
            subject = "/CN=localhost" if kind == "trusted" else "/CN=wrong-host.invalid"
            extensions = "server_ext" if kind == "trusted" else "wrong_host_ext"
            self._openssl("req", "-new", "-config", self._config, *EC_KEY, "-keyout", key,
                          "-out", csr, "-subj", subject)
            self._openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key,
                          "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                          "-days", "365", "-sha256", "-extfile", self._config,
                          "-extensions", extensions, "-out", pem)
            os.remove(csr)

        self._locked(make)
        return pem, key

    def ensure_ca(self):
        self._locked(self._make_ca)


# ---------------------------------------------------------------------------------------------
# Shared state


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.routes = {}  # (method or None, target) -> {"responses": [...], "next": int}
        self.requests = []
        self.connections = 0
        self.handshakes = 0
        self.resumed_handshakes = 0
        self.failed_handshakes = 0
        self.next_connection_id = 1
        self.next_chain_id = 1
        self.main_base = ""

    def counters(self):
        return {"connections": self.connections, "handshakes": self.handshakes,
                "resumed_handshakes": self.resumed_handshakes,
                "failed_handshakes": self.failed_handshakes}

    def clear(self):
        with self.lock:
            self.routes.clear()
            self.requests.clear()
            self.connections = self.handshakes = self.failed_handshakes = 0
            self.resumed_handshakes = 0

    def next_response(self, method, target):
        with self.lock:
            route = self.routes.get((method, target)) or self.routes.get((None, target))
            if route is None:
                return None
            responses = route["responses"]
            index = min(route["next"], len(responses) - 1)
            route["next"] += 1
            return responses[index]


# ---------------------------------------------------------------------------------------------
# HTTP on one connection


class ConnectionClosed(Exception):
    pass


class BadRequest(Exception):
    pass


class ResetConnection(Exception):
    pass


def read_line(reader, budget):
    line = reader.readline(budget + 1)
    if not line:
        raise ConnectionClosed()
    if len(line) > budget:
        raise BadRequest("header section too large")
    return line


def read_request(reader):
    """Reads one request: (method, target, version, headers, body), or raises ConnectionClosed."""
    budget = MAX_HEADER_BYTES
    line = read_line(reader, budget)
    while line in (b"\r\n", b"\n"):  # tolerated empty lines before a request
        line = read_line(reader, budget)
    budget -= len(line)
    parts = line.rstrip(b"\r\n").split(b" ")
    if len(parts) != 3:
        raise BadRequest("malformed request line")
    method, target, version = (p.decode("latin-1") for p in parts)
    headers = []
    while True:
        line = read_line(reader, budget)
        budget -= len(line)
        if line in (b"\r\n", b"\n"):
            break
        name, sep, value = line.rstrip(b"\r\n").partition(b":")
        if not sep:
            raise BadRequest("malformed header line")
        headers.append([name.decode("latin-1"), value.strip(b" \t").decode("latin-1")])
    return method, target, version, headers


def header_value(headers, name):
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


def read_exact(reader, count):
    data = reader.read(count)
    if len(data) != count:
        raise ConnectionClosed()
    return data


def read_body(reader, writer, headers):
    if (header_value(headers, "expect") or "").lower() == "100-continue":
        writer(b"HTTP/1.1 100 Continue\r\n\r\n")
    if "chunked" in (header_value(headers, "transfer-encoding") or "").lower():
        body = bytearray()
        while True:
            size_line = read_line(reader, 1024)
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while read_line(reader, MAX_HEADER_BYTES) not in (b"\r\n", b"\n"):
                    pass  # trailers
                return bytes(body)
            body += read_exact(reader, size)
            read_line(reader, 2)
            if len(body) > MAX_BODY_BYTES:
                raise BadRequest("body too large")
    length = header_value(headers, "content-length")
    if length is None:
        return b""
    if not length.isdigit() or int(length) > MAX_BODY_BYTES:
        raise BadRequest("bad Content-Length")
    return read_exact(reader, int(length))


def build_answer(response, method):
    """Returns (head bytes, body bytes, pause, close afterwards)."""
    status = int(response.get("status", 200))
    if "reason" in response:
        reason = response["reason"]
    else:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Unknown"
    status_line = "HTTP/1.1 %03d" % status
    if reason is not None:
        status_line += " " + reason

    if "body_hex" in response:
        body = bytes.fromhex(response["body_hex"])
    else:
        body = response.get("body", "").encode("utf-8")

    headers = [list(h) for h in response.get("headers", [])]
    if "content_type" in response:
        headers.append(["Content-Type", response["content_type"]])
    cookies = response.get("set_cookie", [])
    for cookie in [cookies] if isinstance(cookies, str) else cookies:
        headers.append(["Set-Cookie", cookie])

    close = bool(response.get("close", False))
    given = header_value(headers, "content-length")
    bodyless = status < 200 or status in (204, 304)
    if "content_length" in response:
        announced = response["content_length"]
        if announced is None:
            close = True
        else:
            headers.append(["Content-Length", str(announced)])
            if str(announced) != str(len(body)):
                close = True
    elif given is not None:
        if given.strip() != str(len(body)):
            close = True
    elif not bodyless:
        headers.append(["Content-Length", str(len(body))])

    head = status_line + "\r\n" + "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
    if method == "HEAD":
        body = b""
    return head.encode("latin-1"), body, response.get("body_pause"), close


def wants_close(version, headers):
    connection = (header_value(headers, "connection") or "").lower()
    if version == "HTTP/1.0":
        return "keep-alive" not in connection
    return "close" in connection


class Listener:
    """One listening socket on 127.0.0.1; each connection runs on its own thread."""

    def __init__(self, server, port, context, handler):
        self.server = server
        self.context = context
        self.handler = handler  # (listener, method, target, version, headers, body) -> response
        self.sock = socket.create_server(("127.0.0.1", port), backlog=128)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def base(self):
        return "%s://127.0.0.1:%d" % ("https" if self.context else "http", self.port)

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            state = self.server.state
            with state.lock:
                state.connections += 1
                connection_id = state.next_connection_id
                state.next_connection_id += 1
            threading.Thread(target=self._serve, args=(conn, connection_id), daemon=True).start()

    def _serve(self, conn, connection_id):
        state = self.server.state
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.context:
            try:
                conn.settimeout(30)
                conn = self.context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError) as error:
                with state.lock:
                    state.failed_handshakes += 1
                self.server.log("TLS handshake failed on connection %d: %s"
                                % (connection_id, error))
                conn.close()
                return
            with state.lock:
                state.handshakes += 1
                if conn.session_reused:
                    state.resumed_handshakes += 1
        reader = conn.makefile("rb")
        try:
            self._requests(conn, reader, connection_id)
        except ResetConnection:
            # A zero linger time makes the close a reset; the TLS close alert is left out.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        except (ConnectionClosed, OSError, ssl.SSLError):
            pass
        except (BadRequest, ValueError) as error:
            try:
                message = str(error).encode()
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(message), message))
            except OSError:
                pass
        except Exception as error:  # keep the server alive and say why this connection ended
            sys.stderr.write("fake_dns_api: connection %d failed: %r\n" % (connection_id, error))
        finally:
            self._close(conn)

    def _requests(self, conn, reader, connection_id):
        while True:
            # None unless --idle-timeout: then a connection that waits longer ends here.
            conn.settimeout(self.server.args.idle_timeout)
            method, target, version, headers = read_request(reader)
            conn.settimeout(None)
            if method == "CONNECT" and not self.context:
                self._record(method, target, version, headers, b"", connection_id)
                self._tunnel(conn, reader, target)
                return
            body = read_body(reader, conn.sendall, headers)
            self._record(method, target, version, headers, body, connection_id)
            response = self.handler(self, method, target, version, headers, body)
            if response.get("delay"):
                time.sleep(float(response["delay"]))
            if response.get("reset"):
                raise ResetConnection()
            if "raw" in response or "raw_hex" in response:
                raw = (bytes.fromhex(response["raw_hex"]) if "raw_hex" in response
                       else response["raw"].encode("latin-1"))
                conn.sendall(raw)
                return
            try:
                head, payload, pause, close = build_answer(response, method)
            except (ValueError, TypeError, KeyError, AttributeError) as error:
                # A mistake in a test's response shows up as a 500 that names it.
                message = ("fake_dns_api: bad response: %s" % error).encode()
                head, payload, pause, close = (b"HTTP/1.1 500 Bad Fake Response\r\n"
                                               b"Content-Length: %d\r\n\r\n" % len(message),
                                               message, None, True)
            last = close or wants_close(version, headers) or self.server.args.close_every_answer
            if pause:
                split = int(pause.get("after", 0))
                conn.sendall(head + payload[:split])
                time.sleep(float(pause.get("seconds", 0)))
                conn.sendall(payload[split:])
            else:
                if last:
                    # Held back until _close has added the TLS close alert, so that both arrive
                    # together, as from a server that closes at once: a client that has read the
                    # answer finds the alert already waiting, however this thread is scheduled.
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                conn.sendall(head + payload)
            if last:
                return

    def _record(self, method, target, version, headers, body, connection_id):
        state = self.server.state
        with state.lock:
            state.requests.append({"method": method, "path": target, "version": version,
                                   "headers": headers, "body_hex": body.hex(),
                                   "connection": connection_id, "port": self.port,
                                   "tls": self.context is not None})
            state.lock.notify_all()
        self.server.log("%s %s %s (connection %d, %d body bytes)"
                        % (method, target, version, connection_id, len(body)))

    def _tunnel(self, conn, reader, target):
        host, _, port = target.rpartition(":")
        if host.strip("[]") not in ("127.0.0.1", "localhost", "::1") or not port.isdigit():
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)))
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(read, sink):
            try:
                while True:
                    data = read(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        # read1 hands over whatever the request reader already buffered before reading again.
        back = threading.Thread(target=pump, args=(upstream.recv, conn), daemon=True)
        back.start()
        pump(reader.read1, upstream)
        back.join()
        upstream.close()

    @staticmethod
    def _close(conn):
        # A TLS close (close_notify) lets close-delimited bodies end cleanly. Without a timeout the
        # shutdown sends it and returns rather than wait for the client's own.
        try:
            if isinstance(conn, ssl.SSLSocket):
                conn.settimeout(0)
                conn.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)  # sends what was held back
        except OSError:
            pass
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


# ---------------------------------------------------------------------------------------------
# The server


class Server:
    def __init__(self, args):
        self.args = args
        self.state = State()
        self.records = {}  # demo mode: label -> address
        self.listeners = []
        self.temp_dir = None
        cert_dir = args.cert_dir
        if cert_dir is None:
            cert_dir = self.temp_dir = tempfile.mkdtemp(prefix="fake-dns-api-")
        elif args.remove_cert_dir:
            self.temp_dir = os.path.abspath(cert_dir)
        self.certs = Certificates(cert_dir)
        self.certs.ensure_ca()

    def log(self, message):
        if self.args.verbose or self.args.demo:
            sys.stderr.write("fake_dns_api: %s\n" % message)
            sys.stderr.flush()

    def context(self, kind):
        pem, key = self.certs.pair(kind)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem, key)
        context.set_alpn_protocols(["http/1.1"])
        return context

    def listen(self, kind, port=0, handler=None):
        context = None if kind == "plain" else self.context(kind)
        listener = Listener(self, port, context, handler or self.routed)
        self.listeners.append(listener)
        return listener

    def exit(self, code=0):
        if self.temp_dir:
            shutil.rmtree(self.temp_dir, ignore_errors=True)
        sys.stdout.flush()
        os._exit(code)

    # -- control mode

    def routed(self, listener, method, target, version, headers, body):
        response = self.state.next_response(method, target)
        if response is None:
            return {"status": 404, "reason": "Not Found", "body": "Not Found",
                    "content_type": "text/plain"}
        return response

    def command(self, request):
        cmd = request.get("cmd")
        state = self.state
        if cmd == "route":
            responses = request.get("responses")
            if responses is None and "response" in request:
                responses = [request["response"]]
            if not responses or "path" not in request:
                raise ValueError("route needs a path and at least one response")
            method = request.get("method")
            self.set_route(None if method in (None, "*") else method, request["path"], responses)
            return {}
        if cmd == "redirect_chain":
            return self.redirect_chain(request)
        if cmd in ("requests", "wait_requests"):
            with state.lock:
                if cmd == "wait_requests":
                    count = int(request.get("count", 1))
                    deadline = time.monotonic() + float(request.get("timeout", 10))
                    while len(state.requests) < count:
                        remaining = deadline - time.monotonic()
                        if remaining <= 0:
                            raise TimeoutError("timed out waiting for %d requests (have %d)"
                                               % (count, len(state.requests)))
                        state.lock.wait(remaining)
                return {"requests": list(state.requests), **state.counters()}
        if cmd == "stats":
            with state.lock:
                return {"requests": len(state.requests), **state.counters()}
        if cmd == "clear":
            state.clear()
            return {}
        if cmd == "listen":
            kind = request.get("kind", "trusted")
            if kind not in ("trusted", "untrusted", "wrong-host", "plain"):
                raise ValueError("unknown listener kind: %s" % kind)
            listener = self.listen(kind)
            return {"port": listener.port, "base": listener.base}
        raise ValueError("unknown command: %r" % cmd)

    def set_route(self, method, path, responses):
        with self.state.lock:
            self.state.routes[(method, path)] = {"responses": list(responses), "next": 0}

    def redirect_chain(self, request):
        count = int(request.get("count", 1))
        if count < 1:
            raise ValueError("count must be at least 1")
        status = int(request.get("status", 302))
        style = request.get("location", "absolute-path")
        if style not in ("absolute", "absolute-path", "relative"):
            raise ValueError("unknown location style: %s" % style)
        start = request.get("path", "/redirect")
        target = request.get("target", "/final")
        method = request.get("method")
        method = None if method in (None, "*") else method
        with self.state.lock:
            chain_id = self.state.next_chain_id
            self.state.next_chain_id += 1
        paths = [start] + ["/_chain/%d/%d" % (chain_id, i) for i in range(1, count)]
        destinations = paths[1:] + [target]
        locations = []
        for path, destination in zip(paths, destinations):
            if style == "absolute":
                location = self.state.main_base + destination
            elif style == "relative":
                location = relative_reference(path, destination)
            else:
                location = destination
            locations.append(location)
            self.set_route(method, path, [{"status": status, "headers": [["Location", location]],
                                           "body": ""}])
        if "final" in request:
            self.set_route(method, target, [request["final"]])
        return {"paths": paths, "locations": locations}

    def control_loop(self):
        stdin = sys.stdin.buffer
        while True:
            line = stdin.readline()
            if not line:
                self.exit(0)
            if not line.strip():
                continue
            try:
                answer = {"ok": True, **self.command(json.loads(line))}
            except Exception as error:  # every failure goes back to the test as an answer
                answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
            sys.stdout.write(json.dumps(answer) + "\n")
            sys.stdout.flush()

    # -- demo mode

    def demo(self, listener, method, target, version, headers, body):
        path = urllib.parse.urlsplit(target).path
        if method == "GET" and path == "/api/Dns/current-ip":
            return text_answer(200, self.args.current_ip)
        if method == "GET" and path.startswith("/api/Dns/"):
            label = urllib.parse.unquote(path[len("/api/Dns/"):])
            with self.state.lock:
                record = self.records.get(label)
            if record is None:
                return text_answer(404, "Not Found", "Not Found")
            return text_answer(200, record)
        if method == "POST" and path == "/api/Dns":
            media_type = (header_value(headers, "content-type") or "").split(";")[0].strip()
            if media_type.lower() != "application/json":
                return text_answer(415, "Expected application/json")
            try:
                name = json.loads(body.decode("utf-8"))["name"]
                if not isinstance(name, str) or not name:
                    raise ValueError("name must be a non-empty string")
            except (ValueError, KeyError, TypeError, UnicodeDecodeError) as error:
                return text_answer(400, "Bad request: %s" % error)
            with self.state.lock:
                self.records[name] = self.args.current_ip
            self.log("record %s set to %s" % (name, self.args.current_ip))
            return text_answer(200, "Record for %s set to %s" % (name, self.args.current_ip))
        return text_answer(404, "Not Found", "Not Found")


def text_answer(status, text, reason=None):
    answer = {"status": status, "body": text, "content_type": "text/plain; charset=utf-8"}
    if reason is not None:
        answer["reason"] = reason
    return answer


def relative_reference(from_target, to_target):
    """A relative reference that resolves from from_target to to_target (RFC 3986 section 5)."""
    from_path = urllib.parse.urlsplit(from_target).path or "/"
    to = urllib.parse.urlsplit(to_target)
    base_dir = from_path.rsplit("/", 1)[0] or "/"
    relative = posixpath.relpath(to.path, base_dir)
    if to.path.endswith("/") and not relative.endswith("/"):
        relative += "/"
    if relative == ".":
        relative = "./"
    if ":" in relative.split("/", 1)[0]:
        relative = "./" + relative
    return relative + ("?" + to.query if to.query else "")


def watch_parent(parent_pid):
    # End with the test process even when something else still holds our stdin open.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent_pid:
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description="Fake DNS API for tests and demos")
    parser.add_argument("--port", type=int, default=None)
    parser.add_argument("--cert-dir")
    parser.add_argument("--remove-cert-dir", action="store_true",
                        help="remove the certificate directory when the server ends")
    parser.add_argument("--untrusted", action="store_true",
                        help="serve a self-signed certificate that the CA did not sign")
    parser.add_argument("--parent-pid", type=int, help="end when this parent process ends")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    parser.add_argument("--close-every-answer", action="store_true",
                        help="close each connection after one answer")
    parser.add_argument("--idle-timeout", type=float, default=None,
                        help="close a connection idle for longer than this many seconds")
    parser.add_argument("--demo", action="store_true", help="run a tiny working DNS API")
    parser.add_argument("--current-ip", default="203.0.113.7")
    args = parser.parse_args()

    server = Server(args)
    signal.signal(signal.SIGTERM, lambda *_: server.exit(0))
    if args.parent_pid is not None and not watch_parent(args.parent_pid):
        server.exit(1)
    port = args.port if args.port is not None else (8443 if args.demo else 0)
    kind = "untrusted" if args.untrusted else "trusted"
    listener = server.listen(kind, port, server.demo if args.demo else None)
    server.state.main_base = listener.base
    sys.stdout.write(json.dumps({"port": listener.port, "ca": server.certs.ca,
                                 "cert_dir": server.certs.dir}) + "\n")
    sys.stdout.flush()
    if args.demo:
        sys.stderr.write("fake_dns_api: demo DNS API at %s (current IP %s); trust %s\n"
                         % (listener.base, args.current_ip, server.certs.ca))
        sys.stderr.flush()
        try:
            signal.pause()
        except KeyboardInterrupt:
            server.exit(0)
    else:
        server.control_loop()


if __name__ == "__main__":
    main()
