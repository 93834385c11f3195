"""Many users doing many things at once. Ten clients over the three users of the sample mailbox, each
on kept-alive connections of its own, run a seeded random mix of what Outlook does (folders, mail
listings and reads, drafts, sending, moving, deleting, read flags, calendar, contacts and name
resolution, tasks, free/busy, out of office, streaming notifications) against one gateway, while the
mailboxes change in the fake POA and one more client keeps guessing a user's password. A second,
shorter phase runs on a fresh gateway whose folder lists are fetched anew after a second, and whose
throttle is tripped before most clients have logged in.

What must hold: every answer is HTTP 200 and valid against the EWS schema; an EWS error comes only
where the operation may fail (each listed where it is allowed); no answer to a user carries another
user's items, folders, subjects, addresses or ids; what a client wrote is listed and read back as it
last wrote it, and what it deleted is gone; at the end each mailbox holds exactly what the clients
left there; the guessed user name alone is throttled; both processes exit cleanly, without a
sanitizer report.

KW_MIXED_SECONDS sets the seconds of load (default 12, about 70 % of it in the first phase);
KW_MIXED_SEED the mix (default 1)."""

import concurrent.futures
import os
import random
import threading
import time
import unittest

from ews import Control, schema_problems
from kwtest import FakePoa, Gateway
from mixed_client import Client
from mixed_load import MARK, PAGE, SEED, SUBJECT, USERS, Failed, Run, find_item, get_items, listed_items, text_of

SECONDS = float(os.environ.get("KW_MIXED_SECONDS", "12"))
CLIENT_USERS = ("anna", "ben", "claire") * 3 + ("anna",)
GUESSED = "ben"  # the user name whose password is guessed
# Milliseconds the fake POA waits before it answers ("*": every other method).
LATENCY = {"*": 2, "getFolderListRequest": 5, "getAddressBookListRequest": 10, "getRuleListRequest": 10,
           "createItemRequest": 10, "sendItemRequest": 10, "modifyItemRequest": 5}


