"""The calendar and the tasks of a mailbox through the gateway, against the fake POA: calendar views
with the invitations of the inbox, the synchronisation of a calendar over several answers and
changes made in the mailbox, the tasks folder, and the GroupWise requests behind them."""

import base64
import datetime
import json
import os
import unittest
import xml.etree.ElementTree as ET

from ews import NS, GatewayTestCase, body_element, messages, post
from kwtest import FakePoa, scratch_dir

UTC = datetime.timezone.utc


def moment(value):
    return value.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def sample_week():
    """The Monday the sample mailbox's week begins on, with the fake's dates moved to today."""
    anchor = datetime.date(2025, 3, 10)
    raw = (datetime.datetime.now(UTC).date() - anchor).days
    return anchor + datetime.timedelta(days=raw - raw % 7)


def calendar_view(start, end, extra="", shape="Default", folder='<t:DistinguishedFolderId Id="calendar"/>'):
    return (f'<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>{shape}</t:BaseShape></m:ItemShape>'
            f'<m:CalendarView StartDate="{moment(start)}" EndDate="{moment(end)}"{extra}/>'
            f'<m:ParentFolderIds>{folder}</m:ParentFolderIds></m:FindItem>')


def sync_request(folder, state=None, max_changes=None):
    return ('<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>'
            '<t:FieldURI FieldURI="item:Subject"/></t:AdditionalProperties></m:ItemShape>'
            f'<m:SyncFolderId><t:DistinguishedFolderId Id="{folder}"/></m:SyncFolderId>'
            + (f'<m:SyncState>{state}</m:SyncState>' if state else '')
            + (f'<m:MaxChangesReturned>{max_changes}</m:MaxChangesReturned>' if max_changes else '')
            + '</m:SyncFolderItems>')


def decoded(item_id):
    kind, value = base64.b64decode(item_id).decode().split(":", 1)
    return kind, value


class CalendarTestCase(GatewayTestCase):
    # The sample's week is the current one; its users' days are Berlin's.
    poa_options = {"extra": ("--dates-from-today",)}
    gateway_options = {"tz": "Europe/Berlin"}

    def ews(self, operation, user=None, password=None):
        status, _, answer = post(self.gateway, user or self.user, password or self.password, operation)
        self.assertEqual(status, 200, answer[:500])
        self.answers.append(answer)
        for response_class, code, text in messages(answer):
            self.assertEqual(response_class, "Success", (code, text))
        return body_element(answer)

    def items(self, element):
        """(kind, GroupWise id, subject) of each item of a FindItem answer."""
        out = []
        for item in element.iter():
            if item.tag in (f'{{{NS["t"]}}}CalendarItem', f'{{{NS["t"]}}}Task'):
                subject = item.find("t:Subject", NS)
                out.append((*decoded(item.find("t:ItemId", NS).attrib["Id"]),
                            subject.text if subject is not None else None))
        return out

    def changes(self, element):
        """(change, kind, GroupWise id) of each change of a SyncFolderItems answer, and the state."""
        out = []
        for change in element.find(".//m:Changes", NS):
            item_id = change.find(".//t:ItemId", NS)
            out.append((change.tag.split("}")[1], *decoded(item_id.attrib["Id"])))
        last = element.find(".//m:IncludesLastItemInRange", NS).text
        return out, element.find(".//m:SyncState", NS).text, last


