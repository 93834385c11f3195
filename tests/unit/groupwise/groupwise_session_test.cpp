// The GroupWise SOAP session against the fake POA over real TLS: what goes on the wire, how
// answers and failures come back, login redirects, the certificate pin, time-outs and the reuse
// of connections.
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::failureOf;
using testing_poa::PoaHarness;
using Fault = fakepoa::Fault;

// The login is the one request here that carries an empty session. The folder list call afterwards
// proves that the session learned from the answer goes into its SOAP header.
TEST(GroupWiseSession, LoginSendsTheRequestWholeAndLearnsTheIdentity) {
  PoaHarness harness;
  auto session = harness.loggedIn();
  EXPECT_EQ(session->displayName(), "Anna Berg");
  EXPECT_EQ(session->email(), "anna@example.org");

  auto logins = harness.requests("loginRequest");
  // A hard assertion, because the lines below index the first request and would read past an empty
  // vector.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].soapAction, "loginRequest");
  EXPECT_EQ(logins[0].session, "");
  // Compared byte for byte, line breaks and indentation included, so a change in the layout of the
  // written login fails here too.
  EXPECT_EQ(logins[0].methodElementXml,
            "\n  <auth xmlns:types=\"http://schemas.novell.com/2005/01/GroupWise/types\" type=\"types:PlainText\">\n"
            "    <types:username>anna</types:username>\n    <types:password>geheim</types:password>\n  </auth>\n"
            "  <language>de</language>\n  <version>1.08</version>\n  <application>kestrowin</application>\n");

  harness.run(gw::folders(*session));
  auto calls = harness.requests("getFolderListRequest");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].soapAction, "getFolderListRequest");
  EXPECT_FALSE(calls[0].session.empty());
  // Searched in the raw body, because the place and the namespace of the session element matter
  // here, not only that a session was read from it.
  EXPECT_NE(
      calls[0].body.find("<SOAP-ENV:Header><session xmlns=\"http://schemas.novell.com/2005/01/GroupWise/types\">"),
      std::string::npos);
}

// For a refused login the description stops after the code. A failed call later in the session
// does append the text of the answer, as the "invalid session" row of the next table shows.
TEST(GroupWiseSession, RefusedLoginIsAStatusErrorWithoutItsText) {
  PoaHarness harness;
  auto session = harness.newSession();
  auto failure = failureOf(harness, session->login("anna", "falsch"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), GroupWiseError::Kind::status);
  // The exact code is left open. The expected description is built from whatever code arrived, so
  // the two only have to agree.
  EXPECT_NE(failure->code(), 0);
  EXPECT_EQ(failure->description(), "GroupWise-Fehler " + std::to_string(failure->code()));
  EXPECT_FALSE(harness.run(session->loggedIn()));
}

TEST(GroupWiseSession, LoginFollowsThreeRedirectsButNotFour) {
  struct Case {
    int redirects;
    bool succeeds;
  };
  // Each case gets its own harness, so the count of login requests starts at zero.
  for (Case c : {Case{1, true}, Case{3, true}, Case{4, false}}) {
    PoaHarness harness;
    harness.poa().redirectLogins(c.redirects);
    auto session = harness.newSession();
    auto failure = failureOf(harness, session->login("anna", "geheim"));
    // One request more than there are redirects, capped at four: 1 redirect gives 2 requests, 3
    // give 4, and 4 also give 4, because the last redirect is no longer followed.
    EXPECT_EQ(harness.requests("loginRequest").size(), static_cast<std::size_t>(std::min(c.redirects + 1, 4)));
    if (c.succeeds) {
      EXPECT_FALSE(failure) << c.redirects;
      // Host and port change, scheme and path stay; later calls go there too.
      EXPECT_EQ(session->endpoint(), harness.poa().redirectURL());
      harness.run(gw::folders(*session));
    } else {
      // The redirect that is not followed comes back as a status error, not as a transport
      // failure.
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind(), GroupWiseError::Kind::status);
      EXPECT_EQ(failure->code(), 59923);
    }
  }
}

