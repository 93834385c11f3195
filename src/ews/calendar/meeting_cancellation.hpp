// The cancellation DeleteItem sends before it removes a meeting the user organises.
#pragma once

#include "ews/folder_tree.hpp"
#include "groupwise/session_fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>

namespace kw {

// Tells the attendees of a meeting the user organises that it is cancelled: GroupWise retracts it
// from their calendars with a notice. Nothing is sent for anything else: an item that cannot be
// read (its removal then fails as it would), no appointment, a meeting without attendees or one
// the user received, and one in the trash, which has been cancelled or sent anew already.
// Returns the retraction's failure, if any.
asio::awaitable<std::exception_ptr> cancelMeeting(GroupWiseSession& session, const FolderTree& tree, std::string id);

}  // namespace kw
