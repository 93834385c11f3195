// The GroupWise mail operations: the Mail item written for a message (as a table), and send,
// drafts, flags, trash, purge, move and retract against the fake POA.
#include "platform/error_text.hpp"
#include "groupwise/mail_operations.hpp"
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::failureOf;
using testing_poa::PoaHarness;

// Anna starts with one delivered message and Ben with nothing, which lets later tests take
// whatever Ben holds as the result of a send. An item id is the key and the container joined by a
// colon, as in m1:anna.mailbox.
const char* const twoUsers = R"({"users": [
  {"name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
   "items": [{"key": "m1", "subject": "Hallo", "from": "ben", "to": ["anna"], "plain": "x",
              "delivered": "2024-05-01T08:00:00Z"}]},
  {"name": "ben", "password": "geheim", "displayName": "Ben Bauer", "email": "ben@example.org"}
]})";

constexpr std::size_t enough = std::size_t{1} << 20;  // attachment bytes a draft may hold

// The smallest message that can be sent: one recipient and a plain body only. The ampersand in the
// subject shows whether text is escaped on the way out and restored on the way back. Passing {}
// gives an empty recipient list, not the default one.
MIMEMessage message(std::vector<MIMEMessage::Address> to = {{"Ben", "ben@example.org"}}) {
  MIMEMessage m;
  m.subject = "Betreff & mehr";
  m.to = std::move(to);
  m.plain = "Hallo";
  return m;
}

TEST(GroupWiseMailItem, Table) {
  // The length attribute counts the Base64 characters, not the bytes of the text: the five bytes
  // of "Hallo" become eight characters.
  const std::string plainPart =
      "<types:message><types:part contentType=\"text/plain\" length=\"8\">SGFsbG8=</types:part></types:message>";
  struct Case {
    const char* name;
    // Applied to a fresh message() for each case, so a case states just its difference from the
    // default and nothing carries over to the next.
    std::function<void(MIMEMessage&)> change;
    std::string expectedInside;
  };
  // An attachment's size counts raw bytes, unlike the length of a part: "<p>Hallo</p>" has size 12
  // although its data is 16 characters long. The message part is written even when there is no
  // body at all, then with length 0.
  const Case cases[] = {
      {"bcc only, name from the address",
       [](MIMEMessage& m) {
         m.to.clear(), m.bcc = {{"", "x@y"}};
       },
       "<types:distribution><types:recipients><types:recipient><types:displayName>x@y</types:displayName>"
       "<types:email>x@y</types:email><types:distType>BC</types:distType></types:recipient></types:recipients>"
       "</types:distribution>"},
      {"one byte of plain text has length 4", [](MIMEMessage& m) { m.plain = "a"; },
       "<types:part contentType=\"text/plain\" length=\"4\">YQ==</types:part>"},
      {"neither body", [](MIMEMessage& m) { m.plain.reset(); },
       "<types:part contentType=\"text/plain\" length=\"0\"></types:part>"},
      {"html only: plain made from it, html as hidden Text.htm",
       [](MIMEMessage& m) { m.plain.reset(), m.html = "<p>Hallo</p>"; },
       plainPart + "<types:attachments><types:attachment><types:name>Text.htm</types:name><types:contentType>"
                   "text/html</types:contentType><types:size>12</types:size><types:data>PHA+SGFsbG88L3A+</types:data>"
                   "<types:hidden>1</types:hidden></types:attachment></types:attachments>"},
      {"attachments: empty content id kept, not inline without hidden",
       [](MIMEMessage& m) {
         // The content id is optional: an empty one still writes its element, whereas the hidden
         // Text.htm above has none and writes nothing. The inline flag is what adds the hidden
         // element, and an attachment without data keeps its size and data elements.
         m.attachments = {{"a.txt", "text/plain", "", false, "abc"}, {"b.png", "image/png", "cid1", true, ""}};
       },
       "<types:attachments><types:attachment><types:name>a.txt</types:name><types:contentId></types:contentId>"
       "<types:contentType>text/plain</types:contentType><types:size>3</types:size><types:data>YWJj</types:data>"
       "</types:attachment><types:attachment><types:name>b.png</types:name><types:contentId>cid1</types:contentId>"
       "<types:contentType>image/png</types:contentType><types:size>0</types:size><types:data></types:data>"
       "<types:hidden>1</types:hidden></types:attachment></types:attachments>"},
      {"importance high", [](MIMEMessage& m) { m.importance = "High"; },
       "<types:priority>High</types:priority></item>"},
      {"importance normal writes none", [](MIMEMessage& m) { m.importance = "normal"; }, plainPart + "</item>"},
  };
  for (const auto& c : cases) {
    MIMEMessage m = message();
    c.change(m);
    std::string xml = gw::mailItemXML(m, "draft", std::nullopt, false);
    // The cases look for a fragment only. Those for the importance include the closing item tag,
    // which proves that a priority comes last and that for "normal" nothing stands between the
    // message and the end.
    EXPECT_NE(xml.find(c.expectedInside), std::string::npos) << c.name << "\n" << xml;
  }
  // The whole item once, to pin down the order of its elements and that the container is written
  // when one is given.
  EXPECT_EQ(gw::mailItemXML(message(), "draft", std::string("anna.drafts"), false),
            "<item xsi:type=\"types:Mail\"><types:container>anna.drafts</types:container><types:source>draft"
            "</types:source><types:subject>Betreff &amp; mehr</types:subject><types:distribution><types:recipients>"
            "<types:recipient><types:displayName>Ben</types:displayName><types:email>ben@example.org</types:email>"
            "<types:distType>TO</types:distType></types:recipient></types:recipients></types:distribution>" +
                plainPart + "</item>");
  // Caught by hand because the text of the error matters too, not just its type. ADD_FAILURE is
  // reached only if nothing was thrown.
  try {
    gw::mailItemXML(message({}), "sent", std::nullopt, true);
    ADD_FAILURE() << "no recipients accepted";
  } catch (const GroupWiseError& e) {
    EXPECT_EQ(e.description(), "GroupWise-Fehler -1: Keine Empfänger");
  }
}