// Each case twice: asked plainly, and asked unless the answer is unchanged.
template <class Case, std::size_t N>
std::vector<std::pair<const Case&, bool>> withAndWithoutDigest(const Case (&cases)[N]) {
  // The pairs refer to the caller's array instead of copying it, so the array must outlive the
  // result. The plain run of a case comes directly before its run with the digest.
  std::vector<std::pair<const Case&, bool>> runs;
  for (const Case& c : cases)
    for (bool withDigest : {false, true}) runs.emplace_back(c, withDigest);
  return runs;
}

TEST(GroupWiseSession, AnswersAndFailuresOfACall) {
  struct Case {
    const char* name;
    Fault fault;
    std::optional<GroupWiseError::Kind> kind;  // none: XMLTreeError
    // Compared for the kinds status and http only. In the other rows the 0 is a filler.
    std::int64_t code;
    // Left empty where the wording is not checked.
    std::string description;
  };
  auto fault = [](Fault::Kind kind, int code = 0, std::string text = "") {
    Fault f;
    f.kind = kind;
    f.code = code;
    f.text = std::move(text);
    return f;
  };
  // A status code may have blanks or tabs around it, so " 53505\t" reads as 53505. A line feed is
  // not accepted: "0\n" gives -1 and not 0, so it cannot pass for a zero code. Text that is no
  // number and a missing status give -1 as well.
  const Case cases[] = {
      {"invalid session", fault(Fault::Kind::status, 53505, "Sitzung abgelaufen"), GroupWiseError::Kind::status, 53505,
       "GroupWise-Fehler 53505: Sitzung abgelaufen"},
      {"code with blanks", fault(Fault::Kind::rawStatusCode, 0, " 53505\t"), GroupWiseError::Kind::status, 53505, ""},
      {"code with a line feed", fault(Fault::Kind::rawStatusCode, 0, "0\n"), GroupWiseError::Kind::status, -1, ""},
      {"code not a number", fault(Fault::Kind::rawStatusCode, 0, "null"), GroupWiseError::Kind::status, -1, ""},
      {"missing status", fault(Fault::Kind::missingStatus), GroupWiseError::Kind::status, -1, "GroupWise-Fehler -1"},
      {"empty description", fault(Fault::Kind::status, 2, ""), GroupWiseError::Kind::status, 2, "GroupWise-Fehler 2"},
      {"HTTP 500", fault(Fault::Kind::http, 500), GroupWiseError::Kind::http, 500, "GroupWise antwortet mit HTTP 500"},
      {"HTTP 302 not followed", fault(Fault::Kind::http, 302), GroupWiseError::Kind::http, 302, ""},
      {"SOAP fault with 200", fault(Fault::Kind::soapFault200), GroupWiseError::Kind::invalidResponse, 0,
       "Ungültige Antwort von GroupWise"},
      {"malformed XML", fault(Fault::Kind::malformedXml), std::nullopt, 0, ""},
      {"connection closed", fault(Fault::Kind::closeConnection), GroupWiseError::Kind::transport, 0,
       "Verbindung zu GroupWise fehlgeschlagen: -1005"},
  };
  // One session serves all the rows, so each row also starts from whatever the failures before it
  // left behind.
  PoaHarness harness;
  auto session = harness.loggedIn();
  // Asked with the digest of a good answer, a failure is still a failure.
  const std::string goodDigest = harness.run(gw::foldersIfChanged(*session, "")).digest;
  for (const auto& [c, withDigest] : withAndWithoutDigest(cases)) {
    // Twice: a connection closed without an answer is tried once more on a new one.
    harness.poa().setFault("getFolderListRequest", c.fault, 2);
    bool xmlError = false;
    std::optional<GroupWiseError> failure;
    try {
      if (withDigest) harness.run(gw::foldersIfChanged(*session, goodDigest));
      else harness.run(gw::folders(*session));
    } catch (const GroupWiseError& e) {
      // Copied out of the handler, because the checks come after the faults have been cleared.
      failure = e;
    } catch (const XMLTreeError&) {
      xmlError = true;
    }
    // Two faults were set, but a call that is not sent again uses up only one. The other one would
    // otherwise hit the plain call at the end of this round.
    harness.poa().clearFaults();
    // An XMLTreeError is no GroupWiseError, so there is no kind, code or description to compare.
    if (!c.kind) {
      EXPECT_TRUE(xmlError) << c.name;
      continue;
    }
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->kind(), *c.kind) << c.name;
    if (c.kind == GroupWiseError::Kind::status || c.kind == GroupWiseError::Kind::http) {
      EXPECT_EQ(failure->code(), c.code) << c.name;
    }
    if (!c.description.empty()) {
      EXPECT_EQ(failure->description(), c.description) << c.name;
    }
    // A failed call leaves the session as it was.
    EXPECT_NO_THROW(harness.run(gw::folders(*session))) << c.name;
  }
}

