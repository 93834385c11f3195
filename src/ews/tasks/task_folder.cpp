// FindItem and SyncFolderItems of the tasks folder: every task of the checklist and the
// calendar, without paging or time window.
#include "ews/tasks/ews_tasks.hpp"

#include "ews/change_key_sync_state.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "groupwise/task_operations.hpp"

namespace kw {

namespace {

std::optional<std::string> folderIDOf(const FolderTree& tree, std::string_view name) {
  const GWFolder* folder = tree.distinguished(name);
  return folder ? std::optional<std::string>(folder->id) : std::nullopt;
}

}  // namespace

EWSTasks::EWSTasks(const EWSRequest& request) : EWSTasks(request.session, request.folderTree(), request.timeZone) {}

asio::awaitable<std::vector<GWItem>> EWSTasks::taskList() const {
  co_return co_await gw::tasks(*session, folderIDOf(tree, "tasks"), folderIDOf(tree, "calendar"));
}

asio::awaitable<std::string> EWSTasks::findItem(const XMLNode& request, GWFolder folder) {
  const EWSShape shape(request.child("ItemShape"));
  const std::vector<GWItem> tasks = co_await taskList();
  std::string xml = "<m:RootFolder TotalItemsInView=\"" + std::to_string(tasks.size()) +
                    "\" IncludesLastItemInRange=\"true\"><t:Items>";
  for (const auto& task : tasks) xml += taskXML(task, folder.id, shape, false);
  xml += "</t:Items></m:RootFolder>";
  co_return EWSXML::success("FindItem", xml);
}

asio::awaitable<std::string> EWSTasks::syncFolderItems(const XMLNode& request, GWFolder folder) {
  const EWSShape shape(request.child("ItemShape"));
  const std::size_t limit = changeLimit(request);
  // A calendar folder's state is accepted too: its appointments then go as Deletes. The
  // invitations of the state are carried through unchanged.
  ChangeKeySyncState state = ChangeKeySyncState::read(request.child("SyncState"));
  const std::vector<GWItem> tasks = co_await taskList();

  SyncChanges changes(state, limit);
  for (const auto& task : tasks)
    changes.item(task.id, changeKey(task), [&] { return taskXML(task, folder.id, shape, false); });
  changes.deletes([](const std::string&) { return "I"; });
  co_return changes.response();
}

}  // namespace kw
