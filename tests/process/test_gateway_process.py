"""The gateway binary from outside: command line, start line, HTTPS layer, stopping."""

import os
import signal
import socket
import subprocess
import unittest

from kwtest import GATEWAY, SANITIZER_REPORTS, Gateway, free_port, make_certificate, scratch_dir


class CommandLine(unittest.TestCase):
    def run_gateway(self, *args):
        result = subprocess.run([GATEWAY, *args], capture_output=True, text=True, timeout=30)
        for mark in SANITIZER_REPORTS:
            self.assertNotIn(mark, result.stderr)
        return result

    def test_help_exits_0(self):
        result = self.run_gateway("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("Exchange-Gateway (Autodiscover + EWS)", result.stdout)
        self.assertIn("--groupwise", result.stdout)

    def test_command_line_errors_exit_64(self):
        cases = [
            ([], "--groupwise"),
            (["--groupwise", "http://poa.example.org/soap"], "--groupwise muss eine https-Adresse sein."),
            (["--groupwise", "HTTPS://poa.example.org/soap"], "--groupwise muss eine https-Adresse sein."),
            (["--groupwise", "https://poa/soap", "--poll-interval", "-5"], "--poll-interval"),
            # 0 would poll GroupWise in a tight loop; no stream stays open longer than 30 minutes.
            (["--groupwise", "https://poa/soap", "--poll-interval", "0"], "--poll-interval"),
            (["--groupwise", "https://poa/soap", "--poll-interval", "1801"],
             "'--poll-interval' ungültig (erwartet: eine Zahl von 1 bis 1800)"),
            (["--groupwise", "https://poa/soap", "--port", "0x10"], "--port"),
            (["--groupwise", "https://poa/soap", "--port", "70000"], "--port"),
            (["--groupwise", "https://poa/soap", "--unknown"], "--unknown"),
            # A window below 1 would answer every mail folder sync with "no changes, not done".
            (["--groupwise", "https://poa/soap", "--sync-window", "0"], "--sync-window"),
            (["--groupwise", "https://poa/soap", "--sync-window", "-3"], "--sync-window"),
            # A larger window would make sync states the gateway reads back as new syncs.
            (["--groupwise", "https://poa/soap", "--sync-window", "5001"],
             "'--sync-window' ungültig (erwartet: eine Zahl von 1 bis 5000)"),
            (["--groupwise", "https://poa/soap", "--sync-window", "9223372036854775807"], "--sync-window"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                result = self.run_gateway(*args)
                self.assertEqual(result.returncode, 64)
                self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
                self.assertIn(text, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_unreadable_certificate_exits_1_before_the_start_line(self):
        folder = scratch_dir("kw-process-")
        result = self.run_gateway("--groupwise", "https://poa/soap", "--cert", os.path.join(folder, "missing.pem"),
                                  "--key", os.path.join(folder, "missing-key.pem"), "--log-dir", "")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        self.assertNotIn("lauscht", result.stdout)


class Serving(unittest.TestCase):
    def test_start_line_and_sigterm(self):
        gateway = Gateway(hosts=("127.0.0.1", "::1"))
        self.assertEqual(gateway.start_line,
                         f"Kestrowin lauscht auf Port {gateway.port} (127.0.0.1, ::1), ohne Mitschnitte")
        status, _, _ = gateway.request("GET", "/", host="::1")
        self.assertEqual(status, 404)
        self.assertEqual(gateway.stop(signal.SIGTERM), 0)

    def test_sigint_stops_too_and_recording_is_named_in_the_start_line(self):
        gateway = Gateway(log_dir="mitschnitt")
        self.assertTrue(gateway.start_line.endswith(", Mitschnitte in mitschnitt"), gateway.start_line)
        self.assertEqual(gateway.stop(signal.SIGINT), 0)

    def test_unrouted_requests_get_404_with_the_server_header(self):
        gateway = Gateway()
        try:
            for method, path in [("GET", "/nothing/here"), ("POST", "/EWS/EXCHANGE.ASMX"),
                                 ("HEAD", "/EWS/Exchange.asmx"), ("PUT", "/EWS/Exchange.asmx")]:
                with self.subTest(method=method, path=path):
                    status, headers, _ = gateway.request(method, path, body=b"" if method != "GET" else None)
                    self.assertEqual(status, 404)
                    self.assertEqual(headers["server"], "Microsoft-IIS/10.0")
        finally:
            gateway.stop()

    def test_header_blocks_over_the_limit_get_431(self):
        gateway = Gateway()
        try:
            cases = {
                "one huge field": {"X-Big": "a" * 90000},
                "many fields over the block limit": {f"X-F{i}": "b" * 900 for i in range(100)},
                "more than 1000 fields": {f"X-N{i}": "c" for i in range(1001)},
            }
            for name, headers in cases.items():
                with self.subTest(name):
                    status, response_headers, _ = gateway.request("GET", "/", headers=headers)
                    self.assertEqual(status, 431)
                    self.assertEqual(response_headers["server"], "Microsoft-IIS/10.0")
            status, _, _ = gateway.request("GET", "/", headers={f"X-Ok{i}": "d" * 70 for i in range(900)})
            self.assertEqual(status, 404)
        finally:
            gateway.stop()

    def test_address_in_use_ends_that_server_only_and_the_process_with_1(self):
        port = free_port()
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", port))
        blocker.listen(1)
        try:
            folder = scratch_dir("kw-process-")
            gateway = Gateway(hosts=("::1", "127.0.0.1"), port=port, workdir=folder)
            self.assertIn("(::1, 127.0.0.1)", gateway.start_line)
            status, _, _ = gateway.request("GET", "/", host="::1")
            self.assertEqual(status, 404)
            self.assertEqual(gateway.stop(expect=1), 1)
            self.assertTrue(any(e.startswith("Error: ") and "127.0.0.1" in e for e in gateway.errors), gateway.errors)
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