class CalendarOfTheSampleMailbox(CalendarTestCase):
    def test_a_week_with_single_all_day_and_recurring_appointments_and_an_invitation(self):
        week = sample_week()
        start = datetime.datetime.combine(week, datetime.time(), UTC)
        # An invitation that waits in the inbox alone (GroupWise puts it into no calendar).
        invite_at = start + datetime.timedelta(days=3, hours=13)
        self.control.change_mailbox(self.user, addItems=[{
            "key": "anna.inv", "type": "Appointment", "folder": "Mailbox", "source": "received",
            "from": "ben", "to": ["anna"], "subject": "Einladung zur Bauabnahme",
            "startDate": moment(invite_at), "endDate": moment(invite_at + datetime.timedelta(hours=1))}])
        self.control.call("/clear-requests", {})

        element = self.ews(calendar_view(start, start + datetime.timedelta(days=7)))
        items = self.items(element)
        subjects = [subject for _, _, subject in items]
        self.assertIn("Zahnarzt", subjects)                              # single
        self.assertIn("Betriebsausflug Lüneburger Heide", subjects)     # all day
        self.assertGreaterEqual(subjects.count("Wöchentlicher Jour fixe"), 1)  # recurring
        self.assertEqual(subjects.count("Abstimmung Haushaltsplan 2026"), 1)   # inbox and calendar: once
        invitation = [(kind, gw_id) for kind, gw_id, subject in items if subject == "Einladung zur Bauabnahme"]
        self.assertEqual(invitation, [("C", "anna.inv:" + self.inbox_id())])
        self.assertTrue(all(kind == "I" for kind, _, subject in items if subject != "Einladung zur Bauabnahme"))
        root = element.find(".//m:RootFolder", NS)
        self.assertEqual(root.attrib["TotalItemsInView"], str(len(items)))
        starts = [e.text for e in element.iter(f'{{{NS["t"]}}}Start')]
        self.assertEqual(starts, sorted(starts))

        # Behind it: the calendar's and the inbox's appointments of exactly that window.
        requests = [r for r in self.control.requests() if r["method"] == "getItemsRequest"]
        self.assertEqual(len(requests), 2)
        for request in requests:
            body = request["methodElementXml"]
            self.assertIn("<types:value>Appointment</types:value>", body)
            self.assertIn(f"<types:op>lt</types:op><types:field>startDate</types:field>"
                          f"<types:value>{moment(start + datetime.timedelta(days=7))}</types:value>", body)
            self.assertIn(f"<types:op>gt</types:op><types:field>endDate</types:field>"
                          f"<types:value>{moment(start)}</types:value>", body)

        # Declined elsewhere, the invitation is gone.
        self.control.change_mailbox(self.user, changeItems=[{"id": "anna.inv", "declined": True}])
        after = [subject for _, _, subject in self.items(self.ews(calendar_view(start, start + datetime.timedelta(days=7))))]
        self.assertNotIn("Einladung zur Bauabnahme", after)

    def test_max_entries_cuts_the_view(self):
        start = datetime.datetime.combine(sample_week(), datetime.time(), UTC)
        end = start + datetime.timedelta(days=21)
        everything = self.ews(calendar_view(start, end)).find(".//m:RootFolder", NS)
        total = everything.attrib["TotalItemsInView"]
        element = self.ews(calendar_view(start, end, ' MaxEntriesReturned="2"', shape="IdOnly"))
        root = element.find(".//m:RootFolder", NS)
        self.assertEqual(len(self.items(element)), 2)
        self.assertEqual(root.attrib["TotalItemsInView"], total)
        self.assertEqual(root.attrib["IncludesLastItemInRange"], "false")

    def test_tasks_folder_lists_each_task_once(self):
        self.control.call("/clear-requests", {})
        element = self.ews('<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>Default</t:BaseShape>'
                           '</m:ItemShape><m:ParentFolderIds><t:DistinguishedFolderId Id="tasks"/>'
                           '</m:ParentFolderIds></m:FindItem>')
        subjects = sorted(subject for _, _, subject in self.items(element))
        self.assertEqual(subjects, ["Angebot Weiß & Söhne prüfen", "Präsentation für die Geschäftsführung vorbereiten",
                                    "Reisekosten Februar abrechnen"])
        bodies = [r["methodElementXml"] for r in self.control.requests() if r["method"] == "getItemsRequest"]
        self.assertEqual(len(bodies), 2)
        self.assertTrue(bodies[0].startswith("<container>anna.checklist</container>"))
        self.assertNotIn("<filter>", bodies[0])
        self.assertTrue(bodies[1].startswith("<container>anna.calendar</container>"))
        self.assertIn("<types:value>Task</types:value>", bodies[1])

    def inbox_id(self):
        folders = self.control.mailbox(self.user)["folders"]
        return next(f["id"] for f in folders if f["type"].lower() == "mailbox")


