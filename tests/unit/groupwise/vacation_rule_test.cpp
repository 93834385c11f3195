// The GroupWise vacation rule: which rule is read and how, the bodies of the save requests
// (days in the host's zone, TZ=Europe/Berlin here), and a round trip through the fake POA in
// which a change without dates deletes the stored window.
#include "groupwise/vacation_rule.hpp"

#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

// A vacation rule is checked in three ways: read from rule-list XML, turned into a save body, and
// stored and read back through the fake. readRules wraps a fragment in a response element that
// declares the prefixes the fragments use, then passes the parsed root to GWVacationRule::read,
// with no server involved. The body test only builds strings too, but it keeps changing a single
// rule, so its steps depend on their order. In the round trip, the id read back after the first
// save turns the second save into a change.
GWVacationRule readRules(const std::string& rules) {
  return GWVacationRule::read(
      *XMLNode::parse("<getRuleListResponse xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns:types='t'>" +
                      rules + "</getRuleListResponse>"));
}

TEST(VacationRule, ReadsTheFirstVacationRule) {
  const std::string message = base64Encode("Ich bin bis Freitag außer Haus.");
  // r1 has another type and r2 has none, so both are skipped; r3 is the first match and r4 after
  // it is ignored. The blanks around r3's values must be trimmed, and TRUE must count in capitals.
  GWVacationRule rule = readRules(
      "<rules>"
      "<rule xsi:type='types:Rule'><id>r1</id><enabled>1</enabled><subject>Andere</subject></rule>"
      "<rule><id>r2</id><subject>Ohne Typ</subject></rule>"
      "<rule xsi:type='types:VacationRule'><id> r3 </id><enabled> TRUE </enabled><subject> Abwesend </subject>"
      "<message><part contentType='text/plain'>" +
      message +
      "</part></message>"
      "<replyToExternalUsers>1</replyToExternalUsers>"
      "<startDate>2025-07-01</startDate><endDate>2025-07-04T22:00:00Z</endDate></rule>"
      "<rule xsi:type='types:VacationRule'><id>r4</id></rule>"
      "</rules>");
  EXPECT_EQ(rule.id, "r3");
  EXPECT_TRUE(rule.enabled);
  EXPECT_EQ(rule.subject, "Abwesend");
  EXPECT_EQ(rule.message, "Ich bin bis Freitag außer Haus.");
  EXPECT_TRUE(rule.replyToExternal);
  EXPECT_EQ(rule.start, parseLocalDay("2025-07-01"));
  // As an instant, 22:00 UTC would be midnight on 5 July in Berlin. The expected 4 July shows that
  // time and zone are ignored here.
  EXPECT_EQ(rule.end, parseLocalDay("2025-07-04"));  // its first ten characters are a day

  // The id is optional so that a missing id element (nullopt) and an empty one ("") can be told
  // apart.
  struct Case {
    const char* name;
    std::string rules;
    std::optional<std::string> id;
    bool enabled;
    std::string message;
  };
  // The type matches with or without a prefix, and "yes" does not switch the rule on. "Kein
  // Base64!" holds characters outside the Base64 alphabet, so the text is expected back unchanged.
  const Case cases[] = {
      {"no rules element", "", std::nullopt, false, ""},
      {"no vacation rule", "<rules><rule xsi:type='types:Rule'><id>r1</id></rule></rules>", std::nullopt, false, ""},
      {"a type without prefix", "<rules><rule xsi:type='VacationRule'><id>v</id><enabled>yes</enabled></rule></rules>",
       "v", false, ""},
      {"enabled 0, plain text",
       "<rules><rule xsi:type='types:VacationRule'><enabled>0</enabled><message><part>"
       "Kein Base64!</part></message></rule></rules>",
       std::nullopt, false, "Kein Base64!"},
      {"an empty id", "<rules><rule xsi:type='types:VacationRule'><id></id><enabled>1</enabled></rule></rules>", "",
       true, ""},
  };
  for (const auto& c : cases) {
    GWVacationRule read = readRules(c.rules);
    EXPECT_EQ(read.id, c.id) << c.name;
    EXPECT_EQ(read.enabled, c.enabled) << c.name;
    EXPECT_EQ(read.message, c.message) << c.name;
    EXPECT_FALSE(read.start) << c.name;
  }
}

