/*
 * Converts between UTC and the wall clock of a request's time zone, and writes that zone back as
 * XML. A zone comes from the rules in a request element, from a Windows id looked up through ICU,
 * or from the host. The factories set at most one of rules_ and named_, and neither for the host.
 * offsetAt chooses its source by them, and toLocal, fromLocal and xml build on offsetAt, so a new
 * kind of zone has to be added there first. The reading helpers answer nullopt for bad input, and
 * one bad part rejects the whole zone.
 */
#include "ews/request_time_zone.hpp"

#include "platform/local_time.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>

namespace kw {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Windows' weekday names, by the C encoding (Sunday 0).
constexpr std::array<std::string_view, 7> weekdayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// No zone is more than a day away from UTC; larger values are no zone (and could overflow). This
// holds for each bias alone and for the zone's bias plus a switch's: a TimePoint keeps two days
// of margin at either end, so together they must not reach two days.
constexpr long long maxBiasMinutes = 24 * 60;

// The sign is taken off first, so the limit applies to the magnitude on both sides: with 1440,
// "-300" gives -300 and "-1441" gives nothing. The limit must not be negative, as it is cast to an
// unsigned type.
std::optional<long long> signedNumber(std::string_view text, long long limit) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto value = parseDecimal(text, static_cast<std::uint64_t>(limit));
  if (!value) return std::nullopt;
  return negative ? -static_cast<long long>(*value) : static_cast<long long>(*value);
}

// Tells a missing child (nullopt) from an empty one (an empty view). The view points into the
// node's text and is valid no longer than the node.
std::optional<std::string_view> childText(const XMLNode& node, std::string_view name) {
  const XMLNode* child = node.child(name);
  if (!child) return std::nullopt;
  return trimWhitespaceAndNewlines(child->text);
}

// Minutes to add to local time to reach UTC, so a zone one hour ahead of UTC has -60.
std::optional<minutes> bias(const XMLNode& node) {
  auto text = childText(node, "Bias");
  auto value = text ? signedNumber(*text, maxBiasMinutes) : std::nullopt;
  if (!value) return std::nullopt;
  return minutes(*value);
}

// "HH:mm" or "HH:mm:ss".
std::optional<seconds> timeOfDay(std::string_view text) {
  // The length is checked before the fixed positions are read, which keeps each index below inside
  // the text.
  if (text.size() != 5 && text.size() != 8) return std::nullopt;
  if (text[2] != ':' || (text.size() == 8 && text[5] != ':')) return std::nullopt;
  auto hours = parseDecimal(text.substr(0, 2), 23);
  auto mins = parseDecimal(text.substr(3, 2), 59);
  auto secs = text.size() == 8 ? parseDecimal(text.substr(6, 2), 59) : std::optional<std::uint64_t>(0);
  if (!hours || !mins || !secs) return std::nullopt;
  // "02:30" gives 2 * 3600 + 30 * 60 = 9000 seconds. The result stays below a day, since "24:00"
  // is refused.
  return std::chrono::hours(*hours) + minutes(*mins) + seconds(*secs);
}

// Needs all five children; if one is missing or malformed there is no switch, and read then
// refuses the zone.
std::optional<RequestTimeZone::Switch> readSwitch(const XMLNode* node) {
  if (!node) return std::nullopt;
  RequestTimeZone::Switch result;
  auto switchBias = bias(*node);
  auto time = childText(*node, "Time");
  auto order = childText(*node, "DayOrder");
  auto month = childText(*node, "Month");
  auto weekday = childText(*node, "DayOfWeek");
  if (!switchBias || !time || !order || !month || !weekday) return std::nullopt;
  auto at = timeOfDay(*time);
  // Some writers say -1 for "the last", as others say 5.
  auto dayOrder = *order == "-1" ? std::optional<std::uint64_t>(5) : parseDecimal(*order, 5);
  auto monthNumber = parseDecimal(*month, 12);
  auto day = weekdayNamed(*weekday);
  // Month 0 says the zone has no such switch; Windows then leaves the day order 0 as well.
  if (!at || !dayOrder || !monthNumber || !day || (*dayOrder == 0 && *monthNumber != 0)) return std::nullopt;
  result.bias = *switchBias;
  result.time = *at;
  result.dayOrder = static_cast<unsigned>(*dayOrder);
  result.month = static_cast<unsigned>(*monthNumber);
  result.weekday = *day;
  return result;
}

