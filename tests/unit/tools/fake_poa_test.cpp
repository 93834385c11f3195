// The project's fake GroupWise POA, seen from outside through a plain HTTPS client: the wire
// rules it enforces, its cursors, and the faults tests can set.
#include "fake-poa/fake_poa.hpp"
#include "fake-poa/fixture.hpp"
#include "fake-poa/wire.hpp"
#include "platform/https_client.hpp"
#include "platform/tls.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <expat.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace kw::fakepoa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two users; "tester" has 120 numbered mails in the mailbox (Mail 000 oldest), three contacts.
std::string fixture() {
  // Items are joined as text, each with a trailing comma, and the last comma goes once the loop is
  // done. Keys and subjects carry the index padded to three digits, so tests can name an item such
  // as t.m005 or expect "Mail 070" without looking it up.
  std::string items;
  for (int i = 0; i < 120; ++i) {
    // One formatted line is 95 characters long for the indexes used here, so it fits with room to
    // spare. A longer template has to stay below 200, because snprintf would cut it off and leave
    // broken JSON.
    char line[200];
    // The delivery times lie one minute apart: index 75 gives 01:15 and index 119 gives 01:59.
    // Order by number and order by delivery are therefore the same, which the cursor and filter
    // tests count on.
    std::snprintf(
        line, sizeof line,
        R"({"key": "t.m%03d", "subject": "Mail %03d", "from": "other", "delivered": "2025-01-01T%02d:%02d:00Z"},)", i,
        i, i / 60, i % 60);
    items += line;
  }
  // JSON allows no comma after the last array element. This needs at least one item in the loop
  // above, since pop_back on an empty string is undefined.
  items.pop_back();
  // The items name no folder and are found in "tester.mailbox". The second user gets no items at
  // all, so a test that sends him a mail can expect exactly that one in his mailbox.
  return R"({"users": [
    {"name": "tester", "password": "geheim-1", "displayName": "Tina Tester", "email": "tina@kestrowin.test",
     "addressBooks": [{"id": "t.book", "name": "Tina", "entries": [
        {"key": "c1", "displayName": "Ärger Anton", "emails": ["anton@example.test"]},
        {"key": "c2", "displayName": "Berta Bauer", "emails": ["berta@example.test"]},
        {"key": "c3", "displayName": "Cäsar Clausen", "emails": ["caesar@example.test"]}]}],
     "items": [)" +
         items + R"(]},
    {"name": "other", "password": "geheim-2", "displayName": "Otto Other", "email": "otto@kestrowin.test"}]})";
}

// The session element has to stand in the types namespace. The wire rules test sends the same
// header in the methods namespace and expects it to be refused.
std::string sessionHeader(const std::string& session) {
  return "<SOAP-ENV:Header><session xmlns=\"" + std::string(ns::types) + "\">" + session +
         "</session></SOAP-ENV:Header>";
}

// An empty header leaves out the SOAP Header element altogether, which is how a login is sent.
// Both arguments go in as they are, without escaping, so they must be well-formed XML already.
std::string envelope(const std::string& header, const std::string& element) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(ns::soap) +
         "\">" + header + "<SOAP-ENV:Body>" + element + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The method element as the gateway writes it.
std::string methodElement(const std::string& method, const std::string& body) {
  // The methods namespace is the default one here, so unprefixed elements in the body belong to
  // it, while types: and xsi: are declared for the body to use. Nothing is put between the tags
  // and the body, so the logged content can be compared with the body character by character.
  return "<" + method + " xmlns=\"" + std::string(ns::methods) + "\"\n    xmlns:types=\"" + std::string(ns::types) +
         "\"\n    xmlns:xsi=\"" + std::string(ns::xsi) + "\">" + body + "</" + method + ">";
}

// The auth element carries a plain type attribute, not xsi:type, unlike the typed elements of the
// other methods. User and password are not escaped, so markup characters in them would break the
// request.
std::string loginElement(const std::string& user, const std::string& password) {
  return "<loginRequest xmlns=\"" + std::string(ns::methods) + "\">\n  <auth xmlns:types=\"" + std::string(ns::types) +
         "\" type=\"types:PlainText\">\n    <types:username>" + user + "</types:username>\n    <types:password>" +
         password +
         "</types:password>\n  </auth>\n  <language>de</language>\n  <version>1.08</version>\n"
         "  <application>kestrowin</application>\n</loginRequest>";
}

// Builds a fault in one expression, so that tables of cases stay readable. Fields not named here
// keep the defaults of Fault; how many calls it applies to is not part of it but an argument of
// setFault.
Fault fault(Fault::Kind kind, int code = 0, std::string text = "", std::chrono::milliseconds delay = {}) {
  Fault f;
  f.kind = kind;
  f.code = code;
  f.text = std::move(text);
  f.delay = delay;
  return f;
}

// An answer taken apart for the checks. `response` points into the tree that `document` owns;
// copies of a Reply share that tree, so the pointer stays valid as long as one of them lives.
struct Reply {
  int http = 0;
  std::string body;
  std::shared_ptr<const XMLNode> document;  // null when the body is no XML
  const XMLNode* response = nullptr;        // the first element in the SOAP Body

  // No response, no status and no code all give nullopt, which compares unequal to every expected
  // code. The text is not trimmed, so the raw status faults can check blanks and line breaks in
  // it.
  std::optional<std::string> code() const {
    const XMLNode* c = response ? response->at({"status", "code"}) : nullptr;
    return c ? std::optional<std::string>(c->text) : std::nullopt;
  }
  // A missing element and an empty one both give "". A test that must tell them apart has to look
  // at `response` itself.
  std::string text(std::initializer_list<std::string_view> path) const {
    const XMLNode* n = response ? response->at(path) : nullptr;
    return n ? n->text : "";
  }
  // Lists the titles in the order of the answer, one per item, so its size is also the number of
  // items. An answer without an items element gives an empty list, just as an empty page does;
  // check the code first where that matters.
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    const XMLNode* items = response ? response->child("items") : nullptr;
    if (!items) return out;
    for (const XMLNode* item : items->children) {
      // Mails have a subject, contacts a display name inside fullName. An item with neither still
      // gets an entry, "?", so that it shows up in the comparison instead of vanishing from the
      // count.
      const XMLNode* title = item->child("subject") ? item->child("subject") : item->at({"fullName", "displayName"});
      out.push_back(title ? title->text : "?");
    }
    return out;
  }
};

