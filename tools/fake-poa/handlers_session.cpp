// Login and logout, the folder list, cursors and reading items and attachments.
#include "fake-poa/filter.hpp"
#include "fake-poa/handlers.hpp"
#include "fake-poa/item_input.hpp"
#include "fake-poa/moments.hpp"
#include "fake-poa/status.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

namespace kw::fakepoa {

namespace {

// Logs users in and out and serves what they read: folders, pages of a container through cursors,
// single items and pieces of attachments. Login creates a session, and a cursor belongs to the
// session that made it, so logging out drops both. A cursor freezes the list of keys when it is
// created and holds a position between them, but the items themselves are looked up at each read.
// Numbers in requests are parsed strictly: trailing characters make them invalid.
std::optional<std::int64_t> integerOf(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t requiredInteger(const XMLNode& parent, std::string_view name) {
  std::string text = requiredText(parent, name);
  auto value = integerOf(text);
  if (!value) throw StatusError(status::badRequest, std::string(name) + " is no number: " + text);
  return *value;
}

}  // namespace

// A missing password element counts as an empty password.
void login(Call& call) {
  const XMLNode& auth = required(call.method, "auth");
  std::string name = requiredText(auth, "username");
  const XMLNode* passwordNode = auth.child("password");
  std::string password = passwordNode ? passwordNode->text : "";
  PostOffice& office = call.office;

  // Comes before the password check, so a redirect is given to anyone, and each one uses up one of
  // redirectsLeft. The status is set by hand instead of thrown, because the answer has to carry
  // the new host and port.
  if (office.redirectsLeft > 0) {
    --office.redirectsLeft;
    call.out.open("redirectToHost")
        .leaf("ipAddress", office.redirectHost)
        .leaf("port", std::to_string(office.redirectPort))
        .close();
    call.statusCode = status::redirect;
    call.statusDescription = "Redirect to another post office agent";
    return;
  }

  User* user = call.mailbox.user(name);
  // An unknown name and a wrong password give the same error.
  if (!user || user->password != password) throw StatusError(status::loginRefused, "Invalid user name or password");
  std::string id = office.newSessionID();
  office.sessions[id] = Session{call.mailbox.indexOf(*user), false};
  ++office.logins;

  call.out.leaf("session", id);
  call.out.open("userinfo")
      .leaf("name", user->displayName)
      .leafIfAny("email", user->email)
      .leaf("uuid", user->uuid)
      .leaf("userid", user->name)
      .close();
  call.out.leaf("gwVersion", "8.0.3");
  call.out.leaf("build", "kestrowin-fake");
  call.out.leaf("serverUTCTime", nowMoment());
}

// Cursors are tied to the session and go with it. Free/busy sessions are tied to the user and
// stay.
void logout(Call& call) {
  call.office.sessions.erase(call.session);
  for (auto it = call.office.cursors.begin(); it != call.office.cursors.end();)
    it = it->second.session == call.session ? call.office.cursors.erase(it) : std::next(it);
}

void getFolderList(Call& call) {
  std::string parent = requiredText(call.method, "parent");
  View view(call.method.child("view") ? call.method.child("view")->text : "");
  bool recurse = asciiLower(textOf(call.method.child("recurse"))) == "true" ||
                 textOf(call.method.child("recurse")) == "1";
  const User& user = *call.user;

  // Counts of every folder in one pass over the items.
  std::map<std::string, FolderCounts, std::less<>> counts;
  // An item linked into several folders counts in each of them.
  for (const auto& [key, item] : user.items) {
    for (const auto& f : item.folders) {
      auto& c = counts[f];
      ++c.count;
      if (!item.read) ++c.unread;
    }
  }
  auto write = [&](const Folder& f) {
    // Folders without items have no entry in the map and are written with zero counts.
    auto it = counts.find(f.id);
    writeFolder(call.out, f, it == counts.end() ? FolderCounts{} : it->second, view);
  };

  // Depth-first from the top (or from `parent`), each folder before its sub-folders.
  std::vector<const Folder*> order;
  auto known = [&](std::string_view id) {
    return std::any_of(user.folders.begin(), user.folders.end(), [&](const Folder& f) { return f.id == id; });
  };
  // Collects the folders below an id, and their sub-folders too when deeper is set. The second
  // test skips a folder that is its own parent, which would otherwise recurse without end.
  std::function<void(std::string_view, bool)> below = [&](std::string_view id, bool deeper) {
    for (const auto& f : user.folders) {
      if (f.parent != id || f.id == id) continue;
      order.push_back(&f);
      if (deeper) below(f.id, deeper);
    }
  };
  call.out.open("folders");
  // "folders" stands for the whole tree and ignores recurse. Any other parent is not listed
  // itself: without recurse its direct sub-folders come out, with it everything below.
  if (parent == "folders") {
    for (const auto& f : user.folders) {
      // A folder whose parent is not among the user's folders is treated as a top folder, so it
      // does not vanish from the list.
      if (!f.parent.empty() && known(f.parent)) continue;
      order.push_back(&f);
      below(f.id, true);
    }
  } else {
    if (!known(parent)) throw StatusError(status::itemNotFound, "Folder not found: " + parent);
    below(parent, recurse);
  }
  for (const Folder* f : order) write(*f);
  call.out.close();
}

// The filter is applied here and not again when reading, so an item that stops matching later
// still comes up. The view is stored as well and holds for all reads of this cursor.
void createCursor(Call& call) {
  std::string container = requiredText(call.method, "container");
  const XMLNode* filter = call.method.child("filter");
  User& user = *call.user;
  Cursor cursor;
  cursor.user = call.mailbox.indexOf(user);
  cursor.session = call.session;
  cursor.container = container;
  cursor.view = call.method.child("view") ? call.method.child("view")->text : "";
  // Address books are tried before folders. The flag tells readCursor whether the keys belong to
  // contacts or to items.
  if (auto book = call.mailbox.readableBook(user, container)) {
    cursor.book = true;
    for (const auto& c : book->entries)
      if (passes(filter, c)) cursor.keys.push_back(c.key);
  } else if (call.mailbox.folder(user, container)) {
    for (const Item* item : call.mailbox.itemsIn(user, container)) {
      if (!passes(filter, *item)) continue;
      cursor.keys.push_back(item->key);
      // Such an item takes two places in the cursor and is written twice when both are read.
      if (item->listedTwice) cursor.keys.push_back(item->key);
    }
  } else {
    throw StatusError(status::itemNotFound, "Container not found: " + container);
  }
  std::int64_t number = call.office.nextCursor++;
  call.office.cursors[number] = std::move(cursor);
  call.out.leaf("cursor", std::to_string(number));
}

namespace {

Cursor& requireCursor(Call& call) {
  std::string container = requiredText(call.method, "container");
  std::int64_t number = requiredInteger(call.method, "cursor");
  auto it = call.office.cursors.find(number);
  // The number alone is not enough: the cursor must come from this session and be asked for with
  // the container it was made for. All mismatches give the same error.
  if (it == call.office.cursors.end() || it->second.session != call.session || it->second.container != container)
    throw StatusError(status::invalidCursor, "Invalid cursor " + std::to_string(number));
  return it->second;
}

}  // namespace

void readCursor(Call& call) {
  Cursor& cursor = requireCursor(call);
  std::string position = textOf(call.method.child("position"));
  std::string forwardText = asciiLower(textOf(call.method.child("forward")));
  // Reading goes forward unless the request says "false" or "0", so a missing element means
  // forward.
  bool forward = !(forwardText == "false" || forwardText == "0");
  std::string countText = textOf(call.method.child("count"));
  std::int64_t count = countText.empty() ? 0 : requiredInteger(call.method, "count");

  // "start" reads forward from the oldest, "end" backward from the newest, whatever `forward`
  // says; "current" (or none) goes on from where the last read stopped.
  if (position == "start") {
    // The position is a gap between keys: 0 lies before the first and keys.size() after the last.
    cursor.position = 0;
    forward = true;
  } else if (position == "end") {
    cursor.position = cursor.keys.size();
    forward = false;
  } else if (!position.empty() && position != "current") {
    throw StatusError(status::badRequest, "unknown position " + position);
  }
  View view(cursor.view);
  User& user = *call.user;
  // The cursor holds the keys of when it was made; what has left the container since is passed
  // over, so that a page is only short at the end of the cursor, as a POA's. One pass over a
  // book per page (books of thousands are read in many pages); the user's own books are read in
  // place, the system book is put together once.
  std::optional<AddressBook> system;
  const AddressBook* book = nullptr;
  std::unordered_map<std::string_view, const Contact*> contacts;
  if (cursor.book) {
    book = call.mailbox.personalBook(user, cursor.container);
    // A personal book is used through a pointer to the user's data. Any other book is returned by
    // value and kept in system, which must live until the end of the function, because the map
    // below holds pointers and string views into it.
    if (!book && (system = call.mailbox.readableBook(user, cursor.container))) book = &*system;
    if (book)
      for (const auto& c : book->entries) contacts.emplace(c.key, &c);
  }
  // A count that is missing, 0 or negative asks for everything that is left in the chosen
  // direction.
  const std::size_t wanted = count <= 0 ? cursor.keys.size() : static_cast<std::size_t>(count);
  std::size_t written = 0;
  call.out.open("items");
  while (written < wanted && (forward ? cursor.position < cursor.keys.size() : cursor.position > 0)) {
    // Forward reads the key and then steps, backward steps and then reads. With 5 keys, "end" and
    // a count of 2 give keys 4 and 3 and leave the position at 3, so a forward read from there
    // returns key 3 again.
    const std::string& key = forward ? cursor.keys[cursor.position++] : cursor.keys[--cursor.position];
    if (cursor.book) {
      auto found = contacts.find(key);
      // The position has moved on but nothing is counted, so the loop takes a further key to fill
      // the page.
      if (found == contacts.end()) continue;
      writeContact(call.out, *found->second, cursor.container, view);
    } else {
      auto it = user.items.find(key);
      // Being stored is not enough: an item that was moved elsewhere still exists but is no longer
      // in this container.
      if (it == user.items.end() || !it->second.in(cursor.container)) continue;
      writeItem(call.out, call.mailbox, it->second, cursor.container, view);
    }
    ++written;
  }
  call.out.close();
}

// Moves the cursor without reading, as the public schema has it: from the start, the current
// position or the end, by an offset that goes towards the end when positive (so "end" with -n
// stands before the n newest). A move past either end stops there; the offset is the schema's
// 32-bit number.
void positionCursor(Call& call) {
  Cursor& cursor = requireCursor(call);
  const std::string seek = textOf(call.method.child("seek"));
  const std::int64_t offset = requiredInteger(call.method, "offset");
  // Checked before the addition below, which thereby stays far inside the 64-bit range.
  if (offset < INT32_MIN || offset > INT32_MAX) throw StatusError(status::badRequest, "offset out of range");
  const auto size = static_cast<std::int64_t>(cursor.keys.size());
  std::int64_t from = 0;
  if (seek == "start") from = 0;
  else if (seek == "end") from = size;
  else if (seek == "current") from = static_cast<std::int64_t>(cursor.position);
  else throw StatusError(status::badRequest, "unknown seek " + seek);
  // With 10 keys, "end" and -3 give 7, and a forward read then returns keys 7, 8 and 9. "end" and
  // 5 would give 15 and is held at 10.
  cursor.position = static_cast<std::size_t>(std::clamp<std::int64_t>(from + offset, 0, size));
}

void destroyCursor(Call& call) {
  // Makes sure that the cursor belongs to this session and container before the number is used to
  // erase it.
  requireCursor(call);
  call.office.cursors.erase(requiredInteger(call.method, "cursor"));
}

// Looks for an item first and then for a contact in a book.
void getItem(Call& call) {
  std::string id = requiredText(call.method, "id");
  View view(call.method.child("view") ? call.method.child("view")->text : "");
  User& user = *call.user;
  if (Item* item = call.mailbox.item(user, id); item && !id.empty()) {
    // Fetching a single item marks it as read unless the view only peeks, and does so before the
    // item is written. Reading through cursors or getItems leaves the flag alone.
    if (!view.peek()) item->read = true;
    writeItem(call.out, call.mailbox, *item, folderOfID(*item, id), view);
    return;
  }
  // A contact's id has its book's id after the first colon, so the book can be opened directly
  // instead of searching all of them.
  auto colon = id.find(':');
  if (colon != std::string::npos) {
    std::string_view bookID = std::string_view(id).substr(colon + 1);
    if (auto book = call.mailbox.readableBook(user, bookID)) {
      for (const auto& c : book->entries) {
        if (c.key == keyOf(id)) {
          writeContact(call.out, c, book->id, view);
          return;
        }
      }
    }
  }
  throw StatusError(status::itemNotFound, "Item not found: " + id);
}

// Works in three ways: over an address book, over a folder, or, without a container, over the
// listed ids alone. With a container the ids merely narrow down what it holds, and the order is
// the container's.
void getItems(Call& call) {
  const XMLNode* containerNode = call.method.child("container");
  std::string container = textOf(containerNode);
  View view(call.method.child("view") ? call.method.child("view")->text : "");
  const XMLNode* filter = call.method.child("filter");
  std::string countText = textOf(call.method.child("count"));
  // A missing or negative count means no limit, while 0 returns an empty list, unlike in
  // readCursor.
  std::int64_t count = countText.empty() ? -1 : requiredInteger(call.method, "count");
  std::vector<std::string> wanted;
  if (const XMLNode* items = call.method.child("items"))
    for (const XMLNode* i : items->all("item")) wanted.push_back(textOf(i));
  auto isWanted = [&](std::string_view key) {
    // No items element means that everything is wanted, but an empty one matches nothing. Only the
    // key parts are compared, so an id that names another folder of the same item matches too.
    if (!call.method.child("items")) return true;
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return keyOf(w) == key; });
  };
  auto room = [&](std::size_t written) { return count < 0 || written < static_cast<std::size_t>(count); };

