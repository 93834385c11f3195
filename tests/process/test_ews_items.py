"""Mail items end to end: FindItem, SyncFolderItems, GetItem and GetAttachment through the gateway
binary against the fake POA, every answer checked against Microsoft's EWS schema."""

import base64
import json
import os
import time
import unittest

from ews import NS, GatewayTestCase, body_element, envelope, messages, post
from kwtest import SAMPLE_MAILBOX, basic, scratch_dir
from test_hostile_clients import raw_request, tls_connect


def ews_id(kind, value):
    return base64.b64encode(f"{kind}:{value}".encode()).decode()


def mails(folder, count, prefix="Mail", day="2024-05-01", same_time=()):
    """`count` mails in `folder`, "Mail 0" the oldest; those numbered in `same_time` share the time of
    the middle one."""
    out = []
    for i in range(count):
        minute = same_time[1] if i in same_time else i % 60
        out.append({"key": f"{folder.split('.')[-1]}-{i}", "folder": folder, "subject": f"{prefix} {i}",
                    "from": "Eva Muster <eva@example.org>", "to": ["anna"], "plain": f"Text {i}",
                    "delivered": f"{day}T{10 + i // 60:02d}:{minute:02d}:00Z", "read": False})
    return out


def find_item(folder_xml, offset=None, max_entries=None, shape="IdOnly"):
    view = ""
    if offset is not None or max_entries is not None:
        attributes = ""
        if max_entries is not None:
            attributes += f' MaxEntriesReturned="{max_entries}"'
        if offset is not None:
            attributes += f' Offset="{offset}"'
        view = f'<m:IndexedPageItemView{attributes} BasePoint="Beginning"/>'
    return (f'<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>{shape}</t:BaseShape>'
            '<t:AdditionalProperties><t:FieldURI FieldURI="item:Subject"/></t:AdditionalProperties></m:ItemShape>'
            f'{view}<m:ParentFolderIds>{folder_xml}</m:ParentFolderIds></m:FindItem>')


def folder_id(gw_id):
    return f'<t:FolderId Id="{ews_id("F", gw_id)}"/>'


def sync_items(gw_folder, state=None, max_changes=100):
    state_xml = f"<m:SyncState>{state}</m:SyncState>" if state is not None else ""
    return ('<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>'
            '<t:FieldURI FieldURI="item:Subject"/></t:AdditionalProperties></m:ItemShape>'
            f'<m:SyncFolderId>{folder_id(gw_folder)}</m:SyncFolderId>{state_xml}'
            f'<m:MaxChangesReturned>{max_changes}</m:MaxChangesReturned></m:SyncFolderItems>')


def root_folders(answer):
    return body_element(answer).findall(".//m:RootFolder", NS)


def subjects(element):
    return [s.text for s in element.iter(f"{{{NS['t']}}}Subject")]


class ItemTestCase(GatewayTestCase):

    def ews(self, operation, user=None, password=None):
        status, _, body = post(self.gateway, user or self.user, password or self.password, operation)
        self.assertEqual(status, 200, body)
        self.answers.append(body)
        return body

    def sync(self, gw_folder, state=None, max_changes=100):
        """(state, IncludesLastItemInRange, [(change kind, item id, subject or IsRead)])."""
        answer = self.ews(sync_items(gw_folder, state, max_changes))
        self.assertEqual([m[:2] for m in messages(answer)], [("Success", "NoError")])
        element = body_element(answer)
        changes = []
        for change in element.find(".//m:Changes", NS):
            kind = change.tag.split("}")[1]
            item_id = change.find(".//t:ItemId", NS).attrib["Id"]
            detail = change.find(".//t:Subject", NS) if kind == "Create" else change.find(".//t:IsRead", NS)
            changes.append((kind, item_id, detail.text if detail is not None else None))
        last = element.find(".//m:IncludesLastItemInRange", NS).text
        return element.find(".//m:SyncState", NS).text, last == "true", changes

    def sync_to_the_end(self, gw_folder, max_changes, state=None):
        created, calls = [], 0
        while True:
            state, last, changes = self.sync(gw_folder, state, max_changes)
            created += [subject for kind, _, subject in changes if kind == "Create"]
            calls += 1
            self.assertLess(calls, 50)
            if last:
                return state, created