// A plain HTTPS client towards the fake, pinned to its certificate.
class Wire {
 public:
  // Each Wire has its own io_context, thread and client, so several of them can wait for answers
  // side by side. The default timeout is far above what an answer of the fake should take; a test
  // that waits for a timeout passes a short one.
  explicit Wire(const FakePoa& poa, std::chrono::milliseconds timeout = 20s)
      : work_(asio::make_work_guard(io_)),
        client_(std::make_shared<http::HttpsClient>(
            io_.get_executor(), std::make_shared<const net::TlsClientConfig>(poa.certificateSHA256()),
            http::HttpsClientSettings{.timeout = timeout})),
        url_(poa.url()),
        thread_([this] { io_.run(); }) {}
  // The order matters. The guard and the client go first, then stop() makes run() return even
  // while a request is still waiting for its answer, and the join keeps the thread from touching
  // members that are about to be destroyed.
  ~Wire() {
    work_.reset();
    client_.reset();
    io_.stop();
    thread_.join();
  }

  // Starts a POST; `soapAction` is the raw header value (none: no header).
  std::future<http::ClientResponse> start(std::optional<std::string> soapAction, std::string body,
                                          std::string url = "") {
    // Does not wait for the answer, so a test can have several requests under way. An empty url
    // means the main address of the fake; redirected logins and the control interface pass their
    // own.
    http::ClientRequest request;
    request.url = url.empty() ? url_ : url;
    request.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
    // The caller supplies the quotes as part of the value, since the wire rules test also has to
    // send it without them.
    if (soapAction) request.headers.push_back({"SOAPAction", *soapAction});
    request.body = std::move(body);
    // A test of the fake, not of the client: a request that meets a kept connection the fake
    // has closed goes once more, whatever its method.
    request.resendable = true;
    // The coroutine runs on the thread of this Wire. With use_future an exception it ends with is
    // kept in the future, so a TransportError appears at get() in the test's own thread.
    return asio::co_spawn(io_, client_->send(std::move(request)), asio::use_future);
  }

  // Turns any HTTP answer into a Reply. Status and raw body are filled in before the parse, so
  // they are there for checks and failure messages even when the body is no XML and both document
  // and response stay null.
  static Reply read(http::ClientResponse response) {
    Reply reply;
    reply.http = response.status;
    reply.body = std::move(response.body);
    try {
      reply.document = XMLNode::parse(reply.body);
      const XMLNode* body = reply.document->child("Body");
      // A SOAP Fault is found the same way as a method's response, because it too is the first
      // element in the Body.
      if (body && !body->children.empty()) reply.response = body->children.front();
    } catch (const XMLTreeError&) {
    }
    return reply;
  }

  // Sends and blocks until the answer is there. A failed transport throws from get(), so the tests
  // of lost connections and timeouts catch it around this call.
  Reply post(std::optional<std::string> soapAction, std::string body, std::string url = "") {
    return read(start(std::move(soapAction), std::move(body), std::move(url)).get());
  }

 private:
  // Members are built in this order. The guard must exist before the thread calls run(), which
  // would otherwise return at once for lack of work, and the thread comes last so that it starts
  // when everything else is ready.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<http::HttpsClient> client_;
  std::string url_;
  std::thread thread_;
};

// GoogleTest builds a new fixture object for each test, so each one starts with a fresh fake: the
// original mailbox, no faults set and counters at zero. Tests may therefore change the mailbox
// freely.
class FakePoaTest : public ::testing::Test {
 protected:
  static FakePoa::Options options() {
    FakePoa::Options o;
    o.fixtureJson = fixture();
    return o;
  }

  // Returns the session id, or "" when the login was refused or redirected. No code is checked
  // here, so a test whose later checks could pass with an empty session should assert that it has
  // one.
  std::string login(const std::string& user = "tester", const std::string& password = "geheim-1") {
    Reply reply = wire.post("\"loginRequest\"", envelope("", loginElement(user, password)));
    return reply.text({"session"});
  }

  // SOAPAction and element name come from the same argument and so agree, as the fake demands.
  // Requests that break this rule on purpose are built by hand with wire.post.
  Reply call(const std::string& method, const std::string& body, const std::string& session) {
    return wire.post("\"" + method + "\"", envelope(sessionHeader(session), methodElement(method, body)));
  }

  // The view asks for subject and fullName together, so subjects() finds a title for mails and
  // contacts alike. The filter is inserted as raw XML after the view; a refused request gives "".
  std::string openCursor(const std::string& session, const std::string& container = "tester.mailbox",
                         const std::string& filter = "") {
    return call("createCursorRequest",
                "<container>" + container + "</container>\n<view>id subject delivered status fullName</view>" + filter,
                session)
        .text({"cursor"});
  }

  // The container has to be the one the cursor was opened on, otherwise the fake answers 59920.
  // That is why reads in the address book pass "t.book" here as well.
  Reply read(const std::string& session, const std::string& cursor, const std::string& position, bool forward,
             int count, const std::string& container = "tester.mailbox") {
    return call("readCursorRequest",
                "<container>" + container + "</container>\n<cursor>" + cursor + "</cursor>\n<forward>" +
                    (forward ? "true" : "false") + "</forward>\n<position>" + position + "</position>\n<count>" +
                    std::to_string(count) + "</count>",
                session);
  }

  // The fake must come before the client, which takes address and certificate from it when it is
  // built. On the way out the order is reversed: the client's thread has ended before the fake
  // goes away.
  FakePoa poa{options()};
  Wire wire{poa};
};

// The same body serves many tests, and the request log is compared with it character by character.
// Its unprefixed elements take the methods namespace from methodElement.
const std::string folderListBody =
    "<parent>folders</parent>\n<view>default count unreadCount</view>\n<recurse>true</recurse>";

// ---------------------------------------------------------------------------------------------
// Wire rules

