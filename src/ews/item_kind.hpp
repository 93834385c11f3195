// The kind of item an EWS operation deals with, decided in this one place: which service lists a
// folder, answers an item, creates a CreateItem's items or changes an ItemChange. The operations
// ask once and call that kind's service.
#pragma once

#include "ews/ews_id.hpp"
#include "ews/folder_tree.hpp"
#include "groupwise/models.hpp"
#include "platform/xml_tree.hpp"

#include <string>

namespace kw {

enum class ItemKind { mail, calendar, tasks, contacts };

// A folder whose items the contact service lists: class IPF.Contact, and the contacts folder
// type or an address-book folder.
bool isContactsFolder(const GWFolder& folder);

// The service that lists a folder's items (FindItem, SyncFolderItems): a calendar folder GroupWise
// has, a contacts folder, the checklist; everything else is mail (the mail service answers a
// folder of another class, or a virtual one, empty). The three tests are exclusive: each needs
// another folder class.
ItemKind kindOf(const GWFolder& folder);

// The service that writes a GetItem item: tasks for an item with task details, calendar for an
// appointment asked for as an invitation (`invitation`) or lying in a calendar folder, else mail.
ItemKind kindOf(const GWItem& item, bool invitation, const FolderTree& tree);

// What an id element names: a contact (kind "K"), a GroupWise item (kind "I", or "C" for one shown
// as a pending invitation), or nothing valid (none, or an id that does not decode).
enum class IdKind { contact, item, malformed };
IdKind kindOf(const EWSId::Decoded* id);

// What a CreateItem does with its items, decided from all of them before anything is done.
enum class CreateKind { tasks, contacts, appointments, meetingResponses, send, saveDrafts };
CreateKind kindOf(const XMLNode& createItem);

// Where UpdateItem sends one ItemChange; the first rule that applies decides.
enum class ChangeRoute {
  contact,      // the ItemId is a contact id (kind "K")
  malformedID,  // no ItemId, or one that is no item id of kind "I" or "C"
  task,         // an update carries a Task element or names a task field
  // An item that may be a draft (only GroupWise knows: the draft update reads it) whose updates
  // name a draft field, or that is to be sent; an appointment's change only from the drafts
  // folder. Not a draft after all, it goes on as afterDrafts() says.
  draft,
  appointment,  // a CalendarItem element in the change, or a calendar field it names
  readFlags,    // everything else: read flags are set, other fields ignored
};
struct ChangeRouting {
  ChangeRoute route;
  std::string id;  // the GroupWise item id; empty for contact and malformedID
};
// `sending`: the request's MessageDisposition sends drafts.
ChangeRouting kindOf(const XMLNode& itemChange, const FolderTree& tree, bool sending = false);
// The route of a change that is not a draft's: appointment or readFlags.
ChangeRoute afterDrafts(const XMLNode& itemChange, const std::string& id, const FolderTree& tree);

}  // namespace kw
