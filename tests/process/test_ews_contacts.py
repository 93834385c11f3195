"""Contacts end to end: the contact folders (FindItem, SyncFolderItems, GetItem), CreateItem of contacts
and ResolveNames through the gateway binary against the fake POA, checked against its request log;
every answer is checked against Microsoft's EWS schema."""

import base64
import json
import os
import time
import unittest

from ews import NS, Control, GatewayTestCase, body_element, messages, post
from kwtest import SAMPLE_MAILBOX, FakePoa, Gateway, scratch_dir

BIG_BOOK = 6000


def ews_id(kind, value):
    return base64.b64encode(f"{kind}:{value}".encode()).decode()


def contacts_fixture():
    """The sample mailbox with two more personal books for anna: one of 6,000 contacts (and two people
    named Zora) and an empty one that the creation tests write to."""
    with open(SAMPLE_MAILBOX, encoding="utf-8") as f:
        mailbox = json.load(f)
    anna = next(u for u in mailbox["users"] if u["name"] == "anna")
    many = [{"key": f"m{i}", "displayName": f"Eintrag {i:04d}", "emails": [f"eintrag{i}@viele.example"]}
            for i in range(BIG_BOOK - 2)]
    many += [{"key": "zora-a", "displayName": "Zora Alpha", "emails": ["zora@alpha.example"]},
             {"key": "zora-b", "displayName": "Zora Beta", "emails": ["zora@beta.example"]}]
    anna["addressBooks"] += [{"id": "anna.many", "name": "Viele", "entries": many},
                             {"id": "anna.neu", "name": "Neu", "entries": []}]
    folder = scratch_dir("kw-contacts-")
    path = os.path.join(folder, "mailbox.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(mailbox, f)
    return path


def folder_xml(gw_id):
    return f'<t:FolderId Id="{ews_id("F", gw_id)}"/>'


def find_contacts(folder, shape="IdOnly", extra=""):
    return (f'<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>{shape}</t:BaseShape>{extra}</m:ItemShape>'
            f'<m:IndexedPageItemView MaxEntriesReturned="10" Offset="0" BasePoint="Beginning"/>'
            f'<m:ParentFolderIds>{folder}</m:ParentFolderIds></m:FindItem>')


def sync_contacts(folder, state=None, max_changes=512):
    state_xml = f"<m:SyncState>{state}</m:SyncState>" if state else ""
    return ('<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>'
            f'<m:SyncFolderId>{folder}</m:SyncFolderId>{state_xml}'
            f'<m:MaxChangesReturned>{max_changes}</m:MaxChangesReturned></m:SyncFolderItems>')


def get_items(*ids, shape="Default"):
    id_xml = "".join(f'<t:ItemId Id="{i}"/>' for i in ids)
    return f'<m:GetItem><m:ItemShape><t:BaseShape>{shape}</t:BaseShape></m:ItemShape><m:ItemIds>{id_xml}</m:ItemIds></m:GetItem>'


def contact_xml(name, email=None, company=None, extra=""):
    parts = [f"<t:DisplayName>{name}</t:DisplayName>"]
    if company:
        parts.append(f"<t:CompanyName>{company}</t:CompanyName>")
    if email:
        parts.append(f'<t:EmailAddresses><t:Entry Key="EmailAddress1">{email}</t:Entry></t:EmailAddresses>')
    return "<t:Contact>" + "".join(parts) + extra + "</t:Contact>"


def create_contacts(*contacts, folder=None):
    saved = f"<m:SavedItemFolderId>{folder}</m:SavedItemFolderId>" if folder else ""
    return f'<m:CreateItem>{saved}<m:Items>{"".join(contacts)}</m:Items></m:CreateItem>'


def resolve_names(entry, scope=None, full=None):
    attributes = ""
    if scope is not None:
        attributes += f' SearchScope="{scope}"'
    if full is not None:
        attributes += f' ReturnFullContactData="{full}"'
    return f"<m:ResolveNames{attributes}><m:UnresolvedEntry>{entry}</m:UnresolvedEntry></m:ResolveNames>"


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class ContactTestCase(GatewayTestCase):

    @classmethod
    def setUpClass(cls):
        cls.poa = FakePoa(fixture=contacts_fixture())
        cls.control = Control(cls.poa)
        cls.user, cls.password = cls.poa.users[0]
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin)
        cls.answers = []

    def setUp(self):
        self.control.clear()
        self.control.call("/clear-requests", {})

    def ews(self, operation, user=None):
        user = user or self.user
        status, _, body = post(self.gateway, user, dict(self.poa.users)[user], operation)
        self.assertEqual(status, 200, body)
        self.answers.append(body)
        return body

    def methods(self):
        return [r["method"] for r in self.control.requests()]

    def created_ids(self, answer):
        return [i.attrib["Id"] for i in body_element(answer).iter(f"{{{NS['t']}}}ItemId")]

    def contact(self, item_id):
        """The t:Contact element GetItem answers for an id."""
        answer = self.ews(get_items(item_id))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        return body_element(answer).find(".//t:Contact", NS)