def schema_check(answers, runs=4):
    """schema_problems() of many answers, in a few runs side by side."""
    size = max(1, -(-len(answers) // runs))
    pieces = [answers[i:i + size] for i in range(0, len(answers), size)]
    with concurrent.futures.ThreadPoolExecutor(max(1, len(pieces))) as pool:
        return "".join(pool.map(schema_problems, pieces))


class Guesser(Client):
    """Logs in as GUESSED with wrong passwords now and then: each one gets 401."""

    def __init__(self, run, number):
        super().__init__(run, number, GUESSED)
        self.operation = "guessing"
        self.guesses = 0

    def guess(self):
        self.guesses += 1
        status, _, _ = self.post('<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape>'
                                 '<m:FolderIds><t:DistinguishedFolderId Id="inbox"/></m:FolderIds></m:GetFolder>',
                                 password=f"falsch-{self.guesses}")
        if status != 401:
            raise self.run.fail(self, f"a wrong password got HTTP {status}")
        self.connect()  # a 401 may end the connection

    def run_until(self, deadline, before=0, burst=None):
        """`before` guesses at once (then `burst` is set), then one now and then until `deadline`."""
        self.connect()
        try:
            for _ in range(before):
                self.guess()
            if burst:
                burst.set()
            while time.monotonic() < deadline:
                time.sleep(0.3)
                self.guess()
        except Failed:
            pass
        finally:
            if burst:
                burst.set()
            self.connection.close()


class Changer:
    """Changes the mailboxes as GroupWise users elsewhere would: new mail in the inbox, new folders,
    renamed folders, each with its user's mark."""

    def __init__(self, run):
        self.run = run
        self.rng = random.Random(f"{SEED}/changer")
        self.counter = 0
        self.added = {user: [] for user in USERS}

    def run_until(self, deadline):
        try:
            while time.monotonic() < deadline:
                time.sleep(0.4)
                user = self.rng.choice(USERS)
                self.counter += 1
                label = f"{MARK[user]} post n{self.counter}"
                if self.rng.random() < 0.6:
                    self.run.control.change_mailbox(user, addItems=[{
                        "key": f"{user}.post{self.counter}", "subject": label, "plain": label,
                        "from": f"Jemand <{MARK[user]}-absender@example.org>", "to": [user]}])
                elif self.added[user] and self.rng.random() < 0.5:
                    self.run.control.change_mailbox(user, renameFolder={
                        "id": self.rng.choice(self.added[user]), "name": f"{label} umbenannt {self.counter}"})
                else:
                    self.added[user] += self.run.control.change_mailbox(
                        user, addFolders=[{"name": f"{label} Ordner"}])["folders"]
        except Exception as error:  # noqa: BLE001
            self.run.fail("changer", repr(error))


class MixedLoad(unittest.TestCase):
    maxDiff = None

    def test_many_users_at_once(self):
        poa = FakePoa()
        self.addCleanup(poa.stop)
        run = Run(poa, Control(poa))
        # A real POA takes milliseconds for a call, writes longer: requests of one user overlap
        # in GroupWise as they do in service.
        for method, milliseconds in LATENCY.items():
            run.control.fault(method, "delay", delayMs=milliseconds)
        for user in USERS:
            (filing,) = run.control.change_mailbox(user, addFolders=[{"name": f"{MARK[user]} Ablage"}])["folders"]
            run.filing[user] = filing
        clients = [Client(run, number, user) for number, user in enumerate(CLIENT_USERS)]
        print(f"\nmixed load: {len(clients)} clients, seed {SEED}, {SECONDS:g} s", flush=True)

        # First phase: the guesser starts once the guessed user's clients have logged in.
        started = time.monotonic()
        run.gateway = Gateway(groupwise=poa.url, pin=poa.pin, tz="Europe/Berlin", extra=["--poll-interval", "1"])
        deadline = time.monotonic() + 0.7 * SECONDS
        ready = {c: threading.Event() for c in clients}
        start = threading.Barrier(len(clients))
        threads = [threading.Thread(target=c.run_until, args=(deadline, start, ready[c])) for c in clients]
        changer = Changer(run)
        threads.append(threading.Thread(target=changer.run_until, args=(deadline,)))
        guesser = Guesser(run, len(clients))

        def guess_after_logins():
            for c in clients:
                if c.user == GUESSED:
                    ready[c].wait(60)
            guesser.run_until(deadline)
        threads.append(threading.Thread(target=guess_after_logins))
        self.run_threads(threads)
        first = self.stop_gateway(run)
        print(f"first phase: {run.requests} requests in {time.monotonic() - started:.1f} s", flush=True)

        # Second phase, on a fresh gateway whose folder lists age after a second and that opens at
        # most three connections to the POA: the guessed user's clients log in, then the guesser
        # trips the throttle, then the others log in.
        requests = run.requests
        started = time.monotonic()
        run.gateway = Gateway(groupwise=poa.url, pin=poa.pin, tz="Europe/Berlin",
                              extra=["--poll-interval", "1", "--folder-list-max-age", "1",
                                     "--groupwise-connections", "3"])
        deadline = time.monotonic() + 0.3 * SECONDS
        guessed_ready = threading.Event()
        tripped = threading.Event()
        threads = []
        start = threading.Barrier(len([c for c in clients if not c.stopped]))
        for c in clients:
            if c.user == GUESSED:
                threads.append(threading.Thread(target=c.run_until, args=(deadline, start, guessed_ready)))
            else:
                threads.append(threading.Thread(target=self.after, args=(tripped, c.run_until, deadline, start)))
        threads.append(threading.Thread(target=changer.run_until, args=(deadline,)))
        threads.append(threading.Thread(target=self.after, args=(
            guessed_ready, lambda: guesser.run_until(deadline, before=12, burst=tripped))))
        self.run_threads(threads)
        print(f"second phase: {run.requests - requests} requests in {time.monotonic() - started:.1f} s", flush=True)

        try:
            self.assertEqual(run.failures, [])
            self.check_what_is_left(run, clients)
        finally:
            second = self.stop_gateway(run)
        self.assertEqual(run.failures, [])
        for output in (first, second):
            throttled = {line for line in output if line.startswith("Anmeldungen für ")}
            self.assertEqual(throttled, {
                f"Anmeldungen für {GUESSED} von 127.0.0.1 gedrosselt: zu viele abgelehnte Anmeldungen"})
        done = {}
        for c in clients:
            for name, count in c.done.items():
                done[name] = done.get(name, 0) + count
        print("operations:", ", ".join(f"{name} {count}" for name, count in sorted(done.items())), flush=True)
        seconds, operation = max(c.slowest for c in clients)
        print(f"slowest request: {operation}, {seconds:.2f} s", flush=True)
        started = time.monotonic()
        self.assertEqual(schema_check(run.answers), "")
        self.assertEqual(schema_check(run.chunks), "")
        print(f"schema check of {len(run.answers)} answers and {len(run.chunks)} chunks: "
              f"{time.monotonic() - started:.1f} s", flush=True)

    @staticmethod
    def after(event, action, *arguments):
        event.wait(60)
        action(*arguments)

    @staticmethod
    def run_threads(threads):
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    @staticmethod
    def stop_gateway(run):
        """Stops the gateway; an exit status other than 0 or a sanitizer report counts as a failure."""
        gateway, run.gateway = run.gateway, None
        try:
            gateway.stop()
        except AssertionError as error:
            run.fail("gateway", str(error))
        return gateway.output()

    def check_what_is_left(self, run, clients):
        """Each client's mail, appointments and tasks are in the mailbox as last written and where
        it left them, what it sent is in the sent items once, what it trashed is in the trash, and
        nothing else carries its mark (no mail sent twice, no draft left behind by a rewrite)."""
        for user in USERS:
            mailbox = run.control.mailbox(user)
            folders = {f["type"]: f["id"] for f in mailbox["folders"] if f["type"]}
            where = {"drafts": [folders["Draft"]], "calendar": [folders["Calendar"]],
                     "tasks": [folders["Checklist"], folders["Calendar"]]}
            found = {}
            for item in mailbox["items"]:
                match = SUBJECT.fullmatch(item["subject"])
                if match:
                    key = (f"qz7{match[1]} t{match[2]}", int(match[3]))
                    found.setdefault(key, []).append((item["subject"], [i.split(":", 1)[1] for i in item["ids"]]))
            expected = {}
            for client in (c for c in clients if c.user == user):
                for thing in client.things.values():
                    if thing.kind != "contact":
                        expected[(client.tag, thing.number)] = [(thing.label(client.tag),
                                                                 where.get(thing.where, [thing.where]))]
                for number, subject in client.trashed.items():
                    expected[(client.tag, number)] = [(subject, [folders["Trash"]])]
                for subject in client.sent:
                    expected[(client.tag, int(SUBJECT.fullmatch(subject)[3]))] = [(subject, [folders["SentItems"]])]
            self.assertEqual(found, expected, user)
            for client in (c for c in clients if c.user == user):
                self.read_back(client)
            books = [b for b in mailbox["books"] if b["name"] in ("Ben Krüger", "Claire Whitfield", "Anna Bäcker")]
            self.assertLessEqual(len(books), 1, f"{user} has {books}")
            rules = [r for r in mailbox["rules"] if r["type"] == "VacationRule"]
            self.assertLessEqual(len(rules), 1, f"{user} has {rules}")
            if rules and run.oof_texts[user]:
                self.assertIn(rules[0]["message"], run.oof_texts[user])

    def read_back(self, client):
        """Through the gateway: each of the client's things reads back as last written, and its
        contacts are listed in the contacts folder."""
        things = client.live("mail", "appointment", "task", "contact")
        contacts = client.live("contact")
        client.connect()
        try:
            for first in range(0, len(things), 50):
                batch = things[first:first + 50]
                read = listed_items(client.ews(get_items([t.id for t in batch], "AllProperties")))
                self.assertEqual([(item_id, name) for _, item_id, name, _ in read],
                                 [(t.id, t.label(client.tag)) for t in batch])
                for thing, (_, _, _, element) in zip(batch, read):
                    if thing.kind != "contact":
                        self.assertIn(client.body_text(thing), text_of(element, "t:Body") or "")
            names = [name for _, _, name, _ in listed_items(client.ews(
                find_item("contacts").replace(f'MaxEntriesReturned="{PAGE}"', 'MaxEntriesReturned="500"')))]
            self.assertEqual(sorted(n for n in names if n and n.startswith(client.tag + " ")),
                             sorted(t.label(client.tag) for t in contacts))
        finally:
            client.connection.close()

if __name__ == "__main__":
    unittest.main()
