#!/usr/bin/env python3
"""Costs that could grow faster than the work as a mailbox grows, each against the fake POA:

  FindItem   the first page and the page at Offset 49,900 of an inbox of 50,000 mails (100
             mails each): the time of a request and its GroupWise calls
  calendar   a first SyncFolderItems of a calendar of 1,000 and of 10,000 appointments, run to
             its end (512 changes an answer): the gateway's CPU and GroupWise calls

    bench/growth.py [--rounds 3] [--binary-dir build/release]

Each figure is the median of `--rounds` rounds, the sizes taken in turn within a round. The polls
of many notification streams are measured by bench/notification_streams.py. Figures go to
standard output."""

import argparse
import json
import os
import statistics
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--binary-dir", default=os.path.join(SOURCE, "build", "release"))
args = parser.parse_args()
os.environ["KW_BINARY_DIR"] = os.path.abspath(args.binary_dir)
os.environ["KW_SOURCE_DIR"] = SOURCE
sys.path.insert(0, os.path.join(SOURCE, "tests", "process"))
from ews import NS, Control, post  # noqa: E402
from kwtest import FakePoa, Gateway, scratch_dir  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
MAILS = 50_000
CALENDARS = {"kal1k": 1_000, "kal10k": 10_000}


def cpu_seconds(pid):
    """The CPU time of all the process's threads, in nanoseconds where the kernel keeps
    schedstat (the ticks of /proc/PID/stat are 10 ms: a third of the small sync)."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError, IndexError):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS


def fixture():
    users = [{"name": "post", "password": "Post-1", "displayName": "Post", "email": "post@kestrowin.test",
              "items": [{"key": f"m{i}", "subject": f"Mail {i}", "from": "Eva <eva@example.org>", "to": ["post"],
                         "plain": f"Text {i}", "read": True,
                         "delivered": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1.7e9 - 60 * (MAILS - i)))}
                        for i in range(MAILS)]}]
    start = time.time() - 200 * 86400
    for name, count in CALENDARS.items():
        items = []
        for i in range(count):
            begin = start + (i * 86400 * 900 // count) + 9 * 3600
            items.append({"key": f"a{i}", "type": "Appointment", "subject": f"Termin {i} zur Planung",
                          "startDate": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(begin)),
                          "endDate": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(begin + 1800)),
                          "place": "Raum Elbe"})
        users.append({"name": name, "password": f"{name}-1", "displayName": name, "email": f"{name}@kestrowin.test",
                      "items": items})
    path = os.path.join(scratch_dir("kw-growth-"), "mailbox.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"users": users}, f)
    return path


def calls(control):
    return sum(control.counters()["calls"].values())


def find_page(gateway, control, offset):
    operation = ('<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>Default</t:BaseShape></m:ItemShape>'
                 f'<m:IndexedPageItemView MaxEntriesReturned="100" Offset="{offset}" BasePoint="Beginning"/>'
                 '<m:ParentFolderIds><t:DistinguishedFolderId Id="inbox"/></m:ParentFolderIds></m:FindItem>')
    before = calls(control)
    started = time.perf_counter()
    status, _, body = post(gateway, "post", "Post-1", operation)
    elapsed = time.perf_counter() - started
    assert status == 200 and body.count(b"<t:Message>") == 100, body[:300]
    return elapsed, calls(control) - before


def first_sync(gateway, control, user):
    state, answers, before, cpu = "", 0, calls(control), cpu_seconds(gateway.proc.pid)
    while True:
        state_xml = f"<m:SyncState>{state}</m:SyncState>" if state else ""
        operation = ('<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>'
                     '<m:SyncFolderId><t:DistinguishedFolderId Id="calendar"/></m:SyncFolderId>'
                     f'{state_xml}<m:MaxChangesReturned>512</m:MaxChangesReturned></m:SyncFolderItems>')
        status, _, body = post(gateway, user, f"{user}-1", operation)
        assert status == 200, body[:300]
        answers += 1
        root = ET.fromstring(body)
        state = root.find(".//m:SyncState", NS).text
        if root.find(".//m:IncludesLastItemInRange", NS).text == "true":
            return cpu_seconds(gateway.proc.pid) - cpu, calls(control) - before, answers


def main():
    poa = FakePoa(fixture=fixture())
    gateway = Gateway(groupwise=poa.url, pin=poa.pin)
    control = Control(poa)
    try:
        find_page(gateway, control, 0)  # logs in, reads the folder list
        for user in CALENDARS:
            post(gateway, user, f"{user}-1", '<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape>'
                 '</m:FolderShape><m:FolderIds><t:DistinguishedFolderId Id="calendar"/></m:FolderIds></m:GetFolder>')
        pages = {0: [], MAILS - 100: []}
        syncs = {user: [] for user in CALENDARS}
        for _ in range(args.rounds):
            for offset in pages:
                pages[offset].append(find_page(gateway, control, offset))
            for user in CALENDARS:
                syncs[user].append(first_sync(gateway, control, user))
        first, deep = ([statistics.median(x[i] for x in pages[o]) for i in range(2)] for o in pages)
        print(f"FindItem of 100 in {MAILS:,} mails: first page {first[0] * 1000:.1f} ms, {first[1]:.0f} GroupWise calls; "
              f"at Offset {MAILS - 100:,} {deep[0] * 1000:.1f} ms, {deep[1]:.0f} calls "
              f"({deep[0] / first[0]:.2f}x the time)")
        cpu = {}
        for user, count in CALENDARS.items():
            cpu[user] = statistics.median(s[0] for s in syncs[user])
            _, made, answers = syncs[user][-1]
            print(f"first calendar sync of {count:,} appointments: gateway CPU {cpu[user]:.3f} s, "
                  f"{answers} answers, {made} GroupWise calls")
        small, large = cpu.values()
        print(f"CPU of 10,000 / CPU of 1,000: {large / small:.1f}x")
    finally:
        gateway.stop()
        poa.stop()


if __name__ == "__main__":
    main()
