// The operation dispatch: the operation list's entries bound to their handlers by name.
#include "ews/operations/dispatch.hpp"

#include "ews/ews_request.hpp"
#include "ews/operation_list.hpp"
#include "ews/operations/operation_error.hpp"
#include "ews/operations/operations.hpp"
#include "ews/operations/request_tree.hpp"
#include "groupwise/session.hpp"
#include "platform/turns.hpp"

#include <string_view>

namespace kw {

namespace {

using Handler = asio::awaitable<std::string> (*)(EWSRequest&);

struct Binding {
  std::string_view name;
  Handler handler;
};

constexpr Binding handlers[] = {
    {"GetAppManifests", getAppManifests},
    {"GetAppMarketplaceUrl", getAppMarketplaceUrl},
    {"GetFolder", getFolder},
    {"FindFolder", findFolder},
    {"SyncFolderHierarchy", syncFolderHierarchy},
    {"GetUserAvailabilityRequest", getUserAvailability},
    {"GetUserOofSettingsRequest", getUserOofSettings},
    {"SetUserOofSettingsRequest", setUserOofSettings},
    {"FindItem", findItem},
    {"SyncFolderItems", syncFolderItems},
    {"GetItem", getItem},
    {"GetAttachment", getAttachment},
    {"CreateItem", createItem},
    {"ResolveNames", resolveNames},
    {"SendItem", sendItem},
    {"UpdateItem", updateItem},
    {"DeleteItem", deleteItem},
    {"MoveItem", moveItem},
};

constexpr int bindingsOf(std::string_view name) {
  int count = 0;
  for (const Binding& binding : handlers) count += binding.name == name;
  return count;
}

// Every operation the list says the dispatch answers has exactly one handler, and every handler
// answers such an operation.
constexpr bool everyAnswerBoundOnce() {
  int answered = 0;
  for (const OperationEntry& entry : operationList) {
    if (entry.path != OperationPath::answer) continue;
    if (bindingsOf(entry.name) != 1) return false;
    ++answered;
  }
  return answered == static_cast<int>(std::size(handlers));
}
static_assert(everyAnswerBoundOnce(), "each answered operation needs exactly one handler");

Handler handlerOf(std::string_view name) {
  for (const Binding& binding : handlers)
    if (binding.name == name) return binding.handler;
  return nullptr;
}

}  // namespace

std::string invalidOperation(const std::string& name) {
  return operationError(name, "ErrorInvalidOperation", name + " wird von Kestrowin noch nicht unterstützt.");
}

namespace {

// The lists of the operations that name ids, folders or changes.
struct NamedList {
  std::string_view operation;
  std::string_view list;
};
constexpr NamedList namedLists[] = {
    {"GetItem", "ItemIds"},          {"GetAttachment", "AttachmentIds"},
    {"GetFolder", "FolderIds"},      {"FindFolder", "ParentFolderIds"},
    {"FindItem", "ParentFolderIds"}, {"DeleteItem", "ItemIds"},
    {"MoveItem", "ItemIds"},         {"SendItem", "ItemIds"},
    {"UpdateItem", "ItemChanges"},
};

}  // namespace

std::optional<std::string> refuseTooManyIDs(const XMLNode& operation) {
  for (const auto& named : namedLists) {
    if (operation.name != named.operation) continue;
    const XMLNode* list = operation.child(named.list);
    if (!list || list->children.size() <= maxNamedIDs) return std::nullopt;
    return operationError(
        operation.name, "ErrorInvalidRequest",
        "Die Anfrage nennt mehr als " + std::to_string(maxNamedIDs) + " Einträge; bitte in kleineren Teilen senden.");
  }
  return std::nullopt;
}

asio::awaitable<std::string> dispatchOperation(DispatchContext context, const XMLNode& operation, std::string key,
                                               std::shared_ptr<GroupWiseSession> session, RequestZone timeZone,
                                               AnswerMemory* answer, std::uint64_t* changesAtStart) {
  const OperationEntry* entry = findOperation(operation.name);
  const Handler handler = entry && entry->path == OperationPath::answer ? handlerOf(entry->name) : nullptr;
  if (!handler) co_return invalidOperation(operation.name);
  if (auto refused = refuseTooManyIDs(operation)) co_return std::move(*refused);

  Turns::Turn turn;  // held to the end of the operation
  // Turns belong to the GroupWise account, not to the credentials: two login forms of one user
  // (a short name and an address, an old and a new password) have two pool keys.
  if (!entry->turn.empty())
    turn = co_await userTurn(context.turns, session->account().empty() ? key : session->account(), entry->turn);
  // Counted only now: what the turn's previous holder changed is not this operation's doing.
  if (changesAtStart) *changesAtStart = session->changesSent();
  EWSRequest request{operation,          std::move(key), std::move(session),  context.pool,
                     context.syncWindow, std::nullopt,   std::move(timeZone), answer,
                     &context.turns};
  if (entry->needs == Needs::folderList || entry->needs == Needs::folderListBooks) {
    FolderTree tree = co_await folderTree(context.pool, context.folderTrees, request.key, request.session,
                                          context.folderListMaxAge, entry->needs == Needs::folderListBooks);
    request.tree.emplace(std::move(tree));
  }
  co_return co_await handler(request);
}

}  // namespace kw
