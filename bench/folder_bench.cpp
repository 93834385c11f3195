// The folder operations over large hierarchies: FindFolder with Traversal Deep and a first
// SyncFolderHierarchy must grow with the folder count, not with its square (compare the times
// per folder across the sizes), also when the folders nest deeply.
#include "ews/folders/ews_folders.hpp"
#include "ews/folder_tree.hpp"
#include "platform/xml_tree.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using kw::GWFolder;

GWFolder folder(std::string id, std::string name, std::optional<std::string> parent, std::string type) {
  GWFolder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.parent = std::move(parent);
  f.folderType = std::move(type);
  f.objectType = f.folderType == "Normal" ? "Folder" : "SystemFolder";
  f.count = 3;
  f.unreadCount = 1;
  return f;
}

// A root, the mailbox, and `count` user folders: all below the mailbox (flat), each below the
// one before (a chain), or four below each (a tree).
std::vector<GWFolder> mailbox(int count, int shape) {
  std::vector<GWFolder> list = {folder("root", "Benutzer", std::nullopt, "Root"),
                                folder("mailbox", "Posteingang", "root", "Mailbox")};
  for (int i = 0; i < count; ++i) {
    std::string parent = shape == 0   ? "mailbox"
                         : i == 0     ? "mailbox"
                         : shape == 1 ? "f" + std::to_string(i - 1)
                                      : "f" + std::to_string((i - 1) / 4);
    list.push_back(folder("f" + std::to_string(i), "Ordner " + std::to_string(i), parent, "Normal"));
  }
  return list;
}

void FindFolderDeep(benchmark::State& state) {
  kw::EWSFolders folders(kw::FolderTree(mailbox(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)))));
  auto request = kw::XMLNode::parse(
      "<m:FindFolder xmlns:m='urn:m' xmlns:t='urn:t' Traversal='Deep'><m:FolderShape><t:BaseShape>Default"
      "</t:BaseShape></m:FolderShape><m:ParentFolderIds><t:DistinguishedFolderId Id='root'/></m:ParentFolderIds>"
      "</m:FindFolder>");
  for (auto _ : state) benchmark::DoNotOptimize(folders.findFolder(*request));
  state.counters["folders/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(FindFolderDeep)
    ->ArgsProduct({{5000, 20000, 80000}, {0, 1, 2}})
    ->ArgNames({"folders", "shape"})
    ->Unit(benchmark::kMillisecond);

void FirstHierarchySync(benchmark::State& state) {
  kw::EWSFolders folders(kw::FolderTree(mailbox(static_cast<int>(state.range(0)), 2)));
  auto request = kw::XMLNode::parse(
      "<m:SyncFolderHierarchy xmlns:m='urn:m' xmlns:t='urn:t'><m:FolderShape><t:BaseShape>IdOnly"
      "</t:BaseShape></m:FolderShape></m:SyncFolderHierarchy>");
  for (auto _ : state) benchmark::DoNotOptimize(folders.syncFolderHierarchy(*request));
  state.counters["folders/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(FirstHierarchySync)->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
