#include "ews/item_kind.hpp"

#include "ews/writing.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace kw {

using writing::fieldURI;
using writing::updatesOf;

namespace {

// The fields a draft update rewrites.
constexpr std::array<std::string_view, 6> draftFields = {
    "item:MimeContent",     "item:Subject",         "item:Body",
    "message:ToRecipients", "message:CcRecipients", "message:BccRecipients"};

// The EWS class of the folder an item id names; "" when the tree does not hold it.
std::string folderClassOf(const std::string& id, const FolderTree& tree) {
  const std::optional<std::string> container = gw::containerOfItem(id);
  const GWFolder* folder = container ? tree.byID(*container) : nullptr;
  return folder ? folder->ewsFolderClass() : std::string();
}

// Whether one of the updates names a field whose FieldURI starts with the prefix.
bool namesField(const XMLNode& itemChange, std::string_view prefix) {
  const auto updates = updatesOf(itemChange);
  return std::any_of(updates.begin(), updates.end(), [&](const XMLNode* update) {
    const XMLNode* uri = update->child("FieldURI");
    return uri && fieldURI(*uri).starts_with(prefix);
  });
}

// A task change carries a Task element in one of its updates. A removed field carries none (a
// DeleteItemField holds only the FieldURI), so a task field named counts too, and so does an item
// field named for an item of the checklist: otherwise a removed due date, notes or importance
// would be answered as done and never reach GroupWise.
bool isTaskChange(const XMLNode& itemChange, const std::string& id, const FolderTree& tree) {
  const auto updates = updatesOf(itemChange);
  if (std::any_of(updates.begin(), updates.end(), [](const XMLNode* update) { return update->child("Task"); }))
    return true;
  if (namesField(itemChange, "task:")) return true;
  return folderClassOf(id, tree) == "IPF.Task" && namesField(itemChange, "item:");
}

// An appointment change carries a CalendarItem element in one of its updates. A removed field
// carries none (a DeleteItemField holds only the FieldURI), so a calendar field named counts too,
// and so does an item field named for an item of a calendar folder: otherwise a removed
// location, attendee list or body would be answered as done and never reach GroupWise.
bool isAppointmentChange(const XMLNode& itemChange, const std::string& id, const FolderTree& tree) {
  if (!itemChange.descendants("CalendarItem").empty()) return true;
  if (namesField(itemChange, "calendar:")) return true;
  return folderClassOf(id, tree) == "IPF.Appointment" && namesField(itemChange, "item:");
}

// A draft is known by what GroupWise marks it, not by its folder (a client may save one into any
// mail folder), so a change that may be a draft's goes to the draft update, which reads the item.
// A draft to be sent goes out whatever fields its change names, also none the draft route writes.
bool mayBeDraftChange(const XMLNode& itemChange, const std::string& id, const FolderTree& tree, bool sending) {
  bool namesDraftField = false;
  for (const XMLNode* uri : itemChange.descendants("FieldURI"))
    namesDraftField = namesDraftField ||
                      std::find(draftFields.begin(), draftFields.end(), fieldURI(*uri)) != draftFields.end();
  if (!sending && !namesDraftField) return false;
  const GWFolder* drafts = tree.distinguished("drafts");
  if (drafts && gw::containerOfItem(id) == drafts->id) return true;
  // An appointment's subject or body is the appointment update's, without a read first.
  return !isAppointmentChange(itemChange, id, tree);
}

// Whether an appointment is shown as a calendar item: asked for as an invitation, or lying in
// the calendar or in another calendar folder.
bool showsAsCalendarItem(const GWItem& item, bool invitation, const FolderTree& tree) {
  if (!item.appointment) return false;
  if (invitation) return true;
  std::optional<std::string> container = gw::containerOfItem(item.id);
  const GWFolder* calendar = tree.distinguished("calendar");
  std::optional<std::string> calendarID = calendar ? std::optional<std::string>(calendar->id) : std::nullopt;
  if (container == calendarID) return true;
  const GWFolder* folder = tree.byID(container.value_or(""));
  return folder && folder->isCalendar;
}

}  // namespace

bool isContactsFolder(const GWFolder& folder) {
  if (folder.ewsFolderClass() != "IPF.Contact") return false;
  return unicodeLower(folder.folderType) == "contacts" || folder.id.starts_with(addressBookFolderPrefix);
}

ItemKind kindOf(const GWFolder& folder) {
  if (folder.ewsFolderClass() == "IPF.Appointment" && !folder.id.starts_with(virtualFolderPrefix))
    return ItemKind::calendar;
  if (isContactsFolder(folder)) return ItemKind::contacts;
  if (unicodeLower(folder.folderType) == "checklist") return ItemKind::tasks;
  return ItemKind::mail;
}

ItemKind kindOf(const GWItem& item, bool invitation, const FolderTree& tree) {
  if (item.task) return ItemKind::tasks;
  if (showsAsCalendarItem(item, invitation, tree)) return ItemKind::calendar;
  return ItemKind::mail;
}

IdKind kindOf(const EWSId::Decoded* id) {
  if (id && id->kind == "K") return IdKind::contact;
  if (!id || (id->kind != "I" && id->kind != "C")) return IdKind::malformed;
  return IdKind::item;
}

CreateKind kindOf(const XMLNode& createItem) {
  const XMLNode* items = createItem.child("Items");
  // Tasks come first: a request with tasks and contacts creates only the tasks.
  if (items && items->child("Task")) return CreateKind::tasks;
  if (items && items->child("Contact")) return CreateKind::contacts;
  // One calendar item anywhere makes the whole request appointments; one meeting response
  // (without a calendar item) makes it meeting responses; only then does the disposition count.
  bool response = false;
  for (const XMLNode* item : items ? items->children : std::span<const XMLNode* const>()) {
    if (item->name == "CalendarItem") return CreateKind::appointments;
    response = response || item->name == "AcceptItem" || item->name == "TentativelyAcceptItem" ||
               item->name == "DeclineItem";
  }
  if (response) return CreateKind::meetingResponses;
  const std::string* disposition = createItem.attribute("MessageDisposition");
  if (disposition && (*disposition == "SendAndSaveCopy" || *disposition == "SendOnly")) return CreateKind::send;
  return CreateKind::saveDrafts;
}

ChangeRouting kindOf(const XMLNode& itemChange, const FolderTree& tree, bool sending) {
  const XMLNode* itemID = itemChange.child("ItemId");
  std::optional<EWSId::Decoded> decoded = itemID ? EWSId::decode(*itemID) : std::nullopt;
  const IdKind idKind = kindOf(decoded ? &*decoded : nullptr);
  if (idKind == IdKind::contact) return {ChangeRoute::contact, {}};
  if (idKind == IdKind::malformed) return {ChangeRoute::malformedID, {}};
  std::string id = std::move(decoded->value);
  if (isTaskChange(itemChange, id, tree)) return {ChangeRoute::task, std::move(id)};
  if (mayBeDraftChange(itemChange, id, tree, sending)) return {ChangeRoute::draft, std::move(id)};
  const ChangeRoute next = afterDrafts(itemChange, id, tree);
  return {next, std::move(id)};
}

ChangeRoute afterDrafts(const XMLNode& itemChange, const std::string& id, const FolderTree& tree) {
  return isAppointmentChange(itemChange, id, tree) ? ChangeRoute::appointment : ChangeRoute::readFlags;
}

}  // namespace kw