// The biases are left out on purpose: two switches at the same moment leave no span between them,
// whatever their biases are.
bool sameSwitch(const RequestTimeZone::Switch& a, const RequestTimeZone::Switch& b) {
  return a.month == b.month && a.dayOrder == b.dayOrder && a.weekday == b.weekday && a.time == b.time;
}

// The wall-clock time of a switch in `year`, counted like UTC.
std::chrono::sys_seconds switchWallClock(std::chrono::year year, const RequestTimeZone::Switch& rule) {
  // Needs a month from 1 to 12 and a day order of at least 1, so callers must rule out month 0
  // first. Order 5 means the last such weekday, because many months have no fifth one. For Sunday
  // in March 2024, order 2 gives the 10th and order 5 the 31st.
  std::chrono::month month{rule.month};
  std::chrono::sys_days day = rule.dayOrder >= 5
                                  ? std::chrono::sys_days(std::chrono::year_month_weekday_last(
                                        year, month, std::chrono::weekday_last(rule.weekday)))
                                  : std::chrono::sys_days(std::chrono::year_month_weekday(
                                        year, month, std::chrono::weekday_indexed(rule.weekday, rule.dayOrder)));
  return day + rule.time;
}

// Nothing is escaped here: the name must be a plain element name, and the other values are numbers
// or entries of weekdayNames.
std::string switchXML(std::string_view name, const RequestTimeZone::Switch& rule) {
  std::chrono::hh_mm_ss time(rule.time);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return "<" + std::string(name) + "><Bias>" + std::to_string(rule.bias.count()) + "</Bias><Time>" + clock +
         "</Time><DayOrder>" + std::to_string(rule.dayOrder) + "</DayOrder><Month>" + std::to_string(rule.month) +
         "</Month><DayOfWeek>" + std::string(weekdayNames[rule.weekday.c_encoding()]) + "</DayOfWeek></" +
         std::string(name) + ">";
}

}  // namespace

// The match is exact, including case. The position in the table is the C encoding, so "Wednesday"
// gives weekday 3.
std::optional<std::chrono::weekday> weekdayNamed(std::string_view name) {
  for (unsigned i = 0; i < weekdayNames.size(); ++i)
    if (weekdayNames[i] == name) return std::chrono::weekday(i);
  return std::nullopt;
}

// Holds the ICU zone behind a shared pointer, so copies of a RequestTimeZone share one zone that
// is not changed.
struct RequestTimeZone::NamedZone {
  std::unique_ptr<const icu::TimeZone> zone;
};

// With neither rules nor a named zone set, offsetAt falls through to the host's local offset.
RequestTimeZone RequestTimeZone::host() { return RequestTimeZone(); }

// Checks the sums as well as the zone's bias: 1400 with a switch bias of 60 makes 1460 minutes,
// above 1440, and is refused although each number alone would pass.
std::optional<RequestTimeZone> RequestTimeZone::withRules(minutes bias, Switch standard, Switch daylight) {
  if (std::chrono::abs(bias) > minutes(maxBiasMinutes)) return std::nullopt;
  for (minutes switchBias : {standard.bias, daylight.bias})
    if (std::chrono::abs(bias + switchBias) > minutes(maxBiasMinutes)) return std::nullopt;
  return RequestTimeZone(bias, standard, daylight);
}

