/*
 * Turns the flat GroupWise folder list into a read-only snapshot that answers id, name and parent
 * lookups. The constructors run build(), which filters the list and adds virtual folders, and
 * addBookFolders() when address books are given; both end in index(), which links folders by their
 * position. The folders, their types and the other per-folder vectors share these positions, so a
 * folder must be appended to folders and types together, with index() run afterwards. Once the
 * snapshot is in data_, the queries only read it.
 */
#include "ews/folder_tree.hpp"

#include "ews/ews_id.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace kw {

namespace {

// Folders GroupWise has but Outlook cannot use: searches, document and teaming views, proxies.
constexpr std::array<std::string_view, 6> hiddenFolderTypes = {"query",          "documents",        "teaming",
                                                               "teamingmyteams", "teamingfavorites", "proxy"};
// Compared with objectType, while the list above is compared with folderType; a match in either
// hides the folder. Entries must be in lower case, because build() lower-cases the folder's value
// before it looks here.
constexpr std::array<std::string_view, 2> hiddenObjectTypes = {"queryfolder", "proxyfolder"};

bool contains(const auto& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A distinguished folder name in lower case. Clients send the names so: ASCII without capitals,
// which unicodeLower() would give back unchanged, is used as it is, anything else is lowered
// into `scratch`.
std::string_view lowerName(std::string_view name, std::string& scratch) {
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // as ASCII. The returned view points into either name or scratch, so both must outlive it.
  const bool lowerASCII = std::all_of(
      name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z'); });
  if (lowerASCII) return name;
  scratch = unicodeLower(name);
  return scratch;
}

}  // namespace

const std::vector<DistinguishedFolder::Pair>& DistinguishedFolder::mapping() {
  // The views point to string literals, so the names index() stores stay valid however long a tree
  // lives. The GroupWise root goes by "msgfolderroot"; the EWS name "root" is absent because
  // resolve() answers it with the virtual root before looking here.
  static const std::vector<Pair> table = {
      {"msgfolderroot", "root"},
      {"inbox", "mailbox"},
      {"drafts", "draft"},
      {"sentitems", "sentitems"},
      {"deleteditems", "trash"},
      {"junkemail", "junkmail"},
      {"calendar", "calendar"},
      {"contacts", "contacts"},
      {"tasks", "checklist"},
      {"notes", "notes"},
      {"archive", "archive"},
      {"outbox", "outbox"},
      {"syncissues", "syncissues"},
      {"conversationhistory", "conversationhistory"},
      {"scheduled", "scheduled"},
      {"recipientcache", "recipientcache"},
      {"archivemsgfolderroot", "archivemsgfolderroot"},
  };
  return table;
}

std::optional<std::string> DistinguishedFolder::name(const GWFolder& folder) {
  auto name = nameOfType(unicodeLower(folder.folderType));
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string_view> DistinguishedFolder::nameOfType(std::string_view type) {
  for (const auto& pair : mapping())
    if (pair.folderType == type) return pair.name;
  return std::nullopt;
}

FolderTree::FolderTree(const std::vector<GWFolder>& groupWiseFolders)
    : data_(std::make_shared<const Data>(build(groupWiseFolders))) {}

FolderTree::FolderTree(Data data) : data_(std::make_shared<const Data>(std::move(data))) {}

FolderTree::FolderTree(const std::vector<GWFolder>& groupWiseFolders, std::vector<GWAddressBook> books,
                       std::string ownerEmail) {
  Data data = build(groupWiseFolders);
  addBookFolders(data, std::move(books));
  data.ownerEmail = unicodeLower(trimWhitespaceAndNewlines(ownerEmail));
  data_ = std::make_shared<const Data>(std::move(data));
}

FolderTree FolderTree::withBooksUnknown(const std::vector<GWFolder>& groupWiseFolders, std::string ownerEmail) {
  Data data = build(groupWiseFolders);
  data.ownerEmail = unicodeLower(trimWhitespaceAndNewlines(ownerEmail));
  data.booksUnknown = true;
  return FolderTree(std::move(data));
}

FolderTree::Data FolderTree::build(const std::vector<GWFolder>& list) {
  Data data;
  const GWFolder* contacts = nullptr;
  std::vector<std::string> listTypes;
  listTypes.reserve(list.size());
  // The first pass covers the whole list before anything is filtered, since a sub-folder of
  // Contacts may come before Contacts itself. It also lower-cases each type once for the second
  // pass. With several roots or contacts folders, the first one counts.
  for (const auto& folder : list) {
    listTypes.push_back(unicodeLower(folder.folderType));
    if (!data.root && listTypes.back() == "root") data.root = folder;
    if (!contacts && listTypes.back() == "contacts") contacts = &folder;
  }

  for (std::size_t i = 0; i < list.size(); ++i) {
    const GWFolder& folder = list[i];
    if (contains(hiddenFolderTypes, listTypes[i])) continue;
    if (contains(hiddenObjectTypes, unicodeLower(folder.objectType))) continue;
    // Outlook shows GroupWise's sub-folders of Contacts as address books; only the direct ones.
    if (folder.parent && contacts && *folder.parent == contacts->id) continue;
    data.folders.push_back(folder);
    data.types.push_back(listTypes[i]);
  }

  // Virtual folders hang under the GroupWise root, so without one none are added.
  if (data.root) {
    // A copy from before the loop, so a virtual folder gives way only to a folder kept from
    // GroupWise, not to another virtual one. A kept folder of type "notes", for example,
    // suppresses the virtual folder of that type.
    std::vector<std::string> keptTypes = data.types;
    for (auto& candidate : GWFolder::virtualFolders(data.root->id)) {
      std::string type = unicodeLower(candidate.folderType);
      if (contains(keptTypes, type)) continue;
      data.folders.push_back(std::move(candidate));
      data.types.push_back(std::move(type));
    }
  }
  index(data);
  return data;
}

void FolderTree::addBookFolders(Data& data, std::vector<GWAddressBook> books) {
  // Stored before the early return below, so books() and defaultBook() work even when there is no
  // contacts folder. The index made by build() still fits then, as no folder was added.
  data.books = std::move(books);
  auto contacts = std::find(data.types.begin(), data.types.end(), "contacts");
  if (contacts == data.types.end()) return;
  // A copy, not a reference: the push_back calls below may move the folders to new storage.
  const std::string contactsID = data.folders[contacts - data.types.begin()].id;

  auto defaultBook = defaultBookOf(data.books);
  for (const auto& book : data.books) {
    // The default book and books that are not personal get no folder. Given a personal
    // frequent-contacts book A, a personal book B and a shared book C, B is the default and only A
    // gets a folder.
    if (!book.personal || (defaultBook && book.id == defaultBook->id)) continue;
    GWFolder folder;
    folder.id = std::string(addressBookFolderPrefix) + book.id;
    folder.name = book.name;
    folder.parent = contactsID;
    folder.folderType = "contactbook";
    folder.objectType = "VirtualFolder";
    folder.count = 0;
    folder.unreadCount = 0;
    folder.isCalendar = false;
    data.folders.push_back(std::move(folder));
    data.types.push_back("contactbook");
  }
  index(data);
}

// Runs once after build() and again after book folders are appended, so the links are rebuilt from
// nothing each time. It relies on earlier folders keeping their positions between the two runs.
void FolderTree::index(Data& data) {
  const std::size_t count = data.folders.size();
  data.firstByID.clear();
  data.childLists.clear();
  data.childListByParent.clear();
  // try_emplace leaves an existing entry alone, so of several folders with the same id the first
  // is the one byID() finds.
  for (std::size_t i = 0; i < count; ++i) data.firstByID.try_emplace(data.folders[i].id, i);
  for (std::size_t i = 0; i < count; ++i) {
    const GWFolder& folder = data.folders[i];
    // Root folders are never anybody's child.
    if (data.types[i] == "root") continue;
    // A folder without a parent in the list (none, one that was left out such as a query
    // folder, or itself) is shown under the GroupWise root, so it is listed there too:
    // otherwise Outlook would be told of it nowhere, and it and its mail would stay out of sight.
    const bool parentKept = folder.parent && *folder.parent != folder.id && data.firstByID.contains(*folder.parent);
    const std::string* parent = parentKept ? &*folder.parent : data.root ? &data.root->id : nullptr;
    // Without a GroupWise root an orphan has no parent to be listed under. It stays in folders(),
    // but children() and descendants() do not reach it.
    if (!parent) continue;
    // The new entry gets the current size as its value, which is the position of the list appended
    // next: the first parent id gets 0, the second 1. Lists belong to ids, so folders that share
    // an id share their children.
    auto [list, added] = data.childListByParent.try_emplace(*parent, data.childLists.size());
    if (added) data.childLists.emplace_back();
    data.childLists[list->second].push_back(i);
  }
  data.childListOf.assign(count, noList);
  data.parentPosition.assign(count, noList);
  // A second index (after the address-book folders were added) keeps what it has.
  const std::size_t known = data.ewsIDs.size();
  data.ewsIDs.resize(count);
  data.escapedNames.resize(count);
  data.distinguishedNames.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const GWFolder& folder = data.folders[i];
    auto list = data.childListByParent.find(folder.id);
    if (list != data.childListByParent.end()) data.childListOf[i] = list->second;
    // Here an orphan keeps noList instead of getting the root's position; facts() then falls back
    // to orphanParentEWSID, which leads to the same parent.
    if (folder.parent && *folder.parent != folder.id) {
      auto parent = data.firstByID.find(*folder.parent);
      if (parent != data.firstByID.end()) data.parentPosition[i] = parent->second;
    }
    // The links above must be redone, as Contacts may have gained children, but ids and names have
    // not changed. With 20 folders indexed before and 2 books added, only positions 20 and 21 are
    // encoded here.
    if (i < known) continue;
    data.ewsIDs[i] = EWSId::encode("F", folder.id);
    data.escapedNames[i] = xmlEscape(folder.name);
    data.distinguishedNames[i] = DistinguishedFolder::nameOfType(data.types[i]).value_or(std::string_view());
  }
  data.byDistinguishedName.clear();
  for (const auto& pair : DistinguishedFolder::mapping()) {
    // For this name noList means "use root()" and not "no such folder"; distinguishedOfLowerName()
    // depends on that. If there is no root, the lookup ends in null.
    if (pair.folderType == "root") {
      data.byDistinguishedName.try_emplace(std::string(pair.name), noList);
      continue;
    }
    auto found = std::find(data.types.begin(), data.types.end(), pair.folderType);
    if (found != data.types.end())
      data.byDistinguishedName.try_emplace(std::string(pair.name), found - data.types.begin());
  }
  data.orphanParentEWSID = data.root ? EWSId::encode("F", data.root->id) : std::string(EWSId::rootID);
}

// Goes by address and not by id, so a copy of one of the tree's folders gives none even though its
// id matches.
std::optional<std::size_t> FolderTree::positionOf(const GWFolder& folder) const {
  const auto& folders = data_->folders;
  // Any other GWFolder lies outside the vector's storage; std::less orders unrelated pointers.
  std::less<const GWFolder*> before;
  if (folders.empty() || before(&folder, folders.data()) || !before(&folder, folders.data() + folders.size()))
    return std::nullopt;
  // Pointer subtraction counts elements, so the address of the fourth folder gives 3. It is
  // defined only within one array, which is why the range is checked first.
  return static_cast<std::size_t>(&folder - folders.data());
}

FolderTree::Resolved FolderTree::resolve(const XMLNode& element) const {
  if (element.name == std::string_view("DistinguishedFolderId")) {
    // Another user's folder must never be answered with the caller's own.
    if (namesAnotherMailbox(element)) return Resolved::notFound();
    const std::string* id = element.attribute("Id");
    std::string scratch;
    // A missing Id becomes an empty name, which is not in the table and so ends as not found.
    const std::string_view name = lowerName(id ? std::string_view(*id) : std::string_view(), scratch);
    if (name == "root") return Resolved::virtualRoot();
    const GWFolder* folder = distinguishedOfLowerName(name);
    return folder ? Resolved::of(*folder) : Resolved::notFound();
  }
  auto id = EWSId::decode(element);
  if (!id) return Resolved::notFound();
  if (id->kind == "R") return Resolved::virtualRoot();
  if (id->kind != "F") return Resolved::notFound();
  const GWFolder* folder = byID(id->value);
  return folder ? Resolved::of(*folder) : Resolved::notFound();
}

bool namesAnotherMailbox(const XMLNode& folderElement, std::string_view ownerEmail) {
  if (folderElement.name != std::string_view("DistinguishedFolderId")) return false;
  const XMLNode* address = folderElement.at({"Mailbox", "EmailAddress"});
  if (!address) return false;
  std::string_view text = trimWhitespaceAndNewlines(address->text);
  std::string_view owner = trimWhitespaceAndNewlines(ownerEmail);
  // A blank address or an unknown owner counts as the caller's own mailbox. Both sides are
  // lower-cased because this function is also open to callers whose owner address is not
  // normalised.
  return !text.empty() && !owner.empty() && unicodeLower(text) != unicodeLower(owner);
}

bool FolderTree::namesAnotherMailbox(const XMLNode& folderElement) const {
  // The qualification is needed: inside the class, the member of the same name hides the free
  // function.
  return kw::namesAnotherMailbox(folderElement, data_->ownerEmail);
}

bool FolderTree::unknownForNow(const XMLNode& folderElement) const {
  if (!data_->booksUnknown) return false;
  auto id = EWSId::decode(folderElement);
  // Only the prefix can be checked, since a tree built without the books has no folder to compare
  // the id with.
  return id && id->kind == "F" && id->value.starts_with(addressBookFolderPrefix);
}

const GWFolder* FolderTree::distinguished(std::string_view name) const {
  std::string scratch;
  return distinguishedOfLowerName(lowerName(name, scratch));
}

const GWFolder* FolderTree::distinguishedOfLowerName(std::string_view lowerName) const {
  auto found = data_->byDistinguishedName.find(lowerName);
  if (found == data_->byDistinguishedName.end()) return nullptr;
  return found->second == noList ? root() : &data_->folders[found->second];
}

const GWFolder* FolderTree::byID(std::string_view id) const {
  auto found = data_->firstByID.find(id);
  return found == data_->firstByID.end() ? nullptr : &data_->folders[found->second];
}

std::vector<const GWFolder*> FolderTree::children(std::string_view id) const {
  std::vector<const GWFolder*> result;
  auto found = data_->childListByParent.find(id);
  if (found == data_->childListByParent.end()) return result;
  const auto& list = data_->childLists[found->second];
  result.reserve(list.size());
  for (std::size_t i : list) result.push_back(&data_->folders[i]);
  return result;
}

std::size_t FolderTree::childCount(std::string_view id) const {
  auto found = data_->childListByParent.find(id);
  return found == data_->childListByParent.end() ? 0 : data_->childLists[found->second].size();
}

std::size_t FolderTree::childCount(const GWFolder& folder) const {
  auto position = positionOf(folder);
  if (!position) return childCount(folder.id);
  std::size_t list = data_->childListOf[*position];
  return list == noList ? 0 : data_->childLists[list].size();
}

std::vector<const GWFolder*> FolderTree::descendants(std::string_view id) const {
  const auto& folders = data_->folders;
  std::vector<const GWFolder*> result;
  // A folder list from GroupWise may hold parent links that loop, or ids that repeat. Every
  // folder is listed at most once, the start never, and the children of an id are taken only
  // once, so the walk ends and its work stays linear.
  std::vector<bool> visited(folders.size(), false);
  // Marks every folder that has the start id, so repeats of that id are kept out of the result
  // too.
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (folders[i].id == id) visited[i] = true;
  // One list per parent id, so a list taken once is an id expanded once.
  std::vector<bool> expanded(data_->childLists.size(), false);

  std::vector<std::size_t> stack;
  auto pushChildren = [&](std::size_t list) {
    if (list == noList || expanded[list]) return;
    expanded[list] = true;
    const auto& children = data_->childLists[list];
    // Pushed in reverse because the stack is read from its end. Children 4, 7, 9 go on as 9, 7, 4,
    // so 4 comes off first, and its own children land on top and come before 7.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  };
  auto start = data_->childListByParent.find(id);
  pushChildren(start == data_->childListByParent.end() ? noList : start->second);
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    // Each position is in at most one list and each list is pushed once, so this catches a start
    // folder reached again through a loop. With A under B and B under A, the descendants of A are
    // just B.
    if (visited[i]) continue;
    visited[i] = true;
    result.push_back(&folders[i]);
    pushChildren(data_->childListOf[i]);
  }
  return result;
}

std::string FolderTree::parentEWSID(const GWFolder& folder) const {
  Scratch scratch;
  // The copy is necessary, as the view may point into scratch, which ends with this call.
  return std::string(facts(folder, scratch).parentEWSID);
}

FolderTree::Facts FolderTree::facts(const GWFolder& folder, Scratch& scratch) const {
  const Data& data = *data_;
  if (auto position = positionOf(folder)) {
    const std::string& type = data.types[*position];
    const std::size_t parent = data.parentPosition[*position];
    // The type is tested first, so a root folder gets the virtual root as parent even if it names
    // another one.
    std::string_view parentID = type == "root"     ? EWSId::rootID
                                : parent != noList ? std::string_view(data.ewsIDs[parent])
                                                   : std::string_view(data.orphanParentEWSID);
    return {type, data.ewsIDs[*position], parentID, data.escapedNames[*position], data.distinguishedNames[*position]};
  }
  // These steps must give the same results as index() does for the tree's own folders, so the two
  // have to change together. Reusing a Scratch overwrites the texts behind the views returned
  // earlier.
  scratch.type = unicodeLower(folder.folderType);
  scratch.ewsID = EWSId::encode("F", folder.id);
  if (scratch.type == "root") scratch.parentEWSID = EWSId::rootID;
  else if (folder.parent && *folder.parent != folder.id && byID(*folder.parent))
    scratch.parentEWSID = EWSId::encode("F", *folder.parent);
  else scratch.parentEWSID = data.orphanParentEWSID;
  scratch.escapedName = xmlEscape(folder.name);
  return {scratch.type, scratch.ewsID, scratch.parentEWSID, scratch.escapedName,
          DistinguishedFolder::nameOfType(scratch.type).value_or(std::string_view())};
}

std::optional<GWAddressBook> FolderTree::defaultBook() const { return defaultBookOf(data_->books); }

std::optional<GWAddressBook> FolderTree::defaultBookOf(const std::vector<GWAddressBook>& books) {
  const GWAddressBook* firstPersonal = nullptr;
  for (const auto& book : books) {
    if (!book.personal) continue;
    // The first personal book that is not marked frequent ends the search at once, even if a
    // frequent one came before it. The earlier one is only remembered as the fallback for when the
    // loop finds nothing better.
    if (!book.frequent) return book;
    if (!firstPersonal) firstPersonal = &book;
  }
  if (firstPersonal) return *firstPersonal;
  return std::nullopt;
}

}  // namespace kw
