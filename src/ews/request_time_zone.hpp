// The time zone of a request. Outlook describes the user's zone in a free/busy request's TimeZone
// element: a bias from UTC and two yearly switches (to standard time and to daylight time), each
// "the n-th weekday of a month at a wall-clock time", as Windows keeps zones. Free/busy windows
// without an offset are read in that zone and busy times are written in it, so a gateway serves
// users of several zones. A request without a readable TimeZone gets the gateway host's zone.
// Other requests name a zone by its Windows id (ews/request_times.hpp).
#pragma once

#include "platform/dates.hpp"
#include "platform/xml_tree.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

class RequestTimeZone {
 public:
  // One yearly switch. EWS counts biases the Windows way: UTC = local time + bias.
  struct Switch {
    std::chrono::minutes bias{0};  // added to the zone's bias from this switch on
    std::chrono::seconds time{0};  // wall-clock time of the switch, in the time that ends there
    unsigned month = 0;            // 1 to 12; 0: the zone does not switch
    unsigned dayOrder = 1;         // the n-th weekday of the month, 5 for the last
    std::chrono::weekday weekday = std::chrono::Sunday;
  };

  // The zone of the gateway host (the process's TZ).
  static RequestTimeZone host();
  // A zone of Bias, StandardTime and DaylightTime; none when the element does not read as one.
  static std::optional<RequestTimeZone> read(const XMLNode& timeZone);
  // A zone of these rules; none when it would lie more than a day away from UTC.
  static std::optional<RequestTimeZone> withRules(std::chrono::minutes bias, Switch standard, Switch daylight);
  // A zone by its Windows id ("W. Europe Standard Time") with the rules ICU keeps for it, all
  // its past changes included; none for an id ICU does not map.
  static std::optional<RequestTimeZone> windows(std::string_view id);
  // A zone with these rules (tests).
  RequestTimeZone(std::chrono::minutes bias, Switch standard, Switch daylight);

  bool isHost() const { return !rules_ && !named_; }
  // Local time minus UTC at `moment`.
  std::chrono::seconds offsetAt(TimePoint moment) const;
  std::chrono::local_seconds toLocal(TimePoint moment) const;
  // The moment a wall-clock time names. Of a time that occurs twice (when the clocks go back)
  // the first; a time the clocks skip is read with the offset before the switch.
  TimePoint fromLocal(std::chrono::local_seconds wall) const;

  // The zone as an un-prefixed TimeZone element. The host's zone and a zone named by its id are
  // written as their offset at `at`, without switches (their rules are not known in this form).
  std::string xml(TimePoint at) const;

 private:
  struct Rules {
    std::chrono::minutes bias;
    Switch standard, daylight;
    bool switches;  // false: always standard time
  };
  struct NamedZone;  // ICU's zone
  RequestTimeZone() = default;
  bool inDaylightTime(TimePoint moment) const;

  std::optional<Rules> rules_;              // none: the host's zone or a named one
  std::shared_ptr<const NamedZone> named_;  // none: the host's zone or one of rules
};

// A weekday by its English name ("Sunday"), as EWS writes them; none for anything else.
std::optional<std::chrono::weekday> weekdayNamed(std::string_view name);

// Wall-clock times as free/busy answers carry them: "yyyy-MM-ddTHH:mm:ss", no offset.
std::string wallClockText(std::chrono::local_seconds wall);
// The first 19 characters of `text` in that form; none when they are not one.
std::optional<std::chrono::local_seconds> readWallClock(std::string_view text);

}  // namespace kw
