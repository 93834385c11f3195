"""A walk through every EWS operation the gateway serves, with a real EWS client (Debian's
python3-exchangelib), in the order Outlook goes: autodiscover, the folder tree, reading mail, the
calendar, contacts and tasks, names, free/busy, the automatic reply, a notification stream, and then
writing, changing, moving and deleting.

Each step prints one line: OK or FAIL, the EWS operations it uses, what it did or what went wrong
(the EWS response code, or the exception, in short). A step that fails does not stop the others; the
walk ends with a count and exits 1 when any step failed. What the walk writes it removes again where
the gateway lets it; what stays behind is listed at the end.

    walk.py EWS-URL USER PASSWORD [--email ADDRESS] [--other ADDRESS] [--poll-interval S] [--sample-poa URL]

Usually started through scripts/walk, which can also start a gateway against the sample POA itself.
The steps are in reading.py and writing.py; support.py holds what they share."""

import argparse
import json
import sys
import time
import traceback
import types
import urllib.parse

from support import EWSError, SAMPLE_MAILBOX, each, exchangelib_client, failure_text  # first: the import path
from reading import ReadingSteps
from writing import WritingSteps

from exchangelib.errors import TransportError


class Walk(ReadingSteps, WritingSteps):
    def __init__(self, options):
        self.options = options
        self.url = options.url
        self.user, self.password = options.user, options.password
        self.email, self.other = options.email, options.other
        self.tag = "Kestrowin-Rundgang " + time.strftime("%H:%M:%S")
        self.results = []      # (ok, operations, text)
        self.created = {}      # the walk's own items by kind, for the steps that change them
        self.control = None
        if options.sample_poa:
            from ews import Control
            self.control = Control(types.SimpleNamespace(url=options.sample_poa))
        # Two connections: a mail may be sent while a notification stream holds one.
        self.account = exchangelib_client.account_at(self.url, self.user, self.password, self.email,
                                                     max_connections=2)

    # -- running ---------------------------------------------------------------------------------

    def step(self, operations, what, action):
        started = time.monotonic()
        try:
            detail = action()
            ok, text = True, what + (f": {detail}" if detail else "")
        except Exception as error:  # noqa: BLE001 - every failure is one line of the walk
            ok, text = False, f"{what}: {failure_text(error)}"
            if self.options.verbose:
                traceback.print_exc()
        seconds = time.monotonic() - started
        self.results.append((ok, operations, text))
        print(f"{'OK  ' if ok else 'FAIL'}  {operations:<42} {text} ({seconds:.1f} s)", flush=True)

    def run(self):
        print(f"Walk of {self.url} as {self.user} <{self.email}>, second user <{self.other}>", flush=True)
        self.step("Autodiscover (POX)", "autodiscover", self.autodiscover)
        self.step("GetFolder", "the well-known folders", self.get_folder)
        self.step("FindFolder", "the folder tree", self.find_folder)
        self.step("SyncFolderHierarchy", "hierarchy sync, then again", self.sync_hierarchy)
        self.step("FindItem", "the inbox, whole and in pages", self.find_items)
        self.step("SyncFolderItems", "inbox sync, then again", self.sync_items)
        self.step("GetItem", "a mail with its MIME content", self.get_item_mime)
        self.step("GetItem, GetAttachment", "the attachments of a mail", self.get_attachment)
        self.step("FindItem (CalendarView), GetItem", "this week's calendar", self.calendar_view)
        self.step("FindItem, GetItem", "contacts", lambda: self.read_folder(self.account.contacts, "display_name"))
        self.step("FindItem, GetItem", "tasks", lambda: self.read_folder(self.account.tasks, "subject"))
        self.step("ResolveNames", "names", self.resolve_names)
        self.step("GetUserAvailability", "free/busy of two users over a week", self.free_busy)
        self.step("GetUserOofSettings, SetUserOofSettings", "automatic reply set, read and restored", self.oof)
        self.step("Subscribe, GetStreamingEvents, Unsubscribe", "a stream sees a new mail", self.streaming)
        self.step("CreateItem", "a draft saved", self.create_draft)
        self.step("UpdateItem", "a draft changed", self.update_draft)
        self.step("SendItem", "the draft sent", self.send_draft)
        self.step("CreateItem", "a mail sent (to oneself)", self.send_mail)
        self.step("CreateItem", "a meeting with the second user", self.create_meeting)
        self.step("CreateItem", "a contact", self.create_contact)
        self.step("CreateItem", "a task", self.create_task)
        self.step("UpdateItem", "a mail marked read and back", self.update_read_flag)
        self.step("UpdateItem", "an appointment changed", self.update_appointment)
        self.step("UpdateItem", "a task changed", self.update_task)
        self.step("UpdateItem", "a contact changed", self.update_contact)
        self.step("MoveItem", "a mail moved to a folder and back", self.move_item)
        self.step("DeleteItem", "what the walk made, deleted", self.delete_items)
        self.clean_up()

        failed = [r for r in self.results if not r[0]]
        print(f"{len(self.results)} steps: {len(self.results) - len(failed)} OK, {len(failed)} failed", flush=True)
        return 1 if failed else 0

def sample_users():
    with open(SAMPLE_MAILBOX, encoding="utf-8") as f:
        return [(u["name"], u["email"]) for u in json.load(f)["users"]]


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/walk", description=__doc__.split("\n\n")[0],
        epilog="Without arguments, scripts/walk starts scripts/run's gateway against the sample POA on a free "
               "port, walks it as the sample's first user and stops it. Against a real mailbox the walk sends "
               "mail to the user and an invitation to the second user; it deletes what it made in the user's "
               "mailbox where the gateway lets it, and changes it makes to existing items it undoes.")
    parser.add_argument("url", help="the gateway's EWS URL (https://host:port/EWS/Exchange.asmx) or its base URL")
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--email", help="the user's address (default: the sample's, else ResolveNames of the user)")
    parser.add_argument("--other", help="a second user's address for free/busy, names and the meeting "
                                        "(default: another sample user)")
    parser.add_argument("--poll-interval", type=float, default=30,
                        help="the gateway's --poll-interval, for the notification stream (default 30)")
    parser.add_argument("--sample-poa", help="the sample POA's URL: new mail for the stream comes through its "
                                             "control instead of a mail sent to oneself")
    parser.add_argument("--verbose", action="store_true", help="print the traceback of every failure")
    options = parser.parse_args()

    if not urllib.parse.urlsplit(options.url).path.strip("/"):
        options.url = options.url.rstrip("/") + "/EWS/Exchange.asmx"
    sample = sample_users()
    if not options.email:
        options.email = dict(sample).get(options.user)
    if not options.email:
        protocol = exchangelib_client.configuration(options.url, options.user, options.password)
        try:
            from exchangelib.protocol import Protocol
            found = each(Protocol(config=protocol).resolve_names([options.user]))
        except (EWSError, TransportError) as error:
            sys.exit(f"The user's address is unknown (give --email): ResolveNames: {failure_text(error)}")
        if len(found) != 1:
            sys.exit(f"The user's address is unknown (give --email): {len(found)} names found")
        options.email = found[0].email_address
    if not options.other and options.email.lower() in {address.lower() for _, address in sample}:
        options.other = next(address for _, address in sample if address.lower() != options.email.lower())
    sys.exit(Walk(options).run())


if __name__ == "__main__":
    main()
