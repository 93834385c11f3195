/*
 * Reads request XML into items, contacts and rules by walking an element's children and matching
 * their names. The apply functions write the fields that are present, and the clear functions
 * empty the fields that are named; both pass over unknown names without an error. Small readers
 * turn an element into trimmed text, a flag, decoded bytes, a moment or a day, and of these the
 * date readers throw StatusError on text that does not parse. Lists are replaced as a whole, not
 * merged.
 */
#include "fake-poa/item_input.hpp"

#include "fake-poa/moments.hpp"
#include "fake-poa/status.hpp"
#include "fake-poa/wire.hpp"
#include "platform/text.hpp"

namespace kw::fakepoa {

// Taking null lets callers pass the result of child() straight in, so a missing element reads like
// an empty one.
std::string textOf(const XMLNode* node) {
  if (!node) return "";
  return std::string(trimWhitespaceAndNewlines(node->text));
}

std::string typeOf(const XMLNode& node) {
  const std::string* type = node.attribute("type");
  return type ? std::string(localPart(*type)) : std::string();
}

namespace {

// Anything but "1" or "true" in any letter case is false, a missing element included.
bool flagOf(const XMLNode* node) {
  std::string t = asciiLower(textOf(node));
  return t == "1" || t == "true";
}

// Base64 as clients send it; text that is no Base64 is kept as it stands.
std::string bytesOf(const XMLNode* node) {
  std::string t = textOf(node);
  auto decoded = base64DecodeLenient(t);
  return decoded ? std::move(*decoded) : t;
}

// The field's name is passed only for the error text, which tells the client which element was
// bad.
std::string momentField(const XMLNode& node, std::string_view name) {
  std::string t = textOf(&node);
  auto m = normalMoment(t);
  if (!m) throw StatusError(status::badRequest, std::string(name) + " is no date and time: " + t);
  return *m;
}

std::string dayField(const XMLNode& node, std::string_view name) {
  std::string t = textOf(&node);
  auto d = parseDay(t);
  if (!d) throw StatusError(status::badRequest, std::string(name) + " is no day: " + t);
  return dayText(*d);
}

}  // namespace

// The item's type must be set before the call, as it decides how startDate is read. Fields are
// written as they are met, so when a date throws, those before it have already changed. Of two
// children with the same name, the later one wins.
void applyItemFields(Item& item, const XMLNode& node) {
  bool task = item.type == "Task";
  for (const XMLNode* child : node.children) {
    const std::string& n = child->name;
    // Subject and place take the raw text and keep white space at their ends; the other text
    // fields go through textOf and lose it.
    if (n == "subject") item.subject = child->text;
    else if (n == "source") item.source = textOf(child);
    else if (n == "priority") item.priority = textOf(child);
    else if (n == "distribution") {
      // A distribution without a recipients element leaves the list as it was, while an empty
      // recipients element clears it.
      if (const XMLNode* list = child->child("recipients")) {
        item.recipients.clear();
        for (const XMLNode* r : list->all("recipient")) {
          Address a;
          a.displayName = textOf(r->child("displayName"));
          a.email = textOf(r->child("email"));
          // Only a missing distType becomes "TO"; one that is present but empty stays empty.
          a.distType = r->child("distType") ? textOf(r->child("distType")) : "TO";
          item.recipients.push_back(std::move(a));
        }
      }
    } else if (n == "message") {
      item.message.clear();
      // Nested parts end up in one flat list: a part that wraps two others adds two entries and
      // none for itself.
      for (const XMLNode* p : child->descendants("part")) {
        if (!p->all("part").empty()) continue;  // only the leaves carry content
        MessagePart part;
        // Without the attribute the part keeps the content type a new MessagePart starts with;
        // attachments below do the same.
        if (const std::string* type = p->attribute("contentType")) part.contentType = *type;
        part.data = bytesOf(p);
        item.message.push_back(std::move(part));
      }
    } else if (n == "attachments") {
      item.attachments.clear();
      for (const XMLNode* a : child->all("attachment")) {
        Attachment attachment;
        attachment.name = textOf(a->child("name"));
        attachment.contentId = textOf(a->child("contentId"));
        if (a->child("contentType")) attachment.contentType = textOf(a->child("contentType"));
        attachment.data = bytesOf(a->child("data"));
        attachment.hidden = flagOf(a->child("hidden"));
        item.attachments.push_back(std::move(attachment));
      }
    } else if (n == "startDate") {
      // A task starts on a day and an appointment at a moment, so the same element name fills two
      // different fields.
      if (task) item.taskStart = dayField(*child, n);
      else item.startDate = momentField(*child, n);
    } else if (n == "endDate") item.endDate = momentField(*child, n);
    else if (n == "startDay") item.startDay = dayField(*child, n);
    else if (n == "endDay") item.endDay = dayField(*child, n);
    else if (n == "acceptLevel") item.acceptLevel = textOf(child);
    else if (n == "allDayEvent") item.allDay = flagOf(child);
    else if (n == "place") item.place = child->text;
    else if (n == "dueDate") item.dueDate = dayField(*child, n);
    else if (n == "taskPriority") item.taskPriority = textOf(child);
    else if (n == "completed") item.completed = flagOf(child);
  }
  // This waits for the end of the loop because allDayEvent may come after startDay and endDay. It
  // also drops the old days when an update turns allDay off, and days sent for an item that is not
  // all day.
  if (!item.allDay) item.startDay = item.endDay = "";
}

void clearItemFields(Item& item, const XMLNode& node) {
  const bool task = item.type == "Task";
  // Names outside this list, such as endDate, have no effect.
  for (const XMLNode* child : node.children) {
    const std::string& n = child->name;
    if (n == "subject") item.subject.clear();
    else if (n == "message") item.message.clear();
    else if (n == "place") item.place.clear();
    else if (task && n == "startDate") item.taskStart.clear();
    else if (task && n == "dueDate") item.dueDate.clear();
    else if (task && n == "taskPriority") item.taskPriority.clear();
  }
}

// The first entries of emails and phones have a meaning: writeContact gives them out as primary
// and default. The list branches below therefore take care of the order.
void applyContactFields(Contact& contact, const XMLNode& node) {
  for (const XMLNode* child : node.children) {
    const std::string& n = child->name;
    if (n == "name") contact.name = textOf(child);
    else if (n == "comment") contact.comment = textOf(child);
    else if (n == "fullName") {
      for (const XMLNode* part : child->children) {
        if (part->name == "displayName") contact.displayName = textOf(part);
        else if (part->name == "firstName") contact.firstName = textOf(part);
        else if (part->name == "lastName") contact.lastName = textOf(part);
      }
    } else if (n == "emailList") {
      contact.emails.clear();
      // The primary address goes in first, so its repetition among the email children is dropped
      // as known. Primary "b" with children "a" and "B" gives b, a. Without a primary the first
      // non-empty child leads.
      if (const std::string* primary = child->attribute("primary"); primary && !primary->empty())
        contact.emails.push_back(*primary);
      for (const XMLNode* e : child->all("email")) {
        std::string address = textOf(e);
        bool known = false;
        for (const auto& have : contact.emails) known = known || equalsIgnoringASCIICase(have, address);
        if (!address.empty() && !known) contact.emails.push_back(address);
      }
    } else if (n == "phoneList") {
      contact.phones.clear();
      for (const XMLNode* p : child->all("phone")) {
        const std::string* type = p->attribute("type");
        contact.phones.push_back({type ? *type : "", textOf(p)});
      }
      // The default number trades places with the first one: 1, 2, 3 with default 3 becomes 3, 2,
      // 1. A default that matches no number leaves the order as sent.
      if (const std::string* def = child->attribute("default")) {
        for (std::size_t i = 1; i < contact.phones.size(); ++i)
          if (contact.phones[i].number == *def) std::swap(contact.phones[0], contact.phones[i]);
      }
    } else if (n == "officeInfo") {
      for (const XMLNode* part : child->children) {
        if (part->name == "department") contact.department = textOf(part);
        else if (part->name == "title") contact.title = textOf(part);
        else if (part->name == "location") contact.location = textOf(part);
        else if (part->name == "organization") {
          // The name attribute wins over the element's text; writeContact writes the organization
          // in both places, so its own output reads back the same.
          const std::string* name = part->attribute("name");
          contact.organization = name ? *name : textOf(part);
        }
      }
    }
  }
  // Done after the loop, since name and fullName may come in either order. An existing display
  // name is not replaced when only the name changes.
  if (contact.displayName.empty()) contact.displayName = contact.name;
}

// For fullName and officeInfo only the parts named inside are cleared, so an empty fullName
// element clears nothing. A cleared displayName stays empty here; the fallback to name comes with
// the next applyContactFields.
void clearContactFields(Contact& contact, const XMLNode& node) {
  for (const XMLNode* child : node.children) {
    const std::string& n = child->name;
    if (n == "name") contact.name.clear();
    else if (n == "comment") contact.comment.clear();
    else if (n == "emailList") contact.emails.clear();
    else if (n == "phoneList") contact.phones.clear();
    else if (n == "fullName") {
      for (const XMLNode* part : child->children) {
        if (part->name == "displayName") contact.displayName.clear();
        else if (part->name == "firstName") contact.firstName.clear();
        else if (part->name == "lastName") contact.lastName.clear();
      }
    } else if (n == "officeInfo") {
      for (const XMLNode* part : child->children) {
        if (part->name == "organization") contact.organization.clear();
        else if (part->name == "department") contact.department.clear();
        else if (part->name == "title") contact.title.clear();
        else if (part->name == "location") contact.location.clear();
      }
    }
  }
}

void applyRuleFields(Rule& rule, const XMLNode& node) {
  for (const XMLNode* child : node.children) {
    const std::string& n = child->name;
    if (n == "name") rule.name = textOf(child);
    else if (n == "enabled") rule.enabled = flagOf(child);
    else if (n == "subject") rule.subject = child->text;
    else if (n == "replyToExternalUsers") rule.replyToExternalUsers = flagOf(child);
    else if (n == "startDate") rule.startDate = dayField(*child, n);
    else if (n == "endDate") rule.endDate = dayField(*child, n);
    else if (n == "message") {
      // A rule holds a single text, so only the first part is used, and a message without parts
      // empties it.
      auto parts = child->descendants("part");
      rule.message = parts.empty() ? "" : bytesOf(parts.front());
    }
  }
}

// Flags have no empty state, so clearing one sets it to false.
void clearRuleFields(Rule& rule, const XMLNode& node) {
  for (const XMLNode* child : node.children) {
    const std::string& n = child->name;
    if (n == "name") rule.name.clear();
    else if (n == "enabled") rule.enabled = false;
    else if (n == "subject") rule.subject.clear();
    else if (n == "message") rule.message.clear();
    else if (n == "replyToExternalUsers") rule.replyToExternalUsers = false;
    else if (n == "startDate") rule.startDate.clear();
    else if (n == "endDate") rule.endDate.clear();
  }
}

}  // namespace kw::fakepoa
