// For the calendar and task service tests: mailboxes whose dates lie around the current time
// (the services look a year back and two years ahead of it), EWS requests, and reading answers.
#pragma once

#include "ews/ews_id.hpp"
#include "ews/ews_shape.hpp"
#include "ews/ews_xml.hpp"
#include "platform/dates.hpp"
#include "xml_tree.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace kw::test {

// The start of the current hour plus `hours`, as a fixture moment.
inline std::string hoursFromNow(int hours) {
  auto hour = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
  return isoUTC(hour + std::chrono::hours(hours));
}

// Tasks in the checklist, in the calendar and in both, with a mail among them.
inline const char* const taskMailbox = R"({
  "users": [{"name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
    "items": [
      {"key": "t1", "type": "Task", "subject": "Nur Checkliste", "taskPriority": "A1", "delivered": "2024-05-01T08:00:00Z"},
      {"key": "both", "type": "Task", "folders": ["Checklist", "Calendar"], "subject": "In beiden",
       "delivered": "2024-05-02T08:00:00Z"},
      {"key": "cal", "type": "Task", "folder": "Calendar", "subject": "Nur Kalender", "completed": true,
       "delivered": "2024-05-03T08:00:00Z"},
      {"key": "note", "folder": "Checklist", "subject": "Eine Mail in der Checkliste", "delivered": "2024-05-04T08:00:00Z"},
      {"key": "appt", "type": "Appointment", "subject": "Termin", "startDate": "2024-05-02T08:00:00Z"}
    ]}]
})";

// A shape as an ItemShape with this base shape and these FieldURIs gives.
inline EWSShape shape(const std::string& base, std::vector<std::string> fields = {}) {
  EWSShape result;
  result.base = base;
  for (auto& f : fields) result.fields.insert(std::move(f));
  return result;
}

inline std::string ewsRequest(const std::string& inner) {
  return "<r xmlns:m=\"" + std::string(ewsNamespace::messages) + "\" xmlns:t=\"" + std::string(ewsNamespace::types) +
         "\">" + inner + "</r>";
}

// The operation element of an EWS request written with the prefixes m and t.
inline std::shared_ptr<const XMLNode> operation(const std::string& xml) {
  auto root = XMLNode::parse(ewsRequest(xml));
  return std::shared_ptr<const XMLNode>(root, root->children[0]);
}

// An answer fragment (written without namespace declarations) as a tree.
inline std::shared_ptr<const XMLNode> answer(const std::string& xml) { return XMLNode::parse(ewsRequest(xml)); }

inline std::string itemShape(const std::string& base, const std::vector<std::string>& fields = {}) {
  std::string xml = "<m:ItemShape><t:BaseShape>" + base + "</t:BaseShape>";
  if (!fields.empty()) {
    xml += "<t:AdditionalProperties>";
    for (const auto& f : fields) xml += "<t:FieldURI FieldURI=\"" + f + "\"/>";
    xml += "</t:AdditionalProperties>";
  }
  return xml + "</m:ItemShape>";
}

inline std::string syncRequest(const std::string& state, const std::string& max = "") {
  return "<m:SyncFolderItems>" + itemShape("IdOnly", {"item:Subject"}) +
         "<m:SyncFolderId><t:DistinguishedFolderId Id=\"calendar\"/></m:SyncFolderId>" +
         (state.empty() ? "" : "<m:SyncState>" + state + "</m:SyncState>") +
         (max.empty() ? "" : "<m:MaxChangesReturned>" + max + "</m:MaxChangesReturned>") + "</m:SyncFolderItems>";
}

// One listed or changed item of an answer: its decoded id and its subject.
struct Listed {
  std::string change;  // "Create", "Update", "Delete"; "" in a FindItem answer
  std::string kind;
  std::string id;
  std::string subject;
};

inline std::vector<Listed> listed(const XMLNode& answer) {
  std::vector<Listed> out;
  for (const char* container : {"Items", "Changes"}) {
    for (const XMLNode* list : answer.descendants(container)) {
      for (const XMLNode* entry : list->children) {
        const bool change = std::string(container) == "Changes";
        const XMLNode* item = change ? (entry->children.empty() ? nullptr : entry->children[0]) : entry;
        if (!item) continue;
        const XMLNode* itemID = item->name == "ItemId" ? item : item->child("ItemId");
        auto decoded = itemID ? EWSId::decode(*itemID) : std::nullopt;
        const XMLNode* subject = item->child("Subject");
        out.push_back({change ? entry->name : "", decoded ? decoded->kind : "?", decoded ? decoded->value : "?",
                       subject ? subject->text : ""});
      }
    }
  }
  return out;
}

inline std::string textAt(const XMLNode& answer, const std::string& name) {
  auto found = answer.descendants(name);
  return found.empty() ? "(none)" : found[0]->text;
}

inline std::string attributeAt(const XMLNode& answer, const std::string& element, const std::string& name) {
  auto found = answer.descendants(element);
  const std::string* value = found.empty() ? nullptr : found[0]->attribute(name);
  return value ? *value : "(none)";
}

}  // namespace kw::test
