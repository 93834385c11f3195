/*
 * Answers for folders and items that are not mail by building a service value for the one call and
 * passing its text back. The folder and contact functions are coroutines that wait for their
 * service, while the task and calendar item functions run straight through. Calendar work goes
 * through calendarOf first, since that service needs more than the session and tree the others
 * get.
 */
#include "ews/operations/hand_offs.hpp"

#include "ews/calendar/ews_calendar.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_xml.hpp"
#include "ews/mail/ews_mail.hpp"
#include "ews/tasks/ews_tasks.hpp"

namespace kw::handOff {

namespace {

// The calendar service as the mail item service builds it: its session, identity, answer
// limit and zone, the ids of the tree's distinguished calendar and inbox, no invitations yet.
EWSCalendar calendarOf(const EWSMail& items) {
  EWSCalendar calendar = EWSCalendar::of(items.sharedSession(), items.tree());
  calendar.identity = items.identity();
  calendar.answerLimit = items.answerLimit();
  calendar.timeZone = items.timeZone();
  return calendar;
}

// The item XML goes in as it is, so it must already be escaped.
std::string getItemMessage(const std::string& itemXML) {
  return EWSXML::success("GetItem", "<m:Items>" + itemXML + "</m:Items>");
}

}  // namespace

asio::awaitable<std::string> findItem(ItemKind kind, const EWSMail& items, const XMLNode& request,
                                      const GWFolder& folder) {
  if (kind == ItemKind::calendar) {
    EWSCalendar calendar = calendarOf(items);
    // Awaited here, not passed on: the service lives in this coroutine's frame and must outlast
    // the call.
    co_return co_await calendar.findItem(request, folder);
  }
  if (kind == ItemKind::tasks) {
    EWSTasks tasks(items.sharedSession(), items.tree());
    co_return co_await tasks.findItem(request, folder);
  }
  // Any kind but calendar and tasks ends up here, even mail, so callers must sort mail out first.
  EWSContacts contacts(items.sharedSession(), items.tree());
  co_return co_await contacts.findItem(request, folder);
}

asio::awaitable<std::string> syncFolderItems(ItemKind kind, const EWSMail& items, const XMLNode& request,
                                             const GWFolder& folder) {
  if (kind == ItemKind::calendar) {
    EWSCalendar calendar = calendarOf(items);
    co_return co_await calendar.syncFolderItems(request, folder);
  }
  if (kind == ItemKind::tasks) {
    EWSTasks tasks(items.sharedSession(), items.tree());
    co_return co_await tasks.syncFolderItems(request, folder);
  }
  // As in findItem, the contact service is the fallback for every remaining kind.
  EWSContacts contacts(items.sharedSession(), items.tree());
  co_return co_await contacts.syncFolderItems(request, folder);
}

asio::awaitable<std::string> getContact(const EWSMail& items, std::string idText, const EWSShape& shape) {
  EWSContacts contacts(items.sharedSession(), items.tree());
  co_return co_await contacts.getContact(std::move(idText), shape);
}

std::string taskMessage(const EWSMail&, const GWItem& item, const EWSShape& shape) {
  return getItemMessage(EWSTasks::taskXML(item, std::nullopt, shape, true));
}

std::string calendarItemMessage(const EWSMail& items, const GWItem& item, bool invitation, const EWSShape& shape) {
  EWSCalendar calendar = calendarOf(items);
  // Must be set before the XML is written below.
  if (invitation) calendar.invitationIDs = {item.id};
  return getItemMessage(calendar.calendarItemXML(item, std::nullopt, shape, true));
}

}  // namespace kw::handOff
