"""The EWS endpoint, the probe and Autodiscover, end to end: the gateway binary against the fake POA."""

import base64
import glob
import json
import os
import re
import stat
import unittest
import xml.etree.ElementTree as ET

from ews import NS, GatewayTestCase, body_element, envelope, messages, post, schema_problems
from kwtest import FakePoa, Gateway, basic, free_port, scratch_dir


def streaming_subscription(folders):
    return ("<m:StreamingSubscriptionRequest><t:FolderIds>" + (folders or '<t:DistinguishedFolderId Id="inbox"/>') +
            "</t:FolderIds><t:EventTypes><t:EventType>NewMailEvent</t:EventType></t:EventTypes>"
            "</m:StreamingSubscriptionRequest>")


GET_FOLDER_INBOX = ('<m:GetFolder><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>'
                    '<m:FolderIds><t:DistinguishedFolderId Id="inbox"/></m:FolderIds></m:GetFolder>')


class Endpoint(GatewayTestCase):
    log_dir = scratch_dir("kw-rec-")
    gateway_options = {"log_dir": os.path.join(log_dir, "mitschnitt")}

    def tearDown(self):
        self.control.clear()

    def ews(self, operation, user=None, password=None, path="/EWS/Exchange.asmx", validate=True):
        """Posts an operation; answers of real EWS operations are checked against the schema at the end."""
        status, headers, body = post(self.gateway, user or self.user, password or self.password, operation, path)
        if status == 200 and validate:
            self.answers.append(body)
        return status, headers, body

    def logins(self):
        return self.control.counters()["logins"]

    def fresh_gateway(self):
        """A gateway with an empty session pool, so that nothing is cached from earlier tests."""
        gateway = Gateway(groupwise=self.poa.url, pin=self.poa.pin)
        self.addCleanup(gateway.stop)
        return gateway

    def test_missing_or_malformed_credentials_get_401_without_reaching_groupwise(self):
        before = self.logins()
        cases = {
            "no header": {},
            "another scheme": {"Authorization": "Bearer abc"},
            "no colon": {"Authorization": "Basic " + base64.b64encode(b"anna").decode()},
            "empty password": {"Authorization": basic("anna", "")},
            "domain only": {"Authorization": basic("KESTROWIN\\", "x")},
            "not base64": {"Authorization": "Basic !!!"},
            # The login could not carry these unchanged: another password would be tried.
            "control character in the password": {"Authorization": basic(self.user, self.password + "\x01")},
            "line feed in the user name": {"Authorization": basic(self.user + "\n", self.password)},
        }
        for name, headers in cases.items():
            with self.subTest(name):
                status, response_headers, body = self.gateway.request("POST", "/EWS/Exchange.asmx", body=b"<x/>",
                                                                      headers=headers)
                self.assertEqual(status, 401)
                self.assertEqual(response_headers["www-authenticate"], 'Basic realm="kestrowin"')
                self.assertEqual(body, "Anmeldung erforderlich".encode())
        self.assertEqual(self.logins(), before)

    def test_bodies_without_an_operation_get_400_without_reaching_groupwise(self):
        before = self.logins()
        flood = b'<s:Envelope xmlns:s="urn:x"><s:Body><m:GetFolder xmlns:m="urn:m">' + b"<a/>" * 300000 + \
            b"</m:GetFolder></s:Body></s:Envelope>"
        with_dtd = b'<!DOCTYPE s [<!ENTITY e "x">]><s:Envelope xmlns:s="urn:x"><s:Body><GetFolder/></s:Body></s:Envelope>'
        for body in [b"not xml", b"<Envelope/>", b'<s:Envelope xmlns:s="urn:x"><s:Body>  </s:Body></s:Envelope>',
                     flood, with_dtd]:
            with self.subTest(body=body[:80]):
                status, _, answer = self.gateway.request(
                    "POST", "/EWS/Exchange.asmx", body=body,
                    headers={"Authorization": basic(self.user, self.password)})
                self.assertEqual(status, 400)
                self.assertIn(b"<h:ServerVersionInfo MajorVersion=\"15\"", answer)
                self.assertTrue(answer.endswith(b"<s:Body></s:Body></s:Envelope>"), answer)
        self.assertEqual(self.logins(), before)

    def test_every_ews_path_answers_post_and_the_probe(self):
        for path in ["/EWS/Exchange.asmx", "/ews/Exchange.asmx", "/ews/exchange.asmx", "/EWS/exchange.asmx"]:
            with self.subTest(path=path):
                status, _, body = self.ews(GET_FOLDER_INBOX, path=path)
                self.assertEqual(status, 200)
                self.assertEqual(messages(body), [("Success", "NoError", None)])
                status, headers, page = self.gateway.request(
                    "GET", path, headers={"Authorization": basic(self.user, self.password)})
                self.assertEqual((status, page), (200, b"<html><body>Exchange Web Services</body></html>"))
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")

    def test_refused_login_gets_401_and_a_line(self):
        status, _, _ = self.ews(GET_FOLDER_INBOX, password="falsch")
        self.assertEqual(status, 401)
        self.gateway.wait_for_line(lambda l: l.startswith("Anmeldung bei GroupWise abgelehnt (Code "))
        # Other wrong credentials: the ones just refused would not reach GroupWise again so soon.
        status, _, _ = self.gateway.request("GET", "/EWS/Exchange.asmx",
                                            headers={"Authorization": basic(self.user, "auch falsch")})
        self.assertEqual(status, 401)
        self.gateway.wait_for_line(lambda l: l.startswith("Anmeldung bei GroupWise abgelehnt: GroupWise-Fehler "))

    def test_windows_domain_prefix_is_dropped(self):
        status, _, body = self.ews(GET_FOLDER_INBOX, user="KESTROWIN\\" + self.user)
        self.assertEqual(status, 200)
        self.assertEqual(messages(body), [("Success", "NoError", None)])

    def test_operations_without_a_handler_and_the_fixed_answers(self):
        status, _, body = self.ews("<m:getfolder/>", validate=False)
        self.assertEqual(status, 200)
        self.assertEqual(messages(body), [("Error", "ErrorInvalidOperation",
                                           "getfolder wird von Kestrowin noch nicht unterstützt.")])
        _, _, body = self.ews("<m:GetAppManifests/>")
        self.assertIn(b'<m:GetAppManifestsResponse ResponseClass="Success"', body)
        self.assertIn(b"<m:Apps/>", body)
        _, _, body = self.ews("<m:GetAppMarketplaceUrl/>")
        self.assertIn(b"<m:MessageText>Kein Add-in-Katalog in Kestrowin.</m:MessageText>", body)

    def test_unserved_operations_and_empty_changes_answer_valid_errors(self):
        # (request, the response element, its code): an operation whose response is itself the
        # one message answers in that shape, under the name the schema gives it; item operations
        # carry the empty Items element even when they fail.
        cases = [
            ('<m:CopyItem><m:ToFolderId><t:DistinguishedFolderId Id="inbox"/></m:ToFolderId><m:ItemIds>'
             '<t:ItemId Id="STptMTphbm5hLm1haWxib3g="/></m:ItemIds></m:CopyItem>', "CopyItemResponse",
             "ErrorInvalidOperation"),
            ("<m:GetServiceConfiguration><m:RequestedConfiguration><m:ConfigurationName>MailTips</m:ConfigurationName>"
             "</m:RequestedConfiguration></m:GetServiceConfiguration>", "GetServiceConfigurationResponse",
             "ErrorInvalidOperation"),
            ("<m:GetMailTips><m:SendingAs><t:EmailAddress>anna.baecker@kestrowin.test</t:EmailAddress></m:SendingAs>"
             "<m:Recipients><t:Mailbox><t:EmailAddress>ben.krueger@kestrowin.test</t:EmailAddress></t:Mailbox>"
             "</m:Recipients><m:MailTipsRequested>OutOfOfficeMessage</m:MailTipsRequested></m:GetMailTips>",
             "GetMailTipsResponse", "ErrorInvalidOperation"),
            ('<m:UpdateItem ConflictResolution="AutoResolve" MessageDisposition="SaveOnly"><m:ItemChanges/>'
             "</m:UpdateItem>", "UpdateItemResponse", "ErrorInvalidRequest"),
            ('<m:UpdateItem ConflictResolution="AutoResolve" MessageDisposition="SaveOnly"/>', "UpdateItemResponse",
             "ErrorInvalidRequest"),
        ]
        bodies = []
        for request, element, code in cases:
            with self.subTest(element):
                self.control.call("/clear-requests", {})
                status, _, body = self.ews(request, validate=False)
                self.assertEqual(status, 200)
                answer = body_element(body)
                self.assertEqual(answer.tag, "{%s}%s" % (NS["m"], element))
                if "ResponseClass" in answer.attrib:  # the response is itself the one message
                    answered = [(answer.attrib["ResponseClass"], answer.find("m:ResponseCode", NS).text)]
                else:
                    answered = [m[:2] for m in messages(body)]
                self.assertEqual(answered, [("Error", code)])
                self.assertEqual([r["method"] for r in self.control.requests() if r["method"] != "loginRequest"], [])
                bodies.append(body)
        self.assertEqual(schema_problems(bodies), "")

    def test_another_users_mailbox_is_refused_and_left_alone(self):
        ben, ben_password = "ben", dict(self.poa.users)["ben"]
        bens = "ben.krueger@kestrowin.test"
        _, _, body = self.ews(f"<m:Subscribe>{streaming_subscription('')}</m:Subscribe>", user=ben,
                              password=ben_password)
        bens_subscription = body_element(body).find(".//m:SubscriptionId", NS).text

        def folder(name, address):
            mailbox = f"<t:Mailbox><t:EmailAddress>{address}</t:EmailAddress></t:Mailbox>" if address else ""
            return f'<t:DistinguishedFolderId Id="{name}">{mailbox}</t:DistinguishedFolderId>'

        def draft(address):
            return ('<m:CreateItem MessageDisposition="SaveOnly"><m:SavedItemFolderId>' + folder("drafts", address) +
                    "</m:SavedItemFolderId><m:Items><t:Message><t:Subject>Entwurf</t:Subject></t:Message>"
                    "</m:Items></m:CreateItem>")

        def oof(address):
            return (f"<m:GetUserOofSettingsRequest><t:Mailbox><t:Address>{address}</t:Address></t:Mailbox>"
                    "</m:GetUserOofSettingsRequest>")

        def unsubscribe(subscription):
            return f"<m:Unsubscribe><m:SubscriptionId>{subscription}</m:SubscriptionId></m:Unsubscribe>"

        # (case, request, code, what GroupWise got): anna names ben's mailbox (an address is only
        # looked up in the directory) or subscription; her own address in another case is her own.
        cases = [
            ("GetUserOofSettings of ben", oof(bens), "ErrorAccessDenied", ["resolveRequest"]),
            ("GetUserOofSettings of her own", oof("Anna.Baecker@kestrowin.test"), "NoError", ["getRuleListRequest"]),
            ("CreateItem in ben's Drafts", draft(bens), "ErrorFolderNotFound", []),
            ("CreateItem in her own Drafts", draft("ANNA.BAECKER@kestrowin.test"), "NoError", ["createItemRequest"]),
            ("Subscribe to ben's inbox", f"<m:Subscribe>{streaming_subscription(folder('inbox', bens))}</m:Subscribe>",
             "ErrorFolderNotFound", []),
            ("Subscribe to her own inbox", "<m:Subscribe>" +
             streaming_subscription(folder("inbox", "anna.baecker@kestrowin.test")) + "</m:Subscribe>", "NoError", []),
            ("Unsubscribe of ben's subscription", unsubscribe(bens_subscription), "ErrorSubscriptionNotFound", []),
            ("Unsubscribe of an unknown id", unsubscribe("unbekannt"), "ErrorSubscriptionNotFound", []),
        ]
        for name, request, code, sent in cases:
            with self.subTest(name):
                self.control.call("/clear-requests", {})
                status, _, body = self.ews(request)
                self.assertEqual(status, 200)
                self.assertEqual([m[1] for m in messages(body)], [code])
                methods = [r["method"] for r in self.control.requests()
                           if r["method"] not in ("loginRequest", "getFolderListRequest", "getAddressBookListRequest")]
                self.assertEqual(methods, sent)
        # Ben's subscription is still his to end.
        _, _, body = self.ews(unsubscribe(bens_subscription), user=ben, password=ben_password)
        self.assertEqual(messages(body), [("Success", "NoError", None)])

    def test_notification_operations_are_never_recorded(self):
        folder = os.path.join(self.log_dir, "mitschnitt")
        # (operation, answer, recorded): only the exact names belong to the notification service.
        cases = [
            ("Subscribe", ("Error", "ErrorInvalidSubscriptionRequest",
                           "Kestrowin unterstützt nur Streaming-Benachrichtigungen."), False),
            ("Unsubscribe", ("Success", "NoError", None), False),
            ("GetStreamingEvents", ("Error", "ErrorSubscriptionNotFound", "Unbekannte Subscription."), False),
            ("subscribe", ("Error", "ErrorInvalidOperation", "subscribe wird von Kestrowin noch nicht unterstützt."),
             True),
        ]
        for name, answer, recorded in cases:
            with self.subTest(name):
                status, _, body = self.ews(f"<m:{name}/>", validate=not recorded)
                self.assertEqual(status, 200)
                self.assertEqual(messages(body), [answer])
                answers = glob.glob(os.path.join(folder, f"*-{name}-antwort.xml"))
                self.assertEqual(bool(answers), recorded, answers)

    def test_invalid_session_is_retried_once_with_a_new_login(self):
        gateway = self.fresh_gateway()
        post(gateway, self.user, self.password, "<m:GetAppManifests/>")  # logs in
        before = self.logins()
        self.control.call("/expire", {})
        status, _, body = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
        self.assertEqual(status, 200)
        self.assertEqual(messages(body), [("Success", "NoError", None)])
        self.assertEqual(self.logins(), before + 1)
        self.answers.append(body)

    def test_invalid_session_twice_ends_in_500(self):
        gateway = self.fresh_gateway()
        self.control.fault("getFolderListRequest", "status", code=53505, text="Invalid session", times=2)
        status, _, _ = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
        self.assertEqual(status, 500)

    def test_other_groupwise_failures_become_internal_server_errors(self):
        gateway = self.fresh_gateway()
        self.control.fault("getFolderListRequest", "status", code=59910, text="Fehler beim Lesen", times=1)
        status, _, body = post(gateway, self.user, self.password, GET_FOLDER_INBOX)
        self.assertEqual(status, 200)
        self.answers.append(body)
        self.assertEqual(messages(body), [("Error", "ErrorInternalServerError",
                                           "GroupWise-Fehler 59910: Fehler beim Lesen")])
        gateway.wait_for_line(lambda l: l == "GetFolder fehlgeschlagen: GroupWise-Fehler 59910: Fehler beim Lesen")

    def test_recordings_share_one_number_and_hold_no_credentials(self):
        self.ews(GET_FOLDER_INBOX)
        folder = os.path.join(self.log_dir, "mitschnitt")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        answers = sorted(glob.glob(os.path.join(folder, "*-GetFolder-antwort.xml")))
        self.assertTrue(answers)
        number = re.match(r".*Z-(\d+)-GetFolder-antwort\.xml$", answers[-1]).group(1)
        records = glob.glob(os.path.join(folder, f"*-{number}-GetFolder.txt"))
        self.assertEqual(len(records), 1, os.listdir(folder))
        for path in records + answers[-1:]:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(records[0], encoding="utf-8") as f:
            record = f.read()
        self.assertIn("\nAuthorization: Basic <entfernt>\n", record)
        self.assertNotIn(self.password, record)
        self.assertIn("\n# Antwort 200\n", record)

    def test_only_requests_with_accepted_credentials_are_recorded_whole(self):
        folder = os.path.join(self.log_dir, "mitschnitt")
        padding = "x" * (100 * 1024)
        # (credentials accepted, body, answer): a malformed body is refused before any login.
        cases = [
            (False, ("<soap:Body>" + padding).encode(), 400),
            (False, envelope(f"<m:GetAppManifests><!--{padding}--></m:GetAppManifests>"), 401),
            (True, envelope(f"<m:GetAppManifests><!--{padding}--></m:GetAppManifests>"), 200),
        ]
        for accepted, body, answer in cases:
            with self.subTest(accepted=accepted, answer=answer):
                before = set(glob.glob(os.path.join(folder, "*.txt")))
                password = self.password if accepted else "geraten"
                status, _, _ = self.gateway.request("POST", "/EWS/Exchange.asmx", body=body, headers={
                    "Authorization": basic(self.user, password), "Content-Type": "text/xml; charset=utf-8"})
                self.assertEqual(status, answer)
                records = [p for p in set(glob.glob(os.path.join(folder, "*.txt"))) - before
                           if f"# Antwort {answer}" in open(p, encoding="utf-8").read()]
                self.assertEqual(len(records), 1)
                with open(records[0], encoding="utf-8") as f:
                    record = f.read()
                self.assertEqual(padding in record, accepted)
                self.assertEqual("[ohne Anmeldung: weitere " in record, not accepted)


