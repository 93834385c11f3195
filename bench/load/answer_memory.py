"""The gateway's peak memory for answers of large content: GetItem with MIME content of a mail with
a body of MEGABYTES (default 50), alone and four at once, and GetAttachment of an attachment of
that size. Each case runs on a fresh gateway against a fake POA of its own; the figure is the
gateway's peak (VmHWM) above its size at rest after a warm-up request, and that peak over the
content's size.

  python3 bench/load/answer_memory.py [MEGABYTES] [EXTRA GATEWAY OPTIONS...]

Run from the project folder; the binaries come from build/release, or from KW_GATEWAY and
KW_FAKE_POA when set (a sanitizer build measures with ASAN_OPTIONS=quarantine_size_mb=0, so
that freed memory is not held back)."""

import base64
import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 50
extra = sys.argv[2:]
size = megabytes << 20
mb = 1 << 20
gateway_binary = os.environ.get("KW_GATEWAY", "build/release/kestrowin")
poa_binary = os.environ.get("KW_FAKE_POA", "build/release/fake-poa")
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
work = tempfile.mkdtemp()
user, password = "gross", "Gross-Mail-50"


def ews_id(kind, value):
    return base64.b64encode(f"{kind}:{value}".encode()).decode()


def mailbox():
    line = "Zeile mit etwas Text für eine große Mail, damit der Körper Gewicht hat.\n"
    body = (line * (size // len(line.encode()) + 1)).encode()[:size].decode("utf-8", "ignore")
    attachment = base64.b64encode(os.urandom(size)).decode()
    return {"users": [{"name": user, "password": password, "displayName": "Gross", "email": "gross@example.org",
                       "items": [{"key": "big", "type": "Mail", "subject": "Groß", "from": "Anna <anna@example.org>",
                                  "to": [user], "plain": body, "delivered": "2025-03-10T09:00:00Z"},
                                 {"key": "file", "type": "Mail", "subject": "Anhang", "to": [user],
                                  "plain": "siehe Anhang", "delivered": "2025-03-10T09:00:00Z",
                                  "attachments": [{"name": "daten.bin", "base64": attachment}]}]}]}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def wait_for(path, pattern):
    for _ in range(6000):
        if os.path.exists(path):
            found = re.search(pattern, open(path).read(), re.M)
            if found:
                return found
        time.sleep(0.1)
    raise RuntimeError(f"{path}: no {pattern}")


def envelope(operation):
    return ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages"'
            ' xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><soap:Body>'
            + operation + '</soap:Body></soap:Envelope>').encode()


def get_item(item_id, mime):
    return envelope('<m:GetItem><m:ItemShape><t:BaseShape>Default</t:BaseShape>'
                    f'<t:IncludeMimeContent>{"true" if mime else "false"}</t:IncludeMimeContent></m:ItemShape>'
                    f'<m:ItemIds><t:ItemId Id="{item_id}"/></m:ItemIds></m:GetItem>')


def get_attachment(attachment_id):
    return envelope(f'<m:GetAttachment><m:AttachmentIds><t:AttachmentId Id="{attachment_id}"/></m:AttachmentIds>'
                    '</m:GetAttachment>')


headers = {"Content-Type": "text/xml; charset=utf-8",
           "Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def post(port, body):
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=300)
    connection.request("POST", "/EWS/Exchange.asmx", body=body, headers=headers)
    response = connection.getresponse()
    answer = response.read()
    connection.close()
    return response.status, answer


fixture = os.path.join(work, "mailbox.json")
with open(fixture, "w") as f:
    json.dump(mailbox(), f)
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"], check=True, capture_output=True)
poa_out = os.path.join(work, "poa.out")
poa = subprocess.Popen([poa_binary, "--fixture", fixture], stdout=open(poa_out, "w"),
                       stderr=subprocess.STDOUT)
try:
    wait_for(poa_out, r"^bereit$")
    poa_url = wait_for(poa_out, r"^URL (.*)$").group(1)
    poa_pin = wait_for(poa_out, r"^SHA256 (.*)$").group(1)
    attachment = None

    def case(label, body, clients, content):
        global attachment
        port = free_port()
        gateway = subprocess.Popen([gateway_binary, "--host", "127.0.0.1", "--port", str(port),
                                    "--cert", f"{work}/cert.pem", "--key", f"{work}/key.pem", "--groupwise", poa_url,
                                    "--groupwise-cert-sha256", poa_pin, "--log-dir", ""] + extra,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, "TZ": "Europe/Berlin"})
        try:
            for _ in range(600):
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.1)
            status, answer = post(port, get_item(ews_id("I", f"file:{user}.mailbox"), False))  # warm-up
            if attachment is None:
                attachment = re.search(rb'AttachmentId Id="([^"]+)"', answer).group(1).decode()
            # The warm-up's own peak (the mail with the attachment is read whole) is not the case's.
            with open(f"/proc/{gateway.pid}/clear_refs", "w") as f:
                f.write("5")
            at_rest = memory(gateway.pid, "VmRSS")
            results = []
            threads = [threading.Thread(target=lambda: results.append(post(port, body() if callable(body) else body)))
                       for _ in range(clients)]
            started = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.perf_counter() - started
            peak = memory(gateway.pid, "VmHWM")
            busy = sum(1 for s, a in results if b"ErrorServerBusy" in a)
            sizes = sorted({len(a) for s, a in results})
            print(f"{label:<34} clients={clients}  peak +{(peak - at_rest) / mb:7.1f} MB = "
                  f"{(peak - at_rest) / content:4.1f}x the content   answers {'/'.join(f'{s / mb:.1f}' for s in sizes)} MB"
                  f"   busy {busy}   {elapsed:5.1f} s")
        finally:
            gateway.terminate()
            gateway.wait()

    item = ews_id("I", f"big:{user}.mailbox")
    print(f"== answer memory: a mail whose body is {megabytes} MB, and an attachment of {megabytes} MB")
    case("GetItem without MIME", get_item(item, False), 1, size)
    case("GetItem with MIME", get_item(item, True), 1, size)
    case("GetItem with MIME", get_item(item, True), 2, size)
    case("GetItem with MIME", get_item(item, True), 4, size)
    case("GetAttachment", lambda: get_attachment(attachment), 1, size)
    case("GetAttachment", lambda: get_attachment(attachment), 4, size)
finally:
    poa.terminate()
    poa.wait()