TEST_F(FakePoaTest, RequestsAreCheckedAgainstTheWireRules) {
  // The session goes into the table below. Were it empty, the cases that expect a refusal could
  // pass for the wrong reason, hence the assertion first.
  std::string session = login();
  ASSERT_FALSE(session.empty());
  const std::string M(ns::methods), T(ns::types), X(ns::xsi);
  const std::string good = methodElement("getFolderListRequest", folderListBody);
  // One request and the code it must get. A soapAction of nullopt sends no such header at all,
  // which is a different case from a wrong value.
  struct Case {
    const char* name;
    std::optional<std::string> soapAction;
    std::string header;
    std::string element;
    std::string expectedCode;
  };
  // Most refused cases differ from an accepted request in one point, so the code can be traced to
  // that point. Breaches of form expect 59905, a missing or unknown session 53505. The unknown
  // method comes with a SOAPAction that matches it, so that 59906 is not hidden behind the
  // SOAPAction rule.
  const Case cases[] = {
      {"as the gateway sends it", "\"getFolderListRequest\"", sessionHeader(session), good, "0"},
      {"SOAPAction without quotes", "getFolderListRequest", sessionHeader(session), good, "59905"},
      {"SOAPAction of another method", "\"getItemRequest\"", sessionHeader(session), good, "59905"},
      {"no SOAPAction", std::nullopt, sessionHeader(session), good, "59905"},
      {"no session header", "\"getFolderListRequest\"", "", good, "53505"},
      {"unknown session", "\"getFolderListRequest\"", sessionHeader("0000"), good, "53505"},
      {"session header in the methods namespace", "\"getFolderListRequest\"",
       "<SOAP-ENV:Header><session xmlns=\"" + M + "\">" + session + "</session></SOAP-ENV:Header>", good, "59905"},
      {"method element in the types namespace", "\"getFolderListRequest\"", sessionHeader(session),
       "<getFolderListRequest xmlns=\"" + T + "\">" + folderListBody + "</getFolderListRequest>", "59905"},
      {"body element in the types namespace", "\"getFolderListRequest\"", sessionHeader(session),
       methodElement("getFolderListRequest", "<types:parent>folders</types:parent><recurse>true</recurse>"), "59905"},
      {"types prefix bound to the methods namespace", "\"markReadRequest\"", sessionHeader(session),
       "<markReadRequest xmlns=\"" + M + "\" xmlns:types=\"" + M +
           "\"><items><types:item>t.m001:tester.mailbox</types:item></items></markReadRequest>",
       "59905"},
      {"xsi:type outside the types namespace", "\"getItemsRequest\"", sessionHeader(session),
       methodElement(
           "getItemsRequest",
           "<container>t.book</container><filter><types:element xsi:type=\"FilterEntry\"><types:op>eq</types:op>"
           "<types:field>@type</types:field><types:value>Contact</types:value></types:element></filter>"),
       "59905"},
      {"type without xsi prefix", "\"getItemsRequest\"", sessionHeader(session),
       methodElement(
           "getItemsRequest",
           "<container>t.book</container><filter><types:element type=\"types:FilterEntry\"><types:op>eq</types:op>"
           "<types:field>@type</types:field><types:value>Contact</types:value></types:element></filter>"),
       "59905"},
      {"unknown method", "\"fetchEverythingRequest\"", sessionHeader(session),
       methodElement("fetchEverythingRequest", ""), "59906"},
      {"login as the gateway sends it (type, not xsi:type)", "\"loginRequest\"", "", loginElement("tester", "geheim-1"),
       "0"},
      {"login with a wrong password", "\"loginRequest\"", "", loginElement("tester", "falsch"), "53273"},
      {"login without auth type", "\"loginRequest\"", "",
       "<loginRequest xmlns=\"" + M + "\"><auth xmlns:types=\"" + T +
           "\"><types:username>tester</types:username><types:password>geheim-1</types:password></auth></loginRequest>",
       "59905"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = wire.post(c.soapAction, envelope(c.header, c.element));
    // A refusal of this kind is an ordinary HTTP 200 answer with the code in its status element.
    // HTTP 500 is kept for requests that are no SOAP, as the next test shows.
    EXPECT_EQ(reply.http, 200);
    ASSERT_NE(reply.response, nullptr) << reply.body;
    // Cuts the method name out of the request: in "<getFolderListRequest xmlns=..." the first
    // blank is at index 21, so 20 characters from index 1 are taken. Refused and unknown methods,
    // too, are answered under the response name that belongs to the request.
    EXPECT_EQ(reply.response->name, responseName(c.element.substr(1, c.element.find_first_of(" >") - 1)));
    EXPECT_EQ(reply.code(), c.expectedCode) << reply.body;
    if (c.expectedCode != "0") {
      EXPECT_EQ(reply.response->child("folders"), nullptr);
    }
  }
}

TEST_F(FakePoaTest, RequestsThatAreNoSOAPGetASOAPFault) {
  // In order: nothing at all, plain text, a document type declaration, a SOAP Body without a
  // method, and an envelope that breaks off. The last two show that being well-formed and having a
  // method element are both required.
  const std::string cases[] = {
      "",
      "kein XML",
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>",
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(ns::soap) + "\"><SOAP-ENV:Body/></SOAP-ENV:Envelope>",
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(ns::soap) + "\"><SOAP-ENV:Body><a>",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    Reply reply = wire.post("\"getItemRequest\"", body);
    // There is no method whose response could carry a status, so the answer is a SOAP Fault, which
    // goes with HTTP 500.
    EXPECT_EQ(reply.http, 500);
    ASSERT_NE(reply.response, nullptr);
    EXPECT_EQ(reply.response->name, "Fault");
  }
  // And it keeps serving.
  EXPECT_FALSE(login().empty());
}

TEST_F(FakePoaTest, LogsEachRequestAsReceived) {
  std::string session = login();
  // Drops the login from the log, so exactly one entry is expected below. The count of logins is
  // separate and survives this, as the last check of the test shows.
  poa.clearRequests();
  call("getFolderListRequest", folderListBody, session);
  auto log = poa.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "getFolderListRequest");
  // The log holds the value without the quotes it was sent with.
  EXPECT_EQ(log[0].soapAction, "getFolderListRequest");
  EXPECT_EQ(log[0].session, session);
  // The logged XML is the inside of the method element as received, line breaks included, without
  // the element's own tags.
  EXPECT_EQ(log[0].methodElementXml, folderListBody);
  EXPECT_EQ(log[0].contentType, "text/xml; charset=utf-8");
  EXPECT_EQ(log[0].port, poa.port());
  EXPECT_EQ(poa.logins(), 1u);
}

// Collects the namespace of every element of an answer, by depth below the SOAP Body.
std::vector<std::pair<int, std::string>> namespacesBelowBody(const std::string& body) {
  // The depth counts from the root: Envelope is 0, Body is 1, and what lies below is recorded with
  // 2 subtracted, so a method's response element has depth 0. XMLNode cannot serve here because it
  // keeps local names and drops the namespaces.
  struct Walk {
    int depth = 0;
    std::vector<std::pair<int, std::string>> seen;
  } walk;
  // With a namespace separator expat reports names as "uri local". A blank is a good separator
  // because a namespace URI has none, so the first blank ends the URI.
  XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
  XML_SetUserData(parser, &walk);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* w = static_cast<Walk*>(data);
        std::string n(name);
        // An element without a namespace has no blank in its name. Then find gives npos and the
        // whole name is recorded, which matches neither expected namespace and so fails the
        // comparison.
        if (w->depth >= 2) w->seen.emplace_back(w->depth - 2, n.substr(0, n.find(' ')));
        ++w->depth;
      },
      [](void* data, const XML_Char*) { --static_cast<Walk*>(data)->depth; });
  bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // A body that does not parse gives an empty list rather than half of one. The caller asserts
  // that the list is not empty, so a broken answer cannot pass.
  if (!ok) walk.seen.clear();
  return walk.seen;
}

