// FindItem: a page of the newest mails of each folder named, newest first. Calendar, task and
// contact folders go to their services; virtual folders and folders of other classes answer an
// empty page without asking GroupWise.
#include "ews/operations/operations.hpp"

#include "ews/calendar/ews_calendar.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_request.hpp"
#include "ews/mail/ews_mail.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_kind.hpp"
#include "ews/limits.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "groupwise/folders_and_items.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <limits>

namespace kw {

namespace {

constexpr std::int64_t defaultPageSize = limits::defaultFindItemPage;
constexpr std::int64_t maxPageSize = limits::largestFindItemPage;

struct PageView {
  std::int64_t offset = 0;
  std::int64_t limit = defaultPageSize;
};

PageView pageView(const XMLNode& request) {
  PageView view;
  if (const XMLNode* indexed = request.child("IndexedPageItemView")) {
    if (const std::string* offset = indexed->attribute("Offset")) view.offset = parseSignedDecimal(*offset).value_or(0);
    if (const std::string* limit = indexed->attribute("MaxEntriesReturned"))
      view.limit = std::min(parseSignedDecimal(*limit).value_or(defaultPageSize), maxPageSize);
  }
  return view;
}

}  // namespace

asio::awaitable<std::string> EWSMail::findItem(const XMLNode& request) const {
  const EWSShape shape(request.child("ItemShape"));
  const PageView view = pageView(request);
  std::vector<std::string> messages;
  // As in GetItem: once the answer is longer than the limit, each further folder is refused
  // instead of read, so that naming one folder thousands of times costs one bound. The first
  // folder is always read.
  std::string responseStart;
  EWSXML::appendResponseStart(responseStart, "FindItem");
  std::size_t answered = responseStart.size();
  const XMLNode* parents = request.child("ParentFolderIds");
  for (const XMLNode* element : parents ? parents->children : std::span<const XMLNode* const>()) {
    if (!messages.empty()) {
      answered += messages.back().size();
      co_await holdAnswer(answered);  // the answer counts as it grows
      if (answered > answerLimit_) {
        messages.push_back(EWSXML::error("FindItem", "ErrorDataSizeLimitExceeded",
                                         "Die Antwort hat ihre Höchstgröße erreicht; diesen Ordner bitte einzeln "
                                         "abfragen."));
        continue;
      }
    }
    FolderTree::Resolved resolved = tree_.resolve(*element);
    if (resolved.kind != FolderTree::Resolved::Kind::folder) {
      messages.push_back(tree_.unknownForNow(*element)
                             ? EWSXML::error("FindItem", booksUnknownCode, booksUnknownText)
                             : EWSXML::error("FindItem", "ErrorFolderNotFound", "Ordner nicht gefunden."));
      continue;
    }
    const GWFolder& folder = *resolved.folder;
    const std::string folderClass = folder.ewsFolderClass();
    const bool isVirtual = folder.id.starts_with(virtualFolderPrefix);

    const ItemKind kind = kindOf(folder);
    if (kind == ItemKind::calendar) {
      EWSCalendar calendar = EWSCalendar::of(session_, tree_, identity_, answerLimit_, timeZone_);
      std::string message = co_await calendar.findItem(request, folder);
      messages.push_back(std::move(message));
      continue;
    }
    if (kind == ItemKind::tasks) {
      EWSTasks tasks(session_, tree_);
      std::string message = co_await tasks.findItem(request, folder);
      messages.push_back(std::move(message));
      continue;
    }
    if (kind == ItemKind::contacts) {
      const EWSContacts contacts(session_, tree_);
      std::string message = co_await contacts.findItem(request, folder);
      messages.push_back(std::move(message));
      continue;
    }

    // The paging offset is computed with overflow checks and must fit the 32-bit number the
    // schema gives it; what does not is refused, never wrapped, and an offset that alone does
    // not fit is refused before anything is read.
    const auto refuseOffset = [&] {
      messages.push_back(
          EWSXML::error("FindItem", "ErrorInvalidIndexedPagingParameters", "Der Offset der Seite ist zu groß."));
    };
    if (view.offset > std::numeric_limits<std::int32_t>::max() ||
        view.offset < std::numeric_limits<std::int32_t>::min()) {
      refuseOffset();
      continue;
    }

    // Mail. Read whatever the folder's count says, also at an offset past it: the folder list
    // may be a few seconds old, and mail that arrived since must show on the page it falls on.
    std::vector<GWItem> items;
    if (folderClass == "IPF.Note" && !isVirtual && view.limit > 0) {
      items = co_await gw::newestItems(*session_, folder.id, view.limit, std::max<std::int64_t>(view.offset, 0),
                                       std::nullopt);
    }
    const auto n = static_cast<std::int64_t>(items.size());
    std::int64_t pagingOffset = 0;
    if (__builtin_add_overflow(view.offset, n, &pagingOffset) ||
        pagingOffset > std::numeric_limits<std::int32_t>::max() ||
        pagingOffset < std::numeric_limits<std::int32_t>::min()) {
      refuseOffset();
      continue;
    }
    // A page whose items reach past the folder's count shows the count is older than the page:
    // then the page alone tells whether more follow, and the total is at least what has been
    // seen. A page of no entries tells nothing: the total is the count, and the page is the last
    // when it starts at or past it.
    const bool countIsOlder = folder.count && n > 0 && pagingOffset > *folder.count;
    const std::int64_t total = !folder.count ? n : countIsOlder ? pagingOffset : *folder.count;
    const bool last = countIsOlder && view.limit > 0 ? n < view.limit : pagingOffset >= total || n < view.limit;

    std::string inner = "<m:RootFolder IndexedPagingOffset=\"" + std::to_string(pagingOffset) +
                        "\" TotalItemsInView=\"" + std::to_string(total) + "\" IncludesLastItemInRange=\"" +
                        (last ? "true" : "false") + "\"><t:Items>";
    for (const auto& item : items) appendMessageXML(inner, item, folder.id, shape, false);
    inner += "</t:Items></m:RootFolder>";
    messages.push_back(EWSXML::success("FindItem", inner));
  }
  // Until it has been written: the messages, and for a moment the answer joined from them.
  if (!messages.empty()) answered += messages.back().size();
  co_await holdAnswer(2 * answered);
  co_return EWSXML::response("FindItem", messages);
}

asio::awaitable<std::string> findItem(EWSRequest& request) {
  EWSMail mail(request);
  co_return co_await mail.findItem(request.operation);
}

}  // namespace kw
