#include "groupwise/mail_operations.hpp"

#include "groupwise/folders_and_items.hpp"
#include "groupwise/item_writing.hpp"
#include "groupwise/session.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/https_client.hpp"
#include "platform/text.hpp"

#include <cstdint>

namespace kw::gw {

namespace {

// GroupWise's "record not found".
constexpr std::int64_t itemNotFoundCode = 53511;

void appendRecipients(std::string& out, const std::vector<MIMEMessage::Address>& list, std::string_view kind) {
  for (const auto& address : list) {
    out += "<types:recipient><types:displayName>";
    appendXMLEscaped(out, address.name.empty() ? address.email : address.name);
    out += "</types:displayName><types:email>";
    appendXMLEscaped(out, address.email);
    out += "</types:email><types:distType>";
    out += kind;
    out += "</types:distType></types:recipient>";
  }
}

std::string itemList(const std::string& id) { return "<items><types:item>" + xmlEscape(id) + "</types:item></items>"; }

std::string containerText(std::string_view id) { return containerOfItem(id).value_or(""); }

}  // namespace

std::string mailItemXML(const MIMEMessage& message, std::string_view source,
                        const std::optional<std::string>& container, bool requireRecipients) {
  std::string recipients;
  appendRecipients(recipients, message.to, "TO");
  appendRecipients(recipients, message.cc, "CC");
  appendRecipients(recipients, message.bcc, "BC");
  if (requireRecipients && recipients.empty()) throw GroupWiseError::status(-1, "Keine Empfänger");

  std::string plain = message.plain ? *message.plain : message.html ? plainFromHTML(*message.html) : std::string();

  // A mail with attachments is mostly their Base64: the item is written into one buffer of its
  // final size and the room of the call's envelope, so that it is held once while it is built and
  // sent.
  std::size_t size = 1024 + GroupWiseSession::envelopeRoom + recipients.size() + message.subject.size() +
                     (plain.size() + 2) / 3 * 4;
  if (message.html) size += 256 + (message.html->size() + 2) / 3 * 4;
  for (const auto& attachment : message.attachments)
    size += 256 + attachment.name.size() + attachment.contentType.size() + (attachment.data.size() + 2) / 3 * 4;
  std::string item;
  item.reserve(size);

  item += "<item xsi:type=\"types:Mail\">";
  if (container) {
    item += "<types:container>";
    appendXMLEscaped(item, *container);
    item += "</types:container>";
  }
  item += "<types:source>";
  item += source;
  item += "</types:source><types:subject>";
  appendXMLEscaped(item, message.subject);
  item += "</types:subject>";
  if (!recipients.empty())
    item += "<types:distribution><types:recipients>" + recipients + "</types:recipients></types:distribution>";
  item += plainTextMessage(plain);

  if (message.html || !message.attachments.empty()) item += "<types:attachments>";
  if (message.html) {
    item +=
        "<types:attachment><types:name>Text.htm</types:name><types:contentType>text/html"
        "</types:contentType><types:size>";
    item += std::to_string(message.html->size());
    item += "</types:size><types:data>";
    appendBase64(item, *message.html);
    item += "</types:data><types:hidden>1</types:hidden></types:attachment>";
  }
  for (const auto& attachment : message.attachments) {
    item += "<types:attachment><types:name>";
    appendXMLEscaped(item, attachment.name);
    item += "</types:name>";
    if (attachment.contentID) {
      item += "<types:contentId>";
      appendXMLEscaped(item, *attachment.contentID);
      item += "</types:contentId>";
    }
    item += "<types:contentType>";
    appendXMLEscaped(item, attachment.contentType);
    item += "</types:contentType><types:size>";
    item += std::to_string(attachment.data.size());
    item += "</types:size><types:data>";
    appendBase64(item, attachment.data);
    item += "</types:data>";
    if (attachment.isInline) item += "<types:hidden>1</types:hidden>";
    item += "</types:attachment>";
  }
  if (message.html || !message.attachments.empty()) item += "</types:attachments>";

  if (message.importance == "High") item += "<types:priority>High</types:priority>";
  if (message.importance == "Low") item += "<types:priority>Low</types:priority>";
  item += "</item>";
  return item;
}

asio::awaitable<void> send(GroupWiseSession& session, MIMEMessage message) {
  std::string item = mailItemXML(message, "sent", std::nullopt, true);
  message = MIMEMessage();  // its attachments are in the item now; not held twice during the call
  co_await session.call("sendItemRequest", std::move(item));
}

bool mayHaveBeenSent(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const GroupWiseError& error) {
    switch (error.kind()) {
      case GroupWiseError::Kind::status:     // GroupWise refused it, or it never left (no recipients)
      case GroupWiseError::Kind::http:       // GroupWise answered, refusing
      case GroupWiseError::Kind::noSession:  // nothing was sent without a session
        return false;
      case GroupWiseError::Kind::invalidResponse: return true;
      case GroupWiseError::Kind::transport:
        // These fail before a connection carries anything; every other one (a lost connection,
        // a time-out) may come after GroupWise has the whole request.
        for (http::TransportFailure never :
             {http::TransportFailure::badURL, http::TransportFailure::unsupportedURL,
              http::TransportFailure::cannotFindHost, http::TransportFailure::cannotConnectToHost,
              http::TransportFailure::secureConnectionFailed, http::TransportFailure::serverCertificateUntrusted})
          if (error.text() == std::to_string(static_cast<int>(never))) return false;
        return true;
    }
  } catch (...) {
  }
  // An answer that could not be read, or a failure of no known kind.
  return true;
}

