"""Writing through the gateway, against the fake POA: drafts saved, mail sent (never twice), saved
drafts sent, appointments with attendees and series, and answers to invitations, each checked in
the GroupWise requests the fake received and in what the mailboxes hold afterwards."""

import base64
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from ews import NS, GatewayTestCase, body_element, messages, post

SEND_TO_ALL = 'SendMeetingInvitations="SendToAllAndSaveCopy"'


def b64(text):
    return base64.b64encode(text.encode()).decode()


def ews_id(kind, value):
    return b64(f"{kind}:{value}")


def mailbox(email, name=None):
    return (f"<t:Mailbox>{f'<t:Name>{name}</t:Name>' if name else ''}"
            f"<t:EmailAddress>{email}</t:EmailAddress></t:Mailbox>")


def attendee(email, name=None):
    return f"<t:Attendee>{mailbox(email, name)}</t:Attendee>"


def create_item(items, attributes=""):
    return f"<m:CreateItem {attributes}><m:Items>{items}</m:Items></m:CreateItem>"


def set_field(uri, message):
    return f'<t:SetItemField><t:FieldURI FieldURI="{uri}"/><t:Message>{message}</t:Message></t:SetItemField>'


def update_item(item_id, disposition, updates):
    return (f'<m:UpdateItem ConflictResolution="AutoResolve" MessageDisposition="{disposition}"><m:ItemChanges>'
            f'<t:ItemChange><t:ItemId Id="{ews_id("I", item_id)}"/><t:Updates>{updates}</t:Updates>'
            '</t:ItemChange></m:ItemChanges></m:UpdateItem>')


def send_item(*item_ids):
    ids = "".join(f'<t:ItemId Id="{ews_id("I", i)}"/>' for i in item_ids)
    return f'<m:SendItem SaveItemToFolder="false"><m:ItemIds>{ids}</m:ItemIds></m:SendItem>'


def recipient(name, email, kind):
    return (f"<types:recipient><types:displayName>{name}</types:displayName><types:email>{email}</types:email>"
            f"<types:distType>{kind}</types:distType></types:recipient>")


class CreateTestCase(GatewayTestCase):
    gateway_options = {"tz": "Europe/Berlin"}
    ben = "ben.krueger@kestrowin.test"
    claire = "claire.whitfield@kestrowin.test"

    def setUp(self):
        self.control.clear()
        self.control.call("/clear-requests", {})

    def ews(self, operation, header=""):
        status, _, answer = post(self.gateway, self.user, self.password, operation, header=header)
        self.assertEqual(status, 200, answer[:500])
        self.answers.append(answer)
        return body_element(answer), messages(answer)

    def requests(self, method=None):
        return [r for r in self.control.requests() if method is None or r["method"] == method]

    def methods(self):
        """The methods sent, without the session's own (login, folder list, address books)."""
        own = ("loginRequest", "getFolderListRequest", "getAddressBookListRequest")
        return [r["method"] for r in self.requests() if r["method"] not in own]

    def item_ids(self, element):
        out = []
        for item_id in element.iter(f'{{{NS["t"]}}}ItemId'):
            kind, value = base64.b64decode(item_id.attrib["Id"]).decode().split(":", 1)
            out.append((kind, value))
        return out

    def subjects(self, user):
        return [item["subject"] for item in self.control.mailbox(user)["items"]]

    def keys(self, user):
        return [item["key"] for item in self.control.mailbox(user)["items"]]

    def draft(self, subject, to, folder=None):
        """The GroupWise id of a draft saved through the gateway, into `folder` (a GroupWise
        folder id) or the drafts folder."""
        request = create_item(f"<t:Message><t:Subject>{subject}</t:Subject><t:Body BodyType=\"Text\">Hallo</t:Body>"
                              f"<t:ToRecipients>{mailbox(to)}</t:ToRecipients></t:Message>")
        if folder:
            request = request.replace(
                "<m:Items>", f'<m:SavedItemFolderId><t:FolderId Id="{ews_id("F", folder)}"/></m:SavedItemFolderId><m:Items>')
        element, answered = self.ews(request)
        self.assertEqual(answered, [("Success", "NoError", None)])
        (_, draft_id), = self.item_ids(element)
        return draft_id


