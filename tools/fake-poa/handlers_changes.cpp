// Questions about change without a listing: getQuickMessagesRequest's lists of what is new or
// modified since a startDate, and getFolderRequest's counts of one folder.
#include "fake-poa/handlers.hpp"
#include "fake-poa/item_changes.hpp"
#include "fake-poa/item_input.hpp"
#include "fake-poa/status.hpp"

#include "platform/text.hpp"

#include <charconv>

namespace kw::fakepoa {

namespace {

// The item types and sources a request names; "CalendarItem" stands for appointments, notes
// and tasks. Empty: the request names none.
struct Kinds {
  std::set<std::string, std::less<>> types, sources;

  static Kinds of(const XMLNode& method) {
    Kinds kinds{wordsOf(textOf(method.child("types"))), wordsOf(textOf(method.child("source")))};
    if (kinds.types.erase("CalendarItem")) kinds.types.insert({"Appointment", "Note", "Task"});
    return kinds;
  }
  bool match(const Item& item) const {
    return (types.empty() || types.count(item.type)) && (sources.empty() || sources.count(item.source));
  }
};

Folder& requireFolder(Call& call, const std::string& id) {
  Folder* folder = call.mailbox.folder(*call.user, id);
  if (!folder) throw StatusError(status::itemNotFound, "Container not found: " + id);
  return *folder;
}

}  // namespace

void getQuickMessages(Call& call) {
  const std::string list = requiredText(call.method, "list");
  if (list != "All" && list != "Modified" && list != "New")
    throw StatusError(status::badRequest, "unknown list " + list);
  std::optional<std::string> since;
  if (const XMLNode* start = call.method.child("startDate")) {
    since = preciseMoment(textOf(start));
    if (!since) throw StatusError(status::badRequest, "startDate is no moment: " + textOf(start));
  }
  const std::string container = textOf(call.method.child("container"));
  const Folder* folder = container.empty() ? nullptr : &requireFolder(call, container);
  // Without types a calendar lists its calendar items; without a source, sent items stay out.
  Kinds kinds = Kinds::of(call.method);
  if (kinds.types.empty() && folder && folder->folderType == "Calendar") kinds.types = {"Appointment", "Note", "Task"};
  if (kinds.sources.empty()) kinds.sources = {"received", "draft", "personal"};
  View view(call.method.child("view") ? call.method.child("view")->text : "");
  std::int64_t count = -1;
  if (const std::string text = textOf(call.method.child("count")); !text.empty()) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size())
      throw StatusError(status::badRequest, "count is no number: " + text);
  }

  User& user = *call.user;
  noteChanges(call.mailbox, user);
  // The time before this read: what changes from now on is newer.
  call.out.typesLeaf("startDate", preciseStamp(call.mailbox));
  call.out.open("items");
  std::vector<const Item*> candidates;
  if (folder) {
    candidates = call.mailbox.itemsIn(user, container);
  } else {
    for (const auto& [key, item] : user.items)
      if (!item.folders.empty()) candidates.push_back(&item);
  }
  std::int64_t written = 0;
  for (const Item* item : candidates) {
    if (count >= 0 && written >= count) break;
    if (!kinds.match(*item)) continue;
    const NotedItem& noted = user.noted.at(item->key);
    if (since && (list == "New" ? noted.firstSeen : noted.modified) < *since) continue;
    writeItem(call.out, call.mailbox, *item, folder ? container : item->folders.front(), view);
    ++written;
  }
  call.out.close();
}

void getFolder(Call& call) {
  User& user = *call.user;
  const Folder* folder = nullptr;
  if (const XMLNode* id = call.method.child("id")) {
    folder = &requireFolder(call, textOf(id));
  } else {
    folder = call.mailbox.folderOfType(user, requiredText(call.method, "folderType"));
    if (!folder)
      throw StatusError(status::itemNotFound, "No folder of type " + textOf(call.method.child("folderType")));
  }
  // The counts are of the items of the types and sources named, when the request names any.
  const Kinds kinds = Kinds::of(call.method);
  FolderCounts counts;
  for (const auto& [key, item] : user.items) {
    if (!item.in(folder->id) || !kinds.match(item)) continue;
    ++counts.count;
    if (!item.read) ++counts.unread;
  }
  writeFolder(call.out, *folder, counts, View(call.method.child("view") ? call.method.child("view")->text : ""));
}

}  // namespace kw::fakepoa
