"""Changing items end to end: tasks created and changed, drafts and meetings changed, read flags, DeleteItem
and MoveItem through the gateway binary against the fake POA (sample mailbox), checked in the requests the
fake received and in what it keeps; every answer is checked against Microsoft's EWS schema. The gateway
runs in Berlin time."""

import base64
import threading
import time
import unittest

from ews import NS, GatewayTestCase, body_element, messages, post


SESSION_METHODS = {"loginRequest", "getFolderListRequest", "getAddressBookListRequest"}


def ews_id(kind, value):
    return base64.b64encode(f"{kind}:{value}".encode()).decode()


def item_id(kind, value):
    return f'<t:ItemId Id="{ews_id(kind, value)}"/>'


def set_field(uri, element, inner):
    return f'<t:SetItemField><t:FieldURI FieldURI="{uri}"/><t:{element}>{inner}</t:{element}></t:SetItemField>'


def delete_field(uri):
    return f'<t:DeleteItemField><t:FieldURI FieldURI="{uri}"/></t:DeleteItemField>'


def item_change(item, *updates):
    return f'<t:ItemChange>{item}<t:Updates>{"".join(updates)}</t:Updates></t:ItemChange>'


def update_items(*changes, invitations=None):
    sending = f' SendMeetingInvitationsOrCancellations="{invitations}"' if invitations else ""
    return (f'<m:UpdateItem ConflictResolution="AutoResolve" MessageDisposition="SaveOnly"{sending}><m:ItemChanges>'
            f'{"".join(changes)}</m:ItemChanges></m:UpdateItem>')


def update_item(item, *updates):
    return update_items(item_change(item, *updates))


def get_item(item):
    return ('<m:GetItem><m:ItemShape><t:BaseShape>AllProperties</t:BaseShape></m:ItemShape>'
            f'<m:ItemIds>{item}</m:ItemIds></m:GetItem>')


class ChangeTestCase(GatewayTestCase):
    gateway_options = {"tz": "Europe/Berlin"}

    def setUp(self):
        self.control.clear()
        self.control.call("/clear-requests", {})

    def ews(self, operation):
        status, _, body = post(self.gateway, self.user, self.password, operation)
        self.assertEqual(status, 200, body)
        self.answers.append(body)
        return body

    def requests(self):
        """(method, whole request) of the item requests the fake received (the folder list and books the
        gateway caches left out)."""
        return [(r["method"], r["body"]) for r in self.control.requests() if r["method"] not in SESSION_METHODS]

    def methods(self):
        return [method for method, _ in self.requests()]

    def item(self, key):
        return next(i for i in self.control.mailbox("anna")["items"] if i["key"] == key)

    def task(self, item):
        answer = self.ews(get_item(item))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        task = body_element(answer).find(".//t:Task", NS)
        return {child.tag.split("}")[1]: child.text for child in task}


class Tasks(ChangeTestCase):

    def test_a_task_created_with_high_importance_and_a_late_start(self):
        answer = self.ews('<m:CreateItem><m:SavedItemFolderId><t:DistinguishedFolderId Id="tasks"/>'
                          '</m:SavedItemFolderId><m:Items><t:Task><t:Subject>Angebot nachfassen</t:Subject>'
                          '<t:Importance>High</t:Importance><t:StartDate>2025-05-01T23:30:00Z</t:StartDate>'
                          '</t:Task></m:Items></m:CreateItem>')
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        created = body_element(answer).find(".//t:Task/t:ItemId", NS)
        (sent,) = [body for method, body in self.requests() if method == "sendItemRequest"]
        # 23:30 UTC is 01:30 the next morning in Berlin: GroupWise gets that day.
        self.assertIn("<types:startDate>2025-05-02</types:startDate>", sent)
        self.assertIn("<types:taskPriority>A1</types:taskPriority>", sent)
        task = self.task(f'<t:ItemId Id="{created.attrib["Id"]}"/>')
        self.assertEqual((task["Subject"], task["Importance"], task["StartDate"], task["Status"]),
                         ("Angebot nachfassen", "High", "2025-05-01T22:00:00Z", "NotStarted"))

    def test_status_completed_on_an_open_task(self):
        task = item_id("I", "anna.t1:anna.checklist")
        answer = self.ews(update_item(task, set_field("task:Status", "Task", "<t:Status>Completed</t:Status>")))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertEqual(body_element(answer).find(".//t:Task/t:ItemId", NS).attrib["Id"],
                         ews_id("I", "anna.t1:anna.checklist"))
        self.assertEqual(self.methods(), ["getItemRequest", "completeRequest"])
        self.assertEqual(self.task(task)["IsComplete"], "true")

    def test_a_removed_due_date_is_removed(self):
        task = item_id("I", "anna.t3:anna.checklist")
        answer = self.ews(update_item(task, delete_field("task:DueDate")))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        (change,) = [body for method, body in self.requests() if method == "modifyItemRequest"]
        self.assertIn('<types:delete xsi:type="types:Task"><types:dueDate/></types:delete>', change)
        shown = self.task(task)
        self.assertNotIn("DueDate", shown)
        self.assertIn("StartDate", shown)


