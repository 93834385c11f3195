#include "ews/folders/ews_folders.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/sync_state_text.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <vector>

namespace kw {

// The literals are string_views throughout the folder writer: a folder takes some forty appends,
// and a C string would cost a strlen each.
using namespace std::string_view_literals;

namespace {

// Exchange marks these as hidden system folders (PidTagAttributeHidden); Outlook asks for it.
constexpr std::array<std::string_view, 5> hiddenSystemFolderTypes = {
    "recipientcache", "syncissues", "conversationhistory", "scheduled", "archivemsgfolderroot"};

// Written as it is: nothing in it needs escaping.
constexpr std::string_view rootDisplayName = "Oberste Ebene des Informationsspeichers";

constexpr std::string_view effectiveRights =
    "<t:EffectiveRights><t:CreateAssociated>true</t:CreateAssociated>"
    "<t:CreateContents>true</t:CreateContents><t:CreateHierarchy>true</t:CreateHierarchy>"
    "<t:Delete>true</t:Delete><t:Modify>true</t:Modify><t:Read>true</t:Read>"
    "<t:ViewPrivateItems>true</t:ViewPrivateItems></t:EffectiveRights>";

enum class IdElement { folderId, parentFolderId };

void appendFolderIdElement(std::string& xml, IdElement element, std::string_view id) {
  // What follows the id, put together once.
  static const std::string end = std::string("\" ChangeKey=\"").append(EWSId::changeKey).append("\"/>");
  xml += element == IdElement::folderId ? "<t:FolderId Id=\""sv : "<t:ParentFolderId Id=\""sv;
  xml += id;
  xml += end;
}

// The element a folder is written as, by its folder class, and what differs between them.
struct FolderElement {
  std::string_view start, end;
  bool calendarPermissions;  // its PermissionSet holds CalendarPermissions
  bool unreadCount;          // it carries an UnreadCount
};
constexpr FolderElement plainFolder{"<t:Folder>", "</t:Folder>", false, true};
constexpr FolderElement calendarFolder{"<t:CalendarFolder>", "</t:CalendarFolder>", true, false};
constexpr FolderElement contactsFolder{"<t:ContactsFolder>", "</t:ContactsFolder>", false, false};
constexpr FolderElement tasksFolder{"<t:TasksFolder>", "</t:TasksFolder>", false, true};

// The virtual root above the GroupWise root: the same fixed element for every shape.
void appendVirtualRootXML(std::string& xml) {
  xml += "<t:Folder>"sv;
  appendFolderIdElement(xml, IdElement::folderId, EWSId::rootID);
  xml +=
      "<t:FolderClass>IPF.Note</t:FolderClass><t:DisplayName>Root</t:DisplayName>"
      "<t:TotalCount>0</t:TotalCount><t:ChildFolderCount>1</t:ChildFolderCount>"
      "<t:UnreadCount>0</t:UnreadCount></t:Folder>"sv;
}

// What one folder element is likely to take, to reserve an answer's buffer at once.
constexpr std::size_t typicalFolderXML = 700;

// What a folder list that no longer fits into the answer gets instead.
std::string overBudget(std::string_view operation) {
  return EWSXML::error(operation, "ErrorExceededFindCountLimit",
                       "Zu viele Ordner für eine Antwort; bitte weniger auf einmal anfragen.");
}

// The GroupWise root and, for a deep walk, everything below it.
std::vector<const GWFolder*> rootAndBelow(const FolderTree& tree, bool deep) {
  std::vector<const GWFolder*> list;
  if (const GWFolder* root = tree.root()) {
    list.push_back(root);
    if (deep) {
      auto below = tree.descendants(root->id);
      list.insert(list.end(), below.begin(), below.end());
    }
  }
  return list;
}

}  // namespace

EWSFolders::EWSFolders(const EWSRequest& request) : EWSFolders(request.folderTree()) {}

std::string EWSFolders::folderXML(const GWFolder& folder, const EWSShape& shape) const {
  std::string xml;
  appendFolderXML(xml, folder, FolderFields(shape));
  return xml;
}

EWSFolders::FolderFields::FolderFields(const EWSShape& shape)
    : shape(shape),
      parentFolderId(shape.wants("folder:ParentFolderId")),
      folderClass(shape.wants("folder:FolderClass")),
      displayName(shape.wants("folder:DisplayName")),
      totalCount(shape.wants("folder:TotalCount")),
      childFolderCount(shape.wants("folder:ChildFolderCount")),
      permissionSet(shape.wantsExplicitly("folder:PermissionSet")),
      unreadCount(shape.wants("folder:UnreadCount")) {}

void EWSFolders::appendFolderXML(std::string& xml, const GWFolder& folder, const FolderFields& fields) const {
  FolderTree::Scratch scratch;
  const FolderTree::Facts facts = tree_.facts(folder, scratch);
  const std::string_view folderClass = GWFolder::ewsFolderClass(facts.type, folder.isCalendar);
  const FolderElement& element = folderClass == "IPF.Appointment" ? calendarFolder
                                 : folderClass == "IPF.Contact"   ? contactsFolder
                                 : folderClass == "IPF.Task"      ? tasksFolder
                                                                  : plainFolder;

  xml += element.start;
  appendFolderIdElement(xml, IdElement::folderId, facts.ewsID);
  if (fields.parentFolderId) appendFolderIdElement(xml, IdElement::parentFolderId, facts.parentEWSID);
  if (fields.folderClass) {
    xml += "<t:FolderClass>"sv;
    xml += folderClass;
    xml += "</t:FolderClass>"sv;
  }
  if (fields.displayName) {
    xml += "<t:DisplayName>"sv;
    xml += facts.type == "root" ? rootDisplayName : facts.escapedName;
    xml += "</t:DisplayName>"sv;
  }
  if (fields.totalCount) {
    xml += "<t:TotalCount>"sv;
    appendDecimal(xml, folder.count.value_or(0));
    xml += "</t:TotalCount>"sv;
  }
  if (fields.childFolderCount) {
    xml += "<t:ChildFolderCount>"sv;
    appendDecimal(xml, tree_.childCount(folder));
    xml += "</t:ChildFolderCount>"sv;
  }
  for (const auto& property : fields.shape.extended) {
    std::string_view value;
    if (equalsIgnoringASCIICase(property.tag, "0x10f4")) {
      bool hidden = std::find(hiddenSystemFolderTypes.begin(), hiddenSystemFolderTypes.end(), facts.type) !=
                    hiddenSystemFolderTypes.end();
      value = hidden ? "true"sv : "false"sv;
    } else if (equalsIgnoringASCIICase(property.tag, "0x10f6")) {
      value = "false"sv;
    } else {
      continue;
    }
    xml += "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\""sv;
    appendXMLEscaped(xml, property.tag);
    xml += "\" PropertyType=\"Boolean\"/><t:Value>"sv;
    xml += value;
    xml += "</t:Value></t:ExtendedProperty>"sv;
  }
  xml += effectiveRights;
  if (!facts.distinguishedName.empty()) {
    xml += "<t:DistinguishedFolderId>"sv;
    xml += facts.distinguishedName;
    xml += "</t:DistinguishedFolderId>"sv;
  }
  if (fields.permissionSet)
    xml += element.calendarPermissions ? "<t:PermissionSet><t:CalendarPermissions/></t:PermissionSet>"sv
                                       : "<t:PermissionSet><t:Permissions/></t:PermissionSet>"sv;
  if (element.unreadCount && fields.unreadCount) {
    xml += "<t:UnreadCount>"sv;
    appendDecimal(xml, folder.unreadCount.value_or(0));
    xml += "</t:UnreadCount>"sv;
  }
  xml += element.end;
}

// Each answer is written into one buffer, message after message. A message whose folders
// would take the answer past its budget is taken back out and replaced by the budget's error.
std::string EWSFolders::getFolder(const XMLNode& request) const {
  const EWSShape shape(request.child("FolderShape"));
  const FolderFields fields(shape);
  const XMLNode* ids = request.child("FolderIds");
  // Room for the ids of an ordinary request; an answer beyond it grows as it is written.
  const std::size_t reserved = ids ? std::min<std::size_t>(ids->children.size(), limits::namedIDs) : 0;
  // What goes around each folder, put together once: an answer names many folders.
  static const std::string getFolderMessageStart = [] {
    std::string start;
    EWSXML::appendSuccessStart(start, "GetFolder");
    return start + "<m:Folders>";
  }();
  static const std::string getFolderMessageEnd = [] {
    std::string end = "</m:Folders>";
    EWSXML::appendSuccessEnd(end, "GetFolder");
    return end;
  }();
  std::string out = EWSXML::answerBuffer(reserved * (typicalFolderXML + 200));
  EWSXML::appendResponseStart(out, "GetFolder");
  // The budget covers the whole answer, the messages around the folders included.
  const std::size_t answerStart = out.size();
  if (ids) {
    for (const XMLNode* id : ids->children) {
      auto resolved = tree_.resolve(*id);
      if (resolved.kind == FolderTree::Resolved::Kind::notFound) {
        out += tree_.unknownForNow(*id)
                   ? EWSXML::error("GetFolder", booksUnknownCode, booksUnknownText)
                   : EWSXML::error("GetFolder", "ErrorFolderNotFound", "Diesen Ordner gibt es in GroupWise nicht.");
        continue;
      }
      const std::size_t messageStart = out.size();
      out += getFolderMessageStart;
      if (resolved.kind == FolderTree::Resolved::Kind::root) appendVirtualRootXML(out);
      else appendFolderXML(out, *resolved.folder, fields);
      out += getFolderMessageEnd;
      if (out.size() - answerStart > answerBudget_) {
        out.resize(messageStart);
        out += overBudget("GetFolder");
      }
    }
  }
  EWSXML::appendResponseEnd(out, "GetFolder");
  return out;
}

std::string EWSFolders::findFolder(const XMLNode& request) const {
  const EWSShape shape(request.child("FolderShape"));
  const FolderFields fields(shape);
  const std::string* traversal = request.attribute("Traversal");
  const bool deep = traversal && *traversal == "Deep";

  std::string out = EWSXML::answerBuffer(deep ? std::min(answerBudget_, tree_.folders().size() * typicalFolderXML)
                                              : 16 * typicalFolderXML);
  EWSXML::appendResponseStart(out, "FindFolder");
  // The budget covers the whole answer, the messages around the folders included.
  const std::size_t answerStart = out.size();
  // Parents whose folders did not fit: the budget only shrinks, so they never will, and a
  // request naming one of them a hundred thousand times must not write its folders each time.
  std::set<const GWFolder*> tooLarge;
  if (const XMLNode* parents = request.child("ParentFolderIds")) {
    for (const XMLNode* parent : parents->children) {
      auto resolved = tree_.resolve(*parent);
      std::vector<const GWFolder*> list;
      if (resolved.kind == FolderTree::Resolved::Kind::notFound) {
        out += tree_.unknownForNow(*parent)
                   ? EWSXML::error("FindFolder", booksUnknownCode, booksUnknownText)
                   : EWSXML::error("FindFolder", "ErrorFolderNotFound", "Ordner nicht gefunden.");
        continue;
      }
      if (tooLarge.contains(resolved.folder)) {  // the virtual root is the null entry
        out += overBudget("FindFolder");
        continue;
      }
      if (resolved.kind == FolderTree::Resolved::Kind::root) list = rootAndBelow(tree_, deep);
      else list = deep ? tree_.descendants(resolved.folder->id) : tree_.children(resolved.folder->id);

      const std::size_t messageStart = out.size();
      EWSXML::appendSuccessStart(out, "FindFolder");
      out += "<m:RootFolder TotalItemsInView=\"";
      out += std::to_string(list.size());
      out += "\" IncludesLastItemInRange=\"true\"><t:Folders>";
      bool fits = true;
      for (const GWFolder* folder : list) {
        appendFolderXML(out, *folder, fields);
        if (out.size() - answerStart > answerBudget_) {
          fits = false;
          break;
        }
      }
      if (!fits) {
        out.resize(messageStart);
        out += overBudget("FindFolder");
        tooLarge.insert(resolved.folder);
        continue;
      }
      out += "</t:Folders></m:RootFolder>";
      EWSXML::appendSuccessEnd(out, "FindFolder");
    }
  }
  EWSXML::appendResponseEnd(out, "FindFolder");
  return out;
}

std::string EWSFolders::fingerprint(const GWFolder& folder) const {
  FolderTree::Scratch scratch;
  const FolderTree::Facts facts = tree_.facts(folder, scratch);
  std::string print;
  print.append(folder.name).append("|").append(facts.parentEWSID).append("|");
  print.append(GWFolder::ewsFolderClass(facts.type, folder.isCalendar));
  return print;
}

EWSFolders::SyncState EWSFolders::readSyncState(std::string_view text) {
  SyncState state;
  text = trimWhitespaceAndNewlines(text);
  const auto json = readStateText(text, maxSyncStateText, 1 + maxSyncStateFolders);
  if (!json || !json->is_object() || json->get_object().size() > maxSyncStateFolders) return state;
  for (const auto& member : json->get_object()) {
    if (!member.value().is_string()) return {};
    state.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
  }
  return state;
}

std::string EWSFolders::writeSyncState(const SyncState& state) {
  boost::json::object json;
  for (const auto& [id, print] : state) json[id] = print;
  return writeStateText(json);
}

std::string EWSFolders::syncFolderHierarchy(const XMLNode& request) const {
  const EWSShape shape(request.child("FolderShape"));
  const FolderFields fields(shape);
  const XMLNode* syncState = request.child("SyncState");
  const SyncState old = readSyncState(syncState ? std::string_view(syncState->text) : "");

  std::vector<const GWFolder*> list;
  const XMLNode* syncFolder = request.child("SyncFolderId");
  if (syncFolder && !syncFolder->children.empty()) {
    auto resolved = tree_.resolve(*syncFolder->children.front());
    switch (resolved.kind) {
      case FolderTree::Resolved::Kind::notFound:
        if (tree_.unknownForNow(*syncFolder->children.front()))
          return EWSXML::response("SyncFolderHierarchy",
                                  {EWSXML::error("SyncFolderHierarchy", booksUnknownCode, booksUnknownText)});
        return EWSXML::response("SyncFolderHierarchy", {EWSXML::error("SyncFolderHierarchy", "ErrorFolderNotFound",
                                                                      "Ordner nicht gefunden.")});
      case FolderTree::Resolved::Kind::folder: list = tree_.descendants(resolved.folder->id); break;
      case FolderTree::Resolved::Kind::root: list = rootAndBelow(tree_, true); break;
    }
  } else if (const GWFolder* root = tree_.root()) {
    list = tree_.descendants(root->id);
  }
  // The GroupWise root is shown as msgfolderroot, which Outlook knows without being told.
  std::erase_if(list, [this](const GWFolder* folder) {
    FolderTree::Scratch scratch;
    return tree_.facts(*folder, scratch).type == "root";
  });

  SyncState current;
  std::string out = EWSXML::answerBuffer(list.size() * (typicalFolderXML + 100));
  EWSXML::appendResponseStart(out, "SyncFolderHierarchy");
  EWSXML::appendSuccessStart(out, "SyncFolderHierarchy");
  // The state comes first in the answer but is known only after the changes: they are written
  // into the buffer first and the state is put in front of them at the end.
  const std::size_t stateAt = out.size();
  out += "<m:IncludesLastFolderInRange>true</m:IncludesLastFolderInRange><m:Changes>";
  for (const GWFolder* folder : list) {
    std::string print = fingerprint(*folder);
    auto before = old.find(folder->id);
    if (before == old.end()) {
      out += "<t:Create>";
      appendFolderXML(out, *folder, fields);
      out += "</t:Create>";
    } else if (before->second != print) {
      out += "<t:Update>";
      appendFolderXML(out, *folder, fields);
      out += "</t:Update>";
    }
    current.insert_or_assign(folder->id, std::move(print));
  }
  SyncState keptBooks;
  for (const auto& [id, print] : old) {
    if (current.contains(id)) continue;
    // While the address books cannot be read, their folders are not gone: Outlook keeps them,
    // and so does the state, until the books are read again.
    if (tree_.booksUnknown() && std::string_view(id).starts_with(addressBookFolderPrefix)) {
      keptBooks.emplace(id, print);
      continue;
    }
    out += "<t:Delete>";
    appendFolderIdElement(out, IdElement::folderId, EWSId::encode("F", id));
    out += "</t:Delete>";
  }
  current.merge(keptBooks);
  out += "</m:Changes>";
  out.insert(stateAt, "<m:SyncState>" + writeSyncState(current) + "</m:SyncState>");
  EWSXML::appendSuccessEnd(out, "SyncFolderHierarchy");
  EWSXML::appendResponseEnd(out, "SyncFolderHierarchy");
  return out;
}

}  // namespace kw
