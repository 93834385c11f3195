// UpdateItem: each ItemChange goes to the service of its kind of item; what none of them takes
// is a read-flag change (or nothing GroupWise can keep, which is answered as done and logged).
#include "ews/operations/operations.hpp"

#include "ews/calendar/calendar_writing.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/failed_after_changing.hpp"
#include "ews/item_kind.hpp"
#include "ews/mail/mail_writing.hpp"
#include "ews/mail/read_flags.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "ews/writing.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/output_line.hpp"

namespace kw {

asio::awaitable<std::string> updateItem(EWSRequest& ewsRequest) {
  const XMLNode& request = ewsRequest.operation;
  const std::shared_ptr<GroupWiseSession>& session = ewsRequest.session;
  const FolderTree& tree = ewsRequest.folderTree();
  const RequestZone& timeZone = ewsRequest.timeZone;
  // Invitations and cancellations go out unless the client says "SendToNone" or nothing.
  const std::string* invitations = request.attribute("SendMeetingInvitationsOrCancellations");
  const bool sendInvites = invitations && *invitations != "SendToNone";
  // A draft changed with "SendOnly" or "SendAndSaveCopy" goes out (GroupWise keeps the sent item).
  const std::string* disposition = request.attribute("MessageDisposition");
  const bool sendDrafts = disposition && (*disposition == "SendOnly" || *disposition == "SendAndSaveCopy");

  std::vector<std::string> messages;
  // Whether an earlier ItemChange has been handed to a service that writes to GroupWise. Read
  // flags set again do no harm, so they do not count.
  bool changed = false;
  const XMLNode* changes = request.child("ItemChanges");
  for (const XMLNode* change : changes ? changes->all("ItemChange") : std::vector<const XMLNode*>()) {
    ChangeRouting routing = kindOf(*change, tree, sendDrafts);
    std::optional<std::string> draftAnswer;
    if (routing.route == ChangeRoute::draft) {
      MailWriting mail(ewsRequest);
      draftAnswer = co_await mail.updateDraft(routing.id, *change, sendDrafts);
      // Not a draft (and not to be sent): changed as any other item.
      if (!draftAnswer) routing.route = afterDrafts(*change, routing.id, tree);
    }
    switch (routing.route) {
      case ChangeRoute::contact: {
        EWSContacts contacts(session, tree);
        messages.push_back(co_await contacts.updateContact(*change->child("ItemId")->attribute("Id"), *change));
        break;
      }
      case ChangeRoute::malformedID:
        messages.push_back(writing::updateError("ErrorInvalidIdMalformed", "Ungültige Element-ID."));
        break;
      case ChangeRoute::task: {
        EWSTasks tasks(session, tree, timeZone);
        messages.push_back(co_await tasks.updateTask(routing.id, *change));
        break;
      }
      case ChangeRoute::draft: messages.push_back(std::move(*draftAnswer)); break;
      case ChangeRoute::appointment: {
        CalendarWriting calendar(ewsRequest);
        CalendarWriting::AppointmentUpdate update = co_await calendar.updateAppointment(routing.id, *change,
                                                                                        sendInvites);
        if (update.task) {
          EWSTasks tasks(session, tree, timeZone);
          update.message = co_await tasks.updateTask(routing.id, *update.task, *change);
        }
        messages.push_back(std::move(update.message));
        break;
      }
      case ChangeRoute::readFlags: {
        const std::vector<bool> states = readStates(*change);
        // A failure here leaves UpdateItem: the endpoint answers it, and after an invalid
        // session runs it again, unless an earlier change would then be made twice.
        for (bool read : states) {
          std::exception_ptr failure = co_await writing::attempt(gw::markRead(*session, routing.id, read));
          if (failure && changed) throw FailedAfterChanging(failure);
          if (failure) std::rethrow_exception(failure);
        }
        if (states.empty()) printOutputLine("UpdateItem: Felder ohne GroupWise-Gegenstück ignoriert");
        messages.push_back(EWSXML::success(
            "UpdateItem", writing::itemsWith("Message", routing.id) + std::string(writing::noConflicts)));
        break;
      }
    }
    if (routing.route != ChangeRoute::malformedID && routing.route != ChangeRoute::readFlags) changed = true;
  }
  // An answer holds at least one message: a request without changes gets one that says so.
  if (messages.empty())
    messages.push_back(writing::updateError("ErrorInvalidRequest", "Die Anfrage nennt keine Änderung."));
  co_return EWSXML::response("UpdateItem", messages);
}

}  // namespace kw
