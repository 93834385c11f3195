// The item creation service: CreateItem of mail, appointments and meeting responses, SendItem of
// saved drafts, and the draft update that UpdateItem hands over. A plain value made per request
// (the session and the GroupWise ids of the user's calendar and drafts folders); it keeps nothing
// between requests.
//
// Every operation reports each item's failure inside its answer and never throws: a message
// that may have gone out to GroupWise is never sent a second time by the endpoint's retry after
// an invalid session.
//
// Files: create_item.cpp (the dispatch's router and this service's), messages.cpp (mail from
// EWS items), drafts.cpp (saving and updating drafts), sending.cpp (sending mail and drafts),
// appointments.cpp, recurrence.cpp, meeting_responses.cpp.
#pragma once

#include "ews/ews_xml.hpp"
#include "ews/request_times.hpp"
#include "groupwise/session.hpp"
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

struct EWSCreate {
  std::shared_ptr<GroupWiseSession> session;
  std::optional<std::string> calendarFolderID;  // the distinguished calendar's GroupWise id
  std::optional<std::string> draftsFolderID;    // the distinguished drafts folder's GroupWise id
  // How many bytes of attachments a draft may hold to be sent or changed: all of them are held at
  // once, and again as the Base64 of the item written.
  std::size_t draftAttachmentLimit = EWSXML::answerBound;
  // The zone of the request's TimeZoneContext, for times without an offset.
  RequestZone timeZone;

  EWSCreate(std::shared_ptr<GroupWiseSession> session, std::optional<std::string> calendarFolderID,
            std::optional<std::string> draftsFolderID)
      : session(std::move(session)),
        calendarFolderID(std::move(calendarFolderID)),
        draftsFolderID(std::move(draftsFolderID)) {}
  // The request's session and the calendar and drafts folders of its tree.
  explicit EWSCreate(const EWSRequest& request);

  // The whole CreateItem answer: appointments, meeting responses, drafts or sent mail, one
  // message per item. The request element must outlive the call.
  asio::awaitable<std::string> createItem(const XMLNode& request) const;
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

  // EWS LegacyFreeBusyStatus -> GroupWise accept level ("Busy" for anything unknown or none).
  static std::string acceptLevel(std::optional<std::string_view> status);
  // The Attendee children of a RequiredAttendees or OptionalAttendees element, those with an
  // address; duplicates kept.
  // BeyondLimits for a list of more than MIMEMessage::maxRecipients attendees.
  static std::vector<MIMEMessage::Address> attendees(const XMLNode* list);
  // The message for a meeting of more attendees than MIMEMessage::maxRecipients.
  static std::string tooManyAttendees(std::string_view operation);
  // The GroupWise recurrence rule of an EWS Recurrence element, or none for a series GroupWise
  // cannot be given (relative patterns, no pattern, a day of the month other than a number from
  // 1 to 31). Whatever the client wrote in it is escaped or checked.
  static std::optional<std::string> groupWiseRule(const XMLNode& recurrence);

  // The comment of a meeting response that proposes another time: the German sentence naming
  // the time on the gateway's clock, an empty line, then the notes.
  static std::string proposalComment(TimePoint start, TimePoint end, std::string_view notes);

 private:
  asio::awaitable<std::string> saveDrafts(const XMLNode& request, std::vector<const XMLNode*> items) const;
  asio::awaitable<std::string> sendMessages(std::vector<const XMLNode*> items) const;
  asio::awaitable<std::string> createAppointments(const XMLNode& request, std::vector<const XMLNode*> items) const;
  asio::awaitable<std::string> answerInvitations(std::vector<const XMLNode*> items) const;
  // The calendar a CreateItem names with a folder id, else the user's calendar.
  std::optional<std::string> targetCalendar(const XMLNode& request) const;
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
