#!/usr/bin/env python3
"""Many open notification streams against the fake POA: the gateway's memory and CPU while they
idle between polls, and the GroupWise folder-list calls per poll interval.

    bench/notification_streams.py [--streams 1000] [--users 3] [--interval 30] [--intervals 2]
                                  [--ramp 0] [--binary-dir build/release]

The streams are spread over `--users` users, each stream with a subscription of its own: a
subscription keeps only its newest stream, and a user holds at most 64, so the sample mailbox gets
as many further users as the streams need. Opened all at once (the default), their polls fall
together; `--ramp` spreads them out as clients that come at different times would. Figures go to
standard output, one per line."""

import argparse
import asyncio
import json
import math
import os
import statistics
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--users", type=int, default=3, help="at least; more when the streams need them")
    parser.add_argument("--interval", type=int, default=30, help="--poll-interval of the gateway, seconds")
    parser.add_argument("--intervals", type=int, default=2, help="poll intervals measured while the streams idle")
    parser.add_argument("--ramp", type=float, default=0,
                        help="seconds over which the streams are opened (0: all at once, so their polls fall together)")
    parser.add_argument("--binary-dir", default=os.path.join(SOURCE, "build", "release"))
    return parser.parse_args()


args = arguments()
os.environ["KW_BINARY_DIR"] = os.path.abspath(args.binary_dir)
os.environ["KW_SOURCE_DIR"] = SOURCE
sys.path.insert(0, os.path.join(SOURCE, "tests", "process"))
from ews import NS, Control, envelope, post  # noqa: E402
from kwtest import SAMPLE_MAILBOX, FakePoa, Gateway, basic, scratch_dir, unverified_context  # noqa: E402

