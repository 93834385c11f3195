// The task service: the user's GroupWise tasks (from the checklist and the calendar) as the one
// EWS tasks folder: FindItem, SyncFolderItems and the writer of Task elements (also for GetItem).
//
// A plain value made per request. Writer: task_items.cpp; folder: task_folder.cpp; creating and
// changing tasks: task_changes.cpp.
#pragma once

#include "ews/ews_shape.hpp"
#include "ews/folder_tree.hpp"
#include "ews/request_times.hpp"
#include "groupwise/models.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw {

namespace asio = boost::asio;

class GroupWiseSession;
struct EWSRequest;

struct EWSTasks {
  std::shared_ptr<GroupWiseSession> session;
  FolderTree tree;
  RequestZone timeZone;  // the request's TimeZoneContext: dates without an offset are read in it

  EWSTasks(std::shared_ptr<GroupWiseSession> session, FolderTree tree, RequestZone timeZone = std::nullopt)
      : session(std::move(session)), tree(std::move(tree)), timeZone(std::move(timeZone)) {}
  // The request's session, folder tree and zone.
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
  // EWS importance -> GroupWise task priority: "High" "A1", "Low" "C1", anything else "B1"
  // (exact, case-sensitive).
  static std::string priority(const std::optional<std::string>& importance);

  // --- Writing (task_changes.cpp) ---

  // CreateItem of tasks: the complete response, one message per Task element, in order. A task
  // sent as completed is completed after it is created. Never throws.
  asio::awaitable<std::string> createTasks(std::vector<const XMLNode*> tasks) const;
  // The task branch of UpdateItem: the GroupWise item id and the ItemChange; one complete
  // UpdateItem response message. GroupWise gets the read, then a change only when one of the
  // five fields is named, then a completion only when it differs from the stored one. Never
  // throws.
  asio::awaitable<std::string> updateTask(std::string id, const XMLNode& change) const;
  // The same for a task already read, as the appointment update has when the item it reads is a
  // task; refused when its body was not read whole. The item must outlive the call.
  asio::awaitable<std::string> updateTask(std::string id, const GWItem& stored, const XMLNode& change) const;

  // What a task looks like while an update is applied to it.
  struct WorkingCopy {
    std::string subject;
    std::string notes;  // plain text
    std::optional<TimePoint> start;
    std::optional<TimePoint> due;
    std::string priority;
    std::optional<bool> completion;  // the completion the updates ask for; none: not named
    bool fieldsChanged = false;      // subject, notes, dates or importance named
  };
  // The stored task as a working copy: the body made plain.
  static WorkingCopy workingCopy(const GWItem& task);
  // The updates of an ItemChange applied in order, dates without an offset read in `zone`. A set
  // date that does not read leaves the date as it is; a DeleteItemField removes it. Of several
  // completion fields the last decides.
  static WorkingCopy applyChange(const XMLNode& itemChange, WorkingCopy copy, const RequestZone& zone = std::nullopt);
  // The completion a child of a Task element asks for (IsComplete, Status, PercentComplete), or
  // none for any other child. PercentComplete is a decimal: 100 or more completes.
  static std::optional<bool> completion(const XMLNode& taskChild);

 private:
  // The tasks of the tree's checklist and calendar.
  asio::awaitable<std::vector<GWItem>> taskList() const;
};

}  // namespace kw
