"""The gateway against clients that do not play along: silent, slow, too many, too large, guessing,
never reading. Each limit is set low on the command line so the test is quick."""

import glob
import os
import signal
import socket
import ssl
import threading
import time
import unittest

from ews import Control, envelope, post
from kwtest import MEMORY_SCALE, FakePoa, Gateway, basic, scratch_dir, unverified_context

GET_FOLDER_INBOX = ('<m:GetFolder><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>'
                    '<m:FolderIds><t:DistinguishedFolderId Id="inbox"/></m:FolderIds></m:GetFolder>')
MIB = 1 << 20


def tls_connect(port, timeout=10, receive_buffer=None, host="127.0.0.1"):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.settimeout(timeout)
    raw.connect((host, port))
    return unverified_context().wrap_socket(raw)


def closed_within(sock, seconds):
    """True when the server closes `sock` within `seconds` (whatever it sent before)."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except (ConnectionError, ssl.SSLError):
        return True
    except socket.timeout:
        return False
    return False


def raw_request(method, path, headers, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    return head.encode() + b"\r\n" + body


class WithPoa(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.poa = FakePoa()
        cls.control = Control(cls.poa)
        cls.user, cls.password = cls.poa.users[0]

    @classmethod
    def tearDownClass(cls):
        cls.poa.stop()

    def gateway(self, *extra, **options):
        gateway = Gateway(groupwise=self.poa.url, pin=self.poa.pin, extra=list(extra), **options)
        self.addCleanup(gateway.stop)
        return gateway


class Deadlines(WithPoa):
    def test_silent_and_slow_clients_are_closed_while_others_are_served(self):
        gateway = self.gateway("--handshake-timeout", "1", "--header-timeout", "2", "--idle-timeout", "2")
        silent = socket.create_connection(("127.0.0.1", gateway.port))  # never starts TLS
        trickling = tls_connect(gateway.port)
        stop = threading.Event()

        def trickle():
            try:
                for byte in b"GET /autodiscover/autodiscover.json HTTP/1.1\r\nHost: x\r\n\r\n":
                    if stop.wait(0.5):
                        return
                    trickling.send(bytes([byte]))
            except OSError:
                pass  # closed by the server

        writer = threading.Thread(target=trickle)
        writer.start()
        try:
            for _ in range(3):
                status, _, _ = gateway.request("GET", "/autodiscover/autodiscover.json")
                self.assertEqual(status, 200)
            self.assertTrue(closed_within(silent, 10))
            self.assertTrue(closed_within(trickling, 10))
        finally:
            stop.set()
            writer.join()
            silent.close()
            trickling.close()

    def test_a_stalled_body_and_an_idle_kept_alive_connection_are_closed(self):
        gateway = self.gateway("--body-timeout", "1", "--idle-timeout", "2")
        stalled = tls_connect(gateway.port)
        stalled.sendall(raw_request("POST", "/autodiscover/autodiscover.xml",
                                    {"Authorization": basic(self.user, self.password), "Content-Length": 1000},
                                    b"<Autodiscover>"))
        kept = tls_connect(gateway.port)
        kept.sendall(raw_request("GET", "/autodiscover/autodiscover.json", {}))
        try:
            self.assertTrue(closed_within(stalled, 10))
            self.assertTrue(closed_within(kept, 10))  # after its answer, once idle too long
        finally:
            stalled.close()
            kept.close()

    def test_an_answer_nobody_reads_ends_its_connection_and_lets_go_of_its_memory(self):
        gateway = self.gateway("--write-timeout", "2", env={"ASAN_OPTIONS": "quarantine_size_mb=8:" +
                                                                os.environ.get("ASAN_OPTIONS", "")})
        # The same folder thirty thousand times: an answer of over ten megabytes.
        ids = '<t:DistinguishedFolderId Id="inbox"/>' * 30000
        body = envelope('<m:GetFolder><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>'
                        f'<m:FolderIds>{ids}</m:FolderIds></m:GetFolder>')
        request = raw_request("POST", "/EWS/Exchange.asmx",
                              {"Authorization": basic(self.user, self.password), "Content-Length": len(body),
                               "Connection": "close"}, body)

        def held_by_gateway(readers):
            """How many of the readers' connections the gateway still holds (its end not yet closed)."""
            ports = {reader.getsockname()[1] for reader in readers}
            held = 0
            with open("/proc/net/tcp", encoding="ascii") as table:
                for line in list(table)[1:]:
                    fields = line.split()
                    local, remote, inode = fields[1], fields[2], fields[9]
                    if int(local.split(":")[1], 16) == gateway.port and int(remote.split(":")[1], 16) in ports:
                        held += inode != "0"  # a socket its process has closed has no inode any more
            return held

        def round_of_readers():
            readers = []
            for _ in range(10):
                reader = tls_connect(gateway.port, receive_buffer=4096)
                reader.sendall(request)
                readers.append(reader)
            # The answers are made, then stall: once the write deadline has passed for each, the
            # gateway has closed every one of these connections.
            deadline = time.monotonic() + 180
            while time.monotonic() < deadline and held_by_gateway(readers):
                time.sleep(0.5)
            self.assertEqual(held_by_gateway(readers), 0)
            for reader in readers:  # the gateway has given up on each of them
                received = 0
                reader.settimeout(20)
                try:
                    while chunk := reader.recv(1 << 16):
                        received += len(chunk)
                except (ConnectionError, ssl.SSLError):
                    pass
                reader.close()
                self.assertLess(received, 5 * MIB)
            return gateway.memory("VmRSS")

        first = round_of_readers()
        second = round_of_readers()
        # Memory comes back: a second round needs no more than the first took.
        self.assertLess(second, first + 100 * MIB, (first, second))