  User& user = *call.user;
  std::size_t written = 0;
  if (!container.empty()) {
    if (auto book = call.mailbox.readableBook(user, container)) {
      call.out.open("items");
      for (const auto& c : book->entries) {
        if (!room(written)) break;
        if (!isWanted(c.key) || !passes(filter, c)) continue;
        writeContact(call.out, c, book->id, view);
        ++written;
      }
      call.out.close();
      return;
    }
    if (!call.mailbox.folder(user, container))
      throw StatusError(status::itemNotFound, "Container not found: " + container);
    call.out.open("items");
    for (const Item* item : call.mailbox.itemsIn(user, container)) {
      if (!room(written)) break;
      if (!isWanted(item->key) || !passes(filter, *item)) continue;
      writeItem(call.out, call.mailbox, *item, container, view);
      ++written;
    }
    call.out.close();
    return;
  }
  call.out.open("items");
  // Follows the order of the request. Ids that are unknown or fail the filter are left out without
  // an error and do not count towards the limit.
  for (const auto& id : wanted) {
    if (!room(written)) break;
    Item* item = call.mailbox.item(user, id);
    if (!item || !passes(filter, *item)) continue;
    writeItem(call.out, call.mailbox, *item, folderOfID(*item, id), view);
    ++written;
  }
  call.out.close();
}

