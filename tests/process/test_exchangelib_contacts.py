"""A real EWS client (Debian's python3-exchangelib) creates, reads, updates and deletes a contact and
resolves names through the gateway, against the fake POA."""

import unittest

import exchangelib_client
from kwtest import FakePoa, Gateway

try:
    from exchangelib.errors import ErrorInvalidPropertyDelete
    from exchangelib.indexed_properties import EmailAddress, PhoneNumber
    from exchangelib.items import Contact
    from exchangelib.properties import Mailbox
except ImportError:  # pragma: no cover - bootstrap installs it
    Contact = None


@unittest.skipIf(Contact is None, "python3-exchangelib is not installed")
class ExchangelibContacts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.poa = FakePoa()
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin)
        user, password = cls.poa.users[0]
        cls.account = exchangelib_client.account(cls.gateway, user, password, "anna.baecker@kestrowin.test")

    @classmethod
    def tearDownClass(cls):
        cls.account.protocol.close()
        cls.gateway.stop()
        cls.poa.stop()

    def new_contact(self, name):
        contact = Contact(folder=self.account.contacts, display_name=name, given_name=name.split()[0],
                          surname=name.split()[-1], company_name="Kestrowin & Co", department="Einkauf",
                          email_addresses=[EmailAddress(label="EmailAddress1", email="neu@kestrowin.example")],
                          phone_numbers=[PhoneNumber(label="MobilePhone", phone_number="+49 170 1234")])
        contact.save()
        return contact

    def test_creates_and_reads_a_contact(self):
        contact = self.new_contact("Nora Neu")
        self.assertTrue(contact.id)
        (read,) = self.account.fetch(ids=[contact])
        self.assertEqual((read.display_name, read.given_name, read.surname), ("Nora Neu", "Nora", "Neu"))
        self.assertEqual(read.company_name, "Kestrowin & Co")
        self.assertEqual(read.department, "Einkauf")
        self.assertEqual([(e.label, e.email) for e in read.email_addresses], [("EmailAddress1", "neu@kestrowin.example")])
        self.assertEqual([(p.label, p.phone_number) for p in read.phone_numbers], [("MobilePhone", "+49 170 1234")])
        listed = {c.display_name for c in self.account.contacts.all().only("display_name")}
        self.assertIn("Nora Neu", listed)
        self.assertIn("Jürgen Weiß", listed)

    def test_updates_and_deletes_a_contact(self):
        contact = self.new_contact("Udo Update")
        contact.job_title = "Leiter"
        contact.department = None  # cleared
        contact.phone_numbers = [PhoneNumber(label="BusinessPhone", phone_number="040 1")]
        contact.save(update_fields=["job_title", "department", "phone_numbers"])
        (read,) = self.account.fetch(ids=[contact])
        self.assertEqual(read.job_title, "Leiter")
        self.assertIsNone(read.department)
        self.assertEqual([(p.label, p.phone_number) for p in read.phone_numbers], [("BusinessPhone", "040 1")])
        # A label GroupWise has no kind for (a car phone) is not kept, and never overwrites the
        # mobile number; exchangelib deletes every label it was not given.
        contact.phone_numbers = [PhoneNumber(label="MobilePhone", phone_number="0170 1"),
                                 PhoneNumber(label="CarPhone", phone_number="0170 2")]
        contact.save(update_fields=["phone_numbers"])
        (read,) = self.account.fetch(ids=[contact])
        self.assertEqual([(p.label, p.phone_number) for p in read.phone_numbers or []], [("MobilePhone", "0170 1")])
        # An address before another is not cleared: the later one would move up.
        contact.email_addresses = [EmailAddress(label="EmailAddress1", email="eins@kestrowin.example"),
                                   EmailAddress(label="EmailAddress2", email="zwei@kestrowin.example"),
                                   EmailAddress(label="EmailAddress3", email="drei@kestrowin.example")]
        contact.save(update_fields=["email_addresses"])
        contact.email_addresses = [EmailAddress(label="EmailAddress1", email="eins@kestrowin.example"),
                                   EmailAddress(label="EmailAddress3", email="drei@kestrowin.example")]
        with self.assertRaises(ErrorInvalidPropertyDelete):
            contact.save(update_fields=["email_addresses"])
        (read,) = self.account.fetch(ids=[contact])
        self.assertEqual([(e.label, e.email) for e in read.email_addresses],
                         [("EmailAddress1", "eins@kestrowin.example"), ("EmailAddress2", "zwei@kestrowin.example"),
                          ("EmailAddress3", "drei@kestrowin.example")])
        contact.delete()
        self.assertNotIn("Udo Update", {c.display_name for c in self.account.contacts.all().only("display_name")})

    def test_resolves_names(self):
        (mailbox, contact) = self.account.protocol.resolve_names(["Jürgen"], return_full_contact_data=True)[0]
        self.assertEqual((mailbox.name, mailbox.email_address, mailbox.mailbox_type),
                         ("Jürgen Weiß", "j.weiss@weiss-soehne.de", "Contact"))
        self.assertEqual(contact.company_name, "Weiß & Söhne GmbH")
        resolved = self.account.protocol.resolve_names(["ben.krueger@kestrowin.test"])
        self.assertEqual([(m.name, m.email_address) for m in resolved], [("Ben Krüger", "ben.krueger@kestrowin.test")])
        self.assertTrue(all(isinstance(m, Mailbox) for m in resolved))


if __name__ == "__main__":
    unittest.main()
