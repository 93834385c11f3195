"""The shared parts of the mixed-load test (test_mixed_load.py): the users and the marks their
clients write, the EWS requests, the reading of answers, the check for another user's traces, and
what the clients share while they run."""

import base64
import datetime
import os
import re
import threading

from ews import NS, body_element

SEED = os.environ.get("KW_MIXED_SEED", "1")
USERS = ("anna", "ben", "claire")
EMAIL = {"anna": "anna.baecker@kestrowin.test", "ben": "ben.krueger@kestrowin.test",
         "claire": "claire.whitfield@kestrowin.test"}
MARK = {user: f"qz7{user}" for user in USERS}  # in every subject, name and address a user's clients write
# Texts of the sample mailbox that only their owner may see (besides what carries the mark).
OWN_TEXTS = {
    "anna": ("Quarterly report Q1", "Störtebeker-Ausbau", "Zahnarzt", "Reisekosten Februar abrechnen"),
    "ben": ("Lieferung Gerüstteile", "Bautagebuch nachtragen", "Baustellenbegehung HafenCity"),
    "claire": ("Your expense report has been approved", "Close February books", "Client call with Northwind"),
}
TRACES = {user: [MARK[user].encode()] + [t.encode() for t in OWN_TEXTS[user]] for user in USERS}
WEEK = datetime.datetime(2031, 3, 3, tzinfo=datetime.timezone.utc)  # the clients' appointments: far from the sample's
DISTINGUISHED = ("root", "msgfolderroot", "inbox", "drafts", "sentitems", "deleteditems", "calendar", "contacts",
                 "tasks", "junkemail", "outbox")
PAGE = 200
SUBJECT = re.compile(r"qz7(\w+) t(\d+) n(\d+) (\w+) v(\d+)")



def moment(value):
    return value.strftime("%Y-%m-%dT%H:%M:%SZ")


def ews_id(kind, value):
    return base64.b64encode(f"{kind}:{value}".encode()).decode()


def folder_ref(name):
    """A distinguished folder by name, any other by its GroupWise id."""
    if name in DISTINGUISHED:
        return f'<t:DistinguishedFolderId Id="{name}"/>'
    return f'<t:FolderId Id="{ews_id("F", name)}"/>'


def mailbox_xml(address):
    return f"<t:Mailbox><t:EmailAddress>{address}</t:EmailAddress></t:Mailbox>"


def set_field(uri, element, inner):
    return f'<t:SetItemField><t:FieldURI FieldURI="{uri}"/><t:{element}>{inner}</t:{element}></t:SetItemField>'


def update_item(item_id, updates, attributes=""):
    return (f'<m:UpdateItem ConflictResolution="AutoResolve" MessageDisposition="SaveOnly" {attributes}>'
            f'<m:ItemChanges><t:ItemChange><t:ItemId Id="{item_id}"/><t:Updates>{"".join(updates)}</t:Updates>'
            "</t:ItemChange></m:ItemChanges></m:UpdateItem>")


def find_item(folder, shape="Default"):
    return (f'<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>{shape}</t:BaseShape></m:ItemShape>'
            f'<m:IndexedPageItemView MaxEntriesReturned="{PAGE}" Offset="0" BasePoint="Beginning"/>'
            f"<m:ParentFolderIds>{folder_ref(folder)}</m:ParentFolderIds></m:FindItem>")


def get_items(ids, shape="Default"):
    listed = "".join(f'<t:ItemId Id="{i}"/>' for i in ids)
    return (f"<m:GetItem><m:ItemShape><t:BaseShape>{shape}</t:BaseShape></m:ItemShape>"
            f"<m:ItemIds>{listed}</m:ItemIds></m:GetItem>")


def text_of(element, path):
    found = element.find(path, NS)
    return found.text if found is not None else None