class DraftsAndMeetings(ChangeTestCase):

    def test_a_drafts_recipients_changed(self):
        draft = "anna.d1:anna.drafts"
        answer = self.ews(update_item(item_id("I", draft), set_field(
            "message:ToRecipients", "Message",
            "<t:ToRecipients><t:Mailbox><t:EmailAddress>eva@kestrowin.test</t:EmailAddress></t:Mailbox>"
            "</t:ToRecipients>")))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        # GroupWise changes no draft in place: the new one is written, and only then the old one purged.
        methods = self.methods()
        self.assertEqual(methods[0], "getItemRequest")
        self.assertEqual(methods[-3:], ["createItemRequest", "removeItemRequest", "purgeRequest"])
        written = self.requests()[methods.index("createItemRequest")][1]
        self.assertIn("<types:email>eva@kestrowin.test</types:email>", written)
        self.assertNotIn("ben.krueger@kestrowin.test", written)
        self.assertIn("<types:subject>Einladung Sommerfest</types:subject>", written)
        (new_id,) = body_element(answer).findall(".//t:Message/t:ItemId", NS)
        kind, new = base64.b64decode(new_id.attrib["Id"]).decode().split(":", 1)
        self.assertEqual(kind, "I")
        self.assertNotEqual(new, draft)
        items = self.control.mailbox("anna")["items"]
        self.assertNotIn("anna.d1", [i["key"] for i in items])
        self.assertEqual([i["subject"] for i in items if new in i["ids"]], ["Einladung Sommerfest"])

    def test_a_draft_given_too_many_recipients_or_mime_content_not_base64_stays_as_it_was(self):
        self.control.change_mailbox("anna", addItems=[{"key": "grenze", "folder": "anna.drafts", "source": "draft",
                                                       "subject": "Grenze", "to": ["ben"]}])
        draft = item_id("I", "grenze:anna.drafts")

        def recipients(element, first, count):
            mailboxes = "".join(f"<t:Mailbox><t:EmailAddress>r{i}@example.org</t:EmailAddress></t:Mailbox>"
                                for i in range(first, first + count))
            return set_field(f"message:{element}", "Message", f"<t:{element}>{mailboxes}</t:{element}>")

        too_many = ("Error", "ErrorExceededMaxRecipientLimit",
                    "Die Nachricht hat mehr als 5000 Empfänger (An, Cc und Bcc zusammen); Kestrowin nimmt so viele nicht an.")
        not_base64 = ("Error", "ErrorMimeContentInvalidBase64String",
                      "Der MIME-Inhalt (MimeContent) ist kein gültiger Base64-Text.")
        for updates, refused in (((recipients("ToRecipients", 0, 5001),), too_many),
                                 ((recipients("ToRecipients", 0, 2500), recipients("CcRecipients", 2500, 2501)), too_many),
                                 ((set_field("item:MimeContent", "Message", "<t:MimeContent>nicht=base64</t:MimeContent>"),),
                                  not_base64),
                                 ((set_field("item:MimeContent", "Message", '<t:MimeContent CharacterSet="UTF-8"/>'),),
                                  not_base64)):
            self.control.call("/clear-requests", {})
            answer = self.ews(update_item(draft, *updates))
            self.assertEqual(messages(answer), [refused])
            self.assertEqual(self.methods(), ["getItemRequest"])
        self.assertIn("grenze", [i["key"] for i in self.control.mailbox("anna")["items"]])

        answer = self.ews(update_item(draft, recipients("ToRecipients", 0, 2500), recipients("CcRecipients", 2500, 2500)))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        written = self.requests()[self.methods().index("createItemRequest")][1]
        self.assertEqual(written.count("<types:recipient>"), 5000)

    def test_a_removed_location_alone_reaches_groupwise(self):
        # A DeleteItemField carries no CalendarItem element; it was answered as done and dropped.
        answer = self.ews(update_item(item_id("I", "anna.a2:anna.calendar"), delete_field("calendar:Location")))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["getItemRequest", "modifyItemRequest"])
        self.assertFalse(self.item("anna.a2").get("place"))
        self.assertEqual(self.item("anna.a2")["subject"], "Betriebsausflug Lüneburger Heide")

    def test_an_html_description_is_written_only_when_the_body_changes(self):
        # A received meeting is changed in place; its agenda is HTML, which GroupWise keeps as it
        # is unless the change names the body.
        def plain_part(text):
            encoded = base64.b64encode(text.encode()).decode()
            return f'<types:part contentType="text/plain" length="{len(encoded)}">{encoded}</types:part>'
        cases = [
            ("ort", [set_field("calendar:Location", "CalendarItem", "<t:Location>Raum Alster</t:Location>")], None),
            ("zeit", [set_field("calendar:Start", "CalendarItem", "<t:Start>2025-03-26T09:00:00Z</t:Start>"),
                      set_field("calendar:End", "CalendarItem", "<t:End>2025-03-26T10:00:00Z</t:End>")], None),
            ("neu", [set_field("item:Body", "CalendarItem", '<t:Body BodyType="Text">Neue Agenda</t:Body>')],
             plain_part("Neue Agenda")),
            ("leer", [delete_field("item:Body")], plain_part("")),
        ]
        for key, updates, message in cases:
            with self.subTest(key=key):
                self.control.change_mailbox("anna", addItems=[{
                    "key": key, "type": "Appointment", "source": "received", "subject": "Agenda", "from": "ben",
                    "to": ["anna"], "startDate": "2025-03-25T09:00:00Z", "endDate": "2025-03-25T10:00:00Z",
                    "html": "<html><body><p>Bitte <b>vorher</b> <a href=\"https://x.example/\">lesen</a></p></body></html>"}])
                self.control.call("/clear-requests", {})
                item = item_id("I", f"{key}:anna.calendar")
                answer = self.ews(update_items(item_change(item, *updates), invitations="SendToAllAndSaveCopy"))
                self.assertEqual(messages(answer), [("Success", "NoError", None)])
                (change,) = [body for method, body in self.requests() if method == "modifyItemRequest"]
                if message is None:
                    self.assertNotIn("<types:message>", change)
                    shown = body_element(self.ews(get_item(item))).find(".//t:CalendarItem/t:Body", NS)
                    self.assertEqual(shown.attrib["BodyType"], "HTML")
                    self.assertIn('<a href="https://x.example/">', shown.text)
                else:
                    self.assertIn(f"<types:message>{message}</types:message>", change)

    def test_a_meeting_moved_to_a_local_time_of_the_zone_the_change_names(self):
        self.control.change_mailbox("anna", addItems=[{
            "key": "lokal", "type": "Appointment", "source": "received", "subject": "Verlegt", "from": "ben",
            "to": ["anna"], "startDate": "2025-03-25T09:00:00Z", "endDate": "2025-03-25T10:00:00Z"}])
        moved = (set_field("calendar:Start", "CalendarItem", "<t:Start>2025-07-01T09:00:00</t:Start>"),
                 set_field("calendar:End", "CalendarItem", "<t:End>2025-07-01T10:30:00</t:End>"))
        # Without a zone the times name no moment: nothing moves.
        answer = self.ews(update_items(item_change(item_id("I", "lokal:anna.calendar"), *moved)))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        (change,) = [body for method, body in self.requests() if method == "modifyItemRequest"]
        self.assertIn("<types:startDate>2025-03-25T09:00:00Z</types:startDate>", change)

        self.control.call("/clear-requests", {})
        zone = set_field("calendar:StartTimeZone", "CalendarItem", '<t:StartTimeZone Id="W. Europe Standard Time"/>')
        answer = self.ews(update_items(item_change(item_id("I", "lokal:anna.calendar"), *moved, zone)))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        (change,) = [body for method, body in self.requests() if method == "modifyItemRequest"]
        self.assertIn("<types:startDate>2025-07-01T07:00:00Z</types:startDate>"
                      "<types:endDate>2025-07-01T08:30:00Z</types:endDate>", change)

    def meeting_moved(self, item, invitations, hour=9):
        return self.ews(update_items(item_change(item_id("I", item), set_field(
            "calendar:Start", "CalendarItem", f"<t:Start>2025-03-11T{hour:02}:00:00Z</t:Start>"), set_field(
            "calendar:End", "CalendarItem", f"<t:End>2025-03-11T{hour + 1:02}:00:00Z</t:End>")),
            invitations=invitations))

    def test_an_organised_meeting_moved_with_and_without_invitations(self):
        answer = self.meeting_moved("anna.jf.1:anna.calendar", "SendToNone")
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["getItemRequest", "modifyItemRequest"])

        self.control.call("/clear-requests", {})
        answer = self.meeting_moved("anna.jf.1:anna.calendar", "SendToAllAndSaveCopy", hour=10)
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        # Sent anew to the attendees, then the old one retracted and trashed, in this order.
        self.assertEqual(self.methods(), ["getItemRequest", "sendItemRequest", "retractRequest", "removeItemRequest"])
        # The answer names the new meeting, not the trashed one a further change would start from.
        answered = base64.b64decode(body_element(answer).find(".//t:CalendarItem/t:ItemId", NS).attrib["Id"]).decode()
        kind, _, new_id = answered.partition(":")
        self.assertEqual(kind, "I")
        self.assertNotEqual(new_id, "anna.jf.1:anna.calendar")
        self.assertIn(new_id, self.item(new_id.split(":")[0])["ids"])

    def test_a_meeting_sent_anew_keeps_its_blind_copies_blind(self):
        self.control.change_mailbox("anna", addItems=[{
            "key": "blind", "type": "Appointment", "source": "sent", "subject": "Vertraulich", "to": ["ben"],
            "bcc": ["claire"], "startDate": "2025-03-20T09:00:00Z", "endDate": "2025-03-20T10:00:00Z"}])
        answer = self.meeting_moved("blind:anna.calendar", "SendToAllAndSaveCopy")
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        sent = self.requests()[self.methods().index("sendItemRequest")][1]
        self.assertIn("<types:email>claire.whitfield@kestrowin.test</types:email><types:distType>BC</types:distType>",
                      sent)
        self.assertIn("<types:email>ben.krueger@kestrowin.test</types:email><types:distType>TO</types:distType>", sent)

    def test_a_meeting_sent_anew_is_not_sent_again_when_a_later_read_flag_finds_the_session_gone(self):
        # One UpdateItem moves a meeting with invitations and then marks a mail read; by the read
        # flag GroupWise has forgotten the session. Run again after a new login, the meeting would
        # go out to its attendees twice: the request is answered with its failure instead.
        self.control.fault("markReadRequest", "status", code=53505, text="Sitzung ungültig", times=1)
        meeting = item_change(item_id("I", "anna.jf.2:anna.calendar"), set_field(
            "calendar:Start", "CalendarItem", "<t:Start>2025-03-18T09:00:00Z</t:Start>"), set_field(
            "calendar:End", "CalendarItem", "<t:End>2025-03-18T10:00:00Z</t:End>"))
        read = item_change(item_id("I", "anna.m2:anna.mailbox"),
                           set_field("message:IsRead", "Message", "<t:IsRead>true</t:IsRead>"))
        answer = self.ews(update_items(meeting, read, invitations="SendToAllAndSaveCopy"))
        self.assertEqual(messages(answer), [("Error", "ErrorInternalServerError",
                                             "GroupWise-Fehler 53505: Sitzung ungültig")])
        self.assertEqual(self.methods().count("sendItemRequest"), 1)
        # Alone, a read flag that finds the session gone is set after a new login.
        self.control.fault("markReadRequest", "status", code=53505, text="Sitzung ungültig", times=1)
        self.assertEqual(messages(self.ews(update_items(read))), [("Success", "NoError", None)])
        self.assertTrue(self.item("anna.m2")["read"])

    def test_a_received_meeting_is_never_sent_on(self):
        answer = self.meeting_moved("anna.a1:anna.calendar", "SendToAllAndSaveCopy")
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["getItemRequest", "modifyItemRequest"])