class ContactFolders(ContactTestCase):

    def test_the_contacts_folder_lists_the_default_book(self):
        answer = self.ews(find_contacts('<t:DistinguishedFolderId Id="contacts"/>', shape="AllProperties"))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        root = body_element(answer).find(".//m:RootFolder", NS)
        self.assertEqual((root.attrib["TotalItemsInView"], root.attrib["IncludesLastItemInRange"]), ("4", "true"))
        names = {c.find("t:DisplayName", NS).text: c for c in root.iter(f"{{{NS['t']}}}Contact")}
        self.assertEqual(set(names), {"Jürgen Weiß", "Émilie Laurent", "Leyla Özdemir", "Projektteam Elbe"})
        self.assertEqual(names["Projektteam Elbe"].find("t:ItemClass", NS).text, "IPM.DistList")
        weiss = names["Jürgen Weiß"]
        self.assertEqual(weiss.find("t:CompanyName", NS).text, "Weiß & Söhne GmbH")
        self.assertEqual(weiss.find("t:FileAs", NS).text, "Weiß, Jürgen")
        self.assertEqual(weiss.find("t:CompleteName/t:FullName", NS).text, "Jürgen Weiß")
        self.assertEqual({e.attrib["Key"]: e.text for e in weiss.find("t:PhoneNumbers", NS)},
                         {"BusinessPhone": "+49 4131 77 12 0", "MobilePhone": "+49 171 555 2233"})

    def test_a_book_of_6000_contacts_is_read_whole(self):
        folder = folder_xml("kestrowin-book:anna.many")
        answer = self.ews(find_contacts(folder, extra='<t:AdditionalProperties><t:FieldURI '
                                                      'FieldURI="contacts:DisplayName"/></t:AdditionalProperties>'))
        root = body_element(answer).find(".//m:RootFolder", NS)
        self.assertEqual((root.attrib["TotalItemsInView"], root.attrib["IncludesLastItemInRange"]),
                         (str(BIG_BOOK), "true"))
        names = [n.text for n in root.iter(f"{{{NS['t']}}}DisplayName")]
        self.assertEqual(len(set(names)), BIG_BOOK)
        self.assertIn("Zora Beta", names)  # the last entry, far beyond the first 5,000
        reads = self.methods().count("readCursorRequest")
        self.assertEqual(reads, BIG_BOOK // 50 + 1)  # whole pages, then the empty read that ends the book

        # A synchronisation hands over every contact and, once done, neither more nor any Delete.
        state, created, calls = None, set(), 0
        while True:
            answer = self.ews(sync_contacts(folder, state))
            self.assertEqual(messages(answer), [("Success", "NoError", None)])
            element = body_element(answer)
            changes = list(element.find(".//m:Changes", NS))
            self.assertEqual({c.tag.split("}")[1] for c in changes} - {"Create"}, set())
            created |= {c.find(".//t:ItemId", NS).attrib["Id"] for c in changes}
            state = element.find(".//m:SyncState", NS).text
            calls += 1
            if element.find(".//m:IncludesLastItemInRange", NS).text == "true":
                break
            self.assertLess(calls, 20)
        self.assertEqual(len(created), BIG_BOOK)
        answer = self.ews(sync_contacts(folder, state))
        self.assertEqual(list(body_element(answer).find(".//m:Changes", NS)), [])

    def test_get_item_of_contacts(self):
        weiss = ews_id("K", "anna.book|c-weiss:anna.book")
        contact = self.contact(weiss)
        contacts_folder = next(f for f in self.control.mailbox("anna")["folders"] if f["type"] == "Contacts")
        self.assertEqual(contact.find("t:ParentFolderId", NS).attrib["Id"], ews_id("F", contacts_folder["id"]))
        many = self.contact(ews_id("K", "anna.many|m7:anna.many"))
        self.assertEqual(many.find("t:ParentFolderId", NS).attrib["Id"], ews_id("F", "kestrowin-book:anna.many"))

        answer = self.ews(get_items(ews_id("K", "ohne Strich"), ews_id("K", "anna.book|nichts:anna.book")))
        self.assertEqual(messages(answer), [("Error", "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID."),
                                            ("Error", "ErrorItemNotFound", "Kontakt nicht gefunden.")])


class ContactCreation(ContactTestCase):

    NEW_BOOK = folder_xml("kestrowin-book:anna.neu")

    def test_three_contacts_with_the_second_refused(self):
        self.control.fault("createItemRequest", "status", code=59920, text="Zugriff verweigert", after=1, times=1)
        answer = self.ews(create_contacts(contact_xml("Erste", "erste@x.example"), contact_xml("Zweite"),
                                          contact_xml("Dritte"), folder=self.NEW_BOOK))
        self.assertEqual([m[:2] for m in messages(answer)],
                         [("Success", "NoError"), ("Error", "ErrorCreateItemAccessDenied"), ("Success", "NoError")])
        self.assertTrue(messages(answer)[1][2].startswith("GroupWise: "))
        self.assertEqual(self.methods().count("createItemRequest"), 3)
        first, third = self.created_ids(answer)
        self.assertTrue(base64.b64decode(first).decode().startswith("K:anna.neu|"))
        self.assertEqual(self.contact(third).find("t:DisplayName", NS).text, "Dritte")

    def test_the_company_is_kept(self):
        answer = self.ews(create_contacts(contact_xml("Firma", "firma@x.example", company="Kestrowin &amp; Co"),
                                          folder=self.NEW_BOOK))
        (created,) = self.created_ids(answer)
        sent = next(r for r in self.control.requests() if r["method"] == "createItemRequest")
        self.assertIn("<types:officeInfo><types:organization>Kestrowin &amp; Co</types:organization>",
                      sent["methodElementXml"])
        self.assertEqual(self.contact(created).find("t:CompanyName", NS).text, "Kestrowin & Co")

    def test_huge_email_positions_are_ignored_promptly(self):
        before = rss_kib(self.gateway.proc.pid)
        entries = "".join(f'<t:Entry Key="EmailAddress{n}">x{n}@x.example</t:Entry>'
                          for n in ("999999999", "2000000000", "99999999999999999999"))
        contact = ('<t:Contact><t:DisplayName>Riesig</t:DisplayName><t:EmailAddresses>'
                   f'<t:Entry Key="EmailAddress1">klein@x.example</t:Entry>{entries}</t:EmailAddresses></t:Contact>')
        started = time.monotonic()
        answer = self.ews(create_contacts(contact, folder=self.NEW_BOOK))
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertLess(rss_kib(self.gateway.proc.pid) - before, 64 * 1024)
        (created,) = self.created_ids(answer)
        addresses = self.contact(created).find("t:EmailAddresses", NS)
        self.assertEqual([(e.attrib["Key"], e.text) for e in addresses], [("EmailAddress1", "klein@x.example")])

    def test_a_user_without_personal_books_gets_one(self):
        ben = "ben"  # the sample's user without address books of his own
        answer = self.ews(create_contacts(contact_xml("Neu Eins", "eins@x.example"), contact_xml("Neu Zwei")),
                          user=ben)
        self.assertEqual([m[:2] for m in messages(answer)], [("Success", "NoError")] * 2)
        writes = [r["methodElementXml"] for r in self.control.requests() if r["method"] == "createItemRequest"]
        self.assertEqual(len(writes), 3)
        self.assertIn('xsi:type="types:AddressBook"><types:name>Ben Krüger</types:name>', writes[0])
        self.assertTrue(all('xsi:type="types:Contact"' in w for w in writes[1:]))
        self.gateway.wait_for_line(lambda l: l == "Persönliches Adressbuch angelegt: Ben Krüger")

        # The next request sees the new book: the Contacts folder shows it and no second one is made.
        answer = self.ews(find_contacts('<t:DistinguishedFolderId Id="contacts"/>', shape="Default"), user=ben)
        names = sorted(n.text for n in body_element(answer).iter(f"{{{NS['t']}}}DisplayName"))
        self.assertEqual(names, ["Neu Eins", "Neu Zwei"])
        self.ews(create_contacts(contact_xml("Neu Drei")), user=ben)
        self.assertEqual(len(self.control.mailbox("ben")["books"]), 1)


class ResolvingNames(ContactTestCase):

    def resolutions(self, answer):
        return [(r.find("t:Mailbox/t:Name", NS).text, r.find("t:Mailbox/t:EmailAddress", NS).text,
                 r.find("t:Mailbox/t:MailboxType", NS).text) for r in body_element(answer).iter(f"{{{NS['t']}}}Resolution")]

    def test_a_personal_hit_with_its_contact_data(self):
        answer = self.ews(resolve_names("Jürgen", full="TRUE"))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertEqual(self.resolutions(answer), [("Jürgen Weiß", "j.weiss@weiss-soehne.de", "Contact")])
        contact = body_element(answer).find(".//t:Resolution/t:Contact", NS)
        self.assertIsNone(contact.find("t:ItemId", NS))
        self.assertEqual(contact.find("t:CompanyName", NS).text, "Weiß & Söhne GmbH")
        answer = self.ews(resolve_names("Jürgen", full="yes"))
        self.assertIsNone(body_element(answer).find(".//t:Resolution/t:Contact", NS))

    def test_two_hits_answer_with_a_warning(self):
        answer = self.ews(resolve_names("Zora", scope="Contacts"))
        self.assertEqual(messages(answer), [("Warning", "ErrorNameResolutionMultipleResults", "Mehrere Treffer.")])
        self.assertEqual(sorted(self.resolutions(answer)), [("Zora Alpha", "zora@alpha.example", "Contact"),
                                                            ("Zora Beta", "zora@beta.example", "Contact")])
        self.assertNotIn("resolveRequest", self.methods())

    def test_an_address_no_book_knows_goes_to_groupwise(self):
        answer = self.ews(resolve_names("anna.baecker@kestrowin.test", full="true"))
        self.assertEqual(self.resolutions(answer), [("Anna Bäcker", "anna.baecker@kestrowin.test", "Mailbox")])
        self.assertIsNone(body_element(answer).find(".//t:Resolution/t:Contact", NS))
        self.assertEqual(self.methods().count("resolveRequest"), 1)

        self.control.call("/clear-requests", {})
        answer = self.ews(resolve_names("Niemand"))
        self.assertEqual(messages(answer), [("Error", "ErrorNameResolutionNoResults", "Keine Treffer.")])
        self.assertNotIn("resolveRequest", self.methods())

    def test_smtp_prefixes_and_case(self):
        for entry in ("smtp:ben.krueger@kestrowin.test", "SMTP:Ben.Krueger@Kestrowin.TEST"):
            with self.subTest(entry=entry):
                answer = self.ews(resolve_names(entry))
                self.assertEqual(self.resolutions(answer), [("Ben Krüger", "ben.krueger@kestrowin.test", "Contact")])
        self.control.call("/clear-requests", {})
        for entry in ("smtp:", "   "):
            with self.subTest(entry=entry):
                answer = self.ews(resolve_names(entry))
                self.assertEqual(messages(answer), [("Error", "ErrorNameResolutionNoResults", "Keine Treffer.")])
        # The folder list may be fetched anew when the cached one has aged (10 s) on a slow run;
        # nothing else goes to GroupWise.
        self.assertEqual([m for m in self.methods() if m != "getFolderListRequest"], [])

    def test_a_typed_address_never_resolves_to_someone_else(self):
        # The directory is searched by "claire" on its name fields and finds Claire Whitfield; her
        # address is not the one typed, so the typed address goes to GroupWise and stays as typed.
        answer = self.ews(resolve_names("claire@gmail.example"))
        self.assertEqual(messages(answer), [("Error", "ErrorNameResolutionNoResults", "Keine Treffer.")])
        self.assertEqual(self.methods().count("resolveRequest"), 1)
        # Her own address still resolves to her, once, from the first book that has it.
        answer = self.ews(resolve_names("Claire.Whitfield@kestrowin.test"))
        self.assertEqual(len(self.resolutions(answer)), 1)

    def test_a_lost_session_is_logged_in_again_and_the_lookup_repeated(self):
        cases = [
            ("a book search", "getItemsRequest", "Jürgen", ("Jürgen Weiß", "j.weiss@weiss-soehne.de", "Contact")),
            ("GroupWise's resolution", "resolveRequest", "anna.baecker@kestrowin.test",
             ("Anna Bäcker", "anna.baecker@kestrowin.test", "Mailbox")),
        ]
        self.ews(resolve_names("Niemand"))  # logged in
        for name, method, entry, resolution in cases:
            with self.subTest(name):
                logins = self.control.counters()["logins"]
                self.control.fault(method, "status", code=53505, text="Invalid session", times=1)
                answer = self.ews(resolve_names(entry))
                self.assertEqual(self.resolutions(answer), [resolution])
                self.assertEqual(self.control.counters()["logins"], logins + 1)


if __name__ == "__main__":
    unittest.main()
