/*
 * Takes a folder's mark with two requests, one after the other, and compares it with an earlier
 * one. The mark returned is what the caller passes as `before` next time.
 */
#include "groupwise/folder_marks.hpp"

#include "groupwise/session.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/xml_tree.hpp"

namespace kw::gw {

asio::awaitable<FolderLook> lookAtFolder(GroupWiseSession& session, std::string folderID,
                                         std::optional<FolderMark> before) {
  // Every source: without one GroupWise leaves out what the user sent, such as the meetings the
  // user organised.
  std::string body = "<list>Modified</list>";
  if (before) body += "<types:startDate>" + xmlEscape(before->since) + "</types:startDate>";
  body += "<container>" + xmlEscape(folderID) +
          "</container><source>received sent draft personal</source><view>id</view><count>1</count>";
  // The time is taken before the count, so an item added between the two calls still falls after
  // the mark's time.
  GWElement modified = co_await session.call("getQuickMessagesRequest", std::move(body));
  GWElement folder = co_await session.call("getFolderRequest",
                                           "<id>" + xmlEscape(folderID) + "</id><view>id count</view>");

  FolderLook look;
  const XMLNode* since = modified->child("startDate");
  const XMLNode* count = folder->at({"folder", "count"});
  auto number = count ? gwxml::integer(gwxml::trimmedText(*count)) : std::nullopt;
  // Without a usable time or count, `look` goes back with its defaults: no mark, and changed.
  if (!since || gwxml::trimmedText(*since).empty() || !number) co_return look;
  look.mark = FolderMark{gwxml::trimmedText(*since), *number};
  const XMLNode* items = modified->child("items");
  const bool listed = items && !items->all("item").empty();
  // One item deleted and one added leave a count of 10 at 10, but the added one is listed.
  look.changed = !before || listed || before->count != *number;
  co_return look;
}

}  // namespace kw::gw
