// GetItem, GetAttachment and FindItem in process against the fake POA, for the bound on the size
// of one answer: where it starts refusing ids, that the first id is always fetched, and that a
// calendar view stops listing at it.
#include "ews/ews_id.hpp"
#include "ews/items/ews_items.hpp"
#include "groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;

// One mail of 3000 bytes of text with a text attachment of as many.
const std::string text(3000, 'x');
// This joins text into the JSON while globals are being initialised, so text must stay defined
// above it in this file. Its letters need no JSON escaping, which is why it can be pasted in
// directly, once as the mail's body and once as the attachment's content.
const std::string fixture = R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna",
  "email": "anna@example.org", "folders": [{"id": "anna.f", "name": "F"}],
  "items": [{"key": "m1", "folder": "anna.f", "subject": "Mit Anhang", "delivered": "2024-05-01T08:00:00Z",
             "plain": ")" + text + R"(", "attachments": [{"name": "a.txt", "contentType": "text/plain", "text": ")" +
                            text + R"("}]}]}]})";

// The response classes and codes of an answer, in order.
std::vector<std::string> outcomes(const std::string& answer) {
  // The nodes that descendants returns belong to root, so root is held until their texts are
  // copied. The answer must parse as one document.
  auto root = XMLNode::parse(answer);
  std::vector<std::string> out;
  for (const XMLNode* message : root->descendants("ResponseCode")) out.push_back(message->text);
  return out;
}

// The length reached so far is compared with the limit before each further id. Every operation
// names one id three times, so the entries differ only in whether they were fetched or refused.
TEST(AnswerLimit, LaterIdsAreRefusedOnceTheAnswerIsLongEnough) {
  PoaHarness harness(fixture);
  auto session = harness.loggedIn();
  FolderTree tree(harness.run(gw::folders(*session)));
  struct Operation {
    const char* name;
    std::string request;  // naming the same id three times
  };
  // The three id kinds differ in letter and text: an item is its key and folder, an attachment is
  // the item key with #a0, a folder is its plain id.
  const std::string item = "<ItemId Id=\"" + EWSId::encode("I", "m1:anna.f") + "\"/>";
  const std::string attachment = "<AttachmentId Id=\"" + EWSId::encode("A", "m1#a0") + "\"/>";
  const std::string folder = "<FolderId Id=\"" + EWSId::encode("F", "anna.f") + "\"/>";
  const Operation operations[] = {
      {"GetItem", "<GetItem><ItemShape><BaseShape>AllProperties</BaseShape><IncludeMimeContent>true"
                  "</IncludeMimeContent></ItemShape><ItemIds>" + item + item + item + "</ItemIds></GetItem>"},
      {"GetAttachment", "<GetAttachment><AttachmentIds>" + attachment + attachment + attachment +
                            "</AttachmentIds></GetAttachment>"},
      {"FindItem", "<FindItem Traversal=\"Shallow\"><ItemShape><BaseShape>AllProperties</BaseShape></ItemShape>"
                   "<ParentFolderIds>" + folder + folder + folder + "</ParentFolderIds></FindItem>"},
  };
  const std::string refused = "ErrorDataSizeLimitExceeded";
  for (const auto& operation : operations) {
    auto request = XMLNode::parse(operation.request);
    // Builds a fresh EWSItems for each limit, since the limit is fixed at construction. The
    // session and folder tree are shared. The names are compared as string_view because comparing
    // the char pointers would compare addresses.
    auto answer = [&](std::size_t limit) {
      EWSItems items(session, tree, 300, GWIdentity{"Anna", "anna@example.org"}, limit);
      if (operation.name == std::string_view("GetItem")) return harness.run(items.getItem(*request));
      if (operation.name == std::string_view("FindItem")) return harness.run(items.findItem(*request));
      return harness.run(items.getAttachment(*request));
    };
    std::string whole = answer(EWSItems::maxAnswerBytes);
    const std::string end = "ResponseMessage>";
    // The first match is the closing tag of the first message: an opening tag with attributes has
    // a space after the name, and the surrounding ResponseMessages> has an extra s.
    std::size_t first = whole.find(end) + end.size();  // the answer's length after the first id
    // Shows that the entry really holds content: more than the 3000 bytes of text for GetItem and
    // GetAttachment, while FindItem is only asked for 100. It also catches a missing end tag, as
    // npos plus 16 wraps round to 15.
    ASSERT_GT(first, operation.name == std::string_view("FindItem") ? 100 : text.size()) << operation.name;
    // The limit itself still lets another id through. With limit equal to first, the length after
    // one id is not above it, so the second is fetched and the third refused; one byte less and
    // the second is refused too.
    const struct {
      std::size_t limit;
      std::vector<std::string> codes;
    } cases[] = {
        {EWSItems::maxAnswerBytes, {"NoError", "NoError", "NoError"}},
        {first, {"NoError", "NoError", refused}},  // just long enough for a second id
        {first - 1, {"NoError", refused, refused}},
        {0, {"NoError", refused, refused}},  // the first id, however large
    };
    for (const auto& c : cases) EXPECT_EQ(outcomes(answer(c.limit)), c.codes) << operation.name << " " << c.limit;
    EXPECT_EQ(outcomes(whole), cases[0].codes);
  }
}

// A calendar view has a single folder id, so the limit works within the listing: it cuts the
// appointments short and marks the answer as incomplete instead of returning an error code.
TEST(AnswerLimit, ACalendarViewListsNoFurtherAppointmentPastIt) {
  auto appointment = [](const char* key, const char* start, const char* end) {
    return std::string(R"({"key": ")") + key + R"(", "type": "Appointment", "subject": "Termin", "startDate": ")" +
           start + R"(", "endDate": ")" + end + R"("})";
  };
  PoaHarness harness(R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna",
    "email": "anna@example.org", "items": [)" + appointment("a1", "2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z") + "," +
                     appointment("a2", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z") + "]}]}");
  auto session = harness.loggedIn();
  FolderTree tree(harness.run(gw::folders(*session)));
  // The window spans the whole of 1 May, so both appointments match. The folder anna.calendar is
  // not in the fixture's JSON; the fake POA supplies it.
  auto request = XMLNode::parse(
      "<FindItem Traversal=\"Shallow\"><ItemShape><BaseShape>IdOnly</BaseShape></ItemShape>"
      "<CalendarView StartDate=\"2024-05-01T00:00:00Z\" EndDate=\"2024-05-02T00:00:00Z\"/><ParentFolderIds>"
      "<FolderId Id=\"" + EWSId::encode("F", "anna.calendar") + "\"/></ParentFolderIds></FindItem>");
  // With limit 0 the first appointment is still listed, just as the first id is still fetched
  // above, and the second is left out.
  const struct {
    std::size_t limit;
    std::size_t listed;
    const char* last;
  } cases[] = {{EWSItems::maxAnswerBytes, 2, "true"}, {0, 1, "false"}};
  for (const auto& c : cases) {
    EWSItems items(session, tree, 300, GWIdentity{"Anna", "anna@example.org"}, c.limit);
    auto answer = XMLNode::parse(harness.run(items.findItem(*request)));
    EXPECT_EQ(answer->descendants("CalendarItem").size(), c.listed) << c.limit;
    auto roots = answer->descendants("RootFolder");
    // Guards the roots[0] accesses that follow.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(*roots[0]->attribute("IncludesLastItemInRange"), c.last) << c.limit;
    // The total stays 2 in both cases: it counts what matches the window, not what was listed.
    EXPECT_EQ(*roots[0]->attribute("TotalItemsInView"), "2") << c.limit;
  }
}

}  // namespace
}  // namespace kw
