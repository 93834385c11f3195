"""One Outlook-like client of the mixed-load test (test_mixed_load.py): a seeded random mix of
EWS operations on kept-alive connections of its own, a model of what it has written, and the
checks of every answer against that model."""

import datetime
import http.client
import random
import re
import threading
import time

from ews import NS, body_element, envelope, messages
from kwtest import basic, unverified_context
from mixed_load import (DISTINGUISHED, EMAIL, MARK, PAGE, SEED, SUBJECT, USERS, WEEK, Failed, Thing, find_item,
                        folder_ref, folders_listed, get_items, listed_items, mailbox_xml, moment, renaming, set_field,
                        text_of, update_item)
from test_notifications import Stream, get_streaming_events, schema_view, status_of


class Client:
    """One Outlook-like client of one user: a kept-alive connection, a seeded random mix, and what
    it has made so far."""

    def __init__(self, run, number, user):
        self.run, self.number, self.user = run, number, user
        self.password = run.passwords[user]
        self.rng = random.Random(f"{SEED}/{number}")
        self.tag = f"{MARK[user]} t{number}"
        self.things = {}    # number -> Thing
        self.trashed = {}   # number -> subject, of mail moved to the deleted items
        self.sent = []      # subjects of mail sent
        self.counter = 0
        self.hierarchy_state = None
        self.hierarchy = set()  # the folder ids its hierarchy sync has reported
        self.item_states = {}
        self.stream = None  # [subscription id, Stream, when unsubscribed (or None), when opened]
        self.connection = None
        self.operation = "start"
        self.stopped = False
        self.done = {}      # operation -> how often
        self.slowest = (0.0, "")  # seconds of the slowest request, and its operation

    def __str__(self):
        return f"client {self.number} ({self.user}, seed {SEED}, {self.operation})"

    # --- the wire ---------------------------------------------------------------------------

    def connect(self):
        if self.connection:
            self.connection.close()
        self.connection = http.client.HTTPSConnection("127.0.0.1", self.run.gateway.port,
                                                      context=unverified_context(), timeout=120)

    def post(self, operation, password=None):
        headers = {"Authorization": basic(self.user, password or self.password),
                   "Content-Type": "text/xml; charset=utf-8"}
        started = time.monotonic()
        try:
            self.connection.request("POST", "/EWS/Exchange.asmx", body=envelope(operation), headers=headers)
            response = self.connection.getresponse()
            answer = response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        except (OSError, http.client.HTTPException) as error:
            raise self.run.fail(self, f"transport failure: {error!r}")
        self.slowest = max(self.slowest, (time.monotonic() - started, self.operation))
        return answer

    def ews(self, operation, allowed=(), sections=None):
        """The answer to one operation: HTTP 200, no foreign traces, and every response message a
        success or an error in `allowed`."""
        status, _, data = self.post(operation)
        if status != 200:
            raise self.run.fail(self, f"HTTP {status}: {data[:300]!r}")
        self.run.keep(self.user, data, self, sections)
        for response_class, code, text in messages(data):
            if response_class != "Success" and code not in allowed:
                raise self.run.fail(self, f"{response_class} {code}: {text}")
        return data

    # --- what a client made -------------------------------------------------------------------

    def new_thing(self, kind, where):
        self.counter += 1
        thing = Thing(kind, self.counter, where)
        thing.version = 1
        return thing

    def body_text(self, thing):
        return f"{thing.label(self.tag)} Text"

    def live(self, *kinds):
        return [t for t in self.things.values() if t.kind in kinds and t.id]

    def pick(self, *kinds):
        candidates = self.live(*kinds)
        return self.rng.choice(candidates) if candidates else None

    def created_id(self, answer, kind):
        (element,) = body_element(answer).findall(f".//t:{kind}/t:ItemId", NS)
        return element.attrib["Id"]

    def keep(self, thing, answer, kind):
        """The thing made by a CreateItem, with the id its answer gave it, among the client's own."""
        thing.id = self.created_id(answer, kind)
        self.things[thing.number] = thing

    def rewrite(self, thing, element, more=(), attributes=""):
        """UpdateItem of the thing's next version: subject and body (and `more` updates); its id as
        the answer names it."""
        thing.version += 1
        answer = self.ews(update_item(thing.id, [
            set_field("item:Subject", element, f"<t:Subject>{thing.label(self.tag)}</t:Subject>"),
            set_field("item:Body", element, f'<t:Body BodyType="Text">{self.body_text(thing)}</t:Body>'), *more],
            attributes))
        thing.id = self.created_id(answer, element)

    def check_listing(self, folder, listed):
        """A folder's listing (when complete) holds each of the client's things there as last
        written, and nothing the client has deleted or rewritten since."""
        if len(listed) >= PAGE:
            return
        seen = {}
        for _, item_id, subject, _ in listed:
            match = SUBJECT.fullmatch(subject or "")
            if not match or f"qz7{match[1]} t{match[2]}" != self.tag:
                continue
            number = int(match[3])
            thing = self.things.get(number)
            if thing and thing.where == folder and subject == thing.label(self.tag):
                seen[number] = item_id
            elif not (folder == "deleteditems" and self.trashed.get(number) == subject) and \
                    not (folder == "sentitems" and subject in self.sent):
                raise self.run.fail(self, f"{folder} lists {subject!r}, which the client has deleted or changed")
        for thing in self.things.values():
            if thing.where != folder:
                continue
            if thing.number not in seen:
                raise self.run.fail(self, f"{folder} lacks {thing.label(self.tag)!r}")
            if thing.id and seen[thing.number] != thing.id:
                raise self.run.fail(self, f"{folder} lists {thing.label(self.tag)!r} under another id")
            thing.id = seen[thing.number]
        if folder == "deleteditems":
            subjects = {subject for _, _, subject, _ in listed}
            missing = [s for s in self.trashed.values() if s not in subjects]
            if missing:
                raise self.run.fail(self, f"the deleted items lack {missing}")
        if folder == "sentitems":
            subjects = [subject for _, _, subject, _ in listed]
            wrong = [s for s in self.sent if subjects.count(s) != 1]
            if wrong:
                raise self.run.fail(self, f"sent items hold these not exactly once: {wrong}")

    # --- folders ------------------------------------------------------------------------------

    def get_folder(self):
        names = self.rng.sample(DISTINGUISHED, 4)
        ids = "".join(f'<t:DistinguishedFolderId Id="{n}"/>' for n in names)
        self.ews(f"<m:GetFolder><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>"
                 f"<m:FolderIds>{ids}</m:FolderIds></m:GetFolder>")

    def find_folder(self):
        """Every folder is listed that any client of the user has seen before this request, under
        its name as seen then or a later one: no answer goes back to an older folder list."""
        with self.run.lock:
            known = dict(self.run.folders_seen[self.user])
        listed = folders_listed(self.ews(
            '<m:FindFolder Traversal="Deep"><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>'
            '<m:ParentFolderIds><t:DistinguishedFolderId Id="root"/></m:ParentFolderIds></m:FindFolder>'))
        for folder, renamed in known.items():
            if folder not in listed or renaming(listed[folder]) < renamed:
                raise self.run.fail(self, f"FindFolder shows an older folder list: {folder} was seen renamed "
                                          f"{renamed} times and is now {listed.get(folder)!r}")
        self.run.saw_folders(self.user, listed)

    def sync_hierarchy(self):
        """Changes only: no folder is ever deleted, none created twice, and none goes back to an
        older name."""
        state = f"<m:SyncState>{self.hierarchy_state}</m:SyncState>" if self.hierarchy_state else ""
        with self.run.lock:
            known = dict(self.run.folders_seen[self.user])
        element = body_element(self.ews("<m:SyncFolderHierarchy><m:FolderShape><t:BaseShape>AllProperties"
                                        f"</t:BaseShape></m:FolderShape>{state}</m:SyncFolderHierarchy>"))
        self.hierarchy_state = text_of(element, ".//m:SyncState")
        for change in element.find(".//m:Changes", NS):
            kind = change.tag.split("}")[1]
            (folder,) = [f.attrib["Id"] for f in change.iter(f"{{{NS['t']}}}FolderId")][:1]
            name = text_of(change, ".//t:DisplayName")
            if kind == "Delete" or (kind == "Create" and folder in self.hierarchy) or \
                    (kind == "Update" and folder not in self.hierarchy) or renaming(name) < known.get(folder, 0):
                raise self.run.fail(self, f"SyncFolderHierarchy reports {kind} of {folder} ({name!r}); "
                                          f"{'known' if folder in self.hierarchy else 'unknown'} to this client")
            self.hierarchy.add(folder)
        self.run.saw_folders(self.user, folders_listed(element))

    # --- mail ---------------------------------------------------------------------------------

    def list_folder(self):
        folder = self.rng.choice(("inbox", "drafts", "drafts", "sentitems", "deleteditems", self.run.filing[self.user]))
        self.check_listing(folder, listed_items(self.ews(find_item(folder))))

    def sync_items(self):
        folder = self.rng.choice(("inbox", "drafts", "calendar", "tasks"))
        state = self.item_states.get(folder)
        for _ in range(5):
            answer = self.ews('<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>'
                              '<t:AdditionalProperties><t:FieldURI FieldURI="item:Subject"/></t:AdditionalProperties>'
                              f'</m:ItemShape><m:SyncFolderId>{folder_ref(folder)}</m:SyncFolderId>'
                              + (f"<m:SyncState>{state}</m:SyncState>" if state else "")
                              + "<m:MaxChangesReturned>100</m:MaxChangesReturned></m:SyncFolderItems>")
            element = body_element(answer)
            state = text_of(element, ".//m:SyncState")
            if text_of(element, ".//m:IncludesLastItemInRange") == "true":
                break
        self.item_states[folder] = state

    def read_own(self):
        thing = self.pick("mail", "appointment", "task", "contact")
        if not thing:
            return
        ((kind, item_id, name, element),) = listed_items(self.ews(get_items([thing.id], "AllProperties")))
        if item_id != thing.id or name != thing.label(self.tag):
            raise self.run.fail(self, f"GetItem of {thing.label(self.tag)!r} answers {name!r} ({kind})")
        body = text_of(element, "t:Body") or ""
        if thing.kind != "contact" and self.body_text(thing) not in body:
            raise self.run.fail(self, f"GetItem of {thing.label(self.tag)!r} shows the body {body!r}")

    def read_listed(self):
        """Reads mail of the user's other clients: it may have been deleted meanwhile."""
        listed = listed_items(self.ews(find_item(self.rng.choice(("drafts", "inbox")), "IdOnly")))
        if listed:
            picked = [i for _, i, _, _ in self.rng.sample(listed, min(3, len(listed)))]
            self.ews(get_items(picked), allowed=("ErrorItemNotFound",))

    def create_draft(self):
        thing = self.new_thing("mail", "drafts")
        answer = self.ews('<m:CreateItem MessageDisposition="SaveOnly"><m:SavedItemFolderId>'
                          '<t:DistinguishedFolderId Id="drafts"/></m:SavedItemFolderId><m:Items><t:Message>'
                          f'<t:Subject>{thing.label(self.tag)}</t:Subject>'
                          f'<t:Body BodyType="Text">{self.body_text(thing)}</t:Body><t:ToRecipients>'
                          f"{mailbox_xml(f'{MARK[self.user]}-t{self.number}@example.org')}</t:ToRecipients>"
                          "</t:Message></m:Items></m:CreateItem>")
        self.keep(thing, answer, "Message")

    def update_draft(self):
        drafts = [t for t in self.live("mail") if t.where == "drafts"]
        if not drafts:
            return
        # A draft is written anew: it gets another id.
        self.rewrite(self.rng.choice(drafts), "Message")

    def send_mail(self):
        self.counter += 1
        subject = f"{self.tag} n{self.counter} sent v1"
        self.ews('<m:CreateItem MessageDisposition="SendAndSaveCopy"><m:SavedItemFolderId>'
                 '<t:DistinguishedFolderId Id="sentitems"/></m:SavedItemFolderId><m:Items><t:Message>'
                 f'<t:Subject>{subject}</t:Subject><t:Body BodyType="Text">Gesendet</t:Body><t:ToRecipients>'
                 f"{mailbox_xml(f'{MARK[self.user]}-empfang@example.org')}</t:ToRecipients></t:Message>"
                 "</m:Items></m:CreateItem>")
        self.sent.append(subject)

    def move_mail(self):
        """Files a draft away or brings a filed one back, then finds it where it went."""
        thing = self.pick("mail")
        if not thing:
            return
        target = "drafts" if thing.where != "drafts" else self.run.filing[self.user]
        self.ews(f"<m:MoveItem><m:ToFolderId>{folder_ref(target)}</m:ToFolderId><m:ItemIds>"
                 f'<t:ItemId Id="{thing.id}"/></m:ItemIds></m:MoveItem>')
        # MoveItem answers no id: the listing of the target tells it.
        thing.where, thing.id = target, None
        self.check_listing(target, listed_items(self.ews(find_item(target))))

    def mark_read(self):
        listed = listed_items(self.ews(find_item("inbox", "IdOnly")))
        if listed:
            _, item_id, _, _ = self.rng.choice(listed)
            read = self.rng.choice(("true", "false"))
            self.ews(update_item(item_id, [set_field("message:IsRead", "Message", f"<t:IsRead>{read}</t:IsRead>")]))

    def delete(self):
        thing = self.pick("mail", "appointment", "task", "contact")
        if not thing:
            return
        soft = thing.kind == "mail" and self.rng.random() < 0.5
        self.ews(f'<m:DeleteItem DeleteType="{"MoveToDeletedItems" if soft else "HardDelete"}" '
                 f'SendMeetingCancellations="SendToNone" AffectedTaskOccurrences="AllOccurrences"><m:ItemIds>'
                 f'<t:ItemId Id="{thing.id}"/></m:ItemIds></m:DeleteItem>')
        del self.things[thing.number]
        if soft:
            self.trashed[thing.number] = thing.label(self.tag)

    # --- calendar, contacts, tasks ----------------------------------------------------------

    def appointment_times(self):
        start = WEEK + datetime.timedelta(days=self.rng.randrange(5), hours=7 + self.rng.randrange(10))
        return moment(start), moment(start + datetime.timedelta(minutes=30 * self.rng.randrange(1, 4)))

    def create_appointment(self):
        thing = self.new_thing("appointment", "calendar")
        thing.start, end = self.appointment_times()
        answer = self.ews('<m:CreateItem SendMeetingInvitations="SendToNone"><m:Items><t:CalendarItem>'
                          f'<t:Subject>{thing.label(self.tag)}</t:Subject>'
                          f'<t:Body BodyType="Text">{self.body_text(thing)}</t:Body>'
                          f"<t:Start>{thing.start}</t:Start><t:End>{end}</t:End>"
                          f"<t:Location>{MARK[self.user]} Raum</t:Location></t:CalendarItem></m:Items></m:CreateItem>")
        self.keep(thing, answer, "CalendarItem")

    def update_appointment(self):
        thing = self.pick("appointment")
        if not thing:
            return
        thing.start, end = self.appointment_times()
        self.rewrite(thing, "CalendarItem", [set_field("calendar:Start", "CalendarItem", f"<t:Start>{thing.start}</t:Start>"),
                                             set_field("calendar:End", "CalendarItem", f"<t:End>{end}</t:End>")],
                     'SendMeetingInvitationsOrCancellations="SendToNone"')

    def calendar_view(self):
        answer = self.ews('<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>Default</t:BaseShape></m:ItemShape>'
                          f'<m:CalendarView StartDate="{moment(WEEK)}" '
                          f'EndDate="{moment(WEEK + datetime.timedelta(days=7))}"/>'
                          '<m:ParentFolderIds><t:DistinguishedFolderId Id="calendar"/></m:ParentFolderIds></m:FindItem>')
        listed = listed_items(answer)
        self.check_listing("calendar", listed)
        starts = {item_id: text_of(element, "t:Start") for _, item_id, _, element in listed}
        for thing in self.live("appointment"):
            if starts.get(thing.id) != thing.start:
                raise self.run.fail(self, f"the calendar shows {thing.label(self.tag)!r} at {starts.get(thing.id)}, "
                                          f"not at {thing.start}")

    def create_task(self):
        thing = self.new_thing("task", "tasks")
        answer = self.ews('<m:CreateItem><m:SavedItemFolderId><t:DistinguishedFolderId Id="tasks"/></m:SavedItemFolderId>'
                          f'<m:Items><t:Task><t:Subject>{thing.label(self.tag)}</t:Subject>'
                          f'<t:Body BodyType="Text">{self.body_text(thing)}</t:Body></t:Task></m:Items></m:CreateItem>')
        self.keep(thing, answer, "Task")

    def update_task(self):
        thing = self.pick("task")
        if not thing:
            return
        self.rewrite(thing, "Task")

    def list_tasks(self):
        self.check_listing("tasks", listed_items(self.ews(find_item("tasks"))))

    def create_contact(self):
        thing = self.new_thing("contact", "contacts")
        answer = self.ews(f"<m:CreateItem><m:Items><t:Contact><t:DisplayName>{thing.label(self.tag)}</t:DisplayName>"
                          '<t:EmailAddresses><t:Entry Key="EmailAddress1">'
                          f"{MARK[self.user]}-t{self.number}-n{thing.number}@example.org</t:Entry></t:EmailAddresses>"
                          "</t:Contact></m:Items></m:CreateItem>")
        self.keep(thing, answer, "Contact")

    def update_contact(self):
        thing = self.pick("contact")
        if not thing:
            return
        thing.version += 1
        answer = self.ews(update_item(thing.id, [set_field(
            "contacts:DisplayName", "Contact", f"<t:DisplayName>{thing.label(self.tag)}</t:DisplayName>")]))
        thing.id = self.created_id(answer, "Contact")

    def list_contacts(self):
        self.check_listing("contacts", listed_items(self.ews(find_item("contacts"))))

    def resolve_names(self):
        thing = self.pick("contact")
        if thing and self.rng.random() < 0.7:
            address = f"{MARK[self.user]}-t{self.number}-n{thing.number}@example.org"
            answer = self.ews(f"<m:ResolveNames><m:UnresolvedEntry>{address}</m:UnresolvedEntry></m:ResolveNames>")
            found = [text_of(r, "t:Mailbox/t:EmailAddress") for r in body_element(answer).iter(f"{{{NS['t']}}}Resolution")]
            if found != [address]:
                raise self.run.fail(self, f"ResolveNames of {address} finds {found}")
        else:
            entry = self.rng.choice(("Ben", "Claire", "Anna", MARK[self.user], "niemand-da"))
            self.ews(f'<m:ResolveNames ReturnFullContactData="true"><m:UnresolvedEntry>{entry}</m:UnresolvedEntry>'
                     "</m:ResolveNames>", allowed=("ErrorNameResolutionNoResults", "ErrorNameResolutionMultipleResults"))

    # --- free/busy, out of office -------------------------------------------------------------

    def availability(self):
        other = self.rng.choice([u for u in USERS if u != self.user])
        mailboxes = "".join(f"<t:MailboxData><t:Email><t:Address>{EMAIL[u]}</t:Address></t:Email>"
                            "<t:AttendeeType>Required</t:AttendeeType></t:MailboxData>" for u in (self.user, other))
        self.ews(f"<m:GetUserAvailabilityRequest><m:MailboxDataArray>{mailboxes}</m:MailboxDataArray>"
                 f"<t:FreeBusyViewOptions><t:TimeWindow><t:StartTime>{moment(WEEK)[:-1]}</t:StartTime>"
                 f"<t:EndTime>{moment(WEEK + datetime.timedelta(days=7))[:-1]}</t:EndTime></t:TimeWindow>"
                 "<t:MergedFreeBusyIntervalInMinutes>30</t:MergedFreeBusyIntervalInMinutes>"
                 "<t:RequestedView>Detailed</t:RequestedView></t:FreeBusyViewOptions></m:GetUserAvailabilityRequest>",
                 sections=(self.user, other))

    def get_oof(self):
        self.ews(f"<m:GetUserOofSettingsRequest><t:Mailbox><t:Address>{EMAIL[self.user]}</t:Address></t:Mailbox>"
                 "</m:GetUserOofSettingsRequest>")

    def set_oof(self):
        self.counter += 1
        text = f"{self.tag} n{self.counter} Abwesend"
        with self.run.lock:
            self.run.oof_texts[self.user].add(text)
        state = self.rng.choice(("Enabled", "Disabled"))
        self.ews(f"<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>{EMAIL[self.user]}</t:Address></t:Mailbox>"
                 f"<t:UserOofSettings><t:OofState>{state}</t:OofState><t:ExternalAudience>None</t:ExternalAudience>"
                 f"<t:InternalReply><t:Message>{text}</t:Message></t:InternalReply></t:UserOofSettings>"
                 "</m:SetUserOofSettingsRequest>")

    # --- notifications ------------------------------------------------------------------------

    def subscribe(self):
        if self.stream:
            return
        answer = self.ews('<m:Subscribe><m:StreamingSubscriptionRequest><t:FolderIds><t:DistinguishedFolderId Id="inbox"/>'
                          "</t:FolderIds><t:EventTypes><t:EventType>NewMailEvent</t:EventType>"
                          "</t:EventTypes></m:StreamingSubscriptionRequest></m:Subscribe>")
        subscription = text_of(body_element(answer), ".//m:SubscriptionId")
        stream = Stream(self.run.gateway, self.user, self.password, get_streaming_events([subscription]))
        self.stream = [subscription, stream, None, time.monotonic()]
        # Running once its head is here (an Unsubscribe before that would rightly find no stream).
        if not stream.wait(lambda s: s.head is not None, 30) or \
                not re.search(r"(?im)^transfer-encoding: chunked\r?$", stream.head):
            raise self.run.fail(self, f"GetStreamingEvents of {subscription} answered {stream.head!r}")
        with self.run.lock:
            self.run.subscriptions[self.user].add(subscription)

    def unsubscribe(self):
        if not self.stream or self.stream[2]:
            return
        subscription = self.stream[0]
        with self.run.lock:
            self.run.subscriptions[self.user].discard(subscription)
        self.ews(f"<m:Unsubscribe><m:SubscriptionId>{subscription}</m:SubscriptionId></m:Unsubscribe>")
        self.stream[2] = time.monotonic()

    def foreign_subscription(self):
        """Another user's subscription id is unknown here, and ending it ends nothing."""
        with self.run.lock:
            foreign = [s for u in USERS if u != self.user for s in self.run.subscriptions[u]]
        if not foreign:
            return
        subscription = self.rng.choice(foreign)
        status, headers, data = self.post(get_streaming_events([subscription]))
        self.run.keep(self.user, data, self)
        if status != 200 or "transfer-encoding" in headers or \
                [m[:2] for m in messages(data)] != [("Error", "ErrorSubscriptionNotFound")]:
            raise self.run.fail(self, f"another user's subscription answered {status} {headers} {data[:300]!r}")
        data = self.ews(f"<m:Unsubscribe><m:SubscriptionId>{subscription}</m:SubscriptionId></m:Unsubscribe>",
                        allowed=("ErrorSubscriptionNotFound",))
        if [m[:2] for m in messages(data)] != [("Error", "ErrorSubscriptionNotFound")]:
            raise self.run.fail(self, f"another user's Unsubscribe answered {data[:300]!r}")

    def tend_stream(self, closing=False):
        """Looks after the open stream: it runs until its own client unsubscribes and then ends
        with Closed at its next poll (or soon after)."""
        if not self.stream:
            return
        subscription, stream, unsubscribed, opened = self.stream
        if not unsubscribed and (closing or time.monotonic() - opened > 30):
            self.operation = "unsubscribe"
            self.unsubscribe()
            unsubscribed = self.stream[2]
        if not unsubscribed:
            if stream.closed or stream.ended:
                raise self.run.fail(self, f"the stream of {subscription} ended before its unsubscribe: "
                                          f"{[status_of(c) for c in stream.chunks]}")
            return
        if closing:
            stream.wait(lambda s: s.ended or s.closed, 20)
        if not stream.ended:
            if time.monotonic() - unsubscribed > 20:
                raise self.run.fail(self, f"the stream of {subscription} has not ended 20 s after its unsubscribe "
                                          f"({'closed' if stream.closed else 'open'}, opened "
                                          f"{time.monotonic() - opened:.0f} s ago, chunks "
                                          f"{[status_of(c) for c in stream.chunks][-5:]} of {len(stream.chunks)})")
            return
        stream.close()
        self.stream = None
        with self.run.lock:
            self.run.chunks += [schema_view(c) for c in stream.chunks]
        for chunk in stream.chunks:
            self.run.keep(self.user, chunk, self, answer=False)
        if not stream.chunks or status_of(stream.chunks[-1]) != ("status", "Closed"):
            raise self.run.fail(self, f"the stream of {subscription} did not end with Closed")

    # --- the mix ------------------------------------------------------------------------------

    MIX = (("get_folder", 4), ("find_folder", 2), ("sync_hierarchy", 3), ("list_folder", 8), ("sync_items", 4),
           ("read_own", 6), ("read_listed", 3), ("create_draft", 5), ("update_draft", 5), ("send_mail", 2),
           ("move_mail", 3), ("mark_read", 3), ("delete", 4), ("create_appointment", 3), ("update_appointment", 3),
           ("calendar_view", 4), ("create_task", 2), ("update_task", 2), ("list_tasks", 2), ("create_contact", 2),
           ("update_contact", 1), ("list_contacts", 2), ("resolve_names", 3), ("availability", 2), ("get_oof", 2),
           ("set_oof", 1), ("subscribe", 2), ("unsubscribe", 1), ("foreign_subscription", 1))

    def step(self):
        names, weights = zip(*self.MIX)
        name = self.rng.choices(names, weights)[0]
        if name.startswith("create") and len(self.things) >= 20:
            name = "delete"
        self.operation = name
        self.done[name] = self.done.get(name, 0) + 1
        getattr(self, name)()
        self.tend_stream()

    # What every client does first, all of them at the same moment: writes that read before they
    # write (the personal address book made with the first contact, the vacation rule) collide.
    OPENING = ("create_contact", "set_oof", "create_draft")

    def run_until(self, deadline, start, first_request=None):
        """Runs the mix until `deadline`; `first_request` (an Event) is set after the first
        answer, and then the opening begins once every client has got so far (`start`, a
        Barrier)."""
        if self.stopped:
            return
        self.connect()
        try:
            self.operation = "first request"
            self.get_folder()
            if first_request:
                first_request.set()
            try:
                start.wait(60)
            except threading.BrokenBarrierError:
                pass  # a client failed before the opening
            for name in self.OPENING:
                self.operation = name
                getattr(self, name)()
            while time.monotonic() < deadline:
                self.step()
            self.operation = "closing"
            self.tend_stream(closing=True)
        except Failed:
            self.stopped = True
        except Exception as error:  # noqa: BLE001 - a fault of the test itself is a failure too
            self.run.fail(self, f"{error!r}")
            self.stopped = True
        finally:
            if self.stopped:
                start.abort()  # the others need not wait for this client
            if first_request:
                first_request.set()
            if self.stream:
                self.stream[1].close()
                self.stream = None
            self.connection.close()
