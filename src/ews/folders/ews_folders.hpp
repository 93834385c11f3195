// The EWS folder operations GetFolder, FindFolder and SyncFolderHierarchy. They work only on the
// request's folder tree: no GroupWise call, nothing thrown, every failure is a message in the
// answer.
#pragma once

#include "ews/ews_shape.hpp"
#include "ews/ews_xml.hpp"
#include "ews/folder_tree.hpp"
#include "ews/limits.hpp"
#include "groupwise/models.hpp"
#include "platform/xml_tree.hpp"

#include <cstddef>
#include <map>
#include <string>

namespace kw {

struct EWSRequest;

class EWSFolders {
 public:
  // How much folder XML one GetFolder or FindFolder answer holds at most (FindFolder Deep on the
  // root, named a million times, say).
  static constexpr std::size_t defaultAnswerBudget = limits::answerBytes;

  explicit EWSFolders(FolderTree tree, std::size_t answerBudget = defaultAnswerBudget)
      : tree_(std::move(tree)), answerBudget_(answerBudget) {}
  // Holding the request's folder tree.
  explicit EWSFolders(const EWSRequest& request);

  const FolderTree& tree() const { return tree_; }

  // Each takes the operation element of the SOAP body and returns its response element.
  std::string getFolder(const XMLNode& request) const;
  std::string findFolder(const XMLNode& request) const;
  std::string syncFolderHierarchy(const XMLNode& request) const;

  // One Folder, CalendarFolder, ContactsFolder or TasksFolder element.
  std::string folderXML(const GWFolder& folder, const EWSShape& shape) const;

  // The hierarchy sync state: folder id -> fingerprint (name|parent EWS id|folder class).
  using SyncState = std::map<std::string, std::string>;
  // Base64 of a JSON object of texts. Anything else (missing, blank, not Base64, not such a
  // JSON object, or beyond the bounds below) reads as the empty state, so every folder is
  // reported as new.
  static SyncState readSyncState(std::string_view text);
  // A state the gateway wrote holds one member of about 200 bytes per folder.
  static constexpr std::size_t maxSyncStateText = limits::hierarchyStateText;
  static constexpr std::size_t maxSyncStateFolders = limits::hierarchyStateFolders;
  static std::string writeSyncState(const SyncState& state);

 private:
  // What of the shape's optional folder properties are written: asked of the shape once per
  // answer instead of once per folder.
  struct FolderFields {
    explicit FolderFields(const EWSShape& shape);
    const EWSShape& shape;
    bool parentFolderId, folderClass, displayName, totalCount, childFolderCount, permissionSet, unreadCount;
  };
  void appendFolderXML(std::string& xml, const GWFolder& folder, const FolderFields& fields) const;
  std::string fingerprint(const GWFolder& folder) const;

  FolderTree tree_;
  std::size_t answerBudget_;
};

}  // namespace kw
