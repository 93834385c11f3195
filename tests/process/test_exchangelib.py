"""A real EWS client (Debian's python3-exchangelib) walks and syncs a sample user's folders through the
gateway, against the fake POA."""

import logging
import unittest

from kwtest import FakePoa, Gateway

try:
    from exchangelib import BASIC, DELEGATE, Account, Configuration, Credentials, Version
    from exchangelib.folders import Calendar, Contacts, Messages, Tasks
    from exchangelib.protocol import BaseProtocol, NoVerifyHTTPAdapter
    from exchangelib.version import EXCHANGE_2016
except ImportError:  # pragma: no cover - bootstrap installs it
    Account = None


@unittest.skipIf(Account is None, "python3-exchangelib is not installed")
class ExchangelibWalksTheFolderTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        logging.getLogger("exchangelib").setLevel(logging.ERROR)
        # The test certificate is self-signed.
        BaseProtocol.HTTP_ADAPTER_CLS = NoVerifyHTTPAdapter
        cls.poa = FakePoa()
        cls.gateway = Gateway(groupwise=cls.poa.url, pin=cls.poa.pin)
        user, password = cls.poa.users[0]
        config = Configuration(service_endpoint=f"https://127.0.0.1:{cls.gateway.port}/EWS/Exchange.asmx",
                               credentials=Credentials(user, password), auth_type=BASIC,
                               version=Version(build=EXCHANGE_2016))
        cls.account = Account(primary_smtp_address="anna.baecker@kestrowin.test", config=config,
                              autodiscover=False, access_type=DELEGATE)

    @classmethod
    def tearDownClass(cls):
        cls.account.protocol.close()
        cls.gateway.stop()
        cls.poa.stop()

    def test_walks_the_folder_tree(self):
        folders = list(self.account.root.walk())
        names = {f.name for f in folders}
        self.assertIn("Störtebeker-Ausbau", names)
        kinds = {type(f) for f in folders}
        for kind in (Messages, Calendar, Contacts, Tasks):
            self.assertTrue(any(issubclass(k, kind) for k in kinds), kind)
        self.assertIsNotNone(self.account.inbox.name)
        self.assertIsNotNone(self.account.calendar.name)

    def test_syncs_the_hierarchy(self):
        changes = list(self.account.root.sync_hierarchy())
        self.assertTrue(changes)
        self.assertTrue(all(change_type == "create" for change_type, _ in changes), changes[:3])
        again = list(self.account.root.sync_hierarchy())
        self.assertEqual(again, [])


if __name__ == "__main__":
    unittest.main()