TEST(GroupWiseSession, AnEnvelopeWrittenAroundItsBodyInPlaceIsTheSameAsOneCopied) {
  // A large body (a mail's item) may leave room at its end: the envelope is then written around
  // it inside its buffer. Either way the same bytes go out.
  const std::string element =
      "<parent>folders</parent>\n<view>default count unreadCount</view>\n<recurse>true</recurse>";
  PoaHarness harness;
  // All calls below share this login, so the session in their headers is the same and whole bodies
  // can be compared.
  auto session = harness.loggedIn();
  harness.run(session->call("getFolderListRequest", element));
  const auto reference = harness.requests("getFolderListRequest").back();
  // Makes sure the reference itself holds the element unchanged before the others are measured
  // against it.
  EXPECT_EQ(reference.methodElementXml, element);
  // The envelope without the body: what must fit into the room for the writing in place.
  const std::size_t needed = reference.body.size() - element.size();
  // The middle two rows sit on the boundary: with one byte less than needed the envelope cannot
  // fit around the body, with exactly that many it just does.
  const std::pair<const char*, std::size_t> rooms[] = {
      {"no room", 0},
      {"a byte short", needed - 1},
      {"just the room needed", needed},
      {"the room writers leave", GroupWiseSession::envelopeRoom},
  };
  for (const auto& [name, room] : rooms) {
    std::string body;
    // Reserved before the assignment, so that the text lands in the larger buffer and the spare
    // room stays behind it.
    body.reserve(element.size() + room);
    body = element;
    if (room == 0) body.shrink_to_fit();
    // Moved, not copied: the spare capacity belongs to this buffer, and a copy need not have it.
    harness.run(session->call("getFolderListRequest", std::move(body)));
    EXPECT_EQ(harness.requests("getFolderListRequest").back().body, reference.body) << name;
  }
}

TEST(GroupWiseSession, AnAnswerUnchangedToTheByteIsNotReadAgain) {
  PoaHarness harness;
  auto session = harness.loggedIn();
  // Asked with an empty digest, the call delivers the folders together with the digest for the
  // next question.
  auto first = harness.run(gw::foldersIfChanged(*session, ""));
  ASSERT_TRUE(first.folders);
  EXPECT_EQ(*first.folders, harness.run(gw::folders(*session)));

  // With the digest of the same answer the folders stay unset. That means "unchanged", which a
  // caller must not mistake for an empty folder list.
  auto again = harness.run(gw::foldersIfChanged(*session, first.digest));
  EXPECT_FALSE(again.folders);
  EXPECT_EQ(again.digest, first.digest);

  // Changes the mailbox on the server, behind the session's back, so that the next answer differs
  // from the one the digest was made from.
  harness.poa().withMailbox([](fakepoa::Mailbox& m) {
    m.addFolder(*m.user("anna"), fakepoa::Folder{"anna.neu", "Neu", "anna.root", "", "Folder", false});
  });
  auto changed = harness.run(gw::foldersIfChanged(*session, first.digest));
  ASSERT_TRUE(changed.folders);
  EXPECT_EQ(changed.folders->size(), first.folders->size() + 1);
  EXPECT_NE(changed.digest, first.digest);
}

