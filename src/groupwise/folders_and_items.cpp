// Reading a mailbox: the folder list, the newest items of a folder (through a cursor), one whole
// item, and attachment bytes.
#include "groupwise/folders_and_items.hpp"

#include "groupwise/limits.hpp"
#include "groupwise/session.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>

namespace kw::gw {

namespace {

constexpr int pageSize = limits::itemPage;

constexpr std::string_view listView =
    "peek noDownload id @type subject delivered created source status class from to hasAttachment size priority";
constexpr std::string_view fullItemView =
    "peek noDownload id container @type subject delivered created source status class from to hasAttachment size "
    "priority cc recipients message attachments startDate endDate startDay endDay allDayEvent place acceptLevel "
    "recurrenceKey iCalId source dueDate taskPriority completed";

constexpr std::string_view folderListMethod = "getFolderListRequest";
constexpr std::string_view folderListBody =
    "<parent>folders</parent>\n<view>default count unreadCount</view>\n<recurse>true</recurse>";

std::vector<GWFolder> foldersOf(const XMLNode& response) {
  std::vector<GWFolder> result;
  if (const XMLNode* list = response.child("folders")) {
    for (const XMLNode* element : list->all("folder"))
      if (auto folder = GWFolder::read(*element)) result.push_back(std::move(*folder));
  }
  return result;
}

// The place `skip` items before the cursor's end. The offset is a 32-bit number; a skip beyond
// it passes over every item (no folder holds two thousand million).
std::string cursorSeekBack(std::int64_t skip) {
  if (skip > INT32_MAX) return "<seek>start</seek>\n<offset>0</offset>";
  return "<seek>end</seek>\n<offset>-" + std::to_string(skip) + "</offset>";
}

}  // namespace

asio::awaitable<std::vector<GWFolder>> folders(GroupWiseSession& session) {
  std::string method(folderListMethod), body(folderListBody);
  GWElement response = co_await session.call(std::move(method), std::move(body));
  co_return foldersOf(*response);
}

asio::awaitable<FolderListAnswer> foldersIfChanged(GroupWiseSession& session, std::string previousDigest) {
  std::string method(folderListMethod), body(folderListBody);
  auto answer = co_await session.callUnlessUnchanged(std::move(method), std::move(body), std::move(previousDigest));
  FolderListAnswer result{std::nullopt, std::move(answer.digest)};
  if (answer.element) result.folders = foldersOf(**answer.element);
  co_return result;
}

asio::awaitable<NewestItems> readNewestItems(GroupWiseSession& session, std::string folderID, std::int64_t limit,
                                             std::int64_t skip, std::optional<TimePoint> onOrBefore,
                                             std::function<bool(const GWItem&)> farEnough) {
  const std::string container = xmlEscape(folderID);
  std::string open = "<container>" + container + "</container>\n<view>" + std::string(listView) + "</view>";
  if (onOrBefore) {
    open +=
        "<filter><types:element xsi:type=\"types:FilterEntry\"><types:op>lte</types:op>"
        "<types:field>delivered</types:field><types:value>" +
        isoUTC(*onOrBefore) + "</types:value></types:element></filter>";
  }
  GWElement opened = co_await session.call("createCursorRequest", std::move(open));
  const XMLNode* cursorElement = opened->child("cursor");
  if (!cursorElement) throw GroupWiseError::invalidResponse();
  const std::string cursor = gwxml::trimmedText(*cursorElement);

  // Nothing beyond the items to skip and to return is ever read, so a huge skip or a POA that
  // keeps sending full pages cannot keep the reading going.
  const std::int64_t firstSkipped = std::max<std::int64_t>(skip, 0);
  const std::int64_t readAtMost = limit > 0 && firstSkipped <= INT64_MAX - limit ? firstSkipped + limit : INT64_MAX;

  NewestItems result;
  result.items.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 1000)));
  std::exception_ptr failure;
  try {
    std::int64_t seen = 0;
    // The items to pass over are passed over by moving the cursor, not by reading them: a deep
    // page then costs what the page holds. The move counts what the cursor holds, so it is
    // taken as having passed over exactly `skip` items.
    bool fromEnd = true;
    if (limit > 0 && firstSkipped > 0) {
      co_await session.call("positionCursorRequest", "<container>" + container + "</container>\n<cursor>" + cursor +
                                                         "</cursor>\n" + cursorSeekBack(firstSkipped));
      seen = firstSkipped;
      fromEnd = false;
    }
    for (bool first = true; limit > 0; first = false) {
      GWElement page = co_await session.call(
          "readCursorRequest", "<container>" + container + "</container>\n<cursor>" + cursor +
                                   "</cursor>\n<forward>false</forward>\n<position>" +
                                   (first && fromEnd ? "end" : "current") + "</position>\n<count>50</count>");
      std::vector<GWItem> items;
      std::size_t elements = 0;
      if (const XMLNode* list = page->child("items")) {
        items.reserve(list->children.size());
        for (const XMLNode* element : list->all("item")) {
          ++elements;
          if (auto item = GWItem::read(*element)) items.push_back(std::move(*item));
        }
      }
      bool cutByLimit = false;
      bool far = false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (farEnough && farEnough(items[i])) far = true;
        if (seen + static_cast<std::int64_t>(i) < skip) continue;
        if (static_cast<std::int64_t>(result.items.size()) < limit) result.items.push_back(std::move(items[i]));
        else cutByLimit = true;
      }
      seen += static_cast<std::int64_t>(items.size());
      if (elements < static_cast<std::size_t>(pageSize)) {
        result.exhausted = !cutByLimit;
        break;
      }
      if (items.size() < static_cast<std::size_t>(pageSize) ||
          static_cast<std::int64_t>(result.items.size()) >= limit || seen >= readAtMost || far)
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  session.closeCursor(folderID, cursor);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

asio::awaitable<std::vector<GWItem>> newestItems(GroupWiseSession& session, std::string folderID, std::int64_t limit,
                                                 std::int64_t skip, std::optional<TimePoint> onOrBefore) {
  NewestItems read = co_await readNewestItems(session, std::move(folderID), limit, skip, onOrBefore);
  co_return std::move(read.items);
}

asio::awaitable<std::string> attachment(GroupWiseSession& session, std::string id) {
  GWElement response = co_await session.call("getAttachmentRequest",
                                             "<id>" + xmlEscape(id) + "</id><offset>0</offset><length>-1</length>");
  const XMLNode* part = response->child("part");
  if (!part) throw GroupWiseError::invalidResponse();
  co_return gwxml::base64OrText(trimWhitespaceAndNewlines(part->text));
}

asio::awaitable<GWItem> item(GroupWiseSession& session, std::string id, bool wholeBody,
                             std::function<void(const GWItem&)> check) {
  GWElement response = co_await session.call(
      "getItemRequest", "<id>" + xmlEscape(id) + "</id>\n<view>" + std::string(fullItemView) + "</view>");
  const XMLNode* element = response->child("item");
  std::optional<GWItem> read = element ? GWItem::read(*element) : std::nullopt;
  if (!read) throw GroupWiseError::invalidResponse();
  GWItem item = std::move(*read);
  read.reset();
  response.reset();  // the answer's tree holds the parts' Base64: not while more are fetched
  if (check) check(item);

  // GroupWise sends large parts separately: fetch them, one after the other; a part that cannot
  // be fetched stays empty (unless the whole body is needed).
  for (auto& part : item.bodyParts) {
    if (!part.data.empty() || !part.reference) continue;
    try {
      part.data = co_await attachment(session, *part.reference);
    } catch (const http::AnswerBudgetExhausted&) {
      throw;  // busy: the request is refused whole, not answered without this part
    } catch (...) {
      if (wholeBody) throw;
      item.bodyIncomplete = true;
    }
  }

  for (const auto& part : item.bodyParts)
    if (!part.data.empty() && unicodeLower(part.contentType).starts_with("text/html")) co_return item;

  // The HTML body may exist only as GroupWise's hidden "Text.htm" attachment.
  for (const auto& hidden : item.attachments) {
    if (!GWItem::isHiddenHTMLBody(hidden)) continue;
    std::optional<std::string> bytes;
    try {
      bytes = co_await attachment(session, hidden.id);
    } catch (const http::AnswerBudgetExhausted&) {
      throw;  // busy: the request is refused whole, not answered without this part
    } catch (...) {
      if (wholeBody) throw;
      item.bodyIncomplete = true;
    }
    if (bytes) item.bodyParts.push_back({"text/html", std::move(*bytes), hidden.id});
    break;
  }
  co_return item;
}

}  // namespace kw::gw
