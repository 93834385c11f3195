/*
 * Builds a Mailbox in memory from JSON text and applies the same JSON forms to a running one.
 * readFixture settles the date shift and the default moment, then has a Reader go over the users
 * twice: first identities and folders, then address books, items and rules, because content may
 * refer to a user listed later. Entries of the system address book come last for the same reason.
 * The add functions make a short-lived Reader without a date shift and enter it one level lower,
 * at a list of items, folders or contacts. Bad input ends in a FixtureError whose text carries the
 * path to the value, built up in the `where` arguments.
 */
#include "fake-poa/fixture.hpp"

#include "fake-poa/moments.hpp"
#include "platform/text.hpp"

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kw::fakepoa {

namespace json = boost::json;

namespace {

// The system folders every GroupWise mailbox has, with the names a German POA gives them.
struct StandardFolder {
  // Second half of the folder id: user "x" gets "x.mailbox", "x.sent" and so on. The slug "root"
  // is also tested for in Reader::user, where it marks the one folder without a parent.
  const char* slug;
  const char* name;  // null: the user's display name (the root)
  const char* type;
  const char* objectType;
};
// The type column is used elsewhere in the code: folders() looks up "Root" to find the default
// parent, and itemFolders() falls back on "Calendar", "Checklist" and "Mailbox". Changing one of
// these words means changing those places too.
constexpr StandardFolder standardFolders[] = {
    {"root", nullptr, "Root", "SystemFolder"},
    {"mailbox", "Mailbox", "Mailbox", "SystemFolder"},
    {"sent", "Gesendete Objekte", "SentItems", "SystemFolder"},
    {"calendar", "Kalender", "Calendar", "SystemFolder"},
    {"contacts", "Kontakte", "Contacts", "ContactFolder"},
    {"checklist", "Checkliste", "Checklist", "SystemFolder"},
    {"drafts", "In Bearbeitung", "Draft", "SystemFolder"},
    {"cabinet", "Ablage", "Cabinet", "SystemFolder"},
    {"documents", "Dokumente", "Documents", "SystemFolder"},
    {"junk", "Junk Mail", "JunkMail", "SystemFolder"},
    {"trash", "Papierkorb", "Trash", "SystemFolder"},
};

// A crude plain text of an HTML body, for fixtures that give only HTML (a POA keeps a plain part
// next to the HTML copy).
std::string plainOfHTML(std::string_view html) {
  // Tags are dropped as they are scanned, and entities are replaced only afterwards. In the other
  // order an escaped "&lt;b&gt;" in the text would turn into a tag and vanish.
  std::string plain;
  bool inTag = false;
  std::string tag;
  for (char c : html) {
    if (c == '<') {
      inTag = true;
      tag.clear();
    } else if (c == '>') {
      inTag = false;
      // Line breaks where the HTML ends a line or a block.
      std::string name = asciiLower(tag.substr(0, tag.find_first_of(" /", 1)));
      if (name == "br" || name == "/p" || name == "/li" || name == "/div" || name == "/h1" || name == "/h2" ||
          name == "/h3")
        plain += '\n';
    } else if (inTag) {
      tag += c;
    } else {
      plain += c;
    }
  }
  // clang-format off
  for (auto [entity, character] : {std::pair{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                   {"&ndash;", "\u2013"}, {"&amp;", "&"}}) {
    // "&amp;" is last in the list so that nothing is decoded twice: "&amp;lt;" ends as the text
    // "&lt;", not as "<". Searching on from at + 1 does the same within one entity: "&amp;amp;"
    // becomes "&amp;" and stays so.
    for (auto at = plain.find(entity); at != std::string::npos; at = plain.find(entity, at + 1))
      plain.replace(at, std::string_view(entity).size(), character);
  }
  // clang-format on
  return std::string(trimWhitespaceAndNewlines(plain));
}

// Translates JSON values into mailbox objects. The small private getters check types and supply
// defaults, and the larger methods combine them. It keeps only a reference to the mailbox, which
// must outlive it, and what it reads goes straight in, so when a later element throws, the earlier
// ones have already been added.
class Reader {
 public:
  Reader(Mailbox& mailbox, std::chrono::days shift, std::string defaultMoment)
      : mailbox_(mailbox), shift_(shift), defaultMoment_(std::move(defaultMoment)) {}

  // A user's name, password, identity and folders; then, once every user exists (senders and
  // members may name any of them), the rest: address books, items and rules.
  void user(const json::value& value, const std::string& where);
  void userContent(User& user, const json::value& value, const std::string& where);
  std::vector<std::string> items(User& user, const json::value& value, const std::string& where);
  std::vector<std::string> folders(User& user, const json::value& value, const std::string& where);
  std::vector<std::string> contacts(AddressBook& book, const json::value& value, const std::string& where);
  Contact contact(const json::value& value, const std::string& where);

 private:
  const json::object& object(const json::value& value, const std::string& where) {
    if (!value.is_object()) throw FixtureError(where + ": ein Objekt erwartet");
    return value.get_object();
  }

  // An absent key and null both give the fallback, but an empty string counts as given: an item
  // with "type": "" gets the type "", not "Mail".
  std::string text(const json::object& o, std::string_view key, const std::string& where, std::string fallback = "") {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_string()) throw FixtureError(where + "." + std::string(key) + ": Text erwartet");
    return std::string(v->get_string());
  }

  bool flag(const json::object& o, std::string_view key, const std::string& where, bool fallback = false) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_bool()) throw FixtureError(where + "." + std::string(key) + ": true oder false erwartet");
    return v->get_bool();
  }

  // Only integers pass. A number written as 1.0 is parsed as a double and therefore refused.
  std::int64_t number(const json::object& o, std::string_view key, const std::string& where,
                      std::int64_t fallback = 0) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return fallback;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    throw FixtureError(where + "." + std::string(key) + ": ganze Zahl erwartet");
  }

  // One object or an array of them.
  std::vector<const json::value*> list(const json::value& value) {
    // The pointers refer into `value`, which has to stay alive and unchanged while the list is
    // used. Null gives an empty list, and only the outer array is opened.
    std::vector<const json::value*> out;
    if (value.is_array())
      for (const auto& v : value.get_array()) out.push_back(&v);
    else if (!value.is_null()) out.push_back(&value);
    return out;
  }

  std::vector<const json::value*> listAt(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v ? list(*v) : std::vector<const json::value*>{};
  }

  // The fallback is returned as it stands, without the shift. Callers must pass a moment that is
  // already shifted, such as defaultMoment_ or one made from the result of day(); shifting it here
  // would move it twice.
  std::string moment(const json::object& o, std::string_view key, const std::string& where, std::string fallback = "") {
    std::string t = text(o, key, where);
    if (t.empty()) return fallback;
    auto m = normalMoment(t);
    if (!m) throw FixtureError(where + "." + std::string(key) + ": kein Zeitpunkt: " + t);
    return shiftMoment(*m, shift_);
  }

  std::string day(const json::object& o, std::string_view key, const std::string& where) {
    std::string t = text(o, key, where);
    if (t.empty()) return "";
    auto d = parseDay(t);
    // The length test admits the ten characters of yyyy-MM-dd and nothing longer, even if parseDay
    // would take the text.
    if (!d || t.size() != 10) throw FixtureError(where + "." + std::string(key) + ": kein Tag: " + t);
    return dayText(*d + shift_);
  }

  Address address(const json::value& value, const std::string& where);
  std::vector<Address> addresses(const json::object& o, std::string_view key, const std::string& kind,
                                 const std::string& where);
  // Turns a failed lookup into a FixtureError, so callers can use the pointer without testing it.
  Folder* folderRef(User& user, const std::string& reference, const std::string& where) {
    Folder* f = mailbox_.findFolder(user, reference);
    if (!f) throw FixtureError(where + ": unbekannter Ordner " + reference);
    return f;
  }
  std::vector<std::string> itemFolders(User& user, const json::object& o, const std::string& type,
                                       const std::string& where);
  void body(Item& item, const json::object& o, const std::string& where);
  void attachments(Item& item, const json::object& o, const std::string& where);
  std::vector<std::string> item(User& user, const json::value& value, const std::string& where);
  void rule(User& user, const json::value& value, const std::string& where);

  Mailbox& mailbox_;
  std::chrono::days shift_;
  std::string defaultMoment_;
};

