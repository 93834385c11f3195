// The item change service: changes of existing items. A plain value made per request from the
// session and the folder tree; it keeps nothing between requests.
//
// Files: update_appointment.cpp.
#pragma once

#include "ews/folder_tree.hpp"
#include "groupwise/session.hpp"
#include "xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace kw {

struct EWSRequest;

struct EWSChange {
  std::shared_ptr<GroupWiseSession> session;
  FolderTree tree;

  EWSChange(std::shared_ptr<GroupWiseSession> session, FolderTree tree)
      : session(std::move(session)), tree(std::move(tree)) {}
  explicit EWSChange(const EWSRequest& request);

  // One UpdateItem response message for an ItemChange of the appointment `id` (a GroupWise item
  // id). Changed in place; or, when invitations may be sent (`sendInvites`) and the user
  // organises the meeting, created anew with its attendees, then the old one retracted and
  // trashed. A meeting the user received is always changed in place. Never throws.
  asio::awaitable<std::string> updateAppointment(std::string id, const XMLNode& change, bool sendInvites) const;
};

}  // namespace kw
