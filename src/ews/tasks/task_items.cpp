// The Task writer, its content change key and the importance-to-priority mapping.
#include "ews/tasks/ews_tasks.hpp"

#include "ews/content_change_key.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_elements.hpp"

namespace kw {

namespace {

std::string text(std::string_view name, std::string_view value) { return EWSXML::element(name, std::string(value)); }
std::string moment(std::string_view name, TimePoint value) { return text(name, isoUTC(value)); }

}  // namespace

// Only the exact strings "High" and "Low" are told apart. "Normal", any other spelling and a
// missing importance all give "B1".
std::string EWSTasks::priority(const std::optional<std::string>& importance) {
  if (importance == "High") return "A1";
  if (importance == "Low") return "C1";
  return "B1";
}

// Builds the key from the task's content. A field that taskXML writes but this list lacks, such as
// the creation time, can change without changing the key, so a new field whose changes should
// count belongs here too. Items without task fields get the constant key.
std::string EWSTasks::changeKey(const GWItem& item) {
  if (!item.task) return std::string(EWSId::changeKey);
  const GWTaskFields& t = *item.task;
  // A missing date becomes "0.0" instead of being dropped, so every value keeps its place in the
  // encoded list.
  auto seconds = [](const std::optional<TimePoint>& moment) {
    return moment ? changekey::seconds(*moment) : std::string("0.0");
  };
  return changekey::encode({item.subject, seconds(t.start), seconds(t.due), t.priority, t.completed ? "true" : "false",
                            changekey::bodyFingerprint(item)});
}

// Gives an empty string for an item that is not a task, so callers can append the result
// unchecked. The ItemId is written whatever the shape asks for.
std::string EWSTasks::taskXML(const GWItem& item, const std::optional<std::string>& folderID, const EWSShape& shape,
                              bool detailed) {
  if (!item.task) return {};
  const GWTaskFields& t = *item.task;
  std::string xml = "<t:Task>";
  appendItemId(xml, "I", item.id, changeKey(item));
  if (folderID && shape.wants("item:ParentFolderId")) appendIdElement(xml, "ParentFolderId", "F", *folderID);
  if (shape.wants("item:ItemClass")) xml += text("ItemClass", "IPM.Task");
  if (shape.wants("item:Subject")) xml += text("Subject", item.subject);
  // The listings in task_folder.cpp pass false for detailed and so leave the body out. When it is
  // wanted but the item has none, an empty non-HTML body is written.
  if (detailed && shape.wants("item:Body")) {
    auto body = item.body();
    appendBody(xml, body && body->html, body ? std::string_view(body->text) : std::string_view());
  }
  // The schema has Importance before DateTimeCreated.
  if (shape.wants("item:Importance")) xml += text("Importance", t.importance());
  // Falls back from the creation time to the delivery time, then to a default TimePoint, so the
  // element is present whenever it is asked for.
  if (shape.wants("item:DateTimeCreated"))
    xml += moment("DateTimeCreated", item.created ? *item.created : item.delivered ? *item.delivered : TimePoint{});
  if (t.due && shape.wants("task:DueDate")) xml += moment("DueDate", *t.due);
  if (shape.wants("task:IsComplete")) xml += text("IsComplete", t.completed ? "true" : "false");
  // Derived from the completed flag alone, so it is 100 or 0 and agrees with IsComplete and
  // Status.
  if (shape.wants("task:PercentComplete")) xml += text("PercentComplete", t.completed ? "100" : "0");
  if (t.start && shape.wants("task:StartDate")) xml += moment("StartDate", *t.start);
  if (shape.wants("task:Status")) xml += text("Status", t.completed ? "Completed" : "NotStarted");
  return xml + "</t:Task>";
}

}  // namespace kw
