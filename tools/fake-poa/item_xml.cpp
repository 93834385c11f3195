/*
 * Writes folders, items, contacts, address books and rules from the mailbox's values as response
 * XML. A View, built from the words of a request, decides which optional elements of folders,
 * items and contacts appear, while others, such as ids and containers, are written whatever it
 * says. The writers append to the caller's XmlOut and close what they open, so calls can follow
 * one another inside an element the caller holds open. They change nothing in the mailbox.
 */
#include "fake-poa/item_xml.hpp"

#include "platform/text.hpp"

namespace kw::fakepoa {

// Splits at white space and keeps each word once: "id  subject id" gives id and subject. The
// std::less<> comparator lets the set be searched with a string_view without building a string.
std::set<std::string, std::less<>> wordsOf(std::string_view text) {
  std::set<std::string, std::less<>> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find_first_of(" \t\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    // Leading or doubled white space gives an empty range, where end equals pos, and adds no word.
    if (end > pos) words.emplace(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// The word "default" sets all_ even when other words stand beside it, just as an empty view does.
View::View(std::string_view words) : words_(wordsOf(words)) { all_ = words_.empty() || words_.count("default") > 0; }

std::string base64Of(std::string_view bytes) { return base64Encode(bytes); }

void writeFolder(XmlOut& out, const Folder& folder, const FolderCounts& counts, const View& view) {
  out.open("folder").type(folder.objectType);
  out.leaf("id", folder.id);
  out.leaf("name", folder.name);
  if (!folder.parent.empty()) out.leaf("parent", folder.parent);  // the root has none
  if (view.has("count")) out.leaf("count", std::to_string(counts.count));
  // One view word governs both elements; hasUnread has no word of its own here.
  if (view.has("unreadCount")) {
    out.flag("hasUnread", counts.unread > 0);
    out.leaf("unreadCount", std::to_string(counts.unread));
  }
  if (folder.calendarAttribute) out.open("calendarAttribute").leaf("flags", "ShowInList").close();
  // Plain and query folders carry neither element. For the other types a non-empty folderType is
  // what makes a system folder.
  if (folder.objectType != "Folder" && folder.objectType != "QueryFolder") {
    out.flag("isSystemFolder", !folder.folderType.empty());
    out.leafIfAny("folderType", folder.folderType);
  }
  out.close();
}

namespace {

// Finds the mailbox user an address belongs to, for recipients as well as senders. The empty check
// keeps an address without email from matching a user who has none. The result points into
// mailbox.users, so it must not outlive a change of that list.
const User* senderUser(const Mailbox& mailbox, std::string_view email) {
  for (const auto& u : mailbox.users)
    if (!email.empty() && equalsIgnoringASCIICase(u.email, email)) return &u;
  return nullptr;
}

// The uuid appears only for addresses of users in this mailbox; for outside addresses the element
// is left out.
void writeNameAndEmail(XmlOut& out, const Mailbox& mailbox, const Address& a) {
  out.leaf("displayName", a.displayName);
  out.leaf("email", a.email);
  if (const User* u = senderUser(mailbox, a.email)) out.leaf("uuid", u->uuid);
}

// Joins the recipients of one kind for display, with the email standing in for a missing name: Ann
// and Bob as "TO" and Eve as "CC" give "Ann; Bob" for "TO". The kind is compared exactly, so a
// distType of "to" would match neither line.
std::string line(const Item& item, std::string_view kind) {
  std::string text;
  for (const auto& r : item.recipients) {
    if (r.distType != kind) continue;
    if (!text.empty()) text += "; ";
    text += r.displayName.empty() ? r.email : r.displayName;
  }
  return text;
}

// Recognizes an HTML version of the message carried as an attachment, so hasAttachment need not
// count it. The content type is matched by its beginning, which lets parameters such as a charset
// follow. An attachment with a content id is not taken for such a copy.
bool isHTMLCopy(const Attachment& a) {
  return asciiLower(a.name) == "text.htm" && a.contentId.empty() &&
         asciiLower(a.contentType).rfind("text/html", 0) == 0;
}

void writeDistribution(XmlOut& out, const Mailbox& mailbox, const Item& item, const View& view) {
  bool from = view.has("from") && !(item.from.email.empty() && item.from.displayName.empty());
  // Asking for to or cc is enough to open the distribution, even if both lines then turn out
  // empty; from and recipients count only when there is something to write.
  bool lines = view.has("to") || view.has("cc");
  bool recipients = view.has("recipients") && !item.recipients.empty();
  if (!from && !lines && !recipients) return;
  out.open("distribution");
  if (from) {
    out.open("from");
    writeNameAndEmail(out, mailbox, item.from);
    out.close();
  }
  if (view.has("to")) out.leafIfAny("to", line(item, "TO"));
  if (view.has("cc")) out.leafIfAny("cc", line(item, "CC"));
  if (recipients) {
    out.open("recipients");
    for (const auto& r : item.recipients) {
      out.open("recipient");
      writeNameAndEmail(out, mailbox, r);
      out.leaf("distType", r.distType);
      out.leaf("recipType", "User");
      out.close();
    }
    out.close();
  }
  out.close();
}

}  // namespace

// The item is written as seen from folderID, which goes into its id and its first container. The
// element name comes from the caller, so the same fields can serve under different tags.
void writeItem(XmlOut& out, const Mailbox& mailbox, const Item& item, std::string_view folderID, const View& view,
               std::string_view element) {
  bool appointment = item.type == "Appointment";
  bool task = item.type == "Task";
  out.open(element).type(item.type);
  // An item marked withoutId still gets the id element, but with empty content.
  out.leaf("id", item.withoutId ? std::string() : item.idIn(folderID));
  out.leaf("container", folderID);
  // The other folders follow the asked one: an item in A and B, written for B, lists B and then A.
  for (const auto& f : item.folders)
    if (f != folderID) out.leaf("container", f);
  if (view.has("created")) out.leaf("created", item.created);
  if (view.has("status")) {
    out.open("status");
    if (appointment) out.flag("accepted", item.accepted);
    if (appointment && item.declined) out.flag("declined", true);  // the gateway reads it; the 2005 schema lacks it
    if (task) out.flag("completed", item.completed);
    // Both flags come from item.read; opened is not tracked apart from it.
    out.flag("opened", item.read);
    out.flag("read", item.read);
    out.close();
  }
  if (view.has("source")) out.leaf("source", item.source);
  out.leaf("delivered", item.delivered);
  if (view.has("class")) out.leaf("class", "Public");
  if (view.has("subject")) out.leaf("subject", item.subject);
  writeDistribution(out, mailbox, item, view);
  if (view.has("message") && !item.message.empty()) {
    out.open("message");
    for (std::size_t i = 0; i < item.message.size(); ++i) {
      const auto& part = item.message[i];
      // The length attribute counts the encoded text, not the raw bytes: 6 bytes give 8. A
      // separate part is encoded too, because it states that length although it carries an id in
      // place of the content.
      std::string encoded = base64Of(part.data);
      out.open("part");
      if (part.separate) out.attribute("id", partID(item, i));
      out.attribute("contentType", part.contentType);
      out.attribute("length", std::to_string(encoded.size()));
      if (!part.separate) out.text(encoded);
      out.close();
    }
    out.close();
  }
  if (view.has("attachments") && !item.attachments.empty()) {
    out.open("attachments");
    for (std::size_t i = 0; i < item.attachments.size(); ++i) {
      const auto& a = item.attachments[i];
      out.open("attachment");
      out.leaf("id", attachmentID(item, i));
      out.leaf("name", a.name);
      out.leafIfAny("contentId", a.contentId);
      out.leaf("contentType", a.contentType);
      // A namedSize is reported in place of the real length of the data; the item's total size
      // further down ignores it.
      out.leaf("size", a.namedSize ? std::to_string(*a.namedSize) : std::to_string(a.data.size()));
      if (a.hidden) out.flag("hidden", true);
      out.close();
    }
    out.close();
  }
  if (view.has("priority")) {
    out.open("options").leaf("priority", item.priority).close();
    out.leaf("priority", item.priority);  // a direct child too: there the gateway reads it
  }
  if (view.has("hasAttachment")) {
    bool any = false;
    // An item whose only attachment is the HTML copy says false here, although the attachments
    // element above still lists that copy.
    for (const auto& a : item.attachments) any = any || !isHTMLCopy(a);
    out.flag("hasAttachment", any);
  }
  if (view.has("size")) {
    // The total counts raw bytes of parts and attachments, before any encoding: a 6-byte message
    // with a 10-byte attachment gives 16.
    std::size_t size = 0;
    for (const auto& p : item.message) size += p.data.size();
    for (const auto& a : item.attachments) size += a.data.size();
    out.leaf("size", std::to_string(size));
  }
  if (appointment) {
    // A key of 0 stands for no recurrence and is not written.
    if (view.has("recurrenceKey") && item.recurrenceKey != 0)
      out.leaf("recurrenceKey", std::to_string(item.recurrenceKey));
    if (view.has("iCalId")) out.leafIfAny("iCalId", item.iCalId);
    if (view.has("startDate")) out.leaf("startDate", item.startDate);
    if (view.has("endDate")) out.leaf("endDate", item.endDate);
    if (item.allDay && view.has("startDay")) out.leafIfAny("startDay", item.startDay);
    if (item.allDay && view.has("endDay")) out.leafIfAny("endDay", item.endDay);
    if (view.has("acceptLevel")) out.leaf("acceptLevel", item.acceptLevel);
    if (view.has("allDayEvent")) out.flag("allDayEvent", item.allDay);
    if (view.has("place")) out.leafIfAny("place", item.place);
  }
  if (task) {
    // The task's start is the day in taskStart; item.startDate is the appointment's moment and is
    // not used here.
    if (view.has("startDate")) out.leafIfAny("startDate", item.taskStart);
    if (view.has("dueDate")) out.leafIfAny("dueDate", item.dueDate);
    if (view.has("taskPriority")) out.leafIfAny("taskPriority", item.taskPriority);
    if (view.has("completed")) out.flag("completed", item.completed);
  }
  out.close();
}

// The type picks the details: a Contact has names, lists and office data under the view's control,
// a Resource one phone and one email, a Group its members. The last two write these whatever the
// view says. Other types get only the common head.
void writeContact(XmlOut& out, const Contact& c, std::string_view bookID, const View& view, std::string_view element) {
  out.open(element).type(c.type);
  // The book is part of the id, so one contact written for two books has two ids.
  out.leaf("id", c.key + ":" + std::string(bookID));
  if (view.has("name")) out.leafIfAny("name", c.name);
  out.leaf("container", bookID);
  if (view.has("uuid")) out.leafIfAny("uuid", c.uuid);
  if (view.has("comment")) out.leafIfAny("comment", c.comment);
  if (view.has("userid")) out.leafIfAny("userid", c.userid);
  if (c.type == "Contact") {
    if (view.has("fullName")) {
      out.open("fullName");
      out.leafIfAny("displayName", c.displayName);
      out.leafIfAny("firstName", c.firstName);
      out.leafIfAny("lastName", c.lastName);
      out.close();
    }
    if ((view.has("emailList") || view.has("email")) && !c.emails.empty()) {
      // The first address is the primary one and is repeated among the email children; the
      // non-empty check above is what makes front() valid. The phone list works the same way with
      // its default.
      out.open("emailList").attribute("primary", c.emails.front());
      for (const auto& e : c.emails) out.leaf("email", e);
      out.close();
    }
    if (view.has("phoneList") && !c.phones.empty()) {
      out.open("phoneList").attribute("default", c.phones.front().number);
      for (const auto& p : c.phones) out.open("phone").attribute("type", p.type).text(p.number).close();
      out.close();
    }
    if (view.has("officeInfo") &&
        !(c.organization.empty() && c.department.empty() && c.title.empty() && c.location.empty())) {
      out.open("officeInfo");
      // The schema's organization is a reference (uid and text); the gateway reads a name attribute.
      if (!c.organization.empty())
        out.open("organization")
            .attribute("uid", "org-" + c.key)
            .attribute("name", c.organization)
            .text(c.organization)
            .close();
      out.leafIfAny("department", c.department);
      out.leafIfAny("title", c.title);
      out.leafIfAny("location", c.location);  // the gateway reads it; the 2005 schema lacks it
      out.close();
    }
  } else if (c.type == "Resource") {
    if (!c.phones.empty()) out.leaf("phone", c.phones.front().number);
    if (!c.emails.empty()) out.leaf("email", c.emails.front());
  } else if (c.type == "Group" && !c.members.empty()) {
    out.open("members");
    std::size_t n = 0;
    for (const auto& m : c.members) {
      out.open("member");
      // Member ids come from the position, so key "c1" gives "c1.member0", "c1.member1" and so on.
      // Taking out a member shifts the ids of those after it.
      out.leaf("id", c.key + ".member" + std::to_string(n++));
      out.leaf("name", m.displayName);
      out.leaf("email", m.email);
      out.leaf("distType", m.distType);
      out.close();
    }
    out.close();
  }
  out.close();
}

void writeBook(XmlOut& out, const AddressBook& book) {
  out.open("book");
  out.leaf("id", book.id);
  out.leaf("name", book.name);
  out.leafIfAny("description", book.description);
  out.flag("isPersonal", book.personal);
  out.flag("isFrequentContacts", book.frequent);
  out.close();
}

// The sequence is the caller's number, as a rule's place in its list is not taken from the rule
// itself. Types other than VacationRule end after the enabled flag.
void writeRule(XmlOut& out, const Rule& rule, std::string_view container, std::size_t sequence) {
  out.open("rule").type(rule.type);
  out.leaf("id", rule.id);
  out.leafIfAny("name", rule.name);
  out.leaf("container", container);
  out.leaf("sequence", std::to_string(sequence));
  out.flag("enabled", rule.enabled);
  if (rule.type == "VacationRule") {
    out.leaf("subject", rule.subject);
    // The message is written even when empty, then as one part of length 0. It is a single plain
    // text part, matching applyRuleFields, which reads only the first part.
    std::string encoded = base64Of(rule.message);
    out.open("message")
        .open("part")
        .attribute("contentType", "text/plain")
        .attribute("length", std::to_string(encoded.size()))
        .text(encoded)
        .close()
        .close();
    out.flag("replyToExternalUsers", rule.replyToExternalUsers);
    out.leafIfAny("startDate", rule.startDate);
    out.leafIfAny("endDate", rule.endDate);
  }
  out.close();
}

}  // namespace kw::fakepoa