class GroupWiseUnreachable(unittest.TestCase):
    def test_connection_failure_answers_error_connection_failed(self):
        gateway = Gateway(groupwise=f"https://127.0.0.1:{free_port()}/soap")
        # An item operation's message also carries the (empty) Items element the schema asks for.
        get_item = ('<m:GetItem><m:ItemShape><t:BaseShape>Default</t:BaseShape></m:ItemShape><m:ItemIds>'
                    '<t:ItemId Id="STptMTphbm5hLm1haWxib3g="/></m:ItemIds></m:GetItem>')
        try:
            bodies = []
            for operation in (GET_FOLDER_INBOX, get_item):
                status, _, body = post(gateway, "anna", "x", operation)
                self.assertEqual(status, 200)
                self.assertEqual(messages(body), [("Error", "ErrorConnectionFailed", "GroupWise ist nicht erreichbar.")])
                bodies.append(body)
            gateway.wait_for_line(lambda l: l.startswith("GroupWise nicht erreichbar: Verbindung zu GroupWise fehlgeschlagen: "))
            self.assertEqual(schema_problems(bodies), "")
        finally:
            gateway.stop()


class Autodiscover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.poa = FakePoa()
        cls.user, cls.password = cls.poa.users[0]
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin, extra=["--public-url", "https://mail.example.org"])

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.poa.stop()

    def test_json_form(self):
        ews = {"Protocol": "EWS", "Url": "https://mail.example.org/EWS/Exchange.asmx"}
        cases = [("/autodiscover/autodiscover.json", 200), ("/autodiscover/autodiscover.json?Protocol=ews", 200),
                 ("/autodiscover/autodiscover.json/v1.0/anna@example.org?Protocol=EwS", 200),
                 ("/autodiscover/autodiscover.json?Protocol=ActiveSync", 400),
                 ("/autodiscover/autodiscover.json?Protocol=", 400)]
        for path, expected in cases:
            with self.subTest(path=path):
                status, headers, body = self.gateway.request("GET", path)
                self.assertEqual(status, expected)
                self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
                if expected == 200:
                    self.assertEqual(json.loads(body), ews)
                else:
                    self.assertEqual(json.loads(body)["ErrorCode"], "ProtocolNotSupported")

    def test_xml_form(self):
        request = ('<Autodiscover xmlns="http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006">'
                   '<Request><EMailAddress> a&amp;b@example.org </EMailAddress>'
                   '<AcceptableResponseSchema>http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a'
                   '</AcceptableResponseSchema></Request></Autodiscover>').encode()
        for path in ["/autodiscover/autodiscover.xml", "/Autodiscover/Autodiscover.xml"]:
            with self.subTest(path=path):
                status, _, _ = self.gateway.request("POST", path, body=request)
                self.assertEqual(status, 401)
                status, headers, body = self.gateway.request(
                    "POST", path, body=request, headers={"Authorization": basic(self.user, self.password)})
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/xml; charset=utf-8")
                text = body.decode()
                self.assertIn("      <EMailAddress>a&amp;amp;b@example.org</EMailAddress>\n", text)
                self.assertIn("        <Server>mail.example.org</Server>\n", text)
                self.assertIn("        <ServerVersion>73C189CB</ServerVersion>\n", text)
                self.assertIn("        <EwsUrl>https://mail.example.org/EWS/Exchange.asmx</EwsUrl>\n", text)
                self.assertTrue(text.endswith("</Autodiscover>"))
        status, _, _ = self.gateway.request("POST", "/autodiscover/autodiscover.xml", body=request,
                                            headers={"Authorization": basic(self.user, "falsch")})
        self.assertEqual(status, 401)
        status, _, _ = self.gateway.request("POST", "/autodiscover/autodiscover.xml", body=b"x" * 1048577,
                                            headers={"Authorization": basic(self.user, self.password)})
        self.assertEqual(status, 413)
        # Characters XML cannot carry are left out: the document stays well-formed.
        control = request.replace(b" a&amp;b@", b"\x01a\x1fb\x0c\x7f@")
        status, _, body = self.gateway.request("POST", "/autodiscover/autodiscover.xml", body=control,
                                               headers={"Authorization": basic(self.user, self.password)})
        self.assertEqual(status, 200)
        namespace = "{http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a}"
        user = ET.fromstring(body).find(f"{namespace}Response/{namespace}User")
        self.assertEqual(user.find(f"{namespace}EMailAddress").text, "ab\x7f@example.org")
        self.assertEqual(user.find(f"{namespace}DisplayName").text, "ab\x7f@example.org")


if __name__ == "__main__":
    unittest.main()
