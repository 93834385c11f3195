// Folder lists for the folder tree and folder operation tests: a mailbox as GroupWise lists it,
// with system folders, user folders, the calendar, the checklist, Contacts with a sub-folder,
// and folders Outlook must not see.
#pragma once

#include "groupwise/models.hpp"
#include "xml_tree.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace kw::test {

// Ids look like GroupWise's: dots, an "@" and a colon, so they only survive as whole texts.
inline std::string gwID(const std::string& n) { return "4A1B2C3D.dom.po.100.1733:" + n + "@16"; }

// Makes one row of the sample mailbox. Leaving out count or unread means that GroupWise gave no
// number, which is different from passing 0: Contacts (7) has neither, its sub-folder (9) has two
// zeros.
inline GWFolder gwFolder(const std::string& id, const std::string& name,
                         std::optional<std::string> parent, const std::string& type,
                         std::optional<std::int64_t> count = std::nullopt,
                         std::optional<std::int64_t> unread = std::nullopt) {
  GWFolder folder;
  folder.id = id;
  folder.name = name;
  folder.parent = std::move(parent);
  folder.folderType = type;
  // The object type follows from the folder type: "Normal" gives "Folder", anything else
  // "SystemFolder". So the query folder (15) becomes a SystemFolder of type "Query" here, whereas
  // the XML list below has a QueryFolder of type "Normal". Tests that depend on that form need the
  // XML list.
  folder.objectType = type == "Normal" ? "Folder" : "SystemFolder";
  folder.count = count;
  folder.unreadCount = unread;
  // Only the type "Calendar" sets the flag here. A user folder that is a calendar, like
  // Teamkalender in the XML below, cannot be made through this helper's arguments and needs the
  // field set afterwards.
  folder.isCalendar = type == "Calendar";
  return folder;
}

// Root "Benutzer" (1) with Mailbox (2) holding "Projekte" (10) holding "Alt" (11), Sent (3),
// Draft (4), Calendar (5), Checklist (6), Contacts (7) with the sub-folder "Häufige Kontakte"
// (8) and its own sub-folder (9), Trash (12), a user folder "Rechnungen & Belege" (13), Notes
// (14), and a query (15) and documents (16) folder.
inline std::vector<GWFolder> sampleFolders() {
  // A short name for the rows below: id("7") gives "4A1B2C3D.dom.po.100.1733:7@16". Tests must
  // build the ids they look for with gwID as well.
  auto id = gwID;
  // Each parent stands before its children, and the numbers are labels, not the order of the tree:
  // "Projekte" (10) hangs under the mailbox (2), and "Alt" (11) under "Projekte". The calendar has
  // a count but no unread count. The name of folder 13 holds an ampersand and angle brackets, so
  // it shows up missing XML escaping.
  return {
      gwFolder(id("1"), "Benutzer", std::nullopt, "Root"),
      gwFolder(id("2"), "Posteingang", id("1"), "Mailbox", 12, 3),
      gwFolder(id("3"), "Gesendete Objekte", id("1"), "SentItems", 40, 0),
      gwFolder(id("4"), "Entwürfe", id("1"), "Draft", 1, 0),
      gwFolder(id("5"), "Kalender", id("1"), "Calendar", 7),
      gwFolder(id("6"), "Checkliste", id("1"), "Checklist", 2, 1),
      gwFolder(id("7"), "Kontakte", id("1"), "Contacts"),
      gwFolder(id("8"), "Häufige Kontakte", id("7"), "Normal"),
      gwFolder(id("9"), "Unterordner", id("8"), "Normal", 0, 0),
      gwFolder(id("10"), "Projekte", id("2"), "Normal", 5, 2),
      gwFolder(id("11"), "Alt", id("10"), "Normal", 100, 0),
      gwFolder(id("12"), "Papierkorb", id("1"), "Trash", 3, 0),
      gwFolder(id("13"), "Rechnungen & Belege <2024>", id("1"), "Normal", 9, 9),
      gwFolder(id("14"), "Notizen", id("1"), "Notes"),
      gwFolder(id("15"), "Suche", id("1"), "Query"),
      gwFolder(id("16"), "Dokumente", id("1"), "Documents"),
  };
}

// Frequent contacts, the user's own book (the default), a further personal book, the system
// address book.
inline std::vector<GWAddressBook> sampleBooks() {
  // The values are given by position, so they depend on the field order of GWAddressBook. The
  // first flag is true for the three personal books, the second only for the frequent contacts.
  // That book comes first on purpose of the data: code that simply took the first personal book
  // would get it instead of the user's own. It also shares its name with folder 8 above.
  return {
      {"book-frequent", "Häufige Kontakte", true, true},
      {"book-own", "Anna Beispiel", true, false},
      {"book-club", "Verein", true, false},
      {"book-system", "Novell GroupWise Address Book", false, false},
  };
}

