"""The walk's steps that find their way and read: autodiscover, folders, mail, calendar, contacts,
tasks, names, free/busy, the automatic reply and a notification stream."""

import datetime
import email
import email.policy
import threading
import time
import urllib.parse

from support import ZONE, check, each, exchangelib_client, fetch, subjects, week_start

from exchangelib import DELEGATE, Account, Configuration, EWSDateTime, Mailbox, Message
from exchangelib.autodiscover import AutodiscoverProtocol, autodiscover_cache
from exchangelib.folders import DEEP, Calendar, Contacts, DeletedItems, Drafts, FolderCollection, Inbox
from exchangelib.folders import Root, SentItems, Tasks
from exchangelib.properties import ModifiedEvent
from exchangelib.settings import OofSettings

DELIVERED_KEY = "kestrowin-walk"  # the sample POA's key of the mail the stream sees


class ReadingSteps:
    """Steps of the walk (see walk.Walk): each returns what it saw, or raises what went wrong."""

    # -- finding one's way -----------------------------------------------------------------------

    def autodiscover(self):
        """exchangelib's own autodiscover, with the gateway's Autodiscover URL standing in for the
        DNS look-ups it would make for the address's domain."""
        parts = urllib.parse.urlsplit(self.url)
        endpoint = f"{parts.scheme}://{parts.netloc}/Autodiscover/Autodiscover.xml"
        config = self.account.protocol.config
        key = (self.email.split("@", 1)[1], config.credentials)
        autodiscover_cache[key] = AutodiscoverProtocol(config=Configuration(
            service_endpoint=endpoint, credentials=config.credentials, auth_type=config.auth_type))
        try:
            found = Account(primary_smtp_address=self.email, config=Configuration(
                credentials=config.credentials, auth_type=config.auth_type, version=config.version),
                autodiscover=True, access_type=DELEGATE)
        finally:
            del autodiscover_cache[key]
        ews = found.protocol.service_endpoint
        check(urllib.parse.urlsplit(ews).path.lower() == "/ews/exchange.asmx", f"EWS URL {ews}")
        check(found.primary_smtp_address.lower() == self.email.lower(), f"address {found.primary_smtp_address}")
        return f"EWS at {ews}"

    def get_folder(self):
        root = Root.get_distinguished(account=self.account)
        names = []
        for cls in (Inbox, Calendar, Contacts, Tasks, Drafts, SentItems, DeletedItems):
            folder = cls.get_distinguished(root=root)
            check(folder.id, f"{cls.DISTINGUISHED_FOLDER_ID} without an id")
            names.append(folder.name)
        return f"root and {len(names)}: " + ", ".join(names)

    def find_folder(self):
        root = self.account.root
        deep = list(FolderCollection(account=self.account, folders=[root]).find_folders(depth=DEEP))
        shallow = list(root.children)
        check(deep, "no folders")
        classes = {f.folder_class for f in deep}
        for wanted in ("IPF.Note", "IPF.Appointment", "IPF.Contact", "IPF.Task"):
            check(wanted in classes, f"no {wanted} folder among {sorted(c for c in classes if c)}")
        check({f.id for f in shallow} <= {f.id for f in deep}, "a top folder missing from the deep search")
        return f"{len(deep)} folders, {len(shallow)} at the top"

    def sync_hierarchy(self):
        root = self.account.root
        root.folder_sync_state = None
        first = list(root.sync_hierarchy())
        check(first, "nothing on the first sync")
        check(all(kind == "create" for kind, _ in first), f"first sync: {sorted({k for k, _ in first})}")
        again = list(root.sync_hierarchy())
        check(not again, f"the second sync still reports {len(again)} changes")
        return f"{len(first)} folders, then none"

    # -- reading ---------------------------------------------------------------------------------

    def find_items(self):
        whole = subjects(self.account.inbox)
        check(whole, "the inbox is empty")
        paged = self.account.inbox.all().only("subject")
        paged.page_size = 2
        check([i.subject for i in paged] == whole, "pages of two differ from the whole list")
        return f"{len(whole)} mails"

    def sync_items(self):
        inbox = self.account.inbox
        inbox.item_sync_state = None
        first = list(inbox.sync_items(only_fields=["subject"]))
        check(first, "nothing on the first sync")
        check(all(kind == "create" for kind, _ in first), f"first sync: {sorted({k for k, _ in first})}")
        again = list(inbox.sync_items(only_fields=["subject"]))
        check(not again, f"the second sync still reports {len(again)} changes")
        return f"{len(first)} mails, then none"

    def mail_with_attachment(self):
        listed = list(self.account.inbox.all().only("subject", "has_attachments"))
        check(listed, "the inbox is empty")
        return next((m for m in listed if m.has_attachments), listed[0])

    def get_item_mime(self):
        mail = fetch(self.account, self.mail_with_attachment())
        check(mail.mime_content, "no MIME content")
        parsed = email.message_from_bytes(mail.mime_content, policy=email.policy.default)
        check(parsed["subject"] == mail.subject, f"MIME subject {parsed['subject']!r} against {mail.subject!r}")
        check(mail.body, "no body")
        return f"{mail.subject!r}, {len(mail.mime_content)} bytes of MIME, {len(mail.attachments)} attachments"

    def get_attachment(self):
        listed = self.mail_with_attachment()
        check(listed.has_attachments, "no mail with an attachment in the inbox")
        mail = fetch(self.account, listed)
        files = [a for a in mail.attachments if hasattr(a, "content")]
        check(files, "the mail lists no file attachment")
        for attachment in files:
            content = attachment.content  # GetAttachment
            check(content, f"{attachment.name!r} came without content")
            check(attachment.size in (None, len(content)),
                  f"{attachment.name!r}: {len(content)} bytes, GetItem said {attachment.size}")
        return ", ".join(f"{a.name!r} {len(a.content)} bytes" for a in files)

    def calendar_view(self):
        start = week_start()
        week = list(self.account.calendar.view(start=start, end=start + datetime.timedelta(days=7)))
        check(week, "no appointment this week")
        first = fetch(self.account, week[0])
        check(first.subject == week[0].subject, f"GetItem says {first.subject!r}, the view {week[0].subject!r}")
        return f"{len(week)} appointments from {start.date()}"

    def read_folder(self, folder, field):
        listed = list(folder.all())
        check(listed, "none listed")
        first = fetch(self.account, listed[0])
        check(getattr(first, field) == getattr(listed[0], field), f"GetItem says {getattr(first, field)!r}")
        return f"{len(listed)}, first {getattr(first, field)!r}"

    def resolve_names(self):
        check(self.other, "no second user (--other)")
        found = each(self.account.protocol.resolve_names([self.other]))
        addresses = [m.email_address.lower() for m in found]
        check(addresses == [self.other.lower()], f"{self.other} resolved to {addresses}")
        contacts = list(self.account.contacts.all().only("display_name"))
        if not contacts:
            return f"{self.other} → {found[0].name}"
        name = contacts[0].display_name
        hits = each(self.account.protocol.resolve_names([name], return_full_contact_data=True))
        check(hits, f"{name!r} not resolved")
        return f"{self.other} → {found[0].name}; {name!r} → {len(hits)} hit(s)"

    def free_busy(self):
        check(self.other, "no second user (--other)")
        start = week_start()
        views = exchangelib_client.free_busy(self.account.protocol,
                                             [(self.email, "Organizer", False), (self.other, "Required", False)],
                                             start, start + datetime.timedelta(days=7))
        check(len(views) == 2, f"{len(views)} views")
        each(views)
        counts = [len(v.calendar_events or []) for v in views]
        return f"{counts[0]} and {counts[1]} busy times"

    def oof(self):
        before = self.account.oof_settings
        today = datetime.datetime.now(ZONE).date()
        start = EWSDateTime(today.year, today.month, today.day, tzinfo=ZONE) + datetime.timedelta(days=3)
        end = start + datetime.timedelta(days=7)
        reply = f"{self.tag}: bin gleich zurück."
        self.account.oof_settings = OofSettings(state=OofSettings.SCHEDULED, external_audience="All", start=start,
                                                end=end, internal_reply=reply, external_reply=reply)
        read = self.account.oof_settings
        problem = None
        if (read.state, read.start, read.end, read.external_reply) != (OofSettings.SCHEDULED, start, end, reply):
            problem = f"read back {read.state} {read.start}–{read.end} {read.external_reply!r}"
        self.account.oof_settings = before
        after = self.account.oof_settings
        check(not problem, problem)
        check((after.state, after.start, after.end) == (before.state, before.start, before.end),
              f"not restored: {after.state} {after.start}–{after.end}, was {before.state} {before.start}–{before.end}")
        return f"was {before.state}, set Scheduled, restored"

    def streaming(self):
        inbox = self.account.inbox
        subscription = inbox.subscribe_to_streaming()
        subject = f"{self.tag}: für den Strom"
        error = []

        def new_mail():
            time.sleep(self.options.poll_interval + 1.5)  # after the stream's first poll took its snapshot
            try:
                self.deliver(subject)
            except Exception as e:  # noqa: BLE001 - reported by the step
                error.append(e)
        threading.Thread(target=new_mail, daemon=True).start()

        minutes = max(1, -(-(3 * self.options.poll_interval + 10) // 60))
        deadline = time.monotonic() + minutes * 60 + 30
        seen = []
        try:
            while time.monotonic() < deadline and not error:
                for notification in inbox.get_streaming_events(subscription, connection_timeout=minutes,
                                                               max_notifications_returned=1):
                    check(notification.subscription_id == subscription, "an event of another subscription")
                    seen += [e for e in notification.events if isinstance(e, ModifiedEvent)]
                if any(e.folder_id and e.folder_id.id == inbox.id for e in seen):
                    break
        finally:
            inbox.unsubscribe(subscription)
        if error:
            raise error[0]
        check(any(e.folder_id and e.folder_id.id == inbox.id for e in seen),
              f"no event for the inbox ({len(seen)} other events)")
        return f"an event for the inbox among {len(seen)}"

    def deliver(self, subject):
        """A new mail in the user's inbox: from outside through the sample POA's control when the walk
        has it, else sent to oneself."""
        if self.control:
            self.control.change_mailbox(self.user, addItems=[{"key": DELIVERED_KEY, "subject": subject,
                                                              "plain": "Neue Post für den Strom."}])
        else:
            protocol = self.account.protocol
            if protocol.session_pool_size < 2:
                protocol.increase_poolsize()  # the stream holds the first connection
            Message(account=self.account, subject=subject, body="Neue Post für den Strom.",
                    to_recipients=[Mailbox(email_address=self.email)]).send()
