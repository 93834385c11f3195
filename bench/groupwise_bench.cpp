// Reading a folder of 1,000 items from the fake POA through a GroupWise session (20 cursor pages
// per read), in process over TLS: GroupWise requests per second and bytes per second of answers
// parsed into items.
#include "fake-poa/fake_poa.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::string folderOfThousand() {
  std::string items;
  char moment[32];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(moment, sizeof moment, "2024-05-%02dT%02d:%02d:00Z", 1 + i / 1440, (i / 60) % 24, i % 60);
    items += std::string(i ? "," : "") + "{\"key\":\"b" + std::to_string(i) +
             "\",\"folder\":\"bench.big\",\"subject\":\"Nachricht Nummer " + std::to_string(i) +
             " mit einem Betreff von üblicher Länge\",\"delivered\":\"" + moment +
             "\",\"from\":{\"name\":\"Bert Sender\",\"email\":\"bert@example.org\"},"
             "\"to\":[{\"name\":\"Bench\",\"email\":\"bench@example.org\"}],\"plain\":\"x\"}";
  }
  return R"({"users": [{"name": "bench", "password": "bench", "displayName": "Bench", "email": "bench@example.org",
    "folders": [{"id": "bench.big", "name": "Gross"}], "items": [)" +
         items + "]}]}";
}

// Reads the whole folder (1,000 items, newest first) once per iteration.
void GroupWiseFolderOfThousand(benchmark::State& state) {
  kw::fakepoa::FakePoa::Options options;
  options.fixtureJson = folderOfThousand();
  kw::fakepoa::FakePoa poa(options);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  auto run = [&io](auto task) { return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get(); };

  auto tls = std::make_shared<const kw::GroupWiseTLS>(poa.certificateSHA256());
  auto session = std::make_shared<kw::GroupWiseSession>(io.get_executor(), poa.url(), tls);
  run(session->login("bench", "bench"));
  run(kw::gw::newestItems(*session, "bench.big", 1000, 0, std::nullopt));  // connections and caches warm

  auto before = session->transportStatistics();
  std::size_t items = 0;
  for (auto _ : state) {
    items = run(kw::gw::newestItems(*session, "bench.big", 1000, 0, std::nullopt)).size();
    benchmark::DoNotOptimize(items);
  }
  auto after = session->transportStatistics();
  if (items != 1000) state.SkipWithError("the folder did not give 1000 items");

  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(after.answers - before.answers),
                                                    benchmark::Counter::kIsRate);
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(after.answerBytes - before.answerBytes));

  run(session->logout());
  session.reset();  // with it its client, whose idle connections would hold the loop a while
  work.reset();
  thread.join();
}
BENCHMARK(GroupWiseFolderOfThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
