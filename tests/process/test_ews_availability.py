"""GetUserAvailability end to end: free/busy times of sample users through the gateway binary against
the fake POA, in the requester's time zone whatever the gateway's own, one answer per mailbox in request
order, the close of the GroupWise free/busy session after the answer, and the retry after an expired
session. Every answer is checked against Microsoft's EWS schema."""

import json
import os
import time
import xml.etree.ElementTree as ET

from ews import NS, GatewayTestCase, body_element, messages, post
from kwtest import SAMPLE_MAILBOX, Gateway, scratch_dir

# Europe/Berlin as Outlook describes it.
BERLIN = ("<t:TimeZone><t:Bias>-60</t:Bias>"
          "<t:StandardTime><t:Bias>0</t:Bias><t:Time>03:00:00</t:Time><t:DayOrder>5</t:DayOrder><t:Month>10</t:Month>"
          "<t:DayOfWeek>Sunday</t:DayOfWeek></t:StandardTime>"
          "<t:DaylightTime><t:Bias>-60</t:Bias><t:Time>02:00:00</t:Time><t:DayOrder>5</t:DayOrder><t:Month>3</t:Month>"
          "<t:DayOfWeek>Sunday</t:DayOfWeek></t:DaylightTime></t:TimeZone>")
NO_ADDRESS = "<t:MailboxData><t:Email><t:Name>Ohne Adresse</t:Name></t:Email><t:AttendeeType>Required</t:AttendeeType></t:MailboxData>"


def mailbox(address):
    return (f"<t:MailboxData><t:Email><t:Address>{address}</t:Address></t:Email>"
            "<t:AttendeeType>Required</t:AttendeeType></t:MailboxData>")


def availability(mailboxes, start="2025-03-10T00:00:00", end="2025-03-17T00:00:00", zone=BERLIN):
    return (f"<m:GetUserAvailabilityRequest>{zone}<m:MailboxDataArray>{''.join(mailboxes)}</m:MailboxDataArray>"
            f"<t:FreeBusyViewOptions><t:TimeWindow><t:StartTime>{start}</t:StartTime><t:EndTime>{end}</t:EndTime>"
            "</t:TimeWindow><t:MergedFreeBusyIntervalInMinutes>30</t:MergedFreeBusyIntervalInMinutes>"
            "<t:RequestedView>Detailed</t:RequestedView></t:FreeBusyViewOptions></m:GetUserAvailabilityRequest>")


def free_busy(answer):
    """Per FreeBusyResponse: (ResponseCode, set of (start, end, busy type, subject)) in answer order."""
    out = []
    for response in body_element(answer).iter(f"{{{NS['m']}}}FreeBusyResponse"):
        code = response.find("m:ResponseMessage/m:ResponseCode", NS).text
        events = set()
        for event in response.iter(f"{{{NS['t']}}}CalendarEvent"):
            subject = event.find("t:CalendarEventDetails/t:Subject", NS)
            events.add((event.find("t:StartTime", NS).text, event.find("t:EndTime", NS).text,
                        event.find("t:BusyType", NS).text, subject.text if subject is not None else None))
        out.append((code, events))
    return out


ANNA_WEEK = {
    ("2025-03-11T09:00:00", "2025-03-11T09:30:00", "Busy", "Wöchentlicher Jour fixe"),
    ("2025-03-12T10:00:00", "2025-03-12T11:30:00", "Busy", "Abstimmung Haushaltsplan 2026"),
    ("2025-03-13T16:00:00", "2025-03-13T17:00:00", "Busy", "Zahnarzt"),
    ("2025-03-14T01:00:00", "2025-03-15T01:00:00", "OOF", "Betriebsausflug Lüneburger Heide"),
}
BEN_WEEK = {
    ("2025-03-11T09:00:00", "2025-03-11T09:30:00", "Busy", "Wöchentlicher Jour fixe"),
    ("2025-03-12T13:00:00", "2025-03-12T15:00:00", "Busy", "Baustellenbegehung HafenCity"),
}


