// The SOAP endpoint: one request from its bytes to the answer, with the faults applied.
#pragma once

#include "fake-poa/fake_poa.hpp"
#include "fake-poa/faults.hpp"
#include "fake-poa/post_office.hpp"
#include "fake-poa/wire.hpp"
#include "platform/http_message.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace kw::fakepoa {

// What the endpoint shares with the FakePoa that owns it.
struct EndpointState {
  PostOffice office;
  FaultTable faults;
  Waits waits;

  mutable std::mutex logMutex;
  std::deque<LoggedRequest> log;
  std::size_t logLimit = 10000;
  std::map<std::string, std::uint64_t> calls;  // requests per method, never cut like the log
};

// The route handler of "/soap" on the listener of `port`.
boost::asio::awaitable<http::Response> serveSoap(EndpointState& state, http::Request& request, std::uint16_t port);

// The answer of a request that passed the faults: the wire checks, the session and the method.
std::string answerRequest(EndpointState& state, const WireRequest& request);

}  // namespace kw::fakepoa