void getAttachment(Call& call) {
  std::string id = requiredText(call.method, "id");
  std::int64_t offset = call.method.child("offset") ? requiredInteger(call.method, "offset") : 0;
  std::int64_t length = call.method.child("length") ? requiredInteger(call.method, "length") : -1;
  auto hash = id.rfind('#');
  const std::string* data = nullptr;
  // The id is an item's id, a "#", one letter and an index from 0; "a" picks from the attachments
  // and "p" from the message parts. At least one character must follow the letter. The last "#" is
  // the separator, so the item's id may contain others.
  if (hash != std::string::npos && hash + 2 < id.size()) {
    Item* item = call.mailbox.item(*call.user, id.substr(0, hash));
    auto index = parseDecimal(std::string_view(id).substr(hash + 2));
    if (item && index) {
      if (id[hash + 1] == 'a' && *index < item->attachments.size()) data = &item->attachments[*index].data;
      if (id[hash + 1] == 'p' && *index < item->message.size()) data = &item->message[*index].data;
    }
  }
  if (!data) throw StatusError(status::itemNotFound, "Attachment not found: " + id);
  // A negative offset becomes 0 before the cast to an unsigned type, where it would turn into a
  // huge number. An offset past the end gives an empty piece, not an error.
  std::size_t from = std::min<std::size_t>(data->size(), static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)));
  // A negative length means the rest of the data. For 10 bytes, offset 8 and length 5 give from =
  // 8 and size = 2.
  std::size_t size = length < 0 ? data->size() - from
                                : std::min<std::size_t>(data->size() - from, static_cast<std::size_t>(length));
  std::string_view piece = std::string_view(*data).substr(from, size);
  call.out.open("part")
      .attribute("length", std::to_string(piece.size()))
      .attribute("offset", std::to_string(from))
      .text(base64Of(piece))
      .close();
}

}  // namespace kw::fakepoa