// The id is split at its first colon, so a container may contain further colons. No colon, or
// nothing after it, both mean that no container is known.
TEST(GroupWiseMailItem, ContainerOfItem) {
  EXPECT_EQ(gw::containerOfItem("k:anna.projekte:2025"), "anna.projekte:2025");
  EXPECT_EQ(gw::containerOfItem("k"), std::nullopt);
  EXPECT_EQ(gw::containerOfItem("k:"), std::nullopt);
}

TEST(GroupWiseMail, SendDeliversAndRefusesAMessageWithoutRecipients) {
  PoaHarness harness(twoUsers);
  auto session = harness.loggedIn();
  harness.run(gw::send(*session, message()));
  auto sent = harness.requests("sendItemRequest");
  ASSERT_EQ(sent.size(), 1u);
  // A message being sent belongs to no folder yet, so the element is left out altogether instead
  // of being written empty.
  EXPECT_EQ(sent[0].methodElementXml.find("<types:container>"), std::string::npos);
  // The delivery is checked from the recipient's side, through a session of his own and the same
  // calls that a client would make.
  auto ben = harness.loggedIn("ben", "geheim");
  auto inbox = harness.run(gw::folders(*ben));
  // The folder is found by its type, so the test needs neither its display name nor its id. The
  // assertion below guards the dereference that follows.
  auto box = std::find_if(inbox.begin(), inbox.end(), [](const GWFolder& f) { return f.folderType == "Mailbox"; });
  ASSERT_NE(box, inbox.end());
  auto items = harness.run(gw::newestItems(*ben, box->id, 10, 0, std::nullopt));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].subject, "Betreff & mehr");

  // The missing recipients are noticed while the item is being built, before any request goes out;
  // the count of send requests therefore stays at the one from above.
  auto failure = failureOf(harness, gw::send(*session, message({})));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), -1);
  EXPECT_EQ(harness.requests("sendItemRequest").size(), 1u);  // nothing more was sent
}

