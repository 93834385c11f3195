// libFuzzer target: what the POA answers. The first byte picks one EWS request (folder lists,
// mail lists, GetItem with MIME content, attachments, a calendar view, tasks, contacts,
// ResolveNames, the out-of-office settings, free/busy, changes that read the item first, sending
// a draft, creating and deleting items);
// the rest is the POA's answer to every GroupWise call that request makes, the login included:
// a SOAP envelope whose Body holds one response element per method, of which the session takes
// the first of the method's name, as it does with a real answer. A synchronisation runs twice,
// the second time with the state of its first answer and, when the input holds a second
// document after "<!-- second answer -->", with that one as the POA's answers.
//
// The request runs through the real endpoint, session pool, session (with the parse limits of
// GroupWise answers), GroupWise readers and EWS writers. Only the HTTPS client is this file's
// own: it answers every call with the input, at most maxCalls times per input (a POA that keeps
// sending full pages is bounded by the gateway's own limits, which only cost time here).
// GetUserAvailability is called on its service directly, with polls that do not wait.
// Every answer the endpoint gives must be a well-formed document; a crash, a sanitizer report,
// a hang or runaway memory is a fault of the gateway.
#include "ews/availability/availability.hpp"
#include "ews/endpoint/ews_endpoint.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "groupwise/session_pool.hpp"
#include "platform/https_client.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The answer every call of the current input gets, and how many calls it has had.
struct PoaAnswers {
  std::string_view document;
  int calls = 0;
};
PoaAnswers poa;
constexpr int maxCalls = 300;

}  // namespace

// The stand-in for the HTTPS client towards the POA.
namespace kw::http {

struct HttpsClient::Pool {
  HttpsClientSettings settings;
};

HttpsClient::HttpsClient(const asio::any_io_executor&, std::shared_ptr<const net::TlsClientConfig>,
                         HttpsClientSettings settings)
    : pool_(std::make_shared<Pool>(Pool{std::move(settings)})) {}

HttpsClient::~HttpsClient() = default;

asio::awaitable<ClientResponse> HttpsClient::send(ClientRequest) {
  if (++poa.calls > maxCalls) throw TransportError(TransportFailure::networkConnectionLost, "no more answers");
  ClientResponse response;
  response.status = 200;
  response.body.assign(poa.document);
  co_return response;
}

HttpsClient::Statistics HttpsClient::statistics() const { return {}; }

const HttpsClientSettings& HttpsClient::settings() const { return pool_->settings; }

}  // namespace kw::http