// Maps the Windows id to an ICU one and opens that zone: "W. Europe Standard Time" leads to
// "Europe/Berlin". No region is passed, so ICU uses its default for the id.
std::optional<RequestTimeZone> RequestTimeZone::windows(std::string_view id) {
  // Windows ids are short ASCII names; anything longer is none of them.
  if (id.empty() || id.size() > 128) return std::nullopt;
  const icu::UnicodeString windowsID = icu::UnicodeString::fromUTF8(
      icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
  std::array<UChar, 128> zoneID{};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucal_getTimeZoneIDForWindowsID(windowsID.getBuffer(), windowsID.length(), nullptr, zoneID.data(),
                                                  static_cast<int32_t>(zoneID.size()), &status);
  // ICU reports an id it cannot map as length 0 without an error status, so the status alone is
  // not enough.
  if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(zoneID.size())) return std::nullopt;
  std::unique_ptr<const icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString(zoneID.data(), length)));
  // For an id it does not know, createTimeZone returns the unknown zone and not null; without the
  // comparison that zone would pass as a real one.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return std::nullopt;
  RequestTimeZone named;
  named.named_ = std::make_shared<const NamedZone>(NamedZone{std::move(zone)});
  return named;
}

// Checks no ranges; withRules does that before it calls this. `switches` is worked out once here:
// if either month is 0 or both switches fall on the same moment, the standard bias holds all year.
RequestTimeZone::RequestTimeZone(minutes bias, Switch standard, Switch daylight)
    : rules_(Rules{bias, standard, daylight,
                   standard.month != 0 && daylight.month != 0 && !sameSwitch(standard, daylight)}) {}

std::optional<RequestTimeZone> RequestTimeZone::read(const XMLNode& timeZone) {
  auto zoneBias = bias(timeZone);
  auto standard = readSwitch(timeZone.child("StandardTime"));
  auto daylight = readSwitch(timeZone.child("DaylightTime"));
  if (!zoneBias || !standard || !daylight) return std::nullopt;
  // Each bias has passed its own check by now; withRules still has to check them added together.
  return withRules(*zoneBias, *standard, *daylight);
}

// Needs rules_ to be set. With bias -60, a daylight bias of -60, and switches on the last Sundays
// of March at 02:00 and October at 03:00, daylight time in 2024 runs from 31 March 01:00 UTC up
// to, but not including, 27 October 01:00 UTC.
bool RequestTimeZone::inDaylightTime(TimePoint at) const {
  const Rules& r = *rules_;
  if (!r.switches) return false;
  // Whole seconds: a switch late in the last year a TimePoint can hold lies beyond it.
  std::chrono::sys_seconds moment = std::chrono::floor<seconds>(at);
  // UTC = wall clock + bias; a switch's wall clock is in the time that ends there.
  const seconds standardBias = r.bias + r.standard.bias, daylightBias = r.bias + r.daylight.bias;
  // The rules count by local year, so the year is taken from standard time and not from UTC: at
  // bias -60, 31 December 23:30 UTC already belongs to the next year.
  auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(moment - standardBias)).year();
  // Daylight time starts while standard time is in force, so its wall clock is turned into UTC
  // with the standard bias; the line below does the reverse.
  std::chrono::sys_seconds daylightStarts = switchWallClock(year, r.daylight) + standardBias;
  std::chrono::sys_seconds standardStarts = switchWallClock(year, r.standard) + daylightBias;
  if (daylightStarts < standardStarts) return moment >= daylightStarts && moment < standardStarts;
  // Southern hemisphere: daylight time spans the turn of the year.
  return !(moment >= standardStarts && moment < daylightStarts);
}

