// SyncFolderItems: reads the request, finds the folder, hands calendar, task and contact folders
// to their services, and runs one MailSyncRound on a mail folder (mail_sync_round.hpp).
#include "ews/operations/operations.hpp"

#include "ews/calendar/ews_calendar.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_request.hpp"
#include "ews/mail/ews_mail.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_kind.hpp"
#include "ews/limits.hpp"
#include "ews/mail/mail_sync_state.hpp"
#include "ews/mail/mail_sync_round.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace kw {

namespace {

constexpr std::int64_t defaultMaxChanges = limits::defaultChangesReturned;
constexpr std::int64_t maxMaxChanges = limits::mostChangesReturned;

}  // namespace

// Resolves the folder first, then lets its kind choose the service; what is left is handled as
// mail. The shape and the change limit read at the top serve the mail round alone, as the other
// services get the whole request.
asio::awaitable<std::string> EWSMail::syncFolderItems(const XMLNode& request) const {
  const EWSShape shape(request.child("ItemShape"));
  std::int64_t maxChanges = defaultMaxChanges;
  // A missing element or text that is no number gives the default, and a larger number is cut to
  // the maximum.
  if (const XMLNode* max = request.child("MaxChangesReturned"))
    maxChanges = std::min(parseSignedDecimal(trimWhitespaceAndNewlines(max->text)).value_or(defaultMaxChanges),
                          maxMaxChanges);

  const XMLNode* syncFolder = request.child("SyncFolderId");
  FolderTree::Resolved resolved;
  if (syncFolder && !syncFolder->children.empty()) resolved = tree_.resolve(*syncFolder->children.front());
  if (resolved.kind != FolderTree::Resolved::Kind::folder) {
    // A folder that may be missing just because the address books could not be read gets an error
    // of its own, so that it is not reported as not found.
    if (syncFolder && !syncFolder->children.empty() && tree_.unknownForNow(*syncFolder->children.front()))
      co_return EWSXML::response("SyncFolderItems",
                                 {EWSXML::error("SyncFolderItems", booksUnknownCode, booksUnknownText)});
    co_return EWSXML::response("SyncFolderItems",
                               {EWSXML::error("SyncFolderItems", "ErrorFolderNotFound", "Ordner nicht gefunden.")});
  }
  const GWFolder& folder = *resolved.folder;
  const std::string folderClass = folder.ewsFolderClass();
  const bool isVirtual = folder.id.starts_with(virtualFolderPrefix);

  // The kind is decided before isVirtual is looked at, so a virtual calendar, task or contact
  // folder still goes to its own service.
  const ItemKind kind = kindOf(folder);
  if (kind == ItemKind::calendar) {
    EWSCalendar calendar = EWSCalendar::of(session_, tree_, identity_, answerLimit_, timeZone_);
    co_return co_await calendar.syncFolderItems(request, folder);
  }
  if (kind == ItemKind::tasks) {
    EWSTasks tasks(session_, tree_);
    co_return co_await tasks.syncFolderItems(request, folder);
  }
  if (kind == ItemKind::contacts) {
    const EWSContacts contacts(session_, tree_);
    co_return co_await contacts.syncFolderItems(request, folder);
  }

  // Stays without a value when the request has no SyncState, which decode can tell from an element
  // that is there but empty.
  std::optional<std::string_view> stateText;
  if (const XMLNode* syncState = request.child("SyncState")) stateText = trimWhitespaceAndNewlines(syncState->text);
  ItemSyncState state = ItemSyncState::decode(stateText);
  // No round is run for a folder of another class or one GroupWise does not have: the decoded
  // state goes back with an empty set of changes.
  if (folderClass != "IPF.Note" || isVirtual) co_return MailSyncRound::response(state, true, {});

  // The round takes over the state, which must not be used here afterwards.
  MailSyncRound round(*this, folder, shape, std::move(state), maxChanges);
  co_return co_await round.run();
}

asio::awaitable<std::string> syncFolderItems(EWSRequest& request) {
  EWSMail mail(request);
  // Awaited here instead of handing the awaitable back: the member coroutine works on `mail`,
  // which lives in this coroutine's frame and would be gone once it returned.
  co_return co_await mail.syncFolderItems(request.operation);
}

}  // namespace kw