// Only a failure that may come after GroupWise has the whole request leaves the sending open.
TEST(GroupWiseMail, WhetherAFailedSendMayHaveGoneOut) {
  // Takes the error by value with its own type. make_exception_ptr stores the static type of its
  // argument, so passing a base class here would slice the error.
  auto failure = [](auto error) { return std::make_exception_ptr(error); };
  // A transport error carries its cause as the decimal text of the enum value, and that text is
  // all mayHaveBeenSent has to go by. This is why the case with "kaputt" as its text counts as
  // open.
  auto transport = [](http::TransportFailure cause) {
    return GroupWiseError::transport(std::to_string(static_cast<int>(cause)));
  };
  // False needs proof: either GroupWise or the HTTP server answered with an error, or the failure
  // came before a request could have gone out. Whatever is not recognised counts as possibly sent,
  // since a wrong false would invite a second sending of a message that was already delivered.
  const struct {
    const char* what;
    std::exception_ptr failure;
    bool mayHaveBeenSent;
  } cases[] = {
      {"GroupWise refused it", failure(GroupWiseError::status(59910, "Nicht zugestellt")), false},
      {"no recipients, before any request", failure(GroupWiseError::status(-1, "Keine Empfänger")), false},
      {"an invalid session", failure(GroupWiseError::status(53505, "")), false},
      {"an HTTP error answer", failure(GroupWiseError::http(500)), false},
      {"no session to send with", failure(GroupWiseError::noSession()), false},
      {"no such host", failure(transport(http::TransportFailure::cannotFindHost)), false},
      {"connection refused", failure(transport(http::TransportFailure::cannotConnectToHost)), false},
      {"TLS handshake failed", failure(transport(http::TransportFailure::secureConnectionFailed)), false},
      {"certificate untrusted", failure(transport(http::TransportFailure::serverCertificateUntrusted)), false},
      {"a bad URL", failure(transport(http::TransportFailure::badURL)), false},
      {"not https", failure(transport(http::TransportFailure::unsupportedURL)), false},
      {"the connection lost", failure(transport(http::TransportFailure::networkConnectionLost)), true},
      {"timed out", failure(transport(http::TransportFailure::timedOut)), true},
      {"cancelled", failure(transport(http::TransportFailure::cancelled)), true},
      {"an answer that is no HTTP", failure(transport(http::TransportFailure::badServerResponse)), true},
      {"an answer without its element", failure(GroupWiseError::invalidResponse()), true},
      {"a transport failure without a number", failure(GroupWiseError::transport("kaputt")), true},
      {"a failure of another kind", failure(std::runtime_error("XML")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(gw::mayHaveBeenSent(c.failure), c.mayHaveBeenSent) << c.what;

  // Only a status error with this code counts as not found. Another status does not, nor does a
  // transport error, even if its text is a number.
  EXPECT_TRUE(gw::isItemNotFound(failure(GroupWiseError::status(53511, "Item not found"))));
  EXPECT_FALSE(gw::isItemNotFound(failure(GroupWiseError::status(53505, ""))));
  EXPECT_FALSE(gw::isItemNotFound(failure(GroupWiseError::transport("-1005"))));
}

// A connection that ends after GroupWise carried the send out: delivered, though the call failed.
TEST(GroupWiseMail, ASendWhoseAnswerIsLostWasDelivered) {
  PoaHarness harness(twoUsers);
  auto session = harness.loggedIn();
  fakepoa::Fault fault;
  // The fake carries the request out and then closes the connection without answering, which gives
  // the caller the same view as a request lost on its way.
  fault.kind = fakepoa::Fault::Kind::doneThenClose;
  harness.poa().setFault("sendItemRequest", fault, 1);
  std::exception_ptr lost;
  try {
    harness.run(gw::send(*session, message()));
  } catch (...) {
    lost = std::current_exception();
  }
  ASSERT_TRUE(lost);
  EXPECT_TRUE(gw::mayHaveBeenSent(lost));
  // Looks straight into the fake's mailbox, because the failed call itself cannot tell whether Ben
  // got the message. The pointer to the user is used only inside the callback.
  harness.poa().withMailbox([](fakepoa::Mailbox& m) {
    const auto& items = m.user("ben")->items;
    EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                            [](const auto& entry) { return entry.second.subject == "Betreff & mehr"; }));
  });
}

TEST(GroupWiseMail, OnlyADraftIsReadAsOne) {
  PoaHarness harness(twoUsers);
  auto session = harness.loggedIn();
  std::exception_ptr refused;
  try {
    // m1 is a received message. The refusal has a type of its own, which lets a caller tell it
    // from a failed request, and it comes before any attachment is fetched.
    harness.run(gw::draftMessage(*session, "m1:anna.mailbox", enough));
  } catch (...) {
    refused = std::current_exception();
  }
  EXPECT_TRUE(failedWith<gw::NotADraft>(refused));
  EXPECT_TRUE(harness.requests("getAttachmentRequest").empty());
}

TEST(GroupWiseMail, DraftsGoInAndComeBack) {
  PoaHarness harness(twoUsers);
  auto session = harness.loggedIn();
  MIMEMessage draft = message({{"Ben", "ben@example.org"}});
  // Given without a name on purpose: the address is written as the display name, so the comparison
  // below expects it in both places.
  draft.cc = {{"", "cc@example.org"}};
  draft.bcc = {{"Geheim", "bcc@example.org"}};
  draft.html = "<p>Hallo</p>";
  draft.importance = "Low";
  // The length is given because the data ends in a zero byte: built from the bare literal, the
  // string would stop after four bytes and the test would not notice binary data being cut short.
  draft.attachments = {{"bild.png", "image/png", "cid-1", true, std::string("\x89PNG\0", 5)},
                       {"text.htm", "text/html", std::nullopt, false, "<b>kein Körper</b>"}};
  auto id = harness.run(gw::createDraft(*session, draft, "anna.drafts"));
  ASSERT_TRUE(id);
  // The new id already names the folder, so later calls can work out the container from the id
  // alone.
  EXPECT_EQ(gw::containerOfItem(*id), "anna.drafts");

  // Read back through the server's answer, so this checks writing and reading against each other:
  // recipients sorted into their three lists, both bodies, and the attachments.
  MIMEMessage back = harness.run(gw::draftMessage(*session, *id, enough));
  EXPECT_EQ(back.subject, draft.subject);
  EXPECT_EQ(back.to, draft.to);
  EXPECT_EQ(back.cc, (std::vector<MIMEMessage::Address>{{"cc@example.org", "cc@example.org"}}));
  EXPECT_EQ(back.bcc, draft.bcc);
  EXPECT_EQ(back.plain, "Hallo");
  EXPECT_EQ(back.html, "<p>Hallo</p>");
  EXPECT_EQ(back.importance, "Low");
  // The hidden copy of the HTML body stays behind; a user's own "text.htm" (written as
  // text/html without content id) is taken for such a copy as well.
  ASSERT_EQ(back.attachments.size(), 1u);
  EXPECT_EQ(back.attachments[0].name, "bild.png");
  EXPECT_EQ(back.attachments[0].data, std::string("\x89PNG\0", 5));
  EXPECT_TRUE(back.attachments[0].isInline);
  EXPECT_EQ(back.attachments[0].contentID, "cid-1");
}

// A draft is purged once it has been sent, so a part of it that GroupWise fails to hand out
// must stop the sending: sent without it, its text would be gone. Reading the same item for
// display still leaves such a part empty.
TEST(GroupWiseMail, ADraftWithAPartThatCannotBeFetchedIsNotReadForSending) {
  PoaHarness harness(R"({"users": [{"name": "anna", "password": "geheim", "email": "anna@example.org",
    "items": [{"key": "d1", "folder": "Draft", "source": "draft", "subject": "Teile", "to": ["anna"],
               "plain": "Langer Text", "html": "<p>Langer Text</p>", "separateParts": true}]}]})");
  auto session = harness.loggedIn();
  MIMEMessage written = message();
  written.html = "<p>Hallo</p>";  // kept as GroupWise's hidden copy of the HTML body
  auto hiddenCopy = harness.run(gw::createDraft(*session, written, "anna.drafts"));
  ASSERT_TRUE(hiddenCopy);

  // One refusal is armed at a time below, and each read that meets it uses it up.
  fakepoa::Fault refused;
  refused.code = 59920;
  // Two ways for a body to depend on a separate fetch: d1 has its text parts stored apart, while
  // the draft created above has its HTML only as a hidden attachment. Both must stop the read for
  // sending.
  for (const std::string& id : {std::string("d1:anna.drafts"), *hiddenCopy}) {
    harness.poa().setFault("getAttachmentRequest", refused, 1);
    GWItem shown = harness.run(gw::item(*session, id));
    EXPECT_FALSE(shown.body()->text.empty()) << id;  // the other part, or the plain one

    // Armed again because reading the item for display has used up the first one without failing.
    harness.poa().setFault("getAttachmentRequest", refused, 1);
    auto failure = failureOf(harness, gw::draftMessage(*session, id, enough));
    ASSERT_TRUE(failure) << id;
    EXPECT_EQ(failure->code(), 59920) << id;

    // With no refusal left the same draft reads completely, which shows that the failure came from
    // the fetch and that nothing of it is remembered.
    MIMEMessage whole = harness.run(gw::draftMessage(*session, id, enough));
    EXPECT_TRUE(whole.plain && whole.html) << id;
  }
}