bool isItemNotFound(const std::exception_ptr& failure) { return statusCode(failure) == itemNotFoundCode; }

asio::awaitable<std::optional<std::string>> createDraft(GroupWiseSession& session, MIMEMessage message,
                                                        std::string folderID) {
  std::string item = mailItemXML(message, "draft", folderID, false);
  message = MIMEMessage();
  GWElement response = co_await session.call("createItemRequest", std::move(item));
  co_return createdID(*response);
}

asio::awaitable<MIMEMessage> draftMessage(GroupWiseSession& session, std::string id, std::size_t attachmentBytes) {
  // A part that cannot be fetched fails the sending: the draft is purged once the mail is out.
  GWItem draft = co_await item(session, id, true, [](const GWItem& read) {
    if (!read.isDraft()) throw NotADraft();  // before its parts are fetched: it may be large
  });
  // All attachments are held at once, and then again as the Base64 of the item written: checked
  // before any is fetched, and again as they arrive, since a size GroupWise names may be 0 or wrong.
  std::size_t named = 0;
  for (const auto& attachment : draft.attachments) {
    if (GWItem::isHiddenHTMLBody(attachment) || attachment.size <= 0) continue;
    if (static_cast<std::uint64_t>(attachment.size) > attachmentBytes - named) throw DraftTooLarge();
    named += static_cast<std::size_t>(attachment.size);
  }
  MIMEMessage message;
  message.subject = draft.subject;
  for (const auto& recipient : draft.recipients) {
    std::string kind = unicodeLower(recipient.kind);
    auto& list = kind == "cc" ? message.cc : kind == "bc" || kind == "bcc" ? message.bcc : message.to;
    list.push_back({recipient.name, recipient.email});
  }
  for (const auto& part : draft.bodyParts) {
    if (unicodeLower(part.contentType).starts_with("text/html")) message.html = repairUTF8(part.data);
    else if (!message.plain) message.plain = repairUTF8(part.data);
  }
  std::size_t fetched = 0;
  for (const auto& attachment : draft.attachments) {
    if (GWItem::isHiddenHTMLBody(attachment)) continue;
    std::string data = co_await gw::attachment(session, attachment.id);
    if (data.size() > attachmentBytes - fetched) throw DraftTooLarge();
    fetched += data.size();
    message.attachments.push_back({attachment.name, attachment.contentType, attachment.contentID,
                                   attachment.hidden && attachment.contentID.has_value(), std::move(data)});
  }
  std::string priority = unicodeLower(draft.priority);
  message.importance = priority == "high" ? "High" : priority == "low" ? "Low" : "Normal";
  co_return message;
}

asio::awaitable<void> markRead(GroupWiseSession& session, std::string id, bool read) {
  co_await session.call(read ? "markReadRequest" : "markUnReadRequest", itemList(id));
}

asio::awaitable<void> trash(GroupWiseSession& session, std::string id) {
  co_await session.call("removeItemRequest",
                        "<container>" + xmlEscape(containerText(id)) + "</container><id>" + xmlEscape(id) + "</id>");
}

asio::awaitable<void> purge(GroupWiseSession& session, std::string id) {
  try {
    co_await trash(session, id);
  } catch (...) {
    // Already gone from its folder, or trash refused: the purge decides.
  }
  co_await session.call("purgeRequest", itemList(id));
}

asio::awaitable<void> move(GroupWiseSession& session, std::string id, std::string targetFolderID) {
  co_await session.call("moveItemRequest", "<id>" + xmlEscape(id) + "</id><container>" + xmlEscape(targetFolderID) +
                                               "</container><from>" + xmlEscape(containerText(id)) + "</from>");
}

asio::awaitable<void> retract(GroupWiseSession& session, std::string id, Retraction why) {
  co_await session.call("retractRequest", itemList(id) + (why == Retraction::resent
                                                              ? "<retractCausedByResend>true</retractCausedByResend>"
                                                                "<retractType>allMailboxes</retractType>"
                                                              : "<retractCausedByResend>false</retractCausedByResend>"
                                                                "<retractType>recipientMailboxes</retractType>"));
}

std::optional<std::string> containerOfItem(std::string_view itemID) {
  std::size_t colon = itemID.find(':');
  if (colon == std::string_view::npos || colon + 1 == itemID.size()) return std::nullopt;
  return std::string(itemID.substr(colon + 1));
}

}  // namespace kw::gw
