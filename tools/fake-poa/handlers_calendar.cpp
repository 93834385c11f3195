// Appointments and tasks: posting and sending them (a series is stored as its instances, as
// GroupWise does), changing them, answering invitations and completing tasks.
#include "fake-poa/handlers.hpp"
#include "fake-poa/item_input.hpp"
#include "fake-poa/moments.hpp"
#include "fake-poa/status.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <set>

namespace kw::fakepoa {

namespace {

using std::chrono::days;
using std::chrono::weekday;

// Turns posted appointments and tasks into stored items and changes them afterwards. An
// appointment is filled in once as a template, a recurrence rule is expanded into day offsets, and
// each offset yields one stored item for the organizer plus a received copy for each invited user
// found in the mailbox. Accepting, declining and completing then work on the caller's own items,
// found by the ids in the request. The copies carry the organizer's name and the key of the
// organizer's item, which retracting later uses to find them.
constexpr std::size_t longestSeries = 500;

// The start days of the instances of a GroupWise recurrence rule (rrule) that starts on `first`.
std::vector<Day> seriesDays(const XMLNode& rrule, Day first) {
  // A rule must be bounded by a count or an until day. When both are given, whichever is reached
  // first ends the series, and 500 instances is the ceiling in either case. A count of 0 passes
  // here and gives an empty list, which sendAppointment refuses.
  std::string frequency = textOf(rrule.child("frequency"));
  std::size_t count = longestSeries;
  std::optional<Day> until;
  if (auto c = parseDecimal(textOf(rrule.child("count")))) count = std::min<std::size_t>(*c, longestSeries);
  if (rrule.child("until")) {
    until = parseDay(textOf(rrule.child("until")));
    if (!until) throw StatusError(status::badRequest, "until is no day");
  }
  if (!rrule.child("count") && !until) throw StatusError(status::badRequest, "rrule without count or until");
  std::uint64_t interval = parseDecimal(textOf(rrule.child("interval"))).value_or(1);
  // An interval of 0 would leave the cursor of the loops below standing still, so it falls back to
  // 1, as does anything above 1000.
  if (interval == 0 || interval > 1000) interval = 1;

  std::vector<Day> out;
  // The one gate into the result: days before the start, days after until and days beyond the
  // count are dropped here, so the loops may offer candidates freely.
  auto add = [&](Day d) {
    if (d < first || (until && d > *until) || out.size() >= count) return;
    out.push_back(d);
  };
  // Tests the loop's cursor, not the last day added, so a loop also ends when its candidates are
  // all being dropped.
  auto done = [&](Day cursor) { return out.size() >= count || (until && cursor > *until); };
  std::chrono::year_month_day start(first);

  if (frequency == "Daily") {
    for (Day d = first; !done(d) && out.size() < longestSeries; d += days(interval)) add(d);
  } else if (frequency == "Weekly") {
    static const char* names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    std::set<unsigned> wanted;  // Monday = 0 ... Sunday = 6
    if (const XMLNode* byDay = rrule.child("byDay")) {
      // Sunday is index 0 in names but has to come last in a week that starts on Monday: (0 + 6) %
      // 7 = 6, while Monday gives (1 + 6) % 7 = 0. Names that match none of the seven are ignored.
      for (const XMLNode* d : byDay->all("day"))
        for (unsigned i = 0; i < 7; ++i)
          if (textOf(d) == names[i]) wanted.insert((i + 6) % 7);
    }
    // Without a usable day the series repeats on the weekday of its start. The ISO encoding runs
    // from Monday = 1 to Sunday = 7, hence the minus 1.
    if (wanted.empty()) wanted.insert(weekday(first).iso_encoding() - 1);
    // Weeks are counted from the Monday of the starting week, so an interval of 2 skips whole
    // calendar weeks. With a start on Wednesday and the days Monday and Friday, the first Monday
    // lies before the start and is dropped, and that week's Friday becomes the first instance.
    Day monday = first - days(weekday(first).iso_encoding() - 1);
    for (Day week = monday; !done(week) && out.size() < longestSeries; week += days(7 * interval))
      for (unsigned offset : wanted) add(week + days(offset));
  } else if (frequency == "Monthly" || frequency == "Yearly") {
    unsigned day = static_cast<unsigned>(start.day());
    if (const XMLNode* byMonthDay = frequency == "Monthly" ? rrule.child("byMonthDay") : nullptr)
      day = static_cast<unsigned>(parseDecimal(textOf(byMonthDay->child("day"))).value_or(day));
    // The count is of days that exist, not of months tried. A monthly series from 31 January with
    // a count of 3 gives 31 January, 31 March and 31 May. The bound on k ends the search when the
    // wanted day hardly ever or never occurs.
    for (std::uint64_t k = 0; out.size() < count && k < longestSeries * 12; ++k) {
      auto ym = std::chrono::year_month(start.year(), start.month());
      ym += frequency == "Monthly" ? std::chrono::months(static_cast<int>(k * interval))
                                   : std::chrono::months(static_cast<int>(12 * k * interval));
      if (ym.year() > std::chrono::year(9999)) break;
      std::chrono::year_month_day candidate(ym.year(), ym.month(), std::chrono::day(day));
      // Compares the first of the month, because the candidate itself may be no real date, such as
      // 30 February, and could not be turned into a Day.
      if (until && Day(std::chrono::year_month_day(ym.year(), ym.month(), std::chrono::day(1))) > *until) break;
      if (candidate.ok()) add(Day(candidate));
    }
  } else {
    throw StatusError(status::badRequest, "unknown frequency " + frequency);
  }
  return out;
}

std::string calendarOf(Call& call, User& user) {
  Folder* f = call.mailbox.folderOfType(user, "Calendar");
  if (!f) throw StatusError(status::itemNotFound, "No calendar");
  return f->id;
}

}  // namespace

// Everything that can be refused is checked before the first addItem, so a refused request stores
// no part of a series.
void sendAppointment(Call& call, const XMLNode& node) {
  User& organizer = *call.user;
  std::string container = textOf(node.child("container"));
  if (container.empty()) container = calendarOf(call, organizer);
  if (!call.mailbox.folder(organizer, container))
    throw StatusError(status::itemNotFound, "Folder not found: " + container);

  Item appointment;
  appointment.type = "Appointment";
  appointment.source = "personal";
  applyItemFields(appointment, node);
  if (appointment.startDate.empty()) throw StatusError(status::badRequest, "appointment without startDate");
  if (appointment.endDate.empty()) appointment.endDate = appointment.startDate;
  if (appointment.allDay && appointment.startDay.empty()) appointment.startDay = dayOfMoment(appointment.startDate);
  if (appointment.allDay && appointment.endDay.empty()) appointment.endDay = dayOfMoment(appointment.endDate);
  // Set after the request's fields have been applied, so these values win over them. Having
  // recipients makes the appointment "sent", and retract accepts no other source.
  appointment.source = appointment.recipients.empty() ? "personal" : "sent";
  appointment.from = {organizer.displayName, organizer.email, "TO"};
  appointment.created = appointment.delivered = nowMoment();
  appointment.read = true;
  appointment.accepted = true;
  // Assigned to the template, so every instance of a series and every invited user's copy carries
  // the same iCalId.
  appointment.iCalId = call.mailbox.newNumber("ical-") + "@kestrowin.test";
  appointment.folders = {container};

  // A series becomes its instances, which share one recurrence key.
  std::vector<days> offsets{days(0)};
  if (const XMLNode* rrule = node.child("rrule")) {
    Day first = *parseDay(dayOfMoment(appointment.startDate));
    // The rule alone decides the instances. If its days leave out the start day, offset 0 is
    // missing and the start day gets no appointment.
    offsets.clear();
    for (Day d : seriesDays(*rrule, first)) offsets.push_back(d - first);
    if (offsets.empty()) throw StatusError(status::badRequest, "the series has no instance");
    appointment.recurrenceKey = static_cast<std::uint32_t>(call.mailbox.nextNumber++);
  }

  std::string organizerName = organizer.name;
  for (days by : offsets) {
    Item instance = appointment;
    // Start and end move by the same number of days, so each instance keeps the length of the
    // template.
    instance.startDate = shiftMoment(appointment.startDate, by);
    instance.endDate = shiftMoment(appointment.endDate, by);
    instance.startDay = shiftDay(appointment.startDay, by);
    instance.endDay = shiftDay(appointment.endDay, by);
    Item& stored = call.mailbox.addItem(organizer, instance);
    // The answer holds one id for each instance, in the order of their days.
    call.out.leaf("id", stored.idIn(container));
    std::string originKey = stored.key;

    // Invitations land in the mailbox and in the calendar of every invited user.
    std::set<std::size_t> invited;
    for (const auto& r : instance.recipients) {
      User* to = call.mailbox.userByEmail(r.email);
      // Addresses that belong to no user are passed over without an error, the organizer gets no
      // invitation to their own appointment, and a user named twice gets one copy.
      if (!to || to->name == organizerName || !invited.insert(call.mailbox.indexOf(*to)).second) continue;
      Folder* inbox = call.mailbox.folderOfType(*to, "Mailbox");
      Folder* calendar = call.mailbox.folderOfType(*to, "Calendar");
      if (!inbox || !calendar) continue;
      Item copy = instance;
      copy.key.clear();
      copy.source = "received";
      copy.read = false;
      copy.accepted = false;
      copy.folders = {inbox->id, calendar->id};
      copy.originUser = organizerName;
      copy.originKey = originKey;
      call.mailbox.addItem(*to, std::move(copy));
    }
  }
}

void sendTask(Call& call, const XMLNode& node) {
  User& user = *call.user;
  Folder* checklist = call.mailbox.folderOfType(user, "Checklist");
  if (!checklist) throw StatusError(status::itemNotFound, "No checklist");
  Item task;
  task.type = "Task";
  task.source = "personal";
  // Applied before the sender, the times and the read flag are set, so a request cannot override
  // those.
  applyItemFields(task, node);
  task.from = {user.displayName, user.email, "TO"};
  task.created = task.delivered = nowMoment();
  task.read = true;
  // A posted task shows in the checklist and in the calendar (one item, two ids).
  task.folders = {checklist->id};
  // The calendar is optional, unlike the checklist. The answer names the task by its checklist id
  // alone.
  if (Folder* calendar = call.mailbox.folderOfType(user, "Calendar")) task.folders.push_back(calendar->id);
  std::string checklistID = checklist->id;
  Item& stored = call.mailbox.addItem(user, std::move(task));
  call.out.leaf("id", stored.idIn(checklistID));
}

// Keeps the rule that sendAppointment sets up: an all-day appointment has a start day and an end
// day, taken from its moments where the fields give none.
void modifyCalendarItem(Call&, Item& item, const XMLNode& update) {
  applyItemFields(item, update);
  if (item.type == "Appointment" && item.allDay) {
    if (item.startDay.empty()) item.startDay = dayOfMoment(item.startDate);
    if (item.endDay.empty()) item.endDay = dayOfMoment(item.endDate);
  }
}

namespace {

// Changes the caller's own copy and leaves the organizer's item as it is. The comment is replaced
// even by an empty one, while the accept level changes only when an acceptance names one.
// getFreeBusy later leaves out declined appointments and reports the level of the others.
void answer(Call& call, bool yes) {
  std::string comment = textOf(call.method.child("comment"));
  std::string level = textOf(call.method.child("acceptLevel"));
  for (const auto& id : itemRefs(call.method)) {
    Item& item = requireItem(call, id);
    item.accepted = yes;
    item.declined = !yes;
    item.answerComment = comment;
    if (yes && !level.empty()) item.acceptLevel = level;
  }
}

void setCompleted(Call& call, bool completed) {
  for (const auto& id : itemRefs(call.method)) requireItem(call, id).completed = completed;
}

}  // namespace

void accept(Call& call) { answer(call, true); }
void decline(Call& call) { answer(call, false); }
void complete(Call& call) { setCompleted(call, true); }
void uncomplete(Call& call) { setCompleted(call, false); }

}  // namespace kw::fakepoa
