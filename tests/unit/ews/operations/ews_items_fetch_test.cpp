// GetItem, GetAttachment and FindItem in process against the fake POA, for the bound on the size
// of one answer: where it starts refusing ids, that the first id is always fetched, and that a
// calendar view stops listing at it.
#include "ews/ews_id.hpp"
#include "ews/mail/ews_mail.hpp"
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;

// One mail of 3000 bytes of text with a text attachment of as many.
const std::string text(3000, 'x');
const std::string fixture = R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna",
  "email": "anna@example.org", "folders": [{"id": "anna.f", "name": "F"}],
  "items": [{"key": "m1", "folder": "anna.f", "subject": "Mit Anhang", "delivered": "2024-05-01T08:00:00Z",
             "plain": ")" + text +
                            R"(", "attachments": [{"name": "a.txt", "contentType": "text/plain", "text": ")" + text +
                            R"("}]}]}]})";

// The response classes and codes of an answer, in order.
std::vector<std::string> outcomes(const std::string& answer) {
  auto root = XMLNode::parse(answer);
  std::vector<std::string> out;
  for (const XMLNode* message : root->descendants("ResponseCode")) out.push_back(message->text);
  return out;
}

TEST(AnswerLimit, LaterIdsAreRefusedOnceTheAnswerIsLongEnough) {
  PoaHarness harness(fixture);
  auto session = harness.loggedIn();
  FolderTree tree(harness.run(gw::folders(*session)));
  struct Operation {
    const char* name;
    std::string request;  // naming the same id three times
  };
  const std::string item = "<ItemId Id=\"" + EWSId::encode("I", "m1:anna.f") + "\"/>";
  const std::string attachment = "<AttachmentId Id=\"" + EWSId::encode("A", "m1#a0") + "\"/>";
  const std::string folder = "<FolderId Id=\"" + EWSId::encode("F", "anna.f") + "\"/>";
  const Operation operations[] = {
      {"GetItem",
       "<GetItem><ItemShape><BaseShape>AllProperties</BaseShape><IncludeMimeContent>true"
       "</IncludeMimeContent></ItemShape><ItemIds>" +
           item + item + item + "</ItemIds></GetItem>"},
      {"GetAttachment",
       "<GetAttachment><AttachmentIds>" + attachment + attachment + attachment + "</AttachmentIds></GetAttachment>"},
      {"FindItem",
       "<FindItem Traversal=\"Shallow\"><ItemShape><BaseShape>AllProperties</BaseShape></ItemShape>"
       "<ParentFolderIds>" +
           folder + folder + folder + "</ParentFolderIds></FindItem>"},
  };
  const std::string refused = "ErrorDataSizeLimitExceeded";
  for (const auto& operation : operations) {
    auto request = XMLNode::parse(operation.request);
    auto answer = [&](std::size_t limit) {
      EWSMail items(session, tree, 300, GWIdentity{"Anna", "anna@example.org"}, limit);
      if (operation.name == std::string_view("GetItem")) return harness.run(items.getItem(*request));
      if (operation.name == std::string_view("FindItem")) return harness.run(items.findItem(*request));
      return harness.run(items.getAttachment(*request));
    };
    std::string whole = answer(EWSMail::maxAnswerBytes);
    const std::string end = "ResponseMessage>";
    std::size_t first = whole.find(end) + end.size();  // the answer's length after the first id
    ASSERT_GT(first, operation.name == std::string_view("FindItem") ? 100 : text.size()) << operation.name;
    const struct {
      std::size_t limit;
      std::vector<std::string> codes;
    } cases[] = {
        {EWSMail::maxAnswerBytes, {"NoError", "NoError", "NoError"}},
        {first, {"NoError", "NoError", refused}},  // just long enough for a second id
        {first - 1, {"NoError", refused, refused}},
        {0, {"NoError", refused, refused}},  // the first id, however large
    };
    for (const auto& c : cases) EXPECT_EQ(outcomes(answer(c.limit)), c.codes) << operation.name << " " << c.limit;
    EXPECT_EQ(outcomes(whole), cases[0].codes);
  }
}