BEN = "ben.krueger@kestrowin.test"


def delete_items(*ids, delete_type="MoveToDeletedItems", cancellations=None):
    sending = f' SendMeetingCancellations="{cancellations}"' if cancellations else ""
    return f'<m:DeleteItem DeleteType="{delete_type}"{sending}><m:ItemIds>{"".join(ids)}</m:ItemIds></m:DeleteItem>'


class MeetingsSentAnewAndCancelled(ChangeTestCase):
    """What of a meeting the user organises reaches its attendees: only changes they see send it anew,
    never twice, and a deletion asked to cancel it tells them."""

    def meeting(self, subject):
        """A meeting of anna's with ben, created through the gateway (so that ben holds his copy); its
        GroupWise id."""
        answer = self.ews(
            '<m:CreateItem SendMeetingInvitations="SendToAllAndSaveCopy"><m:Items><t:CalendarItem>'
            f'<t:Subject>{subject}</t:Subject><t:Start>2025-04-08T08:00:00Z</t:Start>'
            '<t:End>2025-04-08T09:00:00Z</t:End><t:RequiredAttendees><t:Attendee><t:Mailbox>'
            f'<t:EmailAddress>{BEN}</t:EmailAddress></t:Mailbox></t:Attendee></t:RequiredAttendees>'
            '</t:CalendarItem></m:Items></m:CreateItem>')
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        created = body_element(answer).find(".//t:CalendarItem/t:ItemId", NS).attrib["Id"]
        self.control.call("/clear-requests", {})
        return base64.b64decode(created).decode().split(":", 1)[1]

    def live(self, user, subject):
        """The ids of the user's items with this subject that lie outside the trash."""
        return [i["ids"] for i in self.control.mailbox(user)["items"]
                if i["subject"].startswith(subject) and any(not id.endswith(".trash") for id in i["ids"])]

    def test_only_a_change_the_attendees_see_sends_the_meeting_anew(self):
        sent_anew = ["getItemRequest", "sendItemRequest", "retractRequest", "removeItemRequest"]
        in_place = ["getItemRequest", "modifyItemRequest"]
        cases = [
            ("reminder", [set_field("item:ReminderMinutesBeforeStart", "CalendarItem",
                                    "<t:ReminderMinutesBeforeStart>30</t:ReminderMinutesBeforeStart>")], in_place),
            ("categories", [set_field("item:Categories", "CalendarItem",
                                      "<t:Categories><t:String>Projekt</t:String></t:Categories>")], in_place),
            ("free/busy", [set_field("calendar:LegacyFreeBusyStatus", "CalendarItem",
                                     "<t:LegacyFreeBusyStatus>Tentative</t:LegacyFreeBusyStatus>")], in_place),
            # A client that sends the unchanged time along with the reminder.
            ("same start", [set_field("calendar:Start", "CalendarItem", "<t:Start>2025-04-08T08:00:00Z</t:Start>"),
                            set_field("item:ReminderIsSet", "CalendarItem", "<t:ReminderIsSet>true</t:ReminderIsSet>")],
             in_place),
            ("subject", [set_field("item:Subject", "CalendarItem",
                                   "<t:Subject>Planung subject verschoben</t:Subject>")], sent_anew),
            ("place", [set_field("calendar:Location", "CalendarItem", "<t:Location>Raum Alster</t:Location>")],
             sent_anew),
        ]
        for name, updates, methods in cases:
            with self.subTest(change=name):
                meeting = self.meeting(f"Planung {name}")
                answer = self.ews(update_items(item_change(item_id("I", meeting), *updates),
                                               invitations="SendToAllAndSaveCopy"))
                self.assertEqual(messages(answer), [("Success", "NoError", None)])
                self.assertEqual(self.methods(), methods)
                self.assertEqual(len(self.live("ben", f"Planung {name}")), 1)

    def test_two_changes_side_by_side_leave_one_live_meeting(self):
        meeting = self.meeting("Doppelt")
        # A read of the meeting is answered as the meeting stood when the read arrived, and held back
        # until half a second after the first read came: long enough for the other update's read.
        self.control.fault("getItemRequest", "gateAnswered", times=2)
        change = update_items(item_change(item_id("I", meeting), set_field(
            "item:Subject", "CalendarItem", "<t:Subject>Doppelt verschoben</t:Subject>")),
            invitations="SendToAllAndSaveCopy")
        answers = []

        def update():
            status, _, body = post(self.gateway, self.user, self.password, change)
            answers.append((status, body))

        threads = [threading.Thread(target=update) for _ in range(2)]
        for thread in threads:
            thread.start()
        try:
            deadline = time.monotonic() + 10
            while self.control.counters()["heldAtGate"] == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)
        finally:
            self.control.call("/release", {})
        for thread in threads:
            thread.join()
        self.assertEqual([status for status, _ in answers], [200, 200])
        self.answers.extend(body for _, body in answers)
        codes = sorted(messages(body)[0][1] for _, body in answers)
        self.assertEqual(codes, ["ErrorItemNotFound", "NoError"])
        self.assertEqual(self.methods().count("sendItemRequest"), 1)
        self.assertEqual(len(self.live("anna", "Doppelt")), 1)
        self.assertEqual(len(self.live("ben", "Doppelt")), 1)

    def test_a_retry_with_the_old_id_sends_nothing(self):
        meeting = self.meeting("Wiederholt")
        change = update_items(item_change(item_id("I", meeting), set_field(
            "item:Subject", "CalendarItem", "<t:Subject>Wiederholt verschoben</t:Subject>")),
            invitations="SendToAllAndSaveCopy")
        self.assertEqual(messages(self.ews(change)), [("Success", "NoError", None)])
        self.control.call("/clear-requests", {})
        answer = self.ews(change)
        self.assertEqual(messages(answer), [(
            "Error", "ErrorItemNotFound", "Der Termin liegt im Papierkorb; er wird nicht neu versandt.")])
        self.assertEqual(self.methods(), ["getItemRequest"])
        self.assertEqual(len(self.live("ben", "Wiederholt")), 1)

    def test_a_meeting_deleted_with_cancellations_is_retracted_first(self):
        self.control.change_mailbox("anna", addItems=[
            {"key": "erhalten", "type": "Appointment", "source": "received", "subject": "Erhalten", "from": "ben",
             "to": ["anna"], "startDate": "2025-04-09T09:00:00Z", "endDate": "2025-04-09T10:00:00Z"},
            {"key": "privat", "type": "Appointment", "subject": "Privat", "startDate": "2025-04-09T11:00:00Z",
             "endDate": "2025-04-09T12:00:00Z"}])
        cancelled = ["getItemRequest", "retractRequest", "removeItemRequest"]
        cases = [
            # (meeting, DeleteType, SendMeetingCancellations, methods, whether ben keeps his copy)
            ("Absage", "MoveToDeletedItems", "SendToAllAndSaveCopy", cancelled, False),
            ("Endgültige Absage", "HardDelete", "SendOnlyToAll", cancelled + ["purgeRequest"], False),
            ("Ohne Absage", "MoveToDeletedItems", "SendToNone", ["removeItemRequest"], True),
            ("Nichts gesagt", "HardDelete", None, ["removeItemRequest", "purgeRequest"], True),
            ("erhalten:anna.calendar", "MoveToDeletedItems", "SendToAllAndSaveCopy",
             ["getItemRequest", "removeItemRequest"], None),
            ("privat:anna.calendar", "MoveToDeletedItems", "SendOnlyToAll", ["getItemRequest", "removeItemRequest"],
             None),
        ]
        for subject, delete_type, cancellations, methods, ben_keeps in cases:
            with self.subTest(meeting=subject, cancellations=cancellations):
                meeting = subject if ben_keeps is None else self.meeting(subject)
                self.control.call("/clear-requests", {})
                answer = self.ews(delete_items(item_id("I", meeting), delete_type=delete_type,
                                               cancellations=cancellations))
                self.assertEqual(messages(answer), [("Success", "NoError", None)])
                self.assertEqual(self.methods(), methods)
                if "retractRequest" in methods:
                    retract = self.requests()[methods.index("retractRequest")][1]
                    self.assertIn("<retractCausedByResend>false</retractCausedByResend>", retract)
                if ben_keeps is not None:
                    self.assertEqual(len(self.live("ben", subject)), 1 if ben_keeps else 0)
                    self.assertEqual(self.live("anna", subject), [])

        # A cancelled meeting lies in the trash: removed for good, it is not cancelled a second time.
        self.control.call("/clear-requests", {})
        (trashed,) = [i["ids"][0] for i in self.control.mailbox("anna")["items"] if i["subject"] == "Absage"]
        answer = self.ews(delete_items(item_id("I", trashed), delete_type="HardDelete",
                                       cancellations="SendToAllAndSaveCopy"))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["getItemRequest", "removeItemRequest", "purgeRequest"])

    def test_a_cancellation_that_does_not_go_out_keeps_the_meeting(self):
        meeting = self.meeting("Bleibt")
        self.control.fault("retractRequest", "status", code=59910, text="Zurückziehen abgelehnt", times=1)
        answer = self.ews(delete_items(item_id("I", meeting), cancellations="SendToAllAndSaveCopy"))
        ((answered, code, _),) = messages(answer)
        self.assertEqual((answered, code), ("Error", "ErrorCannotDeleteObject"))
        self.assertEqual(self.methods(), ["getItemRequest", "retractRequest"])
        self.assertEqual(len(self.live("anna", "Bleibt")), 1)
        self.assertEqual(len(self.live("ben", "Bleibt")), 1)