// All attachments of a draft are held at once: beyond the bound it is not read, from the sizes
// GroupWise names before any is fetched, from the fetched bytes when a named size is wrong.
TEST(GroupWiseMail, ADraftWithAttachmentsBeyondTheBoundIsNotRead) {
  // Both drafts hold 3 + 4 = 7 bytes of attachments. The first names these sizes correctly; the
  // second claims 0 and 1, so its named sum of 1 passes a bound of 6 and only the fetched bytes
  // reveal the excess.
  PoaHarness harness(R"({"users": [{"name": "anna", "password": "geheim", "email": "anna@example.org",
    "items": [{"key": "named", "folder": "Draft", "source": "draft", "subject": "A", "to": ["anna"], "plain": "x",
               "html": "<p>Text.htm zählt nicht</p>",
               "attachments": [{"name": "a.txt", "text": "abc"}, {"name": "b.txt", "text": "defg"}]},
              {"key": "unnamed", "folder": "Draft", "source": "draft", "subject": "B", "to": ["anna"], "plain": "x",
               "attachments": [{"name": "a.txt", "text": "abc", "size": 0}, {"name": "b.txt", "text": "defg", "size": 1}]}
    ]}]})");
  auto session = harness.loggedIn();
  // The bound itself is still allowed: 7 bytes pass at 7 and are refused at 6. In the second draft
  // the refusal comes after both fetches, as 3 bytes still fit and only 3 + 4 exceed 6. The HTML
  // body is fetched but not counted, or the first draft would fail at 7 too.
  const struct {
    std::string id;
    std::size_t bound;
    bool refused;
    std::size_t fetches;  // attachments fetched (the HTML body's copy included)
  } cases[] = {
      {"named:anna.drafts", 7, false, 3},
      {"named:anna.drafts", 6, true, 1},  // only the HTML body, with the item
      {"unnamed:anna.drafts", 7, false, 2},
      {"unnamed:anna.drafts", 6, true, 2},
  };
  for (const auto& c : cases) {
    // Cleared before each case, since the same drafts are read repeatedly and the fetches are
    // counted per read.
    harness.poa().clearRequests();
    if (c.refused) EXPECT_THROW(harness.run(gw::draftMessage(*session, c.id, c.bound)), gw::DraftTooLarge) << c.id;
    else EXPECT_EQ(harness.run(gw::draftMessage(*session, c.id, c.bound)).attachments.size(), 2u) << c.id;
    EXPECT_EQ(harness.requests("getAttachmentRequest").size(), c.fetches) << c.id << " " << c.bound;
  }
}