// Accepts three forms: an object with name and email, the name of a mailbox user, or text such as
// "Name <mail>" or the bare mail address. A missing display name is filled with the email in the
// object and text forms.
Address Reader::address(const json::value& value, const std::string& where) {
  Address a;
  if (value.is_object()) {
    const auto& o = value.get_object();
    a.displayName = text(o, "name", where);
    a.email = text(o, "email", where);
    if (a.displayName.empty()) a.displayName = a.email;
    return a;
  }
  if (!value.is_string()) throw FixtureError(where + ": Adresse erwartet");
  std::string s(value.get_string());
  // The user lookup comes before any parsing of the text, so a fixture can write just a user's
  // name. This works only once that user is in the mailbox, which is why readFixture reads all
  // users before their content.
  if (User* u = mailbox_.user(s)) return {u->displayName, u->email, "TO"};
  auto open = s.find('<');
  auto close = s.rfind('>');
  // For "A B <x>", open is 4 and close is 6, so the email is the one character from position 5 and
  // the display name is "A B" after trimming.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    a.email = s.substr(open + 1, close - open - 1);
    a.displayName = std::string(trimWhitespace(std::string_view(s).substr(0, open)));
  } else {
    a.email = s;
  }
  if (a.displayName.empty()) a.displayName = a.email;
  return a;
}

