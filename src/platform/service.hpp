// Runs the HTTPS servers and stops them gracefully on SIGTERM or SIGINT. One io_context per core
// serves the connections, each run by a thread of its own: a connection stays on one thread from
// its socket to the POA and back, and threads never queue for one shared scheduler (with one
// io_context for all threads, waking and parking them cost more than the requests). A further
// context, io(), runs what belongs to the process: the listeners, signals, the session pool's
// logins and timers.
#pragma once

#include "platform/https_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw {

// Gives the memory the allocator keeps freed back to the system now (the runner does it every
// few seconds anyway).
void returnFreeMemory();

class ServiceRunner {
 public:
  ServiceRunner();
  ~ServiceRunner();

  boost::asio::io_context& io() { return io_; }
  // The contexts connections are spread over (give them to the servers' settings).
  std::vector<boost::asio::io_context*> connectionContexts();

  // Queues the servers; they bind and serve once wait() runs the loop.
  void start(std::vector<std::shared_ptr<http::HttpsServer>> servers);

  // Runs until every server has ended. A server that fails ends alone while the others keep
  // serving. SIGTERM and SIGINT stop all servers: requests in progress get `grace` to finish,
  // then what is left is closed; a second signal meanwhile ends the wait at once (see
  // stoppedBySecondSignal). Returns the first failure, if any.
  std::optional<std::string> wait(std::chrono::seconds grace = std::chrono::seconds(30));
  // True when a second SIGTERM or SIGINT cut the graceful stop short.
  bool stoppedBySecondSignal() const { return secondSignal_; }

 private:
  // An io_context whose handlers can be destroyed before the context itself (see wait()).
  struct Context : boost::asio::io_context {
    using io_context::io_context;
    using io_context::shutdown;
  };
  Context io_;
  std::vector<std::unique_ptr<Context>> connectionContexts_;
  // Made at construction, so that a signal that comes early is not lost to its default action.
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::vector<std::shared_ptr<http::HttpsServer>> servers_;
  bool secondSignal_ = false;
};

}  // namespace kw
