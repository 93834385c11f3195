"""Get/SetUserOofSettings end to end against the fake POA's vacation rules: reading without a rule,
scheduling (a new rule with the local days), changing it (the rule's id), switching from scheduled to
enabled (the stored days deleted), the external reply for outsiders, the own mailbox named by any
address GroupWise ties to the user, and refusals that leave the rule alone. The gateway runs in
Europe/Berlin; every answer is checked against Microsoft's EWS schema."""

import json
import os
import xml.etree.ElementTree as ET

from ews import NS, GatewayTestCase, body_element, messages, post
from kwtest import SAMPLE_MAILBOX, scratch_dir


def mailbox_fixture():
    """The sample mailbox, with an alias for anna and two more users: dora, whose login reports no
    address (the directory knows one), and eva, whose login reports hers with blanks around it."""
    with open(SAMPLE_MAILBOX, encoding="utf-8") as f:
        mailbox = json.load(f)
    anna = next(u for u in mailbox["users"] if u["name"] == "anna")
    anna["aliases"] = ["a.baecker@kestrowin.test"]
    mailbox["users"] += [
        {"name": "dora", "password": "Dora-Urlaub-25", "displayName": "Dora Dietz",
         "aliases": ["dora.dietz@kestrowin.test"]},
        {"name": "eva", "password": "Eva-Urlaub-25", "displayName": "Eva Engel", "email": " eva.engel@kestrowin.test\n"},
    ]
    path = os.path.join(scratch_dir("kw-oof-"), "mailbox.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(mailbox, f)
    return path


def get_oof(address):
    return (f"<m:GetUserOofSettingsRequest><t:Mailbox><t:Address>{address}</t:Address></t:Mailbox>"
            "</m:GetUserOofSettingsRequest>")


def set_oof(address, state, audience="None", start=None, end=None, internal=None, external=None):
    duration = ""
    if start or end:
        duration = "<t:Duration>" + (f"<t:StartTime>{start}</t:StartTime>" if start else "") + \
                   (f"<t:EndTime>{end}</t:EndTime>" if end else "") + "</t:Duration>"
    replies = ""
    if internal is not None:
        replies += f"<t:InternalReply><t:Message>{internal}</t:Message></t:InternalReply>"
    if external is not None:
        replies += f"<t:ExternalReply><t:Message>{external}</t:Message></t:ExternalReply>"
    return (f"<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>{address}</t:Address></t:Mailbox>"
            f"<t:UserOofSettings><t:OofState>{state}</t:OofState><t:ExternalAudience>{audience}</t:ExternalAudience>"
            f"{duration}{replies}</t:UserOofSettings></m:SetUserOofSettingsRequest>")


def oof(answer):
    """(OofState, ExternalAudience, StartTime, EndTime, internal message, external message)."""
    settings = body_element(answer).find("t:OofSettings", NS)
    text = lambda path: settings.find(path, NS).text or ""
    return (text("t:OofState"), text("t:ExternalAudience"), text("t:Duration/t:StartTime"),
            text("t:Duration/t:EndTime"), text("t:InternalReply/t:Message"), text("t:ExternalReply/t:Message"))


class OutOfOffice(GatewayTestCase):
    gateway_options = {"tz": "Europe/Berlin"}

    @classmethod
    def setUpClass(cls):
        cls.poa_options = {"fixture": mailbox_fixture()}
        super().setUpClass()

    def account(self, name):
        password = dict(self.poa.users)[name]
        return name, password, {"anna": "anna.baecker@kestrowin.test", "ben": "ben.krueger@kestrowin.test",
                                "claire": "claire.whitfield@kestrowin.test"}[name]

    def ews(self, user, password, operation):
        status, _, body = post(self.gateway, user, password, operation)
        self.assertEqual(status, 200, body)
        self.answers.append(body)
        return body

    def rules(self, user):
        return [r for r in self.control.mailbox(user)["rules"] if r["type"] == "VacationRule"]

    def sent(self, *methods):
        return [r for r in self.control.requests() if r["method"] in methods]

    def test_schedule_change_and_enable_a_rule_of_a_user_without_one(self):
        user, password, address = self.account("ben")
        state, audience, _, _, internal, external = oof(self.ews(user, password, get_oof(address)))
        self.assertEqual((state, audience, internal, external), ("Disabled", "None", "", ""))

        self.control.call("/clear-requests", {})
        answer = self.ews(user, password, set_oof(address, "Scheduled", start="2025-06-30T23:30:00Z",
                                                  end="2025-07-04T12:00:00Z", internal="Bin im Urlaub."))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        created = self.sent("createItemRequest")
        self.assertEqual(len(created), 1)
        # Days of Berlin: 23:30 UTC on 30 June is already 1 July there.
        self.assertIn("<types:startDate>2025-07-01</types:startDate><types:endDate>2025-07-04</types:endDate>",
                      created[0]["methodElementXml"])
        [rule] = self.rules(user)
        self.assertEqual((rule["startDate"], rule["endDate"], rule["subject"], rule["message"]),
                         ("2025-07-01", "2025-07-04", "Abwesenheitsnotiz", "Bin im Urlaub."))
        # GroupWise replies all of 4 July: the replies stop at the midnight after it.
        self.assertEqual(oof(self.ews(user, password, get_oof(address)))[:4],
                         ("Scheduled", "None", "2025-06-30T22:00:00Z", "2025-07-04T22:00:00Z"))

        self.control.call("/clear-requests", {})
        self.ews(user, password, set_oof(address, "Scheduled", start="2025-08-01T06:00:00Z",
                                         end="2025-08-15T06:00:00Z", internal="Wieder im Urlaub."))
        [changed] = self.sent("modifyItemRequest", "createItemRequest")
        self.assertEqual(changed["method"], "modifyItemRequest")
        self.assertIn(f"<id>{rule['id']}</id>", changed["methodElementXml"])
        [rule] = self.rules(user)
        self.assertEqual((rule["startDate"], rule["endDate"]), ("2025-08-01", "2025-08-15"))

        # On without a window: GroupWise must forget the old days, or the reply would never fire.
        self.control.call("/clear-requests", {})
        self.ews(user, password, set_oof(address, "Enabled", start="2025-08-01T06:00:00Z",
                                         end="2025-08-15T06:00:00Z", internal="Zurzeit nicht erreichbar."))
        [changed] = self.sent("modifyItemRequest")
        self.assertIn("<types:delete", changed["methodElementXml"])
        [rule] = self.rules(user)
        self.assertEqual((rule["enabled"], rule["startDate"], rule["endDate"]), (True, "", ""))
        self.assertEqual(oof(self.ews(user, password, get_oof(address)))[0], "Enabled")

    def test_outsiders_get_the_external_reply(self):
        user, password, address = self.account("anna")
        self.ews(user, password, set_oof(address, "Enabled", audience="All",
                                         internal="Intern: erreichbar unter 0171 555 2233.",
                                         external="Ich bin nicht im Büro &amp; melde mich später."))
        [rule] = self.rules(user)
        self.assertEqual((rule["replyToExternalUsers"], rule["message"]),
                         (True, "Ich bin nicht im Büro & melde mich später."))
        state, audience, _, _, internal, external = oof(self.ews(user, password, get_oof(address)))
        self.assertEqual((state, audience, external), ("Enabled", "All", "Ich bin nicht im Büro & melde mich später."))
        self.assertEqual(internal, external)
        # Outlook sends both texts; an empty external one leaves the internal one for everyone, and
        # an internal one alone is stored whoever gets it.
        for audience, replies in (("All", {"internal": "Bin weg.", "external": ""}), ("Known", {"internal": "Wieder weg."})):
            with self.subTest(audience=audience, replies=replies):
                answer = self.ews(user, password, set_oof(address, "Enabled", audience=audience, **replies))
                self.assertEqual(messages(answer), [("Success", "NoError", None)])
                [rule] = self.rules(user)
                self.assertEqual((rule["replyToExternalUsers"], rule["message"]), (True, replies["internal"]))

    def test_refusals_leave_the_rule_alone(self):
        user, password, address = self.account("claire")
        cases = [
            ("another mailbox", set_oof("anna.baecker@kestrowin.test", "Enabled", internal="Weg."), "ErrorAccessDenied"),
            ("a schedule without its end", set_oof(address, "Scheduled", start="2025-08-01T06:00:00Z", internal="Weg."),
             "ErrorInvalidRequest"),
            ("a schedule that ends before it starts",
             set_oof(address, "Scheduled", start="2025-08-15T06:00:00Z", end="2025-08-01T06:00:00Z", internal="Weg."),
             "ErrorInvalidScheduledOofDuration"),
            ("no settings", f"<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>{address}</t:Address></t:Mailbox>"
                            "</m:SetUserOofSettingsRequest>", "ErrorInvalidRequest"),
        ]
        for name, request, code in cases:
            with self.subTest(name):
                self.control.call("/clear-requests", {})
                answer = self.ews(user, password, request)
                [(response_class, response_code, _)] = messages(answer)
                self.assertEqual((response_class, response_code), ("Error", code))
                self.assertEqual(self.sent("getRuleListRequest", "createItemRequest", "modifyItemRequest"), [])
        self.assertEqual(self.rules(user), [])
        # The own address in another case is the own mailbox.
        answer = self.ews(user, password, set_oof(address.upper(), "Disabled", internal="Bis bald."))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])

    def test_the_own_mailbox_in_any_form_groupwise_knows(self):
        cases = [
            ("an alias GroupWise resolves to the user", "anna", "A.Baecker@kestrowin.test", "NoError"),
            ("the reported address, reported with blanks", "eva", "eva.engel@kestrowin.test", "NoError"),
            ("none reported, one GroupWise resolves to the user", "dora", "dora.dietz@kestrowin.test", "NoError"),
            ("none reported, one GroupWise does not know", "dora", "dora@privat.example", "NoError"),
            ("none reported, another user's", "dora", "ben.krueger@kestrowin.test", "ErrorAccessDenied"),
            ("another user's alias", "claire", "a.baecker@kestrowin.test", "ErrorAccessDenied"),
        ]
        for name, user, address, code in cases:
            with self.subTest(name):
                before = self.rules(user)
                answer = self.ews(user, dict(self.poa.users)[user], set_oof(address, "Enabled", internal=name))
                [(_, response_code, _)] = messages(answer)
                self.assertEqual(response_code, code)
                if code == "NoError":
                    [rule] = self.rules(user)
                    self.assertEqual((rule["enabled"], rule["message"]), (True, name))
                else:
                    self.assertEqual(self.rules(user), before)

    def test_an_expired_session_is_renewed_for_the_read(self):
        user, password, address = self.account("anna")
        logins = self.control.counters()["logins"]
        self.control.call("/expire", {})
        answer = self.ews(user, password, get_oof(address))
        self.assertEqual(messages(answer), [("Success", "NoError", None)])
        self.assertEqual(self.control.counters()["logins"], logins + 1)


if __name__ == "__main__":
    import unittest
    unittest.main()
