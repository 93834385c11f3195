// DeleteItem: GroupWise items go into the trash or are purged one after the other, each answered
// on its own; contacts are deleted by the contact service. A meeting the user organises is
// cancelled first when the client asks for cancellations.
#include "ews/operations/operations.hpp"

#include "ews/calendar/meeting_cancellation.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_kind.hpp"
#include "ews/mail/read_flags.hpp"
#include "ews/writing.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/error_text.hpp"

namespace kw {

namespace {

constexpr std::string_view malformedID = "Ungültige Element-ID.";

std::vector<const XMLNode*> idsOf(const XMLNode& request) {
  const XMLNode* ids = request.child("ItemIds");
  return ids ? std::vector<const XMLNode*>(ids->children.begin(), ids->children.end()) : std::vector<const XMLNode*>();
}

}  // namespace

asio::awaitable<std::string> deleteItem(EWSRequest& ewsRequest) {
  const XMLNode& request = ewsRequest.operation;
  const std::shared_ptr<GroupWiseSession>& session = ewsRequest.session;
  const FolderTree& tree = ewsRequest.folderTree();
  const std::string* deleteType = request.attribute("DeleteType");
  const bool hard = deleteType && *deleteType == "HardDelete";
  const std::string* cancellations = request.attribute("SendMeetingCancellations");
  const bool cancel = cancellations && (*cancellations == "SendOnlyToAll" || *cancellations == "SendToAllAndSaveCopy");

  std::vector<std::string> messages;
  for (const XMLNode* element : idsOf(request)) {
    auto decoded = EWSId::decode(*element);
    if (kindOf(decoded ? &*decoded : nullptr) == IdKind::contact) {
      EWSContacts contacts(session, tree);
      messages.push_back(co_await contacts.deleteContact(*element->attribute("Id")));
      continue;
    }
    std::optional<std::string> id = gwID(*element);
    if (!id) {
      messages.push_back(EWSXML::error("DeleteItem", "ErrorInvalidIdMalformed", malformedID));
      continue;
    }
    // A meeting whose cancellation did not go out stays: removed, it could not be cancelled again.
    if (cancel) {
      std::exception_ptr failure = co_await cancelMeeting(*session, tree, *id);
      if (failure) {
        messages.push_back(
            EWSXML::error("DeleteItem", "ErrorCannotDeleteObject",
                          "Die Absage an die Teilnehmer ging nicht hinaus; der Termin bleibt: " + errorText(failure)));
        continue;
      }
    }
    // Made in a statement of its own: g++ 12 mishandles a conditional expression inside a
    // co_await statement.
    asio::awaitable<void> removal = hard ? gw::purge(*session, *id) : gw::trash(*session, *id);
    auto failure = co_await writing::attempt(std::move(removal));
    messages.push_back(failure ? EWSXML::error("DeleteItem", "ErrorItemNotFound", errorText(failure))
                               : EWSXML::success("DeleteItem", ""));
  }
  co_return EWSXML::response("DeleteItem", messages);
}

}  // namespace kw
