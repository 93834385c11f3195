"""Sending a mail of 1 MB (or MEGABYTES) with two attachments through the gateway, one send after
the other on one kept-alive connection, next to the sendItemRequest the gateway made, sent as it
stands straight to the POA; the gateway's time beyond the POA's and its CPU per send and per MB;
and the gateway's memory for it: its peak above its size at rest.

  python3 bench/load/send_mail.py GATEWAY_PORT GATEWAY_PID POA_URL USER PASSWORD [SENDS [MEGABYTES]]
      [--send SendOnly|SendAndSaveCopy|draft] [--poa-pid PID]

--send: a CreateItem with MimeContent and that MessageDisposition (SendOnly by default), or "draft":
the mail saved as a draft first (CreateItem SaveOnly), then sent by SendItem, as Outlook sends a
mail it has saved; the times and the CPU are then those of the SendItem, the draft's save is
given apart. --poa-pid: the POA's CPU for the sends straight to it as well.

The recipient is outside the fake post office, so only the sender's sent item is kept per send."""

import argparse
import base64
import http.client
import re
import json
import os
import ssl
import statistics
import sys
import time
import urllib.parse
import urllib.request

arguments = argparse.ArgumentParser()
for name in ("port", "pid", "poa_url", "user", "password"):
    arguments.add_argument(name)
