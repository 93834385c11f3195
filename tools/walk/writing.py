"""The walk's steps that write, change, move and delete, each on the walk's own items where it made
them, else on an existing item whose change it undoes."""

import datetime
import time
from decimal import Decimal

from reading import DELIVERED_KEY
from support import Failed, check, each, failure_text, fetch, find, subjects, wait_for, week_start, ZONE

from exchangelib import CalendarItem, Contact, EWSDate, EWSDateTime, Mailbox, Message
from exchangelib.errors import ErrorItemNotFound
from exchangelib.folders import DEEP, FolderCollection
from exchangelib.indexed_properties import EmailAddress
from exchangelib.items import SEND_TO_ALL_AND_SAVE_COPY, Task


class WritingSteps:
    """Steps of the walk (see walk.Walk): each returns what it saw, or raises what went wrong. The
    walk's own items carry its tag in their subject (a contact in its name)."""

    # -- writing ---------------------------------------------------------------------------------

    def arrived(self, subject):
        """Waits for a mail sent to oneself to show up in the inbox and in the sent items."""
        check(wait_for(lambda: find(self.account.inbox, subject)), f"{subject!r} did not arrive in the inbox")
        check(wait_for(lambda: find(self.account.sent, subject), seconds=5), f"no copy of {subject!r} in the sent items")

    def new_draft(self, what):
        draft = Message(account=self.account, folder=self.account.drafts, subject=f"{self.tag}: {what}",
                        body="Ein Entwurf des Rundgangs.", to_recipients=[Mailbox(email_address=self.email)])
        draft.save()
        return draft

    def create_draft(self):
        draft = self.new_draft("Entwurf")
        self.created["draft"] = [draft]
        read = fetch(self.account, draft)
        check(read.subject == draft.subject, f"read back {read.subject!r}")
        check(draft.subject in subjects(self.account.drafts), "not listed in the drafts")
        return None

    def own_or_existing(self, kind, folder, field):
        """The walk's own item of this kind, else the first one of `folder` (whose change is undone)."""
        if self.created.get(kind):
            return self.created[kind][0], False
        listed = list(folder.all().only(field))
        check(listed, f"no {kind} of the walk's (CreateItem failed) and none in {folder.name}")
        return fetch(self.account, listed[0]), True

    def changed(self, item, field, value, borrowed, **save):
        """Sets `field`, saves it (UpdateItem), reads it back; a borrowed item gets its value back."""
        before = getattr(item, field)
        setattr(item, field, value)
        item.save(update_fields=[field], **save)
        read = fetch(self.account, item)
        if borrowed:
            setattr(item, field, before)
            item.save(update_fields=[field], **save)
        check(getattr(read, field) == value, f"{field} read back as {getattr(read, field)!r}")
        return ("an existing one, restored" if borrowed else "the walk's own")

    def update_draft(self):
        draft, borrowed = self.own_or_existing("draft", self.account.drafts, "subject")
        subject = draft.subject + " (geändert)"
        try:
            return self.changed(draft, "subject", subject, borrowed)
        except ValueError as error:
            # GroupWise changes no draft in place: the changed draft is written anew under a new
            # id, which exchangelib refuses to take from the answer. Found again by its subject.
            if "'id' mismatch" not in str(error):
                self.created.pop("draft", None)
                raise
        except Exception:
            self.created.pop("draft", None)  # its state is unknown now: SendItem takes a fresh one
            raise
        changed = find(self.account.drafts, subject)
        check(changed, f"the changed draft {subject!r} is not in the drafts")
        if borrowed:
            changed[0].subject = subject.removesuffix(" (geändert)")
            try:
                changed[0].save(update_fields=["subject"])
            except ValueError:
                pass  # a new id again, as above
        else:
            self.created["draft"] = [changed[0]]
        return "written anew under a new id (GroupWise changes no draft in place)"

    def send_draft(self):
        if self.created.get("draft"):
            draft = self.created.pop("draft")[0]
        else:
            try:
                draft = self.new_draft("Entwurf zum Senden")
            except Exception as error:
                raise Failed(f"no draft to send: CreateItem failed ({failure_text(error)})") from error
        subject = draft.subject
        draft.send()
        self.arrived(subject)
        check(subject not in subjects(self.account.drafts), "still in the drafts")
        return None

    def send_mail(self):
        subject = f"{self.tag}: Mail"
        Message(account=self.account, folder=self.account.sent, subject=subject, body="Eine Mail des Rundgangs.",
                to_recipients=[Mailbox(email_address=self.email)]).send_and_save()
        self.arrived(subject)
        return None

    def create_meeting(self):
        check(self.other, "no second user (--other)")
        day = datetime.datetime.now(ZONE).date() + datetime.timedelta(days=7)
        start = EWSDateTime(day.year, day.month, day.day, 10, 0, tzinfo=ZONE)
        meeting = CalendarItem(account=self.account, folder=self.account.calendar, subject=f"{self.tag}: Termin",
                               start=start, end=start + datetime.timedelta(hours=1), location="Raum Elbe",
                               body="Ein Termin des Rundgangs.", required_attendees=[self.other])
        meeting.save(send_meeting_invitations=SEND_TO_ALL_AND_SAVE_COPY)
        self.created["appointment"] = [meeting]
        read = fetch(self.account, meeting)
        check((read.subject, read.start, read.location) == (meeting.subject, start, "Raum Elbe"),
              f"read back {read.subject!r} {read.start} {read.location!r}")
        viewed = [i.subject for i in self.account.calendar.view(start=start - datetime.timedelta(hours=1),
                                                                 end=start + datetime.timedelta(hours=2))]
        check(meeting.subject in viewed, "not in the calendar view of its day")
        return None

    def create_contact(self):
        name = f"{self.tag}: Kontakt"
        contact = Contact(folder=self.account.contacts, display_name=name, given_name="Rundgang",
                          surname="Kontakt", company_name="Kestrowin & Co",
                          email_addresses=[EmailAddress(label="EmailAddress1", email="rundgang@kestrowin.example")])
        contact.save()
        self.created["contact"] = [contact]
        read = fetch(self.account, contact)
        check((read.display_name, read.company_name) == (name, "Kestrowin & Co"),
              f"read back {read.display_name!r} {read.company_name!r}")
        return None

    def create_task(self):
        task = Task(folder=self.account.tasks, subject=f"{self.tag}: Aufgabe", importance="High",
                    due_date=EWSDate.from_date(datetime.date.today() + datetime.timedelta(days=7)))
        task.save()
        self.created["task"] = [task]
        read = fetch(self.account, task)
        check((read.subject, read.importance, read.status) == (task.subject, "High", "NotStarted"),
              f"read back {read.subject!r} {read.importance} {read.status}")
        return None

    # -- changing, moving, deleting --------------------------------------------------------------

    def update_read_flag(self):
        listed = list(self.account.inbox.all().only("subject", "is_read"))
        check(listed, "the inbox is empty")
        mail = listed[-1]
        was = mail.is_read
        for value in (not was, was):
            mail.is_read = value
            mail.save(update_fields=["is_read"])
            check(fetch(self.account, mail).is_read == value, f"is_read did not become {value}")
        return f"{mail.subject!r}"

    def update_appointment(self):
        if self.created.get("appointment"):
            item, borrowed = self.created["appointment"][0], False
        else:
            week = [i for i in self.account.calendar.view(start=week_start(),
                                                          end=week_start() + datetime.timedelta(days=7))
                    if i.type == "Single"]
            check(week, "no appointment of the walk's (CreateItem failed) and no single one this week")
            item, borrowed = fetch(self.account, week[0]), True
        return self.changed(item, "location", "Raum Alster", borrowed)

    def update_task(self):
        if self.created.get("task"):
            task, borrowed = self.created["task"][0], False
        else:
            listed = [t for t in self.account.tasks.all().only("subject", "status") if t.status != Task.COMPLETED]
            check(listed, "no task of the walk's (CreateItem failed) and no open one")
            task, borrowed = fetch(self.account, listed[0]), True
        before = (task.status, task.percent_complete)
        task.status, task.percent_complete = Task.COMPLETED, Decimal(100)
        task.save(update_fields=["status", "percent_complete"])
        read = fetch(self.account, task)
        if borrowed:
            task.status, task.percent_complete = before
            task.save(update_fields=["status", "percent_complete"])
        check((read.status, read.is_complete) == (Task.COMPLETED, True), f"read back {read.status} {read.is_complete}")
        return "completed, " + ("an existing one, restored" if borrowed else "the walk's own")

    def update_contact(self):
        contact, borrowed = self.own_or_existing("contact", self.account.contacts, "display_name")
        return self.changed(contact, "job_title", "Rundgangsleitung", borrowed)

    def move_item(self):
        inbox = self.account.inbox
        listed = list(inbox.all().only("subject"))
        check(listed, "the inbox is empty")
        mail = next((m for m in listed if self.tag in (m.subject or "")), listed[-1])
        subject = mail.subject
        check(subject, "a mail without a subject")
        special = {f.id for f in (self.account.msg_folder_root, inbox, self.account.sent, self.account.drafts,
                                  self.account.trash, self.account.junk, self.account.outbox)}
        deep = FolderCollection(account=self.account, folders=[self.account.root]).find_folders(depth=DEEP)
        # The user's own folders sit below the top folders (in GroupWise, in the cabinet); the
        # top ones are the system's and the gateway's stand-ins for folders GroupWise lacks.
        top = {self.account.root.id, self.account.msg_folder_root.id}
        target = next((f for f in deep if f.folder_class == "IPF.Note" and f.id not in special
                       and f.parent_folder_id and f.parent_folder_id.id not in top), None)
        check(target, "no mail folder of the user's own to move to")
        mail.move(target)
        moved, waited = find(target, subject), None
        if not moved:  # listed late, or not there at all: either way it goes back
            started = time.monotonic()
            moved = wait_for(lambda: find(target, subject), seconds=12)
            waited = time.monotonic() - started
        check(moved, f"{subject!r} is not listed (FindItem) in {target.name!r}")
        still = find(inbox, subject)
        moved[0].move(inbox)
        if waited is not None:
            check(False, f"{subject!r} listed (FindItem) in {target.name!r} only {waited:.0f} s after the move")
        check(not still, "still in the inbox after the move")
        check(find(inbox, subject), "did not come back to the inbox")
        return f"{subject!r} to {target.name!r} and back"

    def walk_items(self):
        """What the walk made that is in the user's folders (its tag in the subject or name), as
        (folder, item) pairs."""
        found = []
        for folder in (self.account.inbox, self.account.sent, self.account.drafts, self.account.trash,
                       self.account.calendar, self.account.tasks):
            found += [(folder, i) for i in folder.all().only("subject") if self.tag in (i.subject or "")]
        found += [(self.account.contacts, c) for c in self.account.contacts.all().only("display_name")
                  if self.tag in (c.display_name or "")]
        return found

    def delete_items(self):
        made = self.walk_items()
        check(made, "nothing of the walk's to delete (the CreateItem steps failed)")
        done = []
        mail = next((i for folder, i in made if folder is self.account.inbox), None)
        if mail:
            # Outlook's delete: into the deleted items, then for good from there.
            subject = mail.subject
            mail.move_to_trash()
            check(find(self.account.trash, subject), f"{subject!r} is not in the deleted items")
            check(not find(self.account.inbox, subject), f"{subject!r} is still in the inbox")
            done.append("a mail to the deleted items")
            made = self.walk_items()
        gone = []
        for _, item in made:
            gone.append((item.id, item.changekey))
            item.delete()
        left = self.walk_items()
        check(not left, f"{len(left)} of {len(made)} still listed after the delete")
        try:
            each(self.account.fetch(ids=gone[:1]))
            raise Failed("a deleted item can still be read")
        except ErrorItemNotFound:
            pass
        return ", ".join(done + [f"{len(made)} items for good"])

    def clean_up(self):
        """Removes the mail the sample POA delivered; names what the walk left in the mailbox."""
        if self.control:
            try:
                self.control.change_mailbox(self.user, removeItems=[DELIVERED_KEY])
            except Exception as error:  # noqa: BLE001 - told, not fatal
                print(f"      the stream's mail was not removed: {failure_text(error)}")
        try:
            left = [getattr(i, "subject", None) or i.display_name for _, i in self.walk_items()]
        except Exception as error:  # noqa: BLE001 - told, not fatal
            left = [f"(not looked up: {failure_text(error)})"]
        if left:
            print(f"      left in the mailbox ({len(left)}): " + "; ".join(left), flush=True)