TEST_F(FakePoaTest, AnswersKeepTheGroupWiseNamespacesInEveryStyle) {
  // The styles differ in prefixes and declarations but must mean the same. Whatever a test reads
  // through XMLNode is therefore independent of the style.
  for (AnswerStyle style : {AnswerStyle::prefixed, AnswerStyle::defaultNamespace, AnswerStyle::oddPrefixes}) {
    SCOPED_TRACE(static_cast<int>(style));
    poa.setAnswerStyle(style);
    std::string session = login();
    Reply reply = call("getFolderListRequest", folderListBody, session);
    ASSERT_EQ(reply.code(), "0");
    EXPECT_EQ(reply.response->at({"folders"})->children.size(), 11u);
    auto seen = namespacesBelowBody(reply.body);
    ASSERT_FALSE(seen.empty());
    // The response element (0) and its direct children such as folders (1) belong to the methods
    // namespace, everything deeper to the types namespace.
    for (const auto& [depth, uri] : seen) EXPECT_EQ(uri, depth <= 1 ? ns::methods : ns::types) << depth;
    // The folder's xsi:type stays a QName of the types namespace.
    const std::string* type = reply.response->at({"folders"})->children.front()->attribute("type");
    ASSERT_NE(type, nullptr);
    // The prefix inside the attribute value changes with the style, so only the part after it is
    // compared.
    EXPECT_EQ(localPart(*type), "SystemFolder");
  }
  poa.setAnswerStyle(AnswerStyle::prefixed);
  Reply reply = call("getFolderListRequest", folderListBody, login());
  // Fixes the exact characters of the prefixed style, which a comparison of parsed trees would not
  // notice.
  EXPECT_NE(reply.body.find("<gwm:getFolderListResponse><gwm:folders><gwt:folder xsi:type=\"gwt:SystemFolder\">"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Cursors

TEST_F(FakePoaTest, CursorsReadPagesFromEitherEnd) {
  // One read and the page it must give. Comparing the two ends and the size is enough to pin a
  // page, since the mails are numbered without gaps.
  struct Read {
    const char* position;
    bool forward;
    int count;
    std::vector<std::string> firstAndLast;  // subjects of the first and last item; empty: no item
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
  };
  // A cursor stands between two items. Fifty back from the end of 120 leaves it at 70, the next
  // fifty at 20, and the third read finds 20 items instead of 50; after that a page is empty, not
  // an error. Reading ten forward from the start leaves it at 10, so turning back begins with Mail
  // 009 again.
  const Case cases[] = {
      {"backward from the end, newest first",
       {{"end", false, 50, {"Mail 119", "Mail 070"}, 50},
        {"current", false, 50, {"Mail 069", "Mail 020"}, 50},
        {"current", false, 50, {"Mail 019", "Mail 000"}, 20},
        {"current", false, 50, {}, 0}}},
      {"forward from the start, oldest first",
       {{"start", true, 50, {"Mail 000", "Mail 049"}, 50}, {"current", true, 100, {"Mail 050", "Mail 119"}, 70}}},
      {"start and end ignore forward",
       {{"start", false, 2, {"Mail 000", "Mail 001"}, 2}, {"end", true, 2, {"Mail 119", "Mail 118"}, 2}}},
      {"current turns back where the last read stopped",
       {{"start", true, 10, {"Mail 000", "Mail 009"}, 10}, {"current", false, 3, {"Mail 009", "Mail 007"}, 3}}},
      {"count 0 reads the rest", {{"end", false, 0, {"Mail 119", "Mail 000"}, 120}}},
  };
  std::string session = login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a cursor of its own, because the position left by one read is the starting
    // point of a "current" read.
    std::string cursor = openCursor(session);
    ASSERT_FALSE(cursor.empty());
    for (const auto& r : c.reads) {
      SCOPED_TRACE(r.position);
      Reply reply = read(session, cursor, r.position, r.forward, r.count);
      ASSERT_EQ(reply.code(), "0") << reply.body;
      auto subjects = reply.subjects();
      // Stops here on a wrong size, since the first and last subject of such a page would only
      // repeat the same failure.
      ASSERT_EQ(subjects.size(), r.size);
      if (!subjects.empty()) {
        EXPECT_EQ((std::vector<std::string>{subjects.front(), subjects.back()}), r.firstAndLast);
      }
    }
  }
}

// A move is counted towards the end when positive and stops at either end; the reads after it go
// on from there ("current").
TEST_F(FakePoaTest, CursorsMoveWithoutReading) {
  // Where a move must lead, seen by reading two items in each direction. An empty list means that
  // the cursor stands at that end.
  struct Case {
    const char* seek;
    std::string offset;
    std::vector<std::string> backward, forward;  // two items read each way from there
  };
  // From the end, 120, an offset of -100 leads to 20: backward comes Mail 019, forward Mail 020.
  // Moves beyond 0 or 120 stop there, even with the extreme 32-bit values. In the "current" case
  // with -1 the newest mail has been read, so the cursor goes from 119 to 118.
  const Case cases[] = {
      {"end", "-100", {"Mail 019", "Mail 018"}, {"Mail 020", "Mail 021"}},
      {"end", "0", {"Mail 119", "Mail 118"}, {}},
      {"end", "5", {"Mail 119", "Mail 118"}, {}},
      {"end", "-120", {}, {"Mail 000", "Mail 001"}},
      {"end", "-2147483648", {}, {"Mail 000", "Mail 001"}},
      {"start", "3", {"Mail 002", "Mail 001"}, {"Mail 003", "Mail 004"}},
      {"start", "-3", {}, {"Mail 000", "Mail 001"}},
      {"start", "2147483647", {"Mail 119", "Mail 118"}, {}},
      {"current", "-1", {"Mail 117", "Mail 116"}, {"Mail 118", "Mail 119"}},  // after reading the newest
      {"current", "1000", {"Mail 119", "Mail 118"}, {}},
  };
  std::string session = login();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.seek) + " " + c.offset);
    // Reading moves the cursor as well, so each direction starts over with a new cursor and the
    // same move.
    for (bool forward : {false, true}) {
      std::string cursor = openCursor(session);
      if (std::string(c.seek) == "current") {
        // Without this read "current" would not yet refer to a known place. Reading one item back
        // from the end puts the cursor at 119.
        ASSERT_EQ(read(session, cursor, "end", false, 1).subjects().size(), 1u);
      }
      Reply moved = call("positionCursorRequest",
                         "<container>tester.mailbox</container>\n<cursor>" + cursor + "</cursor>\n<seek>" + c.seek +
                             "</seek>\n<offset>" + c.offset + "</offset>",
                         session);
      ASSERT_EQ(moved.code(), "0") << moved.body;
      EXPECT_EQ(read(session, cursor, "current", forward, 2).subjects(), forward ? c.forward : c.backward);
    }
  }
  // What the schema does not allow is refused.
  std::string cursor = openCursor(session);
  // An unknown seek word, an offset one below the smallest 32-bit number, and no offset at all.
  // The smallest number itself is accepted in the table above.
  for (const char* body : {"<seek>middle</seek>\n<offset>0</offset>", "<seek>end</seek>\n<offset>-2147483649</offset>",
                           "<seek>end</seek>"}) {
    Reply refused = call("positionCursorRequest",
                         "<container>tester.mailbox</container>\n<cursor>" + cursor + "</cursor>\n" + body, session);
    EXPECT_EQ(refused.code(), "59905") << body;
  }
}

