// Answers to meeting invitations: accept, tentative or decline, with the response's text as the
// comment and, when the response proposes another time, a German sentence naming it.
#include "ews/writing.hpp"
#include "ews/calendar/calendar_writing.hpp"

#include "platform/error_text.hpp"
#include "ews/notes.hpp"
#include "groupwise/calendar_operations.hpp"
#include "platform/output_line.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

#include <array>
#include <cstdio>

namespace kw {

namespace {

// Fixed tables, not a locale: the host need not have a German one.
constexpr std::array<std::string_view, 7> germanWeekdays = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                                            "Donnerstag", "Freitag", "Samstag"};
constexpr std::array<std::string_view, 12> germanMonths = {"Januar",    "Februar", "März",     "April",
                                                           "Mai",       "Juni",    "Juli",     "August",
                                                           "September", "Oktober", "November", "Dezember"};

struct WallClock {
  std::chrono::year_month_day day;
  std::chrono::weekday weekday;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

WallClock wallClock(TimePoint moment) {
  std::chrono::local_seconds local = localWallClock(moment);
  auto midnight = std::chrono::floor<std::chrono::days>(local);
  std::chrono::sys_days day(midnight.time_since_epoch());
  return {std::chrono::year_month_day(day), std::chrono::weekday(day),
          std::chrono::hh_mm_ss<std::chrono::seconds>(local - midnight)};
}

std::string hoursAndMinutes(const WallClock& clock) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(clock.time.hours().count()),
                static_cast<int>(clock.time.minutes().count()));
  return text;
}

// "Freitag, 14. März 2025, 09:00"
std::string germanDateAndTime(const WallClock& clock) {
  char year[16];
  std::snprintf(year, sizeof year, "%04d", static_cast<int>(clock.day.year()));
  std::string text(germanWeekdays[clock.weekday.c_encoding()]);
  text += ", ";
  text += std::to_string(static_cast<unsigned>(clock.day.day()));
  text += ". ";
  text += germanMonths[static_cast<unsigned>(clock.day.month()) - 1];
  text += ' ';
  text += year;
  text += ", ";
  text += hoursAndMinutes(clock);
  return text;
}

std::optional<TimePoint> momentOf(const XMLNode* node) {
  return node ? GWDate::parse(trimWhitespaceAndNewlines(node->text)) : std::nullopt;
}

// The GroupWise item an invitation id of kind "I" or "C" names.
std::optional<std::string> invitationOf(const XMLNode& response) {
  const XMLNode* reference = response.child("ReferenceItemId");
  if (!reference) return std::nullopt;
  auto id = EWSId::decode(*reference);
  if (!id || (id->kind != "I" && id->kind != "C")) return std::nullopt;
  return id->value;
}

}  // namespace

std::string CalendarWriting::proposalComment(TimePoint start, TimePoint end, std::string_view notes) {
  std::string comment = "Vorschlag für einen anderen Zeitpunkt: ";
  comment += germanDateAndTime(wallClock(start));
  comment += " bis ";
  // Only the time of day, also when the end falls on another day.
  comment += hoursAndMinutes(wallClock(end));
  comment += " Uhr\n\n";
  comment += notes;
  return comment;
}

asio::awaitable<std::string> CalendarWriting::answerInvitations(std::vector<const XMLNode*> items) const {
  std::vector<std::string> messages;
  for (const XMLNode* item : items) {
    // Only these three answer an invitation; anything else beside them (a cancel, a removal, a
    // reply) also carries a ReferenceItemId and must not reach GroupWise as an acceptance.
    const bool accept = item->name == "AcceptItem" || item->name == "TentativelyAcceptItem";
    if (!accept && item->name != "DeclineItem") {
      messages.push_back(
          writing::createError("ErrorInvalidOperation", item->name + " wird von Kestrowin noch nicht unterstützt."));
      continue;
    }
    std::optional<std::string> invitation = invitationOf(*item);
    if (!invitation) {
      messages.push_back(writing::createError("ErrorInvalidIdMalformed", "Unbekannte Einladung."));
      continue;
    }
    std::string notes = notesOf(*item).value_or("");
    std::string comment = notes;
    if (std::optional<TimePoint> start = momentOf(item->child("ProposedStart"))) {
      if (std::optional<TimePoint> end = momentOf(item->child("ProposedEnd")))
        comment = proposalComment(*start, *end, notes);
    }
    std::string level = item->name == "TentativelyAcceptItem" ? "Tentative" : "Busy";

    std::exception_ptr failure = co_await writing::attempt(
        gw::answer(*session, *invitation, accept, std::move(level), std::move(comment)));
    if (failure) {
      std::string description = errorText(failure);
      printOutputLine("Antwort auf Einladung fehlgeschlagen: " + description);
      messages.push_back(writing::createError("ErrorItemNotFound", "GroupWise: " + description));
    } else {
      messages.push_back(EWSXML::success("CreateItem", "<m:Items/>"));
    }
  }
  co_return EWSXML::response("CreateItem", messages);
}

}  // namespace kw