// The cases run in this order on one mailbox and build on each other: the move puts m1 into the
// cabinet, the trash then names it there, and the purge comes last because nothing is left to
// change after it.
TEST(GroupWiseMail, ChangesOfOneItem) {
  PoaHarness harness(twoUsers);
  auto session = harness.loggedIn();
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* method;
    const char* body;
  };
  // The source folder of a move and the container of a removal are not passed in but taken from
  // the id, so an id with an outdated container would name the wrong folder in the request.
  const Case cases[] = {
      {"read", [&] { harness.run(gw::markRead(*session, "m1:anna.mailbox", true)); }, "markReadRequest",
       "<items><types:item>m1:anna.mailbox</types:item></items>"},
      {"unread", [&] { harness.run(gw::markRead(*session, "m1:anna.mailbox", false)); }, "markUnReadRequest",
       "<items><types:item>m1:anna.mailbox</types:item></items>"},
      {"move", [&] { harness.run(gw::move(*session, "m1:anna.mailbox", "anna.cabinet")); }, "moveItemRequest",
       "<id>m1:anna.mailbox</id><container>anna.cabinet</container><from>anna.mailbox</from>"},
      {"trash", [&] { harness.run(gw::trash(*session, "m1:anna.cabinet")); }, "removeItemRequest",
       "<container>anna.cabinet</container><id>m1:anna.cabinet</id>"},
      {"purge", [&] { harness.run(gw::purge(*session, "m1")); }, "purgeRequest",
       "<items><types:item>m1</types:item></items>"},
  };
  for (const auto& c : cases) {
    // Leaves only the requests of the current case. After the loop these are the ones of the
    // purge, which the checks below count on: the removal from the trash case has been cleared by
    // then.
    harness.poa().clearRequests();
    c.run();
    auto sent = harness.requests(c.method);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].methodElementXml, c.body) << c.name;
  }
  // The purge trashed first (without a container: the id has none), and that was refused or
  // not; the item is gone either way.
  EXPECT_EQ(harness.requests("removeItemRequest").size(), 1u);
  EXPECT_EQ(harness.requests("removeItemRequest")[0].methodElementXml, "<container></container><id>m1</id>");
  // Asked for under its first id, the item is not found either, so no copy stayed behind in the
  // mailbox.
  EXPECT_TRUE(failureOf(harness, gw::item(*session, "m1:anna.mailbox")));
}