def mailbox_fixture():
    """The sample mailbox with an alias for ben in the directory."""
    with open(SAMPLE_MAILBOX, encoding="utf-8") as f:
        fixture = json.load(f)
    ben = next(u for u in fixture["users"] if u["name"] == "ben")
    ben["aliases"] = ["b.krueger@kestrowin.test"]
    path = os.path.join(scratch_dir("kw-free-busy-"), "mailbox.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(fixture, f)
    return path


class FreeBusy(GatewayTestCase):
    gateway_options = {"tz": "UTC"}

    @classmethod
    def setUpClass(cls):
        cls.poa_options = {"fixture": mailbox_fixture()}
        super().setUpClass()

    def ews(self, operation, gateway=None):
        status, _, body = post(gateway or self.gateway, self.user, self.password, operation)
        self.assertEqual(status, 200, body)
        self.answers.append(body)
        return body

    def wait_for(self, condition, timeout=10):
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline, "condition not reached")
            time.sleep(0.05)

    def test_one_answer_per_mailbox_in_request_order(self):
        answer = self.ews(availability([mailbox("ANNA.Baecker@kestrowin.test"), NO_ADDRESS,
                                        mailbox("niemand@kestrowin.test"), mailbox("ben.krueger@kestrowin.test")]))
        self.assertEqual(free_busy(answer), [
            ("NoError", ANNA_WEEK),
            ("ErrorInvalidSmtpAddress", set()),
            ("ErrorMailRecipientNotFound", set()),
            ("NoError", BEN_WEEK),
        ])
        self.assertIn("Keine Frei/Gebucht-Daten.", [text for _, _, text in messages(answer)])
        # The answer names its namespaces without prefixes; the working hours carry the request's zone.
        self.assertIn(b'<GetUserAvailabilityResponse xmlns="http://schemas.microsoft.com/exchange/services/2006/messages">',
                      answer)
        zone = body_element(answer).find(".//t:WorkingHours/t:TimeZone/t:Bias", NS)
        self.assertEqual(zone.text, "-60")

    def test_a_mailbox_asked_by_an_alias_gets_its_blocks(self):
        # GroupWise answers ben under his own address; the directory ties the alias to him.
        self.control.call("/clear-requests", {})
        answer = self.ews(availability([mailbox("niemand@kestrowin.test"), mailbox("B.Krueger@kestrowin.test"),
                                        mailbox("anna.baecker@kestrowin.test")]))
        self.assertEqual(free_busy(answer), [("ErrorMailRecipientNotFound", set()), ("NoError", BEN_WEEK),
                                             ("NoError", ANNA_WEEK)])
        resolved = [r["methodElementXml"] for r in self.control.requests() if r["method"] == "resolveRequest"]
        self.assertEqual(len(resolved), 2)
        # Where GroupWise answered every mailbox under the address asked for, the directory is not asked.
        self.control.call("/clear-requests", {})
        answer = self.ews(availability([mailbox("niemand@kestrowin.test"), mailbox("ben.krueger@kestrowin.test")]))
        self.assertEqual(free_busy(answer), [("ErrorMailRecipientNotFound", set()), ("NoError", BEN_WEEK)])
        self.assertNotIn("resolveRequest", [r["method"] for r in self.control.requests()])

    def test_the_requesters_zone_decides_not_the_gateways(self):
        request = availability([mailbox("anna.baecker@kestrowin.test"), mailbox("ben.krueger@kestrowin.test")])
        here = self.ews(request)
        new_york = Gateway(groupwise=self.poa.url, pin=self.poa.pin, tz="America/New_York")
        try:
            there = self.ews(request, gateway=new_york)
        finally:
            new_york.stop()
        self.assertEqual(there, here)
        self.assertEqual(free_busy(here), [("NoError", ANNA_WEEK), ("NoError", BEN_WEEK)])

    def test_without_a_zone_the_gateways_own(self):
        answer = self.ews(availability([mailbox("ben.krueger@kestrowin.test")], start="2025-03-10T00:00:00Z",
                                       end="2025-03-17T00:00:00Z", zone=""))
        self.assertEqual(free_busy(answer), [("NoError", {
            ("2025-03-11T08:00:00", "2025-03-11T08:30:00", "Busy", "Wöchentlicher Jour fixe"),
            ("2025-03-12T12:00:00", "2025-03-12T14:00:00", "Busy", "Baustellenbegehung HafenCity"),
        })])
        zone = body_element(answer).find(".//t:WorkingHours/t:TimeZone/t:Bias", NS)
        self.assertEqual(zone.text, "0")

    def test_the_close_follows_the_answer(self):
        self.control.fault("closeFreeBusySessionRequest", "gate", times=1)
        try:
            answer = self.ews(availability([mailbox("ben.krueger@kestrowin.test")]))
            self.assertEqual(free_busy(answer), [("NoError", BEN_WEEK)])
            # The answer is out while GroupWise still holds the close.
            self.wait_for(lambda: self.control.counters()["heldAtGate"] == 1)
            self.assertGreaterEqual(self.control.counters()["openFreeBusySessions"], 1)
        finally:
            self.control.call("/release", {})
            self.control.clear()
        self.wait_for(lambda: self.control.counters()["openFreeBusySessions"] == 0)

    def test_an_expired_session_is_renewed_not_reported_as_no_data(self):
        logins = self.control.counters()["logins"]
        self.control.call("/expire", {})
        answer = self.ews(availability([mailbox("ben.krueger@kestrowin.test")]))
        self.assertEqual(free_busy(answer), [("NoError", BEN_WEEK)])
        self.assertEqual(self.control.counters()["logins"], logins + 1)

    def test_too_many_mailboxes_are_refused_without_asking_groupwise(self):
        self.control.call("/clear-requests", {})
        answer = self.ews(availability([mailbox("ben.krueger@kestrowin.test")] * 101))
        codes = [code for code, _ in free_busy(answer)]
        self.assertEqual(codes, ["ErrorMailboxDataArrayTooBig"] * 101)
        self.assertNotIn("startFreeBusySessionRequest", [r["method"] for r in self.control.requests()])


if __name__ == "__main__":
    import unittest
    unittest.main()
