/*
 * Turns the XML elements of GroupWise answers into plain value structs, and derives from them what
 * callers ask later, such as an item's key or a folder's EWS class. Items, folders and attachments
 * without an id are dropped as a whole, while most other missing elements just leave a default.
 * GWItem::read does the most: it settles the item's type first, gathers the leaf body parts and
 * attachments, then lets the appointment or task reader go over the same node. The structs share
 * no mutable state, so calls need no order among themselves.
 */
#include "groupwise/models.hpp"

#include "groupwise/body_view.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kw {

using gwxml::childText;
using gwxml::flag;

namespace {

std::optional<TimePoint> childDate(const XMLNode& node, std::string_view name) {
  auto text = childText(node, name);
  return text ? GWDate::parse(*text) : std::nullopt;
}

// Only the first ten characters count, so a time or zone that follows the day is ignored.
std::optional<TimePoint> childDay(const XMLNode& node, std::string_view name) {
  auto text = childText(node, name);
  return text ? GWAppointmentFields::day(*text) : std::nullopt;
}

// A task date: a day when the first ten characters read as one, else a date-time.
std::optional<TimePoint> childTaskDate(const XMLNode& node, std::string_view name) {
  auto text = childText(node, name);
  if (!text) return std::nullopt;
  // The day must be tried first: "2024-05-01T22:30:00Z" also starts with a day and is meant to
  // yield 1 May without its time. Only text that does not start with a day reaches GWDate.
  if (auto day = GWAppointmentFields::day(*text)) return day;
  return GWDate::parse(*text);
}

// Makes an empty element look the same as a missing one, so callers have one case to test.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Only `text` is lowered; `prefix` must be passed in lower case or it never matches.
bool startsWithLowered(std::string_view text, std::string_view prefix) {
  return unicodeLower(text).starts_with(prefix);
}

// GroupWise's own copy of an HTML body, kept as an attachment next to the real ones.
bool isHiddenHTMLCopy(const GWAttachment& attachment) {
  // The type is compared by prefix, so parameters such as "; charset=utf-8" may follow. An
  // attachment with a content id counts as a real one even under this name.
  return unicodeLower(attachment.name) == "text.htm" && startsWithLowered(attachment.contentType, "text/html") &&
         !attachment.contentID;
}

// The leaf "part" elements below `message`, depth first in document order. An explicit stack,
// not recursion: an answer may nest parts as deep as it likes.
void collectLeafParts(const XMLNode& message, std::vector<GWBodyPart>& into) {
  std::vector<const XMLNode*> pending;
  auto pushParts = [&pending](const XMLNode& node) {
    auto parts = node.all("part");
    // Pushed in reverse, because the stack hands out its last entry first. With parts A (holding
    // A1 and A2) and B the stack is B, A; popping A leaves B, A2, A1, so the leaves come out as
    // A1, A2, B.
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  pushParts(message);
  while (!pending.empty()) {
    const XMLNode* part = pending.back();
    pending.pop_back();
    // A part that holds parts is only a wrapper: its own text and id are not recorded.
    if (part->child("part")) {
      pushParts(*part);
      continue;
    }
    const std::string* reference = part->attribute("id");
    // In place: a part's Base64 may be tens of megabytes.
    std::string_view text = trimWhitespaceAndNewlines(part->text);
    // A part without text is kept when it has an id, with empty data, so that its reference is not
    // lost. With neither there is nothing to record.
    if (text.empty() && !reference) continue;
    GWBodyPart entry;
    if (const std::string* type = part->attribute("contentType")) entry.contentType = *type;
    if (reference) entry.reference = *reference;
    if (!text.empty()) entry.data = gwxml::base64OrText(text);
    into.push_back(std::move(entry));
  }
}

// Uses the root locale so that the result does not depend on the machine's language; Turkish
// rules, for one, would turn "i" into a dotted capital.
std::string unicodeUpper(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<TimePoint> GWDate::parse(std::string_view text) {
  // The first reading that succeeds wins; text that none of the three understands gives none.
  if (auto moment = parseISODateTime(text, false)) return moment;
  if (auto moment = parseISODateTime(text, true)) return moment;
  return parseCompactUTC(text);
}

std::optional<GWAttachment> GWAttachment::read(const XMLNode& node) {
  auto id = childText(node, "id");
  // The id is what an attachment is fetched by, so one without it is of no use to a caller.
  if (!id || id->empty()) return std::nullopt;
  GWAttachment attachment;
  attachment.id = std::move(*id);
  if (auto name = childText(node, "name"); name && !name->empty()) attachment.name = std::move(*name);
  if (auto type = childText(node, "contentType")) attachment.contentType = std::move(*type);
  // The presence of "size" decides, not its content: if it cannot be read as a number the size is
  // 0 and "length" is not consulted. draftMessage therefore checks the fetched bytes as well.
  auto size = node.child("size") ? childText(node, "size") : childText(node, "length");
  if (size) attachment.size = gwxml::count(*size).value_or(0);
  attachment.hidden = flag(node.child("hidden"));
  attachment.contentID = nonEmpty(childText(node, "contentId"));
  return attachment;
}

std::optional<GWAppointmentFields> GWAppointmentFields::read(const XMLNode& item) {
  GWAppointmentFields fields;
  fields.allDay = flag(item.child("allDayEvent"));
  // The all-day flag picks the pair of elements: startDay and endDay, or startDate and endDate.
  // The other pair is not looked at, and without a start there is no appointment at all.
  auto start = fields.allDay ? childDay(item, "startDay") : childDate(item, "startDate");
  if (!start) return std::nullopt;
  fields.start = *start;
  auto end = fields.allDay ? childDay(item, "endDay") : childDate(item, "endDate");
  if (!end || *end < fields.start) {
    // An all-day item then lasts its one day, to where the next local day begins.
    end = fields.allDay ? nextLocalMidnight(fields.start) : std::nullopt;
    // Reached by timed items, and by all-day ones when no next midnight is found: they get zero
    // length. After this `end` is never before `start`.
    if (!end) end = fields.start;
  }
  fields.end = *end;
  fields.place = childText(item, "place", "");
  fields.acceptLevel = childText(item, "acceptLevel", "Busy");
  // A key of "0" is treated like an empty one: the item belongs to no series.
  if (auto key = childText(item, "recurrenceKey"); key && !key->empty() && *key != "0")
    fields.recurrenceKey = std::move(*key);
  fields.iCalID = nonEmpty(childText(item, "iCalId"));
  fields.source = childText(item, "source", "");
  if (const XMLNode* status = item.child("status")) {
    fields.accepted = flag(status->child("accepted"));
    fields.declined = flag(status->child("declined"));
  }
  return fields;
}

std::optional<TimePoint> GWAppointmentFields::day(std::string_view text) {
  return parseLocalDay(firstCharacters(text, 10));
}

GWTaskFields GWTaskFields::read(const XMLNode& item) {
  GWTaskFields fields;
  fields.start = childTaskDate(item, "startDate");
  fields.due = childTaskDate(item, "dueDate");
  fields.priority = childText(item, "taskPriority", "");
  // A "completed" element directly below the item decides even when it says false; the one inside
  // "status" counts only when the first is absent.
  if (const XMLNode* completed = item.child("completed")) fields.completed = flag(completed);
  else if (const XMLNode* status = item.child("status")) fields.completed = flag(status->child("completed"));
  return fields;
}

std::string GWTaskFields::importance() const {
  const std::string upper = unicodeUpper(priority);
  // Only the first letter matters, in either case: "a1" becomes "A1" and gives High, "C3" gives
  // Low, and "B2", a bare number or an empty priority gives Normal.
  std::string_view first = firstCharacters(upper, 1);
  if (first == "A") return "High";
  if (first == "C") return "Low";
  return "Normal";
}

std::optional<GWItem> GWItem::read(const XMLNode& node) {
  auto id = childText(node, "id");
  if (!id || id->empty()) return std::nullopt;
  GWItem item;
  item.id = std::move(*id);
  item.type = gwxml::typeName(node, "Mail");
  item.subject = childText(node, "subject", "");
  item.delivered = childDate(node, "delivered");
  item.created = childDate(node, "created");

  const XMLNode* distribution = node.child("distribution");
  const XMLNode* from = node.child("from");
  // A sender directly below the item wins over the one in its distribution.
  if (!from && distribution) from = distribution->child("from");
  if (from) {
    item.fromName = childText(*from, "displayName", "");
    item.fromEmail = childText(*from, "email", "");
  }
  if (auto to = childText(node, "to")) item.toLine = std::move(*to);
  else if (distribution) item.toLine = childText(*distribution, "to", "");

  if (const XMLNode* status = node.child("status"))
    item.isRead = flag(status->child("read")) || flag(status->child("opened"));
  item.hasAttachment = flag(node.child("hasAttachment"));
  if (auto size = childText(node, "size")) item.size = gwxml::count(*size).value_or(0);
  item.priority = childText(node, "priority", "Standard");
  item.source = childText(node, "source", "");

  if (const XMLNode* recipients = distribution ? distribution->child("recipients") : nullptr) {
    for (const XMLNode* recipient : recipients->all("recipient")) {
      GWRecipient entry;
      entry.name = childText(*recipient, "displayName", "");
      entry.email = childText(*recipient, "email", "");
      // A recipient without a kind counts as a direct one.
      entry.kind = childText(*recipient, "distType", "TO");
      item.recipients.push_back(std::move(entry));
    }
  }
  for (const XMLNode* container : node.all("container")) {
    std::string id = gwxml::trimmedText(*container);
    // For `deleted` the attribute's presence is enough, whatever its value. Blank container ids
    // are skipped, since liesInTrash would otherwise judge by a folder that cannot be named.
    if (!id.empty()) item.containers.push_back({std::move(id), container->attribute("deleted") != nullptr});
  }
  if (const XMLNode* message = node.child("message")) collectLeafParts(*message, item.bodyParts);
  if (const XMLNode* attachments = node.child("attachments")) {
    for (const XMLNode* element : attachments->all("attachment"))
      if (auto attachment = GWAttachment::read(*element)) item.attachments.push_back(std::move(*attachment));
  }
  // Relies on `type` set above. An appointment without a readable start still yields an item, with
  // `appointment` empty.
  if (item.type == "Appointment") item.appointment = GWAppointmentFields::read(node);
  if (item.type == "Task") item.task = GWTaskFields::read(node);
  return item;
}

std::optional<GWBody> GWItem::body() const {
  std::optional<GWBodyView> view = bodyView(*this);
  if (!view) return std::nullopt;
  return GWBody{view->html(), std::string(view->text())};
}

bool GWItem::liesInTrash(std::string_view trashID) const {
  // The empty check is needed because all_of is true for an empty list, which would put an item
  // with no known folder in the trash. An item that also lies in one ordinary folder is not in the
  // trash.
  return !containers.empty() && std::all_of(containers.begin(), containers.end(), [&](const GWContainerRef& container) {
    return container.deleted || container.id == trashID;
  });
}

std::vector<GWAttachment> GWItem::visibleAttachments() const {
  std::vector<GWAttachment> visible;
  for (const auto& attachment : attachments)
    if (!isHiddenHTMLCopy(attachment)) visible.push_back(attachment);
  return visible;
}

bool GWItem::isHiddenHTMLBody(const GWAttachment& attachment) { return isHiddenHTMLCopy(attachment); }

std::string_view GWItem::key(std::string_view id) {
  std::size_t start = 0;
  while (start < id.size() && id[start] == ':') ++start;
  // An id made only of colons is returned whole, so a non-empty id never gets an empty key.
  if (start == id.size()) return id;
  // For "::abc:def" `start` is 2 and the next colon is at 5, which gives "abc". Without a later
  // colon the count is huge and substr stops at the end. The view points into the caller's `id`,
  // which must outlive it.
  return id.substr(start, id.find(':', start) - start);
}

// ---------------------------------------------------------------------------------------------

std::optional<GWFolder> GWFolder::read(const XMLNode& node) {
  auto id = childText(node, "id");
  if (!id || id->empty()) return std::nullopt;
  GWFolder folder;
  folder.id = std::move(*id);
  folder.name = childText(node, "name", "");
  folder.parent = nonEmpty(childText(node, "parent"));
  folder.folderType = childText(node, "folderType", "");
  folder.objectType = gwxml::typeName(node, "Folder");
  // A count that is missing or unreadable stays none instead of becoming 0, so "unknown" and
  // "empty" remain distinct.
  if (auto count = childText(node, "count")) folder.count = gwxml::count(*count);
  if (auto unread = childText(node, "unreadCount")) folder.unreadCount = gwxml::count(*unread);
  folder.isCalendar = node.child("calendarAttribute") != nullptr || unicodeLower(folder.folderType) == "calendar";
  return folder;
}

std::string GWFolder::ewsFolderClass() const {
  return std::string(ewsFolderClass(unicodeLower(folderType), isCalendar));
}

// `type` must already be in lower case. A type named here wins over the flag: "contacts" stays
// IPF.Contact even with isCalendar set, and the flag decides only for types not listed.
std::string_view GWFolder::ewsFolderClass(std::string_view type, bool isCalendar) {
  if (type == "calendar") return "IPF.Appointment";
  if (type == "contacts") return "IPF.Contact";
  if (type == "checklist") return "IPF.Task";
  if (type == "notes") return "IPF.StickyNote";
  if (type == "recipientcache") return "IPF.Contact.RecipientCache";
  if (type == "contactbook") return "IPF.Contact";
  return isCalendar ? "IPF.Appointment" : "IPF.Note";
}

std::vector<GWFolder> GWFolder::virtualFolders(const std::string& rootID) {
  static const std::pair<const char*, const char*> table[] = {
      {"junkmail", "Junk-Mail"},
      {"archive", "Archiv"},
      {"outbox", "Postausgang"},
      {"syncissues", "Synchronisierungsprobleme"},
      {"conversationhistory", "Unterhaltungsverlauf"},
      {"scheduled", "Geplant"},
      {"recipientcache", "Empfängercache"},
      {"archivemsgfolderroot", "Online-Archiv"},
  };
  std::vector<GWFolder> folders;
  for (const auto& [type, name] : table) {
    GWFolder folder;
    // Built from the fixed prefix and the type, so a folder has the same id on every call.
    folder.id = std::string(virtualFolderPrefix) + type;
    folder.name = name;
    folder.parent = rootID;
    folder.folderType = type;
    folder.objectType = "VirtualFolder";
    folder.count = 0;
    folder.unreadCount = 0;
    folder.isCalendar = false;
    folders.push_back(std::move(folder));
  }
  return folders;
}

}  // namespace kw

namespace {

// The result depends on the order of the calls, so equal texts in different fields do not simply
// cancel out. The unsigned arithmetic may wrap, which is well defined.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Takes in every field that GWFolder::read sets, so a changed name or unread count normally
// changes the hash. Absent values feed a fixed number of their own; a clash with a real value is
// possible and must be settled by comparing the folders. std::hash need only be stable within one
// run, so the value is not fit for storing.
std::size_t std::hash<kw::GWFolder>::operator()(const kw::GWFolder& folder) const noexcept {
  std::hash<std::string> text;
  std::size_t seed = text(folder.id);
  seed = combine(seed, text(folder.name));
  seed = combine(seed, folder.parent ? text(*folder.parent) : 1);
  seed = combine(seed, text(folder.folderType));
  seed = combine(seed, text(folder.objectType));
  seed = combine(seed, folder.count ? std::hash<std::int64_t>()(*folder.count) : 2);
  seed = combine(seed, folder.unreadCount ? std::hash<std::int64_t>()(*folder.unreadCount) : 3);
  return combine(seed, folder.isCalendar ? 5 : 7);
}
