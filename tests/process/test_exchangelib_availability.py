"""A real EWS client (Debian's python3-exchangelib) reads the free/busy times of two sample users over a
week and sets and reads back the automatic reply through the gateway, against the fake POA."""

import datetime
import unittest

import exchangelib_client
from kwtest import FakePoa, Gateway

try:
    from exchangelib import EWSTimeZone
    from exchangelib.settings import OofSettings
except ImportError:  # pragma: no cover - bootstrap installs it
    EWSTimeZone = None


@unittest.skipIf(EWSTimeZone is None, "python3-exchangelib is not installed")
class ExchangelibAvailability(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.poa = FakePoa()
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin, tz="UTC")
        user, password = cls.poa.users[0]
        cls.account = exchangelib_client.account(cls.gateway, user, password, "anna.baecker@kestrowin.test")

    @classmethod
    def tearDownClass(cls):
        cls.account.protocol.close()
        cls.gateway.stop()
        cls.poa.stop()

    def test_free_busy_of_two_users_over_a_week(self):
        berlin = EWSTimeZone("Europe/Berlin")
        rules = exchangelib_client.berlin_rules()
        start = datetime.datetime(2025, 3, 10, tzinfo=berlin)
        views = exchangelib_client.free_busy(self.account.protocol,
                                             [("anna.baecker@kestrowin.test", "Required", False),
                                              ("ben.krueger@kestrowin.test", "Organizer", False)],
                                             start, start + datetime.timedelta(days=7), rules=rules)
        self.assertEqual(len(views), 2)
        anna, ben = ({(e.start.replace(tzinfo=None), e.busy_type, e.details.subject if e.details else None)
                      for e in view.calendar_events} for view in views)
        self.assertEqual(anna, {
            (datetime.datetime(2025, 3, 11, 9, 0), "Busy", "Wöchentlicher Jour fixe"),
            (datetime.datetime(2025, 3, 12, 10, 0), "Busy", "Abstimmung Haushaltsplan 2026"),
            (datetime.datetime(2025, 3, 13, 16, 0), "Busy", "Zahnarzt"),
            (datetime.datetime(2025, 3, 14, 1, 0), "OOF", "Betriebsausflug Lüneburger Heide"),
        })
        self.assertEqual(ben, {
            (datetime.datetime(2025, 3, 11, 9, 0), "Busy", "Wöchentlicher Jour fixe"),
            (datetime.datetime(2025, 3, 12, 13, 0), "Busy", "Baustellenbegehung HafenCity"),
        })
        self.assertEqual([p.weekdays for p in views[0].working_hours], [[1, 2, 3, 4, 5]])
        self.assertEqual(views[0].working_hours_timezone, rules)  # as sent

    def test_the_automatic_reply_round_trip(self):
        current = self.account.oof_settings
        self.assertEqual(current.state, OofSettings.SCHEDULED)
        self.assertTrue(current.internal_reply.startswith("Vielen Dank für Ihre Nachricht."))

        today = datetime.datetime.now(datetime.timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0)
        start, end = today + datetime.timedelta(days=3), today + datetime.timedelta(days=10)
        self.account.oof_settings = OofSettings(
            state=OofSettings.SCHEDULED, external_audience="All", start=start, end=end,
            internal_reply="Intern: bitte Ben fragen.", external_reply="Ich bin bald wieder da.")
        read = self.account.oof_settings
        self.assertEqual((read.state, read.external_audience), (OofSettings.SCHEDULED, "All"))
        self.assertEqual((read.start, read.end), (start, end))  # days of a gateway in UTC
        self.assertEqual((read.internal_reply, read.external_reply),
                         ("Ich bin bald wieder da.", "Ich bin bald wieder da."))

        self.account.oof_settings = OofSettings(state=OofSettings.DISABLED, internal_reply="", external_reply="")
        self.assertEqual(self.account.oof_settings.state, OofSettings.DISABLED)


if __name__ == "__main__":
    unittest.main()