SUBSCRIPTIONS_PER_USER = 64  # what the gateway lets one user hold

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def memory_kib(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def users_needed():
    return max(args.users, math.ceil(args.streams / SUBSCRIPTIONS_PER_USER))


def fixture():
    """The sample mailbox with further users (empty mailboxes) up to users_needed()."""
    with open(SAMPLE_MAILBOX, encoding="utf-8") as f:
        mailbox = json.load(f)
    for i in range(len(mailbox["users"]), users_needed()):
        mailbox["users"].append({"name": f"strom{i}", "password": f"Strom-{i}", "displayName": f"Strom {i}",
                                 "email": f"strom{i}@kestrowin.test"})
    path = os.path.join(scratch_dir("kw-streams-"), "mailbox.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(mailbox, f)
    return path


def subscribe(gateway, user, password):
    operation = ('<m:Subscribe><m:StreamingSubscriptionRequest><t:FolderIds><t:DistinguishedFolderId Id="inbox"/>'
                 '</t:FolderIds><t:EventTypes><t:EventType>NewMailEvent</t:EventType></t:EventTypes>'
                 '</m:StreamingSubscriptionRequest></m:Subscribe>')
    _, _, body = post(gateway, user, password, operation)
    return ET.fromstring(body).find(".//m:SubscriptionId", NS).text


async def stream(port, user, password, subscription, chunks, opened, handshakes):
    body = envelope(f"<m:GetStreamingEvents><m:SubscriptionIds><t:SubscriptionId>{subscription}</t:SubscriptionId>"
                    "</m:SubscriptionIds><m:ConnectionTimeout>30</m:ConnectionTimeout></m:GetStreamingEvents>")
    # A few handshakes at a time: this client makes them far more slowly than the gateway, and a
    # connection whose handshake waits longer than the gateway's handshake deadline (10 s) is closed.
    async with handshakes:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=unverified_context())
    writer.write((f"POST /EWS/Exchange.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {basic(user, password)}\r\n"
                  f"Content-Type: text/xml; charset=utf-8\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if b"Transfer-Encoding: chunked" not in head:
        raise RuntimeError("not streamed: " + head.decode(errors="replace"))
    first = True
    try:
        while True:
            size = int((await reader.readline()).strip(), 16)
            if size == 0:
                return
            await reader.readexactly(size + 2)
            chunks[0] += 1
            if first:
                first = False
                opened.release()
    finally:
        writer.close()


async def measure(gateway, poa, control):
    users = poa.users[: users_needed()]
    subscriptions = []
    started = time.monotonic()
    for i in range(args.streams):
        user, password = users[i % len(users)]
        subscriptions.append((user, password, subscribe(gateway, user, password)))
    print(f"subscriptions: {args.streams} in {time.monotonic() - started:.1f} s")

    pid = gateway.proc.pid
    rss_before = memory_kib(pid, "VmRSS")
    chunks = [0]
    opened = asyncio.Semaphore(0)
    handshakes = asyncio.Semaphore(32)
    started = time.monotonic()
    tasks = []
    for u, p, s in subscriptions:
        tasks.append(asyncio.create_task(stream(gateway.port, u, p, s, chunks, opened, handshakes)))
        if args.ramp:
            await asyncio.sleep(args.ramp / len(subscriptions))
    for _ in subscriptions:
        waiting = asyncio.create_task(opened.acquire())
        await asyncio.wait([waiting, *[t for t in tasks if not t.done()]], return_when=asyncio.FIRST_COMPLETED)
        failed = [t for t in tasks if t.done() and not t.cancelled() and t.exception()]
        if failed:
            raise RuntimeError(f"{len(failed)} streams failed, the first: {failed[0].exception()!r}")
        await waiting
    print(f"streams open: {args.streams} in {time.monotonic() - started:.1f} s "
          f"(users {len(users)}, poll interval {args.interval} s); gateway RSS "
          f"{memory_kib(pid, 'VmRSS') / 1024:.1f} MiB, folder-list calls so far "
          f"{control.counters()['calls'].get('getFolderListRequest', 0)}")

    # Let the polls of the first interval pass, then measure whole intervals.
    await asyncio.sleep(args.interval + 1)
    calls_before = control.counters()["calls"].get("getFolderListRequest", 0)
    cpu_before = cpu_seconds(pid)
    chunks_before = chunks[0]
    samples = []  # CPU share of each quarter second
    last_cpu, last_time = cpu_before, time.monotonic()
    window_start = last_time
    while time.monotonic() - window_start < args.interval * args.intervals:
        await asyncio.sleep(0.25)
        cpu, now = cpu_seconds(pid), time.monotonic()
        samples.append((cpu - last_cpu) / (now - last_time))
        last_cpu, last_time = cpu, now
    elapsed = last_time - window_start
    calls = control.counters()["calls"].get("getFolderListRequest", 0) - calls_before
    cpu_used = last_cpu - cpu_before
    rss = memory_kib(pid, "VmRSS")
    peak = memory_kib(pid, "VmHWM")

    quiet = sorted(samples)[: len(samples) // 2]
    busy = sum(1 for s in samples if s > 0.05) * 0.25 / args.intervals
    print(f"gateway RSS: {rss / 1024:.1f} MiB with the streams open "
          f"({(rss - rss_before) / args.streams:.1f} KiB a stream; {rss_before / 1024:.1f} MiB before; "
          f"peak {peak / 1024:.1f} MiB)")
    print(f"gateway CPU: {100 * cpu_used / elapsed:.1f} % of one core on average over {args.intervals} intervals; "
          f"between polls {100 * statistics.mean(quiet):.2f} % (the quieter half of the 250 ms samples); "
          f"busy {busy:.1f} s an interval")
    print(f"folder-list calls to GroupWise: {calls / args.intervals:.0f} per poll interval "
          f"({calls} in {args.intervals} intervals); chunks sent: {(chunks[0] - chunks_before) / args.intervals:.0f} "
          "per interval")
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


def main():
    poa = FakePoa(fixture=fixture())
    gateway = Gateway(groupwise=poa.url, pin=poa.pin, extra=["--poll-interval", str(args.interval)])
    try:
        asyncio.run(measure(gateway, poa, Control(poa)))
    finally:
        gateway.stop()
        poa.stop()


if __name__ == "__main__":
    main()