// The seconds to add to UTC for local time, positive east of Greenwich. A named zone comes first,
// then the host when there are no rules, then the rules.
seconds RequestTimeZone::offsetAt(TimePoint moment) const {
  if (named_) {
    // ICU counts milliseconds as a double; whole seconds are exact there.
    const auto since = std::chrono::floor<seconds>(moment).time_since_epoch();
    int32_t raw = 0, daylight = 0;
    UErrorCode status = U_ZERO_ERROR;
    // `false` says that the time passed is UTC and not local wall time. The zone's base offset and
    // its daylight part come back separately, in milliseconds, and have to be added.
    named_->zone->getOffset(static_cast<UDate>(since.count()) * 1000.0, false, raw, daylight, status);
    // If ICU fails, the moment is treated as UTC instead of failing the request.
    if (U_FAILURE(status)) return seconds(0);
    return std::chrono::duration_cast<seconds>(std::chrono::milliseconds(raw + daylight));
  }
  if (!rules_) return localUTCOffset(moment);
  minutes active = inDaylightTime(moment) ? rules_->daylight.bias : rules_->standard.bias;
  // A bias counts from local time to UTC and an offset the other way, hence the minus: -60 and -60
  // give +120 minutes.
  return -(rules_->bias + active);
}

std::chrono::local_seconds RequestTimeZone::toLocal(TimePoint moment) const {
  // Fractions of a second are dropped downwards, also for moments before 1970.
  auto whole = std::chrono::floor<seconds>(moment);
  return std::chrono::local_seconds(whole.time_since_epoch() + offsetAt(moment));
}

// Tries the offsets on either side of a possible switch and keeps a result whose own offset
// agrees. In Berlin, 27 October 2024 02:30 occurs twice: 00:30 and 01:30 UTC both fit, and the
// earlier is taken. On 31 March 2024 02:30 does not exist: neither fits, and the offset from
// before gives 01:30 UTC, which reads 03:30 there.
TimePoint RequestTimeZone::fromLocal(std::chrono::local_seconds wall) const {
  // The offsets a day before and a day after; zones switch at most once in between.
  TimePoint counted(wall.time_since_epoch());
  seconds before = offsetAt(counted - std::chrono::days(1));
  seconds after = offsetAt(counted + std::chrono::days(1));
  TimePoint early = counted - before, late = counted - after;
  bool earlyFits = offsetAt(early) == before, lateFits = offsetAt(late) == after;
  if (earlyFits && lateFits) return std::min(early, late);
  if (lateFits) return late;
  return early;
}

// A zone with rules is written from them, whatever `at` is; a day order read as -1 comes out as 5.
// A named or host zone is reduced to its offset at `at`, with default switches, so the XML holds
// for that moment and not for the whole year.
std::string RequestTimeZone::xml(TimePoint at) const {
  if (rules_)
    return "<TimeZone><Bias>" + std::to_string(rules_->bias.count()) + "</Bias>" +
           switchXML("StandardTime", rules_->standard) + switchXML("DaylightTime", rules_->daylight) + "</TimeZone>";
  Switch none;
  // The sign turns back from offset to bias: +2 hours is written as -120.
  auto bias = -std::chrono::round<minutes>(offsetAt(at));
  return "<TimeZone><Bias>" + std::to_string(bias.count()) + "</Bias>" + switchXML("StandardTime", none) +
         switchXML("DaylightTime", none) + "</TimeZone>";
}

// Carries no zone or offset, as in "2024-03-31T02:05:09"; the reader has to know the zone.
std::string wallClockText(std::chrono::local_seconds wall) {
  auto day = std::chrono::floor<std::chrono::days>(wall);
  std::chrono::year_month_day date(day);
  std::chrono::hh_mm_ss time(wall - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::optional<std::chrono::local_seconds> readWallClock(std::string_view text) {
  // 19 is the length of "2024-03-31T02:05:09". What follows is ignored, so a fraction or an offset
  // such as "+02:00" does not shift the time: the digits are taken as the wall clock.
  if (text.size() < 19) return std::nullopt;
  // The strict ISO reader, with the wall clock counted like UTC.
  auto counted = parseISODateTime(std::string(text.substr(0, 19)) + "Z", false);
  if (!counted) return std::nullopt;
  return std::chrono::local_seconds(std::chrono::floor<seconds>(*counted).time_since_epoch());
}

}  // namespace kw
