// Writing mail: sending (delivered to the recipients that are users of the fake, with a copy in
// the sender's sent items), drafts, changes, moving, trash and purge, read flags, retracting.
#include "fake-poa/handlers.hpp"
#include "fake-poa/item_input.hpp"
#include "fake-poa/moments.hpp"
#include "fake-poa/status.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <set>

namespace kw::fakepoa {

namespace {

// Stores mail for its sender and hands copies to the recipients who are users here, and routes the
// general create, send and modify requests to the handler for the item's type. An item's place is
// its list of folder ids, so moving and trashing edit that list, while purging and retracting
// erase items from their users' maps. A delivered copy remembers the sender's name and the key of
// the sent item, and retracting depends on that pair.
std::string folderIdOfType(Call& call, std::string_view type) {
  Folder* f = call.mailbox.folderOfType(*call.user, type);
  if (!f) throw StatusError(status::itemNotFound, "No folder of type " + std::string(type));
  return f->id;
}

// Keeps a folder from appearing twice in an item's list.
void link(Item& item, const std::string& folder) {
  if (!item.in(folder)) item.folders.push_back(folder);
}

void unlink(Item& item, std::string_view folder) {
  item.folders.erase(std::remove(item.folders.begin(), item.folders.end(), folder), item.folders.end());
}

// The sender's copy is stored first because the delivered copies need its key.
void sendMail(Call& call, const XMLNode& node) {
  User& sender = *call.user;
  Item sent;
  sent.type = "Mail";
  applyItemFields(sent, node);
  // Checked before anything is stored. Recipients who are no users here still count, so mail to
  // outside addresses alone is accepted and ends up in the sent items.
  if (sent.recipients.empty()) throw StatusError(status::badRequest, "No recipients");
  sent.source = "sent";
  sent.from = {sender.displayName, sender.email, "TO"};
  sent.created = sent.delivered = nowMoment();
  sent.read = true;
  std::string sentFolder = folderIdOfType(call, "SentItems");
  sent.folders = {sentFolder};
  Item& stored = call.mailbox.addItem(sender, sent);
  std::string senderName = sender.name, sentKey = stored.key;
  call.out.leaf("id", stored.idIn(sentFolder));

  std::set<std::size_t> delivered;
  std::vector<Address> recipients = stored.recipients;
  for (const auto& r : recipients) {
    User* to = call.mailbox.userByEmail(r.email);
    // A user named twice, say as a direct and as a copy recipient, gets one copy. The sender is
    // not left out here, unlike in sendAppointment, so mail to oneself arrives in the own mailbox
    // too.
    if (!to || !delivered.insert(call.mailbox.indexOf(*to)).second) continue;
    Folder* inbox = call.mailbox.folderOfType(*to, "Mailbox");
    if (!inbox) continue;
    // Made from the local item, not the stored one. The key is cleared, as the copy is an item of
    // its own in another user's mailbox.
    Item copy = sent;
    copy.key.clear();
    copy.source = "received";
    copy.read = false;
    copy.folders = {inbox->id};
    copy.originUser = senderName;
    copy.originKey = sentKey;
    // Blind copies stay blind.
    copy.recipients.erase(std::remove_if(copy.recipients.begin(), copy.recipients.end(),
                                         [](const Address& a) { return a.distType == "BC"; }),
                          copy.recipients.end());
    call.mailbox.addItem(*to, std::move(copy));
  }
  // Gets the full list, including blind recipients and addresses outside this post office.
  addToFrequentContacts(call.mailbox, sender, recipients);
}

// A draft may lack recipients, but its folder has to be named and to exist.
void createDraft(Call& call, const XMLNode& node) {
  User& user = *call.user;
  std::string container = requiredText(node, "container");
  if (!call.mailbox.folder(user, container)) throw StatusError(status::itemNotFound, "Folder not found: " + container);
  Item draft;
  draft.type = "Mail";
  draft.source = "draft";
  applyItemFields(draft, node);
  draft.from = {user.displayName, user.email, "TO"};
  draft.created = draft.delivered = nowMoment();
  draft.read = true;
  draft.folders = {container};
  Item& stored = call.mailbox.addItem(user, std::move(draft));
  call.out.leaf("id", stored.idIn(container));
}

const XMLNode& theItem(const Call& call) { return required(call.method, "item"); }

}  // namespace

void sendItem(Call& call) {
  const XMLNode& item = theItem(call);
  std::string type = typeOf(item);
  // An item without a type counts as mail, here and in createItem.
  if (type.empty() || type == "Mail") sendMail(call, item);
  else if (type == "Appointment") sendAppointment(call, item);
  else if (type == "Task") sendTask(call, item);
  else throw StatusError(status::badRequest, "Cannot send an item of type " + type);
}

// Appointments and tasks take the same path as in sendItem, so creating an appointment with
// recipients also delivers invitations. Mail differs: here it becomes a draft and goes to nobody.
void createItem(Call& call) {
  const XMLNode& item = theItem(call);
  std::string type = typeOf(item);
  if (type.empty() || type == "Mail") createDraft(call, item);
  else if (type == "Contact" || type == "Group") createContact(call, item);
  else if (type == "AddressBook") createAddressBook(call, item);
  else if (type == "VacationRule" || type == "Rule") createRule(call, item);
  else if (type == "Appointment") sendAppointment(call, item);
  else if (type == "Task") sendTask(call, item);
  else throw StatusError(status::badRequest, "Cannot create an item of type " + type);
}

// The id may name an item, a contact or a rule, and they are tried in that order.
void modifyItem(Call& call) {
  std::string id = requiredText(call.method, "id");
  // GroupWise's changes: fields to delete, then fields to update (absent fields stay as they are).
  const XMLNode& updates = required(call.method, "updates");
  const XMLNode* deleted = updates.child("delete");
  if (Item* item = call.mailbox.item(*call.user, id); item && !id.empty()) {
    // Required before the deletions are carried out, so a request without an update leaves the
    // item untouched. modifyRule, in contrast, takes deletions alone.
    const XMLNode& update = required(updates, "update");
    if (deleted) clearItemFields(*item, *deleted);
    if (item->type == "Appointment" || item->type == "Task") modifyCalendarItem(call, *item, update);
    else applyItemFields(*item, update);
    return;
  }
  const XMLNode* update = updates.child("update");
  if (modifyContact(call, id, update, deleted)) return;
  if (modifyRule(call, id, update, deleted)) return;
  // Reached when neither a contact nor a rule took the change. A missing update is reported ahead
  // of the unknown id.
  if (!update) throw StatusError(status::badRequest, "missing element update");
  throw StatusError(status::itemNotFound, "Item not found: " + id);
}

void removeItem(Call& call) {
  std::string container = textOf(call.method.child("container"));
  std::string id = requiredText(call.method, "id");
  // Tried first when a container is given, since that may be an address book. When no contact is
  // removed, the id is taken as an item's.
  if (!container.empty() && removeContact(call, container, id)) return;
  Item& item = requireItem(call, id);
  std::string trash = folderIdOfType(call, "Trash");
  // Without a container the item leaves all its folders at once. With one, only that link is
  // replaced: an item in A and B that is removed from A is then in B and in the trash.
  if (container.empty()) {
    item.folders = {trash};
    return;
  }
  if (!item.in(container)) throw StatusError(status::itemNotFound, "Item not in folder " + container);
  if (container == trash) return;  // already there
  unlink(item, container);
  link(item, trash);
}

void purge(Call& call) {
  std::size_t found = 0;
  // Erases the whole item, whichever folder the id names. Ids that match nothing are tolerated as
  // long as at least one item was erased.
  for (const auto& id : itemRefs(call.method)) found += call.user->items.erase(std::string(keyOf(id)));
  if (found == 0) throw StatusError(status::itemNotFound, "Item not found");
}

void moveItem(Call& call) {
  std::string id = requiredText(call.method, "id");
  std::string container = requiredText(call.method, "container");
  std::string from = textOf(call.method.child("from"));
  Item& item = requireItem(call, id);
  if (!call.mailbox.folder(*call.user, container))
    throw StatusError(status::itemNotFound, "Folder not found: " + container);
  // Both folders are checked before the list is touched. Unlinking comes before linking, so a move
  // from a folder to itself leaves the item there; the other way round it would drop out.
  if (!from.empty()) {
    if (!item.in(from)) throw StatusError(status::itemNotFound, "Item not in folder " + from);
    unlink(item, from);
  }
  // Without a source folder the item is linked into the target as well (a copy, for GroupWise).
  link(item, container);
}

namespace {

void setRead(Call& call, bool read) {
  for (const auto& id : itemRefs(call.method)) requireItem(call, id).read = read;
}

}  // namespace

void markRead(Call& call) { setRead(call, true); }
void markUnRead(Call& call) { setRead(call, false); }

// Removes the delivered copies from all users, read or not, and keeps the sender's item, marked as
// retracted. Invitations go the same way, one instance at a time, because each instance has its
// own key.
void retract(Call& call) {
  std::string sender = call.user->name;
  for (const auto& id : itemRefs(call.method)) {
    Item& item = requireItem(call, id);
    if (item.source != "sent") throw StatusError(status::badRequest, "Only sent items can be retracted");
    item.retracted = true;
    std::string key = item.key;
    for (auto& user : call.mailbox.users) {
      // The name and the key must both match, as items are kept by key for each user separately.
      // erase returns the next element, so the loop may go on after a removal.
      for (auto it = user.items.begin(); it != user.items.end();)
        it = it->second.originUser == sender && it->second.originKey == key ? user.items.erase(it) : std::next(it);
    }
  }
}

}  // namespace kw::fakepoa