TEST(AnswerLimit, ACalendarViewListsNoFurtherAppointmentPastIt) {
  auto appointment = [](const char* key, const char* start, const char* end) {
    return std::string(R"({"key": ")") + key + R"(", "type": "Appointment", "subject": "Termin", "startDate": ")" +
           start + R"(", "endDate": ")" + end + R"("})";
  };
  PoaHarness harness(R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna",
    "email": "anna@example.org", "items": [)" +
                     appointment("a1", "2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z") + "," +
                     appointment("a2", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z") + "]}]}");
  auto session = harness.loggedIn();
  FolderTree tree(harness.run(gw::folders(*session)));
  auto request = XMLNode::parse(
      "<FindItem Traversal=\"Shallow\"><ItemShape><BaseShape>IdOnly</BaseShape></ItemShape>"
      "<CalendarView StartDate=\"2024-05-01T00:00:00Z\" EndDate=\"2024-05-02T00:00:00Z\"/><ParentFolderIds>"
      "<FolderId Id=\"" +
      EWSId::encode("F", "anna.calendar") + "\"/></ParentFolderIds></FindItem>");
  const struct {
    std::size_t limit;
    std::size_t listed;
    const char* last;
  } cases[] = {{EWSMail::maxAnswerBytes, 2, "true"}, {0, 1, "false"}};
  for (const auto& c : cases) {
    EWSMail items(session, tree, 300, GWIdentity{"Anna", "anna@example.org"}, c.limit);
    auto answer = XMLNode::parse(harness.run(items.findItem(*request)));
    EXPECT_EQ(answer->descendants("CalendarItem").size(), c.listed) << c.limit;
    auto roots = answer->descendants("RootFolder");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(*roots[0]->attribute("IncludesLastItemInRange"), c.last) << c.limit;
    EXPECT_EQ(*roots[0]->attribute("TotalItemsInView"), "2") << c.limit;
  }
}

// Everything a body source makes, piece after piece.
std::string drained(http::BodySource& source) {
  std::string all, piece;
  for (source.next(piece); !piece.empty(); source.next(piece)) all += piece;
  return all;
}

// A long mail's MIME content and body and a long attachment's content are made only as the answer
// goes out, spliced into its text: byte for byte what the answer written whole carries, of the
// length announced, and counted against the answer bound as if written.
TEST(SplicedAnswers, CarryTheBytesOfTheAnswerWrittenWhole) {
  // Over a mebibyte, with what XML escapes and characters of several bytes throughout.
  std::string text;
  while (text.size() < (std::size_t{3} << 19)) text += "Zeile <mit> & 'Zeichen' für Größe äöü € 😀\\n";
  const std::string html = "<p>" + text + "</p>";
  PoaHarness harness(R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna",
    "email": "anna@example.org", "folders": [{"id": "anna.f", "name": "F"}], "items": [
    {"key": "plain", "folder": "anna.f", "subject": "Lang", "delivered": "2024-05-01T08:00:00Z", "plain": ")" +
                     text + R"("},
    {"key": "html", "folder": "anna.f", "subject": "HTML", "delivered": "2024-05-01T08:00:00Z", "plain": "kurz",
     "html": ")" + html +
                     R"("},
    {"key": "file", "folder": "anna.f", "subject": "Anhang", "delivered": "2024-05-01T08:00:00Z", "plain": "siehe",
     "attachments": [{"name": "a.txt", "contentType": "text/plain", "text": ")" +
                     text + R"("}]}]}]})");
  auto session = harness.loggedIn();
  FolderTree tree(harness.run(gw::folders(*session)));
  auto ids = [](const char* element, std::string id, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += "<" + std::string(element) + " Id=\"" + id + "\"/>";
    return out;
  };
  auto getItem = [&](const char* key, const char* bodyType, int times) {
    return "<GetItem><ItemShape><BaseShape>AllProperties</BaseShape><IncludeMimeContent>true</IncludeMimeContent>"
           "<BodyType>" +
           std::string(bodyType) + "</BodyType></ItemShape><ItemIds>" +
           ids("ItemId", EWSId::encode("I", std::string(key) + ":anna.f"), times) + "</ItemIds></GetItem>";
  };
  const struct {
    std::string request;
    bool getItem;
    bool bounded;  // also under bounds that cut off the third and the second id
  } cases[] = {
      {getItem("plain", "Best", 1), true, false},
      {getItem("html", "Best", 1), true, false},
      {getItem("html", "Text", 1), true, false},  // the text made from the HTML
      {getItem("plain", "Best", 3), true, true},
      {"<GetAttachment><AttachmentIds>" + ids("AttachmentId", EWSId::encode("A", "file#a0"), 3) +
           "</AttachmentIds></GetAttachment>",
       false, true},
  };
  const GWIdentity anna{"Anna", "anna@example.org"};
  for (const auto& c : cases) {
    auto request = XMLNode::parse(c.request);
    auto answer = [&](std::size_t limit, AnswerMemory* memory) {
      EWSMail items(session, tree, 300, anna, limit, memory);
      return harness.run(c.getItem ? items.getItem(*request) : items.getAttachment(*request));
    };
    const std::string whole = answer(EWSMail::maxAnswerBytes, nullptr);
    ASSERT_GT(whole.size(), text.size()) << c.request.substr(0, 60);
    const std::string end = "ResponseMessage>";
    const std::size_t first = whole.find(end) + end.size();  // the answer's length after the first id
    std::vector<std::size_t> limits{EWSMail::maxAnswerBytes};
    if (c.bounded) limits.insert(limits.end(), {first, first - 1});
    for (std::size_t limit : limits) {
      AnswerMemory memory;
      const std::string spliced = answer(limit, &memory);
      EXPECT_TRUE(memory.spliced());
      EXPECT_LT(spliced.size(), std::size_t{1} << 20);
      auto made = memory.body(spliced, 0);
      const std::string written = limit == EWSMail::maxAnswerBytes ? whole : answer(limit, nullptr);
      EXPECT_EQ(made->size(), written.size());
      EXPECT_EQ(made->prefix(100000), written.substr(0, 100000));
      EXPECT_TRUE(drained(*made) == written) << c.request.substr(0, 60) << " " << limit;
    }
  }
}

