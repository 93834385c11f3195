// The GroupWise data model: plain values read from GroupWise answers. The readers never fail:
// an element that lacks what a value needs gives no value, every other missing or unreadable
// field takes a fixed default.
#pragma once

#include "groupwise/contacts.hpp"
#include "platform/dates.hpp"
#include "platform/xml_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw {

// An element of a GroupWise answer; it keeps its whole document alive.
using GWElement = std::shared_ptr<const XMLNode>;

// Whom a session is logged in as.
struct GWIdentity {
  std::string name;
  std::string email;
};

// The one parser of date-times: GroupWise answers and the date-times of EWS requests.
struct GWDate {
  // ISO 8601 date and time with a zone (Z or an offset), with or without fractional seconds,
  // or "yyyyMMdd'T'HHmmss'Z'" in UTC. Does not trim. Anything else: none.
  static std::optional<TimePoint> parse(std::string_view text);
};

struct GWAttachment {
  std::string id;
  std::string name = "Anhang";
  std::string contentType = "application/octet-stream";
  std::int64_t size = 0;
  bool hidden = false;
  std::optional<std::string> contentID;

  static std::optional<GWAttachment> read(const XMLNode& node);
};

struct GWAppointmentFields {
  TimePoint start;
  TimePoint end;
  bool allDay = false;
  std::string place;
  std::string acceptLevel = "Busy";
  std::optional<std::string> recurrenceKey;
  std::optional<std::string> iCalID;
  std::string source;
  bool accepted = false;
  bool declined = false;

  // None when the start is missing or unreadable.
  static std::optional<GWAppointmentFields> read(const XMLNode& item);
  // A "yyyy-MM-dd" day (the first ten characters of `text`) as local midnight in the process's
  // time zone; none when it does not read.
  static std::optional<TimePoint> day(std::string_view text);
};

struct GWTaskFields {
  std::optional<TimePoint> start;
  std::optional<TimePoint> due;
  std::string priority;
  bool completed = false;

  static GWTaskFields read(const XMLNode& item);
  // "High" for an A priority, "Low" for C, else "Normal".
  std::string importance() const;
};

struct GWRecipient {
  std::string name;
  std::string email;
  std::string kind = "TO";  // "TO", "CC" or "BC"
};

struct GWBodyPart {
  std::string contentType = "text/plain";
  std::string data;                      // bytes
  std::optional<std::string> reference;  // a GroupWise attachment id
};

struct GWBody {
  bool html = false;
  std::string text;  // UTF-8
};

// A folder an item is filed in; `deleted` when GroupWise marks it as deleted from there.
struct GWContainerRef {
  std::string id;
  bool deleted = false;
};

struct GWItem {
  std::string id;
  std::string type = "Mail";
  std::string subject;
  std::optional<TimePoint> delivered;
  std::optional<TimePoint> created;
  std::string fromName;
  std::string fromEmail;
  std::string toLine;
  bool isRead = false;
  bool hasAttachment = false;
  std::int64_t size = 0;
  std::string priority = "Standard";
  // Where the item came from: "received", "sent", "draft" or "personal"; "" when not named.
  std::string source;
  std::vector<GWRecipient> recipients;
  std::vector<GWContainerRef> containers;
  std::vector<GWBodyPart> bodyParts;
  std::vector<GWAttachment> attachments;
  std::optional<GWAppointmentFields> appointment;
  std::optional<GWTaskFields> task;
  // Set by gw::item when a separately sent body part or the hidden HTML copy could not be
  // fetched: the body then lacks text the item holds.
  bool bodyIncomplete = false;

  // None when the id is missing or blank.
  static std::optional<GWItem> read(const XMLNode& node);
  // A mail not sent yet: GroupWise marks a draft by its source, wherever the draft is kept.
  bool isDraft() const { return source == "draft"; }
  // The first non-empty HTML part, else the first non-empty plain part.
  std::optional<GWBody> body() const;
  // Whether the item is filed nowhere but in the trash: each of its folders is the trash or
  // marks it deleted. False when GroupWise names no folder.
  bool liesInTrash(std::string_view trashID) const;
  // The attachments without GroupWise's hidden "text.htm" copy of the HTML body.
  std::vector<GWAttachment> visibleAttachments() const;
  // True for that copy: named "text.htm" (any case), of type text/html, without content id.
  static bool isHiddenHTMLBody(const GWAttachment& attachment);
  // The item itself, whatever folder it is seen in: the first non-empty piece of its id cut at
  // colons (after the first colon GroupWise names the folder); an id without one is its own key.
  static std::string_view key(std::string_view id);
};

struct GWFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent;
  std::string folderType;
  std::string objectType = "Folder";
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> unreadCount;
  bool isCalendar = false;

  bool operator==(const GWFolder&) const = default;

  // None when the id is missing or blank.
  static std::optional<GWFolder> read(const XMLNode& node);
  std::string ewsFolderClass() const;
  // The same for a folder whose type is already lower-cased.
  static std::string_view ewsFolderClass(std::string_view lowerType, bool isCalendar);
  // The eight candidate virtual folders, in their fixed order, under `rootID`.
  static std::vector<GWFolder> virtualFolders(const std::string& rootID);
};

inline constexpr std::string_view virtualFolderPrefix = "kestrowin-virtual:";

}  // namespace kw

template <>
struct std::hash<kw::GWFolder> {
  std::size_t operator()(const kw::GWFolder& folder) const noexcept;
};
