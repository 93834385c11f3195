// The faults tests set per method, and the places where answers wait: a delay, the gate that
// holds answers until it is released, and the wait of an answer that never comes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::fakepoa {

// What the fake does instead of its normal answer, for one wire method (or "*" = every method).
struct Fault {
  enum class Kind {
    status,  // answer the method's response element with <status><code>N</code><description>D</description></status>
    rawStatusCode,    // same, but the literal text of <code> is `text` (e.g. " 53505 " or "0\n")
    missingStatus,    // response element without any <status>
    http,             // HTTP status `code` (e.g. 500) with a SOAP Fault body
    soapFault200,     // HTTP 200 with a SOAP Fault body (no response element)
    malformedXml,     // HTTP 200 with a body that is not well-formed XML
    closeConnection,  // close the connection without any answer
    doneThenClose,    // carry the call out, then close the connection without any answer
    neverAnswer,      // keep the connection open and never answer (until the fake stops)
    endlessAnswer,    // HTTP 200 with a chunked body that never ends (until the client goes away)
    elementFlood,     // a well-formed answer whose response element holds `code` empty elements
    delay,            // wait `delay`, then answer normally
    gate,             // hold the answer until releaseGate(), then answer normally
    gateAnswered,     // answer normally as of the call's arrival, but send it only at releaseGate()
  };
  Kind kind = Kind::status;
  int code = 0;
  std::string text;  // description (status) or raw code text (rawStatusCode)
  std::chrono::milliseconds delay{0};
  int after = 0;  // calls of the method that pass untouched before the fault applies
};

class FaultTable {
 public:
  // Replaces the fault of `method`. `times` < 0: until cleared; otherwise the next `times` calls.
  void set(std::string method, Fault fault, int times);
  void clear();
  // The fault for one call of `method` (its own before the one of "*"), counting the call.
  std::optional<Fault> take(std::string_view method);

 private:
  struct Entry {
    std::string method;
    Fault fault;
    int remaining;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class Waits {
 public:
  // Each returns early, for good, once stop() has been called.
  boost::asio::awaitable<void> gate();
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  boost::asio::awaitable<void> forever();

  void closeGate();
  void releaseGate();
  std::size_t heldAtGate() const;
  void stop();

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    bool atGate = false;
  };
  boost::asio::awaitable<void> park(std::chrono::steady_clock::time_point until, bool atGate);
  void wake(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  bool gateOpen_ = true;
  bool stopped_ = false;
};

}  // namespace kw::fakepoa
