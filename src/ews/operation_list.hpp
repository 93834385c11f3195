// The whole list of EWS operations the gateway knows: what each needs before its handler runs,
// whether requests of one user take turns at it, what a failed message of it must still carry,
// and how it is served. The dispatch binds a handler to every operation it answers; the endpoint
// serves the notification ones itself.
#pragma once

#include <string_view>

namespace kw {

enum class Needs {
  nothing,          // answered without GroupWise
  session,          // the session alone, no folder list
  folderList,       // a folder tree of the GroupWise folders (no address books)
  folderListBooks,  // a folder tree with the address-book folders
};

enum class OperationPath {
  answer,        // the dispatch's handler answers it: recorded, retried after a lost session
  notification,  // the notification service answers it: never recorded, retried, bounded or turned
  stream,        // the notification service streams its answer, as notification otherwise
  notServed,     // answered ErrorInvalidOperation, in the shape its errors take
};

struct OperationEntry {
  std::string_view name;  // compared exactly (case-sensitively)
  Needs needs;
  // Set for an operation that reads something GroupWise keeps once per user and then writes it
  // back or makes it: requests of one user then take turns, one after the other.
  std::string_view turn;
  // The empty element every message of the operation carries, error messages too.
  std::string_view errorTail;
  OperationPath path;
};

inline constexpr OperationEntry operationList[] = {
    {"GetAppManifests", Needs::nothing, {}, {}, OperationPath::answer},
    {"GetAppMarketplaceUrl", Needs::nothing, {}, {}, OperationPath::answer},
    {"GetFolder", Needs::folderListBooks, {}, {}, OperationPath::answer},
    {"FindFolder", Needs::folderListBooks, {}, {}, OperationPath::answer},
    {"SyncFolderHierarchy", Needs::folderListBooks, {}, {}, OperationPath::answer},
    {"GetUserAvailabilityRequest", Needs::session, {}, {}, OperationPath::answer},
    {"GetUserOofSettingsRequest", Needs::session, {}, {}, OperationPath::answer},
    // The vacation rule: two made at once would both answer mail.
    {"SetUserOofSettingsRequest", Needs::session, "vacation rule", {}, OperationPath::answer},
    {"FindItem", Needs::folderListBooks, {}, {}, OperationPath::answer},
    {"SyncFolderItems", Needs::folderListBooks, {}, {}, OperationPath::answer},
    {"GetItem", Needs::folderListBooks, {}, "<m:Items/>", OperationPath::answer},
    {"GetAttachment", Needs::folderListBooks, {}, "<m:Attachments/>", OperationPath::answer},
    // CreateItem picks the service by what the Items hold; contacts need the books.
    {"CreateItem", Needs::folderListBooks, {}, "<m:Items/>", OperationPath::answer},
    {"ResolveNames", Needs::folderListBooks, {}, {}, OperationPath::answer},
    // Sending drafts needs only the session, but a failing folder list fails it as it fails
    // CreateItem. A draft is read, sent and purged: two sends of one draft side by side would
    // both read it and send it twice, so sends and changes of one user's items take turns.
    {"SendItem", Needs::folderList, "item changes", {}, OperationPath::answer},
    // Contact changes and deletions need the books. A meeting changed or cancelled is read, then
    // sent anew or retracted: two such requests side by side would both find it live.
    {"UpdateItem", Needs::folderListBooks, "item changes", "<m:Items/>", OperationPath::answer},
    {"DeleteItem", Needs::folderListBooks, "item changes", {}, OperationPath::answer},
    {"MoveItem", Needs::folderListBooks, {}, "<m:Items/>", OperationPath::answer},
    {"Subscribe", Needs::session, {}, {}, OperationPath::notification},
    {"Unsubscribe", Needs::session, {}, {}, OperationPath::notification},
    {"GetStreamingEvents", Needs::session, {}, {}, OperationPath::stream},
    {"ArchiveItem", Needs::nothing, {}, "<m:Items/>", OperationPath::notServed},
    {"CopyItem", Needs::nothing, {}, "<m:Items/>", OperationPath::notServed},
    {"CreateAttachment", Needs::nothing, {}, "<m:Attachments/>", OperationPath::notServed},
    {"GetServerTimeZones", Needs::nothing, {}, "<m:TimeZoneDefinitions/>", OperationPath::notServed},
    {"UpdateItemInRecoverableItems", Needs::nothing, {}, "<m:Items/>", OperationPath::notServed},
};

// The entry of the operation named `name`; none for an operation the list does not hold.
constexpr const OperationEntry* findOperation(std::string_view name) {
  for (const OperationEntry& entry : operationList)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace kw
