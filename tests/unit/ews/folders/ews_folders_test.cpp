/*
 * Checks the answers EWSFolders gives to GetFolder, FindFolder and SyncFolderHierarchy over small
 * GroupWise folder trees. The helpers build a request element from text, pass it to an operation,
 * parse the returned XML into an Answer and reduce that to lists of GroupWise ids or change labels
 * which the tests compare. Sync tests form a chain: the SyncState of one answer goes into the next
 * request, often to an EWSFolders built over an edited folder list. The expected order of the
 * sample's folders is kept in one helper that the find and sync tests share. The last test writes
 * many answers to disk and has an external script validate them against the schema.
 */
#include "ews/folders/ews_folders.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "fixtures/folder_fixtures.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw {
namespace {

using test::gwFolder;
using test::gwID;

// An operation element as Outlook sends it inside the SOAP Body.
std::shared_ptr<const XMLNode> request(const std::string& operation, const std::string& attributes,
                                       const std::string& inner) {
  // Both prefixes are bound on the operation element, so the fragments in inner can use m: and t:
  // without declaring them. Nothing is escaped here: attributes and inner go in as they are and
  // must already be well-formed.
  return XMLNode::parse("<m:" + operation + " xmlns:m='" + std::string(ewsNamespace::messages) + "' xmlns:t='" +
                        std::string(ewsNamespace::types) + "' " + attributes + ">" + inner + "</m:" + operation + ">");
}

// With no additional properties the AdditionalProperties element is left out altogether instead of
// being sent empty. FolderShape has no namespace declarations of its own and relies on those that
// request() adds.
std::string shape(const std::string& base, const std::string& additional = "") {
  return "<m:FolderShape><t:BaseShape>" + base + "</t:BaseShape>" +
         (additional.empty() ? "" : "<t:AdditionalProperties>" + additional + "</t:AdditionalProperties>") +
         "</m:FolderShape>";
}

// The id is wrapped with the kind "F", the same kind idOf expects back. No check is made that the
// folder exists, so tests also use this to ask for folders that are gone.
std::string folderID(const std::string& id) { return "<t:FolderId Id='" + EWSId::encode("F", id) + "'/>"; }

// The name is not checked, which lets tests send names that no folder has, such as "nosuchname".
std::string distinguished(const std::string& name) { return "<t:DistinguishedFolderId Id='" + name + "'/>"; }

// The parsed answer and its response messages.
struct Answer {
  // Owns the tree that messages points into. Node pointers taken from an Answer are valid only
  // while this document lives, so the Answer needs a name wherever its nodes are used in later
  // statements.
  std::shared_ptr<const XMLNode> document;
  std::vector<const XMLNode*> messages;

