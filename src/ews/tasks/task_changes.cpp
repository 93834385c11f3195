// The writing side of the task service: CreateItem of tasks and the task branch of UpdateItem.
//
// An update works on a copy of the stored task and writes the whole copy back, so a change of
// any field writes the notes back as plain text (an HTML body loses its markup). A date the
// client removes goes to GroupWise as removed; left out, GroupWise would keep it.
#include "ews/tasks/ews_tasks.hpp"

#include "platform/error_text.hpp"
#include "ews/writing.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_shape.hpp"
#include "ews/ews_xml.hpp"
#include "ews/notes.hpp"
#include "ews/request_times.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/mail_operations.hpp"
#include "groupwise/task_operations.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <charconv>

namespace kw {

namespace {

// The own text of a child of a Task element, trimmed; none when the child is absent.
std::optional<std::string> value(const XMLNode* task, std::string_view child) {
  const XMLNode* node = task ? task->child(child) : nullptr;
  if (!node) return std::nullopt;
  return std::string(trimWhitespaceAndNewlines(node->text));
}

std::optional<TimePoint> moment(const XMLNode* task, std::string_view child, const RequestZone& zone) {
  auto text = value(task, child);
  return text ? requestTime(*text, zone) : std::nullopt;
}

// A decimal number as EWS writes PercentComplete (an xs:double: "100", "100.0", "1E2"); none for
// anything else.
std::optional<double> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::string taskItem(const std::string& id) { return writing::itemsWith("Task", id); }

}  // namespace

std::optional<bool> EWSTasks::completion(const XMLNode& taskChild) {
  const std::string text(trimWhitespaceAndNewlines(taskChild.text));
  if (taskChild.name == "IsComplete") return ewsBoolean(text);
  if (taskChild.name == "Status") return text == "Completed";
  if (taskChild.name == "PercentComplete") {
    auto percent = decimal(text);
    return percent && *percent >= 100;  // NaN compares false
  }
  return std::nullopt;
}

EWSTasks::WorkingCopy EWSTasks::workingCopy(const GWItem& task) {
  WorkingCopy copy;
  copy.subject = task.subject;
  if (auto body = task.body()) copy.notes = body->html ? plainFromHTML(body->text) : body->text;
  if (task.task) {
    copy.start = task.task->start;
    copy.due = task.task->due;
    copy.priority = task.task->priority;
  }
  return copy;
}

EWSTasks::WorkingCopy EWSTasks::applyChange(const XMLNode& itemChange, WorkingCopy copy, const RequestZone& zone) {
  const XMLNode* updates = itemChange.child("Updates");
  for (const XMLNode* update : updates ? updates->children : std::span<const XMLNode* const>()) {
    const XMLNode* fieldURI = update->child("FieldURI");
    const std::string* uriAttribute = fieldURI ? fieldURI->attribute("FieldURI") : nullptr;
    const std::string_view uri = uriAttribute ? std::string_view(*uriAttribute) : std::string_view();
    const XMLNode* task = writing::valueOf(*update);
    const bool deletion = update->name == "DeleteItemField";
    // A set or append without a value says nothing; read as one, it would reset the field.
    if (!deletion && !task) continue;

    if (uri == "item:Subject") {
      if (auto subject = value(task, "Subject")) copy.subject = std::move(*subject);
    } else if (uri == "item:Body") {
      if (deletion) copy.notes.clear();
      else if (auto notes = notesOf(*task))
        copy.notes = update->name == "AppendToItemField" ? writing::appendedText(std::move(copy.notes), *notes)
                                                         : std::move(*notes);
    } else if (uri == "item:Importance") {
      copy.priority = priority(value(task, "Importance"));
    } else if (uri == "task:StartDate" || uri == "task:DueDate") {
      const bool start = uri == "task:StartDate";
      std::optional<TimePoint>& date = start ? copy.start : copy.due;
      if (deletion) date.reset();
      else if (auto set = moment(task, start ? "StartDate" : "DueDate", zone)) date = set;
    } else if (uri == "task:IsComplete" || uri == "task:Status" || uri == "task:PercentComplete") {
      const XMLNode* child = task ? task->child(uri.substr(uri.find(':') + 1)) : nullptr;
      copy.completion = child ? completion(*child).value_or(false) : false;
      continue;
    } else {
      continue;
    }
    copy.fieldsChanged = true;
  }
  return copy;
}

asio::awaitable<std::string> EWSTasks::createTasks(std::vector<const XMLNode*> tasks) const {
  std::vector<std::string> messages;
  for (const XMLNode* task : tasks) {
    // Of the completion fields the last one decides, as in an update.
    bool completed = false;
    for (const XMLNode* child : task->children)
      if (auto asked = completion(*child)) completed = *asked;

    auto created = co_await writing::attempt(gw::createTask(
        *session, value(task, "Subject").value_or(""), notesOf(*task).value_or(""), moment(task, "StartDate", timeZone),
        moment(task, "DueDate", timeZone), priority(value(task, "Importance"))));
    if (created.failure) {
      messages.push_back(
          writing::createError("ErrorCreateItemAccessDenied", "GroupWise: " + errorText(created.failure)));
      continue;
    }
    const std::optional<std::string>& id = *created.value;

    // GroupWise creates every task open.
    if (completed && !id) {
      messages.push_back(writing::createError(
          "ErrorItemSave", "Die Aufgabe wurde offen angelegt: GroupWise hat ihre ID nicht genannt."));
      continue;
    }
    if (completed) {
      if (auto failure = co_await writing::attempt(gw::setTask(*session, *id, true))) {
        // An open task left behind would be made a second time when the client tries again.
        const bool removed = !co_await writing::attempt(gw::purge(*session, *id));
        messages.push_back(writing::createError(
            "ErrorItemSave", std::string(removed ? "Die Aufgabe ließ sich nicht erledigt anlegen. GroupWise: "
                                                 : "Die Aufgabe wurde offen angelegt. GroupWise: ") +
                                 errorText(failure)));
        continue;
      }
    }
    if (!id) {
      messages.push_back(EWSXML::success("CreateItem", "<m:Items></m:Items>"));
      continue;
    }

    // Report the id the tasks folder lists the new task under (GroupWise may name it in another
    // folder); the returned one when the list cannot be read or does not show it.
    std::string reported = *id;
    auto listed = co_await writing::attempt(taskList());
    if (listed.value) {
      auto same = std::find_if(listed.value->begin(), listed.value->end(),
                               [&](const GWItem& item) { return GWItem::key(item.id) == GWItem::key(*id); });
      if (same != listed.value->end()) reported = same->id;
    }
    messages.push_back(EWSXML::success("CreateItem", taskItem(reported)));
  }
  co_return EWSXML::response("CreateItem", messages);
}

asio::awaitable<std::string> EWSTasks::updateTask(std::string id, const XMLNode& change) const {
  // The whole body: the notes go back to GroupWise with every change, and a part that could not
  // be fetched would be written back empty.
  auto read = co_await writing::attempt(gw::item(*session, id, true));
  if (read.failure) co_return writing::updateError("ErrorItemSave", "GroupWise: " + errorText(read.failure));
  co_return co_await updateTask(std::move(id), *read.value, change);
}

asio::awaitable<std::string> EWSTasks::updateTask(std::string id, const GWItem& stored, const XMLNode& change) const {
  if (!stored.task) co_return writing::updateError("ErrorItemNotFound", "Keine Aufgabe.");
  // The notes go back with every change.
  if (stored.bodyIncomplete) co_return writing::incompleteBody();

  const WorkingCopy copy = applyChange(change, workingCopy(stored), timeZone);
  if (copy.fieldsChanged) {
    const gw::ClearedDates cleared{stored.task->start && !copy.start, stored.task->due && !copy.due};
    if (auto failure = co_await writing::attempt(
            gw::modifyTask(*session, id, copy.subject, copy.notes, copy.start, copy.due, copy.priority, cleared)))
      co_return writing::updateError("ErrorItemSave", "GroupWise: " + errorText(failure));
  }
  if (copy.completion && *copy.completion != stored.task->completed) {
    if (auto failure = co_await writing::attempt(gw::setTask(*session, id, *copy.completion)))
      co_return writing::updateError("ErrorItemSave", "GroupWise: " + errorText(failure));
  }
  co_return EWSXML::success("UpdateItem", taskItem(id) + std::string(writing::noConflicts));
}

}  // namespace kw
