"""The folder hierarchy end to end: GetFolder, FindFolder and SyncFolderHierarchy through the gateway
binary against the fake POA, every answer checked against Microsoft's EWS schema."""

import json
import unittest

from ews import NS, GatewayTestCase, body_element, messages, post
from kwtest import SAMPLE_MAILBOX, Gateway

# What Outlook for Mac asks for in one GetFolder when it sets up an account.
OUTLOOK_DISTINGUISHED = [
    "root", "msgfolderroot", "inbox", "drafts", "sentitems", "deleteditems", "outbox", "junkemail", "calendar",
    "contacts", "tasks", "notes", "journal", "searchfolders", "voicemail", "recoverableitemsroot",
    "recoverableitemsdeletions", "recoverableitemsversions", "recoverableitemspurges", "archiveroot",
    "archivemsgfolderroot", "archivedeleteditems", "archiverecoverableitemsroot", "syncissues", "conflicts",
    "localfailures", "serverfailures", "recipientcache", "quickcontacts", "conversationhistory", "todosearch",
]
FOLDER_CLASSES = ("Folder", "CalendarFolder", "ContactsFolder", "TasksFolder", "SearchFolder")


def get_folder(names, shape="AllProperties"):
    ids = "".join(f'<t:DistinguishedFolderId Id="{n}"/>' for n in names)
    return (f"<m:GetFolder><m:FolderShape><t:BaseShape>{shape}</t:BaseShape></m:FolderShape>"
            f"<m:FolderIds>{ids}</m:FolderIds></m:GetFolder>")


def find_folder(parent, traversal):
    return (f'<m:FindFolder Traversal="{traversal}"><m:FolderShape><t:BaseShape>Default</t:BaseShape>'
            f'</m:FolderShape><m:ParentFolderIds><t:DistinguishedFolderId Id="{parent}"/></m:ParentFolderIds>'
            "</m:FindFolder>")


def sync_hierarchy(state=None):
    state_xml = f"<m:SyncState>{state}</m:SyncState>" if state else ""
    return ("<m:SyncFolderHierarchy><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>"
            f"{state_xml}</m:SyncFolderHierarchy>")


def folders_in(answer):
    """(DisplayName, FolderClass) of every folder element in an answer, in order."""
    out = []
    for element in body_element(answer).iter():
        if element.tag.split("}")[1] in FOLDER_CLASSES and element.find("t:FolderId", NS) is not None:
            name = element.find("t:DisplayName", NS)
            folder_class = element.find("t:FolderClass", NS)
            out.append((name.text if name is not None else None,
                        folder_class.text if folder_class is not None else None))
    return out


class Folders(GatewayTestCase):

    def ews(self, operation, user=None):
        status, _, body = post(self.gateway, user or self.user, self.password, operation)
        self.assertEqual(status, 200, body)
        self.answers.append(body)
        return body

    def test_many_distinguished_folders_in_one_get_folder(self):
        answer = self.ews(get_folder(OUTLOOK_DISTINGUISHED))
        results = messages(answer)
        self.assertEqual(len(results), len(OUTLOOK_DISTINGUISHED))
        by_name = dict(zip(OUTLOOK_DISTINGUISHED, results))
        for name in ["root", "msgfolderroot", "inbox", "drafts", "sentitems", "deleteditems", "calendar", "contacts",
                     "tasks", "junkemail", "outbox", "syncissues", "conversationhistory", "recipientcache"]:
            with self.subTest(name=name):
                self.assertEqual(by_name[name][:2], ("Success", "NoError"))
        for name, (response_class, code, _) in by_name.items():
            with self.subTest(name=name):
                self.assertIn((response_class, code), [("Success", "NoError"), ("Error", "ErrorFolderNotFound")])
        for shape in ["IdOnly", "Default"]:
            self.ews(get_folder(OUTLOOK_DISTINGUISHED, shape))

    def test_another_users_mailbox_is_not_answered_with_ones_own(self):
        with open(SAMPLE_MAILBOX, encoding="utf-8") as f:
            own = next(u["email"] for u in json.load(f)["users"] if u["name"] == self.user)

        def inbox_of(address):
            return ('<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape><m:FolderIds>'
                    f'<t:DistinguishedFolderId Id="inbox"><t:Mailbox><t:EmailAddress>{address}</t:EmailAddress>'
                    '</t:Mailbox></t:DistinguishedFolderId></m:FolderIds></m:GetFolder>')

        self.assertEqual(messages(self.ews(inbox_of("ben.krueger@kestrowin.test")))[0][:2],
                         ("Error", "ErrorFolderNotFound"))
        self.assertEqual(messages(self.ews(inbox_of(own.upper())))[0][:2], ("Success", "NoError"))

    def test_find_folder_shallow_and_deep(self):
        shallow = folders_in(self.ews(find_folder("msgfolderroot", "Shallow")))
        deep = folders_in(self.ews(find_folder("root", "Deep")))
        self.assertTrue(shallow)
        self.assertGreater(len(deep), len(shallow))
        self.assertTrue(set(shallow) <= set(deep))
        names = [name for name, _ in deep]
        self.assertIn("Störtebeker-Ausbau", names)  # a user folder two levels down
        self.assertIn("IPF.Appointment", [folder_class for _, folder_class in deep])

    def test_sync_folder_hierarchy_reports_only_what_changed(self):
        user, password = self.poa.users[1]

        def sync(state=None):
            # The sync state holds everything; a gateway with a fresh pool (no cached folder list)
            # sees the mailbox as it is now.
            gateway = Gateway(groupwise=self.poa.url, pin=self.poa.pin)
            try:
                status, _, answer = post(gateway, user, password, sync_hierarchy(state))
            finally:
                gateway.stop()
            self.assertEqual(status, 200)
            self.answers.append(answer)
            element = body_element(answer)
            changes = [(c.tag.split("}")[1], c) for c in element.find(".//m:Changes", NS)]
            return element.find(".//m:SyncState", NS).text, changes

        state, first = sync()
        self.assertTrue(first)
        self.assertEqual({kind for kind, _ in first}, {"Create"})
        state, second = sync(state)
        self.assertEqual(second, [])

        inbox = next(f for f in self.control.mailbox(user)["folders"] if f.get("type", "").lower() == "mailbox")
        added = self.control.change_mailbox(user, addFolders=[{"name": "Neu angelegt", "parent": inbox["id"]}])
        state, third = sync(state)
        self.assertEqual([kind for kind, _ in third], ["Create"])
        self.assertEqual(third[0][1].find(".//t:DisplayName", NS).text, "Neu angelegt")

        self.control.change_mailbox(user, renameFolder={"id": added["folders"][0], "name": "Umbenannt"})
        state, fourth = sync(state)
        self.assertEqual([kind for kind, _ in fourth], ["Update"])
        self.assertEqual(fourth[0][1].find(".//t:DisplayName", NS).text, "Umbenannt")


if __name__ == "__main__":
    unittest.main()
