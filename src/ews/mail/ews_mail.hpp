// The mail item service: FindItem, SyncFolderItems, GetItem and GetAttachment, and the writer
// of the EWS Message element they share. A plain value made per request from what the dispatch
// table hands over (the session, the folder tree with address books, the sync window, the
// user's identity); it keeps nothing between requests.
//
// Calendar, task and contact folders and items are not mail: the operations (ews/operations)
// hand them to the services of their kind.
#pragma once

#include "ews/answer_memory.hpp"
#include "ews/ews_shape.hpp"
#include "ews/ews_xml.hpp"
#include "ews/folder_tree.hpp"
#include "ews/limits.hpp"
#include "ews/request_times.hpp"
#include "groupwise/models.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kw {

namespace asio = boost::asio;

class GroupWiseSession;
struct EWSRequest;

class EWSMail {
 public:
  // The answer of a GetItem, GetAttachment or FindItem stops growing once it is longer than this:
  // every id or folder after that point is answered with ErrorDataSizeLimitExceeded instead of
  // being fetched, so that naming a large attachment a thousand times costs one bound, not
  // gigabytes. The first is always fetched, whatever its size, so a single large mail stays
  // readable; an answer is therefore at most this plus its largest item. A client can ask again
  // for what was refused.
  static constexpr std::size_t maxAnswerBytes = limits::answerBytes;

  EWSMail(std::shared_ptr<GroupWiseSession> session, FolderTree tree, std::int64_t syncWindow, GWIdentity identity,
          std::size_t answerLimit = maxAnswerBytes, AnswerMemory* answer = nullptr);
  explicit EWSMail(const EWSRequest& request);

  GroupWiseSession& session() const { return *session_; }
  const std::shared_ptr<GroupWiseSession>& sharedSession() const { return session_; }
  const FolderTree& tree() const { return tree_; }
  std::int64_t syncWindow() const { return syncWindow_; }
  const GWIdentity& identity() const { return identity_; }
  std::size_t answerLimit() const { return answerLimit_; }
  // The request's TimeZoneContext; none in tests.
  const RequestZone& timeZone() const { return timeZone_; }

  // Each takes the operation element of the SOAP body and returns its whole response element.
  // A GroupWise failure that is not one item's or one folder's own ends the operation (thrown).
  asio::awaitable<std::string> findItem(const XMLNode& request) const;         // find_item.cpp
  asio::awaitable<std::string> syncFolderItems(const XMLNode& request) const;  // sync_folder_items.cpp
  asio::awaitable<std::string> getItem(const XMLNode& request) const;          // get_item.cpp
  asio::awaitable<std::string> getAttachment(
      const XMLNode& request) const;  // get_attachment.cpp; throws only when busy

  // One t:Message element (message_writer.cpp). The short form (FindItem, SyncFolderItems) with
  // the listed folder's id; the detailed form (GetItem) without one, with body, attachments,
  // recipients and, when asked for, the MIME content.
  std::string messageXML(const GWItem& item, const std::optional<std::string>& folderID, const EWSShape& shape,
                         bool detailed) const;
  // With `spliced`, the MIME content and the body are not written but spliced into the answer
  // there, made from the item as the answer goes out.
  void appendMessageXML(std::string& out, const GWItem& item, const std::optional<std::string>& folderID,
                        const EWSShape& shape, bool detailed,
                        const std::shared_ptr<const GWItem>* spliced = nullptr) const;
  // The room a detailed Message element of `item` takes beyond its short parts: the body and
  // the MIME content as written, or with `spliced` what its long parts hold besides the item
  // (message_writer.cpp).
  static std::size_t detailedMessageRoom(const GWItem& item, const EWSShape& shape, bool spliced = false);
  // Makes the answer's share of the answer budget at least `bytes`, waiting a moment for room
  // (nothing when the request's answer is not counted). Throws http::AnswerBudgetExhausted.
  asio::awaitable<void> holdAnswer(std::size_t bytes) const;
  // The length of the answer written so far into `out`, with the parts spliced into it.
  std::size_t answerSize(const std::string& out) const;

 private:
  std::shared_ptr<GroupWiseSession> session_;
  FolderTree tree_;
  std::int64_t syncWindow_;
  GWIdentity identity_;
  std::size_t answerLimit_;  // maxAnswerBytes but in tests
  RequestZone timeZone_;
  AnswerMemory* answer_ = nullptr;  // what the request's answer holds
};

// The date of a mail wherever mails are ordered or compared: delivered, else created, else the
// epoch.
TimePoint mailDate(const GWItem& item);

}  // namespace kw