// Three cases: a session that never logged in has nothing to send, a normal logout sends one
// request and blocks later calls, and a logout without an answer still ends the session.
TEST(GroupWiseSession, LogoutEndsTheSessionEvenWhenThePoaIsGone) {
  PoaHarness harness;
  auto fresh = harness.newSession();
  // An exception leaving this call would fail the test, so logging out without a login has to be
  // harmless.
  harness.run(fresh->logout());
  EXPECT_TRUE(harness.requests("logoutRequest").empty());

  auto session = harness.loggedIn();
  harness.run(session->logout());
  EXPECT_EQ(harness.requests("logoutRequest").size(), 1u);
  auto failure = failureOf(harness, gw::folders(*session));
  ASSERT_TRUE(failure);
  // Recognised on the client's side: the call fails before a request is made, as the empty request
  // list below confirms.
  EXPECT_EQ(failure->kind(), GroupWiseError::Kind::noSession);
  EXPECT_EQ(harness.requests("getFolderListRequest").size(), 0u);  // nothing sent

  auto unreachable = harness.loggedIn();
  harness.poa().setFault("logoutRequest", [] {
    Fault f;
    f.kind = Fault::Kind::closeConnection;
    return f;
  }());
  // The closed connection must not surface as an exception here, unlike with other calls. The
  // session then counts as logged out although no answer came.
  harness.run(unreachable->logout());
  EXPECT_FALSE(harness.run(unreachable->loggedIn()));
}

TEST(GroupWiseSession, CertificatePin) {
  PoaHarness harness;
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string description;  // empty: accepted
  };
  std::string pin = harness.poa().certificateSHA256();
  std::string wrong = pin;
  // Changes only the first digit and keeps it a hex digit, so the pin has the right form and
  // length but another value.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  std::string withColons;
  // Puts a colon before every pair of digits but the first, so "ab12cd" becomes "ab:12:cd".
  for (std::size_t i = 0; i < pin.size(); i += 2) withColons += (i ? ":" : "") + pin.substr(i, 2);
  // toupper is only defined for values of unsigned char and EOF, hence the cast before the call.
  for (auto& ch : withColons) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An empty pin is not the same as no pin. The empty one is compared and matches nothing, which
  // gives -999 as for a wrong pin. Without a pin the self-signed certificate is refused with
  // -1202.
  const Case cases[] = {
      {"matching pin", pin, ""},
      {"pin as typed with colons and capitals", GroupWiseTLS::normalisePin(withColons), ""},
      {"another pin", wrong, "Verbindung zu GroupWise fehlgeschlagen: -999"},
      {"empty pin", std::string(), "Verbindung zu GroupWise fehlgeschlagen: -999"},
      {"self-signed without pin", std::nullopt, "Verbindung zu GroupWise fehlgeschlagen: -1202"},
  };
  for (const auto& c : cases) {
    // Forgets the logins of the accepted rows, so that the check for an empty list below speaks of
    // this row alone.
    harness.poa().clearRequests();
    auto session = std::make_shared<GroupWiseSession>(harness.executor(), harness.poa().url(),
                                                      std::make_shared<const GroupWiseTLS>(c.pin));
    auto failure = failureOf(harness, session->login("anna", "geheim"));
    if (c.description.empty()) {
      EXPECT_FALSE(failure) << c.name;
    } else {
      ASSERT_TRUE(failure) << c.name;
      EXPECT_EQ(failure->description(), c.description) << c.name;
      // The password never reached a server that was not accepted.
      EXPECT_TRUE(harness.requests("loginRequest").empty()) << c.name;
    }
  }
}

TEST(GroupWiseSession, TransportFailureNumbers) {
  PoaHarness harness;
  struct Case {
    const char* name;
    std::string url;
    std::string code;
  };
  // A port nobody listens on: bind one and let it go again.
  std::uint16_t freePort;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // after the number was read, and connections to that port are then refused.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    freePort = acceptor.local_endpoint().port();
  }
  // The top-level domain "invalid" is reserved and never resolves, so the second row does not
  // depend on the network it runs in.
  const Case cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(freePort) + "/soap", "-1004"},
      {"unknown host", "https://host.invalid/soap", "-1003"},
      {"not https", "http://127.0.0.1/soap", "-1002"},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<GroupWiseSession>(harness.executor(), c.url, harness.pinnedTLS());
    auto failure = failureOf(harness, session->login("anna", "geheim"));
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->kind(), GroupWiseError::Kind::transport) << c.name;
    // For transport failures text() is the bare number. The description puts "Verbindung zu
    // GroupWise fehlgeschlagen: " in front of it.
    EXPECT_EQ(failure->text(), c.code) << c.name;
  }
}

