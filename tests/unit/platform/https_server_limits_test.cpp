// The HTTPS server against hostile clients: ambiguous framing, silent and slow clients, too many
// connections, too many bodies at once, and answers nobody reads. Deadlines are short here so
// the tests are quick; each only checks that the connection ends, not when exactly. Every test
// runs twice: with connections on the server's own context (a strand each), and on one-thread
// connection contexts as in the gateway, where a stream keeps its time-out timer between
// operations.
#include "platform/https_server.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

namespace kw::http {
namespace {

using namespace std::chrono_literals;
using Stream = std::unique_ptr<net::ByteStream>;

class HttpsServerLimits : public ::testing::TestWithParam<bool> {
 protected:
  void start(ServerSettings settings) {
    budget_ = settings.bodyBudget;
    if (GetParam()) {
      settings.connectionContexts = {&connectionContexts_[0], &connectionContexts_[1]};
      for (auto& context : connectionContexts_) {
        keepRunning_.push_back(asio::make_work_guard(context));
        threads_.emplace_back([&context] { context.run(); });
      }
    }
    auto certificate = net::makeSelfSignedCertificate({"127.0.0.1"});
    pin_ = certificate.sha256;
    auto router = std::make_shared<Router>();
    router->add("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "text/plain", "hallo"); });
    router->add(
        "POST", "/echo",
        [](Request& r) -> asio::awaitable<Response> {
          co_await r.readBody();
          co_return Response::text(200, "text/plain", "got " + std::to_string(r.body().size()));
        },
        1 << 20);
    router->add(
        "POST", "/sink",
        [this](Request& r) -> asio::awaitable<Response> {
          co_await r.readBody();
          sunk_ = r.body().size();
          co_return Response::text(200, "text/plain", "");
        },
        1 << 20);
    router->add("POST", "/parse", [](Request& r) -> asio::awaitable<Response> {
      co_await r.readBody();
      r.holdMemory(10 * r.body().size());  // as if a tree ten times the body's size were kept
      co_return Response::text(200, "text/plain", "parsed");
    });
    router->add("POST", "/stream", [this](Request& r) -> asio::awaitable<Response> {
      co_await r.readBody();
      r.holdMemory(r.body().size());
      Response response;
      response.stream = [this](ResponseStream& out) -> asio::awaitable<void> {
        budgetWhileStreaming_ = budget_ ? budget_->inUse() : 0;
        co_await out.write("<open/>");
      };
      co_return response;
    });
    router->add("GET", "/large", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "text/plain", std::string(16 << 20, 'x'));
    });
    server_ = std::make_shared<HttpsServer>(
        io_, net::TlsServerConfig::fromPem(certificate.certificatePem, certificate.privateKeyPem), router, "127.0.0.1",
        0, std::move(settings));
    serverDone_ = asio::co_spawn(server_->executor(), server_->run(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    while (server_->port() == 0) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    if (!server_) return;
    server_->stop();
    EXPECT_EQ(serverDone_.wait_for(10s), std::future_status::ready);
    io_.stop();
    keepRunning_.clear();
    for (auto& context : connectionContexts_) context.stop();
    for (auto& t : threads_) t.join();
  }

  // The client side runs on one strand: a stream's time-outs must never race its operations.
  template <class Awaitable>
  auto run(Awaitable awaitable) {
    return asio::co_spawn(client_, std::move(awaitable), asio::use_future).get();
  }

  Stream connect(std::uint16_t port = 0) {
    net::TlsClientConfig client(pin_);
    Stream stream = run(client.connect(client_, "127.0.0.1", port ? port : server_->port(), 10s));
    stream->setIdleTimeout(3s);  // a test that goes wrong fails instead of hanging
    return stream;
  }

  // A port that relays one connection to the server, reading the server's side through a small
  // receive window and pausing `pause` after each read: a reader as slow as it likes whose socket
  // still takes a part of the answer every so often.
  std::uint16_t slowReader(std::chrono::milliseconds pause) {
    struct Relay {
      explicit Relay(const asio::any_io_executor& executor)
          : acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0}), client(executor), server(executor) {}
      asio::ip::tcp::acceptor acceptor;
      asio::ip::tcp::socket client, server;
    };
    // From one side to the other, passing the end on.
    using Socket = asio::ip::tcp::socket;
    static constexpr auto pump = [](std::shared_ptr<Relay>, Socket& from, Socket& to,
                                    std::chrono::milliseconds pause) -> asio::awaitable<void> {
      std::array<char, 16384> buffer;
      auto executor = co_await asio::this_coro::executor;
      boost::system::error_code ec;
      while (!ec) {
        std::size_t n = co_await from.async_read_some(asio::buffer(buffer),
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0)
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        asio::steady_timer wait(executor, pause);
        if (!ec && pause > 0ms) co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      to.shutdown(Socket::shutdown_send, ec);
    };
    auto relay = std::make_shared<Relay>(client_);
    const std::uint16_t port = relay->acceptor.local_endpoint().port();
    asio::co_spawn(
        client_,
        [](std::shared_ptr<Relay> relay, std::uint16_t serverPort,
           std::chrono::milliseconds pause) -> asio::awaitable<void> {
          co_await relay->acceptor.async_accept(relay->client, asio::use_awaitable);
          relay->server.open(asio::ip::tcp::v4());
          // Segments as small as on the internet: over loopback's large ones the server's socket
          // would hold megabytes and take the next part only after a long pause.
          const int segment = 1400;
          ::setsockopt(relay->server.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
          relay->server.set_option(asio::socket_base::receive_buffer_size(16384));
          co_await relay->server.async_connect({asio::ip::make_address("127.0.0.1"), serverPort}, asio::use_awaitable);
          asio::co_spawn(co_await asio::this_coro::executor, pump(relay, relay->client, relay->server, 0ms),
                         asio::detached);
          co_await pump(relay, relay->server, relay->client, pause);
        }(relay, server_->port(), pause),
        asio::detached);
    return port;
  }

  static asio::awaitable<void> write(net::ByteStream* stream, std::string text) {
    co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
  }

  // Everything the server sends until it closes the connection (or `limit` passes).
  static asio::awaitable<std::string> readToEnd(net::ByteStream* stream, std::chrono::seconds limit = 20s) {
    std::string received;
    std::array<char, 65536> buffer;
    auto until = std::chrono::steady_clock::now() + limit;
    stream->setIdleTimeout(limit);
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      std::size_t n = co_await stream->async_read_some(asio::buffer(buffer),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      received.append(buffer.data(), n);
      // Our own time-out is not the server closing the connection.
      if (ec == boost::beast::error::timeout) break;
      if (ec) co_return received;
    }
    co_return received + "<still open>";
  }

  std::string exchange(const std::string& raw) {
    Stream stream = connect();
    run(write(stream.get(), raw));
    return run(readToEnd(stream.get()));
  }

  static ServerSettings quick() {
    ServerSettings settings;
    settings.handshakeTimeout = 300ms;
    settings.headerTimeout = 600ms;
    settings.idleTimeout = 600ms;
    settings.bodyTimeout = 400ms;
    settings.writeTimeout = 500ms;
    return settings;
  }

  asio::io_context io_;
  asio::io_context connectionContexts_[2]{asio::io_context(1), asio::io_context(1)};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  asio::strand<asio::io_context::executor_type> client_ = asio::make_strand(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpsServer> server_;
  std::future<void> serverDone_;
  std::shared_ptr<BodyBudget> budget_;
  std::atomic<std::size_t> budgetWhileStreaming_{SIZE_MAX};
  std::atomic<std::size_t> sunk_{0};  // the size of the last body /sink read
  std::string pin_;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_P(HttpsServerLimits, FramingMustBeUnambiguous) {
  start({});
  const std::string line = "POST /echo HTTP/1.1\r\n";
  const std::string head = line + "Host: x\r\nConnection: close\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  const std::string ok = "HTTP/1.1 200 OK";
  const std::pair<std::string, std::string> cases[] = {
      {head + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhallo\r\n0\r\n\r\n", bad},
      {head + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhallo", bad},
      {head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhallo\r\n0\r\n\r\n", bad},
      {head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
      {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhallo\r\n0\r\n\r\n", bad},
      {head + "Transfer-Encoding: chunked\r\n\r\n5;\x01\r\nhallo\r\n0\r\n\r\n", bad},
      {head + "Transfer-Encoding: Chunked \r\n\r\n5\r\nhallo\r\n0\r\n\r\n", ok},
      {head + "Content-Length: 5\r\n\r\nhallo", ok},
      // Folded lines (obs-fold), whether the value begins on the first line or the second.
      {head + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhallo\r\n0\r\n\r\n", bad},
      {head + "Transfer-Encoding: chunked\r\n\t\r\n\r\n5\r\nhallo\r\n0\r\n\r\n", bad},
      {head + "Content-Length:\r\n 5\r\n\r\nhallo", bad},
      {head + "Content-Length: 5\r\n \r\n\r\nhallo", bad},
      {head + "X-Note: eins\r\n zwei\r\nContent-Length: 5\r\n\r\nhallo", bad},
      {head + "Content-Length:   5\t\r\n\r\nhallo", ok},
      {head + "X-Empty:\r\nContent-Length: 5\r\n\r\nhallo", ok},
      // Credentials and the host once each; HTTP/1.0 has no Host to require.
      {head + "Authorization: Basic YTpi\r\nAuthorization: Basic YzpK\r\nContent-Length: 5\r\n\r\nhallo", bad},
      {head + "Authorization: Basic YTpi\r\nContent-Length: 5\r\n\r\nhallo", ok},
      {head + "Host: y\r\nContent-Length: 5\r\n\r\nhallo", bad},
      {line + "Connection: close\r\nContent-Length: 5\r\n\r\nhallo", bad},
      {"POST /echo HTTP/1.0\r\nContent-Length: 5\r\n\r\nhallo", ok},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(statusLine(exchange(request)), expected) << request;
}

TEST_P(HttpsServerLimits, SilentAndSlowClientsAreClosedWhileOthersAreServed) {
  start(quick());

  // TCP without a handshake.
  asio::ip::tcp::socket silent(io_);
  silent.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  // A handshake and nothing more.
  Stream idle = connect();
  // A header trickled a field at a time, for longer than the header deadline.
  Stream trickling = connect();
  run(write(trickling.get(), "GET /hello HTTP/1.1\r\n"));
  // A body that stops halfway.
  Stream stalled = connect();
  run(write(stalled.get(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  // A kept-alive connection after its first answer.
  Stream kept = connect();
  run(write(kept.get(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));

  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(200ms);
    try {
      run(write(trickling.get(), "X-Slow: " + std::to_string(i) + "\r\n"));
    } catch (const boost::system::system_error&) {
      // closed by the server meanwhile
    }
    // Others are served meanwhile.
    EXPECT_EQ(statusLine(exchange("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
  }

  boost::system::error_code ec;
  std::array<char, 16> byte;
  silent.read_some(asio::buffer(byte), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(run(readToEnd(idle.get())), "");
  EXPECT_EQ(run(readToEnd(trickling.get())), "");  // no answer: the header never completed
  EXPECT_EQ(statusLine(run(readToEnd(stalled.get()))), "");
  std::string keptAnswer = run(readToEnd(kept.get()));
  EXPECT_EQ(statusLine(keptAnswer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(keptAnswer.ends_with("hallo")) << keptAnswer;
}

TEST_P(HttpsServerLimits, ABodyMustKeepUpTheMinimumRateOnceItsFirstTimeOutHasPassed) {
  ServerSettings settings;
  settings.bodyTimeout = 1s;
  settings.bodyMinRate = 100;
  start(settings);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 400\r\n\r\n";
  // Neither is ever silent for long. One sends 20 bytes each 100 ms (200 bytes/s) and is read
  // whole after twice the time-out; the other 10 bytes each 250 ms (40 bytes/s) and falls behind
  // the minimum rate after about one and a half seconds.
  Stream steady = connect();
  Stream slow = connect();
  run(write(steady.get(), head));
  run(write(slow.get(), head));
  bool slowClosed = false;  // a write failed: the server has closed the connection
  for (int tick = 1; tick <= 60; ++tick) {
    std::this_thread::sleep_for(50ms);
    if (tick % 2 == 0 && tick <= 40) run(write(steady.get(), std::string(20, 's')));
    if (tick % 5 == 0 && !slowClosed) {
      try {
        run(write(slow.get(), std::string(10, 'l')));
      } catch (const boost::system::system_error&) {
        slowClosed = true;
      }
    }
  }
  std::string answer = run(readToEnd(steady.get(), 2s));
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("got 400"), std::string::npos) << answer;
  EXPECT_TRUE(slowClosed);
  EXPECT_EQ(run(readToEnd(slow.get(), 2s)), "");  // without an answer
}

TEST_P(HttpsServerLimits, ABodyFollowedAtOnceByTheClientsCloseIsReadWhole) {
  start({});
  // The last records of the body and the close_notify right behind them arrive together: the
  // whole body must still be handed on before the end of the stream.
  Stream stream = connect();
  run([](net::ByteStream* s) -> asio::awaitable<void> {
    // A first request, whose answer is read whole: nothing the server sent is left unread when
    // the client closes (which would reset the connection and drop what the server has not read).
    std::string first = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(*s, asio::buffer(first), asio::use_awaitable);
    std::string answer;
    std::array<char, 4096> buffer;
    while (!answer.ends_with("hallo"))
      answer.append(buffer.data(), co_await s->async_read_some(asio::buffer(buffer), asio::use_awaitable));
    std::string request = "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 524288\r\n\r\n" + std::string(524288, 'b');
    co_await asio::async_write(*s, asio::buffer(request), asio::use_awaitable);
    co_await s->shutdown();
  }(stream.get()));
  for (int i = 0; i < 500 && sunk_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sunk_.load(), 524288u);
}

// Two readers of a 16 MiB answer behind a relay that takes it from the server through a small
// receive window, so that the server's socket takes a part every so often, never silent for the
// write time-out (1 s). Both read 16 KiB at a time. One pauses 2 ms after each (some MiB/s: the
// answer takes longer than the time-out) and gets the answer whole; the other pauses 20 ms
// (under 800 KiB/s), falls behind the least rate of 1.5 MiB/s, and is cut off long before the
// answer's end.
TEST_P(HttpsServerLimits, AnAnswerMustBeReadAtTheMinimumRateOnceItsFirstTimeOutHasPassed) {
  ServerSettings settings = quick();
  settings.writeTimeout = 1s;
  settings.writeMinRate = 3 << 19;  // 1.5 MiB/s: several times below the quick reader, twice above the slow one
  start(settings);
  for (const auto pause : {2ms, 20ms}) {
    Stream reader = connect(slowReader(pause));
    run(write(reader.get(), "GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string answer = run(readToEnd(reader.get(), 10s));
    EXPECT_FALSE(answer.ends_with("<still open>")) << pause.count() << " ms";
    EXPECT_EQ(answer.size() > (16u << 20), pause == 2ms) << pause.count() << " ms: " << answer.size();
  }
}

TEST_P(HttpsServerLimits, AnAnswerNobodyReadsEndsItsConnection) {
  start(quick());
  Stream reader = connect();
  run(write(reader.get(), "GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client reads nothing: after the write deadline the server lets go.
  for (int i = 0; i < 100 && server_->connectionsOpen() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->connectionsOpen(), 0u);
  EXPECT_LT(run(readToEnd(reader.get())).size(), 16u << 20);
}

TEST_P(HttpsServerLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerSettings settings;
  settings.maxConnections = 3;
  start(settings);
  std::vector<Stream> open;
  for (int i = 0; i < 3; ++i) open.push_back(connect());
  EXPECT_THROW(connect(), net::ConnectError);
  EXPECT_EQ(server_->connectionsRefused(), 1u);

  open.pop_back();  // one ends: there is room again
  for (int i = 0; i < 100 && server_->connectionsOpen() > 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(statusLine(exchange("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_P(HttpsServerLimits, BodiesBeyondTheProcessBudgetGet503) {
  ServerSettings settings;
  settings.bodyBudget = std::make_shared<BodyBudget>(1000);
  start(settings);
  auto post = [&](const std::string& framing, const std::string& body) {
    return exchange("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + framing + "\r\n" + body);
  };
  std::string refused = post("Content-Length: 2000\r\n", std::string(2000, 'a'));
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refused.find("\r\nRetry-After: 5\r\n"), std::string::npos);
  std::string chunks;
  for (int i = 0; i < 5; ++i) chunks += "12c\r\n" + std::string(300, 'b') + "\r\n";
  EXPECT_EQ(statusLine(post("Transfer-Encoding: chunked\r\n", chunks + "0\r\n\r\n")),
            "HTTP/1.1 503 Service Unavailable");
  // What a request keeps besides its body counts too.
  EXPECT_EQ(statusLine(exchange("POST /parse HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 200\r\n\r\n" +
                                std::string(200, 'd'))),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(exchange("POST /parse HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 50\r\n\r\n" +
                       std::string(50, 'd'))
                  .ends_with("parsed"));
  // What fits is served, and every refused body has given its share back.
  EXPECT_TRUE(post("Content-Length: 900\r\n", std::string(900, 'c')).ends_with("got 900"));
  EXPECT_EQ(settings.bodyBudget->inUse(), 0u);
}

TEST_P(HttpsServerLimits, AStreamedAnswerHoldsNoShareOfTheBudgetWhileItRuns) {
  ServerSettings settings;
  settings.bodyBudget = std::make_shared<BodyBudget>(1000);
  start(settings);
  std::string answer = exchange("POST /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 400\r\n\r\n" +
                                std::string(400, 's'));
  EXPECT_NE(answer.find("\r\n7\r\n<open/>\r\n0\r\n\r\n"), std::string::npos) << answer;
  EXPECT_EQ(budgetWhileStreaming_.load(), 0u);
  EXPECT_EQ(settings.bodyBudget->inUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ConnectionModels, HttpsServerLimits, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnConnectionContexts" : "OnTheServersContext";
                         });

}  // namespace
}  // namespace kw::http
