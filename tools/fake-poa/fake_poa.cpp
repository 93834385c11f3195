/*
 * Builds and runs the fake server, and gives tests their handle on it. The constructor loads the
 * mailbox, prepares the certificate, starts two HTTPS listeners on one io_context with its own
 * threads, and returns once both are bound. Both listeners feed serveSoap with the same
 * EndpointState, so sessions, faults and the log are common to them. The other methods are called
 * from the test's threads while requests are being served, which is why they take office.lock or
 * logMutex, or go through the fault table and the waits, which lock for themselves.
 */
#include "fake-poa/fake_poa.hpp"

#include "fake-poa/control.hpp"
#include "fake-poa/endpoint.hpp"
#include "fake-poa/fixture.hpp"
#include "platform/https_server.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace kw::fakepoa {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Members are destroyed in reverse order: the servers go before the io_context they were built on,
// and that goes before the endpoint state its coroutines refer to. Keep this order when adding
// members.
struct FakePoa::State {
  Options options;
  EndpointState endpoint;
  asio::io_context io;
  std::vector<std::thread> threads;
  std::shared_ptr<http::HttpsServer> main, redirect;
  std::future<void> mainDone, redirectDone;
  std::string pin;

  // Ends serving in stages. Parked answers are let go first, since a connection waiting at the
  // gate could not finish otherwise; then the servers are asked to stop, and are forced if they
  // take too long. Both the destructor and a failed start use it, so it copes with listeners that
  // have already ended.
  void shutDown() {
    endpoint.waits.stop();
    for (auto* server : {main.get(), redirect.get()})
      if (server) server->stop();
    // A future without a state counts as done. That covers a listener whose get() has already
    // thrown in the constructor.
    auto wait = [](std::future<void>& done, std::chrono::seconds limit) {
      return !done.valid() || done.wait_for(limit) == std::future_status::ready;
    };
    // If the main listener overruns its 10 seconds, the redirect listener is not waited for before
    // both are forced.
    if (!wait(mainDone, 10s) || !wait(redirectDone, 1s)) {
      for (auto* server : {main.get(), redirect.get()})
        if (server) server->forceClose();
      wait(mainDone, 2s);
      wait(redirectDone, 2s);
    }
    // Makes run() return in every thread, so the joins below can end even if a coroutine is still
    // pending.
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

namespace {

std::string hostInURL(const std::string& address) {
  if (address == "0.0.0.0") return "127.0.0.1";
  if (address == "::") return "[::1]";
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

FakePoa::FakePoa(Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  // At least 1, so the newest request can be found even when the option is 0.
  s.endpoint.logLimit = std::max<std::size_t>(1, s.options.requestLogLimit);
  s.endpoint.office.mailbox = readFixture(s.options.fixtureJson.empty() ? readSampleMailbox() : s.options.fixtureJson,
                                          FixtureOptions{s.options.datesFromToday});

  std::optional<net::TlsServerConfig> tls;
  // Both parts are needed; with only one of them a self-signed certificate is made instead.
  if (s.options.certificatePem && s.options.privateKeyPem) {
    tls = net::TlsServerConfig::fromPem(*s.options.certificatePem, *s.options.privateKeyPem);
    s.pin = net::certificateSHA256(*s.options.certificatePem);
  } else {
    std::vector<std::string> names{"127.0.0.1", "localhost"};
    // A specific address goes first in the certificate's names. Wildcards are left out because
    // clients do not connect to them by that name.
    if (s.options.address != "127.0.0.1" && s.options.address != "0.0.0.0" && s.options.address != "::")
      names.insert(names.begin(), s.options.address);
    auto certificate = net::makeSelfSignedCertificate(names);
    tls = net::TlsServerConfig::fromPem(certificate.certificatePem, certificate.privateKeyPem);
    s.pin = certificate.sha256;
  }

  auto mainRouter = std::make_shared<http::Router>();
  auto redirectRouter = std::make_shared<http::Router>();
  s.main = std::make_shared<http::HttpsServer>(s.io, *tls, mainRouter, s.options.address, s.options.port);
  s.redirect = std::make_shared<http::HttpsServer>(s.io, *tls, redirectRouter, s.options.address,
                                                   s.options.redirectPort);
  auto soapRoute = [&s](http::HttpsServer* server) {
    // The port is read for each request, not when the route is made: with an ephemeral port it is
    // not known until the listener has bound.
    return [&s, server](http::Request& request) { return serveSoap(s.endpoint, request, server->port()); };
  };
  // The same 64 MiB as bodyLimit in endpoint.cpp; change them together.
  mainRouter->add("POST", "/soap", soapRoute(s.main.get()), 64 * 1024 * 1024);
  redirectRouter->add("POST", "/soap", soapRoute(s.redirect.get()), 64 * 1024 * 1024);
  addControlRoutes(*mainRouter, *this);

  // Both listeners are queued before the threads start, because io.run() returns at once when it
  // has no work.
  s.mainDone = asio::co_spawn(s.main->executor(), s.main->run(), asio::use_future);
  s.redirectDone = asio::co_spawn(s.redirect->executor(), s.redirect->run(), asio::use_future);
  for (unsigned i = 0; i < std::max(1u, s.options.threads); ++i) s.threads.emplace_back([&s] { s.io.run(); });

  // Serving starts once both listeners are bound; a listener that cannot bind ends the start.
  try {
    for (;;) {
      // A listener that is done this early has failed. get() rethrows its exception, and the throw
      // after it covers a listener that ended without one.
      for (auto* done : {&s.mainDone, &s.redirectDone})
        if (done->wait_for(0s) == std::future_status::ready) {
          done->get();  // throws the bind failure
          throw std::runtime_error("the listener ended at once");
        }
      if (s.main->port() != 0 && s.redirect->port() != 0) break;
      std::this_thread::sleep_for(1ms);
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the threads must be joined here;
    // destroying a running std::thread would end the program.
    s.shutDown();
    throw;
  }
  // Requests may already be arriving, hence the lock. The redirect port is filled in only now
  // because it was unknown before the bind.
  std::unique_lock lock(s.endpoint.office.lock);
  s.endpoint.office.redirectHost = "127.0.0.1";
  s.endpoint.office.redirectPort = s.redirect->port();
}

FakePoa::~FakePoa() { state_->shutDown(); }

std::string FakePoa::url() const {
  return "https://" + hostInURL(state_->options.address) + ":" + std::to_string(port()) + "/soap";
}

std::string FakePoa::redirectURL() const {
  return "https://" + hostInURL(state_->options.address) + ":" + std::to_string(redirectPort()) + "/soap";
}

std::uint16_t FakePoa::port() const { return state_->main->port(); }
std::uint16_t FakePoa::redirectPort() const { return state_->redirect->port(); }
std::string FakePoa::certificateSHA256() const { return state_->pin; }

void FakePoa::setFault(std::string method, Fault fault, int times) {
  // The gate closes before the fault is set. The other way round, a call could take the fault and
  // walk through a gate that was still open.
  if (fault.kind == Fault::Kind::gate || fault.kind == Fault::Kind::gateAnswered) state_->endpoint.waits.closeGate();
  state_->endpoint.faults.set(std::move(method), std::move(fault), times);
}

void FakePoa::clearFaults() { state_->endpoint.faults.clear(); }
void FakePoa::releaseGate() { state_->endpoint.waits.releaseGate(); }
std::size_t FakePoa::heldAtGate() const { return state_->endpoint.waits.heldAtGate(); }

void FakePoa::redirectLogins(int count, std::string host) {
  std::unique_lock lock(state_->endpoint.office.lock);
  // A negative count becomes 0, which turns redirects off.
  state_->endpoint.office.redirectsLeft = std::max(0, count);
  state_->endpoint.office.redirectHost = std::move(host);
}

void FakePoa::expireSessions() {
  std::unique_lock lock(state_->endpoint.office.lock);
  // Sessions are marked, not erased, so that their next request is refused as expired and not as
  // invalid. Sessions made later are not affected.
  for (auto& [id, session] : state_->endpoint.office.sessions) session.expired = true;
}

void FakePoa::setAnswerStyle(AnswerStyle style) {
  std::unique_lock lock(state_->endpoint.office.lock);
  state_->endpoint.office.style = style;
}

void FakePoa::setFreeBusyOutstandingPolls(int polls) {
  std::unique_lock lock(state_->endpoint.office.lock);
  state_->endpoint.office.freeBusyOutstandingPolls = std::max(0, polls);
}

// Returns a copy, so the caller can go through it while new requests are logged.
std::vector<LoggedRequest> FakePoa::requests() const {
  std::lock_guard lock(state_->endpoint.logMutex);
  return {state_->endpoint.log.begin(), state_->endpoint.log.end()};
}

void FakePoa::clearRequests() {
  std::lock_guard lock(state_->endpoint.logMutex);
  // The counts per method are kept.
  state_->endpoint.log.clear();
}

std::map<std::string, std::uint64_t> FakePoa::callsPerMethod() const {
  std::lock_guard lock(state_->endpoint.logMutex);
  return state_->endpoint.calls;
}

// Read without office.lock, as the counter is loaded atomically.
std::uint64_t FakePoa::logins() const { return state_->endpoint.office.logins.load(); }

std::uint64_t FakePoa::connectionsAccepted() const {
  return state_->main->connectionsAccepted() + state_->redirect->connectionsAccepted();
}

std::size_t FakePoa::openCursors() const {
  // A shared lock is enough to read, but it still waits for a writing call to finish.
  std::shared_lock lock(state_->endpoint.office.lock);
  return state_->endpoint.office.cursors.size();
}

std::size_t FakePoa::openFreeBusySessions() const {
  std::shared_lock lock(state_->endpoint.office.lock);
  return state_->endpoint.office.freeBusySessions.size();
}

// `change` runs under the exclusive lock, so requests wait until it returns. It must not call
// members that take the same lock, such as expireSessions or openCursors, because a
// std::shared_mutex cannot be locked again by its holder. References into the mailbox should not
// be kept beyond the call.
void FakePoa::withMailbox(const std::function<void(Mailbox&)>& change) {
  std::unique_lock lock(state_->endpoint.office.lock);
  change(state_->endpoint.office.mailbox);
}

}  // namespace kw::fakepoa
