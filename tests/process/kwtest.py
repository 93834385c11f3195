"""Helpers for the process tests: start the real binaries on loopback and talk HTTPS to them."""

import atexit
import base64
import http.client
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

BINARY_DIR = os.environ.get("KW_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build/test"))
SOURCE_DIR = os.environ.get("KW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
GATEWAY = os.path.join(BINARY_DIR, "kestrowin")
FAKE_POA = os.path.join(BINARY_DIR, "fake-poa")
SAMPLE_MAILBOX = os.path.join(SOURCE_DIR, "tools/fake-poa/sample-mailbox.json")
START_TIMEOUT = 30
# ThreadSanitizer keeps shadow memory in proportion to the memory the program touches: the same
# 30 MiB attribute flood peaks at about 170 MiB under ASan and 370 MiB under ThreadSanitizer. A
# bound on the gateway's memory (set for the ordinary and the ASan builds) is scaled by this.
MEMORY_SCALE = 3 if os.environ.get("KW_SANITIZER") == "thread" else 1


_scratch_dirs = []


@atexit.register
def _remove_scratch_dirs():
    """Registered before the processes' stop below, so it runs after it: no gateway still has its
    working directory in a folder removed here."""
    for folder in _scratch_dirs:
        shutil.rmtree(folder, ignore_errors=True)


def scratch_dir(prefix):
    """A new temporary folder that is removed when the test process ends."""
    folder = tempfile.mkdtemp(prefix=prefix)
    _scratch_dirs.append(folder)
    return folder


def free_port():
    """A TCP port that is free on both loopback addresses right now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
                s6.bind(("::1", port))
        except OSError:
            continue
        return port
    raise RuntimeError("no free port")


def make_certificate(folder):
    """A self-signed certificate and key for loopback, made with the openssl command."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"],
        check=True, capture_output=True)
    return cert, key


def unverified_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# What a sanitizer prints when it finds something, also at the process's exit (a leak, a use
# after free during shutdown): any of these on standard error fails the test.
SANITIZER_REPORTS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "ThreadSanitizer",
                     "runtime error:")

_running = []


class Process:
    """A running binary whose standard output is collected line by line.

    Stopping it checks how it ended: an exit status other than the expected one, or a sanitizer
    report on its standard error, raises AssertionError, so no test passes over either."""

    def __init__(self, args, cwd=None, env=None):
        self.args = args
        self.checked = False
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                                     env=env, text=True, encoding="utf-8", errors="replace")
        self.lines = []
        self.errors = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.errors), daemon=True)]
        for r in self._readers:
            r.start()
        _running.append(self)

    def _read(self, stream, into):
        for line in stream:
            with self._cond:
                into.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_line(self, predicate, timeout=START_TIMEOUT):
        """The first output line that satisfies `predicate` (waits for it)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and all(not r.is_alive() for r in self._readers)):
                    raise AssertionError(f"line not seen; output: {self.lines} errors: {self.errors}")
                self._cond.wait(min(left, 0.2))

    def output(self):
        with self._cond:
            return list(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=40, expect=0):
        """Sends `sig`, waits for the exit and returns the exit status; raises AssertionError when
        it is not `expect` (None: any) or when standard error holds a sanitizer report."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout)
        self._close()
        self.check(status, expect)
        return status

    def check(self, status, expect=0):
        self.checked = True
        if self in _running:
            _running.remove(self)
        reports = [line for line in self.errors if any(mark in line for mark in SANITIZER_REPORTS)]
        if reports:
            raise AssertionError(f"{os.path.basename(self.args[0])} printed a sanitizer report:\n"
                                 + "\n".join(self.errors[-60:]))
        if expect is not None and status != expect:
            raise AssertionError(f"{os.path.basename(self.args[0])} ended with {status}, expected {expect}; "
                                 f"standard error: {self.errors[-20:]}")

    def _close(self):
        for r in self._readers:
            r.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                stream.close()

    def kill(self):
        """Ends the process with SIGKILL (no exit status to check; its standard error still is)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()
        self.check(None, expect=None)


@atexit.register
def _stop_forgotten_processes():
    """A process no test stopped is stopped here and checked all the same; a problem makes the
    test run fail even though every test has already passed."""
    problems = []
    for process in list(_running):
        try:
            process.stop()
        except Exception as error:  # noqa: BLE001 - every problem is reported
            problems.append(str(error))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        os._exit(1)


class Gateway(Process):
    """The kestrowin binary on a free loopback port with a fresh certificate."""

    def __init__(self, groupwise="https://127.0.0.1:9/soap", extra=(), hosts=("127.0.0.1",), log_dir="",
                 port=None, pin=None, workdir=None, tz=None, env=None):
        """`tz`: the gateway's local time zone (its TZ); the test's own by default. `env`: further
        environment variables for it."""
        self.workdir = workdir or scratch_dir("kw-gateway-")
        self.cert, self.key = make_certificate(self.workdir)
        self.port = port or free_port()
        args = [GATEWAY, "--port", str(self.port), "--cert", self.cert, "--key", self.key,
                "--groupwise", groupwise, "--log-dir", log_dir, "--host", *hosts]
        if pin:
            args += ["--groupwise-cert-sha256", pin]
        args += list(extra)
        environment = dict(os.environ, **(env or {}))
        if tz:
            environment["TZ"] = tz
        super().__init__(args, cwd=self.workdir, env=environment if (tz or env) else None)
        self.start_line = self.wait_for_line(lambda l: l.startswith("Kestrowin lauscht"))
        # The start line comes before every listener is bound: wait for each address.
        for host in hosts:
            wait_until_listening(host, self.port)

    def connection(self, host="127.0.0.1", source=None):
        """`source`: the client's own address (a loopback one other than 127.0.0.1, say)."""
        return http.client.HTTPSConnection(host, self.port, context=unverified_context(), timeout=60,
                                           source_address=(source, 0) if source else None)

    def memory(self, field="VmHWM"):
        """A memory figure of the running gateway from /proc, in bytes (VmHWM: its peak RSS)."""
        with open(f"/proc/{self.proc.pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(f"{field} not in /proc/{self.proc.pid}/status")

    def request(self, method, path, body=None, headers=None, host="127.0.0.1", source=None):
        """One request on a new connection: (status, headers dict with lower-case names, body bytes)."""
        conn = self.connection(host, source)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, data
        finally:
            conn.close()


class FakePoa(Process):
    """The project's fake GroupWise POA with a fixture (the sample mailbox by default)."""

    def __init__(self, fixture=SAMPLE_MAILBOX, extra=()):
        super().__init__([FAKE_POA, "--fixture", fixture, *extra])
        self.url = self.wait_for_line(lambda l: l.startswith("URL ")).split(" ", 1)[1]
        self.pin = self.wait_for_line(lambda l: l.startswith("SHA256 ")).split(" ", 1)[1]
        self.wait_for_line(lambda l: l == "bereit")
        self.users = [l.split(" ")[1:3] for l in self.output() if l.startswith("USER ")]


def wait_until_listening(host, port, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port}")
