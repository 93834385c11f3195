// The control endpoint of the fake for process tests: JSON over HTTPS on the main listener.
//
//   POST /control/fault          {"method": "getItemRequest" | "*", "kind": KIND, "code": 53505,
//                                 "text": "...", "delayMs": 250, "times": 1, "after": 0}
//                                 (times: -1 = until cleared; after: calls that pass first)
//        KIND: status, rawStatusCode, missingStatus, http, soapFault200, malformedXml,
//              closeConnection, doneThenClose, neverAnswer, delay, gate
//   POST /control/clear          clears every fault
//   POST /control/release        releases the gate
//   POST /control/redirect       {"count": 2, "host": "127.0.0.1"}
//   POST /control/expire         every current session answers 53505 from now on
//   POST /control/style          {"style": "prefixed" | "defaultNamespace" | "oddPrefixes"}
//   POST /control/freebusy       {"outstandingPolls": 2}
//   GET  /control/requests       [{"method", "soapAction", "session", "contentType", "port", "body",
//                                  "methodElementXml"}, ...] oldest first
//   POST /control/clear-requests empties that log
//   GET  /control/counters       {"logins", "calls": {METHOD: n}, "connectionsAccepted", "openCursors",
//                                 "openFreeBusySessions", "heldAtGate"}
//   GET  /control/mailbox?user=anna   {"folders": [{"id", "name", "parent", "type", "count", "unread"}],
//                                      "items": [{"key", "type", "subject", "ids", "read", "source"}],
//                                      "books": [{"id", "name", "entries"}],
//                                      "rules": [{"id", "type", "name", "enabled", "subject", "message",
//                                                 "replyToExternalUsers", "startDate", "endDate"}]}
//   POST /control/mailbox        {"user": "anna", "addFolders": [FOLDER], "addItems": [ITEM],
//                                 "renameFolder": {"id", "name"}, "removeItems": [ID],
//                                 "changeItems": [{"id": ID, "subject", "plain", "place", "startDate",
//                                                  "endDate", "accepted", "declined", "completed", "read",
//                                                  "withoutId", "listedTwice"}],
//                                   (withoutId: listed without its id; listedTwice: twice in a row by a cursor)
//                                 "addContacts": {"book": ID, "entries": [CONTACT]}}
//                                 FOLDER, ITEM, CONTACT as in the fixture; answers the new ids
//                                 {"folders": [...], "items": [...], "contacts": [...]}
// Every answer is JSON; a request that cannot be carried out gets 400 {"error": "..."}.
#pragma once

#include "platform/router.hpp"

namespace kw::fakepoa {

class FakePoa;

void addControlRoutes(http::Router& router, FakePoa& poa);

}  // namespace kw::fakepoa