TEST_F(FakePoaTest, ACursorPassesOverWhatHasGoneSinceItWasMade) {
  std::string session = login();
  // Both cursors are opened before the mailbox changes; opened afterwards they would not show how
  // a cursor deals with items that disappear.
  std::string mails = openCursor(session), contacts = openCursor(session, "t.book");
  poa.withMailbox([](fakepoa::Mailbox& mailbox) {
    fakepoa::User& tester = *mailbox.user("tester");
    tester.items.erase("t.m118");
    // This mail still exists but lies in another folder, which for a cursor on the mailbox is the
    // same as being gone.
    tester.items.at("t.m116").folders = {"tester.trash"};
    fakepoa::AddressBook& book = *mailbox.personalBook(tester, "t.book");
    std::erase_if(book.entries, [](const fakepoa::Contact& c) { return c.key == "c2"; });
  });
  // A page holds as many as asked while the cursor has them; it is short only at its end.
  EXPECT_EQ(read(session, mails, "end", false, 3).subjects(),
            (std::vector<std::string>{"Mail 119", "Mail 117", "Mail 115"}));
  // Mail 115 was the last one read, so Mail 000 to Mail 114 remain, 115 in number. A count of 0
  // fetches them all.
  EXPECT_EQ(read(session, mails, "current", false, 0).subjects().size(), 115u);
  EXPECT_EQ(read(session, contacts, "start", true, 2, "t.book").subjects(),
            (std::vector<std::string>{"Ärger Anton", "Cäsar Clausen"}));
}

// An item marked in the fixture or through the control interface is listed twice in a row, as
// by a POA whose pages overlap.
TEST_F(FakePoaTest, AnItemListedTwiceComesTwiceInARow) {
  // Checks that the fixture reader knows the mark. The rest of the test sets it on a running fake
  // through the control interface instead.
  EXPECT_TRUE(
      readFixture(R"({"users": [{"name": "a", "password": "x", "items": [{"key": "m", "listedTwice": true}]}]})")
          .user("a")
          ->items.at("m")
          .listedTwice);
  std::string control = poa.url();
  // The control interface is served at the same host and port; the five characters of "/soap" at
  // the end of the address are replaced by its path. It takes JSON without a SOAPAction.
  control.replace(control.rfind("/soap"), 5, "/control/mailbox");
  Reply changed = wire.post(
      std::nullopt, R"({"user": "tester", "changeItems": [{"id": "t.m119:tester.mailbox", "listedTwice": true}]})",
      control);
  ASSERT_EQ(changed.http, 200) << changed.body;
  std::string session = login();
  // The repetition takes up a place in the page: of three entries asked for, two are the same
  // mail.
  EXPECT_EQ(read(session, openCursor(session), "end", false, 3).subjects(),
            (std::vector<std::string>{"Mail 119", "Mail 119", "Mail 118"}));
}

