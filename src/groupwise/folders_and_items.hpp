// Reading a mailbox: the folder list, the newest items of a folder (through a cursor), one whole
// item, and attachment bytes.
#pragma once

#include "groupwise/session_fwd.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kw::gw {

asio::awaitable<std::vector<GWFolder>> folders(GroupWiseSession& session);
// The folder list unless GroupWise answers byte for byte as it did when the list of
// `previousDigest` was read (then `folders` is empty).
struct FolderListAnswer {
  std::optional<std::vector<GWFolder>> folders;
  std::string digest;
};
asio::awaitable<FolderListAnswer> foldersIfChanged(GroupWiseSession& session, std::string previousDigest);

// The newest items of a folder, newest first: at most `limit`, after passing over the `skip`
// newest, only those delivered at or before `onOrBefore` when given. The skipped items are
// passed over by moving the cursor, unread (they count as the cursor counts them); then it is
// read 50 at a time and never further than `limit` items; a page that holds an item without id
// ends the reading as a short page does.
asio::awaitable<std::vector<GWItem>> newestItems(GroupWiseSession& session, std::string folderID, std::int64_t limit,
                                                 std::int64_t skip, std::optional<TimePoint> onOrBefore);

struct NewestItems {
  std::vector<GWItem> items;
  // True when GroupWise's cursor ran out and every item past `skip` is among the items: they
  // are all the folder holds (within the date bound). False when `limit` left items out or the
  // reading stopped at a page that held an item without id, which says nothing about what lies
  // beyond it.
  bool exhausted = false;
};
// The same, saying whether the reading saw the end of the folder. With `farEnough`, the reading
// also ends after the first page that holds an item it accepts (`exhausted` then stays false
// unless the cursor ran out there too): a caller that needs nothing older than some item need
// not read on.
asio::awaitable<NewestItems> readNewestItems(GroupWiseSession& session, std::string folderID, std::int64_t limit,
                                             std::int64_t skip, std::optional<TimePoint> onOrBefore,
                                             std::function<bool(const GWItem&)> farEnough = {});

// One item, its body parts completed (and the HTML body taken from GroupWise's hidden copy).
// A separately sent part or hidden copy that cannot be fetched stays empty (and the item says
// so in bodyIncomplete), or, with `wholeBody`, fails the call: an item about to be written back
// or elsewhere (a draft being sent, a task being changed) would lose that text. `check` sees
// the item as read, before any part is fetched, and may throw to refuse it.
asio::awaitable<GWItem> item(GroupWiseSession& session, std::string id, bool wholeBody = false,
                             std::function<void(const GWItem&)> check = {});

// The bytes of an attachment or of a separately sent message part.
asio::awaitable<std::string> attachment(GroupWiseSession& session, std::string id);

}  // namespace kw::gw
