"""A real EWS client (Debian's python3-exchangelib) walks and syncs a sample user's folders, reads
her mail, her calendar and her tasks, and follows a streaming subscription through the gateway,
against the fake POA."""

import base64
import datetime
import email
import email.policy
import json
import logging
import threading
import time
import unittest

from ews import Control
from kwtest import SAMPLE_MAILBOX, FakePoa, Gateway

try:
    from exchangelib import BASIC, DELEGATE, Account, Configuration, Credentials, EWSDateTime, EWSTimeZone, Version
    from exchangelib.errors import ErrorInvalidSubscriptionRequest
    from exchangelib.properties import ModifiedEvent
    from exchangelib.folders import Calendar, Contacts, Messages, Tasks
    from exchangelib.protocol import BaseProtocol, NoVerifyHTTPAdapter
    from exchangelib.version import EXCHANGE_2016
except ImportError:  # pragma: no cover - bootstrap installs it
    Account = None


class ExchangelibTestCase(unittest.TestCase):
    """exchangelib as the sample's first user, through a gateway against its own fake POA."""

    poa_extra = ()
    gateway_extra = ()
    tz = None

    @classmethod
    def setUpClass(cls):
        logging.getLogger("exchangelib").setLevel(logging.ERROR)
        # The test certificate is self-signed.
        BaseProtocol.HTTP_ADAPTER_CLS = NoVerifyHTTPAdapter
        cls.poa = FakePoa(extra=cls.poa_extra)
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin, tz=cls.tz, extra=cls.gateway_extra)
        cls.user, password = cls.poa.users[0]
        config = Configuration(service_endpoint=f"https://127.0.0.1:{cls.gateway.port}/EWS/Exchange.asmx",
                               credentials=Credentials(cls.user, password), auth_type=BASIC,
                               version=Version(build=EXCHANGE_2016))
        cls.account = Account(primary_smtp_address="anna.baecker@kestrowin.test", config=config,
                              autodiscover=False, access_type=DELEGATE)

    @classmethod
    def tearDownClass(cls):
        cls.account.protocol.close()
        cls.gateway.stop()
        cls.poa.stop()


@unittest.skipIf(Account is None, "python3-exchangelib is not installed")
class ExchangelibUsesTheMailbox(ExchangelibTestCase):
    def test_walks_the_folder_tree(self):
        folders = list(self.account.root.walk())
        names = {f.name for f in folders}
        self.assertIn("Störtebeker-Ausbau", names)
        kinds = {type(f) for f in folders}
        for kind in (Messages, Calendar, Contacts, Tasks):
            self.assertTrue(any(issubclass(k, kind) for k in kinds), kind)
        self.assertIsNotNone(self.account.inbox.name)
        self.assertIsNotNone(self.account.calendar.name)

    def test_syncs_the_hierarchy(self):
        changes = list(self.account.root.sync_hierarchy())
        self.assertTrue(changes)
        self.assertTrue(all(change_type == "create" for change_type, _ in changes), changes[:3])
        again = list(self.account.root.sync_hierarchy())
        self.assertEqual(again, [])

    def test_lists_the_inbox_in_pages(self):
        whole = list(self.account.inbox.all().only("subject"))
        self.assertGreaterEqual(len(whole), 5)
        paged = self.account.inbox.all().only("subject")
        paged.page_size = 2
        self.assertEqual([i.subject for i in paged], [i.subject for i in whole])
        self.assertIn("Quarterly report Q1", [i.subject for i in whole])

    def test_reads_a_mail_with_its_mime_content_body_and_attachment(self):
        listed = next(i for i in self.account.inbox.all().only("subject") if i.subject == "Quarterly report Q1")
        (mail,) = list(self.account.fetch(ids=[listed]))
        self.assertEqual(mail.subject, "Quarterly report Q1")
        self.assertIn("Q1 report", str(mail.body))
        parsed = email.message_from_bytes(mail.mime_content, policy=email.policy.default)
        self.assertEqual(parsed["subject"], mail.subject)
        self.assertIn("preliminary", parsed.get_content())

        with open(SAMPLE_MAILBOX, encoding="utf-8") as f:
            fixture = json.load(f)
        anna = next(u for u in fixture["users"] if u["name"] == "anna")
        expected = base64.b64decode(next(i for i in anna["items"] if i["key"] == "anna.m2")["attachments"][0]["base64"])
        (attachment,) = mail.attachments
        self.assertEqual(attachment.name, "Q1-Report.pdf")
        self.assertEqual(attachment.content, expected)

    def test_syncs_the_inbox_items(self):
        folder = self.account.inbox
        first = list(folder.sync_items(only_fields=["subject"]))
        self.assertTrue(first)
        self.assertTrue(all(change_type == "create" for change_type, _ in first), first[:3])
        self.assertIn("Quarterly report Q1", [item.subject for _, item in first])
        self.assertEqual(list(folder.sync_items(only_fields=["subject"])), [])