class CalendarSynchronisation(CalendarTestCase):
    """A calendar of 250 appointments: three answers, then one change for each change made."""

    @classmethod
    def setUpClass(cls):
        first = datetime.datetime.now(UTC).replace(minute=0, second=0, microsecond=0) + datetime.timedelta(hours=2)
        mailbox = {"users": [{"name": "sync", "password": "Sync-Kalender-25", "displayName": "Sync",
                              "email": "sync@example.org", "items": [{
                                  "key": "s", "type": "Appointment", "subject": "Termin",
                                  "startDate": moment(first), "endDate": moment(first + datetime.timedelta(hours=1)),
                                  "plain": "Alte Notiz", "repeat": {"count": 250, "everyDays": 1}}]}]}
        folder = scratch_dir("kw-calendar-")
        cls.fixture = os.path.join(folder, "mailbox.json")
        with open(cls.fixture, "w") as f:
            json.dump(mailbox, f)
        cls.poa_options = {"fixture": cls.fixture}
        super().setUpClass()

    def sync(self, state=None, max_changes=None):
        return self.changes(self.ews(sync_request("calendar", state, max_changes)))

    def test_three_answers_then_one_change_each(self):
        state = None
        seen = set()
        for expected, last in ((100, "false"), (100, "false"), (50, "true"), (0, "true")):
            changes, state, includes_last = self.sync(state)
            self.assertEqual(len(changes), expected)
            self.assertTrue(all(change == "Create" for change, _, _ in changes))
            self.assertEqual(includes_last, last)
            seen.update(gw_id for _, _, gw_id in changes)
        self.assertEqual(len(seen), 250)

        for change, expected in (({"id": "s.7", "subject": "Verschoben"}, ("Update", "I", "s.7:sync.calendar")),
                                 ({"id": "s.8", "plain": "Neue Notiz"}, ("Update", "I", "s.8:sync.calendar"))):
            self.control.change_mailbox(self.user, changeItems=[change])
            changes, state, _ = self.sync(state)
            self.assertEqual(changes, [expected], change)
        self.control.change_mailbox(self.user, removeItems=["s.9"])
        changes, state, _ = self.sync(state)
        self.assertEqual(changes, [("Delete", "I", "s.9:sync.calendar")])
        changes, state, _ = self.sync(state)
        self.assertEqual(changes, [])

    def test_a_limit_of_zero_moves_one_change_at_a_time(self):
        changes, _, last = self.sync(max_changes="0")
        self.assertEqual(len(changes), 1)
        self.assertEqual(last, "false")