std::vector<Address> Reader::addresses(const json::object& o, std::string_view key, const std::string& kind,
                                       const std::string& where) {
  std::vector<Address> out;
  for (const auto* v : listAt(o, key)) {
    Address a = address(*v, where + "." + std::string(key));
    // Replaces the distribution type address() may have set, so a mailbox user listed under "cc"
    // becomes "CC" and not "TO".
    a.distType = kind;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> Reader::itemFolders(User& user, const json::object& o, const std::string& type,
                                             const std::string& where) {
  // "folder" and "folders" are joined, and each may be a single text or an array. Their order is
  // kept, with "folder" first.
  std::vector<std::string> refs;
  for (const auto* v : listAt(o, "folder")) {
    if (!v->is_string()) throw FixtureError(where + ".folder: Text erwartet");
    refs.emplace_back(v->get_string());
  }
  for (const auto* v : listAt(o, "folders")) {
    if (!v->is_string()) throw FixtureError(where + ".folders: Text erwartet");
    refs.emplace_back(v->get_string());
  }
  // The default depends on the item type and applies only when neither key names a folder. It goes
  // through folderRef like any other reference, so a user without standard folders must have a
  // matching folder of their own, or the item is refused.
  if (refs.empty()) {
    if (type == "Appointment") refs.push_back("Calendar");
    else if (type == "Task") refs.push_back("Checklist");
    else refs.push_back("Mailbox");
  }
  std::vector<std::string> ids;
  for (const auto& r : refs) ids.push_back(folderRef(user, r, where)->id);
  return ids;
}

// Splits the body into message parts and, by default, a hidden HTML attachment. Plain text alone
// gives one part; HTML alone gives a derived plain part plus the HTML copy; neither gives one
// empty plain part.
void Reader::body(Item& item, const json::object& o, const std::string& where) {
  std::string plain = text(o, "plain", where);
  auto* htmlValue = o.if_contains("html");
  // An empty "html" text still counts as HTML; only an absent key or null does not.
  bool hasHTML = htmlValue && !htmlValue->is_null();
  std::string html = text(o, "html", where);
  bool separate = flag(o, "separateParts", where);
  if (plain.empty() && hasHTML) plain = plainOfHTML(html);
  // The empty plain part is added only when there is no HTML. HTML that reduces to nothing, such
  // as a lone image tag, yields no plain part at all.
  if (!plain.empty() || !hasHTML) item.message.push_back({"text/plain", plain, separate});
  if (!hasHTML) return;
  // "htmlPart" puts the HTML among the message parts instead of the attachments; it never appears
  // in both.
  if (flag(o, "htmlPart", where)) {
    item.message.push_back({"text/html; charset=utf-8", html, separate});
  } else {
    // GroupWise keeps the HTML body as a hidden attachment named "Text.htm".
    Attachment copy;
    copy.name = "Text.htm";
    copy.contentType = "text/html";
    copy.data = html;
    copy.hidden = true;
    item.attachments.push_back(std::move(copy));
  }
}

void Reader::attachments(Item& item, const json::object& o, const std::string& where) {
  std::size_t n = 0;
  for (const auto* v : listAt(o, "attachments")) {
    // The index in the path counts from 0, and a single object given without an array is reported
    // as [0] as well.
    std::string at = where + ".attachments[" + std::to_string(n++) + "]";
    const auto& a = object(*v, at);
    Attachment attachment;
    attachment.name = text(a, "name", at, "Anhang");
    attachment.contentType = text(a, "contentType", at, "application/octet-stream");
    attachment.contentId = text(a, "contentId", at);
    attachment.hidden = flag(a, "hidden", at);
    // namedSize is set only when the fixture gives a size, which need not agree with the length of
    // the data.
    if (a.contains("size")) attachment.namedSize = number(a, "size", at);
    // "base64" takes precedence: when the key is present, "text" is not read.
    if (a.contains("base64")) {
      auto bytes = base64DecodeLenient(text(a, "base64", at));
      if (!bytes) throw FixtureError(at + ".base64: kein Base64");
      attachment.data = std::move(*bytes);
    } else {
      attachment.data = text(a, "text", at);
    }
    item.attachments.push_back(std::move(attachment));
  }
}

// Reads the fields into one template item, then adds it once or, for a repeating appointment, once
// per occurrence. Returns the keys in the order of adding.
std::vector<std::string> Reader::item(User& user, const json::value& value, const std::string& where) {
  const auto& o = object(value, where);
  Item item;
  item.key = text(o, "key", where);
  // Ids carry a folder after their first colon, so a colon inside the key would cut it in the
  // wrong place.
  if (item.key.find(':') != std::string::npos || item.key.find('#') != std::string::npos)
    throw FixtureError(where + ".key: ohne \":\" und \"#\"");
  item.type = text(o, "type", where, "Mail");
  item.folders = itemFolders(user, o, item.type, where);
  bool appointment = item.type == "Appointment";
  bool task = item.type == "Task";
  // The source steers later defaults: for anything but "received", the sender is the user and the
  // item counts as read, and an appointment counts as accepted. It has to be read before those
  // fields.
  item.source = text(o, "source", where, appointment || task ? "personal" : "received");
  item.subject = text(o, "subject", where);
  item.created = moment(o, "created", where);
  // Either moment stands in for the other. With only "created", delivered takes its value; with
  // only "delivered", the next line copies it back; with neither, both become defaultMoment_.
  item.delivered = moment(o, "delivered", where, item.created.empty() ? defaultMoment_ : item.created);
  if (item.created.empty()) item.created = item.delivered;
  if (o.contains("from")) item.from = address(o.at("from"), where + ".from");
  else if (item.source != "received") item.from = {user.displayName, user.email, "TO"};
  // Recipients are stored grouped as TO, CC, BC, whatever the order of the keys in the JSON. The
  // third type is spelled "BC", not "BCC".
  for (auto [key, kind] : {std::pair{"to", "TO"}, {"cc", "CC"}, {"bcc", "BC"}})
    for (auto& a : addresses(o, key, kind, where)) item.recipients.push_back(std::move(a));
  // The body goes first, so the hidden "Text.htm" copy precedes the fixture's own attachments in
  // the list.
  body(item, o, where);
  attachments(item, o, where);
  item.priority = text(o, "priority", where, "Standard");
  item.read = flag(o, "read", where, item.source != "received");
  item.withoutId = flag(o, "withoutId", where);
  item.listedTwice = flag(o, "listedTwice", where);

  std::int64_t repeatCount = 1, everyDays = 0;
  if (appointment) {
    item.allDay = flag(o, "allDay", where);
    item.startDay = day(o, "startDay", where);
    item.endDay = day(o, "endDay", where);
    // The day fields are read before the moments because they serve as their fallback. They have
    // already been shifted by day(), as moment() requires of a fallback.
    item.startDate = moment(o, "startDate", where, momentOfDay(item.startDay));
    if (item.startDate.empty()) throw FixtureError(where + ": Termin ohne startDate");
    item.endDate = moment(o, "endDate", where, momentOfDay(item.endDay));
    // An appointment without any end finishes at the moment it starts.
    if (item.endDate.empty()) item.endDate = item.startDate;
    // An all-day appointment may be given by its moments alone; the days are then derived from
    // them. Other appointments keep empty days unless the fixture names them.
    if (item.allDay && item.startDay.empty()) item.startDay = dayOfMoment(item.startDate);
    if (item.allDay && item.endDay.empty()) item.endDay = dayOfMoment(item.endDate);
    item.place = text(o, "place", where);
    item.acceptLevel = text(o, "acceptLevel", where, "Busy");
    item.accepted = flag(o, "accepted", where, item.source != "received");
    item.declined = flag(o, "declined", where);
    item.recurrenceKey = static_cast<std::uint32_t>(number(o, "recurrenceKey", where));
    item.iCalId = text(o, "iCalId", where);
    if (auto* repeat = o.if_contains("repeat")) {
      const auto& r = object(*repeat, where + ".repeat");
      repeatCount = number(r, "count", where + ".repeat", 1);
      everyDays = number(r, "everyDays", where + ".repeat", 7);
      // Checked before the loop, so a bad repeat adds nothing. The lower bound of 1 for everyDays
      // keeps two occurrences from falling on the same day.
      if (repeatCount < 1 || repeatCount > 500 || everyDays < 1)
        throw FixtureError(where + ".repeat: count 1..500 und everyDays ab 1");
      // Drawn once, outside the loop, so that all occurrences share one recurrence key. 0 stands
      // for "not given"; a key from the fixture is kept.
      if (item.recurrenceKey == 0) item.recurrenceKey = static_cast<std::uint32_t>(mailbox_.nextNumber++);
    }
  } else if (task) {
    // For a task "startDate" is a plain day, whereas the same key of an appointment takes a
    // moment.
    item.taskStart = day(o, "startDate", where);
    item.dueDate = day(o, "dueDate", where);
    item.taskPriority = text(o, "taskPriority", where);
    item.completed = flag(o, "completed", where);
  }

  std::vector<std::string> keys;
  std::string baseKey = item.key;
  for (std::int64_t i = 0; i < repeatCount; ++i) {
    Item instance = item;
    // A count of 1 leaves the key without a suffix. With key "k", count 3 and everyDays 7, the
    // occurrences are "k.1", "k.2" and "k.3", moved by 0, 7 and 14 days. Each offset is taken from
    // the template, not from the previous occurrence, and created and delivered stay the same for
    // all.
    if (repeatCount > 1) {
      std::chrono::days by(everyDays * i);
      if (!baseKey.empty()) instance.key = baseKey + "." + std::to_string(i + 1);
      instance.startDate = shiftMoment(item.startDate, by);
      instance.endDate = shiftMoment(item.endDate, by);
      instance.startDay = shiftDay(item.startDay, by);
      instance.endDay = shiftDay(item.endDay, by);
    }
    // The check uses the final key, suffix included, so "k.2" also collides with a separate item
    // of that name. An empty key skips it.
    if (!instance.key.empty() && user.items.count(instance.key))
      throw FixtureError(where + ": Schlüssel doppelt: " + instance.key);
    // The key is read from the item addItem returns, because the one passed in may have been
    // empty.
    keys.push_back(mailbox_.addItem(user, std::move(instance)).key);
  }
  return keys;
}

std::vector<std::string> Reader::items(User& user, const json::value& value, const std::string& where) {
  std::vector<std::string> keys;
  std::size_t n = 0;
  for (const auto* v : list(value)) {
    auto added = item(user, *v, where + "[" + std::to_string(n++) + "]");
    keys.insert(keys.end(), added.begin(), added.end());
  }
  return keys;
}

// Each folder is added before the next is read, so an entry may name an earlier one as its parent
// but not a later one.
std::vector<std::string> Reader::folders(User& user, const json::value& value, const std::string& where) {
  std::vector<std::string> ids;
  std::size_t n = 0;
  for (const auto* v : list(value)) {
    std::string at = where + "[" + std::to_string(n++) + "]";
    const auto& o = object(*v, at);
    Folder f;
    f.id = text(o, "id", at);
    if (!f.id.empty() && mailbox_.folder(user, f.id)) throw FixtureError(at + ": Ordner-ID doppelt: " + f.id);
    f.name = text(o, "name", at);
    if (f.name.empty()) throw FixtureError(at + ": Ordner ohne name");
    std::string parent = text(o, "parent", at);
    // Looked up anew for each entry, so a folder of type "Root" added earlier in the same list is
    // found. With no root at all, a folder that names no parent keeps none.
    Folder* root = mailbox_.folderOfType(user, "Root");
    if (!parent.empty()) f.parent = folderRef(user, parent, at)->id;
    else if (root) f.parent = root->id;
    f.folderType = text(o, "type", at);
    // Naming a type makes the folder a system folder unless objectType says otherwise.
    f.objectType = text(o, "objectType", at, f.folderType.empty() ? "Folder" : "SystemFolder");
    f.calendarAttribute = flag(o, "calendar", at);
    ids.push_back(mailbox_.addFolder(user, std::move(f)).id);
  }
  return ids;
}

Contact Reader::contact(const json::value& value, const std::string& where) {
  const auto& o = object(value, where);
  Contact c;
  c.key = text(o, "key", where);
  c.type = text(o, "type", where, "Contact");
  c.displayName = text(o, "displayName", where);
  c.firstName = text(o, "firstName", where);
  c.lastName = text(o, "lastName", where);
  // The fallback runs one way only: name takes displayName, but a contact with just a name keeps
  // an empty displayName.
  c.name = text(o, "name", where, c.displayName);
  for (const auto* v : listAt(o, "emails")) {
    if (!v->is_string()) throw FixtureError(where + ".emails: Text erwartet");
    c.emails.emplace_back(v->get_string());
  }
  for (const auto* v : listAt(o, "phones")) {
    const auto& p = object(*v, where + ".phones");
    c.phones.push_back({text(p, "type", where, "Office"), text(p, "number", where)});
  }
  c.organization = text(o, "organization", where);
  c.department = text(o, "department", where);
  c.title = text(o, "title", where);
  c.location = text(o, "location", where);
  c.comment = text(o, "comment", where);
  c.userid = text(o, "userid", where);
  c.uuid = text(o, "uuid", where);
  // Members take the same forms as mail recipients, including bare user names, so the users must
  // exist by now.
  for (auto& a : addresses(o, "members", "TO", where)) c.members.push_back(std::move(a));
  return c;
}

std::vector<std::string> Reader::contacts(AddressBook& book, const json::value& value, const std::string& where) {
  std::vector<std::string> keys;
  std::size_t n = 0;
  for (const auto* v : list(value)) {
    Contact c = contact(*v, where + "[" + std::to_string(n++) + "]");
    // The key is settled before the contact is moved into the book, since the returned list needs
    // it and `c` is emptied by the move.
    if (c.key.empty()) c.key = mailbox_.newNumber("c");
    keys.push_back(c.key);
    book.entries.push_back(std::move(c));
  }
  return keys;
}

void Reader::rule(User& user, const json::value& value, const std::string& where) {
  const auto& o = object(value, where);
  Rule r;
  // The fallback argument is evaluated before text() runs, so newNumber is called even for a rule
  // that brings its own id.
  r.id = text(o, "id", where, user.name + "." + mailbox_.newNumber("r"));
  r.type = text(o, "type", where, "Rule");
  r.name = text(o, "name", where, r.type == "VacationRule" ? "Vacation Rule" : "");
  // Rules are off unless the fixture enables them.
  r.enabled = flag(o, "enabled", where);
  r.subject = text(o, "subject", where);
  r.message = text(o, "message", where);
  r.replyToExternalUsers = flag(o, "replyToExternalUsers", where);
  r.startDate = day(o, "startDate", where);
  r.endDate = day(o, "endDate", where);
  user.rules.push_back(std::move(r));
}

// First pass over a user: checks name and password, stores the user, then creates the folders.
// Each successful call appends exactly one user, which readFixture relies on when it pairs users
// with JSON entries by index.
void Reader::user(const json::value& value, const std::string& where) {
  const auto& o = object(value, where);
  User u;
  u.name = text(o, "name", where);
  u.password = text(o, "password", where);
  auto plainWord = [](const std::string& s) { return !s.empty() && s.find_first_of(" \t\r\n:") == std::string::npos; };
  if (!plainWord(u.name)) throw FixtureError(where + ".name: ein Wort ohne \":\" erwartet");
  if (!plainWord(u.password)) throw FixtureError(where + ".password: ein Wort erwartet");
  if (mailbox_.user(u.name)) throw FixtureError(where + ": Benutzer doppelt: " + u.name);
  u.displayName = text(o, "displayName", where, u.name);
  u.email = text(o, "email", where);
  for (const auto* v : listAt(o, "aliases")) {
    if (!v->is_string()) throw FixtureError(where + ".aliases: Text erwartet");
    u.aliases.emplace_back(v->get_string());
  }
  u.uuid = text(o, "uuid", where, "UUID-" + u.name);
  u.department = text(o, "department", where);
  u.title = text(o, "title", where);
  u.phone = text(o, "phone", where);
  // The user is stored before the folders are made, and the code goes on with the stored object,
  // because `u` has been moved from.
  mailbox_.users.push_back(std::move(u));
  User& user = mailbox_.users.back();

  if (flag(o, "standardFolders", where, true)) {
    for (const auto& s : standardFolders) {
      Folder f;
      f.id = user.name + "." + s.slug;
      f.name = s.name ? s.name : user.displayName;
      f.folderType = s.type;
      f.objectType = s.objectType;
      // The comparison goes through string_view because slug is a char pointer; a plain == would
      // compare addresses.
      if (std::string_view(s.slug) != "root") f.parent = user.name + ".root";
      user.folders.push_back(std::move(f));
    }
  }
  // Runs after the standard folders so that the user's own folders can hang below them.
  if (auto* v = o.if_contains("folders")) folders(user, *v, where + ".folders");
}

void Reader::userContent(User& user, const json::value& value, const std::string& where) {
  const auto& o = object(value, where);
  std::size_t n = 0;
  for (const auto* v : listAt(o, "addressBooks")) {
    std::string at = where + ".addressBooks[" + std::to_string(n++) + "]";
    const auto& b = object(*v, at);
    AddressBook book;
    book.id = text(b, "id", at);
    if (!book.id.empty() && mailbox_.personalBook(user, book.id))
      throw FixtureError(at + ": Adressbuch-ID doppelt: " + book.id);
    book.name = text(b, "name", at, user.displayName);
    book.description = text(b, "description", at);
    book.personal = flag(b, "personal", at, true);
    book.frequent = flag(b, "frequent", at);
    // The reference is used at once for the entries and not kept, since adding the next book may
    // move the user's books in memory.
    AddressBook& added = mailbox_.addBook(user, std::move(book));
    if (auto* e = b.if_contains("entries")) contacts(added, *e, at + ".entries");
  }
  if (auto* v = o.if_contains("items")) items(user, *v, where + ".items");
  n = 0;
  for (const auto* v : listAt(o, "rules")) rule(user, *v, where + ".rules[" + std::to_string(n++) + "]");
}

json::value parseJSON(std::string_view text, const std::string& what) {
  // The error code overload keeps parse errors from surfacing as a Boost exception, so callers
  // have just FixtureError to handle.
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) throw FixtureError(what + " ist kein JSON: " + ec.message());
  return value;
}

}  // namespace

