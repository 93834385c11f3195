/*
 * Lists, creates, changes and completes the user's tasks, each by building a request body as XML
 * text and awaiting the session's answer. A listing asks the checklist folder first and the
 * calendar folder second, one after the other, and merges both into one list in that order.
 * Creating and changing share one helper for dates and priority, so both write them alike. Ids,
 * subjects and priorities pass through xmlEscape before they are joined into the XML.
 */
#include "groupwise/task_operations.hpp"

#include "groupwise/item_writing.hpp"
#include "groupwise/session.hpp"
#include "platform/local_time.hpp"

#include <set>
#include <string_view>

namespace kw::gw {

namespace {

// What a task listing reads of each task. The description ("message") is read so that a change
// of the notes alone changes what the task folder reports.
constexpr std::string_view taskView =
    "peek noDownload id @type subject delivered created source status class from to hasAttachment size priority "
    "startDate dueDate taskPriority completed message";

// Goes with the calendar request alone and limits its answer to items whose @type is Task.
constexpr std::string_view onlyTasks =
    "<filter><types:element xsi:type=\"types:FilterEntry\"><types:op>eq</types:op><types:field>@type</types:field>"
    "<types:value>Task</types:value></types:element></filter>";

// Writes only what is given, so a value left out puts no element at all into the request. For a
// changed task that means the stored value stays; removing a date needs the delete section that
// modifyTask builds.
std::string datesAndPriority(const std::optional<TimePoint>& start, const std::optional<TimePoint>& due,
                             const std::string& priority) {
  std::string xml;
  if (start) xml += "<types:startDate>" + localDayText(*start) + "</types:startDate>";
  if (due) xml += "<types:dueDate>" + localDayText(*due) + "</types:dueDate>";
  if (!priority.empty()) xml += "<types:taskPriority>" + xmlEscape(priority) + "</types:taskPriority>";
  return xml;
}

}  // namespace

asio::awaitable<std::vector<GWItem>> tasks(GroupWiseSession& session, std::optional<std::string> checklistID,
                                           std::optional<std::string> calendarID) {
  struct Source {
    // A reference into the parameters of tasks(). They live in the coroutine's frame, so it stays
    // valid across the co_await below.
    const std::optional<std::string>& folder;
    std::string_view filter;
  };
  // The order decides which copy of a task wins: the checklist is read first, so its copy is
  // already in the result when the calendar's turns up.
  const Source sources[] = {{checklistID, ""}, {calendarID, onlyTasks}};

  std::vector<GWItem> result;
  std::set<std::string, std::less<>> seen;
  for (const Source& source : sources) {
    if (!source.folder) continue;
    std::string body = "<container>" + xmlEscape(*source.folder) + "</container><view>" + std::string(taskView) +
                       "</view>" + std::string(source.filter) + "<count>-1</count>";
    GWElement response = co_await session.call("getItemsRequest", std::move(body));
    const XMLNode* items = response->child("items");
    // An answer without "items" counts as an empty folder, and the loop goes on to the next one.
    if (!items) continue;
    for (const XMLNode* element : items->all("item")) {
      auto item = GWItem::read(*element);
      if (!item || !item->task) continue;
      // Comes after the task check, so an item that is skipped there does not use up the key of a
      // task that follows.
      if (!seen.emplace(GWItem::key(item->id)).second) continue;
      result.push_back(std::move(*item));
    }
  }
  co_return result;
}

asio::awaitable<std::optional<std::string>> createTask(GroupWiseSession& session, std::string subject,
                                                       std::string notes, std::optional<TimePoint> start,
                                                       std::optional<TimePoint> due, std::string priority) {
  std::string item = "<item xsi:type=\"types:Task\"><types:source>personal</types:source><types:subject>" +
                     xmlEscape(subject) + "</types:subject>";
  if (!notes.empty()) item += plainTextMessage(notes);
  item += datesAndPriority(start, due, priority) + "</item>";
  GWElement response = co_await session.call("sendItemRequest", std::move(item));
  co_return createdID(*response);
}

asio::awaitable<void> modifyTask(GroupWiseSession& session, std::string id, std::string subject, std::string notes,
                                 std::optional<TimePoint> start, std::optional<TimePoint> due, std::string priority,
                                 ClearedDates cleared) {
  std::string body = "<id>" + xmlEscape(id) + "</id><updates>";
  if (cleared.start || cleared.due) {
    body += "<types:delete xsi:type=\"types:Task\">";
    if (cleared.start) body += "<types:startDate/>";
    if (cleared.due) body += "<types:dueDate/>";
    body += "</types:delete>";
  }
  // The message is written even when the notes are empty, unlike in createTask: left out, it would
  // leave the old notes in place. The dates here and the delete section above are written
  // independently, so a caller that clears a date passes none for it.
  body += "<types:update xsi:type=\"types:Task\"><types:subject>" + xmlEscape(subject) + "</types:subject>" +
          plainTextMessage(notes) + datesAndPriority(start, due, priority) + "</types:update></updates>";
  co_await session.call("modifyItemRequest", std::move(body));
}

asio::awaitable<void> setTask(GroupWiseSession& session, std::string id, bool completed) {
  // Only the request name depends on the wanted state; the body is the same for both. The answer's
  // content is not used.
  co_await session.call(completed ? "completeRequest" : "uncompleteRequest",
                        "<items><types:item>" + xmlEscape(id) + "</types:item></items>");
}

}  // namespace kw::gw