namespace {

using namespace kw;

const std::string user = "anna";
const std::string password = "Elbe-Anna-25";

std::string id(std::string_view kind, std::string_view value) { return EWSId::encode(kind, value); }

std::string itemShape(std::string_view base, std::string_view extra = "") {
  return "<m:ItemShape><t:BaseShape>" + std::string(base) + "</t:BaseShape>" + std::string(extra) + "</m:ItemShape>";
}

std::string parent(std::string_view distinguished) {
  return "<m:ParentFolderIds><t:DistinguishedFolderId Id=\"" + std::string(distinguished) + "\"/></m:ParentFolderIds>";
}

std::string findItem(std::string_view folder, std::string_view shape, std::string_view view = "") {
  return "<m:FindItem Traversal=\"Shallow\">" + itemShape(shape) + std::string(view) + parent(folder) + "</m:FindItem>";
}

std::string syncItems(std::string_view folder) {
  return "<m:SyncFolderItems>" + itemShape("AllProperties") + "<m:SyncFolderId><t:DistinguishedFolderId Id=\"" +
         std::string(folder) +
         "\"/></m:SyncFolderId><m:MaxChangesReturned>100</m:MaxChangesReturned></m:SyncFolderItems>";
}

std::string getItem(std::string_view shape, std::string_view ids) {
  return "<m:GetItem>" + std::string(shape) + "<m:ItemIds>" + std::string(ids) + "</m:ItemIds></m:GetItem>";
}

std::string itemId(std::string_view kind, std::string_view value) {
  return "<t:ItemId Id=\"" + id(kind, value) + "\"/>";
}

std::string updateItem(std::string_view kind, std::string_view value, std::string_view updates) {
  return "<m:UpdateItem ConflictResolution=\"AutoResolve\" MessageDisposition=\"SaveOnly\" "
         "SendMeetingInvitationsOrCancellations=\"SendToNone\"><m:ItemChanges><t:ItemChange>" +
         itemId(kind, value) + "<t:Updates>" + std::string(updates) +
         "</t:Updates></t:ItemChange></m:ItemChanges></m:UpdateItem>";
}

const std::string mailID = "anna.m2:anna.mailbox";
const std::string appointmentID = "anna.a1:anna.calendar";
const std::string taskID = "anna.t1:anna.checklist";
const std::string contactID = "anna.book|c-weiss:anna.book";
const std::string draftID = "anna.d1:anna.drafts";
const std::string availabilityMarker = "GetUserAvailabilityRequest";

// The EWS requests an input may pick (new ones go at the end: the first byte of the corpus's
// inputs keeps its meaning).
const std::vector<std::string>& scenarios() {
  static const std::vector<std::string> all{
      "<m:FindFolder Traversal=\"Deep\"><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>" +
          parent("msgfolderroot") + "</m:FindFolder>",
      "<m:SyncFolderHierarchy><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>"
      "</m:SyncFolderHierarchy>",
      "<m:GetFolder><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape><m:FolderIds>"
      "<t:DistinguishedFolderId Id=\"inbox\"/><t:DistinguishedFolderId Id=\"calendar\"/>"
      "<t:DistinguishedFolderId Id=\"contacts\"/><t:DistinguishedFolderId Id=\"tasks\"/>"
      "<t:DistinguishedFolderId Id=\"notes\"/><t:DistinguishedFolderId Id=\"root\"/></m:FolderIds></m:GetFolder>",
      findItem("inbox", "Default",
               "<m:IndexedPageItemView MaxEntriesReturned=\"60\" Offset=\"0\" BasePoint=\"Beginning\"/>"),
      findItem("inbox", "AllProperties"),
      syncItems("inbox"),
      getItem(
          itemShape("AllProperties", "<t:IncludeMimeContent>true</t:IncludeMimeContent><t:BodyType>HTML</t:BodyType>"),
          itemId("I", mailID)),
      getItem(itemShape("Default", "<t:BodyType>Text</t:BodyType>"), itemId("I", mailID) + itemId("C", appointmentID)),
      "<m:GetAttachment><m:AttachmentIds><t:AttachmentId Id=\"" + id("A", "anna.m2.a0") +
          "\"/></m:AttachmentIds></m:GetAttachment>",
      findItem("calendar", "AllProperties",
               "<m:CalendarView StartDate=\"2025-01-01T00:00:00Z\" EndDate=\"2026-01-01T00:00:00Z\"/>"),
      syncItems("calendar"),
      getItem(itemShape("AllProperties"), itemId("I", appointmentID)),
      findItem("tasks", "AllProperties"),
      syncItems("tasks"),
      getItem(itemShape("AllProperties"), itemId("I", taskID)),
      findItem("contacts", "AllProperties"),
      syncItems("contacts"),
      getItem(itemShape("AllProperties"), itemId("K", contactID)),
      "<m:ResolveNames ReturnFullContactData=\"true\"><m:UnresolvedEntry>ben</m:UnresolvedEntry></m:ResolveNames>",
      findItem("notes", "AllProperties"),
      "<m:GetUserOofSettingsRequest><t:Mailbox><t:Address>anna.baecker@kestrowin.test</t:Address></t:Mailbox>"
      "</m:GetUserOofSettingsRequest>",
      "<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>anna.baecker@kestrowin.test</t:Address></t:Mailbox>"
      "<t:UserOofSettings><t:OofState>Scheduled</t:OofState><t:ExternalAudience>All</t:ExternalAudience>"
      "<t:Duration><t:StartTime>2025-03-20T00:00:00Z</t:StartTime><t:EndTime>2025-03-28T00:00:00Z</t:EndTime></t:Duration>"
      "<t:InternalReply><t:Message>Bin weg</t:Message></t:InternalReply></t:UserOofSettings></m:SetUserOofSettingsRequest>",
      updateItem("I", taskID,
                 "<t:SetItemField><t:FieldURI FieldURI=\"task:Status\"/><t:Task><t:Status>Completed</t:Status></t:Task>"
                 "</t:SetItemField><t:DeleteItemField><t:FieldURI FieldURI=\"task:DueDate\"/></t:DeleteItemField>"),
      updateItem(
          "I", appointmentID,
          "<t:SetItemField><t:FieldURI FieldURI=\"calendar:Location\"/><t:CalendarItem><t:Location>Elbe</t:Location>"
          "</t:CalendarItem></t:SetItemField>"),
      updateItem("K", contactID,
                 "<t:DeleteItemField><t:IndexedFieldURI FieldURI=\"contacts:PhoneNumber\" FieldIndex=\"MobilePhone\"/>"
                 "</t:DeleteItemField><t:SetItemField><t:FieldURI FieldURI=\"contacts:JobTitle\"/><t:Contact>"
                 "<t:JobTitle>Chef</t:JobTitle></t:Contact></t:SetItemField>"),
      "<m:GetUserAvailabilityRequest><t:TimeZone><t:Bias>-60</t:Bias><t:StandardTime><t:Bias>0</t:Bias>"
      "<t:Time>03:00:00</t:Time><t:DayOrder>5</t:DayOrder><t:Month>10</t:Month><t:DayOfWeek>Sunday</t:DayOfWeek>"
      "</t:StandardTime><t:DaylightTime><t:Bias>-60</t:Bias><t:Time>02:00:00</t:Time><t:DayOrder>5</t:DayOrder>"
      "<t:Month>3</t:Month><t:DayOfWeek>Sunday</t:DayOfWeek></t:DaylightTime></t:TimeZone><m:MailboxDataArray>"
      "<t:MailboxData><t:Email><t:Address>anna.baecker@kestrowin.test</t:Address></t:Email></t:MailboxData>"
      "<t:MailboxData><t:Email><t:Address>ben.krueger@kestrowin.test</t:Address></t:Email></t:MailboxData>"
      "</m:MailboxDataArray><t:FreeBusyViewOptions><t:TimeWindow><t:StartTime>2025-03-10T00:00:00</t:StartTime>"
      "<t:EndTime>2025-03-17T00:00:00</t:EndTime></t:TimeWindow><t:RequestedView>Detailed</t:RequestedView>"
      "</t:FreeBusyViewOptions></m:GetUserAvailabilityRequest>",
      "<m:SendItem SaveItemToFolder=\"true\"><m:ItemIds>" + itemId("I", draftID) + "</m:ItemIds></m:SendItem>",
      "<m:CreateItem MessageDisposition=\"SaveOnly\"><m:SavedItemFolderId><t:DistinguishedFolderId Id=\"drafts\"/>"
      "</m:SavedItemFolderId><m:Items><t:Message><t:Subject>Entwurf</t:Subject><t:Body BodyType=\"HTML\">&lt;p&gt;Hallo"
      "&lt;/p&gt;</t:Body><t:ToRecipients><t:Mailbox><t:EmailAddress>ben.krueger@kestrowin.test</t:EmailAddress>"
      "</t:Mailbox></t:ToRecipients></t:Message></m:Items></m:CreateItem>",
      "<m:CreateItem SendMeetingInvitations=\"SendToAllAndSaveCopy\"><m:SavedItemFolderId><t:DistinguishedFolderId "
      "Id=\"calendar\"/></m:SavedItemFolderId><m:Items><t:CalendarItem><t:Subject>Serie</t:Subject>"
      "<t:Start>2025-03-24T09:00:00Z</t:Start><t:End>2025-03-24T10:00:00Z</t:End><t:Recurrence><t:WeeklyRecurrence>"
      "<t:Interval>1</t:Interval><t:DaysOfWeek>Monday</t:DaysOfWeek></t:WeeklyRecurrence><t:NumberedRecurrence>"
      "<t:StartDate>2025-03-24</t:StartDate><t:NumberOfOccurrences>5</t:NumberOfOccurrences></t:NumberedRecurrence>"
      "</t:Recurrence><t:RequiredAttendees><t:Attendee><t:Mailbox><t:EmailAddress>ben.krueger@kestrowin.test"
      "</t:EmailAddress></t:Mailbox></t:Attendee></t:RequiredAttendees></t:CalendarItem></m:Items></m:CreateItem>",
      "<m:CreateItem MessageDisposition=\"SendAndSaveCopy\"><m:Items><t:AcceptItem><t:ReferenceItemId Id=\"" +
          id("C", appointmentID) + "\"/></t:AcceptItem></m:Items></m:CreateItem>",
      "<m:CreateItem><m:SavedItemFolderId><t:DistinguishedFolderId Id=\"contacts\"/></m:SavedItemFolderId><m:Items>"
      "<t:Contact><t:GivenName>Eva</t:GivenName><t:Surname>Ernst</t:Surname><t:EmailAddresses><t:Entry "
      "Key=\"EmailAddress1\">eva@example.org</t:Entry></t:EmailAddresses></t:Contact></m:Items></m:CreateItem>",
      "<m:DeleteItem DeleteType=\"MoveToDeletedItems\"><m:ItemIds>" + itemId("I", mailID) + itemId("K", contactID) +
          "</m:ItemIds></m:DeleteItem>",
  };
  return all;
}

std::string envelope(const std::string& operation) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" + std::string(ewsNamespace::soap) +
         "\" xmlns:m=\"" + std::string(ewsNamespace::messages) + "\" xmlns:t=\"" + std::string(ewsNamespace::types) +
         "\"><s:Header><t:RequestServerVersion Version=\"Exchange2016\"/></s:Header><s:Body>" + operation +
         "</s:Body></s:Envelope>";
}

