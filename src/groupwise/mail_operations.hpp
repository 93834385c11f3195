// Writing mail to GroupWise and changing single items there: sending, drafts (stored and read
// back), read flags, trash, purge, move, retract. A message is written as one GroupWise Mail
// item: the plain text as its message part and, when there is an HTML body, that HTML as the
// hidden attachment "Text.htm", GroupWise's place for it.
#pragma once

#include "groupwise/session_fwd.hpp"
#include "mail/mime_message.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kw::gw {

// Sends the message. Fails with status -1 "Keine Empfänger" before any request when it has no
// recipient at all.
asio::awaitable<void> send(GroupWiseSession& session, MIMEMessage message);
// Whether a failure of send() leaves open that GroupWise took the mail: the request may have
// reached it before the connection ended or timed out, or its answer could not be read. False
// for GroupWise's refusals and for failures before anything reached GroupWise.
bool mayHaveBeenSent(const std::exception_ptr& failure);
// Stores the message as a draft in the folder; the new item's id, or none when GroupWise
// answers without one.
asio::awaitable<std::optional<std::string>> createDraft(GroupWiseSession& session, MIMEMessage message,
                                                        std::string folderID);
// A draft whose attachments together hold more bytes than draftMessage was allowed to fetch.
struct DraftTooLarge : std::runtime_error {
  DraftTooLarge() : std::runtime_error("draft attachments beyond the bound") {}
};

// An item that is not a draft (a received or sent mail, say): it is neither sent nor rewritten
// as one.
struct NotADraft : std::runtime_error {
  NotADraft() : std::runtime_error("not a draft") {}
};
// Whether a failure says that GroupWise holds no item of that id (any more); false for none.
bool isItemNotFound(const std::exception_ptr& failure);

// A stored draft as a message again (its attachments fetched one after the other, without
// GroupWise's hidden copy of the HTML body). Fails when any part of it cannot be fetched, and
// with DraftTooLarge when its attachments hold more than `attachmentBytes`: before any is
// fetched when the sizes GroupWise names add up to more, else once the fetched ones do. Fails
// with NotADraft, once the item itself is read and before its attachments are fetched, for an
// item GroupWise does not mark a draft.
asio::awaitable<MIMEMessage> draftMessage(GroupWiseSession& session, std::string id, std::size_t attachmentBytes);

asio::awaitable<void> markRead(GroupWiseSession& session, std::string id, bool read);
asio::awaitable<void> trash(GroupWiseSession& session, std::string id);
// Trashes the item (a failure of that is ignored), then purges it.
asio::awaitable<void> purge(GroupWiseSession& session, std::string id);
asio::awaitable<void> move(GroupWiseSession& session, std::string id, std::string targetFolderID);
// Why a sent item is retracted: a meeting sent anew (the attendees get the new version instead of
// a notice; the organiser's copy is retracted too) or a cancelled one (the attendees get GroupWise's
// notice; the organiser's copy is left to be trashed or purged).
enum class Retraction { resent, cancelled };
asio::awaitable<void> retract(GroupWiseSession& session, std::string id, Retraction why);

// The GroupWise Mail item element for a message; `source` is "sent" or "draft". Throws the
// "Keine Empfänger" error when recipients are required and there are none.
std::string mailItemXML(const MIMEMessage& message, std::string_view source,
                        const std::optional<std::string>& container, bool requireRecipients);

// The folder id held in a GroupWise item id: everything after the first colon; none when there
// is no colon or nothing follows it.
std::optional<std::string> containerOfItem(std::string_view itemID);

}  // namespace kw::gw
