/*
 * Checks how a flat GroupWise folder list, together with the address books, becomes the tree that
 * is served. Building drops unusable folders, adds virtual ones for missing types when there is a
 * root, and turns further personal books into contacts folders. The tests then query the finished
 * tree by id, by distinguished name, by XML element, and by walking children and descendants.
 * Parent links come from outside and may dangle, repeat or loop, so much of the testing is about
 * walks that still have to end. Lookups that find nothing give a null pointer or a notFound
 * result.
 */
#include "ews/folder_tree.hpp"

#include "ews/ews_id.hpp"
#include "fixtures/folder_fixtures.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw {
namespace {

using test::gwFolder;
using test::gwID;
using Kind = FolderTree::Resolved::Kind;

// Reduces folders to their ids so that a failed comparison prints a readable list; the overload
// below does the same for the pointers that children and descendants return.
std::vector<std::string> ids(const std::vector<GWFolder>& folders) {
  std::vector<std::string> result;
  for (const auto& folder : folders) result.push_back(folder.id);
  return result;
}

std::vector<std::string> ids(const std::vector<const GWFolder*>& folders) {
  std::vector<std::string> result;
  for (const GWFolder* folder : folders) result.push_back(folder->id);
  return result;
}

std::vector<std::string> virtualIDs(std::initializer_list<const char*> types) {
  std::vector<std::string> result;
  for (const char* type : types) result.push_back(std::string(virtualFolderPrefix) + type);
  return result;
}

// The first list is taken by value, so it can be extended and returned without touching the
// caller's.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Resolves one element written as XML.
FolderTree::Resolved resolve(const FolderTree& tree, const std::string& element) {
  // The default namespace on the wrapper applies to the element put inside it, so the cases can be
  // written without prefixes.
  auto document = XMLNode::parse("<FolderIds xmlns='http://schemas.microsoft.com/exchange/services/2006/types'>" +
                                 element + "</FolderIds>");
  // Calling front on an empty list would be undefined, so a case that yields no element stops with
  // a clear error instead.
  if (document->children.empty()) throw std::runtime_error("no element");
  // The document ends with this function, but callers go on to read the folder in the result; that
  // pointer must therefore lead into the tree, which has to outlive the result.
  return tree.resolve(*document->children.front());
}

TEST(FolderTree, KeepsVisibleFoldersThenAddsMissingVirtualFolders) {
  // Thirteen sample folders stay, 1 to 7 and 9 to 14, and eight virtual ones follow, so the
  // comparison covers order as well as membership.
  FolderTree tree(test::sampleFolders());
  // Query and documents folders and the direct sub-folder of Contacts are gone; the GroupWise
  // order stays; the virtual folders follow in their fixed order.
  auto expected = concat({gwID("1"), gwID("2"), gwID("3"), gwID("4"), gwID("5"), gwID("6"), gwID("7"), gwID("9"),
                          gwID("10"), gwID("11"), gwID("12"), gwID("13"), gwID("14")},
                         virtualIDs({"junkmail", "archive", "outbox", "syncissues", "conversationhistory", "scheduled",
                                     "recipientcache", "archivemsgfolderroot"}));
  EXPECT_EQ(ids(tree.folders()), expected);
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_EQ(tree.root()->id, gwID("1"));
  EXPECT_TRUE(tree.books().empty());
  // Virtual folders hang directly below the real root folder, which is why a tree without one has
  // none.
  for (const auto& folder : tree.folders()) {
    if (folder.id.starts_with(virtualFolderPrefix)) {
      EXPECT_EQ(folder.parent, gwID("1"));
    }
  }
}

TEST(FolderTree, DropsFoldersOutlookCannotUse) {
  struct Case {
    const char* type;
    const char* objectType;
    bool kept;
  };
  // clang-format off
  const Case cases[] = {
      {"Query", "Folder", false},           {"documents", "Folder", false},
      {"Teaming", "Folder", false},         {"TEAMINGMYTEAMS", "Folder", false},
      {"teamingFavorites", "Folder", false}, {"Proxy", "Folder", false},
      {"Normal", "QueryFolder", false},     {"Normal", "qUeRyFoLdEr", false},
      {"Normal", "ProxyFolder", false},     {"Normal", "SharedFolder", true},
      {"Normal", "Folder", true},           {"Mailbox", "SystemFolder", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Either the folder type or the object type alone is enough to drop a folder, and both are
    // compared without regard to case. The mixed spellings in the table are there to prove that.
    SCOPED_TRACE(std::string(c.type) + "/" + c.objectType);
    auto folder = gwFolder("x", "X", "root", c.type);
    folder.objectType = c.objectType;
    FolderTree tree({gwFolder("root", "R", std::nullopt, "Root"), folder});
    EXPECT_EQ(tree.byID("x") != nullptr, c.kept);
  }
}

TEST(FolderTree, AGroupWiseFolderOfAVirtualTypeInAnyCaseKeepsThatVirtualFolderOut) {
  FolderTree tree({gwFolder("root", "R", std::nullopt, "root"), gwFolder("junk", "Junk", "root", "JunkMAIL")});
  // Seven virtual folders remain instead of eight: the type JunkMAIL already fills the place of
  // junkmail.
  auto expected = concat({"root", "junk"}, virtualIDs({"archive", "outbox", "syncissues", "conversationhistory",
                                                       "scheduled", "recipientcache", "archivemsgfolderroot"}));
  EXPECT_EQ(ids(tree.folders()), expected);
  // The distinguished name and the folder type differ here: junkemail is looked up as the type
  // junkmail, and the GroupWise folder answers for it.
  EXPECT_EQ(tree.distinguished("junkemail")->id, "junk");
  // Without a GroupWise junk folder the virtual one stands in.
  FolderTree plain({gwFolder("root", "R", std::nullopt, "root")});
  EXPECT_EQ(plain.distinguished("JunkEmail")->id, std::string(virtualFolderPrefix) + "junkmail");
}

TEST(FolderTree, WithoutRootFolderNothingVirtualAndEverythingHangsUnderTheVirtualRoot) {
  FolderTree tree({gwFolder("in", "Posteingang", std::nullopt, "Mailbox"), gwFolder("sub", "Sub", "gone", "Normal")});
  EXPECT_EQ(tree.root(), nullptr);
  EXPECT_EQ(ids(tree.folders()), (std::vector<std::string>{"in", "sub"}));
  // One folder has no parent and the other names a parent that is not in the list; both fall back
  // to the virtual root id, as there is no real root to hang them under.
  EXPECT_EQ(tree.parentEWSID(*tree.byID("in")), EWSId::rootID);
  EXPECT_EQ(tree.parentEWSID(*tree.byID("sub")), EWSId::rootID);
  // The name msgfolderroot means the real root folder and fails without one, whereas root means
  // the virtual root, which needs no folder behind it.
  EXPECT_EQ(resolve(tree, "<DistinguishedFolderId Id='msgfolderroot'/>").kind, Kind::notFound);
  EXPECT_EQ(resolve(tree, "<DistinguishedFolderId Id='root'/>").kind, Kind::root);
}

TEST(FolderTree, TwoRootFoldersTheFirstIsRootAndNeitherIsAChild) {
  FolderTree tree({gwFolder("r1", "Eins", std::nullopt, "Root"), gwFolder("r2", "Zwei", "r1", "ROOT"),
                   gwFolder("in", "In", "r2", "Mailbox")});
  EXPECT_EQ(tree.root()->id, "r1");
  EXPECT_NE(tree.byID("r2"), nullptr);
  // The children also include the virtual folders, so the test counts r2 among them rather than
  // comparing the whole list.
  auto rootChildren = ids(tree.children("r1"));
  EXPECT_EQ(std::count(rootChildren.begin(), rootChildren.end(), "r2"), 0);
  for (const GWFolder* folder : tree.descendants("r1")) EXPECT_NE(folder->id, "r2");
  EXPECT_EQ(tree.parentEWSID(*tree.byID("r2")), EWSId::rootID);
  // The second root stays a valid parent: a folder below it keeps that link, although a walk from
  // r1 does not reach it.
  EXPECT_EQ(tree.parentEWSID(*tree.byID("in")), EWSId::encode("F", "r2"));
}

TEST(FolderTree, SubFolderOfContactsIsDroppedItsOwnSubFolderHangsUnderTheRoot) {
  FolderTree tree(test::sampleFolders());
  EXPECT_EQ(tree.byID(gwID("8")), nullptr);
  const GWFolder* below = tree.byID(gwID("9"));
  ASSERT_NE(below, nullptr);
  // Folder 8 was its parent and is gone, so folder 9 moves up to the root folder. The next check
  // shows that a parent still in the tree is kept.
  EXPECT_EQ(tree.parentEWSID(*below), EWSId::encode("F", gwID("1")));
  EXPECT_EQ(tree.parentEWSID(*tree.byID(gwID("11"))), EWSId::encode("F", gwID("10")));
  EXPECT_EQ(tree.parentEWSID(*tree.root()), EWSId::rootID);
}

TEST(FolderTree, PersonalBooksOtherThanTheDefaultBecomeContactsFolders) {
  FolderTree tree(test::sampleFolders(), test::sampleBooks());
  // The default book is represented by the Contacts folder itself, so it gets no folder of its
  // own; only the other personal books do.
  ASSERT_TRUE(tree.defaultBook());
  EXPECT_EQ(tree.defaultBook()->id, "book-own");
  EXPECT_EQ(tree.books(), test::sampleBooks());

  // The frequent-contacts book and the further personal book, after all virtual folders.
  const auto& folders = tree.folders();
  // Without this check, size minus two would wrap around on a short list, since the size is
  // unsigned.
  ASSERT_GE(folders.size(), 2u);
  EXPECT_EQ(folders[folders.size() - 2].id, "kestrowin-book:book-frequent");
  const GWFolder& club = folders.back();
  EXPECT_EQ(club.id, "kestrowin-book:book-club");
  EXPECT_EQ(club.name, "Verein");
  EXPECT_EQ(club.parent, gwID("7"));
  EXPECT_EQ(club.folderType, "contactbook");
  EXPECT_EQ(club.objectType, "VirtualFolder");
  EXPECT_EQ(club.count, 0);
  EXPECT_EQ(club.unreadCount, 0);
  EXPECT_FALSE(club.isCalendar);
  EXPECT_EQ(club.ewsFolderClass(), "IPF.Contact");
  // A book that is not personal gets no folder, yet it stays in the list that books returns.
  EXPECT_EQ(tree.byID("kestrowin-book:book-system"), nullptr);
  EXPECT_EQ(ids(tree.children(gwID("7"))),
            (std::vector<std::string>{"kestrowin-book:book-frequent", "kestrowin-book:book-club"}));
  EXPECT_EQ(tree.parentEWSID(club), EWSId::encode("F", gwID("7")));
}

TEST(FolderTree, DefaultBookRules) {
  struct Case {
    const char* label;
    std::vector<GWAddressBook> books;
    std::optional<std::string> defaultID;
    std::vector<std::string> bookFolders;
  };
  // The two flags of a book mean personal and frequent contacts. The default is the first personal
  // book that is not frequent, so o wins although f comes before it; if all personal books are
  // frequent, the first of them is taken, f1 here, and the others become folders. A frequent book
  // that is not personal, such as t, never counts.
  const Case cases[] = {
      {"frequent, own, system",
       {{"f", "F", true, true}, {"o", "O", true, false}, {"s", "S", false, false}},
       "o",
       {"kestrowin-book:f"}},
      {"all personal books frequent",
       {{"f1", "F1", true, true}, {"f2", "F2", true, true}, {"f3", "F3", true, true}},
       "f1",
       {"kestrowin-book:f2", "kestrowin-book:f3"}},
      {"no personal book", {{"s", "S", false, false}, {"t", "T", false, true}}, std::nullopt, {}},
      {"no books", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FolderTree tree(test::sampleFolders(), c.books);
    auto found = tree.defaultBook();
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.defaultID);
    std::vector<std::string> bookFolders;
    for (const auto& folder : tree.folders())
      if (folder.id.starts_with("kestrowin-book:")) bookFolders.push_back(folder.id);
    EXPECT_EQ(bookFolders, c.bookFolders);
  }
}

TEST(FolderTree, BooksWithoutContactsFolderGiveNoFoldersButADefault) {
  FolderTree tree({gwFolder("root", "R", std::nullopt, "Root")}, test::sampleBooks());
  // Book folders need the Contacts folder as their parent and are not moved to the root when it is
  // missing. The default book and the book list do not depend on it.
  for (const auto& folder : tree.folders()) EXPECT_FALSE(folder.id.starts_with("kestrowin-book:"));
  EXPECT_EQ(tree.defaultBook()->id, "book-own");
  EXPECT_EQ(tree.books().size(), 4u);
}

TEST(FolderTree, ResolvesFolderElements) {
  FolderTree tree(test::sampleFolders(), test::sampleBooks(), "Anna.Berg@example.org");
  struct Case {
    const char* label;
    std::string element;
    Kind kind;
    std::string folderID;
  };
  const std::string virtualSync = std::string(virtualFolderPrefix) + "syncissues";
  // Distinguished names ignore case but are not trimmed, while a mailbox address is both trimmed
  // and compared without case. For ids, kind R gives the root whatever its value, kind F needs a
  // folder that is still in the tree, and other kinds find nothing. The line break is written as a
  // character reference because an XML parser turns a literal one in an attribute into a blank,
  // and the case would then test something else.
  const Case cases[] = {
      {"root in any case", "<DistinguishedFolderId Id='RoOt'/>", Kind::root, ""},
      {"msgfolderroot in any case", "<DistinguishedFolderId Id='MsgFolderRoot'/>", Kind::folder, gwID("1")},
      {"inbox is the mailbox", "<DistinguishedFolderId Id='inbox'/>", Kind::folder, gwID("2")},
      {"tasks is the checklist", "<DistinguishedFolderId Id='tasks'/>", Kind::folder, gwID("6")},
      {"a virtual folder", "<DistinguishedFolderId Id='syncissues'/>", Kind::folder, virtualSync},
      {"a name Unicode lowers to ASCII (Kelvin sign for k)", "<DistinguishedFolderId Id='jun\u212Aemail'/>",
       Kind::folder, std::string(virtualFolderPrefix) + "junkmail"},
      {"another user's mailbox is never the caller's",
       "<DistinguishedFolderId Id='calendar'><Mailbox><EmailAddress>x@y</EmailAddress>"
       "</Mailbox></DistinguishedFolderId>",
       Kind::notFound, ""},
      {"the owner's mailbox in another case",
       "<DistinguishedFolderId Id='calendar'><Mailbox><EmailAddress> anna.berg@EXAMPLE.org "
       "</EmailAddress></Mailbox></DistinguishedFolderId>",
       Kind::folder, gwID("5")},
      {"a mailbox without an address",
       "<DistinguishedFolderId Id='calendar'><Mailbox><Name>Anna</Name></Mailbox>"
       "</DistinguishedFolderId>",
       Kind::folder, gwID("5")},
      {"unknown name", "<DistinguishedFolderId Id='publicfoldersroot'/>", Kind::notFound, ""},
      {"no Id", "<DistinguishedFolderId/>", Kind::notFound, ""},
      {"name with blanks", "<DistinguishedFolderId Id=' inbox'/>", Kind::notFound, ""},
      {"root id", "<FolderId Id='Ujpyb290'/>", Kind::root, ""},
      {"R with any value", "<FolderId Id='" + EWSId::encode("R", "whatever") + "'/>", Kind::root, ""},
      {"F of a folder", "<FolderId Id='" + EWSId::encode("F", gwID("10")) + "'/>", Kind::folder, gwID("10")},
      {"F of a book folder", "<FolderId Id='" + EWSId::encode("F", "kestrowin-book:book-club") + "'/>", Kind::folder,
       "kestrowin-book:book-club"},
      {"F of a dropped folder", "<FolderId Id='" + EWSId::encode("F", gwID("15")) + "'/>", Kind::notFound, ""},
      {"F with an empty value", "<FolderId Id='" + EWSId::encode("F", "") + "'/>", Kind::notFound, ""},
      {"item kind", "<FolderId Id='" + EWSId::encode("I", gwID("2")) + "'/>", Kind::notFound, ""},
      {"lower-case kind", "<FolderId Id='" + EWSId::encode("f", gwID("2")) + "'/>", Kind::notFound, ""},
      {"not Base64", "<FolderId Id='inbox'/>", Kind::notFound, ""},
      {"Base64 of non-UTF-8", "<FolderId Id='" + base64Encode("F:\xff") + "'/>", Kind::notFound, ""},
      {"line break in the id", "<FolderId Id='" + EWSId::encode("F", gwID("2")).insert(4, "&#10;") + "'/>",
       Kind::notFound, ""},
      {"no Id attribute", "<FolderId ChangeKey='x'/>", Kind::notFound, ""},
      {"any other element name is read as an id", "<ParentFolderId Id='Ujpyb290'/>", Kind::root, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto resolved = resolve(tree, c.element);
    EXPECT_EQ(resolved.kind, c.kind);
    // A missing folder is skipped here so that the run does not crash on a null pointer; the
    // comparison after this block still reports it.
    if (c.kind == Kind::folder && resolved.folder) {
      EXPECT_EQ(resolved.folder->id, c.folderID);
    }
    // The folder pointer is set exactly when the kind is folder. The virtual root has no folder
    // behind it, so code that handles a result must look at the kind before using the pointer.
    EXPECT_EQ(resolved.folder != nullptr, c.kind == Kind::folder);
  }
  // A distinguished name whose folder the mailbox lacks.
  FolderTree bare({gwFolder("root", "R", std::nullopt, "Root")});
  // Tasks maps to the type checklist, which is not among the virtual types, so nothing stands in
  // for it.
  EXPECT_EQ(resolve(bare, "<DistinguishedFolderId Id='tasks'/>").kind, Kind::notFound);
  // Without the owner's address (GroupWise reported none at login) nothing tells the caller's
  // mailbox from another's: a named one is the caller's, whose folders are the only ones served.
  FolderTree ownerUnknown(test::sampleFolders());
  auto unaddressed = resolve(ownerUnknown,
                             "<DistinguishedFolderId Id='inbox'><Mailbox><EmailAddress>anna.berg@example.org"
                             "</EmailAddress></Mailbox></DistinguishedFolderId>");
  EXPECT_EQ(unaddressed.kind, Kind::folder);
  EXPECT_EQ(unaddressed.folder ? unaddressed.folder->id : "", gwID("2"));
}

TEST(FolderTree, DistinguishedNamesBothWays) {
  EXPECT_EQ(DistinguishedFolder::mapping().size(), 17u);
  std::vector<GWFolder> oneOfEachType;
  // The table has to be one to one. If two names shared a type, looking up the name for that type
  // could give back only one of them and the other pair would fail here; the second loop checks
  // the opposite direction in the same way.
  for (const auto& pair : DistinguishedFolder::mapping()) {
    GWFolder folder;
    folder.id = gwID(std::string(pair.folderType));
    folder.folderType = std::string(pair.folderType);
    EXPECT_EQ(DistinguishedFolder::name(folder), std::string(pair.name));
    oneOfEachType.push_back(folder);
  }
  const FolderTree tree(oneOfEachType);
  for (const auto& pair : DistinguishedFolder::mapping()) {
    const GWFolder* found = tree.distinguished(pair.name);
    // A name that is not found compares as an empty type, which fails with the name printed
    // instead of reading through null.
    EXPECT_EQ(found ? found->folderType : "", pair.folderType) << pair.name;
  }
  struct Case {
    const char* type;
    std::optional<std::string> name;
  };
  // Types match in any case. A book folder has type contactbook and so has no distinguished name,
  // which keeps it from being taken for the Contacts folder.
  const Case cases[] = {{"MAILBOX", "inbox"},          {"Trash", "deleteditems"}, {"Checklist", "tasks"},
                        {"contactbook", std::nullopt}, {"Normal", std::nullopt},  {"", std::nullopt}};
  for (const auto& c : cases) {
    GWFolder folder;
    folder.folderType = c.type;
    EXPECT_EQ(DistinguishedFolder::name(folder), c.name) << c.type;
  }
}

TEST(FolderTree, DescendantsDepthFirstEachBeforeItsOwn) {
  // The children a and b are listed before their parent p, so the tree cannot rely on parents
  // coming first. Siblings keep the order of the list, and a1 comes out between a and b because
  // each branch is finished before the next.
  FolderTree tree({gwFolder("root", "R", std::nullopt, "Root"), gwFolder("a", "A", "p", "Normal"),
                   gwFolder("b", "B", "p", "Normal"), gwFolder("p", "P", "root", "Normal"),
                   gwFolder("a1", "A1", "a", "Normal")});
  EXPECT_EQ(ids(tree.children("p")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(tree.descendants("p")), (std::vector<std::string>{"a", "a1", "b"}));
  EXPECT_TRUE(tree.descendants("unknown").empty());
  auto below = ids(tree.descendants("root"));
  // Guards the range below, which reads four elements from the start.
  ASSERT_GE(below.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(below.begin(), below.begin() + 4),
            (std::vector<std::string>{"p", "a", "a1", "b"}));
  EXPECT_EQ(below.size(), 4u + 8u);  // and the eight virtual folders
}

TEST(FolderTree, ParentLinksThatLoopEndEveryWalk) {
  FolderTree tree({
      gwFolder("root", "R", std::nullopt, "Root"), gwFolder("self", "Selbst", "self", "Normal"),  // its own parent
      gwFolder("x", "X", "y", "Normal"),  // x and y are each other's parent
      gwFolder("y", "Y", "x", "Normal"), gwFolder("y1", "Y1", "y", "Normal"),
      gwFolder("dup", "D1", "dup2", "Normal"),  // repeated ids that loop
      gwFolder("dup2", "D2", "dup", "Normal"), gwFolder("dup", "D3", "dup2", "Normal"),
      gwFolder("rootloop", "RL", "root", "Root"),  // a second root below the first
  });
  EXPECT_TRUE(tree.children("self").empty());
  // A walk leaves out the folder it starts from, even when the links lead back to it.
  EXPECT_TRUE(tree.descendants("self").empty());
  EXPECT_EQ(tree.parentEWSID(*tree.byID("self")), EWSId::encode("F", "root"));

  // From x the walk reaches y, whose children are x and y1; x is the start and is not listed
  // again, so y and y1 remain. Starting at y gives x and then y1 in the same way.
  EXPECT_EQ(ids(tree.descendants("x")), (std::vector<std::string>{"y", "y1"}));
  EXPECT_EQ(ids(tree.descendants("y")), (std::vector<std::string>{"x", "y1"}));
  // Only a folder that is its own parent is moved to the root. In a longer loop the given parent
  // exists in the tree, so the link is kept as it is.
  EXPECT_EQ(tree.parentEWSID(*tree.byID("x")), EWSId::encode("F", "y"));
  // Two folders share the id dup and both name dup2 as parent. Starting from dup they are both
  // skipped as the start id, while starting from dup2 both are listed, so a repeated id is not
  // merged.
  EXPECT_EQ(ids(tree.descendants("dup")), (std::vector<std::string>{"dup2"}));
  EXPECT_EQ(ids(tree.descendants("dup2")), (std::vector<std::string>{"dup", "dup"}));

  // Of the looping folders only the self-parented one hangs below the root (where its parent
  // id points), so the walk from it sees that one and the virtual folders.
  EXPECT_EQ(ids(tree.children("root")).front(), "self");
  EXPECT_EQ(tree.descendants("root").size(), 1u + 8u);

  // A folder of the tree is answered from what the tree built; a copy of it (such as the
  // root()) by its id: both give the same.
  for (const GWFolder& folder : tree.folders()) {
    const GWFolder copy = folder;
    EXPECT_EQ(tree.parentEWSID(folder), tree.parentEWSID(copy)) << folder.name;
    EXPECT_EQ(tree.childCount(folder), tree.childCount(copy)) << folder.name;
    // The count has to agree with the children actually listed, also for the looping and repeated
    // ids, or a client would be told of children it cannot fetch.
    EXPECT_EQ(tree.childCount(folder), tree.children(folder.id).size()) << folder.name;
  }
  EXPECT_EQ(tree.childCount(*tree.root()), tree.childCount(*tree.byID("root")));
}

TEST(FolderTree, DeepChainsAreWalkedWithoutRecursion) {
  std::vector<GWFolder> list{gwFolder("root", "R", std::nullopt, "Root")};
  // Deep enough that a walk using one call frame per level would risk running out of stack.
  const int depth = 50000;
  for (int i = 0; i < depth; ++i)
    list.push_back(
        gwFolder("f" + std::to_string(i), "F", i == 0 ? std::string("root") : "f" + std::to_string(i - 1), "Normal"));
  // And the first hangs below the last: one long loop.
  list[1].parent = "f" + std::to_string(depth - 1);
  // Index 1 is f0, as the root holds index 0. Its parent was just changed from root to f49999, so
  // the loop is closed before the tree is built from the list.
  FolderTree tree(list);
  auto below = tree.descendants("f0");
  // The walk visits f1 to f49999 and stops on coming back to f0, which makes 49999 folders, one
  // less than the depth.
  ASSERT_EQ(below.size(), static_cast<std::size_t>(depth - 1));
  EXPECT_EQ(below.front()->id, "f1");
  EXPECT_EQ(below.back()->id, "f" + std::to_string(depth - 1));
}

TEST(FolderTree, ReadsAGroupWiseFolderListAnswer) {
  // Here the folders come from GroupWise XML instead of being built by hand, so reading the list
  // and building the tree are tested together.
  FolderTree tree(test::foldersFromGroupWiseXML());
  EXPECT_EQ(tree.root()->id, "F1@root");
  EXPECT_EQ(tree.distinguished("inbox")->id, "F2@in");
  EXPECT_EQ(tree.distinguished("junkemail")->id, "F9@junk");
  EXPECT_EQ(tree.distinguished("calendar")->ewsFolderClass(), "IPF.Appointment");
  // The appointment class is not limited to the distinguished calendar; this further folder has it
  // too.
  EXPECT_EQ(tree.byID("F11@team")->ewsFolderClass(), "IPF.Appointment");
  EXPECT_EQ(tree.byID("F12@query"), nullptr);
  EXPECT_EQ(tree.byID("F13@docs"), nullptr);
  EXPECT_EQ(tree.byID("F15@sub"), nullptr);
  EXPECT_EQ(tree.byID(std::string(virtualFolderPrefix) + "junkmail"), nullptr);
  EXPECT_NE(tree.byID(std::string(virtualFolderPrefix) + "outbox"), nullptr);
}

}  // namespace
}  // namespace kw