TEST(GroupWiseSession, SilenceTimesOut) {
  PoaHarness harness;
  http::HttpsClientSettings shortWait;
  shortWait.timeout = std::chrono::seconds(1);  // enough for the login, also under a sanitizer on a busy machine
  auto session = harness.newSession(shortWait);
  // Logs in before the fault is set, but already under the short time-out.
  harness.run(session->login("anna", "geheim"));
  Fault silent;
  silent.kind = Fault::Kind::neverAnswer;
  // Set for one request only. A second try would get a good answer, so the failure below also
  // shows that a time-out is not followed by another attempt, although this method may be resent
  // after a closed connection.
  harness.poa().setFault("getFolderListRequest", silent, 1);
  auto failure = failureOf(harness, gw::folders(*session));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->description(), "Verbindung zu GroupWise fehlgeschlagen: -1001");
}

TEST(GroupWiseSession, ConnectionsAreKeptAliveAndAStaleOneIsReplacedOnce) {
  PoaHarness harness;
  auto session = harness.loggedIn();
  // Taken after the login, so its connection is already counted and the five calls below must
  // manage with it.
  auto before = harness.poa().connectionsAccepted();
  for (int i = 0; i < 5; ++i) harness.run(gw::folders(*session));
  EXPECT_EQ(harness.poa().connectionsAccepted(), before);

  Fault closed;
  closed.kind = Fault::Kind::closeConnection;
  // The kept connection is closed without an answer: the request goes once more, on a new one.
  harness.poa().setFault("getFolderListRequest", closed, 1);
  EXPECT_NO_THROW(harness.run(gw::folders(*session)));
  // Exactly one more: the replacement for the connection that was closed.
  EXPECT_EQ(harness.poa().connectionsAccepted(), before + 1);

  // Only once: when the new connection fails too, the call fails.
  harness.poa().setFault("getFolderListRequest", closed, 2);
  auto failure = failureOf(harness, gw::folders(*session));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "-1005");
}

// A connection closed without an answer does not tell whether the request was carried out.
// Repeating a query does no harm, but a repeated sendItemRequest could send the mail twice.
TEST(GroupWiseSession, OnlyMethodsThatChangeNothingAreSentAgainOnANewConnection) {
  struct Case {
    const char* method;
    const char* body;
    bool resent;
  };
  const Case cases[] = {
      {"getFolderListRequest", "<parent>folders</parent>", true},
      {"getItemRequest", "<id>m1:anna.mailbox</id><view>peek subject</view>", true},
      {"createCursorRequest", "<container>anna.mailbox</container>", true},
      // A cursor moves on with every read: a second one would skip a page.
      {"readCursorRequest", "<container>anna.mailbox</container><cursor>1</cursor><count>5</count>", false},
      {"markReadRequest", "<items><item>m1:anna.mailbox</item></items>", false},
      {"sendItemRequest", "<item/>", false},
      {"removeItemRequest", "<id>m1:anna.mailbox</id>", false},
  };
  PoaHarness harness;
  auto session = harness.loggedIn();
  Fault closed;
  closed.kind = Fault::Kind::closeConnection;
  for (const auto& c : cases) {
    // Checks the classification itself; the count of requests at the end of the loop checks that
    // the session acts on it.
    EXPECT_EQ(GroupWiseSession::isResendable(c.method), c.resent) << c.method;
    harness.run(gw::folders(*session));  // a kept connection for the next call
    harness.poa().clearRequests();
    // One fault only, so a request that is sent again finds a working server and the count stops
    // at two.
    harness.poa().setFault(c.method, closed, 1);
    try {
      harness.run(session->call(c.method, c.body));
    } catch (const std::exception&) {
      // Whatever the method's own answer: what counts is how often it was sent.
    }
    harness.poa().clearFaults();
    EXPECT_EQ(harness.requests(c.method).size(), c.resent ? 2u : 1u) << c.method;
  }
}

