"""The exchangelib side of the end-to-end tests: an account of a sample user on a gateway, with the
settings every such test needs (basic credentials, Exchange 2016, no autodiscover, the self-signed test
certificate accepted)."""

import logging

try:
    from exchangelib import BASIC, DELEGATE, Account, Configuration, Credentials, Version
    from exchangelib.protocol import BaseProtocol, NoVerifyHTTPAdapter
    from exchangelib.version import EXCHANGE_2016
except ImportError:  # pragma: no cover - bootstrap installs it
    Account = None


def account(gateway, user, password, email):
    """An exchangelib Account of `user` that talks to `gateway`'s EWS endpoint."""
    logging.getLogger("exchangelib").setLevel(logging.ERROR)
    BaseProtocol.HTTP_ADAPTER_CLS = NoVerifyHTTPAdapter  # the test certificate is self-signed
    config = Configuration(service_endpoint=f"https://127.0.0.1:{gateway.port}/EWS/Exchange.asmx",
                           credentials=Credentials(user, password), auth_type=BASIC,
                           version=Version(build=EXCHANGE_2016))
    return Account(primary_smtp_address=email, config=config, autodiscover=False, access_type=DELEGATE)