Mailbox readFixture(std::string_view text, FixtureOptions options) {
  json::value root = parseJSON(text, "Die Mailbox-Datei");
  if (!root.is_object()) throw FixtureError("Die Mailbox-Datei muss ein JSON-Objekt sein");
  const auto& o = root.get_object();

  std::chrono::days shift{0};
  std::string defaultMoment = nowMoment();
  if (auto* anchor = o.if_contains("anchorDay")) {
    auto day = anchor->is_string() ? parseDay(anchor->get_string()) : std::nullopt;
    if (!day) throw FixtureError("anchorDay: ein Tag yyyy-MM-dd erwartet");
    if (options.datesFromToday) {
      // Whole weeks, so that every date keeps its weekday: the anchor lands in the last seven days.
      auto raw = (today() - *day).count();
      // Rounds the distance down to whole weeks. With the anchor 17 days ago the remainder is 3,
      // so the shift is 14 and the anchor lands 3 days ago. With the anchor 3 days ahead raw is
      // -3; adding 7 makes the remainder 4 instead of negative, the shift is -7, and the anchor
      // lands 4 days ago.
      shift = std::chrono::days(raw - ((raw % 7) + 7) % 7);
    }
    // With an anchor, undated items take the anchor day instead of the current time, even when no
    // shift was asked for, which keeps a fixture's dates the same from run to run.
    defaultMoment = momentOfDay(dayText(*day + shift));
  }

  Mailbox mailbox;
  Reader reader(mailbox, shift, defaultMoment);
  mailbox.systemBook.id = "system.book";
  mailbox.systemBook.name = "GroupWise-Adressbuch";
  // Only a copy is kept here. The entries are read after all users, because a member may be given
  // by user name.
  json::value systemEntries;
  if (auto* sb = o.if_contains("systemAddressBook")) {
    if (!sb->is_object()) throw FixtureError("systemAddressBook: ein Objekt erwartet");
    const auto& b = sb->get_object();
    if (auto* v = b.if_contains("id"); v && v->is_string()) mailbox.systemBook.id = std::string(v->get_string());
    if (auto* v = b.if_contains("name"); v && v->is_string()) mailbox.systemBook.name = std::string(v->get_string());
    if (auto* v = b.if_contains("description"); v && v->is_string())
      mailbox.systemBook.description = std::string(v->get_string());
    if (auto* v = b.if_contains("entries")) systemEntries = *v;
  }

  auto* users = o.if_contains("users");
  // Unlike most lists in the fixture, "users" must be a real array; a single object is refused.
  if (!users || !users->is_array() || users->get_array().empty())
    throw FixtureError("users: mindestens ein Benutzer erwartet");
  const auto& list = users->get_array();
  for (std::size_t n = 0; n < list.size(); ++n) reader.user(list[n], "users[" + std::to_string(n) + "]");
  // A separate loop, so that senders, recipients and group members can name users from anywhere in
  // the array.
  for (std::size_t n = 0; n < list.size(); ++n)
    reader.userContent(mailbox.users[n], list[n], "users[" + std::to_string(n) + "]");
  if (!systemEntries.is_null()) reader.contacts(mailbox.systemBook, systemEntries, "systemAddressBook.entries");
  return mailbox;
}