TEST(GroupWiseMail, RetractTakesBackWhatWasSent) {
  // A meeting sent anew suppresses GroupWise's notice (the new version follows) and takes back the
  // organiser's copy as well; a cancellation lets the notice go out and leaves the organiser's copy.
  const struct {
    gw::Retraction why;
    std::string options;
  } cases[] = {
      {gw::Retraction::resent,
       "<retractCausedByResend>true</retractCausedByResend><retractType>allMailboxes</retractType>"},
      {gw::Retraction::cancelled,
       "<retractCausedByResend>false</retractCausedByResend><retractType>recipientMailboxes</retractType>"},
  };
  for (const auto& c : cases) {
    // A new mailbox for each case: Ben starts with no items, and the final count of zero would
    // mean little if an earlier case had left something there.
    PoaHarness harness(twoUsers);
    auto session = harness.loggedIn();
    harness.run(gw::send(*session, message()));
    std::string sentID;
    // The send does not hand its id to the test, so Anna's own copy is looked up in the fake by
    // its source and the id is built for the first folder that holds it.
    harness.poa().withMailbox([&](fakepoa::Mailbox& mailbox) {
      for (auto& [key, item] : mailbox.user("anna")->items)
        if (item.source == "sent") sentID = item.idIn(item.folders.front());
    });
    // Without this stop, a missing sent copy would turn into a retraction with an empty id and
    // fail with a misleading message.
    ASSERT_FALSE(sentID.empty());
    harness.run(gw::retract(*session, sentID, c.why));
    EXPECT_EQ(harness.requests("retractRequest")[0].methodElementXml,
              "<items><types:item>" + sentID + "</types:item></items>" + c.options);
    // Starts at 1, so the check below can only pass if the callback really ran and found Ben's
    // items gone. The count is copied out, and nothing from the mailbox is kept beyond the
    // callback.
    std::size_t benHas = 1;
    harness.poa().withMailbox([&](fakepoa::Mailbox& mailbox) { benHas = mailbox.user("ben")->items.size(); });
    EXPECT_EQ(benHas, 0u);
  }
}

}  // namespace
}  // namespace kw