TEST_F(FakePoaTest, CursorsCountDestroyAndStayWithTheirSession) {
  std::string session = login();
  std::string other = login();
  std::string filtered = openCursor(
      session, "tester.mailbox",
      "<filter><types:element xsi:type=\"types:FilterEntry\"><types:op>lte</types:op><types:field>delivered</types:field>"
      "<types:value>2025-01-01T00:09:00Z</types:value></types:element></filter>");
  // The filter takes deliveries up to and including 00:09, that is Mail 000 to Mail 009, ten
  // items.
  EXPECT_EQ(read(session, filtered, "end", false, 50).subjects().size(), 10u);
  std::string contacts = openCursor(session, "t.book");
  EXPECT_EQ(read(session, contacts, "start", true, 50, "t.book").subjects(),
            (std::vector<std::string>{"Ärger Anton", "Berta Bauer", "Cäsar Clausen"}));
  std::string cursor = openCursor(session);
  // The filtered one, the one on the address book and the plain one. The second session has opened
  // none, so the count stays easy to follow to the end of the test.
  EXPECT_EQ(poa.openCursors(), 3u);

  // The other session belongs to the same user, and still the cursor is unknown to it.
  EXPECT_EQ(read(other, cursor, "end", false, 5).code(), "59920");              // another session
  EXPECT_EQ(read(session, cursor, "end", false, 5, "t.book").code(), "59920");  // another container
  EXPECT_EQ(call("createCursorRequest", "<container>nowhere</container>", session).code(), "53511");

  auto destroy = [&](const std::string& c, const std::string& container) {
    return call("destroyCursorRequest", "<container>" + container + "</container><cursor>" + c + "</cursor>", session);
  };
  EXPECT_EQ(destroy(cursor, "tester.mailbox").code(), "0");
  // Destroying a cursor twice is answered like any use of an unknown one, not silently accepted.
  EXPECT_EQ(destroy(cursor, "tester.mailbox").code(), "59920");
  EXPECT_EQ(read(session, cursor, "end", false, 5).code(), "59920");
  // The filtered cursor and the one on the address book are left. The attempt on a container that
  // does not exist has opened nothing.
  EXPECT_EQ(poa.openCursors(), 2u);
  // Logging out ends the cursors of the session.
  wire.post("\"logoutRequest\"",
            envelope(sessionHeader(session), "<logoutRequest xmlns=\"" + std::string(ns::methods) + "\"/>"));
  EXPECT_EQ(poa.openCursors(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Faults

TEST_F(FakePoaTest, FaultsReplaceTheAnswer) {
  using Kind = Fault::Kind;
  // A fault, the HTTP status it must give and a check of the rest of the answer. Only some faults
  // change the HTTP status; the others have to be recognised from the body.
  struct Case {
    const char* name;
    Fault fault;
    int http;
    std::function<void(const Reply&)> check;
  };
  // The raw codes must arrive with their blanks and line break intact. Malformed XML is seen by
  // the missing document, while a delay leaves the answer itself as it would have been.
  const Case cases[] = {
      {"status", fault(Kind::status, 53505, "Session expired"), 200,
       [](const Reply& r) {
         EXPECT_EQ(r.code(), "53505");
         EXPECT_EQ(r.text({"status", "description"}), "Session expired");
         EXPECT_EQ(r.response->child("folders"), nullptr);
       }},
      {"raw code text with blanks", fault(Kind::rawStatusCode, 0, " 53505 "), 200,
       [](const Reply& r) { EXPECT_EQ(r.code(), " 53505 "); }},
      {"raw code text with a line break", fault(Kind::rawStatusCode, 0, "0\n"), 200,
       [](const Reply& r) { EXPECT_EQ(r.code(), "0\n"); }},
      {"missing status", fault(Kind::missingStatus), 200,
       [](const Reply& r) {
         EXPECT_EQ(r.response->name, "getFolderListResponse");
         EXPECT_EQ(r.response->child("status"), nullptr);
       }},
      {"HTTP 500", fault(Kind::http, 500), 500, [](const Reply& r) { EXPECT_EQ(r.response->name, "Fault"); }},
      {"SOAP Fault with 200", fault(Kind::soapFault200), 200,
       [](const Reply& r) { EXPECT_EQ(r.response->name, "Fault"); }},
      {"malformed XML", fault(Kind::malformedXml), 200, [](const Reply& r) { EXPECT_EQ(r.document, nullptr); }},
      {"delay", fault(Kind::delay, 0, "", 20ms), 200, [](const Reply& r) { EXPECT_EQ(r.code(), "0"); }},
  };
  std::string session = login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument limits the fault to one call. The second call after the check has to be
    // answered normally, and the next case starts without a leftover.
    poa.setFault("getFolderListRequest", c.fault, 1);
    Reply reply = call("getFolderListRequest", folderListBody, session);
    EXPECT_EQ(reply.http, c.http);
    c.check(reply);
    // Only for the one call.
    EXPECT_EQ(call("getFolderListRequest", folderListBody, session).code(), "0");
  }
}

TEST_F(FakePoaTest, FaultsApplyPerMethodUntilCleared) {
  std::string session = login();
  // "*" stands for every method without a fault of its own; getItemRequest has one, which takes
  // precedence. Neither has a number of calls, so both last until clearFaults().
  poa.setFault("*", fault(Fault::Kind::status, 2, "alles kaputt"));
  poa.setFault("getItemRequest", fault(Fault::Kind::status, 53511, ""));
  EXPECT_EQ(call("getItemRequest", "<id>t.m001:tester.mailbox</id><view>peek id</view>", session).code(), "53511");
  EXPECT_EQ(call("getFolderListRequest", folderListBody, session).code(), "2");
  EXPECT_EQ(call("getFolderListRequest", folderListBody, session).code(), "2");
  poa.clearFaults();
  EXPECT_EQ(call("getItemRequest", "<id>t.m001:tester.mailbox</id><view>peek id</view>", session).code(), "0");
  // A status fault changes nothing in the mailbox.
  poa.setFault("markReadRequest", fault(Fault::Kind::status, 53505, ""), 1);
  // The answer is a failure, so the mail must not have been marked either: the fault takes the
  // place of the work, not just of the answer.
  call("markReadRequest", "<items><types:item>t.m001:tester.mailbox</types:item></items>", session);
  // The view has "peek" because reading an item without it marks the item read, which would spoil
  // the check that follows.
  Reply item = call("getItemRequest", "<id>t.m001:tester.mailbox</id><view>peek status</view>", session);
  EXPECT_EQ(item.text({"item", "status", "read"}), "0");
}

TEST_F(FakePoaTest, ClosedConnectionsAndAnswersThatNeverComeFailTheClient) {
  std::string session = login();
  // Set without a limit on purpose of the check: the client may send the request a second time,
  // and that attempt has to meet the fault too.
  poa.setFault("getFolderListRequest", fault(Fault::Kind::closeConnection));
  try {
    call("getFolderListRequest", folderListBody, session);
    // Reached when nothing was thrown. The try block is used instead of EXPECT_THROW because the
    // kind of failure inside the exception is checked as well.
    ADD_FAILURE() << "an answer came";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.failure, http::TransportFailure::networkConnectionLost);
  }
  poa.setFault("getFolderListRequest", fault(Fault::Kind::neverAnswer));
  // A client of its own with 300 ms, so the test need not wait for the 20 seconds of the usual
  // one.
  Wire impatient(poa, 300ms);
  try {
    impatient.post("\"getFolderListRequest\"",
                   envelope(sessionHeader(session), methodElement("getFolderListRequest", folderListBody)));
    ADD_FAILURE() << "an answer came";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.failure, http::TransportFailure::timedOut);
  }
  EXPECT_GE(poa.connectionsAccepted(), 3u);
  // The fake still stops at once with an answer held for ever (the destructor of the fixture).
}

TEST_F(FakePoaTest, TheGateHoldsAnswersUntilReleased) {
  std::string session = login();
  poa.setFault("getFolderListRequest", fault(Fault::Kind::gate));
  // Held by pointer, because an io_context can be neither copied nor moved and a vector has to
  // move its elements when it grows. One client per request keeps the three waits independent of
  // each other.
  std::vector<std::unique_ptr<Wire>> clients;
  std::vector<std::future<http::ClientResponse>> pending;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Wire>(poa));
    pending.push_back(
        clients.back()->start("\"getFolderListRequest\"",
                              envelope(sessionHeader(session), methodElement("getFolderListRequest", folderListBody))));
  }
  // Waits until all three requests have reached the gate, at most 2000 times 5 ms, about ten
  // seconds. Without this the next checks could run before the requests arrive and prove nothing.
  for (int i = 0; i < 2000 && poa.heldAtGate() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(poa.heldAtGate(), 3u);
  // A wait of zero only asks whether the answer is there; none may be while the gate is shut.
  for (auto& p : pending) EXPECT_EQ(p.wait_for(0s), std::future_status::timeout);
  // Other methods pass the gate.
  EXPECT_EQ(call("getAddressBookListRequest", "", session).code(), "0");

  poa.releaseGate();
  for (auto& p : pending) EXPECT_EQ(Wire::read(p.get()).code(), "0");
  // Open until the gate is set again.
  EXPECT_EQ(call("getFolderListRequest", folderListBody, session).code(), "0");
  EXPECT_EQ(poa.heldAtGate(), 0u);
}

