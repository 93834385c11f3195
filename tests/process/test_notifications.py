"""Streaming notifications on the wire: Subscribe, a GetStreamingEvents answer read as raw chunked
HTTP, changes made in the fake POA arriving as events, other users' ids, Unsubscribe, and stopping
the gateway with streams open."""

import base64
import re
import signal
import socket
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from ews import NS, GatewayTestCase, envelope, messages, post, schema_problems
from kwtest import FakePoa, Gateway, basic, unverified_context

INTERVAL = 1  # --poll-interval of these tests, in seconds

SUBSCRIBE_INBOX = ('<m:Subscribe><m:StreamingSubscriptionRequest><t:FolderIds>'
                   '<t:DistinguishedFolderId Id="inbox"/></t:FolderIds><t:EventTypes>'
                   '<t:EventType>NewMailEvent</t:EventType><t:EventType>ModifiedEvent</t:EventType>'
                   '</t:EventTypes></m:StreamingSubscriptionRequest></m:Subscribe>')


def get_streaming_events(ids, minutes=1):
    listed = "".join(f"<t:SubscriptionId>{i}</t:SubscriptionId>" for i in ids)
    return (f"<m:GetStreamingEvents><m:SubscriptionIds>{listed}</m:SubscriptionIds>"
            f"<m:ConnectionTimeout>{minutes}</m:ConnectionTimeout></m:GetStreamingEvents>")


def folder_id(groupwise_id):
    return base64.b64encode(f"F:{groupwise_id}".encode()).decode()


def schema_view(chunk):
    """The chunk as the published schema spells it. Exchange sends Notification in the messages
    namespace and clients (Outlook, exchangelib) read it there, while the schema declares it in
    the types namespace; everything else is checked as it stands."""
    return chunk.replace(b"<m:Notification>", b"<t:Notification>").replace(b"</m:Notification>",
                                                                         b"</t:Notification>")


