// The user's folder hierarchy as the EWS side shows it: the GroupWise folders Outlook is to see,
// virtual folders for well-known Exchange folders GroupWise lacks, and one contacts folder per
// further personal address book. Built from the user's cached lists and kept with them (see the
// dispatch); immutable, so any number of requests read one tree at once. Makes no GroupWise
// call and never fails.
#pragma once

#include "groupwise/models.hpp"
#include "platform/xml_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kw {

// The EWS distinguished folder names and the GroupWise folder types they stand for. No type
// occurs twice, so the table reads both ways.
struct DistinguishedFolder {
  struct Pair {
    std::string_view name;        // EWS, lower case
    std::string_view folderType;  // GroupWise, lower case
  };
  static const std::vector<Pair>& mapping();

  // The EWS name whose type equals the folder's type (lower-cased); none for types outside
  // the table, such as "contactbook".
  static std::optional<std::string> name(const GWFolder& folder);
  // The same for a GroupWise type that is already lower-cased.
  static std::optional<std::string_view> nameOfType(std::string_view lowerType);
};

// Ids of the contacts folders the tree makes for further personal address books.
inline constexpr std::string_view addressBookFolderPrefix = "kestrowin-book:";

// The error for what needs the address books while they cannot be read (see unknownForNow()):
// the operation may succeed later, and nothing is concluded from it meanwhile.
inline constexpr std::string_view booksUnknownCode = "ErrorInternalServerError";
inline constexpr std::string_view booksUnknownText = "Die Adressbücher sind gerade nicht lesbar.";

// Whether `folderElement`, a DistinguishedFolderId, names in its Mailbox another mailbox than
// the one of `ownerEmail` (compared ignoring case, aliases unknown). With no owner address
// known, nothing tells the caller's mailbox from another's, and only the caller's folders are
// ever served: a named mailbox is then taken as the caller's.
bool namesAnotherMailbox(const XMLNode& folderElement, std::string_view ownerEmail);

class FolderTree {
 public:
  // What a FolderId or DistinguishedFolderId element names. `folder` is set only for
  // Kind::folder.
  struct Resolved {
    enum class Kind { folder, root, notFound };
    Kind kind = Kind::notFound;
    const GWFolder* folder = nullptr;

    static Resolved of(const GWFolder& folder) { return {Kind::folder, &folder}; }
    static Resolved virtualRoot() { return {Kind::root, nullptr}; }
    static Resolved notFound() { return {}; }
  };

  // `ownerEmail` is the address of the mailbox the folders belong to (the caller's): a
  // distinguished folder id that names another mailbox is not found in this tree.
  explicit FolderTree(const std::vector<GWFolder>& groupWiseFolders);
  FolderTree(const std::vector<GWFolder>& groupWiseFolders, std::vector<GWAddressBook> books,
             std::string ownerEmail = {});
  // A tree for a moment when the address books could not be read: no address-book folders, and
  // booksUnknown() tells the operations that folders may be missing for that reason only.
  static FolderTree withBooksUnknown(const std::vector<GWFolder>& groupWiseFolders, std::string ownerEmail = {});

  // The tree never changes once built, so copies share it. Every GWFolder pointer handed out
  // stays valid while any copy of the tree lives.

  // The visible folders: the kept GroupWise folders in list order, then the added virtual
  // folders, then the address-book folders.
  const std::vector<GWFolder>& folders() const { return data_->folders; }
  // The GroupWise root folder, or null. It is taken from the whole list, so it is normally also
  // one of `folders()`.
  const GWFolder* root() const { return data_->root ? &*data_->root : nullptr; }
  // The address books as given; empty for a tree built without them.
  const std::vector<GWAddressBook>& books() const { return data_->books; }
  // Whether the address books were wanted but could not be read (withBooksUnknown).
  bool booksUnknown() const { return data_->booksUnknown; }
  // Whether `folderElement` (a FolderId) names an address-book folder while the books are
  // unknown: resolve() does not find it, yet it may well exist. Operations answer such a folder
  // with an error that says so, never with "not found", which a client may take for "deleted".
  bool unknownForNow(const XMLNode& folderElement) const;

