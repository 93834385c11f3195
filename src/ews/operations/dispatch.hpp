// The operation dispatch: the handler of each operation the list says the dispatch answers,
// bound by name, run with what its entry needs (its turn, the session, the user's folder tree
// with or without the address books). An operation it does not answer gets ErrorInvalidOperation.
#pragma once

#include "ews/answer_memory.hpp"
#include "ews/limits.hpp"
#include "ews/request_times.hpp"
#include "groupwise/session_fwd.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kw {

class FolderTreeCache;
class SessionPool;
class Turns;

// What the dispatch takes from the endpoint: the process's pool, turns and folder trees, how
// many of the newest mails per folder are kept in sync, and how old (in seconds) a cached folder
// list may be for an operation.
struct DispatchContext {
  SessionPool& pool;
  Turns& turns;
  FolderTreeCache& folderTrees;
  std::uint64_t syncWindow;
  double folderListMaxAge;
};

// The Body content of the answer to one operation, with the zone the SOAP header names for
// times without an offset; the item answers count against the answer budget and keep their long
// parts in `answer`; `changesAtStart` gets the session's count of changes sent once the
// operation may begin (after its turn). Throws what the services throw.
asio::awaitable<std::string> dispatchOperation(DispatchContext context, const XMLNode& operation, std::string key,
                                               std::shared_ptr<GroupWiseSession> session, RequestZone timeZone,
                                               AnswerMemory* answer, std::uint64_t* changesAtStart);

// The answer for an operation no service handles: ErrorInvalidOperation, named after it, in
// the shape the schema gives its response (see operationError).
std::string invalidOperation(const std::string& name);

// How many ids, folders or item changes one operation may name in its lists (limits::namedIDs): a
// request beyond it is refused whole, before anything is read: one message with
// ErrorInvalidRequest.
inline constexpr std::size_t maxNamedIDs = limits::namedIDs;
// That refusal, or none when the operation stays within it.
std::optional<std::string> refuseTooManyIDs(const XMLNode& operation);

}  // namespace kw
