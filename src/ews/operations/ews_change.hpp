// The item change service: UpdateItem, DeleteItem and MoveItem of existing items. A plain value
// made per request from the session and the folder tree (built with the address books); it keeps
// nothing between requests.
//
// UpdateItem changes read flags itself and hands every other change to the service of its kind
// of item: contacts, tasks, drafts, appointments. DeleteItem hands contacts to the contact
// service and trashes or purges everything else; MoveItem moves GroupWise items.
//
// Files: update_item.cpp (UpdateItem and its routing), update_appointment.cpp,
// delete_and_move.cpp.
#pragma once

#include "ews/folder_tree.hpp"
#include "ews/request_times.hpp"
#include "groupwise/models.hpp"
#include "groupwise/session.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct EWSRequest;

struct EWSChange {
  std::shared_ptr<GroupWiseSession> session;
  FolderTree tree;
  RequestZone timeZone;  // the request's TimeZoneContext: times without an offset are read in it

  EWSChange(std::shared_ptr<GroupWiseSession> session, FolderTree tree, RequestZone timeZone = std::nullopt)
      : session(std::move(session)), tree(std::move(tree)), timeZone(std::move(timeZone)) {}
  explicit EWSChange(const EWSRequest& request);

  // The whole UpdateItem answer, one message per ItemChange. Throws only a failed read-flag
  // change (the messages of earlier changes are then lost, their changes made); every other
  // failure is a message. The request element must outlive the call.
  asio::awaitable<std::string> updateItem(const XMLNode& request) const;
  // The whole DeleteItem answer, one message per id; "HardDelete" purges, anything else trashes.
  // With cancellations asked for, a meeting the user organises is retracted from its attendees
  // first. Never throws.
  asio::awaitable<std::string> deleteItem(const XMLNode& request) const;
  // The whole MoveItem answer: one message per id, or a single ErrorFolderNotFound when the
  // target is no folder GroupWise has (none, the virtual root, a virtual folder). Never throws.
  asio::awaitable<std::string> moveItem(const XMLNode& request) const;

  // The GroupWise item id of an id element of kind "I" or "C"; none for any other kind, a
  // missing Id or one that does not decode.
  static std::optional<std::string> gwID(const XMLNode& idElement);
  // The read states an ItemChange sets, in order: one for each update that names
  // "message:IsRead" and holds an IsRead element.
  static std::vector<bool> readStates(const XMLNode& itemChange);
  // An IsRead text: "true" (any case) or "1" once blanks and tabs are trimmed; line breaks are
  // not trimmed.
  static bool readState(std::string_view text);

  // What the appointment update hands back: its UpdateItem response message; or, when the item
  // it read is a task kept in the calendar, that task (with whatever body it read) for the task
  // update to change, and no message.
  struct AppointmentUpdate {
    std::string message;
    std::optional<GWItem> task;

    AppointmentUpdate() = default;
    // Implicit: every message the update answers is one.
    AppointmentUpdate(std::string message) : message(std::move(message)) {}
    explicit AppointmentUpdate(GWItem task) : task(std::move(task)) {}
  };
  // One UpdateItem response message for an ItemChange of the appointment `id` (a GroupWise item
  // id). Changed in place; or, when invitations may be sent (`sendInvites`), the user organises
  // the meeting and the change is one its attendees see, created anew with its attendees, then
  // the old one retracted and trashed. A meeting the user received is always changed in place,
  // and one in the trash is never sent anew. Never throws.
  asio::awaitable<AppointmentUpdate> updateAppointment(std::string id, const XMLNode& change, bool sendInvites) const;
};

}  // namespace kw