class CalendarRoundSeesChanges(CalendarTestCase):
    """One first synchronisation of 150 appointments in answers of 10, with a change of each kind
    between two of its calls: the calls reuse the first call's listing of the calendar while
    GroupWise tells of no change (a quick list of what was modified since, and the folder's
    count), and list it again when it does."""

    @classmethod
    def setUpClass(cls):
        now = datetime.datetime.now(UTC).replace(minute=0, second=0, microsecond=0)
        cls.now = now

        def appointment(key, hours, **more):
            start = now + datetime.timedelta(hours=hours)
            return {"key": key, "type": "Appointment", "subject": key, "startDate": moment(start),
                    "endDate": moment(start + datetime.timedelta(hours=1)), **more}

        invitation = {"folder": "Mailbox", "source": "received", "from": "Bob <bob@example.org>"}
        items = [appointment("r", 2, repeat={"count": 150, "everyDays": 1}),
                 appointment("fern", 24 * 365 * 3),  # beyond the window of two years ahead
                 appointment("alt", 5, **invitation)]
        mailbox = {"users": [{"name": "runde", "password": "Runde-Kalender-25", "displayName": "Runde",
                              "email": "runde@example.org", "items": items}]}
        cls.fixture = os.path.join(scratch_dir("kw-calendar-"), "mailbox.json")
        with open(cls.fixture, "w") as f:
            json.dump(mailbox, f)
        cls.poa_options = {"fixture": cls.fixture}
        cls.appointment = staticmethod(appointment)
        cls.invitation = invitation
        super().setUpClass()

    def test_each_change_between_two_calls_is_seen(self):
        def change(**what):
            return lambda: self.control.change_mailbox(self.user, **what)

        later = moment(self.now + datetime.timedelta(days=365 * 5))
        soon = moment(self.now + datetime.timedelta(days=3))
        steps = [  # (what happens, whether the calendar is listed again, a change the next answer holds)
            ("nothing", None, False, None),
            ("an appointment reported before changes", change(changeItems=[{"id": "r.3", "subject": "Verschoben"}]),
             True, ("Update", "I", "r.3:runde.calendar")),
            ("nothing since", None, False, None),
            ("an appointment is added", change(addItems=[self.appointment("neu", 30)]), True, None),
            ("one is deleted", change(removeItems=["r.4"]), True, None),
            ("one moves out of the window", change(changeItems=[{"id": "r.5", "startDate": later, "endDate": later}]),
             True, None),
            ("one moves into it", change(changeItems=[{"id": "fern", "startDate": soon, "endDate": soon}]), True, None),
            # The inbox is listed with every call: its invitations need no mark of the calendar.
            ("an invitation arrives", change(addItems=[self.appointment("einl", 7, **self.invitation)]), False, None),
            ("an invitation leaves", change(removeItems=["alt"]), False, None),
        ]
        changes, state, last = self.changes(self.ews(sync_request("calendar", None, 10)))
        reported = list(changes)
        changes, state, last = self.changes(self.ews(sync_request("calendar", state, 10)))  # takes the first mark
        reported += changes
        for name, happen, listed_again, expected in steps:
            if happen:
                happen()
            self.control.call("/clear-requests", {})
            changes, state, last = self.changes(self.ews(sync_request("calendar", state, 10)))
            self.assertEqual(last, "false", name)
            reported += changes
            requests = self.control.requests()
            containers = [r["methodElementXml"].split("</container>")[0].removeprefix("<container>")
                          for r in requests if r["method"] == "getItemsRequest"]
            self.assertEqual(containers, ["runde.calendar", "runde.mailbox"] if listed_again else ["runde.mailbox"],
                             name)
            self.assertEqual(sum(r["method"] == "getQuickMessagesRequest" for r in requests), 1, name)
            if expected:
                self.assertIn(expected, changes, name)
        while last == "false":
            changes, state, last = self.changes(self.ews(sync_request("calendar", state, 10)))
            reported += changes

        created = {gw_id for change, _, gw_id in reported if change == "Create"}
        deleted = {gw_id for change, _, gw_id in reported if change == "Delete"}
        self.assertLessEqual({"neu:runde.calendar", "fern:runde.calendar", "einl:runde.mailbox"}, created)
        self.assertIn(("Create", "C", "einl:runde.mailbox"), reported)
        self.assertNotIn("alt:runde.mailbox", created)
        self.assertLessEqual({"r.4:runde.calendar", "r.5:runde.calendar"}, deleted)
        # What the round reported adds up to the calendar as it is now.
        self.assertEqual(len(created - deleted), 150 - 2 + 3)
        changes, _, last = self.changes(self.ews(sync_request("calendar", state, 10)))
        self.assertEqual((changes, last), ([], "true"))


if __name__ == "__main__":
    unittest.main()
