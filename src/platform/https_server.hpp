// One HTTPS/1.1 server: a listener on one address and port that serves every connection in a
// task of its own (on its own strand, or its own one-thread context) through the shared router.
#pragma once

#include "platform/body_budget.hpp"
#include "platform/limits.hpp"
#include "platform/router.hpp"
#include "platform/tls.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kw::http {

struct ServerSettings {
  using Duration = std::chrono::steady_clock::duration;

  std::size_t headerLimit = limits::requestHeaderBytes;  // largest header block, and largest single field
  std::size_t maxFields = limits::headerFields;
  int backlog = 256;
  std::string serverName = "Microsoft-IIS/10.0";  // the "Server" header of every answer

  // The server faces the internet: no client may hold a connection for ever by being slow or
  // silent. Each phase of a connection has its deadline; when it passes the connection is
  // closed.
  Duration handshakeTimeout = std::chrono::seconds(10);
  // The whole header of a request, from the end of the handshake or from its first byte.
  Duration headerTimeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  Duration idleTimeout = std::chrono::seconds(120);
  // A body may be silent this long, and must arrive at bodyMinRate bytes per second on average
  // after its first bodyTimeout.
  Duration bodyTimeout = std::chrono::seconds(60);
  std::size_t bodyMinRate = 500;
  // An answer (or a piece of a streamed one) the client does not read for this long ends the
  // connection, so an unread answer never pins its memory; nor does one read at a trickle: it
  // must be read at writeMinRate bytes per second on average after its first writeTimeout.
  // Streamed answers are exempt from every other deadline.
  Duration writeTimeout = std::chrono::seconds(60);
  std::size_t writeMinRate = 500;
  // Connections open at once; one beyond it is closed as soon as it is accepted. Servers given
  // the same count share the bound (the process's servers do); none: each counts its own.
  std::size_t maxConnections = 10000;
  std::shared_ptr<std::atomic<std::size_t>> openConnections;
  // Request bodies in memory across the process (shared by its servers); none: unbounded.
  std::shared_ptr<BodyBudget> bodyBudget;
  // The contexts accepted connections are spread over, one after another; none: the server's own
  // context, with a strand per connection. Each must be run by exactly one thread (which then
  // serialises a connection's handlers) and outlive the server.
  std::vector<asio::io_context*> connectionContexts;
};

class HttpsServer : public std::enable_shared_from_this<HttpsServer> {
 public:
  HttpsServer(asio::io_context& io, net::TlsServerConfig tls, std::shared_ptr<const Router> router, std::string address,
              std::uint16_t port, ServerSettings settings = {});
  ~HttpsServer();

  // Binds and serves until stop() and until every connection has ended. Throws when the address
  // cannot be bound (the text of the error says which address).
  asio::awaitable<void> run();

  // Thread-safe. Stops accepting; idle keep-alive connections are closed, requests in progress
  // are finished (without keep-alive), and streamed answers are told that the server stops.
  void stop();
  // Thread-safe. Closes every connection that is still open.
  void forceClose();

  // The listener's strand: run() must be spawned on it.
  asio::any_io_executor executor() const;
  const std::string& address() const { return address_; }
  // The bound port (useful with port 0); 0 before the listener is bound.
  std::uint16_t port() const { return boundPort_.load(); }
  // Connections accepted so far (before their TLS handshake), and those closed at once because
  // maxConnections were open.
  std::uint64_t connectionsAccepted() const { return accepted_.load(); }
  std::uint64_t connectionsRefused() const { return refused_.load(); }
  // Connections open now.
  std::size_t connectionsOpen();

 private:
  struct Connection;
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);

  // The phases of serving a connection, in their order; serve() runs them, the middle ones once
  // per request. A phase that returns false (or `closed`) ends the connection.
  struct ConnectionState;
  struct Exchange;
  enum class HeaderRead { request, closed };
  asio::awaitable<bool> handshake(ConnectionState& state);
  // Waits for the next request (the idle deadline) and reads its header; a header too large
  // (431) or not HTTP (400) is refused with refuseHeader.
  asio::awaitable<HeaderRead> readHeader(ConnectionState& state, Exchange& exchange);
  asio::awaitable<void> refuseHeader(ConnectionState& state, int status);
  void requestFrom(ConnectionState& state, Exchange& exchange);
  // Runs the route's handler (through the middleware); its failures become 413, 400, 503 or 500.
  asio::awaitable<void> answer(ConnectionState& state, Exchange& exchange);
  // The head, and the body unless the request was a HEAD.
  asio::awaitable<bool> writeAnswer(ConnectionState& state, Exchange& exchange);
  // The chunks of a streamed answer, after its head.
  asio::awaitable<bool> streamAnswer(ConnectionState& state, Exchange& exchange);
  asio::awaitable<void> closeConnection(ConnectionState& state);
  void connectionEnded(const std::shared_ptr<Connection>& connection);

  asio::io_context& io_;
  net::TlsServerConfig tls_;
  std::shared_ptr<const Router> router_;
  std::string address_;
  std::uint16_t port_;
  ServerSettings settings_;
  std::atomic<std::uint16_t> boundPort_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> refused_{0};

  struct Listener;
  std::unique_ptr<Listener> listener_;

  std::mutex mutex_;  // guards the members below; held only for moments, never across a wait
  std::set<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
};

}  // namespace kw::http
