// A calendar view of a month with 500 appointments, in process against the fake POA over TLS:
// the one getItemsRequest of the month alone, next to the calendar service's FindItem (the same
// request, the inbox's invitations, sorting and the CalendarItem XML of every appointment), and
// the writing of that XML alone.
#include "ews/calendar/ews_calendar.hpp"
#include "fake-poa/fake_poa.hpp"
#include "groupwise/calendar_operations.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

// Each benchmark builds its own Calendar, which starts a fake POA on a generated fixture, runs an
// io_context on a second thread, logs in and loads the folder tree before any timing begins. The
// benchmark thread then hands coroutines to that loop through run() and blocks for their results.
// The direct and the FindItem benchmark make their request inside the timed loop, while the
// writing benchmark fetches the appointments once beforehand and times the XML alone.
constexpr int appointmentsInMonth = 500;

// 20 series of 25 daily appointments from 3 March 2025, each at its own hour, with a place, an
// attendee and a few lines of notes: 500 appointments in March.
std::string monthOfAppointments() {
  std::string items;
  char moment[32];
  // Two series share each hour from 6 on, one at the full hour and one at half past, each lasting
  // 25 minutes, so they never overlap: series 19 runs from 15:30 to 15:55. 25 daily repeats from 3
  // March end on 27 March, inside the queried month.
  for (int series = 0; series < appointmentsInMonth / 25; ++series) {
    std::snprintf(moment, sizeof moment, "2025-03-03T%02d:%02d:00Z", 6 + series / 2, (series % 2) * 30);
    std::string start = moment;
    std::snprintf(moment, sizeof moment, "2025-03-03T%02d:%02d:00Z", 6 + series / 2, (series % 2) * 30 + 25);
    items += std::string(series ? "," : "") + "{\"key\":\"s" + std::to_string(series) +
             "\",\"type\":\"Appointment\",\"subject\":\"Besprechung Nummer " + std::to_string(series) +
             " zur Planung des Quartals\",\"startDate\":\"" + start + "\",\"endDate\":\"" + moment +
             "\",\"place\":\"Besprechungsraum Elbe\",\"to\":[{\"name\":\"Bert\",\"email\":\"bert@example.org\"}],"
             "\"plain\":\"Tagesordnung: Stand, Risiken, nächste Schritte.\",\"repeat\":{\"count\":25,\"everyDays\":1}}";
  }
  return R"({"users": [{"name": "bench", "password": "bench", "displayName": "Bench", "email": "bench@example.org",
    "items": [)" +
         items + "]}]}";
}

// Members are built in declaration order: the loop must exist before its guard, and the guard
// before the thread, or io.run() could return at once for lack of work.
struct Calendar {
  Calendar() : poa(options()), work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {
    auto tls = std::make_shared<const kw::GroupWiseTLS>(poa.certificateSHA256());
    session = std::make_shared<kw::GroupWiseSession>(io.get_executor(), poa.url(), tls);
    run(session->login("bench", "bench"));
    tree.emplace(run(kw::gw::folders(*session)));
  }
  // The logout needs the loop still running, so it comes before the guard is released; only then
  // can io.run() return and the join finish.
  ~Calendar() {
    run(session->logout());
    work.reset();
    thread.join();
  }
  static kw::fakepoa::FakePoa::Options options() {
    kw::fakepoa::FakePoa::Options o;
    o.fixtureJson = monthOfAppointments();
    return o;
  }
  // Blocks the calling thread until the coroutine ends and rethrows its exception. Called from the
  // loop's own thread it would wait for itself forever.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  kw::fakepoa::FakePoa poa;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
  std::shared_ptr<kw::GroupWiseSession> session;
  std::optional<kw::FolderTree> tree;
};

// The same bounds as the CalendarView in the FindItem request below, so that both benchmarks ask
// for the same month.
const kw::TimePoint monthStart = kw::TimePoint(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1));
const kw::TimePoint monthEnd = kw::TimePoint(std::chrono::sys_days(std::chrono::year(2025) / 4 / 1));

void CalendarMonthDirect(benchmark::State& state) {
  Calendar c;
  std::size_t items = 0;
  for (auto _ : state) items = c.run(kw::gw::appointments(*c.session, "bench.calendar", monthStart, monthEnd)).size();
  // Checks the count of the last iteration, so that an incomplete fixture does not pass as a fast
  // result.
  if (items != appointmentsInMonth) state.SkipWithError("the month did not give 500 appointments");
  state.counters["views/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time, because the work happens on other threads while this one sleeps in run(); the rate
// counters are divided by the same time.
BENCHMARK(CalendarMonthDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void CalendarMonthFindItem(benchmark::State& state) {
  Calendar c;
  auto request = kw::XMLNode::parse(
      "<m:FindItem xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
      "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ItemShape><t:BaseShape>Default"
      "</t:BaseShape></m:ItemShape><m:CalendarView StartDate=\"2025-03-01T00:00:00Z\" "
      "EndDate=\"2025-04-01T00:00:00Z\"/></m:FindItem>");
  const kw::GWFolder folder = *c.tree->distinguished("calendar");
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Built anew in each iteration, so its construction is part of the measured view.
    kw::EWSCalendar calendar = kw::EWSCalendar::of(c.session, *c.tree);
    bytes = c.run(calendar.findItem(*request, folder)).size();
  }
  state.counters["views/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["answer KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(CalendarMonthFindItem)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gateway's own work on the month: the CalendarItem XML of 500 appointments with their keys.
void CalendarMonthWrite(benchmark::State& state) {
  Calendar c;
  auto items = c.run(kw::gw::appointments(*c.session, "bench.calendar", monthStart, monthEnd));
  kw::EWSCalendar calendar = kw::EWSCalendar::of(c.session, *c.tree);
  const kw::EWSShape shape;
  for (auto _ : state) {
    // Starts empty each time, so the string's growth is measured along with the writing.
    std::string xml;
    for (const auto& item : items) xml += calendar.calendarItemXML(item, std::string("bench.calendar"), shape, false);
    benchmark::DoNotOptimize(xml);
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * appointmentsInMonth,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(CalendarMonthWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