// FindItem's answer, and the calendar and task messages of GetItem, count against the answer
// budget like the mail messages: at least as much as the answer holds.
TEST(AnswerBudgetCounts, FindItemAndCalendarAndTaskMessages) {
  PoaHarness harness(R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna",
    "email": "anna@example.org", "items": [
    {"key": "m1", "subject": "Post", "delivered": "2024-05-01T08:00:00Z", "plain": "Hallo"},
    {"key": "a1", "type": "Appointment", "subject": "Termin", "startDate": "2024-05-01T08:00:00Z",
     "endDate": "2024-05-01T09:00:00Z", "plain": "Tagesordnung"},
    {"key": "t1", "type": "Task", "subject": "Aufgabe", "plain": "Erledigen"}]}]})");
  auto session = harness.loggedIn();
  FolderTree tree(harness.run(gw::folders(*session)));
  auto getItem = [](const std::string& id) {
    return "<GetItem><ItemShape><BaseShape>AllProperties</BaseShape></ItemShape><ItemIds><ItemId Id=\"" +
           EWSId::encode("I", id) + "\"/></ItemIds></GetItem>";
  };
  const std::string cases[] = {
      "<FindItem Traversal=\"Shallow\"><ItemShape><BaseShape>AllProperties</BaseShape></ItemShape><ParentFolderIds>"
      "<DistinguishedFolderId Id=\"inbox\"/></ParentFolderIds></FindItem>",
      getItem("a1:anna.calendar"),
      getItem("t1:anna.checklist"),
  };
  for (const auto& c : cases) {
    auto request = XMLNode::parse(c);
    http::AnswerBudget budget(64 << 20);
    AnswerMemory memory(&budget);
    EWSMail items(session, tree, 300, GWIdentity{"Anna", "anna@example.org"}, EWSMail::maxAnswerBytes, &memory);
    const std::string answer = harness.run(request->name == "FindItem" ? items.findItem(*request)
                                                                       : items.getItem(*request));
    EXPECT_EQ(outcomes(answer), std::vector<std::string>{"NoError"}) << c;
    EXPECT_GE(memory.reservation.held(), answer.size()) << c;
    EXPECT_EQ(budget.inUse(), memory.reservation.held());
  }
}

}  // namespace
}  // namespace kw