def listed_items(answer, kinds=("Message", "CalendarItem", "Task", "Contact")):
    """(kind, id, subject or display name, element) of every item in an answer."""
    out = []
    for element in body_element(answer).iter():
        kind = element.tag.split("}")[1]
        if kind in kinds and element.tag.startswith("{" + NS["t"]) and element.find("t:ItemId", NS) is not None:
            name = text_of(element, "t:DisplayName") if kind == "Contact" else text_of(element, "t:Subject")
            out.append((kind, element.find("t:ItemId", NS).attrib["Id"], name, element))
    return out


def folders_listed(answer_or_element):
    """EWS folder id -> display name of every folder in an answer."""
    element = body_element(answer_or_element) if isinstance(answer_or_element, bytes) else answer_or_element
    out = {}
    for folder in element.iter():
        folder_id, name = folder.find("t:FolderId", NS), folder.find("t:DisplayName", NS)
        if folder_id is not None and name is not None:
            out[folder_id.attrib["Id"]] = name.text
    return out


def renaming(name):
    """How often the mailbox changer had renamed a folder of this name (0 for any other)."""
    match = re.search(r" umbenannt (\d+)$", name or "")
    return int(match[1]) if match else 0


def foreign_traces(user, data):
    """What of another user's mailbox an answer to `user` shows: marked or sample texts, and ids."""
    found = [t.decode() for other in USERS if other != user for t in TRACES[other] if t in data]
    for match in re.finditer(rb' Id="([A-Za-z0-9+/=]{4,})"', data):
        try:
            value = base64.b64decode(match.group(1), validate=True).decode()
        except (ValueError, UnicodeDecodeError):
            continue
        found += [value for other in USERS if other != user and f"{other}." in value]
    return found


class Failed(Exception):
    """Ends a client after its first failure; the failure itself is in Run.failures."""


class Thing:
    """Something a client made and still has: its kind (mail, appointment, task, contact), number,
    version (in its subject and body), EWS id, and where it is: "drafts", "calendar", "tasks",
    "contacts", or the GroupWise id of the folder it was filed into."""

    def __init__(self, kind, number, where):
        self.kind, self.number, self.where = kind, number, where
        self.version = 0
        self.id = None

    def label(self, tag):
        return f"{tag} n{self.number} {self.kind} v{self.version}"


class Run:
    """What the clients share: the current gateway, the failures, the answers to check against the
    schema, the live subscriptions and the out-of-office texts set per user."""

    def __init__(self, poa, control):
        self.poa, self.control = poa, control
        self.passwords = dict(poa.users)
        self.gateway = None
        self.lock = threading.Lock()
        self.failures = []
        self.answers = []
        self.chunks = []
        self.subscriptions = {user: set() for user in USERS}
        self.oof_texts = {user: set() for user in USERS}
        self.requests = 0
        self.filing = {}  # per user: the folder the clients file drafts into
        # Per user: EWS folder id -> how often it had been renamed when last seen in an answer.
        self.folders_seen = {user: {} for user in USERS}

    def saw_folders(self, user, listed):
        with self.lock:
            seen = self.folders_seen[user]
            for folder, name in listed.items():
                seen[folder] = max(seen.get(folder, 0), renaming(name))

    def fail(self, who, text):
        with self.lock:
            self.failures.append(f"{who}: {text}")
        return Failed(text)

    def keep(self, user, data, who, sections=None, answer=True):
        """Keeps an answer for the schema check (a chunk of a stream is kept apart) and looks it
        over for another user's traces; `sections` (availability) names the owner of each
        FreeBusyResponse instead of `user`."""
        with self.lock:
            if answer:
                self.answers.append(data)
                self.requests += 1
        if sections is None:
            traces = foreign_traces(user, data)
        else:
            parts = re.split(rb"<FreeBusyResponse>", data)[1:]
            traces = [t for owner, part in zip(sections, parts) for t in foreign_traces(owner, part)]
        if traces:
            raise self.fail(who, f"answer shows another user's {sorted(set(traces))}: {data[:400]!r}")
