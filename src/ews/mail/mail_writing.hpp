// Writing mail: CreateItem of messages (saved as drafts or sent), SendItem of saved drafts, and
// the draft update that UpdateItem hands over. A plain value made per request (the session and
// the GroupWise id of the user's drafts folder); it keeps nothing between requests.
//
// Every operation reports each item's failure inside its answer and never throws: a message
// that may have gone out to GroupWise is never sent a second time by the endpoint's retry after
// an invalid session.
//
// Files: messages.cpp (mail from EWS items), drafts.cpp (saving and updating drafts),
// sending.cpp (sending mail and drafts).
#pragma once

#include "ews/limits.hpp"
#include "groupwise/session_fwd.hpp"
#include "mail/mime_message.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct EWSRequest;

struct MailWriting {
  std::shared_ptr<GroupWiseSession> session;
  std::optional<std::string> draftsFolderID;  // the distinguished drafts folder's GroupWise id
  // How many bytes of attachments a draft may hold to be sent or changed (smaller in tests).
  std::size_t draftAttachmentLimit = limits::draftAttachmentBytes;

  MailWriting(std::shared_ptr<GroupWiseSession> session, std::optional<std::string> draftsFolderID)
      : session(std::move(session)), draftsFolderID(std::move(draftsFolderID)) {}
  // The request's session and the drafts folder of its tree.
  explicit MailWriting(const EWSRequest& request);

  // CreateItem's answer for messages: each saved as a draft (in the folder the request names,
  // else the drafts folder), one message per item. The request element must outlive the call.
  asio::awaitable<std::string> saveDrafts(const XMLNode& request, std::vector<const XMLNode*> items) const;
  // CreateItem's answer for messages to be sent: each sent, one message per item.
  asio::awaitable<std::string> sendMessages(std::vector<const XMLNode*> items) const;
  // The whole SendItem answer: each named draft read, sent and purged.
  asio::awaitable<std::string> sendItem(const XMLNode& request) const;
  // One UpdateItem response message for a change of the draft `id`: the changed draft is written
  // as a new draft in the old one's folder, and the old one purged only once the new one exists.
  // The new id goes back. With `send` (a MessageDisposition that sends) the changed draft is
  // sent instead, and the old one purged once GroupWise took it; no id goes back.
  // None, with nothing written, when `id` is an item GroupWise does not mark a draft and `send`
  // is not set (the caller changes it as any other item); such an item to be sent is refused.
  asio::awaitable<std::optional<std::string>> updateDraft(std::string id, const XMLNode& change,
                                                          bool send = false) const;
  // Sends the draft `id` as `message`, and purges the draft once GroupWise took the mail. The
  // failure when it did not (printed; the draft is left alone).
  asio::awaitable<std::exception_ptr> sendDraft(std::string id, MIMEMessage message) const;

  // The Mailbox children of a recipient list element (none: empty), those with an address.
  // MIMEMessage::BeyondLimits, before any is read, for a list of more than
  // MIMEMessage::maxRecipients.
  static std::vector<MIMEMessage::Address> addresses(const XMLNode* list);
  // MimeContent that is not Base64 or holds no bytes. Refused rather than read as the XML
  // fields or as an empty message: an element holding only MimeContent would become a blank
  // message (a draft update would wipe the draft).
  struct InvalidMimeContent : std::runtime_error {
    InvalidMimeContent() : std::runtime_error("MimeContent is not Base64") {}
  };

  // A message from an EWS Message (or Item) element: its MimeContent when it has one, with the
  // recipient lists the MIME text leaves empty taken from the XML; else the XML fields.
  // InvalidMimeContent for MimeContent that is not Base64 (a character other than the alphabet,
  // its padding and white space, or text that does not decode) or that holds no bytes;
  // MIMEMessage::BeyondLimits for a message beyond MIMEMessage's bounds, recipients of the MIME
  // text and the XML counted together.
  static MIMEMessage mail(const XMLNode& item);
  // The response message (of "CreateItem" or "UpdateItem") refusing such a message.
  static std::string refusal(std::string_view operation, const MIMEMessage::BeyondLimits& beyond);
  static std::string refusal(std::string_view operation, const InvalidMimeContent& invalid);
  // The message of one CreateItem item; none, with the refusal added to `messages`, for one
  // beyond the bounds or with invalid MimeContent.
  static std::optional<MIMEMessage> createdMail(const XMLNode& item, std::vector<std::string>& messages);

 private:
  // The text refusing a draft whose attachments are beyond draftAttachmentLimit.
  std::string draftTooLarge() const;
  // The text answering a send that failed: `refusal` and the failure's description when
  // GroupWise refused the mail (or it never reached GroupWise), else a text saying that it may
  // have gone out, so that nobody sends it again unawares.
  static std::string sendFailure(const std::exception_ptr& failure, std::string_view refusal);
  // The response message (of "SendItem" or "UpdateItem") for an id that names no draft: refused
  // for an item that is not one, ErrorItemNotFound for one GroupWise no longer has (sent and
  // purged by an earlier request, say); none for other failures of the read.
  static std::optional<std::string> noDraft(std::string_view operation, const std::exception_ptr& readFailure);
};

}  // namespace kw
