"""What the walk's steps share: exchangelib as the process tests set it up, the users' zone, and
small helpers that turn what exchangelib hands back into a step's result or failure."""

import datetime
import os
import sys
import time
import warnings

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "process"))

import exchangelib_client  # noqa: E402 - the tests' exchangelib set-up, shared
from kwtest import SAMPLE_MAILBOX  # noqa: E402

try:
    from exchangelib import EWSDateTime, EWSTimeZone
    from exchangelib.errors import EWSError
    from urllib3.exceptions import InsecureRequestWarning
except ImportError as missing:
    sys.exit(f"The walk needs Debian's python3-exchangelib (scripts/bootstrap installs it) and /usr/bin/python3: {missing}")

warnings.simplefilter("ignore", InsecureRequestWarning)  # certificates are taken as they come

__all__ = ["ARRIVAL_WAIT", "EWSError", "Failed", "SAMPLE_MAILBOX", "ZONE", "check", "each", "exchangelib_client",
           "failure_text", "fetch", "find", "short", "subjects", "wait_for", "week_start"]

# The sample's users live in Hamburg, and scripts/run runs the gateway in their zone.
ZONE = EWSTimeZone("Europe/Berlin")
ARRIVAL_WAIT = 15  # seconds a mail sent to oneself may take to show up in the inbox


class Failed(Exception):
    """What a step found wrong (not an error of the client or of the gateway's protocol)."""


def check(condition, message):
    if not condition:
        raise Failed(message)


def short(text, limit=160):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit - 1] + "…"


def failure_text(error):
    """The EWS response code with its text, or the exception, on one line."""
    if isinstance(error, Failed):
        return short(error)
    # exchangelib names its EWS errors after the response codes.
    return short(f"{type(error).__name__}: {error}")


def each(results):
    """exchangelib's bulk services hand back errors among their results: the first one is raised."""
    out = []
    for result in results:
        if isinstance(result, Exception):
            raise result
        out.append(result)
    return out


def fetch(account, item, **kwargs):
    (read,) = each(account.fetch(ids=[item], **kwargs))
    return read


def subjects(folder):
    return [item.subject for item in folder.all().only("subject")]


def find(folder, subject):
    """The items of `folder` with this subject (FindItem)."""
    return [item for item in folder.all().only("subject", "is_read") if item.subject == subject]


def wait_for(probe, seconds=ARRIVAL_WAIT):
    """`probe()`'s first true answer within `seconds`, else its last answer."""
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.5)


def week_start():
    """Monday 00:00 of this week in the users' zone (the sample POA moves its week to this one)."""
    today = datetime.datetime.now(ZONE).date()
    monday = today - datetime.timedelta(days=today.weekday())
    return EWSDateTime(monday.year, monday.month, monday.day, tzinfo=ZONE)