// The gateway wrote a document Outlook could not read. With KW_FUZZ_SHOW set, every answer goes
// to standard error (to look at what an input gives: groupwise_answer_fuzz INPUT).
void requireWellFormed(const std::string& document) {
  static const bool show = std::getenv("KW_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "%s\n", document.c_str());
  try {
    (void)XMLNode::parse(document);
  } catch (const XMLTreeError&) {
    std::abort();
  }
}

// The answer's document when the endpoint answered 200.
asio::awaitable<std::optional<std::string>> viaEndpoint(std::shared_ptr<SessionPool> pool, std::string body) {
  EWSEndpoint endpoint(pool, 200, nullptr, nullptr, nullptr, 0.0);
  http::Request request;
  request.method = "POST";
  request.target = "/EWS/Exchange.asmx";
  request.headers = {{"Authorization", "Basic " + base64Encode(user + ":" + password)}};
  request.attachBodyReader(
      [body = std::move(body)](std::string& into, std::size_t) -> asio::awaitable<void> {
        into = body;
        co_return;
      },
      EWSEndpoint::bodyLimit);
  std::optional<http::Response> response;
  try {
    response = co_await endpoint.handle(request);
  } catch (const std::exception&) {
    // A failure after the new login: the HTTP layer answers 500.
  }
  if (!response || response->status != 200) co_return std::nullopt;
  requireWellFormed(response->body);
  co_return std::move(response->body);
}

// A synchronisation is asked again with the state its first answer gave, as Outlook does; the
// POA then answers with the input's second document.
asio::awaitable<void> synchronisedTwice(std::shared_ptr<SessionPool> pool, std::string operation,
                                        std::string_view second) {
  std::optional<std::string> first = co_await viaEndpoint(pool, envelope(operation));
  if (!first) co_return;
  const auto answer = XMLNode::parse(*first);
  const auto states = answer->descendants("SyncState");
  if (states.empty()) co_return;
  const std::size_t end = operation.rfind("</m:");
  operation.insert(end, "<m:SyncState>" + xmlEscape(states.front()->text) + "</m:SyncState>");
  poa.document = second;
  co_await viaEndpoint(pool, envelope(operation));
}

asio::awaitable<void> availability(std::shared_ptr<SessionPool> pool, std::string body) {
  auto parsed = EWSEndpoint::parseRequest(body);
  if (!parsed) std::abort();
  std::optional<PooledSession> lease;
  try {
    lease = co_await pool->session(user, password);
  } catch (const std::exception&) {
  }
  if (!lease) co_return;
  auto noWait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  EWSAvailability service(lease->session, noWait);
  std::optional<std::string> answer;
  try {
    answer = co_await service.getUserAvailability(*parsed->operation);
  } catch (const std::exception&) {
    // The expired session, which the endpoint answers with a new login.
  }
  if (answer) requireWellFormed(ewsEnvelope(*answer));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The gateway's event lines go to standard output; libFuzzer reports on standard error.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t picked = data[0] % scenarios().size();
  // The answers of a synchronisation's second round follow this comment; without it both rounds
  // get the same.
  constexpr std::string_view secondRound = "<!-- second answer -->";
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = input.find(secondRound);
  const std::string_view second = split == std::string_view::npos ? input : input.substr(split + secondRound.size());
  poa = {input.substr(0, split), 0};
  static const auto tls = std::make_shared<const GroupWiseTLS>(std::nullopt);

  asio::io_context io;
  {
    auto pool = std::make_shared<SessionPool>(io.get_executor(), "https://poa.example.org:7191/soap", tls);
    const std::string& operation = scenarios()[picked];
    bool done = false;
    auto run = operation.starts_with("<m:" + availabilityMarker) ? availability(pool, envelope(operation))
                                                                 : synchronisedTwice(pool, operation, second);
    asio::co_spawn(io, std::move(run), [&done](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
      done = true;
    });
    // The pool keeps a timer for idle sessions: run until the request is answered, then what it
    // left behind (cursors closed in tasks of their own).
    while (!done && io.run_one()) {
    }
    if (!done) std::abort();  // the request waits for something that never comes
    io.poll();
  }
  io.poll();  // the logouts of the pool's sessions
  return 0;
}