class DraftsAndSending(CreateTestCase):
    def test_a_draft_keeps_its_recipients_and_its_html(self):
        html = "<p>Hallo <b>Ben</b></p><p>bis morgen</p>"
        element, answered = self.ews(create_item(
            '<t:Message><t:Subject>Entwurf mit HTML</t:Subject>'
            f'<t:Body BodyType="HTML">{html.replace("<", "&lt;")}</t:Body>'
            f'<t:ToRecipients>{mailbox(self.ben, "Ben Krüger")}</t:ToRecipients>'
            f'<t:BccRecipients>{mailbox("geheim@example.org")}</t:BccRecipients></t:Message>'
            '<t:PostItem><t:Subject>Aushang</t:Subject></t:PostItem>',
            'MessageDisposition="SaveOnly"').replace(
                "<m:Items>", '<m:SavedItemFolderId><t:DistinguishedFolderId Id="drafts"/></m:SavedItemFolderId><m:Items>'))
        self.assertEqual(answered, [("Success", "NoError", None),
                                    ("Error", "ErrorInvalidOperation", "PostItem kann nicht als Entwurf gespeichert werden.")])
        (kind, draft_id), = self.item_ids(element)
        self.assertEqual(kind, "I")
        self.assertTrue(draft_id.endswith(":anna.drafts"), draft_id)

        (request,) = self.requests("createItemRequest")
        body = request["methodElementXml"]
        plain = b64("Hallo Ben\nbis morgen")
        self.assertIn('<item xsi:type="types:Mail"><types:container>anna.drafts</types:container>'
                      '<types:source>draft</types:source><types:subject>Entwurf mit HTML</types:subject>'
                      '<types:distribution><types:recipients>'
                      + recipient("Ben Krüger", self.ben, "TO") + recipient("geheim@example.org", "geheim@example.org", "BC")
                      + '</types:recipients></types:distribution>'
                      f'<types:message><types:part contentType="text/plain" length="{len(plain)}">{plain}</types:part>'
                      '</types:message><types:attachments><types:attachment><types:name>Text.htm</types:name>'
                      f'<types:contentType>text/html</types:contentType><types:size>{len(html.encode())}</types:size>'
                      f'<types:data>{b64(html)}</types:data><types:hidden>1</types:hidden></types:attachment>'
                      '</types:attachments></item>', body)
        self.assertEqual(self.methods(), ["createItemRequest"])

    def test_a_mail_without_recipients_is_refused_before_groupwise(self):
        _, answered = self.ews(create_item("<t:Message><t:Subject>An niemanden</t:Subject></t:Message>"
                                           "<t:Message><t:Subject>Gruß</t:Subject>"
                                           f"<t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients></t:Message>"
                                           "<t:PostItem/>", 'MessageDisposition="SendOnly"'))
        self.assertEqual(answered, [
            ("Error", "ErrorMessageSubmissionBlocked",
             "GroupWise hat die Nachricht nicht angenommen: GroupWise-Fehler -1: Keine Empfänger"),
            ("Success", "NoError", None),
            ("Error", "ErrorInvalidOperation", "PostItem wird von Kestrowin noch nicht unterstützt.")])
        self.assertEqual(self.methods(), ["sendItemRequest"])
        self.gateway.wait_for_line(lambda l: l == "Senden fehlgeschlagen: GroupWise-Fehler -1: Keine Empfänger")

    def logins(self):
        return self.control.counters()["logins"]

    def test_a_write_that_finds_the_session_forgotten_is_made_once_after_a_new_login(self):
        # GroupWise did nothing with a call it answered 53505 (invalid session): a send or a draft
        # save that gets it as the request's first change runs again after one new login, and the
        # mail goes out once. The fake answers 53505 once, or forgets every session.
        def message(subject):
            return (f"<t:Message><t:Subject>{subject}</t:Subject>"
                    f"<t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients></t:Message>")
        once = {"send": ("sendItemRequest", 'MessageDisposition="SendAndSaveCopy"', "ben"),
                "draft": ("createItemRequest", 'MessageDisposition="SaveOnly"', "anna")}
        for what, (method, disposition, holder) in once.items():
            for how in ["once", "for good"]:
                with self.subTest(what=what, how=how):
                    subject = f"Einmal {what} {how}"
                    self.ews(create_item(message("Vorher"), 'MessageDisposition="SaveOnly"'))  # logged in
                    logins = self.logins()
                    if how == "once":
                        self.control.fault(method, "status", code=53505, text="Sitzung ungültig", times=1)
                    else:
                        self.control.call("/expire", {})
                    _, answered = self.ews(create_item(message(subject), disposition))
                    self.assertEqual(answered, [("Success", "NoError", None)])
                    self.assertEqual(self.subjects(holder).count(subject), 1)
                    self.assertEqual(self.logins(), logins + 1)

    def test_a_send_waiting_for_its_turn_is_still_made_once_after_a_new_login(self):
        # The user's first send holds the turn (its purge is slow) when the second arrives; the
        # second then finds the session forgotten at its own first change: what the first changed
        # meanwhile is not the second's doing, so it runs again after one new login.
        first, second = self.draft("Zuerst", self.ben), self.draft("Danach", self.ben)
        logins = self.logins()
        self.control.fault("purgeRequest", "delay", delayMs=800, times=1)
        self.control.fault("sendItemRequest", "status", code=53505, text="Sitzung ungültig", times=1, after=1)

        def send(draft_id, wait):
            time.sleep(wait)
            return self.ews(send_item(draft_id))[1]
        with ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(send, (first, second), (0, 0.3)))
        self.assertEqual(answers, [[("Success", "NoError", None)], [("Success", "NoError", None)]])
        self.assertEqual([self.subjects("ben").count(s) for s in ("Zuerst", "Danach")], [1, 1])
        self.assertEqual(self.logins(), logins + 1)

    def test_a_send_after_one_that_went_out_is_never_repeated_and_the_next_request_logs_in(self):
        # The first mail has gone out when GroupWise forgets the session: running the request again
        # would send it twice. The second mail is answered with its failure; the forgotten session
        # leaves the pool at once, so the next request logs in and sends.
        self.ews(create_item("<t:Message><t:Subject>Vorher</t:Subject></t:Message>", 'MessageDisposition="SaveOnly"'))
        logins = self.logins()
        self.control.fault("sendItemRequest", "status", code=53505, text="Sitzung ungültig", times=1, after=1)
        _, answered = self.ews(create_item(
            "".join(f"<t:Message><t:Subject>Nur einmal {i}</t:Subject>"
                    f"<t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients></t:Message>" for i in (1, 2)),
            'MessageDisposition="SendAndSaveCopy"'))
        self.assertEqual(answered, [
            ("Success", "NoError", None),
            ("Error", "ErrorMessageSubmissionBlocked",
             "GroupWise hat die Nachricht nicht angenommen: GroupWise-Fehler 53505: Sitzung ungültig")])
        self.assertEqual(len(self.requests("sendItemRequest")), 2)
        self.assertEqual(self.logins(), logins)
        self.assertEqual(self.subjects("ben").count("Nur einmal 1"), 1)
        self.assertNotIn("Nur einmal 2", self.subjects("ben"))

        _, answered = self.ews(create_item(
            f"<t:Message><t:Subject>Nur einmal 2</t:Subject><t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients>"
            "</t:Message>", 'MessageDisposition="SendAndSaveCopy"'))
        self.assertEqual(answered, [("Success", "NoError", None)])
        self.assertEqual(self.logins(), logins + 1)
        self.assertEqual(self.subjects("ben").count("Nur einmal 2"), 1)

    def test_send_and_save_copy_sends_once_with_the_blind_copy_from_the_xml(self):
        mime = (f"From: Anna <anna.baecker@kestrowin.test>\r\nTo: Ben <{self.ben}>\r\nSubject: Aus MIME\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\nHallo Ben\r\n")
        _, answered = self.ews(create_item(
            f"<t:Message><t:MimeContent CharacterSet=\"UTF-8\">{b64(mime)}</t:MimeContent>"
            f"<t:ToRecipients>{mailbox('jemand@example.org')}</t:ToRecipients>"
            f"<t:BccRecipients>{mailbox(self.claire)}</t:BccRecipients></t:Message>",
            'MessageDisposition="SendAndSaveCopy"').replace(
                "<m:Items>", f'<m:SavedItemFolderId><t:FolderId Id="{ews_id("F", "anna.sent")}"/></m:SavedItemFolderId><m:Items>'))
        self.assertEqual(answered, [("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["sendItemRequest"])
        body = self.requests("sendItemRequest")[0]["methodElementXml"]
        self.assertIn(recipient("Ben", self.ben, "TO") + recipient(self.claire, self.claire, "BC"), body)
        self.assertNotIn("jemand@example.org", body)
        self.assertNotIn("<types:container>", body)
        self.assertIn("Aus MIME", self.subjects("ben"))
        self.assertIn("Aus MIME", self.subjects("claire"))

    def test_mail_beyond_the_bounds_or_with_mime_content_not_base64_reaches_no_groupwise(self):
        most, parts = 5000, 1000

        def mime(recipients, leaves=0):
            to = ", ".join(f"r{i}@example.org" for i in range(recipients))
            text = f"To: {to}\r\nSubject: Viele\r\n"
            if leaves:
                text += "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + "".join(
                    f"--b\r\nContent-Type: image/png\r\nContent-ID: <c{i}>\r\n\r\nx\r\n" for i in range(leaves))
                return text + "--b--\r\n"
            return text + "\r\nHallo\r\n"

        def message(mime_text=None, bcc=0, to=0):
            return ("<t:Message>" + (f"<t:MimeContent>{b64(mime_text)}</t:MimeContent>" if mime_text else "")
                    + (f"<t:ToRecipients>{''.join(mailbox(f't{i}@example.org') for i in range(to))}</t:ToRecipients>"
                       if to else "")
                    + (f"<t:BccRecipients>{mailbox(self.claire)}</t:BccRecipients>" if bcc else "") + "</t:Message>")

        too_many = ("Error", "ErrorExceededMaxRecipientLimit",
                    f"Die Nachricht hat mehr als {most} Empfänger (An, Cc und Bcc zusammen); Kestrowin nimmt so viele nicht an.")
        too_large = ("Error", "ErrorMessageSizeExceeded",
                     f"Die Nachricht besteht aus mehr als {parts} MIME-Teilen; Kestrowin nimmt so viele nicht an.")
        not_base64 = ("Error", "ErrorMimeContentInvalidBase64String",
                      "Der MIME-Inhalt (MimeContent) ist kein gültiger Base64-Text.")
        # Once read as the XML fields: a blank mail to Ben.
        garbled = (f"<t:Message><t:MimeContent>nicht=base64</t:MimeContent>"
                   f"<t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients></t:Message>")
        beyond = message(mime(most), bcc=1) + message(mime(1, leaves=parts)) + message(to=most + 1) + garbled
        for disposition in ("SendOnly", "SendAndSaveCopy", "SaveOnly"):
            with self.subTest(disposition):
                self.control.call("/clear-requests", {})
                _, answered = self.ews(create_item(beyond, f'MessageDisposition="{disposition}"'))
                self.assertEqual(answered, [too_many, too_large, too_many, not_base64])
                self.assertEqual(self.methods(), [])

        # Just within both bounds: saved whole.
        self.control.call("/clear-requests", {})
        _, answered = self.ews(create_item(message(mime(most - 1), bcc=1) + message(mime(1, leaves=parts - 1)),
                                           'MessageDisposition="SaveOnly"'))
        self.assertEqual(answered, [("Success", "NoError", None)] * 2)
        first, second = (r["methodElementXml"] for r in self.requests("createItemRequest"))
        self.assertEqual(first.count("<types:recipient>"), most)
        self.assertEqual(second.count("<types:attachment>"), parts - 1)

    def test_send_item_reads_sends_and_purges_each_draft(self):
        element, _ = self.ews(create_item(
            f"<t:Message><t:Subject>Erst Entwurf, dann gesendet</t:Subject><t:Body BodyType=\"Text\">Hallo</t:Body>"
            f"<t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients></t:Message>"))
        (_, draft_id), = self.item_ids(element)
        self.control.call("/clear-requests", {})

        ids = "".join(f'<t:ItemId Id="{i}"/>' for i in (ews_id("C", draft_id), "nicht base64!", ews_id("I", draft_id),
                                                         ews_id("I", "weg:anna.drafts")))
        _, answered = self.ews(f'<m:SendItem SaveItemToFolder="true"><m:ItemIds>{ids}</m:ItemIds></m:SendItem>')
        self.assertEqual(answered, [
            ("Error", "ErrorInvalidIdMalformed", "Ungültige Element-ID."),
            ("Error", "ErrorInvalidIdMalformed", "Ungültige Element-ID."),
            ("Success", "NoError", None),
            ("Error", "ErrorItemNotFound",
             "Den Entwurf gibt es in GroupWise nicht mehr (GroupWise-Fehler 53511: Item not found: weg:anna.drafts).")])
        self.assertEqual(self.methods(), ["getItemRequest", "sendItemRequest", "removeItemRequest", "purgeRequest",
                                          "getItemRequest"])
        self.assertNotIn(draft_id.split(":")[0], [i["key"] for i in self.control.mailbox("anna")["items"]])
        self.assertIn("Erst Entwurf, dann gesendet", self.subjects("ben"))
        self.gateway.wait_for_line(lambda l: l.startswith("Entwurf senden fehlgeschlagen: GroupWise-Fehler 53511"))

    def test_a_draft_changed_with_a_sending_disposition_goes_out(self):
        def draft(subject):
            return self.draft(subject, self.claire)

        def changed(draft_id, disposition):
            return update_item(draft_id, disposition,
                               set_field("message:ToRecipients", f"<t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients>"))

        for disposition in ("SendAndSaveCopy", "SendOnly"):
            with self.subTest(disposition):
                subject = f"Entwurf geändert und gesendet ({disposition})"
                draft_id = draft(subject)
                self.control.call("/clear-requests", {})
                _, answered = self.ews(changed(draft_id, disposition))
                self.assertEqual(answered, [("Success", "NoError", None)])
                # Sent as changed; the draft goes only once the mail is out.
                self.assertEqual(self.methods(), ["getItemRequest", "sendItemRequest", "removeItemRequest",
                                                  "purgeRequest"])
                self.assertIn(subject, self.subjects("ben"))
                self.assertNotIn(subject, self.subjects("claire"))
                self.assertNotIn(draft_id.split(":")[0], [i["key"] for i in self.control.mailbox("anna")["items"]])

        # A send GroupWise refuses leaves the draft as it was, and says so.
        draft_id = draft("Bleibt Entwurf")
        self.control.fault("sendItemRequest", "status", code=59910, text="Nicht zugestellt", times=1)
        _, answered = self.ews(changed(draft_id, "SendAndSaveCopy"))
        self.assertEqual(answered, [("Error", "ErrorMessageSubmissionBlocked",
                                     "GroupWise hat die Nachricht nicht angenommen: GroupWise-Fehler 59910: "
                                     "Nicht zugestellt")])
        self.assertIn(draft_id.split(":")[0], [i["key"] for i in self.control.mailbox("anna")["items"]])
        self.assertNotIn("Bleibt Entwurf", self.subjects("ben"))


class SendingDrafts(CreateTestCase):
    """What is sent is a draft, wherever it lies, once, and a send whose outcome is unknown says so."""

    def id_of(self, user, key):
        (item,) = [i for i in self.control.mailbox(user)["items"] if i["key"] == key]
        (item_id,) = item["ids"]
        return item_id

    def test_only_a_draft_is_sent(self):
        received = self.id_of("anna", "anna.m6")
        not_a_draft = ("Error", "ErrorInvalidItemForOperationSendItem",
                       "Gesendet werden nur Entwürfe; dieses Element ist keiner.")
        to_ben = set_field("message:ToRecipients", f"<t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients>")
        for name, request in (("SendItem", send_item(received)),
                              ("UpdateItem SendOnly", update_item(received, "SendOnly", to_ben)),
                              ("UpdateItem SendAndSaveCopy, a read flag",
                               update_item(received, "SendAndSaveCopy",
                                           set_field("message:IsRead", "<t:IsRead>false</t:IsRead>")))):
            with self.subTest(name):
                self.control.call("/clear-requests", {})
                _, answered = self.ews(request)
                self.assertEqual(answered, [not_a_draft])
                self.assertEqual(self.methods(), ["getItemRequest"])  # none of its parts fetched
                (mail,) = [i for i in self.control.mailbox("anna")["items"] if i["key"] == "anna.m6"]
                self.assertEqual((mail["ids"], mail["read"]), ([received], True))
        self.assertNotIn("Newsletter März: Neues aus der Nachbarschaft", self.subjects("ben"))

    def test_a_draft_in_a_mail_folder_is_changed_there_and_sent(self):
        folder = "anna.stoertebeker"
        draft_id = self.draft("Entwurf im Projektordner", self.claire, folder)
        self.assertTrue(draft_id.endswith(":" + folder), draft_id)

        element, answered = self.ews(update_item(draft_id, "SaveOnly", set_field(
            "item:Subject", "<t:Subject>Entwurf im Projektordner, fertig</t:Subject>")))
        self.assertEqual(answered, [("Success", "NoError", None)])
        (_, changed_id), = self.item_ids(element)
        self.assertNotEqual(changed_id, draft_id)
        self.assertTrue(changed_id.endswith(":" + folder), changed_id)
        self.assertNotIn(draft_id.split(":")[0], self.keys("anna"))

        self.control.call("/clear-requests", {})
        _, answered = self.ews(update_item(changed_id, "SendOnly", set_field(
            "message:ToRecipients", f"<t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients>")))
        self.assertEqual(answered, [("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["getItemRequest", "sendItemRequest", "removeItemRequest", "purgeRequest"])
        self.assertIn("Entwurf im Projektordner, fertig", self.subjects("ben"))
        self.assertNotIn(changed_id.split(":")[0], self.keys("anna"))

    def test_one_draft_sent_twice_side_by_side_goes_out_once(self):
        draft_id = self.draft("Nur ein Mal", self.ben)
        # The first send is still under way when the second one reads the draft.
        self.control.fault("sendItemRequest", "delay", delayMs=500, times=1)
        self.control.call("/clear-requests", {})
        # Two login forms of one account (two pool keys) still take one turn.
        def send_as(user):
            status, _, answer = post(self.gateway, user, self.password, send_item(draft_id))
            self.assertEqual(status, 200, answer[:500])
            self.answers.append(answer)
            return messages(answer)
        with ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(send_as, (self.user, self.user + "@kestrowin.test")))
        self.assertEqual(sorted(answer for (answer,) in answers), [
            ("Error", "ErrorItemNotFound",
             f"Den Entwurf gibt es in GroupWise nicht mehr (GroupWise-Fehler 53511: Item not found: {draft_id})."),
            ("Success", "NoError", None)])
        self.assertEqual(len(self.requests("sendItemRequest")), 1)
        self.assertEqual(self.subjects("ben").count("Nur ein Mal"), 1)

    def test_a_send_whose_answer_is_lost_may_have_gone_out(self):
        unknown = ("Error", "ErrorMessageSubmissionBlocked",
                   "Ob GroupWise die Nachricht verschickt hat, ist unbekannt; sie kann verschickt worden sein "
                   "(Verbindung zu GroupWise fehlgeschlagen: -1005). Vor einem neuen Versuch bitte die gesendeten "
                   "Objekte prüfen.")
        cases = (
            ("CreateItem", None, lambda subject, _: create_item(
                f"<t:Message><t:Subject>{subject}</t:Subject><t:ToRecipients>{mailbox(self.ben)}</t:ToRecipients>"
                "</t:Message>", 'MessageDisposition="SendOnly"')),
            ("SendItem", "draft", lambda _, draft_id: send_item(draft_id)),
            ("UpdateItem", "draft", lambda _, draft_id: update_item(draft_id, "SendAndSaveCopy", set_field(
                "item:Importance", "<t:Importance>High</t:Importance>"))),
        )
        for operation, kept, request in cases:
            with self.subTest(operation):
                subject = f"Vielleicht gesendet ({operation})"
                draft_id = self.draft(subject, self.ben) if kept else None
                # GroupWise carries the send out; its answer never comes.
                self.control.fault("sendItemRequest", "doneThenClose", times=1)
                _, answered = self.ews(request(subject, draft_id))
                self.assertEqual(answered, [unknown])
                self.assertEqual(self.subjects("ben").count(subject), 1)
                if kept:
                    self.assertIn(draft_id.split(":")[0], self.keys("anna"))
                self.gateway.wait_for_line(lambda l: l.startswith(
                    ("Entwurf senden" if kept else "Senden") + " fehlgeschlagen: Verbindung zu GroupWise fehlgeschlagen"))


class Appointments(CreateTestCase):
    def calendar_item(self, subject, extra="", start="2025-04-07T08:00:00Z", end="2025-04-07T09:00:00Z"):
        return (f"<t:CalendarItem><t:Subject>{subject}</t:Subject>{extra}"
                f"<t:Start>{start}</t:Start><t:End>{end}</t:End></t:CalendarItem>")

    def created(self, operation):
        element, answered = self.ews(operation)
        self.assertEqual(answered, [("Success", "NoError", None)])
        (kind, gw_id), = self.item_ids(element)
        self.assertEqual(kind, "I")
        (request,) = self.requests("sendItemRequest")
        return gw_id, request["methodElementXml"]

    def test_a_meeting_beyond_the_attendee_bound_reaches_no_groupwise(self):
        def meeting(required, optional):
            lists = (f"<t:RequiredAttendees>{''.join(attendee(f'r{i}@example.org') for i in range(required))}"
                     f"</t:RequiredAttendees><t:OptionalAttendees>"
                     f"{''.join(attendee(f'o{i}@example.org') for i in range(optional))}</t:OptionalAttendees>")
            return self.calendar_item("Großveranstaltung", lists)

        too_many = ("Error", "ErrorExceededMaxRecipientLimit",
                    "Der Termin hat mehr als 5000 Teilnehmer; Kestrowin nimmt so viele nicht an.")
        _, answered = self.ews(create_item(meeting(5001, 0) + meeting(2500, 2501), SEND_TO_ALL))
        self.assertEqual(answered, [too_many, too_many])
        self.assertEqual(self.requests("sendItemRequest"), [])
        _, answered = self.ews(create_item(meeting(2500, 2500), SEND_TO_ALL))
        self.assertEqual(answered, [("Success", "NoError", None)])

    def test_a_meeting_invites_two_attendees_and_an_optional_one(self):
        attendees = (f"<t:RequiredAttendees>{attendee(self.ben, 'Ben Krüger')}{attendee(self.claire)}</t:RequiredAttendees>"
                     f"<t:OptionalAttendees>{attendee('dora@example.org', 'Dora')}</t:OptionalAttendees>")
        gw_id, body = self.created(create_item(self.calendar_item(
            "Bauabnahme", '<t:Body BodyType="HTML">&lt;p&gt;Bitte &lt;b&gt;pünktlich&lt;/b&gt;&lt;/p&gt;</t:Body>'
            "<t:Location>Baustelle</t:Location><t:LegacyFreeBusyStatus>OOF</t:LegacyFreeBusyStatus>" + attendees),
            SEND_TO_ALL))
        self.assertTrue(gw_id.endswith(":anna.calendar"), gw_id)
        notes = b64("Bitte pünktlich")
        self.assertIn('<item xsi:type="types:Appointment"><types:container>anna.calendar</types:container>'
                      '<types:source>sent</types:source><types:subject>Bauabnahme</types:subject>'
                      '<types:distribution><types:recipients>'
                      + recipient("Ben Krüger", self.ben, "TO") + recipient(self.claire, self.claire, "TO")
                      + recipient("Dora", "dora@example.org", "CC")
                      + recipient("Anna Bäcker", "anna.baecker@kestrowin.test", "TO")
                      + '</types:recipients></types:distribution>'
                      f'<types:message><types:part contentType="text/plain" length="{len(notes)}">{notes}</types:part>'
                      '</types:message><types:startDate>2025-04-07T08:00:00Z</types:startDate>'
                      '<types:endDate>2025-04-07T09:00:00Z</types:endDate><types:acceptLevel>OutOfOffice</types:acceptLevel>'
                      '<types:allDayEvent>0</types:allDayEvent><types:place>Baustelle</types:place></item>', body)
        self.assertIn("Bauabnahme", self.subjects("ben"))

    def test_without_invitations_the_attendees_stay_behind(self):
        _, body = self.created(create_item(self.calendar_item(
            "Allein", f"<t:RequiredAttendees>{attendee(self.ben)}</t:RequiredAttendees>"), 'SendMeetingInvitations="SendToNone"'))
        self.assertIn("<types:source>personal</types:source>", body)
        self.assertNotIn("<types:distribution>", body)
        self.assertNotIn("Allein", self.subjects("ben"))

    def test_a_weekly_series_of_ten(self):
        _, body = self.created(create_item(self.calendar_item(
            "Jour fixe montags", "<t:Recurrence><t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Monday"
            "</t:DaysOfWeek><t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence><t:NumberedRecurrence>"
            "<t:StartDate>2025-04-07Z</t:StartDate><t:NumberOfOccurrences>10</t:NumberOfOccurrences>"
            "</t:NumberedRecurrence></t:Recurrence>"), SEND_TO_ALL))
        self.assertIn("<types:subject>Jour fixe montags</types:subject><types:rrule><types:frequency>Weekly</types:frequency>"
                      "<types:count>10</types:count><types:byDay><types:day>Monday</types:day></types:byDay>"
                      "</types:rrule><types:startDate>", body)
        self.assertEqual(self.subjects("anna").count("Jour fixe montags"), 10)

    def test_a_series_without_end_runs_two_years_on_the_local_calendar(self):
        _, body = self.created(create_item(self.calendar_item(
            "Monatsabschluss", "<t:Recurrence><t:AbsoluteMonthlyRecurrence><t:Interval>1</t:Interval>"
            "<t:DayOfMonth>27</t:DayOfMonth></t:AbsoluteMonthlyRecurrence><t:NoEndRecurrence>"
            "<t:StartDate>2024-10-27+01:00</t:StartDate></t:NoEndRecurrence></t:Recurrence>",
            start="2024-10-27T09:00:00Z", end="2024-10-27T10:00:00Z")))
        self.assertIn("<types:rrule><types:frequency>Monthly</types:frequency><types:until>2026-10-27</types:until>"
                      "<types:byMonthDay><types:day>27</types:day></types:byMonthDay></types:rrule>", body)
        self.assertEqual(self.subjects("anna").count("Monatsabschluss"), 25)

    def test_local_times_are_read_in_the_zone_the_request_names(self):
        def meeting(subject, zone=""):
            return (f"<t:CalendarItem><t:Subject>{subject}</t:Subject>"
                    "<t:Start>2025-03-14T09:00:00</t:Start><t:End>2025-03-14T10:00:00.000</t:End>"
                    f"<t:RequiredAttendees>{attendee(self.ben)}</t:RequiredAttendees>"
                    "<t:Recurrence><t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Friday</t:DaysOfWeek>"
                    "</t:WeeklyRecurrence><t:NumberedRecurrence><t:StartDate>2025-03-14</t:StartDate>"
                    "<t:NumberOfOccurrences>4</t:NumberOfOccurrences></t:NumberedRecurrence></t:Recurrence>"
                    f"{zone}</t:CalendarItem>")

        def times(body):
            start = body.split("<types:startDate>")[1].split("</types:startDate>")[0]
            end = body.split("<types:endDate>")[1].split("</types:endDate>")[0]
            return start, end

        # Central Europe still keeps winter time in mid-March (UTC+1), New York already summer
        # time (UTC-4).
        _, body = self.created(create_item(
            meeting("Wochenrunde Berlin", '<t:StartTimeZone Id="W. Europe Standard Time"/>'), SEND_TO_ALL))
        self.assertEqual(times(body), ("2025-03-14T08:00:00Z", "2025-03-14T09:00:00Z"))
        self.assertIn("<types:frequency>Weekly</types:frequency>", body)

        self.control.call("/clear-requests", {})
        eastern = '<t:TimeZoneContext><t:TimeZoneDefinition Id="Eastern Standard Time"/></t:TimeZoneContext>'
        element, answered = self.ews(create_item(meeting("Wochenrunde New York"), SEND_TO_ALL), header=eastern)
        self.assertEqual(answered, [("Success", "NoError", None)])
        (request,) = self.requests("sendItemRequest")
        self.assertEqual(times(request["methodElementXml"]), ("2025-03-14T13:00:00Z", "2025-03-14T14:00:00Z"))
        self.assertIn("Wochenrunde New York", self.subjects("ben"))

        # The item's own zone goes before the request's.
        self.control.call("/clear-requests", {})
        self.ews(create_item(meeting("Wochenrunde Tokio", '<t:StartTimeZone Id="Tokyo Standard Time"/>'), SEND_TO_ALL),
                 header=eastern)
        (request,) = self.requests("sendItemRequest")
        self.assertEqual(times(request["methodElementXml"]), ("2025-03-14T00:00:00Z", "2025-03-14T01:00:00Z"))

        # Without a zone a local time names no moment.
        self.control.call("/clear-requests", {})
        _, answered = self.ews(create_item(meeting("Wochenrunde ohne Zone"), SEND_TO_ALL))
        self.assertEqual(answered, [("Error", "ErrorInvalidRequest", "Beginn oder Ende fehlt.")])
        self.assertEqual(self.methods(), [])

    def test_items_that_cannot_become_appointments_cost_no_call(self):
        _, answered = self.ews(create_item(
            self.calendar_item("Jeden zweiten Dienstag", "<t:Recurrence><t:RelativeMonthlyRecurrence><t:Interval>1"
                               "</t:Interval><t:DaysOfWeek>Tuesday</t:DaysOfWeek><t:DayOfWeekIndex>Second"
                               "</t:DayOfWeekIndex></t:RelativeMonthlyRecurrence><t:NoEndRecurrence><t:StartDate>"
                               "2025-04-08</t:StartDate></t:NoEndRecurrence></t:Recurrence>")
            + "<t:CalendarItem><t:Subject>Ohne Ende</t:Subject><t:Start>2025-04-07T08:00:00Z</t:Start></t:CalendarItem>"
            + "<t:Message><t:Subject>Mitgeschickt</t:Subject></t:Message>"))
        self.assertEqual(answered, [
            ("Error", "ErrorUnsupportedRecurrence",
             "Diese Art von Serie (z. B. „jeden zweiten Dienstag im Monat“) kann GroupWise über SOAP nicht anlegen."),
            ("Error", "ErrorInvalidRequest", "Beginn oder Ende fehlt."),
            ("Error", "ErrorFolderNotFound", "Kein Kalender gefunden.")])
        self.assertEqual(self.methods(), [])

    def test_a_task_among_the_items_leaves_the_rest_to_the_task_service(self):
        _, answered = self.ews(create_item("<t:Message><t:Subject>Kein Entwurf</t:Subject></t:Message>"
                                           "<t:Task><t:Subject>Aufgabe</t:Subject></t:Task>"))
        self.assertEqual(answered, [("Success", "NoError", None)])
        (created,) = self.requests("sendItemRequest")
        self.assertIn('<item xsi:type="types:Task">', created["methodElementXml"])
        self.assertNotIn("createItemRequest", self.methods())
        self.assertNotIn("Kein Entwurf", self.subjects("anna"))


class MeetingResponses(CreateTestCase):
    invitation = "anna.a1:anna.calendar"

    def test_accept_tentative_and_decline_with_and_without_comment(self):
        _, answered = self.ews(create_item(
            f'<t:AcceptItem><t:ReferenceItemId Id="{ews_id("I", self.invitation)}"/></t:AcceptItem>'
            f'<t:TentativelyAcceptItem><t:ReferenceItemId Id="{ews_id("C", "anna.a1:anna.mailbox")}"/>'
            '<t:Body BodyType="Text">  Ich komme später  </t:Body></t:TentativelyAcceptItem>'
            f'<t:DeclineItem><t:ReferenceItemId Id="{ews_id("I", self.invitation)}"/>'
            '<t:Body BodyType="HTML">&lt;p&gt;Leider &lt;b&gt;nicht&lt;/b&gt;&lt;/p&gt;</t:Body></t:DeclineItem>',
            'MessageDisposition="SendAndSaveCopy"'))
        self.assertEqual(answered, [("Success", "NoError", None)] * 3)
        bodies = [(r["method"], r["methodElementXml"]) for r in self.requests()]
        self.assertEqual(bodies, [
            ("acceptRequest", f"<items><types:item>{self.invitation}</types:item></items><acceptLevel>Busy</acceptLevel>"),
            ("acceptRequest", "<items><types:item>anna.a1:anna.mailbox</types:item></items>"
                              "<comment>Ich komme später</comment><acceptLevel>Tentative</acceptLevel>"),
            ("declineRequest", f"<items><types:item>{self.invitation}</types:item></items><comment>Leider nicht</comment>")])

    def test_a_proposed_time_is_named_in_german(self):
        _, answered = self.ews(create_item(
            f'<t:TentativelyAcceptItem><t:ReferenceItemId Id="{ews_id("I", self.invitation)}"/>'
            '<t:Body BodyType="Text">Passt das?</t:Body><t:ProposedStart>\n 2025-03-14T08:00:00Z </t:ProposedStart>'
            '<t:ProposedEnd>2025-03-14T09:30:00Z</t:ProposedEnd></t:TentativelyAcceptItem>'))
        self.assertEqual(answered, [("Success", "NoError", None)])
        (request,) = self.requests("acceptRequest")
        self.assertEqual(request["methodElementXml"],
                         f"<items><types:item>{self.invitation}</types:item></items><comment>Vorschlag für einen anderen "
                         "Zeitpunkt: Freitag, 14. März 2025, 09:00 bis 10:30 Uhr\n\nPasst das?</comment>"
                         "<acceptLevel>Tentative</acceptLevel>")

    def test_unknown_invitations_and_refusals_are_answered_per_item(self):
        _, answered = self.ews(create_item(
            f'<t:AcceptItem><t:ReferenceItemId Id="{ews_id("F", "anna.calendar")}"/></t:AcceptItem>'
            f'<t:AcceptItem><t:ReferenceItemId Id="{ews_id("I", "weg:anna.calendar")}"/></t:AcceptItem>'
            "<t:DeclineItem/>"
            f'<t:AcceptItem><t:ReferenceItemId Id="{ews_id("I", self.invitation)}"/></t:AcceptItem>'))
        self.assertEqual(answered, [
            ("Error", "ErrorInvalidIdMalformed", "Unbekannte Einladung."),
            ("Error", "ErrorItemNotFound", "GroupWise: GroupWise-Fehler 53511: Item not found: weg:anna.calendar"),
            ("Error", "ErrorInvalidIdMalformed", "Unbekannte Einladung."),
            ("Success", "NoError", None)])
        self.assertEqual(self.methods(), ["acceptRequest", "acceptRequest"])
        self.gateway.wait_for_line(lambda l: l.startswith("Antwort auf Einladung fehlgeschlagen: GroupWise-Fehler 53511"))

    def test_only_accept_tentative_and_decline_answer_an_invitation(self):
        # Every element below points at the invitation; only the three responses may reach
        # GroupWise, each as what it is, and the others are refused in their own place.
        reference = f'<t:ReferenceItemId Id="{ews_id("I", self.invitation)}"/>'
        cases = [("AcceptItem", ("Success", "NoError", None), "acceptRequest"),
                 ("TentativelyAcceptItem", ("Success", "NoError", None), "acceptRequest"),
                 ("DeclineItem", ("Success", "NoError", None), "declineRequest")]
        for name in ("CancelCalendarItem", "RemoveItem", "ReplyToItem", "ForwardItem", "SuppressReadReceipt"):
            cases.append((name, ("Error", "ErrorInvalidOperation", f"{name} wird von Kestrowin noch nicht unterstützt."),
                          None))
        for name, answer, method in cases:
            with self.subTest(name=name):
                self.control.call("/clear-requests", {})
                _, answered = self.ews(create_item(f"<t:{name}>{reference}</t:{name}>"
                                                   f"<t:DeclineItem>{reference}</t:DeclineItem>"))
                self.assertEqual(answered, [answer, ("Success", "NoError", None)])
                self.assertEqual(self.methods(), ([method] if method else []) + ["declineRequest"])


if __name__ == "__main__":
    unittest.main()
