"""A real EWS client (Debian's python3-exchangelib) writes through the gateway, against the fake POA:
it sends mail, saves a draft, changes its subject and sends it, creates a weekly meeting with an attendee, and accepts and
declines the sample's invitation."""

import datetime
import unittest

from ews import Control
from exchangelib_client import Account, account
from kwtest import FakePoa, Gateway

if Account is not None:
    from exchangelib import CalendarItem, EWSDate, EWSDateTime, EWSTimeZone, Mailbox, Message
    from exchangelib.items import SEND_TO_ALL_AND_SAVE_COPY
    from exchangelib.fields import MONDAY
    from exchangelib.recurrence import Recurrence, WeeklyPattern

UTC = datetime.timezone.utc
BEN = "ben.krueger@kestrowin.test"


@unittest.skipIf(Account is None, "python3-exchangelib is not installed")
class ExchangelibWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.poa = FakePoa()
        cls.control = Control(cls.poa)
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin, tz="Europe/Berlin")
        user, password = cls.poa.users[0]
        cls.account = account(cls.gateway, user, password, "anna.baecker@kestrowin.test")

    @classmethod
    def tearDownClass(cls):
        cls.account.protocol.close()
        cls.gateway.stop()
        cls.poa.stop()

    def subjects(self, user):
        return [item["subject"] for item in self.control.mailbox(user)["items"]]

    def test_sends_a_mail_that_arrives_and_stays_in_the_sent_items(self):
        Message(account=self.account, subject="Grüße aus exchangelib", body="Hallo Ben,\nbis bald.",
                to_recipients=[Mailbox(email_address=BEN)]).send()
        self.assertIn("Grüße aus exchangelib", self.subjects("ben"))
        sent = [item.subject for item in self.account.sent.all().only("subject")]
        self.assertIn("Grüße aus exchangelib", sent)

    def test_saves_a_draft_and_sends_it(self):
        draft = Message(account=self.account, folder=self.account.drafts, subject="Entwurf aus exchangelib",
                        body="Noch nicht fertig", to_recipients=[Mailbox(email_address=BEN)])
        draft.save()
        self.assertIsNotNone(draft.id)
        drafts = [item.subject for item in self.account.drafts.all().only("subject")]
        self.assertIn("Entwurf aus exchangelib", drafts)
        draft.subject = "Entwurf aus exchangelib, fertig"
        # GroupWise changes no draft in place: the changed one is written anew under a new id, which
        # exchangelib refuses to take from the answer. The draft is found again in the folder.
        with self.assertRaisesRegex(ValueError, "'id' mismatch"):
            draft.save(update_fields=["subject"])
        (changed,) = [item for item in self.account.drafts.all() if item.subject.startswith("Entwurf aus exchangelib")]
        self.assertEqual(changed.subject, "Entwurf aus exchangelib, fertig")
        changed.send()
        self.assertIn("Entwurf aus exchangelib, fertig", self.subjects("ben"))
        drafts = [item.subject for item in self.account.drafts.all().only("subject")]
        self.assertFalse([subject for subject in drafts if subject.startswith("Entwurf aus exchangelib")])

    def test_a_saved_draft_changed_and_sent_in_one_update(self):
        draft = Message(account=self.account, folder=self.account.drafts, subject="Entwurf, gleich gesendet",
                        body="Hallo Ben", to_recipients=[Mailbox(email_address=BEN)])
        draft.save()
        draft.subject = "Entwurf, geändert gesendet"
        draft.send_and_save(update_fields=["subject"])  # UpdateItem with SendAndSaveCopy
        self.assertIn("Entwurf, geändert gesendet", self.subjects("ben"))
        drafts = [item.subject for item in self.account.drafts.all().only("subject")]
        self.assertFalse([subject for subject in drafts if subject.startswith("Entwurf, ")])

    def test_creates_a_weekly_meeting_with_an_attendee(self):
        berlin = EWSTimeZone("Europe/Berlin")
        start = EWSDateTime(2025, 4, 7, 10, 0, tzinfo=berlin)
        item = CalendarItem(account=self.account, folder=self.account.calendar, subject="Wochenrunde exchangelib",
                            start=start, end=start + datetime.timedelta(minutes=45), location="Raum Elbe",
                            required_attendees=[BEN],
                            recurrence=Recurrence(pattern=WeeklyPattern(interval=1, weekdays=[MONDAY]),
                                                  start=EWSDate(2025, 4, 7), number=10))
        item.save(send_meeting_invitations=SEND_TO_ALL_AND_SAVE_COPY)
        self.assertIsNotNone(item.id)
        view_start = EWSDateTime(2025, 4, 1, tzinfo=EWSTimeZone("UTC"))
        occurrences = [i for i in self.account.calendar.view(start=view_start, end=view_start + datetime.timedelta(days=90))
                       if i.subject == "Wochenrunde exchangelib"]
        self.assertEqual(len(occurrences), 10)
        self.assertTrue(all(i.start.astimezone(berlin).weekday() == 0 for i in occurrences))
        self.assertEqual(self.subjects("ben").count("Wochenrunde exchangelib"), 10)

    def test_accepts_and_declines_the_invitation(self):
        day = EWSDateTime(2025, 3, 12, tzinfo=EWSTimeZone("UTC"))
        (invitation,) = [i for i in self.account.calendar.view(start=day, end=day + datetime.timedelta(days=1))
                         if i.subject == "Abstimmung Haushaltsplan 2026"]
        self.control.call("/clear-requests", {})
        invitation.accept(body="Gerne, ich bringe die Zahlen mit.")
        invitation.decline()
        answers = [(r["method"], r["methodElementXml"]) for r in self.control.requests()
                   if r["method"] in ("acceptRequest", "declineRequest")]
        self.assertEqual(answers, [
            ("acceptRequest", "<items><types:item>anna.a1:anna.calendar</types:item></items>"
                              "<comment>Gerne, ich bringe die Zahlen mit.</comment><acceptLevel>Busy</acceptLevel>"),
            ("declineRequest", "<items><types:item>anna.a1:anna.calendar</types:item></items>")])


if __name__ == "__main__":
    unittest.main()