  // The virtual root for DistinguishedFolderId "root" and every "R" id; the folder for a known
  // DistinguishedFolderId or "F" id; not found for everything else (malformed ids included),
  // and for a DistinguishedFolderId whose Mailbox has an EmailAddress other than the owner's
  // (compared ignoring case, aliases unknown; with no owner address known, any address is the
  // owner's).
  Resolved resolve(const XMLNode& folderElement) const;
  // Whether `folderElement` names another user's mailbox (see namesAnotherMailbox above), which
  // must never be answered with the owner's folders.
  bool namesAnotherMailbox(const XMLNode& folderElement) const;
  // The folder for an EWS distinguished name (any case), or null.
  const GWFolder* distinguished(std::string_view name) const;
  // The first folder with exactly this id, or null.
  const GWFolder* byID(std::string_view id) const;
  // The folders whose parent is `id` and whose type is not "root", in tree order. A folder whose
  // parent is not in the tree (or is itself) is a child of the GroupWise root, as parentEWSID
  // says.
  std::vector<const GWFolder*> children(std::string_view id) const;
  // How many children(id) gives, without making the list.
  std::size_t childCount(std::string_view id) const;
  // The same for the folder's id; without a lookup for a folder of this tree.
  std::size_t childCount(const GWFolder& folder) const;
  // Everything below `id`, depth-first, each folder before its own descendants. Each folder
  // comes at most once and the folder `id` itself never, so parent links that loop end the
  // walk instead of running forever.
  std::vector<const GWFolder*> descendants(std::string_view id) const;
  // The EWS id of the folder's parent: the virtual root for a root folder, the parent when the
  // tree has it, else the GroupWise root (or the virtual root when there is none). A folder
  // that names itself as parent counts as one whose parent is not in the tree.
  std::string parentEWSID(const GWFolder& folder) const;

  // What the folder writers need of a folder beyond its own fields. For the tree's own folders
  // it was worked out when the tree was built, so an answer of many folders encodes no id,
  // lower-cases no type and escapes no name; for any other GWFolder (the copy root() gives
  // included) it is worked out into `scratch`, which must outlive the views.
  struct Facts {
    std::string_view type;               // folderType, lower-cased
    std::string_view ewsID;              // the folder's own "F" id
    std::string_view parentEWSID;        // as parentEWSID() gives it
    std::string_view escapedName;        // the name, escaped as XML text
    std::string_view distinguishedName;  // DistinguishedFolder::nameOfType(type), empty for none
  };
  struct Scratch {
    std::string type, ewsID, parentEWSID, escapedName;
  };
  Facts facts(const GWFolder& folder, Scratch& scratch) const;

  // The first personal book not marked frequent-contacts, else the first personal book.
  std::optional<GWAddressBook> defaultBook() const;
  // The same of a list of books.
  static std::optional<GWAddressBook> defaultBookOf(const std::vector<GWAddressBook>& books);

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <typename Value>
  using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

  struct Data {
    std::vector<GWFolder> folders;
    std::optional<GWFolder> root;
    std::vector<GWAddressBook> books;
    std::string ownerEmail;  // lower-cased
    bool booksUnknown = false;
    // Built once from `folders` so lookups and walks stay linear in the number of folders.
    std::vector<std::string> types;  // lower-cased folderType per folder
    StringMap<std::size_t> firstByID;
    // The children of every id some folder names as parent, in tree order, one list per id;
    // childListByParent leads from the id to its list.
    std::vector<std::vector<std::size_t>> childLists;
    StringMap<std::size_t> childListByParent;
    // Per folder: the list of its own id's children (noList: none), the position of its parent
    // when that is a folder of the tree (noList: it is not, see parentEWSID), and its EWS id.
    // Walks and answers of many folders use these instead of a hash lookup and an encoding per
    // folder.
    std::vector<std::size_t> childListOf;
    std::vector<std::size_t> parentPosition;
    std::vector<std::string> ewsIDs;
    std::vector<std::string> escapedNames;
    std::vector<std::string_view> distinguishedNames;
    // Each distinguished name whose type some folder has -> the first such folder; the name of
    // the type "root" -> noList, for root().
    StringMap<std::size_t> byDistinguishedName;
    // The parent EWS id of a folder whose parent is not in the tree: the GroupWise root's, or
    // the virtual root's when there is none.
    std::string orphanParentEWSID;
  };
  static constexpr std::size_t noList = SIZE_MAX;
  // distinguished() for a name that is already lower-cased.
  const GWFolder* distinguishedOfLowerName(std::string_view lowerName) const;
  // The position of a folder of this tree in folders(), or none for any other GWFolder.
  std::optional<std::size_t> positionOf(const GWFolder& folder) const;
  explicit FolderTree(Data data);
  static Data build(const std::vector<GWFolder>& groupWiseFolders);
  static void index(Data& data);
  static void addBookFolders(Data& data, std::vector<GWAddressBook> books);

  std::shared_ptr<const Data> data_;
};

}  // namespace kw