  // An answer without ResponseMessages leaves messages empty. Tests therefore assert the size
  // before indexing, or use at(0), which throws and fails the test.
  explicit Answer(const std::string& text) : document(XMLNode::parse(text)) {
    if (const XMLNode* list = document->child("ResponseMessages"))
      messages.assign(list->children.begin(), list->children.end());
  }
};

// The GroupWise id behind the FolderId of a folder element.
std::string idOf(const XMLNode& folder) {
  const XMLNode* id = folder.child("FolderId");
  // The two markers contain angle brackets and cannot be mistaken for an id of these fixtures. A
  // missing or undecodable FolderId, or one of another kind, thus shows up as a readable mismatch
  // in the compared list instead of a crash.
  if (!id) return "<none>";
  auto decoded = EWSId::decode(*id);
  return decoded && decoded->kind == "F" ? decoded->value : "<bad>";
}

// Keeps document order, since the tests compare order as well as content. A null pointer gives an
// empty list, so an absent Folders element and an empty one count as the same.
std::vector<std::string> folderIDs(const XMLNode* folders) {
  std::vector<std::string> ids;
  if (folders)
    for (const XMLNode* folder : folders->children) ids.push_back(idOf(*folder));
  return ids;
}

// "Create:<id>", "Update:<id>" and "Delete:<id>" for each change of a sync answer.
std::vector<std::string> changes(const Answer& answer) {
  std::vector<std::string> result;
  // Only the first message is read, as a sync request names at most one folder and gets one
  // message. An answer without Changes gives an empty list, the same as one without any change.
  const XMLNode* list = answer.messages.at(0)->child("Changes");
  if (!list) return result;
  for (const XMLNode* change : list->children) {
    // Create and Update hold a whole folder element with the FolderId inside it, while Delete
    // holds the FolderId directly. The branch on the element name below covers both forms. An id
    // that cannot be decoded yields the value of a default Decoded, so the label no longer
    // matches.
    const XMLNode* inner = change->children.empty() ? nullptr : change->children.front();
    std::string id = !inner                      ? "<empty>"
                     : inner->name == "FolderId" ? EWSId::decode(*inner).value_or(EWSId::Decoded{}).value
                                                 : idOf(*inner);
    result.push_back(change->name + ":" + id);
  }
  return result;
}

// The text is returned untouched, so it can be passed straight to sync() as the state of the next
// request.
std::string syncStateOf(const Answer& answer) {
  const XMLNode* state = answer.messages.at(0)->child("SyncState");
  return state ? state->text : "<none>";
}

// An empty state leaves the SyncState element out, which is how a client asks for its first sync.
// extra, used for SyncFolderId, goes between the shape and the state because that is the element
// order of the EWS schema.
std::string sync(const EWSFolders& folders, const std::string& state, const std::string& extra = "") {
  std::string inner = shape("IdOnly") + extra;
  if (!state.empty()) inner += "<m:SyncState>" + state + "</m:SyncState>";
  return folders.syncFolderHierarchy(*request("SyncFolderHierarchy", "", inner));
}

// Written out in full instead of being built with the encoder, so any change in the bytes of this
// element fails a test. The same Id is used in requests to address the virtual root directly.
// ChildFolderCount is 1 because the GroupWise root is its single child, as FindFolderTraversal
// also expects.
const std::string rootElement =
    "<t:Folder><t:FolderId Id=\"Ujpyb290\" ChangeKey=\"AQAAABYAAABqHw0enBtLOZt+b5uKbwABAAAAAAAB\"/>"
    "<t:FolderClass>IPF.Note</t:FolderClass><t:DisplayName>Root</t:DisplayName>"
    "<t:TotalCount>0</t:TotalCount><t:ChildFolderCount>1</t:ChildFolderCount>"
    "<t:UnreadCount>0</t:UnreadCount></t:Folder>";

// Every right is granted, and the same block is expected for each folder compared in full below.
// Answers are compared as strings, so the order of the elements matters too.
const std::string rights =
    "<t:EffectiveRights><t:CreateAssociated>true</t:CreateAssociated><t:CreateContents>true"
    "</t:CreateContents><t:CreateHierarchy>true</t:CreateHierarchy><t:Delete>true</t:Delete>"
    "<t:Modify>true</t:Modify><t:Read>true</t:Read><t:ViewPrivateItems>true</t:ViewPrivateItems>"
    "</t:EffectiveRights>";

// name is FolderId or ParentFolderId. Both carry the one fixed change key, and the double quotes
// match the written answer byte for byte.
std::string idElement(const std::string& name, const std::string& id) {
  return "<t:" + name + " Id=\"" + id + "\" ChangeKey=\"" + std::string(EWSId::changeKey) + "\"/>";
}

// The sample mailbox with its address books.
EWSFolders sample() { return EWSFolders(FolderTree(test::sampleFolders(), test::sampleBooks())); }

// Calls the writer for one folder directly, without an operation or a response message around it.
// The short namespace names only serve to bind the prefixes; the shape is expected to read the
// same as with the real EWS namespaces.
std::string folderXML(const EWSFolders& folders, const std::string& id, const std::string& shapeXML) {
  auto shapeElement = XMLNode::parse("<m:FolderShape xmlns:m='urn:m' xmlns:t='urn:t'>" + shapeXML + "</m:FolderShape>");
  const GWFolder* folder = folders.tree().byID(id);
  // Throwing ends the test with a failure. An empty string returned here would satisfy the checks
  // that some element is absent.
  if (!folder) throw std::runtime_error("no folder " + id);
  return folders.folderXML(*folder, EWSShape(shapeElement.get()));
}

const std::string virtualSync = std::string(virtualFolderPrefix) + "syncissues";
const std::string virtualRecipients = std::string(virtualFolderPrefix) + "recipientcache";

// The ids are in tree order, each parent before what lies below it: 10 and 11 follow the inbox
// (2), and the books follow the contacts folder (7). The eight virtual folders come last, and
// FindFolderTraversal cuts them off by that count. That makes 14 + 8 = 22 folders, with the
// GroupWise root itself not among them.
std::vector<std::string> sampleBelowRoot() {
  // clang-format off
  std::vector<std::string> ids = {gwID("2"),  gwID("10"), gwID("11"), gwID("3"),
                                  gwID("4"),  gwID("5"),  gwID("6"),  gwID("7"),
                                  "kestrowin-book:book-frequent", "kestrowin-book:book-club",
                                  gwID("9"),  // its parent (8) is left out: it hangs under the root
                                  gwID("12"), gwID("13"), gwID("14")};
  // clang-format on
  for (const char* type : {"junkmail", "archive", "outbox", "syncissues", "conversationhistory", "scheduled",
                           "recipientcache", "archivemsgfolderroot"})
    ids.push_back(std::string(virtualFolderPrefix) + type);
  return ids;
}

// Six ids go in and six messages must come out at the same positions: an unknown id, the inbox,
// the virtual root, text that is no Base64, an id of another kind and an unknown distinguished
// name. The four that cannot be resolved fail for different reasons but get the same error code.
TEST(EWSFolders, GetFolderAnswersEveryIdInRequestOrder) {
  auto folders = sample();
  std::string answer = folders.getFolder(
      *request("GetFolder", "",
               shape("Default") + "<m:FolderIds>" + folderID("no-such-folder") + distinguished("inbox") +
                   "<t:FolderId Id='Ujpyb290'/>" + "<t:FolderId Id='not base64!'/>" + "<t:FolderId Id='" +
                   EWSId::encode("I", gwID("2")) + "'/>" + distinguished("nosuchname") + "</m:FolderIds>"));
  Answer parsed(answer);
  ASSERT_EQ(parsed.messages.size(), 6u);
  const std::string notFound = EWSXML::error("GetFolder", "ErrorFolderNotFound",
                                             "Diesen Ordner gibt es in GroupWise nicht.");
  // Searching for the error together with the opening ResponseMessages tag proves that it is the
  // first message, not merely somewhere in the answer.
  EXPECT_NE(answer.find("<m:ResponseMessages>" + notFound), std::string::npos);
  const XMLNode* inbox = parsed.messages[1]->at({"Folders", "Folder"});
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(idOf(*inbox), gwID("2"));
  EXPECT_EQ(inbox->child("DistinguishedFolderId")->text, "inbox");
  EXPECT_NE(answer.find(EWSXML::success("GetFolder", "<m:Folders>" + rootElement + "</m:Folders>")), std::string::npos);
  // Index 4 wraps the id of the existing inbox but with the kind "I". It must still fail, because
  // the kind is part of the id and not only the value counts.
  for (std::size_t i : {0u, 3u, 4u, 5u}) {
    EXPECT_EQ(*parsed.messages[i]->attribute("ResponseClass"), "Error") << i;
    EXPECT_EQ(parsed.messages[i]->child("ResponseCode")->text, "ErrorFolderNotFound") << i;
  }
  // Without FolderIds there is nothing to answer.
  EXPECT_EQ(folders.getFolder(*request("GetFolder", "", shape("Default"))), EWSXML::response("GetFolder", {}));
}

// The request asks for PermissionSet on top of each base shape, yet neither it nor the base shape
// may change anything. Comparing the whole answer also shows that no other message or folder is
// added.
TEST(EWSFolders, TheVirtualRootIsOneFixedElementForEveryShape) {
  auto folders = sample();
  for (const char* base : {"IdOnly", "Default", "AllProperties"}) {
    std::string answer = folders.getFolder(*request("GetFolder", "",
                                                    shape(base, "<t:FieldURI FieldURI='folder:PermissionSet'/>") +
                                                        "<m:FolderIds>" + distinguished("root") + "</m:FolderIds>"));
    EXPECT_EQ(answer, EWSXML::response("GetFolder",
                                       {EWSXML::success("GetFolder", "<m:Folders>" + rootElement + "</m:Folders>")}))
        << base;
  }
}

// Rights and distinguished name come even with IdOnly. Folder 10 has no distinguished name, so its
// element ends after the rights. An additional DisplayName is placed between the id and the
// rights, not appended at the end.
TEST(EWSFolders, IdOnlyWritesTheIdRightsAndDistinguishedName) {
  auto folders = sample();
  EXPECT_EQ(folderXML(folders, gwID("2"), "<t:BaseShape>IdOnly</t:BaseShape>"),
            "<t:Folder>" + idElement("FolderId", EWSId::encode("F", gwID("2"))) + rights +
                "<t:DistinguishedFolderId>inbox</t:DistinguishedFolderId></t:Folder>");
  EXPECT_EQ(folderXML(folders, gwID("10"), "<t:BaseShape>IdOnly</t:BaseShape>"),
            "<t:Folder>" + idElement("FolderId", EWSId::encode("F", gwID("10"))) + rights + "</t:Folder>");
  // Only what was asked for comes on top.
  EXPECT_EQ(folderXML(folders, gwID("10"),
                      "<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
                      "<t:FieldURI FieldURI='folder:DisplayName'/></t:AdditionalProperties>"),
            "<t:Folder>" + idElement("FolderId", EWSId::encode("F", gwID("10"))) +
                "<t:DisplayName>Projekte</t:DisplayName>" + rights + "</t:Folder>");
}

// Folder 13 has & and < in its name, which must arrive as entities. The GroupWise root is asked
// for with an empty shape, which writes the Default properties. Its parent is the virtual root,
// and its 18 children are the 10 real and 8 virtual folders that FindFolderTraversal lists as
// rootChildren.
TEST(EWSFolders, DefaultShapeWritesEveryUsualPropertyEscaped) {
  auto folders = sample();
  EXPECT_EQ(folderXML(folders, gwID("13"), "<t:BaseShape>Default</t:BaseShape>"),
            "<t:Folder>" + idElement("FolderId", EWSId::encode("F", gwID("13"))) +
                idElement("ParentFolderId", EWSId::encode("F", gwID("1"))) +
                "<t:FolderClass>IPF.Note</t:FolderClass>"
                "<t:DisplayName>Rechnungen &amp; Belege &lt;2024&gt;</t:DisplayName>"
                "<t:TotalCount>9</t:TotalCount><t:ChildFolderCount>0</t:ChildFolderCount>" +
                rights + "<t:UnreadCount>9</t:UnreadCount></t:Folder>");
  // The GroupWise root: its own German name, no counts from GroupWise, every child counted (the
  // sub-folder whose parent was left out among them).
  EXPECT_EQ(folderXML(folders, gwID("1"), ""),
            "<t:Folder>" + idElement("FolderId", EWSId::encode("F", gwID("1"))) +
                idElement("ParentFolderId", std::string(EWSId::rootID)) +
                "<t:FolderClass>IPF.Note</t:FolderClass>"
                "<t:DisplayName>Oberste Ebene des Informationsspeichers</t:DisplayName>"
                "<t:TotalCount>0</t:TotalCount><t:ChildFolderCount>18</t:ChildFolderCount>" +
                rights +
                "<t:DistinguishedFolderId>msgfolderroot</t:DistinguishedFolderId>"
                "<t:UnreadCount>0</t:UnreadCount></t:Folder>");
}

// The class alone does not follow a simple prefix rule: IPF.Contact gives a ContactsFolder, but
// IPF.Contact.RecipientCache gives a plain Folder. IPF.StickyNote is a plain Folder too.
TEST(EWSFolders, ElementKindFollowsTheFolderClass) {
  auto folders = sample();
  struct Case {
    std::string id;
    std::string element;
    std::string folderClass;
    // Whether UnreadCount must be present. The EWS schema defines no such element for calendar and
    // contacts folders, so writing it there would make the answer invalid.
    bool unreadCount;
    std::string distinguishedName;  // empty: none
  };
  const Case cases[] = {
      {gwID("2"), "Folder", "IPF.Note", true, "inbox"},
      {gwID("5"), "CalendarFolder", "IPF.Appointment", false, "calendar"},
      {gwID("6"), "TasksFolder", "IPF.Task", true, "tasks"},
      {gwID("7"), "ContactsFolder", "IPF.Contact", false, "contacts"},
      {"kestrowin-book:book-club", "ContactsFolder", "IPF.Contact", false, ""},
      {gwID("14"), "Folder", "IPF.StickyNote", true, "notes"},
      {virtualRecipients, "Folder", "IPF.Contact.RecipientCache", true, "recipientcache"},
      {gwID("12"), "Folder", "IPF.Note", true, "deleteditems"},
      {gwID("11"), "Folder", "IPF.Note", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // folderXML returns a bare fragment whose t: prefix is bound nowhere. The outer element binds
    // it so that the fragment can be parsed, and the single child confirms that exactly one
    // element was written.
    auto document = XMLNode::parse("<r xmlns:t='urn:t'>" + folderXML(folders, c.id, "") + "</r>");
    ASSERT_EQ(document->children.size(), 1u);
    const XMLNode* folder = document->children.front();
    EXPECT_EQ(folder->name, c.element);
    EXPECT_EQ(folder->child("FolderClass")->text, c.folderClass);
    EXPECT_EQ(folder->child("UnreadCount") != nullptr, c.unreadCount);
    const XMLNode* name = folder->child("DistinguishedFolderId");
    EXPECT_EQ(name ? name->text : "", c.distinguishedName);
    EXPECT_EQ(folder->child("PermissionSet"), nullptr);  // not for Default
  }
}

// A calendar folder needs CalendarPermissions inside the set, the other folders tried here
// Permissions; both are written empty. The shape name is matched with its case: "allproperties"
// does not count as AllProperties and brings no PermissionSet.
TEST(EWSFolders, PermissionSetOnlyWhenAskedOrForAllProperties) {
  auto folders = sample();
  struct Case {
    std::string shape;
    std::string id;
    std::string expected;  // empty: none
  };
  const std::string askedFor =
      "<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
      "<t:FieldURI FieldURI='folder:PermissionSet'/></t:AdditionalProperties>";
  const Case cases[] = {
      {"<t:BaseShape>Default</t:BaseShape>", gwID("5"), ""},
      {"<t:BaseShape>AllProperties</t:BaseShape>", gwID("5"),
       "<t:PermissionSet><t:CalendarPermissions/></t:PermissionSet>"},
      {"<t:BaseShape>AllProperties</t:BaseShape>", gwID("2"), "<t:PermissionSet><t:Permissions/></t:PermissionSet>"},
      {askedFor, gwID("7"), "<t:PermissionSet><t:Permissions/></t:PermissionSet>"},
      {"<t:BaseShape>allproperties</t:BaseShape>", gwID("2"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape + " " + c.id);
    std::string xml = folderXML(folders, c.id, c.shape);
    // An empty expected text needs its own branch, since find("") matches at position 0 of any
    // string and would prove nothing. Looking for the bare element name makes sure that no form of
    // the set was written.
    if (c.expected.empty()) EXPECT_EQ(xml.find("PermissionSet"), std::string::npos);
    else EXPECT_NE(xml.find(c.expected), std::string::npos);
  }
}

// Of the four properties asked for, only the two with a known tag are answered. The other tag and
// the property named by set and name are left out without an error.
TEST(EWSFolders, HiddenFolderFlagsAsExtendedProperties) {
  auto folders = sample();
  const std::string requested =
      "<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
      "<t:ExtendedFieldURI PropertyTag='0x10F4' PropertyType='Boolean'/>"
      "<t:ExtendedFieldURI PropertyTag='0x10f6' PropertyType='Integer'/>"
      "<t:ExtendedFieldURI PropertyTag='0x3613' PropertyType='String'/>"
      "<t:ExtendedFieldURI DistinguishedPropertySetId='Common' PropertyName='x' "
      "PropertyType='String'/></t:AdditionalProperties>";
  // The tag is expected back in the spelling of the request, so 0x10F4 and 0x10f6 keep their
  // different case. The type is Boolean even for the second one, which the request asks for as
  // Integer.
  auto property = [](const std::string& tag, const std::string& value) {
    return "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"" + tag + "\" PropertyType=\"Boolean\"/><t:Value>" +
           value + "</t:Value></t:ExtendedProperty>";
  };
  EXPECT_EQ(folderXML(folders, virtualSync, requested),
            "<t:Folder>" + idElement("FolderId", EWSId::encode("F", virtualSync)) + property("0x10F4", "true") +
                property("0x10f6", "false") + rights +
                "<t:DistinguishedFolderId>syncissues</t:DistinguishedFolderId></t:Folder>");
  // The same tag that is "true" for the sync issues folder must be written as "false" for the
  // inbox, not omitted, because the request named it.
  std::string inbox = folderXML(folders, gwID("2"), requested);
  EXPECT_NE(inbox.find(property("0x10F4", "false")), std::string::npos);
  EXPECT_EQ(inbox.find("0x3613"), std::string::npos);
}

// Shallow lists the direct children, Deep everything below the parent, and the parent itself is in
// neither list. Only the exact spelling "Deep" goes down the tree; a missing attribute or "deep"
// is treated as Shallow.
TEST(EWSFolders, FindFolderTraversal) {
  auto folders = sample();
  struct Case {
    const char* label;
    std::string attributes;
    std::string parent;
    std::vector<std::string> expected;
  };
  const auto belowRoot = sampleBelowRoot();
  std::vector<std::string> rootChildren = {gwID("2"), gwID("3"), gwID("4"),  gwID("5"),  gwID("6"),
                                           gwID("7"), gwID("9"), gwID("12"), gwID("13"), gwID("14")};
  // The last eight entries of sampleBelowRoot are the virtual folders, which hang directly under
  // the root and so belong to the shallow list too. The 8 must change together with the list of
  // types in that helper.
  for (auto it = belowRoot.end() - 8; it != belowRoot.end(); ++it) rootChildren.push_back(*it);
  // Seen from the virtual root, the GroupWise root is itself a result and comes first, followed by
  // the 22 folders below it: 23 in all.
  std::vector<std::string> rootAndBelow = {gwID("1")};
  rootAndBelow.insert(rootAndBelow.end(), belowRoot.begin(), belowRoot.end());

  const Case cases[] = {
      {"msgfolderroot shallow, virtual folders included", "", distinguished("msgfolderroot"), rootChildren},
      {"Shallow named", "Traversal='Shallow'", distinguished("msgfolderroot"), rootChildren},
      {"deep in lower case is shallow", "Traversal='deep'", distinguished("msgfolderroot"), rootChildren},
      {"Deep", "Traversal='Deep'", distinguished("msgfolderroot"), belowRoot},
      {"virtual root shallow: just the GroupWise root", "", distinguished("root"), {gwID("1")}},
      {"virtual root deep", "Traversal='Deep'", "<t:FolderId Id='Ujpyb290'/>", rootAndBelow},
      {"inbox deep", "Traversal='Deep'", distinguished("inbox"), {gwID("10"), gwID("11")}},
      {"contacts: the address-book folders",
       "",
       distinguished("contacts"),
       {"kestrowin-book:book-frequent", "kestrowin-book:book-club"}},
      {"a leaf", "Traversal='Deep'", folderID(gwID("11")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The paging view asks for 2 entries, but the whole list is expected each time. For the
    // shallow root, 18 folders come back with TotalItemsInView 18 and the mark that the last one
    // is included, so a client does not ask for another page.
    Answer answer(folders.findFolder(*request("FindFolder", c.attributes,
                                              shape("IdOnly") +
                                                  "<m:IndexedPageFolderView MaxEntriesReturned='2' Offset='0' "
                                                  "BasePoint='Beginning'/><m:ParentFolderIds>" +
                                                  c.parent + "</m:ParentFolderIds>")));
    ASSERT_EQ(answer.messages.size(), 1u);
    const XMLNode* root = answer.messages[0]->child("RootFolder");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(*root->attribute("TotalItemsInView"), std::to_string(c.expected.size()));
    EXPECT_EQ(*root->attribute("IncludesLastItemInRange"), "true");
    // The order is compared as well. For the leaf the expected list is empty while the message is
    // still a success with a RootFolder.
    EXPECT_EQ(folderIDs(root->child("Folders")), c.expected);
  }
}

TEST(EWSFolders, FindFolderOnTheVirtualRootShowsTheGroupWiseRootByItsGermanName) {
  auto folders = sample();
  Answer answer(folders.findFolder(
      *request("FindFolder", "Traversal='Shallow'",
               shape("Default") + "<m:ParentFolderIds>" + distinguished("root") + "</m:ParentFolderIds>")));
  // The virtual root has a single child, so this path can only lead to the GroupWise root.
  const XMLNode* folder = answer.messages.at(0)->at({"RootFolder", "Folders", "Folder"});
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->child("DisplayName")->text, "Oberste Ebene des Informationsspeichers");
  EXPECT_EQ(folder->child("DistinguishedFolderId")->text, "msgfolderroot");
}

TEST(EWSFolders, FindFolderGoesOnAfterAnUnknownParent) {
  auto folders = sample();
  // The third id is valid Base64 and has the right kind, but its value is a lone 0xC3, the start
  // of a two-byte UTF-8 sequence without its second byte. It must end as an ordinary not-found
  // message like the unknown id and the unknown name.
  Answer answer(folders.findFolder(*request("FindFolder", "Traversal='Deep'",
                                            shape("IdOnly") + "<m:ParentFolderIds>" + folderID("gone") +
                                                distinguished("tasks") + "<t:FolderId Id='" + base64Encode("F:\xc3") +
                                                "'/>" + distinguished("nonsense") + "</m:ParentFolderIds>")));
  ASSERT_EQ(answer.messages.size(), 4u);
  for (std::size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(*answer.messages[i]->attribute("ResponseClass"), "Error");
    EXPECT_EQ(answer.messages[i]->child("MessageText")->text, "Ordner nicht gefunden.");
    EXPECT_EQ(answer.messages[i]->child("ResponseCode")->text, "ErrorFolderNotFound");
  }
  // The tasks folder has nothing below it in the sample, so this also shows that an empty result
  // is a success and no error, and that the failed parent before it did not stop the loop.
  EXPECT_EQ(*answer.messages[1]->attribute("ResponseClass"), "Success");
  // No ParentFolderIds: nothing to answer.
  EXPECT_EQ(folders.findFolder(*request("FindFolder", "", shape("IdOnly"))), EWSXML::response("FindFolder", {}));
}

// Without a state everything counts as new, so each of the 22 folders must come as a Create,
// parents before their children. A client can then add them one by one without meeting an unknown
// parent.
TEST(EWSFolders, FirstSyncCreatesEverythingBelowTheRootAndASecondFindsNoChange) {
  auto folders = sample();
  Answer first(sync(folders, ""));
  std::vector<std::string> creates;
  for (const auto& id : sampleBelowRoot()) creates.push_back("Create:" + id);
  EXPECT_EQ(changes(first), creates);
  EXPECT_EQ(first.messages[0]->child("IncludesLastFolderInRange")->text, "true");

  Answer second(sync(folders, syncStateOf(first)));
  EXPECT_TRUE(changes(second).empty());
  // An unchanged tree must give exactly the same state text, not just one with the same meaning.
  EXPECT_EQ(syncStateOf(second), syncStateOf(first));
  // Line breaks and blanks around a stored state do no harm.
  Answer padded(sync(folders, "\n  " + syncStateOf(first) + " \r\n"));
  EXPECT_TRUE(changes(padded).empty());
}

TEST(EWSFolders, SyncReportsRenamedMovedAddedAndRemovedFolders) {
  auto list = test::sampleFolders();
  // The state is taken before the list is edited. Both trees are built without address books, so
  // no book folder appears in the changes.
  std::string state = syncStateOf(Answer(sync(EWSFolders(FolderTree(list)), "")));

  // The result is dereferenced unchecked, so the id must be in the list. The reference points into
  // the vector and is used at once; all these edits come before the erase and push_back calls,
  // which could invalidate it.
  auto find = [&](const std::string& id) -> GWFolder& {
    return *std::find_if(list.begin(), list.end(), [&](const GWFolder& f) { return f.id == id; });
  };
  find(gwID("13")).name = "Rechnungen";  // renamed
  find(gwID("11")).parent = gwID("1");   // moved
  // The state remembers a folder as name, parent id and folder class. Counts are not part of that,
  // otherwise each new mail would be reported as an Update of the folder.
  find(gwID("2")).count = 500;           // new mail: no hierarchy change
  find(gwID("2")).unreadCount = 17;
  find(gwID("5")).isCalendar = false;  // same class from its type
  list.erase(std::find_if(list.begin(), list.end(), [](const GWFolder& f) { return f.id == gwID("12"); }));  // removed
  list.push_back(gwFolder("new", "Neu", gwID("10"), "Normal"));                                              // added
  // A real folder of this type takes the place of the virtual junk folder. The client sees that as
  // two changes: a Create for "junk" and a Delete for the virtual id.
  list.push_back(gwFolder("junk", "Junk", gwID("1"), "JunkMail"));  // replaces the virtual one

  Answer answer(sync(EWSFolders(FolderTree(list)), state));
  auto found = changes(answer);
  std::vector<std::string> expected = {
      "Create:new",  "Update:" + gwID("11"), "Update:" + gwID("13"),
      "Create:junk", "Delete:" + gwID("12"), "Delete:" + std::string(virtualFolderPrefix) + "junkmail"};
  // The content is compared sorted first, and the order separately below. The order of the two
  // Deletes between themselves is left open.
  std::vector<std::string> sortedFound = found, sortedExpected = expected;
  std::sort(sortedFound.begin(), sortedFound.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(sortedFound, sortedExpected);
  // Creates and Updates in tree order, then the Deletes.
  ASSERT_EQ(found.size(), 6u);
  // "new" hangs under folder 10 inside the inbox and therefore comes first. Folder 11 has moved up
  // to the root and still stands before 13, and "junk" was added last.
  EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 4),
            (std::vector<std::string>{"Create:new", "Update:" + gwID("11"), "Update:" + gwID("13"), "Create:junk"}));
  EXPECT_TRUE(found[4].starts_with("Delete:") && found[5].starts_with("Delete:"));
  // The Delete carries the old GroupWise id as a folder id.
  EXPECT_NE(answer.document->descendants("Delete").size(), 0u);
}

// A tree can have no books for two reasons: the mailbox has none, or they could not be read. In
// the second case a Delete would make the client drop address books that still exist.
TEST(EWSFolders, WhileTheBooksAreUnknownTheSyncKeepsTheirFoldersAndOnlyThem) {
  std::string state = syncStateOf(Answer(sync(sample(), "")));
  const std::string book = "kestrowin-book:book-club";
  // Without the book in the starting state, the checks below would pass without testing anything.
  ASSERT_TRUE(EWSFolders::readSyncState(state).contains(book));

  // The books cannot be read, and a folder has gone meanwhile.
  auto list = test::sampleFolders();
  list.erase(std::find_if(list.begin(), list.end(), [](const GWFolder& f) { return f.id == gwID("13"); }));
  EWSFolders unknown(FolderTree::withBooksUnknown(list));
  EXPECT_TRUE(unknown.tree().booksUnknown());
  EXPECT_FALSE(unknown.tree().byID(book));
  Answer answer(sync(unknown, state));
  // Both folder 13 and the books are absent from the new tree, but only 13 may be reported.
  // Unknown books do not hold back the other Deletes.
  EXPECT_EQ(changes(answer), std::vector<std::string>{"Delete:" + gwID("13")});
  auto kept = EWSFolders::readSyncState(syncStateOf(answer));
  // The book's entry must be carried over into the new state unchanged. If it were dropped, the
  // next sync with readable books would report a Create for a folder the client already has.
  EXPECT_EQ(kept.at(book), EWSFolders::readSyncState(state).at(book));

  // Once they are read again, nothing about them changed; without books the folder goes.
  EXPECT_EQ(changes(Answer(sync(EWSFolders(FolderTree(list, test::sampleBooks())), syncStateOf(answer)))),
            std::vector<std::string>{});
  // An empty book list means that it is known there are none, so here the Delete is due.
  auto withoutBooks = changes(Answer(sync(EWSFolders(FolderTree(list, {})), syncStateOf(answer))));
  EXPECT_NE(std::find(withoutBooks.begin(), withoutBooks.end(), "Delete:" + book), withoutBooks.end());
}

// A state of `count` folders that are all gone.
std::string manyGoneFolders(std::size_t count) {
  std::string json = "{";
  // For a count of 2 this gives {"0":"","1":""}. None of these ids exists in the sample, so a
  // state that is read would turn each of them into a Delete.
  for (std::size_t i = 0; i < count; ++i) json += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
  return base64Encode(json + "}");
}

// A state that cannot be used must neither raise an error nor be used in part. It counts as no
// state: Creates for all folders and no Delete.
TEST(EWSFolders, UnreadableSyncStatesStartOver) {
  auto folders = sample();
  const std::size_t all = sampleBelowRoot().size();
  // This is the form in which a state remembers a folder: name, parent id and class, joined by
  // "|". It is used next to a value that is no text, to show that one bad value discards the good
  // entry too; folder 3 must come as a Create again.
  const std::string sentPrint = "Gesendete Objekte|" + EWSId::encode("F", gwID("1")) + "|IPF.Note";
  // The three NUL bytes need the explicit length, because a plain literal would end at the first
  // one. For the empty string sync() sends no SyncState element at all. The last two cases go past
  // the limits on the number of folders and on the length of the text.
  const std::string cases[] = {
      "not base64 at all",
      base64Encode("{\"a\":\"b\"").insert(4, "\n"),  // line break inside the Base64
      base64Encode("not json"),
      base64Encode("[\"a\",\"b\"]"),                                          // not an object
      base64Encode("{\"" + gwID("3") + "\":\"" + sentPrint + "\",\"x\":5}"),  // one value no text
      base64Encode("{\"a\":\"\xff\"}"),                                       // not UTF-8
      base64Encode("\"just text\""),
      base64Encode(std::string(10000, '[')),  // nested far too deep
      base64Encode(std::string("\0\0\0", 3)),
      "====",
      "",
      manyGoneFolders(EWSFolders::maxSyncStateFolders + 1),  // beyond any mailbox: no Deletes
      std::string(EWSFolders::maxSyncStateText + 4, 'A'),
  };
  for (const auto& state : cases) {
    // Only the first 40 characters go into the trace, since some of these states are very long.
    SCOPED_TRACE(state.substr(0, 40));
    Answer answer(sync(folders, state));
    auto found = changes(answer);
    EXPECT_EQ(found.size(), all);
    // The number alone would not be enough: a Delete could make up for a missing Create.
    EXPECT_TRUE(std::all_of(found.begin(), found.end(), [](const std::string& c) { return c.starts_with("Create:"); }));
  }
  // The state of that answer reads back, and so does one just within the bounds.
  Answer fresh(sync(folders, "%%%"));
  EXPECT_TRUE(changes(Answer(sync(folders, syncStateOf(fresh)))).empty());
  // The limit is inclusive. Exactly maxSyncStateFolders entries are read, while one more, as in
  // the cases above, makes the state unusable.
  EXPECT_EQ(EWSFolders::readSyncState(manyGoneFolders(EWSFolders::maxSyncStateFolders)).size(),
            EWSFolders::maxSyncStateFolders);
}

// The reader must not depend on the exact text that the writer produces, only on the JSON being an
// object whose values are all strings.
TEST(EWSFolders, StoredStatesAreReadAsAnyJSONObjectOfTexts) {
  auto folders = sample();
  const GWFolder& inbox = *folders.tree().byID(gwID("2"));
  const std::string inboxPrint = "Posteingang|" + folders.tree().parentEWSID(inbox) + "|IPF.Note";
  // Written by hand: other member order, white space, escapes, and ids that are gone.
  const std::string json = "{\n  \"gone:1\" : \"x|y|IPF.Note\",\n  \"" + gwID("2") + "\":\"" + inboxPrint + "\", \"" +
                           gwID("3") + "\" : \"Gesendete Objekte (alt)\\u007c" + EWSId::encode("F", gwID("1")) +
                           "|IPF.Note\" }";
  Answer answer(sync(folders, base64Encode(json)));
  auto found = changes(answer);
  EXPECT_EQ(std::count(found.begin(), found.end(), "Create:" + gwID("2")), 0);
  EXPECT_EQ(std::count(found.begin(), found.end(), "Update:" + gwID("3")), 1);
  // Deletes come last, and the id returns whole although it contains a colon itself.
  EXPECT_EQ(found.back(), "Delete:gone:1");
  // Of the 22 folders the unchanged inbox drops out and one Delete is added, which gives 22 again:
  // 20 Creates, one Update for folder 3 and one Delete.
  EXPECT_EQ(found.size(), sampleBelowRoot().size() - 1 + 1);

  auto decoded = EWSFolders::readSyncState(base64Encode(json));
  EXPECT_EQ(decoded.at(gwID("2")), inboxPrint);
  // What was read from the hand-written text must survive writing and reading again without loss.
  EXPECT_EQ(EWSFolders::readSyncState(EWSFolders::writeSyncState(decoded)), decoded);
}

// A sync can be limited to what lies below one folder. If that folder is unknown the request fails
// as a whole, and comparing the complete answer shows that no state comes with the error; a client
// has nothing it could store by mistake.
TEST(EWSFolders, SyncFolderIdNarrowsOrEndsTheSync) {
  auto folders = sample();
  // An unknown folder: only the error message, no state, no changes.
  std::string unknown = sync(folders, "", "<m:SyncFolderId>" + folderID("gone") + "</m:SyncFolderId>");
  EXPECT_EQ(unknown,
            EWSXML::response("SyncFolderHierarchy",
                             {EWSXML::error("SyncFolderHierarchy", "ErrorFolderNotFound", "Ordner nicht gefunden.")}));
  struct Case {
    const char* label;
    std::string syncFolder;
    std::vector<std::string> expected;
  };
  std::vector<std::string> all = sampleBelowRoot();
  // Here the virtual root and msgfolderroot give the same list. That differs from a deep
  // FindFolder on the virtual root, which also lists the GroupWise root. An empty SyncFolderId
  // counts as none and is no error.
  const Case cases[] = {
      {"the inbox", "<m:SyncFolderId>" + distinguished("inbox") + "</m:SyncFolderId>", {gwID("10"), gwID("11")}},
      {"the virtual root: the GroupWise root is left out",
       "<m:SyncFolderId><t:FolderId Id='Ujpyb290'/></m:SyncFolderId>", all},
      {"msgfolderroot", "<m:SyncFolderId>" + distinguished("msgfolderroot") + "</m:SyncFolderId>", all},
      {"an empty SyncFolderId", "<m:SyncFolderId/>", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> expected;
    for (const auto& id : c.expected) expected.push_back("Create:" + id);
    EXPECT_EQ(changes(Answer(sync(folders, "", c.syncFolder))), expected);
  }
}

// A request that names one folder list again and again must not grow its answer without bound:
// what no longer fits gets an error message, and smaller lists after it still fit. The budget
// covers the whole answer, the messages around the folders too.
TEST(EWSFolders, OneAnswerHoldsAtMostItsBudget) {
  const std::string idOnly = "<t:BaseShape>IdOnly</t:BaseShape>";
  // The size of the folder element alone, without the response message around it. The second case
  // builds its budget from this to show that the messages count too.
  const std::size_t inboxSize = folderXML(sample(), gwID("2"), idOnly).size();
  // What one message adds to an answer.
  auto messageSize = [](const std::string& operation, const std::string& inner) {
    // Built with the default budget, so nothing is cut off while measuring.
    EWSFolders folders(FolderTree(test::sampleFolders(), test::sampleBooks()));
    auto answer = [&](const std::string& ids) {
      auto op = request(operation, "Traversal='Deep'", shape("IdOnly") + ids);
      return operation == "GetFolder" ? folders.getFolder(*op) : folders.findFolder(*op);
    };
    const std::string list = operation == "GetFolder" ? "FolderIds" : "ParentFolderIds";
    // Both answers share the same outer elements, so subtracting the one for an empty list leaves
    // just what this one message adds.
    return answer("<m:" + list + ">" + inner + "</m:" + list + ">").size() -
           answer("<m:" + list + "></m:" + list + ">").size();
  };
  const std::string inbox = distinguished("inbox");
  const std::size_t inboxMessage = messageSize("GetFolder", inbox);
  const std::size_t belowInboxMessage = messageSize("FindFolder", inbox);
  // The third FindFolder-style budget below leaves 1024 bytes on top of two inbox messages. The
  // message for the whole tree must be larger than one inbox message plus that spare room, or it
  // would fit and the case would test nothing.
  ASSERT_GT(messageSize("FindFolder", distinguished("root")), belowInboxMessage + 1024);
  struct Case {
    const char* label;
    std::string operation;
    std::string inner;
    std::size_t budget;
    std::vector<std::string> codes;
  };
  // A budget of two and a half messages holds two inboxes but not a third. In the FindFolder case,
  // after the first inbox answer there is room for one more plus at most 1024 bytes: too little
  // for the whole tree, enough for the inbox again, and then too little once more. A refused list
  // must therefore use up no room for what it would have held.
  const Case cases[] = {
      {"GetFolder: two of three fit, an unknown id still gets its own error",
       "GetFolder",
       "<m:FolderIds>" + inbox + inbox + inbox + folderID("gone") + "</m:FolderIds>",
       2 * inboxMessage + inboxMessage / 2,
       {"NoError", "NoError", "ErrorExceededFindCountLimit", "ErrorFolderNotFound"}},
      {"GetFolder: the messages count, not only the folders",
       "GetFolder",
       "<m:FolderIds>" + inbox + inbox + "</m:FolderIds>",
       2 * inboxSize,
       {"NoError", "ErrorExceededFindCountLimit"}},
      {"FindFolder: the whole tree does not fit, the inbox's sub-folders do",
       "FindFolder",
       "<m:ParentFolderIds>" + inbox + distinguished("root") + inbox + distinguished("root") + "</m:ParentFolderIds>",
       2 * belowInboxMessage + 1024,
       {"NoError", "ErrorExceededFindCountLimit", "NoError", "ErrorExceededFindCountLimit"}},
      {"the default budget holds what Outlook asks for",
       "FindFolder",
       "<m:ParentFolderIds>" + distinguished("root") + "</m:ParentFolderIds>",
       EWSFolders::defaultAnswerBudget,
       {"NoError"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The budget belongs to the EWSFolders object, so each case needs its own.
    EWSFolders folders(FolderTree(test::sampleFolders(), test::sampleBooks()), c.budget);
    auto operation = request(c.operation, "Traversal='Deep'", shape("IdOnly") + c.inner);
    Answer answer(c.operation == "GetFolder" ? folders.getFolder(*operation) : folders.findFolder(*operation));
    std::vector<std::string> codes;
    for (const XMLNode* message : answer.messages) codes.push_back(message->child("ResponseCode")->text);
    EXPECT_EQ(codes, c.codes);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // Only refused messages are checked for their text, which is the same for both operations.
      // Successes and unknown ids are skipped.
      if (codes[i] != "ErrorExceededFindCountLimit") continue;
      EXPECT_EQ(answer.messages[i]->child("MessageText")->text,
                "Zu viele Ordner für eine Antwort; bitte weniger auf einmal anfragen.");
    }
  }
}

TEST(EWSFolders, LoopingParentLinksNeverHangAnOperation) {
  // Three kinds of broken links: "self" is its own parent, "x" and "y" are each other's parent,
  // and "looproot" is a second folder of type Root below the inbox. A walk that follows links
  // without remembering where it has been would not end here.
  EWSFolders folders(FolderTree({
      gwFolder("root", "R", std::nullopt, "Root"),
      gwFolder("in", "In", "root", "Mailbox"),
      gwFolder("self", "Selbst", "self", "Normal"),
      gwFolder("x", "X", "y", "Normal"),
      gwFolder("y", "Y", "x", "Normal"),
      gwFolder("looproot", "L", "in", "Root"),
  }));
  Answer find(folders.findFolder(*request("FindFolder", "Traversal='Deep'",
                                          shape("Default") + "<m:ParentFolderIds>" + folderID("x") + folderID("self") +
                                              distinguished("root") + "</m:ParentFolderIds>")));
  ASSERT_EQ(find.messages.size(), 3u);
  // Going down from x reaches y, whose child is x again. The walk must stop there and not list x
  // below itself.
  EXPECT_EQ(folderIDs(find.messages[0]->at({"RootFolder", "Folders"})), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(folderIDs(find.messages[1]->at({"RootFolder", "Folders"})).empty());
  // The root, the inbox, the self-parented folder (which hangs under the root) and the
  // virtual folders.
  EXPECT_EQ(folderIDs(find.messages[2]->at({"RootFolder", "Folders"})).size(), 1u + 1u + 1u + 8u);

  Answer got(folders.getFolder(
      *request("GetFolder", "", shape("Default") + "<m:FolderIds>" + folderID("self") + "</m:FolderIds>")));
  const XMLNode* self = got.messages.at(0)->at({"Folders", "Folder"});
  ASSERT_NE(self, nullptr);
  // The self-parented folder is shown as a child of the root. With its own id as the parent, a
  // client that climbs the parent links would never reach the top.
  EXPECT_EQ(*self->child("ParentFolderId")->attribute("Id"), EWSId::encode("F", "root"));
  EXPECT_EQ(self->child("ChildFolderCount")->text, "0");

  // The two folders that are each other's parent are below no root: the sync reports the
  // inbox, the self-parented folder and the virtual folders only.
  Answer synced(sync(folders, "", "<m:SyncFolderId>" + folderID("x") + "</m:SyncFolderId>"));
  // Folders on a loop can still be asked for directly by id, and the result is the same as for
  // FindFolder on x.
  EXPECT_EQ(changes(synced), (std::vector<std::string>{"Create:y"}));
  // One less than the deep FindFolder on the virtual root, because a sync leaves out the GroupWise
  // root: the inbox, the self-parented folder and 8 virtual ones make 10.
  EXPECT_EQ(changes(Answer(sync(folders, ""))).size(), 1u + 1u + 8u);
}

// Every answer of the three operations, for realistic mailboxes and the shapes Outlook uses,
// validates against Microsoft's EWS schema (tests/schema/validate-ews runs xmllint over them).
TEST(EWSFolders, AnswersValidateAgainstTheEWSSchema) {
  const std::filesystem::path folder = std::filesystem::path(KW_BINARY_DIR) / "schema-check" / "ews-folders";
  // The directory is emptied first, so that answers of an earlier run with higher numbers do not
  // remain beside the new ones.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  // Outlook for Mac asks for about thirty distinguished folders at once when it sets up an
  // account, some of which no GroupWise mailbox has.
  std::string manyFolders;
  // clang-format off
  for (const char* name :
       {"msgfolderroot", "inbox", "drafts", "sentitems", "deleteditems", "junkemail", "calendar",
        "contacts", "tasks", "notes", "archive", "outbox", "syncissues", "conversationhistory",
        "scheduled", "recipientcache", "archivemsgfolderroot", "root", "searchfolders",
        "voicemail", "publicfoldersroot", "quickcontacts", "imcontactlist", "todosearch",
        "favorites", "localfailures", "serverfailures", "conflicts", "journal",
        "archivedeleteditems", "archiveinbox"})
    manyFolders += distinguished(name);
  // clang-format on
  manyFolders += folderID("kestrowin-book:book-club") + folderID(gwID("13")) + folderID("F2@in") +
                 "<t:FolderId Id='bad'/>";

  // The last shape names the properties in another order than the schema has them. The schema
  // fixes the order of the elements, so the answer must follow that and not the request.
  const std::string shapes[] = {
      shape("IdOnly"),
      shape("Default"),
      shape("AllProperties"),
      shape("IdOnly",
            "<t:FieldURI FieldURI='folder:DisplayName'/><t:FieldURI FieldURI='folder:PermissionSet'/>"
            "<t:FieldURI FieldURI='folder:UnreadCount'/><t:FieldURI FieldURI='folder:ChildFolderCount'/>"
            "<t:FieldURI FieldURI='folder:ParentFolderId'/><t:FieldURI FieldURI='folder:FolderClass'/>"
            "<t:ExtendedFieldURI PropertyTag='0x10f4' PropertyType='Boolean'/>"
            "<t:ExtendedFieldURI PropertyTag='0x10F6' PropertyType='Boolean'/>"),
  };
  // The later entries put several parents into one request, the last one an existing leaf and an
  // unknown folder, so that success and error messages are validated side by side.
  const std::string parents[] = {distinguished("root"), distinguished("msgfolderroot"), distinguished("inbox"),
                                 distinguished("contacts") + distinguished("calendar") + distinguished("tasks"),
                                 folderID(gwID("11")) + folderID("gone")};

  // The folders to rename and to drop are picked by position, so this depends on the order of the
  // fixture and needs at least 12 entries in it. Together with the added one, the edits let a sync
  // answer contain Updates, Deletes and Creates.
  auto changed = test::sampleFolders();
  changed[1].name = "Eingang";
  changed.erase(changed.begin() + 11);
  changed.push_back(gwFolder("new", "Neu", gwID("1"), "Normal"));

  // Each shape gives 1 GetFolder, 5 x 2 FindFolder and 4 sync answers, 15 in all. With 4 shapes
  // and the 2 tight answers that is 62 for each folder list, so 124 files.
  std::vector<std::string> answers;
  for (const auto& list : {test::sampleFolders(), test::foldersFromGroupWiseXML()}) {
    EWSFolders folders(FolderTree(list, test::sampleBooks()));
    for (const auto& folderShape : shapes) {
      answers.push_back(
          folders.getFolder(*request("GetFolder", "", folderShape + "<m:FolderIds>" + manyFolders + "</m:FolderIds>")));
      for (const auto& parent : parents)
        for (const char* traversal : {"Shallow", "Deep"})
          answers.push_back(
              folders.findFolder(*request("FindFolder", std::string("Traversal='") + traversal + "'",
                                          folderShape + "<m:ParentFolderIds>" + parent + "</m:ParentFolderIds>")));
      auto syncRequest = [&](const std::string& inner) {
        return request("SyncFolderHierarchy", "", folderShape + inner);
      };
      // Kept in a variable because its state feeds both the unchanged sync and the one over the
      // changed folders.
      std::string first = folders.syncFolderHierarchy(*syncRequest(""));
      answers.push_back(first);
      answers.push_back(
          folders.syncFolderHierarchy(*syncRequest("<m:SyncState>" + syncStateOf(Answer(first)) + "</m:SyncState>")));
      answers.push_back(
          EWSFolders(FolderTree(changed, test::sampleBooks()))
              .syncFolderHierarchy(*syncRequest("<m:SyncState>" + syncStateOf(Answer(first)) + "</m:SyncState>")));
      answers.push_back(
          folders.syncFolderHierarchy(*syncRequest("<m:SyncFolderId>" + folderID("gone") + "</m:SyncFolderId>")));
    }
    // Answers whose folder lists did not fit.
    EWSFolders tight(FolderTree(list, test::sampleBooks()), 1);
    // With a budget of 1 no folder fits, so the refusal messages get validated too.
    answers.push_back(tight.getFolder(
        *request("GetFolder", "", shape("Default") + "<m:FolderIds>" + manyFolders + "</m:FolderIds>")));
    answers.push_back(
        tight.findFolder(*request("FindFolder", "Traversal='Deep'",
                                  shape("Default") + "<m:ParentFolderIds>" + parents[0] + "</m:ParentFolderIds>")));
  }

  std::string command = std::string(KW_SOURCE_DIR) + "/tests/schema/validate-ews";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto file = folder / ("answer-" + std::to_string(i) + ".xml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the validator starts. Binary mode keeps the bytes as written, and the envelope makes each
    // answer a full SOAP document.
    std::ofstream(file, std::ios::binary) << ewsEnvelope(answers[i]);
    command += " '" + file.string() + "'";
  }
  std::string output;
  // All files go to a single run of the script. Its error output is merged into the pipe, so that
  // the reason for a failure or a skip appears in the test's message.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // The pipe is read to its end before pclose waits for the script. A script with much output
  // would otherwise block on a full pipe or be cut off.
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // This is a wait status and not the plain exit code, hence the macros below. A script ended by a
  // signal fails the first check and goes on to the comparison with 0, which then fails.
  int status = pclose(pipe);
  // Exit status 2: xmllint or the schema (reference data beside the repository) is missing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << output;
  // Zero means that the script ended normally with exit code 0. GTEST_SKIP has already returned
  // from the test when the tools are absent.
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace kw
