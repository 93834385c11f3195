// Whether a folder changed since an earlier look, without listing it: GroupWise's own time at
// the look (getQuickMessagesRequest answers it as its startDate, "the time value before this
// read") and the folder's item count (getFolderRequest). Since a mark, an item added, changed
// or moved in shows on the "Modified" list from the mark's time on; one deleted or moved out
// lowers the count, which an addition in the same time cannot hide, as that is on the list.
#pragma once

#include "groupwise/session_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kw::gw {

struct FolderMark {
  std::string since;   // GroupWise's startDate, passed back as it came
  std::int64_t count;  // the folder's items
};

struct FolderLook {
  std::optional<FolderMark> mark;  // taken now; none when GroupWise named no time or no count
  bool changed = true;             // since the earlier mark; always without one, or without `mark`
};

// Takes a mark of the folder and compares it with `before` (none: only takes one). Two calls
// that do not grow with the folder: the "Modified" list holds at most one item.
asio::awaitable<FolderLook> lookAtFolder(GroupWiseSession& session, std::string folderID,
                                         std::optional<FolderMark> before);

}  // namespace kw::gw
