"""The exchangelib side of the end-to-end tests: an account of a sample user on a gateway, with the
settings every such test needs (basic credentials, Exchange 2016, no autodiscover, the self-signed test
certificate accepted). scripts/walk uses the same set-up against any gateway URL."""

import datetime
import logging
from unittest import mock

try:
    from exchangelib import BASIC, DELEGATE, Account, Configuration, Credentials, Version
    from exchangelib.properties import DaylightTime, StandardTime, TimeZone
    from exchangelib.protocol import BaseProtocol, NoVerifyHTTPAdapter
    from exchangelib.version import EXCHANGE_2016
except ImportError:  # pragma: no cover - bootstrap installs it
    Account = None


def configuration(ews_url, user, password, **settings):
    """Basic credentials, Exchange 2016, and certificates taken as they come (the gateway's test
    certificate is self-signed); `settings` are further Configuration arguments."""
    logging.getLogger("exchangelib").setLevel(logging.ERROR)
    BaseProtocol.HTTP_ADAPTER_CLS = NoVerifyHTTPAdapter
    return Configuration(service_endpoint=ews_url, credentials=Credentials(user, password), auth_type=BASIC,
                         version=Version(build=EXCHANGE_2016), **settings)


def account_at(ews_url, user, password, email, **settings):
    """An exchangelib Account of `user` that talks to the EWS endpoint at `ews_url`."""
    return Account(primary_smtp_address=email, config=configuration(ews_url, user, password, **settings),
                   autodiscover=False, access_type=DELEGATE)


def account(gateway, user, password, email):
    """An exchangelib Account of `user` that talks to `gateway`'s EWS endpoint."""
    return account_at(f"https://127.0.0.1:{gateway.port}/EWS/Exchange.asmx", user, password, email)


def berlin_rules():
    """Berlin's time zone rules as Outlook sends them in an availability request."""
    return TimeZone(bias=-60,
                    standard_time=StandardTime(bias=0, time=datetime.time(3), occurrence=5, iso_month=10,
                                               weekday="Sunday"),
                    daylight_time=DaylightTime(bias=-60, time=datetime.time(2), occurrence=5, iso_month=3,
                                               weekday="Sunday"))


def free_busy(protocol, accounts, start, end, requested_view="Detailed", rules=None):
    """The FreeBusyViews of `accounts` ((address, attendee type, exclude conflicts) each) between two
    moments, asked for in the zone of `rules` (Berlin's by default). exchangelib learns a zone's rules
    with GetServerTimeZones, which the gateway does not serve; it is handed the rules instead."""
    rules = rules or berlin_rules()
    with mock.patch.object(protocol, "get_timezones", return_value=iter([None])), \
            mock.patch.object(TimeZone, "from_server_timezone", return_value=rules):
        return list(protocol.get_free_busy_info(accounts=accounts, start=start, end=end,
                                                requested_view=requested_view))
