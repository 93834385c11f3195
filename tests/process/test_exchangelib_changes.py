"""A real EWS client (Debian's python3-exchangelib) creates, changes, completes and deletes a task, and
marks, moves and deletes mail through the gateway, against the fake POA (sample mailbox).

The gateway runs in UTC here: exchangelib reads a task's due date as the UTC day of the moment it is
given, while the gateway writes local midnight."""

import datetime
import unittest

import exchangelib_client
from ews import Control
from kwtest import FakePoa, Gateway

try:
    from exchangelib.errors import ErrorFolderNotFound
    from exchangelib.items import Task
except ImportError:  # pragma: no cover - bootstrap installs it
    Task = None


@unittest.skipIf(Task is None, "python3-exchangelib is not installed")
class ExchangelibChanges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.poa = FakePoa()
        cls.control = Control(cls.poa)
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin, tz="UTC")
        user, password = cls.poa.users[0]
        cls.account = exchangelib_client.account(cls.gateway, user, password, "anna.baecker@kestrowin.test")

    @classmethod
    def tearDownClass(cls):
        cls.account.protocol.close()
        cls.gateway.stop()
        cls.poa.stop()

    def subjects(self, folder):
        return {item.subject for item in folder.all().only("subject")}

    def mail(self, subject):
        return next(m for m in self.account.inbox.all() if m.subject == subject)

    def test_creates_changes_completes_and_deletes_a_task(self):
        task = Task(folder=self.account.tasks, subject="Gerüst abnehmen", importance="High",
                    due_date=datetime.date(2025, 6, 13))
        task.save()
        (read,) = self.account.fetch(ids=[task])
        self.assertEqual((read.subject, read.importance, read.due_date, read.status),
                         ("Gerüst abnehmen", "High", datetime.date(2025, 6, 13), "NotStarted"))

        task.subject = "Gerüst abnehmen lassen"
        task.due_date = None  # removed
        task.save(update_fields=["subject", "due_date"])
        (read,) = self.account.fetch(ids=[task])
        self.assertEqual((read.subject, read.due_date), ("Gerüst abnehmen lassen", None))

        read.complete()  # a full update of every field, status and percentage among them
        (done,) = self.account.fetch(ids=[task])
        self.assertEqual((done.status, done.is_complete, done.percent_complete), ("Completed", True, 100))
        self.assertEqual(done.subject, "Gerüst abnehmen lassen")

        done.delete()
        self.assertNotIn("Gerüst abnehmen lassen", self.subjects(self.account.tasks))

    def test_removes_a_tasks_notes_alone(self):
        # exchangelib sends only a DeleteItemField of item:Body, with no Task element.
        task = Task(folder=self.account.tasks, subject="Aufmaß prüfen", body="Maße vom Plan nehmen")
        task.save()
        (read,) = self.account.fetch(ids=[task])
        self.assertEqual(read.body, "Maße vom Plan nehmen")
        read.body = None
        read.save(update_fields=["body"])
        (read,) = self.account.fetch(ids=[task])
        self.assertFalse(read.body)
        self.assertEqual(read.subject, "Aufmaß prüfen")
        read.delete()

    def test_marks_a_mail_read(self):
        mail = self.mail("Quarterly report Q1")
        self.assertFalse(mail.is_read)
        mail.is_read = True
        mail.save(update_fields=["is_read"])
        self.assertTrue(self.mail("Quarterly report Q1").is_read)

    def test_moves_a_mail_to_another_folder(self):
        target = next(f for f in self.account.root.walk() if f.name == "Störtebeker-Ausbau")
        self.mail("Newsletter März: Neues aus der Nachbarschaft").move(target)
        self.assertIn("Newsletter März: Neues aus der Nachbarschaft", self.subjects(target))
        self.assertNotIn("Newsletter März: Neues aus der Nachbarschaft", self.subjects(self.account.inbox))

    def test_soft_and_hard_deletes_a_mail(self):
        soft = "Protokoll der Baubesprechung vom 6. März"
        try:
            self.mail(soft).soft_delete()
        except ErrorFolderNotFound:
            # Only after the delete has succeeded: exchangelib then looks up the recoverable-items
            # folder as the item's new home, and a GroupWise mailbox has none (its trash keeps it).
            pass
        self.assertNotIn(soft, self.subjects(self.account.inbox))
        self.assertIn(soft, self.subjects(self.account.trash))

        hard = "Angebot Fensterbau – Größen & Maße"
        self.mail(hard).delete()
        self.assertNotIn(hard, self.subjects(self.account.inbox))
        self.assertNotIn(hard, self.subjects(self.account.trash))
        self.assertNotIn(hard, [i["subject"] for i in self.control.mailbox("anna")["items"]])


if __name__ == "__main__":
    unittest.main()