class MailFlagsDeletingAndMoving(ChangeTestCase):

    def test_mark_read_and_unread(self):
        mail = item_id("I", "anna.m2:anna.mailbox")
        for text, method, read in [("true", "markReadRequest", True), ("false", "markUnReadRequest", False)]:
            self.control.call("/clear-requests", {})
            answer = self.ews(update_item(mail, set_field("message:IsRead", "Message", f"<t:IsRead>{text}</t:IsRead>")))
            self.assertEqual(messages(answer), [("Success", "NoError", None)])
            ((sent, body),) = self.requests()
            self.assertEqual(sent, method)
            self.assertIn("<items><types:item>anna.m2:anna.mailbox</types:item></items>", body)
            self.assertEqual(self.item("anna.m2")["read"], read)

    def test_soft_and_hard_delete(self):
        soft = self.ews('<m:DeleteItem DeleteType="MoveToDeletedItems"><m:ItemIds>'
                        f'{item_id("I", "anna.m3:anna.mailbox")}</m:ItemIds></m:DeleteItem>')
        self.assertEqual(messages(soft), [("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["removeItemRequest"])
        self.assertEqual(self.item("anna.m3")["ids"], ["anna.m3:anna.trash"])

        self.control.call("/clear-requests", {})
        hard = self.ews('<m:DeleteItem DeleteType="HardDelete"><m:ItemIds>'
                        f'{item_id("I", "anna.m4:anna.mailbox")}{item_id("I", "anna.m4:anna.mailbox")}'
                        '</m:ItemIds></m:DeleteItem>')
        self.assertEqual([m[:2] for m in messages(hard)], [("Success", "NoError"), ("Error", "ErrorItemNotFound")])
        self.assertEqual(self.methods(), ["removeItemRequest", "purgeRequest", "removeItemRequest", "purgeRequest"])
        self.assertNotIn("anna.m4", [i["key"] for i in self.control.mailbox("anna")["items"]])

    def test_move_to_a_folder_and_to_the_trash(self):
        folder = f'<t:FolderId Id="{ews_id("F", "anna.stoertebeker")}"/>'
        answer = self.ews(f'<m:MoveItem><m:ToFolderId>{folder}</m:ToFolderId><m:ItemIds>'
                          f'{item_id("I", "anna.m5:anna.mailbox")}</m:ItemIds></m:MoveItem>')
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        ((sent, body),) = self.requests()
        self.assertEqual(sent, "moveItemRequest")
        self.assertIn("<id>anna.m5:anna.mailbox</id><container>anna.stoertebeker</container><from>anna.mailbox</from>",
                      body)
        self.assertEqual(self.item("anna.m5")["ids"], ["anna.m5:anna.stoertebeker"])

        self.control.call("/clear-requests", {})
        answer = self.ews('<m:MoveItem><m:ToFolderId><t:DistinguishedFolderId Id="deleteditems"/></m:ToFolderId>'
                          f'<m:ItemIds>{item_id("I", "anna.m6:anna.mailbox")}</m:ItemIds></m:MoveItem>')
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["removeItemRequest"])
        self.assertEqual(self.item("anna.m6")["ids"], ["anna.m6:anna.trash"])

    def test_move_to_a_virtual_folder_is_refused_once_without_a_call(self):
        answer = self.ews('<m:MoveItem><m:ToFolderId><t:DistinguishedFolderId Id="outbox"/></m:ToFolderId>'
                          f'<m:ItemIds>{item_id("I", "anna.m1:anna.mailbox")}{item_id("I", "anna.m2:anna.mailbox")}'
                          '</m:ItemIds></m:MoveItem>')
        self.assertEqual(messages(answer), [("Error", "ErrorFolderNotFound", "Zielordner nicht gefunden.")])
        self.assertEqual(self.methods(), [])


if __name__ == "__main__":
    unittest.main()
