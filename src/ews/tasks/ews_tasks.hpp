// The task service: the user's GroupWise tasks (from the checklist and the calendar) as the one
// EWS tasks folder: FindItem, SyncFolderItems and the writer of Task elements (also for GetItem).
//
// A plain value made per request. Writer: task_items.cpp; folder: task_folder.cpp.
#pragma once

#include "ews/ews_shape.hpp"
#include "ews/folder_tree.hpp"
#include "groupwise/session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw {

struct EWSRequest;

struct EWSTasks {
  std::shared_ptr<GroupWiseSession> session;
  FolderTree tree;

  EWSTasks(std::shared_ptr<GroupWiseSession> session, FolderTree tree)
      : session(std::move(session)), tree(std::move(tree)) {}
  // The request's session and folder tree.
  explicit EWSTasks(const EWSRequest& request);

  // One FindItem response message with every task (no paging); reads ItemShape. The folder is
  // only the ParentFolderId of every task. The request element must outlive the call.
  asio::awaitable<std::string> findItem(const XMLNode& request, GWFolder folder);
  // The complete SyncFolderItems response; reads ItemShape, MaxChangesReturned and SyncState.
  asio::awaitable<std::string> syncFolderItems(const XMLNode& request, GWFolder folder);

  // One t:Task element, or "" for an item without task details; the body only in the detailed
  // form (GetItem). Makes no call, never fails.
  static std::string taskXML(const GWItem& item, const std::optional<std::string>& folderID, const EWSShape& shape,
                             bool detailed);
  // The content change key: subject, dates, priority, completion and description. The constant
  // key for an item without task details.
  static std::string changeKey(const GWItem& item);
  // The description of an item written by Outlook: its Body's text, made plain when the Body is
  // HTML, otherwise as it stands (not trimmed); none without a Body. Appointments, meeting
  // responses and tasks read their notes with it.
  static std::optional<std::string> notes(const XMLNode& item);
  // EWS importance -> GroupWise task priority: "High" "A1", "Low" "C1", anything else "B1"
  // (exact, case-sensitive).
  static std::string priority(const std::optional<std::string>& importance);

 private:
  // The tasks of the tree's checklist and calendar.
  asio::awaitable<std::vector<GWItem>> taskList() const;
};

}  // namespace kw