TEST_F(FakePoaTest, ExpiredSessionsAnswer53505) {
  std::string session = login();
  EXPECT_EQ(call("getFolderListRequest", folderListBody, session).code(), "0");
  poa.expireSessions();
  Reply expired = call("getFolderListRequest", folderListBody, session);
  EXPECT_EQ(expired.code(), "53505");
  std::string fresh = login();
  // The new session must have a new id, otherwise the old one would come back to life with it.
  EXPECT_NE(fresh, session);
  EXPECT_EQ(call("getFolderListRequest", folderListBody, fresh).code(), "0");
}

TEST_F(FakePoaTest, LoginsAreRedirectedAsOftenAsAsked) {
  // Two logins are sent on and the third is accepted. The loop goes to the address named by the
  // fake each time, as a client that follows redirects does.
  poa.redirectLogins(2);
  std::string url = poa.url();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Reply reply = wire.post("\"loginRequest\"", envelope("", loginElement("tester", "geheim-1")), url);
    EXPECT_EQ(reply.code(), "59923");
    // A redirected login opens no session, and further down it does not count as a login either.
    EXPECT_EQ(reply.text({"session"}), "");
    EXPECT_EQ(reply.text({"redirectToHost", "ipAddress"}), "127.0.0.1");
    EXPECT_EQ(reply.text({"redirectToHost", "port"}), std::to_string(poa.redirectPort()));
    url = poa.redirectURL();
  }
  Reply reply = wire.post("\"loginRequest\"", envelope("", loginElement("tester", "geheim-1")), url);
  EXPECT_EQ(reply.code(), "0");
  EXPECT_EQ(reply.text({"userinfo", "name"}), "Tina Tester");
  EXPECT_EQ(reply.text({"userinfo", "email"}), "tina@kestrowin.test");
  EXPECT_EQ(poa.logins(), 1u);
  auto log = poa.requests();
  // Requests to both ports end up in one log, the redirected logins included; the port in each
  // entry tells where it came in.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].port, poa.port());
  EXPECT_EQ(log[2].port, poa.redirectPort());
}

// ---------------------------------------------------------------------------------------------
// The mailbox behind the wire

TEST_F(FakePoaTest, SendingDeliversToUsersAndFilesASentCopy) {
  std::string session = login();
  // The first address is written in capitals and must still reach the user, while the second
  // belongs to nobody here and must not make the sending fail. The length of 8 is that of the
  // Base64 text as it stands in the element.
  Reply sent = call(
      "sendItemRequest",
      "<item xsi:type=\"types:Mail\"><types:source>sent</types:source><types:subject>Grüße &amp; mehr</types:subject>"
      "<types:distribution><types:recipients><types:recipient><types:displayName>Otto</types:displayName>"
      "<types:email>OTTO@kestrowin.test</types:email><types:distType>TO</types:distType></types:recipient>"
      "<types:recipient><types:displayName>Außen</types:displayName><types:email>x@example.test</types:email>"
      "<types:distType>CC</types:distType></types:recipient></types:recipients></types:distribution>"
      "<types:message><types:part contentType=\"text/plain\" length=\"8\">SGFsbG8=</types:part></types:message></item>",
      session);
  ASSERT_EQ(sent.code(), "0") << sent.body;
  std::string sentID = sent.text({"id"});
  // An item id is made of the key and the folder, joined by a colon, so the end of it shows where
  // the copy was filed.
  EXPECT_NE(sentID.find(":tester.sent"), std::string::npos);

  std::string otto = login("other", "geheim-2");
  std::string cursor = openCursor(otto, "other.mailbox");
  Reply inbox = read(otto, cursor, "end", false, 50, "other.mailbox");
  // His mailbox was empty before, so this is the whole list. The escaped ampersand has come back
  // as a plain one.
  ASSERT_EQ(inbox.subjects(), std::vector<std::string>{"Grüße & mehr"});
  const XMLNode* item = inbox.response->at({"items"})->children.front();
  EXPECT_EQ(item->at({"status", "read"})->text, "0");

  // No "peek" in this view, on purpose: the next request checks that this read has marked the
  // mail.
  Reply full = call("getItemRequest", "<id>" + item->child("id")->text + "</id><view>message source</view>", otto);
  EXPECT_EQ(full.text({"item", "message", "part"}), "SGFsbG8=");
  // It was sent with the source "sent"; the copy delivered to the recipient has to say "received".
  EXPECT_EQ(full.text({"item", "source"}), "received");
  // Reading without "peek" marks it read.
  Reply again = call("getItemRequest", "<id>" + item->child("id")->text + "</id><view>peek status</view>", otto);
  EXPECT_EQ(again.text({"item", "status", "read"}), "1");
}

// ---------------------------------------------------------------------------------------------
// Fixtures

TEST(FakePoaFixture, TheSampleMailboxHasWhatTheDemoShows) {
  Mailbox mailbox = readFixture(readSampleMailbox());
  ASSERT_EQ(mailbox.users.size(), 3u);
  User& anna = *mailbox.user("anna");
  // Each flag is raised by any one item or rule that fits, so the sample may grow or be reordered
  // without changing this test.
  bool vacation = false, series = false, invitation = false, htmlCopy = false, inlineImage = false, allDay = false;
  for (const auto& rule : anna.rules) vacation = vacation || rule.type == "VacationRule";
  for (const auto& [key, item] : anna.items) {
    series = series || item.recurrenceKey != 0;
    // The source makes the difference: an appointment the user entered himself would not show the
    // demo an invitation.
    invitation = invitation || (item.type == "Appointment" && item.source == "received");
    allDay = allDay || item.allDay;
    for (const auto& a : item.attachments) {
      htmlCopy = htmlCopy || (a.name == "Text.htm" && a.hidden);
      inlineImage = inlineImage || (!a.contentId.empty() && a.contentType == "image/png");
    }
  }
  EXPECT_TRUE(vacation && series && invitation && htmlCopy && inlineImage && allDay);
  EXPECT_FALSE(anna.books.empty());
  EXPECT_TRUE(mailbox.user("ben")->books.empty());  // the gateway makes his personal book
}