@unittest.skipIf(Account is None, "python3-exchangelib is not installed")
class ExchangelibReadsTheCalendarAndTasks(ExchangelibTestCase):
    # The sample's week is the current one; its users' days are Berlin's.
    poa_extra = ("--dates-from-today",)
    tz = "Europe/Berlin"

    def sample_week(self):
        """The Monday the sample's week begins on, moved as the fake moves it."""
        anchor = datetime.date(2025, 3, 10)
        raw = (datetime.datetime.now(datetime.timezone.utc).date() - anchor).days
        monday = anchor + datetime.timedelta(days=raw - raw % 7)
        return EWSDateTime(monday.year, monday.month, monday.day, tzinfo=EWSTimeZone("UTC"))

    def test_views_a_week_and_lists_everything(self):
        start = self.sample_week()
        week = list(self.account.calendar.view(start=start, end=start + datetime.timedelta(days=7)))
        subjects = [item.subject for item in week]
        for subject in ("Zahnarzt", "Betriebsausflug Lüneburger Heide", "Wöchentlicher Jour fixe"):
            self.assertIn(subject, subjects)
        self.assertEqual(subjects.count("Abstimmung Haushaltsplan 2026"), 1)
        outing = next(item for item in week if item.subject == "Betriebsausflug Lüneburger Heide")
        self.assertTrue(outing.is_all_day)
        self.assertEqual(outing.legacy_free_busy_status, "OOF")

        everything = list(self.account.calendar.all())
        self.assertEqual(len(everything), 10)  # six of the series, four single ones
        (dentist,) = [item for item in everything if item.subject == "Zahnarzt"]
        (read,) = list(self.account.fetch(ids=[dentist]))
        self.assertEqual(read.location, "Praxis Dr. Möller, Große Bäckerstraße 4")

    def test_lists_the_tasks(self):
        tasks = {task.subject: task for task in self.account.tasks.all()}
        self.assertEqual(sorted(tasks), ["Angebot Weiß & Söhne prüfen",
                                         "Präsentation für die Geschäftsführung vorbereiten",
                                         "Reisekosten Februar abrechnen"])
        self.assertEqual(tasks["Reisekosten Februar abrechnen"].status, "Completed")
        self.assertEqual(tasks["Präsentation für die Geschäftsführung vorbereiten"].importance, "High")

    def test_syncs_the_calendar_twice(self):
        first = list(self.account.calendar.sync_items())
        self.assertEqual(len(first), 10)
        self.assertTrue(all(change_type == "create" for change_type, _ in first), first[:3])
        self.assertEqual(list(self.account.calendar.sync_items()), [])


@unittest.skipIf(Account is None, "python3-exchangelib is not installed")
class ExchangelibStreamsNotifications(ExchangelibTestCase):
    gateway_extra = ("--poll-interval", "1")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.control = Control(cls.poa)

    def test_a_streaming_subscription_sees_a_change_made_in_groupwise(self):
        inbox = self.account.inbox
        subscription = inbox.subscribe_to_streaming()
        self.addCleanup(inbox.unsubscribe, subscription)

        def new_mail():
            time.sleep(2.5)  # after the stream's first poll has taken its snapshot
            self.control.change_mailbox(self.user, addItems=[{"key": "exlib1", "subject": "Für den Strom", "plain": "x"}])
        threading.Thread(target=new_mail, daemon=True).start()

        notifications = list(inbox.get_streaming_events(subscription, connection_timeout=1, max_notifications_returned=1))
        self.assertEqual(len(notifications), 1)
        self.assertEqual(notifications[0].subscription_id, subscription)
        events = [e for e in notifications[0].events if isinstance(e, ModifiedEvent) and e.unread_count is not None]
        unread = next(f["unread"] for f in self.control.mailbox(self.user)["folders"] if f["type"] == "Mailbox")
        self.assertEqual([(e.folder_id.id, e.unread_count) for e in events], [(inbox.id, unread)])

    def test_pull_subscriptions_are_refused(self):
        with self.assertRaises(ErrorInvalidSubscriptionRequest):
            self.account.inbox.subscribe_to_pull()


if __name__ == "__main__":
    unittest.main()
