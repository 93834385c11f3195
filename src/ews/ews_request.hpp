// What the dispatch table hands the handler of one EWS operation: the operation element, the
// caller's pool key and session, the zone the request names, and, when the handler's line in the
// table asks for it, the caller's folder tree. A service is a plain value made from it per request.
#pragma once

#include "ews/answer_memory.hpp"
#include "ews/folder_tree.hpp"
#include "ews/request_times.hpp"
#include "groupwise/session_fwd.hpp"
#include "platform/turns.hpp"
#include "platform/xml_tree.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

class SessionPool;

struct EWSRequest {
  const XMLNode& operation;  // the first element inside the SOAP Body
  std::string key;           // the caller's pool key
  std::shared_ptr<GroupWiseSession> session;
  SessionPool& pool;
  std::uint64_t syncWindow;  // how many of the newest mails per folder are kept in sync

  // Set before the handler runs when its table line needs a folder tree (with the address
  // books or without them); absent otherwise.
  std::optional<FolderTree> tree;

  // The zone of the SOAP header's TimeZoneContext: times without an offset are read in it
  // where the item names no zone of its own.
  RequestZone timeZone;

  // What the answer holds until it has been written (its share of the answer budget, its long
  // parts); none: the answer is not counted and carries no long parts.
  AnswerMemory* answer = nullptr;

  // The process's turns (see userTurn); none in tests that take none.
  Turns* turns = nullptr;

  const FolderTree& folderTree() const { return *tree; }
};

// The turn of `key` (a pool key or an account) for `topic`, held until the returned value is
// destroyed: for a read-then-write of something GroupWise keeps once per user, which two
// requests of the user side by side would otherwise both find missing and both make.
inline asio::awaitable<Turns::Turn> userTurn(Turns& turns, const std::string& key, std::string_view topic) {
  return turns.take(key + '\n' + std::string(topic));
}

}  // namespace kw