// The same kind of mailbox as a GroupWise folder list answer, read with the model's reader.
inline std::vector<GWFolder> foldersFromGroupWiseXML() {
  // The rows cover forms the helper above does not make. F3 has a count without an unread count,
  // and the unread count of F5 is "n/a", which is no number. F11 is a normal folder with an empty
  // calendarAttribute, while the one in F4 has content. F12 is a query only by its xsi:type, since
  // its folderType is "Normal". F10 lies under the mailbox and F15 under Contacts, so the tree is
  // more than one level deep.
  static constexpr std::string_view answer = R"(<?xml version="1.0" encoding="UTF-8"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"
  xmlns:gwm="http://schemas.novell.com/2005/01/GroupWise/methods"
  xmlns:gwt="http://schemas.novell.com/2005/01/GroupWise/types"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<SOAP-ENV:Body><gwm:getFolderListResponse><gwm:folders>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F1@root</gwt:id><gwt:name>Anna Beispiel</gwt:name><gwt:folderType>Root</gwt:folderType></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F2@in</gwt:id><gwt:name>Mailbox</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Mailbox</gwt:folderType><gwt:count>120</gwt:count><gwt:unreadCount>4</gwt:unreadCount></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F3@sent</gwt:id><gwt:name>Sent Items</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>SentItems</gwt:folderType><gwt:count>33</gwt:count></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F4@cal</gwt:id><gwt:name>Calendar</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Calendar</gwt:folderType><gwt:calendarAttribute><gwt:color>1</gwt:color></gwt:calendarAttribute></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F5@task</gwt:id><gwt:name>Checklist</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Checklist</gwt:folderType><gwt:count>2</gwt:count><gwt:unreadCount>n/a</gwt:unreadCount></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F6@contacts</gwt:id><gwt:name>Contacts</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Contacts</gwt:folderType></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F7@drafts</gwt:id><gwt:name>Work In Progress</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Draft</gwt:folderType></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F8@trash</gwt:id><gwt:name>Trash</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Trash</gwt:folderType></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F9@junk</gwt:id><gwt:name>Junk Mail</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>JunkMail</gwt:folderType></gwt:folder>
  <gwt:folder xsi:type="gwt:Folder"><gwt:id>F10@user</gwt:id><gwt:name>Kunden &amp; Partner</gwt:name><gwt:parent>F2@in</gwt:parent><gwt:folderType>Normal</gwt:folderType><gwt:count>7</gwt:count><gwt:unreadCount>1</gwt:unreadCount></gwt:folder>
  <gwt:folder xsi:type="gwt:Folder"><gwt:id>F11@team</gwt:id><gwt:name>Teamkalender</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Normal</gwt:folderType><gwt:calendarAttribute/></gwt:folder>
  <gwt:folder xsi:type="gwt:QueryFolder"><gwt:id>F12@query</gwt:id><gwt:name>Find Results</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Normal</gwt:folderType></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F13@docs</gwt:id><gwt:name>Documents</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Documents</gwt:folderType></gwt:folder>
  <gwt:folder xsi:type="gwt:SystemFolder"><gwt:id>F14@notes</gwt:id><gwt:name>Notes</gwt:name><gwt:parent>F1@root</gwt:parent><gwt:folderType>Notes</gwt:folderType></gwt:folder>
  <gwt:folder xsi:type="gwt:Folder"><gwt:id>F15@sub</gwt:id><gwt:name>Frequent Contacts</gwt:name><gwt:parent>F6@contacts</gwt:parent><gwt:folderType>Normal</gwt:folderType></gwt:folder>
</gwm:folders></gwm:getFolderListResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>)";
  // The nodes found below point into this document, so it has to live until the loop is done. The
  // returned folders are values of their own and do not need it.
  auto document = XMLNode::parse(answer);
  // The path starts below the Envelope, which is the root, and names the elements without their
  // namespace prefixes.
  const XMLNode* folders = document->at({"Body", "getFolderListResponse", "folders"});
  // Without this a damaged fixture would end in a null access; the exception names the cause
  // instead.
  if (!folders) throw std::runtime_error("fixture without folders");
  std::vector<GWFolder> list;
  // A node for which the reader returns nothing is skipped, so the list can be shorter than the
  // fifteen folder elements above. The order of the others is kept.
  for (const XMLNode* node : folders->all("folder"))
    if (auto folder = GWFolder::read(*node)) list.push_back(std::move(*folder));
  return list;
}

}  // namespace kw::test
