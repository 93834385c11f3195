// The GroupWise vacation rule.
#include "groupwise/vacation_rule.hpp"

#include "groupwise/item_writing.hpp"
#include "groupwise/session.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

namespace kw {

namespace {

// Tries the text as a plain day first and only then as GWDate's form. A missing element and a text
// that neither reader accepts both give none.
std::optional<TimePoint> ruleDate(const XMLNode& rule, std::string_view name) {
  auto text = gwxml::childText(rule, name);
  if (!text) return std::nullopt;
  if (auto day = GWAppointmentFields::day(*text)) return day;
  return GWDate::parse(*text);
}

// The part that creating and changing have in common. Subject, message and both flags are written
// in any case, so emptied texts and switched-off flags reach GroupWise too.
std::string ruleFields(const GWVacationRule& rule) {
  std::string fields = std::string("<types:enabled>") + (rule.enabled ? "1" : "0") + "</types:enabled><types:subject>" +
                       xmlEscape(rule.subject) + "</types:subject>";
  fields += gw::plainTextMessage(rule.message);
  fields += std::string("<types:replyToExternalUsers>") + (rule.replyToExternal ? "1" : "0") +
            "</types:replyToExternalUsers>";
  // Must stay the counterpart of the delete section in vacationRuleRequestBody: dates are written
  // when both are set and deleted when either is missing, so one request never does both.
  if (rule.start && rule.end)
    fields += "<types:startDate>" + localDayText(*rule.start) + "</types:startDate><types:endDate>" +
              localDayText(*rule.end) + "</types:endDate>";
  return fields;
}

}  // namespace

// Starts from the default rule and fills it from the first match. Missing elements give empty
// texts, false flags and no dates.
GWVacationRule GWVacationRule::read(const XMLNode& answer) {
  GWVacationRule rule;
  const XMLNode* rules = answer.child("rules");
  if (!rules) return rule;
  for (const XMLNode* element : rules->all("rule")) {
    // typeName drops the namespace prefix, so "types:VacationRule" matches. A rule without a type
    // gives "" and is skipped.
    if (gwxml::typeName(*element, "") != "VacationRule") continue;
    rule.id = gwxml::childText(*element, "id");
    rule.enabled = gwxml::flag(element->child("enabled"));
    rule.subject = gwxml::childText(*element, "subject", "");
    rule.replyToExternal = gwxml::flag(element->child("replyToExternalUsers"));
    if (const XMLNode* message = element->child("message")) {
      auto parts = message->descendants("part");
      // Only the first "part" at any depth below the message is used. Its text is decoded before
      // repairUTF8 runs, since the repair concerns the decoded bytes and not their base64 form.
      if (!parts.empty()) rule.message = repairUTF8(gwxml::base64OrText(gwxml::trimmedText(*parts.front())));
    }
    rule.start = ruleDate(*element, "startDate");
    rule.end = ruleDate(*element, "endDate");
    break;
  }
  return rule;
}

namespace gw {

asio::awaitable<GWVacationRule> vacationRule(GroupWiseSession& session) {
  GWElement answer = co_await session.call("getRuleListRequest", "");
  co_return GWVacationRule::read(*answer);
}

std::string vacationRuleRequestBody(const GWVacationRule& rule) {
  // An id that is present but empty counts as none, because read() gives "" for an empty id
  // element.
  if (!rule.id || rule.id->empty())
    return "<item xsi:type=\"types:VacationRule\"><types:name>Vacation Rule</types:name>" + ruleFields(rule) +
           "</item>";
  std::string body = "<id>" + xmlEscape(*rule.id) + "</id><updates>";
  // With only one of the two dates set, both stored dates are removed, since ruleFields then
  // writes neither.
  if (!(rule.start && rule.end))
    body += "<types:delete xsi:type=\"types:VacationRule\"><types:startDate/><types:endDate/></types:delete>";
  body += "<types:update xsi:type=\"types:VacationRule\">" + ruleFields(rule) + "</types:update></updates>";
  return body;
}

asio::awaitable<void> saveVacationRule(GroupWiseSession& session, GWVacationRule rule) {
  // The same test as in vacationRuleRequestBody. The two must agree, or the request name would not
  // fit the body: a create carries an "item", a change an "id" with "updates".
  bool create = !rule.id || rule.id->empty();
  co_await session.call(create ? "createItemRequest" : "modifyItemRequest", vacationRuleRequestBody(rule));
}

}  // namespace gw

}  // namespace kw