// What the endpoint learns from a call: GroupWise's 53505 marks the session forgotten (and
// changed nothing); a change GroupWise may have carried out is counted, whatever its outcome,
// unless it never left.
TEST(GroupWiseSession, CallsTellWhetherTheSessionIsForgottenAndWhetherTheyMayHaveChangedSomething) {
  struct Case {
    const char* method;
    const char* body;
    std::optional<Fault::Kind> fault;
    int code;
    bool expired;
    // The counter after a single call on a fresh session, so it is 0 or 1.
    std::uint64_t changes;
  };
  const char* markRead = "<items><item>m1:anna.mailbox</item></items>";
  const char* folders = "<parent>folders</parent>";
  // Only 53505 proves that nothing was changed, so the same markReadRequest counts 0 with it but 1
  // with 59910 or with a lost answer. readCursorRequest is not resent after a closed connection,
  // yet it does not count as a change: the two properties are separate.
  const Case cases[] = {
      {"markReadRequest", markRead, std::nullopt, 0, false, 1},
      {"markReadRequest", markRead, Fault::Kind::status, 53505, true, 0},
      {"markReadRequest", markRead, Fault::Kind::status, 59910, false, 1},
      {"markReadRequest", markRead, Fault::Kind::closeConnection, 0, false, 1},
      {"getFolderListRequest", folders, std::nullopt, 0, false, 0},
      {"getFolderListRequest", folders, Fault::Kind::status, 53505, true, 0},
      {"readCursorRequest", "<container>anna.mailbox</container><cursor>1</cursor>", std::nullopt, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    // Both the expired mark and the counter live in the session, so each row needs a new one.
    PoaHarness harness;
    auto session = harness.loggedIn();
    if (c.fault) {
      Fault fault;
      fault.kind = *c.fault;
      fault.code = c.code;
      harness.poa().setFault(c.method, fault, 2);
    }
    try {
      // Whether the call succeeds does not matter here. Only what the session remembers of it is
      // checked.
      harness.run(session->call(c.method, c.body));
    } catch (const std::exception&) {
    }
    EXPECT_EQ(session->expired(), c.expired);
    EXPECT_EQ(session->changesSent(), c.changes);
  }
  // A call that never leaves (no session) changes nothing.
  PoaHarness harness;
  auto session = harness.newSession();
  // sendItemRequest would count as a change if it went out. Without a login it throws first and
  // the counter stays at 0.
  EXPECT_THROW(harness.run(session->call("sendItemRequest", "<item/>")), GroupWiseError);
  EXPECT_EQ(session->changesSent(), 0u);
}

TEST(GroupWiseSession, AnswersAreBoundedInBytesAndInElementsForTheirSize) {
  PoaHarness harness;
  http::HttpsClientSettings transport;
  // 4 MiB, that is 4,194,304 bytes: room for the normal answers and the flood below, but soon
  // reached by an answer without end.
  transport.maxAnswerBytes = 4 << 20;
  auto session = harness.newSession(transport);
  harness.run(session->login("anna", "geheim"));

  Fault endless;
  endless.kind = Fault::Kind::endlessAnswer;
  harness.poa().setFault("getFolderListRequest", endless, 1);
  auto failure = failureOf(harness, gw::folders(*session));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), GroupWiseError::Kind::transport);
  // The transfer is broken off at the limit and reported as a transport failure, not as an
  // unreadable answer.
  EXPECT_EQ(failure->text(), "-1011");

  // 300,000 empty elements in 1.2 MB: far more than any real answer of that size holds.
  Fault flood;
  flood.kind = Fault::Kind::elementFlood;
  // At about 4 bytes an element this stays well below the 4 MiB limit, so it is the number of
  // elements that gets the answer refused, and the error comes from the XML reader.
  flood.code = 300000;
  harness.poa().setFault("getFolderListRequest", flood, 1);
  EXPECT_THROW(harness.run(gw::folders(*session)), XMLTreeError);
  // A flood the budget allows is read like any answer.
  flood.code = 3000;
  harness.poa().setFault("getFolderListRequest", flood, 1);
  EXPECT_NO_THROW(harness.run(gw::folders(*session)));
  // The flood was used up by the call before. This one gets the ordinary answer and shows that the
  // session still works.
  EXPECT_NO_THROW(harness.run(gw::folders(*session)));
}

}  // namespace
}  // namespace kw