class Stream:
    """One GetStreamingEvents request on a raw TLS connection; a thread reads the answer's head and
    its chunks as they come."""

    def __init__(self, gateway, user, password, operation):
        body = envelope(operation)
        raw = socket.create_connection(("127.0.0.1", gateway.port), timeout=60)
        self.sock = unverified_context().wrap_socket(raw)
        self.sock.sendall((f"POST /EWS/Exchange.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           f"Authorization: {basic(user, password)}\r\nContent-Type: text/xml; charset=utf-8\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
        self.head = None
        self.chunks = []        # the bodies of the chunks, in order
        self.ended = False      # the zero-length last chunk came
        self.closed = False     # the connection ended
        self.cond = threading.Condition()
        self.buffer = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def _take(self, n):
        while len(self.buffer) < n:
            self._more()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._more()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _read(self):
        try:
            while b"\r\n\r\n" not in self.buffer:
                self._more()
            head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
            with self.cond:
                self.head = head.decode()
                self.cond.notify_all()
            if not re.search(r"(?im)^Transfer-Encoding: chunked\r?$", self.head):
                return
            while True:
                size = int(self._line(), 16)
                data = self._take(size)
                if self._take(2) != b"\r\n":
                    raise AssertionError("chunk without its line end")
                with self.cond:
                    if size == 0:
                        self.ended = True
                        return
                    self.chunks.append(data)
                    self.cond.notify_all()
        except (EOFError, OSError):
            pass
        finally:
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def wait(self, predicate, timeout):
        """Waits until predicate(self) holds; returns whether it does."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0 or (self.closed and not predicate(self)):
                    return predicate(self)
                self.cond.wait(min(left, 0.2))
            return True

    def close(self):
        """Ends the connection and returns once the reader has let go of it.

        Closing the socket under a reader that is inside recv() would free its descriptor number
        while the reader still uses it: the next connection the test opens gets that number, and
        the reader's next read takes bytes of that connection's TLS records. So the connection is
        shut down first (which wakes the reader), and closed only after the reader has ended."""
        try:
            # The plain socket's shutdown: the TLS socket's own would drop its TLS state while
            # the reader is still using it.
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)
        except OSError:
            pass  # closed already (by the gateway, or by an earlier close())
        self.reader.join(30)
        if self.reader.is_alive():
            raise AssertionError("the stream's reader did not end after its connection was shut down")
        self.sock.close()


def status_of(chunk):
    """("status", OK/Closed) or ("events", [(folder id, unread count or None, watermark)]), with
    the Notification read where clients read it."""
    root = ET.fromstring(chunk)
    message = root.find("s:Body/m:GetStreamingEventsResponse/m:ResponseMessages/m:GetStreamingEventsResponseMessage",
                        NS)
    status = message.find("m:ConnectionStatus", NS)
    if status is not None:
        return ("status", status.text)
    events = []
    for event in message.findall("m:Notifications/m:Notification/t:ModifiedEvent", NS):
        unread = event.find("t:UnreadCount", NS)
        events.append((event.find("t:FolderId", NS).attrib["Id"], None if unread is None else int(unread.text),
                       int(event.find("t:Watermark", NS).text)))
    return ("events", events)


class StreamingNotifications(GatewayTestCase):
    gateway_options = {"extra": ["--poll-interval", str(INTERVAL)]}

    def setUp(self):
        self.streams = []

    def tearDown(self):
        for stream in self.streams:
            stream.close()

    def subscribe(self, user=None, password=None, gateway=None):
        status, _, body = post(gateway or self.gateway, user or self.user, password or self.password, SUBSCRIBE_INBOX)
        self.assertEqual(status, 200)
        self.answers.append(body)
        element = ET.fromstring(body).find(".//m:SubscriptionId", NS)
        self.assertIsNotNone(element, body)
        return element.text

    def open_stream(self, ids, user=None, password=None, gateway=None):
        stream = Stream(gateway or self.gateway, user or self.user, password or self.password,
                        get_streaming_events(ids))
        self.streams.append(stream)
        self.assertTrue(stream.wait(lambda s: s.head is not None, 30), "no answer head")
        return stream

    def check_chunks(self, stream):
        """Every chunk is one whole envelope that the EWS schema accepts."""
        for chunk in stream.chunks:
            self.assertTrue(chunk.startswith(b'<?xml version="1.0" encoding="utf-8"?>'), chunk[:80])
            self.assertTrue(chunk.endswith(b"</s:Envelope>"), chunk[-80:])
        problems = schema_problems([schema_view(c) for c in stream.chunks])
        self.assertEqual(problems, "")

    def inbox(self, user=None):
        folders = self.control.mailbox(user or self.user)["folders"]
        return next(f for f in folders if f["type"] == "Mailbox")

    def assert_a_new_mail_is_reported(self, stream, key, subject):
        """A mail added to the inbox now comes as an event of the inbox within two intervals."""
        before = len(stream.chunks)
        self.control.change_mailbox(self.user, addItems=[{"key": key, "subject": subject, "plain": "x"}])
        wanted = folder_id(self.inbox()["id"])
        self.assertTrue(stream.wait(lambda s: any(e[0] == wanted for c in s.chunks[before:]
                                                  for kind, es in [status_of(c)] if kind == "events" for e in es),
                                    2 * INTERVAL + 1.5), [status_of(c) for c in stream.chunks])

    def test_a_change_in_groupwise_arrives_as_a_modified_event_on_a_chunked_stream(self):
        subscription = self.subscribe()
        stream = self.open_stream([subscription])
        status_line, *header_lines = stream.head.split("\r\n")
        headers = {name.lower(): value for name, value in (line.split(": ", 1) for line in header_lines)}
        self.assertEqual(status_line, "HTTP/1.1 200 OK")
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertEqual(headers.get("content-type"), "text/xml; charset=utf-8")
        self.assertNotIn("content-length", headers)
        # The baseline is taken when the stream starts; the polls after it compare with it.
        self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 2, 10 * INTERVAL))
        self.assertEqual(status_of(stream.chunks[0]), ("status", "OK"))

        before = len(stream.chunks)
        self.control.change_mailbox(self.user, addItems=[{"key": "stream1", "subject": "Neu im Strom", "plain": "x"}])
        inbox = self.inbox()
        wanted = folder_id(inbox["id"])

        def event_seen(s):
            return any(e[0] == wanted for c in s.chunks[before:] for kind, es in [status_of(c)] if kind == "events"
                       for e in es)
        # Within two intervals (a little slack for the round trips).
        self.assertTrue(stream.wait(event_seen, 2 * INTERVAL + 1.5), [status_of(c) for c in stream.chunks])
        events = [e for c in stream.chunks[before:] for kind, es in [status_of(c)] if kind == "events" for e in es]
        # Mail folders carry their unread count (calendar and contact folders are reported every
        # tenth poll without one).
        self.assertEqual([(e[0], e[1]) for e in events if e[1] is not None], [(wanted, inbox["unread"])])

        # Unsubscribe ends the stream at its next poll: Closed, then the last chunk.
        status, _, body = post(self.gateway, self.user, self.password,
                               f"<m:Unsubscribe><m:SubscriptionId>{subscription}</m:SubscriptionId></m:Unsubscribe>")
        self.assertEqual(messages(body), [("Success", "NoError", None)])
        self.answers.append(body)
        self.assertTrue(stream.wait(lambda s: s.ended, 3 * INTERVAL + 2))
        self.assertEqual(status_of(stream.chunks[-1]), ("status", "Closed"))
        self.check_chunks(stream)

    def test_another_users_id_is_unknown_and_leaves_the_owners_stream_running(self):
        subscription = self.subscribe()
        stream = self.open_stream([subscription])
        self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 1, 10))

        other, other_password = self.poa.users[1]
        status, headers, body = post(self.gateway, other, other_password, get_streaming_events([subscription]))
        self.assertEqual(status, 200)
        self.assertNotIn("transfer-encoding", headers)
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertEqual(messages(body), [("Error", "ErrorSubscriptionNotFound", "Unbekannte Subscription.")])
        self.answers.append(body)
        # Nor can the other user end it, and the answer says so.
        status, _, body = post(self.gateway, other, other_password,
                               f"<m:Unsubscribe><m:SubscriptionId>{subscription}</m:SubscriptionId></m:Unsubscribe>")
        self.assertEqual(messages(body), [("Error", "ErrorSubscriptionNotFound", "Unbekannte Subscription.")])
        self.answers.append(body)

        seen = len(stream.chunks)
        self.assertTrue(stream.wait(lambda s: len(s.chunks) >= seen + 2, 4 * INTERVAL + 2))
        self.assertFalse(stream.ended)
        self.assertNotIn(("status", "Closed"), [status_of(c) for c in stream.chunks])

    def test_the_bound_of_subscriptions_counts_the_user_not_each_name_he_logs_in_with(self):
        # "anna@a1" ... are refused by GroupWise and taken as "anna": each is a pool key of its own,
        # yet all count against anna's 64, so the 64 made through them push out her oldest.
        oldest = self.subscribe()
        names = [f"{self.user}@a{i}" for i in range(1, 5)]
        newest = [self.subscribe(names[i % len(names)]) for i in range(64)][-1]
        # Read as a stream: were it still known, its answer would stay open for a minute.
        self.assertNotRegex(self.open_stream([oldest]).head, r"(?im)^transfer-encoding: chunked")
        stream = self.open_stream([newest], names[-1])
        self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 1, 10 * INTERVAL))
        self.assertEqual(status_of(stream.chunks[0]), ("status", "OK"))

    def test_a_newer_stream_on_the_subscription_ends_the_older_one_and_goes_on(self):
        # Outlook back after a network loss opens a new stream; the old one must not poll on.
        subscription = self.subscribe()
        older = self.open_stream([subscription])
        self.assertTrue(older.wait(lambda s: len(s.chunks) >= 2, 10 * INTERVAL))
        newer = self.open_stream([subscription])
        self.assertTrue(older.wait(lambda s: s.ended, 2 * INTERVAL + 2), [status_of(c) for c in older.chunks])
        self.assertEqual(status_of(older.chunks[-1]), ("status", "Closed"))

        self.assertTrue(newer.wait(lambda s: len(s.chunks) >= 2, 10 * INTERVAL))
        self.assert_a_new_mail_is_reported(newer, "newer1", "Neuer Strom")
        self.assertFalse(newer.ended)
        self.check_chunks(older)
        self.check_chunks(newer)

    def test_pull_subscriptions_are_refused(self):
        status, _, body = post(self.gateway, self.user, self.password, SUBSCRIBE_INBOX.replace(
            "StreamingSubscriptionRequest", "PullSubscriptionRequest").replace(
            "</t:EventTypes>", "</t:EventTypes><t:Timeout>10</t:Timeout>"))
        self.assertEqual(status, 200)
        self.assertEqual(messages(body), [("Error", "ErrorInvalidSubscriptionRequest",
                                           "Kestrowin unterstützt nur Streaming-Benachrichtigungen.")])
        self.answers.append(body)

    def test_each_poll_asks_groupwise_for_the_folder_list(self):
        subscription = self.subscribe()
        before = self.control.counters()["calls"].get("getFolderListRequest", 0)
        stream = self.open_stream([subscription])
        self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 4, 10 * INTERVAL))
        stream.close()
        calls = self.control.counters()["calls"].get("getFolderListRequest", 0) - before
        self.assertGreaterEqual(calls, 3)

    def test_the_streams_of_one_account_share_its_polls(self):
        # Opened apart, three streams of one user still poll at the account's moments: one
        # folder-list call per interval, not three.
        subscriptions = [self.subscribe() for _ in range(3)]
        streams = []
        for subscription in subscriptions:
            streams.append(self.open_stream([subscription]))
            time.sleep(INTERVAL / 3)
        for stream in streams:
            self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 2, 10 * INTERVAL))
        before = self.control.counters()["calls"].get("getFolderListRequest", 0)
        time.sleep(4 * INTERVAL)
        calls = self.control.counters()["calls"].get("getFolderListRequest", 0) - before
        for stream in streams:
            stream.close()
        self.assertLessEqual(calls, 5)  # four intervals, one of them maybe cut in two by the window

    def test_a_lost_session_closes_the_stream_and_the_next_one_logs_in_anew(self):
        subscription = self.subscribe()
        stream = self.open_stream([subscription])
        self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 2, 10 * INTERVAL))
        # GroupWise forgets the session: the stream's next poll closes it instead of sending "OK"
        # for the rest of its time.
        self.control.fault("getFolderListRequest", "status", code=53505, text="Invalid session", times=1)
        self.assertTrue(stream.wait(lambda s: s.ended, 5 * INTERVAL + 2), [status_of(c) for c in stream.chunks])
        self.assertEqual(status_of(stream.chunks[-1]), ("status", "Closed"))

        logins = self.control.counters()["logins"]
        stream = self.open_stream([subscription])
        self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 2, 10 * INTERVAL))
        self.assertEqual(self.control.counters()["logins"], logins + 1)
        self.assert_a_new_mail_is_reported(stream, "lost1", "Nach dem Verlust")

    def test_unreadable_address_books_leave_the_mail_folder_events_alone(self):
        # A gateway of its own, so that no address-book list is cached from earlier requests.
        self.control.fault("getAddressBookListRequest", "status", code=8200, text="Fehler beim Lesen")
        gateway = Gateway(groupwise=self.poa.url, pin=self.poa.pin, extra=["--poll-interval", str(INTERVAL)])
        try:
            user, password = self.poa.users[2]
            stream = self.open_stream([self.subscribe(user, password, gateway)], user, password, gateway)
            self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 2, 10 * INTERVAL))
            before = len(stream.chunks)
            self.control.change_mailbox(user, addItems=[{"key": "books1", "subject": "Ohne Bücher", "plain": "x"}])
            inbox = self.inbox(user)

            def mail_events(s):  # nudged calendar and contact folders come without an unread count
                return [(e[0], e[1]) for c in s.chunks[before:] for kind, es in [status_of(c)] if kind == "events"
                        for e in es if e[1] is not None]
            self.assertTrue(stream.wait(mail_events, 2 * INTERVAL + 1.5), [status_of(c) for c in stream.chunks])
            self.assertEqual(mail_events(stream), [(folder_id(inbox["id"]), inbox["unread"])])
            stream.close()
        finally:
            self.control.clear()
            gateway.stop()

    def test_a_closed_stream_leaves_the_next_connection_alone(self):
        # The next connection usually gets the closed stream's descriptor number: a reader still
        # running on the old stream would read that connection's TLS records.
        subscription = self.subscribe()
        for _ in range(5):
            stream = self.open_stream([subscription])
            self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 1, 10 * INTERVAL))
            stream.close()
            self.assertFalse(stream.reader.is_alive())
            self.assertGreaterEqual(self.control.counters()["logins"], 1)


class StreamsAsleep(unittest.TestCase):
    """A gateway that polls every ten minutes: its streams are asleep when something ends them."""

    def setUp(self):
        self.poa = FakePoa()
        self.addCleanup(self.poa.stop)
        self.gateway = Gateway(groupwise=self.poa.url, pin=self.poa.pin, extra=["--poll-interval", "600"])
        self.addCleanup(self.gateway.kill)

    def subscribe(self, user, password):
        _, _, body = post(self.gateway, user, password, SUBSCRIBE_INBOX)
        return ET.fromstring(body).find(".//m:SubscriptionId", NS).text

    def open_stream(self, user, password, subscription):
        stream = Stream(self.gateway, user, password, get_streaming_events([subscription], minutes=30))
        self.addCleanup(stream.close)
        self.assertTrue(stream.wait(lambda s: len(s.chunks) >= 1, 30))
        return stream

    def test_a_newer_stream_on_the_subscription_wakes_the_older_one_which_closes_at_once(self):
        user, password = self.poa.users[0]
        subscription = self.subscribe(user, password)
        older = self.open_stream(user, password, subscription)
        newer = self.open_stream(user, password, subscription)
        self.assertTrue(older.wait(lambda s: s.ended, 5), older.chunks)
        self.assertEqual([status_of(c) for c in older.chunks], [("status", "OK"), ("status", "Closed")])
        self.assertEqual([status_of(c) for c in newer.chunks], [("status", "OK")])
        self.assertFalse(newer.ended or newer.closed)
        self.assertEqual(self.gateway.stop(), 0)

    def test_sigterm_closes_every_stream_and_the_process_exits_0(self):
        streams = [self.open_stream(user, password, self.subscribe(user, password))
                   for user, password in self.poa.users[:2]]
        started = time.monotonic()
        self.gateway.proc.send_signal(signal.SIGTERM)
        for stream in streams:
            self.assertTrue(stream.wait(lambda s: s.ended, 5), stream.chunks)
            self.assertEqual([status_of(c) for c in stream.chunks], [("status", "OK"), ("status", "Closed")])
        self.assertEqual(self.gateway.proc.wait(10), 0)
        self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main()
