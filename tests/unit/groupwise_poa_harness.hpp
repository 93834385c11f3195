// Runs the fake POA in process (over real TLS) next to an io_context for the client side, and
// runs client coroutines to completion from a test.
#pragma once

#include "fake-poa/fake_poa.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/session.hpp"
#include "groupwise/session_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace kw::testing_poa {

// One user with a mailbox of a few mails, a personal book and a second book.
inline const char* const defaultFixture = R"({
  "users": [{
    "name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
    "addressBooks": [
      {"id": "anna.book", "name": "Kontakte", "personal": true, "frequent": true,
       "entries": [{"key": "c1", "displayName": "Bob Bauer", "firstName": "Bob", "lastName": "Bauer",
                    "emails": ["bob@example.org"]}]},
      {"id": "anna.team", "name": "Team", "personal": true}
    ],
    "items": [
      {"key": "m1", "subject": "Erste", "delivered": "2024-05-01T08:00:00Z", "plain": "Hallo"},
      {"key": "m2", "subject": "Zweite", "delivered": "2024-05-02T08:00:00Z", "plain": "Welt",
       "html": "<p>Welt</p>"},
      {"key": "m3", "subject": "Dritte", "delivered": "2024-05-03T08:00:00Z", "plain": "Gross",
       "separateParts": true}
    ]
  }]
})";

class PoaHarness {
 public:
  explicit PoaHarness(std::string fixture = defaultFixture, fakepoa::FakePoa::Options options = {})
      : poa_(withFixture(std::move(options), std::move(fixture))),
        work_(asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {}

  ~PoaHarness() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  fakepoa::FakePoa& poa() { return poa_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  std::shared_ptr<const GroupWiseTLS> pinnedTLS() {
    return std::make_shared<const GroupWiseTLS>(poa_.certificateSHA256());
  }

  std::shared_ptr<GroupWiseSession> newSession(http::HttpsClientSettings transport = {}) {
    return std::make_shared<GroupWiseSession>(executor(), poa_.url(), pinnedTLS(), transport);
  }

  std::shared_ptr<GroupWiseSession> loggedIn(std::string user = "anna", std::string password = "geheim") {
    auto session = newSession();
    run(session->login(user, password));
    return session;
  }

  std::shared_ptr<SessionPool> newPool(SessionPoolSettings settings = {}) {
    return std::make_shared<SessionPool>(executor(), poa_.url(), pinnedTLS(), settings);
  }

  // Runs the coroutine on the client side and waits for its result (or rethrows its error).
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // The requests of one method the fake has received so far.
  std::vector<fakepoa::FakePoa::LoggedRequest> requests(const std::string& method) const {
    std::vector<fakepoa::FakePoa::LoggedRequest> found;
    for (auto& r : poa_.requests())
      if (r.method == method) found.push_back(r);
    return found;
  }

  // The body (the method element's inner XML) of the last request of `method`; "(none)" when
  // there was none.
  std::string lastBody(const std::string& method) const {
    auto found = requests(method);
    return found.empty() ? std::string("(none)") : found.back().methodElementXml;
  }

  // Waits until the fake has received `count` requests of `method` (work nobody awaits, such as
  // closing a cursor); false when that does not happen within a generous time.
  bool waitForRequests(const std::string& method, std::size_t count) const {
    return waitUntil([&] { return requests(method).size() >= count; });
  }
  bool cursorsClosed() const {
    return waitUntil([&] { return poa_.openCursors() == 0; });
  }
  static bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static fakepoa::FakePoa::Options withFixture(fakepoa::FakePoa::Options options, std::string fixture) {
    options.fixtureJson = std::move(fixture);
    return options;
  }

  fakepoa::FakePoa poa_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A GroupWise status fault with this code.
inline fakepoa::Fault statusFault(int code) {
  fakepoa::Fault f;
  f.kind = fakepoa::Fault::Kind::status;
  f.code = code;
  return f;
}

// GroupWise holds its answers to `method` (the next `times` of them; -1: all) until releaseGate().
inline void holdAnswers(PoaHarness& harness, const std::string& method, int times = -1) {
  fakepoa::Fault gate;
  gate.kind = fakepoa::Fault::Kind::gate;
  harness.poa().setFault(method, gate, times);
}

// Runs `task` and returns the GroupWiseError it fails with (a test failure when it does not).
template <class T>
std::optional<GroupWiseError> failureOf(PoaHarness& harness, asio::awaitable<T> task) {
  try {
    harness.run(std::move(task));
  } catch (const GroupWiseError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace kw::testing_poa