class Connections(WithPoa):
    def test_connections_beyond_the_cap_are_refused_at_once(self):
        # The cap holds for the process, whichever of its addresses the connections reach.
        hosts = ("127.0.0.1", "127.0.0.2")
        gateway = self.gateway("--max-connections", "5", hosts=hosts)
        held = [tls_connect(gateway.port, host=hosts[i % 2]) for i in range(5)]
        try:
            for host in hosts:
                with self.subTest(host=host), self.assertRaises((ConnectionError, ssl.SSLError, OSError)):
                    extra = tls_connect(gateway.port, host=host)
                    extra.sendall(b"GET /autodiscover/autodiscover.json HTTP/1.1\r\nHost: x\r\n\r\n")
                    if not extra.recv(100):
                        raise ConnectionError("closed")
            held.pop().close()
            time.sleep(0.5)
            status, _, _ = gateway.request("GET", "/autodiscover/autodiscover.json", host=hosts[1])
            self.assertEqual(status, 200)
        finally:
            for sock in held:
                sock.close()


class Bodies(WithPoa):
    def test_framing_must_be_unambiguous(self):
        gateway = self.gateway()
        auth = basic(self.user, self.password)
        body = envelope(GET_FOLDER_INBOX)
        cases = [
            ({"Transfer-Encoding": "chunked, identity"}, b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body), b"400"),
            ({"Transfer-Encoding": "xchunked", "Content-Length": len(body)}, body, b"400"),
            ({"Transfer-Encoding": "chunked"}, b"zz\r\n" + body + b"\r\n0\r\n\r\n", b"400"),
            ({"Transfer-Encoding": "chunked"}, b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body), b"200"),
        ]
        for headers, payload, status in cases:
            with self.subTest(headers=headers, payload=payload[:8]):
                sock = tls_connect(gateway.port)
                try:
                    sock.sendall(raw_request("POST", "/EWS/Exchange.asmx",
                                             {"Authorization": auth, "Connection": "close", **headers}, payload))
                    answer = b""
                    while chunk := sock.recv(65536):
                        answer += chunk
                finally:
                    sock.close()
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), answer[:200])

    def test_a_chunk_line_or_trailer_that_never_ends_is_refused_within_bounded_memory(self):
        gateway = self.gateway()
        head = raw_request("POST", "/EWS/Exchange.asmx",
                           {"Authorization": basic("nobody", "x"), "Transfer-Encoding": "chunked"})
        cases = [("chunk extension", b"1;"), ("trailer", b"1\r\na\r\n0\r\nX-T: ")]
        for name, start in cases:
            with self.subTest(name):
                base = gateway.memory()
                sock = tls_connect(gateway.port)
                sent = 0
                try:
                    sock.sendall(head + start)
                    piece = b"a" * (64 * 1024)
                    # Without a bound the gateway would take all of it, waiting for a line end.
                    while sent < 32 * MIB:
                        sock.sendall(piece)
                        sent += len(piece)
                    answer = sock.recv(65536)
                except (ConnectionError, ssl.SSLError):
                    answer = b""
                finally:
                    sock.close()
                self.assertTrue(sent < 32 * MIB or answer.startswith(b"HTTP/1.1 400"), (sent, answer[:100]))
                self.assertLess(gateway.memory() - base, 8 * MIB * MEMORY_SCALE)

    def test_bodies_beyond_the_process_budget_get_503(self):
        gateway = self.gateway("--body-budget", "1")
        auth = {"Authorization": basic(self.user, self.password)}
        # Just over the budget: the gateway answers when the budget runs out and reads at most
        # 1 MiB of what it refused before it closes; a client still sending more meets a reset.
        over = b"x" * (MIB + 64 * 1024)
        status, headers, _ = gateway.request("POST", "/EWS/Exchange.asmx", body=over, headers=auth)
        self.assertEqual((status, headers.get("retry-after")), (503, "5"))
        # A body within the budget whose tree is not: empty elements cost many times their bytes.
        dense = envelope("<m:GetFolder>" + "<a/>" * 150000 + "</m:GetFolder>")
        logins = self.control.counters()["logins"]
        status, _, _ = gateway.request("POST", "/EWS/Exchange.asmx", body=dense, headers=auth)
        self.assertEqual(status, 503)
        self.assertEqual(self.control.counters()["logins"], logins)
        status, _, _ = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
        self.assertEqual(status, 200)

    def test_an_announced_body_holds_the_budget_only_as_it_arrives(self):
        gateway = self.gateway("--body-budget", "2")
        # Four clients announce 1 MiB each (twice the budget together) and then send one byte.
        head = raw_request("POST", "/EWS/Exchange.asmx",
                           {"Authorization": basic("nobody", "x"), "Content-Length": MIB}, b"<")
        tricklers = []
        for _ in range(4):
            sock = tls_connect(gateway.port)
            sock.sendall(head)
            tricklers.append(sock)
        try:
            time.sleep(0.5)
            status, _, _ = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
            self.assertEqual(status, 200)
        finally:
            for sock in tricklers:
                sock.close()

    def flood(self):
        """30 MiB of one start tag with attributes, the most expensive body to parse."""
        parts = [b'<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><GetFolder']
        size, i = 0, 0
        while size < 30 * MIB:
            attribute = b' a%d=""' % i
            parts.append(attribute)
            size += len(attribute)
            i += 1
        parts.append(b"/></s:Body></s:Envelope>")
        return b"".join(parts)

    def test_an_attribute_flood_is_refused_within_bounded_memory(self):
        # Less quarantine for freed memory than the sanitizer's default, so that the peak seen is
        # the gateway's own.
        gateway = self.gateway(env={"ASAN_OPTIONS": "quarantine_size_mb=16:" + os.environ.get("ASAN_OPTIONS", "")})
        flood = self.flood()
        logins = self.control.counters()["logins"]
        base = gateway.memory()
        status, _, _ = gateway.request("POST", "/EWS/Exchange.asmx", body=flood,
                                       headers={"Authorization": basic("nobody", "x")})
        self.assertEqual(status, 400)
        one = gateway.memory()
        results = []

        def send():
            try:
                results.append(gateway.request("POST", "/EWS/Exchange.asmx", body=flood,
                                               headers={"Authorization": basic("nobody", "x")})[0])
            except (ssl.SSLError, ConnectionError):
                results.append("reset")  # refused (503) while it was still sending

        senders = [threading.Thread(target=send) for _ in range(8)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        eight = gateway.memory()
        # Each refused: over its own parse limits (400), or, while the others' bodies and parses
        # hold the process's body budget, without room for its body or its parse (503; a client
        # still sending then meets a reset).
        self.assertEqual(len(results), 8)
        self.assertLessEqual(set(results), {400, 503, "reset"})
        self.assertEqual(self.control.counters()["logins"], logins)
        print(f"\nVmHWM: at start {base / MIB:.0f} MiB, one flood {one / MIB:.0f} MiB, "
              f"eight at once {eight / MIB:.0f} MiB")
        self.assertLess(one, 200 * MIB * MEMORY_SCALE)
        # The parses draw from the body budget too: eight at once stay near the budget's 256 MiB.
        self.assertLess(eight, 512 * MIB * MEMORY_SCALE)

    def test_unauthenticated_bodies_are_recorded_only_in_part_and_the_folder_has_a_budget(self):
        folder = os.path.join(scratch_dir("kw-rec-"), "mitschnitt")
        gateway = self.gateway("--log-budget", "1", log_dir=folder)
        status, _, _ = gateway.request("POST", "/EWS/Exchange.asmx", body=b"x" * (2 * MIB))
        self.assertEqual(status, 401)
        records = glob.glob(os.path.join(folder, "*.txt"))
        self.assertEqual(len(records), 1)
        self.assertLess(os.path.getsize(records[0]), 70 * 1024)
        with open(records[0], encoding="utf-8") as f:
            self.assertIn(f"[ohne Anmeldung: weitere {2 * MIB - 65536} Bytes nicht mitgeschnitten]", f.read())

        # Requests that pass are recorded whole, until the folder reaches its budget.
        document = b"<Autodiscover><Request><EMailAddress>a@b</EMailAddress></Request></Autodiscover>"
        padded = document + b" " * (300 * 1024)
        for _ in range(5):
            status, _, _ = gateway.request("POST", "/autodiscover/autodiscover.xml", body=padded,
                                           headers={"Authorization": basic(self.user, self.password)})
            self.assertEqual(status, 200)
        gateway.wait_for_line(lambda l: l.startswith("Mitschnitte pausiert: "))
        self.assertEqual(len([l for l in gateway.output() if l.startswith("Mitschnitte pausiert: ")]), 1)
        total = sum(os.path.getsize(p) for p in glob.glob(os.path.join(folder, "*")))
        self.assertLessEqual(total, MIB)


def login_requests(control):
    """Logins that reached GroupWise, refused ones included."""
    return control.counters()["calls"].get("loginRequest", 0)


class Logins(WithPoa):
    def test_guessed_passwords_are_throttled_and_the_right_one_still_works(self):
        gateway = self.gateway()
        status, _, _ = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
        self.assertEqual(status, 200)
        before = login_requests(self.control)
        for i in range(20):
            status, _, _ = post(gateway, self.user, f"geraten-{i}", GET_FOLDER_INBOX)
            self.assertEqual(status, 401)
        self.assertLessEqual(login_requests(self.control) - before, 11)
        throttled = [l for l in gateway.output()
                     if l.startswith(f"Anmeldungen für {self.user} von 127.0.0.1 gedrosselt")]
        self.assertEqual(len(throttled), 1, gateway.output())
        status, _, _ = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
        self.assertEqual(status, 200)

    def test_guesses_sent_side_by_side_are_throttled_too(self):
        gateway = self.gateway()
        # Slow logins keep the whole burst under way before GroupWise refuses the first guess.
        self.control.fault("loginRequest", "delay", delayMs=500, times=-1)
        try:
            before = login_requests(self.control)
            statuses = []
            def guess(i):
                statuses.append(post(gateway, self.user, f"parallel-{i}", GET_FOLDER_INBOX)[0])
            threads = [threading.Thread(target=guess, args=(i,)) for i in range(30)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(statuses, [401] * 30)
            self.assertLessEqual(login_requests(self.control) - before, 10)
        finally:
            self.control.clear()
        status, _, _ = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
        self.assertEqual(status, 401)  # the window is not over: an unknown password waits too

    def test_the_same_wrong_password_reaches_groupwise_once(self):
        gateway = self.gateway()
        before = login_requests(self.control)
        for path in ["/EWS/Exchange.asmx", "/EWS/Exchange.asmx", "/autodiscover/autodiscover.xml"]:
            status, _, _ = gateway.request("POST", path, body=envelope(GET_FOLDER_INBOX),
                                           headers={"Authorization": basic(self.user, "falsch")})
            self.assertEqual(status, 401)
        status, _, _ = gateway.request("GET", "/EWS/Exchange.asmx", headers={"Authorization": basic(self.user, "falsch")})
        self.assertEqual(status, 401)
        self.assertLessEqual(login_requests(self.control) - before, 1)

    def guess(self, gateway, user, password, source="127.0.0.1"):
        status, _, _ = gateway.request("POST", "/EWS/Exchange.asmx", body=envelope(GET_FOLDER_INBOX),
                                       headers={"Authorization": basic(user, password)}, source=source)
        return status

    def test_a_name_counts_once_however_it_is_padded(self):
        # GroupWise trims the name: " anna" and "anna  " guess at one user.
        gateway = self.gateway()
        before = login_requests(self.control)
        names = [" " * before_ + self.user + " " * after for before_ in range(5) for after in range(5)]
        for i in range(250):
            self.assertEqual(self.guess(gateway, names[i % len(names)], f"geraten-{i}"), 401)
        self.assertLessEqual(login_requests(self.control) - before, 10)
        self.assertEqual(self.guess(gateway, f"  {self.user.upper()} ", self.password, "127.0.0.2"), 200)

    def test_a_guesser_at_one_address_does_not_lock_the_user_out_at_another(self):
        # A new gateway knows nobody as good: only the address that guessed waits.
        gateway = self.gateway()
        for i in range(11):
            self.assertEqual(self.guess(gateway, self.user, f"geraten-{i}"), 401)
        self.assertEqual(self.guess(gateway, self.user, self.password), 401)
        gateway.wait_for_line(
            lambda l: l == f"Anmeldungen für {self.user} von 127.0.0.1 gedrosselt: zu viele abgelehnte Anmeldungen")
        self.assertEqual(self.guess(gateway, self.user, self.password, "127.0.0.2"), 200)
        self.assertEqual(self.guess(gateway, self.user, self.password), 200)  # known good from now on

    def test_a_login_failure_that_is_not_about_the_credentials_locks_nobody_out(self):
        # GroupWise refusing the credentials is one thing; another status at login (here 53249)
        # may come for the right password: it never counts towards the throttle, and the same
        # credentials are asked again after a few seconds.
        gateway = self.gateway()
        self.control.fault("loginRequest", "status", code=53249, text="Server busy", times=12)
        try:
            for i in range(12):
                self.assertEqual(self.guess(gateway, self.user, f"anders-{i}"), 401)
        finally:
            self.control.clear()
        self.assertEqual(self.guess(gateway, self.user, self.password), 200)

        user, password = self.poa.users[1]
        self.control.fault("loginRequest", "status", code=53249, text="Server busy", times=1)
        self.assertEqual(self.guess(gateway, user, password), 401)
        gateway.wait_for_line(lambda l: l == "Anmeldung bei GroupWise abgelehnt (Code 53249)")
        before = login_requests(self.control)
        self.assertEqual(self.guess(gateway, user, password), 401)
        self.assertEqual(login_requests(self.control), before)
        time.sleep(5.5)
        self.assertEqual(self.guess(gateway, user, password), 200)
        self.assertFalse([l for l in gateway.output() if l.startswith("Anmeldungen für ")])

    def test_text_from_groupwise_cannot_forge_a_line(self):
        gateway = self.gateway()
        self.control.fault("getFolderListRequest", "status", code=59910, text="kaputt\n00099 GET / -> 200 forged",
                           times=1)
        status, _, _ = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
        self.assertEqual(status, 200)
        line = gateway.wait_for_line(lambda l: l.startswith("GetFolder fehlgeschlagen: "))
        self.assertIn("kaputt\\n00099 GET / -> 200 forged", line)
        self.assertFalse([l for l in gateway.output() if l.startswith("00099")])


class Stopping(WithPoa):
    def test_a_second_signal_stops_at_once(self):
        gateway = Gateway(groupwise=self.poa.url, pin=self.poa.pin)
        # A request in progress (its body half sent) holds the graceful stop.
        busy = tls_connect(gateway.port)
        busy.sendall(raw_request("POST", "/autodiscover/autodiscover.xml",
                                 {"Authorization": basic(self.user, self.password), "Content-Length": 100}, b"<a"))
        time.sleep(0.5)
        started = time.monotonic()
        gateway.proc.send_signal(signal.SIGTERM)
        time.sleep(1)
        self.assertIsNone(gateway.proc.poll())  # still finishing the request
        status = gateway.stop(signal.SIGTERM, timeout=20, expect=1)
        self.assertEqual(status, 1)
        self.assertLess(time.monotonic() - started, 15)
        busy.close()


if __name__ == "__main__":
    unittest.main()
