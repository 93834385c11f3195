"""Sending a mail of 1 MB (or MEGABYTES) with two attachments: a CreateItem (SendOnly, MimeContent)
through the gateway, one after the other on one kept-alive connection, next to the sendItemRequest
the gateway made, sent as it stands straight to the POA; the gateway's time beyond the POA's and its
CPU per send; and the gateway's memory for it: its peak above its size at rest.

  python3 bench/load/send_mail.py GATEWAY_PORT GATEWAY_PID POA_URL USER PASSWORD [SENDS [MEGABYTES]]

The recipient is outside the fake post office, so only the sender's sent item is kept per send."""

import base64
import http.client
import json
import os
import ssl
import statistics
import sys
import time
import urllib.parse
import urllib.request

port, pid, poa_url, user, password = sys.argv[1:6]
sends = int(sys.argv[6]) if len(sys.argv) > 6 else 20
megabytes = int(sys.argv[7]) if len(sys.argv) > 7 else 1
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def memory(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def cpu_seconds():
    """The gateway's CPU time so far, user and system."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
envelope = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages"'
            ' xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><soap:Body>'
            '<m:CreateItem MessageDisposition="SendOnly"><m:Items><t:Message><t:MimeContent CharacterSet="UTF-8">'
            + base64.b64encode(mime).decode() + '</t:MimeContent></t:Message></m:Items></m:CreateItem>'
            '</soap:Body></soap:Envelope>').encode()
headers = {"Content-Type": "text/xml; charset=utf-8",
           "Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}
small = envelope.replace(base64.b64encode(mime), b"")  # a CreateItem that sends nothing: a warm-up


def post(connection, path, body, extra=None):
    started = time.perf_counter()
    connection.request("POST", path, body=body, headers={**headers, **(extra or {})})
    response = connection.getresponse()
    answer = response.read()
    elapsed = time.perf_counter() - started
    if response.status != 200 or b"ResponseClass=\"Error\"" in answer and body is envelope:
        raise RuntimeError(f"{response.status}: {answer[:600]!r}")
    return elapsed


gateway = http.client.HTTPSConnection("127.0.0.1", int(port), context=context, timeout=120)
post(gateway, "/EWS/Exchange.asmx", small)  # logs in and fetches the folder list
at_rest, peak_before = memory("VmRSS"), memory("VmHWM")
cpu_before = cpu_seconds()
first = post(gateway, "/EWS/Exchange.asmx", envelope)
peak = memory("VmHWM")
through_gateway = [first] + [post(gateway, "/EWS/Exchange.asmx", envelope) for _ in range(sends - 1)]
cpu_per_send = (cpu_seconds() - cpu_before) / sends

# The gateway's own sendItemRequest, replayed as it stands (its session is still valid).
control = poa_url.rsplit("/soap", 1)[0] + "/control/requests"
with urllib.request.urlopen(control, context=context) as response:
    logged = [r for r in json.loads(response.read()) if r["method"] == "sendItemRequest"][-1]
target = urllib.parse.urlsplit(poa_url)
poa = http.client.HTTPSConnection(target.hostname, target.port, context=context, timeout=120)
straight = [post(poa, target.path, logged["body"].encode(), {"SOAPAction": '"sendItemRequest"'}) for _ in range(sends)]

mb = 1 << 20
print(f"mail {len(mime) / mb:.2f} MB (MIME), CreateItem request {len(envelope) / mb:.2f} MB, "
      f"sendItemRequest {len(logged['body']) / mb:.2f} MB")
for label, times in (("gateway CreateItem SendOnly", through_gateway), ("POA sendItemRequest", straight)):
    print(f"{label:<28} median {statistics.median(times) * 1000:7.1f} ms   max {max(times) * 1000:7.1f} ms   ({sends} sends)")
beyond = (statistics.median(through_gateway) - statistics.median(straight)) * 1000
print(f"gateway beyond the POA: {beyond:.1f} ms per send = {beyond / (len(mime) / mb):.1f} ms per MB of mail; "
      f"gateway CPU {cpu_per_send * 1000:.1f} ms per send")
print(f"gateway memory: {at_rest / mb:.1f} MB at rest, peak {max(peak, peak_before) / mb:.1f} MB; "
      f"the first send raised the peak by {(peak - max(at_rest, peak_before)) / mb:.1f} MB over the larger of "
      f"rest and earlier peak, {(peak - at_rest) / mb:.1f} MB over rest = {(peak - at_rest) / len(mime):.1f}x the mail")