std::string sampleMailboxPath() {
  // The sample sits next to this source file; the fake runs from the source tree it was built in.
  return (std::filesystem::path(__FILE__).parent_path() / "sample-mailbox.json").string();
}

std::string readSampleMailbox() {
  // Binary mode hands the bytes to the parser unchanged on every platform.
  std::ifstream file(sampleMailboxPath(), std::ios::binary);
  if (!file) throw FixtureError("Beispiel-Mailbox nicht lesbar: " + sampleMailboxPath());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> addItems(Mailbox& mailbox, User& user, const json::value& items) {
  // Run-time dates are taken as written, even if the mailbox was loaded with a shift, and an item
  // without dates counts as created and delivered now.
  Reader reader(mailbox, std::chrono::days(0), nowMoment());
  return reader.items(user, items, "items");
}

std::vector<std::string> addFolders(Mailbox& mailbox, User& user, const json::value& folders) {
  Reader reader(mailbox, std::chrono::days(0), nowMoment());
  return reader.folders(user, folders, "folders");
}

std::vector<std::string> addContacts(Mailbox& mailbox, AddressBook& book, const json::value& entries) {
  Reader reader(mailbox, std::chrono::days(0), nowMoment());
  return reader.contacts(book, entries, "entries");
}

std::vector<std::string> addItemsFromJson(Mailbox& mailbox, User& user, std::string_view text) {
  return addItems(mailbox, user, parseJSON(text, "items"));
}

}  // namespace kw::fakepoa