class MailItems(ItemTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.control.change_mailbox(
            cls.user,
            addFolders=[{"id": "anna.paging", "name": "Paging"}, {"id": "anna.large", "name": "Gross"},
                        {"id": "anna.sync", "name": "Abgleich"}, {"id": "anna.cut", "name": "Abgeschnitten"},
                        {"id": "anna.late", "name": "Spaet"}],
            addItems=mails("anna.paging", 120) + mails("anna.large", 520, "Gross") + mails("anna.sync", 6, "Sync")
            + mails("anna.cut", 60, "Cut"))

    def cursors_opened(self):
        return [r for r in self.control.requests() if r["method"] == "createCursorRequest"]

    def test_find_item_pages_through_120_mails(self):
        seen = []
        for offset, expected_offset, count, last in [(0, 50, 50, False), (50, 100, 50, False), (100, 120, 20, True)]:
            with self.subTest(offset=offset):
                (root,) = root_folders(self.ews(find_item(folder_id("anna.paging"), offset, 50)))
                self.assertEqual(root.attrib["IndexedPagingOffset"], str(expected_offset))
                self.assertEqual(root.attrib["TotalItemsInView"], "120")
                self.assertEqual(root.attrib["IncludesLastItemInRange"], "true" if last else "false")
                page = subjects(root)
                self.assertEqual(len(page), count)
                seen += page
        self.assertEqual(seen, [f"Mail {i}" for i in range(119, -1, -1)])

    def test_find_item_page_sizes(self):
        for max_entries, count, last in [("1000", 500, "false"), ("abc", 100, "false"), ("0", 0, "false")]:
            with self.subTest(max_entries=max_entries):
                (root,) = root_folders(self.ews(find_item(folder_id("anna.large"), 0, max_entries)))
                self.assertEqual(len(subjects(root)), count)
                self.assertEqual(root.attrib["IncludesLastItemInRange"], last)
        (root,) = root_folders(self.ews(find_item(folder_id("anna.large"))))
        self.assertEqual(len(subjects(root)), 100)  # no IndexedPageItemView

    def test_offset_at_or_past_the_end_gives_an_empty_last_page(self):
        for offset, max_entries in [("120", 50), ("2147483647", 50), ("150", 0)]:
            with self.subTest(offset=offset, max_entries=max_entries):
                (root,) = root_folders(self.ews(find_item(folder_id("anna.paging"), offset, max_entries)))
                self.assertEqual(subjects(root), [])
                self.assertEqual(root.attrib["IndexedPagingOffset"], offset)
                self.assertEqual(root.attrib["TotalItemsInView"], "120")  # the folder's count, not the offset
                self.assertEqual(root.attrib["IncludesLastItemInRange"], "true")
        # A paging offset the answer cannot hold is refused, never wrapped, and without a reading.
        self.control.call("/clear-requests", {})
        for offset in ["2147483648", "9223372036854775807", "-2147483649"]:
            with self.subTest(offset=offset):
                answer = self.ews(find_item(folder_id("anna.paging"), offset, 50))
                self.assertEqual(messages(answer), [("Error", "ErrorInvalidIndexedPagingParameters",
                                                     "Der Offset der Seite ist zu groß.")])
        self.assertEqual(self.cursors_opened(), [])

    def test_a_deep_page_is_what_reading_on_reaches_and_reads_only_itself(self):
        pages = []
        for offset in range(0, 520, 100):
            (root,) = root_folders(self.ews(find_item(folder_id("anna.large"), offset, 100)))
            pages += subjects(root)
        self.assertEqual(pages, [f"Gross {i}" for i in range(519, -1, -1)])
        for offset, limit in [(449, 50), (470, 100), (1, 3)]:
            with self.subTest(offset=offset, limit=limit):
                self.control.call("/clear-requests", {})
                (root,) = root_folders(self.ews(find_item(folder_id("anna.large"), offset, limit)))
                self.assertEqual(subjects(root), pages[offset:offset + limit])
                self.assertEqual(root.attrib["IncludesLastItemInRange"], "true" if offset + limit >= 520 else "false")
                methods = [r["method"] for r in self.control.requests()]
                self.assertEqual(methods.count("positionCursorRequest"), 1)
                self.assertEqual(methods.count("readCursorRequest"), 1 if limit <= 50 else 2)

    def test_mail_arriving_after_the_folder_list_was_read_shows_at_once(self):
        (root,) = root_folders(self.ews(find_item(folder_id("anna.late"), 0, 2)))  # the list sees it empty
        self.assertEqual((subjects(root), root.attrib["TotalItemsInView"]), ([], "0"))
        self.control.change_mailbox(self.user, addItems=mails("anna.late", 3, "Spaet"))
        (root,) = root_folders(self.ews(find_item(folder_id("anna.late"), 0, 2, shape="Default")))
        self.assertEqual(subjects(root), ["Spaet 2", "Spaet 1"])
        # The count is older than the page: the client is told to read on, not that it has all.
        self.assertEqual((root.attrib["TotalItemsInView"], root.attrib["IncludesLastItemInRange"]), ("2", "false"))
        # And the page it reads on to lies past the count the folder list knows, but is read.
        (root,) = root_folders(self.ews(find_item(folder_id("anna.late"), 2, 2, shape="Default")))
        self.assertEqual(subjects(root), ["Spaet 0"])
        self.assertEqual((root.attrib["IndexedPagingOffset"], root.attrib["IncludesLastItemInRange"]), ("3", "true"))

    def test_virtual_folder_and_unknown_folder(self):
        self.control.call("/clear-requests", {})
        answer = self.ews(find_item(folder_id("unbekannt") + '<t:DistinguishedFolderId Id="outbox"/>', 0, 10))
        self.assertEqual(messages(answer), [("Error", "ErrorFolderNotFound", "Ordner nicht gefunden."),
                                            ("Success", "NoError", None)])
        (root,) = root_folders(answer)
        self.assertEqual((root.attrib["IndexedPagingOffset"], root.attrib["IncludesLastItemInRange"]), ("0", "true"))
        self.assertEqual(subjects(root), [])
        self.assertEqual(self.cursors_opened(), [])

    def test_get_item_of_a_mail_with_body_attachments_and_mime(self):
        answer = self.ews('<m:GetItem><m:ItemShape><t:BaseShape>Default</t:BaseShape>'
                          '<t:IncludeMimeContent>true</t:IncludeMimeContent></m:ItemShape><m:ItemIds>'
                          f'<t:ItemId Id="{ews_id("I", "anna.m2:anna.mailbox")}"/>'
                          '<t:ItemId Id="kein base64"/>'
                          f'<t:ItemId Id="{ews_id("I", "gibt-es-nicht:anna.mailbox")}"/>'
                          f'<t:ItemId Id="{ews_id("X", "anna.m2:anna.mailbox")}"/>'
                          '</m:ItemIds></m:GetItem>')
        results = messages(answer)
        self.assertEqual(results[0][:2], ("Success", "NoError"))
        self.assertEqual(results[1], ("Error", "ErrorInvalidIdMalformed", "Ungültige Element-ID."))
        self.assertEqual(results[2][:2], ("Error", "ErrorItemNotFound"))
        self.assertRegex(results[2][2], r"^GroupWise-Code -?\d+\.$")
        self.assertEqual(results[3], ("Error", "ErrorInvalidIdMalformed", "Ungültige Element-ID."))
        message = body_element(answer).find(".//t:Message", NS)
        self.assertEqual(message.find("t:Subject", NS).text, "Quarterly report Q1")
        self.assertEqual(message.find("t:Body", NS).attrib["BodyType"], "HTML")
        names = [a.find("t:Name", NS).text for a in message.findall("t:Attachments/t:FileAttachment", NS)]
        self.assertEqual(names, ["Q1-Report.pdf"])
        mime = base64.b64decode(message.find("t:MimeContent", NS).text)
        self.assertIn(b"\r\nSubject: Quarterly report Q1\r\n", mime)

    def test_a_request_names_at_most_a_thousand_ids(self):
        item = f'<t:ItemId Id="{ews_id("I", "anna.m1:anna.mailbox")}"/>'
        inbox = '<t:DistinguishedFolderId Id="inbox"/>'
        shape = "<m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
        folder_shape = "<m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape>"
        attachment = f'<t:AttachmentId Id="{ews_id("A", "anna.m7#a9")}"/>'
        refused = [("Error", "ErrorInvalidRequest", "Die Anfrage nennt mehr als 1000 Einträge; bitte in kleineren Teilen senden.")]
        cases = [
            ("GetItem", f"<m:GetItem>{shape}<m:ItemIds>{item * 1001}</m:ItemIds></m:GetItem>"),
            ("GetFolder", f"<m:GetFolder>{folder_shape}<m:FolderIds>{inbox * 1001}</m:FolderIds></m:GetFolder>"),
            ("FindItem", find_item(inbox * 1001, 0, 10)),
            ("DeleteItem", f'<m:DeleteItem DeleteType="HardDelete"><m:ItemIds>{item * 1001}</m:ItemIds></m:DeleteItem>'),
            ("GetAttachment", f"<m:GetAttachment><m:AttachmentIds>{attachment * 1001}</m:AttachmentIds></m:GetAttachment>"),
        ]
        for operation, request in cases:
            with self.subTest(operation=operation):
                self.control.call("/clear-requests", {})
                answer = self.ews(request)
                self.assertEqual(messages(answer), refused)
                self.assertIn(f"<m:{operation}Response ".encode(), answer)
                self.assertEqual([r["method"] for r in self.control.requests() if r["method"] != "loginRequest"], [])
        # Up to the bound every id is answered.
        answer = self.ews(f"<m:GetFolder>{folder_shape}<m:FolderIds>{inbox * 1000}</m:FolderIds></m:GetFolder>")
        self.assertEqual(messages(answer), [("Success", "NoError", None)] * 1000)

    def test_get_item_status_errors_stay_inside_the_answer(self):
        logins = self.control.counters()["logins"]
        self.control.fault("getItemRequest", "status", code=53511, text="Item not found", times=1)
        try:
            answer = self.ews(f'<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>'
                              f'<t:ItemId Id="{ews_id("I", "anna.m1:anna.mailbox")}"/></m:ItemIds></m:GetItem>')
        finally:
            self.control.clear()
        self.assertEqual(messages(answer), [("Error", "ErrorItemNotFound", "GroupWise-Code 53511.")])
        self.assertEqual(self.control.counters()["logins"], logins)

    def test_an_item_or_attachment_read_on_a_session_groupwise_forgot_is_read_after_a_new_login(self):
        # 53505 says nothing about the item: GroupWise has forgotten the session. The read is made
        # again after one new login, whether the fake answers that once or has really forgotten it.
        get_item = ('<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>'
                    '<t:FieldURI FieldURI="item:Attachments"/></t:AdditionalProperties></m:ItemShape>'
                    f'<m:ItemIds><t:ItemId Id="{ews_id("I", "anna.m7:anna.stoertebeker")}"/></m:ItemIds></m:GetItem>')
        attachment_id = body_element(self.ews(get_item)).find(".//t:AttachmentId", NS).attrib["Id"]
        get_attachment = (f'<m:GetAttachment><m:AttachmentIds><t:AttachmentId Id="{attachment_id}"/>'
                          '</m:AttachmentIds></m:GetAttachment>')
        forget = {
            "once": lambda method: self.control.fault(method, "status", code=53505, text="Invalid session", times=1),
            "for good": lambda method: self.control.call("/expire", {}),
        }
        for operation, method in [(get_item, "getItemRequest"), (get_attachment, "getAttachmentRequest")]:
            for how, forgetting in forget.items():
                with self.subTest(method=method, how=how):
                    self.ews(get_item)  # a session in the pool
                    logins = self.control.counters()["logins"]
                    forgetting(method)
                    try:
                        answer = self.ews(operation)
                    finally:
                        self.control.clear()
                    self.assertEqual([m[:2] for m in messages(answer)], [("Success", "NoError")])
                    self.assertEqual(self.control.counters()["logins"], logins + 1)

    def test_get_attachment_echoes_the_id(self):
        answer = self.ews('<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>'
                          '<t:FieldURI FieldURI="item:Attachments"/></t:AdditionalProperties></m:ItemShape>'
                          f'<m:ItemIds><t:ItemId Id="{ews_id("I", "anna.m7:anna.stoertebeker")}"/></m:ItemIds>'
                          '</m:GetItem>')
        attachment_id = body_element(answer).find(".//t:AttachmentId", NS).attrib["Id"]
        answer = self.ews(f'<m:GetAttachment><m:AttachmentIds><t:AttachmentId Id="{attachment_id}"/>'
                          f'<t:AttachmentId Id="{ews_id("I", "x")}"/>'
                          f'<t:AttachmentId Id="{ews_id("A", "anna.m7#a9")}"/></m:AttachmentIds></m:GetAttachment>')
        results = messages(answer)
        self.assertEqual(results[0][:2], ("Success", "NoError"))
        self.assertEqual(results[1], ("Error", "ErrorInvalidIdMalformed", "Ungültige Anhang-ID."))
        self.assertEqual(results[2][:2], ("Error", "ErrorItemNotFound"))
        attachment = body_element(answer).find(".//t:FileAttachment", NS)
        self.assertEqual(attachment.find("t:AttachmentId", NS).attrib["Id"], attachment_id)
        content = base64.b64decode(attachment.find("t:Content", NS).text)
        self.assertEqual(content, "Rechnung 2025-0117\nAbschlag: 5.000,00 €\n".encode())
        self.assertEqual(attachment.find("t:Size", NS).text, str(len(content)))

    def test_sync_reports_each_change_once(self):
        state, last, changes = self.sync("anna.sync")
        self.assertTrue(last)
        self.assertEqual([(kind, subject) for kind, _, subject in changes],
                         [("Create", f"Sync {i}") for i in range(5, -1, -1)])
        ids = {subject: item_id for _, item_id, subject in changes}
        state, last, changes = self.sync("anna.sync", state)
        self.assertEqual((last, changes), (True, []))

        self.control.change_mailbox(self.user, changeItems=[{"id": "sync-3:anna.sync", "read": True}])
        state, _, changes = self.sync("anna.sync", state)
        self.assertEqual(changes, [("ReadFlagChange", ids["Sync 3"], "true")])

        self.control.change_mailbox(self.user, removeItems=["sync-1:anna.sync"])
        state, _, changes = self.sync("anna.sync", state)
        self.assertEqual(changes, [("Delete", ids["Sync 1"], None)])

        self.control.change_mailbox(self.user, addItems=[{"key": "sync-new", "folder": "anna.sync", "subject": "Neu",
                                                          "delivered": "2024-05-02T08:00:00Z"}])
        state, last, changes = self.sync("anna.sync", state)
        self.assertEqual([(kind, subject) for kind, _, subject in changes], [("Create", "Neu")])
        self.assertEqual((last, self.sync("anna.sync", state)[2]), (True, []))

    def test_a_garbage_sync_state_starts_afresh(self):
        for garbage in ["nicht base64!", base64.b64encode(b"[1,2]").decode(), base64.b64encode(b"{").decode()]:
            with self.subTest(state=garbage):
                _, last, changes = self.sync("anna.paging", garbage)
                self.assertEqual(len(changes), 100)
                self.assertEqual({kind for kind, _, _ in changes}, {"Create"})
                self.assertFalse(last)

    def test_a_page_with_an_item_without_id_deletes_nothing(self):
        state, created = self.sync_to_the_end("anna.cut", 100)
        self.assertEqual(len(created), 60)
        # The newest mail comes without id: the reading ends with that first page, and the 11 mails
        # beyond it must not be taken for deleted.
        self.control.change_mailbox(self.user, changeItems=[{"id": "cut-59:anna.cut", "withoutId": True}])
        try:
            state, last, changes = self.sync("anna.cut", state)
        finally:
            self.control.change_mailbox(self.user, changeItems=[{"id": "cut-59:anna.cut", "withoutId": False}])
        self.assertEqual(changes, [])
        self.assertTrue(last)
        self.assertEqual(self.sync("anna.cut", state)[2], [])


class SyncWindowOfFive(ItemTestCase):
    gateway_options = {"extra": ["--sync-window", "5"]}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Mails 2, 3 and 4 share one delivery time: the oldest mail of the window ties with older ones.
        cls.control.change_mailbox(cls.user, addFolders=[{"id": "anna.ties", "name": "Gleichstand"},
                                                         {"id": "anna.burst", "name": "Schwall"}],
                                   addItems=mails("anna.ties", 8, "Tie", same_time=(2, 3, 4))
                                   + mails("anna.burst", 20, "Alt"))

    def test_ties_across_the_window_and_the_backfill(self):
        for max_changes in [100, 6, 2, 1]:
            with self.subTest(max_changes=max_changes):
                state, created = self.sync_to_the_end("anna.ties", max_changes)
                self.assertEqual(sorted(created), sorted(f"Tie {i}" for i in range(8)))
                self.assertEqual(self.sync("anna.ties", state)[2], [])

    def test_more_new_mail_than_the_window_holds_is_all_sent(self):
        state, created = self.sync_to_the_end("anna.burst", 100)
        self.assertEqual(len(created), 20)
        # Eight mails arrive while Outlook is away: three of them are never among the five newest.
        burst = [dict(mail, key=f"neu-{i}") for i, mail in enumerate(mails("anna.burst", 8, "Neu", day="2024-05-02"))]
        self.control.change_mailbox(self.user, addItems=burst)
        state, created = self.sync_to_the_end("anna.burst", 100, state)
        self.assertEqual(created, [f"Neu {i}" for i in range(7, -1, -1)])
        self.assertEqual(self.sync("anna.burst", state)[1:], (True, []))


class AnswerBudget(ItemTestCase):
    """A large mail's answer holds its share of --answer-budget until it has been sent: while a
    client leaves it unread, another GetItem of the mail finds no room, waits a moment and gets
    ErrorServerBusy; once the first answer is gone the mail is answered whole, still there."""

    gateway_options = {"extra": ("--answer-budget", "28")}
    # Held for its answer: the body it is written from as it goes out, 8 MiB; its POA answer
    # (Base64, about 11 MiB) with the tree parsed from it (24 MiB) then does not fit beside that a
    # second time.
    text = "Eine Zeile Text, die sich wiederholt.\n" * (8 * 1024 * 1024 // 38)

    @classmethod
    def setUpClass(cls):
        # Too large for the control interface: the mail comes with the fixture.
        with open(SAMPLE_MAILBOX, encoding="utf-8") as f:
            fixture = json.load(f)
        fixture["users"][0]["items"].append({"key": "gross", "subject": "Gross", "to": ["anna"], "plain": cls.text,
                                             "delivered": "2024-05-02T11:00:00Z"})
        path = os.path.join(scratch_dir("kw-fixture-"), "mailbox.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(fixture, f)
        cls.poa_options = {"fixture": path}
        super().setUpClass()

    get_item = ('<m:GetItem><m:ItemShape><t:BaseShape>Default</t:BaseShape></m:ItemShape><m:ItemIds>'
                f'<t:ItemId Id="{ews_id("I", "gross:anna.mailbox")}"/></m:ItemIds></m:GetItem>')

    def slow_reader(self):
        """A client too slow to read: the answer, larger than the socket buffers, stays unsent."""
        slow = tls_connect(self.gateway.port, timeout=60, receive_buffer=4096)
        body = envelope(self.get_item)
        slow.sendall(raw_request("POST", "/EWS/Exchange.asmx", {
            "Authorization": basic(self.user, self.password), "Content-Type": "text/xml; charset=utf-8",
            "Content-Length": str(len(body))}, body))
        self.assertTrue(slow.recv(1))  # its answer is being written
        return slow

    def answered_whole(self):
        """Once the held answer is gone, the mail is answered whole (a moment's room may be busy)."""
        deadline = time.monotonic() + 10
        while True:
            answer = self.ews(self.get_item)
            if messages(answer)[0][1] != "ErrorServerBusy" or time.monotonic() > deadline:
                break
        self.assertEqual([m[:2] for m in messages(answer)], [("Success", "NoError")])
        self.assertEqual(body_element(answer).find(".//t:Message/t:Body", NS).text, self.text)

    def test_a_large_answer_left_unread_holds_the_budget_and_another_is_busy_until_it_goes(self):
        slow = self.slow_reader()
        try:
            started = time.monotonic()
            answer = self.ews(self.get_item)
            self.assertEqual([m[:2] for m in messages(answer)], [("Error", "ErrorServerBusy")])
            self.assertGreaterEqual(time.monotonic() - started, 1.5)  # it waited for room first
        finally:
            slow.close()

        # The held answer went with its connection: the mail is answered whole.
        self.answered_whole()
        self.assertIn("gross", [item["key"] for item in self.control.mailbox(self.user)["items"]])

    def test_a_request_repeated_after_groupwise_forgot_the_session_is_busy_too_when_there_is_no_room(self):
        slow = self.slow_reader()
        try:
            # The first round learns that GroupWise forgot the session; the second, on a new one,
            # finds no room.
            self.control.call("/expire", {})
            answer = self.ews(self.get_item)
            self.assertEqual([m[:2] for m in messages(answer)], [("Error", "ErrorServerBusy")])
        finally:
            slow.close()
        self.answered_whole()


if __name__ == "__main__":
    unittest.main()
