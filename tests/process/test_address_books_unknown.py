"""Address books GroupWise cannot list: the folder operations go on without the book folders, a
hierarchy sync keeps the book folders Outlook already has, and GroupWise is not asked again for
every request. Mail goes on; what needs the books (contact folders, contact creation, name
resolution) answers an error and changes nothing until the books can be read again."""

import base64
import json
import unittest

from ews import NS, Control, body_element, messages, post, schema_problems
from kwtest import FakePoa, Gateway

GET_FOLDERS = ("<m:GetFolder><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape><m:FolderIds>"
               '<t:DistinguishedFolderId Id="inbox"/><t:DistinguishedFolderId Id="contacts"/></m:FolderIds>'
               "</m:GetFolder>")
FIND_DEEP = ('<m:FindFolder Traversal="Deep"><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>'
             '<m:ParentFolderIds><t:DistinguishedFolderId Id="root"/></m:ParentFolderIds></m:FindFolder>')


def sync_hierarchy(state=None):
    state_xml = f"<m:SyncState>{state}</m:SyncState>" if state else ""
    return ("<m:SyncFolderHierarchy><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape>"
            f"{state_xml}</m:SyncFolderHierarchy>")


def state_ids(state):
    return set(json.loads(base64.b64decode(state)))


def sync_parts(answer):
    element = body_element(answer)
    changes = [c.tag.split("}")[1] for c in element.find(".//m:Changes", NS)]
    return element.find(".//m:SyncState", NS).text, changes


def ews_id(kind, value):
    return base64.b64encode(f"{kind}:{value}".encode()).decode()


def find_items(folder_xml):
    return ('<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>'
            '<m:IndexedPageItemView MaxEntriesReturned="10" Offset="0" BasePoint="Beginning"/>'
            f"<m:ParentFolderIds>{folder_xml}</m:ParentFolderIds></m:FindItem>")


def display_names(answer):
    return [e.text for e in body_element(answer).iter("{%s}DisplayName" % NS["t"])]


class AddressBooksUnknown(unittest.TestCase):

    def test_folders_are_answered_and_the_sync_keeps_the_book_folders(self):
        poa = FakePoa()
        control = Control(poa)
        user, password = poa.users[0]
        book = next(b for b in control.mailbox(user)["books"] if b["id"].endswith(".frequent"))
        book_folder = "kestrowin-book:" + book["id"]
        answers = []

        def ews(gateway, operation):
            status, _, answer = post(gateway, user, password, operation)
            self.assertEqual(status, 200, answer)
            answers.append(answer)
            return answer

        try:
            good = Gateway(groupwise=poa.url, pin=poa.pin)
            try:
                state, _ = sync_parts(ews(good, sync_hierarchy()))
            finally:
                good.stop()
            self.assertIn(book_folder, state_ids(state))

            # The first address-book fetch of a fresh gateway fails.
            control.fault("getAddressBookListRequest", "status", code=8200, times=1)
            control.call("/clear-requests", {})
            gateway = Gateway(groupwise=poa.url, pin=poa.pin)
            try:
                got = messages(ews(gateway, GET_FOLDERS))
                self.assertEqual([m[:2] for m in got], [("Success", "NoError")] * 2)
                found = ews(gateway, FIND_DEEP)
                self.assertEqual(messages(found)[0][:2], ("Success", "NoError"))
                self.assertNotIn(book["name"], display_names(found))

                new_state, changes = sync_parts(ews(gateway, sync_hierarchy(state)))
                self.assertNotIn("Delete", changes)
                self.assertEqual(state_ids(new_state), state_ids(state))

                # GroupWise was asked once: the next try waits for its interval.
                fetches = [r for r in control.requests() if r["method"] == "getAddressBookListRequest"]
                self.assertEqual(len(fetches), 1)
                self.assertEqual(len([l for l in gateway.output() if l.startswith("Adressbücher nicht lesbar")]), 1)
            finally:
                gateway.stop()
        finally:
            problems = schema_problems(answers)
            poa.stop()
        self.assertFalse(problems, problems)

    def test_mail_goes_on_and_contacts_wait_for_the_books(self):
        poa = FakePoa()
        control = Control(poa)
        user, password = poa.users[0]
        book = next(b for b in control.mailbox(user)["books"] if b["id"].endswith(".frequent"))
        book_folder = f'<t:FolderId Id="{ews_id("F", "kestrowin-book:" + book["id"])}"/>'
        contacts = '<t:DistinguishedFolderId Id="contacts"/>'
        unknown = ("Error", "ErrorInternalServerError", "Die Adressbücher sind gerade nicht lesbar.")
        answers = []

        def ews(operation):
            status, _, answer = post(gateway, user, password, operation)
            self.assertEqual(status, 200, answer)
            answers.append(answer)
            return messages(answer)

        control.fault("getAddressBookListRequest", "status", code=8200, times=1)
        gateway = Gateway(groupwise=poa.url, pin=poa.pin)
        try:
            self.assertEqual(ews(find_items('<t:DistinguishedFolderId Id="inbox"/>'))[0][:2], ("Success", "NoError"))
            self.assertEqual(ews(find_items(book_folder)), [unknown])
            get_book = ("<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape>"
                        f"<m:FolderIds>{book_folder}</m:FolderIds></m:GetFolder>")
            self.assertEqual(ews(get_book), [unknown])
            self.assertEqual(ews(find_items(contacts)), [unknown])
            sync = ("<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
                    f"<m:SyncFolderId>{contacts}</m:SyncFolderId><m:MaxChangesReturned>100</m:MaxChangesReturned>"
                    "</m:SyncFolderItems>")
            self.assertEqual(ews(sync), [unknown])
            create = ("<m:CreateItem><m:Items><t:Contact><t:DisplayName>Neu</t:DisplayName></t:Contact>"
                      "</m:Items></m:CreateItem>")
            self.assertEqual(ews(create), [unknown])
            resolve = '<m:ResolveNames ReturnFullContactData="false"><m:UnresolvedEntry>Bert</m:UnresolvedEntry></m:ResolveNames>'
            self.assertEqual(ews(resolve), [unknown])
            # Nothing was created: no second personal book, no contact.
            self.assertNotIn("createItemRequest", [r["method"] for r in control.requests()])
        finally:
            gateway.stop()
            problems = schema_problems(answers)
            poa.stop()
        self.assertFalse(problems, problems)


if __name__ == "__main__":
    unittest.main()
