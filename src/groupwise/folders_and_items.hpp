// Reading a mailbox: the folder list, the newest items of a folder (through a cursor), one whole
// item, and attachment bytes.
#pragma once

#include "groupwise/session.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kw::gw {

asio::awaitable<std::vector<GWFolder>> folders(GroupWiseSession& session);

// The newest items of a folder, newest first: at most `limit`, after passing over the `skip`
// newest, only those delivered at or before `onOrBefore` when given.
asio::awaitable<std::vector<GWItem>> newestItems(GroupWiseSession& session, std::string folderID, int limit,
                                                 int skip, std::optional<TimePoint> onOrBefore);

// One item, its body parts completed (and the HTML body taken from GroupWise's hidden copy).
asio::awaitable<GWItem> item(GroupWiseSession& session, std::string id);

// The bytes of an attachment or of a separately sent message part.
asio::awaitable<std::string> attachment(GroupWiseSession& session, std::string id);

}  // namespace kw::gw
