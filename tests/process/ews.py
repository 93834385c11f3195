"""EWS requests for the process tests, and the check of answers against Microsoft's EWS schema."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import xml.etree.ElementTree as ET

from kwtest import SOURCE_DIR, FakePoa, Gateway, basic, unverified_context

NS = {
    "s": "http://schemas.xmlsoap.org/soap/envelope/",
    "m": "http://schemas.microsoft.com/exchange/services/2006/messages",
    "t": "http://schemas.microsoft.com/exchange/services/2006/types",
}
VALIDATE = os.path.join(SOURCE_DIR, "tests", "schema", "validate-ews")


def envelope(operation_xml, header=""):
    """`header`: more of the SOAP Header after the server version, such as a TimeZoneContext."""
    return ('<?xml version="1.0" encoding="utf-8"?>'
            f'<soap:Envelope xmlns:soap="{NS["s"]}" xmlns:m="{NS["m"]}" xmlns:t="{NS["t"]}">'
            f'<soap:Header><t:RequestServerVersion Version="Exchange2016"/>{header}</soap:Header>'
            f'<soap:Body>{operation_xml}</soap:Body></soap:Envelope>').encode()


def post(gateway, user, password, operation_xml, path="/EWS/Exchange.asmx", header=""):
    """One EWS request: (status, headers, body bytes)."""
    return gateway.request("POST", path, body=envelope(operation_xml, header),
                           headers={"Authorization": basic(user, password),
                                    "Content-Type": "text/xml; charset=utf-8"})


def body_element(answer):
    """The element inside the SOAP Body of an answer."""
    root = ET.fromstring(answer)
    body = root.find("s:Body", NS)
    return list(body)[0] if body is not None and len(body) else None


def messages(answer):
    """(ResponseClass, ResponseCode, MessageText) of every response message."""
    element = body_element(answer)
    out = []
    for message in element.iter():
        if message.tag.endswith("ResponseMessage") and "ResponseClass" in message.attrib:
            code = message.find("m:ResponseCode", NS)
            text = message.find("m:MessageText", NS)
            out.append((message.attrib["ResponseClass"], code.text if code is not None else None,
                        text.text if text is not None else None))
    return out


def schema_problems(answers):
    """Validates the Body element of each answer against Microsoft's EWS schema; returns the complaints.

    The schema is reference data kept beside the repository. Without it (or without xmllint) the
    check fails, unless KW_EWS_SCHEMA_OPTIONAL=1 says that this run may go without it (a run
    outside the repository's layout): then it is skipped with a warning on standard error."""
    if not answers:
        return ""
    with tempfile.TemporaryDirectory(prefix="kw-schema-") as folder:
        files = []
        for i, answer in enumerate(answers):
            path = os.path.join(folder, f"answer-{i}.xml")
            with open(path, "wb") as f:
                f.write(answer)
            files.append(path)
        result = subprocess.run([VALIDATE, *files], capture_output=True, text=True)
    if result.returncode == 2:
        if os.environ.get("KW_EWS_SCHEMA_OPTIONAL") == "1":
            print("EWS schema check skipped: " + result.stderr.strip(), file=sys.stderr)
            return ""
        return ("EWS schema check impossible (set KW_EWS_SCHEMA_OPTIONAL=1 to run without it): "
                + result.stderr.strip())
    return "" if result.returncode == 0 else result.stdout + result.stderr


class Control:
    """The fake POA's control endpoint."""

    def __init__(self, poa):
        base = poa.url.rsplit("/soap", 1)[0]
        self.base = base + "/control"
        self.context = unverified_context()

    def call(self, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.base + path, data=data, method="GET" if data is None else "POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=30) as response:
            return json.loads(response.read() or b"null")

    def fault(self, method, kind, **fields):
        return self.call("/fault", {"method": method, "kind": kind, **fields})

    def clear(self):
        return self.call("/clear", {})

    def counters(self):
        return self.call("/counters")

    def requests(self):
        return self.call("/requests")

    def mailbox(self, user):
        return self.call(f"/mailbox?user={user}")

    def change_mailbox(self, user, **change):
        return self.call("/mailbox", {"user": user, **change})


class GatewayTestCase(unittest.TestCase):
    """A gateway against its own fake POA for the whole class; the EWS answers collected in
    `answers` are checked against the schema when the class ends."""

    gateway_options = {}
    poa_options = {}

    @classmethod
    def setUpClass(cls):
        cls.poa = FakePoa(**cls.poa_options)
        cls.control = Control(cls.poa)
        cls.user, cls.password = cls.poa.users[0]
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin, **cls.gateway_options)
        cls.answers = []

    @classmethod
    def tearDownClass(cls):
        problems = schema_problems(cls.answers)
        cls.gateway.stop()
        cls.poa.stop()
        assert not problems, problems