TEST(FakePoaFixture, MistakesNameTheirPlace) {
  // Each broken fixture is paired with a piece of the message, mostly the path to the faulty value
  // with indexes from 0, as in users[0].items[0]. Comparing a piece leaves the rest of the wording
  // free.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "JSON-Objekt"},
      {R"({"users": []})", "users"},
      {R"({"users": [{"name": "a b", "password": "x"}]})", "users[0].name"},
      {R"({"users": [{"name": "a", "password": "x", "items": [{"folder": "Nirgends"}]}]})", "users[0].items[0]"},
      {R"({"users": [{"name": "a", "password": "x", "items": [{"delivered": "gestern"}]}]})",
       "users[0].items[0].delivered"},
      {R"({"users": [{"name": "a", "password": "x", "items": [{"type": "Appointment"}]}]})", "startDate"},
  };
  for (const auto& [json, place] : cases) {
    SCOPED_TRACE(json);
    try {
      readFixture(json);
      // The message of this failure means that the fixture was read although it has a mistake.
      ADD_FAILURE() << "read";
    } catch (const FixtureError& e) {
      EXPECT_NE(std::string(e.what()).find(place), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Questions about change

// The "Modified" and "New" lists name what changed since a startDate the fake itself answered,
// whether the change came through a method, the control interface or a direct edit.
TEST_F(FakePoaTest, TheQuickListsTellWhatChangedSinceTheirStartDate) {
  std::string session = login();
  struct Answer {
    std::string startDate;
    std::vector<std::string> subjects;
  };
  // Asks for one list and returns the titles with the startDate of the answer, which is the
  // `since` of a later question. An empty `since` leaves the element out, and `more` goes in
  // between container and view.
  auto ask = [&](const std::string& list, const std::string& since, const std::string& more = "") {
    std::string body = "<list>" + list + "</list>";
    if (!since.empty()) body += "<types:startDate>" + since + "</types:startDate>";
    Reply reply = call("getQuickMessagesRequest",
                       body + "<container>tester.mailbox</container>" + more + "<view>id subject</view>", session);
    EXPECT_EQ(reply.code(), "0") << reply.body;
    return Answer{reply.text({"startDate"}), reply.subjects()};
  };
  const Answer first = ask("Modified", "");
  EXPECT_EQ(first.subjects.size(), 120u);  // without a startDate: everything
  // 27 characters are the length of a UTC time with six decimals of a second. With the same length
  // every time, comparing two of them as text further down is comparing them in time.
  ASSERT_EQ(first.startDate.size(), 27u) << first.startDate;
  EXPECT_TRUE(ask("Modified", first.startDate).subjects.empty());

  // One change, one removal and one addition in a single direct edit. The lists below must notice
  // them although no method of the protocol was involved.
  poa.withMailbox([](Mailbox& mailbox) {
    User& tester = *mailbox.user("tester");
    tester.items.at("t.m005").subject = "Mail 005 geändert";
    tester.items.erase("t.m007");
    Item added;
    added.key = "t.new";
    added.subject = "Neu";
    added.folders = {"tester.mailbox"};
    added.delivered = "2024-01-01T00:00:00Z";  // an old date does not hide it
    mailbox.addItem(tester, added);
  });
  const Answer second = ask("Modified", first.startDate);
  // The removed t.m007 is not mentioned: the list names items that exist, so a removal cannot be
  // learned from it.
  EXPECT_EQ(second.subjects, (std::vector<std::string>{"Neu", "Mail 005 geändert"}));
  EXPECT_GT(second.startDate, first.startDate);
  EXPECT_EQ(ask("New", first.startDate).subjects, std::vector<std::string>{"Neu"});
  EXPECT_EQ(ask("Modified", first.startDate, "<count>1</count>").subjects.size(), 1u);
  // Asking again with the startDate of the last answer must not repeat what that answer has
  // already told.
  EXPECT_TRUE(ask("Modified", second.startDate).subjects.empty());
  // A startDate of whole seconds, as other clients write it.
  EXPECT_EQ(ask("Modified", "2000-01-01T00:00:00Z").subjects.size(), 120u);
  EXPECT_TRUE(ask("Modified", "2099-01-01T00:00:00Z").subjects.empty());

  // The startDate comes from the types namespace (by reference); one that reads as no moment is
  // refused.
  const char* refused[] = {"<list>Modified</list><startDate>2025-01-01T00:00:00Z</startDate>",
                           "<list>Modified</list><types:startDate>gestern</types:startDate>", "<list>Neueste</list>"};
  for (const char* body : refused) EXPECT_EQ(call("getQuickMessagesRequest", body, session).code(), "59905") << body;
}

// A calendar lists its calendar items, and without a source what the user sent stays out.
TEST_F(FakePoaTest, TheQuickListOfACalendarTakesItsItemsOfEachSourceAsked) {
  poa.withMailbox([](Mailbox& mailbox) {
    User& tester = *mailbox.user("tester");
    // The first element fixes the type as a pair, and the second pair of braces is converted to
    // it. The key serves as subject too, so the results name the item directly.
    for (const auto& [key, source] : {std::pair{"t.own", "personal"}, {"t.sent", "sent"}}) {
      Item appointment;
      appointment.key = key;
      appointment.type = "Appointment";
      appointment.subject = key;
      appointment.source = source;
      appointment.folders = {"tester.calendar"};
      mailbox.addItem(tester, appointment);
    }
  });
  std::string session = login();
  auto subjects = [&](const std::string& more) {
    return call("getQuickMessagesRequest",
                "<list>All</list><container>tester.calendar</container>" + more + "<view>id subject</view>", session)
        .subjects();
  };
  EXPECT_EQ(subjects(""), std::vector<std::string>{"t.own"});
  // The source is a list of words separated by blanks, and an item is listed when its own source
  // is among them.
  EXPECT_EQ(subjects("<source>received sent draft personal</source>").size(), 2u);
  // Both items have one of the sources asked for, but neither is a Mail or a Task, so the two
  // conditions apply together.
  EXPECT_TRUE(subjects("<types>Mail Task</types><source>sent personal</source>").empty());
}

TEST_F(FakePoaTest, AFolderIsAnsweredWithItsCount) {
  std::string session = login();
  // Returns the count as text. `body` says which folder is meant, by id or by folder type, and may
  // narrow the count to types of item.
  auto count = [&](const std::string& body) {
    Reply reply = call("getFolderRequest", body + "<view>id count</view>", session);
    EXPECT_EQ(reply.code(), "0") << reply.body;
    return reply.text({"folder", "count"});
  };
  EXPECT_EQ(count("<id>tester.mailbox</id>"), "120");
  EXPECT_EQ(count("<folderType>Mailbox</folderType>"), "120");
  // The mailbox holds mails alone, so counting appointments gives "0" and not a missing count.
  EXPECT_EQ(count("<id>tester.mailbox</id><types>Appointment</types>"), "0");
  // The count must follow the mailbox as it is at the time of the question, not as it was when the
  // fixture was read.
  poa.withMailbox([](Mailbox& mailbox) { mailbox.user("tester")->items.erase("t.m001"); });
  EXPECT_EQ(count("<id>tester.mailbox</id>"), "119");
  // An unknown folder gets the same code as an unknown container does when a cursor is opened.
  EXPECT_EQ(call("getFolderRequest", "<id>tester.nirgends</id><view>count</view>", session).code(), "53511");
}

}  // namespace
}  // namespace kw::fakepoa
