/*
 * Works out which time zone a calendar request means and turns its time texts into moments.
 * calendarItemZone walks the zone elements of an item and hands each to definedTimeZone or
 * meetingTimeZone; both try a Windows id first and fall back on rules written in the XML, which
 * end in RequestTimeZone::withRules. contextTimeZone supplies the zone for the whole request, the
 * last resort of that walk. requestTime then applies the resulting zone to texts that carry no
 * offset. Nothing here throws on purpose or keeps state: whatever does not read becomes none, and
 * the next source gets its turn.
 */
#include "ews/request_times.hpp"

#include "groupwise/models.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <array>
#include <utility>

namespace kw {

namespace {

using std::chrono::minutes;

// An absent child gives none, while an empty one gives an empty text, which the parsers below
// refuse on their own.
std::optional<std::string_view> childText(const XMLNode& node, std::string_view name) {
  const XMLNode* child = node.child(name);
  if (!child) return std::nullopt;
  return trimWhitespaceAndNewlines(child->text);
}

// An xs:duration as EWS writes zone offsets ("-PT1H", "PT5H30M", "-P0DT1H0M0.0S"), to the whole
// minute; none for anything else, for years and months, and beyond two days.
std::optional<minutes> durationMinutes(std::string_view text) {
  // Limits each number as well as the sum, so number times factor stays far below what 64 bits
  // hold.
  constexpr std::uint64_t twoDays = 2 * 86400;
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (!text.starts_with('P')) return std::nullopt;
  text.remove_prefix(1);
  std::uint64_t total = 0;
  bool inTime = false, anyPart = false;
  while (!text.empty()) {
    if (text.front() == 'T') {
      if (inTime) return std::nullopt;
      inTime = true;
      text.remove_prefix(1);
      continue;
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    auto number = parseDecimal(text.substr(0, digits), twoDays);
    if (!number) return std::nullopt;
    std::size_t at = digits;
    bool fraction = at < text.size() && text[at] == '.';
    if (fraction) {
      ++at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    // A number needs its unit letter: "PT5" ends here, before text[at] would read past the end.
    if (at >= text.size()) return std::nullopt;
    const char unit = text[at];
    // The same letter depends on the side of the T it stands on: M after it is minutes, while M
    // before it would be months and gets factor 0, which refuses the text.
    std::uint64_t factor = !inTime && unit == 'D'  ? 86400
                           : inTime && unit == 'H' ? 3600
                           : inTime && unit == 'M' ? 60
                           : inTime && unit == 'S' ? 1
                                                   : 0;
    // Only seconds may have a fraction, and its digits are skipped: "PT30.9S" counts 30 seconds,
    // "PT1.5H" is refused.
    if (factor == 0 || (fraction && unit != 'S')) return std::nullopt;
    total += *number * factor;
    if (total > twoDays) return std::nullopt;
    anyPart = true;
    text.remove_prefix(at + 1);
  }
  if (!anyPart) return std::nullopt;
  // Dividing before the sign is applied cuts toward zero both ways: 90 seconds become 1 minute, or
  // -1.
  const auto whole = static_cast<long long>(total / 60);
  return minutes(negative ? -whole : whole);
}

// One Standard or Daylight change of a MeetingTimeZone.
std::optional<RequestTimeZone::Switch> meetingSwitch(const XMLNode* change) {
  static constexpr std::array<std::string_view, 12> months{"January",   "February", "March",    "April",
                                                           "May",       "June",     "July",     "August",
                                                           "September", "October",  "November", "December"};
  static constexpr std::array<std::string_view, 5> orders{"First", "Second", "Third", "Fourth", "Last"};
  if (!change) return std::nullopt;
  auto offset = childText(*change, "Offset");
  auto bias = offset ? durationMinutes(*offset) : std::nullopt;
  auto time = childText(*change, "Time");
  // Borrowing the first day of the epoch lets readWallClock check the time, and the time since the
  // epoch is then the time of day: "02:00:00" gives 7200 seconds. Text after the eighth character
  // is ignored.
  auto wallClock = time ? readWallClock("1970-01-01T" + std::string(time->substr(0, 8))) : std::nullopt;
  const XMLNode* yearly = change->child("RelativeYearlyRecurrence");
  if (!bias || !wallClock || !yearly) return std::nullopt;
  // Gives the zero-based place of the child's text in a list, matched exactly; hence the + 1
  // below, by which "March" (2) becomes month 3 and "Last" (4) becomes dayOrder 5.
  auto indexOf = [&](const auto& names, std::string_view child) -> std::optional<unsigned> {
    auto text = childText(*yearly, child);
    for (unsigned i = 0; text && i < names.size(); ++i)
      if (names[i] == *text) return i;
    return std::nullopt;
  };
  auto month = indexOf(months, "Month");
  auto order = indexOf(orders, "DayOfWeekIndex");
  auto weekdayText = childText(*yearly, "DaysOfWeek");
  // DaysOfWeek must hold a single weekday name; a list of several reads as none and refuses the
  // whole switch.
  auto weekday = weekdayText ? weekdayNamed(*weekdayText) : std::nullopt;
  if (!month || !order || !weekday) return std::nullopt;
  RequestTimeZone::Switch result;
  result.bias = *bias;
  result.time = wallClock->time_since_epoch();
  result.month = *month + 1;
  result.dayOrder = *order + 1;
  result.weekday = *weekday;
  return result;
}

// The n-th weekday of a month as a transition names it: 1 to 4, or -1 (and 5) for the last.
std::optional<unsigned> occurrence(std::string_view text) {
  if (text == "-1") return 5;
  auto number = parseDecimal(text, 5);
  if (!number || *number == 0) return std::nullopt;
  return static_cast<unsigned>(*number);
}

// A definition's rules as Windows keeps them: the transitions of the group in force last (the
// group the last of its Transitions leads to, else the last group), each to a period whose Bias
// says UTC minus local time. A group of one transition is a zone without daylight time, one of
// two a zone that switches every year; periods and older groups say nothing more here.
RequestZone definedRules(const XMLNode& definition) {
  const XMLNode* periods = definition.child("Periods");
  const XMLNode* groups = definition.child("TransitionsGroups");
  if (!periods || !groups || groups->children.empty()) return std::nullopt;
  // The bias of the period a To element points at by Id. The first period with that Id and a Bias
  // decides, even if its Bias does not read.
  auto biasOf = [&](const XMLNode* to) -> std::optional<minutes> {
    if (!to) return std::nullopt;
    const std::string_view target = trimWhitespaceAndNewlines(to->text);
    for (const XMLNode* period : periods->all("Period")) {
      const std::string* id = period->attribute("Id");
      const std::string* bias = period->attribute("Bias");
      if (id && bias && *id == target) return durationMinutes(trimWhitespaceAndNewlines(*bias));
    }
    return std::nullopt;
  };

  // The last group stays chosen unless the final transition's To matches the Id of another one.
  const XMLNode* group = groups->children.back();
  if (const XMLNode* transitions = definition.child("Transitions"); transitions && !transitions->children.empty())
    if (const XMLNode* to = transitions->children.back()->child("To")) {
      const std::string_view target = trimWhitespaceAndNewlines(to->text);
      for (const XMLNode* candidate : groups->children)
        if (const std::string* id = candidate->attribute("Id"); id && *id == target) group = candidate;
    }

  // The default switches have month 0, which stands for a zone that does not switch, so the
  // period's bias holds all year.
  if (group->children.size() == 1) {
    auto bias = biasOf(group->children.front()->child("To"));
    if (!bias) return std::nullopt;
    return RequestTimeZone::withRules(*bias, RequestTimeZone::Switch{}, RequestTimeZone::Switch{});
  }
  if (group->children.size() != 2) return std::nullopt;
  struct Read {
    minutes bias;
    RequestTimeZone::Switch rule;
  };
  std::array<Read, 2> read{};
  for (std::size_t i = 0; i < 2; ++i) {
    const XMLNode& transition = *group->children[i];
    // Only the "n-th weekday" form fits a Switch; a transition of another kind makes the whole
    // definition read as none.
    if (transition.name != "RecurringDayTransition") return std::nullopt;
    auto bias = biasOf(transition.child("To"));
    auto offsetText = childText(transition, "TimeOffset");
    auto offset = offsetText ? durationMinutes(*offsetText) : std::nullopt;
    auto monthText = childText(transition, "Month");
    auto month = monthText ? parseDecimal(*monthText, 12) : std::nullopt;
    auto orderText = childText(transition, "Occurrence");
    auto order = orderText ? occurrence(*orderText) : std::nullopt;
    auto weekdayText = childText(transition, "DayOfWeek");
    auto weekday = weekdayText ? weekdayNamed(*weekdayText) : std::nullopt;
    // TimeOffset is the wall-clock time of the switch counted from midnight, so it must lie from 0
    // up to but not including 24 hours.
    if (!bias || !offset || *offset < minutes(0) || *offset >= std::chrono::days(1) || !month || *month == 0 ||
        !order || !weekday)
      return std::nullopt;
    read[i] = {*bias, RequestTimeZone::Switch{minutes(0), *offset, static_cast<unsigned>(*month), *order, *weekday}};
  }
  // Standard time is the one further behind UTC's clock: the larger bias.
  if (read[0].bias < read[1].bias) std::swap(read[0], read[1]);
  RequestTimeZone::Switch daylight = read[1].rule;
  // Periods carry full biases, but a Switch holds only what is added to the zone's bias. With -60
  // for standard and -120 for daylight time the zone gets -60 and the daylight switch -120 - (-60)
  // = -60; the standard switch keeps 0.
  daylight.bias = read[1].bias - read[0].bias;
  return RequestTimeZone::withRules(read[0].bias, read[0].rule, daylight);
}

const XMLNode* zoneElement(const XMLNode& elements, ZoneSearch search, std::string_view name) {
  if (search == ZoneSearch::children) return elements.child(name);
  auto found = elements.descendants(name);
  return found.empty() ? nullptr : found.front();
}

// The wall clock of "yyyy-MM-ddTHH:mm:ss" with nothing after it but a fraction of a second.
std::optional<std::chrono::local_seconds> wallClockOnly(std::string_view text) {
  if (text.size() > 19) {
    std::string_view fraction = text.substr(19);
    if (fraction.size() < 2 || fraction.front() != '.') return std::nullopt;
    for (char c : fraction.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return readWallClock(text);
}

}  // namespace

RequestZone definedTimeZone(const XMLNode& definition) {
  // A zone found by Id brings its past changes along, whereas the written rules give one pair of
  // switches for all years.
  if (const std::string* id = definition.attribute("Id"))
    if (auto named = RequestTimeZone::windows(trimWhitespaceAndNewlines(*id))) return named;
  return definedRules(definition);
}

RequestZone meetingTimeZone(const XMLNode& zone) {
  if (const std::string* name = zone.attribute("TimeZoneName"))
    if (auto named = RequestTimeZone::windows(trimWhitespaceAndNewlines(*name))) return named;
  auto baseText = childText(zone, "BaseOffset");
  auto base = baseText ? durationMinutes(*baseText) : std::nullopt;
  if (!base) return std::nullopt;
  // Without either change the zone is a fixed offset. With just one of them, meetingSwitch gives
  // none for the other and the zone is refused below.
  if (!zone.child("Standard") && !zone.child("Daylight"))
    return RequestTimeZone::withRules(*base, RequestTimeZone::Switch{}, RequestTimeZone::Switch{});
  auto standard = meetingSwitch(zone.child("Standard"));
  auto daylight = meetingSwitch(zone.child("Daylight"));
  if (!standard || !daylight) return std::nullopt;
  // The Offset of each change is already relative to BaseOffset, so unlike in definedRules nothing
  // is subtracted: base -60 and daylight -60 together mean two hours ahead of UTC.
  return RequestTimeZone::withRules(*base, *standard, *daylight);
}

RequestZone contextTimeZone(const XMLNode* header) {
  const XMLNode* definition = header ? header->at({"TimeZoneContext", "TimeZoneDefinition"}) : nullptr;
  return definition ? definedTimeZone(*definition) : std::nullopt;
}

// Each step returns only a zone that was read, so a broken EndTimeZone falls through to
// StartTimeZone, then to MeetingTimeZone and the context.
RequestZone calendarItemZone(const XMLNode& elements, ZoneSearch search, bool end, const RequestZone& context) {
  if (end)
    if (const XMLNode* zone = zoneElement(elements, search, "EndTimeZone"))
      if (auto read = definedTimeZone(*zone)) return read;
  if (const XMLNode* zone = zoneElement(elements, search, "StartTimeZone"))
    if (auto read = definedTimeZone(*zone)) return read;
  if (const XMLNode* zone = zoneElement(elements, search, "MeetingTimeZone"))
    if (auto read = meetingTimeZone(*zone)) return read;
  return context;
}

std::optional<TimePoint> requestTime(std::string_view text, const RequestZone& zone) {
  // A text that names its own moment is settled here, and `zone` is not consulted.
  if (auto moment = GWDate::parse(text)) return moment;
  if (!zone) return std::nullopt;
  auto wall = wallClockOnly(text);
  if (!wall) return std::nullopt;
  // With a bias of -60 and no daylight time in force, "2025-03-14T09:00:00" becomes 08:00 UTC.
  return zone->fromLocal(*wall);
}

}  // namespace kw
