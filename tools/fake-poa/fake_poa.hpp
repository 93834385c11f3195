// The project's own GroupWise post office agent for tests and the demo: GroupWise SOAP over
// HTTPS on loopback with an in-memory mailbox, faults on demand and a log of what it was sent.
//
// It serves on threads of its own from construction to destruction. Its SOAP endpoint is
// "/soap" on two listeners (the second is where login redirects point); the main listener also
// carries the control endpoint "/control/..." for process tests (see control.hpp).
#pragma once

#include "fake-poa/answer.hpp"
#include "fake-poa/faults.hpp"
#include "fake-poa/mailbox.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::fakepoa {

// One request as the fake received it.
struct LoggedRequest {
  std::string method;            // wire name of the method element, e.g. "getFolderListRequest"
  std::string soapAction;        // the SOAPAction header without its quotes
  std::string session;           // the session header's text ("" when absent)
  std::string body;              // the whole request body (envelope)
  std::string methodElementXml;  // the method element's inner XML as received (for exact-body checks)
  std::string contentType;       // the Content-Type header ("" when absent)
  std::uint16_t port = 0;        // the listener it came in on (main or redirect)
};

class FakePoa {
 public:
  struct Options {
    std::string fixtureJson;  // the mailbox, as the JSON of a fixture file; empty = sample mailbox
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;          // 0 = ephemeral
    std::uint16_t redirectPort = 0;  // the second listener, target of login redirects; 0 = ephemeral
    std::optional<std::string> certificatePem, privateKeyPem;  // none = self-signed, made at start
    unsigned threads = 2;
    bool datesFromToday = false;          // move the dates by weeks: the anchorDay falls in the last 7 days
    std::size_t requestLogLimit = 10000;  // the log keeps the newest requests up to this many
  };
  using LoggedRequest = fakepoa::LoggedRequest;

  explicit FakePoa(Options options);  // starts serving on its own threads at once; throws on failure
  ~FakePoa();                         // stops and joins
  FakePoa(const FakePoa&) = delete;
  FakePoa& operator=(const FakePoa&) = delete;

  std::string url() const;          // "https://127.0.0.1:<port>/soap"
  std::string redirectURL() const;  // same path on the redirect listener
  std::uint16_t port() const;
  std::uint16_t redirectPort() const;
  std::string certificateSHA256() const;  // lower-case hex SHA-256 of the leaf certificate's DER (the pin)

  // Faults. `times` < 0: until cleared; otherwise for the next `times` calls of that method.
  void setFault(std::string method, Fault fault, int times = -1);
  void clearFaults();
  void releaseGate();              // lets every held answer go (and later gated ones pass at once until setFault again)
  std::size_t heldAtGate() const;  // answers the gate holds now
  void redirectLogins(
      int count,
      std::string host = "127.0.0.1");  // the next `count` logins answer 59923 pointing at the redirect listener
  void expireSessions();                // every session that exists now answers 53505 from now on
  // The next answers spell their namespaces this way (to prove that readers ignore prefixes).
  void setAnswerStyle(AnswerStyle style);
  // The first `polls` getFreeBusyRequest polls of every free/busy session report all users as
  // still outstanding (0, the default: everything comes with the first poll).
  void setFreeBusyOutstandingPolls(int polls);

  // What the gateway sent.
  std::vector<LoggedRequest> requests() const;
  void clearRequests();
  // Requests received per method since the start (benchmarks count calls beyond the log's limit).
  std::map<std::string, std::uint64_t> callsPerMethod() const;
  std::uint64_t logins() const;  // loginRequests answered with success
  std::uint64_t connectionsAccepted() const;
  std::size_t openCursors() const;           // created and not yet destroyed
  std::size_t openFreeBusySessions() const;  // started and not yet closed

  // The mailbox, for tests that change it between requests (add or rename a folder, add mail...).
  // The function runs under the mailbox lock.
  void withMailbox(const std::function<void(Mailbox&)>& change);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kw::fakepoa