TEST(VacationRule, SaveBodies) {
  GWVacationRule rule;
  rule.enabled = true;
  rule.subject = "Urlaub & <mehr>";
  rule.message = "Bin weg.";
  rule.replyToExternal = true;
  // 23:30 UTC is already the next day in Berlin.
  rule.start = GWDate::parse("2025-03-16T23:30:00Z");
  rule.end = GWDate::parse("2025-03-21T12:00:00Z");
  // These fields are the same for a create and a change; only the wrapper differs. The 8 bytes of
  // "Bin weg." give 12 Base64 characters, the length sent.
  const std::string fields =
      "<types:enabled>1</types:enabled><types:subject>Urlaub &amp; &lt;mehr&gt;</types:subject>"
      "<types:message><types:part contentType=\"text/plain\" length=\"12\">QmluIHdlZy4=</types:part></types:message>"
      "<types:replyToExternalUsers>1</types:replyToExternalUsers>"
      "<types:startDate>2025-03-17</types:startDate><types:endDate>2025-03-21</types:endDate>";
  EXPECT_EQ(gw::vacationRuleRequestBody(rule),
            "<item xsi:type=\"types:VacationRule\"><types:name>Vacation Rule</types:name>" + fields + "</item>");
  rule.id = "";  // an empty id creates, too
  EXPECT_EQ(gw::vacationRuleRequestBody(rule),
            "<item xsi:type=\"types:VacationRule\"><types:name>Vacation Rule</types:name>" + fields + "</item>");
  // A non-empty id selects the change form, which carries the id and no name element.
  rule.id = "anna.vacation";
  EXPECT_EQ(gw::vacationRuleRequestBody(rule),
            "<id>anna.vacation</id><updates><types:update xsi:type=\"types:VacationRule\">" + fields +
                "</types:update></updates>");

  // Without both dates none is sent, and a change deletes the stored ones.
  rule.end.reset();
  rule.enabled = false;
  rule.replyToExternal = false;
  rule.message.clear();
  // Switched-off flags are sent as 0 and an empty message as a part of length 0. Leaving them out
  // would keep the stored values.
  const std::string withoutDates =
      "<types:enabled>0</types:enabled><types:subject>Urlaub &amp; &lt;mehr&gt;</types:subject>"
      "<types:message><types:part contentType=\"text/plain\" length=\"0\"></types:part></types:message>"
      "<types:replyToExternalUsers>0</types:replyToExternalUsers>";
  // The delete stands before the update and names both dates, although the rule still has a start.
  EXPECT_EQ(gw::vacationRuleRequestBody(rule),
            "<id>anna.vacation</id><updates><types:delete xsi:type=\"types:VacationRule\"><types:startDate/>"
            "<types:endDate/></types:delete><types:update xsi:type=\"types:VacationRule\">" +
                withoutDates + "</types:update></updates>");
  // A create has no stored window to clear, so the delete disappears along with the id.
  rule.id.reset();
  EXPECT_EQ(gw::vacationRuleRequestBody(rule),
            "<item xsi:type=\"types:VacationRule\"><types:name>Vacation Rule</types:name>" + withoutDates + "</item>");
}

TEST(VacationRule, RoundTripThroughGroupWise) {
  testing_poa::PoaHarness harness;
  auto session = harness.loggedIn();
  // A mailbox without a vacation rule gives a rule with no id, not an error.
  GWVacationRule none = harness.run(gw::vacationRule(*session));
  EXPECT_FALSE(none.id);
  EXPECT_FALSE(none.enabled);

  GWVacationRule rule;
  rule.enabled = true;
  rule.subject = "Abwesend";
  rule.message = "Grüße aus dem Urlaub";
  rule.start = parseLocalDay("2025-07-01");
  rule.end = parseLocalDay("2025-07-11");
  harness.run(gw::saveVacationRule(*session, rule));
  GWVacationRule created = harness.run(gw::vacationRule(*session));
  // The id is dereferenced below for the hand-written change, so the test must stop here without
  // one.
  ASSERT_TRUE(created.id);
  EXPECT_EQ(created.message, "Grüße aus dem Urlaub");
  EXPECT_EQ(created.start, rule.start);
  EXPECT_EQ(created.end, rule.end);

  // GroupWise leaves fields a change does not name as they are: only a delete clears them.
  harness.run(session->call("modifyItemRequest", "<id>" + *created.id +
                                                     "</id><updates><types:update xsi:type=\"types:VacationRule\">"
                                                     "<types:subject>Weg</types:subject></types:update></updates>"));
  GWVacationRule renamed = harness.run(gw::vacationRule(*session));
  EXPECT_EQ(renamed.subject, "Weg");
  EXPECT_EQ(renamed.start, rule.start);

  // Switched to "on without a window": the old window must not stay behind.
  created.start.reset();
  created.end.reset();
  harness.run(gw::saveVacationRule(*session, created));
  GWVacationRule changed = harness.run(gw::vacationRule(*session));
  EXPECT_EQ(changed.id, created.id);
  EXPECT_TRUE(changed.enabled);
  EXPECT_FALSE(changed.start);
  EXPECT_FALSE(changed.end);
  EXPECT_EQ(harness.requests("createItemRequest").size(), 1u);
  // One of the two is the hand-written rename, the other the save without dates.
  EXPECT_EQ(harness.requests("modifyItemRequest").size(), 2u);
}

}  // namespace
}  // namespace kw