arguments.add_argument("sends", nargs="?", type=int, default=20)
arguments.add_argument("megabytes", nargs="?", type=int, default=1)
arguments.add_argument("--send", choices=("SendOnly", "SendAndSaveCopy", "draft"), default="SendOnly")
arguments.add_argument("--poa-pid")
options = arguments.parse_intermixed_args()
port, pid, poa_url, user, password = options.port, options.pid, options.poa_url, options.user, options.password
sends, megabytes = options.sends, options.megabytes
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def memory(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def cpu_seconds(process=None):
    """The CPU time so far of the gateway (or `process`): of its threads, to the nanosecond (the
    process's own count goes in steps of 10 ms)."""
    total = 0
    for task in os.listdir(f"/proc/{process or pid}/task"):
        try:
            with open(f"/proc/{process or pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that has ended since
            pass
    return total / 1e9


def page_faults():
    """The gateway's minor page faults so far: pages it touched for the first time."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def mime_message(size):
    """A multipart mail of about `size` bytes: a text body and two attachments of random bytes."""
    body = "Hallo,\r\n\r\nanbei die beiden Dateien.\r\n\r\nGruß\r\nAnna\r\n"
    raw = [os.urandom(size * 3 // 8), os.urandom(size * 3 // 8)]

    def lines(data):
        text = base64.b64encode(data).decode()
        return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))

    parts = [f"Content-Type: text/plain; charset=utf-8\r\n\r\n{body}"]
    for i, data in enumerate(raw):
        parts.append(f'Content-Type: application/octet-stream; name="anhang-{i}.bin"\r\n'
                     f'Content-Disposition: attachment; filename="anhang-{i}.bin"\r\n'
                     f"Content-Transfer-Encoding: base64\r\n\r\n{lines(data)}")
    boundary = "grenze-kestrowin-bench"
    text = (f"From: {user} <{user}@example.org>\r\nTo: Extern <extern@example.org>\r\nSubject: Zwei Anhänge\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"{boundary}\"\r\n\r\n"
            + "".join(f"--{boundary}\r\n{p}\r\n" for p in parts) + f"--{boundary}--\r\n")
    return text.encode()


mime = mime_message(megabytes << 20)
disposition = "SaveOnly" if options.send == "draft" else options.send
saved = '<m:SavedItemFolderId><t:DistinguishedFolderId Id="drafts"/></m:SavedItemFolderId>' if options.send == "draft" else ""


def envelope_of(operation):
    return ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages"'
            ' xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><soap:Body>'
            + operation + '</soap:Body></soap:Envelope>').encode()


envelope = envelope_of(f'<m:CreateItem MessageDisposition="{disposition}">{saved}<m:Items><t:Message>'
                       '<t:MimeContent CharacterSet="UTF-8">' + base64.b64encode(mime).decode()
                       + '</t:MimeContent></t:Message></m:Items></m:CreateItem>')
headers = {"Content-Type": "text/xml; charset=utf-8",
           "Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}
small = envelope.replace(base64.b64encode(mime), b"")  # a CreateItem that sends nothing: a warm-up


def post(connection, path, body, extra=None):
    """The time of one request, and its answer."""
    started = time.perf_counter()
    connection.request("POST", path, body=body, headers={**headers, **(extra or {})})
    response = connection.getresponse()
    answer = response.read()
    elapsed = time.perf_counter() - started
    if response.status != 200 or b"ResponseClass=\"Error\"" in answer and body is not small:
        raise RuntimeError(f"{response.status}: {answer[:600]!r}")
    return elapsed, answer


gateway = http.client.HTTPSConnection("127.0.0.1", int(port), context=context, timeout=120)
post(gateway, "/EWS/Exchange.asmx", small)  # logs in and fetches the folder list
at_rest, peak_before = memory("VmRSS"), memory("VmHWM")
through_gateway, cpu, faults, saving, saving_cpu, peak = [], [], [], [], 0.0, None
for _ in range(sends):
    if options.send == "draft":
        started_cpu = cpu_seconds()
        elapsed, answer = post(gateway, "/EWS/Exchange.asmx", envelope)
        saving.append(elapsed)
        saving_cpu += cpu_seconds() - started_cpu
        draft = re.search(rb'<t:ItemId Id="([^"]+)"', answer).group(1).decode()
        request = envelope_of(f'<m:SendItem SaveItemToFolder="true"><m:ItemIds><t:ItemId Id="{draft}"/></m:ItemIds>'
                              '</m:SendItem>')
    else:
        request = envelope
    started_cpu, started_faults = cpu_seconds(), page_faults()
    through_gateway.append(post(gateway, "/EWS/Exchange.asmx", request)[0])
    cpu.append(cpu_seconds() - started_cpu)
    faults.append(page_faults() - started_faults)
    if peak is None:
        peak = memory("VmHWM")
cpu_per_send = sum(cpu) / sends

# The gateway's own sendItemRequest, replayed as it stands (its session is still valid).
control = poa_url.rsplit("/soap", 1)[0] + "/control/requests"
with urllib.request.urlopen(control, context=context) as response:
    logged = [r for r in json.loads(response.read()) if r["method"] == "sendItemRequest"][-1]
target = urllib.parse.urlsplit(poa_url)
poa = http.client.HTTPSConnection(target.hostname, target.port, context=context, timeout=120)
poa_cpu_before = cpu_seconds(options.poa_pid) if options.poa_pid else 0
straight = [post(poa, target.path, logged["body"].encode(), {"SOAPAction": '"sendItemRequest"'})[0] for _ in range(sends)]
poa_cpu_per_send = (cpu_seconds(options.poa_pid) - poa_cpu_before) / sends if options.poa_pid else None

mb = 1 << 20
mail_mb = len(mime) / mb
label = {"draft": "gateway SendItem of a draft"}.get(options.send, f"gateway CreateItem {options.send}")
print(f"mail {mail_mb:.2f} MB (MIME), CreateItem request {len(envelope) / mb:.2f} MB, "
      f"sendItemRequest {len(logged['body']) / mb:.2f} MB")
for label, times in ((label, through_gateway), ("POA sendItemRequest", straight)):
    print(f"{label:<28} median {statistics.median(times) * 1000:7.1f} ms   max {max(times) * 1000:7.1f} ms   ({sends} sends)")
if saving:
    print(f"{'(the draft saved first)':<28} median {statistics.median(saving) * 1000:7.1f} ms, "
          f"gateway CPU {saving_cpu / sends * 1000:.1f} ms per save")
beyond = (statistics.median(through_gateway) - statistics.median(straight)) * 1000
print(f"gateway beyond the POA: {beyond:.1f} ms per send = {beyond / mail_mb:.1f} ms per MB of mail")
poa_per_mb = statistics.median(straight) * 1000 / mail_mb
# The first send takes fresh pages from the system for all its buffers, as every send does after
# the gateway has given freed pages back (every 10 s); the following ones reuse them.
first, following = cpu[0] * 1000, statistics.median(cpu[1:]) * 1000 if sends > 1 else cpu[0] * 1000
print(f"gateway CPU per send: mean {cpu_per_send * 1000:.1f} ms = {cpu_per_send * 1000 / mail_mb:.1f} ms per MB; "
      f"the first {first:.0f} ms = {first / mail_mb:.1f} ms per MB ({faults[0] * 4096 / mb:.0f} MB of fresh pages), "
      f"the following median {following:.0f} ms = {following / mail_mb:.1f} ms per MB")
print(f"POA straight: {poa_per_mb:.1f} ms per MB" +
      (f", POA CPU {poa_cpu_per_send * 1000 / mail_mb:.1f} ms per MB" if poa_cpu_per_send is not None else "") +
      f"; gateway CPU per MB / POA time per MB: mean {cpu_per_send * 1000 / mail_mb / poa_per_mb:.2f}, "
      f"first {first / mail_mb / poa_per_mb:.2f}, following {following / mail_mb / poa_per_mb:.2f}")
print(f"gateway memory: {at_rest / mb:.1f} MB at rest, peak {max(peak, peak_before) / mb:.1f} MB; "
      f"the first send raised the peak by {(peak - max(at_rest, peak_before)) / mb:.1f} MB over the larger of "
      f"rest and earlier peak, {(peak - at_rest) / mb:.1f} MB over rest = {(peak - at_rest) / len(mime):.1f}x the mail")
