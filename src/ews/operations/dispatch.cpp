// The operation dispatch: one table from EWS operation name to the handler that answers it, with
// what the handler needs (nothing, the session, or the user's folder tree with or without the
// address books). An operation that is not in the table gets ErrorInvalidOperation.
#include "ews/endpoint/ews_endpoint.hpp"

#include "ews/availability/availability.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/folders/ews_folders.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/mail/ews_mail.hpp"
#include "ews/mail/mail_writing.hpp"
#include "ews/operations/operation_error.hpp"
#include "ews/operations/operations.hpp"
#include "ews/operations/request_tree.hpp"
#include "groupwise/session_pool.hpp"

#include <string_view>
#include <type_traits>

namespace kw {

namespace {

enum class Needs {
  nothing,          // answered without GroupWise
  session,          // the session alone, no folder list
  folderList,       // a folder tree of the GroupWise folders (no address books)
  folderListBooks,  // a folder tree with the address-book folders
};

using Handler = asio::awaitable<std::string> (*)(EWSRequest&);

struct Operation {
  std::string_view name;
  Needs needs;
  Handler handler;
  // Set for an operation that reads something GroupWise keeps once per user and then writes it
  // back or makes it: requests of one user then take turns, one after the other.
  std::string_view turn = {};
};

// Builds the service from the request and calls one of its operations with the operation
// element; operations that never wait return their text directly.
template <class Service, auto method>
asio::awaitable<std::string> serve(EWSRequest& request) {
  Service service(request);
  if constexpr (std::is_same_v<decltype((service.*method)(request.operation)), std::string>)
    co_return (service.*method)(request.operation);
  else
    co_return co_await (service.*method)(request.operation);
}

asio::awaitable<std::string> appManifests(EWSRequest& request) {
  const std::string& name = request.operation.name;
  co_return "<m:" + name + "Response ResponseClass=\"Success\" xmlns:m=\"" + std::string(ewsNamespace::messages) +
      "\" xmlns:t=\"" + std::string(ewsNamespace::types) +
      "\"><m:ResponseCode>NoError</m:ResponseCode><m:Apps/></m:" + name + "Response>";
}

asio::awaitable<std::string> appMarketplaceUrl(EWSRequest& request) {
  const std::string& name = request.operation.name;
  co_return "<m:" + name + "Response ResponseClass=\"Error\" xmlns:m=\"" + std::string(ewsNamespace::messages) +
      "\" xmlns:t=\"" + std::string(ewsNamespace::types) + "\"><m:MessageText>" +
      xmlEscape("Kein Add-in-Katalog in Kestrowin.") +
      "</m:MessageText><m:ResponseCode>ErrorInvalidOperation</m:ResponseCode></m:" + name + "Response>";
}

// The table. Names are compared exactly (case-sensitively). Subscribe, Unsubscribe and
// GetStreamingEvents never come here: the endpoint hands them to the notification service.
constexpr Operation operations[] = {
    {"GetAppManifests", Needs::nothing, appManifests},
    {"GetAppMarketplaceUrl", Needs::nothing, appMarketplaceUrl},
    {"GetFolder", Needs::folderListBooks, serve<EWSFolders, &EWSFolders::getFolder>},
    {"FindFolder", Needs::folderListBooks, serve<EWSFolders, &EWSFolders::findFolder>},
    {"SyncFolderHierarchy", Needs::folderListBooks, serve<EWSFolders, &EWSFolders::syncFolderHierarchy>},
    {"GetUserAvailabilityRequest", Needs::session, serve<EWSAvailability, &EWSAvailability::getUserAvailability>},
    {"GetUserOofSettingsRequest", Needs::session, serve<EWSAvailability, &EWSAvailability::getOof>},
    // The vacation rule: two made at once would both answer mail.
    {"SetUserOofSettingsRequest", Needs::session, serve<EWSAvailability, &EWSAvailability::setOof>, "vacation rule"},
    {"FindItem", Needs::folderListBooks, serve<EWSMail, &EWSMail::findItem>},
    {"SyncFolderItems", Needs::folderListBooks, serve<EWSMail, &EWSMail::syncFolderItems>},
    {"GetItem", Needs::folderListBooks, serve<EWSMail, &EWSMail::getItem>},
    {"GetAttachment", Needs::folderListBooks, serve<EWSMail, &EWSMail::getAttachment>},
    // CreateItem's router picks the service by what the Items hold; contacts need the books.
    {"CreateItem", Needs::folderListBooks, createItem},
    {"ResolveNames", Needs::folderListBooks, serve<EWSContacts, &EWSContacts::resolveNames>},
    // Sending drafts needs only the session, but a failing folder list fails it as it fails
    // CreateItem. A draft is read, sent and purged: two sends of one draft side by side would
    // both read it and send it twice, so sends and changes of one user's items take turns.
    {"SendItem", Needs::folderList, serve<MailWriting, &MailWriting::sendItem>, "item changes"},
    // Contact changes and deletions need the books. A meeting changed or cancelled is read, then
    // sent anew or retracted: two such requests side by side would both find it live.
    {"UpdateItem", Needs::folderListBooks, updateItem, "item changes"},
    {"DeleteItem", Needs::folderListBooks, deleteItem, "item changes"},
    {"MoveItem", Needs::folderListBooks, moveItem},
};

const Operation* findOperation(std::string_view name) {
  for (const auto& operation : operations)
    if (operation.name == name) return &operation;
  return nullptr;
}

}  // namespace

std::string EWSEndpoint::invalidOperation(const std::string& name) {
  return operationError(name, "ErrorInvalidOperation", name + " wird von Kestrowin noch nicht unterstützt.");
}

namespace {

// The lists of the operations that name ids, folders or changes.
struct NamedList {
  std::string_view operation;
  std::string_view list;
};
constexpr NamedList namedLists[] = {
    {"GetItem", "ItemIds"},        {"GetAttachment", "AttachmentIds"},
    {"GetFolder", "FolderIds"},    {"FindFolder", "ParentFolderIds"},
    {"FindItem", "ParentFolderIds"}, {"DeleteItem", "ItemIds"},
    {"MoveItem", "ItemIds"},       {"SendItem", "ItemIds"},
    {"UpdateItem", "ItemChanges"},
};

}  // namespace

std::optional<std::string> EWSEndpoint::refuseTooManyIDs(const XMLNode& operation) {
  for (const auto& named : namedLists) {
    if (operation.name != named.operation) continue;
    const XMLNode* list = operation.child(named.list);
    if (!list || list->children.size() <= maxNamedIDs) return std::nullopt;
    return operationError(operation.name, "ErrorInvalidRequest",
                          "Die Anfrage nennt mehr als " + std::to_string(maxNamedIDs) +
                              " Einträge; bitte in kleineren Teilen senden.");
  }
  return std::nullopt;
}

asio::awaitable<std::string> EWSEndpoint::dispatch(const XMLNode& operation, std::string key,
                                                   std::shared_ptr<GroupWiseSession> session,
                                                   RequestZone timeZone,
                                                   AnswerMemory* answer,
                                                   std::uint64_t* changesAtStart) const {
  const Operation* entry = findOperation(operation.name);
  if (!entry) co_return invalidOperation(operation.name);
  if (auto refused = refuseTooManyIDs(operation)) co_return std::move(*refused);

  Turns::Turn turn;  // held to the end of the operation
  // Turns belong to the GroupWise account, not to the credentials: two login forms of one user
  // (a short name and an address, an old and a new password) have two pool keys.
  if (!entry->turn.empty())
    turn = co_await userTurn(*turns_, session->account().empty() ? key : session->account(), entry->turn);
  // Counted only now: what the turn's previous holder changed is not this operation's doing.
  if (changesAtStart) *changesAtStart = session->changesSent();
  EWSRequest request{operation, std::move(key), std::move(session), *pool_, syncWindow_, std::nullopt,
                     std::move(timeZone), answer, turns_.get()};
  if (entry->needs == Needs::folderList || entry->needs == Needs::folderListBooks) {
    FolderTree tree = co_await folderTree(*pool_, *folderTrees_, request.key, request.session, folderListMaxAge_,
                                          entry->needs == Needs::folderListBooks);
    request.tree.emplace(std::move(tree));
  }
  co_return co_await entry->handler(request);
}

}  // namespace kw
